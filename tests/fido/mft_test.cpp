// Manifests: written by the sender for a queue, parsed by the receiver
// into its store, and every arriving file checked against the store with
// the receipts that follow; merging and purging of the store files.
#include "fido/mft.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/addr.h"
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/crc32.h"
#include "core/fio.h"
#include "core/md5.h"
#include "fido/inb.h"
#include "fido/q_add.h"
#include "fido/q_store.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;

namespace {

// Most tests here share one scratch environment: a fixture points the global configuration at
// fresh queue, work and temp directories and registers a single node, the peer. New entries land
// in curmnfst.q, a merge moves them to manifest.q, and receipts appear as .rpt files in the work
// directory, so the tests judge behaviour from these files as well as from return values. The last
// fixture tests exercise the writing side, feeding its output back through the parser, and the
// reader of cut-off stores. The final test needs no configuration and pins the byte layout of a
// stored entry.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// Returns the CRC register as it stands after the update, with no final inversion here, which is
// the form that ReceivedFile, manifest lines and queue records are compared in.
uint32_t crc_of(const std::string& s) { return util_crc32_update(s.data(), s.size(), 0xFFFFFFFFu); }

// Concatenates the receipts in directory order, which is unspecified, so an exact comparison is
// only meaningful for one receipt or for identical ones. A directory that cannot be opened gives
// an empty string, the same as no receipts.
std::string receipts_in(const std::string& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".rpt") all += read_all(e.path().string());
  return all;
}

// Owns the node table, its index and the peer's strings through calloc, and publishes them in
// globals. The code under test finds its directories and nodes there, so a test must not run
// without this setup.
struct MftEnv : ::testing::Test {
  ScratchDir dir{"kovmft"};
  std::string queue, work, temp;
  NodeRecord* table = nullptr;
  NodeIndex* index = nullptr;
  NodeRecord* peer = nullptr;

  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    queue = dir.file("queue");
    work = dir.file("work");
    temp = dir.file("temp");
    for (const auto& d : {queue, work, temp}) mkdir(d.c_str(), 0700);
    // Starting from a default configuration keeps settings of an earlier test from leaking in; the
    // fields set below are the ones these tests depend on.
    g_cfg = GeneralConfig{};
    std::snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s/", queue.c_str());
    std::snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s/", work.c_str());
    std::snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s/", temp.c_str());
    g_cfg.next_queue_number = 0x200;
    g_cfg.keep_days = 5;
    // Zeroed C allocations, because TearDown releases them with free. Room is made for two nodes,
    // but node_count below admits one.
    table = static_cast<NodeRecord*>(std::calloc(2, sizeof(NodeRecord)));
    index = static_cast<NodeIndex*>(std::calloc(2, sizeof(NodeIndex)));
    g_cfg.nodes = table;
    g_node_index = index;
    g_attach_dir = nullptr;
    peer = &table[0];
    peer->node_id = 7;
    g_cfg.node_count = 1;
    peer->akas = static_cast<FtnAddr*>(std::calloc(1, sizeof(FtnAddr)));
    peer->akas[0] = addr_parse("2:50/7");
    peer->aka_count = 1;
    peer->link_kinds = LINK_DIR;
    peer->flags = 1;  // manifest mode 1: a receipt file per answer
    peer->name = static_cast<char*>(std::calloc(1, NODE_NAME_SIZE));
  }
  void TearDown() override {
    // The queue is shut down and the current entries merged while the configuration still names
    // the directories and the node memory is still valid. Freeing or resetting first would leave
    // these calls with dangling pointers or empty paths.
    q_end_run();
    q_shutdown();
    mft_merge_current();
    // Slot data is filled in by the code under test, not by SetUp, and has to go before the index
    // that holds the pointers.
    for (NodeIndexSlot& slot : index[0].slots) std::free(slot.data);
    std::free(peer->akas);
    std::free(peer->name);
    std::free(table);
    std::free(index);
    g_node_index = nullptr;
    g_cfg = GeneralConfig{};
  }
  // Reads a store file in order until the reader reports no further whole entry. A file that
  // cannot be opened also yields an empty list, so tests that care whether the file exists check
  // that separately.
  std::vector<ManifestEntry> entries(const char* name) {
    std::vector<ManifestEntry> out;
    FileHandle* f = fio_open((queue + "/" + name).c_str(), "rbCs");
    if (!f) return out;
    ManifestEntry e;
    while (mft_queue_read(f, &e)) out.push_back(e);
    fio_close(f);
    return out;
  }
  // A file as a session received it: name, CRC register and digest context.
  ReceivedFile arrived(const std::string& name, const std::string& data, const char* explicit_id = "") {
    ReceivedFile rf;
    // Zeroing leaves manifest_id empty, so unless a test sets an id, the check has to find the
    // entry by file name.
    std::memset(&rf, 0, sizeof rf);
    rf.node = peer;
    std::snprintf(rf.name, sizeof rf.name, "%s", name.c_str());
    rf.crc = crc_of(data);
    // The digest context is left unfinished, as it would be at the end of a transfer. The check
    // must get its digest without consuming this context.
    md5_init(&rf.md5);
    md5_update(&rf.md5, data.data(), data.size());
    std::snprintf(rf.explicit_id, sizeof rf.explicit_id, "%s", explicit_id);
    return rf;
  }
  // Writes to the same path each time, replacing the previous text. A returned path is therefore
  // only good until the next call.
  std::string manifest(const std::vector<std::string>& lines) {
    std::string path = dir.file("in.mft");
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    write_file(path, text);
    return path;
  }
};

