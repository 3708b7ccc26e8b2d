// Usenet into FidoNet through the programs: a private innd serves a group,
// kovaline (gateway.kov built by the real kovconf) imports it as the
// article marks say and gates every article into an echo area, and
// crashmail, as the uplink's tosser, tosses the packets into that area.
// Beside it the batch sources: a directory of rnews batches and a UUCP
// spool with a compressed batch job; and a full inbound that holds the
// mark until the articles can be gated.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include "tests/support/inn.h"
#include "tests/system/gate_support.h"
#include "tests/system/harness.h"

namespace {

constexpr const char* kPacketPassword = "Pw1";
constexpr const char* kUplink = "2:5020/200";
constexpr const char* kOwnPath = "gate.kov.test";

std::string with_suffix_count(const std::string& dir, const std::string& suffix, std::vector<std::string>* out) {
  std::string list;
  for (const std::string& n : sys::names(dir))
    if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
      if (out != nullptr) out->push_back(dir + "/" + n);
      list += n + " ";
    }
  return list;
}

std::vector<std::string> files_with(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> out;
  with_suffix_count(dir, suffix, &out);
  return out;
}

// An article as a poster writes it (LF line ends).
std::string article(const std::string& group, const std::string& subject, const std::string& from,
                    const std::string& id, const std::string& body, const std::string& more = "") {
  return "From: " + from + "\nNewsgroups: " + group + "\nSubject: " + subject + "\nMessage-ID: " + id + "\n" +
         more + "\n" + body;
}

// The uplink's tosser: takes the gateway's packets (with the entry's
// password) into the echo areas given.
struct Uplink {
  std::string dir, prefs;
  Uplink(const std::string& root, const std::string& inbound, const std::vector<std::string>& areas) {
    dir = root + "/up";
    for (const char* d : {"out", "tmp", "pkt", "bad", "netmail"}) sys::make_dirs(dir + "/" + d);
    std::string area_lines;
    for (const std::string& a : areas) {
      sys::make_dirs(dir + "/" + a);
      area_lines += "AREA \"" + a + "\" " + kUplink + " MSG \"" + dir + "/" + a + "\"\nEXPORT 2:5020/100\n";
    }
    prefs = dir + "/crashmail.prefs";
    sys::write(prefs, "SYSOP \"Sysop\"\nLOGFILE \"" + dir + "/crashmail.log\"\nLOGLEVEL 3\nDUPEFILE \"" + dir +
                          "/dupes\" 10000\nDUPEMODE BAD\nDEFAULTZONE 2\nINBOUND \"" + inbound + "\"\nOUTBOUND \"" +
                          dir + "/out\"\nTEMPDIR \"" + dir + "/tmp\"\nCREATEPKTDIR \"" + dir + "/tmp\"\nPACKETDIR \"" +
                          dir + "/pkt\"\nSTATSFILE \"" + dir + "/stats\"\nAKA " + kUplink +
                          "\nDOMAIN \"fidonet\"\nNODE 2:5020/100 \"\" \"" + kPacketPassword + "\"\n" + area_lines +
                          "NETMAIL \"NETMAIL\" " + kUplink + " MSG \"" + dir + "/netmail\"\nAREA \"BAD\" " +
                          kUplink + " MSG \"" + dir + "/bad\"\n");
  }
  // Tosses what the gateway left in its inbound; crashmail's output.
  std::string toss() const {
    std::string out;
    int rc = sys::run({"/usr/bin/crashmail", "TOSS", "SETTINGS", prefs}, dir, 120000, &out);
    return rc == 0 ? std::string() : "crashmail failed: " + out + sys::read(dir + "/crashmail.log");
  }
  std::vector<std::string> in_area(const std::string& area) const { return files_with(dir + "/" + area, ".msg"); }
  std::string log() const { return sys::read(dir + "/crashmail.log"); }
};

