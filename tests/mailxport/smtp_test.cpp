// SMTP client: reply mapping, capabilities, authentication, envelope, data,
// traces and time-outs against a scripted server on loopback, and real mail
// through exim on 127.0.0.1.
#include "mailxport/smtp.h"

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
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/cfg_general.h"
#include "core/log.h"
#include "core/md5.h"
#include "core/net.h"
#include "core/sock.h"
#include "mailxport/codec.h"
#include "tests/support/exim.h"
#include "tests/support/log_capture.h"
#include "tests/support/peers.h"
#include "tests/support/scratch.h"

namespace {

using kovtest::dir_paths;

using kovtest::cap_clear;
using kovtest::cap_has_msg;
using kovtest::capture_log;
using kovtest::g_cap;
using kovtest::g_cap_lock;

// Counts captured entries whose level carries the LOG_ERROR bit, so an entry with further level
// bits set still counts. The lock covers the whole walk, because code on another thread may log
// meanwhile.
int cap_errors() {
  std::lock_guard<std::mutex> g(g_cap_lock);
  int n = 0;
  for (auto& [lvl, t] : g_cap)
    if ((lvl & LOG_ERROR) != 0) ++n;
  return n;
}

// Unlike cap_errors(), this wants the level to equal LOG_TRACE exactly. rfind(prefix, 0) can match
// only at position 0, so "S " picks sent lines and "R " received ones, even if the same letters
// occur later in the text. Copies are returned, so the caller can inspect them after the lock is
// released.
std::vector<std::string> cap_traces(const char* prefix) {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> g(g_cap_lock);
  for (auto& [lvl, t] : g_cap)
    if (lvl == LOG_TRACE && t.rfind(prefix, 0) == 0) out.push_back(t);
  return out;
}

// The reset has to come before the log callback is set, since it would wipe the callback too.
// Without the callback the cap_* helpers would see nothing from this connection.
void init_conn(SmtpConn* c) {
  *c = SmtpConn();
  c->log = capture_log;
}

// The link counts as up for every test: no dial-on-demand is configured.
void link_up() {
  g_cfg.dial_on_demand = false;
  g_cfg.log_mask = 0;
  // g_link_up is shared by the whole test program, so the link is brought up only when it is still
  // down, and the call can be repeated in every SetUp.
  if (g_link_up == 0) net_go_online(60, 60, 0, nullptr);
}

// ---- a scripted SMTP server on loopback ----

// Handler: given a command line (without CR LF), the reply text to send
// (lines joined by "\r\n", no final CR LF), "" to say nothing, or
// "<close>" to hang up. After "354" to DATA the message text is gathered
// and the handler gets "." with it in `data`.
struct FakeServer {
  using Handler = std::function<std::string(const std::string& line)>;
  // -1 means start() has not got a listening socket; the destructor closes it only when it is 0 or
  // above.
  int listen_fd = -1;
  uint16_t port = 0;
  std::thread th;
  // Held by the server thread while it changes lines, data and connections. got() takes it as
  // well, so a test can look at the commands while the exchange is still running.
  std::mutex lock;
  std::vector<std::string> lines;  // every command line received, all connections
  std::string data;                // raw text of the last DATA phase
  int connections = 0;
  // Set by the destructor on the test's thread and watched by the server thread inside its waits,
  // hence atomic.
  std::atomic<bool> stop{false};

  // The socket is already listening when the thread starts, so a client may connect as soon as
  // this returns true; the kernel queues it until run() accepts. The greeting and handler are
  // copied into the thread, but `this` is captured as a pointer, so the object must stay where it
  // is until the destructor has joined the thread. The handler runs on the server thread.
  bool start(const std::string& greeting, Handler h, int max_conns = 4) {
    listen_fd = kovtest::listen_loopback(&port);
    if (listen_fd < 0) return false;
    th = std::thread([this, greeting, h, max_conns] { run(greeting, h, max_conns); });
    return true;
  }

  // The name can be replaced so that a test can reach the same port under another spelling, such
  // as "localhost" and "LocalHost".
  std::string host(const char* name = "127.0.0.1") const { return std::string(name) + ":" + std::to_string(port); }

  bool wait_readable(int fd, int ms) { return kovtest::wait_readable(fd, ms, stop); }
  // One line (without CR LF); false when the peer closed or went silent.
  bool read_line(int fd, std::string* line, std::string* pending) {
    return kovtest::read_line(fd, line, pending, 15000, stop);
  }

  // Adds the final CR LF that handlers leave out. MSG_NOSIGNAL matters because a client that has
  // already hung up would otherwise raise SIGPIPE in the test process. The result is dropped, as
  // the next read_line() notices a peer that is gone.
  static void say(int fd, const std::string& text) {
    std::string out = text + "\r\n";
    ssize_t r = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    (void)r;
  }

  // Serves one connection at a time, up to max_conns. A second client sits in the listen queue
  // until the first connection ends, so a client that changes connections gets its new greeting
  // only after leaving the old one.
  void run(const std::string& greeting, const Handler& h, int max_conns) {
    for (int c = 0; c < max_conns && !stop; ++c) {
      // Nobody connecting for 20 seconds, or a set stop flag, ends the thread; without this the
      // join in the destructor could hang.
      if (!wait_readable(listen_fd, 20000)) break;
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) break;
      {
        std::lock_guard<std::mutex> g(lock);
        ++connections;
      }
      // With an empty greeting the server accepts but stays silent until the handler answers
      // something.
      if (!greeting.empty()) say(fd, greeting);
      // Bytes that arrive beyond the current line wait in `pending` for the next read_line() call.
      // It is created anew for each connection, so leftovers of one client cannot reach the next.
      std::string pending, line;
      bool in_data = false;
      std::string text;
      while (read_line(fd, &line, &pending)) {
        // Message lines are neither recorded in `lines` nor passed to the handler, so a text line
        // such as "QUIT" does not end the connection.
        if (in_data) {
          if (line == ".") {
            in_data = false;
            {
              // The text is published before the reply goes out. A client that has its answer to
              // the final dot can therefore rely on `data` being complete.
              std::lock_guard<std::mutex> g(lock);
              data = text;
            }
            std::string r = h(".");
            if (!r.empty()) say(fd, r);
          } else {
            // Each CR LF is stored as a bare LF, and doubled dots stay doubled: "..dot" on the
            // wire is kept as "..dot\n". Expectations on `data` have to be written that way.
            text += line + "\n";
          }
          continue;
        }
        {
          // Recording comes before the handler and its reply. Once the client has read a reply,
          // the command that caused it is already visible through got().
          std::lock_guard<std::mutex> g(lock);
          lines.push_back(line);
        }
        std::string r = h(line);
        // Hangs up without a word, but after the command was recorded, so a test can still see
        // what was sent last.
        if (r == "<close>") break;
        if (!r.empty()) say(fd, r);
        // Only a 354 from the handler switches to gathering text. If the handler refuses DATA, the
        // next line is treated as a command again.
        if (line == "DATA" && r.rfind("354", 0) == 0) {
          in_data = true;
          text.clear();
        }
        // Checked after the reply was sent, so the client gets its "221 bye" before the socket
        // closes and the thread can accept the next connection.
        if (line == "QUIT") break;
      }
      ::close(fd);
    }
  }

  std::vector<std::string> got() {
    std::lock_guard<std::mutex> g(lock);
    return lines;
  }
  // Case-sensitive and tied to the start of the line. It walks a copy from got(), so the lock is
  // not held during the search.
  bool got_prefix(const std::string& p) {
    for (auto& l : got())
      if (l.rfind(p, 0) == 0) return true;
    return false;
  }

