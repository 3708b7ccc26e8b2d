// Received files: the way into the inbound (temporary name, sync, rename
// that never replaces; a full disk leaves nothing), safe names, the
// collecting-transport loop, the per-file steps (duplicates, packet
// filters, request files, statistics, name case, mailer type 13) and what
// follows a session (semaphores and the program "between").
#include "fido/inb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/crc32.h"
#include "core/fio.h"
#include "core/sys_state.h"
#include "fido/arc.h"
#include "fido/dupe.h"
#include "fido/msg.h"
#include "fido/pkt.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file. The tests of the
// program "between" count on this: a marker that was never written reads as zero runs.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// The error-code form of the iterator makes a missing directory an empty set instead of an
// exception. A set also makes comparisons independent of the order in which the directory lists
// its entries.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// Adds the trailing slash to the configured directory. The fixture's own strings, such as
// inbound_, have none, so expected paths are built as inbound_ + "/name". The field must be an
// array of CFG_PATH_SIZE bytes, because only its address arrives here.
void set_path(char* field, const std::string& dir) { std::snprintf(field, CFG_PATH_SIZE, "%s/", dir.c_str()); }

// A type-2 packet with one message per subject/first-line pair.
std::string make_packet(const std::string& path, const std::vector<std::pair<std::string, std::string>>& msgs) {
  FileHandle* h = fio_open(path.c_str(), "wcb");
  if (h == nullptr) return "";
  FtnAddr orig{0, 2, 50, 1, 0}, dest{0, 2, 50, 2, 0};
  pkt_write_header(PKT_FORMAT_2, orig, dest, "", h);
  for (const auto& [subject, text] : msgs) {
    // Starts from zero for each message, so that nothing of the previous header stays in the
    // fields not set below.
    MsgHeader m{};
    std::snprintf(m.from, sizeof m.from, "Sender");
    std::snprintf(m.to, sizeof m.to, "Sysop");
    std::snprintf(m.subject, sizeof m.subject, "%s", subject.c_str());
    std::snprintf(m.date, sizeof m.date, "01 Jan 24  12:00:00");
    m.orig_node = 1;
    m.dest_node = 2;
    m.orig_net = m.dest_net = 50;
    pkt_write_msg_header(m, h);
    // The text follows a MSGID control line, so it is the first visible line of the message but
    // not the first line of the body.
    std::string body = "\x01MSGID: 2:50/1 12345678\r" + text + "\rmore text of the message\r";
    // The extra byte is the string's terminating NUL, which ends the message text in a packet.
    fio_write(body.c_str(), 1, body.size() + 1, h);
  }
  // Two zero bytes where the next message would start mark the end of the packet.
  fio_write("\0\0", 1, 2, h);
  fio_close(h);
  return path;
}

// Counts case-sensitively and moves on by one character after each hit, so overlapping hits count
// too: "aa" occurs twice in "aaa".
int count_in(const std::string& data, const std::string& what) {
  int n = 0;
  for (size_t p = data.find(what); p != std::string::npos; p = data.find(what, p + 1)) ++n;
  return n;
}

// Test configuration: every directory in the scratch dir, the rest zeroed;
// the previous configuration and hooks come back at the end.
class InbEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok());
    // The configuration and the hooks are copied whole before the first change, so a test may
    // alter any of their fields and leave the cleanup to TearDown.
    saved_cfg_ = g_cfg;
    saved_hooks_ = g_inb_hooks;
    saved_cfg_dir_ = g_cfg_dir;
    inbound_ = scratch_.file("in");
    secure_ = scratch_.file("secure");
    tic_ = scratch_.file("tic");
    queue_ = scratch_.file("queue");
    for (const auto& d : {inbound_, secure_, tic_, queue_}) mkdir(d.c_str(), 0700);
    set_path(g_cfg.inbound_dir, inbound_);
    set_path(g_cfg.secure_inbound_dir, secure_);
    set_path(g_cfg.tic_dir, tic_);
    set_path(g_cfg.queue_dir, queue_);
    // The optional steps start switched off and each test turns on what it examines, for example
    // misc_flags2 = 0x04 for the duplicate check, queue_flags 1 to 3 for the name case and
    // mailer_kind 13 for sorting.
    g_cfg.misc_flags2 = 0;
    g_cfg.outbound_flags = 0;
    g_cfg.fix_enabled = false;
    g_cfg.queue_flags = 0;
    g_cfg.mailer_kind = 0;
    g_cfg.keep_days = 3;
    g_cfg.run_between = false;
    g_cfg.session_flags = 0;
    g_cfg.arrival_semaphore[0] = '\0';
    g_cfg.spool_semaphore[0] = '\0';
    g_cfg.nodes = nullptr;
    g_cfg.node_count = 0;
    // These counters are globals outside g_cfg, so restoring the configuration does not reset
    // them. They are cleared here and again in TearDown.
    g_mail_arrived = 0;
    g_spool_written_count = 0;
    std::memset(&node_, 0, sizeof node_);
    // The record points at the fixture's own name buffer and address. A copy of node_ shares both
    // and must not outlive the fixture.
    node_.name = name_buf_;
    std::snprintf(name_buf_, sizeof name_buf_, "peer");
    node_.akas = &aka_;
    node_.aka_count = 1;
    node_.node_id = 7;
  }
  void TearDown() override {
    g_cfg = saved_cfg_;
    g_inb_hooks = saved_hooks_;
    g_cfg_dir = saved_cfg_dir_;
    g_mail_arrived = 0;
    g_spool_written_count = 0;
  }
  // A file put into the inbound as a transport would: through a writer.
  ReceivedFile receive(const std::string& name, const std::string& data, NodeRecord* node = nullptr) {
    ReceivedFile rf;
    // Clears the flags as well, so a test that needs one, such as RF_FREQ_ALLOWED, has to set it
    // after this call and before inb_file_arrived.
    std::memset(&rf, 0, sizeof rf);
    rf.node = node;
    // The digest has to be running before data is written. Nothing is fed in first, so here it
    // covers the data alone, while a session with a password starts it with the password.
    md5_init(&rf.md5);
    InbWriter w;
    EXPECT_EQ(inb_recv_open(&w, inbound_.c_str(), name.c_str(), &rf, nullptr), 0);
    // The writer takes a pointer to non-const bytes, so it works on a copy and the caller's string
    // stays as it is.
    std::string copy = data;
    EXPECT_EQ(inb_recv_write(&w, reinterpret_cast<uint8_t*>(copy.data()), copy.size()), 0);
    EXPECT_EQ(inb_recv_commit(&w), 0);
    // The caller has to look for the file at rf.path, which holds the name really taken; it
    // differs from the requested one when that was in use or had to be changed.
    return rf;
  }

  ScratchDir scratch_{"kovinb"};
  GeneralConfig saved_cfg_;
  InbHooks saved_hooks_;
  std::string saved_cfg_dir_;
  std::string inbound_, secure_, tic_, queue_;
  NodeRecord node_;
  char name_buf_[64];
  FtnAddr aka_{0, 2, 50, 1, 0};
};

