#include "sessions/bink_sess.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/cfg_server.h"
#include "core/cipher.h"
#include "core/md5.h"
#include "core/sock.h"
#include "core/stats.h"
#include "sessions/bink_sess_state.h"
#include "fido/q_add.h"
#include "fido/q_sess.h"
#include "fido/q_store.h"
#include "tests/support/node_table.h"
#include "tests/support/peers.h"
#include "tests/support/scratch.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void spit(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

}  // namespace

TEST(BinkSessNames, EscapeAndUnescape) {
  char out[256];
  bink_escape_name("a b.txt", out, sizeof out);
  EXPECT_STREQ(out, "a\\20b.txt");
  bink_escape_name("x@&=+%$-_.!()#|9", out, sizeof out);
  EXPECT_STREQ(out, "x@&=+%$-_.!()#|9");
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"a\\20b.txt", "a b.txt"}, {"a\\x20b.txt", "a b.txt"}, {"\\zz", "\\zz"},
               {"end\\", "end\\"},        {"\\x4", "\\x4"},           {"plain", "plain"}};
  for (const Case& c : cases) {
    char buf[64];
    snprintf(buf, sizeof buf, "%s", c.in);
    bink_unescape_name(buf);
    EXPECT_STREQ(buf, c.want) << c.in;
  }
}

TEST(BinkSessNames, HostileNamesAndArguments) {
  struct Case {
    const char* text;
    int need;
    bool ok;
  } cases[] = {
      {"a\\20b.txt 10 1700000000 0", 4, true},
      {"a.txt 10 1700000000 -1", 4, true},
      {"a.txt 10 1700000000", 4, false},       // missing offset
      {"a.txt", 2, false},                     // missing size
      {"", 2, false},
      {"a.txt -5 1 0", 4, false},              // negative size
      {"a.txt 5 -1 0", 4, false},              // negative time
      {"a.txt 5 1 -2", 4, false},              // offset below -1
      {"..\\2fetc 5 1 0", 4, false},           // path components
      {"a\\2fb 5 1 0", 4, false},
      {"a\\x00b 5 1 0", 4, false},             // NUL inside
      {"\\x2e\\x2e 5 1 0", 4, false},          // ".."
      {"a\\x2e\\x2e 5 1 0", 4, true},           // "a..": an ordinary name
      {"back\\5cslash.txt 5 1 0", 4, true},
      {"a.txt 4831838208 1 0", 4, true},        // beyond 32 bits
      {"a.txt 99999999999999999999 1 0", 4, false},  // beyond 64 bits
      {"a.txt +5 1 0", 4, false},
      {"a.txt 5x 1 0", 4, false},
  };
  for (const Case& c : cases) {
    BinkFileArgs a;
    EXPECT_EQ(bink_parse_file_args(c.text, c.need, &a) == 0, c.ok) << c.text;
  }
  BinkFileArgs a;
  // Names as long as a file name may be; a longer one is refused by name,
  // with the rest of the command read, so that it can be skipped.
  std::string longname(BINK_NAME_MAX, 'n');
  ASSERT_EQ(bink_parse_file_args((longname + " 1 1 0").c_str(), 4, &a), BINK_ARGS_OK);
  EXPECT_EQ(a.name, longname);
  std::string toolong(30000, 'n');
  ASSERT_EQ(bink_parse_file_args((toolong + " 7 9 0").c_str(), 4, &a), BINK_ARGS_BAD_NAME);
  EXPECT_EQ(a.size, 7);
  EXPECT_EQ(a.time, 9);
  EXPECT_EQ(a.wire_name, toolong);
  ASSERT_EQ(bink_parse_file_args("big.bin 4831838208 1 4294967296", 4, &a), 0);
  EXPECT_EQ(a.size, int64_t(4831838208));
  EXPECT_EQ(a.offset, int64_t(4294967296));
  // An extension of the file command that was never agreed.
  ASSERT_EQ(bink_parse_file_args("f.pkt 12 34 0 GZ", 4, &a), 0);
  EXPECT_EQ(a.option, "GZ");
  ASSERT_EQ(bink_parse_file_args("f.pkt 12 34 0 abcdef01 BZ2", 4, &a), 0);
  EXPECT_TRUE(a.has_crc);
  EXPECT_EQ(a.option, "BZ2");
  ASSERT_EQ(bink_parse_file_args("f.pkt 12 34 56 abcdef01", 4, &a), 0);
  EXPECT_EQ(a.size, 12);
  EXPECT_EQ(a.time, 34);
  EXPECT_EQ(a.offset, 56);
  EXPECT_TRUE(a.has_crc);
  EXPECT_EQ(a.crc, 0xabcdef01u);
}

TEST(BinkSessFrame, BadFrameTable) {
  struct Case {
    std::vector<uint8_t> bytes;
    int frames;       // complete frames expected
    bool cmd;         // of the last complete frame
    size_t length;    // of the last complete frame
  } cases[] = {
      {{0x00, 0x00}, 1, false, 0},                    // length 0: legal, empty
      {{0x80, 0x00}, 1, true, 0},
      {{0x80}, 0, false, 0},                          // truncated header
      {{0x80, 0x05, 0x03, 'a'}, 0, false, 0},         // truncated body
      {{0x80, 0x02, 0x04, 'x', 0x00, 0x01, 'z'}, 2, false, 1},
  };
  for (const Case& c : cases) {
    BinkReader r;
    int n = 0;
    size_t off = 0;
    bool last_cmd = false;
    size_t last_len = 0;
    while (off < c.bytes.size()) {
      bool complete = false;
      off += bink_reader_feed(&r, c.bytes.data() + off, c.bytes.size() - off, &complete);
      if (complete) {
        ++n;
        last_cmd = r.command;
        last_len = r.length;
      }
    }
    EXPECT_EQ(n, c.frames);
    if (n) {
      EXPECT_EQ(last_cmd, c.cmd);
      EXPECT_EQ(last_len, c.length);
    }
  }
  // The largest frame, fed one byte at a time, grows the buffer by doubling.
  std::vector<uint8_t> big(2 + 32767, 'q');
  big[0] = 0x7F;
  big[1] = 0xFF;
  BinkReader r;
  int n = 0;
  for (uint8_t b : big) {
    bool complete = false;
    EXPECT_EQ(bink_reader_feed(&r, &b, 1, &complete), 1u);
    n += complete;
  }
  EXPECT_EQ(n, 1);
  EXPECT_EQ(r.length, 32767);
  EXPECT_GE(r.body.size(), 32768u);
  EXPECT_EQ(r.body[32767], 0);
}

