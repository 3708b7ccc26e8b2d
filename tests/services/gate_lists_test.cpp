/*
 * Exercises mailing lists kept inside a gateway.kov: loading, the index, lookup with locking,
 * member changes on disk and the daily run. Kov builds a file image in memory, and the fixture
 * writes it to a scratch directory and loads it. The tests then compare the config, or the file's
 * bytes, with what they expect. The gateway code reads its configuration through the global
 * g_gate_cfg, so that is set before the code under test runs. The last test makes its entry and
 * list by hand and follows a post into the mail queue.
 */
#include "services/gate_lists.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_mail.h"
#include "core/fio.h"
#include "core/log.h"
#include "fido/q_add.h"
#include "fido/q_store.h"
#include "core/os_thread.h"
#include "services/gate_cfg.h"
#include "services/gate_ftn.h"
#include "tests/support/node_table.h"
#include "tests/support/scratch.h"

namespace {

// A gateway.kov as kovconf lays it out: the header with one AKA, then the
// entries one after the other, a kind-5 entry followed by its list (its
// own offset filled in) and its members, a kind-7 entry by its news area.
struct Kov {
  std::string b;
  std::vector<size_t> entries;
  size_t pos() const { return b.size(); }
  // A little-endian value of n bytes, appended or put at `at`.
  void le(uint32_t v, int n, size_t at = std::string::npos) {
    // The new bytes are appended as zeros first, so the loop below handles appending and
    // overwriting alike; `at` has to take the old size before append() moves the end.
    if (at == std::string::npos) at = b.size(), b.append(size_t(n), '\0');
    // Lowest byte first: le(5020, 2) is 0x139C and gives the bytes 9C 13.
    for (int i = 0; i < n; ++i) b[at + size_t(i)] = char(v >> (8 * i));
  }
  void u8(unsigned v) { le(v, 1); }
  void u16(unsigned v) { le(v, 2); }
  void u32(uint32_t v) { le(v, 4); }
  void str(const std::string& s) { b += s + '\0'; }
  void set32(size_t at, uint32_t v) { le(v, 4, at); }
  void set16(size_t at, unsigned v) { le(v, 2, at); }