  // The order matters: the stop flag lets the waits in run() end, the join makes sure the thread
  // is finished, and only then can the listening socket it was using be closed.
  ~FakeServer() {
    stop = true;
    if (th.joinable()) th.join();
    if (listen_fd >= 0) ::close(listen_fd);
  }
};

// A handler for an ordinary server: EHLO with the given extension lines,
// everything else accepted.
FakeServer::Handler plain_server(std::vector<std::string> ehlo_ext) {
  // The list is captured by value, because the handler lives on in the server thread after this
  // function has returned.
  return [ehlo_ext](const std::string& l) -> std::string {
    if (l.rfind("EHLO", 0) == 0) {
      std::string r = "250";
      // A dash after the code announces more lines, a space marks the last one. No extensions give
      // "250 fake.test"; the list {A, B} gives "250-fake.test", "250-A", "250 B".
      r += ehlo_ext.empty() ? " " : "-";
      r += "fake.test";
      for (size_t i = 0; i < ehlo_ext.size(); ++i)
        r += std::string("\r\n250") + (i + 1 < ehlo_ext.size() ? "-" : " ") + ehlo_ext[i];
      return r;
    }
    if (l == "DATA") return "354 go on";
    if (l == "QUIT") return "221 bye";
    // run() passes "." when the message text is complete, so this is the answer to the whole mail
    // and not to a command.
    if (l == ".") return "250 queued";
    return "250 ok";
  };
}

// ---- pure pieces ----

struct MapCase {
  int code;
  // Set on the connection before mapping, since the same code can mean different things by phase:
  // 501 with SMTP_FL_ENVELOPE is an address refusal that keeps the connection, while 501 without
  // flags is a command error that closes it.
  uint8_t flags;
  int result;
  int logged;  // message number, 0 for none
  // True when the mapping itself must close the socket and leave c.sock negative.
  bool closes;
};

// Runs each row on a fresh connection and checks result, stored code, log and socket together.
// SMTP_FL_EHLO turns 500 and 504 into silent errors that keep the socket, which the fallback to
// HELO needs. SMTP_FL_ENVELOPE changes 501 but not 502, which still logs 408 and closes.
TEST(SmtpReplyMap, Table) {
  const MapCase cases[] = {
      {220, 0, SMTP_OK, 0, false},          {221, 0, SMTP_OK, 0, false},
      {235, 0, SMTP_OK, 0, false},          {250, 0, SMTP_OK, 0, false},
      {251, 0, SMTP_OK, 0, false},          {354, 0, SMTP_OK, 0, false},
      {334, 0, SMTP_ERR_CONTINUE, 0, false}, {421, 0, SMTP_ERR_LOST, 407, true},
      {450, 0, SMTP_ERR_TEMP, 410, false},  {451, 0, SMTP_ERR_TEMP, 410, false},
      {452, 0, SMTP_ERR_TEMP, 410, false},  {552, 0, SMTP_ERR_TEMP, 839, false},
      {554, 0, SMTP_ERR_TEMP, 839, false},  {501, SMTP_FL_ENVELOPE, SMTP_ERR_ADDR, 409, false},
      {500, SMTP_FL_EHLO, SMTP_ERR_CMD, 0, false}, {504, SMTP_FL_EHLO, SMTP_ERR_CMD, 0, false},
      {500, 0, SMTP_ERR_CMD, 408, true},    {501, 0, SMTP_ERR_CMD, 408, true},
      {502, SMTP_FL_ENVELOPE, SMTP_ERR_CMD, 408, true},
      {535, 0, SMTP_ERR_AUTH, 141, false},  {550, 0, SMTP_ERR_ADDR, 409, false},
      {551, 0, SMTP_ERR_ADDR, 409, false},  {553, 0, SMTP_ERR_ADDR, 411, false},
      {-1, 0, SMTP_ERR_LOST, 406, true},    {530, 0, SMTP_ERR_CMD, 412, true},
      {300, 0, SMTP_ERR_CMD, 412, true},    {505, 0, SMTP_ERR_CMD, 412, true},
  };
  for (const MapCase& mc : cases) {
    SCOPED_TRACE("code " + std::to_string(mc.code) + " flags " + std::to_string(mc.flags));
    cap_clear();
    SmtpConn c;
    init_conn(&c);
    // /dev/null supplies a real descriptor without any peer, enough to see whether the mapping
    // closed it.
    c.sock = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(c.sock, 0);
    c.flags = mc.flags;
    EXPECT_EQ(smtpc_map_reply(&c, mc.code), mc.result);
    EXPECT_EQ(c.reply_code, mc.code);
    EXPECT_EQ(c.sock < 0, mc.closes);
    // A logged refusal consists of two messages, the general 405 and the one specific to the code.
    // Rows with 0 must produce no error entry at all, which also rules out a stray 405.
    if (mc.logged != 0) {
      EXPECT_TRUE(cap_has_msg(405));
      EXPECT_TRUE(cap_has_msg(mc.logged));
    } else {
      EXPECT_EQ(cap_errors(), 0);
    }
    // Rows that expect a close have already lost the descriptor. Closing its number a second time
    // could hit a file opened since.
    if (c.sock >= 0) ::close(c.sock);
  }
}