TEST(BinkSessFrame, BuildClampsAndEnciphersOnlyTheBody) {
  std::vector<uint8_t> buf(40000, 0);
  snprintf(reinterpret_cast<char*>(buf.data() + 3), 16, "hello");
  EXPECT_EQ(bink_frame_build(buf.data(), M_NUL, -1, nullptr), 8u);
  EXPECT_EQ(buf[0], 0x80);
  EXPECT_EQ(buf[1], 6);
  EXPECT_EQ(buf[2], M_NUL);
  EXPECT_EQ(bink_frame_build(buf.data(), BINK_DATA, 40000, nullptr), 32769u);
  EXPECT_EQ(buf[0], 0x7F);
  EXPECT_EQ(buf[1], 0xFF);
  EXPECT_EQ(bink_clamp_frame_size(0), 4096);
  EXPECT_EQ(bink_clamp_frame_size(70000), 32767);
  CipherCtx c{};
  cipher_init(&c, CIPHER_BLOWFISH, "k");
  uint8_t f[8] = {0, 0, 'a', 'b', 'c', 'd', 'e', 'f'};
  EXPECT_EQ(bink_frame_build(f, BINK_DATA, 6, &c), 8u);
  EXPECT_EQ(f[0], 0);
  EXPECT_EQ(f[1], 6);
  EXPECT_NE(memcmp(f + 2, "abcdef", 6), 0);
  cipher_free(&c);
}

// Computed once with: printf 'Hello, binkp world!' | openssl enc -provider
// legacy -provider default -bf-cfb -K <hex of Secret9Secret9ab> -iv 3a915e06b24d7ce8
TEST(BinkSessCipher, BlowfishMatchesOpenssl) {
  const uint8_t want[] = {0xe9, 0x71, 0x9f, 0x5a, 0x7f, 0x6c, 0x6c, 0xfe, 0x7a, 0xf4,
                          0xb8, 0x61, 0x41, 0x7f, 0x63, 0x3b, 0x42, 0x03, 0xd6};
  uint8_t data[] = "Hello, binkp world!";
  CipherCtx c{};
  cipher_init(&c, CIPHER_BLOWFISH, "Secret9Secret9ab");
  // Cut into frames of odd sizes: the feedback carries across them.
  cipher_encrypt(&c, data, 5);
  cipher_encrypt(&c, data + 5, sizeof want - 5);
  cipher_free(&c);
  EXPECT_EQ(memcmp(data, want, sizeof want), 0);
}

TEST(BinkSessPassword, CramAndPlain) {
  uint8_t ch[16];
  for (int i = 0; i < 16; ++i) ch[i] = uint8_t(i * 17);
  char hex[33];
  hmac_md5_hex(ch, 16, "Secret9", 7, hex);
  std::string cram = std::string("CRAM-MD5-") + hex;
  EXPECT_TRUE(bink_password_matches(cram.c_str(), "Secret9", ch, 16));
  EXPECT_FALSE(bink_password_matches(cram.c_str(), "Other", ch, 16));
  EXPECT_TRUE(bink_password_matches("secret9", "Secret9", ch, 16));
  EXPECT_FALSE(bink_password_matches("Secret", "Secret9", ch, 16));
}

struct JudgeEnv {
  GeneralConfig saved = g_cfg;
  TestNodeTable nodes{4};
  std::vector<NodeSecrets*> secrets;
  ~JudgeEnv() {
    for (unsigned i = 0; i < nodes.count; ++i) nodes.table[i].secrets = nullptr;
    for (NodeSecrets* s : secrets) {
      free(s->session_password);
      free(s);
    }
  }
  void add(const char* addr, const char* pw) {
    NodeRecord* n = nodes.add(addr, LINK_BINKP, nodes.count + 1);
    if (pw) {
      auto* s = static_cast<NodeSecrets*>(calloc(1, sizeof(NodeSecrets)));
      s->session_password = strdup(pw);
      n->secrets = s;
      secrets.push_back(s);
    }
  }
};

TEST(BinkSessPassword, JudgementTable) {
  JudgeEnv env;
  env.add("2:5020/200", "pw200");
  env.add("2:5020/201", "pw201");
  env.add("2:5020/300", nullptr);
  struct Case {
    const char* addrs;
    const char* pwd;
    uint8_t flags;
    int want;
  } cases[] = {
      {"2:5020/200", "pw200", 0, BINK_PWD_ACCEPTED},
      {"2:5020/200", "wrong", 0, BINK_PWD_REFUSED},
      {"2:5020/201 2:5020/200", "pw201", 0, BINK_PWD_REFUSED},  // must not collect 200's mail
      {"2:5020/300", "-", 0, BINK_PWD_ACCEPTED},
      {"2:5020/300", "-", BSRV_REQUIRE_PASSWORD, BINK_PWD_REFUSED},
      {"2:5020/999", "-", 0, BINK_PWD_ACCEPTED},
      {"2:5020/999", "-", BSRV_REFUSE_UNLISTED, BINK_PWD_UNLISTED},
      {"2:5020/300", "-", BSRV_REFUSE_UNLISTED, BINK_PWD_ACCEPTED},
      {"2:5020/300 2:5020/201", "pw201", BSRV_REQUIRE_PASSWORD, BINK_PWD_ACCEPTED},
  };
  for (const Case& c : cases) {
    std::vector<FtnAddr> a;
    char buf[128];
    snprintf(buf, sizeof buf, "%s", c.addrs);
    for (char* t = strtok(buf, " "); t; t = strtok(nullptr, " ")) a.push_back(addr_parse(t));
    BinkPwdJudgement j;
    bink_judge_password(a.data(), a.size(), c.pwd, nullptr, 0, c.flags, &j);
    EXPECT_EQ(j.state, c.want) << c.addrs << " / " << c.pwd;
  }
  // With a challenge, a CRAM answer keyed with the node's password passes.
  uint8_t ch[16] = {1, 2, 3};
  char hex[33];
  hmac_md5_hex(ch, 16, "pw200", 5, hex);
  FtnAddr a = addr_parse("2:5020/200");
  BinkPwdJudgement j;
  bink_judge_password(&a, 1, (std::string("CRAM-MD5-") + hex).c_str(), ch, 16, 0, &j);
  EXPECT_EQ(j.state, BINK_PWD_ACCEPTED);
  EXPECT_NE(j.node, nullptr);
}


