// The resident scheduler thread driven through its semaphore files, with a
// stand-in for main that takes the runs it is handed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/cfg_events.h"
#include "core/cfg_general.h"
#include "prog/cli.h"
#include "prog/evt.h"
#include "core/lang.h"
#include "core/log.h"
#include "prog/main_run.h"
#include "core/os_thread.h"
#include "core/os_time.h"
#include "core/rec.h"
#include "core/sys_state.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;

namespace {

bool exists(const std::string& p) { return fs::exists(p); }

// The temporary stream closes at the end of the statement, so the file is complete on disk when
// this returns.
void touch(const std::string& p) { std::ofstream(p).put('\n'); }

// Polls every 20 ms. The condition is tried once more after the deadline, so a change during the
// last sleep still counts.
bool wait_for(const std::function<bool()>& cond, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// Builds an event for all seven days that starts at 00:00 and has no repeat, since the rest of the
// record stays zero. In these tests kind 3 is handed to main as RC_COMMAND, while kind 1 is run by
// the scheduler's side without main.
EventRecord command_event(char letter, int kind, time_t next, const std::string& text) {
  EventRecord e{};
  e.letter = uint8_t(letter);
  e.day_mask = 0x7F;
  e.flags = uint8_t(kind << EVT_KIND_SHIFT);
  e.next_run = uint32_t(next);
  std::snprintf(e.text, sizeof e.text, "%s", text.c_str());
  return e;
}

// Decodes the file record by record through the same table the program uses. A short piece at the
// end fails the read and is dropped.
std::vector<EventRecord> read_events(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<EventRecord> out;
  uint8_t raw[EVENT_RECORD_SIZE];
  while (in.read(reinterpret_cast<char*>(raw), sizeof raw)) {
    EventRecord e{};
    rec_decode(g_event_record_table, raw, &e);
    out.push_back(e);
  }
  return out;
}

// The test plays main. The scheduler thread offers a run through g_rc_state, with its text in
// g_rc_text and RC_CYCLE set in g_rc_flags. Main sets the state back to RC_IDLE when it takes the
// run and clears RC_CYCLE when the run is over; until then the scheduler counts main as busy.
class EvtScheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    old_dir_ = g_cfg_dir;
    g_cfg_dir = dir_.path;
    // The slash at the end is needed, because file names are appended directly to this path.
    sem_ = dir_.path + "/sem/";
    fs::create_directory(sem_);
    std::snprintf(g_cfg.semaphore_dir, sizeof g_cfg.semaphore_dir, "%s", sem_.c_str());
    g_resident = 1;
    // The flags outlive a test. An RC_SCHED_READY left from the last one would let start() return
    // before the new thread is ready.
    g_rc_flags = 0;
    g_rc_state = RC_IDLE;
    g_rc_text = nullptr;
    g_stop_requested = 0;
    g_exit_requested = 0;
    g_mta_state = SRV_STATE_STOPPED;
    g_bink_srv_stopped = 0;
    g_suspended = 0;
  }
  void TearDown() override {
    // The thread must end first: it uses the event table, the directory and the texts that are
    // released or put back below.
    stop();
    cfg_events_free();
    g_cfg_dir = old_dir_;
    g_resident = 0;
    // Set only in tests that called use_texts(). The old table goes back before the loaded one is
    // freed, so g_msgtab never points at freed memory.
    if (texts_ != nullptr) {
      g_msgtab = saved_texts_;
      g_msgtab_count = saved_text_count_;
      lang_free_section(text_blob_, texts_);
    }
  }
  // The main table of the built kov.dat for this test (the scheduler thread
  // reads it until TearDown has stopped it).
  void use_texts() {
    uint32_t count = 0;
    ASSERT_EQ(lang_read_section(KOV_TEST_DAT, LANG_MAIN, &text_blob_, &texts_, &count), LANG_OK);
    saved_texts_ = g_msgtab;
    saved_text_count_ = g_msgtab_count;
    g_msgtab = texts_;
    g_msgtab_count = count;
  }
  // Tests call this before start(), so the thread finds the table when it comes up.
  void write_events(const std::vector<EventRecord>& events) {
    std::ofstream out(dir_.path + "/events.kov", std::ios::binary);
    for (const EventRecord& e : events) {
      uint8_t raw[EVENT_RECORD_SIZE] = {};
      rec_encode(g_event_record_table, &e, raw);
      out.write(reinterpret_cast<const char*>(raw), sizeof raw);
    }
  }
  void start() {
    g_scheduler_stopped = 0;
    // Both sides work on the same four globals through these pointers. The block is on the heap
    // because the thread runs on after this function has returned.
    auto* rc = new RunControl{&g_rc_flags, &g_rc_state, &g_rc_poll_accounts, &g_rc_text};
    ASSERT_NE(os_thread_start(evt_scheduler_thread, 0, rc), 0);
    // Set before the wait for readiness, so that TearDown stops the thread even when that wait
    // fails.
    started_ = true;
    ASSERT_TRUE(wait_for([] { return (g_rc_flags.load() & RC_SCHED_READY) != 0; }, 10));
  }
  // Ends the scheduler thread (when started) and waits for it.
  void stop() {
    // May be called twice: the log test stops the thread itself, and TearDown then finds nothing
    // to do.
    if (started_) {
      g_stop_requested = 1;
      wait_for([] { return g_scheduler_stopped.load() != 0; }, 10);
      // The thread is still running when it sets the stopped flag, so it gets a moment to leave
      // its function.
      os_sleep_ms(300, 0);
      started_ = false;
    }
    g_stop_requested = 0;
  }
  // main's side: takes the state the scheduler stored, copies a command
  // text, and reports the run over.
  uint8_t take_run(std::string* text, int seconds = 5) {
    // Returns RC_IDLE when nothing was offered in time, which tests use with a one-second wait to
    // show that no run came.
    uint8_t st = RC_IDLE;
    wait_for([&] { return (st = g_rc_state.load()) != RC_IDLE; }, seconds);
    if (st == RC_IDLE) return st;
    // A run must be offered with RC_CYCLE already set. If it is not, the caller gets this odd
    // value in place of the state, and its comparison fails.
    if ((st == RC_RUN || st == RC_COMMAND) && (g_rc_flags.load() & RC_CYCLE) == 0) return 0xEE;
    if (text != nullptr) {
      // Copied while the state is still taken; once main is idle again the scheduler may put
      // another text there.
      const char* t = g_rc_text.load();
      *text = t != nullptr ? t : "";
    }
    g_rc_state = RC_IDLE;
    // Clearing this flag is what reports the run as finished and lets the next due event start.
    g_rc_flags.fetch_and(~RC_CYCLE);
    return st;
  }
  ScratchDir dir_{"kovsched"};
  std::string old_dir_, sem_;
  bool started_ = false;
  char* text_blob_ = nullptr;
  char** texts_ = nullptr;
  char** saved_texts_ = nullptr;
  uint32_t saved_text_count_ = 0;
};