TEST_F(MftEnv, FirstLineDecidesWhetherItIsAManifest) {
  struct Case {
    const char* first;
    bool taken;
  };
  // The comparison ignores case but needs the whole word at the start: "Manifes", one letter
  // short, and an empty line are both refused.
  const Case cases[] = {{"Manifest", true}, {"MANIFEST", true}, {"manifest", true}, {"Not a manifest", false},
                        {"Manifes", false}, {"", false}};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    // Each case gets its own id, since an id already listed adds nothing and the count below would
    // then not grow.
    std::string id = "00000001AAAA000" + std::to_string(i++) + "-t";
    std::string path = manifest({c.first, "name=a.bin", "crc=1234ABCD", "id=" + id, "end"});
    size_t before = entries("curmnfst.q").size();
    mft_parse_file(path.c_str(), peer->node_id);
    EXPECT_EQ(entries("curmnfst.q").size(), before + (c.taken ? 1 : 0));
    EXPECT_EQ(fs::exists(path), !c.taken) << "a manifest is deleted, anything else left to the transport";
    // Clears away a refused file before the next case; for a manifest that was taken this does
    // nothing.
    fs::remove(path);
  }
  std::vector<ManifestEntry> e = entries("curmnfst.q");
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e[0].node_id, peer->node_id);
  // The crc value is read as hexadecimal: "1234ABCD" becomes 0x1234ABCD.
  EXPECT_EQ(e[0].crc, 0x1234ABCDu);
  for (uint8_t b : e[0].digest) EXPECT_EQ(b, 0) << "entries from a manifest file have no digest";
  // With keep_days at 5 the expiry lies about five days ahead; testing against four leaves a day
  // of slack for the clock.
  EXPECT_GT(e[0].expiry, uint32_t(time(nullptr)) + 4 * 86400);
}

TEST_F(MftEnv, IncompleteBlocksAddNothing) {
  // The first block has neither crc nor id. The second is complete but stands after "end", where
  // parsing has stopped, so it is ignored too.
  std::string path = manifest({"Manifest", "name=lonely.bin", "end", "name=late.bin", "crc=1", "id=after-end"});
  mft_parse_file(path.c_str(), peer->node_id);
  EXPECT_TRUE(entries("curmnfst.q").empty());
  // A new name starts a new block and drops what was collected. "a" is abandoned without an id,
  // "b" is completed by ID-B with crc 6, and "c" does not inherit that 6, so ID-C is not added.
  path = manifest({"Manifest", "name=a", "crc=5", "name=b", "crc=6", "id=ID-B", "name=c", "id=ID-C", "end"});
  mft_parse_file(path.c_str(), peer->node_id);
  std::vector<ManifestEntry> e = entries("curmnfst.q");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].id, "ID-B");
  EXPECT_EQ(e[0].crc, 6u);
  // Listing the same id again adds nothing, before and after the merge.
  mft_parse_file(manifest({"Manifest", "name=b", "crc=6", "id=ID-B", "end"}).c_str(), peer->node_id);
  EXPECT_EQ(entries("curmnfst.q").size(), 1u);
  mft_merge_current();
  EXPECT_FALSE(fs::exists(queue + "/curmnfst.q"));
  mft_parse_file(manifest({"Manifest", "name=b", "crc=6", "id=ID-B", "end"}).c_str(), peer->node_id);
  // The duplicate is recognised although the entry now lives in manifest.q, so the lookup covers
  // the merged store as well as the current file.
  EXPECT_EQ(entries("manifest.q").size(), 1u);
  EXPECT_TRUE(entries("curmnfst.q").empty());
}

