/*
 * Runs sending sessions against a scratch directory and checks what they leave behind on disk and
 * in memory. A session takes one path: files are queued with q_add_files, the queue is taken by a
 * selection call, q_send_all pushes the bytes through callbacks that record them, and q_finish
 * ends the session. The order matters, because a taken queue cannot be selected again before
 * q_finish. Configuration, node table and route holds are globals, so an environment object sets
 * them before a test and resets them after it. A few tests check single steps alone, such as
 * segment planning, result merging and block reading.
 */
#include "fido/q_sess.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/cipher.h"
#include "core/crc32.h"
#include "core/md5.h"
#include "fido/q_add.h"
#include "fido/q_scan.h"
#include "fido/route.h"
#include "tests/support/scratch.h"

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Gives -1 for a missing file, so that an expected 0 means a file that is still there but has been
// emptied.
long file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

// Deterministic filler from a linear congruential generator: the same size and seed give the same
// bytes, so a test can compare content without storing it. Different seeds keep the files of one
// test distinguishable.
std::string pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the low bits of a generator modulo a power of two repeat after
    // very short periods.
    s[i] = char(x >> 16);
  }
  return s;
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o << data;
}

std::string read_file(const std::string& path) {
  std::ifstream i(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(i), std::istreambuf_iterator<char>());
}

// A transport that stores what it gets.
struct Recorder {
  // Collects one transfer name's traffic. An entry is made at open, before any byte arrives, so a
  // transfer whose first write fails still shows up here with empty data.
  struct File {
    std::string name;
    std::vector<uint32_t> segments;  // segment numbers opened
    std::vector<uint32_t> piece_sizes;
    std::vector<uint32_t> piece_crcs;
    std::string data;
    int aborts = 0;
  };
  std::vector<File> files;
  std::vector<size_t> blocks;
  std::string fail_name;     // write fails for this transfer name
  std::string grow_path;     // appended to while it is sent
  std::string current;

  // Consecutive opens under one name share an entry, which is how the segments of a cut file end
  // up joined in one data string. Only the last entry is compared, so a name that returns after
  // another file starts a new entry.
  File& file_for(const std::string& name) {
    if (files.empty() || files.back().name != name) files.push_back(File{name, {}, {}, {}, {}, 0});
    return files.back();
  }
  static int open(void*, TransferFile* tf, void* ctx) {
    auto* r = static_cast<Recorder*>(ctx);
    File& f = r->file_for(tf->name);
    f.segments.push_back(tf->segment_no);
    // write gets no TransferFile, so the name is remembered here for the comparison with
    // fail_name.
    r->current = tf->name;
    return 0;
  }
  static int write(const uint8_t* data, size_t len, void* ctx) {
    auto* r = static_cast<Recorder*>(ctx);
    // Any nonzero return reports failure to the sender. The check comes before the append, so none
    // of the refused block is recorded.
    if (r->current == r->fail_name) return 7;
    // Appends four bytes to the source while its first block is being delivered, then clears the
    // path so that this happens once only. The source is therefore longer at the end of the
    // transfer than when it was opened.
    if (!r->grow_path.empty()) {
      std::ofstream o(r->grow_path, std::ios::binary | std::ios::app);
      o << "more";
      r->grow_path.clear();
    }
    r->files.back().data.append(reinterpret_cast<const char*>(data), len);
    r->blocks.push_back(len);
    return 0;
  }
  static int finish(void*, TransferFile* tf, void* ctx) {
    auto* r = static_cast<Recorder*>(ctx);
    // Size and checksum are read at finish, once per segment, so the two vectors run parallel to
    // the segments that completed. An aborted segment leaves a number in segments but nothing
    // here.
    r->files.back().piece_sizes.push_back(tf->piece_size);
    r->files.back().piece_crcs.push_back(tf->piece_crc);
    return 0;
  }
  static void abort(int, TransferFile*, void* ctx) {
    auto* r = static_cast<Recorder*>(ctx);
    if (!r->files.empty()) ++r->files.back().aborts;
  }
  // The callbacks carry this as their context, so the Recorder must stay in place and alive until
  // q_send_all has returned.
  TransferCallbacks cb() { return TransferCallbacks{open, write, finish, abort, this}; }
};

// A value copy of the parts of a queue record the tests look at. It outlives the chain it was read
// from.
struct RqRec {
  uint8_t type;
  uint32_t self;
  uint32_t length;
  TransferFile tf;
};

// Reads the whole record chain of a tracking file and copies it out before q_free_chain releases
// the records. A file that cannot be opened gives an empty vector, so callers check the size
// before they index.
std::vector<RqRec> rq_chain(const std::string& path) {
  std::vector<RqRec> out;
  FileHandle* f = fio_open(path.c_str(), "rbCs");
  if (!f) return out;
  QueueRecord* head = q_read_chain(f);
  fio_close(f);
  for (QueueRecord* r = head; r; r = r->next)
    out.push_back(RqRec{q_record_type(*r), r->self_offset, q_record_length(*r), r->transfer});
  q_free_chain(head);
  return out;
}

// Builds the global state a session needs. dir is declared first and so destroyed last: the
// scratch directory still exists while the destructor body shuts the queues down.
struct SessEnv {
  ScratchDir dir{"kovqs"};
  NodeRecord* table = nullptr;
  NodeIndex* index = nullptr;
  static constexpr unsigned kMax = 4;