TEST_F(EvtScheduler, DueEventsStartInTableOrderOneAfterTheOther) {
  time_t now = time(nullptr);
  // B stands first in the table but is three days off, so the order seen must come from C and D,
  // both due a minute ago.
  write_events({command_event('B', 3, now + 86400 * 3, "later"), command_event('C', 3, now - 60, "first"),
                command_event('D', 3, now - 60, "second")});
  start();
  std::string text;
  EXPECT_EQ(take_run(&text), RC_COMMAND);
  EXPECT_EQ(text, "first");
  EXPECT_EQ(take_run(&text), RC_COMMAND);
  EXPECT_EQ(text, "second");
  // Both timed starts moved on and were saved; the later event waits.
  EXPECT_EQ(take_run(&text, 1), RC_IDLE);
  auto saved = read_events(dir_.path + "/events.kov");
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_GT(time_t(saved[1].next_run), now);
  // The last run is recorded as the time the event was due, not the moment it really started.
  EXPECT_EQ(time_t(saved[1].last_run), now - 60);
  EXPECT_GT(time_t(saved[2].next_run), now);
  EXPECT_EQ(time_t(saved[0].next_run), now + 86400 * 3);
}

TEST_F(EvtScheduler, EventFilesStartByLetterEvenDisabledUnknownLettersIgnored) {
  // Five days ahead, so a start within the test can come only from an event file.
  time_t far = time(nullptr) + 86400 * 5;
  EventRecord off = command_event('K', 3, far, "disabled one");
  off.flags |= EVT_DISABLED;
  write_events({command_event('J', 3, far, "enabled one"), off});
  start();
  touch(sem_ + "eventZ.now");
  // The file for a letter without an event is still removed, but no run follows.
  ASSERT_TRUE(wait_for([&] { return !exists(sem_ + "eventZ.now"); }, 5));
  EXPECT_EQ(take_run(nullptr, 1), RC_IDLE);
  touch(sem_ + "eventK.now");
  std::string text;
  EXPECT_EQ(take_run(&text), RC_COMMAND);
  EXPECT_EQ(text, "disabled one");
  EXPECT_FALSE(exists(sem_ + "eventK.now"));
  // An untimed start leaves the schedule alone.
  auto saved = read_events(dir_.path + "/events.kov");
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(time_t(saved[1].next_run), far);
  // Still zero: only a start by the clock writes last_run and moves next_run.
  EXPECT_EQ(saved[1].last_run, 0u);
}

