// kovupdate on configuration sets of earlier versions: upgraded by the
// built program, then loaded by kovaline and read back through kovconf.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "tests/system/harness.h"

namespace {

using sys::Node;

// The files save and restore carry from case to case. A name missing in the node's directory is
// passed over.
const char* const kKov[] = {"general.kov", "nodes.kov", "ftpserv.kov", "route.kov"};
// Has a comment, upper-case EXCEPT, its own indentation and CR LF line ends, so the byte
// comparison after an upgrade shows whether a route file was kept or restored faithfully.
const char kRoute[] = "; routes of the hub\r\nroute-to 2:5020/1 2:* 1:*\r\n  EXCEPT 2:5020/20 2:5020/30\r\n\r\n";

// Covers nested lists on purpose: two accounts, items with several rules each, rules on a node's
// fetch link and a mount in ftpserv. A field that an upgrade step loses or shifts then shows as a
// difference in the dumps.
std::string accounts() {
  return "[[general.account]]\nname = \"isp\"\naccount_type = 0\nmail_user = \"fido\"\n"
         "mail_domain = \"kov.test\"\nsmtp_host = \"smtp.kov.test\"\npop3_host = \"pop.kov.test\"\n"
         "pop3_user = \"fido\"\npop3_password = \"secret\"\naccept_own = true\n"
         "relogin_minutes = 20\nperiodic_relogin = true\n\n"
         "[[general.account.items]]\naction = 1\noptions = 4\n\n"
         "[[general.account.items.rules]]\nkind = 3\nheader = \"Received:\"\npattern = \"*relay*\"\nchain = 1\n\n"
         "[[general.account.items.rules]]\nkind = 0\ntest = 1\npattern = \"*@example.org\"\n\n"
         "[[general.account.items]]\naction = 2\ntext = \"forward to the sysop\"\n\n"
         "[[general.account.items.rules]]\nkind = 2\npattern = \"FREQ\"\n\n"
         "[[general.account]]\nname = \"local\"\naccount_type = 12\nmail_user = \"sysop\"\n"
         "mail_domain = \"kov.test\"\ndir = \"/var/mail/sysop\"\nsmtp2_host = \"relay.kov.test\"\n\n"
         "[[node]]\nname = \"Hub\"\nakas = [\"2:5020/1\"]\n\n"
         "[[node]]\nname = \"Mail Node\"\nakas = [\"2:5020/20\"]\nfetch_kind = \"mail\"\nsend_kind = \"mail\"\n"
         "[node.fetch_link]\naccount_mask = 1\n\n"
         "[[node.fetch_link.rules]]\nkind = 3\nheader = \"Reply-To:\"\npattern = \"*@kov.test\"\n\n"
         "[[node.fetch_link.rules]]\nkind = 1\nchain = 2\npattern = \"fido*\"\n\n"
         "[node.send_link]\naddress = \"node@kov.test\"\nsubject = \"FidoNet mail\"\n\n"
         "[ftpserv]\nport = 2121\nmax_known = 5\nidle_minutes = 5\nlog_sessions = true\n\n"
         "[[ftpserv.class]]\nclass_id = 1\n[[ftpserv.class.mount]]\nreal = \"/srv/fido/\"\npath = \"/\"\n\n";
}

// A case goes through save once, then restore, downgrade and update, and compares what dump or the
// files give with what was taken at the start. saved_ is the common starting point, so each case
// begins from the same files whatever the one before left.
class UpdTest : public sys::SystemTest {
 protected:
  std::string dump(const Node& n, const char* file) {
    std::string out;
    // EXPECT and not ASSERT, because gtest's fatal checks cannot be used in a function that
    // returns a value.
    EXPECT_EQ(sys::run({sys::program("kovconf"), "dump", n.dir(), file}, n.dir(), 30000, &out), 0) << out;
    return out;
  }
  // Writes the set of an earlier version over the node's current files.
  void downgrade(const Node& n, const std::string& version, int beta, const std::string& routes = "") {
    std::string out;
    ASSERT_EQ(sys::run({"/usr/bin/python3", std::string(KOV_SOURCE_DIR) + "/tests/system/upd_fixtures.py", n.dir(), version,
                        std::to_string(beta), routes},
                       n.dir(), 30000, &out),
              0)
        << out;
  }
  // kovupdate gets no path: it works on the set in its current directory, so dir is passed as the
  // working directory.
  int update(const std::string& dir, const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv{sys::program("kovupdate")};
    argv.insert(argv.end(), args.begin(), args.end());
    return sys::run(argv, dir, 30000, out);
  }
  void save(const Node& n) {
    // A file that does not exist gets no entry, so restore will not create it either.
    for (const char* f : kKov)
      if (sys::exists(n.path(f))) saved_[f] = sys::read(n.path(f));
  }
  void restore(const Node& n) {
    for (auto& [f, data] : saved_) sys::write(n.path(f), data);
    // These belong to an update in progress; left over, they could make the next run carry on an
    // old update instead of starting afresh. remove does not mind a missing file. The .bak files
    // stay.
    for (const char* f : {"kovupdate.run", "kovupdate.job"}) std::filesystem::remove(n.path(f));
  }
  std::map<std::string, std::string> saved_;
};

// Each earlier version the chain leads from, upgraded, loads in the mailer,
// runs one cycle and dumps as the sysop's configuration did.
TEST_F(UpdTest, EarlierSetsUpgradeAndLoad) {
  Node a(root_, "a", {"2:5020/100", "", accounts()});
  ASSERT_TRUE(a.ok()) << a.error();
  // The stamp of the current version, checked here so that the test below for an older set, which
  // expects other bytes, means something.
  ASSERT_EQ(sys::read(a.path("general.kov")).substr(0, 3), "\x4B\xDF\x04");
  // Taken before anything is downgraded: these dumps are what each upgraded set has to give again.
  std::string general = dump(a, "general.kov"), nodes = dump(a, "nodes.kov"), ftp = dump(a, "ftpserv.kov");
  ASSERT_NE(general.find("relay.kov.test"), std::string::npos) << general;
  ASSERT_NE(ftp.find("/srv/fido/"), std::string::npos) << ftp;
  sys::write(a.path("route.kov"), kRoute);
  // Comes after route.kov is written, so that restore brings back this route file too.
  save(a);
  struct Case {
    const char* version;
    int beta;
  } cases[] = {{"2.23", 0}, {"2.22", 0}, {"2.21", 3}, {"2.20", 0}, {"2.20", 2}, {"2.19", 3},
               {"2.19", 2}, {"2.19", 1}, {"2.19", 0}, {"2.03", 0}, {"2.02", 2}, {"2.02", 0},
               {"2.01", 1}, {"2.01", 0}, {"2.00", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " beta " + std::to_string(c.beta));
    restore(a);
    // The fixture works on the node's current files, so restore must come before it; otherwise it
    // would start from the result of the last case.
    downgrade(a, c.version, c.beta);
    std::string old = sys::read(a.path("general.kov"));
    ASSERT_NE(old.substr(0, 3), "\x4B\xDF\x04");
    // Before 2.19 beta 2 the rules are in their old layout.
    std::string v = c.version;
    // Comparing as strings works because the versions all have one digit, a dot and two digits:
    // "2.03" sorts before "2.19". So 2.19 beta 1 has old rules, 2.19 beta 2 and 2.20 do not.
    bool old_rules = v < "2.19" || (v == "2.19" && c.beta < 2);
    // True for 2.01 beta 0 and 2.00 beta 0, false for 2.01 beta 1: just those two fixtures change
    // the route file, and the upgrade has to bring it back.
    EXPECT_EQ(sys::read(a.path("route.kov")) != kRoute, v < "2.02" && c.beta == 0);
    // The first three bytes are the version stamp and differ anyway, so the layouts are compared
    // from the fourth byte on.
    EXPECT_EQ(sys::read(a.path("nodes.kov")).substr(3) != saved_["nodes.kov"].substr(3), old_rules);
    std::string out;
    ASSERT_EQ(update(a.dir(), {}, &out), 0) << out;
    EXPECT_NE(out.find("Done.\nUpdate completed.\n"), std::string::npos) << out;
    // The backup must be the file as it was before the upgrade, byte for byte.
    EXPECT_EQ(sys::read(a.path("general.bak")), old);
    EXPECT_EQ(dump(a, "general.kov"), general);
    EXPECT_EQ(dump(a, "nodes.kov"), nodes);
    EXPECT_EQ(dump(a, "ftpserv.kov"), ftp);
    EXPECT_EQ(sys::read(a.path("route.kov")), kRoute);
    EXPECT_EQ(a.run({"-s"}), 0) << a.output();
  }
}

// The dump without the lines of the keys given.
std::string without(const std::string& dump, const std::vector<std::string>& keys) {
  std::string out;
  size_t pos = 0;
  while (pos < dump.size()) {
    size_t end = dump.find('\n', pos);
    // A last line without a line feed is taken as well; pos then passes the size and the loop
    // ends.
    if (end == std::string::npos) end = dump.size();
    std::string line = dump.substr(pos, end - pos);
    size_t k = line.find_first_not_of(' ');
    bool drop = false;
    // Key and " = " must both match after the indentation: "umask" drops "umask = 23" but not a
    // longer key that starts the same. A blank line has k at npos, where compare would throw,
    // hence the check.
    for (const std::string& key : keys)
      if (k != std::string::npos && line.compare(k, key.size() + 3, key + " = ") == 0) drop = true;
    if (!drop) out += line + "\n";
    pos = end + 1;
  }
  return out;
}

// 1.18 and 1.19 sets: what 2.00 added starts at its defaults, the rest
// comes through; the route entries become route.kov.
TEST_F(UpdTest, OneXSetsUpgradeAndLoad) {
  std::string accts =
      "[[general.account]]\nname = \"isp\"\naccount_type = 0\nmail_user = \"fido\"\n"
      "mail_domain = \"kov.test\"\nsmtp_host = \"smtp.kov.test\"\npop3_host = \"pop.kov.test\"\n"
      "pop3_user = \"fido\"\npop3_password = \"secret\"\n\n"
      "[[node]]\nname = \"Hub\"\nakas = [\"2:5020/1\"]\n\n"
      "[[node]]\nname = \"Mail Node\"\nakas = [\"2:5020/20\"]\nfetch_kind = \"mail\"\nsend_kind = \"mail\"\n"
      "[node.fetch_link]\naccount_mask = 1\n\n"
      "[[node.fetch_link.rules]]\nkind = 1\npattern = \"fido*\"\n\n"
      "[node.send_link]\naddress = \"node@kov.test\"\nsubject = \"FidoNet mail\"\n\n";
  Node a(root_, "a", {"2:5020/100", "", accts});
  ASSERT_TRUE(a.ok()) << a.error();
  // These keys are taken out of both dumps before they are compared, as an upgraded set has
  // defaults there. umask is then looked at by itself.
  std::vector<std::string> lost = {"umask", "fetch_limits_ftp_bink", "fetch_limits_dlink_mail", "fetch_total_limit",
                                   "send_limits_ftp_bink", "send_limits_dlink_mail", "send_total_limit",
                                   "stale_file_hours", "colors", "cycle_flags", "history_in_file",
                                   "history_out_file", "location", "nodelist_flags", "nodelist_dir"};
  std::string general = without(dump(a, "general.kov"), lost), nodes = dump(a, "nodes.kov");
  save(a);
  for (const char* v : {"1.19", "1.18"}) {
    SCOPED_TRACE(v);
    restore(a);
    // Removed so that a route.kov found after the update can just have been made by it.
    std::filesystem::remove(a.path("route.kov"));
    downgrade(a, v, 0, "Hub=2:999/*,x2:999/100,2:*");
    std::string out;
    ASSERT_EQ(update(a.dir(), {}, &out), 0) << out;
    EXPECT_NE(out.find("Please delete everything in your queue directory.\n"), std::string::npos) << out;
    std::string now = dump(a, "general.kov");
    EXPECT_EQ(without(now, lost), general);
    EXPECT_NE(now.find("umask = 23"), std::string::npos) << now;
    EXPECT_EQ(dump(a, "nodes.kov"), nodes);
    EXPECT_FALSE(sys::exists(a.path("gateway.kov")));
    EXPECT_NE(sys::read(a.path("route.kov")).find("route-to 2:5020/1.0 2:* 2:999/*\r\n  except 2:999/100\r\n\r\n"),
              std::string::npos);
    EXPECT_EQ(a.run({"-s"}), 0) << a.output();
  }
}

TEST_F(UpdTest, ForcedStampAndMissingFiles) {
  Node a(root_, "a", {"2:5020/100", "", accounts()});
  ASSERT_TRUE(a.ok()) << a.error();
  downgrade(a, "2.23", 0);
  std::string old = sys::read(a.path("general.kov"));
  std::string out;
  ASSERT_EQ(update(a.dir(), {"-f"}, &out), 0) << out;
  EXPECT_NE(out.find("Forced version number stamp.\n"), std::string::npos) << out;
  std::string now = sys::read(a.path("general.kov"));
  EXPECT_EQ(now.substr(0, 3), "\x4B\xDF\x04");
  EXPECT_EQ(now.substr(3), old.substr(3));  // stamped, not converted
  // The length is given because the stamp has a zero byte, where a plain C string would end.
  EXPECT_EQ(sys::read(a.path("nodes.kov")).substr(0, 3), std::string("\x18\x02\x00", 3));

  std::string empty = root_ + "/empty";
  sys::make_dirs(empty);
  // The same empty directory is a success with -rpm and an error without it; neither run may leave
  // a file behind.
  EXPECT_EQ(update(empty, {"-rpm"}, &out), 0) << out;
  EXPECT_NE(out.find("Assuming this is a fresh install."), std::string::npos) << out;
  EXPECT_EQ(update(empty, {}, &out), 1) << out;
  EXPECT_NE(out.find("couldn't locate GENERAL.KOV"), std::string::npos) << out;
  EXPECT_TRUE(sys::names(empty).empty());

  // Not a configuration of a known version: refused and left as it is.
  sys::write(empty + "/general.kov", std::string(4000, 'x'));
  EXPECT_EQ(update(empty, {}, &out), 1) << out;
  EXPECT_EQ(sys::read(empty + "/general.kov"), std::string(4000, 'x'));
  // One name means that the refused run left no backup, temporary or progress file.
  EXPECT_EQ(sys::names(empty).size(), 1u);
}

// kill -9 between the steps and inside one; the run again ends with the
// files of a run that was never stopped. A large ftpserv.kov makes each
// step long enough to be caught inside.
TEST_F(UpdTest, KilledRunRunAgainGivesTheSameFiles) {
  Node a(root_, "a", {"2:5020/100", "", accounts()});
  ASSERT_TRUE(a.ok()) << a.error();
  downgrade(a, "2.20", 0);
  // 24 << 20 is 25165824 bytes, 25166851 with the 1027 in front.
  sys::write(a.path("ftpserv.kov"), std::string(1027, 'F') + sys::random_data(24 << 20, 7));
  // Here the downgraded set is saved, unlike in the tests above, so restore alone leads back to
  // the start of the upgrade.
  save(a);
  std::string out;
  ASSERT_EQ(update(a.dir(), {}, &out), 0) << out;
  // The result of the undisturbed run, backups included, is the measure for the four interrupted
  // ones.
  std::map<std::string, std::string> want;
  for (const std::string& f : sys::names(a.dir()))
    if (f.find(".kov") != std::string::npos || f.find(".bak") != std::string::npos) want[f] = sys::read(a.path(f));
  // Makes sure that a backup of the large file is among the files compared.
  ASSERT_EQ(want.count("ftpserv.bak"), 1u);

  // Kill as soon as the file appears (or the run ended first).
  int caught = 0;
  for (const char* when : {"kovupdate.run", "ftpserv.tmp", "general.tmp", "kovupdate.job"}) {
    SCOPED_TRACE(when);
    // restore leaves backups alone, and one from an earlier round would hide that this run failed
    // to make its own.
    for (const std::string& f : sys::names(a.dir()))
      if (f.find(".bak") != std::string::npos) std::filesystem::remove(a.path(f));
    restore(a);
    sys::Process p = sys::spawn({sys::program("kovupdate")}, a.dir(), root_ + "/kill.out");
    // The wait ends when the file appears, the run finishes or 30 seconds pass, whichever is
    // first; looking every 200 microseconds gives a chance to hit short-lived files.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (p.running() && !sys::exists(a.path(when)) && std::chrono::steady_clock::now() < deadline) ::usleep(200);
    p.kill_now();
    ASSERT_EQ(update(a.dir(), {}, &out), 0) << out;
    // Counts the rounds in which the kill left something to resume. A run that had already
    // finished is a valid round but proves nothing about resuming.
    if (out.find("Carrying on with an update that was stopped") != std::string::npos) ++caught;
    // EXPECT_TRUE on the comparison, since EXPECT_EQ would print megabytes of data on a mismatch.
    for (auto& [f, data] : want) EXPECT_TRUE(sys::read(a.path(f)) == data) << f;
    EXPECT_FALSE(sys::exists(a.path("kovupdate.run")));
    EXPECT_FALSE(sys::exists(a.path("ftpserv.tmp")));
  }
  // When the kill lands depends on the machine, so two of the four rounds are enough.
  EXPECT_GE(caught, 2);
  EXPECT_EQ(a.run({"-s"}), 0) << a.output();
}

}  // namespace
