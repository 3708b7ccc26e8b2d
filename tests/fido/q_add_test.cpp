/*
 * Queues files through q_add_files and its companions, then checks the result on disk by reading
 * the queue files back record by record. AddEnv gives a test its scratch queue directory, its node
 * table and freshly set globals, and shuts the queue store down again at the end. The middle
 * groups cover the reference lists, which count how often a file is queued so that it is deleted
 * or truncated only after its last use. The last ones cover the queue shared by equal mail nodes,
 * file boxes and the queues of a news area.
 */
#include "fido/q_add.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/cfg_gateway.h"
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "tests/support/node_table.h"
#include "tests/support/scratch.h"

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Gives -1 for a file that cannot be looked up, so a missing file and an empty one stay apart: a
// test expecting 0 also shows that the file still exists.
long file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

void touch(const std::string& path, size_t size = 10) {
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o << std::string(size, 'x');
}

std::string read_text(const std::string& path) {
  std::ifstream i(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(i), std::istreambuf_iterator<char>());
}

// A flat copy of one queue record that outlives the chain it was read from. Fields that do not
// belong to the record's type stay zero or empty.
struct Rec {
  uint8_t type;
  uint32_t length;
  uint32_t self;
  std::string path;  // type 7
  uint32_t flags;
  uint32_t node_id;  // type 6
  size_t status;     // type 6
  uint8_t kind;      // type 5
  uint32_t offset;   // type 5
  std::vector<uint8_t> data;
};

// Reads the whole chain into memory, closes the file, copies each record out and frees the chain,
// so the result does not depend on an open queue. A file that cannot be opened gives the same
// empty result as one without records.
std::vector<Rec> chain(const std::string& path) {
  std::vector<Rec> out;
  FileHandle* f = fio_open(path.c_str(), "rbCs");
  if (!f) return out;
  QueueRecord* head = q_read_chain(f);
  fio_close(f);
  for (QueueRecord* r = head; r; r = r->next) {
    Rec x{};
    x.type = q_record_type(*r);
    x.length = q_record_length(*r);
    x.self = r->self_offset;
    if (x.type == QR_FILE) {
      x.path = r->file.path;
      x.flags = r->file.flags;
    }
    if (x.type == QR_SEGMENT_MAP) {
      x.node_id = r->map.node_id;
      x.status = r->map.status.size();
    }
    if (x.type == QR_ACTION) {
      x.kind = r->action.kind;
      x.offset = r->action.offset;
      // An action's name shares the path field with file records, so look at the type before
      // reading path.
      x.path = r->action.name;
      x.data = r->action.data;
    }
    out.push_back(x);
  }
  q_free_chain(head);
  return out;
}

// Keeps chain order, so index 0 of the result is the first record of that type in the queue.
std::vector<Rec> of_type(const std::vector<Rec>& v, uint8_t type) {
  std::vector<Rec> out;
  for (const Rec& r : v)
    if (r.type == type && !(type == QR_PLACEHOLDER && r.length)) out.push_back(r);
  return out;
}

// The destructor body runs before the members are destroyed, so the queue store shuts down while
// the node table and the scratch directory still exist. An object a test declares after its AddEnv
// is gone by then, so no queue may still need it.
struct AddEnv {
  ScratchDir dir{"kovqa"};
  TestNodeTable nodes{8};
  NodeRecord* table = nodes.table;
  NodeIndex* index = nodes.index;

  AddEnv() {
    // The reset comes first because it overwrites the whole structure, including the queue
    // directory, queue number and node table set below.
    g_cfg = GeneralConfig{};
    std::snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s/", dir.path.c_str());
    g_cfg.next_queue_number = 1;
    g_cfg.nodes = table;
    g_node_index = index;
    g_attach_dir = nullptr;
  }
  ~AddEnv() {
    // Both calls come before g_cfg is cleared, while the queue directory and the node table are
    // still set.
    q_end_run();
    q_shutdown();
    g_attach_dir = nullptr;
    g_cfg = GeneralConfig{};
  }
  std::string path(const std::string& name) const { return dir.file(name); }
  NodeRecord* add_node(const char* addr, uint8_t send_kind, uint32_t id) { return nodes.add(addr, send_kind, id); }
};

