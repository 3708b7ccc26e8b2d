#include "sessions/bink_sess.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "fido/q_add.h"
#include "fido/q_sess.h"
#include "fido/q_store.h"
#include "tests/support/node_table.h"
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
      {"a\\x2e\\x2e 5 1 0", 4, false},
      {"a.txt 99999999999 1 0", 4, false},     // beyond 32 bits
      {"a.txt 5x 1 0", 4, false},
  };
  for (const Case& c : cases) {
    BinkFileArgs a;
    EXPECT_EQ(bink_parse_file_args(c.text, c.need, &a) == 0, c.ok) << c.text;
  }
  std::string longname(100, 'n');
  BinkFileArgs a;
  EXPECT_NE(bink_parse_file_args((longname + " 1 1 0").c_str(), 4, &a), 0);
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

// binkd serving as 2:5020/200 on a free port, we are 2:5020/100.
struct BinkdPeer {
  ScratchDir dir{"kovbink"};
  pid_t pid = -1;
  int port = 0;
  std::string log() const { return slurp(dir.file("b/binkd.log")); }
  bool start(const char* node_flags, const char* password) {
    for (const char* d : {"b", "b/out", "b/in", "b/inu", "b/tmp", "our", "our/in", "our/sec", "our/q", "our/w"})
      mkdir(dir.file(d).c_str(), 0755);
    int l = sock_listen(0);
    sockaddr_in a{};
    socklen_t al = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &al);
    port = ntohs(a.sin_port);
    sock_close(&l);
    const std::string T = dir.path;
    std::string conf = "domain fidonet " + T + "/b/out 2\naddress 2:5020/200@fidonet\nsysname \"peer\"\n"
                       "sysop \"peer\"\nlocation \"Loopback\"\nnodeinfo 115200,TCP,BINKP\niport " +
                       std::to_string(port) + "\ninbound " + T + "/b/in\ninbound-nonsecure " + T +
                       "/b/inu\ntemp-inbound " + T + "/b/tmp\nlog " + T + "/b/binkd.log\nloglevel 7\nconlog 0\n"
                       "pid-file " + T + "/b/binkd.pid\nnode 2:5020/100@fidonet " + node_flags +
                       " 127.0.0.1:1 " + password + " -\n";
    spit(dir.file("b/binkd.conf"), conf);
    pid = fork();
    if (pid == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execl("/usr/sbin/binkd", "binkd", "-s", dir.file("b/binkd.conf").c_str(), (char*)nullptr);
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      int fd = sock_connect("127.0.0.1", uint16_t(port), nullptr);
      if (fd >= 0) {
        sock_close(&fd);
        return true;
      }
      usleep(50000);
    }
    return false;
  }
  ~BinkdPeer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

struct OurSide {
  GeneralConfig saved = g_cfg;
  TestNodeTable* nodes = nullptr;
  NodeSecrets secrets{};
  FtnAddr own{};
  BinkLink link{};
  NodeRecord* peer = nullptr;
  OurSide(const std::string& T, const char* pw) {
    g_cfg = GeneralConfig{};
    snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s/our/q/", T.c_str());
    snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s/our/q/", T.c_str());
    snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s/our/w/", T.c_str());
    snprintf(g_cfg.inbound_dir, sizeof g_cfg.inbound_dir, "%s/our/in/", T.c_str());
    snprintf(g_cfg.secure_inbound_dir, sizeof g_cfg.secure_inbound_dir, "%s/our/sec/", T.c_str());
    snprintf(g_cfg.system_name, sizeof g_cfg.system_name, "kov test");
    g_cfg.next_queue_number = 1;
    own = addr_parse("2:5020/100");
    g_cfg.akas = &own;
    g_cfg.aka_count = 1;
    nodes = new TestNodeTable(4);
    peer = nodes->add("2:5020/200", LINK_BINKP, 1);
    peer->flags |= NODE_SECURE | NODE_SELECTED_SEND;
    secrets.session_password = const_cast<char*>(pw);
    peer->secrets = &secrets;
    link.timeout = 20;
    link.frame_size = 4096;
    snprintf(link.domain, sizeof link.domain, "fidonet");
  }
  ~OurSide() {
    q_end_run();
    q_shutdown();
    peer->secrets = nullptr;
    delete nodes;
    g_cfg = saved;
  }
};

