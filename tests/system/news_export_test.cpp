// Echomail of gated areas through the programs to news: packets written
// by crashwrite for the gateway AKA and queued by a flow file, as the
// tosser beside the mailer leaves them, become articles that `kovaline -s`
// posts to a private innd, or writes as a bag file that INN's rnews takes,
// or as a UUCP rnews job. Sources are marked sent only once their article
// is safe, so a second run sends nothing and a killed run loses nothing.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/inn.h"
#include "tests/system/gate_support.h"
#include "tests/system/harness.h"

namespace {

using sys::Node;

constexpr const char* kGateAka = "2:5020/999";
constexpr const char* kPeer = "2:5020/200";
constexpr const char* kGroupOne = "kov.test.one";
constexpr const char* kGroupTwo = "kov.test.two";
constexpr const char* kGroupDup = "kov.test.dup";
constexpr const char* kGroupBag = "kov.test.bag";
constexpr const char* kGroupKill = "kov.test.kill";

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<std::string> with_suffix(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> out;
  for (const std::string& n : sys::names(dir))
    if (ends_with(n, suffix)) out.push_back(n);
  return out;
}

size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// The value of a header of an article ("" when missing).
std::string header(const std::string& article, const std::string& name) {
  std::string head = "\n" + article.substr(0, article.find("\n\n") + 1);
  size_t at = head.find("\n" + name + " ");
  if (at == std::string::npos) return "";
  at += name.size() + 2;
  return head.substr(at, head.find('\n', at) - at);
}

class NewsExportSystem : public sys::SystemTest {
 protected:
  static void SetUpTestSuite() {
    why_ = kovtest::inn_unavailable();
    if (why_.empty() && access("/usr/bin/crashwrite", X_OK) != 0) why_ = "crashwrite needed";
    if (!why_.empty()) return;
    char tmpl[] = "/tmp/kovnewsexp.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      why_ = "no scratch directory";
      return;
    }
    inn_root_ = tmpl;
    inn_ = std::make_unique<kovtest::InnServer>();
    inn_->reader_access = "RPAI";  // rnews hands batches over by IHAVE
    why_ = inn_->start(inn_root_ + "/inn", {kGroupOne, kGroupTwo, kGroupDup, kGroupBag, kGroupKill});
  }
  static void TearDownTestSuite() {
    if (inn_) inn_->stop();
    inn_.reset();
    if (!inn_root_.empty()) std::system(("rm -rf '" + inn_root_ + "'").c_str());
  }
  void SetUp() override {
    sys::SystemTest::SetUp();
    if (!why_.empty()) GTEST_SKIP() << why_;
  }

  // The gateway: one news server and a news area per (area, group) pair,
  // all on server 0, fed by kPeer; `server` holds the server's keys.
  static std::string tables(const std::string& server, const std::vector<std::pair<std::string, std::string>>& areas) {
    std::string t = gatesys::gateway(kGateAka, "fidonet.example", "line_width = 100\nblank_char = 95\n") +
                    "[[gateway.news_server]]\nname = \"inn\"\ndomain = \"gate.example\"\n" + server + "\n";
    for (const auto& a : areas)
      t += gatesys::entry(7, 1, "ftn_addr = \"" + std::string(kPeer) + "\"\narea = \"" + a.first + "\"\n[gateway.entry.news_area]\nentry_index = 65535\n"
                                "newsgroup = \"" + a.second + "\"\n");
    return t;
  }
  static std::string nntp_server() { return "host = \"127.0.0.1:" + std::to_string(inn_->port) + "\"\ntimeout = 30\n"; }

