// Receipts: the lines of every dialect, receipt files as the receiving side
// writes and collects them, and the sending side applying them to the
// .rq records and queue.idx entries of what it sent.
#include "fido/rcpt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core/addr.h"
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/crc32.h"
#include "core/fio.h"
#include "fido/inb.h"
#include "fido/q_add.h"
#include "fido/q_store.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;

namespace {

// Reads in binary so that line ends reach the comparisons unchanged. A file that can't be opened
// gives an empty string, so callers see a failed comparison and not an exception.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Opening truncates, so a test can write several receipt files to the same path one after another
// without remains of the longer one.
void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// Goes through the error_code form of the iterator, so a missing directory gives an empty list
// instead of throwing. The order of entries is unspecified; the callers therefore expect exactly
// one file before they use files[0].
std::vector<std::string> receipt_files(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".rpt") out.push_back(e.path().string());
  return out;
}

// Starts from 0xFFFFFFFF and takes the result as it comes, with no further inversion here. The
// same value serves as the number in a Trans-Receipt line and as the file_id of the tracked
// record, which is how the two are matched.
uint32_t crc_of(const std::string& s) { return util_crc32_update(s.data(), s.size(), 0xFFFFFFFFu); }

TEST(RcptLine, EveryDialectAndCode) {
  struct Case {
    int dialect, code;
    const char* id;
    std::string want;
  };
  char trans[64];
  // This id holds a dash and an '@' but doesn't end in '@', so the CRC covers the whole of it. The
  // negative case below uses "abc-def@", which is cut to "abc" first.
  std::snprintf(trans, sizeof trans, "Trans-Receipt: %08lX OK\n", static_cast<unsigned long>(crc_of("20260101-1@x")));
  char trans_neg[64];
  std::snprintf(trans_neg, sizeof trans_neg, "Trans-Receipt: %08lX REQ\n", static_cast<unsigned long>(crc_of("abc")));
  // Not every dialect can express every code: native lines turn cancel and error into a plain Ack,
  // and ALLFIX does so for cancel, while FTN has words of its own for both.
  const Case cases[] = {
      {RCPT_NATIVE, RCPT_POSITIVE, "ID1", "id=ID1 Ack\n"},
      {RCPT_NATIVE, RCPT_NEGATIVE, "ID1", "id=ID1 Nak\n"},
      {RCPT_NATIVE, RCPT_CANCEL, "ID1", "id=ID1 Ack\n"},
      {RCPT_NATIVE, RCPT_ERROR, "ID1", "id=ID1 Ack\n"},
      {RCPT_FTN, RCPT_POSITIVE, "ID2", "Ftn-Receipt: ID2 Ack\n"},
      {RCPT_FTN, RCPT_NEGATIVE, "ID2", "Ftn-Receipt: ID2 Nak\n"},
      {RCPT_FTN, RCPT_CANCEL, "ID2", "Ftn-Cancel: ID2\n"},
      {RCPT_FTN, RCPT_ERROR, "ID2", "Ftn-Error: ID2\n"},
      {RCPT_ALLFIX, RCPT_POSITIVE, "0000001A-00000002", "ALLFIX_ACK: 0000001A-00000002\n"},
      {RCPT_ALLFIX, RCPT_NEGATIVE, "0000001A-00000002", "ALLFIX_ERR: 0000001A-00000002\n"},
      {RCPT_ALLFIX, RCPT_CANCEL, "X", "ALLFIX_ACK: X\n"},
      {RCPT_TRANS, RCPT_POSITIVE, "20260101-1@x", trans},
      {RCPT_TRANS, RCPT_NEGATIVE, "abc-def@", trans_neg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dialect) + "/" + std::to_string(c.code));
    EXPECT_EQ(rcpt_line(c.dialect, c.code, c.id), c.want);
  }
  // The cut at the first dash happens only when the id ends in '@'. "abc-def-ghi@" becomes "abc",
  // whereas "abc-def" keeps its dash and stays whole.
  EXPECT_EQ(rcpt_trans_id("abc-def-ghi@"), "abc");
  EXPECT_EQ(rcpt_trans_id("abc-def"), "abc-def");
}