TEST(QAddFiles, BlankSeparatedNamesGoToOneQueue) {
  AddEnv env;
  env.add_node("2:5020/1", LINK_FTP, 1);
  touch(env.path("a.pkt"));
  touch(env.path("b.zip"));
  FtnAddr a = addr_parse("2:5020/1");
  // The double blank must not produce an empty name, and the missing file stands in the middle so
  // that b.zip shows the search goes on past a name that matches nothing.
  std::string names = env.path("a.pkt") + "  " + env.path("nothing.here") + " " + env.path("b.zip");
  QueueNode* q = q_add_files(&a, names.c_str(), nullptr, Q_ADD_LIST | Q_ADD_ADDR);
  ASSERT_NE(q, nullptr);
  int queues = 0;
  for (QueueNode* x = g_queue_list; x; x = x->next) ++queues;
  EXPECT_EQ(queues, 1);
  EXPECT_TRUE(q->flags & QN_SENDABLE);
  std::vector<Rec> files = of_type(chain(q_file_path(q->number, "tq")), QR_FILE);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, env.path("a.pkt"));
  EXPECT_EQ(files[1].path, env.path("b.zip"));
  // Nothing matching: no queue.
  EXPECT_EQ(q_add_files(&a, env.path("none.*").c_str(), nullptr, Q_ADD_ADDR), nullptr);
}

// Each add flag must set exactly one flag in the file record. The comparison is for equality, so a
// stray extra bit fails as well.
TEST(QAddFiles, FlagsMapOntoTheQueuedRecord) {
  struct Case {
    uint32_t add;
    uint32_t file;
  } cases[] = {
      {Q_ADD_DELETE, QF_DELETE},          {Q_ADD_TRUNCATE, QF_TRUNCATE},     {Q_ADD_HOLD, QF_HOLD},
      {Q_ADD_ARCMAIL, QF_ARCMAIL},        {Q_ADD_PACKET, QF_PACKET},         {Q_ADD_PLAIN_TEXT, QF_PLAIN_TEXT},
      {Q_ADD_TEMPORARY, QF_TEMPORARY},    {Q_ADD_OWN_NETMAIL, QF_OWN_NETMAIL}, {Q_ADD_FORWARDED, QF_FORWARDED},
      {Q_ADD_MAIL_SPECIAL, QF_MAIL_SPECIAL}, {Q_ADD_CRASH, QF_CRASH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.add);
    // Each case needs its own environment: a second file for the same address would join the queue
    // already there, and the count of one file record below would fail.
    AddEnv env;
    env.add_node("2:5020/1", LINK_FTP, 1);
    touch(env.path("f.bin"));
    FtnAddr a = addr_parse("2:5020/1");
    QueueNode* q = q_add_files(&a, env.path("f.bin").c_str(), nullptr, Q_ADD_ADDR | c.add);
    ASSERT_NE(q, nullptr);
    std::vector<Rec> files = of_type(chain(q_file_path(q->number, "tq")), QR_FILE);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].flags, c.file);
    // Only a held file leaves its queue not sendable, and only a crash file marks the queue itself
    // as crash.
    EXPECT_EQ((q->flags & QN_SENDABLE) != 0, c.add != Q_ADD_HOLD);
    EXPECT_EQ((q->flags & QN_CRASH) != 0, c.add == Q_ADD_CRASH);
  }
}

TEST(QAddFiles, BareNameIsTakenFromTheAttachDirectory) {
  AddEnv env;
  env.add_node("2:5020/1", LINK_FTP, 1);
  ::mkdir(env.path("att").c_str(), 0700);
  touch(env.path("att/file.txt"));
  g_attach_dir = nullptr;
  FtnAddr a = addr_parse("2:5020/1");
  std::string att = env.path("att") + "/";
  // The global takes just the pointer into att, so it is set back to null right after the call,
  // before the string can go out of scope.
  g_attach_dir = att.c_str();
  QueueNode* q = q_add_files(&a, "file.txt", "alias.txt", Q_ADD_ADDR);
  g_attach_dir = nullptr;
  ASSERT_NE(q, nullptr);
  std::vector<Rec> files = of_type(chain(q_file_path(q->number, "tq")), QR_FILE);
  ASSERT_EQ(files.size(), 1u);
  // The record names the file where it really lies, not the alias passed along with it.
  EXPECT_EQ(files[0].path, env.path("att/file.txt"));
}

TEST(QAddFiles, CountOnlyRecordsReferencesAndTemporaryFiles) {
  AddEnv env;
  env.add_node("2:5020/1", LINK_FTP, 1);
  touch(env.path("t.tmp"));
  FtnAddr a = addr_parse("2:5020/1");
  // Null is the expected result here, not a failure: with Q_ADD_COUNT_ONLY the file is counted in
  // the delete list and its name goes to rescan.q, but no queue is made.
  EXPECT_EQ(q_add_files(&a, env.path("t.tmp").c_str(), nullptr, Q_ADD_ADDR | Q_ADD_COUNT_ONLY | Q_ADD_DELETE | Q_ADD_TEMPORARY),
            nullptr);
  EXPECT_EQ(g_queue_list, nullptr);
  EXPECT_EQ(q_reflist_find(env.path("t.tmp").c_str(), Q_LIST_DELETE), 1);
  EXPECT_EQ(read_text(env.path("rescan.q")), env.path("t.tmp") + "\n");
}

