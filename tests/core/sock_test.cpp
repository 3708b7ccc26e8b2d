/*
 * Tests the socket layer over real loopback connections, using plain sockets where the layer
 * should not vouch for itself. SockTest sets the global time-out, counted in hundredths of a
 * second, and restores it afterwards. Pair and make_pair supply a connected client and server for
 * the data tests. The SOCKS tests start this same program again with a scenario in its
 * environment: SockChild.Run carries it out in the child, and the parent judges the exit status
 * and the captured output.
 */
#include "core/sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/cfg_general.h"
#include "core/log.h"
#include "tests/support/danted.h"
#include "tests/support/scratch.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A plain listener on 127.0.0.1 with a free port, made without the layer
// under test.
struct PlainListener {
  int fd = -1;
  uint16_t port = 0;
  PlainListener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    // The address asks for port 0, so the kernel picks a free port and getsockname tells which. If
    // a step fails, fd stays -1 and port 0, and the tests check fd before going on.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) != 0) {
      if (fd >= 0) close(fd);
      fd = -1;
      return;
    }
    port = ntohs(a.sin_port);
  }
  ~PlainListener() {
    if (fd >= 0) close(fd);
  }
  // Waits up to 5 s for a connection.
  int accept_one() const {
    pollfd p{fd, POLLIN, 0};
    // Polling first means that a connection that does not come costs 5 s and a -1, where accept
    // alone would hang. The caller must close the socket it gets.
    if (poll(&p, 1, 5000) != 1) return -1;
    return accept(fd, nullptr, nullptr);
  }
};

// A port on 127.0.0.1 where nothing listens (bound once, then released).
uint16_t refusing_port() {
  PlainListener l;
  // The number is copied before the destructor closes the listener. From then on a connect is
  // refused, as long as no other program takes the port.
  return l.port;
}

// Gives the port in host order, or 0 if the socket has no readable address.
uint16_t local_port_of(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) != 0) return 0;
  return ntohs(a.sin_port);
}

// A connected pair over loopback: client made by sock_connect, server by
// sock_accept on a sock_listen socket.
struct Pair {
  int client = -1;
  int server = -1;
  int listener = -1;
  bool ok() const { return client >= 0 && server >= 0; }
  // A test may close one end early. sock_close sets the variable to -1, so the destructor does not
  // close a descriptor number that has been handed out again since.
  ~Pair() {
    sock_close(&client);
    sock_close(&server);
    sock_close(&listener);
  }
};

bool make_pair(Pair* p) {
  p->listener = sock_listen(0);
  if (p->listener < 0) return false;
  char host[40];
  std::snprintf(host, sizeof host, "127.0.0.1:%u", unsigned(local_port_of(p->listener)));
  // The port in the text overrides the 1 given here.
  p->client = sock_connect(host, 1, nullptr);
  if (p->client < 0) return false;
  sockaddr_in peer{};
  // The listener does not block, so sock_accept returns -1 until the connection has arrived. It is
  // tried for up to 5 s; on failure the caller's Pair closes whatever was opened.
  for (int i = 0; i < 500 && p->server < 0; ++i) {
    p->server = sock_accept(p->listener, &peer, nullptr);
    if (p->server < 0) usleep(10 * 1000);
  }
  return p->ok();
}

bool send_raw(int fd, const std::string& s) {
  // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. A partial send
  // counts as a failure too.
  return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
}

std::string read_file(const std::string& path) {
  // A file that cannot be opened gives an empty text, so the checks on its content fail rather
  // than this function.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_timeout_ = g_sock_timeout;
    // 500 hundredths are 5 s. Tests that need another limit set it after this.
    g_sock_timeout = 500;
  }
  void TearDown() override { g_sock_timeout = saved_timeout_; }
  uint16_t saved_timeout_ = 0;
};

}  // namespace

// ---- connecting ----

TEST_F(SockTest, SockConnectPortInHostTextWinsAndTextStaysUnchanged) {
  PlainListener srv;
  ASSERT_GE(srv.fd, 0);
  char host[40];
  std::snprintf(host, sizeof host, "127.0.0.1:%u", unsigned(srv.port));
  const std::string before = host;
  sockaddr_in addr{};
  int fd = sock_connect(host, 25, &addr);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(before, host);
  EXPECT_EQ(srv.port, ntohs(addr.sin_port));
  EXPECT_EQ(htonl(INADDR_LOOPBACK), addr.sin_addr.s_addr);
  // When an address is passed, sock_connect may return with the connect still under way; this call
  // waits for its outcome.
  EXPECT_EQ(NET_WAIT_OK, net_wait_connect(&fd, nullptr));
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  int s = srv.accept_one();
  EXPECT_GE(s, 0);
  if (s >= 0) close(s);
  sock_close(&fd);
  EXPECT_EQ(-1, fd);
}

TEST_F(SockTest, SockConnectBlockingFormIsNonBlockingAfterwards) {
  PlainListener srv;
  ASSERT_GE(srv.fd, 0);
  // Without an address to fill in, the call itself waits for the connection.
  int fd = sock_connect("127.0.0.1", srv.port, nullptr);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  sock_close(&fd);
}