// ---------------------------------------------------------------- names

TEST(InbSafeName, PeerNamesStayInsideTheDirectory) {
  // The last path component is what counts, with slash, backslash and drive colon as separators. A
  // leading dot or dash and control characters then become underscores, so ".." turns into "_.".
  // Outer blanks go, and an empty result, as from "dir/", becomes "inbound.fil". Wildcard
  // characters stay. The literal "\x01" "c" is split because "\x01c" would be read as one
  // hexadecimal escape.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"abc.pkt", "abc.pkt"},
      {"../x", "x"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\boot.ini", "boot.ini"},
      {"C:FILE.ZIP", "FILE.ZIP"},
      {"..", "_."},
      {".", "_"},
      {".hidden", "_hidden"},
      {"-rf", "_rf"},
      {"a\nb\x01" "c", "a_b_c"},
      {"  spaced.txt  ", "spaced.txt"},
      {"", "inbound.fil"},
      {"dir/", "inbound.fil"},
      {"a*b?.[x]", "a*b?.[x]"},
  };
  for (const auto& c : cases) {
    char out[80];
    inb_safe_name(c.in, out, sizeof out);
    EXPECT_STREQ(out, c.out) << "for " << c.in;
  }
}

// A protocol's transfer name carries no path: its backslashes, drive
// letters and blanks are part of the name. The other rules still apply.
TEST(InbSafeName, TransferNamesKeepBackslashesAndBlanks) {
  // Only the slash separates here. "..\\..\\boot.ini" has none, so it stays one name and only its
  // first character changes, while "a/b" still loses its directory.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"back\\slash.txt", "back\\slash.txt"},
      {"  lead blank.txt", "  lead blank.txt"},
      {"trail blank.txt ", "trail blank.txt "},
      {"C:FILE.ZIP", "C:FILE.ZIP"},
      {"..\\..\\boot.ini", "_.\\..\\boot.ini"},
      {"a/b", "b"},
      {".hidden", "_hidden"},
      {"a\nb", "a_b"},
  };
  for (const auto& c : cases) {
    char out[256];
    inb_safe_name(c.in, out, sizeof out, INB_NAME_TRANSFER);
    EXPECT_STREQ(out, c.out) << "for " << c.in;
  }
}

TEST(InbSafeName, LongNamesKeepTheirExtension) {
  // The name has 204 characters and the buffer 80 bytes, which leaves 79 characters and the NUL.
  // The stem is cut to 75 characters so that ".zip" fits at offset 75.
  std::string longname(200, 'n');
  longname += ".zip";
  char out[80];
  inb_safe_name(longname.c_str(), out, sizeof out);
  EXPECT_EQ(std::strlen(out), 79u);
  EXPECT_STREQ(out + 75, ".zip");
}

// ---------------------------------------------------------------- writer

TEST_F(InbEnv, WriterCommitsCompleteFilesWithTheirDigests) {
  std::string data(200000, 'x');
  // Since 31 is odd, the pattern runs through all 256 byte values before it repeats. Zero bytes
  // and line ends are therefore among the data, and a text conversion or a stop at NUL would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 31 + 7);
  ReceivedFile rf = receive("Data.Bin", data);
  EXPECT_EQ(std::string(rf.path), inbound_ + "/Data.Bin");
  EXPECT_EQ(read_all(rf.path), data);
  EXPECT_EQ(rf.size, data.size());
  // The stored CRC is the running value as util_crc32_update returns it from a seed of all ones,
  // with no further step. The duplicate base is asked with a value made the same way.
  EXPECT_EQ(rf.crc, util_crc32_update(data.data(), data.size(), 0xFFFFFFFFu));
  EXPECT_EQ(names_in(inbound_), std::set<std::string>{"Data.Bin"}) << "no temporary file left";
}

TEST_F(InbEnv, WriterNeverReplacesAFileThatIsThere) {
  write_file(inbound_ + "/abc.pkt", "first");
  ReceivedFile rf = receive("abc.pkt", "second");
  EXPECT_EQ(read_all(inbound_ + "/abc.pkt"), "first");
  // The second file must still be kept, under some other name. The test leaves that name open and
  // follows rf.path to the data.
  EXPECT_NE(std::string(rf.path), inbound_ + "/abc.pkt");
  EXPECT_EQ(read_all(rf.path), "second");
  EXPECT_EQ(names_in(inbound_).size(), 2u);
}

TEST_F(InbEnv, WriterPutsHostileNamesInsideTheInbound) {
  // The names become "escape", "abs", "_." and "b". They are all different, which is why exactly
  // four files are expected at the end.
  for (const char* name : {"../escape", "/tmp/abs", "..", "a/../../b"}) {
    ReceivedFile rf = receive(name, "data");
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(std::string(rf.path).rfind(inbound_ + "/", 0), 0u) << name << " -> " << rf.path;
    // The search begins after the inbound's own path, so that only the part made from the peer's
    // name is judged.
    EXPECT_EQ(std::string(rf.path).find("/..", inbound_.size()), std::string::npos) << rf.path;
    EXPECT_STREQ(rf.name, name) << "the transfer name stays as sent";
  }
  EXPECT_FALSE(fs::exists(scratch_.file("escape")));
  EXPECT_EQ(names_in(inbound_).size(), 4u);
}

