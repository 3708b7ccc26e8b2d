// POP3 client: unstuffing and the end of message data at every split, the
// APOP digest, reply parsing, whole exchanges with a scripted server on
// loopback (login forms, TOP refused, renumbering after re-login, late
// replies after a time-out, a full disk), and real mail from dovecot.
#include "mailxport/pop3.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/cfg_general.h"
#include "core/fio.h"
#include "core/log.h"
#include "core/net.h"
#include "core/os_time.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch.h"
#include "tests/support/peers.h"

using kovtest::free_port;

namespace {

using kovtest::cap_clear;
using kovtest::cap_has_msg;
using kovtest::capture_log;
using kovtest::g_cap;
using kovtest::g_cap_lock;
using kovtest::cap_contains;

// Puts the process-wide settings into the state the tests count on: nothing masked in the log and
// no extra I/O time, which leaves the shortest time-out. Going online is skipped when an earlier
// test has already done it, as that state outlives a single test.
void link_up() {
  g_cfg.dial_on_demand = false;
  g_cfg.log_mask = 0;
  g_cfg.io_timeout_extra = 0;
  if (g_link_up == 0) net_go_online(60, 60, 0, nullptr);
}

MailAccount make_account(const std::string& host, const char* user, const char* password, uint8_t flags) {
  MailAccount a{};
  snprintf(a.pop3_host, sizeof a.pop3_host, "%s", host.c_str());
  snprintf(a.pop3_user, sizeof a.pop3_user, "%s", user);
  snprintf(a.pop3_password, sizeof a.pop3_password, "%s", password);
  a.pop_flags = flags;
  return a;
}

// ---- unstuffing ----

struct UnstuffCase {
  const char* name;
  std::string wire;      // the data after the "+OK" line
  std::string retr;      // stored by RETR
  std::string top;       // stored by TOP
  size_t trailing;       // bytes after the final line
};

// In "stuffed inner dots" the line ".." becomes ".", "...b" becomes "..b" and the lone "." ends
// the data. RETR keeps CR LF between lines but drops the last one, while TOP writes LF and keeps
// the last. A dot counts only at the start of the data or after a full CR LF; there it is dropped
// even when no second dot follows, as in "dot CR not LF".
const UnstuffCase kUnstuff[] = {
    {"empty message", ".\r\n", "", "", 0},
    {"first line two dots", "..\r\n.\r\n", ".", ".\n", 0},
    {"first line dot text", "..x\r\nb\r\n.\r\n", ".x\r\nb", ".x\nb\n", 0},
    {"plain lines", "a\r\nb\r\n.\r\n", "a\r\nb", "a\nb\n", 0},
    {"empty last line", "a\r\n\r\n.\r\n", "a\r\n", "a\n\n", 0},
    {"stuffed inner dots", "a\r\n..\r\n...b\r\n.\r\n", "a\r\n.\r\n..b", "a\n.\n..b\n", 0},
    {"dot after lone CR is text", "a\r.\r\n.\r\n", "a\r.", "a\r.\n", 0},
    {"dot after bare LF is text", "a\n.\r\nb\r\n.\r\n", "a\n.\r\nb", "a\n.\nb\n", 0},
    {"dot CR not LF", ".\rx\r\n.\r\n", "\rx", "\rx\n", 0},
    {"bytes after the end", "x\r\n.\r\n+OK", "x", "x\n", 3},
    {"lone CRs", "\r\r\r\n.\r\n", "\r\r", "\r\r\n", 0},
};

// Feeds the data in pieces of the given size through one state, as a socket would deliver it, and
// joins the output. The state in u carries a half-seen line end from one call to the next, so it
// must not be reset inside the loop.
std::string run_unstuff(const std::string& wire, bool lf_only, size_t piece, size_t* used, bool* done) {
  Pop3Unstuff u;
  u.lf_only = lf_only ? 1 : 0;
  std::string out;
  *used = 0;
  for (size_t off = 0; off < wire.size() && !u.done; off += piece) {
    size_t n = std::min(piece, wire.size() - off);
    // One call can give out more than it takes in, because a line end held back from the piece
    // before may come out with this one. Three bytes of room are allowed for that.
    std::vector<char> o(n + 3);
    size_t produced = 0;
    size_t took = pop3c_unstuff(&u, wire.data() + off, n, o.data(), &produced);
    EXPECT_LE(produced, n + 3);
    out.append(o.data(), produced);
    *used += took;
    // Bytes may be left untaken only once the end has been found; otherwise data would be lost
    // between pieces.
    if (took < n) {
      EXPECT_TRUE(u.done);
    }
  }
  *done = u.done != 0;
  return out;
}

// Piece size 1 splits at every byte and the largest size gives the data whole. The count of used
// bytes must stop right behind the final line: "x\r\n.\r\n+OK" has 9 bytes, 3 of them belong to
// the next reply, so 6 are used.
TEST(Pop3Unstuff, EndFoundAtEverySplit) {
  for (const auto& c : kUnstuff) {
    for (size_t piece = 1; piece <= c.wire.size(); ++piece) {
      for (bool lf : {false, true}) {
        size_t used;
        bool done;
        std::string got = run_unstuff(c.wire, lf, piece, &used, &done);
        EXPECT_TRUE(done) << c.name << " piece " << piece;
        EXPECT_EQ(got, lf ? c.top : c.retr) << c.name << " piece " << piece << " lf " << lf;
        EXPECT_EQ(used, c.wire.size() - c.trailing) << c.name << " piece " << piece;
      }
    }
  }
}

TEST(Pop3Unstuff, UnendedDataIsNotDone) {
  // Each of these stops short of the final line or only resembles it: ".." is a stuffed dot and
  // ".x" is text. Taking one for the end would store a cut message as whole.
  for (const char* wire : {"a\r\n.", "a\r\n.\r", "a\r\n", ".", "..\r\n", "a\r\n.x\r\n"}) {
    size_t used;
    bool done;
    run_unstuff(wire, false, 1, &used, &done);
    EXPECT_FALSE(done) << wire;
  }
}

// ---- pure pieces ----

TEST(Pop3Apop, StampAndDigest) {
  // The example exchange of RFC 1939.
  const char* g = "+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>";
  const char* s;
  size_t n;
  ASSERT_TRUE(pop3c_apop_stamp(g, &s, &n));
  EXPECT_EQ(std::string(s, n), "<1896.697170952@dbc.mtview.ca.us>");
  // Room for the 32 hex digits of an MD5 digest and the closing zero.
  char d[33];
  pop3c_apop_digest(s, n, "tanstaaf", d);
  EXPECT_STREQ(d, "c4c9334bac560ecc979e58001b3e22fb");

  // The stamp runs from "<" to ">"; when ">" is absent it stops at the first space, so "<open
  // stamp" gives "<open". Text after the stamp is not part of it, such as the full stop in the
  // first row.
  struct {
    const char* greeting;
    bool found;
    const char* stamp;
  } cases[] = {
      {"+OK ready <a.b@c>.", true, "<a.b@c>"},
      {"+OK <a@b> more", true, "<a@b>"},
      {"+OK <open stamp", true, "<open"},
      {"+OK ready", false, ""},
  };
  for (auto& c : cases) {
    bool f = pop3c_apop_stamp(c.greeting, &s, &n);
    EXPECT_EQ(f, c.found) << c.greeting;
    if (f) {
      EXPECT_EQ(std::string(s, n), c.stamp) << c.greeting;
    }
  }
}

TEST(Pop3Parse, ListAndStat) {
  // Repeated spaces and text after the size are accepted. A size that does not fit 32 bits is
  // refused, even where long is wider.
  struct {
    const char* reply;
    bool ok;
    long size;
  } lists[] = {
      {"+OK 2 320", true, 320}, {"+OK 2  17 extra", true, 17}, {"+OK 2", false, 0},
      {"-ERR no such message", false, 0}, {"+OK x 5", false, 0}, {"+OK 1 99999999999", false, 0},
  };
  for (auto& c : lists) {
    long size = -1;
    EXPECT_EQ(pop3c_parse_list(c.reply, &size), c.ok) << c.reply;
    if (c.ok) {
      EXPECT_EQ(size, c.size) << c.reply;
    }
  }
  // Starting from -1 shows that the parser really wrote both values, also when the count is 0.
  int count = -1;
  long size = -1;
  EXPECT_TRUE(pop3c_parse_stat("+OK 3 1200", &count, &size));
  EXPECT_EQ(count, 3);
  EXPECT_EQ(size, 1200);
  EXPECT_TRUE(pop3c_parse_stat("+OK 0 0", &count, &size));
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(pop3c_parse_stat("+OK", &count, &size));
  EXPECT_FALSE(pop3c_parse_stat("-ERR", &count, &size));
}

// The setting is added to a base of 60 seconds: 60 + 15 = 75. With the 0 set by link_up the
// time-out is 60, which the two slow tests below measure.
TEST(Pop3Timeout, FromTheIoTimeout) {
  uint8_t saved = g_cfg.io_timeout_extra;
  g_cfg.io_timeout_extra = 15;
  EXPECT_EQ(pop3c_io_timeout(), 75);
  g_cfg.io_timeout_extra = saved;
}

// ---- a scripted POP3 server on loopback ----

struct Reply {
  std::string text;   // sent as it stands (CR LF included by the script)
  int delay_ms = 0;   // waited before sending
  size_t chunk = 0;   // sent in pieces of this size, 1 ms apart (0: at once)
  bool close = false; // hang up instead of answering
  bool hang_up = false;  // hang up after answering
};

// A server thread takes connections one after another and asks the handler for the answer to each
// command except CAPA. The handler runs on that thread, so it should own copies of what it needs.
// The lock covers the recorded lines and the connection count, which the test reads while the
// thread is still running; stop ends the thread's waits.
struct FakePop {
  // conn: 0 for the first connection; line: the command without CR LF.
  using Handler = std::function<Reply(int conn, const std::string& line)>;
  int listen_fd = -1;
  uint16_t port = 0;
  std::thread th;
  std::mutex lock;
  // The connection number with each command tells a command sent before a re-login from the same
  // one sent after it.
  std::vector<std::pair<int, std::string>> lines;
  int connections = 0;
  std::atomic<bool> stop{false};
  // The answer to CAPA; by default the server knows no CAPA.
  std::string capa = "-ERR unknown command\r\n";

