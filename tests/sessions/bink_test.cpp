// Calls, polls and the listener, driven by stand-in session bodies through
// g_bink_answer_session / g_bink_call_session, on 127.0.0.1 with free ports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
#include "core/net.h"
#include "core/rec.h"
#include "core/sock.h"
#include "core/stats.h"
#include "core/sys_state.h"
#include "core/task.h"
#include "fido/q_add.h"
#include "fido/q_sess.h"
#include "fido/q_store.h"
#include "sessions/bink.h"
#include "tests/support/peers.h"
#include "tests/support/node_table.h"
#include "tests/support/scratch.h"

namespace {

using Clock = std::chrono::steady_clock;

// Polls cond every millisecond until it holds or ms pass.
template <typename F>
bool wait_for(F cond, int ms) {
  // The deadline is taken from the steady clock, so a change of the system time can neither
  // shorten nor stretch the wait.
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    // The wait ends at the first true result and cond isn't called again. A condition with a side
    // effect, such as the waitpid in wait_binkd_exit, depends on that.
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and ms = 0 becomes a single check.
  return cond();
}

using kovtest::free_port;

// A blocking client connection to 127.0.0.1:port from 127.0.0.<from>.
int client_connect(uint16_t port, int from = 1) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(0x7f000000u | uint32_t(from));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Five seconds is the limit for each blocking recv, so a test whose session never answers fails
  // instead of hanging.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The bind has to come before connect, since it fixes the source address the other side will
  // see.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    // Callers treat any negative result as "no connection"; some tests expect exactly that to show
    // that a port is closed.
    return -1;
  }
  return fd;
}

// A plain listener for the calling side's tests.
int plain_listener(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 in the bind lets the kernel choose a free port. getsockname then overwrites the same
  // structure with the real address, from which the port is returned. The descriptor belongs to
  // the caller.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// ---------------------------------------------------------------- hosts

TEST(BinkHosts, HostTextIsCutWithinItsField) {
  BinkLink link{};
  std::memset(link.host, 'a', sizeof link.host);  // no NUL in the field
  char out[61];
  bink_link_hosts(link, out);
  // With no terminator in the field, a plain string copy would run on into whatever follows it.
  // The result must stop at 59 characters plus NUL, inside the 61 bytes of out.
  EXPECT_EQ(std::strlen(out), 59u);
  std::snprintf(link.host, sizeof link.host, "%s", "bink.example.net, 10.0.0.1:24555");
  bink_link_hosts(link, out);
  EXPECT_STREQ(out, "bink.example.net, 10.0.0.1:24555");
}

TEST(BinkHosts, DefaultPortAndPortPerEntry) {
  EXPECT_EQ(BINK_DEFAULT_PORT, 24554);
  uint16_t port = 0;
  int lfd = plain_listener(&port);
  ASSERT_GE(lfd, 0);
  uint16_t dead = free_port();  // nothing listens there
  // The wanted results are 0 for a connection, 3 when there were entries but none answered, and 2
  // when the text holds no entry at all, be it empty or just commas and blanks. In the third case
  // the first entry is refused and the second one connects, so the result is 0.
  struct Case {
    std::string hosts;
    uint16_t default_port;
    int want;
  } cases[] = {
      {"127.0.0.1", port, 0},                                                       // the default port
      {"127.0.0.1:" + std::to_string(port), dead, 0},                               // its own port wins
      {"127.0.0.1:" + std::to_string(dead) + ", 127.0.0.1:" + std::to_string(port), dead, 0},  // walks on
      {"127.0.0.1", dead, 3},                                                       // none answered
      {"", port, 2},
      {" ,  , ", port, 2},
  };
  for (const Case& c : cases) {
    BinkLink link{};
    std::snprintf(link.host, sizeof link.host, "%s", c.hosts.c_str());
    int fd = -1;
    EXPECT_EQ(bink_connect(&fd, nullptr, link, c.default_port), c.want) << c.hosts;
    if (c.want == 0) {
      EXPECT_GE(fd, 0);
      // The kernel completes the connection in the backlog, so bink_connect can return before
      // anyone accepts and one thread can play both sides. Accepting here also shows that the live
      // port was reached, and empties the backlog for the next case.
      int peer = ::accept(lfd, nullptr, nullptr);
      EXPECT_GE(peer, 0) << c.hosts;
      if (peer >= 0) ::close(peer);
    } else {
      // A failed attempt must leave the caller's descriptor at -1, so that no stale number is used
      // or closed later.
      EXPECT_EQ(fd, -1);
    }
    sock_close(&fd);
  }
  ::close(lfd);
}

// ---------------------------------------------------------------- calls

struct CallSeen {
  // What stub_call was given, cleared by SetUp for each test. The password is copied as text; node
  // and link are kept as pointers because the tests compare identity, not contents.
  int calls = 0;
  std::string password;
  NodeRecord* node = nullptr;
  const BinkLink* link = nullptr;
  uint8_t writer = 0;
};
CallSeen g_seen;

// Stands in for the calling session: notes its arguments, closes the connected socket and reports
// 0. It reads writer_byte during the call, so a test can tell that the history record was filled
// in before the session began.
int stub_call(void*, int socket, const BinkLink* link, const char* password, NodeRecord* node, QueueNode*,
              HistoryRecord* h) {
  ++g_seen.calls;
  g_seen.password = password;
  g_seen.node = node;
  g_seen.link = link;
  g_seen.writer = h->writer_byte;
  sock_close(&socket);
  return 0;
}

// Gives each test a node table with one binkp node at index 0, whose fetch and send links both
// lead to a local listener that accepts and hangs up. The configuration and the session hook are
// globals, so they are saved in SetUp and put back in TearDown.
class BinkCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    saved_cfg = g_cfg;
    g_seen = CallSeen{};
    saved_fn = g_bink_call_session;
    g_bink_call_session = stub_call;
    // The listener comes first because its port, chosen by the kernel, is written into the link's
    // host text below.
    lfd = plain_listener(&port);
    ASSERT_GE(lfd, 0);
    name = static_cast<char*>(std::calloc(1, NODE_NAME_SIZE));
    std::snprintf(name, NODE_NAME_SIZE, "%s", "peer");
    node.name = name;
    aka = FtnAddr{0, 2, 5020, 200, 0};
    node.akas = &aka;
    node.aka_count = 1;
    // The byte holds a link kind twice, unshifted and moved up by NODE_LINK_FETCH_SHIFT for
    // fetching. Polls look at the shifted half, as PollWithoutSecretsCallsWithDash shows by
    // changing it.
    node.link_kinds = uint8_t(LINK_BINKP | (LINK_BINKP << NODE_LINK_FETCH_SHIFT));
    std::snprintf(link.host, sizeof link.host, "127.0.0.1:%u", port);
    node.fetch_link = &link;
    node.send_link = &link;
    // The configuration now points into this fixture, so it must not be used after TearDown has
    // restored the saved copy.
    g_cfg.nodes = &node;
    g_cfg.node_count = 1;
    // An arbitrary number that ConnectedCallRunsTheSession expects to find again as the record's
    // writer_byte.
    g_cfg.task_number = 7;
    std::snprintf(g_cfg.history_out_file, sizeof g_cfg.history_out_file, "%s", dir.file("out.his").c_str());
    g_link_up = 1;
    // Takes connections off the backlog until accept fails, which happens when TearDown shuts the
    // listening socket down.
    accepter = std::thread([this] {
      for (;;) {
        int c = ::accept(lfd, nullptr, nullptr);
        if (c < 0) return;
        ::close(c);
      }
    });
  }
  void TearDown() override {
    ::shutdown(lfd, SHUT_RDWR);
    // The order matters: the shutdown wakes the blocked accept, the join waits for the thread to
    // leave, and only then is the descriptor closed. Closing it earlier could let its number be
    // reused while the thread still passes it to accept.
    if (accepter.joinable()) accepter.join();
    ::close(lfd);
    g_bink_call_session = saved_fn;
    std::free(name);
    g_cfg = saved_cfg;
  }
  ScratchDir dir{"kovbinkc"};
  GeneralConfig saved_cfg;
  BinkCallFn saved_fn = nullptr;
  int lfd = -1;
  uint16_t port = 0;
  std::thread accepter;
  char* name = nullptr;
  FtnAddr aka{};
  NodeRecord node{};
  BinkLink link{};
};