// Lines are read 511 characters at a time, the line end counted: a longer
// line is cut there and its rest read as a line of its own, so a block
// with an overlong name line is lost and the next block parses as usual.
TEST_F(MftEnv, OverlongLinesAreCutNotOverrun) {
  struct Case {
    size_t line_len;  // of the "name=" line, without its line end
    bool block_taken;
  };
  // A 510-character line plus its line end makes exactly 511 and fits. At 511 the line end no
  // longer fits, and at 2000 the text is read in four pieces.
  const Case cases[] = {{510, true}, {511, false}, {513, false}, {2000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line_len);
    // The five characters of "name=" count towards the line length, so a 510-character line
    // carries a 505-character name.
    std::string name(c.line_len - 5, 'n');
    std::string id = "LONG-" + std::to_string(c.line_len);
    std::string path = manifest({"Manifest", "name=" + name, "crc=11", "id=" + id, "name=short.bin", "crc=22",
                                 "id=SHORT-" + std::to_string(c.line_len), "end"});
    mft_parse_file(path.c_str(), peer->node_id);
    bool long_taken = false, short_taken = false;
    // Entries of earlier cases are still in the file, which is why both ids carry the line length
    // and are matched exactly.
    for (const ManifestEntry& e : entries("curmnfst.q")) {
      long_taken |= e.id == id;
      // The crc is compared as well, to show that the short block kept its own 22 (hexadecimal)
      // and not the 11 of the lost block before it.
      short_taken |= e.id == "SHORT-" + std::to_string(c.line_len) && e.crc == 0x22;
    }
    EXPECT_EQ(long_taken, c.block_taken);
    EXPECT_TRUE(short_taken);
  }
}

TEST_F(MftEnv, SameFileTwiceIsAcknowledgedAgainAndRejected) {
  const std::string data = "payload of the listed file";
  mft_parse_file(manifest({"Manifest", "name=twice.bin", "crc=" + [&] {
                             char b[16];
                             std::snprintf(b, sizeof b, "%08lX", static_cast<unsigned long>(crc_of(data)));
                             return std::string(b);
                           }(),
                           "id=00000001BBBB0001-t", "end"})
                     .c_str(),
                 peer->node_id);
  // No id is set on the arriving file; the check finds the entry by name and writes the entry's id
  // back into manifest_id.
  ReceivedFile first = arrived("TWICE.BIN", data);
  EXPECT_EQ(mft_check_received(&first), 1) << "matched by name, case-insensitively";
  EXPECT_STREQ(first.manifest_id, "00000001BBBB0001-t");
  EXPECT_EQ(receipts_in(work), "Kovi receipt\nid=00000001BBBB0001-t Ack\nend\n");
  ReceivedFile second = arrived("twice.bin", data);
  // Zero means the file is to be rejected. The content is correct, but the entry was already
  // marked received by the first call.
  EXPECT_EQ(mft_check_received(&second), 0);
  // Two identical receipts in separate files give exactly twice the length, so the second arrival
  // was answered with Ack again even though it was refused.
  EXPECT_EQ(receipts_in(work).size(), 2 * std::string("Kovi receipt\nid=00000001BBBB0001-t Ack\nend\n").size());
  // The received mark survives the merge.
  mft_merge_current();
  std::vector<ManifestEntry> e = entries("manifest.q");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_TRUE(e[0].flags & MFT_RECEIVED);
}