  SessEnv() {
    // Resets the whole configuration first, so nothing set by an earlier test carries over. Tests
    // that change g_cfg or the route holds must do so after constructing the environment.
    g_cfg = GeneralConfig{};
    std::snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s/", dir.path.c_str());
    std::snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s/", dir.path.c_str());
    std::snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s/", dir.path.c_str());
    g_cfg.next_queue_number = 1;
    // Allocated with calloc because the destructor releases the table and its members with free.
    // There is room for kMax nodes and add_node does not check, so a test may add four at most.
    table = static_cast<NodeRecord*>(std::calloc(kMax, sizeof(NodeRecord)));
    index = static_cast<NodeIndex*>(std::calloc(kMax, sizeof(NodeIndex)));
    g_cfg.nodes = table;
    g_node_index = index;
    g_attach_dir = nullptr;
    g_new_outbound = 0;
    g_route_hold_mail = 0;
    g_route_hold_files = 0;
  }
  // The queues are shut down before the node table is freed, since queue nodes point into it.
  // g_cfg is cleared last because the loop still needs node_count.
  ~SessEnv() {
    q_end_run();
    q_shutdown();
    for (unsigned i = 0; i < g_cfg.node_count; ++i) {
      for (NodeIndexSlot& slot : index[i].slots) std::free(slot.data);
      std::free(table[i].akas);
      std::free(table[i].send_link);
      std::free(table[i].name);
      if (NodeSecrets* s = table[i].secrets) {
        std::free(s->crypt_key);
        std::free(s->session_password);
        std::free(s);
      }
    }
    std::free(table);
    std::free(index);
    g_node_index = nullptr;
    g_route_hold_mail = 0;
    g_route_hold_files = 0;
    g_cfg = GeneralConfig{};
  }
  std::string path(const std::string& name) const { return dir.file(name); }
  NodeRecord* add_node(const char* addr, uint8_t send_kind, bool receipts) {
    NodeRecord& n = table[g_cfg.node_count];
    // n was bound to the slot before the count goes up, so the first node sits in slot 0 and has
    // id 1. An id is always one more than the table position here.
    n.node_id = ++g_cfg.node_count;
    n.akas = static_cast<FtnAddr*>(std::calloc(1, sizeof(FtnAddr)));
    n.akas[0] = addr_parse(addr);
    n.aka_count = 1;
    n.link_kinds = uint8_t(send_kind | (receipts ? NODE_LINK_RECEIPTS : 0));
    // Without this flag a selection passes the node over unless QSEL_ANY_NODE is given.
    n.flags = NODE_SELECTED_SEND;
    n.receipt_hours = 2;
    n.name = static_cast<char*>(std::calloc(1, NODE_NAME_SIZE));
    // Only e-mail nodes get a link object; for other kinds send_link stays null from calloc. Tests
    // may cast it to MailLink only for nodes added with LINK_MAIL.
    if (send_kind == LINK_MAIL) n.send_link = std::calloc(1, sizeof(MailLink));
    return &n;
  }
  // Takes the queue for the node's first address, or gives null if there is none to take. The
  // queue stays taken until q_finish is called on it.
  QueueNode* select(const NodeRecord* n) {
    QueueNode* cur = nullptr;
    return q_select_next(QSEL_ADDR, &cur, &n->akas[0]) ? cur : nullptr;
  }
};

// Folds one file's outcome into the session's result so far. Only zero or nonzero counts in the
// second column. From a start of 0, a zero gives 3 and a nonzero gives 1; once both kinds have
// occurred the result is 2 and stays there, as {3, 1} and {2, 0} show.
TEST(QSessMerge, SessionResultTable) {
  struct Case {
    int acc, file, want;
  } cases[] = {{0, 0, 3}, {1, 0, 2}, {2, 0, 2}, {3, 0, 3}, {0, 1, 1}, {3, 1, 2},
               {1, 1, 1}, {2, 7, 2}, {0, 2, 1}, {3, 2, 2}};
  for (const Case& c : cases) EXPECT_EQ(q_merge_result(c.acc, c.file), c.want) << c.acc << " " << c.file;
}

// A file is cut only if the dialect allows it and the size exceeds the limit: 25000 bytes at 10000
// give 3 segments, while a size equal to the limit stays whole. An uncut file has one segment of
// its full size. Where the limit would give too many segments the size grows: 400,000,000 bytes at
// 1000 would need 400,000, and the expected plan is 25,000 segments of 16,000, four doublings up.
TEST(QSessPlan, EmailSegmentPlans) {
  struct Case {
    uint8_t dialect;
    uint32_t limit, size;
    uint16_t count;
    uint32_t seg;
  } cases[] = {
      {1, 10000, 25000, 3, 10000},         {0, 10000, 25000, 1, 25000},
      {2, 10000, 25000, 1, 25000},         {3, 0, 25000, 1, 25000},
      {1, 25000, 25000, 1, 25000},         {1, 1000, 400000000u, 25000, 16000},
      {4, 100000, 1000001, 11, 100000},    {5, 1, 60000, 30000, 2},
  };
  SessEnv env;
  NodeRecord* n = env.add_node("2:5020/1", LINK_MAIL, false);
  auto* ml = static_cast<MailLink*>(n->send_link);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // The dialect is stored above the low three bits of style, hence the shift.
    ml->style = uint8_t(c.dialect << 3);
    ml->part_limit = c.limit;
    TransferFile tf;
    q_plan_segments(n, c.size, &tf);
    EXPECT_EQ(tf.segment_count, c.count);
    EXPECT_EQ(tf.segment_size, c.seg);
    // Status bytes exist only for files that are really cut; a plan of one segment must leave the
    // vector empty.
    EXPECT_EQ(tf.segment_status.size(), c.count > 1 ? size_t(c.count) : 0u);
  }
}

