// The gateway's mailing lists through the programs: a mail to the
// gateway's list robot, fetched by kovaline by POP3 from the mailbox exim
// fills, is answered by mail through exim, and the new member is written
// into gateway.kov (built from TOML by kovconf), where kovconf's dump shows
// it; that member's post then reaches every member through exim.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/scratch.h"
#include "tests/system/gate_support.h"
#include "tests/system/harness.h"
#include "tests/system/mailrobot_support.h"

namespace {

// The gateway of node 2:5020/100 on account 0 (kov.test, a gateway
// account: its mail goes to the entry its To names): the robot
// listserv and the open list fido-talk with one member, nodea (the
// gateway's own mailbox, the only other one exim serves).
std::string gateway_toml() {
  return gatesys::gateway("2:5020/100", "fidonet.example") +
         gatesys::entry(6, 1, "ftn_addr = \"2:5020/100.0\"\nlocal_name = \"listserv\"\n") +
         gatesys::entry(5, 1,
                        "ftn_addr = \"2:5020/100.0\"\nlocal_name = \"fido-talk\"\nfull_name = \"Talk about FidoNet\"\n"
                        "[gateway.entry.list]\nopen_subscription = true\nmembers_post = true\n"
                        "new_members_post = true\nnew_members_flag2 = true\nposter_by_envelope = true\n"
                        "[[gateway.entry.list.members]]\naddress = \"nodea@kov.test\"\nreceives = true\n");
}

class GateLists : public mailrobot::MailChainTest {
 protected:
  std::unique_ptr<sys::Node> node() {
    std::string tables = mailrobot::account("nodea", chain_, "gateway = true") + mailrobot::peer("2:5020/200", "nodeb@kov.test") +
                         gateway_toml();
    return std::make_unique<sys::Node>(root_, "gw", sys::NodeConf{"2:5020/100", "", tables});
  }
  // A mail in nodea's Maildir, as exim would have put it there.
  void deliver(const std::string& name, const std::string& text) {
    std::string box = chain_.maildir_new("nodea");
    struct stat st {};
    ASSERT_EQ(stat(box.c_str(), &st), 0);
    std::string f = box + "/" + name;
    sys::write(f, text);
    ASSERT_EQ(chown(f.c_str(), st.st_uid, st.st_gid), 0);
  }
  // The user's mails once exim has delivered at least n (waiting up to
  // five seconds), newest last by name.
  std::vector<std::string> mails_of(const char* user, size_t n) {
    for (int i = 0; i < 100 && chain_.delivered(user) < n; ++i) usleep(50000);
    std::vector<std::string> out;
    for (const std::string& f : sys::names(chain_.maildir_new(user)))
      out.push_back(sys::read(chain_.maildir_new(user) + "/" + f));
    return out;
  }
};

TEST_F(GateLists, TheRobotSubscribesTheSenderWhosePostThenReachesTheMembers) {
  auto gw = node();
  ASSERT_TRUE(gw->ok()) << gw->error();
  deliver("1000.robot.test",
          "From: Bob <nodeb@kov.test>\nTo: listserv@kov.test\nSubject: robot\nMessage-ID: <r1@kov.test>\n\n"
          "subscribe fido-talk\n");
  ASSERT_EQ(gw->run({"-f"}), 0) << gw->output();
  ASSERT_EQ(gw->run({"-s"}), 0) << gw->output();

  std::string err;
  std::string dump = gatesys::dump(*gw, &err);
  ASSERT_EQ(err, "");
  size_t ann = dump.find("nodea@kov.test");
  size_t bob = dump.find("nodeb@kov.test");
  ASSERT_NE(ann, std::string::npos) << dump;
  ASSERT_NE(bob, std::string::npos) << "the new member is in gateway.kov: " << dump << gw->log();
  EXPECT_LT(ann, bob) << "appended behind the member there was";

  // The answer went out through exim to the sender.
  std::vector<std::string> mails = mails_of("nodeb", 1);
  ASSERT_EQ(mails.size(), 1u) << gw->log() << chain_.logs();
  const std::string& reply = mails[0];
  EXPECT_NE(reply.find("X-Listserv: listserv@"), std::string::npos) << reply;
  EXPECT_NE(reply.find(">> subscribe fido-talk"), std::string::npos) << reply;

  // The new member posts: one copy for each member, the poster too.
  deliver("1001.post.test",
          "From: Bob <nodeb@kov.test>\nTo: fido-talk@kov.test\nSubject: First post\nMessage-ID: <p1@kov.test>\n\n"
          "Hello, list.\n");
  ASSERT_EQ(gw->run({"-f"}), 0) << gw->output();
  ASSERT_EQ(gw->run({"-s"}), 0) << gw->output();
  EXPECT_EQ(mails_of("nodeb", 2).size(), 2u) << "the poster's own copy: " << gw->log() << chain_.logs();
  std::vector<std::string> posts = mails_of("nodea", 1);
  ASSERT_EQ(posts.size(), 1u) << gw->log() << chain_.logs();
  const std::string& post = posts[0];
  EXPECT_NE(post.find("\nMailing-list: fido-talk"), std::string::npos) << post;
  EXPECT_NE(post.find("\nSubject: First post"), std::string::npos) << post;
  EXPECT_NE(post.find("\n\nHello, list.\n"), std::string::npos) << post;
}

}  // namespace
