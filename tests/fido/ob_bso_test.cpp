// The file-name outbounds: scanners watched through their queue calls,
// writers read back, and the flow-file life cycle from scan to purge.
#include "fido/ob_bso.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/log.h"
#include "fido/q_add.h"
#include "fido/q_scan.h"
#include "fido/q_store.h"
#include "tests/support/scratch.h"

namespace {

// One captured call of the queue's add hook. The destination is stored as an address even when the
// caller passed a queue node, so tests compare addresses either way; by_queue keeps which form was
// used.
struct AddCall {
  FtnAddr addr;
  std::string names;
  std::string alias;
  uint32_t flags;
  bool by_queue;
};
// A post-send action as the scanner registered it. Nothing is carried out at that moment; path,
// offset and bytes are kept so that a test can check them or apply them later.
struct ActionCall {
  FtnAddr addr;
  uint8_t kind;
  std::string path;
  uint32_t offset;
  std::string data;
};
struct RequestCall {
  FtnAddr addr;
  std::string text;
};

// One fake queue per address; files that exist are "queued".
struct Recorder {
  std::vector<AddCall> adds;
  std::vector<ActionCall> actions;
  std::vector<RequestCall> requests;
  int closes = 0;
  bool requests_answer = true;
  // Queues and node records are owned here and live until the recorder goes. Each QueueNode only
  // borrows its node pointer, so both maps must be released together.
  std::map<std::string, std::unique_ptr<QueueNode>> queues;
  std::map<std::string, std::unique_ptr<NodeRecord>> nodes;
  // The way back from a queue to its address, since the hooks may be handed nothing but the
  // QueueNode pointer.
  std::map<const QueueNode*, FtnAddr> addr_of;

  // The domain is part of the key, so equal numbers in two domains get separate queues: A(2, 5020,
  // 100) gives "0:2:5020/100.0", and the same address in domain 1 gives "1:2:5020/100.0".
  static std::string key(const FtnAddr& a) {
    char b[64];
    std::snprintf(b, sizeof b, "%u:%u:%u/%u.%u", a.domain, a.zone, a.net, a.node, a.point);
    return b;
  }
  // Creates queue and node on the first request for an address and returns the same pointer
  // afterwards. The scanner therefore finds one node per destination, and the flow items it hangs
  // there stay reachable for the purge tests.
  QueueNode* queue_for(const FtnAddr& a) {
    auto& q = queues[key(a)];
    if (!q) {
      q = std::make_unique<QueueNode>();
      auto& n = nodes[key(a)];
      n = std::make_unique<NodeRecord>();
      q->node = n.get();
      addr_of[q.get()] = a;
    }
    return q.get();
  }
  // An address that had nothing queued gets a fresh node instead of null, so tests can look at
  // outbound_items without checking whether the scan ever asked for a queue.
  NodeRecord* node_for(const FtnAddr& a) { return queue_for(a)->node; }
};
// The hooks are plain functions without a context argument, so they reach the current recorder
// through this pointer. It is set in SetUp and cleared in TearDown; between tests the hooks must
// not be called.
Recorder* g_rec = nullptr;

// Decides whether fake_add accepts a name.
bool exists_pattern(const std::string& names) {
  // "dir/*" patterns: any entry in dir; plain names: the file.
  if (names.size() > 2 && names.compare(names.size() - 2, 2, "/*") == 0) {
    struct stat st;
    return stat(names.substr(0, names.size() - 2).c_str(), &st) == 0;
  }
  struct stat st;
  // A directory given by its plain name is refused: only regular files can be queued that way.
  return stat(names.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Records the call first and looks for the file afterwards, so a refused file still shows up in
// adds. The null return is how the scanner learns that a line could not be queued.
QueueNode* fake_add(const void* dest, const char* names, const char* alias, uint32_t flags) {
  AddCall c{};
  c.by_queue = (flags & Q_ADD_QUEUE) != 0;
  // Q_ADD_QUEUE decides what dest points to: a QueueNode with the flag, an FtnAddr without it.
  // at() throws for a queue that queue_for did not make, so a wrong pointer fails the test at
  // once.
  c.addr = c.by_queue ? g_rec->addr_of.at(static_cast<const QueueNode*>(dest)) : *static_cast<const FtnAddr*>(dest);
  c.names = names;
  c.alias = alias ? alias : "";
  c.flags = flags;
  g_rec->adds.push_back(c);
  return exists_pattern(names) ? g_rec->queue_for(c.addr) : nullptr;
}
// The bytes are copied because the pointer belongs to the caller and is of no use after the call.
// Null data becomes an empty string, since a std::string must not be built from a null pointer.
void fake_action(QueueNode* q, uint8_t kind, const char* path, uint32_t offset, const void* data, uint32_t length) {
  ActionCall a{g_rec->addr_of.at(q), kind, path, offset,
               data ? std::string(static_cast<const char*>(data), length) : std::string()};
  g_rec->actions.push_back(a);
}
// Only counts. The flow test uses the count to see that a destination is closed once after its
// last item, not after each one.
void fake_close(QueueNode*) { ++g_rec->closes; }
// Keeps the request text and the address, and answers with the destination's queue as long as
// requests_answer is set.
QueueNode* fake_request(const char* text, const FtnAddr* dest) {
  g_rec->requests.push_back({*dest, text});
  return g_rec->requests_answer ? g_rec->queue_for(*dest) : nullptr;
}
// "Archives" of the tests begin with ARC.
int fake_arc(const char* path) {
  char b[3] = {};
  FILE* f = std::fopen(path, "rb");
  if (!f) return 0;
  size_t n = std::fread(b, 1, 3, f);
  std::fclose(f);
  // The count is tested first, so a file of one or two bytes is no archive. In QueueFileLists "ARC
  // bundle" answers yes and is queued as arcmail, while "single" answers no and is queued as a
  // packet.
  return n == 3 && std::memcmp(b, "ARC", 3) == 0;
}

// The arguments are in reading order and differ from the order of the fields, where the domain
// comes first. A(0x15, 1, 2, 0, 2) is zone 21, net 1, node 2, point 0 in domain 2.
FtnAddr A(uint16_t zone, uint16_t net, uint16_t node, uint16_t point = 0, uint16_t domain = 0) {
  return FtnAddr{domain, zone, net, node, point};
}
// Compares all five parts, so an address with the right numbers but the wrong domain does not
// pass.
bool same(const FtnAddr& a, const FtnAddr& b) {
  return a.domain == b.domain && a.zone == b.zone && a.net == b.net && a.node == b.node && a.point == b.point;
}

// Replaces what the file held. Binary mode keeps CR LF and NUL bytes as given, and the offsets
// expected by the tests depend on that.
void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}
// A file that cannot be opened reads as an empty string, so a test that must tell missing from
// empty asks exists() as well.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Gives each test its own outbound and files directory, a recorder behind the queue hooks and a
// known configuration. A test changes g_cfg, writes files, runs a scanner or writer and then
// compares the recorder and the disk with what it expects.
class BsoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    // The whole configuration is copied, so a test may change any field of g_cfg without undoing
    // it itself.
    saved_ = g_cfg;
    rec_ = std::make_unique<Recorder>();
    // The recorder has to be in place before the hooks are installed, because each hook uses it
    // unchecked.
    g_rec = rec_.get();
    g_ob_queue_ops = ObQueueOps{fake_add, fake_action, fake_close, fake_request, fake_arc};
    // Zone 2 of this address is the main zone: flow names carry no zone, and files directly in the
    // outbound take theirs from here.
    akas_[0] = A(2, 5020, 1);
    g_cfg.akas = akas_;
    g_cfg.aka_count = 1;
    g_cfg.domains = nullptr;
    g_cfg.domain_count = 0;
    g_cfg.debug_flags = 0;
    g_cfg.idle_level = 0;
    // With these three switches crash mail gets no flag, hold mail gets Q_ADD_HOLD and direct mail
    // gets Q_ADD_NO_ROUTE; BsoFlavour covers the other settings.
    g_cfg.send_crash = true;
    g_cfg.crash_now = false;
    g_cfg.send_hold = false;
    g_cfg.foreign_freqs = true;
    g_cfg.log_file[0] = 0;
    set_type(MAILER_BSO);
    out = dir.path + "/out";
    mkdir(out.c_str(), 0777);
    files = dir.path + "/files";
    mkdir(files.c_str(), 0777);
    // The configured directory ends in a slash while out does not. The paths the scanners report
    // must still equal out + "/" + name, and other zones lie beside it as out + ".003".
    std::snprintf(g_cfg.mailer_dir, sizeof g_cfg.mailer_dir, "%s/", out.c_str());
    g_cfg.mailer_dir2[0] = 0;
  }
  void TearDown() override {
    // The flow items hang on the node records, so they are freed while the recorder still owns
    // those nodes.
    for (auto& n : rec_->nodes) ob_bso_free_flo_list(n.second.get());
    g_ob_queue_ops = g_ob_queue_ops_default;
    g_rec = nullptr;
    // g_cfg holds pointers into this fixture (akas_, domains_); restoring the copy drops them
    // before the members are destroyed.
    g_cfg = saved_;
  }
  // Kind and type carry the same number, the type shifted left by one bit, so 5 is stored as 5 and
  // 10. Setting only one of them would leave the two in disagreement.
  static void set_type(unsigned t) {
    g_cfg.mailer_kind = uint8_t(t);
    g_cfg.mailer_type = uint8_t(t << 1);
  }
  // A file to send, in the files directory.
  std::string payload(const std::string& name) {
    // Returns the full path, which is also the name the recorder should show once the file is
    // queued. The file must exist for fake_add to accept it.
    std::string p = files + "/" + name;
    write_file(p, "data of " + name);
    return p;
  }
  // g_cfg keeps only a raw pointer, so the vector is moved into the fixture first and its data
  // pointer taken afterwards. The order matters to the tests: an address names its domain by
  // position, counted from 1, and 0 means none.
  void set_domains(std::vector<DomainEntry> d) {
    domains_ = std::move(d);
    g_cfg.domains = domains_.data();
    g_cfg.domain_count = uint8_t(domains_.size());
  }
  // The address the scanner takes the main zone from.
  const FtnAddr& main_aka() const { return g_cfg.akas[0]; }
  // Keeps the order of the calls, for tests where the order of scanning is part of what is
  // checked.
  std::vector<FtnAddr> added_addrs() const {
    std::vector<FtnAddr> v;
    for (const auto& c : rec_->adds) v.push_back(c.addr);
    return v;
  }