// With receipts the status bytes travel in the .rq record: a plan of 25,000
// segments would not fit its 4095 bytes, so the segments grow instead.
TEST(QSessPlan, ReceiptNodesGetPlansWhoseRecordFits) {
  SessEnv env;
  NodeRecord* n = env.add_node("2:5020/1", LINK_MAIL, true);
  auto* ml = static_cast<MailLink*>(n->send_link);
  ml->style = uint8_t(1 << 3);
  ml->part_limit = 1000;
  TransferFile tf;
  tf.name = "big.zip";
  q_plan_segments(n, 400000000u, &tf);
  // 1000 doubled seven times. One step earlier, 64,000 bytes would give 6,250 segments, and that
  // many status bytes exceed the payload limit; 128,000 gives 3,125, which leaves room for the
  // fixed fields and the name.
  EXPECT_EQ(tf.segment_size, 128000u);
  EXPECT_EQ(tf.segment_count, 3125);
  QueueRecord rec;
  rec.size_type = q_size_type(QR_TRANSFER, 0);
  rec.transfer = tf;
  std::vector<uint8_t> payload;
  ASSERT_TRUE(q_record_encode(rec, &payload));
  EXPECT_LE(payload.size(), Q_PAYLOAD_MAX);
}

// 1,000,001 bytes at a limit of 100,000 make ten full segments and an eleventh of a single byte,
// the smallest possible remainder. The joined segments must equal the source, and each must carry
// its own size and checksum.
TEST(QSessSend, MillionAndOneBytesCutForAnEmailLink) {
  SessEnv env;
  NodeRecord* n = env.add_node("2:5020/1", LINK_MAIL, true);
  auto* ml = static_cast<MailLink*>(n->send_link);
  ml->style = 1 << 3;
  ml->part_limit = 100000;
  std::string data = pattern(1000001, 3);
  write_file(env.path("big.bin"), data);
  ASSERT_NE(q_add_files(&n->akas[0], env.path("big.bin").c_str(), nullptr, Q_ADD_ADDR), nullptr);
  QueueNode* q = env.select(n);
  ASSERT_NE(q, nullptr);
  Recorder rec;
  TransferCallbacks cb = rec.cb();
  EXPECT_EQ(q_send_all(q, nullptr, 0, &cb, nullptr), QS_RESULT_ALL_SENT);
  ASSERT_EQ(rec.files.size(), 1u);
  const Recorder::File& f = rec.files[0];
  EXPECT_EQ(f.data, data);
  ASSERT_EQ(f.piece_sizes.size(), 11u);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(f.piece_sizes[i], 100000u);
    // Each segment's checksum starts again from 0xFFFFFFFF and is compared as the update function
    // returns it, without a final inversion.
    EXPECT_EQ(f.piece_crcs[i], util_crc32_update(data.data() + i * 100000, 100000, 0xFFFFFFFFu));
  }
  EXPECT_EQ(f.piece_sizes[10], 1u);
  // Whole blocks except where a segment ends.
  size_t in_seg = 0;
  // Follows the running length of the current segment. A short block is allowed only where a
  // segment ends, at 100,000 bytes or at the last single byte. The second branch covers a segment
  // that happens to end on a whole block.
  for (size_t b : rec.blocks) {
    in_seg += b;
    if (b != Q_BLOCK_SIZE) {
      EXPECT_TRUE(in_seg == 100000 || in_seg == 1) << b;
      in_seg = 0;
    } else if (in_seg == 100000) {
      in_seg = 0;
    }
  }
  q_finish(q, QS_RESULT_ALL_SENT);
  // The tracking record keeps the checksums of the whole file, and the copy
  // of the sent bytes follows it.
  std::vector<RqRec> rq = rq_chain(q_file_path(q->number, "rq"));
  ASSERT_EQ(rq.size(), 1u);
  EXPECT_EQ(rq[0].type, QR_TRANSFER);
  EXPECT_EQ(rq[0].tf.segment_count, 11);
  EXPECT_EQ(rq[0].tf.crc, util_crc32_update(data.data(), data.size(), 0xFFFFFFFFu));
  std::string raw = read_file(q_file_path(q->number, "rq"));
  // The copy starts right after the first record's header and payload. As this is the only record,
  // everything to the end of the file must be the sent data.
  EXPECT_EQ(raw.substr(Q_HEADER_SIZE + rq[0].length), data);
}

struct ActionCase {
  const char* name;
  uint32_t add_flags;
};