// A missing node, missing secrets, a null password and an empty one all have to give "-", the text
// for a call without a password.
TEST_F(BinkCallTest, PasswordFromSecretsElseDash) {
  EXPECT_STREQ(bink_call_password(nullptr), "-");
  EXPECT_STREQ(bink_call_password(&node), "-");  // no secrets record
  NodeSecrets s{};
  node.secrets = &s;
  EXPECT_STREQ(bink_call_password(&node), "-");  // no session password
  char empty[] = "";
  s.session_password = empty;
  EXPECT_STREQ(bink_call_password(&node), "-");
  char pw[] = "Secret9";
  s.session_password = pw;
  EXPECT_STREQ(bink_call_password(&node), "Secret9");
  // The secrets live on this test's stack, so the node lets go of them before they disappear.
  node.secrets = nullptr;
}

TEST_F(BinkCallTest, ConnectedCallRunsTheSession) {
  EXPECT_EQ(bink_call(nullptr, &link, "pw", &node, nullptr), BINK_CALL_DONE);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.password, "pw");
  EXPECT_EQ(g_seen.node, &node);
  // This is g_cfg.task_number from SetUp, carried into the record before the session ran.
  EXPECT_EQ(g_seen.writer, 7);
  EXPECT_TRUE(node.state & NODE_QUEUE_DONE);
  // The record holds the node's address, so it is written.
  std::error_code ec;
  // The header takes as much room as one record, so a file with n records is (n + 1) *
  // HISTORY_RECORD_SIZE bytes long.
  EXPECT_EQ(std::filesystem::file_size(dir.file("out.his"), ec), 2 * HISTORY_RECORD_SIZE);
}

TEST_F(BinkCallTest, UnreachableHostRunsNoSession) {
  BinkLink dead{};
  std::snprintf(dead.host, sizeof dead.host, "127.0.0.1:%u", free_port());
  EXPECT_EQ(bink_call(nullptr, &dead, "-", &node, nullptr), BINK_CALL_UNREACHABLE);
  EXPECT_EQ(g_seen.calls, 0);
  // Without a connection not even a history file with a bare header may be created.
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.his")));
}