  ScratchDir dir{"kovbso"};
  std::string out, files;
  std::unique_ptr<Recorder> rec_;
  GeneralConfig saved_;
  FtnAddr akas_[1];
  std::vector<DomainEntry> domains_;
};

// ------------------------------------------------------------ flavours

TEST(BsoFlavour, LettersAndSwitches) {
  GeneralConfig saved = g_cfg;
  // The switches in the table matter as follows: crash is held without send_crash, gets
  // Q_ADD_CRASH with send_crash and crash_now, and no flag with send_crash alone. Hold loses its
  // flag once send_hold is on. 'i' and 'o' are known only in undotted names, 'm' only in dotted
  // ones.
  struct Case {
    char letter;
    bool dotted, send_crash, crash_now, send_hold;
    uint32_t flags;
    bool known;
  } cases[] = {
      {'c', false, false, false, false, Q_ADD_HOLD, true},
      {'C', false, true, true, false, Q_ADD_CRASH, true},
      {'c', false, true, false, false, 0, true},
      {'i', false, false, false, false, Q_ADD_HOLD, true},
      {'i', false, true, true, false, Q_ADD_CRASH, true},
      {'i', true, true, true, false, 0, false},
      {'h', false, true, true, false, Q_ADD_HOLD, true},
      {'H', true, true, true, true, 0, true},
      {'d', false, false, false, false, Q_ADD_NO_ROUTE, true},
      {'o', false, false, false, false, 0, true},
      {'f', false, false, false, false, 0, true},
      {'n', false, false, false, false, 0, true},
      {'m', true, false, false, false, 0, true},
      {'m', false, false, false, false, 0, false},
      {'o', true, false, false, false, 0, false},
      {'x', false, false, false, false, 0, false},
  };
  for (const Case& c : cases) {
    g_cfg.send_crash = c.send_crash;
    g_cfg.crash_now = c.crash_now;
    g_cfg.send_hold = c.send_hold;
    // Starts as the opposite of the expected answer, so the test fails if the function leaves it
    // unwritten.
    bool known = !c.known;
    EXPECT_EQ(ob_flavour_flags(c.letter, c.dotted, &known), c.flags) << c.letter << c.dotted;
    EXPECT_EQ(known, c.known) << c.letter << c.dotted;
  }
  g_cfg = saved;
}

// ------------------------------------------------------------ flow lines

TEST(BsoFlowLine, Prefixes) {
  struct Case {
    const char* line;
    int kind;
    uint32_t action;
    const char* name;
  } cases[] = {
      {"", OB_LINE_DONE, 0, ""},
      {"~/x/sent", OB_LINE_DONE, 0, ""},
      {"#/x/a", OB_LINE_SEND, Q_ADD_TRUNCATE, "/x/a"},
      {"^/x/a", OB_LINE_SEND, Q_ADD_DELETE, "/x/a"},
      {"-/x/a", OB_LINE_SEND, Q_ADD_DELETE, "/x/a"},
      {"@/x/a", OB_LINE_SEND, 0, "/x/a"},
      {"/x/a", OB_LINE_SEND, 0, "/x/a"},
      {"^", OB_LINE_DONE, Q_ADD_DELETE, ""},
  };
  for (const Case& c : cases) {
    char buf[64];
    // The parser gets a writable copy, not the string literal itself.
    std::snprintf(buf, sizeof buf, "%s", c.line);
    ObFlowLine fl;
    ob_flow_parse_line(buf, &fl);
    EXPECT_EQ(fl.kind, c.kind) << c.line;
    // For a finished line only the kind counts; action and name are compared for lines that are to
    // be sent.
    if (c.kind == OB_LINE_SEND) {
      EXPECT_EQ(fl.action, c.action) << c.line;
      EXPECT_STREQ(fl.name, c.name) << c.line;
    }
  }
}

TEST(BsoReadLine, LongLinesLineEndsAndNul) {
  ScratchDir d("kovbsol");
  std::string p = d.file("list");
  // Exactly as long as a line may be: with its closing NUL it fills the buffer of OB_LINE_MAX + 1
  // bytes.
  std::string longest(OB_LINE_MAX, 'a');
  const size_t over = OB_LINE_MAX + 45;
  // Six lines, one per outcome: too long, a short one with CR LF, the longest allowed with CR LF,
  // one character more than allowed, one with a NUL inside, and a last one without a line end.
  std::string data = std::string(over, 'x') + "\nok\r\n" + longest + "\r\n" + longest + "b\n" +
                     std::string("n\0l", 3) + "\nlast";
  write_file(p, data);
  FileHandle* f = fio_open(p.c_str(), "rbCs");
  ASSERT_NE(f, nullptr);
  char buf[OB_LINE_MAX + 1];
  long start;
  EXPECT_EQ(ob_read_line(f, buf, sizeof buf, &start), OB_READ_TOO_LONG);
  // The start is reported for a refused line too.
  EXPECT_EQ(start, 0);
  EXPECT_EQ(ob_read_line(f, buf, sizeof buf, &start), OB_READ_LINE);
  EXPECT_STREQ(buf, "ok");
  // The refused line was consumed to its end: the next one starts after its characters and the
  // line feed, at over + 1. Had the rest been left behind, it would now be read as a line of its
  // own.
  EXPECT_EQ(start, long(over + 1));
  EXPECT_EQ(ob_read_line(f, buf, sizeof buf, &start), OB_READ_LINE);  // the longest + CR LF still fits
  EXPECT_EQ(std::string(buf), longest);
  EXPECT_EQ(ob_read_line(f, buf, sizeof buf, &start), OB_READ_TOO_LONG);
  // A C string would silently end at the NUL and name another file, so such a line is reported as
  // bad instead of being returned shortened.
  EXPECT_EQ(ob_read_line(f, buf, sizeof buf, &start), OB_READ_BAD);
  EXPECT_EQ(ob_read_line(f, buf, sizeof buf, &start), OB_READ_LINE);  // no line end at the end
  EXPECT_STREQ(buf, "last");
  // "last" has four characters and nothing after it, so it starts four bytes before the end of the
  // data.
  EXPECT_EQ(start, long(data.size() - 4));
  EXPECT_EQ(ob_read_line(f, buf, sizeof buf, &start), OB_READ_EOF);
  fio_close(f);
}