  // The count goes into the header as given and is not checked against the entries added later, so
  // a caller must add exactly that many.
  explicit Kov(unsigned count) {
    u16(1);
    u16(count);
    b.append(GATE_HEADER_SIZE - 4, '\0');
    str("news");
    for (unsigned v : {0u, 2u, 5020u, 999u, 0u}) u16(v);
  }
  void entry(uint8_t kind, const std::string& local, const std::string& full) {
    // An entry begins with the offset of the next one. It can be filled in only now, after the
    // previous entry's list, members or news area have been appended; the last entry keeps 0.
    if (!entries.empty()) set32(entries.back(), uint32_t(pos()));
    entries.push_back(pos());
    u32(0);
    u8(0);
    u8(kind);
    u8(0);
    u8(0);
    // Nineteen zero bytes: with the link, four single bytes and the two 32-bit values below, 35
    // bytes come before the strings.
    b.append(9 + 10, '\0');
    u32(1);
    u32(0);
    // The full name is stored before the local name, the reverse of the parameter order. Six empty
    // strings follow, which makes eight.
    str(full);
    str(local);
    for (int i = 0; i < 6; ++i) str("");
  }
  // The list after a kind-5 entry; returns where it lies.
  size_t list(uint8_t flags52, const std::vector<std::string>& members, uint16_t expiry = 0) {
    size_t at = pos();
    b.append(MUSER_LIST_FIXED_SIZE, '\0');
    // The list's own offset. The store refuses to write a list whose value here differs from its
    // place, as a later test shows.
    set32(at + 6, uint32_t(at));
    set16(at + 30, expiry);
    b[at + 52] = char(flags52);
    for (unsigned i = 0; i < MUSER_LIST_STRINGS; ++i) str("");
    // `link` is where the next member's offset belongs: first the list's own first four bytes,
    // then those of the member just written. With two members the list points to the first, the
    // first to the second, and the second keeps 0.
    size_t link = at;
    for (const std::string& m : members) {
      set32(link, uint32_t(pos()));
      link = pos();
      u32(0);
      b.append(MUSER_MEMBER_FIXED_SIZE - 5, '\0');
      u8(MMEMBER_RECEIVES);
      str("");
      str(m);
    }
    set16(at + 4, unsigned(members.size()));
    return at;
  }
  // Must follow its kind-7 entry directly, before the next entry() call, because nothing but
  // position ties the two together.
  void news(uint32_t mark) {
    u32(mark);
    u8(0);
    u16(0xFFFF);
    str("local.test");
    str("");
  }
};

class GateLists : public ::testing::Test {
 protected:
  ScratchDir dir{"gatelists"};
  // Zeroed, because load() releases the configuration before it reads one, and the first time
  // there is nothing loaded yet.
  GateConfig cfg{};
  std::string path() const { return dir.path + "/gateway.kov"; }
  // The stream is a temporary, so the file is flushed and closed when the statement ends and the
  // next load() or read() sees the whole data.
  void write(const std::string& data) { std::ofstream(path(), std::ios::binary | std::ios::trunc) << data; }
  std::string read() {
    std::ifstream in(path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void load() {
    // Releasing writes changed news marks back to the file, so it has to come before the load.
    // Pointers taken from list_of() are dead after this and must be fetched again.
    cfg_gateway_free(&cfg);
    ASSERT_TRUE(cfg_gateway_load_from(path().c_str(), &cfg));
  }
  // Three lists (one hidden), a robot and a news area.
  Kov standard() {
    // Entry indexes used by the tests: 0, 2 and 3 are the lists, 1 is the robot, 4 the news area.
    Kov k(5);
    k.entry(GATE_KIND_LIST, "fido-talk", "Talk about FidoNet");
    k.list(0, {"ann@example.org", "bob@example.org"});
    k.entry(GATE_KIND_ROBOT, "listserv", "");
    k.entry(GATE_KIND_LIST, "Secret", "Hidden list");
    k.list(MLIST52_HIDDEN, {});
    k.entry(GATE_KIND_LIST, "sysops", "Sysops only");
    k.list(0, {}, 30);
    k.entry(GATE_KIND_NEWS, "news", "");
    k.news(5);
    return k;
  }
  void SetUp() override {
    write(standard().b);
    load();
    g_gate_cfg = &cfg;
  }
  void TearDown() override {
    g_gate_cfg = nullptr;
    cfg_gateway_free(&cfg);
  }
  MailListRecord* list_of(unsigned entry) { return cfg.entries[entry].list; }
};

TEST_F(GateLists, TheLoaderBindsEachListToItsEntryAndStore) {
  ASSERT_EQ(cfg.entry_count, 5);
  for (unsigned i : {0u, 2u, 3u}) {
    MailListRecord* l = list_of(i);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->name, cfg.entries[i].local_name);
    EXPECT_EQ(l->description, cfg.entries[i].full_name);
    EXPECT_EQ(l->entry, &cfg.entries[i]);
    EXPECT_EQ(l->store, &g_gate_list_store);
    EXPECT_TRUE(l->gateway);
  }
  EXPECT_EQ(list_of(1), nullptr);
}

TEST_F(GateLists, TheIndexShowsTheListsNotHidden) {
  std::string out = dir.path + "/index.txt";
  FileHandle* f = fio_open(out.c_str(), "cwb");
  ASSERT_NE(f, nullptr);
  gate_write_list_index(f);
  ASSERT_EQ(fio_close(f), 0);
  std::ifstream in(out, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Each line is the local name, a colon and a blank, and the full name, in entry order. The list
  // named Secret is missing, and the robot and news entries give no line.
  EXPECT_EQ(text, "fido-talk: Talk about FidoNet\nsysops: Sysops only\n");
}

TEST_F(GateLists, ListsAreFoundByTheirLocalNameAndLocked) {
  struct Case {
    const char* name;
    int entry;  // -1: none
  } cases[] = {
      {"fido-talk", 0}, {"FIDO-TALK", 0}, {"fido-talk@gate.example.org", 0}, {"secret", 2}, {"Sysops", 3},
      {"fido", -1},     {"fido-talks", -1}, {"listserv", -1}, {"news", -1}, {"", -1},
  };
  // The whole name before an @ must match, without regard to case: "fido" and "fido-talks" both
  // miss. "listserv" and "news" name real entries, but those are not lists. A hidden list is still
  // found.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MailListRecord* l = gate_find_list_cb(c.name);
    if (c.entry < 0) {
      EXPECT_EQ(l, nullptr);
      continue;
    }
    ASSERT_EQ(l, list_of(unsigned(c.entry)));
    // A result of 0 means that the lock was not obtained: the lookup returns with the entry's
    // mutex held, and gate_release_list_cb gives it back. Below, 1 means it was obtained.
    EXPECT_EQ(os_mutex_trylock(&cfg.entries[c.entry].list_mutex), 0) << "held until released";
    gate_release_list_cb(l);
    ASSERT_EQ(os_mutex_trylock(&cfg.entries[c.entry].list_mutex), 1);
    os_mutex_unlock(&cfg.entries[c.entry].list_mutex);
  }
}

// Members go into gateway.kov in place and the loader reads them back;
// the news marks written at the release still land in the same file.
TEST_F(GateLists, MembersAreWrittenIntoGatewayKov) {
  MailListRecord* l = list_of(0);
  MailListMember m;
  m.address = "carol@example.org";
  m.fixed.flags = MMEMBER_RECEIVES | MMEMBER_MAY_POST;
  l->members.push_back(m);
  ASSERT_TRUE(list_store_member(l, l->members.size() - 1, LIST_APPEND));
  // An empty list gets its first member.
  MailListRecord* empty = list_of(3);
  m.address = "dave@example.org";
  empty->members.push_back(m);
  ASSERT_TRUE(list_store_member(empty, 0, LIST_APPEND));
  // The first member leaves, the last one changes.
  ASSERT_TRUE(list_store_member(l, 0, LIST_REMOVE));
  l->members.back().fixed.flags |= MMEMBER_DIGEST;
  ASSERT_TRUE(list_store_member(l, l->members.size() - 1, LIST_REWRITE));
  cfg.entries[4].news_area->mark = 77;
  // The new mark is only in memory here; `changed` makes the release inside load() write it.
  cfg.entries[4].news_area->changed = true;
  // From here on the checks see what is on disk; `l` and `empty` point into the released
  // configuration.
  load();

  struct Want {
    unsigned entry;
    std::vector<std::string> members;
  } wants[] = {{0, {"bob@example.org", "carol@example.org"}}, {2, {}}, {3, {"dave@example.org"}}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.entry);
    MailListRecord* r = list_of(w.entry);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->members.size(), w.members.size());
    for (size_t i = 0; i < w.members.size(); ++i) EXPECT_EQ(r->members[i].address, w.members[i]);
  }
  EXPECT_EQ(list_of(0)->members[1].fixed.flags, MMEMBER_RECEIVES | MMEMBER_MAY_POST | MMEMBER_DIGEST);
  EXPECT_EQ(cfg.entries[4].news_area->mark, 77u) << "the mark went back into the file the members went to";
  EXPECT_EQ(cfg.entry_count, 5);
}

