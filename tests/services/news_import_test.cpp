/*
 * Tests the news import from small pieces up to whole runs: parsing of batch lengths and article
 * origin, splitting of batch files, then imports from scripted NNTP servers or a SOUP directory.
 * The import reads its setup from the globals g_cfg and g_gate_cfg, so ImportFixture points them
 * at its own records and undoes that afterwards. The state of a run outlives a single task, which
 * lets one test carry a run on with a second server. The NNTP runs are judged mainly by the exact
 * list of commands the script received.
 */
#include "services/news_import.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/cfg_gateway.h"
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/fio.h"
#include "services/gate_cfg.h"
#include "services/news_nntp.h"
#include "tests/support/fake_nntp.h"
#include "tests/support/scratch.h"

namespace {

// ---- pure pieces ----

TEST(NewsImportPieces, RnewsLengthLines) {
  // A length counts only when the rest of the line is one number: extra blanks and CR LF are
  // accepted, 12x and -5 give -1. 67108865 is 64 MiB plus one and far from overflowing a long, so
  // its -1 comes from an upper bound. 0 is a real length, so callers must test for a negative
  // value.
  struct Case {
    const char* line;
    long len;
  } cases[] = {
      {"#! rnews 123\n", 123},   {"#! rnews 0\n", 0},           {"#! rnews  7\r\n", 7},
      {"#! rnews\n", -1},        {"#! rnews x\n", -1},          {"#! rnews 12x\n", -1},
      {"#! rnews -5\n", -1},     {"#! rnews 99999999999999999999\n", -1},
      {"#! rnews 67108865\n", -1}, {"#! cunbatch\n", -1},     {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(news_rnews_length(c.line, std::strlen(c.line)), c.len) << c.line;
}

// Either the path or the message ID is enough to mark an article as our own. The host name must
// fill a whole element between exclamation marks, in any letter case: xgate.kov.test and
// gate.kov.test.org contain it and still do not count. The rows with the path feed are decided by
// the ID alone.
TEST(NewsImportPieces, OwnArticles) {
  struct Case {
    const char* path;
    const char* id;
    bool own;
  } cases[] = {
      {"inn.kov.test!gate.kov.test!not-for-mail", "<a@b>", true},
      {"gate.kov.test", "<a@b>", true},
      {"GATE.KOV.TEST!x", "<a@b>", true},
      {"inn.kov.test!xgate.kov.test!not-for-mail", "<a@b>", false},
      {"inn.kov.test!gate.kov.test.org", "<a@b>", false},
      {"feed", "<NOMSGID_2=3a5020=2f100_261227_101112__1a2b3c4d@fidonet.example>", true},
      {"feed", "<2.5020.100.0.kovgate.1766831000.7@fidonet.example>", true},
      {"feed", "<art@kovgate.example>", false},
      {"", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(news_is_own_article(c.path, c.id, "gate.kov.test"), c.own) << c.path << c.id;
}

// ---- batches ----

struct BatchFixture : ::testing::Test {
  ScratchDir dir{"kovnewsb"};
  // Reads the batch text article by article: the articles and what the
  // keep file got.
  void read_all(const std::string& batch, bool binary, std::vector<std::string>* articles, std::string* kept) {
    // articles is appended to while kept is replaced, so a caller that reads twice clears the list
    // in between.
    std::string path = dir.file("batch");
    kovtest::write_file(path, batch);
    NewsBatchReader r;
    r.in = fio_open(path.c_str(), "rb");
    ASSERT_NE(r.in, nullptr);
    r.file_size = long(batch.size());
    r.binary = binary;
    NewsKeep keep;
    keep.dir = dir.path + "/";
    // Any result other than 1 ends the reading. The bound of 100 keeps a reader that never reports
    // the end from hanging the test.
    for (int i = 0; i < 100; ++i) {
      std::string ap = dir.file("art" + std::to_string(i));
      FileHandle* a = fio_open(ap.c_str(), "c+b");
      long size = 0;
      int got = news_batch_read(&r, a, &size, &keep);
      fio_close(a);
      if (got != 1) break;
      std::string text = kovtest::read_file(ap);
      EXPECT_EQ(long(text.size()), size);
      articles->push_back(text);
    }
    fio_close(r.in);
    ASSERT_TRUE(news_keep_close(&keep));
    *kept = keep.path.empty() ? std::string() : kovtest::read_file(keep.path);
  }
};

TEST_F(BatchFixture, RnewsBatchesAndHostileLengths) {
  struct Case {
    const char* name;
    std::string batch;
    std::vector<std::string> articles;
    // After a bad length nobody can tell where the next article starts, so everything from that
    // header on is kept, even the valid article y in the 1x case.
    std::string kept;
  } cases[] = {
      {"two articles", "#! rnews 3\nabc#! rnews 2\nde", {"abc", "de"}, ""},
      {"junk lines kept, blank ones dropped", "junk\n\n#! rnews 1\nx", {"x"}, "junk\n"},
      {"a length past the end keeps the rest", "#! rnews 1\nx#! rnews 50\nshort", {"x"}, "#! rnews 50\nshort"},
      {"an unreadable length keeps the rest", "#! rnews 1x\nabc#! rnews 1\ny", {}, "#! rnews 1x\nabc#! rnews 1\ny"},
      {"an absurd length keeps the rest", "#! rnews 999999999999\nabc", {}, "#! rnews 999999999999\nabc"},
      {"empty", "", {}, ""},
      {"an overlong junk line is kept whole", std::string(4096, 'j') + "#! rnews 1\nx\n#! rnews 1\ny",
       {"y"}, std::string(4096, 'j') + "#! rnews 1\nx\n"},
  };
  // In the overlong case the 4096 letters and the header text behind them are one line. It does
  // not begin with #! rnews, so it is junk, and so is the x line after it; only the next header
  // yields an article, y.
  for (const Case& c : cases) {
    std::vector<std::string> arts;
    std::string kept;
    read_all(c.batch, false, &arts, &kept);
    EXPECT_EQ(arts, c.articles) << c.name;
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

TEST_F(BatchFixture, BinarySoupBatches) {
  // A binary batch puts a four-byte length, high byte first, before each article. The size 12 is
  // spelled out because the zero bytes would end a C string: 4 + 3 for abc and 4 + 1 for d.
  std::string b = std::string("\0\0\0\3abc\0\0\0\1d", 12);
  std::vector<std::string> arts;
  std::string kept;
  read_all(b, true, &arts, &kept);
  EXPECT_EQ(arts, (std::vector<std::string>{"abc", "d"}));
  EXPECT_EQ(kept, "");
  arts.clear();
  // The second article announces 9 bytes but only xy follow. Its length bytes are kept with it, 4
  // + 2 = 6 bytes in all.
  std::string cut = std::string("\0\0\0\1a\0\0\0\x09xy", 11);
  read_all(cut, true, &arts, &kept);
  EXPECT_EQ(arts, (std::vector<std::string>{"a"}));
  EXPECT_EQ(kept, std::string("\0\0\0\x09xy", 6)) << "the cut article stays";
  arts.clear();
  read_all(std::string("\0\0", 2), true, &arts, &kept);
  EXPECT_TRUE(arts.empty());
  EXPECT_EQ(kept, std::string("\0\0", 2));
}

// ---- the import against scripted servers ----

// A scripted server that greets with 200 (posting allowed).
struct Script : kovtest::FakeNntp {
  explicit Script(std::function<void(kovtest::FakeNntp&)> body) : FakeNntp("200 ok\r\n", std::move(body)) {}
};

// A gateway with one NNTP server and news areas of it, all selected for
// polling, loaded as the configuration the import reads.
struct ImportFixture : ::testing::Test {
  ScratchDir dir{"kovnewsi"};
  GateConfig cfg{};
  NewsServerRecord server{};
  // The entries point at areas, and the areas at nodes, server and the text in groups. None of
  // these vectors may grow after load, or the pointers would dangle.
  std::vector<GateEntry> entries;
  std::vector<NewsAreaRecord> areas;
  std::vector<NodeRecord> nodes;
  std::vector<std::string> groups;
  GeneralConfig saved;

  void SetUp() override {
    saved = g_cfg;
    for (const char* d : {"work", "temp", "in"}) mkdir(dir.file(d).c_str(), 0755);
    std::snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s/work/", dir.path.c_str());
    std::snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s/temp/", dir.path.c_str());
    std::snprintf(g_cfg.inbound_dir, sizeof g_cfg.inbound_dir, "%s/in/", dir.path.c_str());
  }
  void TearDown() override {
    // Cleared first so that the hand-out call below finds no configuration to start another run
    // from. The mutexes go only after the run's state is dropped.
    g_gate_cfg = nullptr;
    news_import_handout(0);  // drops the run's state
    for (NewsAreaRecord& a : areas) os_mutex_destroy(&a.mutex);
    os_mutex_destroy(&server.mutex);
    g_cfg = saved;
  }
  void load(uint16_t port, const std::vector<std::string>& gs) {
    groups = gs;
    std::snprintf(server.host, sizeof server.host, "127.0.0.1:%u", unsigned(port));
    server.timeout = 5;
    os_mutex_init(&server.mutex);
    entries.assign(gs.size(), GateEntry{});
    areas.assign(gs.size(), NewsAreaRecord{});
    nodes.assign(gs.size(), NodeRecord{});
    for (size_t i = 0; i < gs.size(); ++i) {
      nodes[i].flags = NODE_SELECTED_POLL;
      areas[i].newsgroup = groups[i].data();
      areas[i].server = &server;
      areas[i].node = &nodes[i];
      os_mutex_init(&areas[i].mutex);
      entries[i].kind = GATE_KIND_NEWS;
      entries[i].news_area = &areas[i];
    }
    cfg.entries = entries.data();
    cfg.entry_count = uint16_t(entries.size());
    cfg.news_servers = &server;
    cfg.news_server_count = 1;
    g_gate_cfg = &cfg;
    // Limit 0 still gives one task, as the count is the larger of the server count 1 and the limit
    // 0.
    ASSERT_EQ(news_import_handout(0).size(), 1u);
  }
  // The entry stands for its whole server: the import goes on to the other areas too, as the
  // command lists below show. A connection handed back through conn is for the caller to pass to
  // task_cleanup_news.
  unsigned run(NewsConn** conn) { return news_import_server(&entries[0], conn); }
};

// An article nobody can gate (no Subject, no Newsgroups): the state
// machine is seen in the commands alone.
const char* kBareArticle = "220 1 <x@y> article\r\nFrom: a@b\r\n\r\nbody\r\n.\r\n";

TEST_F(ImportFixture, XhdrWhenXoverIsUnknownAndA411EndsOnlyItsArea) {
  Script srv([](kovtest::FakeNntp& s) {
    std::string l;
    while (s.command(&l)) {
      if (l == "GROUP gone.group") s.send("411 no such group\r\n");
      else if (l == "GROUP kov.a") s.send("211 2 1 2 kov.a\r\n");
      else if (l.rfind("XOVER", 0) == 0) s.send("500 what?\r\n");
      else if (l.rfind("XHDR subject", 0) == 0) s.send("221 follows\r\n1 One\r\n2 Two\r\n.\r\n");
      else if (l.rfind("ARTICLE", 0) == 0) s.send(kBareArticle);
      else s.send("205 bye\r\n");
    }
  });
  load(srv.port, {"gone.group", "kov.a"});
  NewsConn* conn = nullptr;
  EXPECT_EQ(run(&conn), 0u);
  task_cleanup_news(conn);
  srv.finish();
  // The reply 211 2 1 2 gives the range 1-2, asked for with XOVER and, after its 500, again with
  // XHDR. The two lines of the listing give the two ARTICLE numbers. The 411 costs one command,
  // and the same connection goes on with kov.a.
  std::vector<std::string> want = {"GROUP gone.group", "GROUP kov.a", "XOVER 1-2", "XHDR subject 1-2",
                                   "ARTICLE 1",        "ARTICLE 2",   "QUIT"};
  EXPECT_EQ(srv.commands, want);
  EXPECT_FALSE(areas[0].changed);
}

TEST_F(ImportFixture, ALostConnectionEndsTheSourceAndTheTaskThatTakesOverSelectsTheGroup) {
  // The first task's server goes away at its first article.
  Script first([](kovtest::FakeNntp& s) {
    std::string l;
    while (s.command(&l)) {
      if (l.rfind("GROUP", 0) == 0) s.send("211 3 1 3 kov.a\r\n");
      else if (l.rfind("XOVER", 0) == 0) s.send("224 follows\r\n1\tA\r\n2\tB\r\n3\tC\r\n.\r\n");
      else return;  // ARTICLE: the connection is lost
    }
  });
  load(first.port, {"kov.a", "kov.b"});
  NewsConn* conn = nullptr;
  EXPECT_EQ(run(&conn), 0u);
  task_cleanup_news(conn);
  first.finish();
  EXPECT_EQ(first.commands, (std::vector<std::string>{"GROUP kov.a", "XOVER 1-3", "ARTICLE 1"}))
      << "nothing more is tried on a lost connection, not even the next area";

  // A second task takes over the area whose overview was read: ARTICLE
  // numbers belong to a group, so it selects the group first.
  Script second([](kovtest::FakeNntp& s) {
    std::string l;
    bool selected = false;
    while (s.command(&l)) {
      if (l == "GROUP kov.a") {
        selected = true;
        s.send("211 3 1 3 kov.a\r\n");
      } else if (l == "GROUP kov.b") {
        s.send("211 0 0 0 kov.b\r\n");
      } else if (l.rfind("ARTICLE", 0) == 0) {
        s.send(selected ? kBareArticle : "412 no newsgroup selected\r\n");
      } else {
        s.send("205 bye\r\n");
      }
    }
  });
  // Only the address changes and load is not called again, so what the first task learned about
  // kov.a is still there.
  std::snprintf(server.host, sizeof server.host, "127.0.0.1:%u", unsigned(second.port));
  conn = nullptr;
  EXPECT_EQ(run(&conn), 0u);
  task_cleanup_news(conn);
  second.finish();
  // The area not yet started comes first and, having no articles, needs no XOVER. Then kov.a is
  // resumed from the overview already read: article 1 was taken by the first task and is not asked
  // for again, which leaves 2 and 3.
  std::vector<std::string> want = {"GROUP kov.b", "GROUP kov.a", "ARTICLE 2", "ARTICLE 3", "QUIT"};
  EXPECT_EQ(second.commands, want);
}

// ---- SOUP ----

TEST_F(ImportFixture, SoupAreasOfOtherFormatsStayInTheAreasFile) {
  std::string soup = dir.file("soup");
  mkdir(soup.c_str(), 0755);
  // Port 1 is a filler. With kind 1 the host field holds a directory, and it has to be set after
  // load, which writes an address there.
  load(1, {"kov.s"});
  server.kind = 1;
  std::snprintf(server.host, sizeof server.host, "%s/", soup.c_str());
  // A news area (rnews form) whose articles are not for us, and a mail
  // area of another format.
  std::string art = "From: a@b\nNewsgroups: other.group\nSubject: s\n\nbody\n";
  kovtest::write_file(soup + "/0001.msg", "#! rnews " + std::to_string(art.size()) + "\n" + art);
  kovtest::write_file(soup + "/0001.idx", "idx");
  kovtest::write_file(soup + "/0002.msg", "mail");
  kovtest::write_file(soup + "/areas", "0001\tnews.group\tun\n0002\tEmail\tmn\n");
  EXPECT_EQ(run(nullptr), 0u);
  // The line of the finished area is removed and the other is left as it was, so its message file
  // must stay too.
  EXPECT_EQ(kovtest::read_file(soup + "/areas"), "0002\tEmail\tmn\n");
  EXPECT_EQ(kovtest::read_file(soup + "/0002.msg"), "mail");
  EXPECT_FALSE(fio_exists_name((soup + "/0001.msg").c_str())) << "used up";
  EXPECT_FALSE(fio_exists_name((soup + "/0001.idx").c_str()));
}

}  // namespace

namespace {

// The fetch cycle's hand-out: passes over the servers with a polled area,
// one task each, until the larger of the server count and the limit.
TEST(NewsImportHandout, PassesOverTheServersWithPolledAreas) {
  // The number of tasks is the larger of the 2 servers and the limit: limit 3 gives servers 0, 1,
  // 0 and limit 1 gives 0, 1. A server without a polled area is skipped, so server 0 alone gets
  // all three tasks. With none polled the list is empty even at limit 4.
  struct Case {
    bool poll0, poll1;
    uint8_t limit;
    std::vector<int> tasks;  // the server of each task, in order
  } cases[] = {
      {true, true, 3, {0, 1, 0}},
      {true, false, 3, {0, 0, 0}},
      {true, true, 1, {0, 1}},
      {false, false, 4, {}},
  };
  for (const Case& c : cases) {
    NewsServerRecord servers[2] = {};
    NodeRecord nodes[3] = {};
    NewsAreaRecord areas[3] = {};
    GateEntry entries[3] = {};
    for (int i = 0; i < 3; ++i) {
      // Server 0 has two areas; only its first one gets the tasks.
      unsigned s = i == 2 ? 1 : 0;
      areas[i].server_index = uint8_t(s);
      areas[i].server = &servers[s];
      areas[i].node = &nodes[i];
      bool polled = s == 0 ? c.poll0 : c.poll1;
      nodes[i].flags = polled ? NODE_SELECTED_POLL : 0;
      entries[i].kind = GATE_KIND_NEWS;
      entries[i].news_area = &areas[i];
    }
    GateConfig cfg{};
    cfg.entries = entries;
    cfg.entry_count = 3;
    cfg.news_servers = servers;
    cfg.news_server_count = 2;
    g_gate_cfg = &cfg;
    std::vector<GateEntry*> got = news_import_handout(c.limit);
    // cfg and its records live only for this pass of the loop, so the global must not keep
    // pointing at them.
    g_gate_cfg = nullptr;
    std::vector<int> servers_of;
    for (GateEntry* e : got) {
      EXPECT_TRUE(e == &entries[0] || e == &entries[2]) << "the first polled area of its server";
      servers_of.push_back(e == &entries[2] ? 1 : 0);
    }
    EXPECT_EQ(servers_of, c.tasks) << c.poll0 << c.poll1 << int(c.limit);
  }
  // Ends the run that the last hand-out left behind.
  news_import_run_end();
}

}  // namespace