// ------------------------------------------------------------ BSO scan

TEST_F(BsoTest, FlowLinesQueuedWithActionsAndMarks) {
  std::string a = payload("a"), b = payload("b"), c = payload("c"), d = payload("d"), e = payload("e");
  // The name is net and node in four hex digits each: 139c is 5020 and 0064 is 100. The zone comes
  // from the outbound it lies in.
  std::string flow = out + "/139c0064.clo";  // 2:5020/100, crash
  // Five live lines, one finished and one empty. The single CR LF in the middle makes the later
  // offsets wrong if the scanner counts line ends as one byte.
  std::string text = "^" + a + "\n#" + b + "\r\n-" + c + "\n@" + d + "\n" + e + "\n~" + a + "\n\n";
  write_file(flow, text);
  ob_bso_scan();
  ASSERT_EQ(rec_->adds.size(), 5u);
  const uint32_t base = Q_ADD_KEEP_OPEN;  // send_crash on, crash_now off: crash gives no flag
  struct Want {
    std::string name;
    uint32_t flags;
  } want[] = {{a, Q_ADD_DELETE}, {b, Q_ADD_TRUNCATE}, {c, Q_ADD_DELETE}, {d, 0}, {e, 0}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(rec_->adds[i].names, want[i].name);
    EXPECT_TRUE(same(rec_->adds[i].addr, A(2, 5020, 100)));
    // The two destination flags are masked out because they change after the first item; by_queue
    // below checks that part.
    EXPECT_EQ(rec_->adds[i].flags & ~uint32_t(Q_ADD_ADDR | Q_ADD_QUEUE), base | want[i].flags);
    EXPECT_EQ(rec_->adds[i].by_queue, i > 0) << "the queue node is the destination after the first item";
  }
  // Each queued line gets '~' at its own start.
  ASSERT_EQ(rec_->actions.size(), 5u);
  std::vector<uint32_t> starts;
  for (size_t pos = 0, i = 0; i < 5; ++i) {
    starts.push_back(uint32_t(pos));
    // The search goes from line feed to line feed, so a CR counts as part of the line before it
    // and the starts are true file offsets.
    pos = text.find('\n', pos) + 1;
  }
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(rec_->actions[i].kind, QA_WRITE);
    EXPECT_EQ(rec_->actions[i].path, flow);
    EXPECT_EQ(rec_->actions[i].offset, starts[i]);
    EXPECT_EQ(rec_->actions[i].data, "~");
  }
  // One close for the whole flow, although five files were queued from it.
  EXPECT_EQ(rec_->closes, 1);
  // The scan leaves the flow alone: its lines are still to be sent and marked through the actions
  // above.
  EXPECT_TRUE(exists(flow));
  // What the purge works from later: the path, and the size the flow had when it was scanned.
  auto* item = static_cast<ObFlowItem*>(rec_->node_for(A(2, 5020, 100))->outbound_items);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->path, flow);
  EXPECT_EQ(item->size, long(text.size()));
}

TEST_F(BsoTest, FlowWithNothingLiveIsDeletedAtOnce) {
  std::string flow = out + "/139c0064.flo";
  write_file(flow, "~/x/a\n\n~/x/b\r\n");
  ob_bso_scan();
  EXPECT_TRUE(rec_->adds.empty());
  // No file was queued, so no later send could lead to the removal; the scan has to do it itself.
  EXPECT_FALSE(exists(flow));
}

TEST_F(BsoTest, LinesThatCannotBeQueuedKeepTheFlow) {
  // The first two texts also hold a finished line. A line that could not be queued must not count
  // as finished too, or the flow would be deleted with work still in it.
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"missing file", "^" + files + "/missing\n~/x/old\n"},
      {"line too long", std::string(400, 'z') + "\n~/x/old\n"},
      {"NUL in line", std::string("^/x/\0a\n", 7)},
  };
  for (const Case& c : cases) {
    std::string flow = out + "/139c0064.flo";
    write_file(flow, c.text);
    // The recorder lives through all three cases, so the actions are emptied before each scan.
    rec_->actions.clear();
    ob_bso_scan();
    EXPECT_TRUE(exists(flow)) << c.what;
    EXPECT_TRUE(rec_->actions.empty()) << c.what;
    EXPECT_EQ(read_file(flow), c.text) << c.what;
    // Without a flow item the purge has nothing to delete later, and the flow stays for the next
    // scan.
    EXPECT_EQ(rec_->node_for(A(2, 5020, 100))->outbound_items, nullptr) << c.what;
  }
}

TEST_F(BsoTest, FlowLifeCycleMarkThenPurge) {
  std::string a = payload("a"), b = payload("b");
  std::string flow = out + "/139c0064.flo";
  write_file(flow, "^" + a + "\n" + b + "\n");
  ob_bso_scan();
  ASSERT_EQ(rec_->actions.size(), 2u);
  NodeRecord* node = rec_->node_for(A(2, 5020, 100));

  // Only the first file went out: the purge must keep the flow.
  auto mark = [&](const ActionCall& act) {
    // Opened for update, so one byte is overwritten in place. The mark replaces the first
    // character of the line, and the length of the file, which the purge compares, stays as it
    // was.
    FILE* f = std::fopen(act.path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, long(act.offset), SEEK_SET);
    std::fwrite(act.data.data(), 1, act.data.size(), f);
    std::fclose(f);
  };
  // The flow now holds "~" for the first file and a live second line.
  mark(rec_->actions[0]);
  ob_bso_purge_sent_flo(node);
  EXPECT_TRUE(exists(flow));
  // The purge drops the item even when it keeps the file, so the next scan has to record the flow
  // afresh.
  EXPECT_EQ(node->outbound_items, nullptr);

  // The next scan queues only the live line; once it is marked, the purge
  // deletes the flow.
  rec_->adds.clear();
  rec_->actions.clear();
  // The first line now begins with "~" and is skipped, which leaves a single add and a single
  // action for b.
  ob_bso_scan();
  ASSERT_EQ(rec_->adds.size(), 1u);
  EXPECT_EQ(rec_->adds[0].names, b);
  ASSERT_EQ(rec_->actions.size(), 1u);
  mark(rec_->actions[0]);
  ob_bso_purge_sent_flo(node);
  EXPECT_FALSE(exists(flow));
}

TEST_F(BsoTest, PurgeKeepsAFlowThatGrewSinceTheScan) {
  std::string a = payload("a");
  std::string flow = out + "/139c0064.flo";
  // The scan records a size of a.size() + 2, for the "^" and the line feed.
  write_file(flow, "^" + a + "\n");
  ob_bso_scan();
  NodeRecord* node = rec_->node_for(A(2, 5020, 100));
  // Marked as sent, and the other mailer appended a line meanwhile.
  write_file(flow, "~" + a.substr(0) + "\n^" + a + "\n");
  // The flow is now twice as long as recorded, and its new line has not been queued yet. Deleting
  // it would lose that file.
  ob_bso_purge_sent_flo(node);
  EXPECT_TRUE(exists(flow));
  // Same size but a live line: kept too.
  write_file(flow, "^" + a + "\n");
  rec_->adds.clear();
  // Records the flow again, now at its present size, so that only the live line can hold the purge
  // back.
  ob_bso_scan();
  ob_bso_purge_sent_flo(node);
  EXPECT_TRUE(exists(flow));
}