  // Set capa before this call, since the thread reads it without the lock. The port is known on
  // return, so host() can be used at once. After max_conns connections the thread ends and further
  // ones get no answer.
  bool start(std::function<std::string(int conn)> greeting, Handler h, int max_conns = 4) {
    listen_fd = kovtest::listen_loopback(&port);
    if (listen_fd < 0) return false;
    th = std::thread([this, greeting, h, max_conns] { run(greeting, h, max_conns); });
    return true;
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  bool wait_readable(int fd, int ms) { return kovtest::wait_readable(fd, ms, stop); }
  // One line (without CR LF); false when the peer closed or went silent.
  bool read_line(int fd, std::string* line, std::string* pending) {
    // The wait of 90 seconds is longer than the client's 60, so in the time-out tests the client
    // gives up first and not the server.
    return kovtest::read_line(fd, line, pending, 90000, stop);
  }

  // Sleeps in steps of 10 ms, so that the destructor need not sit out a delay of a minute.
  void pause(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop && std::chrono::steady_clock::now() < end) usleep(10000);
  }

  static void send_text(int fd, const std::string& t, size_t chunk) {
    // With chunk 0 the whole text is one step. For an empty text that makes the step 0 too, but
    // the loop then has nothing to run over.
    size_t step = chunk == 0 ? t.size() : chunk;
    for (size_t off = 0; off < t.size(); off += step) {
      size_t n = std::min(step, t.size() - off);
      size_t done = 0;
      while (done < n) {
        // The client may already have hung up; without MSG_NOSIGNAL the resulting SIGPIPE would
        // end the whole test program.
        ssize_t r = ::send(fd, t.data() + off + done, n - done, MSG_NOSIGNAL);
        if (r <= 0) {
          // A full socket buffer is only waited for. Any other failure drops the rest of the text,
          // and the client sees the connection end.
          if (r < 0 && errno == EAGAIN) {
            usleep(1000);
            continue;
          }
          return;
        }
        done += static_cast<size_t>(r);
      }
      if (chunk != 0) usleep(1000);
    }
  }