TEST_F(BinkCallTest, PollCallsWithinHoursOnly) {
  NodeSecrets s{};
  char pw[] = "Secret9";
  s.session_password = pw;
  node.secrets = &s;
  // An empty map calls at any time.
  bink_poll_node(0, nullptr, 0);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.password, "Secret9");
  EXPECT_EQ(g_seen.link, &link);

  // A map without the current quarter hour finishes the task without a call.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // Starts from a map with every quarter hour open, since a map of zeros would count as empty and
  // permit calls at any time.
  std::memset(link.hours, 0xFF, sizeof link.hours);
  int h = tm.tm_hour, q = tm.tm_min / 15;
  // Each byte covers two hours, the even hour in the low four bits and the odd one in the high
  // four, one bit per quarter. At 13:37, h = 13 and q = 2, so bit 1 * 4 + 2 = 6 of byte 6 is
  // cleared.
  link.hours[h / 2] = uint8_t(link.hours[h / 2] & ~(1u << ((h % 2) * 4 + q)));
  // The quarter hour may have turned meanwhile: close its neighbour too.
  int h2 = (tm.tm_min >= 45) ? (h + 1) % 24 : h, q2 = (q + 1) % 4;
  // At 13:50 the next quarter belongs to the next hour: h2 = 14 and q2 = 0, so bit 0 of byte 7 is
  // cleared. At 23:50 the hour wraps to 0 and the bit is in byte 0.
  link.hours[h2 / 2] = uint8_t(link.hours[h2 / 2] & ~(1u << ((h2 % 2) * 4 + q2)));
  bink_poll_node(0, nullptr, 0);
  // The count is still the one from the first poll.
  EXPECT_EQ(g_seen.calls, 1);
  node.secrets = nullptr;
}

TEST_F(BinkCallTest, PollWithoutSecretsCallsWithDash) {
  bink_poll_node(0, nullptr, 0);
  EXPECT_EQ(g_seen.password, "-");
  // A node index outside the table, or a node that is not a binkp node,
  // only finishes the task.
  bink_poll_node(5, nullptr, 0);
  // Puts a kind other than binkp into the fetch half, which is the half a poll goes by.
  node.link_kinds = uint8_t(LINK_FTP << NODE_LINK_FETCH_SHIFT);
  bink_poll_node(0, nullptr, 0);
  EXPECT_EQ(g_seen.calls, 1);
}

TEST_F(BinkCallTest, SendWithoutSelectableQueueMakesNoCall) {
  QueueNode q{};
  q.node = &node;
  // An entry that is already finished and taken leaves nothing to select, so no connection is
  // tried. The null queue below must end the same way.
  q.flags = QN_NODE_TABLE | QN_FINISHED | QN_TAKEN;
  bink_send_queue(&q, nullptr, 0);
  EXPECT_EQ(g_seen.calls, 0);
  bink_send_queue(nullptr, nullptr, 0);
  EXPECT_EQ(g_seen.calls, 0);
}

TEST_F(BinkCallTest, SendOutsideHoursClearsSelection) {
  QueueNode q{};
  q.node = &node;
  q.flags = QN_NODE_TABLE;
  // Set by hand, as if the node had already been picked for sending, so that the test can see the
  // flag being dropped again.
  node.flags = NODE_SELECTED_SEND;
  for (auto& b : link.hours) b = 0x00;
  link.hours[0] = 0x01;  // 00:00-00:15 only
  // Byte 11 covers 22:00 to 24:00, and bit 7 is the last quarter of its odd hour, 23:45 to 24:00.
  link.hours[11] = 0x80;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // The skipped times reach a minute beyond the open quarters. Otherwise the clock could move from
  // 23:44 into 23:45 after it was read here, and the call would rightly be made.
  if ((tm.tm_hour == 0 && tm.tm_min < 16) || (tm.tm_hour == 23 && tm.tm_min >= 44)) GTEST_SKIP() << "too close to midnight";
  bink_send_queue(&q, nullptr, 0);
  EXPECT_EQ(g_seen.calls, 0);
  // The selection has to go even though no call took place, or the node would stay marked for a
  // send that isn't running.
  EXPECT_FALSE(node.flags & NODE_SELECTED_SEND);
}

// ---------------------------------------------------------------- slots

TEST(BinkSlots, TenthCallerGetsNoSlot) {
  std::vector<int> taken;
  for (int i = 0; i < BINK_SLOT_COUNT; ++i) taken.push_back(bink_slot_take());
  // Slots are handed out from the lowest free number up, which is also why slot 4 comes back first
  // after it is freed below.
  for (int i = 0; i < BINK_SLOT_COUNT; ++i) EXPECT_EQ(taken[i], i);
  EXPECT_EQ(bink_slot_take(), BINK_NO_SLOT);
  // Cleared first, so that the 1 expected next can come only from the single bink_slot_free.
  g_bink_slots_changed = 0;
  bink_slot_free(4);
  EXPECT_EQ(g_bink_slots_changed.load(), 1);
  EXPECT_EQ(bink_slot_take(), 4);
  // The slot table is shared by the whole process; slots left taken here would be missing for
  // whatever runs next.
  for (int i = 0; i < BINK_SLOT_COUNT; ++i) bink_slot_free(i);
}