namespace {

using kovtest::free_port;

bool have_binkd() { return access("/usr/sbin/binkd", X_OK) == 0; }

template <class F>
bool wait_until(F f, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    if (f()) return true;
    usleep(10000);
  }
  return f();
}

size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// binkd as 2:5020/200 in its own directories; we are 2:5020/100. binkd's
// own process group, so that a kill also ends the session children.
struct BinkdPeer {
  ScratchDir dir{"kovbinku"};
  std::string T = dir.path;
  pid_t pid = -1;
  uint16_t port = 0;
  BinkdPeer() {
    for (const char* d : {"b", "b/out", "b/in", "b/inu", "b/tmp", "our", "our/in", "our/sec", "our/q", "our/w"})
      mkdir(dir.file(d).c_str(), 0755);
  }
  std::string log() const { return slurp(dir.file("b/binkd.log")); }
  // node_flags go on binkd's node line for us; our_port is where binkd
  // calls us; extra is appended to the configuration.
  void configure(const char* node_flags, const char* password, uint16_t our_port = 1, const std::string& extra = "") {
    if (!port) port = free_port();
    std::string conf = "domain fidonet " + T + "/b/out 2\naddress 2:5020/200@fidonet\nsysname \"peer\"\n"
                       "sysop \"peer\"\nlocation \"Loopback\"\nnodeinfo 115200,TCP,BINKP\niport " +
                       std::to_string(port) + "\ninbound " + T + "/b/in\ninbound-nonsecure " + T +
                       "/b/inu\ntemp-inbound " + T + "/b/tmp\nlog " + T + "/b/binkd.log\nloglevel 7\nconlog 0\n"
                       "pid-file " + T + "/b/binkd.pid\n" + extra + "node 2:5020/100@fidonet " + node_flags +
                       " 127.0.0.1:" + std::to_string(our_port) + " " + password + " -\n";
    spit(dir.file("b/binkd.conf"), conf);
  }
  bool run(std::vector<std::string> args) {
    std::vector<std::string> argv = {"binkd"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(dir.file("b/binkd.conf"));
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 1);
      dup2(devnull, 2);
      std::vector<char*> av;
      for (std::string& a : argv) av.push_back(a.data());
      av.push_back(nullptr);
      execv("/usr/sbin/binkd", av.data());
      _exit(127);
    }
    if (pid > 0) setpgid(pid, pid);
    return pid > 0;
  }
  bool serve(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "-s");
    if (!run(args)) return false;
    return wait_until(
        [this] {
          int fd = sock_connect("127.0.0.1", port, nullptr);
          if (fd < 0) return false;
          sock_close(&fd);
          return true;
        },
        5000);
  }
  // Lets binkd call us once; true when it ended by itself in time.
  bool call_us(int ms, std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"-p", "-P", "2:5020/100@fidonet"});
    if (!run(args)) return false;
    bool ended = wait_until([this] { return waitpid(pid, nullptr, WNOHANG) == pid; }, ms);
    if (ended) pid = -1;
    return ended;
  }
  void stop(int sig = SIGTERM) {
    if (pid <= 0) return;
    kill(-pid, sig);
    kill(pid, sig);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~BinkdPeer() { stop(SIGKILL); }
};

// Our side, 2:5020/100, with binkd's 2:5020/200 as a secure node.
struct OurSide {
  GeneralConfig saved = g_cfg;
  TestNodeTable* nodes = nullptr;
  NodeSecrets secrets{};
  std::string pw, key;
  FtnAddr own{};
  BinkLink link{};
  NodeRecord* peer = nullptr;
  OurSide(const std::string& T, const char* password, const char* own_addr = "2:5020/100",
          const char* peer_addr = "2:5020/200", const std::string& sub = "our") {
    g_cfg = GeneralConfig{};
    snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s/%s/q/", T.c_str(), sub.c_str());
    snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s/%s/q/", T.c_str(), sub.c_str());
    snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s/%s/w/", T.c_str(), sub.c_str());
    snprintf(g_cfg.inbound_dir, sizeof g_cfg.inbound_dir, "%s/%s/in/", T.c_str(), sub.c_str());
    snprintf(g_cfg.secure_inbound_dir, sizeof g_cfg.secure_inbound_dir, "%s/%s/sec/", T.c_str(), sub.c_str());
    snprintf(g_cfg.system_name, sizeof g_cfg.system_name, "kov test");
    g_cfg.next_queue_number = 1;
    own = addr_parse(own_addr);
    g_cfg.akas = &own;
    g_cfg.aka_count = 1;
    nodes = new TestNodeTable(4);
    peer = nodes->add(peer_addr, LINK_BINKP, 1);
    peer->flags |= NODE_SECURE | NODE_SELECTED_SEND;
    pw = password;
    secrets.session_password = pw.data();
    peer->secrets = &secrets;
    link.timeout = 20;
    link.frame_size = 4096;
    snprintf(link.domain, sizeof link.domain, "fidonet");
  }
  // An encryption key for the peer: kind 0 Blowfish, 1 the scrambler.
  void crypt(const char* k, int kind) {
    key = k;
    secrets.crypt_key = key.data();
    secrets.flags = uint8_t(0x01 | (kind ? 0x02 : 0));
  }
  bool queue(const std::string& path) {
    return q_add_files(&peer->akas[0], path.c_str(), nullptr, Q_ADD_ADDR) != nullptr;
  }
  // One calling session to port; its result (1 both batches done).
  int call(uint16_t port, HistoryRecord* h) {
    QueueNode* q = nullptr;
    if (!q_select_next(QSEL_ADDR, &q, &peer->akas[0])) q = nullptr;
    int fd = sock_connect("127.0.0.1", port, nullptr);
    if (fd < 0) return -1;
    bink_session(nullptr, fd, &link, pw.c_str(), peer, q, h);
    return bink_last_session_ok();
  }
  ~OurSide() {
    q_end_run();
    q_shutdown();
    peer->secrets = nullptr;
    delete nodes;
    g_cfg = saved;
  }
};