  // One echomail message of `area` from kPeer to the gateway AKA, as
  // crashwrite packs it; the packet's bytes. Unless the text brings its
  // own, the message gets a MSGID no other test uses: they all post to one
  // server, which takes each Message-ID once.
  std::string echomail(const std::string& area, const std::string& text, const std::string& subject,
                       bool own_msgid = false) {
    std::string dir = root_ + "/cw" + std::to_string(++packets_);
    sys::make_dirs(dir);
    static unsigned serial = 0;
    char id[40];
    std::snprintf(id, sizeof id, "\x01MSGID: %s %08x\n", kPeer, 0x10000000u + (++serial << 12) + unsigned(getpid() & 0xFFF));
    sys::write(dir + "/text.txt", own_msgid ? text : id + text);
    std::vector<std::string> argv{"/usr/bin/crashwrite", "DIR", dir, "FROMNAME", "Joe Bloggs", "FROMADDR", kPeer,
                                  "TONAME", "All", "TOADDR", kGateAka, "SUBJECT", subject, "AREA", area,
                                  "ORIGIN", "The test point", "TEXT", dir + "/text.txt", "PKTFROMADDR", kPeer,
                                  "PKTTOADDR", kGateAka, "NOMSGID"};
    std::string out;
    EXPECT_EQ(sys::run(argv, dir, 30000, &out), 0) << out;
    for (const std::string& n : sys::names(dir))
      if (ends_with(n, ".pkt")) return sys::read(dir + "/" + n);
    ADD_FAILURE() << "crashwrite wrote no packet: " << out;
    return "";
  }
  // Queues packet bytes for the gateway AKA as the mailer does: a flow
  // line that keeps the file. Its path.
  std::string queue_packet(const Node& node, const std::string& bytes) {
    sys::make_dirs(node.path("files"));
    std::string path = node.path("files/gate" + std::to_string(++queued_) + ".pkt");
    sys::write(path, bytes);
    node.attach(kGateAka, path, 0);
    return path;
  }
  // The articles of a group as the server counts them.
  // (A one-line reply: the fixture's fetch would wait for a text.)
  static std::string group_reply(const std::string& group) {
    int fd = inn_->connect_reader();
    if (fd < 0) return "no connection";
    std::string reply;
    if (!kovtest::InnServer::send_text(fd, "GROUP " + group + "\r\n") || !kovtest::InnServer::line(fd, &reply))
      reply = "GROUP: no reply";
    kovtest::InnServer::send_text(fd, "QUIT\r\n");
    ::close(fd);
    return reply;
  }
  static bool group_has(const std::string& group, unsigned n) {
    return group_reply(group).rfind("211 " + std::to_string(n) + " ", 0) == 0;
  }
  // Article n of a group: its text without the reply line.
  static std::string article(const std::string& group, unsigned n) {
    std::string a = inn_->fetch(group, "ARTICLE " + std::to_string(n));
    if (a.rfind("220 ", 0) != 0) return "";
    return a.substr(a.find('\n') + 1);
  }

  static inline std::unique_ptr<kovtest::InnServer> inn_;
  static inline std::string why_, inn_root_;
  int packets_ = 0, queued_ = 0;
};

// The body of the echomail: a line that starts with a dot (sent doubled),
// a dot inside a line (not doubled), a line of only a dot, an empty line.
const char kBody[] =
    "First line of the article.\n"
    ".starts with a dot\n"
    "a . inside . the line\n"
    ".\n"
    "\n"
    "Last line.\n";

TEST_F(NewsExportSystem, EchomailIsPostedToTheServerByteForByteAndOnlyOnce) {
  Node a(root_, "a", {"2:5020/100", "", tables(nntp_server(), {{"KOV.ONE", kGroupOne}})});
  ASSERT_TRUE(a.ok()) << a.error();
  std::string queued = queue_packet(a, echomail("KOV.ONE", kBody, "Gated to news"));

  ASSERT_EQ(a.run({"-s", "n"}), 0) << a.output();
  ASSERT_TRUE(sys::wait_until([] { return group_has(kGroupOne, 1); }, 10000)) << group_reply(kGroupOne) << a.log();
  std::string art = article(kGroupOne, 1);
  ASSERT_FALSE(art.empty()) << a.log();
  EXPECT_EQ(art.substr(art.find("\n\n") + 2), kBody) << art;
  EXPECT_EQ(header(art, "Newsgroups:"), kGroupOne) << art;
  EXPECT_EQ(header(art, "Subject:"), "Gated to news") << art;
  EXPECT_NE(header(art, "From:").find("\"Joe Bloggs\" <Joe_Bloggs@gate.example>"), std::string::npos) << art;
  EXPECT_NE(header(art, "Path:").find("gate.example!not-for-mail"), std::string::npos) << art;
  // The server saw the dot doubled: its own copy holds one.
  EXPECT_GE(a.log_count("S POST"), 1) << a.log();
  EXPECT_EQ(a.leftovers(), std::vector<std::string>{});
  EXPECT_TRUE(with_suffix(a.path("queue"), ".tq").empty()) << "the queue is empty";
  // The message is marked sent in its packet.
  std::string after = sys::read(queued);
  ASSERT_GT(after.size(), 70u);
  EXPECT_EQ(uint8_t(after[58 + 10]) & 0x08, 0x08) << a.log();

  // A second run posts nothing.
  ASSERT_EQ(a.run({"-s", "n"}), 0) << a.output();
  EXPECT_EQ(a.log_count("S POST"), 1) << a.log();
  EXPECT_TRUE(group_has(kGroupOne, 1)) << group_reply(kGroupOne);
}