TEST_F(BsoTest, DebugBitKeepsNoFlowList) {
  // With this bit the file is queued as usual but no flow item is put on the node, so a purge has
  // nothing to remove.
  g_cfg.debug_flags = 0x04;
  write_file(out + "/139c0064.flo", payload("a") + "\n");
  ob_bso_scan();
  EXPECT_EQ(rec_->adds.size(), 1u);
  EXPECT_EQ(rec_->node_for(A(2, 5020, 100))->outbound_items, nullptr);
}

TEST_F(BsoTest, PointDirectories) {
  // The directory name gives net 1 and node 2, and the names inside it give the point: 0000000a is
  // point 10.
  std::string pnt = out + "/00010002.pnt";
  mkdir(pnt.c_str(), 0777);
  write_file(pnt + "/0000000a.hlo", payload("p") + "\n");
  mkdir((pnt + "/00000003.pnt").c_str(), 0777);
  // A point directory inside a point directory is not entered, so this file must not be queued.
  write_file(pnt + "/00000003.pnt/00000004.flo", payload("q") + "\n");
  ob_bso_scan();
  // Only "p" arrives; "q" lies one level too deep.
  ASSERT_EQ(rec_->adds.size(), 1u);
  EXPECT_TRUE(same(rec_->adds[0].addr, A(2, 1, 2, 10)));
  EXPECT_EQ(rec_->adds[0].flags & Q_ADD_HOLD, Q_ADD_HOLD);

  // Called on a point directory directly: point mode comes from the
  // working address's net.
  rec_->adds.clear();
  FtnAddr w = A(2, 1, 2);
  ob_bso_scan_dir(pnt.c_str(), &w);
  ASSERT_EQ(rec_->adds.size(), 1u);
  EXPECT_TRUE(same(rec_->adds[0].addr, A(2, 1, 2, 10)));
}

TEST_F(BsoTest, PointDirectoryLoopIsScannedOnce) {
  std::string pnt = out + "/00010002.pnt";
  mkdir(pnt.c_str(), 0777);
  // Two loops: one link leads from the point directory back to the outbound, the other makes the
  // outbound look like a point directory of its own.
  ASSERT_EQ(symlink(out.c_str(), (pnt + "/00000005.pnt").c_str()), 0);
  ASSERT_EQ(symlink(out.c_str(), (out + "/00020002.pnt").c_str()), 0);
  write_file(out + "/00010003.flo", payload("x") + "\n");
  ob_bso_scan();  // must end
  // One add shows that the flow was not queued again through a link.
  EXPECT_EQ(rec_->adds.size(), 1u);
}

TEST_F(BsoTest, PacketsRequestsAndHostileNames) {
  std::string pkt = out + "/139c0064.cut";
  // "ut" makes it a packet and the leading "c" crash mail, which gives no crash flag here because
  // crash_now is off.
  write_file(pkt, "packet");
  write_file(out + "/139c0065.req", "files.lst\n\nnews.zip !pw\n");
  // The names from here on must be ignored: no hex digits, ten digits instead of eight, an unknown
  // flavour letter, and an extension that is neither flow, packet nor request.
  write_file(out + "/notanaddress.flo", payload("n") + "\n");
  write_file(out + "/1234567890.flo", payload("m") + "\n");
  write_file(out + "/139c0066.xlo", payload("z") + "\n");
  write_file(out + "/139c0066.txt", "ignored");
  ob_bso_scan();
  // The request list goes to its node as the request file it is.
  ASSERT_EQ(rec_->adds.size(), 2u);
  // The order in which a directory is read is not fixed, so the packet is looked for in both
  // places.
  size_t p = rec_->adds[0].names == pkt ? 0 : 1;
  EXPECT_EQ(rec_->adds[p].names, pkt);
  EXPECT_EQ(rec_->adds[p].flags, uint32_t(Q_ADD_PACKET | Q_ADD_ADDR | Q_ADD_DELETE));
  EXPECT_EQ(rec_->adds[1 - p].names, out + "/139c0065.req");
  EXPECT_EQ(rec_->adds[1 - p].flags, uint32_t(Q_ADD_ADDR | Q_ADD_DELETE));
  // The list is sent whole as a file; its lines are not turned into separate requests.
  EXPECT_TRUE(rec_->requests.empty());

  // Without foreign requests the list stays where it is.
  g_cfg.foreign_freqs = false;
  rec_->adds.clear();
  ob_bso_scan();
  ASSERT_EQ(rec_->adds.size(), 1u);
  EXPECT_EQ(rec_->adds[0].names, pkt);
}

TEST_F(BsoTest, ZoneAndDomainOutbounds) {
  // The last entry has the name of the outbound itself, so out.003 could be reached both as zone 3
  // and as domain "out". FSXNET differs from the entry before it only in case.
  set_domains({{2, "fidonet"}, {21, "fsxnet"}, {22, "FSXNET"}, {3, "out"}});
  // The suffix is the zone in hex. Of these only .003 is one: xyz has no hex digits, and the other
  // two have the wrong number of digits.
  std::string z3 = out + ".003", bad1 = out + ".xyz", bad2 = out + ".0", bad3 = out + ".12345";
  for (const std::string& d : {z3, bad1, bad2, bad3}) mkdir(d.c_str(), 0777);
  write_file(z3 + "/00010001.flo", payload("z3") + "\n");
  write_file(bad1 + "/00010001.flo", payload("b1") + "\n");
  write_file(bad2 + "/00010001.flo", payload("b2") + "\n");
  write_file(bad3 + "/00010001.flo", payload("b3") + "\n");
  // 015 is hex for 21, the zone of the fsxnet entry.
  std::string fsx = dir.path + "/fsxnet.015";
  mkdir(fsx.c_str(), 0777);
  write_file(fsx + "/00010002.flo", payload("fsx") + "\n");

  ob_bso_scan();
  std::vector<FtnAddr> got = added_addrs();
  // out.003 once (as a zone outbound, not again as domain "out"), fsxnet
  // once (the repeated name is skipped), the bad names not at all.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(same(got[0], A(3, 1, 1)));
  // Domain 2 is the position of "fsxnet" in the table; the repeated FSXNET at position 3 must not
  // win.
  EXPECT_TRUE(same(got[1], A(0x15, 1, 2, 0, 2)));

  rec_->adds.clear();
  // This type does not look at directories named after domains, so only the zone outbound beside
  // the main one remains.
  set_type(MAILER_BSO_NODOMAIN);
  ob_bso_scan();
  ASSERT_EQ(rec_->adds.size(), 1u);
  EXPECT_TRUE(same(rec_->adds[0].addr, A(3, 1, 1)));
}

TEST_F(BsoTest, TypeFiveUsesTheSecondDirectory) {
  set_type(MAILER_FILEBOX);
  write_file(out + "/00010001.flo", payload("a") + "\n");
  ob_bso_scan();
  EXPECT_TRUE(rec_->adds.empty());
  std::snprintf(g_cfg.mailer_dir2, sizeof g_cfg.mailer_dir2, "%s/", out.c_str());
  // The first directory is emptied as well, so the file can only have been found through the
  // second one.
  g_cfg.mailer_dir[0] = 0;
  ob_bso_scan();
  EXPECT_EQ(rec_->adds.size(), 1u);
}

TEST_F(BsoTest, ZoneDirectoryLayout) {
  set_type(MAILER_ZONEDIR);
  set_domains({{5, "testnet"}});
  // Leading zeros are accepted after "zone", while a name without a number is no zone directory.
  std::string z5 = out + "/zone5", z7 = out + "/zone007", bad = out + "/zonex";
  for (const std::string& d : {z5, z7, bad}) mkdir(d.c_str(), 0777);
  write_file(z5 + "/00010002.out", "^" + payload("a") + "\n");  // a flow list in this layout
  write_file(z7 + "/00010003.flo", payload("b") + "\n");
  write_file(bad + "/00010003.flo", payload("c") + "\n");
  write_file(out + "/00010004.flo", payload("d") + "\n");  // the base holds nothing of this type
  ob_zonedir_scan();
  std::vector<FtnAddr> got = added_addrs();
  ASSERT_EQ(got.size(), 2u);
  // The two directories may be read in either order, so the flags are looked up by file name.
  std::map<std::string, uint32_t> by;
  for (const auto& c : rec_->adds) by[c.names] = c.flags;
  EXPECT_EQ(by[files + "/a"] & Q_ADD_DELETE, Q_ADD_DELETE);
  bool saw5 = false, saw7 = false;
  for (const FtnAddr& a : got) {
    // Zone 5 is in the domain table and gets domain 1; zone 7 is not and keeps 0.
    saw5 |= same(a, A(5, 1, 2, 0, 1));
    saw7 |= same(a, A(7, 1, 3));
  }
  EXPECT_TRUE(saw5);
  EXPECT_TRUE(saw7);
}

