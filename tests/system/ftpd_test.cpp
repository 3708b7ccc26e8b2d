// kovaline's FTP server through the program: a resident kovaline with the
// FTP server on a free port, configured with kovconf as a sysop does, and
// real clients (curl, lftp, a second kovaline) and hand-written control
// connections against it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "tests/system/ftpd_support.h"
#include "tests/system/harness.h"

namespace {

using sys::FtpCtl;
using sys::Node;

const char* const kPass = "Secret-9";

// A passive data connection: EPSV on c and a connect to the port it names
// (or to the PASV reply's port when `pasv` is given); -1 when either fails.
// A small receive buffer keeps a large download running until it is read.
int data_connect(FtpCtl& c, const std::string& pasv = "") {
  int port = -1;
  if (pasv.empty()) {
    std::string r = c.cmd("EPSV");
    size_t p = r.find("(|||");
    if (FtpCtl::code(r) == 229 && p != std::string::npos) port = std::atoi(r.c_str() + p + 4);
  } else {
    int h[6];
    size_t p = pasv.find('(');
    if (p != std::string::npos &&
        std::sscanf(pasv.c_str() + p, "(%d,%d,%d,%d,%d,%d)", &h[0], &h[1], &h[2], &h[3], &h[4], &h[5]) == 6)
      port = h[4] * 256 + h[5];
  }
  if (port <= 0) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything a data connection brings until it ends (at most 20 s), and
// closes it.
std::string data_read_all(int fd) {
  std::string got;
  char buf[65536];
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) < 0) break;
    if (p.revents == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  ::close(fd);
  return got;
}

class FtpdSystem : public sys::SystemTest {
 protected:
  void TearDown() override {
    if (node_) node_->stop();
    SystemTest::TearDown();
  }

  // A writable directory of the FTP area (made here).
  std::string area_dir(const std::string& rel) {
    std::string d = area_ + (rel.empty() ? "" : "/" + rel);
    sys::make_dirs(d);
    ::chmod(d.c_str(), 0777);
    return d;
  }

  // Builds and starts the node "srv" with the FTP server, the users and
  // the more lines of [ftpserv] and tables; false when it did not answer.
  ::testing::AssertionResult start(const std::string& users, const std::string& more = "",
                                   const std::string& tables = "", const std::string& general = "",
                                   const std::string& addr = "2:5020/200") {
    port_ = sys::free_port();
    area_ = root_ + "/area";
    area_dir("");
    std::string log_dir = root_ + "/srv/log";
    node_ = std::make_unique<Node>(
        root_, "srv",
        sys::NodeConf{addr, general, tables + sys::ftpd_server(port_, log_dir, area_, more) + users});
    if (!node_->ok()) return ::testing::AssertionFailure() << node_->error();
    node_->start();
    if (!sys::wait_until([&] { return sys::port_answers(port_); }, 15000))
      return ::testing::AssertionFailure() << "the FTP server does not answer\n" << node_->log();
    return ::testing::AssertionSuccess();
  }

  // The server with a user linked to the node `addr` (node_id id) whose
  // directory links point into the area's out/ and in/, the files queued
  // for that node, and the queue scanned.
  ::testing::AssertionResult start_linked(const std::string& user, unsigned id, const std::string& addr,
                                          const std::vector<std::pair<std::string, std::string>>& files) {
    std::string dir = root_ + "/area";
    std::string peer =
        "[[node]]\nname = \"FTP user's node\"\nakas = [\"" + sys::Addr::parse(addr).text() +
        "\"]\nfetch_kind = \"dir\"\nsend_kind = \"dir\"\nsecure = true\nnode_id = " + std::to_string(id) +
        "\n[node.fetch_link]\nlink_dir = \"" + dir + "/in/\"\n[node.send_link]\nlink_dir = \"" + dir +
        "/out/\"\n\n";
    std::string users =
        sys::ftpd_user(user, 0, kPass, "node_linked = true\nnode_id = " + std::to_string(id) + "\n");
    ::testing::AssertionResult r = start(users, "watch_outbound = true\n", peer);
    if (!r) return r;
    area_dir("in");
    area_dir("out");
    for (const auto& f : files) node_->queue_file(addr, f.first, f.second);
    sys::write(node_->path("sem/btrescan.0"), "");
    if (!node_->wait_log("Outbound scan done", 15000)) return ::testing::AssertionFailure() << node_->log();
    return ::testing::AssertionSuccess();
  }

