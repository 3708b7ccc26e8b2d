/*
 * Feeds command lines, event texts and help requests to the option parser and checks what it
 * leaves in global state: run flags, poll and send marks on nodes, the mask of accounts to poll
 * and queue switches. The fixture builds a node table and three mail accounts, points g_cfg at
 * them, and gives the test its own directory for language file, log and events. Because that state
 * is global, SetUp resets it, and loops over cases clear the results they compare. Outside
 * resident mode a bad option ends the process with exit code 0, so those cases run as death tests;
 * in resident mode the error goes to the log instead.
 */
#include "prog/cli.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/addr.h"
#include "core/cfg_events.h"
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "prog/evt.h"
#include "core/lang.h"
#include "core/log.h"

namespace {

namespace fs = std::filesystem;

// Node table of the tests:
//   0 2:50/1 binkp            3 2:60/2 FTP
//   1 2:50/2 e-mail, home     4 2:50/3 e-mail, work, paused
//   2 2:60/1 directory        5 2:70/1 binkp, never marked for polling
//   6 2:80/1 kind 5 (no transport), 7 2:90/1 e-mail, home, no %STATUS
struct NodeCase {
  const char* addr;
  uint8_t kind;
  // Bit mask over the indices of g_cfg.accounts: 0x1 is home, 0x2 is work. It is copied into the
  // node's links just for LINK_MAIL nodes.
  uint32_t accounts;
  // Goes into NodeRecord::flags, the same byte that later carries the poll and send marks, so
  // clearing marks must leave these bits alone.
  uint8_t flags;
  uint8_t state;
  uint8_t report;
};
// A row's position is its bit number in the masks that marks() returns and its number in the lists
// of cli_fix_select. Moving or inserting a row therefore changes expected values throughout the
// tests; 0x13, for example, means rows 0, 1 and 4.
const NodeCase kNodes[] = {
    {"2:50/1", LINK_BINKP, 0, 0, 0, 0},
    {"2:50/2", LINK_MAIL, 0x1, 0, 0, 0},
    {"2:60/1", LINK_DIR, 0, 0, 0, 0},
    {"2:60/2", LINK_FTP, 0, 0, 0, 0},
    {"2:50/3", LINK_MAIL, 0x2, NODE_PAUSED, 0, 0},
    {"2:70/1", LINK_BINKP, 0, 0, NODE_NO_POLL_MARK, 0},
    {"2:80/1", LINK_KIND5, 0, 0, 0, NODE_NO_HELP},
    {"2:90/1", LINK_MAIL, 0x1, 0, 0, NODE_NO_STATUS},
};
constexpr unsigned kNodeCount = sizeof kNodes / sizeof kNodes[0];

// The fixture owns the arrays that g_cfg points to. After SetUp its vectors must not grow, or the
// pointers in g_cfg and in the node records would dangle.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the child process of a death test starts the test binary again and runs the
    // test from its beginning, so it goes through SetUp too and works in a directory of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/kov_cli_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A private copy, because a test may replace the language file, as LongPageWithoutTerminal
    // does.
    fs::copy_file(KOV_TEST_DAT, dir_ + "/kov.dat");
    g_cfg = GeneralConfig{};
    g_cfg_dir = dir_;
    std::snprintf(g_cfg.log_file, sizeof g_cfg.log_file, "%s/kov.log", dir_.c_str());
    g_cfg.log_mask = 0x7F;
    g_cfg.session_flags = 0x80;  // spools off unless a test turns them on

    // The new accounts start zeroed. home gets into the full poll by its accept bits and work by
    // freq_accounts; spare has neither, which makes it the account that a full poll leaves out.
    accounts_.resize(3);
    std::strcpy(accounts_[0].name, "home");
    accounts_[0].accept = 0x04;  // polled in a full poll
    std::strcpy(accounts_[1].name, "work");
    std::strcpy(accounts_[2].name, "spare");
    g_cfg.accounts = accounts_.data();
    g_cfg.account_count = 3;
    g_cfg.freq_accounts = 0x2;  // work takes file requests