// The return value is 1 for "more lines follow", 0 for the last line and SMTP_ERR_CMD for a
// malformed one. A bare "354" without any text counts as a complete last line.
TEST(SmtpReplyLine, CodesAndContinuation) {
  SmtpConn c;
  init_conn(&c);
  uint8_t caps = 0;
  int code = 0;
  EXPECT_EQ(smtpc_reply_line(&c, "250-first", &caps, &code), 1);
  EXPECT_EQ(smtpc_reply_line(&c, "250 last", &caps, &code), 0);
  EXPECT_EQ(code, 250);
  EXPECT_EQ(smtpc_reply_line(&c, "354", &caps, &code), 0);
  EXPECT_EQ(code, 354);
  // These cover an empty or too short line, a non-digit at either of the first two places, a
  // fourth character that is neither space nor dash, and a leading space.
  for (const char* bad : {"", "2", "25", "2x0 ok", "x50 ok", "25x ok", " 250 ok"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(smtpc_reply_line(&c, bad, &caps, &code), SMTP_ERR_CMD);
  }
  EXPECT_EQ(caps, 0) << "capabilities are only gathered while the EHLO reply is read";
}

// The keyword has to be the first word after the code, in any letter case and after any extra
// blanks. "SIZE 1000 AUTH LOGIN" therefore yields nothing, nor does "AUTH=LOGIN". PLAIN sets no
// bit, so "auth plain cram-md5" gives SMTP_CAP_CRAM alone.
TEST(SmtpReplyLine, Capabilities) {
  struct Case {
    const char* line;
    uint8_t caps;
  } cases[] = {
      {"250-AUTH LOGIN", SMTP_CAP_LOGIN},
      {"250 AUTH CRAM-MD5 LOGIN", SMTP_CAP_LOGIN | SMTP_CAP_CRAM},
      {"250-auth plain cram-md5", SMTP_CAP_CRAM},
      {"250-   AUTH LOGIN", SMTP_CAP_LOGIN},
      {"250-8BITMIME", SMTP_CAP_8BITMIME},
      {"250-8bitmime", SMTP_CAP_8BITMIME},
      {"250-AUTH PLAIN", 0},
      {"250-AUTH=LOGIN", 0},
      {"250-SIZE 1000 AUTH LOGIN", 0},
      {"250-mx.test says AUTH LOGIN", 0},
      {"250", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    SmtpConn c;
    init_conn(&c);
    // This marker tells smtpc_reply_line() that the EHLO reply is being read; without it no row
    // would gather a capability.
    c.caps = SMTP_CAPS_READING;
    uint8_t caps = 0;
    int code = 0;
    smtpc_reply_line(&c, k.line, &caps, &code);
    EXPECT_EQ(caps, k.caps);
  }
}

// The response is the base64 form of the user name, a space and 32 hex digits of HMAC-MD5, keyed
// with the password over the decoded challenge, not over its base64 text.
TEST(SmtpCram, ResponseIsUserAndHmacOfChallenge) {
  const char* challenge = "<1896.697170952@postoffice.reston.mci.net>";
  char b64[128];
  ASSERT_GT(codec_b64_encode(challenge, strlen(challenge), b64, sizeof b64), 0);
  std::string resp = smtpc_cram_response("tim", "tanstaaftanstaaf", b64);
  char decoded[256];
  const char* in = resp.c_str();
  char* out = decoded;
  // The decoder moves both pointers forward, so afterwards out - decoded is the length. The buffer
  // end is passed as the limit, and the result is built from that length instead of relying on a
  // closing NUL.
  ASSERT_EQ(codec_b64_decode(&in, &out, decoded + sizeof decoded), 1);
  // The example exchange of RFC 2195.
  EXPECT_EQ(std::string(decoded, static_cast<size_t>(out - decoded)),
            "tim b913a602c7eda7a495b4e6e7334d3890");
  // A challenge that does not fit the reply buffer is refused, not cut.
  std::string huge(SMTP_BUF_SIZE * 2, 'A');
  // At twice SMTP_BUF_SIZE the base64 text still decodes to one and a half times that size. An
  // empty string signals the refusal.
  EXPECT_EQ(smtpc_cram_response("tim", "x", huge.c_str()), "");
}

// The flag `bol` carries "at the start of a line" from one piece to the next. In the third case
// the first piece ends with a line-starting dot, which becomes "..". The dot opening the second
// piece then stands mid-line and is copied once, giving "...x". A bare LF also starts a new line,
// and a missing line end is not added here.
TEST(SmtpDotStuff, LeadingDotsDoubledAcrossPieces) {
  struct Case {
    std::vector<std::string> pieces;
    std::string out;
  } cases[] = {
      {{".a\r\nb\r\n..c\r\n"}, "..a\r\nb\r\n...c\r\n"},
      {{"x\r\n", ".", "\r\n"}, "x\r\n..\r\n"},
      {{"a.b\r\n.", ".x\r\n"}, "a.b\r\n...x\r\n"},
      {{"a\n.b\n"}, "a\n..b\n"},
      {{"no line end."}, "no line end."},
  };
  for (const Case& k : cases) {
    std::string out;
    // The start of the text counts as the start of a line, so ".a" becomes "..a". Each case needs
    // its own fresh flag.
    bool bol = true;
    for (auto& p : k.pieces) smtpc_dot_stuff(p.data(), p.size(), &bol, &out);
    EXPECT_EQ(out, k.out);
  }
}

// With 15 seconds extra the limits are 15 + 90 = 105 for the greeting, 15 + 60 = 75 for a reply
// and 15 + 120 = 135 for the end of data. The old setting is put back because g_cfg is shared with
// the other tests; the checks are EXPECTs, so a failing one does not skip that.
TEST(SmtpTimeouts, FromTheIoTimeout) {
  uint8_t saved = g_cfg.io_timeout_extra;
  g_cfg.io_timeout_extra = 15;
  EXPECT_EQ(smtpc_greeting_timeout(), 105);
  EXPECT_EQ(smtpc_reply_timeout(), 75);
  EXPECT_EQ(smtpc_end_data_timeout(), 135);
  g_cfg.io_timeout_extra = saved;
}

// ---- commands and their traces ----

struct PairFixture : ::testing::Test {
  // A test sets an entry to -1 when that descriptor is already closed, so that TearDown() does not
  // close the number again.
  int fds[2] = {-1, -1};
  void SetUp() override {
    cap_clear();
    g_cfg.log_mask = 0;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Non-blocking ends let peer_read() stop at an empty queue instead of hanging when the client
    // has sent nothing.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
  }
  void TearDown() override {
    for (int& f : fds)
      if (f >= 0) ::close(f);
    g_cfg.log_mask = 0;
  }
  // Collects until recv() returns zero or an error, so an empty string means that nothing was
  // sent.
  std::string peer_read() {
    std::string s;
    char b[4096];
    ssize_t n;
    while ((n = ::recv(fds[1], b, sizeof b, 0)) > 0) s.append(b, static_cast<size_t>(n));
    return s;
  }
};

using SmtpSendCmd = PairFixture;

// The CR LF is added by the call and must appear on the wire, but not in the trace line.
TEST_F(SmtpSendCmd, SentWithCrLfAndTraced) {
  ASSERT_EQ(smtpc_send_cmd(&fds[0], capture_log, "MAIL FROM:<%s@%s>", "a", "b.test"), 0);
  EXPECT_EQ(peer_read(), "MAIL FROM:<a@b.test>\r\n");
  auto t = cap_traces("S ");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0], "S MAIL FROM:<a@b.test>");
}

// The check applies to the finished line, so a break brought in by an argument is caught too.
// Otherwise the first sample would put a second RCPT TO on the wire as a command of its own.
TEST_F(SmtpSendCmd, LineBreaksAndNulRefusedUnsent) {
  const char* bad[] = {"x@y>\r\nRCPT TO:<victim@z", "a\nb", "a\rb"};
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_EQ(smtpc_send_cmd(&fds[0], capture_log, "RCPT TO:<%s>", b), SMTP_ERR_CMD);
    EXPECT_GE(fds[0], 0) << "refusing a line keeps the connection";
  }
  // %c with 0 puts a NUL into the middle of the line, where a check based on string length would
  // see just "X".
  EXPECT_EQ(smtpc_send_cmd(&fds[0], capture_log, "X%cY", 0), SMTP_ERR_CMD);
  // The argument alone fills SMTP_CMD_SIZE, so with "HELO " in front the line cannot fit. It must
  // be refused whole, not sent cut short.
  std::string longarg(SMTP_CMD_SIZE, 'a');
  EXPECT_EQ(smtpc_send_cmd(&fds[0], capture_log, "HELO %s", longarg.c_str()), SMTP_ERR_CMD);
  EXPECT_EQ(smtpc_send_secret(&fds[0], capture_log, "abc\r\nQUIT"), SMTP_ERR_CMD);
  // Every refusal above has to happen before the first byte is written, so the peer sees nothing,
  // not even part of a line.
  EXPECT_EQ(peer_read(), "");
  EXPECT_TRUE(cap_has_msg(763));
}

// smtpc_send_secret() masks the whole line, and PASS keeps its keyword but hides the argument. A
// user name stays readable until LOG_MASK_HIDE_LOGIN is set. The peer must get the real text in
// each case.
TEST_F(SmtpSendCmd, SecretsMaskedInTraceOnly) {
  ASSERT_EQ(smtpc_send_secret(&fds[0], capture_log, "c2VjcmV0"), 0);
  ASSERT_EQ(smtpc_send_cmd(&fds[0], capture_log, "PASS %s", "hunter2"), 0);
  ASSERT_EQ(smtpc_send_cmd(&fds[0], capture_log, "USER %s", "fido"), 0);
  EXPECT_EQ(peer_read(), "c2VjcmV0\r\nPASS hunter2\r\nUSER fido\r\n");
  auto t = cap_traces("S ");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].find("c2VjcmV0"), std::string::npos);
  EXPECT_NE(t[0].find('x'), std::string::npos);
  EXPECT_EQ(t[1].find("hunter2"), std::string::npos);
  EXPECT_EQ(t[1].rfind("S PASS ", 0), 0u);
  EXPECT_EQ(t[2], "S USER fido");

  cap_clear();
  g_cfg.log_mask = LOG_MASK_HIDE_LOGIN;
  ASSERT_EQ(smtpc_send_cmd(&fds[0], capture_log, "USER %s", "fido"), 0);
  t = cap_traces("S ");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].find("fido"), std::string::npos);
}