TEST_F(InbEnv, AbortedFileLeavesNothing) {
  ReceivedFile rf{};
  InbWriter w;
  ASSERT_EQ(inb_recv_open(&w, inbound_.c_str(), "x.pkt", &rf, nullptr), 0);
  uint8_t buf[10] = {};
  ASSERT_EQ(inb_recv_write(&w, buf, sizeof buf), 0);
  inb_recv_abort(&w);
  EXPECT_TRUE(names_in(inbound_).empty());
  // A writer that was aborted can still be asked to commit. It has to report failure and not bring
  // the file back.
  EXPECT_EQ(inb_recv_commit(&w), -1);
}

TEST_F(InbEnv, FullDiskLeavesNoTruncatedFileAndReportsFailure) {
  TmpfsMount disk(scratch_.file("small"), 64);
  if (!disk.mounted) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  ReceivedFile rf{};
  md5_init(&rf.md5);
  InbWriter w;
  ASSERT_EQ(inb_recv_open(&w, disk.dir.c_str(), "big.zip", &rf, nullptr), 0);
  // Up to 128 chunks of 8192 bytes are offered, 1 MiB in all, which is meant to be more than the
  // small disk holds. The loop ends at the first write that fails.
  std::vector<uint8_t> chunk(8192, 0x5A);
  bool write_failed = false;
  for (int i = 0; i < 128 && !write_failed; ++i) write_failed = inb_recv_write(&w, chunk.data(), chunk.size()) != 0;
  // Commit is called even after a failed write, and its result is the one tested: a lack of space
  // may only show when the data is flushed or synced. write_failed just ends the loop and is not
  // checked itself.
  int committed = inb_recv_commit(&w);
  EXPECT_EQ(committed, -1) << "a file that did not fit must not count as received";
  EXPECT_TRUE(names_in(disk.dir).empty()) << "nothing truncated left in the inbound";
  // An empty path tells later steps that there is no file to work on.
  EXPECT_EQ(rf.path[0], '\0');
}

TEST_F(InbEnv, MoveAcrossFileSystemsCopiesUnderATemporaryName) {
  TmpfsMount disk(scratch_.file("other"), 256);
  if (!disk.mounted) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  // The source lies on a file system of its own. A rename cannot cross that border, so the move
  // has to copy the data and then delete the source.
  std::string src = disk.dir + "/joined.zip";
  write_file(src, std::string(50000, 'j'));
  write_file(inbound_ + "/joined.zip", "older");
  char dst[256];
  std::snprintf(dst, sizeof dst, "%s/joined.zip", inbound_.c_str());
  // dst goes in as the wanted path and comes back as the path taken, so it needs room for a longer
  // name. The result is 1 for a completed move and 0 for a failed one.
  ASSERT_EQ(inb_move_free(src.c_str(), dst, sizeof dst), 1);
  EXPECT_FALSE(fs::exists(src));
  EXPECT_NE(std::string(dst), inbound_ + "/joined.zip");
  EXPECT_EQ(read_all(dst), std::string(50000, 'j'));
  EXPECT_EQ(read_all(inbound_ + "/joined.zip"), "older");
  EXPECT_EQ(names_in(inbound_).size(), 2u) << "no temporary file left";
}

// A long name that exists already keeps itself and gets a counter before
// its extension; an 8.3 name keeps the file layer's sequence.
TEST_F(InbEnv, MoveOfALongNameKeepsTheNameWithACounter) {
  // Each name is asked for three times while the earlier files stay in place, so move i finds i
  // names taken. "a long report.txt" gives way to "a long report.1.txt" and then "a long
  // report.2.txt"; FILE.PKT changes the last letter of its extension to 0 and then 1.
  struct Case {
    std::string name;
    std::vector<std::string> want;  // the names taken by three moves
  } cases[] = {
      {"a long report.txt", {"a long report.txt", "a long report.1.txt", "a long report.2.txt"}},
      {"no-extension-but-long", {"no-extension-but-long", "no-extension-but-long.1", "no-extension-but-long.2"}},
      {"FILE.PKT", {"FILE.PKT", "FILE.PK0", "FILE.PK1"}},
  };
  for (const Case& c : cases) {
    for (size_t i = 0; i < c.want.size(); ++i) {
      std::string src = scratch_.file("src");
      // The content carries the move's number, so a move that replaced an earlier file or reported
      // the wrong path would be noticed.
      write_file(src, c.name + std::to_string(i));
      char dst[512];
      std::snprintf(dst, sizeof dst, "%s/%s", inbound_.c_str(), c.name.c_str());
      ASSERT_EQ(inb_move_free(src.c_str(), dst, sizeof dst), 1) << c.name;
      EXPECT_EQ(std::string(dst), inbound_ + "/" + c.want[i]);
      EXPECT_EQ(read_all(dst), c.name + std::to_string(i));
    }
  }
  // The longest name a file system keeps: the stem gives way to the counter.
  std::string longest(251, 'x');
  longest += ".bin";
  for (int i = 0; i < 2; ++i) {
    std::string src = scratch_.file("src");
    write_file(src, "x");
    char dst[512];
    std::snprintf(dst, sizeof dst, "%s/%s", inbound_.c_str(), longest.c_str());
    ASSERT_EQ(inb_move_free(src.c_str(), dst, sizeof dst), 1);
    std::string got = std::string(dst).substr(inbound_.size() + 1);
    EXPECT_LE(got.size(), 255u);
    EXPECT_EQ(got.substr(got.size() - 4), ".bin");
    if (i == 1) {
      EXPECT_EQ(got.substr(got.size() - 6), ".1.bin");
    }
  }
}