TEST_F(EvtScheduler, CommandEventRunsBesideTheMailer) {
  std::string marker = dir_.path + "/ran";
  // Kind 1, so the command's own effect, the marker file, is the only sign that it ran.
  write_events({command_event('A', 1, time(nullptr) - 5, "/usr/bin/touch " + marker)});
  start();
  EXPECT_TRUE(wait_for([&] { return exists(marker); }, 10));
  // Nothing was handed to main.
  EXPECT_EQ(take_run(nullptr, 1), RC_IDLE);
  EXPECT_EQ(g_rc_flags.load() & RC_CYCLE, 0u);
}

TEST_F(EvtScheduler, ExitFileEndsTheThread) {
  start();
  touch(sem_ + "kovexit.now");
  EXPECT_EQ(take_run(nullptr), RC_EXIT);
  EXPECT_TRUE(wait_for([] { return g_scheduler_stopped.load() != 0; }, 5));
  EXPECT_FALSE(exists(sem_ + "kovexit.now"));
}

TEST_F(EvtScheduler, ExitAskedWhileMainIsBusyIsRefusedUntilIdle) {
  time_t now = time(nullptr);
  write_events({command_event('A', 3, now - 5, "cmd")});
  start();
  // Leave the run with main for a while.
  ASSERT_TRUE(wait_for([] { return g_rc_state.load() == RC_COMMAND; }, 5));
  // Takes the run by hand instead of with take_run(), which would also clear RC_CYCLE. Main now
  // counts as busy although the state is idle.
  g_rc_state = RC_IDLE;
  ASSERT_TRUE(exists(sem_ + "kovbusy.0"));
  g_exit_requested = 1;
  // The refusal shows as the request being reset with no RC_EXIT offered. It is not kept for
  // later, so the test has to ask again below.
  ASSERT_TRUE(wait_for([] { return g_exit_requested.load() == 0; }, 5));
  EXPECT_EQ(g_rc_state.load(), RC_IDLE);
  g_rc_flags.fetch_and(~RC_CYCLE);
  // Idle again once our busy file is gone.
  ASSERT_TRUE(wait_for([&] { return !exists(sem_ + "kovbusy.0"); }, 5));
  g_exit_requested = 1;
  EXPECT_EQ(take_run(nullptr), RC_EXIT);
}

