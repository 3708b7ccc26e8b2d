#include "fido/q_pack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "fido/q_add.h"
#include "fido/q_scan.h"
#include "fido/q_sess.h"
#include "tests/support/scratch.h"

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void write_file(const std::string& path, size_t size, char fill = 'x') {
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o << std::string(size, fill);
}

// Eight lower-case hex digits, a dot and the extension.
bool hex_name(const std::string& s, const char* ext) {
  if (s.size() != 9 + std::strlen(ext) || s[8] != '.' || s.substr(9) != ext) return false;
  for (int i = 0; i < 8; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i])) && !(s[i] >= 'a' && s[i] <= 'f')) return false;
  return true;
}

time_t g_fake_now = 0;
time_t fake_clock() { return g_fake_now; }

// A local time on a given weekday (0 Sunday) in the test's time zone.
time_t on_weekday(int wday) {
  std::tm tm{};
  tm.tm_year = 126;
  tm.tm_mon = 0;
  tm.tm_mday = 4 + wday;  // 4 January 2026 is a Sunday
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

TEST(QPackName, PacketNamesAreUniqueHex) {
  NodeRecord n{};
  std::string a = q_packet_name(&n);
  std::string b = q_packet_name(&n);
  EXPECT_TRUE(hex_name(a, "pkt")) << a;
  EXPECT_TRUE(hex_name(b, "pkt")) << b;
  EXPECT_NE(a, b);
  n.packet_format = 3;
  EXPECT_TRUE(hex_name(q_packet_name(&n), "p2k"));
}

TEST(QPackName, ArcmailNameFromAddressDifference) {
  struct Case {
    const char* ours;
    const char* theirs;
    int wday;
    char seq;
    const char* want;
  } cases[] = {
      {"2:5020/1", "2:5020/1", 0, '0', "00000000.SU0"},
      {"2:5019/1", "2:5020/1", 1, '1', "FFFF0000.MO1"},
      {"2:5020/10", "2:5000/3", 6, 'Z', "00140007.SAZ"},
      {"1:1/1", "1:2/2", 3, 'A', "FFFFFFFF.WEA"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(q_arcmail_name_for(addr_parse(c.ours), addr_parse(c.theirs), c.wday, c.seq), c.want);
}

TEST(QPackName, BundleSequenceRunsThroughBase36AndRestartsOnANewDay) {
  FtnAddr own = addr_parse("2:5020/1");
  g_cfg = GeneralConfig{};
  g_cfg.akas = &own;
  g_cfg.aka_count = 1;
  FtnAddr theirs = addr_parse("2:5020/2");
  NodeRecord n{};
  n.akas = &theirs;
  n.aka_count = 1;
  g_q_pack_clock = fake_clock;
  g_fake_now = on_weekday(2);
  std::string seq;
  for (int i = 0; i < 37; ++i) {
    std::string name = q_arcmail_name(&n);
    ASSERT_EQ(name.substr(0, 11), "0000FFFF.TU");
    seq += name.back();
  }
  EXPECT_EQ(seq, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ0");
  EXPECT_TRUE(n.state & NODE_CHANGED);
  g_fake_now = on_weekday(3);
  EXPECT_EQ(q_arcmail_name(&n), "0000FFFF.WE0");
  // Packets and bundles get names; other files keep theirs.
  QueueFile f;
  f.flags = QF_ARCMAIL;
  q_bundle_name(&f, &n);
  EXPECT_EQ(f.name, "0000FFFF.WE1");
  QueueFile plain;
  plain.name = "keep.txt";
  plain.has_name = true;
  q_bundle_name(&plain, &n);
  EXPECT_EQ(plain.name, "keep.txt");
  g_q_pack_clock = [] { return time(nullptr); };
  g_cfg = GeneralConfig{};
}

TEST(QPackTemplate, CounterRunsInTheHashRun) {
  struct Case {
    const char* tmpl;
    uint16_t counter;
    const char* want;
    uint16_t after;
    bool changed;
  } cases[] = {
      {"bundle##", 99, "bundle00", 0, true},
      {"bundle##", 5, "bundle06", 6, true},
      {"a#b", 9, "a0b", 0, true},
      {"out.arc", 7, "out.arc", 7, false},
  };
  g_cfg = GeneralConfig{};
  std::strcpy(g_cfg.work_dir, "/w/");
  for (const Case& c : cases) {
    NodePackSettings ps{};
    std::strcpy(ps.name_template, c.tmpl);
    ps.archive_counter = c.counter;
    bool changed = false;
    EXPECT_EQ(q_name_from_template(&ps, &changed), std::string("/w/") + c.want);
    EXPECT_EQ(ps.archive_counter, c.after);
    EXPECT_EQ(changed, c.changed);
  }
  g_cfg = GeneralConfig{};
}

struct PackEnv {
  ScratchDir dir{"kovqp"};
  NodeRecord* table = nullptr;
  NodeIndex* index = nullptr;
  PackCommand cmd{};
  FtnAddr own{};

  PackEnv() {
    g_cfg = GeneralConfig{};
    std::snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s/", dir.path.c_str());
    std::snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s/", dir.path.c_str());
    std::snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s/work/", dir.path.c_str());
    ::mkdir((dir.path + "/work").c_str(), 0700);
    ::mkdir((dir.path + "/out").c_str(), 0700);
    g_cfg.next_queue_number = 1;
    own = addr_parse("2:5020/1");
    g_cfg.akas = &own;
    g_cfg.aka_count = 1;
    std::strcpy(cmd.command, "zip -j -q -@");
    std::strcpy(cmd.extension, "zip");
    cmd.switch_char = '<';
    g_cfg.pack_cmds = &cmd;
    g_cfg.pack_cmd_count = 1;
    table = static_cast<NodeRecord*>(std::calloc(1, sizeof(NodeRecord)));
    index = static_cast<NodeIndex*>(std::calloc(1, sizeof(NodeIndex)));
    g_cfg.nodes = table;
    g_node_index = index;
    g_cfg.node_count = 1;
    NodeRecord& n = table[0];
    n.node_id = 1;
    n.akas = static_cast<FtnAddr*>(std::calloc(1, sizeof(FtnAddr)));
    n.akas[0] = addr_parse("2:5020/7");
    n.aka_count = 1;
    n.link_kinds = LINK_BINKP;
    n.flags = NODE_SELECTED_SEND;
    n.state = NODE_HAS_PACK;
    n.name = static_cast<char*>(std::calloc(1, NODE_NAME_SIZE));
    g_new_outbound = 0;
  }
  ~PackEnv() {
    q_end_run();
    q_shutdown();
    std::free(table[0].akas);
    std::free(table[0].name);
    for (NodeIndexSlot& slot : index[0].slots) std::free(slot.data);
    std::free(table);
    std::free(index);
    g_node_index = nullptr;
    g_cfg = GeneralConfig{};
  }
  // Pack settings as if loaded from nodes.kov.
  NodePackSettings* settings(const char* tmpl, uint16_t limit_kb) {
    auto* ps = static_cast<NodePackSettings*>(std::calloc(1, sizeof(NodePackSettings)));
    ps->archiver = 1;
    ps->bundle_limit_kb = limit_kb;
    std::strcpy(ps->name_template, tmpl);
    index[0].slots[NODE_SLOT_PACK].data = ps;
    index[0].slots[NODE_SLOT_PACK].flags = NODE_SLOT_LOADED;
    index[0].slots[NODE_SLOT_PACK].offset = 0;
    return ps;
  }
  std::string out(const std::string& name) const { return dir.path + "/out/" + name; }
};

struct Collect {
  std::vector<std::string> names;
  std::vector<std::string> data;
  static int open(void*, TransferFile* tf, void* ctx) {
    auto* c = static_cast<Collect*>(ctx);
    c->names.push_back(tf->name);
    c->data.emplace_back();
    return 0;
  }
  static int write(const uint8_t* d, size_t n, void* ctx) {
    static_cast<Collect*>(ctx)->data.back().append(reinterpret_cast<const char*>(d), n);
    return 0;
  }
  TransferCallbacks cb() { return TransferCallbacks{open, write, nullptr, nullptr, this}; }
};

std::vector<std::string> zip_members(const std::string& zip_path) {
  std::vector<std::string> out;
  std::string cmd = "unzip -Z1 '" + zip_path + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    out.push_back(s);
  }
  ::pclose(p);
  std::sort(out.begin(), out.end());
  return out;
}

bool have_zip() { return ::access("/usr/bin/zip", X_OK) == 0 && ::access("/usr/bin/unzip", X_OK) == 0; }

TEST(QPackArchives, QueueIsSentAsOneZipArchive) {
  if (!have_zip()) GTEST_SKIP() << "zip or unzip missing";
  PackEnv env;
  env.settings("bundle#", 0);
  write_file(env.out("a.txt"), 3000, 'a');
  write_file(env.out("keep.txt"), 2000, 'k');
  write_file(env.out("mail.pkt"), 500, 'p');
  FtnAddr a = env.table[0].akas[0];
  QueueNode* q = q_add_files(&a, env.out("a.txt").c_str(), nullptr, Q_ADD_ADDR | Q_ADD_DELETE);
  ASSERT_NE(q, nullptr);
  q_add_files(&a, env.out("keep.txt").c_str(), nullptr, Q_ADD_ADDR);
  q_add_files(&a, env.out("mail.pkt").c_str(), nullptr, Q_ADD_ADDR | Q_ADD_PACKET | Q_ADD_DELETE);

  QueueNode* cur = nullptr;
  ASSERT_EQ(q_select_next(QSEL_ADDR, &cur, &a), 1);
  ASSERT_EQ(cur, q);
  Collect c;
  TransferCallbacks cb = c.cb();
  EXPECT_EQ(q_send_all(q, nullptr, 0, &cb, nullptr), QS_RESULT_ALL_SENT);
  q_finish(q, QS_RESULT_ALL_SENT);

  ASSERT_EQ(c.names.size(), 1u);
  EXPECT_EQ(c.names[0], "bundle1.zip");
  std::string got = env.dir.file("got.zip");
  {
    std::ofstream o(got, std::ios::binary);
    o << c.data[0];
  }
  std::vector<std::string> members = zip_members(got);
  ASSERT_EQ(members.size(), 3u);
  std::string packet;
  std::vector<std::string> others;
  for (const std::string& m : members) {
    if (hex_name(m, "pkt"))
      packet = m;
    else
      others.push_back(m);
  }
  EXPECT_FALSE(packet.empty());
  EXPECT_EQ(others, (std::vector<std::string>{"a.txt", "keep.txt"}));
  // The archive went after sending; the packed files went as they asked.
  EXPECT_FALSE(exists(std::string(g_cfg.work_dir) + "bundle1.zip"));
  EXPECT_FALSE(exists(env.out("a.txt")));
  EXPECT_FALSE(exists(env.out("mail.pkt")));
  EXPECT_TRUE(exists(env.out("keep.txt")));
  EXPECT_FALSE(exists(std::string(g_cfg.work_dir) + packet));
  EXPECT_FALSE(exists(q_file_path(q->number, "ttq")));
  // The counter moved: the settings are to be written back.
  EXPECT_EQ(static_cast<NodePackSettings*>(env.index[0].slots[NODE_SLOT_PACK].data)->archive_counter, 1);
}

TEST(QPackArchives, BundleLimitSplitsTheArchives) {
  if (!have_zip()) GTEST_SKIP() << "zip or unzip missing";
  PackEnv env;
  NodePackSettings* ps = env.settings("b##", 100);
  (void)ps;
  FtnAddr a = env.table[0].akas[0];
  QueueNode* q = nullptr;
  const char* names[] = {"f1", "f2", "f3", "f4"};
  size_t kb[] = {60, 60, 60, 30};
  for (int i = 0; i < 4; ++i) {
    write_file(env.out(names[i]), kb[i] * 1024, char('1' + i));
    q = q_add_files(&a, env.out(names[i]).c_str(), nullptr, Q_ADD_ADDR);
  }
  ASSERT_NE(q, nullptr);
  QueueNode* cur = nullptr;
  ASSERT_EQ(q_select_next(QSEL_ADDR, &cur, &a), 1);
  Collect c;
  TransferCallbacks cb = c.cb();
  EXPECT_EQ(q_send_all(q, nullptr, 0, &cb, nullptr), QS_RESULT_ALL_SENT);
  q_finish(q, QS_RESULT_ALL_SENT);
  ASSERT_EQ(c.names.size(), 3u);
  std::vector<std::vector<std::string>> want = {{"f1"}, {"f2"}, {"f3", "f4"}};
  for (size_t i = 0; i < 3; ++i) {
    std::string got = env.dir.file("got" + std::to_string(i) + ".zip");
    {
      std::ofstream o(got, std::ios::binary);
      o << c.data[i];
    }
    EXPECT_EQ(zip_members(got), want[i]) << c.names[i];
  }
  EXPECT_EQ(c.names[0], "b01.zip");
  EXPECT_EQ(c.names[2], "b03.zip");
  // Kept files stay.
  for (const char* n : names) EXPECT_TRUE(exists(env.out(n)));
}

TEST(QPackArchives, FailuresLeaveTheQueueUnpacked) {
  struct Case {
    const char* command;
    bool existing;
  } cases[] = {{"false", false}, {"zip -j -q -@", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.command);
    PackEnv env;
    std::strcpy(env.cmd.command, k.command);
    env.settings("fixed", 0);
    if (k.existing) write_file(std::string(g_cfg.work_dir) + "fixed.zip", 1);
    write_file(env.out("a.txt"), 100);
    FtnAddr a = env.table[0].akas[0];
    QueueNode* q = q_add_files(&a, env.out("a.txt").c_str(), nullptr, Q_ADD_ADDR | Q_ADD_DELETE);
    ASSERT_NE(q, nullptr);
    q_close_held(q);
    EXPECT_EQ(q_pack_archives(q), 0);
    QueueNode* cur = nullptr;
    env.table[0].state = 0;  // select without packing again
    ASSERT_EQ(q_select_next(QSEL_ADDR, &cur, &a), 1);
    Collect c;
    TransferCallbacks cb = c.cb();
    EXPECT_EQ(q_send_all(q, nullptr, 0, &cb, nullptr), QS_RESULT_ALL_SENT);
    q_finish(q, QS_RESULT_ALL_SENT);
    ASSERT_EQ(c.names.size(), 1u);
    EXPECT_EQ(c.names[0], "a.txt");
    EXPECT_EQ(exists(std::string(g_cfg.work_dir) + "fixed.zip"), k.existing);
  }
}

TEST(QPackArchives, NoArchiverSendsUnpacked) {
  PackEnv env;
  env.settings("x", 0)->archiver = 0;
  write_file(env.out("a.txt"), 100);
  FtnAddr a = env.table[0].akas[0];
  QueueNode* q = q_add_files(&a, env.out("a.txt").c_str(), nullptr, Q_ADD_ADDR);
  ASSERT_NE(q, nullptr);
  q_close_held(q);
  EXPECT_EQ(q_pack_archives(q), 1);
  EXPECT_EQ(env.index[0].slots[NODE_SLOT_PACK].data, nullptr);
  FileHandle* f = fio_open(q_file_path(q->number, "tq").c_str(), "rbCs");
  ASSERT_NE(f, nullptr);
  QueueRecord* head = q_read_chain(f);
  fio_close(f);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->file.path, env.out("a.txt"));
  q_free_chain(head);
}

}  // namespace