TEST_F(InbEnv, MoveIntoAFullDiskKeepsTheSource) {
  TmpfsMount disk(scratch_.file("small"), 16);
  if (!disk.mounted) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  std::string src = inbound_ + "/large.bin";
  write_file(src, std::string(200000, 'L'));
  char dst[256];
  std::snprintf(dst, sizeof dst, "%s/large.bin", disk.dir.c_str());
  EXPECT_EQ(inb_move_free(src.c_str(), dst, sizeof dst), 0);
  // The source may go only once the copy is complete. After a failed move it must still hold all
  // its 200000 bytes, as it is the only copy left.
  EXPECT_EQ(read_all(src).size(), 200000u);
  EXPECT_TRUE(names_in(disk.dir).empty());
}

// ---------------------------------------------------------------- session loop

struct Fetched {
  // Serves as the transport's state and, where a test passes it, as the session. It holds the
  // files to hand out and records what the session loop asked for: one entry in classes and
  // had_cipher for each fetch call, including those that return 0.
  std::vector<int> classes;
  std::vector<bool> had_cipher;
  std::vector<std::string> files;  // class-2 contents, as the peer sent them
  std::vector<std::string> names;  // their transfer names (default file<n>.bin)
  size_t next = 0;
  int done_calls = 0;
  bool fail_next = false;
  std::vector<std::string> digests_ok;
};

// A collecting transport: hands out the class-0 and class-1 names once,
// then copies its files through a writer, enciphered by a fresh cipher per
// file when the node has a key.
int fake_fetch(int cls, const char* dir, ReceivedFile* rf, void** state, CipherCtx* cipher, void* session) {
  (void)session;
  // The loop passes on the address of the caller's state pointer, hence the double indirection.
  auto* f = static_cast<Fetched*>(*state);
  f->classes.push_back(cls);
  f->had_cipher.push_back(cipher != nullptr);
  if (cls != INB_CLASS_FILE) {
    // The present call is already in the list, so the first request for a class counts 1 and
    // delivers. The second counts 2 and returns 0, which ends the class.
    if (std::count(f->classes.begin(), f->classes.end(), cls) > 1) return 0;
    std::snprintf(rf->name, sizeof rf->name, "class%d", cls);
    // The path need not exist, since the hooks of these tests only record it.
    std::snprintf(rf->path, sizeof rf->path, "/nonexistent/class%d", cls);
    return 1;
  }
  if (f->next >= f->files.size()) return 0;
  // Takes a copy, because the encryption below works in place and the test's plain text must stay
  // intact.
  std::string data = f->files[f->next++];
  if (cipher != nullptr) {
    CipherCtx enc{};
    // The key comes from rf, so the loop has to fill in rf->decrypt before it calls the transport.
    // This sending cipher starts anew for each file; a receiver that carried its cipher on from
    // the last file would get garbage from the second file onwards.
    cipher_init(&enc, CIPHER_BLOWFISH, rf->decrypt);
    cipher_encrypt(&enc, reinterpret_cast<uint8_t*>(data.data()), data.size());
    cipher_free(&enc);
  }
  InbWriter w;
  // next has already moved on, so it is the one-based number of this file: the first takes
  // names[0] or, without a name, becomes "file1.bin".
  std::string name = f->next <= f->names.size() ? f->names[f->next - 1] : "file" + std::to_string(f->next) + ".bin";
  if (inb_recv_open(&w, dir, name.c_str(), rf, cipher) != 0) return -1;
  inb_recv_write(&w, reinterpret_cast<uint8_t*>(data.data()), data.size());
  if (f->fail_next) {
    // Cleared first, so that one fetch fails and the next one works again.
    f->fail_next = false;
    // The peer broke off after the data was written: the file exists.
    inb_recv_commit(&w);
    return -1;
  }
  // A fetch returns 1 for a file delivered, 0 for no more of this class and -1 for a failure.
  return inb_recv_commit(&w) == 0 ? 1 : -1;
}

void fake_done(void* session, ReceivedFile* rf) {
  (void)rf;
  ++static_cast<Fetched*>(session)->done_calls;
}

// The hooks below have no argument for a test's own data, so they record into globals. A test has
// to clear these before use, as earlier tests may have left entries.
std::vector<std::string> g_seen;
void record_manifest(const char* path, uint32_t node_id) {
  g_seen.push_back(std::string("mft ") + path + " " + std::to_string(node_id));
}
void record_receipt(const char* path, NodeRecord*) { g_seen.push_back(std::string("rcpt ") + path); }
void record_merge() { g_seen.push_back("merge"); }
// A result of 0 from the check means that the file is not accepted.
int reject_all(ReceivedFile*) { return 0; }

TEST_F(InbEnv, NodeWithoutManifestsOrReceiptsFetchesOnlyFiles) {
  Fetched f;
  f.files = {"one", "two"};
  void* state = &f;
  EXPECT_EQ(inb_process_session(&node_, &state, &f, fake_fetch, fake_done), 2);
  for (int c : f.classes) EXPECT_EQ(c, INB_CLASS_FILE);
  EXPECT_EQ(f.done_calls, 2);
  EXPECT_EQ(read_all(inbound_ + "/file1.bin"), "one");
  EXPECT_EQ(read_all(inbound_ + "/file2.bin"), "two");
  // This is a flag and not a count: two files arrived and it is still 1.
  EXPECT_EQ(g_mail_arrived, 1);
}

TEST_F(InbEnv, ClassesComeInOrderAndGoToTheirReaders) {
  g_seen.clear();
  g_inb_hooks.mft_parse_file = record_manifest;
  g_inb_hooks.rcpt_read_file = record_receipt;
  g_inb_hooks.mft_merge_current = record_merge;
  node_.flags = 1;                          // manifest mode
  node_.link_kinds = NODE_LINK_RECEIPTS;
  Fetched f;
  f.files = {"a"};
  void* state = &f;
  // The result counts files of class 2 only. The manifest and the receipt were delivered too but
  // do not add to it. The done callback may be null.
  EXPECT_EQ(inb_process_session(&node_, &state, &f, fake_fetch, nullptr), 1);
  // Each class is asked until the transport returns 0. With one item per class that makes two
  // calls each, and no class is returned to later.
  std::vector<int> want = {0, 0, 1, 1, 2, 2};
  EXPECT_EQ(f.classes, want);
  std::vector<std::string> seen = {"mft /nonexistent/class0 7", "rcpt /nonexistent/class1", "merge"};
  EXPECT_EQ(g_seen, seen);
}