// ---------------------------------------------------------------- listener

// The stand-in answering session: counts itself, answers "hello" when the
// caller sends a line, and holds the connection until the caller closes,
// the test releases it or the global stop comes.
std::atomic<int> g_running{0};
// Grows with each session and isn't lowered when one ends, so it tells how many were ever let in,
// while g_running tells how many are there now.
std::atomic<int> g_started{0};
std::atomic<int> g_release{0};
std::atomic<int> g_max_running{0};

int stub_answer(void*, int socket, const BinkServerConfig* settings, HistoryRecord* h) {
  // fetch_add returns the value before the addition; the 1 makes this session count itself.
  int now = g_running.fetch_add(1) + 1;
  g_started.fetch_add(1);
  int seen = g_max_running.load();
  // Raises the high-water mark without losing another thread's update. A failed exchange reloads
  // seen: with now = 5, a mark that has just become 4 is tried again, and one that has become 6
  // ends the loop.
  while (now > seen && !g_max_running.compare_exchange_weak(seen, now)) {
  }
  h->zone = 2;  // looks like a session that learned an address
  // Passes a value from the settings into the record, where a test can read from the file which
  // settings the session was given.
  h->net = settings->port;
  bool answered = false;
  while (g_release.load() == 0 && g_stop_requested.load() == 0) {
    char buf[64];
    // The read doesn't block, so the loop gets back to its two flags every few milliseconds. No
    // data gives -1 and the loop goes on; 0 means the caller has closed.
    ssize_t r = ::recv(socket, buf, sizeof buf, MSG_DONTWAIT);
    if (r == 0) break;
    if (r > 0 && !answered) {
      sock_send_all(socket, "hello\n", 6);
      answered = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  sock_close_blocking(&socket);
  g_running.fetch_sub(1);
  return 0;
}

// Writes a full-size server.kov that is zero except for the binkp server section, encoded at its
// fixed offset.
void write_server_kov(const std::string& path, uint16_t port, const std::string& history, uint16_t keep) {
  BinkServerConfig c{};
  c.port = port;
  c.frame_size = 4096;
  c.timeout = 60;
  c.history_byte = 0x42;
  std::snprintf(c.history_file, sizeof c.history_file, "%s", history.c_str());
  c.history_keep = keep;
  std::vector<uint8_t> raw(SERVER_KOV_SIZE, 0);
  rec_encode(g_bink_server_config_table, &c, raw.data() + BINK_SERVER_CONFIG_OFFSET);
  // The file is written under another name and then renamed over the old one. A listener reading
  // it meanwhile, as in the test with the second port, sees either the old or the new contents and
  // no half-written file.
  std::string tmp = path + ".tmp";
  // The stream is a temporary that is destroyed at the end of this statement, so the data is
  // flushed and the file closed before the rename.
  std::ofstream(tmp, std::ios::binary).write(reinterpret_cast<const char*>(raw.data()), std::streamsize(raw.size()));
  std::filesystem::rename(tmp, path);
}

// Atomic because the test moves the time on while the listener's thread reads it through
// fake_clock.
std::atomic<time_t> g_fake_now{0};
time_t fake_clock() { return g_fake_now.load(); }

// Runs the real listener thread on a free port, with stub_answer in place of the session and a
// scratch directory as the configuration directory. Listener and sessions are other threads, so
// the tests watch shared counters through wait_for instead of assuming that something has already
// happened.
class BinkListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    saved_dir = g_cfg_dir;
    saved_fn = g_bink_answer_session;
    g_bink_answer_session = stub_answer;
    g_running = 0;
    g_started = 0;
    g_release = 0;
    g_max_running = 0;
    g_stop_requested = 0;
    g_cfg_dir = dir.path;
    std::filesystem::copy_file(KOV_TEST_DAT, dir.file("kov.dat"));
    port = free_port();
    ASSERT_NE(port, 0);
    history = dir.file("in.his");
    write_server_kov(dir.file("server.kov"), port, history, 3);
  }
  void TearDown() override {
    g_release = 1;
    g_bink_srv_stopped = 1;
    EXPECT_TRUE(wait_for([] { return g_bink_srv_running.load() == 0; }, 5000));
    EXPECT_TRUE(wait_for([] { return g_running.load() == 0 && g_bink_srv_active.load() == 0; }, 10000));
    for (int fd : clients) ::close(fd);
    // The hook, the clock and the directory go back only after the waits above, since a listener
    // or session still running could be using them.
    g_bink_answer_session = saved_fn;
    g_bink_clock = saved_clock;
    g_stop_requested = 0;
    g_cfg_dir = saved_dir;
  }
  void start_listener() {
    // The starter counts the thread before it exists and the thread takes itself off when it ends.
    // Tests can therefore recognise the end by the count going back.
    g_server_threads.fetch_add(1);
    ASSERT_EQ(os_thread_start(bink_listener_thread, 0, nullptr), 1);
  }
  bool listening_on(uint16_t p) {
    // Both values are needed: the port says which address is being served, and the cleared flag
    // says that the listener isn't in a stopped state.
    return wait_for([p] { return g_bink_srv_port.load() == p && g_bink_srv_stopped.load() == 0; }, 5000);
  }
  // Opens n connections in small batches, waiting for each batch to be
  // taken by sessions: the backlog is 10. Alternating source addresses,
  // so the flood guard sees changing peers.
  void open_sessions(int n, int expect_running) {
    int base = g_running.load();
    for (int i = 0; i < n; ++i) {
      int fd = client_connect(port, 2 + (i % 2));
      ASSERT_GE(fd, 0) << i;
      clients.push_back(fd);
      // Waits after every eighth connection and after the last one, so at most eight are pending
      // and the backlog has room. With n = 200 from an idle start, i = 7 waits for 8 sessions and
      // i = 199 for 200.
      if (i % 8 == 7 || i == n - 1) {
        int want = std::min(base + i + 1, expect_running);
        ASSERT_TRUE(wait_for([want] { return g_running.load() >= want; }, 10000)) << i;
      }
    }
  }

  ScratchDir dir{"kovbinkl"};
  std::string saved_dir;
  BinkAnswerFn saved_fn = nullptr;
  // Initialised when the fixture is built, before a test body can install fake_clock.
  BinkClock saved_clock = g_bink_clock;
  uint16_t port = 0;
  std::string history;
  // Descriptors that TearDown will close. A test that closes one itself has to take it out of
  // here, or the number would be closed twice, perhaps after being reused.
  std::vector<int> clients;
};