// Gives each test its own queue and work directories and a fresh global configuration. The node
// table has a fixed size of four zeroed records and add_node doesn't check it, so a test may add
// at most four nodes.
struct RcptEnv : ::testing::Test {
  ScratchDir dir{"kovrcpt"};
  std::string queue, work;
  NodeRecord* table = nullptr;
  NodeIndex* index = nullptr;

  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    queue = dir.file("queue");
    work = dir.file("work");
    mkdir(queue.c_str(), 0700);
    mkdir(work.c_str(), 0700);
    g_cfg = GeneralConfig{};
    std::snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s/", queue.c_str());
    std::snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s/", work.c_str());
    std::snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s/", work.c_str());
    // Lies above all queue numbers the tests hand to sent(), the highest being 0x90, so numbers
    // given out from here don't meet the ones set up by hand.
    g_cfg.next_queue_number = 0x100;
    // Allocated with calloc because TearDown releases the table and what hangs off it with free.
    // The table is never resized, so the pointers add_node returns stay valid for the whole test.
    table = static_cast<NodeRecord*>(std::calloc(4, sizeof(NodeRecord)));
    index = static_cast<NodeIndex*>(std::calloc(4, sizeof(NodeIndex)));
    g_cfg.nodes = table;
    g_node_index = index;
    g_attach_dir = nullptr;
  }
  // The queue code is shut down first, while g_cfg.nodes and g_node_index still point at live
  // memory. Only then are the tables freed and the globals reset, so nothing dangling is left for
  // the next test.
  void TearDown() override {
    q_end_run();
    q_shutdown();
    // Only the first node_count records were filled. Pointers never set are null from calloc, such
    // as send_link on a LINK_DIR node, and free accepts those.
    for (unsigned i = 0; i < g_cfg.node_count; ++i) {
      for (NodeIndexSlot& slot : index[i].slots) std::free(slot.data);
      std::free(table[i].akas);
      std::free(table[i].send_link);
      std::free(table[i].name);
    }
    std::free(table);
    std::free(index);
    g_node_index = nullptr;
    g_cfg = GeneralConfig{};
  }
  NodeRecord* add_node(const char* addr, uint8_t send_kind, uint8_t manifest_mode) {
    NodeRecord& n = table[g_cfg.node_count];
    // Node ids start at 1 while the table starts at 0: the first node sits in table[0] with id 1.
    // The record has to be picked before node_count is raised.
    n.node_id = ++g_cfg.node_count;
    n.akas = static_cast<FtnAddr*>(std::calloc(1, sizeof(FtnAddr)));
    n.akas[0] = addr_parse(addr);
    n.aka_count = 1;
    // The receipts bit is added for every node, so a test chooses only the kind of link.
    n.link_kinds = uint8_t(send_kind | NODE_LINK_RECEIPTS);
    // Mode 0 lets receipts of one pass collect in a shared file, mode 1 gives a file per receipt.
    n.flags = manifest_mode;
    n.name = static_cast<char*>(std::calloc(1, NODE_NAME_SIZE));
    if (send_kind == LINK_MAIL) n.send_link = std::calloc(1, sizeof(MailLink));
    return &n;
  }
  // The sending side's state after a file went out: its tracking record
  // in the .rq and the queue's index entry. Returns the entry's offset.
  uint32_t sent(uint32_t number, uint32_t node_id, uint32_t file_id, uint16_t segments, uint32_t idx_flags = 0) {
    std::string rq = q_file_path(number, "rq");
    FileHandle* f = fio_open(rq.c_str(), "e+bCs");
    EXPECT_NE(f, nullptr);
    QueueRecord* last = nullptr;
    QueueRecord* head = q_read_chain(f, &last);
    // Stands in for the last record of the chain when appending. Its offset and size_type are
    // copied out because the chain, and last with it, is freed before the append. For a new file
    // the offset stays 0xFFFFFFFF, meaning there is no record before this one.
    QueueRecord tail;
    tail.self_offset = 0xFFFFFFFFu;
    if (last) {
      tail.self_offset = last->self_offset;
      tail.size_type = last->size_type;
    }
    q_free_chain(head);
    QueueRecord rec;
    rec.size_type = q_size_type(QR_TRANSFER, 0);
    rec.transfer.flags = QF_SENT;
    rec.transfer.file_id = file_id;
    rec.transfer.crc = 0x11223344;
    rec.transfer.name = "file.bin";
    rec.transfer.segment_count = segments;
    rec.transfer.segment_size = 100;
    // A file sent whole has no status list; only from two segments on is there one byte per
    // segment, all starting as SEG_SENT.
    if (segments >= 2) rec.transfer.segment_status.assign(segments, SEG_SENT);
    EXPECT_EQ(q_append_encoded(&tail, f, rec), 0);
    fio_close(f);
    FileHandle* idx = qidx_open();
    fio_seek(idx, 0, SEEK_END);
    // The new entry goes at the end of the index, and that position is both stored as its
    // self_offset and returned, so entry() can read the same record back later.
    uint32_t at = uint32_t(fio_tell(idx));
    QueueIndexRecord e;
    e.self_offset = at;
    e.flags = idx_flags | QI_WAITING;
    e.number = number;
    // One file per queue, so an acked count of 1 means the whole queue is acknowledged.
    e.files = 1;
    e.sent_time = 1000;
    e.deadline = uint32_t(time(nullptr)) + 3600;
    e.node_id = node_id;
    uint8_t b[QIDX_RECORD_SIZE];
    qidx_encode(e, b);
    fio_write(b, 1, sizeof b, idx);
    fio_close(idx);
    return at;
  }
  // Reads from disk every time, so the tests see what was really stored. The buffer is zeroed
  // first, so a short read decodes as zeros and not as stack garbage.
  QueueIndexRecord entry(uint32_t at) {
    QueueIndexRecord e;
    FileHandle* idx = qidx_open();
    uint8_t b[QIDX_RECORD_SIZE] = {};
    fio_seek(idx, long(at), SEEK_SET);
    fio_read(b, 1, sizeof b, idx);
    fio_close(idx);
    qidx_decode(b, &e);
    return e;
  }
  // Returns a copy, since the chain is freed before returning. With no .rq file or no matching
  // record the result is a default TransferFile; if several records carry the id, the last one
  // wins.
  TransferFile tracked(uint32_t number, uint32_t file_id) {
    TransferFile out;
    FileHandle* f = fio_open(q_file_path(number, "rq").c_str(), "rbCs");
    if (!f) return out;
    QueueRecord* head = q_read_chain(f);
    fio_close(f);
    for (QueueRecord* r = head; r; r = r->next)
      if (q_record_type(*r) == QR_TRANSFER && r->transfer.file_id == file_id) out = r->transfer;
    q_free_chain(head);
    return out;
  }
  // The dialect travels in flags, and the default of 0 yields native lines. reply_queue is null
  // after the memset, so a test that wants receipts to share a file must set it itself.
  ReceivedFile received(NodeRecord* from, const std::string& id, uint8_t dialect = 0) {
    ReceivedFile rf;
    std::memset(&rf, 0, sizeof rf);
    rf.node = from;
    std::snprintf(rf.manifest_id, sizeof rf.manifest_id, "%s", id.c_str());
    rf.flags = dialect;
    return rf;
  }
};