TEST(QAddFiles, KeepOpenHoldsTheTransferQueue) {
  AddEnv env;
  env.add_node("2:5020/1", LINK_FTP, 1);
  touch(env.path("a"));
  touch(env.path("b"));
  FtnAddr a = addr_parse("2:5020/1");
  QueueNode* q = q_add_files(&a, env.path("a").c_str(), nullptr, Q_ADD_ADDR | Q_ADD_KEEP_OPEN);
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(q->flags & QN_HELD_OPEN);
  EXPECT_NE(q->held_file, nullptr);
  // The offset 7 and the two data bytes are passed on purpose: a delete action must drop both, as
  // the checks on recs[1] show.
  q_add_action(q, QA_DELETE, env.path("a").c_str(), 7, "zz", 2);
  q_add_text_record(q, "  someone@example.org");
  // The same address finds the same queue, and leaving out Q_ADD_KEEP_OPEN ends the hold. Only
  // then is the file read back, with the two files and the two records between them in the order
  // they were queued.
  ASSERT_EQ(q_add_files(&a, env.path("b").c_str(), nullptr, Q_ADD_ADDR), q);
  EXPECT_FALSE(q->flags & QN_HELD_OPEN);
  EXPECT_EQ(q->held_file, nullptr);
  std::vector<Rec> recs = chain(q_file_path(q->number, "tq"));
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].type, QR_FILE);
  EXPECT_EQ(recs[1].type, QR_ACTION);
  EXPECT_EQ(recs[1].kind, QA_DELETE);
  EXPECT_EQ(recs[1].offset, 0u);  // stored for kind 2 only
  EXPECT_TRUE(recs[1].data.empty());
  EXPECT_EQ(recs[2].type, QR_RECIPIENT);
  EXPECT_EQ(recs[3].type, QR_FILE);
}

// A held queue writes its records together; the file must come out as
// the same bytes as records written one by one, and whoever reads the
// queue in between must find every record so far.
TEST(QAddFiles, HeldQueueWritesTheBytesOfSingleWrites) {
  AddEnv env;
  env.add_node("2:5020/1", LINK_FTP, 1);
  env.add_node("2:5020/2", LINK_FTP, 2);
  std::vector<std::string> files;
  for (int i = 0; i < 40; ++i) {
    files.push_back(env.path("f" + std::to_string(i)));
    // Sizes run from 1 to 40 bytes, so no two files are alike in length.
    touch(files.back(), size_t(i + 1));
  }
  std::string flow = env.path("00000001.flo");
  // Queues the same 40 files to one address, either held open or written record by record. The
  // first file goes by address and the later ones to the queue it returned, and null comes back as
  // soon as one add fails.
  auto queue = [&](const char* addr, bool hold) {
    FtnAddr a = addr_parse(addr);
    QueueNode* q = nullptr;
    for (size_t i = 0; i < files.size(); ++i) {
      // The flag tells q_add_files what the untyped destination points to, so it has to change
      // together with dest: an address on the first pass, a queue afterwards. Files 0, 3, 6 and so
      // on also ask for deletion.
      uint32_t how = (q ? Q_ADD_QUEUE : Q_ADD_ADDR) | (hold ? Q_ADD_KEEP_OPEN : 0) | (i % 3 ? 0 : Q_ADD_DELETE);
      const void* dest = q ? static_cast<const void*>(q) : &a;
      q = q_add_files(dest, files[i].c_str(), nullptr, how);
      if (!q) return q;
      q_add_action(q, QA_WRITE, flow.c_str(), uint32_t(i * 30), "~", 1);
      if (i == 20) q_add_text_record(q, "someone@example.org");
    }
    // The last add still kept the queue open, so without this call the hold would not end and the
    // file could lack its last records.
    if (hold) q_close_held(q);
    return q;
  };
  QueueNode* single = queue("2:5020/1", false);
  QueueNode* held = queue("2:5020/2", true);
  ASSERT_NE(single, nullptr);
  ASSERT_NE(held, nullptr);
  ASSERT_NE(single, held);
  std::string one = read_text(q_file_path(single->number, "tq"));
  // 40 file records, 40 actions and the one recipient record added at i == 20 make 81.
  EXPECT_EQ(chain(q_file_path(single->number, "tq")).size(), 81u);
  // The two queues belong to different nodes and have different numbers, so equal bytes also mean
  // that neither of these shows up in the records.
  EXPECT_EQ(read_text(q_file_path(held->number, "tq")), one);

  // A persistent copy of the whole .tq taken while the queue is held holds
  // every record queued before it.
  FtnAddr b = addr_parse("2:5020/2");
  QueueNode* q = q_add_files(&b, files[0].c_str(), nullptr, Q_ADD_ADDR | Q_ADD_KEEP_OPEN);
  ASSERT_EQ(q, held);
  q_add_action(q, QA_WRITE, flow.c_str(), 0, "~", 1);
  // At this point the .tq counts 83 records, the 81 from before plus file 0 and its action, part
  // of which may still be waiting to be written. The copy has to include them all.
  q_add_files(q, files[1].c_str(), nullptr, Q_ADD_QUEUE | Q_ADD_KEEP_COPY | Q_ADD_COPY_TQ | Q_ADD_KEEP_OPEN);
  q_close_held(q);
  std::vector<Rec> tq = chain(q_file_path(q->number, "tq"));
  std::vector<Rec> rq = chain(q_file_path(q->number, "rq"));
  // The four new ones are file 0, its action, file 1 and the action that marks the kept copy of
  // file 1.
  ASSERT_EQ(tq.size(), 81u + 4u);
  ASSERT_EQ(rq.size(), 81u + 3u);  // the .tq as it was, then the new file's copy
  // Equal offsets show that the records were copied to the same places. The last one is left out
  // because it is the new file's own copy, not part of the copied .tq.
  for (size_t i = 0; i + 1 < rq.size(); ++i) EXPECT_EQ(rq[i].self, tq[i].self) << i;
}

