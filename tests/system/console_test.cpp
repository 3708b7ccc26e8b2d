// The full-screen console as a sysop uses it: kovaline resident in a tmux
// pane of 80 x 25, configured with `fullscreen = true`; the screen read
// back with capture-pane, the dialogs opened with the keys of the status
// window, a binkp session with binkd watched in its window, and the pane
// closed under the running program.
#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/system/harness.h"
#include "tests/system/tmux_support.h"

namespace {

using sys::Node;
using sys::Tmux;

constexpr const char* kPassword = "Secret9";
// Foreground/background of windows, title bar, labels, values, ..., the
// dialogs' frame colours and text, list, bar, edit field and its fill.
constexpr const char* kColours = "colors = \"0f011e1b1f1f1f170e044f4f2f70b02e\"\n";

class ConsoleSystem : public sys::SystemTest {
 protected:
  static std::string general(bool ascii) {
    return std::string("fullscreen = true\nlog_echo = true\n") + kColours +
           (ascii ? "ascii_frames = true\n" : "");
  }
  // Starts the node's kovaline -da in a pane; false when tmux could not.
  bool start(Tmux& t, Node& n, int cols = 80, int lines = 25) {
    return t.start({sys::program("kovaline"), "-da"}, n.dir(), cols, lines,
                   {"TERM=xterm", "LANG=C.UTF-8", "SOCKS_CONF=/dev/null"});
  }
  // Ends the program through its exit semaphore and waits for it.
  ::testing::AssertionResult stop(Tmux& t, Node& n) {
    sys::write(n.path("sem/kovexit.now"), "");
    if (!t.wait_dead(20000)) return ::testing::AssertionFailure() << "still running\n" << t.screen();
    return ::testing::AssertionSuccess();
  }
};

// The line of the screen (1-based) that holds needle, 0 when none.
int line_of(const std::string& screen, const std::string& needle) {
  int line = 1;
  size_t start = 0;
  for (;;) {
    size_t end = screen.find('\n', start);
    std::string l = screen.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (l.find(needle) != std::string::npos) return line;
    if (end == std::string::npos) return 0;
    start = end + 1;
    ++line;
  }
}

// A binary history file: its header record, then one session with node
// 2:5020/200 (5000 bytes in, 3000000 out, 65 seconds).
void write_history(const std::string& path) {
  auto record = [](uint16_t node, uint32_t in, uint32_t out, uint16_t secs) {
    std::string r(104, '\0');
    auto u16 = [&](size_t at, uint16_t v) {
      r[at] = char(v & 0xFF);
      r[at + 1] = char(v >> 8);
    };
    auto u32 = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) r[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
    };
    u16(0, 2024);
    u16(2, 5);
    u16(4, 17);
    u16(6, 10);
    u16(8, 20);
    u16(10, 30);
    if (node != 0) {
      u16(12, 2);
      u16(14, 5020);
      u16(16, node);
    }
    r[88] = 1;
    u16(90, secs);
    u32(92, in);
    u32(96, out);
    return r;
  };
  sys::write(path, record(0, 0, 0, 0) + record(200, 5000, 3000000, 65));
}