// ------------------------------------------------------------ "?-*.*" lists

TEST_F(BsoTest, QueueFileLists) {
  set_type(MAILER_QFILE);
  std::string a = payload("a"), b = payload("b");
  // 2:5020/100 in base 36: zone 002, net 3vg, node 2s.
  std::string list = out + "/q-0023vg.2s";
  // The letter is the flavour, then T sends a file and F requests one; the file may be followed by
  // the name to send it under and by K, which shows up as Q_ADD_DELETE. The last three lines must
  // give no action: no file name, an unknown flavour, a file that does not exist.
  std::string text = "c T " + a + " sent.as K\n" + "n T " + b + "\n" + "h F files.lst !pw\n" + "c T\n" +
                     "x T " + a + "\n" + "n T " + files + "/missing\n";
  write_file(list, text);
  write_file(out + "/c-0023vg.2s", "single");
  // A point of our own node: "a" is 10 in base 36, which makes it 2:5020/1.10.
  write_file(out + "/x-point.a", "for the point");
  write_file(out + "/n-0023vg.2t", "ARC bundle");
  write_file(out + "/q-bad.txt", "d T " + a + "\n");

  g_cfg.send_crash = false;  // crash turns into hold
  ob_qfile_scan();
  // The alias is part of the key because the same file may be named by more than one line of the
  // list.
  std::map<std::string, AddCall> by;
  for (const auto& c : rec_->adds) by[c.names + "|" + c.alias] = c;
  ASSERT_TRUE(by.count(a + "|sent.as"));
  EXPECT_EQ(by[a + "|sent.as"].flags, uint32_t(Q_ADD_DELETE | Q_ADD_HOLD | Q_ADD_KEEP_OPEN | Q_ADD_ADDR));
  EXPECT_TRUE(same(by[a + "|sent.as"].addr, A(2, 5020, 100)));
  ASSERT_TRUE(by.count(b + "|"));
  EXPECT_EQ(by[b + "|"].flags & ~uint32_t(Q_ADD_ADDR | Q_ADD_QUEUE), Q_ADD_KEEP_OPEN);
  ASSERT_TRUE(by.count(out + "/c-0023vg.2s|"));
  // Held although the letter is "c", because send_crash is off. The file does not begin with ARC,
  // so it goes as a packet.
  EXPECT_EQ(by[out + "/c-0023vg.2s|"].flags, uint32_t(Q_ADD_HOLD | Q_ADD_ADDR | Q_ADD_DELETE | Q_ADD_PACKET));
  ASSERT_TRUE(by.count(out + "/n-0023vg.2t|"));
  EXPECT_EQ(by[out + "/n-0023vg.2t|"].flags, uint32_t(Q_ADD_ADDR | Q_ADD_DELETE | Q_ADD_ARCMAIL));
  EXPECT_TRUE(same(by[out + "/n-0023vg.2t|"].addr, A(2, 5020, 101)));
  ASSERT_TRUE(by.count(out + "/x-point.a|"));
  EXPECT_TRUE(same(by[out + "/x-point.a|"].addr, A(2, 5020, 1, 10)));
  EXPECT_FALSE(by.count(out + "/q-bad.txt|"));
  ASSERT_EQ(rec_->requests.size(), 1u);
  EXPECT_EQ(rec_->requests[0].text, "files.lst !pw");

  // Lines that were queued are blanked after sending, whole; the list stays.
  std::vector<std::string> lines;
  std::vector<uint32_t> starts;
  for (size_t pos = 0; pos < text.size();) {
    size_t e = text.find('\n', pos);
    lines.push_back(text.substr(pos, e - pos));
    // Offsets count from the start of the list, one for each line, in the same order as the lines.
    starts.push_back(uint32_t(pos));
    pos = e + 1;
  }
  ASSERT_EQ(rec_->actions.size(), 3u);
  // The first three lines were accepted, so action i belongs to line i. The blanks are as many as
  // the characters of the line and leave its line feed in place, so the offsets held for the other
  // lines stay right.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rec_->actions[i].kind, QA_WRITE | QA_CLOSE_HELD);
    EXPECT_EQ(rec_->actions[i].offset, starts[i]);
    EXPECT_EQ(rec_->actions[i].data, std::string(lines[i].size(), ' '));
  }
  // The scan itself changes nothing in the list; blanking is left to the actions.
  EXPECT_EQ(read_file(list), text);
}

// ------------------------------------------------------------ dotted names

TEST_F(BsoTest, DottedLayoutQueuesEachFileOnce) {
  set_type(MAILER_DOTTED);
  set_domains({{2, "fidonet"}});
  std::string a = payload("a"), b = payload("b");
  write_file(out + "/A.2.5020.100.0", "bundle");
  write_file(out + "/P.2.5020.100.0.fidonet", "packet");
  // In this layout "~" does not mean finished: the line is live and asks for its file to be
  // truncated after sending.
  write_file(out + "/C.2.5020.100.0", "~" + a + "\n^" + b + "\n\n");
  write_file(out + "/P.2.5020.100.05", "packet of a point");
  // The name begins like that of node 100. A scanner that compared only the beginning would give
  // this packet to the wrong node or queue it twice.
  write_file(out + "/P.2.5020.1000.0", "packet of a neighbour");
  write_file(out + "/N.2.5020.100.0.", "");
  write_file(out + "/Z.2.5020.100.0", "unknown letter");
  write_file(out + "/P.2.5020.x.0", "not an address");
  ob_dotted_scan();
  std::map<std::string, AddCall> by;
  for (const auto& c : rec_->adds) {
    // The recorder keeps each call, so a file offered twice is seen here before the map would hide
    // it.
    EXPECT_FALSE(by.count(c.names)) << c.names << " queued twice";
    by[c.names] = c;
  }
  // Four files by their own names and the two named in the C list. The empty list, the unknown
  // letter and the name without a valid address add nothing.
  EXPECT_EQ(by.size(), 6u);
  EXPECT_EQ(by[out + "/A.2.5020.100.0"].flags, uint32_t(Q_ADD_ARCMAIL | Q_ADD_DELETE | Q_ADD_ADDR));
  EXPECT_TRUE(same(by[out + "/P.2.5020.100.0.fidonet"].addr, A(2, 5020, 100, 0, 1)));
  EXPECT_TRUE(same(by[out + "/P.2.5020.100.05"].addr, A(2, 5020, 100, 5)));
  EXPECT_TRUE(same(by[out + "/P.2.5020.1000.0"].addr, A(2, 5020, 1000)));
  EXPECT_EQ(by[a].flags & Q_ADD_TRUNCATE, Q_ADD_TRUNCATE);
  EXPECT_EQ(by[b].flags & Q_ADD_DELETE, Q_ADD_DELETE);
  // The C list is removed as a whole after sending, with one action, where a BSO flow is marked
  // line by line.
  ASSERT_EQ(rec_->actions.size(), 1u);
  EXPECT_EQ(rec_->actions[0].kind, QA_DELETE | QA_CLOSE_HELD);
  EXPECT_EQ(rec_->actions[0].path, out + "/C.2.5020.100.0");
}

// ------------------------------------------------------------ file boxes