// A batch that cannot be written is not linked: the chain ends at the last
// record that is whole on disk, and later records are linked from there.
TEST(QAddFiles, HeldQueueThatCannotWriteKeepsItsChainWhole) {
  AddEnv env;
  env.add_node("2:5020/1", LINK_FTP, 1);
  for (const char* n : {"a", "b", "c", "d"}) touch(env.path(n));
  FtnAddr a = addr_parse("2:5020/1");
  // Queued without a hold, so this record is on disk before anything fails and is the one the
  // chain must fall back to.
  QueueNode* q = q_add_files(&a, env.path("a").c_str(), nullptr, Q_ADD_ADDR);
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(q_add_files(q, env.path("b").c_str(), nullptr, Q_ADD_QUEUE | Q_ADD_KEEP_OPEN), q);
  q_add_action(q, QA_DELETE, env.path("b").c_str(), 0, nullptr, 0);
  // The held handle now refuses writes, as a full disk would.
  std::string tq = q_file_path(q->number, "tq");
  int ro = ::open(tq.c_str(), O_RDONLY);
  ASSERT_GE(ro, 0);
  // dup2 keeps the descriptor number, so the held handle goes on using it without noticing that it
  // now stands for a read-only opening of the file.
  ASSERT_GE(::dup2(ro, q->held_file->fd), 0);
  ::close(ro);
  // QA_CLOSE_HELD ends the hold, and the writes it needs fail. File b, its action and this action
  // are lost together, which leaves a chain of just file a.
  q_add_action(q, QA_DELETE | QA_CLOSE_HELD, env.path("a").c_str(), 0, nullptr, 0);
  std::vector<Rec> after_failure = chain(tq);
  ASSERT_EQ(after_failure.size(), 1u);
  EXPECT_EQ(after_failure[0].path, env.path("a"));
  // Holding the queue again must work with a fresh handle and link c directly behind a. The next
  // add, without Q_ADD_KEEP_OPEN, ends this hold and appends d.
  ASSERT_EQ(q_add_files(q, env.path("c").c_str(), nullptr, Q_ADD_QUEUE | Q_ADD_KEEP_OPEN), q);
  ASSERT_EQ(q_add_files(q, env.path("d").c_str(), nullptr, Q_ADD_QUEUE), q);
  std::vector<Rec> recs = chain(tq);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].path, env.path("a"));
  EXPECT_EQ(recs[1].path, env.path("c"));
  EXPECT_EQ(recs[2].path, env.path("d"));
}