// Accepts calls on a free port and answers each with a session, writing
// the history record the way the listener does.
struct Answerer {
  int lfd = -1;
  uint16_t port = 0;
  BinkServerConfig srv{};
  std::string history;
  std::thread th;
  std::atomic<int> sessions{0};
  int last_ok = -1;
  HistoryRecord last{};
  explicit Answerer(const std::string& hist) : history(hist) {
    lfd = sock_listen(0);
    sockaddr_in a{};
    socklen_t al = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &al);
    port = ntohs(a.sin_port);
    srv.port = port;
    srv.timeout = 20;
    srv.frame_size = 4096;
    snprintf(srv.domain, sizeof srv.domain, "fidonet");
    snprintf(srv.history_file, sizeof srv.history_file, "%s", history.c_str());
    srv.history_byte = 0x42;
  }
  // Serves up to n sessions, each within ms of the last.
  void start(int n, int ms = 30000) {
    th = std::thread([this, n, ms] {
      for (int i = 0; i < n; ++i) {
        pollfd p{lfd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return;
        int fd = sock_accept(lfd, nullptr, nullptr);
        if (fd < 0) return;
        HistoryRecord h;
        stats_history_make(&h, srv.history_byte, nullptr);
        BinkServerConfig copy = srv;
        bink_session(nullptr, fd, &copy, nullptr, nullptr, nullptr, &h);
        last_ok = bink_last_session_ok();
        last = h;
        stats_history_append(history.c_str(), &h);
        sessions.fetch_add(1);
      }
    });
  }
  void join() {
    if (th.joinable()) th.join();
  }
  ~Answerer() {
    if (lfd >= 0) shutdown(lfd, SHUT_RDWR);
    join();
    sock_close(&lfd);
  }
};

// The first log line holding needle ("" when none).
std::string line_of(const std::string& log, const std::string& needle) {
  size_t p = log.find(needle);
  if (p == std::string::npos) return "";
  size_t e = log.find('\n', p);
  return log.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i * 131 + (i >> 9) + seed);
  return s;
}

off_t size_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}
time_t mtime_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

}  // namespace

TEST(BinkSessBinkd, WeCallBinkdWithCram) {
  if (!have_binkd()) GTEST_SKIP() << "binkd not installed";
  BinkdPeer b;
  b.configure("-md", "Secret9");
  ASSERT_TRUE(b.serve()) << b.log();
  const std::string T = b.T;
  OurSide us(T, "Secret9");
  std::string big = pattern(1 << 20, 0);
  spit(T + "/one.bin", "x");
  spit(T + "/big.bin", big);
  spit(T + "/zero.bin", "");
  spit(T + "/a b.txt", "blank name");
  utime((T + "/one.bin").c_str(), nullptr);
  for (const char* f : {"/one.bin", "/big.bin", "/zero.bin"}) ASSERT_TRUE(us.queue(T + f)) << f;
  // binkd's mail for us, including a name with a blank.
  spit(T + "/b/out/139c0064.flo", T + "/a b.txt\n");
  HistoryRecord h{};
  EXPECT_EQ(us.call(b.port, &h), 1) << b.log();
  usleep(300000);
  std::string log = b.log();
  EXPECT_NE(log.find("pwd protected session (MD5)"), std::string::npos) << log;
  EXPECT_EQ(slurp(T + "/b/in/one.bin"), "x");
  EXPECT_EQ(slurp(T + "/b/in/big.bin"), big);
  EXPECT_EQ(size_of(T + "/b/in/zero.bin"), 0);
  EXPECT_EQ(mtime_of(T + "/big.bin"), mtime_of(T + "/b/in/big.bin"));
  EXPECT_EQ(slurp(T + "/our/sec/a b.txt"), "blank name") << log;
  EXPECT_EQ(h.zone, 2);
  EXPECT_EQ(h.node, 200);
  EXPECT_GT(h.bytes_sent, uint32_t(1 << 20));
}

TEST(BinkSessBinkd, WrongPasswordMovesNothing) {
  if (!have_binkd()) GTEST_SKIP() << "binkd not installed";
  BinkdPeer b;
  b.configure("-md", "Secret9");
  ASSERT_TRUE(b.serve()) << b.log();
  const std::string T = b.T;
  OurSide us(T, "Wrong1");
  spit(T + "/one.bin", "x");
  ASSERT_TRUE(us.queue(T + "/one.bin"));
  HistoryRecord h{};
  EXPECT_EQ(us.call(b.port, &h), 0);
  EXPECT_EQ(h.mark, 0);
  EXPECT_NE(access((T + "/one.bin").c_str(), F_OK), -1);
  EXPECT_EQ(access((T + "/b/in/one.bin").c_str(), F_OK), -1);
}

// binkd calls our answering side: files both ways, one history record.
TEST(BinkSessBinkd, BinkdCallsUs) {
  if (!have_binkd()) GTEST_SKIP() << "binkd not installed";
  BinkdPeer b;
  const std::string T = b.T;
  OurSide us(T, "Secret9");
  Answerer ans(T + "/our/in.his");
  b.configure("-md", "Secret9", ans.port);
  std::string big = pattern(1 << 20, 7);
  spit(T + "/one.bin", "y");
  spit(T + "/big.bin", big);
  spit(T + "/zero.bin", "");
  spit(T + "/b1.bin", "1");
  spit(T + "/b2.bin", pattern(1 << 20, 3));
  spit(T + "/b0.bin", "");
  for (const char* f : {"/one.bin", "/big.bin", "/zero.bin"}) ASSERT_TRUE(us.queue(T + f)) << f;
  spit(T + "/b/out/139c0064.flo", T + "/b1.bin\n" + T + "/b2.bin\n" + T + "/b0.bin\n");
  ans.start(1);
  EXPECT_TRUE(b.call_us(30000)) << b.log();
  ans.join();
  std::string log = b.log();
  EXPECT_EQ(ans.last_ok, 1) << log;
  EXPECT_NE(log.find("pwd protected session (MD5)"), std::string::npos) << log;
  EXPECT_NE(log.find("done (to 2:5020/100@fidonet"), std::string::npos) << log;
  EXPECT_EQ(slurp(T + "/b/in/one.bin"), "y");
  EXPECT_EQ(slurp(T + "/b/in/big.bin"), big);
  EXPECT_EQ(size_of(T + "/b/in/zero.bin"), 0);
  EXPECT_EQ(mtime_of(T + "/big.bin"), mtime_of(T + "/b/in/big.bin"));
  EXPECT_EQ(slurp(T + "/our/sec/b1.bin"), "1");
  EXPECT_EQ(slurp(T + "/our/sec/b2.bin"), pattern(1 << 20, 3));
  EXPECT_EQ(size_of(T + "/our/sec/b0.bin"), 0);
  EXPECT_EQ(mtime_of(T + "/b2.bin"), mtime_of(T + "/our/sec/b2.bin"));
  EXPECT_EQ(size_of(T + "/our/in.his"), off_t(2 * HISTORY_RECORD_SIZE));
  std::string raw = slurp(T + "/our/in.his");
  ASSERT_EQ(raw.size(), 2 * HISTORY_RECORD_SIZE);
  HistoryRecord r{};
  stats_history_decode(reinterpret_cast<const uint8_t*>(raw.data()) + HISTORY_RECORD_SIZE, &r);
  EXPECT_EQ(r.zone, 2);
  EXPECT_EQ(r.node, 200);
  EXPECT_EQ(r.mark, 1);
  EXPECT_EQ(r.writer_byte, 0x42);
  EXPECT_GT(r.bytes_sent, uint32_t(1 << 20));
  EXPECT_GT(r.bytes_received, uint32_t(1 << 20));
}