TEST_F(RcptEnv, NativeRoundTripAcknowledgesASegmentedFileOnce) {
  NodeRecord* peer = add_node("2:50/1", LINK_DIR, 0);
  // What we sent to the peer: queue 1a, a file in three segments.
  uint32_t at = sent(0x1a, peer->node_id, 0x1234ABCD, 3);

  // The peer's side (played by us) acknowledges the segments 3, 1, 2 in
  // one pass: the lines collect in the receipt queue's file.
  QueueNode* reply = nullptr;
  // The segments come out of order on purpose: the receipt file must keep the order of writing,
  // and the file must count as acknowledged whatever order its segments arrive in.
  for (int seg : {3, 1, 2}) {
    char id[64];
    // The id is the queue number and the file id, eight hex digits each, then the segment number
    // and a tag. 0000001A 1234ABCD 3 names segment 3 of file 0x1234ABCD in queue 0x1a, as set up
    // by sent() above.
    std::snprintf(id, sizeof id, "0000001A1234ABCD%d-tag", seg);
    ReceivedFile rf = received(peer, id);
    // Handing the queue from one receipt to the next is what gathers the three lines in one file.
    // It is null in the first round and filled in by rcpt_write.
    rf.reply_queue = reply;
    rcpt_write(&rf, RCPT_POSITIVE);
    reply = rf.reply_queue;
  }
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->flags & QN_IN_USE, QN_IN_USE) << "held back until the pass ends";
  rcpt_flush_pending();
  EXPECT_EQ(reply->flags & QN_IN_USE, 0) << "released for sending";
  std::vector<std::string> files = receipt_files(work);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read_all(files[0]),
            "Kovi receipt\nid=0000001A1234ABCD3-tag Ack\nid=0000001A1234ABCD1-tag Ack\n"
            "id=0000001A1234ABCD2-tag Ack\nend\n");

  // Back on our side: the receipt file arrives and is applied.
  std::string arrived = dir.file("arrived.rpt");
  // Works on a copy because applying a receipt file deletes it, and the original is needed again
  // for the repeat below.
  fs::copy_file(files[0], arrived);
  EXPECT_EQ(rcpt_read_file(arrived.c_str(), peer), 1);
  EXPECT_FALSE(fs::exists(arrived)) << "an applied receipt file is deleted";
  QueueIndexRecord e = entry(at);
  EXPECT_EQ(e.acked, 1) << "three segment receipts acknowledge the file exactly once";
  TransferFile tf = tracked(0x1a, 0x1234ABCD);
  EXPECT_TRUE(tf.flags & QF_ACKED);
  // Masks both bits, so a segment passes only if it is acknowledged and no resend is pending for
  // it.
  for (uint8_t s : tf.segment_status) EXPECT_EQ(s & (SEG_ACKED | SEG_RESEND), SEG_ACKED);

  // The same receipt again changes nothing.
  fs::copy_file(files[0], arrived);
  EXPECT_EQ(rcpt_read_file(arrived.c_str(), peer), 1);
  EXPECT_EQ(entry(at).acked, 1);
}