// Queues five files that differ only in what should happen to them after sending, then checks
// every source. An action added with q_add_action belongs to the file queued just before it, so
// the flow file goes with mark.bin and the victim with act.bin.
TEST(QSessAfterSend, EveryActionHasExactlyItsEffect) {
  SessEnv env;
  NodeRecord* n = env.add_node("2:5020/1", LINK_BINKP, true);
  std::vector<std::string> content;
  const char* names[] = {"del.bin", "trunc.bin", "mark.bin", "keep.bin", "act.bin"};
  for (int i = 0; i < 5; ++i) {
    // Sizes run from 5000 to 41720 bytes in steps of 9180, so the files end at different places
    // within a block.
    content.push_back(pattern(5000 + 9180 * i, unsigned(i)));
    write_file(env.path(names[i]), content.back());
  }
  write_file(env.path("flow.flo"), "^" + env.path("mark.bin") + "\n");
  write_file(env.path("victim.txt"), "x");
  FtnAddr a = n->akas[0];
  QueueNode* q = q_add_files(&a, env.path("del.bin").c_str(), nullptr, Q_ADD_ADDR | Q_ADD_DELETE);
  ASSERT_NE(q, nullptr);
  q_add_files(&a, env.path("trunc.bin").c_str(), nullptr, Q_ADD_ADDR | Q_ADD_TRUNCATE);
  q_add_files(&a, env.path("mark.bin").c_str(), nullptr, Q_ADD_ADDR);
  // Overwrites one byte at offset 0 of the flow file, turning "^" into "~" in front of the path.
  q_add_action(q, QA_WRITE, env.path("flow.flo").c_str(), 0, "~", 1);
  q_add_files(&a, env.path("keep.bin").c_str(), nullptr, Q_ADD_ADDR);
  q_add_files(&a, env.path("act.bin").c_str(), nullptr, Q_ADD_ADDR);
  q_add_action(q, QA_DELETE, env.path("victim.txt").c_str(), 0, nullptr, 0);

  QueueNode* s = env.select(n);
  ASSERT_EQ(s, q);
  Recorder rec;
  TransferCallbacks cb = rec.cb();
  EXPECT_EQ(q_send_all(q, nullptr, 0, &cb, nullptr), QS_RESULT_ALL_SENT);
  // Kept aside so that the file names can still be built from it after the session has ended.
  uint32_t number = q->number;
  q_finish(q, QS_RESULT_ALL_SENT);

  ASSERT_EQ(rec.files.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rec.files[i].data, content[i]) << names[i];
  EXPECT_FALSE(exists(env.path("del.bin")));
  EXPECT_EQ(file_size(env.path("trunc.bin")), 0);
  EXPECT_EQ(read_file(env.path("mark.bin")), content[2]);
  EXPECT_EQ(read_file(env.path("flow.flo")), "~" + env.path("mark.bin") + "\n");
  EXPECT_EQ(read_file(env.path("keep.bin")), content[3]);
  EXPECT_EQ(read_file(env.path("act.bin")), content[4]);
  EXPECT_FALSE(exists(env.path("victim.txt")));
  EXPECT_FALSE(exists(q_file_path(number, "tq")));

  // One tracking record per file, each followed by the bytes sent.
  std::string raw = read_file(q_file_path(number, "rq"));
  std::vector<RqRec> rq = rq_chain(q_file_path(number, "rq"));
  ASSERT_EQ(rq.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(rq[i].type, QR_TRANSFER);
    EXPECT_EQ(rq[i].tf.send_count, 1);
    EXPECT_TRUE(rq[i].tf.flags & QF_SENT);
    // The flag describes a state in memory and must not reach the stored record.
    EXPECT_FALSE(rq[i].tf.flags & QF_IN_MEMORY);
    EXPECT_EQ(rq[i].tf.name, names[i]);
    // This node has no session password, so the digest covers the file's bytes alone.
    Md5Ctx md;
    md5_init(&md);
    md5_update(&md, content[i].data(), content[i].size());
    uint8_t d[16];
    md5_final(d, &md);
    EXPECT_EQ(std::memcmp(rq[i].tf.md5, d, 16), 0);
    // self is where the record's header starts. Skipping header and payload leads to the copied
    // bytes, which lie between this record and the next.
    EXPECT_EQ(raw.substr(rq[i].self + Q_HEADER_SIZE + rq[i].length, content[i].size()), content[i]);
  }
  // The index counts them and waits for receipts.
  ASSERT_NE(q->index, nullptr);
  EXPECT_EQ(q->index->files, 5);
  EXPECT_TRUE(q->index->flags & QI_WAITING);
  // add_node sets receipt_hours to 2, so the deadline lies 7200 seconds after the sending time.
  EXPECT_EQ(q->index->deadline, q->index->sent_time + 2 * 3600u);
  EXPECT_TRUE(q->flags & QN_FINISHED);
}