TEST_F(BsoTest, FileBoxNames) {
  set_type(MAILER_FILEBOX);
  // 2:5020/100.1 in base 32: zone 02, net 4ss, node 034, point 01.
  for (const char* n : {"024ss034.01", "024ss034.02h", "box.2.5020.100.0", "box.2.5020.101.0h", ".hidden",
                        "plain", "024ss034.0", "a.b.c.d.e"})
    mkdir((out + "/" + n).c_str(), 0777);
  // Its name would be a valid box, so only the test for a directory keeps it out.
  write_file(out + "/024ss034.03", "a file, not a box");
  ob_filebox_scan();
  std::map<std::string, AddCall> by;
  for (const auto& c : rec_->adds) by[c.names] = c;
  // Two short names and two dotted ones; a trailing "h" makes a box held.
  ASSERT_EQ(by.size(), 4u);
  EXPECT_TRUE(same(by[out + "/024ss034.01/*"].addr, A(2, 5020, 100, 1)));
  // A box that is not held is sent directly, without routing; a held one gets Q_ADD_HOLD in place
  // of that flag.
  EXPECT_EQ(by[out + "/024ss034.01/*"].flags, uint32_t(Q_ADD_NO_ROUTE | Q_ADD_ADDR | Q_ADD_DELETE));
  EXPECT_EQ(by[out + "/024ss034.02h/*"].flags, uint32_t(Q_ADD_HOLD | Q_ADD_ADDR | Q_ADD_DELETE));
  EXPECT_TRUE(same(by[out + "/box.2.5020.100.0/*"].addr, A(2, 5020, 100)));
  EXPECT_EQ(by[out + "/box.2.5020.101.0h/*"].flags, uint32_t(Q_ADD_HOLD | Q_ADD_ADDR | Q_ADD_DELETE));
  g_cfg.send_hold = true;
  rec_->adds.clear();
  ob_filebox_scan();
  // With send_hold on, the trailing "h" no longer holds anything back.
  for (const auto& c : rec_->adds) EXPECT_EQ(c.flags & Q_ADD_HOLD, 0u) << c.names;
}

// The names binkd gives its boxes: short base-32 ones, long decimal ones
// and The Brake!'s, each resolving to the node binkd serves from it.
TEST_F(BsoTest, FileBoxNamesOfTheOtherMailer) {
  set_type(MAILER_FILEBOX);
  set_domains({{2, "fidonet"}});
  // The short names are base 32 in either case: 02 is the zone, 0V7 is 31 * 32 + 7 = 999, 002 is
  // the node, and the two digits after the dot are the point. W would be 32 and is no digit. A
  // decimal part such as 70000 does not fit into 16 bits.
  struct Case {
    const char* name;
    bool taken;
    FtnAddr addr;
    bool held;
  } cases[] = {
      {"020V7002.00", true, A(2, 999, 2, 0, 1), false},
      {"020v7002.01", true, A(2, 999, 2, 1, 1), false},
      {"020V7002.00H", true, A(2, 999, 2, 0, 1), true},
      {"020v7002.02h", true, A(2, 999, 2, 2, 1), true},
      {"2.999.2.0", true, A(2, 999, 2, 0, 1), false},
      {"2.999.2.3.h", true, A(2, 999, 2, 3, 1), true},
      {"fidonet.2.999.2.0.normal", true, A(2, 999, 2, 0, 1), false},
      {"fidonet.2.999.2.4.hold", true, A(2, 999, 2, 4, 1), true},
      {"fidonet.2.999.2.5.Crash", true, A(2, 999, 2, 5, 1), false},
      // Every part whole and in range, or the name is no box.
      {"020V7002.00X", false, {}, false},
      {"020W7002.03", false, {}, false},
      {"020V700.04", false, {}, false},
      {"020V7002.0", false, {}, false},
      {"2.999.x.0", false, {}, false},
      {"2.999..0", false, {}, false},
      {"2.999.2.70000", false, {}, false},
      {"2.999.2.0.x", false, {}, false},
      {"fidonet.2.999.2.0.sometimes", false, {}, false},
      {".2.999.2.0.hold", false, {}, false},
  };
  // All boxes lie in one outbound and are scanned together, so a refused name must not stop the
  // scan from reaching the others.
  for (const Case& c : cases) mkdir((out + "/" + c.name).c_str(), 0777);
  ob_filebox_scan();
  std::map<std::string, AddCall> by;
  for (const auto& a : rec_->adds) by[a.names] = a;
  for (const Case& c : cases) {
    std::string key = out + "/" + c.name + "/*";
    // Checked in both directions: a good name must be queued and a bad one must not. Stopping here
    // also keeps the lookup below from creating an empty entry.
    ASSERT_EQ(by.count(key), c.taken ? 1u : 0u) << c.name;
    if (!c.taken) continue;
    const AddCall& a = by[key];
    EXPECT_TRUE(same(a.addr, c.addr)) << c.name << " gave " << a.addr.zone << ":" << a.addr.net << "/" << a.addr.node
                                      << "." << a.addr.point << "@" << a.addr.domain;
    EXPECT_EQ((a.flags & Q_ADD_HOLD) != 0, c.held) << c.name;
  }
}

TEST_F(BsoTest, HexNamesAreExactAndOfEitherCase) {
  // Both the digits and the extension may be in upper case. The number of digits must be exactly
  // eight: seven, nine, a "g", or one more character after the digits make the name invalid.
  struct Case {
    const char* name;
    bool taken;
    FtnAddr addr;
  } cases[] = {
      {"139c0064.flo", true, A(2, 5020, 100)},
      {"139C0065.flo", true, A(2, 5020, 101)},
      {"139c0066.FLO", true, A(2, 5020, 102)},
      {"39c0067.flo", false, {}},
      {"0139c0068.flo", false, {}},
      {"139c006g.flo", false, {}},
      {"139c0069x.flo", false, {}},
  };
  // Each flow names a file called like itself, so the queued path tells which flow was read.
  for (const Case& c : cases) write_file(out + "/" + c.name, payload(c.name) + "\n");
  ob_bso_scan();
  std::map<std::string, AddCall> by;
  for (const auto& a : rec_->adds) by[a.names] = a;
  for (const Case& c : cases) {
    std::string key = files + "/" + c.name;
    ASSERT_EQ(by.count(key), c.taken ? 1u : 0u) << c.name;
    if (c.taken) {
      EXPECT_TRUE(same(by[key].addr, c.addr)) << c.name;
    }
  }
}

// ------------------------------------------------------------ marks

TEST_F(BsoTest, LineIsMarkedOnlyWhileItIsStillThere) {
  std::string a = payload("a"), b = payload("b");
  const std::string first = "^" + a + "\n", second = "#" + b + "\n";
  // The offset of the second line, as the scan would have stored it for the mark.
  const uint32_t at_b = uint32_t(first.size());
  // The flow belongs to another program too and may have changed since the scan. The mark is
  // written only if the offset is the start of a line and that line still names exactly the queued
  // path; otherwise the file must stay byte for byte as it is.
  struct Case {
    const char* what;
    std::string text;       // the flow file when the mark is due
    uint32_t offset;
    std::string expected;   // the path that was queued from that line
    bool marked;
  } cases[] = {
      {"unchanged", first + second, at_b, b, true},
      {"first line", first + second, 0, a, true},
      {"CR LF line ends", "^" + a + "\r\n#" + b + "\r\n", uint32_t(a.size() + 3), b, true},
      {"no line end at the end", first + "#" + b, at_b, b, true},
      {"rewritten by its owner", first + "^" + files + "/other\n", at_b, b, false},
      {"lines moved", "\n" + first + second, at_b, b, false},
      {"offset inside a line", first + second, at_b + 1, b, false},
      {"already marked", first + "~" + b.substr(0) + "\n", at_b, b, false},
      {"cut short", first, at_b, b, false},
      {"a prefix of the path", first + "#" + b + "x\n", at_b, b, false},
  };
  std::string flow = out + "/139c0064.flo";
  for (const Case& c : cases) {
    write_file(flow, c.text);
    EXPECT_EQ(ob_bso_mark_line(flow.c_str(), c.offset, c.expected.c_str()), c.marked) << c.what;
    std::string want = c.text;
    // One byte is the only difference allowed, so the prefix is replaced and nothing is inserted.
    if (c.marked) want[c.offset] = '~';
    EXPECT_EQ(read_file(flow), want) << c.what;
  }
  // A wildcard line covers each file it queued; a missing flow marks nothing.
  write_file(flow, "^" + files + "/*\n");
  // The line holds a pattern, so the file is accepted when it matches instead of having to be
  // equal.
  EXPECT_TRUE(ob_bso_mark_line(flow.c_str(), 0, a.c_str()));
  EXPECT_EQ(read_file(flow), "~" + files + "/*\n");
  // Neither zero nor a likely error number, so the check below shows that the function wrote the
  // result itself.
  int err = -1;
  EXPECT_FALSE(ob_bso_mark_line((out + "/missing.flo").c_str(), 0, a.c_str(), &err));
  EXPECT_EQ(err, 0) << "a flow file removed by its owner is a change, not a fault";
  // The attempt must not have created the flow file it was looking for.
  EXPECT_FALSE(exists(out + "/missing.flo"));
  // A changed line is no fault either; a flow that cannot be opened for
  // writing is, with its reason.
  write_file(flow, first + "^" + files + "/other\n");
  EXPECT_FALSE(ob_bso_mark_line(flow.c_str(), at_b, b.c_str(), &err));
  EXPECT_EQ(err, 0);
  std::string dir_flow = out + "/139c0065.flo";
  // A directory under the flow's name cannot be opened for writing even by root, whom permission
  // bits would not stop.
  ASSERT_EQ(::mkdir(dir_flow.c_str(), 0755), 0);
  EXPECT_FALSE(ob_bso_mark_line(dir_flow.c_str(), 0, a.c_str(), &err));
  EXPECT_NE(err, 0);
}