TEST_F(SockTest, SockConnectRejectsUnknownNamesAndBadPorts) {
  ScratchDir dir("kovsock");
  ASSERT_TRUE(dir.ok());
  GeneralConfig saved = g_cfg;
  // The log is closed around the change of file name, so this test's messages land in the scratch
  // file, and again before that file is read.
  log_close();
  std::snprintf(g_cfg.log_file, sizeof g_cfg.log_file, "%s", dir.file("main.log").c_str());
  g_cfg.log_mask = 0x7F;
  g_cfg.log_echo = false;
  // Names under .invalid are reserved and do not resolve. The port cases have no digits, a letter,
  // a number above 65535 and a 0; the default ports 25 and 53 must not step in for a port that is
  // written wrongly.
  const char* cases[] = {"no-such-host.invalid", "127.0.0.1:", "127.0.0.1:x25", "127.0.0.1:70000",
                         "127.0.0.1:0", ""};
  for (const char* host : cases) {
    sockaddr_in addr{};
    EXPECT_EQ(-1, sock_connect(host, 25, &addr)) << host;
    EXPECT_EQ(-1, sock_udp_open(host, 53, &addr)) << host;
  }
  log_close();
  std::string log = read_file(dir.file("main.log"));
  EXPECT_NE(std::string::npos, log.find("no-such-host.invalid")) << log;
  g_cfg = saved;
}

TEST_F(SockTest, SockConnectPollReportsARefusedConnect) {
  uint16_t port = refusing_port();
  sockaddr_in addr{};
  int fd = sock_connect("127.0.0.1", port, &addr);
  // The refusal is not known yet, so a descriptor comes back. The wait below reports it and resets
  // the variable to -1.
  ASSERT_GE(fd, 0);
  EXPECT_EQ(NET_WAIT_FAILED, net_wait_connect(&fd, nullptr));
  EXPECT_EQ(-1, fd);
}

TEST_F(SockTest, NetConnectListTakesTheFirstHostThatAnswers) {
  PlainListener srv;
  ASSERT_GE(srv.fd, 0);
  uint16_t dead = refusing_port();
  // The results are 0 for connected, 2 when no entry gave an address to try, and 3 when an address
  // was tried but did not answer. Commas and blanks both separate entries, and empty entries are
  // passed over.
  struct Case {
    std::string list;
    int result;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(dead) + ", 127.0.0.1:" + std::to_string(srv.port), 0},
      {"127.0.0.1:" + std::to_string(dead) + "  127.0.0.1:" + std::to_string(srv.port), 0},
      {"no-such-host.invalid,also-not.invalid", 2},
      {" , ,  ", 2},
      {"", 2},
      {"127.0.0.1:" + std::to_string(dead), 3},
  };
  for (const Case& c : cases) {
    // Any number but -1 would do: it proves that the failing cases really write -1.
    int fd = 12345;
    EXPECT_EQ(c.result, net_connect_list(&fd, nullptr, c.list.c_str(), 1)) << c.list;
    if (c.result == 0) {
      ASSERT_GE(fd, 0);
      int s = srv.accept_one();
      ASSERT_GE(s, 0);
      // The socket handed back is the one the answering host accepted.
      sockaddr_in peer{};
      socklen_t l = sizeof peer;
      getpeername(s, reinterpret_cast<sockaddr*>(&peer), &l);
      // Both ends of one connection agree on the client's port, so equal ports mean the same
      // connection.
      EXPECT_EQ(local_port_of(fd), ntohs(peer.sin_port));
      close(s);
    } else {
      EXPECT_EQ(-1, fd);
    }
    sock_close(&fd);
  }
}

TEST_F(SockTest, SockConnectFromWaitsForABusyLocalPort) {
  PlainListener srv;
  ASSERT_GE(srv.fd, 0);
  // Another socket holds the local port for 2.2 s: the tries after 0.5, 1
  // and 1.5 s fail (3 s in all), the fourth succeeds.
  auto busy = std::make_unique<PlainListener>();
  ASSERT_GE(busy->fd, 0);
  uint16_t lport = busy->port;
  // The unique_ptr lets this thread close the blocking socket at a chosen moment, while the main
  // thread is inside sock_connect_from.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    busy.reset();
  });
  auto t0 = Clock::now();
  sockaddr_in addr{};
  // The addresses and the remote port go in network order, the local port in host order.
  int fd = sock_connect_from(htonl(INADDR_LOOPBACK), htons(srv.port), &addr, lport, htonl(INADDR_LOOPBACK));
  double took = seconds_since(t0);
  release.join();
  ASSERT_GE(fd, 0);
  // The pauses add up: 0.5 + 1 + 1.5 = 3 s. The port is free after 2.2 s, but the next try comes
  // only at 3 s; 2.9 allows for timer slack.
  EXPECT_GE(took, 2.9);
  EXPECT_LT(took, 4.5);
  EXPECT_EQ(srv.port, ntohs(addr.sin_port));
  EXPECT_EQ(NET_WAIT_OK, net_wait_connect(&fd, nullptr));
  EXPECT_EQ(lport, local_port_of(fd));
  sock_close(&fd);
}

// ---- listening ----