// One failed file must not hold back the other. a.bin keeps its source and its flow line although
// both were due to change, while b.bin is sent and deleted, so the session's result is partly.
TEST(QSessAfterSend, FailedFileKeepsItsSourceAndSkipsItsActions) {
  SessEnv env;
  NodeRecord* n = env.add_node("2:5020/1", LINK_BINKP, true);
  write_file(env.path("a.bin"), pattern(20000, 1));
  write_file(env.path("b.bin"), pattern(100, 2));
  write_file(env.path("flow.flo"), "^" + env.path("a.bin") + "\n");
  FtnAddr a = n->akas[0];
  QueueNode* q = q_add_files(&a, env.path("a.bin").c_str(), nullptr, Q_ADD_ADDR | Q_ADD_DELETE);
  q_add_action(q, QA_WRITE, env.path("flow.flo").c_str(), 0, "~", 1);
  q_add_files(&a, env.path("b.bin").c_str(), nullptr, Q_ADD_ADDR | Q_ADD_DELETE);
  ASSERT_EQ(env.select(n), q);
  Recorder rec;
  rec.fail_name = "a.bin";
  TransferCallbacks cb = rec.cb();
  EXPECT_EQ(q_send_all(q, nullptr, 0, &cb, nullptr), QS_RESULT_PARTLY);
  uint32_t number = q->number;
  q_finish(q, QS_RESULT_PARTLY);
  EXPECT_TRUE(exists(env.path("a.bin")));
  EXPECT_EQ(read_file(env.path("flow.flo")), "^" + env.path("a.bin") + "\n");
  EXPECT_FALSE(exists(env.path("b.bin")));
  EXPECT_EQ(rec.files[0].aborts, 1);
  // The failed file left an inert placeholder; the .tq stays for a later
  // session.
  std::vector<RqRec> rq = rq_chain(q_file_path(number, "rq"));
  ASSERT_EQ(rq.size(), 2u);
  EXPECT_EQ(rq[0].type, QR_PLACEHOLDER);
  EXPECT_EQ(rq[1].type, QR_TRANSFER);
  EXPECT_TRUE(exists(q_file_path(number, "tq")));
  EXPECT_FALSE(q->flags & QN_FINISHED);

  // Taken again in the same cycle: the .rq keeps what the first session
  // recorded, the sent file is not sent again, the failed one is.
  ASSERT_EQ(env.select(n), q);
  Recorder again;
  TransferCallbacks cb2 = again.cb();
  EXPECT_EQ(q_send_all(q, nullptr, 0, &cb2, nullptr), QS_RESULT_ALL_SENT);
  q_finish(q, QS_RESULT_ALL_SENT);
  ASSERT_EQ(again.files.size(), 1u);
  EXPECT_EQ(again.files[0].name, "a.bin");
  EXPECT_FALSE(exists(env.path("a.bin")));
  EXPECT_EQ(read_file(env.path("flow.flo")), "~" + env.path("a.bin") + "\n");
  rq = rq_chain(q_file_path(number, "rq"));
  // The second session appends: the placeholder at 0 and b.bin at 1 stay, and a.bin comes in at 2.
  // The placeholder is not counted, so the index says two files for three records.
  ASSERT_EQ(rq.size(), 3u);
  EXPECT_EQ(rq[1].type, QR_TRANSFER);
  EXPECT_EQ(rq[1].tf.name, "b.bin");
  EXPECT_EQ(rq[2].type, QR_TRANSFER);
  EXPECT_EQ(rq[2].tf.name, "a.bin");
  EXPECT_EQ(q->index->files, 2);
}

// The source grows by four bytes during the transfer. Although deletion was asked for and
// everything was sent, removing it would lose data nobody has received, so 30,004 bytes must
// remain.
TEST(QSessAfterSend, GrowingFileIsNotDeleted) {
  SessEnv env;
  NodeRecord* n = env.add_node("2:5020/1", LINK_BINKP, false);
  write_file(env.path("grow.pkt"), pattern(30000, 4));
  FtnAddr a = n->akas[0];
  QueueNode* q = q_add_files(&a, env.path("grow.pkt").c_str(), nullptr, Q_ADD_ADDR | Q_ADD_DELETE);
  ASSERT_EQ(env.select(n), q);
  Recorder rec;
  rec.grow_path = env.path("grow.pkt");
  TransferCallbacks cb = rec.cb();
  EXPECT_EQ(q_send_all(q, nullptr, 0, &cb, nullptr), QS_RESULT_ALL_SENT);
  q_finish(q, QS_RESULT_ALL_SENT);
  EXPECT_EQ(file_size(env.path("grow.pkt")), 30004);
  // No receipts wanted: no .rq at all.
  EXPECT_FALSE(exists(q_file_path(q->number, "rq")));
}

// The only file is on hold, so a session runs without anything to send. Its .rq exists while the
// session is open and is removed by q_finish together with the .tq, yet the index entry still gets
// a deadline and the waiting flag. The held source is untouched.
TEST(QSessFinish, EmptySessionSetsDeadlineAndDropsItsFiles) {
  SessEnv env;
  NodeRecord* n = env.add_node("2:5020/1", LINK_BINKP, true);
  write_file(env.path("held.bin"), "x");
  FtnAddr a = n->akas[0];
  QueueNode* q = q_add_files(&a, env.path("held.bin").c_str(), nullptr, Q_ADD_ADDR | Q_ADD_HOLD);
  ASSERT_EQ(env.select(n), q);
  Recorder rec;
  TransferCallbacks cb = rec.cb();
  EXPECT_EQ(q_send_all(q, nullptr, 0, &cb, nullptr), QS_RESULT_NONE);
  EXPECT_TRUE(exists(q_file_path(q->number, "rq")));
  q_finish(q, QS_RESULT_NONE);
  EXPECT_TRUE(rec.files.empty());
  EXPECT_FALSE(exists(q_file_path(q->number, "tq")));
  EXPECT_FALSE(exists(q_file_path(q->number, "rq")));
  EXPECT_NE(q->index->deadline, 0u);
  EXPECT_TRUE(q->index->flags & QI_WAITING);
  EXPECT_TRUE(exists(env.path("held.bin")));
}