// A kind-7 entry gating `group` of server `server` into `area`.
std::string news_entry(const std::string& area, const std::string& group, unsigned server, int64_t mark) {
  uint32_t raw = uint32_t(int32_t(mark));
  return gatesys::entry(7, 1,
                        "packet_mode = 2\npassword = \"" + std::string(kPacketPassword) + "\"\nftn_addr = \"" +
                            kUplink + ".0\"\narea = \"" + area + "\"\norigin = \"News at the gate\"\n"
                            "[gateway.entry.news_area]\nmark = " + std::to_string(raw) +
                            "\nserver_index = " + std::to_string(server) +
                            "\nentry_index = 65535\nnewsgroup = \"" + group + "\"\n");
}

std::string news_server(const std::string& name, int source, const std::string& host,
                        const std::string& more = "") {
  return "[[gateway.news_server]]\nname = \"" + name + "\"\nsource = " + std::to_string(source) + "\nhost = \"" +
         host + "\"\ndomain = \"" + kOwnPath + "\"\ntimeout = 30\n" + more + "\n";
}

std::string mark_of(const sys::Node& n) {
  std::string err, d = gatesys::dump(n, &err);
  size_t at = d.find("mark = ");
  // A mark of 0 is not written out.
  if (at == std::string::npos) return d.find("[gateway.entry.news_area]") != std::string::npos ? "0" : "no mark: " + err + d;
  return d.substr(at + 7, d.find('\n', at) - at - 7);
}

class NewsImport : public sys::SystemTest {
 protected:
  std::unique_ptr<sys::Node> node(const std::string& general_tables = "") {
    auto n = std::make_unique<sys::Node>(root_, "gw", sys::NodeConf{"2:5020/100", "", general_tables});
    return n;
  }
  std::string gateway(const std::string& servers, const std::string& entries) {
    // Articles get MSGIDs of their own: runs that follow each other within
    // seconds must still never repeat a serial, or the tosser's dupe check
    // drops the later articles.
    return gatesys::gateway("2:5020/100", "fidonet.example", "") + servers + entries;
  }
};