  void run(const std::function<std::string(int)>& greeting, const Handler& h, int max_conns) {
    for (int c = 0; c < max_conns && !stop; ++c) {
      // Gives up when no client comes within 90 seconds or stop is set, so a test that never
      // connects cannot leave the thread waiting for good.
      if (!wait_readable(listen_fd, 90000)) break;
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) break;
      {
        std::lock_guard<std::mutex> g(lock);
        ++connections;
      }
      send_text(fd, greeting(c), 0);
      std::string pending, line;
      while (read_line(fd, &line, &pending)) {
        {
          // The command is recorded before it is answered, so once the client holds the reply the
          // test is sure to find the line.
          std::lock_guard<std::mutex> g(lock);
          lines.emplace_back(c, line);
        }
        // CAPA is answered here and does not reach the handler, which keeps the scripts short; it
        // is still recorded with the other commands.
        Reply r = line == "CAPA" ? Reply{capa} : h(c, line);
        if (r.close) break;
        if (r.delay_ms > 0) pause(r.delay_ms);
        // The pause may have been cut short by stop, and then the late reply must not go out.
        if (stop) break;
        send_text(fd, r.text, r.chunk);
        // After QUIT the connection is closed whatever the reply said, which frees the thread to
        // accept the client's next login.
        if (line == "QUIT" || r.hang_up) break;
      }
      ::close(fd);
    }
  }

  // Gives out a copy made under the lock, so callers can walk it while the thread adds more lines.
  std::vector<std::pair<int, std::string>> got() {
    std::lock_guard<std::mutex> g(lock);
    return lines;
  }
  bool saw(int conn, const std::string& line) {
    for (auto& [c, l] : got())
      if (c == conn && l == line) return true;
    return false;
  }
  bool saw_prefix(const std::string& p) {
    for (auto& [c, l] : got())
      if (l.rfind(p, 0) == 0) return true;
    return false;
  }
  int conns() {
    std::lock_guard<std::mutex> g(lock);
    return connections;
  }

  // The order matters: stop ends the waits, join makes sure the thread no longer uses the socket,
  // and only then is it closed. A test's server is destroyed before the fixture's TearDown quits
  // the client, so the thread may still be waiting on an open connection here.
  ~FakePop() {
    stop = true;
    if (th.joinable()) th.join();
    if (listen_fd >= 0) ::close(listen_fd);
  }
};

std::function<std::string(int)> greet(const std::string& g) {
  return [g](int) { return g + "\r\n"; };
}

// An ordinary mailbox server: every command accepted; RETR and TOP of any
// number give `message` (already dot-stuffed, CR LF line ends).
FakePop::Handler mailbox(const std::string& message) {
  return [message](int, const std::string& l) -> Reply {
    // The final "." follows the message directly, so the message must be empty or end in CR LF;
    // otherwise the dot would not stand at the start of a line.
    if (l.rfind("RETR", 0) == 0 || l.rfind("TOP", 0) == 0) return {"+OK\r\n" + message + ".\r\n"};
    // Gives back the number asked for with a fixed size: "LIST 4" is answered "+OK 4 120".
    if (l.rfind("LIST", 0) == 0) return {"+OK " + l.substr(5) + " 120\r\n"};
    if (l == "STAT") return {"+OK 12 4800\r\n"};
    return {"+OK\r\n"};
  };
}

struct Pop3Session : ::testing::Test {
  ScratchDir dir{"kovpop3"};
  Pop3Conn c;
  MailAccount acc{};
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    cap_clear();
    link_up();
    // The log hook is set after this reset, which would otherwise wipe it.
    c = Pop3Conn();
    c.log = capture_log;
  }
  // Runs also after a test has quit or lost its connection, so pop3c_quit must accept a connection
  // that is already closed.
  void TearDown() override { pop3c_quit(&c); }

  // The connection goes on reading the account after login, as the re-login tests show by changing
  // its flags. It is therefore a member of the fixture and not a local here.
  int login(FakePop& s, uint8_t flags, const char* password = "secret") {
    acc = make_account(s.host(), "fido", password, flags);
    return pop3c_login(&c, &acc);
  }
  // Fetches message n with fn into a fresh file; the file's contents.
  std::string fetch(int (*fn)(Pop3Conn*, int, FileHandle*), int n, int* result) {
    // The random part gives each fetch its own file, as one test fetches the same message by TOP
    // and by RETR.
    std::string path = dir.file("m" + std::to_string(n) + "_" + std::to_string(rand()));
    FileHandle* f = fio_open(path.c_str(), "wcb");
    EXPECT_NE(f, nullptr);
    *result = fn(&c, n, f);
    // Closed before it is read back, so that buffered data has reached the file.
    EXPECT_EQ(fio_close(f), 0);
    return kovtest::read_file(path);
  }
};

TEST_F(Pop3Session, ApopUsedWhenGreetingHasStamp) {
  FakePop s;
  ASSERT_TRUE(s.start(greet("+OK ready <77.1@fake.test>"), mailbox("")));
  ASSERT_EQ(login(s, POP3C_ACC_APOP), POP3C_OK);
  char d[33];
  // The digest function was checked against a known example above, so here it can supply the
  // expected command. 16 is the length of the stamp with both brackets.
  pop3c_apop_digest("<77.1@fake.test>", 16, "secret", d);
  EXPECT_TRUE(s.saw(0, std::string("APOP fido ") + d));
  EXPECT_FALSE(s.saw_prefix("USER"));
  EXPECT_FALSE(s.saw_prefix("PASS"));
  EXPECT_NE(acc.pop_flags & POP3C_ACC_LOGGED_IN, 0);
  // TOP is taken as available although this server refused CAPA; only a refused TOP changes that.
  EXPECT_NE(c.flags & POP3C_FL_TOP, 0);
}

// Message 421 is expected only when the account asks for APOP and the greeting has no stamp. With
// a stamp but no APOP flag the plain login is what was asked for, and nothing is logged about it.
TEST_F(Pop3Session, UserPassWithoutStampOrWithoutApop) {
  struct {
    const char* greeting;
    uint8_t flags;
    bool logs_421;
  } cases[] = {
      {"+OK ready", POP3C_ACC_APOP, true},
      {"+OK ready <1.2@fake.test>", 0, false},
  };
  for (auto& k : cases) {
    cap_clear();
    FakePop s;
    ASSERT_TRUE(s.start(greet(k.greeting), mailbox("")));
    ASSERT_EQ(login(s, k.flags), POP3C_OK) << k.greeting;
    EXPECT_TRUE(s.saw(0, "USER fido"));
    EXPECT_TRUE(s.saw(0, "PASS secret"));
    EXPECT_FALSE(s.saw_prefix("APOP"));
    EXPECT_EQ(cap_has_msg(421), k.logs_421) << k.greeting;
    // The password never reaches the log.
    EXPECT_FALSE(cap_contains("secret"));
    // The mask is ten letters for a password of six, so the log does not show its length either.
    EXPECT_TRUE(cap_contains("S PASS xxxxxxxxxx"));
    EXPECT_EQ(pop3c_quit(&c), POP3C_OK);
  }
}