TEST_F(EvtScheduler, SleepSemaphoreShownBySleepingFile) {
  start();
  touch(sem_ + "kovsleep.now");
  ASSERT_TRUE(wait_for([&] { return exists(sem_ + "sleeping.kov"); }, 5));
  // Asleep: event files wait.
  touch(sem_ + "eventA.now");
  // Long enough for an awake scheduler to have picked up the file.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(exists(sem_ + "eventA.now"));
  fs::remove(sem_ + "kovsleep.now");
  EXPECT_TRUE(wait_for([&] { return !exists(sem_ + "sleeping.kov"); }, 5));
  EXPECT_TRUE(wait_for([&] { return !exists(sem_ + "eventA.now"); }, 5));
}

TEST_F(EvtScheduler, ForeignBusyFileStopsServersAndRestartsAfterIt) {
  // Starts as running so that the change to SRV_STATE_STOP can be seen. No delivery thread exists
  // here; the test itself reports the stop later.
  g_mta_state = SRV_STATE_RUNNING;
  start();
  // Made by the test and not by the scheduler, so it counts as another program's busy file.
  touch(sem_ + "kovbusy.0");
  ASSERT_TRUE(wait_for([] { return g_bink_srv_stopped.load() == 1; }, 5));
  EXPECT_EQ(g_mta_state.load(), SRV_STATE_STOP);
  EXPECT_EQ(g_suspended.load(), 1);
  // Gone, but the delivery thread has not stopped yet: no restart.
  fs::remove(sem_ + "kovbusy.0");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(g_rc_state.load(), RC_IDLE);
  // Both conditions now hold, the file gone and delivery stopped, and only then is the restart
  // offered.
  g_mta_state = SRV_STATE_STOPPED;
  EXPECT_EQ(take_run(nullptr, 5), RC_RESTART);
  EXPECT_TRUE(wait_for([] { return g_scheduler_stopped.load() != 0; }, 5));
  // Another program's file is never deleted by us.
  EXPECT_FALSE(exists(sem_ + "kovbusy.0"));
}

TEST_F(EvtScheduler, OwnBusyFileGoesWhenMainIsIdle) {
  time_t now = time(nullptr);
  write_events({command_event('A', 3, now - 5, "cmd")});
  start();
  ASSERT_TRUE(wait_for([] { return g_rc_state.load() == RC_COMMAND; }, 5));
  EXPECT_TRUE(exists(sem_ + "kovbusy.0"));
  // Clears RC_CYCLE, after which the scheduler removes its own busy file.
  take_run(nullptr);
  EXPECT_TRUE(wait_for([&] { return !exists(sem_ + "kovbusy.0"); }, 5));
}