TEST_F(BinkListenerTest, AcceptsAndRunsASession) {
  start_listener();
  ASSERT_TRUE(listening_on(port));
  EXPECT_EQ(g_bink_srv_running.load(), 1);
  int fd = client_connect(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, "hi\n", 3, 0), 3);
  char buf[16] = {};
  ASSERT_EQ(::recv(fd, buf, 6, MSG_WAITALL), 6);
  EXPECT_STREQ(buf, "hello\n");
  ASSERT_TRUE(wait_for([] { return g_bink_srv_active.load() == 1; }, 2000));
  ::close(fd);
  ASSERT_TRUE(wait_for([] { return g_bink_srv_active.load() == 0; }, 5000));
  // One history record behind the header, written with the session's
  // settings (the listener's port went into it through the copy).
  std::error_code ec;
  // The size is polled because the record is written by another thread, which may not be done when
  // the active count drops. Header plus one record make two record sizes.
  ASSERT_TRUE(wait_for([&] { return std::filesystem::file_size(history, ec) == 2 * HISTORY_RECORD_SIZE; }, 2000));
  std::ifstream in(history, std::ios::binary);
  std::vector<uint8_t> raw(2 * HISTORY_RECORD_SIZE);
  in.read(reinterpret_cast<char*>(raw.data()), std::streamsize(raw.size()));
  HistoryRecord r{};
  stats_history_decode(raw.data() + HISTORY_RECORD_SIZE, &r);
  EXPECT_EQ(r.zone, 2);
  EXPECT_EQ(r.net, port);
  EXPECT_EQ(r.writer_byte, 0x42);
}

TEST_F(BinkListenerTest, HoldsTwoHundredSessions) {
  start_listener();
  ASSERT_TRUE(listening_on(port));
  auto t0 = Clock::now();
  open_sessions(200, 200);
  EXPECT_EQ(g_running.load(), 200);
  EXPECT_EQ(g_bink_srv_active.load(), 200);
  // Every one of them is a live session: each answers.
  for (int fd : clients) ASSERT_EQ(::send(fd, "x", 1, 0), 1);
  // All requests are sent before the first answer is read, so the replies come from sessions that
  // are open at the same time.
  for (int fd : clients) {
    char buf[8] = {};
    ASSERT_EQ(::recv(fd, buf, 6, MSG_WAITALL), 6);
  }
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30));
  for (int fd : clients) ::close(fd);
  clients.clear();
  EXPECT_TRUE(wait_for([] { return g_bink_srv_active.load() == 0 && g_running.load() == 0; }, 10000));
}

TEST_F(BinkListenerTest, CallerBeyondTheLimitWaitsUntilOneEnds) {
  start_listener();
  ASSERT_TRUE(listening_on(port));
  open_sessions(BINK_MAX_ANSWERING, BINK_MAX_ANSWERING);
  // connect succeeds although the listener isn't accepting: the kernel finishes the handshake and
  // keeps the connection queued.
  int extra = client_connect(port, 4);  // completes in the backlog
  ASSERT_GE(extra, 0);
  // Absence can't be waited for, so the listener gets 400 ms in which it could wrongly take the
  // extra caller. After that the started count must not have moved.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(g_started.load(), BINK_MAX_ANSWERING);
  EXPECT_EQ(g_bink_srv_active.load(), BINK_MAX_ANSWERING);
  EXPECT_EQ(g_max_running.load(), BINK_MAX_ANSWERING);
  ::close(clients.back());
  clients.pop_back();
  // The freed place goes to the queued caller without a new connection attempt.
  EXPECT_TRUE(wait_for([] { return g_started.load() == BINK_MAX_ANSWERING + 1; }, 5000));
  ASSERT_EQ(::send(extra, "x", 1, 0), 1);
  char buf[8] = {};
  EXPECT_EQ(::recv(extra, buf, 6, MSG_WAITALL), 6);
  // The high-water mark also covers the changeover, where old and new session must not have
  // overlapped beyond the limit.
  EXPECT_LE(g_max_running.load(), BINK_MAX_ANSWERING);
  ::close(extra);
}