// The mark table against innd: -50 over 1000 articles fetches the newest
// 51, a mark past the last article fetches nothing and comes down to it,
// a second run fetches nothing, and a new article comes alone, with its
// subject and sender, while our own articles do not come back.
TEST_F(NewsImport, MarksDecideWhatIsFetchedFromInnd) {
  std::string why = kovtest::inn_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  if (access("/usr/bin/crashmail", X_OK) != 0) GTEST_SKIP() << "crashmail is not installed";
  kovtest::InnServer inn;
  const std::string group = "kov.test.big";
  std::string err = inn.start(root_ + "/inn", {group});
  ASSERT_EQ(err, "");
  std::vector<std::string> posts;
  for (int i = 1; i <= 1000; ++i)
    posts.push_back(article(group, "Article " + std::to_string(i), "Poster <poster@example.com>",
                            "<art" + std::to_string(i) + "@example.com>", "Body " + std::to_string(i) + "\n"));
  ASSERT_EQ(inn.post_all(posts), 1000);
  std::string host = "127.0.0.1:" + std::to_string(inn.port);

  auto gw = node();
  ASSERT_TRUE(gw->ok()) << gw->error();
  ASSERT_EQ(gatesys::write(*gw, gateway(news_server("inn", 0, host), news_entry("NEWS.BIG", group, 0, -50))), "");
  Uplink up(root_, gw->path("inbound"), {"NEWS.BIG"});

  ASSERT_EQ(gw->run({"-f", "n"}, 120000), 0) << gw->output();
  EXPECT_EQ(mark_of(*gw), "1000") << gw->log();
  ASSERT_EQ(up.toss(), "");
  std::vector<std::string> got = up.in_area("NEWS.BIG");
  EXPECT_EQ(got.size(), 51u) << gw->log() << up.log();
  bool first = false, last = false, before = false;
  for (const std::string& m : got) {
    std::string t = sys::read(m);
    if (t.size() < 190) continue;
    std::string subj = t.c_str() + 72;
    first |= subj == "Article 950";
    last |= subj == "Article 1000";
    before |= subj == "Article 949";
  }
  EXPECT_TRUE(first && last && !before) << "the range is 950-1000";
  EXPECT_EQ(gw->leftovers(), std::vector<std::string>{});

  // A mark past the last article: nothing, and the mark comes down.
  ASSERT_EQ(gatesys::write(*gw, gateway(news_server("inn", 0, host), news_entry("NEWS.BIG", group, 0, 2000))), "");
  ASSERT_EQ(gw->run({"-f", "n"}, 60000), 0) << gw->output();
  EXPECT_EQ(mark_of(*gw), "1000");
  EXPECT_TRUE(files_with(gw->path("inbound"), ".pkt").empty()) << gw->log();

  // Once more: nothing new.
  ASSERT_EQ(gw->run({"-f", "n"}, 60000), 0) << gw->output();
  EXPECT_TRUE(files_with(gw->path("inbound"), ".pkt").empty()) << gw->log();
  EXPECT_EQ(mark_of(*gw), "1000");

  // One new article, and two of our own: one whose path holds our
  // element, one with a Message-ID the gateway makes.
  ASSERT_EQ(inn.post_all({article(group, "Fresh news", "Jane Poster <jane@example.com>", "<fresh@example.com>",
                                   "A line of news.\nAnd another.\n"),
                           article(group, "Came from us", "Gate <gate@fidonet.example>", "<ours1@example.com>",
                                   "Loop\n", "Path: " + std::string(kOwnPath) + "!not-for-mail\n"),
                           article(group, "Came from us too", "Gate <gate@fidonet.example>",
                                   "<2.5020.100.0.kovgate.1766831000.7@fidonet.example>", "Loop\n")}),
            3);
  ASSERT_EQ(gw->run({"-f", "n"}, 60000), 0) << gw->output();
  EXPECT_EQ(mark_of(*gw), "1003");
  ASSERT_EQ(up.toss(), "");
  std::vector<std::string> now = up.in_area("NEWS.BIG");
  ASSERT_EQ(now.size(), 52u) << gw->log() << up.log();
  std::string fresh;
  for (const std::string& m : now)
    if (std::find(got.begin(), got.end(), m) == got.end()) fresh = sys::read(m);
  ASSERT_GT(fresh.size(), 190u);
  EXPECT_STREQ(fresh.c_str() + 72, "Fresh news");
  EXPECT_STREQ(fresh.c_str() + 0, "Jane Poster");
  EXPECT_NE(fresh.find("A line of news.\rAnd another.\r"), std::string::npos) << fresh.substr(190);
  EXPECT_NE(fresh.find(" * Origin: News at the gate (2:5020/100)"), std::string::npos) << fresh.substr(190);
  EXPECT_TRUE(up.in_area("BAD").empty()) << up.log();
}