TEST_F(RcptEnv, AcknowledgedQueuesAreCleanedUp) {
  NodeRecord* peer = add_node("2:50/9", LINK_DIR, 0);
  uint32_t at = sent(0x2c, peer->node_id, 0xCAFE0001, 1);
  // A writable array and not a literal, because rcpt_apply_line takes the line as a mutable buffer
  // and may cut it.
  char line[] = "id=0000002CCAFE0001-x Ack";
  EXPECT_EQ(rcpt_apply_line(line, peer), 0);
  EXPECT_EQ(entry(at).acked, 1);
  ASSERT_TRUE(fs::exists(q_file_path(0x2c, "rq")));
  // sent() and the receipt have changed the index on disk, so it is read anew before compaction.
  // The entry has acked 1 of files 1, which makes its .rq due for removal.
  qidx_reload();
  qidx_compact();
  EXPECT_FALSE(fs::exists(q_file_path(0x2c, "rq"))) << "a fully acknowledged queue drops its .rq";
}

TEST_F(RcptEnv, EveryDialectIsAppliedToWhatWeSent) {
  NodeRecord* peer = add_node("2:50/2", LINK_MAIL, 0);
  struct Case {
    const char* what;
    int dialect;
    int code;
    uint16_t segments;
    std::string id;     // as rcpt_write gets it
    uint32_t file_id;   // tracked
    int acked;          // entry.acked afterwards
    uint8_t seg_state;  // status of segment 2 (segmented files)
    bool resend;
  };
  const std::string tid = "20261221173000-0000ABCD@example.org";
  // The order matters: the first five ids contain the queue number, which counts up from 0x30 in
  // the loop. The ALLFIX ids carry the segment in the last digit of the second number, so 00000012
  // is segment 2 of file 0x10. The trans ids name no queue and are found by their CRC alone; the
  // added "x" gives the last case a CRC different from the one before.
  const Case cases[] = {
      {"ftn whole", RCPT_FTN, RCPT_POSITIVE, 1, "0000003000000001-u@d", 1, 1, 0, false},
      {"ftn segment", RCPT_FTN, RCPT_POSITIVE, 3, "00000031000000012-u@d", 1, 0, SEG_ACKED, false},
      {"ftn negative", RCPT_FTN, RCPT_NEGATIVE, 1, "0000003200000001-u@d", 1, 0, 0, true},
      {"allfix part", RCPT_ALLFIX, RCPT_POSITIVE, 3, "00000033-00000012", 0x10, 0, SEG_ACKED, false},
      {"allfix error", RCPT_ALLFIX, RCPT_NEGATIVE, 3, "00000034-00000012", 0x10, 0, SEG_RESEND, true},
      {"trans", RCPT_TRANS, RCPT_POSITIVE, 1, tid, crc_of(tid), 1, 0, false},
      {"trans request", RCPT_TRANS, RCPT_NEGATIVE, 1, tid + "x", crc_of(tid + "x"), 0, 0, true},
  };
  uint32_t number = 0x30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t at = sent(number, peer->node_id, c.file_id, c.segments);
    std::string line = rcpt_line(c.dialect, c.code, c.id.c_str());
    // rcpt_line ends its line with a newline, which is dropped here so that the text is passed on
    // as a bare line.
    line.pop_back();
    EXPECT_EQ(rcpt_apply_line(line.data(), peer), 0);
    QueueIndexRecord e = entry(at);
    EXPECT_EQ(e.acked, c.acked);
    // A negative receipt has to leave its mark twice, on the queue's index entry and on the file's
    // own record; a positive one must set neither.
    EXPECT_EQ((e.flags & QI_RESENDING) != 0, c.resend);
    TransferFile tf = tracked(number, c.file_id);
    EXPECT_EQ((tf.flags & QF_RESEND) != 0, c.resend);
    if (c.segments >= 2) {
      ASSERT_EQ(tf.segment_status.size(), c.segments);
      // Segments are numbered from 1 in receipts but from 0 in the list, so segment 2 is found at
      // index 1.
      EXPECT_EQ(tf.segment_status[1] & (SEG_ACKED | SEG_RESEND), c.seg_state);
      EXPECT_EQ(tf.segment_status[0] & (SEG_ACKED | SEG_RESEND), 0) << "only the named segment";
    }
    ++number;
  }
}