TEST_F(BinkListenerTest, FloodingPeerIsDisconnected) {
  start_listener();
  ASSERT_TRUE(listening_on(port));
  // Many connections from one address in a moment: the guard lets the
  // first ones through and closes the rest at once.
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    int fd = client_connect(port, 5);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    ASSERT_TRUE(wait_for([&] { return g_started.load() + refused >= 0; }, 10));
  }
  ASSERT_TRUE(wait_for(
      [&] {
        // Counted afresh on every poll, as a connection that was still undecided last time may
        // have been closed since.
        refused = 0;
        for (int fd : clients) {
          char c;
          // A result of 0 means the listener has closed this connection; one still held gives -1,
          // since nothing was sent to it. MSG_PEEK leaves any data in place.
          if (::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0) ++refused;
        }
        // Each connection ends up either as a started session or as a closed one, so a sum of 40
        // means that none is undecided.
        return g_started.load() + refused == 40;
      },
      5000));
  EXPECT_GE(g_started.load(), 21);
  EXPECT_GT(refused, 0);
}

TEST_F(BinkListenerTest, StopEndsTheListenerNotItsSessions) {
  start_listener();
  ASSERT_TRUE(listening_on(port));
  open_sessions(3, 3);
  g_bink_srv_stopped = 1;
  ASSERT_TRUE(wait_for([] { return g_bink_srv_running.load() == 0; }, 2000));
  // A stopped listener publishes port 0, which keeps listening_on from mistaking the old port for
  // a live one.
  EXPECT_EQ(g_bink_srv_port.load(), 0);
  EXPECT_EQ(g_bink_srv_stopped.load(), 1);
  // Nobody listens any more, but the sessions go on.
  EXPECT_LT(client_connect(port), 0);
  EXPECT_EQ(g_running.load(), 3);
  EXPECT_EQ(g_bink_srv_active.load(), 3);
}

TEST_F(BinkListenerTest, GlobalStopEndsListenerAndSessions) {
  start_listener();
  ASSERT_TRUE(listening_on(port));
  open_sessions(5, 5);
  // Read while the listener is running, so it includes that thread.
  int before = g_server_threads.load();
  g_stop_requested = 1;
  EXPECT_TRUE(wait_for([] { return g_bink_srv_running.load() == 0 && g_bink_srv_stopped.load() == 1; }, 2000));
  EXPECT_TRUE(wait_for([] { return g_bink_srv_active.load() == 0 && g_running.load() == 0; }, 5000));
  // Five sessions ended as well, yet the count falls by just one: sessions aren't part of
  // g_server_threads.
  EXPECT_EQ(g_server_threads.load(), before - 1);
}

TEST_F(BinkListenerTest, SecondStartRebindsOnlyForANewPort) {
  start_listener();
  ASSERT_TRUE(listening_on(port));
  open_sessions(2, 2);
  // Unchanged port: the running listener keeps its socket; a waiting
  // caller in its backlog is still served afterwards.
  start_listener();
  ASSERT_TRUE(wait_for([] { return g_bink_srv_reload.load() == 0; }, 2000));
  EXPECT_EQ(g_bink_srv_port.load(), port);
  // Two sessions are already running, so this waits for the third and shows that the kept socket
  // still accepts.
  open_sessions(1, 3);

  uint16_t port2 = free_port();
  write_server_kov(dir.file("server.kov"), port2, history, 3);
  start_listener();
  ASSERT_TRUE(listening_on(port2));
  EXPECT_EQ(g_running.load(), 3);  // running sessions are untouched
  int fd = client_connect(port2);
  ASSERT_GE(fd, 0);
  clients.push_back(fd);
  // Three sessions from the old port plus this one on the new port make four.
  EXPECT_TRUE(wait_for([] { return g_running.load() == 4; }, 3000));
  EXPECT_LT(client_connect(port), 0);
}

TEST_F(BinkListenerTest, NoSettingsNoListener) {
  std::filesystem::remove(dir.file("server.kov"));
  // Taken before start_listener adds its thread, so a return to this value means that the thread
  // has ended and counted itself off.
  int before = g_server_threads.load();
  start_listener();
  EXPECT_TRUE(wait_for([&] { return g_server_threads.load() == before; }, 3000));
  EXPECT_EQ(g_bink_srv_stopped.load(), 1);
  EXPECT_EQ(g_bink_srv_running.load(), 0);
}

