// The file-request robot by mail through the programs: swaks hands exim a
// request for node B's robot account, node B fetches it from dovecot,
// answers it in the same run and sends the answer with its next send
// cycle; exim delivers it to the requester, whose Maildir munpack unpacks.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/system/mailrobot_support.h"

namespace {

using sys::Node;

class MailFreq : public mailrobot::MailChainTest {
 protected:
  // Node B with its robot account and one file area.
  std::unique_ptr<Node> robot(const std::string& extra_general = "") {
    std::string area = root_ + "/area";
    sys::make_dirs(area);
    sys::write(area + "/hello.bin", file_);
    sys::write(area + "/big.bin", big_);
    sys::write(root_ + "/dirs.lst", area + "/\n");
    auto b = std::make_unique<Node>(
        root_, "b",
        sys::NodeConf{"2:5020/200",
                      "freq_by_mail = true\nfreq_robot_accounts = 1\nfreq_accounts = 1\nanswer_freqs = true\n"
                      "freq_dirs_file = \"" + root_ + "/dirs.lst\"\n" + extra_general,
                      mailrobot::account("nodeb", chain_, "own_address_only = true\n") + mailrobot::peer("2:5020/999", "far@elsewhere.test")});
    sys::write(b->path("freqhelp.txt"), help_);
    return b;
  }
  // The mails node A received, each as it was delivered.
  std::vector<std::string> answers() {
    chain_.delivered("nodea");
    std::vector<std::string> out;
    std::string d = chain_.maildir_new("nodea");
    for (const std::string& n : sys::names(d)) {
      out.push_back(sys::read(d + "/" + n));
      unlink((d + "/" + n).c_str());
    }
    return out;
  }
  // What munpack makes of one mail: the files it wrote, by name.
  std::string unpacked(const std::string& mail, const std::string& name) {
    std::string dir = root_ + "/unpack" + std::to_string(++unpacks_);
    sys::make_dirs(dir);
    sys::write(dir + "/mail", mail);
    std::string out;
    sys::run({"/usr/bin/munpack", "-q", "-C", dir, "-f", dir + "/mail"}, dir, 20000, &out);
    return sys::exists(dir + "/" + name) ? sys::read(dir + "/" + name) : "";
  }
  int request(const std::string& body, const std::vector<std::string>& headers = {}) {
    std::vector<std::string> args = {"--from", "nodea@kov.test", "--to", "nodeb@kov.test", "--header",
                                     "Subject: freq", "--body", body};
    for (const std::string& h : headers) args.insert(args.end(), {"--add-header", h});
    std::string out;
    int rc = mailrobot::swaks(chain_, args, &out);
    EXPECT_EQ(rc, 0) << out;
    return chain_.delivered("nodeb") == 1 ? 0 : -1;
  }
  std::string file_ = sys::random_data(30000, 5);
  std::string big_ = sys::random_data(60000, 6);
  std::string help_ = "This robot answers freq NAME lines.\n";
  int unpacks_ = 0;
};

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Every robot command, one request mail each, through fetch, answer and
// send; what node A receives.
TEST_F(MailFreq, RobotCommandTable) {
  auto b = robot();
  ASSERT_TRUE(b->ok()) << b->error();
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> headers;
    size_t mails;                  // answers node A receives (0 with a size: at least 3)
    const char* file;              // munpack gives this file of the area (or null)
    const char* holds;             // every answer holds this (or null)
    const char* log;               // node B's log holds this (or null)
  } cases[] = {
      {"freq", "freq hello.bin\n", {}, 1, "hello.bin", nullptr, "File request: hello.bin"},
      {"prefixes in any case", "FREQ: hello.bin\n", {}, 1, "hello.bin", nullptr, nullptr},
      {"help answers once", "help\n", {}, 1, nullptr, "This robot answers", nullptr},
      {"no command gets the help text", "hello robot\nsend files\n", {}, 1, nullptr, "This robot answers",
       "No request line in the file request"},
      {"quit ends the robot", "quit\nfreq hello.bin\n", {}, 1, nullptr, "This robot answers", nullptr},
      {"uuencode", "uuencode\nfreq hello.bin\n", {}, 1, nullptr, "\nbegin 6", nullptr},
      {"xxencode", "xxencode\nfreq hello.bin\n", {}, 1, nullptr, "\nbegin 6", nullptr},
      {"mime after uuencode", "uuencode\nmime\nfreq hello.bin\n", {}, 1, "hello.bin", nullptr, nullptr},
      {"size splits the answer into mails of 20k", "size 20k\nfreq big.bin\n", {}, 0, nullptr, nullptr, nullptr},
      {"reply-to a stranger is refused", "reply-to victim@elsewhere.test\nfreq hello.bin\n", {}, 1, "hello.bin",
       nullptr, "reply-to victim@elsewhere.test refused"},
      {"reply-to the requester", "reply-to NODEA@kov.test\nfreq hello.bin\n", {}, 1, "hello.bin", nullptr, nullptr},
      {"automatic mail gets nothing", "freq hello.bin\n", {"Auto-Submitted: auto-replied"}, 0, nullptr, nullptr,
       "not answered"},
      {"list mail gets nothing", "freq hello.bin\n", {"List-Id: <robots.kov.test>"}, 0, nullptr, nullptr,
       "not answered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(request(c.body, c.headers), 0) << chain_.logs();
    ASSERT_EQ(b->run({"-f"}), 0) << b->output();
    ASSERT_EQ(b->run({"-s"}), 0) << b->output();
    std::vector<std::string> got = answers();
    if (has(c.body, "size ")) {
      EXPECT_GE(got.size(), 3u) << b->log();
      for (const std::string& m : got) EXPECT_LT(m.size(), 20480u + 2048u);
    } else {
      EXPECT_EQ(got.size(), c.mails) << b->log();
    }
    for (const std::string& m : got) {
      if (c.file != nullptr) {
        EXPECT_EQ(unpacked(m, c.file), file_) << m;
      }
      if (c.holds != nullptr) {
        EXPECT_TRUE(has(m, c.holds)) << m;
      }
      EXPECT_FALSE(c.file != nullptr && has(m, help_)) << m;
    }
    if (c.log != nullptr) {
      EXPECT_TRUE(has(b->log(), c.log)) << b->log();
    }
    EXPECT_TRUE(sys::names(chain_.maildir_new("nodeb")).empty()) << "the request is fetched and deleted";
  }
  EXPECT_EQ(b->leftovers(), std::vector<std::string>{});
}

}  // namespace