TEST_F(NewsExportSystem, ArticleTheServerHasAlreadyIsNotPostedAgain) {
  Node a(root_, "a", {"2:5020/100", "", tables(nntp_server(), {{"KOV.DUP", kGroupDup}})});
  ASSERT_TRUE(a.ok()) << a.error();
  std::string pkt = echomail("KOV.DUP", "The same message twice.\n", "Twice");
  queue_packet(a, pkt);
  ASSERT_EQ(a.run({"-s", "n"}), 0) << a.output();
  ASSERT_TRUE(sys::wait_until([] { return group_has(kGroupDup, 1); }, 10000)) << a.log();

  // The tosser hands the same message over once more: the server answers
  // 441 435, and the article is done with.
  queue_packet(a, pkt);
  ASSERT_EQ(a.run({"-s", "n"}), 0) << a.output();
  EXPECT_TRUE(a.wait_log("rejected an article for good", 1000)) << a.log();
  int posts = a.log_count("S POST");
  EXPECT_EQ(posts, 2) << a.log();
  ASSERT_EQ(a.run({"-s", "n"}), 0) << a.output();
  EXPECT_EQ(a.log_count("S POST"), posts) << "not posted in every cycle: " << a.log();
  EXPECT_TRUE(group_has(kGroupDup, 1)) << group_reply(kGroupDup);
}

TEST_F(NewsExportSystem, SameMessageInTwoGroupsOfOneServerIsOneArticle) {
  Node a(root_, "a",
         {"2:5020/100", "", tables(nntp_server(), {{"KOV.ONE", kGroupOne}, {"KOV.TWO", kGroupTwo}})});
  ASSERT_TRUE(a.ok()) << a.error();
  const std::string text = "\x01MSGID: 2:5020/200 7c7c0001\nCross-posted text.\n";
  queue_packet(a, echomail("KOV.ONE", text, "Crossed", true));
  queue_packet(a, echomail("KOV.TWO", text, "Crossed", true));
  std::string before = group_reply(kGroupTwo);

  ASSERT_EQ(a.run({"-s", "n"}), 0) << a.output();
  EXPECT_EQ(a.log_count("S POST"), 1) << a.log();
  ASSERT_TRUE(sys::wait_until([] { return group_reply(kGroupTwo).rfind("211 1 ", 0) == 0; }, 10000))
      << before << group_reply(kGroupTwo) << a.log();
  std::string art = article(kGroupTwo, 1);
  EXPECT_EQ(header(art, "Newsgroups:"), std::string(kGroupOne) + "," + kGroupTwo) << art;
  EXPECT_EQ(art.substr(art.find("\n\n") + 2), "Cross-posted text.\n") << art;
  EXPECT_EQ(a.leftovers(), std::vector<std::string>{});
}