// A gateway.kov that was rebuilt or changed since it was read is never
// written at the offsets of the old one; the list in memory stays as it was.
TEST_F(GateLists, AFileRebuiltSinceTheLoadIsNotWritten) {
  struct Case {
    const char* what;
    bool replace;  // a new file under the name, else a change in place
  } cases[] = {{"rebuilt and renamed into place", true}, {"changed in place", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    load();
    g_gate_cfg = &cfg;
    Kov other(1);
    other.entry(GATE_KIND_LIST, "fido-talk", "Another layout");
    other.list(0, {"zed@example.org"});
    std::string now;
    if (c.replace) {
      std::string tmp = path() + ".new";
      std::ofstream(tmp, std::ios::binary) << other.b;
      ASSERT_EQ(std::rename(tmp.c_str(), path().c_str()), 0);
      now = other.b;
    } else {
      std::ofstream(path(), std::ios::binary | std::ios::app) << "x";
      now = standard().b + "x";
    }
    MailListRecord* l = list_of(0);
    MailListMember m;
    m.address = "carol@example.org";
    l->members.push_back(m);
    EXPECT_FALSE(list_store_member(l, l->members.size() - 1, LIST_APPEND));
    // Two members were loaded and one pushed, so the failed append must take the third out again;
    // the failed removal below must leave both.
    EXPECT_EQ(l->members.size(), 2u);
    EXPECT_FALSE(list_store_member(l, 0, LIST_REMOVE));
    EXPECT_EQ(l->members.size(), 2u);
    EXPECT_EQ(read(), now);
    write(standard().b);
  }
}

// A list whose own offset names another place is read but never written.
TEST_F(GateLists, AListOffsetThatIsNotItsPlaceIsNotWrittenThrough) {
  Kov k(1);
  k.entry(GATE_KIND_LIST, "fido-talk", "Talk");
  size_t at = k.list(0, {"ann@example.org"});
  // The link chain stays intact and just the list's own offset is wrong; its real place is beyond
  // 0x10, after header, AKA and entry.
  k.set32(at + 6, 0x10);
  write(k.b);
  load();
  MailListRecord* l = list_of(0);
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->members.size(), 1u);
  EXPECT_FALSE(list_store_member(l, 0, LIST_REMOVE));
  EXPECT_EQ(read(), k.b);
}