// Covers how the two checksums combine. A wrong CRC or a wrong digest leads to Nak and rejection,
// except that a digest mismatch is overlooked when the file came with an explicit id.
TEST_F(MftEnv, ChecksByCrcAndDigest) {
  const std::string data = "the real content";
  uint8_t right[16];
  Md5Ctx c;
  md5_init(&c);
  md5_update(&c, data.data(), data.size());
  md5_final(right, &c);
  uint8_t wrong[16];
  std::memcpy(wrong, right, 16);
  // Inverting one byte guarantees a digest that differs from the right one while the CRC still
  // matches.
  wrong[0] ^= 0xFF;
  struct Case {
    const char* what;
    uint32_t crc;
    const uint8_t* digest;  // null: none
    bool explicit_id;
    int result;
    const char* receipt;  // the status word, or "" for none
  };
  const Case cases[] = {
      {"crc only", crc_of(data), nullptr, false, 1, "Ack"},
      {"crc and digest", crc_of(data), right, false, 1, "Ack"},
      {"digest differs", crc_of(data), wrong, false, 0, "Nak"},
      {"digest differs, explicit id", crc_of(data), wrong, true, 1, "Ack"},
      {"crc differs", crc_of(data) ^ 1, nullptr, false, 0, "Nak"},
  };
  int i = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Removes the receipt of the previous case, so the exact comparison below sees just one.
    for (const auto& e : fs::directory_iterator(work)) fs::remove(e.path());
    std::string id = "id-" + std::to_string(i++);
    ManifestEntry e;
    e.node_id = peer->node_id;
    e.crc = k.crc;
    // Without a digest the entry keeps its default one, and the case is decided by CRC alone.
    if (k.digest) std::memcpy(e.digest, k.digest, 16);
    e.id = id;
    mft_queue_add(&e);
    ReceivedFile rf = arrived("f.bin", data, k.explicit_id ? id.c_str() : "");
    // The id travels in one of two fields, explicit_id or manifest_id. The entry has no name set,
    // so the match rests on this id.
    if (!k.explicit_id) std::snprintf(rf.manifest_id, sizeof rf.manifest_id, "%s", id.c_str());
    EXPECT_EQ(mft_check_received(&rf), k.result);
    EXPECT_EQ(receipts_in(work), std::string("Kovi receipt\nid=") + id + " " + k.receipt + "\nend\n");
  }
  // Not listed: kept, no receipt.
  for (const auto& e : fs::directory_iterator(work)) fs::remove(e.path());
  ReceivedFile rf = arrived("unknown.bin", data);
  // An id that is in no store gives result 1, so unlisted files are accepted without any answer to
  // the sender.
  std::snprintf(rf.manifest_id, sizeof rf.manifest_id, "nobody-knows");
  EXPECT_EQ(mft_check_received(&rf), 1);
  EXPECT_EQ(receipts_in(work), "");
  // The digest context is left for received-file processing.
  uint8_t after[16];
  // Finishing the caller's context after the check still gives the right digest, so the check did
  // not finalise it in place.
  md5_final(after, &rf.md5);
  EXPECT_EQ(std::memcmp(after, right, 16), 0);
}

TEST_F(MftEnv, PurgeDropsExpiredEntries) {
  // With zero days the entry expires at the moment it is added, so the purge below drops it.
  g_cfg.keep_days = 0;
  ManifestEntry gone;
  gone.node_id = 7;
  gone.id = "short-lived";
  mft_queue_add(&gone);
  // The value is 66 as a plain number; with bit 6 masked off it is 2, and the expiry check below
  // would fail if 66 days were used.
  g_cfg.keep_days = 0x40 | 2;  // bit 6 is not part of the days
  ManifestEntry kept;
  kept.node_id = 7;
  kept.id = "kept";
  mft_queue_add(&kept);
  mft_purge();
  // The purge also merges: the surviving entry was added to curmnfst.q but is found in manifest.q,
  // and neither the current file nor the temporary one remains.
  std::vector<ManifestEntry> e = entries("manifest.q");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].id, "kept");
  EXPECT_LE(e[0].expiry, uint32_t(time(nullptr)) + 2 * 86400 + 5);
  EXPECT_FALSE(fs::exists(queue + "/mfsttmp.q"));
  EXPECT_FALSE(fs::exists(queue + "/curmnfst.q"));
}

TEST_F(MftEnv, TornEntryAtTheEndIsRepairedOnAppend) {
  ManifestEntry a;
  a.node_id = 7;
  a.id = "first";
  mft_queue_add(&a);
  mft_merge_current();
  // A crash in the middle of an append left half an entry.
  {
    std::ofstream out(queue + "/manifest.q", std::ios::binary | std::ios::app);
    // Twenty bytes are less than the 36-byte fixed part of an entry. Entries follow each other
    // without separators, so if this tail stayed, everything appended after it would be read at
    // the wrong offset.
    out << std::string(20, 'x');
  }
  ManifestEntry b;
  b.node_id = 7;
  b.id = "second";
  mft_queue_add(&b);
  mft_merge_current();
  std::vector<ManifestEntry> e = entries("manifest.q");
  // Both whole entries are readable, so the torn bytes were removed and the first entry was left
  // alone.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1].id, "second");
}