bool have_binkd() { return access("/usr/sbin/binkd", X_OK) == 0; }

}  // namespace

TEST(BinkSessBinkd, WeCallBinkdWithCram) {
  if (!have_binkd()) GTEST_SKIP() << "binkd not installed";
  BinkdPeer b;
  ASSERT_TRUE(b.start("-md", "Secret9"));
  const std::string T = b.dir.path;
  OurSide us(T, "Secret9");
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 131 + (i >> 9));
  spit(T + "/one.bin", "x");
  spit(T + "/big.bin", big);
  spit(T + "/zero.bin", "");
  spit(T + "/a b.txt", "blank name");
  utime((T + "/one.bin").c_str(), nullptr);
  for (const char* f : {"/one.bin", "/big.bin", "/zero.bin"})
    ASSERT_NE(q_add_files(&us.peer->akas[0], (T + f).c_str(), nullptr, Q_ADD_ADDR), nullptr) << f;
  // binkd's mail for us, including a name with a blank.
  spit(T + "/b/out/139c0064.flo", T + "/a b.txt\n");
  QueueNode* q = nullptr;
  ASSERT_TRUE(q_select_next(QSEL_ADDR, &q, &us.peer->akas[0]));
  int fd = sock_connect("127.0.0.1", uint16_t(b.port), nullptr);
  ASSERT_GE(fd, 0);
  HistoryRecord h{};
  bink_session(nullptr, fd, &us.link, "Secret9", us.peer, q, &h);
  usleep(300000);
  std::string log = b.log();
  EXPECT_EQ(bink_last_session_ok(), 1) << log;
  EXPECT_NE(log.find("pwd protected session (MD5)"), std::string::npos) << log;
  EXPECT_EQ(slurp(T + "/b/in/one.bin"), "x");
  EXPECT_EQ(slurp(T + "/b/in/big.bin"), big);
  struct stat st {};
  EXPECT_EQ(stat((T + "/b/in/zero.bin").c_str(), &st), 0);
  struct stat src {}, dst {};
  stat((T + "/big.bin").c_str(), &src);
  stat((T + "/b/in/big.bin").c_str(), &dst);
  EXPECT_EQ(src.st_mtime, dst.st_mtime);
  EXPECT_EQ(slurp(T + "/our/sec/a b.txt"), "blank name") << log;
  EXPECT_EQ(h.zone, 2);
  EXPECT_EQ(h.node, 200);
  EXPECT_GT(h.bytes_sent, uint32_t(1 << 20));
}

TEST(BinkSessBinkd, WrongPasswordMovesNothing) {
  if (!have_binkd()) GTEST_SKIP() << "binkd not installed";
  BinkdPeer b;
  ASSERT_TRUE(b.start("-md", "Secret9"));
  const std::string T = b.dir.path;
  OurSide us(T, "Wrong1");
  spit(T + "/one.bin", "x");
  ASSERT_NE(q_add_files(&us.peer->akas[0], (T + "/one.bin").c_str(), nullptr, Q_ADD_ADDR), nullptr);
  QueueNode* q = nullptr;
  ASSERT_TRUE(q_select_next(QSEL_ADDR, &q, &us.peer->akas[0]));
  int fd = sock_connect("127.0.0.1", uint16_t(b.port), nullptr);
  ASSERT_GE(fd, 0);
  HistoryRecord h{};
  bink_session(nullptr, fd, &us.link, "Wrong1", us.peer, q, &h);
  EXPECT_EQ(bink_last_session_ok(), 0);
  EXPECT_EQ(h.mark, 0);
  EXPECT_NE(access((T + "/one.bin").c_str(), F_OK), -1);
  EXPECT_EQ(access((T + "/b/in/one.bin").c_str(), F_OK), -1);
}
