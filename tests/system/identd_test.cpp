// The ident responder of a resident kovaline: the answers a plain TCP
// client gets for connections of kovaline, of others and for queries that
// are no query, and exim asking who sends it mail (rfc1413_hosts = *),
// which logs the configured name for kovaline's SMTP client.
//
// Port 113 is privileged and there is one of it: everything that needs it
// is one test, which is skipped when it is not root or the port is taken.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/exim.h"
#include "tests/support/scratch.h"
#include "tests/system/harness.h"

namespace {

using sys::Node;

constexpr uint16_t kIdentPort = 113;

class IdentSystem : public sys::SystemTest {
 protected:
  void TearDown() override {
    kovtest::stop_daemon(exim_pid_);
    sys::SystemTest::TearDown();
  }
  pid_t exim_pid_ = 0;
};

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// What the responder says to `query` before it closes (at most 10 s).
std::string ask(const std::string& query) {
  int fd = connect_to(kIdentPort);
  if (fd < 0) return "(no connection)";
  (void)!::write(fd, query.data(), query.size());
  std::string got;
  char buf[256];
  for (int i = 0; i < 100; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  ::close(fd);
  return got;
}

// exim on 127.0.0.1:port asking the ident of every client, taking every
// mail for kov.test and dropping it.
std::string exim_conf(uint16_t port, const std::string& dir) {
  std::string head = kovtest::exim_conf_head(port, dir);
  const std::string off = "rfc1413_hosts =\n";
  head.replace(head.find(off), off.size(), "rfc1413_hosts = *\nrfc1413_query_timeout = 5s\n");
  return head +
         "acl_smtp_rcpt = acl_rcpt\n"
         "begin acl\n"
         "acl_rcpt:\n"
         "  accept  domains = +local_domains\n"
         "begin routers\n"
         "drop:\n"
         "  driver = redirect\n"
         "  domains = +local_domains\n"
         "  data = :blackhole:\n";
}

TEST_F(IdentSystem, AnswersForItsOwnConnectionsOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "port 113 needs root";
  if (sys::port_answers(kIdentPort)) GTEST_SKIP() << "port 113 is taken";
  bool with_exim = access("/usr/sbin/exim4", X_OK) == 0;
  uint16_t bink_port = sys::free_port(), smtp_port = sys::free_port();
  std::string smtp = "127.0.0.1:" + std::to_string(smtp_port);
  std::string tables =
      "[[general.account]]\nname = \"isp\"\naccount_type = 0\nmail_user = \"nodea\"\nmail_domain = \"kov.test\"\n"
      "smtp_host = \"" + smtp + "\"\n\n"
      "[[node]]\nname = \"Mail peer\"\nakas = [\"2:5020/300.0\"]\nsend_kind = \"mail\"\n[node.send_link]\n"
      "address = \"peer@kov.test\"\nsubject = \"Fido mail\"\naccount_mask = 1\n\n"
      "[server]\nident = true\nident_user = \"kovident\"\nbinkp_listener = true\n"
      "[server.binkp]\nport = " + std::to_string(bink_port) + "\ndomain = \"fidonet\"\ntimeout = 30\n\n"
      "[[event]]\nletter = \"A\"\ntext = \"-s\"\ndisabled = true\n";
  // The workers run as the test account, the responder too once it has
  // its port.
  uid_t uid;
  gid_t gid;
  if (!ensure_test_account(&uid, &gid)) GTEST_SKIP() << "needs the test account";
  Node a(root_, "a", {"2:5020/100", std::string("run_as_user = \"") + kTestAccount + "\"\n", tables});
  ASSERT_TRUE(a.ok()) << a.error();
  a.queue_file("2:5020/300", "mail.pkt", "a packet for the mail peer\n");
  ASSERT_EQ(std::system(("chown -R " + std::to_string(uid) + ":" + std::to_string(gid) + " " + a.dir()).c_str()), 0);

  // Its threads change their user, which leaves the process undumpable:
  // the sanitizers' leak check at exit cannot stop the threads of such a
  // process and would end it with an error of its own. The other checks
  // stay on.
  a.start({"-da"}, sys::Env{{"ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"}});
  ASSERT_TRUE(sys::wait_until([&] { return sys::port_answers(kIdentPort) && sys::port_answers(bink_port); }, 15000))
      << a.log();

  // A connection of kovaline: ours to its binkp listener, which it keeps
  // open while it waits for our handshake.
  int bink = connect_to(bink_port);
  ASSERT_GE(bink, 0);
  // Its first frames: kovaline has accepted the connection.
  pollfd greeting{bink, POLLIN, 0};
  ASSERT_EQ(::poll(&greeting, 1, 10000), 1) << a.log();
  std::string pair = std::to_string(bink_port) + ", " + std::to_string(local_port(bink));
  EXPECT_EQ(ask(pair + "\r\n"), pair + " : USERID : UNIX : kovident\r\n");
  EXPECT_EQ(ask(std::to_string(bink_port) + " ," + std::to_string(local_port(bink)) + "\r\n"),
            pair + " : USERID : UNIX : kovident\r\n");
  // A connection of this test between the same two hosts: not kovaline's.
  int own_listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any = loopback(0);
  ASSERT_EQ(::bind(own_listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(own_listener, 1), 0);
  int mine = connect_to(local_port(own_listener));
  ASSERT_GE(mine, 0);
  std::string other = std::to_string(local_port(mine)) + ", " + std::to_string(local_port(own_listener));
  EXPECT_EQ(ask(other + "\r\n"), other + " : ERROR : NO-USER\r\n");
  ::close(mine);
  ::close(own_listener);
  ::close(bink);

  struct Case {
    const char* query;
    const char* answer;
  };
  const Case cases[] = {
      {"6191, 23\r\n", "6191, 23 : ERROR : NO-USER\r\n"},
      {"6191\r\n", "6191, 23 : ERROR : NO-USER\r\n"},
      {"  6191 ,23  \n", "6191, 23 : ERROR : NO-USER\r\n"},
      {"0, 23\r\n", "0, 23 : ERROR : INVALID-PORT\r\n"},
      {"6191, 65536\r\n", "6191, 65536 : ERROR : INVALID-PORT\r\n"},
      {"6191, -23\r\n", "6191, 0 : ERROR : INVALID-PORT\r\n"},
      {"6191, 23, 25\r\n", "6191, 23 : ERROR : INVALID-PORT\r\n"},
      {"GET / HTTP/1.0\r\n", "0, 0 : ERROR : INVALID-PORT\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.query), c.answer) << c.query;
  // A client that says nothing is let go.
  EXPECT_EQ(ask(""), "");

  if (with_exim) {
    std::string dir = root_ + "/exim";
    for (const char* sub : {"", "/spool", "/log"}) sys::make_dirs(dir + sub);
    sys::write(dir + "/exim.conf", exim_conf(smtp_port, dir));
    std::string why;
    exim_pid_ = kovtest::exim_start("/usr/sbin/exim4", dir, smtp_port, &why);
    ASSERT_GT(exim_pid_, 0) << why;
    sys::write(a.path("sem/eventA.now"), "");
    ASSERT_TRUE(sys::wait_until([&] { return sys::read(dir + "/log/mainlog").find(" <= ") != std::string::npos; },
                                30000))
        << a.log() << sys::read(dir + "/log/mainlog");
    std::string mainlog = sys::read(dir + "/log/mainlog");
    EXPECT_NE(mainlog.find(" U=kovident "), std::string::npos) << mainlog;
  }
  EXPECT_EQ(a.stop(), 0) << a.log();
  EXPECT_FALSE(sys::port_answers(kIdentPort));
}

}  // namespace