TEST_F(Pop3Session, LoginMaskedUserWithLogMaskBit) {
  // The mask also hides the user name, which APOP sends in the same command as the digest. If the
  // login assertion below ends the test early, link_up clears the mask for the next one.
  g_cfg.log_mask = LOG_MASK_HIDE_LOGIN;
  FakePop s;
  ASSERT_TRUE(s.start(greet("+OK <9@x>"), mailbox("")));
  ASSERT_EQ(login(s, POP3C_ACC_APOP), POP3C_OK);
  g_cfg.log_mask = 0;
  EXPECT_TRUE(cap_contains("S APOP xxxxxxxxxx"));
  EXPECT_FALSE(cap_contains("fido"));
}

TEST_F(Pop3Session, RefusalsGiveTheirCodes) {
  struct {
    const char* refuse;  // command prefix answered -ERR
    uint8_t flags;
    int result;
    int logged;
  } cases[] = {
      {"USER", 0, POP3C_ERR_USER, 422},
      {"PASS", 0, POP3C_ERR_PASS, 423},
      {"APOP", POP3C_ACC_APOP, POP3C_ERR_PASS, 423},
  };
  for (auto& k : cases) {
    cap_clear();
    FakePop s;
    // Copied into a string that the handler captures by value, since the handler runs on the
    // server's thread.
    std::string refuse = k.refuse;
    ASSERT_TRUE(s.start(greet("+OK <3@x>"), [refuse](int, const std::string& l) -> Reply {
      if (l.rfind(refuse, 0) == 0) return {"-ERR no\r\n"};
      return {"+OK\r\n"};
    }));
    EXPECT_EQ(login(s, k.flags), k.result) << k.refuse;
    EXPECT_TRUE(cap_has_msg(k.logged)) << k.refuse;
    EXPECT_EQ(c.sock, -1);
    // The client has closed its socket by now, but the server thread may not have read the QUIT
    // yet, so the test looks again for up to 200 * 10 ms = 2 seconds.
    for (int i = 0; i < 200 && !s.saw_prefix("QUIT"); ++i) usleep(10000);
    EXPECT_TRUE(s.saw_prefix("QUIT")) << k.refuse;
    EXPECT_EQ(acc.pop_flags & POP3C_ACC_LOGGED_IN, 0);
    pop3c_quit(&c);
  }
}