TEST_F(BinkListenerTest, HistoryTrimmedAtMidnight) {
  // Five records behind the header; three are to be kept.
  for (int i = 0; i < 5; ++i) {
    HistoryRecord r{};
    stats_history_make(&r, 0x42, nullptr);
    r.zone = 1;
    // The index in the node field tells the records apart after trimming.
    r.node = uint16_t(i);
    stats_history_append(history.c_str(), &r);
  }
  std::error_code ec;
  ASSERT_EQ(std::filesystem::file_size(history, ec), 6 * HISTORY_RECORD_SIZE);
  std::time_t now = std::time(nullptr);
  // The time is set before the clock is installed, and the clock before the listener starts, so
  // the listener's first reading is already the controlled time.
  g_fake_now = now;
  g_bink_clock = fake_clock;
  start_listener();
  ASSERT_TRUE(listening_on(port));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(std::filesystem::file_size(history, ec), 6 * HISTORY_RECORD_SIZE);  // not yet
  g_fake_now = now + 86400 + 3600;  // past the next midnight, whatever the day's length
  // The header and the three kept records make four record sizes; SetUp wrote the limit of 3 into
  // server.kov.
  ASSERT_TRUE(wait_for([&] { return std::filesystem::file_size(history, ec) == 4 * HISTORY_RECORD_SIZE; }, 3000));
  std::ifstream in(history, std::ios::binary);
  std::vector<uint8_t> raw(4 * HISTORY_RECORD_SIZE);
  in.read(reinterpret_cast<char*>(raw.data()), std::streamsize(raw.size()));
  HistoryRecord first{};
  stats_history_decode(raw.data() + HISTORY_RECORD_SIZE, &first);
  // Of the records 0 to 4, the kept ones are 2, 3 and 4, still oldest first, so 2 follows the
  // header.
  EXPECT_EQ(first.node, 2);  // the newest three
}

}  // namespace

// ---------------------------------------------------------------- binkd

namespace {

bool have_binkd() { return access("/usr/sbin/binkd", X_OK) == 0; }

// A file that can't be opened gives an empty string, so a missing log or mail file shows up as a
// failed comparison.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void spit(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// binkd as 2:5020/200 on its own port; we are 2:5020/100 on ours.
struct BinkdSetup {
  // The members below are initialised in the order they are declared, and T takes its path from
  // dir, so dir has to stay first.
  ScratchDir dir{"kovbinke"};
  std::string T = dir.path;
  uint16_t binkd_port = free_port();
  uint16_t our_port = free_port();
  pid_t pid = -1;
  // Copied by the initialiser, so before the constructor body replaces g_cfg.
  GeneralConfig saved = g_cfg;
  std::string saved_dir = g_cfg_dir;
  TestNodeTable* nodes = nullptr;
  NodeSecrets secrets{};
  FtnAddr own{};
  BinkLink* link = nullptr;
  NodeRecord* peer = nullptr;
  // Must match the password in the node line of binkd.conf. It is an array because secrets keeps a
  // pointer to it.
  char password[16] = "Secret9";

  BinkdSetup() {
    // mkdir makes one level at a time, so parents are listed before their subdirectories.
    for (const char* d : {"b", "b/out", "b/in", "b/inu", "b/tmp", "our", "our/in", "our/sec", "our/q", "our/w"})
      mkdir(dir.file(d).c_str(), 0755);
    std::string conf = "domain fidonet " + T + "/b/out 2\naddress 2:5020/200@fidonet\nsysname \"peer\"\n"
                       "sysop \"peer\"\nlocation \"Loopback\"\nnodeinfo 115200,TCP,BINKP\niport " +
                       std::to_string(binkd_port) + "\ninbound " + T + "/b/in\ninbound-nonsecure " + T +
                       "/b/inu\ntemp-inbound " + T + "/b/tmp\nlog " + T + "/b/binkd.log\nloglevel 7\nconlog 0\n" +
                       "pid-file " + T + "/b/binkd.pid\nnode 2:5020/100@fidonet -md 127.0.0.1:" +
                       std::to_string(our_port) + " Secret9 -\n";
    spit(dir.file("b/binkd.conf"), conf);
    // binkd's mail for us (net 5020 = 0x139c, node 100 = 0x0064).
    spit(T + "/for_us.txt", "from binkd");
    spit(T + "/b/out/139c0064.flo", T + "/for_us.txt\n");

    // Starts from an empty configuration, so that nothing set by another test reaches the real
    // session.
    g_cfg = GeneralConfig{};
    snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s/our/q/", T.c_str());
    snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s/our/q/", T.c_str());
    snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s/our/w/", T.c_str());
    snprintf(g_cfg.inbound_dir, sizeof g_cfg.inbound_dir, "%s/our/in/", T.c_str());
    snprintf(g_cfg.secure_inbound_dir, sizeof g_cfg.secure_inbound_dir, "%s/our/sec/", T.c_str());
    snprintf(g_cfg.history_out_file, sizeof g_cfg.history_out_file, "%s/our/out.his", T.c_str());
    snprintf(g_cfg.system_name, sizeof g_cfg.system_name, "kov test");
    g_cfg.next_queue_number = 1;
    g_cfg.task_number = 3;
    own = addr_parse("2:5020/100");
    g_cfg.akas = &own;
    g_cfg.aka_count = 1;
    g_cfg_dir = T + "/our";
    std::filesystem::copy_file(KOV_TEST_DAT, T + "/our/kov.dat");
    nodes = new TestNodeTable(4);
    peer = nodes->add("2:5020/200", LINK_BINKP, 1);
    peer->link_kinds = uint8_t(LINK_BINKP | (LINK_BINKP << NODE_LINK_FETCH_SHIFT));
    peer->flags |= NODE_SECURE;
    secrets.session_password = password;
    peer->secrets = &secrets;
    link = static_cast<BinkLink*>(std::calloc(1, sizeof(BinkLink)));
    std::snprintf(link->host, sizeof link->host, "127.0.0.1:%u", binkd_port);
    link->timeout = 20;
    link->frame_size = 4096;
    std::snprintf(link->domain, sizeof link->domain, "fidonet");
    peer->fetch_link = link;
    g_link_up = 1;
  }
  ~BinkdSetup() {
    // binkd goes first so that it makes no more calls, then the queue is shut down while the nodes
    // still exist.
    stop_binkd();
    q_end_run();
    q_shutdown();
    // Detaches what this object owns before the link is freed, so the node isn't left pointing at
    // released memory.
    peer->secrets = nullptr;
    peer->fetch_link = nullptr;
    std::free(link);
    delete nodes;
    g_cfg = saved;
    g_cfg_dir = saved_dir;
  }
  bool start_binkd(const char* mode, const char* call = nullptr) {
    // A true result only says that the fork worked. If binkd then fails to start, this shows
    // later, when wait_listening or the log check fails.
    pid = fork();
    if (pid == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 1);
      dup2(devnull, 2);
      if (call != nullptr)
        execl("/usr/sbin/binkd", "binkd", mode, "-P", call, dir.file("b/binkd.conf").c_str(), (char*)nullptr);
      else
        execl("/usr/sbin/binkd", "binkd", mode, dir.file("b/binkd.conf").c_str(), (char*)nullptr);
      // Reached only if execl failed. _exit ends the child at once, so it doesn't go on running
      // the tests or the parent's exit handlers.
      _exit(127);
    }
    return pid > 0;
  }
  bool wait_listening() {
    return wait_for(
        [this] {
          // A trial connection, closed at once, because binkd opens its port some time after the
          // fork.
          int fd = client_connect(binkd_port);
          if (fd < 0) return false;
          ::close(fd);
          return true;
        },
        5000);
  }
  // Waits for a calling binkd to end by itself; false when it had to be
  // stopped.
  bool wait_binkd_exit(int ms) {
    bool ended = wait_for([this] { return waitpid(pid, nullptr, WNOHANG) == pid; }, ms);
    // waitpid has already collected the process and its number may be reused, so it is forgotten
    // here and stop_binkd won't signal a stranger.
    if (ended) pid = -1;
    return ended;
  }
  void stop_binkd() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // Collects the stopped child so that it doesn't remain as a zombie.
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

}  // namespace