// More files than one commit group holds: every one arrives whole in the
// inbound, and binkd, having had an M_GOT for each, is done with its
// flow file.
TEST(BinkSessBinkd, ManySmallFilesFromBinkdAllConfirmed) {
  if (!have_binkd()) GTEST_SKIP() << "binkd not installed";
  BinkdPeer b;
  const std::string T = b.T;
  OurSide us(T, "Secret9");
  Answerer ans(T + "/our/in.his");
  b.configure("-md", "Secret9", ans.port);
  const int kFiles = int(kCommitFiles) * 2 + 7;
  std::string flo;
  for (int i = 0; i < kFiles; ++i) {
    std::string name = T + "/m" + std::to_string(i) + ".bin";
    spit(name, pattern(size_t(100 + i), unsigned(i)));
    flo += name + "\n";
  }
  spit(T + "/b/out/139c0064.flo", flo);
  ans.start(1);
  EXPECT_TRUE(b.call_us(30000)) << b.log();
  ans.join();
  EXPECT_EQ(ans.last_ok, 1) << b.log();
  for (int i = 0; i < kFiles; ++i)
    ASSERT_EQ(slurp(T + "/our/sec/m" + std::to_string(i) + ".bin"), pattern(size_t(100 + i), unsigned(i))) << i;
  EXPECT_FALSE(std::filesystem::exists(T + "/b/out/139c0064.flo")) << b.log();
}

// A file large enough to be digested beside the session: the MD5 the
// duplicate base keeps for it is that of the password and the data, as for
// any other file.
TEST(BinkSessBinkd, LargeFileDigestedBesideTheSession) {
  if (!have_binkd()) GTEST_SKIP() << "binkd not installed";
  BinkdPeer b;
  const std::string T = b.T;
  OurSide us(T, "Secret9");
  g_cfg.misc_flags2 |= 0x04;  // the duplicate check
  Answerer ans(T + "/our/in.his");
  b.configure("-md", "Secret9", ans.port);
  // Large enough to be handed to the disk twice on its way in, and not at
  // a boundary of that.
  std::string big =
      pattern(size_t(std::max(kDigestAsideFrom + int64_t(3 * kDigestChunk), 2 * kWriteBehind)) + 12345, 5);
  spit(T + "/big.bin", big);
  spit(T + "/b/out/139c0064.flo", T + "/big.bin\n");
  ans.start(1);
  EXPECT_TRUE(b.call_us(30000)) << b.log();
  ans.join();
  g_cfg.misc_flags2 &= uint8_t(~0x04);
  EXPECT_EQ(ans.last_ok, 1) << b.log();
  EXPECT_EQ(slurp(T + "/our/sec/big.bin"), big);
  std::string base = slurp(std::string(g_cfg.queue_dir) + "dupe.q");
  ASSERT_GE(base.size(), 20u);
  Md5Ctx c;
  md5_init(&c);
  md5_update(&c, "Secret9", 7);
  md5_update(&c, big.data(), big.size());
  uint8_t want[16];
  md5_final(want, &c);
  EXPECT_EQ(base.substr(4, 16), std::string(reinterpret_cast<const char*>(want), 16));
}

namespace {

// A relay on a free port to a target port: copies bytes both ways and
// keeps them. After `limit` bytes from the target it stops forwarding in
// that direction (held), so a test can cut a transfer at a known point.
struct Relay {
  int lfd = -1;
  uint16_t port = 0;
  uint16_t target;
  size_t limit;
  std::thread th;
  std::atomic<bool> held{false}, done{false}, stop{false};
  std::string up, down;  // client to target, target to client
  Relay(uint16_t to, size_t lim = SIZE_MAX) : target(to), limit(lim) {
    lfd = sock_listen(0);
    sockaddr_in a{};
    socklen_t al = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &al);
    port = ntohs(a.sin_port);
    th = std::thread([this] { loop(); });
  }
  void loop() {
    pollfd lp{lfd, POLLIN, 0};
    if (poll(&lp, 1, 30000) <= 0) {
      done = true;
      return;
    }
    int c = ::accept(lfd, nullptr, nullptr);
    int t = sock_connect("127.0.0.1", target, nullptr);
    if (c < 0 || t < 0) {
      if (c >= 0) ::close(c);
      if (t >= 0) ::close(t);
      done = true;
      return;
    }
    char buf[65536];
    while (!stop) {
      // Held: only notice the target going away.
      pollfd p[2] = {{c, POLLIN, 0}, {t, short(held ? POLLRDHUP : POLLIN), 0}};
      if (poll(p, 2, 100) < 0) break;
      if (p[0].revents) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        up.append(buf, size_t(n));
        if (::send(t, buf, size_t(n), MSG_NOSIGNAL) != n) break;
      }
      if (held && p[1].revents) break;
      if (p[1].revents) {
        size_t room = limit - down.size();
        ssize_t n = ::recv(t, buf, std::min(sizeof buf, room), 0);
        if (n <= 0) break;
        down.append(buf, size_t(n));
        if (::send(c, buf, size_t(n), MSG_NOSIGNAL) != n) break;
        if (down.size() >= limit) held = true;
      }
    }
    ::close(c);
    ::close(t);
    done = true;
  }
  ~Relay() {
    stop = true;
    if (th.joinable()) th.join();
    sock_close(&lfd);
  }
};