TEST_F(ConsoleSystem, StatusScreenLogWindowAndEveryDialog) {
  if (!sys::tmux_installed()) GTEST_SKIP() << "tmux not installed";
  uint16_t port = sys::free_port(), peer_port = sys::free_port();
  Node a(root_, "console",
         {"2:5020/100", general(false),
          sys::binkp_peer("Node B", "2:5020/200", peer_port, kPassword) + sys::binkp_listener(port) +
              "[[event]]\nletter = \"A\"\nstart_hour = 3\nmonday = true\nfriday = true\ndisabled = true\n"
              "text = \"-s\"\n"});
  ASSERT_TRUE(a.ok()) << a.error();
  std::string file = a.queue_file("2:5020/200", "report.txt", "for node 200\n");
  write_history(a.path("log/out.his"));
  Tmux t(root_);
  ASSERT_TRUE(start(t, a));

  // The title bar, the status window with the servers' lines.
  ASSERT_TRUE(t.wait_screen("binkp server:  0 sessions", 15000)) << t.screen();
  std::string s = t.screen();
  EXPECT_EQ(line_of(s, " Kovaline 2.24 "), 1) << s;
  EXPECT_NE(s.find(" console ══"), std::string::npos) << "the system name ends the title bar\n" << s;
  EXPECT_NE(s.find("FTP server:    not running"), std::string::npos) << s;
  EXPECT_NE(s.find("State: Waiting for the next event"), std::string::npos) << s;
  // Attributes: the title in colour entry 2 (bright yellow on blue), the
  // values in entry 4 (bright white on blue).
  std::string e = t.screen_attrs();
  EXPECT_NE(e.find("\033[33m\033[44m Kovaline 2.24 "), std::string::npos) << e;
  EXPECT_NE(e.find("\033[1m"), std::string::npos) << e;

  // The log window: the rescan's lines scroll in at its bottom.
  sys::write(a.path("sem/btrescan.0"), "");
  ASSERT_TRUE(t.wait_screen("Outbound scan done", 15000)) << t.screen();
  s = t.screen();
  EXPECT_EQ(line_of(s, "Outbound scan done"), 24) << s;
  int scanning = line_of(s, "Scanning the outbound");
  EXPECT_GT(scanning, 17) << s;
  EXPECT_LT(scanning, 24) << s;

  // Alt-E: the event list.
  t.keys({"M-e"});
  ASSERT_TRUE(t.wait_screen("Ev.  Days", 5000)) << t.screen();
  s = t.screen();
  EXPECT_NE(s.find(" A  -M---F-     off    "), std::string::npos) << s;
  EXPECT_TRUE(sys::exists(a.path("sem/kovbusy.0"))) << "the outbound is taken while a dialog is open";
  t.keys({"Escape"});
  ASSERT_TRUE(t.wait_screen_gone("Ev.  Days", 5000)) << t.screen();
  EXPECT_TRUE(sys::wait_until([&] { return !sys::exists(a.path("sem/kovbusy.0")); }, 5000));

  // Alt-Q: the queue viewer with the real queue, Enter shows its file.
  t.keys({"M-q"});
  ASSERT_TRUE(t.wait_screen("Destination", 5000)) << t.screen();
  ASSERT_TRUE(t.wait_screen("2:5020/200", 1000)) << t.screen();
  s = t.screen();
  int qline = line_of(s, "2:5020/200");
  EXPECT_NE(s.find("send           2:5020/200"), std::string::npos) << s;
  t.keys({"Enter"});
  // The path in its 40 columns.
  std::string shown = file.substr(0, 40);
  ASSERT_TRUE(t.wait_screen(shown + " delete", 5000)) << "a ^ line of the flow file\n" << t.screen();
  t.keys({"Escape"});
  ASSERT_TRUE(t.wait_screen_gone(shown, 5000)) << t.screen();
  EXPECT_EQ(line_of(t.screen(), "send           2:5020/200"), qline);
  t.keys({"Escape"});
  ASSERT_TRUE(t.wait_screen_gone("Destination", 5000)) << t.screen();

  // F8: the outbound history.
  t.keys({"F8"});
  ASSERT_TRUE(t.wait_screen("05-17-24 10:20:30    0  2:5020/200.0", 5000)) << t.screen();
  s = t.screen();
  EXPECT_NE(s.find("2:5020/200.0                4k      2M     1:05"), std::string::npos) << s;
  t.keys({"Escape"});
  ASSERT_TRUE(t.wait_screen_gone("2:5020/200.0", 5000)) << t.screen();
  // F9: no inbound history yet.
  t.keys({"F9"});
  ASSERT_TRUE(t.wait_screen("The history file cannot be read", 5000)) << t.screen();
  ASSERT_TRUE(t.wait_screen("Whack a key.", 1000));
  t.type("x");
  ASSERT_TRUE(t.wait_screen_gone("Whack a key.", 5000)) << t.screen();

  // Alt-S: the send prompt; a mask that matches nothing says so.
  t.keys({"M-s"});
  ASSERT_TRUE(t.wait_screen("Address masks to send to", 5000)) << t.screen();
  t.type("3:*");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_screen("No queue for these masks", 5000)) << t.screen();
  t.type("x");
  ASSERT_TRUE(t.wait_screen_gone("Address masks", 5000)) << t.screen();
  // Alt-F: the poll prompt; letters are not taken.
  t.keys({"M-f"});
  ASSERT_TRUE(t.wait_screen("Address masks to poll", 5000)) << t.screen();
  t.type("abc");
  EXPECT_FALSE(t.wait_screen("abc", 300));
  t.keys({"Escape"});
  ASSERT_TRUE(t.wait_screen_gone("Address masks", 5000)) << t.screen();

  // Alt-D: the servers menu stops the listener and starts it again.
  t.keys({"M-d"});
  ASSERT_TRUE(t.wait_screen("binkp server:   running", 5000)) << t.screen();
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_screen("Stopping the server", 5000)) << t.screen();
  ASSERT_TRUE(t.wait_screen("binkp server:   stopped", 10000)) << t.screen();
  EXPECT_TRUE(sys::wait_until([&] { return !sys::port_answers(port); }, 5000));
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_screen("binkp server:   running", 10000)) << t.screen();
  EXPECT_TRUE(sys::wait_until([&] { return sys::port_answers(port); }, 5000));
  t.keys({"Escape"});
  ASSERT_TRUE(t.wait_screen_gone("binkp server:   running", 5000)) << t.screen();

  ASSERT_TRUE(stop(t, a));
  EXPECT_FALSE(sys::exists(a.path("sem/kovbusy.0")));
  EXPECT_TRUE(sys::exists(file)) << "nothing was sent";
}

