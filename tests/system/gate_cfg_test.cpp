// The gateway's configuration through the programs: gateway.kov built by
// kovconf from a sysop's TOML and dumped back, kovaline reading it for the
// news-area selectors of its command line, and what a missing or damaged
// file leaves.
#include <sys/stat.h>

#include <string>

#include "tests/system/gate_support.h"
#include "tests/system/harness.h"

namespace {

using sys::Node;

class GateCfg : public sys::SystemTest {};

const std::string kAccount =
    "[[general.account]]\nname = \"gate\"\naccount_type = 12\nmail_user = \"gate\"\nmail_domain = \"gate.test\"\n";

// Every kind of record the file holds: settings, header lists, rule sets,
// a news server, a fixed user, a list with members and overrides, a news
// area.
std::string full_description() {
  return gatesys::gateway("2:5020/999", "fidonet.test",
                          "gateway_name = \"Gate\"\nreversible_ids = true\nblank_char = 95\nsplit_size = 16000\n"
                          "news_sender = \"news\"\n"
                          "headers_in = [{name = \"Subject:\", action = 1}, {name = \"X-Other:\", action = 0}]\n"
                          "headers_out = [{name = \"From:\", action = 2}]\n"
                          "inbound_rules = [{action = 1, rules = [{kind = 2, pattern = \"*spam*\"}]}]\n") +
         "[[gateway.news_server]]\nname = \"Local\"\nhost = \"127.0.0.1\"\ntimeout = 30\n\n" +
         gatesys::entry(0, 1,
                        "ftn_addr = \"2:5020/1\"\nfull_name = \"John Doe\"\nlocal_name = \"john\"\n"
                        "password = \"secret\"\n") +
         gatesys::entry(5, 1,
                        "local_name = \"list\"\nfull_name = \"A list\"\n"
                        "[gateway.entry.overrides]\nline_width = 10\nrule_mode = 2\nnews_sender = \"x\"\n"
                        "rules = [{kind = 0, pattern = \"*@example.org\"}]\n"
                        "[gateway.entry.list]\nexpiry_days = 30\nowner = \"owner@example.org\"\n"
                        "members = [{name = \"A\", address = \"a@example.org\"}, {name = \"B\", address = "
                        "\"b@example.org\"}]\n") +
         gatesys::entry(7, 1,
                        "area = \"LOCAL.TEST\"\n[gateway.entry.news_area]\nmark = 17\nentry_index = 65535\n"
                        "newsgroup = \"local.test\"\nsecond_name = \"Local test\"\n");
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st;
}

TEST_F(GateCfg, KovconfBuildsTheFileAndDumpsItBackEqual) {
  Node a(root_, "a", {"2:5020/100", "", kAccount});
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_EQ(gatesys::write(a, full_description()), "");
  std::string err;
  std::string dumped = gatesys::dump(a, &err);
  ASSERT_FALSE(dumped.empty()) << err;
  EXPECT_NE(dumped.find("newsgroup = \"local.test\""), std::string::npos) << dumped;
  EXPECT_NE(dumped.find("address = \"b@example.org\""), std::string::npos) << dumped;

  // The dump builds into the same bytes, and dumps into the same text.
  Node b(root_, "b", {"2:5020/200", "", kAccount});
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_EQ(gatesys::write(b, dumped), "");
  EXPECT_TRUE(sys::same_file(a.path("gateway.kov"), b.path("gateway.kov")));
  EXPECT_EQ(gatesys::dump(b), dumped);

  // What the loader needs to stay sound is refused at build time.
  EXPECT_NE(gatesys::write(b, gatesys::gateway("2:5020/999", "fidonet.test") +
                                  gatesys::entry(0, 1, "[gateway.entry.news_area]\nmark = 1\n")),
            "");
  EXPECT_NE(gatesys::write(b, gatesys::gateway("2:5020/999", "bad domain")), "");
}

TEST_F(GateCfg, TheNewsSelectorsFindTheServersOfTheFile) {
  Node a(root_, "a", {"2:5020/100", "", kAccount});
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_EQ(gatesys::write(a, full_description()), "");
  struct stat before = stat_of(a.path("gateway.kov"));
  std::string bytes = sys::read(a.path("gateway.kov"));

  // Server names compare without case; an unknown one is refused.
  EXPECT_EQ(a.run({"-f", "snosuch"}), 0);
  EXPECT_NE(a.output().find("Unknown news server: nosuch"), std::string::npos) << a.output();
  for (const char* sel : {"sLOCAL", "glocal.*", "gnothing.*"}) {
    EXPECT_EQ(a.run({"-f", sel}), 0) << sel << a.output();
    EXPECT_EQ(a.output().find("Unknown news server"), std::string::npos) << sel << a.output();
  }
  EXPECT_EQ(a.log().find("gateway.kov"), std::string::npos) << a.log();
  // No article mark changed: the file was not written.
  struct stat after = stat_of(a.path("gateway.kov"));
  EXPECT_EQ(sys::read(a.path("gateway.kov")), bytes);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(GateCfg, AMissingOrDamagedFileGivesNoGateway) {
  Node a(root_, "a", {"2:5020/100", "", kAccount});
  ASSERT_TRUE(a.ok()) << a.error();
  // No gateway.kov: no news servers at all.
  EXPECT_EQ(a.run({"-f", "slocal"}), 0);
  EXPECT_NE(a.output().find("Unknown news server: local"), std::string::npos) << a.output();

  // Cut inside the first entry: the servers before it stay, the rest is
  // reported and not used.
  ASSERT_EQ(gatesys::write(a, full_description()), "");
  std::string bytes = sys::read(a.path("gateway.kov"));
  size_t cut = bytes.find("John Doe");
  ASSERT_NE(cut, std::string::npos);
  sys::write(a.path("gateway.kov"), bytes.substr(0, cut + 3));
  EXPECT_EQ(a.run({"-f", "slocal"}), 0);
  EXPECT_EQ(a.output().find("Unknown news server"), std::string::npos) << a.output();
  EXPECT_NE(a.log().find("gateway.kov is damaged at offset"), std::string::npos) << a.log();
}

}  // namespace