TEST(QSessFilter, RouteHoldsAndMasks) {
  struct Case {
    uint8_t hold_mail, hold_files;
    std::vector<std::string> sent;
  } cases[] = {
      {0, 0, {"a.pkt", "b.su0", "c.txt"}},
      {1, 0, {"c.txt"}},
      {0, 1, {"a.pkt", "b.su0"}},
      {1, 1, {}},
  };
  for (const Case& c : cases) {
    // Identifies the case by a number: 0, 2, 1 and 3 in table order.
    SCOPED_TRACE(int(c.hold_mail * 2 + c.hold_files));
    // A new environment per case gives an empty queue list and directory. It also resets the
    // holds, which is why they are set only after it.
    SessEnv env;
    NodeRecord* n = env.add_node("2:5020/1", LINK_BINKP, false);
    FtnAddr a = n->akas[0];
    for (const char* f : {"a.pkt", "b.su0", "c.txt"}) {
      write_file(env.path(f), "data");
      q_add_files(&a, env.path(f).c_str(), nullptr, Q_ADD_ADDR);
    }
    // Holding mail stops both the .pkt and the .su0 file; holding files stops the .txt. With both
    // set nothing goes out.
    g_route_hold_mail = c.hold_mail;
    g_route_hold_files = c.hold_files;
    QueueNode* q = env.select(n);
    ASSERT_NE(q, nullptr);
    Recorder rec;
    TransferCallbacks cb = rec.cb();
    q_send_all(q, nullptr, 0, &cb, nullptr);
    q_finish(q, QS_RESULT_PARTLY);
    std::vector<std::string> got;
    for (const auto& f : rec.files) got.push_back(f.name);
    EXPECT_EQ(got, c.sent);
  }
  // Masks select by transfer name.
  SessEnv env;
  NodeRecord* n = env.add_node("2:5020/1", LINK_BINKP, false);
  FtnAddr a = n->akas[0];
  for (const char* f : {"a.pkt", "b.zip", "c.txt"}) {
    write_file(env.path(f), "data");
    q_add_files(&a, env.path(f).c_str(), nullptr, Q_ADD_ADDR);
  }
  QueueNode* q = env.select(n);
  ASSERT_NE(q, nullptr);
  // Both mask lists end with a null pointer. The file matches the include mask in either case, so
  // b.zip is kept back by the exclude mask alone.
  const char* inc[] = {"*.*", nullptr};
  const char* exc[] = {"*.zip", nullptr};
  QueueMasks masks{inc, exc};
  Recorder rec;
  TransferCallbacks cb = rec.cb();
  q_send_all(q, nullptr, 0, &cb, &masks);
  q_finish(q, QS_RESULT_PARTLY);
  ASSERT_EQ(rec.files.size(), 2u);
  EXPECT_EQ(rec.files[1].name, "c.txt");
}

// A 2500-byte file was cut into segments of 1000, 1000 and 500 bytes. Only the third has
// SEG_RESEND set; the first is unacknowledged but was not asked for, so it must stay unsent as
// well.
TEST(QSessSend, ResentFileSendsOnlySegmentsAskedFor) {
  SessEnv env;
  NodeRecord* n = env.add_node("2:5020/1", LINK_MAIL, true);
  auto* ml = static_cast<MailLink*>(n->send_link);
  ml->style = 1 << 3;
  ml->part_limit = 1000;
  std::string data = pattern(2500, 9);
  // A tracking file as an earlier run left it.
  uint32_t number = 0x2a;
  std::string rq = q_file_path(number, "rq");
  FileHandle* f = fio_open(rq.c_str(), "c+bCs");
  ASSERT_NE(f, nullptr);
  QueueRecord hdr;
  // An offset of 0xFFFFFFFF says that there is no previous record, so the append starts a new
  // chain.
  hdr.self_offset = 0xFFFFFFFFu;
  QueueRecord r;
  r.size_type = q_size_type(QR_TRANSFER, 0);
  r.transfer.flags = QF_SENT | QF_RESEND | QF_CHECKSUMS;
  r.transfer.size = 2500;
  r.transfer.send_count = 1;
  r.transfer.segment_count = 3;
  r.transfer.segment_size = 1000;
  r.transfer.name = "old.bin";
  r.transfer.segment_status = {SEG_SENT, SEG_SENT | SEG_ACKED, SEG_SENT | SEG_RESEND};
  ASSERT_EQ(q_append_encoded(&hdr, f, r), 0);
  // The bytes go directly behind the record, where a resend reads them from. There is no source
  // file in this test.
  fio_write(data.data(), 1, data.size(), f);
  ASSERT_EQ(fio_close(f), 0);

  QueueNode* q = q_node_new();
  q->number = number;
  q->node = n;
  q->flags = QN_NODE_TABLE | QN_SENDABLE;
  QueueIndexRecord* e = qidx_add(q);
  e->flags = QI_RESENDING;
  q = q_list_insert(q);
  ASSERT_EQ(env.select(n), q);
  Recorder rec;
  TransferCallbacks cb = rec.cb();
  EXPECT_EQ(q_send_all(q, nullptr, 0, &cb, nullptr), QS_RESULT_ALL_SENT);
  ASSERT_EQ(rec.files.size(), 1u);
  EXPECT_EQ(rec.files[0].segments, std::vector<uint32_t>{2});
  // Segment numbers count from 0, so segment 2 begins at 2 * 1000 and holds the last 500 bytes.
  EXPECT_EQ(rec.files[0].data, data.substr(2000));
  EXPECT_EQ(rec.files[0].piece_crcs[0], util_crc32_update(data.data() + 2000, 500, 0xFFFFFFFFu));
  q_finish(q, QS_RESULT_ALL_SENT);
  std::vector<RqRec> c = rq_chain(rq);
  // The record is updated in place and not added again: still one record, with send_count up from
  // 1 to 2 and the resend marks cleared from both the file and its segment.
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].tf.send_count, 2);
  EXPECT_FALSE(c[0].tf.flags & QF_RESEND);
  EXPECT_EQ(c[0].tf.segment_status[2], SEG_SENT);
}