TEST_F(RcptEnv, NegativeWholeFileLineAsksForEverySegment) {
  NodeRecord* peer = add_node("2:50/3", LINK_DIR, 0);
  uint32_t at = sent(0x40, peer->node_id, 0xABCDEF01, 4);
  // No segment number follows the file id, so the Nak concerns the file as a whole and all four
  // segments are marked for resending.
  char line[] = "id=00000040ABCDEF01-tag Nak";
  EXPECT_EQ(rcpt_apply_line(line, peer), 0);
  EXPECT_TRUE(entry(at).flags & QI_RESENDING);
  TransferFile tf = tracked(0x40, 0xABCDEF01);
  EXPECT_TRUE(tf.flags & QF_RESEND);
  for (uint8_t s : tf.segment_status) EXPECT_TRUE(s & SEG_RESEND);
}

TEST_F(RcptEnv, TransReceiptSearchesEveryQueueOfTheSender) {
  NodeRecord* peer = add_node("2:50/4", LINK_MAIL, 0);
  NodeRecord* other = add_node("2:50/5", LINK_MAIL, 0);
  // Carries the very file id the receipt names, but belongs to another node. It comes first in the
  // index, so a search that ignored the sender would stop here.
  uint32_t wrong_node = sent(0x50, other->node_id, 0x77777777, 1);
  // Right node, wrong file: the search has to go on past this queue to reach the one in 0x52.
  uint32_t first = sent(0x51, peer->node_id, 0x11111111, 1);
  uint32_t second = sent(0x52, peer->node_id, 0x77777777, 1);
  char line[] = "Trans-Receipt: 77777777 OK";
  EXPECT_EQ(rcpt_apply_line(line, peer), 0);
  EXPECT_EQ(entry(wrong_node).acked, 0);
  EXPECT_EQ(entry(first).acked, 0);
  EXPECT_EQ(entry(second).acked, 1);
}