TEST_F(SockTest, SockListenGetsTheAskedPortOrFails) {
  uint16_t port = refusing_port();
  int fd = sock_listen(port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(port, local_port_of(fd));
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  // The same port again is in use.
  EXPECT_EQ(-1, sock_listen(port));
  sockaddr_in peer{};
  EXPECT_EQ(-1, sock_accept(fd, &peer, nullptr));  // nothing waiting
  sock_close(&fd);
}

TEST_F(SockTest, SockAcceptGivesPeerAndLocalAddress) {
  int l = sock_listen(0);
  ASSERT_GE(l, 0);
  int c = sock_connect("127.0.0.1", local_port_of(l), nullptr);
  ASSERT_GE(c, 0);
  sockaddr_in peer{}, local{};
  int s = -1;
  for (int i = 0; i < 500 && s < 0; ++i) {
    s = sock_accept(l, &peer, &local);
    if (s < 0) usleep(10 * 1000);
  }
  ASSERT_GE(s, 0);
  EXPECT_EQ(local_port_of(c), ntohs(peer.sin_port));
  EXPECT_EQ(local_port_of(l), ntohs(local.sin_port));
  EXPECT_TRUE(fcntl(s, F_GETFL) & O_NONBLOCK);
  int on = 0;
  socklen_t len = sizeof on;
  // With this option urgent data stays in the normal stream and is read in its place.
  getsockopt(s, SOL_SOCKET, SO_OOBINLINE, &on, &len);
  EXPECT_EQ(1, on);
  sock_close(&s);
  sock_close(&c);
  sock_close(&l);
}

TEST_F(SockTest, SockListenDataAndAcceptOnce) {
  Pair p;
  ASSERT_TRUE(make_pair(&p));
  uint32_t ip = 0;
  uint16_t port = 0;
  // Address and port come back in network order, which is the order sock_connect_from takes, so
  // they are passed on unchanged below.
  int dl = sock_listen_data(p.server, &ip, &port);
  ASSERT_GE(dl, 0);
  EXPECT_EQ(htonl(INADDR_LOOPBACK), ip);
  EXPECT_NE(0, port);
  EXPECT_EQ(ntohs(port), local_port_of(dl));
  sockaddr_in addr{};
  // The two zeros leave the local port and address to the kernel.
  int c = sock_connect_from(ip, port, &addr, 0, 0);
  ASSERT_GE(c, 0);
  int s = -1;
  // Without a peer address asked for, the one-connection listener closes.
  EXPECT_EQ(NET_WAIT_OK, net_accept_wait(&dl, nullptr, &s, nullptr));
  EXPECT_GE(s, 0);
  EXPECT_EQ(-1, dl);
  EXPECT_TRUE(fcntl(s, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(NET_WAIT_OK, net_wait_connect(&c, nullptr));
  sock_close(&s);
  sock_close(&c);
}

TEST_F(SockTest, SockAcceptOnceWithPeerAddressKeepsTheListener) {
  int l = sock_listen(0);
  ASSERT_GE(l, 0);
  int c = sock_connect("127.0.0.1", local_port_of(l), nullptr);
  ASSERT_GE(c, 0);
  sockaddr_in peer{};
  int s = -1;
  // Asking for the peer address is what makes the difference from the test before: l stays open,
  // and the caller has to close it.
  EXPECT_EQ(NET_WAIT_OK, net_accept_wait(&l, &peer, &s, nullptr));
  EXPECT_GE(l, 0);
  EXPECT_EQ(local_port_of(c), ntohs(peer.sin_port));
  sock_close(&s);
  sock_close(&c);
  sock_close(&l);
}

TEST(SockFlood, RefusesBurstsFromOneAddress) {
  // Times are passed in, so nothing has to wait. Each refusal moves the reference point: the last
  // one is at t0 + 6, so t0 + 9 is 3 s later, t0 + 21 is exactly 15 s and still part of the burst,
  // and t0 + 22 is 16 s and starts afresh.
  FloodState st{};
  sockaddr_in a{}, b{};
  a.sin_addr.s_addr = htonl(0x0A000001);
  b.sin_addr.s_addr = htonl(0x0A000002);
  const uint32_t t0 = 1000000;
  // 21 accepted within the first second, the 22nd refused.
  for (int i = 0; i < 21; ++i) EXPECT_EQ(0, net_flood_check_at(&st, &a, t0 + (i > 10 ? 1 : 0))) << i;
  EXPECT_EQ(1, net_flood_check_at(&st, &a, t0 + 2));
  // Every further one within 2 s of the last refusal is refused too.
  EXPECT_EQ(1, net_flood_check_at(&st, &a, t0 + 4));
  EXPECT_EQ(1, net_flood_check_at(&st, &a, t0 + 6));
  // Between 2 and 15 s after the last refusal: accepted, still a burst.
  EXPECT_EQ(0, net_flood_check_at(&st, &a, t0 + 9));
  EXPECT_EQ(0, net_flood_check_at(&st, &a, t0 + 21));
  // After more than 15 s: accepted and counting starts again.
  EXPECT_EQ(0, net_flood_check_at(&st, &a, t0 + 22));
  EXPECT_EQ(1, st.count);
  const uint32_t t1 = t0 + 22;
  // The call that restarted the count was the first, so these 20 bring it to 21 and the next one
  // is refused.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(0, net_flood_check_at(&st, &a, t1)) << i;
  EXPECT_EQ(1, net_flood_check_at(&st, &a, t1));
  // Another address resets the count.
  EXPECT_EQ(0, net_flood_check_at(&st, &b, t1));
  EXPECT_EQ(1, st.count);
  // Accepted although this address was refused a moment ago, because the other address came in
  // between.
  EXPECT_EQ(0, net_flood_check_at(&st, &a, t1));
  EXPECT_EQ(0, net_flood_check(&st, &a));
}

// ---- data ----

TEST_F(SockTest, SockReadLineTakesLinesAndNothingBehindThem) {
  Pair p;
  ASSERT_TRUE(make_pair(&p));
  // Sent in one piece, so later lines and the binary bytes may already be waiting while the first
  // line is read.
  ASSERT_TRUE(send_raw(p.client, "250 OK\r\nNO CR\n\r\nBIN\x01\x02"));
  char line[SOCK_LINE_SIZE];
  EXPECT_EQ(SOCK_LINE_OK, sock_read_line(p.server, line));
  EXPECT_STREQ("250 OK", line);
  EXPECT_EQ(SOCK_LINE_OK, sock_read_line(p.server, line));
  EXPECT_STREQ("NO CR", line);
  EXPECT_EQ(SOCK_LINE_OK, sock_read_line(p.server, line));
  EXPECT_STREQ("", line);
  char rest[5] = {};
  // These bytes can only be here if no line read took more than its own line.
  EXPECT_EQ(5, sock_recv_exact(p.server, rest, 5));
  EXPECT_EQ(0, std::memcmp(rest, "BIN\x01\x02", 5));
  // The peer closes in the middle of a line.
  ASSERT_TRUE(send_raw(p.client, "half"));
  sock_close(&p.client);
  // A line without its LF is reported as a closed connection, not as a line.
  EXPECT_EQ(SOCK_LINE_CLOSED, sock_read_line(p.server, line));
}

TEST_F(SockTest, SockReadLineReportsALongLineAsCut) {
  // A line holds at most 511 characters besides the NUL, and the line end does not count: 511 with
  // CR LF still fits. 600 splits into 511 and 89, 512 into 511 and 1.
  struct Case {
    size_t len;
    const char* end;
    int first;
    size_t first_len;
    size_t second_len;  // SIZE_MAX: no second read
  } cases[] = {
      {600, "\r\n", SOCK_LINE_CUT, 511, 89},
      {511, "\r\n", SOCK_LINE_OK, 511, SIZE_MAX},
      {511, "\n", SOCK_LINE_OK, 511, SIZE_MAX},
      {510, "\r\n", SOCK_LINE_OK, 510, SIZE_MAX},
      {512, "\n", SOCK_LINE_CUT, 511, 1},
      {5000, "\n", SOCK_LINE_CUT, 511, 511},
  };
  for (const Case& c : cases) {
    // A new pair for each case, so text left unread by one cannot run into the next.
    Pair p;
    ASSERT_TRUE(make_pair(&p));
    std::string text;
    // The running alphabet makes a lost or doubled character at the cut visible.
    for (size_t i = 0; i < c.len; ++i) text += char('a' + i % 26);
    ASSERT_TRUE(send_raw(p.client, text + c.end + "NEXT\r\n"));
    char line[SOCK_LINE_SIZE];
    EXPECT_EQ(c.first, sock_read_line(p.server, line)) << c.len;
    EXPECT_EQ(c.first_len, std::strlen(line)) << c.len;
    EXPECT_EQ(text.substr(0, c.first_len), line);
    if (c.second_len != SIZE_MAX) {
      sock_read_line(p.server, line);
      EXPECT_EQ(c.second_len, std::strlen(line)) << c.len;
      EXPECT_EQ(text.substr(c.first_len, c.second_len), line);
      // Two reads take 1022 of the 5000 characters; 3978 are still waiting, so the next read would
      // not give NEXT.
      if (c.len > 1100) continue;
    }
    EXPECT_EQ(SOCK_LINE_OK, sock_read_line(p.server, line)) << c.len;
    EXPECT_STREQ("NEXT", line) << c.len;
  }
}

TEST_F(SockTest, SockReadLineNbCollectsPiecesAndStopsAtRoom) {
  Pair p;
  ASSERT_TRUE(make_pair(&p));
  char buf[16];
  char* cur = buf;
  EXPECT_EQ(SOCK_NB_PENDING, sock_read_line_nb(p.server, &cur, sizeof buf));
  ASSERT_TRUE(send_raw(p.client, "US"));
  for (int i = 0; i < 100 && cur == buf; ++i) {
    // The call moves cur behind the text collected so far, so the caller must shrink the room to
    // match: after "US" it is 16 - 2 = 14, including the place for the NUL.
    EXPECT_EQ(SOCK_NB_PENDING, sock_read_line_nb(p.server, &cur, sizeof buf - size_t(cur - buf)));
    usleep(5000);
  }
  EXPECT_STREQ("US", buf);
  ASSERT_TRUE(send_raw(p.client, "ER x\r\nPASS"));
  int r = SOCK_NB_PENDING;
  for (int i = 0; i < 100 && r == SOCK_NB_PENDING; ++i) {
    r = sock_read_line_nb(p.server, &cur, sizeof buf - size_t(cur - buf));
    if (r == SOCK_NB_PENDING) usleep(5000);
  }
  EXPECT_EQ(SOCK_NB_LINE, r);
  // Collecting stops at the LF; PASS stays in the socket for the next call.
  EXPECT_STREQ("USER x", buf);
  // 20 bytes without LF in a 16-byte buffer: 15 characters and the end.
  cur = buf;
  ASSERT_TRUE(send_raw(p.client, "0123456789abcdefghij"));
  usleep(50 * 1000);
  // PASS is still waiting, so its 4 characters and 11 of the new ones fill the 15 places. The
  // other 9 stay in the socket.
  EXPECT_EQ(SOCK_NB_CUT, sock_read_line_nb(p.server, &cur, sizeof buf));
  EXPECT_EQ(std::string("PASS0123456789a"), buf);
  EXPECT_EQ(buf + 15, cur);
  cur = buf;
  sock_close(&p.client);
  usleep(50 * 1000);
  EXPECT_EQ(SOCK_NB_CLOSED, sock_read_line_nb(p.server, &cur, sizeof buf));
  // Text that came before the close is still delivered together with the closed result.
  EXPECT_STREQ("bcdefghij", buf);
}

TEST_F(SockTest, SendAndReceiveRoundTrip) {
  Pair p;
  ASSERT_TRUE(make_pair(&p));
  EXPECT_EQ(0, sock_printf(p.server, "220 %s ready", "kov.test"));
  char line[SOCK_LINE_SIZE];
  EXPECT_EQ(SOCK_LINE_OK, sock_read_line(p.client, line));
  EXPECT_STREQ("220 kov.test ready", line);
  // A formatted text longer than the buffer is cut, CR LF still follows.
  std::string big(9000, 'x');
  EXPECT_EQ(0, sock_printf(p.server, "%s", big.c_str()));
  std::vector<char> got(8192);
  // The buffer holds 8192 bytes with the line end, so 8190 of the 9000 characters remain.
  EXPECT_EQ(8192, sock_recv_exact(p.client, got.data(), got.size()));
  EXPECT_EQ('\r', got[8190]);
  EXPECT_EQ('\n', got[8191]);
  EXPECT_EQ('x', got[8189]);
  // A large transfer streams through both loops without a time-out
  // although the reader is slower than the writer at first.
  std::vector<char> data(8 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7);
  std::vector<char> in(data.size());
  ssize_t got_n = 0;
  // The reader needs its own thread: the sender may fill the socket buffers long before 8 MiB are
  // through, and then waits for someone to read.
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    got_n = sock_recv_exact(p.client, in.data(), in.size());
  });
  auto t0 = Clock::now();
  EXPECT_EQ(0, sock_send_all(p.server, data.data(), data.size()));
  reader.join();
  // Less than the 5 s time-out, so a pass cannot include a full wait for it.
  EXPECT_LT(seconds_since(t0), 4.0);
  EXPECT_EQ(ssize_t(data.size()), got_n);
  EXPECT_EQ(data, in);
  char b[4];
  // The non-waiting receive returns 0 for "nothing there yet" and -2 for a closed peer. The
  // waiting forms below return 0 for a closed peer, so the results must not be mixed up.
  EXPECT_EQ(0, sock_recv_nb(p.client, b, sizeof b));
  EXPECT_EQ(3, sock_send_nb(p.client, "abc", 3));
  usleep(20 * 1000);
  EXPECT_EQ(3, sock_recv_nb(p.server, b, sizeof b));
  sock_close(&p.client);
  usleep(20 * 1000);
  EXPECT_EQ(-2, sock_recv_nb(p.server, b, sizeof b));
  EXPECT_EQ(0, sock_recv_wait(p.server, b, sizeof b));
  EXPECT_EQ(0, sock_recv_exact(p.server, b, sizeof b));
}

TEST_F(SockTest, ReceivesTimeOutOnASilentPeer) {
  Pair p;
  ASSERT_TRUE(make_pair(&p));
  g_sock_timeout = 30;  // 0.3 s
  char line[SOCK_LINE_SIZE];
  auto t0 = Clock::now();
  EXPECT_EQ(SOCK_LINE_ERROR, sock_read_line(p.server, line));
  double took = seconds_since(t0);
  EXPECT_GE(took, 0.25);
  EXPECT_LT(took, 2.0);
  char b[8];
  t0 = Clock::now();
  EXPECT_LT(sock_recv_wait(p.server, b, sizeof b), 0);
  // Has to be checked before the next call, which may overwrite errno.
  EXPECT_EQ(EAGAIN, errno);
  EXPECT_LT(sock_recv_exact(p.server, b, sizeof b), 0);
  EXPECT_LT(seconds_since(t0), 3.0);
  // A peer that never reads: the send loop gives up after the time-out.
  std::vector<char> big(64 << 20);
  t0 = Clock::now();
  // 64 MiB is more than the socket buffers take, so the send stalls once they are full and the
  // time-out ends it.
  EXPECT_LT(sock_send_all(p.server, big.data(), big.size()), 0);
  EXPECT_LT(seconds_since(t0), 3.0);
}

TEST_F(SockTest, APeerResetDoesNotEndTheProcess) {
  Pair p;
  ASSERT_TRUE(make_pair(&p));
  // Whatever the runner set, the default action of SIGPIPE would end us.
  struct sigaction dfl {}, old {};
  dfl.sa_handler = SIG_DFL;
  // The action belongs to the whole process, so the old one is kept and put back at the end.
  sigaction(SIGPIPE, &dfl, &old);
  linger lg{1, 0};
  // Lingering for 0 seconds makes close drop the connection with a reset instead of an orderly
  // end.
  setsockopt(p.server, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  sock_close(&p.server);  // RST
  usleep(50 * 1000);
  std::vector<char> data(256 << 10, 'r');
  ssize_t r = 0;
  // Sending is repeated until an error shows, at most 20 times. Writing on after a reset is what
  // would raise SIGPIPE.
  for (int i = 0; i < 20 && r == 0; ++i) r = sock_send_all(p.client, data.data(), data.size());
  EXPECT_LT(r, 0);
  EXPECT_LT(sock_printf(p.client, "QUIT"), 0);
  char line[SOCK_LINE_SIZE];
  EXPECT_LT(sock_read_line(p.client, line), 0);
  sigaction(SIGPIPE, &old, nullptr);
}

namespace {

// It has to be a real handler, even if empty: an ignored signal interrupts nothing, and the
// default action of SIGUSR1 ends the process.
void on_signal(int) {}

// Fires a signal without SA_RESTART at a thread until stopped: every
// blocking call in that thread is interrupted again and again.
struct SignalStorm {
  std::atomic<bool> stop{false};
  std::thread th;
  struct sigaction old {};
  explicit SignalStorm(pthread_t target) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    // Installed before the thread starts, so the first signal already finds the handler.
    sigaction(SIGUSR1, &sa, &old);
    th = std::thread([this, target] {
      while (!stop.load()) {
        pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~SignalStorm() {
    stop.store(true);
    // The sender must have stopped before the old action returns; a late signal could otherwise
    // meet the default one and end the program.
    th.join();
    sigaction(SIGUSR1, &old, nullptr);
  }
};

}  // namespace

TEST_F(SockTest, InterruptedCallsAreTriedAgain) {
  Pair p;
  ASSERT_TRUE(make_pair(&p));
  g_sock_timeout = 300;
  std::thread writer([&] {
    // The delay makes sure the read below is already waiting. With a signal about every 2 ms it is
    // interrupted many times before the line arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    send_raw(p.client, "AFTER SIGNALS\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    send_raw(p.client, "12345678");
  });
  {
    SignalStorm storm(pthread_self());
    char line[SOCK_LINE_SIZE];
    EXPECT_EQ(SOCK_LINE_OK, sock_read_line(p.server, line));
    EXPECT_STREQ("AFTER SIGNALS", line);
    char b[8];
    EXPECT_EQ(8, sock_recv_exact(p.server, b, sizeof b));
    // A connect waited for under the storm.
    int l = sock_listen(0);
    ASSERT_GE(l, 0);
    int c = -1;
    std::string host = "127.0.0.1:" + std::to_string(local_port_of(l));
    EXPECT_EQ(0, net_connect_list(&c, nullptr, host.c_str(), 1));
    int s = -1;
    // Called without a peer address, so it also closes l, and only s and c are left to close.
    EXPECT_EQ(NET_WAIT_OK, net_accept_wait(&l, nullptr, &s, nullptr));
    sock_close(&s);
    sock_close(&c);
  }
  writer.join();
}

TEST(SockNames, LookupsOfTheLoopback) {
  uint32_t ip = 0;
  EXPECT_EQ(1, sock_gethostbyname("127.0.0.1", &ip));
  EXPECT_EQ(htonl(INADDR_LOOPBACK), ip);
  EXPECT_EQ(1, sock_gethostbyname("localhost", &ip));
  EXPECT_EQ(0, sock_gethostbyname("no-such-host.invalid", &ip));
  char name[256];
  EXPECT_EQ(0, sock_hostname(name, sizeof name));
  EXPECT_GT(std::strlen(name), 0u);
  char tiny[1];
  // A size of 0 leaves no room even for the NUL, so the call must refuse it.
  EXPECT_EQ(-1, sock_hostname(tiny, 0));
  uint32_t lo = htonl(INADDR_LOOPBACK);
  // The result is a list ended by a null pointer. The caller frees each name and then the list
  // itself.
  char** r = sock_reverse_lookup(&lo);
  ASSERT_NE(nullptr, r);
  EXPECT_GT(std::strlen(r[0]), 0u);
  EXPECT_EQ(nullptr, r[1]);
  std::free(r[0]);
  std::free(r);
  // The expected values are the reversed bytes, as on a little-endian machine.
  EXPECT_EQ(0x3412, sock_htons(0x1234));
  EXPECT_EQ(0x78563412u, sock_htonl(0x12345678u));
}

TEST(SockNames, UdpRoundTrip) {
  int rx = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(rx, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a));
  uint16_t port = local_port_of(rx);
  sockaddr_in to{};
  int tx = sock_udp_open("127.0.0.1", port, &to);
  ASSERT_GE(tx, 0);
  EXPECT_EQ(port, ntohs(to.sin_port));
  EXPECT_EQ(4, sock_sendto(tx, &to, "ping", 4));
  // The waiting receive is thus tried on a socket whose own recvfrom would not wait.
  sock_set_nonblocking(&rx);
  sockaddr_in from{};
  char b[8];
  EXPECT_EQ(4, sock_recvfrom_wait(rx, &from, b, sizeof b));
  // The sender was not bound to a port; the kernel gave it one with the first datagram, so it can
  // be asked for only now.
  EXPECT_EQ(local_port_of(tx), ntohs(from.sin_port));
  EXPECT_EQ(0, sock_close_blocking(&tx));
  EXPECT_EQ(-1, tx);
  // The variable is already -1, and closing again still counts as success.
  EXPECT_EQ(0, sock_close_blocking(&tx));
  sock_close(&rx);
}

// ---- the SOCKS library, in child processes ----
// The library reads its configuration once, before main, so every set-up
// runs in a fresh copy of this test program.

namespace {

// A status of -1 means the child did not start or was stopped after the time limit. 127 means exec
// failed, 128 plus a number means a signal ended it, and other values are its exit code.
struct ChildResult {
  int status = -1;
  std::string out;
};

// Runs this test binary's SockChild.Run with the scenario and extra
// environment; at most 60 s.
ChildResult run_child(const ScratchDir& dir, const std::string& scenario, const std::vector<std::string>& env_add,
                      bool drop_socks_conf) {
  ChildResult res;
  std::string out = dir.file("child-" + scenario + ".out");
  // Everything the child needs is made before the fork.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // Scenario variables inherited from outside are dropped, so the child sees only those this
    // call sets.
    if (std::strncmp(*e, "KOV_SOCK_", 9) == 0) continue;
    if (drop_socks_conf && std::strncmp(*e, "SOCKS_CONF=", 11) == 0) continue;
    // A variable given again replaces the inherited one (getenv takes the
    // first).
    bool replaced = false;
    for (const std::string& a : env_add) {
      size_t eq = a.find('=');
      // Comparing up to and including the '=' keeps a name from matching a longer one that begins
      // the same way.
      if (std::strncmp(*e, a.c_str(), eq + 1) == 0) replaced = true;
    }
    if (!replaced) env.push_back(*e);
  }
  env.push_back("KOV_SOCK_CHILD=" + scenario);
  for (const std::string& e : env_add) env.push_back(e);
  std::vector<char*> envp;
  // The pointers refer into the strings of env, so they are taken only after the last push_back; a
  // later one could move the strings.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char arg0[] = "core_tests";
  char arg1[] = "--gtest_filter=SockChild.Run";
  char* argv[] = {arg0, arg1, nullptr};
  // O_CLOEXEC closes this descriptor at exec. The copies that dup2 makes as 1 and 2 do not inherit
  // the flag and stay open for the child's output.
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return res;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    execve("/proc/self/exe", argv, envp.data());
    // _exit leaves out the exit handlers and the buffered output that the child copied from its
    // parent.
    _exit(127);
  }
  close(fd);
  if (pid < 0) return res;
  for (int i = 0; i < 600; ++i) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      res.out = read_file(out);
      return res;
    }
    usleep(100 * 1000);
  }
  kill(pid, SIGKILL);
  // Collects the killed child, so no zombie is left.
  waitpid(pid, nullptr, 0);
  res.out = read_file(out);
  return res;
}

using kovtest::Danted;
using kovtest::kDanted;

std::string client_conf(const ScratchDir& dir, const std::string& name, uint16_t proxy_port, bool bind_route) {
  std::string path = dir.file(name);
  std::ofstream f(path);
  // The route for binds comes first and goes direct, so listeners bypass the proxy. The second
  // route sends TCP connects to it by SOCKS 5 without a login.
  if (bind_route) f << "route {\n  from: 0.0.0.0/0 to: 0.0.0.0/0 via: direct\n  command: bind\n}\n";
  f << "route {\n  from: 0.0.0.0/0 to: 0.0.0.0/0 via: 127.0.0.1 port = " << proxy_port
    << "\n  protocol: tcp\n  proxyprotocol: socks_v5\n  method: none\n  command: connect\n}\n";
  return path;
}

}  // namespace