// The rnews batch that INN's rnews takes: the article then reads back.
std::string rnews_path() {
  for (const char* p : {"/usr/lib/news/bin/rnews", "/usr/bin/rnews"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

TEST_F(NewsExportSystem, BagFileIsTakenByRnewsAndCarriesAPath) {
  if (rnews_path().empty()) GTEST_SKIP() << "INN's rnews needed";
  std::string bag = root_ + "/bags";
  sys::make_dirs(bag);
  Node a(root_, "a",
         {"2:5020/100", "", tables("source = 3\nbag_dir = \"" + bag + "/\"\n", {{"KOV.BAG", kGroupBag}})});
  ASSERT_TRUE(a.ok()) << a.error();
  queue_packet(a, echomail("KOV.BAG", kBody, "Into a bag"));

  ASSERT_EQ(a.run({"-s", "n"}), 0) << a.output();
  std::vector<std::string> bags = with_suffix(bag, ".bag");
  ASSERT_EQ(bags.size(), 1u) << a.log();
  EXPECT_EQ(sys::names(bag), bags) << "nothing else in the bag directory";
  std::string batch = sys::read(bag + "/" + bags[0]);
  EXPECT_EQ(batch.rfind("#! rnews ", 0), 0u) << batch;
  size_t nl = batch.find('\n');
  EXPECT_EQ(std::to_string(batch.size() - nl - 1), batch.substr(9, nl - 9)) << "the length is the article's";
  EXPECT_EQ(batch.compare(nl + 1, 6, "Path: "), 0) << batch;
  EXPECT_EQ(a.leftovers(), std::vector<std::string>{});

  std::string cmd = "INNCONF='" + inn_->conf() + "' " + rnews_path() + " -N -r 127.0.0.1 -P " + std::to_string(inn_->port) + " < '" + bag + "/" +
                    bags[0] + "' >'" + root_ + "/rnews.out' 2>&1";
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << sys::read(root_ + "/rnews.out");
  ASSERT_TRUE(sys::wait_until([] { return group_has(kGroupBag, 1); }, 10000))
      << group_reply(kGroupBag) << sys::read(root_ + "/rnews.out");
  std::string art = article(kGroupBag, 1);
  EXPECT_EQ(art.substr(art.find("\n\n") + 2), kBody) << art;

  // Marked sent: the next run writes no second bag.
  ASSERT_EQ(a.run({"-s", "n"}), 0) << a.output();
  EXPECT_EQ(with_suffix(bag, ".bag").size(), 1u) << a.log();
}

// A packet of n echomail messages of one area, each with its own MSGID,
// as a tosser packs them: crashwrite's packet header and message, the
// message repeated with the MSGID counted up.
std::string many(const std::string& one, unsigned n) {
  const std::string mark = "5a5a0000";
  size_t at = one.find(mark);
  if (at == std::string::npos || one.size() < 60) return "";
  std::string msg = one.substr(58, one.size() - 58 - 2);
  size_t in_msg = at - 58;
  std::string out = one.substr(0, 58);
  for (unsigned i = 0; i < n; ++i) {
    char id[9];
    std::snprintf(id, sizeof id, "%08x", 0x5a5a0000u + i);
    std::string m = msg;
    m.replace(in_msg, 8, id);
    out += m;
  }
  return out + std::string(2, '\0');
}

TEST_F(NewsExportSystem, KilledMidBatchLeavesNoPartialBagAndTheNextRunDeliversAllOnce) {
  std::string bag = root_ + "/bags";
  sys::make_dirs(bag);
  Node a(root_, "a",
         {"2:5020/100", "", tables("source = 3\nbag_dir = \"" + bag + "/\"\n", {{"KOV.KILL", kGroupKill}})});
  ASSERT_TRUE(a.ok()) << a.error();
  std::string body = "\x01MSGID: 2:5020/200 5a5a0000\n";
  for (int i = 0; i < 300; ++i) body += "A line of a large article that makes the batch take a while " + std::to_string(i) + "\n";
  constexpr unsigned kCount = 800;
  std::string pkt = many(echomail("KOV.KILL", body, "Large", true), kCount);
  ASSERT_FALSE(pkt.empty());
  queue_packet(a, pkt);

  a.start({"-s", "n"});
  bool temp_seen = sys::wait_until([&] { return !with_suffix(bag, ".kvt").empty(); }, 60000);
  a.process().kill_now();
  ASSERT_TRUE(temp_seen) << "the batch was never under way: " << a.log();
  EXPECT_TRUE(with_suffix(bag, ".bag").empty()) << "no partial bag shows";

  ASSERT_EQ(a.run({"-s", "n"}, 120000), 0) << a.output();
  std::vector<std::string> bags = with_suffix(bag, ".bag");
  ASSERT_EQ(bags.size(), 1u) << a.log();
  EXPECT_EQ(sys::names(bag), bags) << "the killed run's temporary batch is gone";
  std::string batch = sys::read(bag + "/" + bags[0]);
  EXPECT_EQ(count_of(batch, "#! rnews "), size_t(kCount));
  std::vector<std::string> ids;
  for (size_t at = batch.find("\nMessage-ID: "); at != std::string::npos; at = batch.find("\nMessage-ID: ", at + 1))
    ids.push_back(batch.substr(at + 13, batch.find('\n', at + 1) - at - 13));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids.size(), size_t(kCount));
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "every article exactly once";

  ASSERT_EQ(a.run({"-s", "n"}), 0) << a.output();
  EXPECT_EQ(with_suffix(bag, ".bag").size(), 1u) << "nothing delivered twice: " << a.log();
}

// The job's three files as a UUCP program reads them; the data
// is the gzip-packed batch behind "#! gunbatch", or, when the pack command
// fails, the plain rnews batch.
TEST_F(NewsExportSystem, UucpJobCarriesThePackedOrWithAFailingPackCommandThePlainBatch) {
  if (access("/bin/gzip", X_OK) != 0) GTEST_SKIP() << "gzip needed";
  struct Case {
    const char* command;
    bool packed;
  } cases[] = {{"false", false}, {"gzip -c", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.command);
    std::string name = k.packed ? "packed" : "plain";
    std::string spool = root_ + "/uucp-" + name;
    sys::make_dirs(spool);
    Node a(root_, name,
           {"2:5020/100", "",
            "[[general.pack_cmds]]\ncommand = \"" + std::string(k.command) + "\"\nextension = \"gz\"\n\n" +
                tables("source = 2\npack = 1\nhost = \"" + spool + "/\"\nuucp_system = \"newsfeed\"\n",
                       {{"KOV.ONE", kGroupOne}})});
    ASSERT_TRUE(a.ok()) << a.error();
    queue_packet(a, echomail("KOV.ONE", kBody, "By UUCP"));

    ASSERT_EQ(a.run({"-s", "n"}), 0) << a.output();
    std::vector<std::string> files = sys::names(spool);
    ASSERT_EQ(files.size(), 3u) << a.log();
    std::string c, d, x;
    for (const std::string& n : files) {
      if (n.rfind("C.", 0) == 0) c = n;
      if (n.rfind("D.", 0) == 0) d = n;
      if (n.rfind("X.", 0) == 0) x = n;
    }
    ASSERT_FALSE(c.empty() || d.empty() || x.empty()) << files[0] << " " << files[1] << " " << files[2];
    std::string job = c.substr(c.size() - 6);
    EXPECT_EQ(d, "D.newsfe" + job);
    EXPECT_EQ(sys::read(spool + "/" + c),
              "S " + d + " D.newsfe" + job + " uucp - " + d + " 0666\nS " + x + " X.newsfe" + job + " uucp - " + x +
                  " 0666\n");
    EXPECT_EQ(sys::read(spool + "/" + x), "# Kovaline 2.24\nU uucp newsfeed\nZ\nF D.newsfe" + job +
                                              "\nI D.newsfe" + job + "\nC rnews\n");
    std::string data = sys::read(spool + "/" + d), batch = data;
    if (k.packed) {
      ASSERT_EQ(data.rfind("#! gunbatch\n", 0), 0u) << data.substr(0, 20);
      sys::write(root_ + "/packed.gz", data.substr(12));
      std::string out;
      ASSERT_EQ(sys::run({"/bin/gzip", "-dc", root_ + "/packed.gz"}, root_, 30000, &out), 0) << out;
      batch = out;
    } else {
      EXPECT_GE(a.log_count("(1)"), 1) << "the pack command's failure is logged: " << a.log();
    }
    EXPECT_EQ(batch.rfind("#! rnews ", 0), 0u) << batch.substr(0, 40);
    EXPECT_NE(batch.find("\n\n" + std::string(kBody)), std::string::npos) << batch;
    EXPECT_EQ(a.leftovers(), std::vector<std::string>{});
  }
}

}  // namespace