TEST_F(InbEnv, FailedOrRejectedFilesAreDeleted) {
  Fetched f;
  f.files = {"broken", "good"};
  f.fail_next = true;
  void* state = &f;
  // The failed fetch does not end the session. The loop deletes "file1.bin" and asks again, so the
  // good file arrives as "file2.bin" and the result is 1.
  EXPECT_EQ(inb_process_session(&node_, &state, &f, fake_fetch, fake_done), 1);
  EXPECT_EQ(names_in(inbound_), std::set<std::string>{"file2.bin"});
  EXPECT_EQ(f.done_calls, 1) << "no done call after a failed fetch";

  // With manifests, the check decides.
  g_inb_hooks.mft_check_received = reject_all;
  node_.flags = 1;
  Fetched g;
  g.files = {"unlisted"};
  state = &g;
  EXPECT_EQ(inb_process_session(&node_, &state, &g, fake_fetch, nullptr), 0);
  // "file2.bin" is left over from the first half. The rejected file, which came in as "file1.bin",
  // is gone and was not counted.
  EXPECT_EQ(names_in(inbound_), std::set<std::string>{"file2.bin"});
}

TEST_F(InbEnv, SecureNodesReceiveIntoTheSecureInbound) {
  node_.flags = NODE_SECURE;
  Fetched f;
  f.files = {"s"};
  void* state = &f;
  EXPECT_EQ(inb_process_session(&node_, &state, &f, fake_fetch, nullptr), 1);
  EXPECT_TRUE(fs::exists(secure_ + "/file1.bin"));
  // The node is still marked secure, so the mailer type alone sends the second file to the
  // ordinary inbound.
  g_cfg.mailer_kind = 13;
  Fetched g;
  g.files = {"t"};
  state = &g;
  EXPECT_EQ(inb_process_session(&node_, &state, &g, fake_fetch, nullptr), 1);
  EXPECT_TRUE(fs::exists(inbound_ + "/file1.bin")) << "mailer type 13 receives everything in the inbound";
}

TEST_F(InbEnv, EncipheredFilesEachStartAFreshCipherAndDigestWithThePassword) {
  char key[] = "secret key";
  char password[] = "sesspw";
  NodeSecrets secrets{};
  secrets.flags = 0x01;  // enciphered, Blowfish
  secrets.crypt_key = key;
  secrets.session_password = password;
  node_.secrets = &secrets;
  g_cfg.misc_flags2 = 0x04;  // the duplicate base sees the digests
  Fetched f;
  f.files = {"same plain text", "same plain text", "other"};
  f.names = {"same.bin", "same.bin", "other.bin"};
  void* state = &f;
  // The second file is a duplicate of the first only when both were
  // deciphered from a fresh stream.
  EXPECT_EQ(inb_process_session(&node_, &state, &f, fake_fetch, nullptr), 3);
  EXPECT_EQ(names_in(inbound_), (std::set<std::string>{"same.bin", "other.bin"}));
  EXPECT_EQ(read_all(inbound_ + "/same.bin"), "same plain text");
  EXPECT_EQ(read_all(inbound_ + "/other.bin"), "other");
  for (size_t i = 0; i < f.classes.size(); ++i) EXPECT_TRUE(f.had_cipher[i]);

  // The digest of the base is MD5(password + data).
  Md5Ctx c;
  md5_init(&c);
  // Eleven bytes: the six of the password followed by the five of the data.
  md5_update(&c, "sesspwother", 11);
  uint8_t digest[16];
  md5_final(digest, &c);
  uint32_t crc = util_crc32_update("other", 5, 0xFFFFFFFFu);
  // A result of 1 means that the base already knows this file. All four values must match what the
  // session stored, including the sender's node_id of 7 from SetUp.
  EXPECT_EQ(dupe_check_add(crc, digest, "other.bin", 7), 1);
}

// ---------------------------------------------------------------- one file

TEST_F(InbEnv, DuplicatesAreDiscardedUntilTheirRecordExpires) {
  g_cfg.misc_flags2 = 0x04;
  g_cfg.keep_days = 2;
  ReceivedFile a = receive("dup.zip", "payload", &node_);
  inb_file_arrived(&a, INB_SESSION);
  EXPECT_TRUE(fs::exists(a.path));

  ReceivedFile b = receive("dup.zip", "payload", &node_);
  // inb_file_arrived can change rf.path, so the path is noted before the call. On disk this file
  // has another name than the first, which is still there; it is a duplicate all the same because
  // the transfer name is equal.
  std::string second = b.path;
  inb_file_arrived(&b, INB_SESSION);
  EXPECT_FALSE(fs::exists(second)) << "same CRC, MD5, name and sender";

  // Another sender, or other data, is no duplicate.
  NodeRecord other = node_;
  other.node_id = 8;
  ReceivedFile c = receive("dup.zip", "payload", &other);
  inb_file_arrived(&c, INB_SESSION);
  EXPECT_TRUE(fs::exists(c.path));

  // Without the check the file stays, and a member of an archive is
  // never checked.
  ReceivedFile d = receive("dup.zip", "payload", &node_);
  inb_file_arrived(&d, INB_NO_DUPE);
  EXPECT_TRUE(fs::exists(d.path));

  // Purging as if it were three days later passes the two days of keep_days without a wait. The
  // record of the first file is then gone and the same file is accepted.
  dupe_purge_at(time(nullptr) + 3 * 86400);
  ReceivedFile e = receive("dup.zip", "payload", &node_);
  inb_file_arrived(&e, INB_SESSION);
  EXPECT_TRUE(fs::exists(e.path)) << "accepted again after expiry";
}