// ------------------------------------------------------------ writers

TEST_F(BsoTest, FlowPathsOfTheWriter) {
  // Zones other than the main one get a hex suffix of at least three digits: 3 gives .003, 21
  // gives 015 and 4096 gives .1000. A point's flow goes into a .pnt directory named after its
  // node, with the point number as eight hex digits.
  struct Case {
    unsigned type;
    FtnAddr dest;
    bool domains;
    std::string want;
  } cases[] = {
      // The main zone (that of the first own address) is the outbound itself.
      {MAILER_BSO, A(2, 5020, 100), false, out + "/139c0064.flo"},
      {MAILER_BSO, A(2, 5020, 100, 7), false, out + "/139c0064.pnt/00000007.flo"},
      {MAILER_BSO, A(2, 5020, 100), true, out + "/139c0064.flo"},
      {MAILER_BSO, A(3, 1, 2), false, out + ".003/00010002.flo"},
      {MAILER_BSO, A(3, 1, 2, 1), false, out + ".003/00010002.pnt/00000001.flo"},
      {MAILER_BSO_NODOMAIN, A(2, 1, 2), false, out + "/00010002.flo"},
      {MAILER_BSO, A(21, 1, 2), true, dir.path + "/fsxnet.015/00010002.flo"},
      {MAILER_BSO_NODOMAIN, A(4096, 1, 2), false, out + ".1000/00010002.flo"},
      {MAILER_ZONEDIR, A(2, 5020, 100), false, out + "/zone2/139c0064.flo"},
  };
  for (const Case& c : cases) {
    set_type(c.type);
    // The table is set in both branches, because the one from the case before would otherwise
    // still apply.
    if (c.domains)
      set_domains({{21, "fsxnet"}});
    else
      set_domains({});
    EXPECT_EQ(ob_bso_flow_path(c.dest), c.want);
  }
}

TEST_F(BsoTest, AttachAppendsAndIsReadBack) {
  std::string a = payload("a"), b = payload("b");
  FtnAddr dest = A(2, 5020, 100, 7);
  // The path lies in 139c0064.pnt, which the fixture does not create; the first attach works only
  // if the writer side makes that directory.
  std::string flow = ob_bso_flow_path(dest);
  ASSERT_EQ(ob_bso_attach(a.c_str(), dest), 1);
  // Someone else's last line without a line end must not swallow ours.
  FILE* f = std::fopen(flow.c_str(), "ab");
  std::fputs("#/x/theirs", f);
  std::fclose(f);
  ASSERT_EQ(ob_bso_attach(b.c_str(), dest), 1);
  // The line feed after "theirs" was added by the second attach before its own line. Without it
  // the two names would have run together into one.
  EXPECT_EQ(read_file(flow), "^" + a + "\n#/x/theirs\n^" + b + "\n");

  // Written in the outbound itself: read back from there.
  ob_bso_scan();
  std::vector<std::string> names;
  for (const auto& c : rec_->adds) {
    names.push_back(c.names);
    EXPECT_TRUE(same(c.addr, dest));
  }
  // "/x/theirs" does not exist but is counted, since fake_add records a call before it refuses the
  // file.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], a);
  EXPECT_EQ(rec_->adds[0].flags & Q_ADD_DELETE, Q_ADD_DELETE);

  // No outbound configured: nothing written anywhere.
  g_cfg.mailer_dir[0] = 0;
  // The return value is the number the caller tests: 1 above for a written line, 0 here.
  EXPECT_EQ(ob_bso_attach(a.c_str(), dest), 0);
}

TEST_F(BsoTest, DottedAttachIsReadBack) {
  set_type(MAILER_DOTTED);
  set_domains({{2, "fidonet"}});
  std::string a = payload("a");
  // Domain 0 gives a name that ends in a dot, domain 1 one that ends in the name from the table.
  // The two destinations therefore write to separate lists.
  ASSERT_EQ(ob_dotted_attach(a.c_str(), A(2, 5020, 100)), 1);
  ASSERT_EQ(ob_dotted_attach(a.c_str(), A(2, 5020, 100, 0, 1)), 1);
  EXPECT_EQ(read_file(out + "/N.2.5020.100.0."), "^" + a + "\n");
  EXPECT_EQ(read_file(out + "/N.2.5020.100.0.fidonet"), "^" + a + "\n");
  ob_dotted_scan();
  // Both lists name the same file, and each must be read back for its own address.
  ASSERT_EQ(rec_->adds.size(), 2u);
  for (const auto& c : rec_->adds) EXPECT_EQ(c.flags & Q_ADD_DELETE, Q_ADD_DELETE);
  EXPECT_EQ(ob_qfile_attach(a.c_str(), A(2, 5020, 100)), 1);
}

}  // namespace

// ------------------------------------------------------------ real peers

namespace {

bool have_program(const char* path) { return access(path, X_OK) == 0; }

// The status comes back as system() gives it, not as an exit code, so callers only compare it with
// 0.
int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// Applies the post-send actions as the session engine would once every
// file was sent.
void apply_actions(const std::vector<ActionCall>& actions) {
  for (const ActionCall& act : actions) {
    // Takes plain writes only: an action combined with another bit, such as QA_WRITE |
    // QA_CLOSE_HELD, is passed over.
    if (act.kind != QA_WRITE) continue;
    FILE* f = std::fopen(act.path.c_str(), "r+b");
    if (!f) continue;
    std::fseek(f, long(act.offset), SEEK_SET);
    std::fwrite(act.data.data(), 1, act.data.size(), f);
    std::fclose(f);
  }
}

}  // namespace