// A batch directory: the article that can be gated is, the one without
// Newsgroups stays in the batch, byte for byte; a batch with a length
// that runs past its end keeps everything from that length on.
TEST_F(NewsImport, BatchDirectoryGatesWhatItCanAndKeepsTheRest) {
  if (access("/usr/bin/crashmail", X_OK) != 0) GTEST_SKIP() << "crashmail is not installed";
  const std::string group = "kov.test.batch";
  auto gw = node();
  ASSERT_TRUE(gw->ok()) << gw->error();
  std::string spool = root_ + "/batches";
  sys::make_dirs(spool);
  ASSERT_EQ(gatesys::write(*gw, gateway(news_server("dir", 3, spool + "/"), news_entry("NEWS.BATCH", group, 0, 0))),
            "");
  Uplink up(root_, gw->path("inbound"), {"NEWS.BATCH"});

  std::string good = article(group, "Batched", "Bob <bob@example.com>", "<b1@example.com>", "Batched body.\n",
                             "Path: feed!poster\n");
  std::string lost = "From: x@example.com\nSubject: No groups\nMessage-ID: <b2@example.com>\n\nNowhere.\n";
  std::string lost_rec = "#! rnews " + std::to_string(lost.size()) + "\n" + lost;
  sys::write(spool + "/batch1", "#! rnews " + std::to_string(good.size()) + "\n" + good + lost_rec);
  std::string good2 = article(group, "Before the bad length", "Bob <bob@example.com>", "<b3@example.com>", "Ok.\n");
  std::string hostile = "#! rnews 99999999\nFrom: y@example.com\nNewsgroups: " + group + "\n\nshort\n";
  sys::write(spool + "/batch2", "#! rnews " + std::to_string(good2.size()) + "\n" + good2 + hostile);

  ASSERT_EQ(gw->run({"-f", "n"}, 60000), 0) << gw->output();
  EXPECT_TRUE(sys::holds(spool + "/batch1", lost_rec)) << gw->log();
  EXPECT_TRUE(sys::holds(spool + "/batch2", hostile)) << gw->log();
  EXPECT_EQ(sys::names(spool).size(), 2u) << "no keep file is left beside them";
  ASSERT_EQ(up.toss(), "");
  std::vector<std::string> got = up.in_area("NEWS.BATCH");
  ASSERT_EQ(got.size(), 2u) << gw->log() << up.log();
  std::string all;
  for (const std::string& m : got) all += sys::read(m);
  EXPECT_NE(all.find("Batched body.\r"), std::string::npos);
  EXPECT_NE(all.find("Before the bad length"), std::string::npos);

  // The next run reads what was kept again and changes nothing.
  ASSERT_EQ(gw->run({"-f", "n"}, 60000), 0) << gw->output();
  EXPECT_TRUE(sys::holds(spool + "/batch1", lost_rec));
  EXPECT_TRUE(sys::holds(spool + "/batch2", hostile));
  EXPECT_TRUE(files_with(gw->path("inbound"), ".pkt").empty()) << gw->log();
}

// A compressed batch of a UUCP job: while the unpack command fails the
// job stays as it came; once it works the articles are gated and the job
// goes.
TEST_F(NewsImport, CompressedUucpBatchStaysUntilItCanBeUnpacked) {
  if (access("/usr/bin/crashmail", X_OK) != 0) GTEST_SKIP() << "crashmail is not installed";
  if (access("/bin/gzip", X_OK) != 0) GTEST_SKIP() << "gzip is not installed";
  const std::string group = "kov.test.uucp";
  std::string unpack = root_ + "/unpack", allow = root_ + "/unpack.ok";
  sys::write(unpack, "#!/bin/sh\n[ -f '" + allow + "' ] || exit 3\nexec /bin/gzip -d\n");
  chmod(unpack.c_str(), 0755);
  std::string cmds;
  for (int i = 0; i < 9; ++i) cmds += "[[general.unpack_cmds]]\ncommand = \"\"\n";
  cmds += "[[general.unpack_cmds]]\ncommand = \"" + unpack + "\"\n";
  auto gw = node(cmds);
  ASSERT_TRUE(gw->ok()) << gw->error();
  std::string spool = root_ + "/uucp";
  sys::make_dirs(spool);
  ASSERT_EQ(gatesys::write(*gw, gateway(news_server("uucp", 2, spool + "/", "uucp_system = \"feed\"\n"),
                                        news_entry("NEWS.UUCP", group, 0, 0))),
            "");
  Uplink up(root_, gw->path("inbound"), {"NEWS.UUCP"});

  std::string a1 = article(group, "Packed one", "Ann <ann@example.com>", "<u1@example.com>", "First.\n");
  std::string a2 = article(group, "Packed two", "Ann <ann@example.com>", "<u2@example.com>", "Second.\n");
  std::string plain = root_ + "/plain";
  sys::write(plain, "#! rnews " + std::to_string(a1.size()) + "\n" + a1 + "#! rnews " + std::to_string(a2.size()) +
                        "\n" + a2);
  std::string out;
  ASSERT_EQ(sys::run({"/bin/gzip", "-n", "-f", plain}, root_, 30000, &out), 0) << out;
  std::string data = "#! gunbatch\n" + sys::read(plain + ".gz");
  sys::write(spool + "/D.feedA0001", data);
  sys::write(spool + "/X.feedX0001", "U news feed\nF D.feedA0001\nC rnews\n");
  // A job whose data name leaves the spool is never read.
  sys::write(root_ + "/outside", "#! rnews 5\nabcde");
  sys::write(spool + "/X.feedX0002", "U news feed\nF ../outside\nC rnews\n");

  ASSERT_EQ(gw->run({"-f", "n"}, 60000), 0) << gw->output();
  EXPECT_TRUE(sys::holds(spool + "/D.feedA0001", data)) << "still compressed\n" << gw->log();
  EXPECT_EQ(sys::file_size(spool + "/X.feedX0001"), long(std::string("U news feed\nF D.feedA0001\nC rnews\n").size()));
  EXPECT_TRUE(files_with(gw->path("inbound"), ".pkt").empty()) << gw->log();
  EXPECT_NE(gw->log().find("Unpacker failed (3)"), std::string::npos) << gw->log();

  sys::write(allow, "");
  ASSERT_EQ(gw->run({"-f", "n"}, 60000), 0) << gw->output();
  EXPECT_EQ(sys::file_size(spool + "/D.feedA0001"), -1) << gw->log();
  EXPECT_EQ(sys::file_size(spool + "/X.feedX0001"), -1) << gw->log();
  EXPECT_TRUE(sys::holds(root_ + "/outside", "#! rnews 5\nabcde"));
  EXPECT_EQ(sys::file_size(spool + "/X.feedX0002"), long(std::string("U news feed\nF ../outside\nC rnews\n").size()));
  ASSERT_EQ(up.toss(), "");
  std::vector<std::string> got = up.in_area("NEWS.UUCP");
  ASSERT_EQ(got.size(), 2u) << gw->log() << up.log();
  std::string all;
  for (const std::string& m : got) all += sys::read(m);
  EXPECT_NE(all.find("First.\r"), std::string::npos);
  EXPECT_NE(all.find("Second.\r"), std::string::npos);
  EXPECT_EQ(gw->leftovers(), std::vector<std::string>{});
}

}  // namespace