TEST_F(InbEnv, PacketsDropNotificationNetmails) {
  // Only the first message has both the subject and the first line of a notification. "Hello" has
  // the line without the subject, and the third has the subject with ordinary text. Both must
  // stay, so one sign alone is not enough.
  std::string pkt = make_packet(scratch_.file("n.pkt"), {{"Fido2Int - Files sent", "--- Fido2Int 1.0"},
                                                        {"Hello", "--- Fido2Int 1.0"},
                                                        {"fido2int - files sent to you", "just text"}});
  ReceivedFile rf = receive("N.PKT", read_all(pkt), &node_);
  inb_file_arrived(&rf, INB_SESSION | INB_FIDO2INT);
  std::string after = read_all(rf.path);
  EXPECT_EQ(count_in(after, "Fido2Int - Files sent"), 0);
  EXPECT_EQ(count_in(after, "Hello"), 1);
  // count_in respects case, so this lower-case subject is not mixed up with the removed one.
  EXPECT_EQ(count_in(after, "fido2int - files sent to you"), 1);

  // Without the option the packet is left as it came.
  ReceivedFile rf2 = receive("M.PKT", read_all(pkt), &node_);
  inb_file_arrived(&rf2, INB_SESSION);
  EXPECT_EQ(read_all(rf2.path), read_all(pkt));
}

TEST_F(InbEnv, PacketThatWasOnlyANotificationIsGone) {
  std::string pkt = make_packet(scratch_.file("only.pkt"), {{"FIDO2INT - FILES SENT", "--- FIDO2INT x"}});
  ReceivedFile rf = receive("only.pkt", read_all(pkt), &node_);
  std::string path = rf.path;
  // Turns on the upper-case step as well. The filter has removed the packet by then, so a later
  // step that works on the file must cope with its absence and leave nothing behind.
  g_cfg.queue_flags = 1;
  inb_file_arrived(&rf, INB_FIDO2INT);
  EXPECT_TRUE(names_in(inbound_).empty());
}

// Starts with a value that is not null, so that a null found later proves that the callback ran
// and was given no sender.
void* g_freq_arg = reinterpret_cast<void*>(1);
int g_freq_calls = 0, g_fix_calls = 0;
std::vector<std::string> g_req_files;
int record_freq(MessageRecord*, const FtnAddr&, void* arg) {
  ++g_freq_calls;
  g_freq_arg = arg;
  return 0;
}
int record_fix(MessageRecord*, const FtnAddr&, void*) {
  ++g_fix_calls;
  return 0;
}
void record_req(const char* path, NodeRecord*) { g_req_files.push_back(path); }

TEST_F(InbEnv, RequestFiltersSeeTheSenderOnlyWhenItsRequestsAreAnswered) {
  g_inb_hooks.freq_netmail_cb = record_freq;
  g_inb_hooks.fix_netmail_cb = record_fix;
  g_inb_hooks.freq_process_req_file = record_req;
  std::string pkt = make_packet(scratch_.file("p.pkt"), {{"FILES", "a"}, {"more", "b"}});

  g_freq_calls = g_fix_calls = 0;
  ReceivedFile rf = receive("a.pkt", read_all(pkt), &node_);
  inb_file_arrived(&rf, INB_SESSION);
  EXPECT_EQ(g_freq_calls, 0) << "file requests are not answered";
  EXPECT_EQ(g_fix_calls, 0) << "the robot is off";

  g_cfg.outbound_flags = 0x10;
  g_cfg.fix_enabled = true;
  ReceivedFile rf2 = receive("b.pkt", read_all(pkt), &node_);
  inb_file_arrived(&rf2, INB_SESSION);
  // The packet holds two messages and each filter is called once per message.
  EXPECT_EQ(g_freq_calls, 2);
  EXPECT_EQ(g_freq_arg, nullptr) << "flag bit 5 clear: still filtered, no sender";
  EXPECT_EQ(g_fix_calls, 2);

  ReceivedFile rf3 = receive("c.pkt", read_all(pkt), &node_);
  // Set after receive, which clears the whole record. With this flag the callback gets the
  // sender's node as its argument instead of null.
  rf3.flags = RF_FREQ_ALLOWED;
  inb_file_arrived(&rf3, INB_SESSION);
  EXPECT_EQ(g_freq_arg, &node_);

  g_req_files.clear();
  ReceivedFile req = receive("00320001.REQ", "FILES\r\n", &node_);
  inb_file_arrived(&req, INB_SESSION);
  ASSERT_EQ(g_req_files.size(), 1u);
  EXPECT_EQ(g_req_files[0], std::string(req.path));
}

TEST_F(InbEnv, StatisticsCountSessionFilesOnly) {
  // These totals run on through the whole process, so they are set to zero first. Only the five
  // bytes of the session file may then appear; the three of the archive member must not.
  g_files_received = g_bytes_received = 0;
  ReceivedFile rf = receive("x.bin", "12345", nullptr);
  inb_file_arrived(&rf, INB_SESSION);
  ReceivedFile member = receive("y.bin", "123", nullptr);
  inb_file_arrived(&member, INB_NO_DUPE);
  EXPECT_EQ(g_files_received, 1u);
  EXPECT_EQ(g_bytes_received, 5u);
}

TEST_F(InbEnv, StatisticsOfAListedSender) {
  // Builds a node list of two with one lock per node. The index and the lock array run parallel to
  // the node array, so the statistics of nodes[1] are expected in index[1].
  NodeRecord nodes[2]{};
  NodeIndex index[2]{};
  OsMutex locks[2];
  for (int i = 0; i < 2; ++i) {
    os_mutex_init(&locks[i]);
    nodes[i].lock = &locks[i];
  }
  NodeIndex* saved_index = g_node_index;
  OsMutex* saved_locks = g_node_locks;
  g_cfg.nodes = nodes;
  g_cfg.node_count = 2;
  g_node_index = index;
  g_node_locks = locks;
  ReceivedFile rf = receive("x.bin", std::string(100, 'x'), &nodes[1]);
  inb_file_arrived(&rf, INB_SESSION);
  auto* st = static_cast<NodeStats*>(index[1].slots[NODE_SLOT_STATS].data);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->files_received, 1u);
  EXPECT_EQ(st->amount_received, 3u);
  // The statistics block was allocated by the code under test and hangs on an index that lives on
  // this test's stack, so it is freed here, before the index goes away.
  std::free(index[1].slots[NODE_SLOT_STATS].data);
  for (auto& l : locks) os_mutex_destroy(&l);
  // These globals point at local arrays and must be set back before the test returns. The fixture
  // does not save them.
  g_node_index = saved_index;
  g_node_locks = saved_locks;
  g_cfg.nodes = nullptr;
  g_cfg.node_count = 0;
  g_nodes_dirty = 0;
}