TEST(QAddFiles, PersistentCopyMarksItsRecordThroughAnAction) {
  AddEnv env;
  env.add_node("2:5020/1", LINK_FTP, 1);
  touch(env.path("r.txt"));
  FtnAddr a = addr_parse("2:5020/1");
  QueueNode* q = q_add_files(&a, env.path("r.txt").c_str(), nullptr, Q_ADD_ADDR | Q_ADD_KEEP_COPY | Q_ADD_RECEIPT);
  ASSERT_NE(q, nullptr);
  ASSERT_NE(q->index, nullptr);
  EXPECT_EQ(q->index->files, 1);
  EXPECT_EQ(q->index->flags, QI_KEPT_NEW | QI_KEPT | QI_RECEIPT);
  std::string rq = q_file_path(q->number, "rq");
  std::vector<Rec> kept = chain(rq);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].type, QR_FILE);
  // The kept record does not carry QF_SENT yet; the action in the transfer queue is what adds it.
  EXPECT_EQ(kept[0].flags, QF_RECEIPT);
  std::vector<Rec> recs = chain(q_file_path(q->number, "tq"));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].kind, QA_WRITE);
  EXPECT_EQ(recs[1].path, rq);
  // The target is the start of the kept record's payload in the .rq: the record's own offset plus
  // the header in front of it.
  EXPECT_EQ(recs[1].offset, kept[0].self + Q_HEADER_SIZE);
  // The write replaces two bytes of flags, low byte first, so it has to repeat QF_RECEIPT along
  // with QF_SENT or the receipt request would be wiped.
  EXPECT_EQ(recs[1].data, (std::vector<uint8_t>{uint8_t(QF_RECEIPT | QF_SENT), 0}));
  // The entry is in queue.idx although the node wants no receipts.
  EXPECT_EQ(file_size(env.path("queue.idx")), long(QIDX_RECORD_SIZE));
  EXPECT_FALSE(g_cfg.nodes[0].link_kinds & NODE_LINK_RECEIPTS);
}

// No node is configured here, so the queue gets a temporary mail node filled from the destination.
// The destination must also be the first record in the file, ahead of the file it applies to.
TEST(QAddFiles, MailDestinationQueueStartsWithItsRecord) {
  AddEnv env;
  touch(env.path("m.txt"));
  MailDestination d{};
  std::strcpy(d.name, "Friend");
  std::strcpy(d.link.address, "friend@example.org");
  QueueNode* q = q_add_files(&d, env.path("m.txt").c_str(), nullptr, Q_ADD_MAIL_DEST);
  ASSERT_NE(q, nullptr);
  ASSERT_NE(q->node, nullptr);
  EXPECT_EQ(cfg_node_send_kind(*q->node), LINK_MAIL);
  EXPECT_TRUE(q->node->flags & NODE_TEMPORARY);
  EXPECT_STREQ(q->node->name, "Friend");
  EXPECT_STREQ(static_cast<MailLink*>(q->node->send_link)->address, "friend@example.org");
  std::vector<Rec> recs = chain(q_file_path(q->number, "tq"));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].type, QR_MAIL_DEST);
  EXPECT_EQ(recs[0].length, MAIL_DEST_SIZE);
  EXPECT_EQ(recs[1].type, QR_FILE);
}

// ----------------------------------------------------------- references