// The child side: does nothing unless started by one of the tests below.
TEST(SockChild, Run) {
  const char* scenario = std::getenv("KOV_SOCK_CHILD");
  if (scenario == nullptr) GTEST_SKIP() << "runs only as a child of the SOCKS tests";
  std::string sc = scenario;
  // This test does not use the SockTest fixture, so it sets the time-out itself; the process ends
  // after it.
  g_sock_timeout = 500;
  if (sc == "noconf") {
    // Reaching this line at all means the library did not end the process.
    EXPECT_EQ(1, sock_socks_defaulted());
    // With no configuration to be found, SOCKS_CONF has been pointed at an empty file.
    EXPECT_STREQ("/dev/null", std::getenv("SOCKS_CONF"));
    int l = sock_listen(0);
    EXPECT_GE(l, 0);
    sock_close(&l);
    return;
  }
  if (sc == "connect") {
    // Talk through the proxy to the parent's listener.
    const char* target = std::getenv("KOV_SOCK_TARGET");
    ASSERT_NE(nullptr, target);
    int fd = -1;
    ASSERT_EQ(0, net_connect_list(&fd, nullptr, target, 1));
    EXPECT_EQ(0, sock_printf(fd, "HELLO VIA PROXY"));
    char line[SOCK_LINE_SIZE];
    EXPECT_EQ(SOCK_LINE_OK, sock_read_line(fd, line));
    EXPECT_STREQ("WELCOME", line);
    sock_close(&fd);
    return;
  }
  if (sc == "proxy_down") {
    const char* target = std::getenv("KOV_SOCK_TARGET");
    ASSERT_NE(nullptr, target);
    sockaddr_in addr{};
    int fd = sock_connect(target, 1, &addr);
    // The failure may show in the connect itself or only in the wait. Either way fd must end as
    // -1.
    if (fd >= 0) {
      EXPECT_EQ(NET_WAIT_FAILED, net_wait_connect(&fd, nullptr));
    }
    EXPECT_EQ(-1, fd);
    return;
  }
  if (sc == "listen") {
    uint16_t port = uint16_t(std::atoi(std::getenv("KOV_SOCK_PORT")));
    // Only the presence of the variable counts, not its value.
    bool expect_ok = std::getenv("KOV_SOCK_EXPECT_OK") != nullptr;
    int l = sock_listen(port);
    if (expect_ok) {
      ASSERT_GE(l, 0);
      EXPECT_EQ(port, local_port_of(l));
    } else {
      EXPECT_EQ(-1, l);
    }
    sock_close(&l);
    return;
  }
  // A misspelt scenario fails the child and gives the parent a status other than 0.
  FAIL() << "unknown scenario " << sc;
}