TEST_F(InbEnv, NameCaseChangesAndNeverReplaces) {
  struct Case {
    int mode;
    const char* in;
    const char* out;
  } cases[] = {{1, "lower.pkt", "LOWER.PKT"}, {2, "UPPER.ZIP", "upper.zip"}, {3, "Mixed.Tic", "mixed.tic"},
               {0, "keep.Me", "keep.Me"}};
  for (const auto& c : cases) {
    // Mode 1 gives upper case, 2 and 3 give lower case for the names used here, and 0 leaves the
    // name alone.
    g_cfg.queue_flags = uint8_t(c.mode);
    ReceivedFile rf = receive(c.in, "x");
    inb_file_arrived(&rf, 0);
    EXPECT_EQ(std::string(rf.path), inbound_ + "/" + c.out);
    EXPECT_TRUE(fs::exists(rf.path));
  }
  g_cfg.queue_flags = 1;
  // The upper-case name is in use, so "taken.pkt" has to move to some other free name. The old
  // file keeps its content, the new one is found through rf.path, and nothing stays under the
  // lower-case name.
  write_file(inbound_ + "/TAKEN.PKT", "old");
  ReceivedFile rf = receive("taken.pkt", "new");
  inb_file_arrived(&rf, 0);
  EXPECT_EQ(read_all(inbound_ + "/TAKEN.PKT"), "old");
  EXPECT_NE(std::string(rf.path), inbound_ + "/TAKEN.PKT");
  EXPECT_EQ(read_all(rf.path), "new") << rf.path;
  EXPECT_FALSE(fs::exists(inbound_ + "/taken.pkt"));
}

TEST_F(InbEnv, MailerType13SortsPacketsAndTics) {
  g_cfg.mailer_kind = 13;
  // Identical inbounds: the packet stays, the TIC goes to its directory.
  set_path(g_cfg.secure_inbound_dir, inbound_);
  ReceivedFile pkt = receive("a.pkt", "p");
  inb_file_arrived(&pkt, 0);
  EXPECT_EQ(std::string(pkt.path), inbound_ + "/a.pkt");
  ReceivedFile tic = receive("b.tic", "t");
  inb_file_arrived(&tic, 0);
  EXPECT_EQ(std::string(tic.path), tic_ + "/b.tic");
  EXPECT_EQ(read_all(tic.path), "t");

  // A separate secure inbound takes packets and ARCmail bundles.
  set_path(g_cfg.secure_inbound_dir, secure_);
  ReceivedFile pkt2 = receive("c.pkt", "p2");
  inb_file_arrived(&pkt2, 0);
  EXPECT_EQ(std::string(pkt2.path), secure_ + "/c.pkt");
  // Eight hexadecimal digits with an extension made of a weekday's two letters and one more
  // character are the usual form of an ARCmail bundle's name, and the name is all there is to go
  // by: the content is no archive.
  ReceivedFile arcmail = receive("0000fff1.mo0", "bundle");
  inb_file_arrived(&arcmail, 0);
  EXPECT_EQ(std::string(arcmail.path), secure_ + "/0000fff1.mo0");

  // A TIC of the same name already there is never replaced.
  write_file(tic_ + "/b.tic", "older tic");
  ReceivedFile tic2 = receive("b.tic", "newer");
  inb_file_arrived(&tic2, 0);
  EXPECT_EQ(read_all(tic_ + "/b.tic"), "older tic");
  EXPECT_EQ(read_all(tic2.path), "newer");

  // Other mailer types leave everything where it arrived.
  g_cfg.mailer_kind = 0;
  ReceivedFile tic3 = receive("d.tic", "t");
  inb_file_arrived(&tic3, 0);
  EXPECT_EQ(std::string(tic3.path), inbound_ + "/d.tic");
}

TEST_F(InbEnv, ArchiveMembersComeBackWithoutDuplicateCheck) {
  g_cfg.misc_flags2 = 0x04;
  g_cfg.queue_flags = 1;
  write_file(inbound_ + "/member.pkt", "m");
  // The file is written straight into the inbound, as an unpacker would leave it, and is not
  // passed through a writer. The upper-case name below shows that the other per-file steps still
  // ran.
  inb_archive_member((inbound_ + "/member.pkt").c_str(), "member.pkt", &node_);
  EXPECT_TRUE(fs::exists(inbound_ + "/MEMBER.PKT"));
  // The duplicate base is a file in the queue directory. As it does not even exist, no check has
  // taken place.
  EXPECT_FALSE(fs::exists(queue_ + "/dupe.q")) << "no duplicate check for members";
}