// A file already sent three times is over the limit of one resend. It is not sent again; it is
// marked acknowledged and counted in the index, so one of one files is settled and the queue no
// longer waits for it.
TEST(QSessSend, GivenUpAfterResendLimitCountsAsAcknowledged) {
  SessEnv env;
  g_cfg.spool_flags = 1 << 2;  // resend limit 1
  NodeRecord* n = env.add_node("2:5020/1", LINK_BINKP, true);
  uint32_t number = 0x2b;
  std::string rq = q_file_path(number, "rq");
  FileHandle* f = fio_open(rq.c_str(), "c+bCs");
  ASSERT_NE(f, nullptr);
  QueueRecord hdr;
  hdr.self_offset = 0xFFFFFFFFu;
  QueueRecord r;
  r.size_type = q_size_type(QR_TRANSFER, 0);
  r.transfer.flags = QF_SENT | QF_RESEND;
  r.transfer.size = 3;
  r.transfer.send_count = 3;
  r.transfer.segment_count = 1;
  r.transfer.name = "x";
  ASSERT_EQ(q_append_encoded(&hdr, f, r), 0);
  fio_write("abc", 1, 3, f);
  ASSERT_EQ(fio_close(f), 0);
  QueueNode* q = q_node_new();
  q->number = number;
  q->node = n;
  q->flags = QN_NODE_TABLE;
  qidx_add(q)->files = 1;
  q = q_list_insert(q);
  ASSERT_EQ(env.select(n), q);
  Recorder rec;
  TransferCallbacks cb = rec.cb();
  EXPECT_EQ(q_send_all(q, nullptr, 0, &cb, nullptr), QS_RESULT_NONE);
  EXPECT_TRUE(rec.files.empty());
  EXPECT_EQ(q->index->acked, 1);
  q_finish(q, QS_RESULT_NONE);
  std::vector<RqRec> c = rq_chain(rq);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].tf.flags & (QF_RESEND | QF_ACKED), QF_ACKED);
}

// The bytes on the wire are enciphered, but the tracking file keeps them plain and the digest is
// computed over plain data.
TEST(QSessSend, EncipheredStreamKeepsPlainCopy) {
  SessEnv env;
  NodeRecord* n = env.add_node("2:5020/1", LINK_BINKP, true);
  n->secrets = static_cast<NodeSecrets*>(std::calloc(1, sizeof(NodeSecrets)));
  n->secrets->flags = NSEC_ENCRYPT;
  // Copied to the heap because the environment's destructor frees both strings.
  n->secrets->crypt_key = strdup("secret key");
  n->secrets->session_password = strdup("pw");
  std::string data = pattern(30000, 5);
  write_file(env.path("c.bin"), data);
  FtnAddr a = n->akas[0];
  QueueNode* q = q_add_files(&a, env.path("c.bin").c_str(), nullptr, Q_ADD_ADDR);
  ASSERT_EQ(env.select(n), q);
  Recorder rec;
  TransferCallbacks cb = rec.cb();
  EXPECT_EQ(q_send_all(q, nullptr, 0, &cb, nullptr), QS_RESULT_ALL_SENT);
  q_finish(q, QS_RESULT_ALL_SENT);
  ASSERT_EQ(rec.files.size(), 1u);
  std::string got = rec.files[0].data;
  EXPECT_NE(got, data);
  CipherCtx cx{};
  cipher_init(&cx, CIPHER_BLOWFISH, "secret key");
  // Decrypts in place with the same key; the stream has the length of the plain data, so no
  // padding needs to be removed.
  cipher_decrypt(&cx, reinterpret_cast<uint8_t*>(got.data()), got.size());
  cipher_free(&cx);
  EXPECT_EQ(got, data);
  std::vector<RqRec> c = rq_chain(q_file_path(q->number, "rq"));
  ASSERT_EQ(c.size(), 1u);
  std::string raw = read_file(q_file_path(q->number, "rq"));
  EXPECT_EQ(raw.substr(Q_HEADER_SIZE + c[0].length), data);
  // The digest starts with the session password.
  Md5Ctx md;
  md5_init(&md);
  md5_update(&md, "pw", 2);
  md5_update(&md, data.data(), data.size());
  uint8_t d[16];
  md5_final(d, &md);
  EXPECT_EQ(std::memcmp(c[0].tf.md5, d, 16), 0);
}