// The tosser writes a BSO outbound (a direct packet and a flow file with a
// file attach); our scanner queues exactly those, and after the marks the
// purge leaves the tosser's outbound empty of what was sent.
TEST_F(BsoTest, PeerTosserOutboundIsQueued) {
  // Needs real programs on the machine and is skipped without them, so a pass elsewhere says
  // nothing about the tosser.
  if (!have_program("/usr/bin/crashmail") || !have_program("/usr/bin/crashwrite"))
    GTEST_SKIP() << "crashmail is not installed";
  std::string t = dir.path, in = t + "/in", tmp = t + "/tmp", pkt = t + "/pkt";
  for (const std::string& d : {in, tmp, pkt}) mkdir(d.c_str(), 0777);
  write_file(t + "/text.txt", "hello\n");
  // The stream is a temporary and is closed at the end of the statement, so the settings are
  // completely on disk before the tosser reads them.
  std::ofstream(t + "/cm.prefs")
      << "SYSOP \"Test\"\nLOGFILE \"" << t << "/cm.log\"\nLOGLEVEL 6\nDUPEFILE \"" << t
      << "/dupes\" 200\nDUPEMODE IGNORE\nDEFAULTZONE 2\nINBOUND \"" << in << "\"\nOUTBOUND \"" << out
      << "\"\nTEMPDIR \"" << tmp << "\"\nCREATEPKTDIR \"" << tmp << "\"\nPACKETDIR \"" << pkt << "\"\nSTATSFILE \""
      << t << "/stats\"\nAKA 2:200/1.0\nDOMAIN \"fidonet\"\nNODE 2:200/100.0 \"\" \"\"\n"
      << "ROUTE \"2:200/100.0\" \"2:200/100.0\" 2:200/1.0\nFILEATTACH \"2:*/*.*\"\n";
  std::string attached = in + "/file.bin";
  ASSERT_EQ(run("cd " + t + " && timeout 30 crashwrite DIR " + in +
                " FROMNAME Test FROMADDR 2:200/1 TONAME Sysop TOADDR 2:200/100 SUBJECT " + t +
                "/file.bin TEXT " + t + "/text.txt FILEATTACH PKTFROMADDR 2:200/1 PKTTOADDR 2:200/1 >/dev/null"),
            0);
  ASSERT_EQ(run("cd " + t + " && timeout 30 crashmail TOSS SETTINGS " + t + "/cm.prefs >/dev/null"), 0);
  // 00c8 is net 200 and 0064 is node 100. The "d" in both extensions is the direct flavour, which
  // is why Q_ADD_NO_ROUTE is expected below.
  std::string flow = out + "/00c80064.dlo", packet = out + "/00c80064.dut";
  ASSERT_TRUE(exists(flow)) << read_file(t + "/cm.log");
  ASSERT_TRUE(exists(packet));
  // Written only after the toss but before the scan, because fake_add refuses a file that is not
  // there.
  write_file(attached, "payload\n");  // the file the attach names

  ob_bso_scan();
  ASSERT_EQ(rec_->adds.size(), 2u);
  std::map<std::string, AddCall> by;
  for (const auto& c : rec_->adds) by[c.names] = c;
  ASSERT_TRUE(by.count(attached)) << read_file(flow);
  ASSERT_TRUE(by.count(packet));
  EXPECT_TRUE(same(by[attached].addr, A(2, 200, 100)));
  EXPECT_EQ(by[attached].flags, uint32_t(Q_ADD_DELETE | Q_ADD_NO_ROUTE | Q_ADD_KEEP_OPEN | Q_ADD_ADDR));
  EXPECT_EQ(by[packet].flags, uint32_t(Q_ADD_NO_ROUTE | Q_ADD_PACKET | Q_ADD_DELETE | Q_ADD_ADDR));
  ASSERT_EQ(rec_->actions.size(), 1u);
  EXPECT_EQ(rec_->actions[0].path, flow);
  // The attach is the first line of the flow, so its mark goes to the first byte.
  EXPECT_EQ(rec_->actions[0].offset, 0u);

  // Sent: the line is marked, the packet and the file go (the queue's own
  // work, done by hand here), and the purge removes the finished flow.
  apply_actions(rec_->actions);
  std::remove(packet.c_str());
  std::remove(attached.c_str());
  // All lines are marked and the size is unchanged, so the purge may delete the flow. Before the
  // marks it would have kept it.
  ob_bso_purge_sent_flo(rec_->node_for(A(2, 200, 100)));
  EXPECT_FALSE(exists(flow));
  // A second opinion from the tosser's own tools, where present: its listing must no longer show
  // the node.
  if (have_program("/usr/bin/crashlistout")) {
    ASSERT_EQ(run("cd " + t + " && timeout 30 crashlistout " + out + " > " + t + "/list.txt 2>&1"), 0);
    EXPECT_EQ(read_file(t + "/list.txt").find("00c80064"), std::string::npos) << read_file(t + "/list.txt");
  }
}

// A flow file we write is sent by a binkp mailer reading our outbound.
TEST_F(BsoTest, PeerMailerSendsWhatWeAttach) {
  if (!have_program("/usr/sbin/binkd")) GTEST_SKIP() << "binkd is not installed";
  std::string t = dir.path;
  for (const char* d : {"/a", "/a/in", "/a/inu", "/a/tmp", "/b", "/b/in", "/b/inu", "/b/tmp", "/b/out"})
    mkdir((t + d).c_str(), 0777);
  // Taken from the process id so that test runs side by side seldom meet: the result lies between
  // 20000 and 39999. The second mailer uses the next port up.
  int port = 20000 + int(getpid() % 20000);
  // Writes the settings of one side. Each has its own inbound, temporary, log and pid files, so
  // the two processes share nothing but the connection.
  auto conf = [&](const std::string& who, const std::string& self, const std::string& outbound, int zone,
                  const std::string& peer, const std::string& peer_host) {
    std::ofstream(t + "/" + who + "/binkd.conf")
        << "domain fidonet " << outbound << " " << zone << "\naddress " << self << "\nsysname \"" << who
        << "\"\nsysop \"t\"\nlocation \"loopback\"\nnodeinfo 115200,TCP,BINKP\niport "
        << (who == "b" ? port : port + 1) << "\ninbound " << t << "/" << who << "/in\ninbound-nonsecure " << t << "/"
        << who << "/inu\ntemp-inbound " << t << "/" << who << "/tmp\nlog " << t << "/" << who
        << "/binkd.log\nloglevel 7\nconlog 0\npid-file " << t << "/" << who << "/binkd.pid\nnode " << peer << " "
        << peer_host << " - -\n";
  };
  // Our side's mailer has the main zone as its default zone: that zone's
  // flow files are in the outbound itself, where we write them.
  conf("a", "2:5020/200@fidonet", out, main_aka().zone, "2:5020/100@fidonet", "127.0.0.1:" + std::to_string(port));
  conf("b", "2:5020/100@fidonet", t + "/b/out", 2, "2:5020/200@fidonet", "-");

  std::string file = payload("hello.txt");
  FtnAddr dest = A(2, 5020, 100);
  ASSERT_EQ(ob_bso_attach(file.c_str(), dest), 1);
  ASSERT_TRUE(exists(out + "/139c0064.flo"));

  // The listener runs in the background and outlives this command, so its process id is saved to
  // stop it later.
  ASSERT_EQ(run("cd " + t + " && (binkd -s " + t + "/b/binkd.conf >/dev/null 2>&1 & echo $! > " + t + "/b/run.pid)"),
            0);
  // Wait for the listener, then call once.
  std::string blog = t + "/b/binkd.log";
  // Looks at the log up to 50 times, a tenth of a second apart, so about 5 seconds at most. If
  // neither word appears the test goes on, and the call below shows the failure.
  for (int i = 0; i < 50 && read_file(blog).find("servmgr") == std::string::npos &&
                  read_file(blog).find("BEGIN") == std::string::npos;
       ++i)
    usleep(100 * 1000);
  int rc = run("cd " + t + " && timeout 60 binkd -p -P 2:5020/100@fidonet " + t + "/a/binkd.conf >/dev/null 2>&1");
  std::string pid = read_file(t + "/b/run.pid");
  // Stopped before the results are checked, so that a failed check does not leave the listener
  // running. atoi drops the line feed after the number.
  if (!pid.empty()) run("kill " + std::to_string(std::atoi(pid.c_str())) + " 2>/dev/null");
  // Gives the receiving side a moment to finish its files and its log.
  usleep(200 * 1000);
  EXPECT_EQ(rc, 0) << read_file(t + "/a/binkd.log");
  // Which inbound is used depends on how the receiver rates the session, so the file may be in
  // either.
  bool got = exists(t + "/b/inu/hello.txt") || exists(t + "/b/in/hello.txt");
  EXPECT_TRUE(got) << read_file(t + "/a/binkd.log") << read_file(blog);
  EXPECT_FALSE(exists(file)) << "'^' asks the mailer to delete the file after sending";
}