TEST(SockSocks, WithoutAnyConfigurationTheLibraryConnectsDirectly) {
  if (access("/etc/dante.conf", F_OK) == 0) GTEST_SKIP() << "/etc/dante.conf exists";
  ScratchDir dir("kovsock");
  ASSERT_TRUE(dir.ok());
  ChildResult r = run_child(dir, "noconf", {}, true);
  EXPECT_EQ(0, r.status) << r.out;
  // A skipped test also exits with 0, so the output has to show that one test really passed.
  EXPECT_NE(std::string::npos, r.out.find("[  PASSED  ] 1 test")) << r.out;
}

class SockDante : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kDanted, X_OK) != 0) GTEST_SKIP() << "danted is not installed";
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(danted_.start(dir_)) << read_file(danted_.log);
  }
  // Declared before danted_ and therefore destroyed after it: the directory outlives the proxy
  // object that was started in it.
  ScratchDir dir_{"kovsock"};
  Danted danted_;
};

TEST_F(SockDante, ConnectionGoesThroughTheProxy) {
  PlainListener srv;
  ASSERT_GE(srv.fd, 0);
  std::string got;
  // run_child returns only when the child has ended, so the answering side must run beside it.
  std::thread server([&] {
    int s = srv.accept_one();
    if (s < 0) return;
    char b[64] = {};
    ssize_t n = 0;
    pollfd p{s, POLLIN, 0};
    // The line may arrive in pieces; reading goes on until the LF, the end of the stream or 5 s of
    // silence.
    while (got.find('\n') == std::string::npos && poll(&p, 1, 5000) == 1 && (n = recv(s, b, sizeof b, 0)) > 0)
      got.append(b, size_t(n));
    send_raw(s, "WELCOME\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    close(s);
  });
  std::string conf = client_conf(dir_, "client.conf", danted_.port, true);
  std::string target = "127.0.0.1:" + std::to_string(srv.port);
  // The second variable keeps the library from adding direct routes for local networks, which
  // could lead the connection past the proxy.
  ChildResult r = run_child(dir_, "connect",
                            {"SOCKS_CONF=" + conf, "SOCKS_AUTOADD_LANROUTES=no", "KOV_SOCK_TARGET=" + target}, false);
  server.join();
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ("HELLO VIA PROXY\r\n", got);
  // The proxy's log shows the connection to our listener.
  std::string log = read_file(danted_.log);
  EXPECT_NE(std::string::npos, log.find("tcp/connect")) << log;
  // The proxy writes the port after the address with a dot, not a colon.
  EXPECT_NE(std::string::npos, log.find("127.0.0.1." + std::to_string(srv.port))) << log;
}

TEST_F(SockDante, ListenerPortIsVerified) {
  uint16_t port = refusing_port();
  std::string with_bind = client_conf(dir_, "bind.conf", danted_.port, true);
  ChildResult ok = run_child(dir_, "listen",
                             {"SOCKS_CONF=" + with_bind, "SOCKS_AUTOADD_LANROUTES=no",
                              "KOV_SOCK_PORT=" + std::to_string(port), "KOV_SOCK_EXPECT_OK=1"},
                             false);
  EXPECT_EQ(0, ok.status) << ok.out;
  // Without a direct route for binds the library moves the listener: the
  // layer notices and refuses it.
  std::string no_bind = client_conf(dir_, "nobind.conf", danted_.port, false);
  ChildResult moved = run_child(
      dir_, "listen", {"SOCKS_CONF=" + no_bind, "SOCKS_AUTOADD_LANROUTES=no", "KOV_SOCK_PORT=" + std::to_string(port)},
      false);
  // A 0 here means that the child's own expectation held: sock_listen returned -1.
  EXPECT_EQ(0, moved.status) << moved.out;
}

TEST_F(SockDante, ConnectThroughAProxyThatIsDownFails) {
  // The target itself is listening, so a direct connection would succeed. Failure therefore shows
  // that the connect went to the dead proxy and did not fall back.
  PlainListener srv;
  ASSERT_GE(srv.fd, 0);
  std::string conf = client_conf(dir_, "down.conf", refusing_port(), true);
  std::string target = "127.0.0.1:" + std::to_string(srv.port);
  ChildResult r = run_child(dir_, "proxy_down",
                            {"SOCKS_CONF=" + conf, "SOCKS_AUTOADD_LANROUTES=no", "KOV_SOCK_TARGET=" + target}, false);
  EXPECT_EQ(0, r.status) << r.out;
}