// A pipe returns whatever has arrived, here at most about 1000 bytes at a time, so q_read_block
// must keep reading until the block is full. Only the end of the data may give a short block, here
// 17 bytes after three whole ones, and then 0.
TEST(QSessRead, ShortReadsStillGiveWholeBlocks) {
  ScratchDir dir("kovqsr");
  std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string data = pattern(3 * Q_BLOCK_SIZE + 17, 7);
  std::thread writer([&] {
    // Opening the write end waits until the pipe has a reader, so this must run in a thread of its
    // own while the test opens the read end.
    int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    for (size_t at = 0; at < data.size(); at += 1000) {
      size_t n = std::min<size_t>(1000, data.size() - at);
      if (::write(fd, data.data() + at, n) != ssize_t(n)) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::close(fd);
  });
  FileHandle* f = fio_open(fifo.c_str(), "rCssw");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> buf(Q_BLOCK_SIZE);
  std::vector<size_t> sizes;
  std::string got;
  for (;;) {
    size_t n = q_read_block(f, buf.data(), Q_BLOCK_SIZE);
    if (n == 0) break;
    sizes.push_back(n);
    got.append(reinterpret_cast<char*>(buf.data()), n);
  }
  fio_close(f);
  writer.join();
  EXPECT_EQ(got, data);
  EXPECT_EQ(sizes, (std::vector<size_t>{Q_BLOCK_SIZE, Q_BLOCK_SIZE, Q_BLOCK_SIZE, 17}));
}

// The last argument changes its type with the flags: an address, a link kind, an account mask or a
// link object. A node not selected for sending is found only with QSEL_ANY_NODE. Finishing with a
// partly result, although nothing was sent, puts a queue back for the next selection.
TEST(QSessSelect, FlagsChooseTheQueue) {
  SessEnv env;
  NodeRecord* a = env.add_node("2:5020/1", LINK_BINKP, false);
  NodeRecord* b = env.add_node("2:5020/2", LINK_MAIL, false);
  static_cast<MailLink*>(b->send_link)->account_mask = 4;
  b->flags = 0;  // not selected for sending
  write_file(env.path("f"), "x");
  QueueNode* qa = q_add_files(&a->akas[0], env.path("f").c_str(), nullptr, Q_ADD_ADDR);
  QueueNode* qb = q_add_files(&b->akas[0], env.path("f").c_str(), nullptr, Q_ADD_ADDR);
  QueueNode* cur = nullptr;
  EXPECT_EQ(q_select_next(0, &cur, nullptr), 0);
  uint8_t kind = LINK_MAIL;
  EXPECT_EQ(q_select_next(QSEL_LINK_KIND, &cur, &kind), 0);
  EXPECT_EQ(cur, nullptr);
  uint32_t mask = 4;
  EXPECT_EQ(q_select_next(QSEL_ACCOUNT | QSEL_ANY_NODE, &cur, &mask), 1);
  EXPECT_EQ(cur, qb);
  // Taken: not selectable again until finished.
  QueueNode* c2 = nullptr;
  EXPECT_EQ(q_select_next(QSEL_ACCOUNT | QSEL_ANY_NODE, &c2, &mask), 0);
  q_finish(qb, QS_RESULT_PARTLY);
  kind = LINK_BINKP;
  cur = nullptr;
  EXPECT_EQ(q_select_next(QSEL_LINK_KIND, &cur, &kind), 1);
  EXPECT_EQ(cur, qa);
  q_finish(qa, QS_RESULT_PARTLY);
  cur = nullptr;
  EXPECT_EQ(q_select_next(QSEL_SEND_LINK | QSEL_ANY_NODE, &cur, b->send_link), 1);
  EXPECT_EQ(cur, qb);
  q_finish(qb, QS_RESULT_ALL_SENT);
}

}  // namespace

// The transfer succeeds, but the flow file now names another path. Its first byte is still "^", so
// that byte alone would not reveal the change; marking the line would make the other mailer's new
// entry look sent.
TEST(QSessAfterSend, FlowLineRewrittenMeanwhileIsNotMarked) {
  SessEnv env;
  NodeRecord* n = env.add_node("2:5020/1", LINK_BINKP, true);
  write_file(env.path("a.bin"), pattern(100, 1));
  write_file(env.path("flow.flo"), "^" + env.path("a.bin") + "\n");
  FtnAddr a = n->akas[0];
  QueueNode* q = q_add_files(&a, env.path("a.bin").c_str(), nullptr, Q_ADD_ADDR);
  q_add_action(q, QA_WRITE, env.path("flow.flo").c_str(), 0, "~", 1);
  // The other mailer rewrites its flow file after our scan.
  std::string other = "^" + env.path("other.bin") + "\n";
  write_file(env.path("flow.flo"), other);
  ASSERT_EQ(env.select(n), q);
  Recorder rec;
  TransferCallbacks cb = rec.cb();
  EXPECT_EQ(q_send_all(q, nullptr, 0, &cb, nullptr), QS_RESULT_ALL_SENT);
  q_finish(q, QS_RESULT_ALL_SENT);
  EXPECT_EQ(read_file(env.path("flow.flo")), other);
}