TEST_F(MftEnv, WrittenManifestListsTheQueueAndParsesBack) {
  MailAccount account{};
  std::snprintf(account.mail_user, sizeof account.mail_user, "tagname");
  // The configuration points at a local variable here, so it must be cleared before the test
  // returns. The account's mail_user becomes the tag at the end of every id in the manifest.
  g_cfg.accounts = &account;
  g_cfg.account_count = 1;
  std::string src = dir.file("outbound.pkt");
  const std::string data = "packet bytes";
  write_file(src, data);

  QueueNode q;
  // The queue number appears twice in the output: as "2b" in the file name and as 0000002B at the
  // front of each id.
  q.number = 0x2b;
  QueueIndexRecord idx;
  q.index = &idx;
  QueueRecord* file = q_record_new();
  file->self_offset = 0xFFFFFFFFu;
  file->size_type = q_size_type(QR_FILE, 0);
  file->file.path = src;
  QueueRecord* resent = q_record_new();
  resent->size_type = q_size_type(QR_TRANSFER, 0);
  // A transfer record supplies its name, crc and file id itself, so old.zip need not exist on
  // disk.
  resent->transfer.name = "old.zip";
  resent->transfer.crc = 0xDEADBEEF;
  resent->transfer.file_id = 0x01020304;
  QueueRecord* receipt = q_record_new();
  receipt->size_type = q_size_type(QR_FILE, 0);
  receipt->file.path = dir.file("x.rpt");
  // The receipt flag keeps this record out of the manifest; the expected text below has no line
  // for x.rpt.
  receipt->file.flags = QF_RECEIPT;
  file->next = resent;
  resent->next = receipt;
  idx.records = file;

  mft_write_file(&q);
  EXPECT_TRUE(q.flags & QN_MANIFEST);
  ASSERT_NE(idx.records, file) << "the manifest goes first";
  QueueRecord* m = idx.records;
  EXPECT_EQ(m->file.flags, QF_UNTRACKED | QF_PLAIN_TEXT | QF_DELETE);
  EXPECT_EQ(m->file.path, temp + "/2b.mft");
  // Writing the manifest computes the file's CRC and stores it in the record, with a flag marking
  // it as present.
  EXPECT_TRUE(file->file.flags & QF_CHECKSUMS);
  EXPECT_EQ(file->file.crc, crc_of(data));
  char want[400];
  // The second half of an id is the file id where the record has one, here 01020304, and otherwise
  // the CRC of the file name, not of the contents.
  std::snprintf(want, sizeof want,
                "Manifest\nname=outbound.pkt\ncrc=%08lX\nid=0000002B%08lX-tagname\n"
                "name=old.zip\ncrc=DEADBEEF\nid=0000002B01020304-tagname\nend\n",
                static_cast<unsigned long>(crc_of(data)), static_cast<unsigned long>(crc_of("outbound.pkt")));
  EXPECT_EQ(read_all(m->file.path), want);
  EXPECT_EQ(m->file.size, std::string(want).size());
  EXPECT_EQ(read_all(queue + "/rescan.q"), temp + "/2b.mft\n");

  // The receiver's side: parse, then the file arrives under its name.
  std::string copy = dir.file("received.mft");
  // Parsing deletes the manifest it takes, so the receiver works on a copy.
  fs::copy_file(m->file.path, copy);
  mft_parse_file(copy.c_str(), peer->node_id);
  ReceivedFile rf = arrived("outbound.pkt", data);
  EXPECT_EQ(mft_check_received(&rf), 1);
  EXPECT_NE(receipts_in(work).find(" Ack"), std::string::npos);
  // The chain is freed from its present head, which includes the manifest record put in front of
  // the three made above.
  q_free_chain(idx.records);
  idx.records = nullptr;
  // idx is declared after q and is destroyed first, so the link is cut before q goes.
  q.index = nullptr;
  g_cfg.accounts = nullptr;
  g_cfg.account_count = 0;
}