// The daily run asks the members of a list with expiry days to confirm
// again, the change written into gateway.kov; without a robot entry there
// is no domain to send from, and nothing is done.
TEST_F(GateLists, TheDailyRunAsksForConfirmationsWhenThereIsARobot) {
  std::string work = dir.path + "/work/", queue = dir.path + "/queue/";
  ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(queue.c_str(), 0755), 0);
  GeneralConfig saved = g_cfg;
  std::snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s", work.c_str());
  std::snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s", queue.c_str());
  struct Case {
    bool robot;
    unsigned state;  // of the member afterwards
  } cases[] = {{true, 1}, {false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.robot);
    Kov k(2);
    // The other case keeps name and layout and changes nothing but the kind, so the result depends
    // on the robot alone.
    k.entry(c.robot ? GATE_KIND_ROBOT : GATE_KIND_USER, "listserv", "");
    k.entry(GATE_KIND_LIST, "fido-talk", "Talk");
    k.list(0, {"ann@example.org"}, 30);  // subscribed long ago, never confirmed since
    write(k.b);
    load();
    g_gate_cfg = &cfg;
    uint32_t before = uint32_t(std::time(nullptr));
    gate_lists_periodic();
    load();
    MailListRecord* l = list_of(1);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->members.size(), 1u);
    EXPECT_EQ(l->members[0].state(), c.state);
    if (c.state == 1) {
      // 172800 seconds are two days, the least time the member gets to confirm.
      EXPECT_GE(l->members[0].fixed.confirm_deadline, before + 172800);
      EXPECT_NE(l->members[0].fixed.confirm_code, 0u);
    }
  }
  g_gate_cfg = nullptr;
  q_end_run();
  q_shutdown();
  g_cfg = saved;
}