TEST_F(ConsoleSystem, AsciiFramesAndClosingThePaneUnderADialog) {
  if (!sys::tmux_installed()) GTEST_SKIP() << "tmux not installed";
  Node a(root_, "asciicon", {"2:5020/100", general(true), ""});
  ASSERT_TRUE(a.ok()) << a.error();
  Tmux t(root_);
  ASSERT_TRUE(start(t, a));
  ASSERT_TRUE(t.wait_screen("State: Waiting", 15000)) << t.screen();
  std::string s = t.screen();
  EXPECT_EQ(s.rfind("-- Kovaline 2.24 ---", 0), 0u) << s;
  EXPECT_NE(s.find("+------"), std::string::npos) << s;
  EXPECT_NE(s.find("| State:"), std::string::npos) << s;
  EXPECT_EQ(s.find("═"), std::string::npos) << "no line-drawing character with ASCII frames";

  t.keys({"M-q"});
  ASSERT_TRUE(t.wait_screen("Destination", 5000)) << t.screen();
  ASSERT_TRUE(sys::exists(a.path("sem/kovbusy.0")));
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_screen("The outbound queue is empty", 5000)) << t.screen();
  // The terminal goes away under the open dialogs: the program ends and
  // leaves neither semaphore behind.
  t.kill_pane();
  EXPECT_TRUE(sys::wait_until(
      [&] { return !sys::exists(a.path("sem/kovbusy.0")) && sys::names(a.path("sem")).empty(); }, 15000))
      << sys::names(a.path("sem")).size() << "\n" << a.log();
  EXPECT_TRUE(a.wait_log("Exit clean-up done", 10000)) << a.log();
}

TEST_F(ConsoleSystem, TwentyFourLinesAreTooFewAndTheProgramRunsOn) {
  if (!sys::tmux_installed()) GTEST_SKIP() << "tmux not installed";
  Node a(root_, "small", {"2:5020/100", general(false), ""});
  ASSERT_TRUE(a.ok()) << a.error();
  Tmux t(root_);
  ASSERT_TRUE(start(t, a, 80, 24));
  ASSERT_TRUE(
      t.wait_screen("Couldn't determine number of lines, or less than 25 lines on the screen.", 15000))
      << t.screen();
  ASSERT_TRUE(t.wait_screen("Kovaline 2.24", 5000)) << t.screen();
  EXPECT_EQ(t.screen().find("State:"), std::string::npos) << "no full-screen console";
  EXPECT_TRUE(sys::wait_until([&] { return sys::exists(a.path("sem/kovup.0")); }, 10000));
  ASSERT_TRUE(stop(t, a));
  EXPECT_EQ(t.exit_status(), 0);
}