    // The vectors get their final size before the loop takes addresses of their elements.
    nodes_.assign(kNodeCount, NodeRecord{});
    addrs_.resize(kNodeCount);
    fetch_.assign(kNodeCount, MailFetchLink{});
    send_.assign(kNodeCount, MailLink{});
    for (unsigned i = 0; i < kNodeCount; ++i) {
      const NodeCase& s = kNodes[i];
      NodeRecord& n = nodes_[i];
      addrs_[i] = addr_parse(s.addr);
      n.akas = &addrs_[i];
      n.aka_count = 1;
      // The same kind is stored twice, once in the low bits and once shifted up for fetching, so a
      // node uses one transport in both directions.
      n.link_kinds = uint8_t(s.kind | (s.kind << NODE_LINK_FETCH_SHIFT));
      n.flags = s.flags;
      n.state = s.state;
      n.report_flags = s.report;
      if (s.kind == LINK_MAIL) {
        fetch_[i].account_mask = s.accounts;
        send_[i].account_mask = s.accounts;
        n.fetch_link = &fetch_[i];
        n.send_link = &send_[i];
      }
    }
    g_cfg.nodes = nodes_.data();
    g_cfg.node_count = kNodeCount;

    g_run_flags = 0;
    g_resident = 0;
    g_trim_log_now = 0;
    cli_script_list_free(g_script_list);
    g_script_list = nullptr;
    // Has to follow the account setup, since the mask is computed from the accounts' accept bits
    // and freq_accounts.
    cli_init_account_mask();
  }

  void TearDown() override {
    // The log is closed before its directory is removed, and the events are freed before g_cfg is
    // reset, because the reset would lose the pointer to them.
    log_close();
    cli_script_list_free(g_script_list);
    g_script_list = nullptr;
    cfg_events_free();
    g_cfg = GeneralConfig{};
    g_cfg_dir.clear();
    g_resident = 0;
    g_run_flags = 0;
    // With an error code remove_all reports a failure without throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Applies a command line (the program name is added in front).
  int apply(const std::vector<std::string>& words, uint32_t* accounts) {
    std::vector<std::string> all{"kovaline"};
    all.insert(all.end(), words.begin(), words.end());
    // The pointers are taken once the list of strings is complete, since growing it could move the
    // text. As in a real argv a null pointer follows the last word and is not counted.
    std::vector<char*> argv;
    for (std::string& w : all) argv.push_back(w.data());
    argv.push_back(nullptr);
    return cli_apply_options(int(all.size()), argv.data(), accounts, CLI_COMMAND_LINE);
  }

  // Marks as bit masks over the node indices.
  static unsigned marks(uint8_t bit) {
    // Bit i stands for node i, so marks on nodes 0, 2 and 5 give 0x25.
    unsigned m = 0;
    for (unsigned i = 0; i < g_cfg.node_count; ++i)
      if (g_cfg.nodes[i].flags & bit) m |= 1u << i;
    return m;
  }

  // One event in g_cfg.events; the text is copied with memcpy so that it
  // may fill all 160 bytes without a NUL.
  void set_event(char letter, const char* text, size_t len) {
    cfg_events_free();
    // calloc zeroes the record, so a text shorter than the field ends in a NUL without one being
    // copied. len must not exceed the size of the text field.
    g_cfg.events = static_cast<EventRecord*>(std::calloc(2, sizeof(EventRecord)));
    g_cfg.event_count = 1;
    g_cfg.events[0].letter = uint8_t(letter);
    std::memcpy(g_cfg.events[0].text, text, len);
  }

  std::string read_log() {
    // Closing first makes sure that what was logged has reached the file before it is read.
    log_close();
    std::ifstream in(dir_ + "/kov.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  std::vector<MailAccount> accounts_;
  std::vector<NodeRecord> nodes_;
  std::vector<FtnAddr> addrs_;
  std::vector<MailFetchLink> fetch_;
  std::vector<MailLink> send_;
};

TEST_F(CliTest, AllAccountsMaskAndSuspend) {
  // Set beforehand to show that cli_init_account_mask also lifts a suspension.
  g_suspended = 1;
  cli_init_account_mask();
  EXPECT_EQ(g_all_accounts_mask, 0x3u);  // home by its accept bits, work by file requests
  EXPECT_EQ(g_suspended.load(), 0);
}

// argv -> run flags, node marks, accounts to poll, queue run switches.
struct LineCase {
  const char* name;
  std::vector<std::string> argv;
  uint32_t run_flags;
  // Node masks in the form marks() returns. Poll and send differ for the same selector because
  // node 4 is paused for sending but still polled, while node 5 can be sent to but takes no poll
  // mark.
  unsigned poll_marks;
  unsigned send_marks;
  uint32_t poll_accounts;
  uint8_t queue_flags;  // bits 2-4
};

TEST_F(CliTest, CommandLineTable) {
  const LineCase cases[] = {
      // Everything of kinds 1-4 both ways; node 5 refuses poll marks, node 4
      // is paused; every full-poll account is polled.
      {"no arguments", {}, RUN_SEND | RUN_POLL, 0x9F, 0xAF, 0x3, 0x1C},
      {"fetch mask", {"-f", "2:50/*"}, RUN_POLL, 0x13, 0, 0x3, 0},
      {"fetch one node", {"-f", "2:60/1"}, RUN_POLL, 0x04, 0, 0, 0},
      {"fetch without selector", {"-f"}, RUN_POLL, 0x9F, 0, 0x3, 0x14},
      {"send binkp and directory", {"-s", "b", "d"}, RUN_SEND, 0, 0x25, 0, 0},
      {"fetch and send an account", {"-fs", "eHOME"}, RUN_SEND | RUN_POLL, 0x82, 0x82, 0x1, 0x0C},
      {"account taken back", {"-fs", "eHOME", "xehome"}, RUN_SEND | RUN_POLL, 0, 0, 0, 0},
      {"account outside the full poll", {"-f", "espare"}, 0, 0, 0, 0, 0},
      {"paused node never sent to", {"-s", "2:50/3"}, 0, 0, 0, 0, 0},
      {"mask taken back", {"-fs", "2:50/*", "x2:50/1"}, RUN_SEND | RUN_POLL, 0x12, 0x02, 0x3, 0},
      {"all accounts", {"-f", "a"}, RUN_POLL, 0, 0, 0x3, 0x14},
      {"status requests only", {"-n"}, 0, 0, 0, 0, 0},
      {"maintenance only", {"-mai"}, 0, 0, 0, 0, 0},
      {"profile then fetch", {"-map", "office", "-f"}, RUN_POLL, 0x9F, 0, 0x3, 0x14},
      {"news areas without a gateway", {"-f", "n", "galt.*"}, 0, 0, 0, 0, 0},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears just the two selection bits; the paused bit of node 4 lives in the same byte and must
    // survive into the next case.
    for (NodeRecord& n : nodes_) n.flags &= uint8_t(~(NODE_SELECTED_POLL | NODE_SELECTED_SEND));
    g_cfg.queue_flags = 0;
    g_run_flags = 0;
    uint32_t accounts = 0;
    // The result is 1 even when a selector ends up choosing nothing; the empty run flags tell that
    // apart.
    EXPECT_EQ(apply(c.argv, &accounts), 1);
    EXPECT_EQ(g_run_flags, c.run_flags);
    EXPECT_EQ(marks(NODE_SELECTED_POLL), c.poll_marks);
    EXPECT_EQ(marks(NODE_SELECTED_SEND), c.send_marks);
    EXPECT_EQ(accounts, c.poll_accounts);
    EXPECT_EQ(g_cfg.queue_flags & 0x1C, c.queue_flags);
    EXPECT_EQ(g_resident, 0);
  }
}

TEST_F(CliTest, Spools) {
  g_cfg.session_flags = 0;
  g_cfg.spool_flags = 0x03;  // send and pickup spools on
  // Bit 2 is spare, which is outside the full poll. That separates the two sources: asking for t
  // yields 0x4 from here, while a run without arguments still yields 0x3.
  g_cfg.pickup_accounts = 0x4;
  struct {
    std::vector<std::string> argv;
    uint32_t run_flags;
    uint32_t accounts;
  } cases[] = {
      {{}, RUN_SEND | RUN_POLL | RUN_PICKUP | RUN_SEND_SPOOL, 0x3},
      {{"-f", "t"}, RUN_PICKUP, 0x4},
      {{"-s", "t"}, RUN_SEND_SPOOL, 0},
      // Both spools when both ways are asked for.
      {{"-fs", "t"}, RUN_PICKUP | RUN_SEND_SPOOL, 0x4},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.argv.empty() ? std::string("none") : c.argv[0] + " " + c.argv[1]);
    g_run_flags = 0;
    uint32_t accounts = 0;
    EXPECT_EQ(apply(c.argv, &accounts), 1);
    EXPECT_EQ(g_run_flags, c.run_flags);
    EXPECT_EQ(accounts, c.accounts);
  }
  // spool_flags still has both spools on, so this shows that the session flag overrides it.
  g_cfg.session_flags = 0x80;  // spools off: t selects nothing
  g_run_flags = 0;
  uint32_t accounts = 0;
  EXPECT_EQ(apply({"-fs", "t"}, &accounts), 1);
  EXPECT_EQ(g_run_flags, 0u);
  EXPECT_EQ(accounts, 0u);
}

TEST_F(CliTest, Switches) {
  uint32_t accounts = 0;
  g_cfg.idle_level = 1;
  // A plus turns a switch on and a minus turns it off. The value after -p is not stored as given:
  // 6 leaves idle_level at 2, starting from 1.
  EXPECT_EQ(apply({"+b", "+du", "-p", "6", "-t", "-i", "-s", "b"}, &accounts), 1);
  EXPECT_TRUE(g_cfg.run_between);
  EXPECT_TRUE(g_cfg.dial_on_demand);
  EXPECT_EQ(g_cfg.idle_level, 2);
  EXPECT_EQ(g_trim_log_now, 1);
  EXPECT_EQ(apply({"-b", "-du", "-s", "b"}, &accounts), 1);
  EXPECT_FALSE(g_cfg.run_between);
  EXPECT_FALSE(g_cfg.dial_on_demand);
  // A value missing at the end of the line is simply not there.
  EXPECT_EQ(apply({"-s", "b", "-p"}, &accounts), 1);
  // Still the 2 from the first call, so -p without a value changed nothing.
  EXPECT_EQ(g_cfg.idle_level, 2);
  EXPECT_EQ(apply({"-s", "b", "-e"}, &accounts), 1);
  EXPECT_EQ(apply({"-s", "b", "-map"}, &accounts), 1);
}

TEST_F(CliTest, ScriptList) {
  uint32_t accounts = 0;
  EXPECT_EQ(apply({"-r", "a", "b"}, &accounts), 1);
  // By now the strings that apply() built are gone, so the list has to hold its own copies of the
  // names. It ends with a null pointer.
  ASSERT_NE(g_script_list, nullptr);
  EXPECT_STREQ(g_script_list[0], "a");
  EXPECT_STREQ(g_script_list[1], "b");
  EXPECT_EQ(g_script_list[2], nullptr);
  EXPECT_EQ(g_run_flags, RUN_SEND);
  EXPECT_EQ(marks(NODE_SELECTED_SEND), 0u);  // an action: no default run
  // A second -r replaces the list (the first is freed).
  EXPECT_EQ(apply({"-r", "c"}, &accounts), 1);
  EXPECT_STREQ(g_script_list[0], "c");
  EXPECT_EQ(g_script_list[1], nullptr);
}

TEST_F(CliTest, FixTargets) {
  std::vector<int> all{0, 1, 2, 3, 4, 5, 6};  // node 7 takes no %STATUS
  EXPECT_EQ(cli_fix_select(CLI_COMMAND_LINE, nullptr, 0, false), all);
  std::vector<int> help{0, 1, 2, 3, 4, 5, 7};  // node 6 takes no %HELP
  EXPECT_EQ(cli_fix_select(CLI_COMMAND_LINE, nullptr, 0, true), help);
  // The exclusion comes first yet still removes node 0 from the nodes 0, 1 and 4 that the second
  // mask matches, so the order of masks does not matter here. Node 4 stays although it is paused.
  const char* masks[] = {"x2:50/1", "2:50/*"};
  EXPECT_EQ(cli_fix_select(CLI_COMMAND_LINE, masks, 2, false), (std::vector<int>{1, 4}));
  // With nothing but exclusions the selection starts from the full list. The bracket set takes out
  // 2:50 and 2:60, nodes 0 to 4, and node 7 is missing because it refuses %STATUS.
  const char* only_exclude[] = {"x2:[56]0/*"};
  EXPECT_EQ(cli_fix_select(CLI_COMMAND_LINE, only_exclude, 1, false), (std::vector<int>{5, 6}));
}

TEST_F(CliTest, UsageSwitch) {
  // This value is the switch that makes a command line without arguments print the usage instead
  // of running everything.
  g_cfg.unpack_cmd_count = 0xC0;
  uint32_t accounts = 0;
  // Standard input is /dev/null so that the child cannot wait for a key. The pattern is matched
  // against standard error, so the usage must be written there.
  EXPECT_EXIT(
      {
        freopen("/dev/null", "r", stdin);
        apply({}, &accounts);
      },
      ::testing::ExitedWithCode(0), "Usage: kovaline");
  // With an action the usage is not shown.
  EXPECT_EQ(apply({"-mai"}, &accounts), 1);
  EXPECT_EQ(g_run_flags, 0u);
}

// Errors on the command line end the program with exit code 0.
TEST_F(CliTest, CommandLineErrors) {
  // The texts are regular expressions, hence the escaped stars and dots; the log checks in
  // ResidentErrorsAreLogged use plain searches and need no escapes. The xb row shows that x cannot
  // be combined with the selector letter b.
  struct {
    std::vector<std::string> argv;
    const char* text;
  } cases[] = {
      {{"-f", "2:99/*"}, "No node matches the address mask 2:99/\\*"},
      {{"-n", "2:99/*"}, "No node matches the address mask 2:99/\\*"},
      {{"-r"}, "-r needs the name of at least one FTP script"},
      {{"-f", "enowhere"}, "Unknown mail account: nowhere"},
      {{"-f", "q"}, "Unknown selector: q"},
      {{"-f", "xb"}, "Unknown selector: xb"},
      {{"-f", "snews"}, "Unknown news server: news"},
      {{"-q"}, "Unknown option: -q\\."},
      {{"-fx"}, "Unknown option: -fx\\."},
      {{"f"}, "Not an option: f"},
      {{"-da"}, "-da needs a semaphore directory"},
  };
  // Each case changes state in a child process, so nothing has to be reset between them.
  for (auto& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    uint32_t accounts = 0;
    EXPECT_EXIT(apply(c.argv, &accounts), ::testing::ExitedWithCode(0), c.text);
  }
}

TEST_F(CliTest, ResidentErrorsAreLogged) {
  g_resident = 1;
  uint32_t accounts = 0;
  // The unmatched mask ends the processing: -s b is not applied.
  EXPECT_EQ(apply({"-q", "-f", "2:99/*", "-s", "b"}, &accounts), 0);
  EXPECT_EQ(marks(NODE_SELECTED_SEND), 0u);
  std::string log = read_log();
  EXPECT_NE(log.find("Unknown option: -q."), std::string::npos) << log;
  EXPECT_NE(log.find("No node matches the address mask 2:99/*"), std::string::npos) << log;
  EXPECT_NE(log.find("Options: -q -f 2:99/* -s b "), std::string::npos) << log;
}

TEST_F(CliTest, EventText) {
  g_resident = 1;
  for (NodeRecord& n : nodes_) n.flags |= NODE_SELECTED_POLL;
  g_cfg.queue_flags = 0x0C;
  // Runs of blanks and a tab separate words, and leading or trailing ones produce no empty word.
  // The NUL is left out of the length passed on.
  const char text[] = "  -s   b\td ";
  set_event('A', text, sizeof text - 1);
  uint32_t accounts = 0;
  // With an event index as the last argument the words come from g_cfg.events, so argc and argv
  // are not needed.
  EXPECT_EQ(cli_apply_options(0, nullptr, &accounts, 0), 1);
  EXPECT_EQ(marks(NODE_SELECTED_POLL), 0u);  // an event starts from no marks
  EXPECT_EQ(marks(NODE_SELECTED_SEND), 0x25u);
  EXPECT_EQ(g_cfg.queue_flags & 0x0C, 0);
  EXPECT_EQ(g_run_flags, RUN_SEND);
  // An empty event text runs everything, even with the usage switch.
  g_cfg.unpack_cmd_count = 0xC0;
  set_event('B', "", 0);
  // Cleared by hand so that the RUN_SEND of the first event cannot help the check below.
  g_run_flags = 0;
  EXPECT_EQ(cli_apply_options(0, nullptr, &accounts, 0), 1);
  EXPECT_EQ(g_run_flags, RUN_SEND | RUN_POLL);
  // No such event.
  EXPECT_EQ(cli_apply_options(0, nullptr, &accounts, 5), 0);
}

TEST_F(CliTest, EventTextWithoutNul) {
  g_resident = 1;
  // 160 bytes without a NUL, ending in "-s"; the bytes behind the field
  // would turn it into an unknown option if they were read.
  char text[160];
  std::memset(text, ' ', sizeof text);
  text[158] = '-';
  text[159] = 's';
  set_event('C', text, sizeof text);
  g_cfg.events[0].month_day_mask = 0x7A7A7A7A;  // "zzzz"
  uint32_t accounts = 0;
  EXPECT_EQ(cli_apply_options(0, nullptr, &accounts, 0), 1);
  // The last word is recognised as -s without a selector, which marks the same nodes for sending
  // as a run without arguments.
  EXPECT_EQ(marks(NODE_SELECTED_SEND), 0xAFu);
  std::string log = read_log();
  EXPECT_EQ(log.find("Unknown option"), std::string::npos) << log;
}

TEST_F(CliTest, EventErrorNamesTheEvent) {
  // g_resident is 0 here, so the error is fatal, and the event's letter is put before the message
  // because the user typed no such option.
  set_event('K', "-q", 2);
  uint32_t accounts = 0;
  EXPECT_EXIT(cli_apply_options(0, nullptr, &accounts, 0), ::testing::ExitedWithCode(0),
              "Error in the options of event K\\.\nUnknown option: -q\\.");
}

// Writes the records one after another with no header, encoded through g_event_record_table. A
// second call replaces the file.
void write_events(const std::string& dir, const std::vector<std::pair<char, std::string>>& events) {
  std::ofstream out(dir + "/events.kov", std::ios::binary);
  for (auto& [letter, text] : events) {
    EventRecord e{};
    e.letter = uint8_t(letter);
    std::snprintf(e.text, sizeof e.text, "%s", text.c_str());
    uint8_t raw[EVENT_RECORD_SIZE] = {};
    rec_encode(g_event_record_table, &e, raw);
    out.write(reinterpret_cast<const char*>(raw), sizeof raw);
  }
}

TEST_F(CliTest, Daemon) {
  // Without this directory -da is refused, as CommandLineErrors shows.
  std::snprintf(g_cfg.semaphore_dir, sizeof g_cfg.semaphore_dir, "%s/", dir_.c_str());
  write_events(dir_, {{'A', "-s b"}, {'B', "-f 2:60/*"}});
  uint32_t accounts = 0;
  EXPECT_EQ(apply({"-da"}, &accounts), 1);
  EXPECT_EQ(g_resident, 1);
  // The events come from the file that was just written; reading it is part of what -da does.
  ASSERT_EQ(g_cfg.event_count, 2);
  EXPECT_EQ(g_cfg.events[1].letter, 'B');
  // Resident already: logged, not fatal.
  EXPECT_EQ(apply({"-da"}, &accounts), 1);
  EXPECT_NE(read_log().find("-da given, but kovaline is resident already"), std::string::npos);
}

TEST_F(CliTest, DaemonChecksEvents) {
  std::snprintf(g_cfg.semaphore_dir, sizeof g_cfg.semaphore_dir, "%s/", dir_.c_str());
  uint32_t accounts = 0;
  // The options of the stored events are tried while going resident. Event A passes, and the mask
  // of B, which matches no node, ends the program with the letter of the event at fault.
  write_events(dir_, {{'A', "-s b"}, {'B', "-f 2:99/*"}});
  EXPECT_EXIT(apply({"-da"}, &accounts), ::testing::ExitedWithCode(0),
              "Error in the options of event B\\.\nNo node matches");
  // An event that asks for -da again does not start another round.
  write_events(dir_, {{'D', "-da"}});
  EXPECT_EXIT(apply({"-da"}, &accounts), ::testing::ExitedWithCode(0),
              "Error in the options of event D\\.\n-da given, but kovaline is resident");
}

// The prescan: help pages end the program with exit code 0.
TEST_F(CliTest, PrescanHelp) {
  // A -? shows the page of the option it follows, even with selectors in between, and the general
  // usage when it stands alone. Letters that do not complete an -m or -d option also lead to the
  // usage.
  struct {
    std::vector<std::string> argv;
    const char* text;
  } cases[] = {
      {{"-f", "-?"}, "-f \\[selectors\\]   fetch"},
      {{"-s", "2:50/*", "-?"}, "-s \\[selectors\\]   send"},
      {{"-mai", "-?"}, "daily maintenance"},
      {{"-da", "-?"}, "-da   resident"},
      {{"-?"}, "Usage: kovaline"},
      {{"-q"}, "Unknown option: -q\nUsage: kovaline"},
      {{"-map"}, "-map needs the name of a profile"},
      {{"-map", "-?"}, "-map NAME   profile"},
      {{"-mx"}, "Usage: kovaline"},
      {{"-dx"}, "Usage: kovaline"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    std::vector<std::string> all{"kovaline"};
    all.insert(all.end(), c.argv.begin(), c.argv.end());
    std::vector<char*> argv;
    for (std::string& w : all) argv.push_back(w.data());
    argv.push_back(nullptr);
    const char* profile = nullptr;
    EXPECT_EXIT(
        {
          freopen("/dev/null", "r", stdin);
          cli_prescan_args(int(all.size()), argv.data(), &profile);
        },
        ::testing::ExitedWithCode(0), c.text);
  }
}

TEST_F(CliTest, PrescanProfile) {
  std::vector<std::string> all{"kovaline", "-map", "office", "-f", "2:50/*", "x"};
  std::vector<char*> argv;
  for (std::string& w : all) argv.push_back(w.data());
  argv.push_back(nullptr);
  const char* profile = nullptr;
  // Returns normally because nothing asks for help. The word list outlives the check, so profile
  // may point into it.
  cli_prescan_args(int(all.size()), argv.data(), &profile);
  ASSERT_NE(profile, nullptr);
  EXPECT_STREQ(profile, "office");
}

// A page longer than a screen goes out whole when nobody can press a key.
TEST_F(CliTest, LongPageWithoutTerminal) {
  std::string blobs[LANG_SECTIONS];
  // Page 4 gets 45 lines, more than a screen holds. Text 20 is a marker: the anchored pattern
  // below has no room for PRESS, so the test fails if it is printed.
  std::vector<std::string> texts(21);
  for (int i = 1; i <= 45; ++i) texts[4] += "line " + std::to_string(i) + "\n";
  texts[20] = "PRESS";
  blobs[0] = lang_section_blob(texts);
  {
    // The block closes the stream, so the new file is complete on disk before the help page is
    // read from it.
    std::ofstream out(dir_ + "/kov.dat", std::ios::binary | std::ios::trunc);
    std::string file = lang_build_file(blobs);
    out.write(file.data(), std::streamsize(file.size()));
  }
  EXPECT_EXIT(
      {
        freopen("/dev/null", "r", stdin);
        cli_show_help_page(4);
      },
      ::testing::ExitedWithCode(0), "^line 1\n(line [0-9]+\n)*line 45\n$");
}

}  // namespace