void forget_binkd_flags(const std::string& T) {
  for (const char* f : {"/b/out/139c0064.bsy", "/b/out/139c0064.csy", "/b/out/139c0064.try", "/b/out/139c0064.hld"})
    unlink((T + f).c_str());
}

}  // namespace

// Plain passwords: binkd without CRAM (-m) takes a plain password both ways;
// with -md on its node line it refuses a session without CRAM.
TEST(BinkSessBinkd, PlainPassword) {
  if (!have_binkd()) GTEST_SKIP() << "binkd not installed";
  struct Case {
    bool binkd_calls;
    const char* node_flags;
    bool ok;
  } cases[] = {{false, "", true}, {true, "", true}, {false, "-md", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.binkd_calls ? "binkd calls, " : "we call, ") + c.node_flags);
    BinkdPeer b;
    const std::string T = b.T;
    OurSide us(T, "Secret9");
    Answerer ans(T + "/our/in.his");
    b.configure(c.node_flags, "Secret9", ans.port);
    spit(T + "/one.bin", "x");
    spit(T + "/for_us.bin", "z");
    ASSERT_TRUE(us.queue(T + "/one.bin"));
    spit(T + "/b/out/139c0064.flo", T + "/for_us.bin\n");
    int ok;
    if (c.binkd_calls) {
      ans.start(1);
      EXPECT_TRUE(b.call_us(30000, {"-m"}));
      ans.join();
      ok = ans.last_ok;
    } else {
      ASSERT_TRUE(b.serve({"-m"}));
      HistoryRecord h{};
      ok = us.call(b.port, &h);
    }
    usleep(200000);
    std::string log = b.log();
    EXPECT_EQ(ok, c.ok ? 1 : 0) << log;
    EXPECT_EQ(log.find("(MD5)"), std::string::npos) << log;
    if (c.ok) {
      EXPECT_NE(log.find("pwd protected session"), std::string::npos) << log;
      EXPECT_EQ(slurp(T + "/b/in/one.bin"), "x") << log;
      EXPECT_EQ(slurp(T + "/our/sec/for_us.bin"), "z") << log;
    } else {
      EXPECT_EQ(access((T + "/b/in/one.bin").c_str(), F_OK), -1);
      EXPECT_EQ(access((T + "/our/sec/for_us.bin").c_str(), F_OK), -1);
    }
  }
}

// NR mode (binkd's -nr node flag, our link's NR bit), 0-byte files included.
TEST(BinkSessBinkd, NrMode) {
  if (!have_binkd()) GTEST_SKIP() << "binkd not installed";
  for (bool binkd_calls : {false, true}) {
    SCOPED_TRACE(binkd_calls ? "binkd calls" : "we call");
    BinkdPeer b;
    const std::string T = b.T;
    OurSide us(T, "Secret9");
    us.link.flags |= BLINK_OFFER_NR;
    Answerer ans(T + "/our/in.his");
    b.configure("-md -nr", "Secret9", ans.port);
    std::string mid = pattern(300000, 5);
    spit(T + "/mid.bin", mid);
    spit(T + "/zero.bin", "");
    spit(T + "/b_mid.bin", mid);
    spit(T + "/b_zero.bin", "");
    ASSERT_TRUE(us.queue(T + "/mid.bin"));
    ASSERT_TRUE(us.queue(T + "/zero.bin"));
    spit(T + "/b/out/139c0064.flo", T + "/b_mid.bin\n" + T + "/b_zero.bin\n");
    int ok;
    if (binkd_calls) {
      ans.start(1);
      EXPECT_TRUE(b.call_us(30000));
      ans.join();
      ok = ans.last_ok;
    } else {
      ASSERT_TRUE(b.serve()) << b.log();
      HistoryRecord h{};
      ok = us.call(b.port, &h);
    }
    usleep(200000);
    std::string log = b.log();
    EXPECT_EQ(ok, 1) << log;
    EXPECT_EQ(slurp(T + "/b/in/mid.bin"), mid) << log;
    EXPECT_EQ(size_of(T + "/b/in/zero.bin"), 0) << log;
    EXPECT_EQ(slurp(T + "/our/sec/b_mid.bin"), mid) << log;
    EXPECT_EQ(size_of(T + "/our/sec/b_zero.bin"), 0) << log;
    // Both directions announced at offset -1, the empty files too.
    EXPECT_NE(log.find("FILE zero.bin 0 "), std::string::npos) << log;
    EXPECT_NE(line_of(log, "FILE zero.bin 0 ").find(" -1"), std::string::npos) << log;
    EXPECT_NE(line_of(log, "FILE b_zero.bin 0 ").find(" -1"), std::string::npos) << log;
    EXPECT_NE(line_of(log, "FILE b_mid.bin 300000 ").find(" -1"), std::string::npos) << log;
  }
}