TEST(QAddRelease, DeletesOnlyAfterTheLastUse) {
  struct Step {
    int list;
    bool exists_after;
  };
  // A file goes once no list has a use left, provided the delete list was among them. Which
  // release comes last does not matter: counted once in each list, it survives the delete release
  // and is deleted by the keep release.
  struct Case {
    const char* what;
    std::vector<int> queued;  // lists the file was counted in
    std::vector<Step> sends;
  } cases[] = {
      {"deleted for two nodes", {Q_LIST_DELETE, Q_LIST_DELETE}, {{Q_LIST_DELETE, true}, {Q_LIST_DELETE, false}}},
      {"deleted once, kept once; delete sent first", {Q_LIST_DELETE, Q_LIST_KEEP}, {{Q_LIST_DELETE, true}, {Q_LIST_KEEP, false}}},
      {"deleted once, kept once; kept sent first", {Q_LIST_DELETE, Q_LIST_KEEP}, {{Q_LIST_KEEP, true}, {Q_LIST_DELETE, false}}},
      {"kept only", {Q_LIST_KEEP}, {{Q_LIST_KEEP, true}}},
      {"never counted: deleted at once", {}, {{Q_LIST_DELETE, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AddEnv env;
    std::string p = env.path("f.pkt");
    touch(p);
    for (int l : c.queued) q_reflist_add(p.c_str(), l);
    for (const Step& s : c.sends) {
      q_release_file(p.c_str(), s.list);
      EXPECT_EQ(exists(p), s.exists_after);
    }
  }
}

TEST(QAddRelease, TruncatesAfterTheLastUse) {
  AddEnv env;
  std::string p = env.path("t.log");
  touch(p, 100);
  q_reflist_add(p.c_str(), Q_LIST_TRUNCATE);
  q_reflist_add(p.c_str(), Q_LIST_KEEP);
  q_release_file(p.c_str(), Q_LIST_TRUNCATE);
  EXPECT_EQ(file_size(p), 100);
  q_release_file(p.c_str(), Q_LIST_KEEP);
  // 0 and not -1: the file is cut to nothing but stays in place, although the release that
  // triggers it names the keep list.
  EXPECT_EQ(file_size(p), 0);
}

TEST(QAddRelease, DebugSwitchKeepsEveryFile) {
  AddEnv env;
  std::string p = env.path("d.pkt");
  touch(p);
  g_cfg.debug_flags = 0x08;
  // The file was never counted, so without the debug bit this release would delete it at once.
  q_release_file(p.c_str(), Q_LIST_DELETE);
  EXPECT_TRUE(exists(p));
}

TEST(QAddRelease, TheThousandthNameSpillsTheList) {
  AddEnv env;
  // Apart from name(5) further down, these files do not exist on disk: the lists count names and
  // do not need the file.
  auto name = [&](int i) { return env.path("n" + std::to_string(i)); };
  for (int i = 0; i < 999; ++i) q_reflist_add(name(i).c_str(), Q_LIST_DELETE);
  // Counting a known name again raises its count to 2 but adds no entry, so the list stays at 999
  // names and is not spilled yet.
  q_reflist_add(name(5).c_str(), Q_LIST_DELETE);
  EXPECT_FALSE(exists(env.path("todel.q")));
  q_reflist_add(name(999).c_str(), Q_LIST_DELETE);
  EXPECT_TRUE(exists(env.path("todel.q")));
  EXPECT_EQ(q_reflist_find(name(5).c_str(), Q_LIST_DELETE), 2);
  EXPECT_EQ(q_reflist_find(name(0).c_str(), Q_LIST_DELETE), 1);
  EXPECT_EQ(q_reflist_find(name(999).c_str(), Q_LIST_DELETE), 1);
  // From here on the list is already spilled: one known name must be found again and counted up,
  // and one new name must be added.
  q_reflist_add(name(0).c_str(), Q_LIST_DELETE);
  q_reflist_add(name(1000).c_str(), Q_LIST_DELETE);
  EXPECT_EQ(q_reflist_find(name(0).c_str(), Q_LIST_DELETE), 2);
  EXPECT_EQ(q_reflist_find(name(1000).c_str(), Q_LIST_DELETE), 1);
  EXPECT_EQ(q_reflist_find(env.path("other").c_str(), Q_LIST_DELETE), -1);
  // Counting down works in the spilled list too.
  touch(name(5));
  // The count goes from 2 to 1, so the file stays; the second release takes it to 0 and deletes
  // it.
  q_release_file(name(5).c_str(), Q_LIST_DELETE);
  EXPECT_TRUE(exists(name(5)));
  q_release_file(name(5).c_str(), Q_LIST_DELETE);
  EXPECT_FALSE(exists(name(5)));
  // Other lists are not affected.
  EXPECT_EQ(q_reflist_find(name(5).c_str(), Q_LIST_KEEP), -1);
  // This forgets the counts, so the same name is now unknown. The spill file is not removed by it,
  // which the tests below rely on when they read it afterwards.
  q_reflist_free_all();
  EXPECT_EQ(q_reflist_find(name(0).c_str(), Q_LIST_DELETE), -1);
}

// The spill file holds every name once, in the order first counted, with
// its count as it stands, whatever order the names come back in.
TEST(QAddRelease, SpillFileHoldsEachNameWithItsCount) {
  AddEnv env;
  auto name = [&](int i) { return env.path("N" + std::to_string(i)); };
  std::vector<int> counts(1500, 0);
  for (int i = 0; i < 1500; ++i) {
    q_reflist_add(name(i).c_str(), Q_LIST_KEEP);
    ++counts[size_t(i)];
  }
  for (int i = 1499; i >= 0; i -= 7) {
    // Another spelling of the same name counts for it.
    std::string other = name(i);
    // Lists match names without regard to case. The cast is needed because tolower is undefined
    // for negative char values.
    for (char& c : other) c = char(std::tolower(static_cast<unsigned char>(c)));
    q_reflist_add(other.c_str(), Q_LIST_KEEP);
    ++counts[size_t(i)];
  }
  // Names not counted a second time above drop to 0 here but stay in the list. For i = 388 the
  // search must therefore give 0, while -1 is kept for names never counted.
  for (int i = 3; i < 1500; i += 11) {
    q_release_file(name(i).c_str(), Q_LIST_KEEP);
    --counts[size_t(i)];
  }
  for (int i = 0; i < 1500; i += 97) EXPECT_EQ(q_reflist_find(name(i).c_str(), Q_LIST_KEEP), counts[size_t(i)]) << i;
  EXPECT_EQ(q_reflist_find(name(1500).c_str(), Q_LIST_KEEP), -1);
  q_reflist_free_all();
  std::string want;
  for (int i = 0; i < 1500; ++i) {
    // An entry is the count in two bytes, low byte first, then the name as first spelled and a
    // zero byte. N1 was counted twice and never released, so its entry starts with the bytes 2 and
    // 0.
    want += char(counts[size_t(i)] & 0xFF);
    want += char(counts[size_t(i)] >> 8);
    want += name(i);
    want += '\0';
  }
  EXPECT_EQ(read_text(env.path("attach.q")), want);
}

// Past the names a spilled list keeps in memory, the names are read back
// from the file: the counts stay right on both sides of that point.
TEST(QAddRelease, LongSpilledListsCountNamesReadBack) {
  AddEnv env;
  const std::string pad(200, 'p');
  auto name = [&](int i) { return env.path(pad + std::to_string(i)); };
  constexpr int kNames = 25000;  // some 5 MB of names
  for (int i = 0; i < kNames; ++i) q_reflist_add(name(i).c_str(), Q_LIST_DELETE);
  for (int i = 0; i < kNames; i += 101) q_reflist_add(name(i).c_str(), Q_LIST_DELETE);
  // i = 0 was counted twice and gives 2, while 1009 % 101 is 100, so that name was counted once
  // and gives 1.
  for (int i = 0; i < kNames; i += 1009) EXPECT_EQ(q_reflist_find(name(i).c_str(), Q_LIST_DELETE), i % 101 ? 1 : 2) << i;
  EXPECT_EQ(q_reflist_find(name(kNames - 1).c_str(), Q_LIST_DELETE), (kNames - 1) % 101 ? 1 : 2);
  EXPECT_EQ(q_reflist_find(name(kNames).c_str(), Q_LIST_DELETE), -1);
  q_reflist_free_all();
  // The limit is 5,242,880 bytes. The padding alone comes to 5,000,000 and the digits to 113,890;
  // the directory in front of each name carries the file past it.
  EXPECT_GT(file_size(env.path("todel.q")), long(5u << 20));
}

// ------------------------------------------------------------- sharing

TEST(QAddShared, ThreeEqualMailNodesShareOneQueue) {
  // Three mail nodes with the same link and node settings get the same file, which should then be
  // queued for sending once, in a queue of its own.
  AddEnv env;
  NodeRecord* n[3];
  for (int i = 0; i < 3; ++i) {
    char a[32];
    std::snprintf(a, sizeof a, "2:5020/%d", 10 + i);
    n[i] = env.add_node(a, LINK_MAIL, uint32_t(100 + i));
    auto* l = static_cast<MailLink*>(n[i]->send_link);
    l->account_mask = 1;
    l->part_limit = 1000;
    n[i]->receipt_hours = 24;
    n[i]->flags |= NODE_SELECTED_SEND;
  }
  std::string f = env.path("echo.zip");
  touch(f, 2500);
  QueueNode* own[3];
  for (int i = 0; i < 3; ++i) {
    // The result is the node's own queue, not the shared one, which has to be found by its flag
    // below. All three adds ask for deletion, yet the file must end up counted only once.
    own[i] = q_add_files(n[i]->akas, f.c_str(), nullptr, Q_ADD_ADDR | Q_ADD_DELETE);
    ASSERT_NE(own[i], nullptr);
  }
  QueueNode* shared = nullptr;
  for (QueueNode* q = g_queue_list; q; q = q->next)
    if (q->flags & QN_SHARED) shared = q;
  ASSERT_NE(shared, nullptr);
  EXPECT_TRUE(shared->node->flags & NODE_TEMPORARY);
  EXPECT_TRUE(shared->node->flags & NODE_SELECTED_SEND);
  EXPECT_EQ(shared->node->receipt_hours, 24);
  EXPECT_EQ(static_cast<MailLink*>(shared->node->send_link)->part_limit, 1000u);
  std::vector<Rec> recs = chain(q_file_path(shared->number, "tq"));
  // The file is recorded once for all three nodes, and each node has its own segment map, so its
  // progress can be kept separately.
  EXPECT_EQ(of_type(recs, QR_FILE).size(), 1u);
  std::vector<Rec> maps = of_type(recs, QR_SEGMENT_MAP);
  ASSERT_EQ(maps.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(maps[size_t(i)].node_id, uint32_t(100 + i));
    EXPECT_EQ(maps[size_t(i)].status, 3u);  // ceil(2500 / 1000)
  }
  // The first node's queue keeps only the removed record; the others got none.
  std::vector<Rec> first = chain(q_file_path(own[0]->number, "tq"));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].type, QR_PLACEHOLDER);
  EXPECT_EQ(first[0].length, 0u);
  for (int i = 1; i < 3; ++i) EXPECT_TRUE(chain(q_file_path(own[i]->number, "tq")).empty());
  // The one shared send releases the file once, and that deletes it.
  EXPECT_EQ(q_reflist_find(f.c_str(), Q_LIST_DELETE), 1);
  q_release_file(f.c_str(), Q_LIST_DELETE);
  EXPECT_FALSE(exists(f));
}

TEST(QAddShared, DifferentSettingsOrFlagsDoNotShare) {
  AddEnv env;
  NodeRecord* a = env.add_node("2:1/1", LINK_MAIL, 1);
  NodeRecord* b = env.add_node("2:1/2", LINK_MAIL, 2);
  static_cast<MailLink*>(a->send_link)->account_mask = 1;
  // Only the account mask differs between the nodes, and that is enough to keep them apart.
  static_cast<MailLink*>(b->send_link)->account_mask = 2;
  std::string f = env.path("x.zip");
  touch(f);
  q_add_files(a->akas, f.c_str(), nullptr, Q_ADD_ADDR);
  q_add_files(b->akas, f.c_str(), nullptr, Q_ADD_ADDR);
  for (QueueNode* q = g_queue_list; q; q = q->next) EXPECT_FALSE(q->flags & QN_SHARED);
  // The flags of a single add can rule out sharing, whatever the other nodes look like.
  EXPECT_FALSE(q_shared_allowed(a, Q_ADD_CRASH));
  EXPECT_FALSE(q_shared_allowed(a, Q_ADD_HOLD));
  static_cast<MailLink*>(a->send_link)->style = 2 << 3;  // FIDS
  EXPECT_FALSE(q_shared_allowed(a, 0));
  static_cast<MailLink*>(a->send_link)->style = 1 << 3;
  EXPECT_TRUE(q_shared_allowed(a, Q_ADD_DELETE));
}

TEST(QAddFileBoxes, QueuesEachBoxForDeletion) {
  AddEnv env;
  env.add_node("2:5020/7", LINK_FTP, 1);
  ::mkdir(env.path("box").c_str(), 0700);
  touch(env.path("box/one"));
  touch(env.path("box/two"));
  // Its path starts with that of the box, so a search that simply put a wildcard behind the
  // configured name would pick it up.
  touch(env.path("boxsibling"));
  // Configured without its slash: only the box's own files count.
  env.index[0].slots[NODE_SLOT_FILE_BOX].data = strdup(env.path("box").c_str());
  q_add_fileboxes();
  ASSERT_NE(g_queue_list, nullptr);
  std::vector<Rec> files = of_type(chain(q_file_path(g_queue_list->number, "tq")), QR_FILE);
  ASSERT_EQ(files.size(), 2u);
  for (const Rec& r : files) {
    EXPECT_EQ(r.flags, QF_DELETE);
    // rfind with position 0 looks only at the start, so this tests that the path begins with the
    // box and its slash.
    EXPECT_EQ(r.path.rfind(env.path("box/"), 0), 0u) << r.path;
  }
}

// A news area's queues share the one record made for the area, which
// stays the gateway's: the queue store's shutdown leaves it alone.
TEST(QAddRouteQueue, OneRecordPerAreaSharedByItsQueues) {
  AddEnv env;
  NewsServerRecord server{};
  NewsAreaRecord area{};
  char group[] = "kov.test";
  area.newsgroup = group;
  area.server = &server;
  GateEntry entry{};
  entry.kind = GATE_KIND_NEWS;
  entry.news_area = &area;
  os_mutex_init(&entry.mutex);
  QueueNode* one = q_new_route_queue(&entry);
  ASSERT_NE(one, nullptr);
  NodeRecord* node = area.node;
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(one->node, node);
  EXPECT_EQ(node->flags & NODE_PAUSED, 0) << "the pause bit is cleared";
  EXPECT_EQ(node->send_link, &server);
  EXPECT_EQ(cfg_node_send_kind(*node), LINK_NEWS);
  // Set again so that the second call has to clear it on the reused record too, not just on a
  // newly made one.
  node->flags |= NODE_PAUSED;
  QueueNode* two = q_new_route_queue(&entry);
  ASSERT_NE(two, nullptr);
  EXPECT_NE(two, one);
  EXPECT_EQ(two->node, node) << "made once, then reused";
  EXPECT_EQ(node->flags & NODE_PAUSED, 0);
  int queues = 0;
  for (QueueNode* q = g_queue_list; q; q = q->next) queues += q->node == node;
  EXPECT_EQ(queues, 2);
  GateEntry plain{};
  EXPECT_EQ(q_new_route_queue(&plain), nullptr) << "no news area, no queue";
  // The queues must go before the record they point to is freed below. The environment's
  // destructor calls q_shutdown once more, so a second call has to be harmless.
  q_shutdown();
  EXPECT_EQ(area.node, node);
  // The area still owns the record after the shutdown, so the test releases it: first what it
  // holds, then the record itself.
  cfg_node_free_temp(node);
  std::free(node);
  os_mutex_destroy(&entry.mutex);
}

}  // namespace