TEST_F(SmtpSendCmd, FailedSendClosesSocket) {
  ::close(fds[1]);
  // Already closed by hand to break the connection, so TearDown() must leave it alone.
  fds[1] = -1;
  // The send takes the socket by address and writes -1 there once it has closed it. Passing a copy
  // leaves fds[0] with the old number, which then has to be cleared separately.
  int s = fds[0];
  EXPECT_EQ(smtpc_send_cmd(&s, capture_log, "NOOP"), SMTP_ERR_NOCONN);
  EXPECT_EQ(s, -1);
  fds[0] = -1;
}

using SmtpReadReply = PairFixture;

// Both replies arrive in one burst. The first call must stop after "250 three" and leave the
// malformed line for the second, so bytes received too early have to survive between calls.
TEST_F(SmtpReadReply, MultiLineAndBadLine) {
  SmtpConn c;
  init_conn(&c);
  c.sock = fds[0];
  // smtpc_open() is not used in this test, so the reply buffer is supplied, and later freed, by
  // hand.
  c.buf = static_cast<char*>(calloc(SMTP_BUF_SIZE, 1));
  const char* in = "250-one\r\n250-two\r\n250 three\r\n2x0 bad\r\n";
  ASSERT_EQ(::send(fds[1], in, strlen(in), 0), static_cast<ssize_t>(strlen(in)));
  EXPECT_EQ(smtpc_read_reply(&c, 5), SMTP_OK);
  EXPECT_EQ(c.reply_code, 250);
  EXPECT_EQ(cap_traces("R ").size(), 3u);
  cap_clear();
  EXPECT_EQ(smtpc_read_reply(&c, 5), SMTP_ERR_CMD);
  EXPECT_EQ(cap_errors(), 0) << "a malformed line is not logged as an error";
  EXPECT_GE(c.sock, 0);
  free(c.buf);
  c.buf = nullptr;
  // The socket is still open, so it goes back to the fixture to be closed.
  fds[0] = c.sock;
}

// The first line is longer than the buffer by more than 100 bytes and has "250 tail" at its end.
// Its beginning counts as a 250 reply, and the rest up to the line end is thrown away. The next
// reply uses 354, so a tail taken for a reply would show as the wrong code.
TEST_F(SmtpReadReply, OverlongLineDropsItsTail) {
  SmtpConn c;
  init_conn(&c);
  c.sock = fds[0];
  c.buf = static_cast<char*>(calloc(SMTP_BUF_SIZE, 1));
  // The tail of an over-long line must not pass for a reply of its own.
  std::string in = "250 " + std::string(SMTP_BUF_SIZE + 100, 'a') + "250 tail\r\n354 next\r\n";
  ASSERT_EQ(::send(fds[1], in.data(), in.size(), 0), static_cast<ssize_t>(in.size()));
  EXPECT_EQ(smtpc_read_reply(&c, 5), SMTP_OK);
  EXPECT_EQ(smtpc_read_reply(&c, 5), SMTP_OK);
  EXPECT_EQ(c.reply_code, 354);
  free(c.buf);
  c.buf = nullptr;
}

TEST_F(SmtpReadReply, SilentPeerTimesOut) {
  SmtpConn c;
  init_conn(&c);
  c.sock = fds[0];
  c.buf = static_cast<char*>(calloc(SMTP_BUF_SIZE, 1));
  auto t0 = std::chrono::steady_clock::now();
  // The limit is one second. The time window shows that the call really waited, with a little
  // tolerance below, and did not hang. On expiry it records -1 as the code and closes the socket
  // itself.
  EXPECT_EQ(smtpc_read_reply(&c, 1), SMTP_ERR_LOST);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(s, 0.9);
  EXPECT_LT(s, 5.0);
  EXPECT_EQ(c.reply_code, -1);
  EXPECT_EQ(c.sock, -1);
  EXPECT_TRUE(cap_has_msg(406));
  EXPECT_EQ(smtpc_read_reply(&c, 1), SMTP_ERR_LOST) << "no socket";
  fds[0] = -1;
  free(c.buf);
  c.buf = nullptr;
}

// The peer sends a continuation line and hangs up. A reply without its last line must not pass as
// success, although the code read so far was 250.
TEST_F(SmtpReadReply, PeerClosedIsLost) {
  SmtpConn c;
  init_conn(&c);
  c.sock = fds[0];
  c.buf = static_cast<char*>(calloc(SMTP_BUF_SIZE, 1));
  ::send(fds[1], "250-half\r\n", 10, 0);
  ::close(fds[1]);
  fds[1] = -1;
  EXPECT_EQ(smtpc_read_reply(&c, 5), SMTP_ERR_LOST);
  EXPECT_EQ(c.sock, -1);
  fds[0] = -1;
  free(c.buf);
  c.buf = nullptr;
}