// binkd killed in the middle of a file: the next session resumes from what
// arrived; a partial of another file of that name starts again at 0.
TEST(BinkSessBinkd, InterruptedTransferResumes) {
  if (!have_binkd()) GTEST_SKIP() << "binkd not installed";
  BinkdPeer b;
  const std::string T = b.T;
  OurSide us(T, "Secret9");
  b.configure("-md", "Secret9");
  const size_t kSize = 4 << 20, kCut = 1 << 20;
  std::string first = pattern(kSize, 11);
  spit(T + "/big.bin", first);
  spit(T + "/b/out/139c0064.flo", T + "/big.bin\n");
  auto interrupted_session = [&]() -> uint32_t {
    if (!b.serve()) {
      ADD_FAILURE() << "binkd did not start: " << b.log();
      return 0;
    }
    Relay r(b.port, kCut);
    HistoryRecord h{};
    std::thread cut([&] {
      wait_until([&] { return r.held.load(); }, 20000);
      usleep(200000);  // let what passed be written
      b.stop(SIGKILL);
      // binkd's unsent bytes stay in its socket ahead of the close, so
      // the relay ends the connection itself.
      r.stop = true;
    });
    EXPECT_EQ(us.call(r.port, &h), 0);
    cut.join();
    forget_binkd_flags(T);
    EXPECT_GT(h.bytes_received, 0u);
    EXPECT_LT(h.bytes_received, uint32_t(kCut));
    EXPECT_EQ(access((T + "/our/sec/big.bin").c_str(), F_OK), -1);
    return h.bytes_received;
  };
  uint32_t got = interrupted_session();
  ASSERT_TRUE(b.serve()) << b.log();
  HistoryRecord h{};
  EXPECT_EQ(us.call(b.port, &h), 1) << b.log();
  EXPECT_EQ(slurp(T + "/our/sec/big.bin"), first);
  EXPECT_EQ(h.bytes_received, uint32_t(kSize) - got) << b.log();
  b.stop();
  unlink((T + "/our/sec/big.bin").c_str());

  // Another cut, then binkd offers a different file under the same name.
  spit(T + "/b/out/139c0064.flo", T + "/big.bin\n");
  interrupted_session();
  std::string second = pattern(kSize + 1000, 12);
  spit(T + "/big.bin", second);
  struct utimbuf ut {1600000000, 1600000000};
  utime((T + "/big.bin").c_str(), &ut);
  spit(T + "/b/out/139c0064.flo", T + "/big.bin\n");
  ASSERT_TRUE(b.serve()) << b.log();
  HistoryRecord h2{};
  EXPECT_EQ(us.call(b.port, &h2), 1) << b.log();
  EXPECT_EQ(slurp(T + "/our/sec/big.bin"), second);
  EXPECT_EQ(mtime_of(T + "/our/sec/big.bin"), 1600000000);
  EXPECT_EQ(h2.bytes_received, uint32_t(kSize + 1000));
}

// binkd's skip rules answer a non-destructive skip (M_SKIP: the file stays
// queued) and a destructive one (M_GOT: done) while we are still sending;
// a name with a blank is confirmed once, never sent again.
TEST(BinkSessBinkd, SkipRulesAndBlankNames) {
  if (!have_binkd()) GTEST_SKIP() << "binkd not installed";
  BinkdPeer b;
  const std::string T = b.T;
  OurSide us(T, "Secret9");
  b.configure("-md", "Secret9", 1, "skip all 0 *.skp\nskip all !0 *.dst\n");
  spit(T + "/big.skp", pattern(4 << 20, 1));
  spit(T + "/big.dst", pattern(4 << 20, 2));
  spit(T + "/a b.txt", "blank");
  spit(T + "/ok.txt", "ok");
  for (const char* f : {"/big.skp", "/a b.txt", "/big.dst", "/ok.txt"}) ASSERT_TRUE(us.queue(T + f)) << f;
  ASSERT_TRUE(b.serve()) << b.log();
  HistoryRecord h{};
  EXPECT_EQ(us.call(b.port, &h), 1) << b.log();
  EXPECT_EQ(slurp(T + "/b/in/a b.txt"), "blank") << b.log();
  EXPECT_EQ(slurp(T + "/b/in/ok.txt"), "ok");
  EXPECT_EQ(access((T + "/b/in/big.skp").c_str(), F_OK), -1);
  EXPECT_EQ(access((T + "/b/in/big.dst").c_str(), F_OK), -1);
  unlink((T + "/b/in/a b.txt").c_str());
  HistoryRecord h2{};
  EXPECT_EQ(us.call(b.port, &h2), 1) << b.log();
  std::string log = b.log();
  EXPECT_EQ(access((T + "/b/in/a b.txt").c_str(), F_OK), -1) << log;
  // Each session offered the kept file once; the blank name went once.
  EXPECT_EQ(count_of(log, "skipping big.skp"), 2u) << log;
  EXPECT_EQ(count_of(log, "skipping big.dst"), 1u) << log;
  EXPECT_EQ(count_of(log, "rcvd: a\\20b.txt"), 1u) << log;
  EXPECT_EQ(count_of(log, "rcvd: ok.txt"), 1u) << log;
}

// binkd has a busy flag for our address: it answers M_BSY, the session
// fails and nothing moves.
TEST(BinkSessBinkd, BinkdBusyForUs) {
  if (!have_binkd()) GTEST_SKIP() << "binkd not installed";
  BinkdPeer b;
  const std::string T = b.T;
  OurSide us(T, "Secret9");
  b.configure("-md", "Secret9");
  spit(T + "/one.bin", "x");
  ASSERT_TRUE(us.queue(T + "/one.bin"));
  spit(T + "/b/out/139c0064.bsy", "");
  ASSERT_TRUE(b.serve()) << b.log();
  HistoryRecord h{};
  EXPECT_EQ(us.call(b.port, &h), 0);
  usleep(200000);
  std::string log = b.log();
  EXPECT_EQ(h.mark, 0);
  EXPECT_EQ(access((T + "/b/in/one.bin").c_str(), F_OK), -1) << log;
  EXPECT_NE(log.find("busy"), std::string::npos) << log;
}