// A FidoNet message for a gateway list (the converter's work file) goes
// to the members in one spool pair, queued for the list's destination:
// the first member as the mail's recipient, the others beside it.
TEST(GateListsFtn, APostFromFidoNetIsQueuedForTheMembers) {
  ScratchDir dir{"gatelistsftn"};
  GeneralConfig saved = g_cfg;
  g_cfg = GeneralConfig{};
  TestNodeTable nodes{2};
  g_cfg.nodes = nodes.table;
  for (const char* d : {"queue", "tmp", "work"}) ASSERT_EQ(::mkdir((dir.path + "/" + d).c_str(), 0700), 0);
  std::snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s/queue/", dir.path.c_str());
  std::snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s/tmp/", dir.path.c_str());
  std::snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s/work/", dir.path.c_str());
  g_cfg.next_queue_number = 1;
  MailAccount account{};
  std::strcpy(account.mail_user, "gate");
  std::strcpy(account.mail_domain, "kov.test");
  g_cfg.accounts = &account;
  g_cfg.account_count = 1;

  char full[] = "Talk about FidoNet", local[] = "fido-talk", none[] = "";
  GateEntry entry{};
  entry.kind = GATE_KIND_LIST;
  // Bit 0 selects account 0, so the list's domain is kov.test, which the From check below relies
  // on.
  entry.account_mask = 1;
  entry.full_name = full;
  entry.local_name = local;
  // entry{} leaves these six pointers null, so each is set to an empty string, the form they take
  // in the file image too.
  for (char** p : {&entry.subdomain, &entry.sender_address, &entry.area, &entry.address_masks, &entry.cut_marker,
                   &entry.origin})
    *p = none;
  os_mutex_init(&entry.list_mutex);
  MailListRecord list;
  list.fixed.flags52 = MLIST52_OPEN_POSTING | MLIST52_POSTING | MLIST52_FROM;
  list.name = local;
  list.description = full;
  list.entry = &entry;
  list.gateway = true;
  for (const char* a : {"nodea@kov.test", "nodeb@kov.test"}) {
    MailListMember m;
    m.address = a;
    m.fixed.flags = MMEMBER_RECEIVES;
    list.members.push_back(m);
  }
  entry.list = &list;
  // These point to locals, so this configuration is not passed to cfg_gateway_free; it is just
  // unhooked at the end.
  GateConfig cfg{};
  cfg.entry_count = 1;
  cfg.entries = &entry;
  g_gate_cfg = &cfg;

  std::string work = dir.path + "/tmp/post.txt";
  // Lines end in LF here and the poster is given by p.f.n.z labels; the checks below expect CRLF
  // and the list's own address.
  std::ofstream(work, std::ios::binary) << "From: \"Joe\" <Joe@p1.f2.n3.z4.kov.test>\nTo: \"Talk\" <fido-talk@kov.test>\n"
                                           "Subject: Echo post\n\nHello from FidoNet.\n";
  gate_ftn_list_post(entry, work.c_str(), "@p1.f2.n3.z4.kov.test");

  ASSERT_NE(g_queue_list, nullptr);
  auto* link = static_cast<MailLink*>(g_queue_list->node->send_link);
  ASSERT_NE(link, nullptr);
  EXPECT_STREQ(link->address, "nodea@kov.test");
  EXPECT_STREQ(link->subject, "Echo post");
  std::vector<std::string> msgs, dlvs;
  for (const auto& f : std::filesystem::directory_iterator(dir.path + "/work")) {
    std::string n = f.path().string();
    if (n.ends_with(".msg")) msgs.push_back(n);
    if (n.ends_with(".dlv")) dlvs.push_back(n);
  }
  EXPECT_TRUE(dlvs.empty()) << "the envelope went into the queue";
  ASSERT_EQ(msgs.size(), 1u);
  std::ifstream in(msgs[0], std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\r\nMailing-list: fido-talk\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("From: \"Talk about FidoNet\" <fido-talk@kov.test>\r\n"), std::string::npos)
      << "the list's own domain, not the poster's: " << text;
  EXPECT_NE(text.find("\r\n\r\nHello from FidoNet.\r\n"), std::string::npos) << text;

  g_gate_cfg = nullptr;
  q_end_run();
  q_shutdown();
  os_mutex_destroy(&entry.list_mutex);
  g_cfg = saved;
}

}  // namespace