// The limit has to cover the whole reply. With a limit per line, a peer that keeps sending
// "250-more" would hold the client for ever, as a new line always arrives in time.
TEST_F(SmtpReadReply, EndlessContinuationTimesOut) {
  SmtpConn c;
  init_conn(&c);
  c.sock = fds[0];
  c.buf = static_cast<char*>(calloc(SMTP_BUF_SIZE, 1));
  std::atomic<bool> stop{false};
  int w = fds[1];
  std::thread writer([&] {
    while (!stop) {
      // The socket is non-blocking, so a full queue makes send() fail and the writer pauses for a
      // millisecond. After the client has closed its end sends fail as well, without a signal
      // thanks to MSG_NOSIGNAL, and the loop goes on until `stop`.
      if (::send(w, "250-more\r\n", 10, MSG_NOSIGNAL) < 0) usleep(1000);
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(smtpc_read_reply(&c, 1), SMTP_ERR_LOST);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Must be set before the join, since the writer has no other way out of its loop. The join in
  // turn comes before TearDown() closes the descriptor the writer uses.
  stop = true;
  writer.join();
  EXPECT_LT(s, 5.0);
  EXPECT_EQ(c.sock, -1);
  fds[0] = -1;
  free(c.buf);
  c.buf = nullptr;
}

// ---- whole exchanges with the scripted server ----

struct SmtpSession : ::testing::Test {
  SmtpConn c;
  void SetUp() override {
    cap_clear();
    link_up();
    g_cfg.io_timeout_extra = 0;
    init_conn(&c);
  }
  void TearDown() override { smtpc_close(&c); }
};

// A 500 to EHLO is an expected answer of a plain server: nothing is logged as an error, and HELO
// follows with the same name on the same connection. The capabilities end up as 0, so the reading
// marker does not stay behind.
TEST_F(SmtpSession, EhloRefusedFallsBackToHelo) {
  FakeServer s;
  ASSERT_TRUE(s.start("220 fake", [](const std::string& l) -> std::string {
    if (l.rfind("EHLO", 0) == 0) return "500 what";
    if (l.rfind("HELO", 0) == 0) return "250 hello";
    return "250 ok";
  }));
  EXPECT_EQ(smtpc_open(&c, s.host().c_str(), "me.test", nullptr, nullptr), 0);
  EXPECT_EQ(c.caps, 0);
  EXPECT_EQ(cap_errors(), 0);
  EXPECT_TRUE(s.got_prefix("HELO me.test"));
}

// The refused EHLO is tolerated, but there is nothing to fall back to after HELO. Its 502 is
// mapped without the EHLO leniency: 408 is logged and the socket closed.
TEST_F(SmtpSession, HeloRefusedLogsAndCloses) {
  FakeServer s;
  ASSERT_TRUE(s.start("220 fake", [](const std::string& l) -> std::string {
    if (l.rfind("EHLO", 0) == 0) return "500 what";
    if (l.rfind("HELO", 0) == 0) return "502 no";
    return "250 ok";
  }));
  EXPECT_EQ(smtpc_open(&c, s.host().c_str(), "me.test", nullptr, nullptr), SMTP_ERR_CMD);
  EXPECT_TRUE(cap_has_msg(408));
  EXPECT_EQ(c.sock, -1);
}

TEST_F(SmtpSession, AuthOnLastEhloLineEnablesLogin) {
  FakeServer s;
  std::string user64, pass64;
  // 0 waits for the user name, 1 for the password, 2 means logged in. Base64 text has no space,
  // which is how the handler tells the user name line from commands with arguments.
  int step = 0;
  ASSERT_TRUE(s.start("220 fake", [&](const std::string& l) -> std::string {
    if (l.rfind("EHLO", 0) == 0) return "250-fake.test\r\n250-SIZE 100\r\n250 AUTH LOGIN";
    if (l == "AUTH LOGIN") return "334 VXNlcm5hbWU6";
    if (step == 0 && !l.empty() && l.find(' ') == std::string::npos) {
      step = 1;
      user64 = l;
      return "334 UGFzc3dvcmQ6";
    }
    if (step == 1) {
      step = 2;
      pass64 = l;
      return "235 ok";
    }
    return plain_server({})(l);
  }));
  EXPECT_EQ(smtpc_open(&c, s.host().c_str(), "me.test", "fido", "secret"), 0);
  // An exact comparison, so it also proves that the SMTP_CAPS_READING marker was removed after the
  // EHLO reply.
  EXPECT_EQ(c.caps, SMTP_CAP_LOGIN);
  EXPECT_EQ(user64, "Zmlkbw==");
  EXPECT_EQ(pass64, "c2VjcmV0");
  // The password line never shows in the trace, whatever the log mask.
  for (auto& t : cap_traces("S ")) EXPECT_EQ(t.find("c2VjcmV0"), std::string::npos) << t;
}

// LOGIN is listed first, yet CRAM-MD5 must be chosen, so the choice follows the client's
// preference and not the server's order.
TEST_F(SmtpSession, CramPreferredOverLogin) {
  FakeServer s;
  const char* challenge = "<12345.678@fake.test>";
  char ch64[128];
  codec_b64_encode(challenge, strlen(challenge), ch64, sizeof ch64);
  std::string resp;
  ASSERT_TRUE(s.start("220 fake", [&](const std::string& l) -> std::string {
    if (l.rfind("EHLO", 0) == 0) return "250-fake.test\r\n250-AUTH LOGIN CRAM-MD5\r\n250 8BITMIME";
    if (l == "AUTH CRAM-MD5") return std::string("334 ") + ch64;
    if (l.rfind("AUTH", 0) == 0) return "504 no";
    // The first line that is neither EHLO nor AUTH is the answer to the challenge; later commands
    // go to the ordinary handler.
    if (resp.empty()) {
      resp = l;
      return "235 ok";
    }
    return plain_server({})(l);
  }));
  EXPECT_EQ(smtpc_open(&c, s.host().c_str(), "me.test", "fido", "secret"), 0);
  EXPECT_EQ(c.caps, SMTP_CAP_LOGIN | SMTP_CAP_CRAM | SMTP_CAP_8BITMIME);
  char hex[33];
  // Builds the expected answer separately, over the raw challenge and with 6 as the length of
  // "secret". The 33 bytes of `hex` hold 32 digits and the closing NUL.
  hmac_md5_hex(challenge, strlen(challenge), "secret", 6, hex);
  std::string want = std::string("fido ") + hex;
  char want64[128];
  codec_b64_encode(want.data(), want.size(), want64, sizeof want64);
  EXPECT_EQ(resp, want64);
  EXPECT_FALSE(s.got_prefix("AUTH LOGIN"));
  for (auto& t : cap_traces("S ")) EXPECT_EQ(t.find(want64), std::string::npos) << t;
}

// Both methods are offered, but once CRAM-MD5 is refused the password must not go out in the
// weaker form. The open reports SMTP_ERR_LOST, which sets it apart from a wrong password.
TEST_F(SmtpSession, CramRefusedDoesNotTryLogin) {
  FakeServer s;
  ASSERT_TRUE(s.start("220 fake", [&](const std::string& l) -> std::string {
    if (l.rfind("EHLO", 0) == 0) return "250-fake.test\r\n250 AUTH LOGIN CRAM-MD5";
    if (l.rfind("AUTH", 0) == 0) return "504 not now";
    return plain_server({})(l);
  }));
  EXPECT_EQ(smtpc_open(&c, s.host().c_str(), "me.test", "fido", "secret"), SMTP_ERR_LOST);
  EXPECT_FALSE(s.got_prefix("AUTH LOGIN"));
}

TEST_F(SmtpSession, WrongPasswordIsAuthRefusal) {
  FakeServer s;
  ASSERT_TRUE(s.start("220 fake", [&](const std::string& l) -> std::string {
    if (l.rfind("EHLO", 0) == 0) return "250-fake.test\r\n250 AUTH CRAM-MD5";
    if (l == "AUTH CRAM-MD5") return "334 PDEyMzQ+";
    // With the challenge sent, a line without a space can only be the response, except for the two
    // bare commands named here.
    if (l.find(' ') == std::string::npos && l != "RSET" && l != "QUIT") return "535 no";
    return plain_server({})(l);
  }));
  // SMTP_ERR_AUTH lets the caller tell bad credentials from a lost connection.
  EXPECT_EQ(smtpc_open(&c, s.host().c_str(), "me.test", "fido", "wrong"), SMTP_ERR_AUTH);
  EXPECT_TRUE(cap_has_msg(141));
}

// A 421 instead of a greeting logs both the code's own message 407 and 415 for the failed open.
TEST_F(SmtpSession, GreetingRefusedIsReported) {
  FakeServer s;
  ASSERT_TRUE(s.start("421 busy", plain_server({})));
  EXPECT_EQ(smtpc_open(&c, s.host().c_str(), "me.test", nullptr, nullptr), SMTP_ERR_LOST);
  EXPECT_TRUE(cap_has_msg(407));
  EXPECT_TRUE(cap_has_msg(415));
  // A failed connection stays failed until it is closed.
  EXPECT_EQ(smtpc_open(&c, s.host().c_str(), "me.test", nullptr, nullptr), SMTP_ERR_LOST);
}

TEST_F(SmtpSession, NothingListeningFailsConnect) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel choose a free port at bind(), and getsockname() then tells which one it
  // was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t al = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al);
  std::string host = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  ::close(fd);  // bound but never listening: the port refuses
  EXPECT_EQ(smtpc_open(&c, host.c_str(), "me.test", nullptr, nullptr), SMTP_ERR_NOCONN);
  EXPECT_TRUE(cap_has_msg(414));
}

// Inside the envelope a 501 refers to the address. The call stops before DATA, keeps the
// connection for another mail and clears SMTP_FL_ENVELOPE on the error path too; left set, it
// would change how later codes are mapped.
TEST_F(SmtpSession, EnvelopeRcpt501IsAddressRefusal) {
  FakeServer s;
  ASSERT_TRUE(s.start("220 fake", [&](const std::string& l) -> std::string {
    if (l.rfind("RCPT", 0) == 0) return "501 bad address";
    return plain_server({})(l);
  }));
  ASSERT_EQ(smtpc_open(&c, s.host().c_str(), "me.test", nullptr, nullptr), 0);
  EXPECT_EQ(smtpc_envelope(&c, "fido", "me.test", "bad@x.test", nullptr), SMTP_ERR_ADDR);
  EXPECT_TRUE(cap_has_msg(409));
  EXPECT_GE(c.sock, 0);
  EXPECT_FALSE(s.got_prefix("DATA"));
  EXPECT_EQ(c.flags & SMTP_FL_ENVELOPE, 0);
}

TEST_F(SmtpSession, EnvelopeOrderAndData) {
  FakeServer s;
  ASSERT_TRUE(s.start("220 fake", plain_server({"8BITMIME"})));
  ASSERT_EQ(smtpc_open(&c, s.host().c_str(), "me.test", nullptr, nullptr), 0);
  // The list of further recipients ends with nullptr; passing nullptr for the list itself means
  // there are none.
  const char* cc[] = {"cc1@x.test", "cc2@x.test", nullptr};
  ASSERT_EQ(smtpc_envelope(&c, "fido", "me.test", "to@x.test", cc), 0);
  std::string text = "Subject: t\r\n\r\n";
  bool bol = true;
  std::string stuffed;
  // Covers a dot at the very start, a line that already has two, a line of a single dot, which
  // would end the mail early if sent as it is, and a last line without a line end.
  const char* raw = ".leading dot\r\nplain\r\n..two\r\n.\r\nlast";
  smtpc_dot_stuff(raw, strlen(raw), &bol, &stuffed);
  text += stuffed;
  ASSERT_EQ(smtpc_send_data(&c, text.data(), text.size()), 0);
  ASSERT_EQ(smtpc_end_data(&c), 0);
  // A second mail ends with a line end: no empty line is added.
  ASSERT_EQ(smtpc_envelope(&c, "fido", "me.test", "to@x.test", nullptr), 0);
  std::string text2 = "Subject: u\r\n\r\nbody\r\n";
  ASSERT_EQ(smtpc_send_data(&c, text2.data(), text2.size()), 0);
  ASSERT_EQ(smtpc_end_data(&c), 0);
  smtpc_close(&c);
  // Each envelope starts with RSET, which clears what an earlier mail may have left, and the close
  // sends one more before QUIT. The final dots are missing here because the server does not record
  // text lines as commands.
  std::vector<std::string> want = {"EHLO me.test",       "RSET", "MAIL FROM:<fido@me.test>",
                                   "RCPT TO:<to@x.test>", "RCPT TO:<cc1@x.test>",
                                   "RCPT TO:<cc2@x.test>", "DATA", "RSET",
                                   "MAIL FROM:<fido@me.test>", "RCPT TO:<to@x.test>", "DATA",
                                   "RSET", "QUIT"};
  // The server thread ends once the client has quit.
  for (int i = 0; i < 100 && s.got().size() < want.size(); ++i) usleep(20000);
  EXPECT_EQ(s.got(), want);
  // `data` holds the last mail only. The body already ended in CR LF, so an extra line end would
  // show up as an empty line.
  EXPECT_EQ(s.data, "Subject: u\n\nbody\n");
}

TEST_F(SmtpSession, UnendedTextGetsItsLineEnd) {
  FakeServer s;
  ASSERT_TRUE(s.start("220 fake", plain_server({})));
  ASSERT_EQ(smtpc_open(&c, s.host().c_str(), "me.test", nullptr, nullptr), 0);
  ASSERT_EQ(smtpc_envelope(&c, "fido", "me.test", "to@x.test", nullptr), 0);
  // The text goes out as given: smtpc_send_data() does not double dots, so the caller has to run
  // smtpc_dot_stuff() first.
  std::string text = "Subject: t\r\n\r\n..dot\r\nno end";
  ASSERT_EQ(smtpc_send_data(&c, text.data(), text.size()), 0);
  ASSERT_EQ(smtpc_end_data(&c), 0);
  smtpc_close(&c);
  for (int i = 0; i < 100 && !s.got_prefix("QUIT"); ++i) usleep(20000);
  // The missing line end is supplied by smtpc_end_data(). Without it the final dot would join the
  // last line as "no end." and the server would wait for more text.
  EXPECT_EQ(s.data, "Subject: t\n\n..dot\nno end\n");
}

TEST_F(SmtpSession, LineBreakInAddressRefused) {
  FakeServer s;
  ASSERT_TRUE(s.start("220 fake", plain_server({})));
  ASSERT_EQ(smtpc_open(&c, s.host().c_str(), "me.test", nullptr, nullptr), 0);
  // The unsendable recipient is refused as a command error and the connection remains usable, so
  // the next call can fail for its own reason in MAIL FROM.
  EXPECT_EQ(smtpc_envelope(&c, "fido", "me.test", "a@b>\r\nRCPT TO:<evil@x.test", nullptr), SMTP_ERR_CMD);
  EXPECT_EQ(smtpc_envelope(&c, "fi\ndo", "me.test", "a@b", nullptr), SMTP_ERR_LOST)
      << "MAIL FROM that cannot be sent ends the envelope";
  EXPECT_FALSE(s.got_prefix("RCPT TO:<evil"));
  // Looks for the injected name anywhere in a line, not only at the start as got_prefix() does.
  for (auto& l : s.got()) EXPECT_EQ(l.find("evil"), std::string::npos) << l;
}

TEST_F(SmtpSession, ReuseSameHostAnyCaseSendsNothing) {
  FakeServer s;
  ASSERT_TRUE(s.start("220 fake", plain_server({})));
  ASSERT_EQ(smtpc_open(&c, s.host("localhost").c_str(), "me.test", nullptr, nullptr), 0);
  // Taken after the open is complete, so the commands of the login are already counted.
  size_t n = s.got().size();
  int sock = c.sock;
  EXPECT_EQ(smtpc_open(&c, s.host("LocalHost").c_str(), "me.test", nullptr, nullptr), 0);
  // Commands are recorded by another thread, so a stray one gets 100 ms to arrive before the count
  // is compared.
  usleep(100000);
  EXPECT_EQ(s.got().size(), n);
  EXPECT_EQ(c.sock, sock);
  EXPECT_EQ(s.connections, 1);
}

TEST_F(SmtpSession, OtherUserGetsItsOwnConnection) {
  FakeServer s;
  std::vector<std::string> users;
  ASSERT_TRUE(s.start("220 fake", [&](const std::string& l) -> std::string {
    if (l.rfind("EHLO", 0) == 0) return "250-fake.test\r\n250 AUTH LOGIN";
    if (l == "AUTH LOGIN") return "334 VXNlcm5hbWU6";
    // Lines without a space are credentials. They alternate, so an odd count after adding means a
    // user name was just sent and the password is asked for, and an even count completes the
    // login.
    if (l.find(' ') == std::string::npos && l != "RSET" && l != "QUIT" && l != "DATA") {
      users.push_back(l);
      return users.size() % 2 == 1 ? "334 UGFzc3dvcmQ6" : "235 ok";
    }
    return plain_server({})(l);
  }));
  ASSERT_EQ(smtpc_open(&c, s.host().c_str(), "me.test", "alice", "pw1"), 0);
  // The same host and user again must reuse the login: one connection, no new credentials.
  ASSERT_EQ(smtpc_open(&c, s.host().c_str(), "me.test", "alice", "pw1"), 0);
  EXPECT_EQ(s.connections, 1);
  ASSERT_EQ(smtpc_open(&c, s.host().c_str(), "me.test", "bob", "pw2"), 0);
  EXPECT_EQ(s.connections, 2);
  EXPECT_TRUE(cap_has_msg(416));
  // Two logins of two lines each. More entries would mean the repeated open for alice had logged
  // in again, and fewer that bob was sent over her connection.
  ASSERT_EQ(users.size(), 4u);
  EXPECT_EQ(users[0], "YWxpY2U=");
  EXPECT_EQ(users[2], "Ym9i");
}

// The server ends the session in the middle of an envelope. The socket is closed at once, and the
// calls that follow report SMTP_ERR_LOST instead of using the dead descriptor.
TEST_F(SmtpSession, QuitClosedByServer421) {
  FakeServer s;
  ASSERT_TRUE(s.start("220 fake", [&](const std::string& l) -> std::string {
    if (l.rfind("MAIL", 0) == 0) return "421 shutting down";
    return plain_server({})(l);
  }));
  ASSERT_EQ(smtpc_open(&c, s.host().c_str(), "me.test", nullptr, nullptr), 0);
  EXPECT_EQ(smtpc_envelope(&c, "fido", "me.test", "to@x.test", nullptr), SMTP_ERR_LOST);
  EXPECT_EQ(c.sock, -1);
  EXPECT_TRUE(cap_has_msg(407));
  EXPECT_EQ(smtpc_send_data(&c, "x", 1), SMTP_ERR_LOST);
  EXPECT_EQ(smtpc_end_data(&c), SMTP_ERR_LOST);
  EXPECT_EQ(smtpc_rset(&c), SMTP_ERR_LOST);
}

// The refusal comes after the whole text was sent. It is reported as temporary and the connection
// stays open, so the mail need not be given up as undeliverable.
TEST_F(SmtpSession, TemporaryRefusalOfData) {
  FakeServer s;
  ASSERT_TRUE(s.start("220 fake", [&](const std::string& l) -> std::string {
    if (l == ".") return "452 full";
    return plain_server({})(l);
  }));
  ASSERT_EQ(smtpc_open(&c, s.host().c_str(), "me.test", nullptr, nullptr), 0);
  ASSERT_EQ(smtpc_envelope(&c, "fido", "me.test", "to@x.test", nullptr), 0);
  ASSERT_EQ(smtpc_send_data(&c, "a\r\n", 3), 0);
  EXPECT_EQ(smtpc_end_data(&c), SMTP_ERR_TEMP);
  EXPECT_TRUE(cap_has_msg(410));
  EXPECT_GE(c.sock, 0);
}

// A plain socket that accepts and never says a word: the greeting time-out
// (io_timeout_extra + 90 seconds, 90 at the least) ends the open.
TEST(SmtpSilentServer, GreetingTimesOut) {
  cap_clear();
  link_up();
  g_cfg.io_timeout_extra = 0;
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t al = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &al);
  ASSERT_EQ(::listen(lfd, 1), 0);  // the kernel accepts; nobody answers
  std::string host = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  SmtpConn c;
  init_conn(&c);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(smtpc_open(&c, host.c_str(), "me.test", nullptr, nullptr), SMTP_ERR_LOST);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The lower bound leaves a second for timer tolerance; the upper one shows that the open ends
  // after a single wait and does not start another. This test really takes about 90 seconds.
  EXPECT_GE(s, 89.0);
  EXPECT_LT(s, 100.0);
  EXPECT_EQ(c.reply_code, -1);
  EXPECT_TRUE(cap_has_msg(406));
  EXPECT_TRUE(cap_has_msg(415));
  smtpc_close(&c);
  ::close(lfd);
}

// ---- real mail through exim ----

const char* exim_binary() {
  for (const char* p : {"/usr/sbin/exim4", "/usr/sbin/exim"})
    if (access(p, X_OK) == 0) return p;
  return nullptr;
}

// A file that cannot be opened yields an empty string, so a log not written yet simply contains no
// match.
std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs a private exim per test, with its own port, configuration, spool and Maildir in a scratch
// directory, so mails and log lines of one test cannot be counted in another.
struct SmtpExim : ::testing::Test {
  ScratchDir dir{"kovsmtp"};
  uint16_t port = 0;
  pid_t pid = 0;
  std::string host;
  SmtpConn c;

  void SetUp() override {
    const char* exim = exim_binary();
    if (exim == nullptr) GTEST_SKIP() << "exim4 is not installed (package exim4-daemon-light)";
    uid_t uid;
    gid_t gid;
    // Handing directories to another account and delivering as that account need root, so without
    // it the test is skipped.
    if (geteuid() != 0 || !ensure_test_account(&uid, &gid)) GTEST_SKIP() << "needs root and the test account";
    ASSERT_TRUE(dir.ok());
    cap_clear();
    link_up();
    g_cfg.io_timeout_extra = 0;
    init_conn(&c);

    port = kovtest::free_port();
    ASSERT_NE(port, 0);
    host = "127.0.0.1:" + std::to_string(port);

    const std::string& t = dir.path;
    // The deliveries run as the test account, which must reach the Maildir.
    ASSERT_EQ(chmod(t.c_str(), 0755), 0);
    for (const char* sub : {"spool", "log", "Maildir", "Relay"}) mkdir((t + "/" + sub).c_str(), 0755);
    ASSERT_EQ(chown((t + "/Maildir").c_str(), uid, gid), 0);
    ASSERT_EQ(chown((t + "/Relay").c_str(), uid, gid), 0);
    std::ofstream conf(t + "/exim.conf");
    // Exim takes the first ACL entry that matches, so "refuse" must be denied before the local
    // domains are accepted. CRAM-MD5 knows fido and fido2 and fails for other names; LOGIN knows
    // fido alone. server_set_id puts the user into the main log as "A=cram:fido", which the tests
    // read to see who logged in.
    conf << kovtest::exim_conf_head(port, t)
         << "auth_advertise_hosts = *\n"
         << "acl_smtp_rcpt = acl_rcpt\n"
            "begin acl\n"
            "acl_rcpt:\n"
            "  deny    local_parts = refuse\n"
            "          message = refused by test\n"
            "  accept  domains = +local_domains\n"
            "  accept  authenticated = *\n"
            "  deny    message = relay not permitted\n"
            "begin routers\n"
            "local:\n"
            "  driver = accept\n"
            "  domains = +local_domains\n"
            "  transport = maildir\n"
            "begin transports\n"
            "maildir:\n"
            "  driver = appendfile\n"
            "  directory = " << t << "/Maildir\n"
            "  maildir_format\n"
            "  user = kovtest\n"
            "begin authenticators\n"
            "cram:\n"
            "  driver = cram_md5\n"
            "  public_name = CRAM-MD5\n"
            "  server_secret = ${if eq{$auth1}{fido}{secret}{${if eq{$auth1}{fido2}{secret2}fail}}}\n"
            "  server_set_id = $auth1\n"
            "login:\n"
            "  driver = plaintext\n"
            "  public_name = LOGIN\n"
            "  server_prompts = Username:: : Password::\n"
            "  server_condition = ${if and {{eq{$auth1}{fido}}{eq{$auth2}{secret}}}}\n"
            "  server_set_id = $auth1\n";
    // Writes out the buffered text before exim starts and reads the file.
    conf.close();
    std::string why;
    pid = kovtest::exim_start(exim, t, port, &why);
    ASSERT_GT(pid, 0) << why;
  }

  // gtest calls this even when SetUp() skipped or failed part way, possibly with pid still 0 and
  // the connection never opened.
  void TearDown() override {
    smtpc_close(&c);
    kovtest::stop_daemon(pid);
  }

  std::string mainlog() { return read_all(dir.path + "/log/mainlog"); }

  // The delivered files of the Maildir, waiting up to 20 s for n of them.
  std::vector<std::string> delivered(size_t n) {
    std::vector<std::string> f;
    // 400 rounds of 50 ms make the 20 seconds. When they run out the files found so far are
    // returned, so callers must check the count themselves.
    for (int i = 0; i < 400; ++i) {
      f = dir_paths(dir.path + "/Maildir/new");
      if (f.size() >= n) break;
      usleep(50000);
    }
    return f;
  }

  // Sends one mail through the open connection: raw text with LF line ends,
  // dot-stuffed and sent in small pieces with CR LF.
  int send_mail(const char* local, const char* to, const std::string& raw) {
    int r = smtpc_envelope(&c, local, "kov.test", to, nullptr);
    if (r != 0) return r;
    std::string crlf;
    // Puts a CR before every LF, so `raw` must not contain CR LF already, or it would become CR CR
    // LF.
    for (char ch : raw) {
      if (ch == '\n') crlf += '\r';
      crlf += ch;
    }
    bool bol = true;
    // Seven bytes at a time cut through lines and CR LF pairs. `bol` is therefore kept outside the
    // loop, while `piece` is new each round because smtpc_dot_stuff() appends to it.
    for (size_t i = 0; i < crlf.size(); i += 7) {
      std::string piece;
      smtpc_dot_stuff(crlf.data() + i, std::min<size_t>(7, crlf.size() - i), &bol, &piece);
      r = smtpc_send_data(&c, piece.data(), piece.size());
      if (r != 0) return r;
    }
    return smtpc_end_data(&c);
  }
};

// The body gathers what transport tends to damage: lines with one dot, two dots and a dot alone,
// an empty line and one holding a single space. The tag goes into subject and Message-ID to keep
// the mails apart.
std::string test_mail(const char* from, const char* tag) {
  return std::string("From: ") + from + "@kov.test\nTo: fido@kov.test\nSubject: " + tag +
         "\nMessage-ID: <" + tag + "@kov.test>\nDate: Mon, 21 Dec 2026 10:00:00 +0000\n\n"
         "first line\n.a line with one leading dot\n..two dots\n.\n\n \nend . of text\n";
}

TEST_F(SmtpExim, MailArrivesByteExactWithCram) {
  ASSERT_EQ(smtpc_open(&c, host.c_str(), "node.kov.test", "fido", "secret"), 0) << mainlog();
  EXPECT_EQ(c.caps & (SMTP_CAP_LOGIN | SMTP_CAP_CRAM), SMTP_CAP_LOGIN | SMTP_CAP_CRAM);
  std::string raw = test_mail("fido", "exact");
  ASSERT_EQ(send_mail("fido", "fido@kov.test", raw), 0);
  smtpc_close(&c);
  auto files = delivered(1);
  ASSERT_EQ(files.size(), 1u) << mainlog();
  std::string got = read_all(files[0]);
  // Guards the subtraction below, which would wrap around if the file were shorter than the mail.
  ASSERT_GE(got.size(), raw.size());
  // Exim puts header lines of its own in front, so only the end of the file has to match the mail
  // byte for byte.
  EXPECT_EQ(got.substr(got.size() - raw.size()), raw);
  // The space after the name keeps "fido" from also matching "fido2".
  EXPECT_NE(mainlog().find("A=cram:fido "), std::string::npos) << mainlog();
  EXPECT_EQ(mainlog().find("A=login"), std::string::npos);
}

TEST_F(SmtpExim, WrongPasswordRefused) {
  EXPECT_EQ(smtpc_open(&c, host.c_str(), "node.kov.test", "fido", "wrong"), SMTP_ERR_AUTH);
  EXPECT_EQ(c.reply_code, 535);
  EXPECT_TRUE(cap_has_msg(141));
  // The refused login is not kept: a second open for the same host and
  // user logs in again (and is refused again), it never goes on without.
  EXPECT_EQ(c.sock, -1);
  EXPECT_EQ(smtpc_open(&c, host.c_str(), "node.kov.test", "fido", "wrong"), SMTP_ERR_AUTH);
  EXPECT_EQ(c.reply_code, 535);
  size_t refused = 0;
  // Each match moves the search one character on, so every failed login in the log is counted
  // once.
  for (size_t at = mainlog().find("authenticator failed"); at != std::string::npos;
       at = mainlog().find("authenticator failed", at + 1))
    ++refused;
  EXPECT_EQ(refused, 2u) << mainlog();
}

// An open whose connection fails leaves nothing behind: the next open of
// the same object, to a server that answers, works.
TEST_F(SmtpExim, FailedConnectLeavesTheObjectUsable) {
  uint16_t dead = kovtest::free_port();
  std::string nowhere = "127.0.0.1:" + std::to_string(dead);
  EXPECT_NE(smtpc_open(&c, nowhere.c_str(), "node.kov.test", "fido", "secret"), SMTP_OK);
  // No host may remain stored after the failure, or a later open could take the object for one
  // already connected there.
  EXPECT_EQ(c.host, nullptr);
  ASSERT_EQ(smtpc_open(&c, host.c_str(), "node.kov.test", "fido", "secret"), SMTP_OK) << mainlog();
  EXPECT_EQ(send_mail("fido", "fido@kov.test", test_mail("fido", "after")), 0);
  EXPECT_EQ(delivered(1).size(), 1u);
}

TEST_F(SmtpExim, RefusedRecipientIsAddressRefusal) {
  ASSERT_EQ(smtpc_open(&c, host.c_str(), "node.kov.test", "fido", "secret"), 0);
  // The 550 comes from the ACL entry for the local part "refuse", although the domain itself is
  // accepted.
  EXPECT_EQ(smtpc_envelope(&c, "fido", "kov.test", "refuse@kov.test", nullptr), SMTP_ERR_ADDR);
  EXPECT_EQ(c.reply_code, 550);
  EXPECT_TRUE(cap_has_msg(409));
  // The connection goes on: the next envelope starts with RSET.
  EXPECT_EQ(send_mail("fido", "fido@kov.test", test_mail("fido", "after")), 0);
  EXPECT_EQ(delivered(1).size(), 1u);
}

// Goes from fido to fido2 and back on one connection object. Each switch has to log in anew, or a
// mail would be sent under the other account's name.
TEST_F(SmtpExim, TwoAccountsNeverShareALogin) {
  ASSERT_EQ(smtpc_open(&c, host.c_str(), "node.kov.test", "fido", "secret"), 0);
  ASSERT_EQ(send_mail("fido", "fido@kov.test", test_mail("fido", "one")), 0);
  ASSERT_EQ(smtpc_open(&c, host.c_str(), "node.kov.test", "fido2", "secret2"), 0);
  ASSERT_EQ(send_mail("fido2", "fido@kov.test", test_mail("fido2", "two")), 0);
  ASSERT_EQ(smtpc_open(&c, host.c_str(), "node.kov.test", "fido", "secret"), 0);
  ASSERT_EQ(send_mail("fido", "fido@kov.test", test_mail("fido", "three")), 0);
  smtpc_close(&c);
  ASSERT_EQ(delivered(3).size(), 3u) << mainlog();
  // The log is read after all three deliveries, so every arrival line is already in it.
  std::istringstream log(mainlog());
  std::string line;
  int arrivals = 0;
  while (std::getline(log, line)) {
    // Arrivals over SMTP (bounces would come from the local host).
    if (line.find(" <= ") == std::string::npos || line.find(" H=") == std::string::npos) continue;
    ++arrivals;
    // The "@" after the name keeps the two senders apart, so the order of these checks does not
    // matter. A sender that is neither of them fails the test outright.
    if (line.find("<= fido2@kov.test") != std::string::npos)
      EXPECT_NE(line.find("A=cram:fido2 "), std::string::npos) << line;
    else if (line.find("<= fido@kov.test") != std::string::npos)
      EXPECT_NE(line.find("A=cram:fido "), std::string::npos) << line;
    else
      ADD_FAILURE() << line;
  }
  // Without this count the loop would also pass if no line had matched at all.
  EXPECT_EQ(arrivals, 3);
}

}  // namespace