TEST_F(RcptEnv, ForeignOrBrokenInputChangesNothing) {
  NodeRecord* peer = add_node("2:50/6", LINK_DIR, 0);
  NodeRecord* stranger = add_node("2:50/7", LINK_DIR, 0);
  uint32_t at = sent(0x60, peer->node_id, 0x00000001, 1);
  // A header in the wrong case is not a receipt file; it stays.
  std::string path = dir.file("lower.rpt");
  write_file(path, "kovi receipt\nid=0000006000000001-x Ack\nend\n");
  EXPECT_EQ(rcpt_read_file(path.c_str(), peer), 0);
  EXPECT_TRUE(fs::exists(path));
  // Lines after "end" are not read.
  write_file(path, "Kovi receipt\nEND\nid=0000006000000001-x Ack\n");
  // The end word is accepted in capitals too, unlike the header. The file counts as read although
  // no line was applied, hence the 1; the acked check at the end of the test proves the line after
  // END was ignored.
  EXPECT_EQ(rcpt_read_file(path.c_str(), peer), 1);
  // Lines of another sender, unknown words and short ids.
  std::vector<std::string> lines = {"id=0000006000000001-x Ack", "id=0000006000000001-x Maybe", "id=12 Ack",
                                    "Ftn-Receipt:", "ALLFIX_ACK", "ALLFIX_XYZ: 60-1", "Trans-Receipt: zz OK",
                                    "Trans-Receipt: 1", "Trans-Receipt: 2 \r", "Trans-Receipt: 2\r\n x"};
  for (std::string& l : lines) {
    SCOPED_TRACE(l);
    // Only the first line is well formed and names a real file, so it is sent in the stranger's
    // name; the rest fail on their own content even for the rightful peer. Ignored lines return 0
    // just as applied ones do, so the proof lies in the index and record checks below.
    EXPECT_EQ(rcpt_apply_line(l.data(), l == lines[0] ? stranger : peer), 0);
  }
  EXPECT_EQ(entry(at).acked, 0);
  EXPECT_EQ(tracked(0x60, 1).flags & (QF_ACKED | QF_RESEND), 0u);
}

// Lines longer than the reader's 511 characters (and a header line beyond
// its 255) are read in pieces; the line after them still applies.
TEST_F(RcptEnv, OverlongLinesAreCutNotOverrun) {
  NodeRecord* peer = add_node("2:50/9", LINK_DIR, 0);
  uint32_t at = sent(0x90, peer->node_id, 0x00000002, 1);
  std::string path = dir.file("long.rpt");
  // The lengths straddle the read limits. 512 'A's leave one over after a piece of 511, and 1500
  // 'C's take three pieces. The header followed by 'B's is still accepted, so its start is what
  // counts. The long id line is split too, leaving its Ack in a later piece than its "id=".
  const std::string lines[] = {
      "Kovi receipt\n" + std::string(512, 'A') + "\n",
      "Kovi receipt" + std::string(600, 'B') + "\n" + std::string(1500, 'C') + "\n",
      "Kovi receipt\nid=" + std::string(700, 'D') + " Ack\n",
  };
  for (const std::string& head : lines) {
    write_file(path, head + "id=0000009000000002-x Ack\nend\n");
    EXPECT_EQ(rcpt_read_file(path.c_str(), peer), 1);
  }
  // The same receipt is applied in each of the three files, yet the count stays at 1.
  EXPECT_EQ(entry(at).acked, 1);
  EXPECT_NE(tracked(0x90, 2).flags & QF_ACKED, 0u);
}