TEST_F(EvtScheduler, BusyFileMadeInPlaceOfOursIsNeverDeleted) {
  time_t now = time(nullptr);
  write_events({command_event('A', 3, now - 5, "cmd")});
  g_mta_state = SRV_STATE_STOPPED;
  start();
  ASSERT_TRUE(wait_for([] { return g_rc_state.load() == RC_COMMAND; }, 5));
  // As in the exit test, the run stays open because RC_CYCLE is left set.
  g_rc_state = RC_IDLE;
  std::string busy = sem_ + "kovbusy.0";
  ASSERT_TRUE(exists(busy));
  // While the run is with main, another program puts its own file there.
  std::ofstream(busy + ".new") << "theirs\n";
  // A rename swaps the file in one step: the path never goes missing, but it now leads to a
  // different file. The scheduler has to notice that from more than the name.
  ASSERT_EQ(std::rename((busy + ".new").c_str(), busy.c_str()), 0);
  g_rc_flags.fetch_and(~RC_CYCLE);
  // The run is over: the scheduler finds the other program busy and waits.
  ASSERT_TRUE(wait_for([] { return g_bink_srv_stopped.load() == 1; }, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(exists(busy));
  std::ifstream in(busy);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "theirs");
  fs::remove(busy);
  // Delivery was already stopped at the start, so removing the file is enough for the restart.
  EXPECT_EQ(take_run(nullptr, 5), RC_RESTART);
}

TEST_F(EvtScheduler, EventBannerOpensARunThatTheLogTrimFinds) {
  use_texts();
  GeneralConfig saved = g_cfg;
  std::string log = dir_.path + "/kov.log";
  std::snprintf(g_cfg.log_file, sizeof g_cfg.log_file, "%s", log.c_str());
  g_cfg.log_mask = 0x7F;
  g_cfg.log_crlf = false;
  g_cfg.log_echo = false;
  // The 40 old lines take 10 x 47 + 30 x 48 = 1910 bytes, well over this limit of 1 KB, so the
  // trim has something to cut.
  g_cfg.log_max_kb = 1;
  g_cfg.misc_flags |= 0x01;  // trim at the end of every iteration
  {
    std::ofstream old(log);
    for (int i = 0; i < 40; ++i) old << "+ 10:00:00  a line of an earlier run, number " << i << "\n";
  }
  write_events({command_event('A', 3, time(nullptr) - 5, "cmd")});
  start();
  EXPECT_EQ(take_run(nullptr), RC_COMMAND);
  ASSERT_TRUE(wait_for([&] { return !exists(sem_ + "kovbusy.0"); }, 5));
  log_close();
  std::string file = kovtest::read_file(log);
  // The old lines contain no empty line, so the first one found is the one written ahead of the
  // event banner.
  size_t empty = file.find("\n\n");
  ASSERT_NE(empty, std::string::npos) << file;
  std::string run = file.substr(empty + 2);
  // A search backwards from position 0 can match only at the start, so this checks that the run
  // begins with the banner.
  EXPECT_EQ(run.rfind("----------  " + msg(99) + " A, ", 0), 0u) << run;  // a command event
  EXPECT_NE(run.find(msg(101, "cmd")), std::string::npos) << run;
  EXPECT_NE(run.find(msg(784)), std::string::npos) << run;
  // What came before the banner belongs to the run before.
  EXPECT_NE(file.find(msg(782)), std::string::npos) << file;
  EXPECT_LT(file.find(msg(782)), empty);
  log_trim_main();
  EXPECT_EQ(kovtest::read_file(log), run);
  // Only the log settings go back: the event table is the scheduler's.
  stop();
  log_close();
  // Copying the whole saved structure back would also bring back the event pointer and count from
  // before the scheduler loaded its table.
  std::memcpy(g_cfg.log_file, saved.log_file, sizeof g_cfg.log_file);
  g_cfg.log_mask = saved.log_mask;
  g_cfg.log_crlf = saved.log_crlf;
  g_cfg.log_echo = saved.log_echo;
  g_cfg.log_max_kb = saved.log_max_kb;
  g_cfg.misc_flags = saved.misc_flags;
}

TEST_F(EvtScheduler, HistoryTrimsRegisteredForBothFiles) {
  std::string in = dir_.path + "/in.his", out = dir_.path + "/out.his";
  std::snprintf(g_cfg.history_in_file, sizeof g_cfg.history_in_file, "%s", in.c_str());
  std::snprintf(g_cfg.history_out_file, sizeof g_cfg.history_out_file, "%s", out.c_str());
  g_cfg.history_keep_lines = 2;
  g_cfg.history_text = true;
  for (const std::string& p : {in, out}) {
    std::ofstream f(p);
    for (int i = 0; i < 10; ++i) f << "line " << i << "\n";
  }
  start();
  // The trims were registered by the time start() returned. Calling them directly saves waiting
  // for midnight, and with two lines kept, ten lines shrink to numbers 8 and 9.
  evt_daily_run_all();
  for (const std::string& p : {in, out}) {
    std::ifstream f(p);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "line 8\nline 9\n") << p;
  }
}

TEST_F(EvtScheduler, NonResidentOnlyShowsTextsAndEndsWithMain) {
  // Must be set before start(), so that the thread comes up in this mode.
  g_resident = 0;
  start();
  g_rc_text = "status";
  // The scheduler sets the pointer back to null when it has taken the text for display.
  EXPECT_TRUE(wait_for([] { return g_rc_text.load() == nullptr; }, 5));
  g_rc_flags.fetch_or(RC_MAIN_EXITING);
  EXPECT_TRUE(wait_for([] { return g_scheduler_stopped.load() != 0; }, 5));
}

}  // namespace