// An empty record list must leave no trace: no record is added to the chain and no file is created
// in the temp directory.
TEST_F(MftEnv, NothingToListLeavesNoManifest) {
  QueueNode q;
  q.number = 0x2c;
  QueueIndexRecord idx;
  q.index = &idx;
  mft_write_file(&q);
  EXPECT_EQ(idx.records, nullptr);
  EXPECT_FALSE(fs::exists(temp + "/2c.mft"));
  q.index = nullptr;
}

TEST_F(MftEnv, StoreReaderSurvivesTruncation) {
  ManifestEntry a;
  a.node_id = 1;
  a.id = std::string(255, 'i');
  std::string path = dir.file("store.q");
  FileHandle* f = fio_open(path.c_str(), "wcbCs");
  ASSERT_EQ(mft_queue_write(f, &a), 0);
  // The length is stored in one byte, so 255 is the longest id that can be written.
  a.id = std::string(256, 'i');
  EXPECT_EQ(mft_queue_write(f, &a), -1) << "an id longer than its length byte is refused";
  fio_close(f);
  std::string full = read_all(path);
  // The size is that of the first entry alone, 291 bytes, so the refused write put nothing into
  // the file.
  ASSERT_EQ(full.size(), 36u + 255u);
  // Cuts after one byte, one byte short of the fixed part, right after it with no id, and one byte
  // short of the full id. Each must read as the end of the store.
  for (size_t len : {size_t(1), size_t(35), size_t(36), full.size() - 1}) {
    write_file(path, full.substr(0, len));
    FileHandle* h = fio_open(path.c_str(), "rbCs");
    ManifestEntry e;
    EXPECT_EQ(mft_queue_read(h, &e), 0) << len;
    fio_close(h);
  }
}

}  // namespace

// One stored entry, written by hand from the byte table, both ways.
TEST(MftRecord, EntryMatchesTheByteTable) {
  ScratchDir dir{"kovmftrec"};
  ASSERT_TRUE(dir.ok());
  std::string want;
  auto u32 = [&](uint32_t v) {
    // Numbers are stored low byte first, so 0x01020304 becomes 04 03 02 01 whatever the byte order
    // of the machine.
    for (int i = 0; i < 4; ++i) want += char((v >> (8 * i)) & 0xFF);
  };
  u32(0x01020304);                              // node id
  u32(0xA1B2C3D4);                              // crc
  for (int i = 0; i < 16; ++i) want += char(0xE0 + i);  // digest
  want += char(5);                              // id length
  // Three zero bytes after the length byte at offset 24 bring the expiry to offset 28. With the
  // flags the fixed part comes to 36 bytes, and this entry to 41.
  want += std::string(3, '\0');                 // zero
  u32(0x5F000001);                              // expiry
  u32(MFT_RECEIVED);                            // flags
  want += "ab-12";                              // id, no terminator
  ManifestEntry e;
  e.node_id = 0x01020304;
  e.crc = 0xA1B2C3D4;
  for (int i = 0; i < 16; ++i) e.digest[i] = uint8_t(0xE0 + i);
  e.expiry = 0x5F000001;
  e.flags = MFT_RECEIVED;
  e.id = "ab-12";
  std::string path = dir.file("manifest.q");
  FileHandle* f = fio_open(path.c_str(), "wcbCs");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(mft_queue_write(f, &e), 0);
  ASSERT_EQ(fio_close(f), 0);
  EXPECT_EQ(kovtest::read_file(path), want);
  // Read back, followed by a torn second entry that must not be taken.
  kovtest::write_file(path, want + want.substr(0, 20));
  f = fio_open(path.c_str(), "rbCs");
  ASSERT_NE(f, nullptr);
  ManifestEntry r;
  ASSERT_EQ(mft_queue_read(f, &r), 1);
  EXPECT_EQ(r.node_id, e.node_id);
  EXPECT_EQ(r.crc, e.crc);
  EXPECT_EQ(std::memcmp(r.digest, e.digest, 16), 0);
  EXPECT_EQ(r.expiry, e.expiry);
  EXPECT_EQ(r.flags, e.flags);
  EXPECT_EQ(r.id, e.id);
  // The 20 leftover bytes are reported as the end, not as an error or a partly filled entry.
  EXPECT_EQ(mft_queue_read(f, &r), 0);
  fio_close(f);
}