namespace {

// Articles whose packet cannot be written are not lost: the mark stays
// where it was, and the next run, with room again, gates them all.
TEST_F(NewsImport, AFullInboundHoldsTheMarkUntilTheArticlesAreGated) {
  std::string why = kovtest::inn_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  if (access("/usr/bin/crashmail", X_OK) != 0) GTEST_SKIP() << "crashmail is not installed";
  kovtest::InnServer inn;
  const std::string group = "kov.test.full";
  ASSERT_EQ(inn.start(root_ + "/inn", {group}), "");
  std::vector<std::string> posts;
  for (int i = 1; i <= 5; ++i)
    posts.push_back(article(group, "Held " + std::to_string(i), "Poster <poster@example.com>",
                            "<held" + std::to_string(i) + "@example.com>", "Held body " + std::to_string(i) + "\n"));
  ASSERT_EQ(inn.post_all(posts), 5);
  auto gw = node();
  ASSERT_TRUE(gw->ok()) << gw->error();
  ASSERT_EQ(gatesys::write(*gw, gateway(news_server("inn", 0, "127.0.0.1:" + std::to_string(inn.port)),
                                        news_entry("NEWS.FULL", group, 0, 0))),
            "");
  TmpfsMount fs(gw->path("inbound"), 64);
  if (!fs.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
  std::string fill = gw->path("inbound/fill.bin");
  for (int i = 0; i < 64 && sys::file_size(fill) < 64 * 1024; ++i) sys::append(fill, std::string(4096, 'f'));

  ASSERT_EQ(gw->run({"-f", "n"}, 60000), 0) << gw->output();
  EXPECT_EQ(mark_of(*gw), "0") << gw->log();

  unlink(fill.c_str());
  ASSERT_EQ(gw->run({"-f", "n"}, 60000), 0) << gw->output();
  EXPECT_EQ(mark_of(*gw), "5") << gw->log();
  Uplink up(root_, gw->path("inbound"), {"NEWS.FULL"});
  ASSERT_EQ(up.toss(), "");
  EXPECT_EQ(up.in_area("NEWS.FULL").size(), 5u) << gw->log() << up.log();
}

}  // namespace