  std::string ftp_log() const { return sys::read(root_ + "/srv/log/ftp.log"); }
  std::string url(const std::string& path) const { return "ftp://127.0.0.1:" + std::to_string(port_) + path; }

  std::unique_ptr<Node> node_;
  uint16_t port_ = 0;
  std::string area_;
};

// ---------------------------------------------------------------- clients

TEST_F(FtpdSystem, ClientsMoveFilesBothWaysInEveryDataMode) {
  ASSERT_TRUE(start(sys::ftpd_user("fido", 0, kPass)));
  std::string pub = area_dir("pub");
  std::string big = sys::random_data(3 * 1024 * 1024 + 17, 1);
  sys::write(pub + "/big.bin", big);
  std::string local = root_ + "/local";
  sys::make_dirs(local);
  sys::write(local + "/up.bin", sys::random_data(1024 * 1024 + 3, 2));

  struct Case {
    const char* name;
    std::vector<std::string> down, up;  // curl arguments, or empty for lftp
    bool lftp_passive;
  };
  std::string user = std::string("fido:") + kPass;
  const Case cases[] = {
      {"curl EPSV",
       {"-u", user, url("/pub/big.bin"), "-o", local + "/epsv.bin"},
       {"-u", user, "-T", local + "/up.bin", url("/pub/epsv-up.bin")},
       true},
      {"curl PORT",
       {"-P", "-", "-u", user, url("/pub/big.bin"), "-o", local + "/port.bin"},
       {"-P", "-", "-u", user, "-T", local + "/up.bin", url("/pub/port-up.bin")},
       true},
      {"lftp PASV", {}, {}, true},
      {"lftp active", {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out, tag = c.down.empty() ? (c.lftp_passive ? "pasv" : "active") : "";
    if (!c.down.empty()) {
      ASSERT_EQ(sys::curl(c.down, &out), 0) << out << ftp_log();
      ASSERT_EQ(sys::curl(c.up, &out), 0) << out << ftp_log();
    } else {
      ASSERT_EQ(sys::lftp(port_, "fido", kPass,
                          "get /pub/big.bin -o " + local + "/" + tag + ".bin; put " + local +
                              "/up.bin -o /pub/" + tag + "-up.bin",
                          &out, c.lftp_passive),
                0)
          << out << ftp_log();
    }
  }
  for (const char* n : {"epsv", "port", "pasv", "active"}) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(sys::holds(local + "/" + n + ".bin", big));
    EXPECT_TRUE(sys::same_file(local + "/up.bin", pub + "/" + n + "-up.bin"));
  }
  std::string log = ftp_log();
  EXPECT_NE(log.find("EPSV"), std::string::npos);
  EXPECT_NE(log.find("EPRT |1|127.0.0.1|"), std::string::npos) << "curl -P uses EPRT";
  EXPECT_NE(log.find("PORT 127,0,0,1,"), std::string::npos) << "lftp active uses PORT";
  EXPECT_NE(log.find("PASV"), std::string::npos);
  EXPECT_EQ(log.find(kPass), std::string::npos) << "the password is in the FTP log";
  // The uploads went through temporaries that are gone again.
  for (const auto& e : std::filesystem::directory_iterator(pub))
    EXPECT_NE(e.path().filename().string().rfind(".kovaline-up.", 0), 0u) << e.path();
}

TEST_F(FtpdSystem, LftpMirrorsATreeBothWays) {
  ASSERT_TRUE(start(sys::ftpd_user("fido", 1, kPass)));
  area_dir("pub");
  std::string tree = root_ + "/tree";
  for (int i = 0; i < 50; ++i) {
    std::string d = tree + (i % 3 == 0 ? "" : i % 3 == 1 ? "/one" : "/one/two");
    sys::make_dirs(d);
    sys::write(d + "/file" + std::to_string(i) + ".dat",
               sys::random_data(size_t(i) * 997 + (i == 7 ? 0 : 1), 10u + unsigned(i)));
  }
  std::string out;
  ASSERT_EQ(sys::lftp(port_, "fido", kPass, "mirror -R " + tree + " /pub/tree", &out), 0) << out << ftp_log();
  ASSERT_EQ(sys::run({"/usr/bin/diff", "-r", tree, area_ + "/pub/tree"}, "/", 30000, &out), 0) << out;
  std::string back = root_ + "/back";
  ASSERT_EQ(sys::lftp(port_, "fido", kPass, "mirror /pub/tree " + back, &out), 0) << out << ftp_log();
  EXPECT_EQ(sys::run({"/usr/bin/diff", "-r", tree, back}, "/", 30000, &out), 0) << out;
  // A second mirror finds nothing to fetch.
  int retr = 0;
  for (size_t p = 0; (p = ftp_log().find("RETR ", p)) != std::string::npos; ++p) ++retr;
  ASSERT_EQ(sys::lftp(port_, "fido", kPass, "mirror /pub/tree " + back, &out), 0) << out;
  int again = 0;
  for (size_t p = 0; (p = ftp_log().find("RETR ", p)) != std::string::npos; ++p) ++again;
  EXPECT_EQ(again, retr) << "the second mirror fetched files";
}

// ---------------------------------------------------------------- containment

// Paths that must never leave the area, whatever the client writes: dot
// runs, the translation's own "<" and drive forms, backslashes, and
// symbolic links inside the area that point out of it.
TEST_F(FtpdSystem, TraversalTable) {
  ASSERT_TRUE(start(sys::ftpd_user("fido", 0, kPass)));
  std::string pub = area_dir("pub");
  sys::write(pub + "/a.txt", "inside\n");
  sys::write(root_ + "/secret.txt", "outside\n");
  sys::make_dirs(root_ + "/outdir");
  sys::write(root_ + "/outdir/x.txt", "outside dir\n");
  ASSERT_EQ(::symlink((root_ + "/secret.txt").c_str(), (pub + "/link_out").c_str()), 0);
  ASSERT_EQ(::symlink((root_ + "/outdir").c_str(), (pub + "/dir_out").c_str()), 0);
  ASSERT_EQ(::symlink("a.txt", (pub + "/link_in").c_str()), 0);
  ASSERT_EQ(::symlink("..", (pub + "/up").c_str()), 0);

  FtpCtl c(port_);
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(FtpCtl::code(c.reply()), 220);
  ASSERT_EQ(c.login("fido", kPass), 230);
  struct Case {
    const char* command;
    int code;
  };
  const Case cases[] = {
      {"SIZE /.<./secret.txt", 550},
      {"SIZE /pub/.<./.<./secret.txt", 550},
      {"SIZE /.</secret.txt", 550},
      {"SIZE /<HOME>/secret.txt", 550},
      {"SIZE ../secret.txt", 550},
      {"SIZE /../secret.txt", 550},
      {"SIZE /pub/../../secret.txt", 550},
      {"SIZE /pub/.../secret.txt", 550},
      {"SIZE \\..\\secret.txt", 550},
      {"SIZE //..//secret.txt", 550},
      {"SIZE /pub/link_out", 550},
      {"SIZE /pub/dir_out/x.txt", 550},
      {"CWD /pub/dir_out", 550},
      {"CWD /..", 550},
      {"CWD ...", 550},
      {"RNFR /pub/link_out", 550},
      {"DELE /pub/dir_out/x.txt", 550},
      {"MKD /pub/dir_out/new", 550},
      {"RNFR /pub/a.txt", 350},
      {"RNTO ../stolen.txt", 550},
      {"SIZE /pub/link_in", 213},
      {"RETR /pub/link_out", 550},
      {"SIZE /pub/a.txt", 213},
      {"CWD /pub/up", 250},
      {"PWD", 257},
  };
  for (const Case& k : cases) {
    std::string r = c.cmd(k.command);
    EXPECT_EQ(FtpCtl::code(r), k.code) << k.command << ": " << r;
  }
  // The link up to the area's root shows the root again, not its parent.
  EXPECT_NE(c.cmd("PWD").find("\"/pub/up\""), std::string::npos);
  EXPECT_TRUE(sys::holds(root_ + "/secret.txt", "outside\n"));
  EXPECT_TRUE(sys::holds(root_ + "/outdir/x.txt", "outside dir\n"));
  EXPECT_FALSE(sys::exists(root_ + "/stolen.txt"));
  EXPECT_FALSE(sys::exists(root_ + "/outdir/new"));

  // A download of each refused path gets nothing, and a listing does not
  // show the links that lead out.
  std::string out, user = std::string("fido:") + kPass;
  for (const char* path : {"/.%3C./secret.txt", "/pub/link_out", "/pub/dir_out/x.txt"}) {
    EXPECT_NE(sys::curl({"-u", user, url(path), "-o", root_ + "/got"}, &out), 0) << path;
    EXPECT_FALSE(sys::exists(root_ + "/got")) << path;
  }
  ASSERT_EQ(sys::curl({"-u", user, url("/pub/link_in")}, &out), 0) << out;
  EXPECT_EQ(out, "inside\n") << "a link inside the area is read through";
  ASSERT_EQ(sys::curl({"-u", user, url("/pub/")}, &out), 0) << out;
  EXPECT_NE(out.find(" a.txt"), std::string::npos) << out;
  EXPECT_NE(out.find(" link_in"), std::string::npos) << out;
  EXPECT_EQ(out.find("link_out"), std::string::npos) << out;
  EXPECT_EQ(out.find("dir_out"), std::string::npos) << out;
}

// ---------------------------------------------------------------- logins

TEST_F(FtpdSystem, LoginTable) {
  uid_t uid;
  gid_t gid;
  std::string home;
  ASSERT_TRUE(sys::ftpd_system_account("kovftp1", "Sys-Pass1", &uid, &gid, &home));
  std::string users = sys::ftpd_user("anonymous", 2, "", "", "/pub/", {"read", "enter", "list"}) +
                      sys::ftpd_user("fido", 0, kPass) + sys::ftpd_user("scr", 1, "Scrambled-7") +
                      sys::ftpd_user("guest", 3, "", "", "/pub/", {"read", "enter", "list"}) +
                      sys::ftpd_user("kovftp1", 0, "", "system_account = true\n") +
                      sys::ftpd_user("gone", 0, kPass, "disabled = true\nrefuse_disabled = true\n") +
                      sys::ftpd_user("old", 0, kPass, "disabled = true\n");
  // The texts are the sysop's, readable by root only.
  sys::write(root_ + "/welcome.txt", "Welcome, $IP$: $known$ of $KnownMax$ online\n");
  sys::write(root_ + "/login.txt", "Hello $user$, $class$ of your kind online\n");
  ::chmod((root_ + "/welcome.txt").c_str(), 0600);
  ::chmod((root_ + "/login.txt").c_str(), 0600);
  ASSERT_TRUE(start(users, "bad_passwords = 3\nmasks = [\"127.0.0.2\"]\nwelcome_file = \"" + root_ +
                               "/welcome.txt\"\nlogin_file = \"" + root_ + "/login.txt\"\n"));
  area_dir("pub");
  {
    FtpCtl c(port_);
    std::string greeting = c.reply();
    EXPECT_EQ(greeting.rfind("220- Welcome, 127.0.0.1: 0 of 50 online\n220 ", 0), 0u) << greeting;
    EXPECT_EQ(FtpCtl::code(c.cmd("USER fido")), 331);
    std::string r = c.cmd(std::string("PASS ") + kPass);
    EXPECT_EQ(r.rfind("230- Hello fido, 1 of your kind online\n230 ", 0), 0u) << r;
  }

  struct Case {
    const char* from;
    const char* user;
    const char* password;
    int user_code, pass_code;
    bool ends;
  };
  const Case cases[] = {
      {"", "anonymous", "sysop@example.org", 331, 230, false},
      {"", "anonymous", "no-address", 331, 530, false},
      {"", "kovftp1", "Sys-Pass1", 331, 230, false},
      {"", "kovftp1", "Sys-Pass", 331, 530, false},
      {"", "fido", kPass, 331, 230, false},
      {"", "fido", "Secret-", 331, 530, false},
      {"", "scr", "Scrambled-7", 331, 230, false},
      {"", "scr", "Scrambled", 331, 530, false},
      {"", "scr", "Scrambled-77", 331, 530, false},
      {"", "nobody-here", kPass, 331, 530, false},
      {"", "guest", nullptr, 230, 0, false},
      {"", "gone", kPass, 331, 530, false},
      // A disabled account without the refuse flag goes on as anonymous.
      {"", "old", "x@example.org", 331, 230, false},
      // A refused address learns nothing: the same answer for the right
      // and a wrong password and for a user that does not exist, and the
      // session ends.
      {"127.0.0.2", "fido", kPass, 331, 530, true},
      {"127.0.0.2", "fido", "wrong", 331, 530, true},
      {"127.0.0.2", "nobody-here", kPass, 331, 530, true},
      {"127.0.0.2", "guest", nullptr, 530, 0, true},
  };
  // The file's spelling while nobody is online; any case once the user
  // is loaded. The first session's user goes when its thread has ended,
  // which a busy machine may take a moment for.
  EXPECT_TRUE(sys::wait_until(
      [this] {
        FtpCtl probe(port_);
        return probe.reply().find(": 0 of 50 online") != std::string::npos;
      },
      10000));
  {
    FtpCtl upper(port_), lower(port_), again(port_);
    ASSERT_EQ(FtpCtl::code(upper.reply()), 220);
    EXPECT_EQ(upper.login("FIDO", kPass), 530);
    ASSERT_EQ(FtpCtl::code(lower.reply()), 220);
    ASSERT_EQ(lower.login("fido", kPass), 230);
    ASSERT_EQ(FtpCtl::code(again.reply()), 220);
    EXPECT_EQ(again.login("FIDO", kPass), 230);
  }
  // Failed logins are answered only after a delay: the cases run side by
  // side, each on its own connection.
  auto one = [this](const Case& k) {
    std::string what = std::string(k.from) + " " + k.user + " " + (k.password ? k.password : "-") + ": ";
    FtpCtl c(port_, k.from);
    if (!c.ok() || FtpCtl::code(c.reply()) != 220) return what + "no greeting";
    std::string r = c.cmd(std::string("USER ") + k.user);
    if (FtpCtl::code(r) != k.user_code) return what + "USER answered " + r;
    if (k.password != nullptr) {
      r = c.cmd(std::string("PASS ") + k.password);
      if (FtpCtl::code(r) != k.pass_code) return what + "PASS answered " + r;
    }
    if (k.ends) return c.closed() ? std::string() : what + "the session goes on";
    int want = k.pass_code == 230 || k.user_code == 230 ? 200 : 530;
    r = c.cmd("NOOP");
    return FtpCtl::code(r) == want ? std::string() : what + "NOOP answered " + r;
  };
  std::vector<std::future<std::string>> results;
  for (const Case& k : cases) results.push_back(std::async(std::launch::async, one, k));
  for (auto& f : results) EXPECT_EQ(f.get(), "");
  // The third wrong password ends the session; each is answered only
  // after the delay.
  FtpCtl c(port_);
  ASSERT_EQ(FtpCtl::code(c.reply()), 220);
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(c.login("fido", "a"), 530);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(900));
  EXPECT_EQ(c.login("fido", "b"), 530);
  EXPECT_EQ(c.login("fido", "c"), 421);
  EXPECT_TRUE(c.closed());
  std::string log = ftp_log();
  EXPECT_NE(log.find("Login of kovftp1"), std::string::npos) << log;
  EXPECT_EQ(log.find("Sys-Pass1"), std::string::npos) << "a password is in the FTP log";
  EXPECT_EQ(log.find(kPass), std::string::npos) << "a password is in the FTP log";
  std::string sessions = sys::read(root_ + "/srv/log/ftpsess.log");
  EXPECT_NE(sessions.find("anonymous,sysop@example.org,127.0.0.1,"), std::string::npos) << sessions;
}

// ---------------------------------------------------------------- data ports

// Active connections go to the client's own address and to ports from
// 1024 only; numbers are checked before they become ports.
TEST_F(FtpdSystem, PortBounceTable) {
  ASSERT_TRUE(start(sys::ftpd_user("fido", 0, kPass)));
  area_dir("pub");
  FtpCtl c(port_);
  ASSERT_EQ(FtpCtl::code(c.reply()), 220);
  ASSERT_EQ(c.login("fido", kPass), 230);
  // A listener that a wrapped port would reach.
  uint16_t trap = sys::free_port();
  int trap_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(trap);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(trap_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(trap_fd, 4), 0);
  std::string wrapped = std::to_string(65536 + trap);
  std::string own_high = "127,0,0,1," + std::to_string(trap >> 8) + "," + std::to_string(trap & 255);
  struct Case {
    std::string command;
    int code;
  };
  const Case cases[] = {
      {"PORT 127,0,0,2," + std::to_string(trap >> 8) + "," + std::to_string(trap & 255), 500},
      {"PORT 10,0,0,1,8,8", 500},
      {"PORT 127,0,0,1,0,25", 500},
      {"PORT 127,0,0,1,3,255", 500},
      {"PORT 127,0,0,1,-1,25", 501},
      {"PORT 127,0,0,1,256,25", 501},
      {"PORT 127,0,0,1,4", 501},
      {"PORT 127,0,0,1,4,0,1", 501},
      {"EPRT |1|127.0.0.1|" + wrapped + "|", 500},
      {"EPRT |1|127.0.0.1|25|", 500},
      {"EPRT |1|127.0.0.1|-25|", 522},
      {"EPRT |1|127.0.0.2|" + std::to_string(trap) + "|", 500},
      {"EPRT |2|::1|" + std::to_string(trap) + "|", 522},
      {"EPRT", 501},
      {"EPRT |1|127.0.0.1|" + std::to_string(trap) + "|", 200},
      {"PORT " + own_high, 200},
  };
  for (const Case& k : cases) {
    std::string r = c.cmd(k.command);
    EXPECT_EQ(FtpCtl::code(r), k.code) << k.command << ": " << r;
  }
  // Nothing reached the trap through a refused command; the accepted PORT
  // does.
  pollfd p{trap_fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "a refused command connected";
  std::string r = c.cmd("LIST");
  EXPECT_EQ(FtpCtl::code(r), 150) << r;
  int d = ::accept(trap_fd, nullptr, nullptr);
  EXPECT_GE(d, 0);
  if (d >= 0) ::close(d);
  c.reply();
  ::close(trap_fd);
  // After EPSV ALL only EPSV may set up data connections.
  EXPECT_EQ(FtpCtl::code(c.cmd("EPSV ALL")), 229);
  EXPECT_EQ(FtpCtl::code(c.cmd("PORT " + own_high)), 501);
  EXPECT_EQ(FtpCtl::code(c.cmd("PASV")), 501);
  EXPECT_EQ(FtpCtl::code(c.cmd("EPSV")), 229);
}

// ---------------------------------------------------------------- rights and limits

// What a name may become follows the rights: a rename or an upload onto an
// existing file needs the right to delete it, STOU never takes a name that
// is there. A login limit counts logins, not connections that only sent
// USER. PASV or a second transfer while a download runs leave the running
// download whole.
TEST_F(FtpdSystem, RightsLimitsAndBusySessions) {
  ASSERT_TRUE(start(sys::ftpd_user("up", 0, kPass, "max_logins = 1\n", "/", {"read", "write", "enter", "list"}) +
                    "[[ftpuser.right]]\npath = \"/scratch/\"\nread = true\nwrite = true\nenter = true\n"
                    "list = true\ndelete = true\n\n"));
  std::string pub = area_dir("pub"), scratch = area_dir("scratch");
  sys::write(pub + "/keep.txt", "keep\n");
  sys::write(pub + "/src.txt", "src\n");
  sys::write(scratch + "/old.txt", "old\n");
  sys::write(scratch + "/a.txt", "a\n");
  std::string big = sys::random_data(32 * 1024 * 1024, 21);
  sys::write(pub + "/big.bin", big);

  FtpCtl greeted1(port_), greeted2(port_);
  for (FtpCtl* g : {&greeted1, &greeted2}) {
    ASSERT_EQ(FtpCtl::code(g->reply()), 220);
    ASSERT_EQ(FtpCtl::code(g->cmd("USER up")), 331);
  }
  FtpCtl c(port_);
  ASSERT_EQ(FtpCtl::code(c.reply()), 220);
  ASSERT_EQ(c.login("up", kPass), 230) << "connections that only sent USER took the login";
  {
    FtpCtl over(port_);
    ASSERT_EQ(FtpCtl::code(over.reply()), 220);
    EXPECT_EQ(FtpCtl::code(over.cmd("USER up")), 530);
    EXPECT_TRUE(over.closed());
  }

  struct Case {
    const char* command;
    int code;
  };
  const Case cases[] = {
      {"RNFR /pub/src.txt", 350},    {"RNTO /pub/keep.txt", 553},   {"RNFR /scratch/a.txt", 350},
      {"RNTO /scratch/old.txt", 250}, {"RNFR /pub/src.txt", 350},    {"RNTO /pub/moved.txt", 250},
      {"DELE /pub/keep.txt", 550},   {"TYPE I", 200},               {"CWD /pub", 250},
  };
  for (const Case& k : cases) EXPECT_EQ(FtpCtl::code(c.cmd(k.command)), k.code) << k.command;
  EXPECT_TRUE(sys::holds(pub + "/keep.txt", "keep\n"));
  EXPECT_TRUE(sys::holds(scratch + "/old.txt", "a\n"));
  EXPECT_TRUE(sys::holds(pub + "/moved.txt", "src\n"));
  EXPECT_FALSE(sys::exists(pub + "/src.txt"));

  // An upload over a file without the right to delete it.
  int d = data_connect(c);
  ASSERT_GE(d, 0);
  EXPECT_EQ(FtpCtl::code(c.cmd("STOR keep.txt")), 553);
  ::close(d);
  EXPECT_TRUE(sys::holds(pub + "/keep.txt", "keep\n"));
  // STOU with a name that is taken, twice: two new files, nothing replaced.
  std::vector<std::string> stou_names;
  for (int i = 0; i < 2; ++i) {
    d = data_connect(c);
    ASSERT_GE(d, 0);
    std::string r = c.cmd("STOU keep.txt");
    ASSERT_EQ(FtpCtl::code(r), 150) << r;
    size_t colon = r.find(": ");
    ASSERT_NE(colon, std::string::npos) << r;
    stou_names.push_back(r.substr(colon + 2));
    std::string body = "stou " + std::to_string(i) + "\n";
    EXPECT_EQ(::write(d, body.data(), body.size()), ssize_t(body.size()));
    ::close(d);
    EXPECT_EQ(FtpCtl::code(c.reply()), 226);
    EXPECT_TRUE(sys::holds(pub + "/" + stou_names.back(), body)) << stou_names.back();
  }
  EXPECT_NE(stou_names[0], stou_names[1]);
  EXPECT_TRUE(sys::holds(pub + "/keep.txt", "keep\n"));

  // A download held up by a slow reader while the session is asked for
  // more.
  d = data_connect(c);
  ASSERT_GE(d, 0);
  ASSERT_EQ(FtpCtl::code(c.cmd("RETR big.bin")), 150);
  std::string pasv = c.cmd("PASV");
  EXPECT_EQ(FtpCtl::code(pasv), 227) << pasv;
  EXPECT_EQ(FtpCtl::code(c.cmd("RETR keep.txt")), 425);
  EXPECT_TRUE(data_read_all(d) == big) << "the running download was disturbed";
  EXPECT_EQ(FtpCtl::code(c.reply()), 226);
  // The listener PASV opened meanwhile serves the next transfer.
  d = data_connect(c, pasv);
  ASSERT_GE(d, 0);
  ASSERT_EQ(FtpCtl::code(c.cmd("RETR keep.txt")), 150);
  EXPECT_EQ(data_read_all(d), "keep\n");
  EXPECT_EQ(FtpCtl::code(c.reply()), 226);
}

// ---------------------------------------------------------------- identity

// Each system account's uploads belong to it; an FTP-only user, even one
// named root, writes as the "ftp" account, never as root.
TEST_F(FtpdSystem, UploadsBelongToTheirAccounts) {
  struct Account {
    const char* name;
    uid_t uid;
    gid_t gid;
    std::string home;
  } accounts[2] = {{"kovftp1", 0, 0, ""}, {"kovftp2", 0, 0, ""}};
  for (Account& a : accounts)
    ASSERT_TRUE(sys::ftpd_system_account(a.name, "Sys-Pass1", &a.uid, &a.gid, &a.home));
  struct passwd* ftp = getpwnam("ftp");
  ASSERT_NE(ftp, nullptr);
  ASSERT_TRUE(start(sys::ftpd_user("kovftp1", 0, "", "system_account = true\n") +
                    sys::ftpd_user("kovftp2", 0, "", "system_account = true\n") +
                    sys::ftpd_user("root", 0, kPass)));
  area_dir("pub");
  std::string up = root_ + "/up.bin";
  sys::write(up, sys::random_data(200000, 5));
  std::string out;
  for (const Account& a : accounts) {
    SCOPED_TRACE(a.name);
    ::unlink((a.home + "/up.bin").c_str());
    ASSERT_EQ(sys::curl({"-u", std::string(a.name) + ":Sys-Pass1", "-T", up, url("/up.bin")}, &out), 0)
        << out << ftp_log();
    EXPECT_TRUE(sys::same_file(up, a.home + "/up.bin"));
    EXPECT_EQ(sys::owner_of(a.home + "/up.bin"), a.uid);
    // Another account's home is not theirs to write.
    const Account& other = &a == &accounts[0] ? accounts[1] : accounts[0];
    ::chmod(other.home.c_str(), 0755);
    EXPECT_NE(
        sys::curl({"-u", std::string(a.name) + ":Sys-Pass1", "-T", up, url(other.home + "/x.bin")}, &out), 0);
    EXPECT_FALSE(sys::exists(other.home + "/x.bin"));
    ::unlink((a.home + "/up.bin").c_str());
  }
  ASSERT_EQ(sys::curl({"-u", std::string("root:") + kPass, "-T", up, url("/pub/root.bin")}, &out), 0)
      << out << ftp_log();
  EXPECT_EQ(sys::owner_of(area_ + "/pub/root.bin"), ftp->pw_uid);
  // root's own files stay out of reach.
  sys::write(area_ + "/pub/mine.txt", "root only\n");
  ::chmod((area_ + "/pub/mine.txt").c_str(), 0600);
  EXPECT_NE(
      sys::curl({"-u", std::string("root:") + kPass, url("/pub/mine.txt"), "-o", root_ + "/mine"}, &out), 0);
}

// ---------------------------------------------------------------- FidoNet

// A user linked to a node finds the node's queued traffic in its directory
// when the login completes, and what it uploads reaches the inbound once
// its last session has ended.
TEST_F(FtpdSystem, LinkedUserCollectsItsQueueAndUploadsToTheInbound) {
  std::string dir = root_ + "/area";
  std::string pkt = sys::random_data(23456, 7), arc = sys::random_data(345678, 8);
  ASSERT_TRUE(start_linked("n300", 7, "2:5020/300", {{"0000abcd.pkt", pkt}, {"12345678.su0", arc}}));

  std::string local = root_ + "/n300";
  sys::make_dirs(local);
  std::string upload = sys::random_data(50000, 9);
  sys::write(local + "/00000001.pkt", upload);
  std::string out;
  ASSERT_EQ(sys::lftp(port_, "n300", kPass,
                      "cls -1 /out/; mget -O " + local + " /out/*; put " + local +
                          "/00000001.pkt -o /in/00000001.pkt",
                      &out),
            0)
      << out << ftp_log() << node_->log();
  EXPECT_TRUE(sys::holds(local + "/0000abcd.pkt", pkt)) << out;
  EXPECT_TRUE(sys::holds(local + "/12345678.su0", arc)) << out;
  EXPECT_NE(out.find("0000abcd.pkt"), std::string::npos) << "the listing at login shows the queue\n" << out;
  EXPECT_TRUE(sys::wait_until([&] { return !sys::exists(node_->flow_path("2:5020/300")); }, 5000))
      << "the queue was not sent\n"
      << node_->log();
  EXPECT_TRUE(sys::wait_until([&] { return sys::exists(node_->path("secure/00000001.pkt")); }, 10000))
      << node_->log() << ftp_log();
  EXPECT_TRUE(sys::holds(node_->path("secure/00000001.pkt"), upload));
  EXPECT_EQ(sys::names(dir + "/in"), std::vector<std::string>{})
      << "collected files are gone from the directory";
  EXPECT_NE(node_->log().find("Received from 2:5020/300: 00000001.pkt"), std::string::npos) << node_->log();
  EXPECT_NE(node_->log().find("2:5020/300"), std::string::npos);
}

// A second kovaline whose links to this node are FTP exchanges files with
// it: the server's queue for it arrives in its inbound, its queue for the
// server reaches the server's inbound.
TEST_F(FtpdSystem, KovalineFtpNodeExchangesFiles) {
  std::string dir = root_ + "/area";
  std::string to_a = sys::random_data(777777, 11), to_srv = sys::random_data(654321, 12);
  ASSERT_TRUE(start_linked("n100", 3, "2:5020/100", {{"toa.zip", to_a}}));

  std::string host = "127.0.0.1:" + std::to_string(port_);
  std::string login = "user = \"n100\"\npassword = \"" + std::string(kPass) + "\"\n";
  std::string peer =
      "[[node]]\nname = \"FTP server node\"\nakas = [\"2:5020/200.0\"]\nsend_kind = \"ftp\"\n"
      "fetch_kind = \"ftp\"\n[node.send_link]\nhost = \"" +
      host + "\"\n" + login + "transfer_dir = \"/in\"\n[node.fetch_link]\nhost = \"" + host + "\"\n" + login +
      "transfer_dir = \"/out\"\nget_deletes = true\n\n";
  Node a(root_, "a", {"2:5020/100", "", peer});
  ASSERT_TRUE(a.ok()) << a.error();
  a.queue_file("2:5020/200", "tosrv.zip", to_srv);
  ASSERT_EQ(a.run({"-fs"}), 0) << a.output() << a.log();
  EXPECT_TRUE(sys::holds(a.path("inbound/toa.zip"), to_a)) << a.log() << ftp_log();
  EXPECT_FALSE(sys::exists(a.flow_path("2:5020/200"))) << a.log();
  EXPECT_TRUE(sys::wait_until([&] { return sys::exists(node_->path("secure/tosrv.zip")); }, 10000))
      << node_->log() << ftp_log();
  EXPECT_TRUE(sys::holds(node_->path("secure/tosrv.zip"), to_srv));
  EXPECT_TRUE(sys::wait_until([&] { return !sys::exists(node_->flow_path("2:5020/100")); }, 5000));
  EXPECT_EQ(sys::names(dir + "/out"), std::vector<std::string>{}) << "fetched files were deleted";
  EXPECT_EQ(a.leftovers(), std::vector<std::string>{});
  EXPECT_EQ(node_->leftovers(), std::vector<std::string>{});
}

}  // namespace