// Two instances of ours, each with its own configuration (the answering one
// in a child process), with a relay between them that keeps the traffic:
// with a key set for each other the file text never shows on the wire.
TEST(BinkSessCrypt, BetweenTwoInstances) {
  struct Case {
    const char* what;
    int kind;  // -1: no key
  } cases[] = {{"blowfish", 0}, {"scrambler", 1}, {"plain", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir{"kovbinkc"};
    const std::string T = dir.path;
    for (const char* side : {"a", "z"})
      for (const char* d : {"", "/in", "/sec", "/q", "/w"}) mkdir((T + "/" + side + d).c_str(), 0755);
    std::string text_a, text_z;
    for (int i = 0; i < 4000; ++i) {
      text_a += "caller's letter, line " + std::to_string(i) + "\n";
      text_z += "answerer's reply, line " + std::to_string(i) + "\n";
    }
    spit(T + "/from_a.txt", text_a);
    spit(T + "/from_z.txt", text_z);
    int lfd = sock_listen(0);
    ASSERT_GE(lfd, 0);
    sockaddr_in la{};
    socklen_t lal = sizeof la;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&la), &lal);
    uint16_t zport = ntohs(la.sin_port);
    pid_t kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
      int rc = 3;
      {
        OurSide them(T, "Sess7", "2:5020/200", "2:5020/100", "z");
        if (c.kind >= 0) them.crypt("CryptKey42", c.kind);
        pollfd p{lfd, POLLIN, 0};
        if (them.queue(T + "/from_z.txt") && poll(&p, 1, 20000) == 1) {
          int fd = sock_accept(lfd, nullptr, nullptr);
          BinkServerConfig srv{};
          srv.timeout = 20;
          srv.frame_size = 4096;
          snprintf(srv.domain, sizeof srv.domain, "fidonet");
          HistoryRecord h{};
          bink_session(nullptr, fd, &srv, nullptr, nullptr, nullptr, &h);
          rc = bink_last_session_ok() ? 0 : 1;
        }
        q_end_run();
        q_shutdown();
      }
      _exit(rc);
    }
    sock_close(&lfd);
    int ok;
    std::string wire;
    {
      Relay r(zport);
      OurSide us(T, "Sess7", "2:5020/100", "2:5020/200", "a");
      if (c.kind >= 0) us.crypt("CryptKey42", c.kind);
      ASSERT_TRUE(us.queue(T + "/from_a.txt"));
      HistoryRecord h{};
      ok = us.call(r.port, &h);
      wait_until([&] { return r.done.load(); }, 5000);
      wire = r.up + r.down;
    }
    int status = -1;
    waitpid(kid, &status, 0);
    EXPECT_EQ(ok, 1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(slurp(T + "/z/sec/from_a.txt"), text_a);
    EXPECT_EQ(slurp(T + "/a/sec/from_z.txt"), text_z);
    EXPECT_GT(wire.size(), text_a.size() + text_z.size());
    bool visible = wire.find("letter, line 1") != std::string::npos || wire.find("reply, line 1") != std::string::npos;
    EXPECT_EQ(visible, c.kind < 0);
    // The names travel in enciphered M_FILE frames too.
    EXPECT_EQ(wire.find("from_a.txt") != std::string::npos, c.kind < 0);
  }
}

// binkd does not speak these ciphers: with a key set for it the session
// stays plain and the files arrive.
TEST(BinkSessCrypt, StaysPlainWithBinkd) {
  if (!have_binkd()) GTEST_SKIP() << "binkd not installed";
  BinkdPeer b;
  b.configure("-md", "Secret9");
  ASSERT_TRUE(b.serve()) << b.log();
  const std::string T = b.T;
  OurSide us(T, "Secret9");
  us.crypt("CryptKey42", 0);
  std::string body = pattern(200000, 9);
  spit(T + "/one.bin", body);
  spit(T + "/for_us.bin", "plain reply");
  spit(T + "/b/out/139c0064.flo", T + "/for_us.bin\n");
  ASSERT_TRUE(us.queue(T + "/one.bin"));
  Relay r(b.port);
  HistoryRecord h{};
  EXPECT_EQ(us.call(r.port, &h), 1) << b.log();
  EXPECT_EQ(slurp(T + "/b/in/one.bin"), body);
  EXPECT_EQ(slurp(T + "/our/sec/for_us.bin"), "plain reply");
  wait_until([&] { return r.done.load(); }, 5000);
  EXPECT_NE(r.down.find("plain reply"), std::string::npos);
}

namespace {

// The frames an answering session wrote: command code and text of each
// command frame (data frames are left out).
std::vector<std::pair<int, std::string>> command_frames(const std::string& wire) {
  std::vector<std::pair<int, std::string>> out;
  BinkReader r;
  size_t off = 0;
  while (off < wire.size()) {
    bool complete = false;
    off += bink_reader_feed(&r, reinterpret_cast<const uint8_t*>(wire.data()) + off, wire.size() - off, &complete);
    if (complete && r.command && r.length > 0)
      out.emplace_back(r.body[0], std::string(reinterpret_cast<const char*>(r.body.data()) + 1, r.length - 1));
  }
  return out;
}

// Runs an answering session on one end of a socket pair, writes `bytes` at
// it from the other end, then half-closes: everything the session wrote.
std::string answer_bytes(const std::string& bytes) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return "";
  BinkServerConfig srv{};
  srv.timeout = 5;
  srv.frame_size = 4096;
  std::thread th([&] {
    HistoryRecord h{};
    bink_session(nullptr, sv[0], &srv, nullptr, nullptr, nullptr, &h);
  });
  EXPECT_EQ(::send(sv[1], bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  ::shutdown(sv[1], SHUT_WR);
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(sv[1], buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  th.join();
  ::close(sv[1]);
  return got;
}

std::string frame_of(int cmd, const std::string& text) {
  std::string f(2, '\0');
  size_t len = text.size() + 1;
  f[0] = char(0x80 | (len >> 8));
  f[1] = char(len & 0xFF);
  f += char(cmd);
  return f + text;
}

}  // namespace

// Callers that present an address of ours or of zone 0 in a later M_ADR,
// and send M_PWD, M_FILE and data in the same breath: the address verdict
// holds (M_ERR, never M_OK), nothing is received, and the temporary node of
// the caller never points at freed memory (this runs under ASan in CI).
TEST(BinkSessHostile, RefusedAddressesStayRefused) {
  ScratchDir dir("kovbinkh");
  OurSide us(dir.path, "Secret9");
  for (const char* d : {"our", "our/in", "our/sec", "our/q", "our/w"}) mkdir(dir.file(d).c_str(), 0755);
  const unsigned char zone0[] = {0x80, 0x06, 0x01, '2', ':', '1', '/', '1', 0x80, 0x0c, 0x01, '2', ':',
                                 '1',  '/',  '2',  ' ', '0', ':', '0', '/', '0', 0x80, 0x02, 0x02, '-',
                                 0x80, 0x08, 0x03, 'a', ' ', '1', ' ', '1', ' ', '0', 0x00, 0x01, 'x'};
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"zone 0 after a reallocation", std::string(reinterpret_cast<const char*>(zone0), sizeof zone0)},
      {"our own address", frame_of(M_ADR, "2:1/1") + frame_of(M_ADR, "2:1/3 2:5020/100@fidonet") +
                              frame_of(M_PWD, "-") + frame_of(M_FILE, "a 1 1 0") + std::string("\x00\x01x", 3)},
      {"our own address alone", frame_of(M_ADR, "2:5020/100") + frame_of(M_PWD, "-")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto frames = command_frames(answer_bytes(c.bytes));
    bool err = false, ok = false;
    for (const auto& f : frames) {
      if (f.first == M_ERR) err = true;
      if (f.first == M_OK) ok = true;
    }
    EXPECT_TRUE(err);
    EXPECT_FALSE(ok);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("our/in")));
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("our/sec")));
}