TEST(BinkBinkd, PollFetchesWhatBinkdHolds) {
  if (!have_binkd()) GTEST_SKIP() << "binkd not installed";
  BinkdSetup s;
  ASSERT_TRUE(s.start_binkd("-s"));
  ASSERT_TRUE(s.wait_listening());
  // Returns when the whole call is over, so the log and the received file can be checked right
  // away.
  bink_poll_node(0, nullptr, 0);
  std::string log = slurp(s.dir.file("b/binkd.log"));
  EXPECT_NE(log.find("pwd protected session (MD5)"), std::string::npos) << log;
  EXPECT_EQ(slurp(s.T + "/our/sec/for_us.txt"), "from binkd") << log;
  // One history record of the call behind the header.
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(s.T + "/our/out.his", ec), 2 * HISTORY_RECORD_SIZE);
}

TEST(BinkBinkd, BinkdCallsOurListener) {
  if (!have_binkd()) GTEST_SKIP() << "binkd not installed";
  BinkdSetup s;
  std::string history = s.T + "/our/in.his";
  // The file has to exist before the thread starts, since a listener without settings ends
  // immediately.
  write_server_kov(s.T + "/our/server.kov", s.our_port, history, 100);
  g_stop_requested = 0;
  g_server_threads.fetch_add(1);
  ASSERT_EQ(os_thread_start(bink_listener_thread, 0, nullptr), 1);
  ASSERT_TRUE(wait_for([&] { return g_bink_srv_port.load() == s.our_port; }, 5000));

  ASSERT_TRUE(s.start_binkd("-p", "2:5020/100@fidonet"));
  bool ended = s.wait_binkd_exit(60000);
  // binkd may exit a little before our session has finished, so the results are read only after
  // the active count is back at 0.
  EXPECT_TRUE(wait_for([] { return g_bink_srv_active.load() == 0; }, 10000));
  g_bink_srv_stopped = 1;
  EXPECT_TRUE(wait_for([] { return g_bink_srv_running.load() == 0; }, 5000));
  std::string log = slurp(s.dir.file("b/binkd.log"));
  EXPECT_TRUE(ended) << log;
  EXPECT_NE(log.find("pwd protected session (MD5)"), std::string::npos) << log;
  EXPECT_EQ(slurp(s.T + "/our/sec/for_us.txt"), "from binkd") << log;
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(history, ec), 2 * HISTORY_RECORD_SIZE);
  std::ifstream in(history, std::ios::binary);
  std::vector<uint8_t> raw(2 * HISTORY_RECORD_SIZE);
  in.read(reinterpret_cast<char*>(raw.data()), std::streamsize(raw.size()));
  HistoryRecord r{};
  stats_history_decode(raw.data() + HISTORY_RECORD_SIZE, &r);
  // Zone and node are those of the calling binkd, 2:5020/200, learned during the session.
  EXPECT_EQ(r.zone, 2);
  EXPECT_EQ(r.node, 200);
  EXPECT_EQ(r.writer_byte, 0x42);
}