TEST_F(ConsoleSystem, ABinkpSessionShowsItsProgress) {
  if (!sys::tmux_installed()) GTEST_SKIP() << "tmux not installed";
  if (!sys::Binkd::installed()) GTEST_SKIP() << "binkd not installed";
  uint16_t our_port = sys::free_port();
  sys::Binkd peer(root_, "2:5020/200", "2:5020/100", our_port, kPassword);
  // binkd sends at 128 KB a second: about eight seconds for the file, long
  // enough to watch the bar move even when the machine is busy and each
  // look at the screen is slow.
  sys::append(peer.dir() + "/binkd.conf", "limit-rate all 128k *\n");
  Node a(root_, "progress",
         {"2:5020/100", general(false),
          sys::binkp_peer("binkd peer", "2:5020/200", peer.port(), kPassword) +
              "[[event]]\nletter = \"P\"\nstart_hour = 3\nsunday = true\ndisabled = true\ntext = \"-f b\"\n"});
  ASSERT_TRUE(a.ok()) << a.error();
  std::string data = sys::random_data(1024 * 1024, 7);
  peer.queue_file("2:5020/100", "big.bin", data);
  ASSERT_TRUE(peer.serve()) << sys::read(peer.dir() + "/binkd.out");
  Tmux t(root_);
  ASSERT_TRUE(start(t, a));
  ASSERT_TRUE(t.wait_screen("State: Waiting", 15000)) << t.screen();
  sys::write(a.path("sem/eventP.now"), "");

  // The session's window lies under the status window; '1' raises it.
  // The bar is the line under the title of the receive area.
  std::vector<size_t> fills;
  bool rate_shown = false;
  ASSERT_TRUE(sys::wait_until(
      [&] {
        t.keys({"1"});
        std::string s = t.screen();
        int line = line_of(s, "Receiving big.bin, 1048576 bytes");
        // A session over before its window was seen ends the wait too.
        if (line == 0) return a.log_count("Received from 2:5020/200: big.bin") > 0;
        size_t start = 0;
        for (int i = 0; i < line; ++i) start = s.find('\n', start) + 1;
        std::string bar = s.substr(start, s.find('\n', start) - start);
        size_t n = 0;
        for (size_t at = bar.find("█"); at != std::string::npos; at = bar.find("█", at + 1)) ++n;
        if (fills.empty() || fills.back() != n) fills.push_back(n);
        rate_shown = rate_shown || bar.find(" KB/s") != std::string::npos;
        // The window goes soon after the end: the log tells when it came.
        return n == 50 || a.log_count("Received from 2:5020/200: big.bin") > 0;
      },
      30000))
      << t.screen() << a.log();
  EXPECT_GE(fills.size(), 3u) << "the bar was seen growing: " << ::testing::PrintToString(fills);
  for (size_t i = 1; i < fills.size(); ++i) EXPECT_GT(fills[i], fills[i - 1]);
  EXPECT_TRUE(rate_shown) << "the rate beside the bar";
  ASSERT_TRUE(a.wait_log("Received from 2:5020/200: big.bin", 30000)) << a.log();
  EXPECT_TRUE(sys::holds(a.path("secure/big.bin"), data));
  // The end of the session shows in the log window.
  EXPECT_TRUE(t.wait_screen("Received from 2:5020/200: big.bin", 10000)) << t.screen();
  ASSERT_TRUE(stop(t, a));
  peer.stop();
  EXPECT_EQ(a.leftovers(), std::vector<std::string>{});
}

}  // namespace