TEST_F(RcptEnv, UnmatchedMarkedLineIsCutForACancel) {
  NodeRecord* peer = add_node("2:50/8", LINK_MAIL, 0);
  // The 'M' stands where a segment number would be, and no queue 0x70 exists. For such a line the
  // result is 1 and the last word is cut off in the caller's buffer, leaving the text to cancel
  // by. The same id without the 'M' gives 0.
  char line[] = "Ftn-Receipt: 00000070DEADBEEFM-u@d Ack";
  EXPECT_EQ(rcpt_apply_line(line, peer), 1);
  EXPECT_STREQ(line, "Ftn-Receipt: 00000070DEADBEEFM-u@d");
  char plain[] = "Ftn-Receipt: 00000070DEADBEEF-u@d Ack";
  EXPECT_EQ(rcpt_apply_line(plain, peer), 0);
}

TEST_F(RcptEnv, PerFileReceiptsEndByLinkKind) {
  struct Case {
    uint8_t kind;
    int dialect;
    const char* want;
  };
  // The closing "end" appears only for a directory link; on a mail link the native text stops
  // after the receipt line. The FTN form has no "Kovi receipt" header and starts with an empty
  // line instead.
  const Case cases[] = {
      {LINK_DIR, RCPT_NATIVE, "Kovi receipt\nid=ID Ack\nend\n"},
      {LINK_MAIL, RCPT_NATIVE, "Kovi receipt\nid=ID Ack\n"},
      {LINK_MAIL, RCPT_FTN, "\nFtn-Receipt: ID Ack\n"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i);
    std::string addr = "2:51/" + std::to_string(++i);
    NodeRecord* n = add_node(addr.c_str(), c.kind, 1);  // manifest mode 1: one file per receipt
    // Clears the file of the previous case, since each round expects to find exactly one.
    for (const std::string& f : receipt_files(work)) fs::remove(f);
    ReceivedFile rf = received(n, "ID", uint8_t(c.dialect));
    // With one file per receipt the content is complete right after this call; no
    // rcpt_flush_pending() is needed before reading it.
    rcpt_write(&rf, RCPT_POSITIVE);
    std::vector<std::string> files = receipt_files(work);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(read_all(files[0]), c.want);
  }
}

TEST_F(RcptEnv, TransSenderLineNamesTheAccount) {
  // The first account is left empty and only the second has a user and domain.
  MailAccount accounts[2]{};
  std::snprintf(accounts[1].mail_user, sizeof accounts[1].mail_user, "fido");
  std::snprintf(accounts[1].mail_domain, sizeof accounts[1].mail_domain, "example.org");
  g_cfg.accounts = accounts;
  g_cfg.account_count = 2;
  NodeRecord* n = add_node("2:52/1", LINK_MAIL, 1);
  // Selects both accounts, bits 0 and 1. The sender line must still name the second, so an account
  // without an address is passed over.
  static_cast<MailLink*>(n->send_link)->account_mask = 0x3;
  ReceivedFile rf = received(n, "abc", RCPT_TRANS);
  rcpt_write(&rf, RCPT_NEGATIVE);
  std::vector<std::string> files = receipt_files(work);
  ASSERT_EQ(files.size(), 1u);
  char want[128];
  std::snprintf(want, sizeof want, "\nTrans-Sender: fido@example.org\nTrans-Receipt: %08lX REQ\n",
                static_cast<unsigned long>(crc_of("abc")));
  EXPECT_EQ(read_all(files[0]), want);
  // The accounts live on this test's stack, while TearDown runs after the body has returned and
  // still calls into the queue code. The pointer is therefore cleared here and not left to the
  // reset there.
  g_cfg.accounts = nullptr;
  g_cfg.account_count = 0;
}

}  // namespace