TEST_F(InbEnv, ReceivedArchivesOfUnpackingNodesAreUnpackedAndTheirMembersProcessed) {
  if (std::system("command -v zip >/dev/null && command -v unzip >/dev/null") != 0)
    GTEST_SKIP() << "zip or unzip missing";
  // The fixture does not save this function pointer, so the test does so itself and sets it back
  // on its last line.
  ArcMemberFn saved_fn = g_arc_member_fn;
  g_arc_member_fn = inb_archive_member;
  UnpackCommand cmds[ARC_TYPE_COUNT]{};
  std::snprintf(cmds[ARC_ZIP].command, sizeof cmds[ARC_ZIP].command, "unzip -o -qq");
  cmds[ARC_ZIP].style = 1;
  // The configuration now points at a local array. TearDown drops that pointer with the rest of
  // the configuration.
  g_cfg.unpack_cmds = cmds;
  g_cfg.queue_flags = 1;
  std::string src = scratch_.file("src");
  mkdir(src.c_str(), 0700);
  write_file(src + "/m.tic", "tic");
  std::string zip = scratch_.file("bundle.zip");
  // Changing into the directory first stores the member as plain "m.tic" without a path. The time
  // limit keeps a zip that hangs from blocking the test run.
  std::string cmd = "cd " + src + " && timeout 30 zip -q " + zip + " m.tic";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  ReceivedFile kept = receive("kept.zip", read_all(zip), &node_);
  inb_file_arrived(&kept, INB_SESSION);
  EXPECT_TRUE(fs::exists(inbound_ + "/KEPT.ZIP")) << "the node does not ask for unpacking";

  node_.state = NODE_UNPACK;
  ReceivedFile rf = receive("bundle.zip", read_all(zip), &node_);
  inb_file_arrived(&rf, INB_SESSION);
  // The archive itself is gone once it has been unpacked. Its member is in upper case, which shows
  // that it went through inb_archive_member and the name-case step.
  EXPECT_EQ(names_in(inbound_), (std::set<std::string>{"KEPT.ZIP", "M.TIC"}));
  EXPECT_EQ(read_all(inbound_ + "/M.TIC"), "tic");
  g_arc_member_fn = saved_fn;
}

// ---------------------------------------------------------------- after a session

TEST_F(InbEnv, EmptySemaphoresOnlyResetTheCounters) {
  g_mail_arrived = 1;
  g_spool_written_count = 5;
  inb_after_session(1);
  EXPECT_EQ(g_mail_arrived, 0);
  EXPECT_EQ(g_spool_written_count, 0u);
  EXPECT_TRUE(names_in(scratch_.path).count("in"));
  // The four entries are the directories made in SetUp: "in", "secure", "tic" and "queue".
  EXPECT_EQ(names_in(scratch_.path).size(), 4u) << "nothing created";
}

TEST_F(InbEnv, SemaphoresAreCreatedOrRedated) {
  std::string arrival = scratch_.file("arrived.sem");
  std::string spool = scratch_.file("spool.sem");
  std::snprintf(g_cfg.arrival_semaphore, sizeof g_cfg.arrival_semaphore, "%s", arrival.c_str());
  std::snprintf(g_cfg.spool_semaphore, sizeof g_cfg.spool_semaphore, "%s", spool.c_str());
  write_file(arrival, "");
  // An old, fixed date makes it visible whether the existing semaphore was touched.
  fio_set_mtime(arrival.c_str(), 1000000);

  // Both counters are 0 here. An argument of 1 alone does not touch either semaphore.
  inb_after_session(1);
  EXPECT_FALSE(fs::exists(spool)) << "nothing spooled";
  struct stat st;
  ASSERT_EQ(stat(arrival.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000) << "no mail arrived";

  g_mail_arrived = 1;
  g_spool_written_count = 1;
  inb_after_session(0);
  EXPECT_TRUE(fs::exists(spool));
  ASSERT_EQ(stat(arrival.c_str(), &st), 0);
  // The semaphore already existed, so only its new date shows the arrival. Ten minutes of slack
  // allow for a slow run or a clock that differs a little.
  EXPECT_GT(st.st_mtime, time(nullptr) - 600);
}

TEST_F(InbEnv, BetweenRunsByFullPathWhenSomethingHappened) {
  std::string cfg = scratch_.file("cfg");
  mkdir(cfg.c_str(), 0700);
  g_cfg_dir = cfg;
  std::string marker = scratch_.file("ran");
  std::string script = cfg + "/between";
  // Each run appends two bytes, "x" and a line end, so the marker's size divided by two is the
  // number of runs. The marker is read straight after each call, so the program must have ended by
  // the time inb_after_session returns.
  write_file(script, "#!/bin/sh\necho x >> " + marker + "\n");
  chmod(script.c_str(), 0700);
  auto runs = [&] { return read_all(marker).size() / 2; };

  g_cfg.run_between = true;
  inb_after_session(1);
  EXPECT_EQ(runs(), 0u) << "nothing arrived, nothing spooled";

  g_mail_arrived = 1;
  // An arrival is reason enough to run, even with an argument of 0. The call also resets the
  // counters, so the next run needs a reason of its own.
  inb_after_session(0);
  EXPECT_EQ(runs(), 1u);

  g_spool_written_count = 2;
  inb_after_session(0);
  EXPECT_EQ(runs(), 2u);

  g_cfg.session_flags = 0x40;  // after every session, when the caller allows
  // Nothing has arrived or been spooled since the last call. The flag lets the program run without
  // such a reason, but only if the argument is 1 as well.
  inb_after_session(0);
  EXPECT_EQ(runs(), 2u);
  inb_after_session(1);
  EXPECT_EQ(runs(), 3u);

  g_cfg.run_between = false;
  g_mail_arrived = 1;
  inb_after_session(1);
  EXPECT_EQ(runs(), 3u);
  // The counters are reset even when the program is switched off, so an old arrival cannot start
  // it later.
  EXPECT_EQ(g_mail_arrived, 0);
}

// The configuration directory's name is taken whole, whatever it holds.
TEST_F(InbEnv, BetweenRunsFromAnyConfigurationDirectory) {
  // Blanks, quotes and a redirection sign would be split or interpreted if the path went through a
  // shell or a word splitter without quoting.
  const char* names[] = {"with blank", " leading blank", "two  blanks", "quote\"s and 'more'", "< redirect"};
  g_cfg.run_between = true;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    std::string cfg = scratch_.file(name);
    ASSERT_EQ(mkdir(cfg.c_str(), 0700), 0);
    std::string marker = cfg + "/ran";
    // The script finds its own directory from $0, so the marker appears in the right place only if
    // it was started by its full and unchanged path.
    write_file(cfg + "/between", "#!/bin/sh\necho x >> \"$(dirname \"$0\")/ran\"\n");
    chmod((cfg + "/between").c_str(), 0700);
    g_cfg_dir = cfg;
    // Needed in every round, because inb_after_session resets it.
    g_mail_arrived = 1;
    inb_after_session(1);
    EXPECT_EQ(read_all(marker), "x\n");
  }
}

}  // namespace