TEST_F(Pop3Session, GreetingRefusedAndNobodyListening) {
  {
    FakePop s;
    ASSERT_TRUE(s.start(greet("-ERR go away"), mailbox("")));
    EXPECT_EQ(login(s, 0), POP3C_ERR_NOCONN);
    EXPECT_TRUE(cap_has_msg(420));
  }
  pop3c_quit(&c);
  // Binding with port 0 lets the system pick a free port, and getsockname tells which. Once the
  // socket is closed, a connection to that port is refused at once and no time-out has to be
  // waited for.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t al = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al);
  ::close(fd);  // a port where nobody listens
  acc = make_account("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "fido", "secret", 0);
  cap_clear();
  EXPECT_EQ(pop3c_login(&c, &acc), POP3C_ERR_NOCONN);
  // 419 stands for a connection that failed or broke, where the refused greeting above gave 420.
  EXPECT_TRUE(cap_has_msg(419));
}

// The script sends the same data for TOP and RETR, so the two stored forms differ only by what the
// client does: LF with the last line end kept, or CR LF with the last one dropped. Both turn
// "..dot line" into ".dot line".
TEST_F(Pop3Session, StatListTopRetrDele) {
  const std::string wire = "Subject: t\r\n\r\n..dot line\r\nbody\r\n";
  FakePop s;
  ASSERT_TRUE(s.start(greet("+OK hi"), mailbox(wire)));
  ASSERT_EQ(login(s, 0), POP3C_OK);
  long total = 0;
  EXPECT_EQ(pop3c_stat(&c, &total), 12);
  EXPECT_EQ(total, 4800);
  EXPECT_EQ(pop3c_list(&c, 4), POP3C_OK);
  EXPECT_EQ(c.msg_size, 120);
  int r;
  EXPECT_EQ(fetch(pop3c_top, 4, &r), "Subject: t\n\n.dot line\nbody\n");
  // TOP gives 0 when it stored the top of a message; RETR gives a positive receive count.
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(s.saw(0, "TOP 4 7"));
  EXPECT_EQ(fetch(pop3c_retr, 4, &r), "Subject: t\r\n\r\n.dot line\r\nbody");
  EXPECT_GT(r, 0);
  EXPECT_EQ(pop3c_dele(&c, 4), POP3C_OK);
  EXPECT_EQ(c.deleted_since_login, 1);
  EXPECT_EQ(pop3c_quit(&c), POP3C_OK);
  // Quitting also frees the buffer and closes the socket.
  EXPECT_EQ(c.buf, nullptr);
  EXPECT_EQ(c.sock, -1);
}

// A server that offers PIPELINING gets each TOP with its LIST; the reply of
// a TOP sent ahead is never taken for the answer to a later command.
TEST_F(Pop3Session, PipelinedTopGoesWithItsList) {
  const std::string wire = "Subject: p\r\n\r\nbody\r\n";
  struct Case {
    const char* name;
    bool take_top;  // the TOP sent ahead is read by pop3c_top
  } cases[] = {{"top taken", true}, {"top left unread", false}};
  for (const Case& k : cases) {
    FakePop s;
    // The capability is in small letters on purpose: it must be recognised in any case.
    s.capa = "+OK\r\nTOP\r\nUSER\r\npipelining\r\n.\r\n";
    FakePop::Handler box = mailbox(wire);
    ASSERT_TRUE(s.start(greet("+OK hi"), [box](int conn, const std::string& l) -> Reply {
      // QUIT is refused while TOP is answered "+OK", so a client that took the waiting TOP reply
      // for the answer to QUIT would report success.
      if (l == "QUIT") return {"-ERR not now\r\n"};
      return box(conn, l);
    }));
    ASSERT_EQ(login(s, 0), POP3C_OK) << k.name;
    EXPECT_NE(c.flags & POP3C_FL_PIPELINING, 0) << k.name;
    EXPECT_EQ(pop3c_list(&c, 3), POP3C_OK) << k.name;
    EXPECT_EQ(c.msg_size, 120) << k.name;
    if (k.take_top) {
      int r;
      EXPECT_EQ(fetch(pop3c_top, 3, &r), "Subject: p\n\nbody\n") << k.name;
      EXPECT_EQ(r, 0) << k.name;
      // The deletion shows that the replies are in step after the early TOP was read.
      EXPECT_EQ(pop3c_dele(&c, 3), POP3C_OK) << k.name;
    }
    // Refused: the "+OK" of the TOP must not pass for the answer to QUIT.
    EXPECT_EQ(pop3c_quit(&c), POP3C_ERR_LOST) << k.name;
    int tops = 0;
    // pop3c_top must read the reply already on its way and not send the command again, so one TOP
    // is counted in both cases.
    for (auto& [conn, l] : s.got()) tops += l == "TOP 3 7" ? 1 : 0;
    EXPECT_EQ(tops, 1) << k.name;
  }
}

// The same server without the PIPELINING line: LIST must go out alone, since a TOP sent with it
// would rest on something the server did not offer.
TEST_F(Pop3Session, WithoutPipeliningEveryCommandWaitsForItsReply) {
  FakePop s;
  s.capa = "+OK\r\nTOP\r\nUSER\r\n.\r\n";
  ASSERT_TRUE(s.start(greet("+OK hi"), mailbox("x\r\n")));
  ASSERT_EQ(login(s, 0), POP3C_OK);
  EXPECT_EQ(c.flags & POP3C_FL_PIPELINING, 0);
  EXPECT_EQ(pop3c_list(&c, 2), POP3C_OK);
  EXPECT_FALSE(s.saw_prefix("TOP"));
}

// The "dribbled" row arrives one byte at a time, which puts every split into real socket reads.
// The "large" row is a single line of 300000 bytes, so storing cannot wait for a line end.
TEST_F(Pop3Session, MessageEndsInEveryForm) {
  struct {
    const char* name;
    std::string wire;
    std::string stored;
    size_t chunk;
  } cases[] = {
      {"empty", "", "", 0},
      {"first line two dots", "..\r\n", ".", 0},
      {"dribbled", "a\r\n..b\r\nc\r\n", "a\r\n.b\r\nc", 1},
      {"large", std::string(300000, 'x') + "\r\n", std::string(300000, 'x'), 0},
  };
  for (auto& k : cases) {
    FakePop s;
    std::string wire = k.wire;
    size_t chunk = k.chunk;
    ASSERT_TRUE(s.start(greet("+OK hi"), [wire, chunk](int, const std::string& l) -> Reply {
      if (l.rfind("RETR", 0) == 0) return {"+OK\r\n" + wire + ".\r\n", 0, chunk};
      return {"+OK\r\n"};
    }));
    ASSERT_EQ(login(s, 0), POP3C_OK);
    int r;
    EXPECT_EQ(fetch(pop3c_retr, 1, &r), k.stored) << k.name;
    // The count is positive for an empty message too, so an empty file is no sign of failure.
    EXPECT_GT(r, 0) << k.name;
    // The next reply is read in step: the end was not overrun.
    EXPECT_EQ(pop3c_dele(&c, 1), POP3C_OK) << k.name;
    EXPECT_EQ(pop3c_quit(&c), POP3C_OK) << k.name;
  }
}

// A refused TOP falls back to RETR within the same call, and the result 1 tells the caller that
// the file already holds the whole message. The refusal is remembered for the connection: message
// 5 goes straight to RETR.
TEST_F(Pop3Session, TopRefusedFetchesWholeMessageOnce) {
  FakePop s;
  ASSERT_TRUE(s.start(greet("+OK hi"), [](int, const std::string& l) -> Reply {
    if (l.rfind("TOP", 0) == 0) return {"-ERR no TOP here\r\n"};
    if (l.rfind("RETR", 0) == 0) return {"+OK\r\nwhole\r\n.\r\n"};
    return {"+OK\r\n"};
  }));
  ASSERT_EQ(login(s, 0), POP3C_OK);
  int r;
  EXPECT_EQ(fetch(pop3c_top, 3, &r), "whole");
  EXPECT_EQ(r, 1);
  EXPECT_TRUE(s.saw(0, "TOP 3 7"));
  EXPECT_TRUE(s.saw(0, "RETR 3"));
  EXPECT_EQ(fetch(pop3c_top, 5, &r), "whole");
  EXPECT_EQ(r, 1);
  EXPECT_FALSE(s.saw(0, "TOP 5 7"));
  EXPECT_TRUE(s.saw(0, "RETR 5"));
}

// A refusal by the server is not a lost connection: the socket stays open, the deletion is not
// counted and the caller can go on with other messages.
TEST_F(Pop3Session, RetrAndDeleRefused) {
  FakePop s;
  ASSERT_TRUE(s.start(greet("+OK hi"), [](int, const std::string& l) -> Reply {
    if (l.rfind("RETR", 0) == 0 || l.rfind("DELE", 0) == 0) return {"-ERR no such message\r\n"};
    return {"+OK\r\n"};
  }));
  ASSERT_EQ(login(s, 0), POP3C_OK);
  int r;
  fetch(pop3c_retr, 2, &r);
  EXPECT_EQ(r, POP3C_ERR_REFUSED);
  EXPECT_EQ(pop3c_dele(&c, 2), POP3C_ERR_REFUSED);
  EXPECT_EQ(c.deleted_since_login, 0);
  EXPECT_GE(c.sock, 0);
}

// Periodic re-login: the messages deleted before it are gone from the
// server's numbering only when its QUIT was answered "+OK".
TEST_F(Pop3Session, ReloginRenumbering) {
  // After three committed deletions the caller's message 10 is the server's 7, as 10 - 3 = 7. If
  // QUIT is refused after deletions, nobody knows which messages are gone, so no number can be
  // trusted and the fetch must fail. With nothing deleted the numbers hold whatever QUIT answered,
  // and 10 stays 10.
  struct {
    const char* name;
    const char* quit_reply;
    int deletions;
    bool second_pass_ok;
    int result;      // of RETR 10 after the re-login (1: any receive count)
    const char* sent;  // the RETR on the second connection, "" for none
    bool logs_418;
  } cases[] = {
      {"committed", "+OK bye\r\n", 3, true, 1, "RETR 7", false},
      {"quit refused after deletions", "-ERR some deleted messages not removed\r\n", 3, true,
       POP3C_ERR_LOST, "", true},
      {"quit refused, nothing deleted", "-ERR odd\r\n", 0, true, 1, "RETR 10", false},
      {"new login refused", "+OK bye\r\n", 3, false, POP3C_ERR_LOST, "", true},
  };
  for (auto& k : cases) {
    cap_clear();
    FakePop s;
    std::string quit = k.quit_reply;
    bool ok2 = k.second_pass_ok;
    ASSERT_TRUE(s.start(greet("+OK hi"), [quit, ok2](int conn, const std::string& l) -> Reply {
      if (l == "QUIT") return {conn == 0 ? quit : "+OK\r\n"};
      // Only logins after the first are refused, so the test gets a working session to renew.
      if (l.rfind("PASS", 0) == 0 && conn > 0 && !ok2) return {"-ERR locked\r\n"};
      if (l.rfind("RETR", 0) == 0) return {"+OK\r\nm\r\n.\r\n"};
      return {"+OK\r\n"};
    }));
    ASSERT_EQ(login(s, 0), POP3C_OK) << k.name;
    for (int i = 1; i <= k.deletions; ++i) ASSERT_EQ(pop3c_dele(&c, i), POP3C_OK);
    acc.pop_flags |= POP3C_ACC_RELOGIN;
    // A time in the past makes the re-login due, so the next command carries it out before it is
    // sent.
    c.relogin_at = os_ticks_now(-100);
    int r;
    fetch(pop3c_retr, 10, &r);
    if (k.result == 1) {
      EXPECT_GT(r, 0) << k.name;
    } else {
      EXPECT_EQ(r, k.result) << k.name;
    }
    EXPECT_EQ(cap_has_msg(418), k.logs_418) << k.name;
    EXPECT_TRUE(s.saw(0, "QUIT")) << k.name;
    EXPECT_FALSE(s.saw(0, "RETR 10")) << k.name;
    if (k.sent[0] != '\0') {
      EXPECT_TRUE(s.saw(1, k.sent)) << k.name;
      // Skipping the five characters of "RETR " leaves the number sent: for "RETR 7" the shift
      // must be 10 - 7 = 3.
      EXPECT_EQ(c.deleted_before, 10 - atoi(k.sent + 5)) << k.name;
      // Later commands keep the new numbering.
      acc.pop_flags &= static_cast<uint8_t>(~POP3C_ACC_RELOGIN);
      // The caller still says 10 and the shift is applied again. The flag was cleared above so
      // that this command cannot start another re-login.
      EXPECT_EQ(pop3c_dele(&c, 10), POP3C_OK);
      EXPECT_TRUE(s.saw(1, std::string("DELE ") + (k.sent + 5))) << k.name;
    } else {
      // No RETR may go out on either connection, as it could fetch a different message from the
      // one asked for.
      EXPECT_FALSE(s.saw_prefix("RETR")) << k.name;
      EXPECT_EQ(c.sock, -1) << k.name;
    }
    pop3c_quit(&c);
  }
}

// The server hangs up in the middle of a line, before the final ".". What was stored is
// incomplete, so the call must report the loss and not a receive count.
TEST_F(Pop3Session, ConnectionLostInsideMessage) {
  FakePop s;
  ASSERT_TRUE(s.start(greet("+OK hi"), [](int, const std::string& l) -> Reply {
    if (l.rfind("RETR", 0) == 0) {
      Reply r{"+OK\r\nhalf a mess"};
      r.hang_up = true;
      return r;
    }
    return {"+OK\r\n"};
  }, 1));
  ASSERT_EQ(login(s, 0), POP3C_OK);
  int r;
  fetch(pop3c_retr, 1, &r);
  EXPECT_EQ(r, POP3C_ERR_LOST);
  EXPECT_EQ(c.sock, -1);
  EXPECT_TRUE(cap_has_msg(419));
}

TEST_F(Pop3Session, FullDiskKeepsConnectionInStep) {
  FakePop s;
  ASSERT_TRUE(s.start(greet("+OK hi"), mailbox(std::string(20000, 'y') + "\r\n")));
  ASSERT_EQ(login(s, 0), POP3C_OK);
  // Writes to /dev/full fail for want of space. The client must still read the message to its end,
  // or the rest of the 20000 bytes would be taken for the reply to LIST below.
  FileHandle* f = fio_open("/dev/full", "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(pop3c_retr(&c, 1, f), POP3C_ERR_LOCAL);
  fio_close(f);
  EXPECT_GE(c.sock, 0);
  EXPECT_EQ(pop3c_list(&c, 2), POP3C_OK);
  EXPECT_EQ(c.msg_size, 120);
}

// A reply that comes after the time-out must not answer the next command:
// the time-out closes the connection. (Waits the shortest I/O time-out.)
TEST_F(Pop3Session, LateDeleReplyNeverAnswersNextCommand) {
  // The reply is due after 62 seconds and the time-out is 60. The bounds allow a second of slack
  // below and end before the late reply could be sent, so success cannot come from having waited
  // for it.
  FakePop s;
  ASSERT_TRUE(s.start(greet("+OK hi"), [](int, const std::string& l) -> Reply {
    if (l == "DELE 1") return {"+OK late\r\n", 62000};
    return {"+OK\r\n"};
  }, 1));
  ASSERT_EQ(login(s, 0), POP3C_OK);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(pop3c_dele(&c, 1), POP3C_ERR_LOST);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(secs, 59.0);
  EXPECT_LT(secs, 62.0);
  EXPECT_EQ(c.sock, -1);
  EXPECT_EQ(c.deleted_since_login, 0);
  // With the connection closed, later commands fail without being sent, and the count of deletions
  // stays 0. A wrong count would shift the numbers after a re-login.
  EXPECT_EQ(pop3c_dele(&c, 2), POP3C_ERR_LOST);
  EXPECT_EQ(c.deleted_since_login, 0);
  EXPECT_FALSE(s.saw(0, "DELE 2"));
}

// A message whose data stops coming is given up after the time-out, and
// its late rest is never read as a reply.
TEST_F(Pop3Session, StalledRetrTimesOut) {
  // The server sends one line and then keeps the connection open in silence, so only the client's
  // own time-out can end the fetch.
  FakePop s;
  ASSERT_TRUE(s.start(greet("+OK hi"), [](int, const std::string& l) -> Reply {
    if (l.rfind("RETR", 0) == 0) return {"+OK\r\nstart of it\r\n"};
    if (l.rfind("LIST", 0) == 0) return {"+OK 2 5\r\n"};
    return {"+OK\r\n"};
  }, 1));
  ASSERT_EQ(login(s, 0), POP3C_OK);
  auto t0 = std::chrono::steady_clock::now();
  int r;
  fetch(pop3c_retr, 1, &r);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r, POP3C_ERR_LOST);
  EXPECT_GE(secs, 59.0);
  EXPECT_LT(secs, 62.0);
  EXPECT_EQ(c.sock, -1);
  EXPECT_EQ(pop3c_list(&c, 2), POP3C_ERR_LOST);
}

// ---- real mail from dovecot ----

const char* dovecot_binary() {
  for (const char* p : {"/usr/sbin/dovecot"})
    if (access(p, X_OK) == 0) return p;
  return nullptr;
}

// Names that begin with a dot are left out, which covers "." and "..". A directory that cannot be
// opened counts as 0.
int count_files(const std::string& d) {
  int n = 0;
  if (DIR* dd = opendir(d.c_str())) {
    while (dirent* e = readdir(dd))
      if (e->d_name[0] != '.') ++n;
    closedir(dd);
  }
  return n;
}

// The messages as stored (LF line ends), and as RETR stores them: CR LF
// line ends without the last one.
const std::string kMails[3] = {
    "From: a@kov.test\nTo: fido@kov.test\nSubject: one\n\nfirst\n.leading dot\n..two dots\n",
    "From: b@kov.test\nTo: fido@kov.test\nSubject: two\n\nsecond\n",
    "From: c@kov.test\nTo: fido@kov.test\nSubject: three\n\n" + std::string(100, 'z') + "\n",
};

// Puts a CR before each LF and then cuts the last pair: "a\nb\n" becomes "a\r\nb\r\n" and then
// "a\r\nb". The length test keeps the cut from running below zero on very short input.
std::string as_retr(const std::string& m) {
  std::string out;
  for (char ch : m) {
    if (ch == '\n') out += '\r';
    out += ch;
  }
  if (out.size() >= 2) out.resize(out.size() - 2);
  return out;
}

struct Pop3Dovecot : ::testing::Test {
  ScratchDir dir{"kovpop3d"};
  uint16_t port = 0;
  pid_t pid = 0;
  Pop3Conn c;
  MailAccount acc{};

  void SetUp() override {
    // A skip here passes over the test body, but TearDown still runs, so it must cope with no
    // server and no login.
    if (dovecot_binary() == nullptr) GTEST_SKIP() << "dovecot is not installed (package dovecot-pop3d)";
    uid_t uid;
    gid_t gid;
    if (geteuid() != 0 || !ensure_test_account(&uid, &gid)) GTEST_SKIP() << "needs root and the test account";
    ASSERT_TRUE(dir.ok());
    cap_clear();
    link_up();
    c = Pop3Conn();
    c.log = capture_log;
    port = free_port();
    ASSERT_NE(port, 0);
    const std::string& t = dir.path;
    // Dovecot's processes run under the test account and must be able to enter the directory,
    // which root created.
    ASSERT_EQ(chmod(t.c_str(), 0755), 0);
    for (const char* sub : {"log", "Maildir", "Maildir/new", "Maildir/cur", "Maildir/tmp"})
      mkdir((t + "/" + sub).c_str(), 0755);
    for (int i = 0; i < 3; ++i) {
      // The names begin with rising numbers, so the server's messages 1 to 3 follow the order of
      // kMails.
      std::string p = t + "/Maildir/new/" + std::to_string(1700000000 + i) + ".M" + std::to_string(i) + ".kovtest";
      kovtest::write_file(p, kMails[i]);
      ASSERT_EQ(chown(p.c_str(), uid, gid), 0);
    }
    // The session runs as the test account and has to move and remove files in these directories.
    for (const char* sub : {"Maildir", "Maildir/new", "Maildir/cur", "Maildir/tmp"})
      ASSERT_EQ(chown((t + "/" + sub).c_str(), uid, gid), 0);
    // APOP needs the password itself on the server's side to compute the digest, so it is stored
    // in plain form.
    kovtest::write_file(t + "/dovecot.passwd", "fido:{PLAIN}secret\n");
    std::ofstream conf(t + "/dovecot.conf");
    // Login without TLS is allowed and both login forms are offered. The logout format is what
    // logout_line() searches for and the intake tests compare, so change them together.
    conf << "protocols = pop3\n"
            "listen = 127.0.0.1\n"
            "base_dir = " << t << "/dovecot-run\n"
            "state_dir = " << t << "/dovecot-state\n"
            "log_path = " << t << "/log/dovecot.log\n"
            "ssl = no\n"
            "disable_plaintext_auth = no\n"
            "auth_mechanisms = plain apop\n"
            "mail_location = maildir:" << t << "/Maildir\n"
            "default_internal_user = kovtest\n"
            "default_login_user = kovtest\n"
            "first_valid_uid = 1\n"
            "pop3_logout_format = top=%t/%p, retr=%r/%b, del=%d/%m, size=%s\n"
            "service pop3-login {\n"
            "  inet_listener pop3 {\n"
            "    address = 127.0.0.1\n"
            "    port = " << port << "\n"
            "  }\n"
            "}\n"
            "passdb {\n"
            "  driver = passwd-file\n"
            "  args = scheme=PLAIN username_format=%u " << t << "/dovecot.passwd\n"
            "}\n"
            "userdb {\n"
            "  driver = static\n"
            "  args = uid=kovtest gid=" << gid << " home=" << t << "\n"
            "}\n";
    // Closing writes out the buffered text before dovecot reads the file.
    conf.close();
    std::string cmd = std::string(dovecot_binary()) + " -c " + t + "/dovecot.conf >" + t + "/start.out 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << kovtest::read_file(t + "/start.out");
    bool up = false;
    // Dovecot goes into the background, so a good exit status does not yet mean it is listening.
    // Waits up to 200 * 50 ms = 10 seconds for both a process number and an accepted connection.
    // The number is kept as soon as it is seen, so TearDown can stop the server even if it never
    // accepts.
    for (int i = 0; i < 200 && !up; ++i) {
      usleep(50000);
      std::string p = kovtest::read_file(t + "/dovecot-run/master.pid");
      if (!p.empty()) pid = static_cast<pid_t>(atoi(p.c_str()));
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in b{};
      b.sin_family = AF_INET;
      b.sin_port = htons(port);
      b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      up = pid > 0 && ::connect(s, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
      ::close(s);
    }
    ASSERT_TRUE(up) << kovtest::read_file(t + "/log/dovecot.log");
    acc = make_account("127.0.0.1:" + std::to_string(port), "fido", "secret", 0);
  }

  void TearDown() override {
    pop3c_quit(&c);
    // With a pid of 0, kill would signal the test's own process group.
    if (pid > 0) {
      kill(pid, SIGTERM);
      // Signal 0 only asks whether the process still exists. The wait, up to 5 seconds, comes
      // before the fixture's members are destroyed, and the scratch directory with them.
      for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) usleep(50000);
    }
  }

  std::string log() { return kovtest::read_file(dir.path + "/log/dovecot.log"); }
  // Waits for the logout line of the session.
  std::string logout_line() {
    // The server may write its logout line after the client has had the answer to QUIT, so the log
    // is read again for up to 5 seconds. An empty result means that no such line came.
    for (int i = 0; i < 100; ++i) {
      std::string l = log();
      size_t p = l.find("top=");
      if (p != std::string::npos) return l.substr(p, l.find('\n', p) - p);
      usleep(50000);
    }
    return "";
  }
  // Dovecot moves messages from new to cur once it has seen them, so a remaining one may be in
  // either.
  int messages_left() { return count_files(dir.path + "/Maildir/new") + count_files(dir.path + "/Maildir/cur"); }

  // The intake's pass with the second message refused: TOP for all, RETR
  // and DELE for 1 and 3.
  void intake_pass() {
    // A failed ASSERT leaves only this helper; the calling test goes on to its own checks.
    long total = 0;
    ASSERT_EQ(pop3c_stat(&c, &total), 3);
    for (int n = 1; n <= 3; ++n) {
      ASSERT_EQ(pop3c_list(&c, n), POP3C_OK);
      EXPECT_GT(c.msg_size, 0);
      std::string path = dir.file("top" + std::to_string(n));
      FileHandle* f = fio_open(path.c_str(), "wcb");
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(pop3c_top(&c, n, f), 0);
      fio_close(f);
      EXPECT_NE(kovtest::read_file(path).find("Subject: "), std::string::npos);
      // Message 2 is left on the server. Number 3 stays valid after message 1 is deleted, because
      // the server removes messages only at QUIT.
      if (n == 2) continue;
      path = dir.file("retr" + std::to_string(n));
      f = fio_open(path.c_str(), "wcb");
      ASSERT_NE(f, nullptr);
      EXPECT_GT(pop3c_retr(&c, n, f), 0);
      fio_close(f);
      EXPECT_EQ(kovtest::read_file(path), as_retr(kMails[n - 1])) << n;
      EXPECT_EQ(pop3c_dele(&c, n), POP3C_OK);
    }
    EXPECT_EQ(pop3c_quit(&c), POP3C_OK);
  }
};

TEST_F(Pop3Dovecot, UserPassIntake) {
  ASSERT_EQ(pop3c_login(&c, &acc), POP3C_OK) << log();
  intake_pass();
  std::string l = logout_line();
  // The slash after each number makes the match exact. "del=2/3" says that two of the three
  // messages were deleted.
  EXPECT_NE(l.find("top=3/"), std::string::npos) << l;
  EXPECT_NE(l.find("retr=2/"), std::string::npos) << l;
  EXPECT_NE(l.find("del=2/3"), std::string::npos) << l;
  EXPECT_EQ(messages_left(), 1);
  EXPECT_FALSE(cap_contains("secret"));
}

TEST_F(Pop3Dovecot, ApopIntake) {
  acc.pop_flags = POP3C_ACC_APOP;
  ASSERT_EQ(pop3c_login(&c, &acc), POP3C_OK) << log();
  EXPECT_FALSE(cap_has_msg(421)) << "dovecot's greeting carries a stamp";
  intake_pass();
  std::string l = log();
  // The server's own log confirms the login form, which the client's result alone would not show.
  EXPECT_NE(l.find("method=APOP"), std::string::npos) << l;
  std::string lo = logout_line();
  EXPECT_NE(lo.find("del=2/3"), std::string::npos) << lo;
  EXPECT_EQ(messages_left(), 1);
}

TEST_F(Pop3Dovecot, WrongPasswordDeletesNothing) {
  // The account is a local of this loop, so the connection has to be quit before the round ends.
  // The cast gives both list entries the same type, which the braced list needs.
  for (uint8_t flags : {uint8_t(0), POP3C_ACC_APOP}) {
    cap_clear();
    MailAccount bad = make_account("127.0.0.1:" + std::to_string(port), "fido", "wrong", flags);
    EXPECT_EQ(pop3c_login(&c, &bad), POP3C_ERR_PASS);
    EXPECT_TRUE(cap_has_msg(423));
    pop3c_quit(&c);
  }
  EXPECT_EQ(messages_left(), 3);
}

TEST_F(Pop3Dovecot, ReloginRenumbersAfterCommittedDeletions) {
  ASSERT_EQ(pop3c_login(&c, &acc), POP3C_OK) << log();
  ASSERT_EQ(pop3c_dele(&c, 1), POP3C_OK);
  acc.pop_flags |= POP3C_ACC_RELOGIN;
  c.relogin_at = os_ticks_now(-100);
  std::string path = dir.file("retr3");
  FileHandle* f = fio_open(path.c_str(), "wcb");
  ASSERT_NE(f, nullptr);
  EXPECT_GT(pop3c_retr(&c, 3, f), 0);
  fio_close(f);
  // After one committed deletion the caller's message 3 is the server's 2. Comparing the text
  // proves that the right message came, not just a message.
  EXPECT_EQ(kovtest::read_file(path), as_retr(kMails[2]));
  EXPECT_EQ(c.deleted_before, 1);
  EXPECT_EQ(pop3c_quit(&c), POP3C_OK);
  EXPECT_EQ(messages_left(), 2);
}

}  // namespace
