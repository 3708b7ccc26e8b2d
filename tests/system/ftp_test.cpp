// FTP nodes and FTP scripts through the program: kovaline -s and -f for a
// node whose links are FTP, and kovaline -r SCRIPT, against vsftpd,
// proftpd and a scripted pyftpdlib server, each started on 127.0.0.1 by
// the test.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/system/ftp_support.h"
#include "tests/system/harness.h"

namespace {

using sys::FtpServer;
using sys::Node;

const char* const kPeer = "2:5020/300";

class FtpSystem : public sys::SystemTest {
 protected:
  // A server of the kind, started; null (and the test skipped by the
  // caller) when the kind cannot run here.
  std::unique_ptr<FtpServer> server(const std::string& kind, const sys::FtpServerOptions& o = {}) {
    std::unique_ptr<FtpServer> s;
    if (kind == "vsftpd") {
      if (!sys::Vsftpd::installed()) return nullptr;
      s = std::make_unique<sys::Vsftpd>(root_);
    } else if (kind == "proftpd") {
      if (sys::Proftpd::program().empty()) return nullptr;
      s = std::make_unique<sys::Proftpd>(root_);
    } else {
      if (!sys::PyFtpd::installed()) return nullptr;
      s = std::make_unique<sys::PyFtpd>(root_, kind);
    }
    if (!s->start(o)) return nullptr;
    return s;
  }

  // A writable directory of the server's transfer area (made here).
  static std::string area_dir(const FtpServer& s, const std::string& sub) {
    std::string d = s.area_path() + "/" + sub;
    sys::make_dirs(d);
    ::chmod(d.c_str(), 0777);
    return d;
  }
  static std::string remote(const FtpServer& s, const std::string& sub) {
    return s.area().empty() ? "/" + sub : "/" + s.area() + "/" + sub;
  }

  // The [[node]] table of the FTP peer: send link into to/, fetch link
  // from from/, both with the server's login.
  static std::string ftp_node(const FtpServer& s, const std::string& host, const std::string& send_more = "",
                              const std::string& fetch_more = "") {
    std::string login = "user = \"" + s.user() + "\"\npassword = \"" + s.password() + "\"\n";
    return "[[node]]\nname = \"FTP peer\"\nakas = [\"" + std::string(kPeer) +
           ".0\"]\nsend_kind = \"ftp\"\nfetch_kind = \"ftp\"\n[node.send_link]\nhost = \"" + host + "\"\n" +
           login + "transfer_dir = \"" + remote(s, "to") + "\"\n" + send_more +
           "[node.fetch_link]\nhost = \"" + host + "\"\n" + login + "transfer_dir = \"" + remote(s, "from") +
           "\"\nget_deletes = true\n" + fetch_more + "\n";
  }
};

// ---------------------------------------------------------------- a node

TEST_F(FtpSystem, SendAndFetchRoundTripWithBothServers) {
  for (const char* kind : {"vsftpd", "proftpd"}) {
    SCOPED_TRACE(kind);
    auto s = server(kind);
    if (!s) {
      ADD_FAILURE() << kind << " cannot run here";
      continue;
    }
    std::string to = area_dir(*s, "to"), from = area_dir(*s, "from");
    Node a(root_, std::string("a-") + kind, {"2:5020/100", "", ftp_node(*s, s->host())});
    ASSERT_TRUE(a.ok()) << a.error();
    std::string small = sys::random_data(3000, 1), big = sys::random_data(1500000, 2);
    std::string f1 = a.queue_file(kPeer, "00000001.pkt", small);
    std::string f2 = a.queue_file(kPeer, "big.zip", big);

    ASSERT_EQ(a.run({"-s"}), 0) << a.output();
    EXPECT_TRUE(sys::holds(to + "/00000001.pkt", small));
    EXPECT_TRUE(sys::holds(to + "/big.zip", big));
    // Sent with '^': gone from the outbound once the server has them.
    EXPECT_FALSE(sys::exists(f1));
    EXPECT_FALSE(sys::exists(f2));
    EXPECT_FALSE(sys::exists(a.flow_path(kPeer)));

    std::string in1 = sys::random_data(70000, 3), in2 = sys::random_data(10, 4);
    sys::write(from + "/in1.pkt", in1);
    sys::write(from + "/readme.txt", in2);
    ASSERT_EQ(a.run({"-f"}), 0) << a.output();
    EXPECT_TRUE(sys::holds(a.path("inbound/in1.pkt"), in1)) << a.log();
    EXPECT_TRUE(sys::holds(a.path("inbound/readme.txt"), in2));
    // get_deletes: taken from the server once they are in the inbound.
    EXPECT_EQ(sys::names(from), std::vector<std::string>{});

    // The server's own LIST lines read back: a mirror of what was sent,
    // and a second run that fetches nothing.
    std::string m = a.path("m");
    sys::make_dirs(m);
    sys::write(a.path("m.scr"), "USER " + s->user() + "\nPASS " + s->password() + "\nLOGIN " + s->host() +
                                    "\ncd " + remote(*s, "to") + "\nlcd " + m + "\nMIRROR\n");
    int retr = a.log_count("S RETR ");
    ASSERT_EQ(a.run({"-r", a.path("m.scr")}), 0) << a.output();
    EXPECT_TRUE(sys::holds(m + "/00000001.pkt", small)) << a.log();
    EXPECT_TRUE(sys::holds(m + "/big.zip", big));
    EXPECT_EQ(a.log_count("S RETR "), retr + 2);
    ASSERT_EQ(a.run({"-r", a.path("m.scr")}), 0) << a.output();
    EXPECT_EQ(a.log_count("S RETR "), retr + 2) << "the second mirror run transferred files";

    std::string log = a.log();
    EXPECT_EQ(log.find(s->password()), std::string::npos) << "the password is in the log";
    EXPECT_NE(log.find("S PASS xxxxxxxxxx"), std::string::npos) << log;
    EXPECT_NE(log.find("in1.pkt"), std::string::npos);
    EXPECT_EQ(a.leftovers(), std::vector<std::string>{});
    s->stop();
  }
}

// Each server refusing one data mode: the client takes the other one.
TEST_F(FtpSystem, RefusedDataModeFallsBackToTheOther) {
  struct Case {
    const char* kind;
    bool port_allowed, pasv_allowed;
    int ftp_flags;
    const char *first, *then;
  } cases[] = {
      {"vsftpd", false, true, 0, "S PORT ", "S PASV"},
      {"vsftpd", true, false, 1, "S PASV", "S PORT "},
      {"proftpd", false, true, 0, "S PORT ", "S PASV"},
      {"proftpd", true, false, 1, "S PASV", "S PORT "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + (c.port_allowed ? " without PASV" : " without PORT"));
    sys::FtpServerOptions o;
    o.port_allowed = c.port_allowed;
    o.pasv_allowed = c.pasv_allowed;
    auto s = server(c.kind, o);
    if (!s) {
      ADD_FAILURE() << c.kind << " cannot run here";
      continue;
    }
    std::string to = area_dir(*s, "to");
    area_dir(*s, "from");
    Node a(root_, "m" + std::to_string(n++),
           {"2:5020/100", "ftp_flags = " + std::to_string(c.ftp_flags), ftp_node(*s, s->host())});
    ASSERT_TRUE(a.ok()) << a.error();
    std::string data = sys::random_data(20000, 5);
    a.queue_file(kPeer, "00000002.pkt", data);
    ASSERT_EQ(a.run({"-s"}), 0) << a.output();
    EXPECT_TRUE(sys::holds(to + "/00000002.pkt", data)) << a.log();
    std::string log = a.log();
    size_t first = log.find(c.first), then = log.find(c.then, first == std::string::npos ? 0 : first);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_NE(then, std::string::npos) << log;
    s->stop();
  }
}

// A download cut in the middle is taken up where it stopped: REST at a
// multiple of 1024 of the partial file, and the whole file arrives with
// its own hash.
TEST_F(FtpSystem, CutDownloadResumesWithRest) {
  auto s = server("proftpd");
  ASSERT_TRUE(s) << "proftpd cannot run here";
  area_dir(*s, "to");
  std::string from = area_dir(*s, "from");
  std::string data = sys::random_data(2000000, 6);
  sys::write(from + "/big.bin", data);
  sys::FtpCutProxy proxy(s->port(), 700000);
  ASSERT_TRUE(proxy.ok());
  // misc_flags bit 1: received into the work directory first.
  Node a(root_, "a", {"2:5020/100", "misc_flags = 2\nftp_flags = 1", ftp_node(*s, proxy.host())});
  ASSERT_TRUE(a.ok()) << a.error();

  ASSERT_EQ(a.run({"-f"}), 0) << a.output();
  EXPECT_TRUE(proxy.cut_done());
  EXPECT_FALSE(sys::exists(a.path("inbound/big.bin")));
  EXPECT_TRUE(sys::exists(from + "/big.bin")) << "deleted on the server before it arrived";
  long partial = -1;
  for (const auto& e : std::filesystem::recursive_directory_iterator(a.path("work")))
    if (e.path().filename() == "big.bin") partial = long(e.file_size());
  EXPECT_GT(partial, 1024);
  EXPECT_LT(partial, 2000000);

  ASSERT_EQ(a.run({"-f"}), 0) << a.output();
  EXPECT_TRUE(sys::holds(a.path("inbound/big.bin"), data)) << a.log();
  EXPECT_FALSE(sys::exists(from + "/big.bin"));
  std::string log = a.log();
  size_t rest = log.find("S REST ");
  ASSERT_NE(rest, std::string::npos) << log;
  long offset = std::atol(log.c_str() + rest + 7);
  EXPECT_GT(offset, 0);
  EXPECT_EQ(offset % 1024, 0);
  EXPECT_LE(offset, partial);
  EXPECT_EQ(a.leftovers(), std::vector<std::string>{});
}

TEST_F(FtpSystem, ClosedOnlineHoursKeepTheQueue) {
  auto s = server("vsftpd");
  ASSERT_TRUE(s) << "vsftpd cannot run here";
  std::string to = area_dir(*s, "to");
  area_dir(*s, "from");
  // Open only in the quarter hour twelve hours from now.
  time_t now = time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  int h = (tm.tm_hour + 12) % 24;
  uint8_t map[12] = {};
  map[h / 2] = uint8_t(1u << ((h % 2) * 4));
  char hex[32] = "";
  for (int i = 0; i < 12; ++i) std::snprintf(hex + 2 * i, 3, "%02x", map[i]);
  std::string hours = std::string("online_hours = \"") + hex + "\"\n";
  Node a(root_, "a", {"2:5020/100", "", ftp_node(*s, s->host(), hours)});
  ASSERT_TRUE(a.ok()) << a.error();
  std::string f = a.queue_file(kPeer, "00000003.pkt", "x");
  ASSERT_EQ(a.run({"-s"}), 0) << a.output();
  EXPECT_TRUE(sys::exists(f));
  EXPECT_EQ(sys::names(to), std::vector<std::string>{});
  EXPECT_EQ(a.log_count("outside the online hours"), 1) << a.log();
}

// The lock options: while the peer's lock file is there nothing is sent;
// then the own lock is made around the transfer and removed after it.
TEST_F(FtpSystem, LockFilesAroundTheTransfer) {
  auto s = server("vsftpd");
  ASSERT_TRUE(s) << "vsftpd cannot run here";
  std::string to = area_dir(*s, "to");
  area_dir(*s, "from");
  std::string locks = area_dir(*s, "locks");
  sys::write(locks + "/peer.bsy", "busy");
  std::string opts = "check_peer_lock = true\nown_lock = true\nlock_dir = \"" + remote(*s, "locks") +
                     "\"\npeer_lock_file = \"peer.bsy\"\nown_lock_file = \"mine.bsy\"\n";
  Node a(root_, "a", {"2:5020/100", "", ftp_node(*s, s->host(), opts)});
  ASSERT_TRUE(a.ok()) << a.error();
  std::string data = sys::random_data(5000, 7);
  std::string f = a.queue_file(kPeer, "00000004.pkt", data);
  ASSERT_EQ(a.run({"-s"}), 0) << a.output();
  EXPECT_TRUE(sys::exists(f));
  EXPECT_EQ(sys::names(to), std::vector<std::string>{});

  ::unlink((locks + "/peer.bsy").c_str());
  ASSERT_EQ(a.run({"-s"}), 0) << a.output();
  EXPECT_TRUE(sys::holds(to + "/00000004.pkt", data)) << a.log();
  EXPECT_EQ(sys::names(locks), std::vector<std::string>{});
  std::string log = a.log();
  size_t stor = log.find("S STOR mine.bsy"), put = log.find("S STOR 00000004.pkt"),
         del = log.find("S DELE mine.bsy");
  EXPECT_NE(stor, std::string::npos) << log;
  EXPECT_LT(stor, put);
  EXPECT_LT(put, del);
  EXPECT_FALSE(sys::exists(f));
}

// ---------------------------------------------------------------- -r scripts

TEST_F(FtpSystem, ScriptsMoveTreesAndMirrorsTransferOnlyWhatChanged) {
  auto s = server("proftpd");
  ASSERT_TRUE(s) << "proftpd cannot run here";
  Node a(root_, "a", {"2:5020/100", "", ""});
  ASSERT_TRUE(a.ok()) << a.error();
  std::string login = "USER " + s->user() + "\nPASS " + s->password() + "\nLOGIN " + s->host() + "\n";
  std::string tree = a.path("tree"), mirror = a.path("mirror"), got = a.path("got");
  for (const std::string& d : {tree + "/sub/deep", mirror, got}) sys::make_dirs(d);
  std::string t1 = sys::random_data(40000, 8), t2 = sys::random_data(100, 9), t3 = sys::random_data(3000, 10);
  sys::write(tree + "/one.txt", t1);
  sys::write(tree + "/sub/two.bin", t2);
  sys::write(tree + "/sub/deep/three.txt", t3);
  auto script = [&](const std::string& name, const std::string& body) {
    sys::write(a.path(name), login + body);
    return a.path(name);
  };

  // Upload the tree and delete it locally: only what the server confirmed.
  ASSERT_EQ(a.run({"-r", script("up.scr", "lcd " + tree + "\nMKDIR " + remote(*s, "t") + "\ncd " +
                                              remote(*s, "t") + "\nRLPUTDEL *\n")}),
            0)
      << a.output();
  std::string t = s->area_path() + "/t";
  EXPECT_TRUE(sys::holds(t + "/one.txt", t1)) << a.log();
  EXPECT_TRUE(sys::holds(t + "/sub/two.bin", t2));
  EXPECT_TRUE(sys::holds(t + "/sub/deep/three.txt", t3));
  EXPECT_EQ(sys::names(tree), std::vector<std::string>{});

  // Mirror it down; a second run fetches nothing.
  std::string mirror_script =
      script("mirror.scr", "lcd " + mirror + "\ncd " + remote(*s, "t") + "\nRMIRROR\n");
  ASSERT_EQ(a.run({"-r", mirror_script}), 0) << a.output();
  EXPECT_TRUE(sys::holds(mirror + "/one.txt", t1)) << a.log();
  EXPECT_TRUE(sys::holds(mirror + "/sub/two.bin", t2));
  EXPECT_TRUE(sys::holds(mirror + "/sub/deep/three.txt", t3));
  int retr = a.log_count("S RETR ");
  EXPECT_EQ(retr, 3);
  sys::write(mirror + "/local-only.txt", "goes");
  ASSERT_EQ(a.run({"-r", mirror_script}), 0) << a.output();
  EXPECT_EQ(a.log_count("S RETR "), retr) << "the second mirror run transferred files";
  EXPECT_FALSE(sys::exists(mirror + "/local-only.txt")) << "RMIRROR keeps what the server lacks";

  // UPDATE fetches a file that changed on the server.
  std::string t1b = sys::random_data(40001, 11);
  sys::write(t + "/one.txt", t1b);
  ASSERT_EQ(
      a.run({"-r", script("upd.scr", "lcd " + mirror + "\ncd " + remote(*s, "t") + "\nUPDATE *.txt\n")}), 0);
  EXPECT_TRUE(sys::holds(mirror + "/one.txt", t1b)) << a.log();
  EXPECT_EQ(a.log_count("S RETR "), retr + 1);

  // lget into the local directory, getdel into the inbound and off the server.
  ASSERT_EQ(a.run({"-r", script("get.scr", "lcd " + got + "\ncd " + remote(*s, "t") +
                                               "\nlget *.txt\ncd sub\n"
                                               "getdel two.bin\n")}),
            0);
  EXPECT_TRUE(sys::holds(got + "/one.txt", t1b)) << a.log();
  EXPECT_TRUE(sys::holds(a.path("inbound/two.bin"), t2));
  EXPECT_FALSE(sys::exists(t + "/sub/two.bin"));
  EXPECT_TRUE(sys::exists(t + "/one.txt"));
  EXPECT_EQ(a.log().find(s->password()), std::string::npos);
  EXPECT_EQ(a.leftovers(), std::vector<std::string>{});
}

// Names from the server that are not one plain component never reach the
// disk: a file beside the local tree stays as it was.
TEST_F(FtpSystem, HostileNamesLeaveTheSentinelIntact) {
  auto s = server("hostile");
  ASSERT_TRUE(s) << "pyftpdlib cannot run here";
  sys::write(s->home() + "/plain.txt", "plain");
  sys::make_dirs(s->home() + "/.<.");
  sys::write(s->home() + "/.<./inner.txt", "inner");
  Node a(root_, "a", {"2:5020/100", "", ""});
  ASSERT_TRUE(a.ok()) << a.error();
  std::string mirror = a.path("m/tree");
  sys::make_dirs(mirror);
  std::string sentinel = a.path("m/sentinel");
  sys::write(sentinel, "keep me");
  std::string login = "USER " + s->user() + "\nPASS " + s->password() + "\nLOGIN " + s->host() + "\n";
  // A loop over the remote names hands only plain names to RUN: cp would
  // empty whatever path a hostile name made.
  sys::write(a.path("h.scr"), login + "lcd " + mirror +
                                  "\nRMIRROR\nrlget *\nget *\nFOR f IN *\nRUN /bin/cp /dev/null " + mirror +
                                  "/%f\nEND\n");
  ASSERT_EQ(a.run({"-r", a.path("h.scr")}), 0) << a.output();
  EXPECT_TRUE(sys::holds(sentinel, "keep me")) << a.log();
  EXPECT_FALSE(sys::exists("/etc/kov-sentinel"));
  EXPECT_TRUE(sys::holds(mirror + "/plain.txt", "")) << a.log();  // mirrored, then emptied by the loop
  // The directory is mirrored under its own name, never translated.
  EXPECT_TRUE(sys::holds(mirror + "/.<./inner.txt", "inner"));
  EXPECT_FALSE(sys::exists(a.path("m/inner.txt")));
  for (const std::string& n : sys::names(a.path("inbound")))
    EXPECT_EQ(n.find("sentinel"), std::string::npos) << n;
}

}  // namespace
