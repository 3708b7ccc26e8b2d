#include "prog/task_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/log.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the stand-in task bodies saw.
struct StartSeen {
  // Taken while Recorder::m is held, just before the record is stored, so the times in the starts
  // vector never run backwards.
  Clock::time_point at;
  uint8_t kind;
  uint8_t session_slot;
  uintptr_t data;
  // For comparing addresses only: by the time a test reads this, recording_cleanup may have
  // deleted the object. What it held is therefore copied into session_value while the task still
  // runs.
  void* session;  // the kept object the task found in its session slot
  int session_value;  // what that object held then, -1 none
};

// Several task threads write here at once: m guards the two vectors and the counters are atomics.
// Tests read the vectors without the lock, which works because they look only after the batch call
// has returned.
struct Recorder {
  std::mutex m;
  std::vector<StartSeen> starts;
  std::vector<std::pair<Clock::time_point, void*>> cleaned;
  std::atomic<int> running{0};
  std::array<std::atomic<int>, TASK_KIND_COUNT> running_kind{};
  std::atomic<int> max_running{0};
  std::array<std::atomic<int>, TASK_KIND_COUNT> max_running_kind{};
  std::atomic<int> bodies_run{0};
  std::atomic<int> thread_starts{0};
  int body_ms = 20;
  unsigned prologue_flags = 0;
  unsigned session_kinds = 0;  // bit k: tasks of kind k open a session object
  int fail_starts = 0;         // the first n thread starts fail
};

Recorder* g_rec = nullptr;

// Raises max to v unless it is already as high. A failed exchange loads the current value into
// cur, so the loop condition is tested afresh: with v 3 and cur 2, another thread storing 4 makes
// cur 4 and the loop ends without lowering it.
void raise_max(std::atomic<int>& max, int v) {
  int cur = max.load();
  while (v > cur && !max.compare_exchange_weak(cur, v)) {
  }
}

void* recording_task(void* p) {
  auto* arg = static_cast<TaskArg*>(p);
  // A refused start returns before any counter is touched and without task_body_end. The runner
  // must still reap such a task, which run() checks for the test with the failing identity switch.
  if (!task_body_begin(arg, g_rec->prologue_flags)) return nullptr;
  g_rec->bodies_run++;
  uint8_t kind = arg->task->kind;
  // The incremented value itself is passed on, not a second read of the counter, so a peak is not
  // missed when another task ends in between.
  raise_max(g_rec->max_running, ++g_rec->running);
  raise_max(g_rec->max_running_kind[kind], ++g_rec->running_kind[kind]);
  {
    // arg->session can be null, and the slot it points to can be empty; both are recorded as a
    // null object with session_value -1.
    void* kept = arg->session ? *arg->session : nullptr;
    std::lock_guard<std::mutex> l(g_rec->m);
    g_rec->starts.push_back({Clock::now(), kind, arg->task->session_slot, *arg->data, kept,
                             kept ? *static_cast<int*>(kept) : -1});
  }
  // Opens an object only in an empty slot, after the record above was taken, so the task that
  // opens it is recorded with none. The object holds the opener's data number: if the task with
  // data 1 opens it, a later task on that slot records session_value 1. The shift binds tighter
  // than the &, so bit kind is the one tested.
  if (arg->session && *arg->session == nullptr && (g_rec->session_kinds >> kind & 1))
    *arg->session = new int(int(*arg->data));
  std::this_thread::sleep_for(milliseconds(g_rec->body_ms));
  // The counts go down before task_body_end reports the end. The other way round, a successor
  // could start while this task is still counted, and the peak would exceed the limit although the
  // runner kept it.
  --g_rec->running_kind[kind];
  --g_rec->running;
  task_body_end(arg);
  return nullptr;
}

// Stores the address and time under the lock, then deletes the object that recording_task made
// with new. The stored pointer is dangling from then on and serves only for comparison.
void recording_cleanup(void* object) {
  {
    std::lock_guard<std::mutex> l(g_rec->m);
    g_rec->cleaned.emplace_back(Clock::now(), object);
  }
  delete static_cast<int*>(object);
}

int counting_start(OsThreadFn routine, uint32_t stack, void* arg) {
  // The post-increment counts failed starts too. With fail_starts 1 the first call compares 0 < 1
  // and reports failure by returning 0; the second compares 1 < 1 and starts a real thread.
  if (g_rec->thread_starts++ < g_rec->fail_starts) return 0;
  return os_thread_start(routine, stack, arg);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every test gets its own log in a scratch directory, fresh routine tables
// and the recording stand-ins; everything global is put back afterwards.
class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The saving comes before the memset and the replacements below, or TearDown would restore the
    // test's own values.
    saved_cfg_ = g_cfg;
    std::memcpy(saved_fetch_, g_fetch_task_routines, sizeof saved_fetch_);
    std::memcpy(saved_fetch_c_, g_fetch_task_cleanups, sizeof saved_fetch_c_);
    std::memcpy(saved_send_, g_send_task_routines, sizeof saved_send_);
    std::memcpy(saved_send_c_, g_send_task_cleanups, sizeof saved_send_c_);
    saved_start_ = g_task_thread_start;
    // A zeroed configuration does not mean that nothing may run: a configured limit of 0 stands
    // for one task, as the first case of TaskLimits shows.
    std::memset(&g_cfg, 0, sizeof g_cfg);
    char tmpl[] = "/tmp/kovtaskXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_path_ = dir_ + "/kov.log";
    std::snprintf(g_cfg.log_file, sizeof g_cfg.log_file, "%s", log_path_.c_str());
    g_cfg.log_mask = LOG_TRACE;
    g_rec = &rec_;
    g_task_thread_start = counting_start;
    // These tables belong to the fixture and reach the runner through run(). Tests that call a
    // whole cycle must register routines in the global tables, since a cycle takes no table
    // argument.
    for (unsigned k = 0; k < TASK_KIND_COUNT; ++k) {
      routines_[k] = recording_task;
      cleanups_[k] = recording_cleanup;
    }
  }

  void TearDown() override {
    // The log is closed before its directory is removed and while g_cfg still names the scratch
    // file.
    log_close();
    g_cfg = saved_cfg_;
    std::memcpy(g_fetch_task_routines, saved_fetch_, sizeof saved_fetch_);
    std::memcpy(g_fetch_task_cleanups, saved_fetch_c_, sizeof saved_fetch_c_);
    std::memcpy(g_send_task_routines, saved_send_, sizeof saved_send_);
    std::memcpy(g_send_task_cleanups, saved_send_c_, sizeof saved_send_c_);
    g_task_thread_start = saved_start_;
    g_rec = nullptr;
    std::filesystem::remove_all(dir_);
  }

  std::string log_text() {
    // Closed before reading, so that lines still held in a buffer are in the file when it is
    // searched.
    log_close();
    return read_text(log_path_);
  }

  static std::vector<TaskRecord> make_tasks(std::initializer_list<std::pair<uint8_t, uintptr_t>> list) {
    std::vector<TaskRecord> v;
    // The data values are plain numbers here, not pointers, so the records must not claim
    // ownership of anything to free.
    for (auto [kind, data] : list) task_append(v, kind, data, TASK_OWNS_NOTHING);
    return v;
  }

  // Runs one batch and checks what must hold after any batch: tasks that failed to start or
  // refused to run are reaped like the others, and the limits read as before. The array is indexed
  // by kind and passed by value, so the caller's copy stays as it was.
  void run(std::vector<TaskRecord>& tasks, uint32_t total, std::array<uint8_t, TASK_KIND_COUNT> limits) {
    auto before = limits;
    task_run_batch(tasks.data(), uint32_t(tasks.size()), total, limits.data(), routines_, cleanups_);
    EXPECT_EQ(limits, before) << "the kind limits are back as given";
    for (const TaskRecord& t : tasks) EXPECT_EQ(t.state, TASK_REAPED);
  }

  Recorder rec_;
  TaskRoutine routines_[TASK_KIND_COUNT];
  TaskCleanup cleanups_[TASK_KIND_COUNT];
  std::string dir_;
  std::string log_path_;

 private:
  GeneralConfig saved_cfg_;
  TaskRoutine saved_fetch_[TASK_FETCH_KINDS];
  TaskCleanup saved_fetch_c_[TASK_FETCH_KINDS];
  TaskRoutine saved_send_[TASK_SEND_KINDS];
  TaskCleanup saved_send_c_[TASK_SEND_KINDS];
  int (*saved_start_)(OsThreadFn, uint32_t, void*);
};

// ---------------------------------------------------------------- limits

struct LimitCase {
  const char* name;
  // A name with two kinds packs them into one byte, the first in the high nibble, and each limit
  // is its nibble plus one. For fetch_dlink_mail 0x21 that gives kind 1 a limit of 3 and kind 2 a
  // limit of 2.
  uint8_t fetch_dlink_mail, fetch_ftp_bink, fetch_total;
  uint8_t send_dlink_mail, send_ftp_bink, send_total;
  // Here the high nibble is for sending and the low one for fetching: 0x56 gives kind 5 a send
  // limit of 6 and a fetch limit of 7. News works alike for kind 6, 0x78 giving 8 and 9.
  uint8_t kind5, news;
  std::array<uint8_t, TASK_KIND_COUNT> fetch;
  // The total is the configured byte plus one, but no more than the sum of the kind limits. In the
  // nibbles case 0xFF would give 256, cut to 3+2+5+4+7+9 = 30, while a send total of 4 gives 5.
  uint32_t fetch_total_want;
  // Sending has two more kinds. Kind 7 has a limit of 1 throughout, and kind 8 takes the low
  // nibble of the fetch byte for FTP and binkp: 0x43 gives 3 + 1 = 4.
  std::array<uint8_t, TASK_KIND_COUNT> send;
  uint32_t send_total_want;
};

TEST(TaskLimits, FromConfiguration) {
  const LimitCase cases[] = {
      {"all zero: one each, one at a time", 0, 0, 0, 0, 0, 0, 0, 0,
       {0, 1, 1, 1, 1, 1, 1, 0, 0}, 1, {0, 1, 1, 1, 1, 1, 1, 1, 1}, 1},
      {"nibbles", 0x21, 0x43, 0xFF, 0x9A, 0xBC, 4, 0x56, 0x78,
       {0, 3, 2, 5, 4, 7, 9, 0, 0}, 30, {0, 10, 11, 12, 13, 6, 8, 1, 4}, 5},
      {"total above the sum", 0, 0, 9, 0, 0, 9, 0, 0,
       {0, 1, 1, 1, 1, 1, 1, 0, 0}, 6, {0, 1, 1, 1, 1, 1, 1, 1, 1}, 8},
      {"largest nibbles", 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
       {0, 16, 16, 16, 16, 16, 16, 0, 0}, 96, {0, 16, 16, 16, 16, 16, 16, 1, 16}, 113},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    GeneralConfig cfg{};
    cfg.fetch_limits_dlink_mail = c.fetch_dlink_mail;
    cfg.fetch_limits_ftp_bink = c.fetch_ftp_bink;
    cfg.fetch_total_limit = c.fetch_total;
    cfg.send_limits_dlink_mail = c.send_dlink_mail;
    cfg.send_limits_ftp_bink = c.send_ftp_bink;
    cfg.send_total_limit = c.send_total;
    cfg.kind5_limits = c.kind5;
    cfg.news_limits = c.news;
    TaskLimits f = task_fetch_limits(cfg);
    TaskLimits s = task_send_limits(cfg);
    // std::to_array turns the plain array into a std::array, so the comparison is by element.
    EXPECT_EQ(std::to_array(f.kind), c.fetch);
    EXPECT_EQ(f.total, c.fetch_total_want);
    EXPECT_EQ(std::to_array(s.kind), c.send);
    EXPECT_EQ(s.total, c.send_total_want);
  }
}

// The first member gets a task, and the remaining ones allowed by the limit are placed by stepping
// back from the last. For ten members and limit 3 the last is 9, giving 6 and then 3. Four members
// are the fewest that limit 3 spreads over: three follow the first, and steps of 1 back from 3
// give 2 and 1.
TEST(TaskQueueRun, StartsOfEqualMailQueues) {
  struct Case {
    uint32_t run_len;
    uint8_t limit;
    bool crash_only;
    std::vector<uint32_t> want;
  } cases[] = {
      {10, 3, false, {0, 6, 3}},  // the first, 3 and 6 back from the last
      {10, 3, true, {0}},
      {3, 3, false, {0}},  // fewer members after the first than the limit
      {4, 3, false, {0, 2, 1}},
      {10, 1, false, {0}},
      {1, 3, false, {0}},
      {0, 3, false, {}},
  };
  for (const Case& c : cases) {
    // Without the cast the uint8_t would print as a character.
    SCOPED_TRACE(testing::Message() << c.run_len << " " << int(c.limit) << " " << c.crash_only);
    EXPECT_EQ(task_queue_run_starts(c.run_len, c.limit, c.crash_only), c.want);
  }
}

// ---------------------------------------------------------------- slots and tables

TEST_F(TaskTest, SlotAcquirePrefersTheSameKindAndCleansUpOnSwitch) {
  std::vector<TaskSlot> slots(2);
  ASSERT_EQ(task_slot_acquire(slots, 2, cleanups_), 0);
  int* a = new int(1);
  slots[0].object = a;
  ASSERT_EQ(task_slot_acquire(slots, 3, cleanups_), 1);
  EXPECT_EQ(task_slot_acquire(slots, 3, cleanups_), -1) << "every slot in use";
  // Clearing in_use by hand leaves kind and object in the slot, the state in which a session is
  // kept for the next task.
  slots[0].in_use = 0;
  slots[1].in_use = 0;
  // Kind 2 finds its own slot with its object kept.
  ASSERT_EQ(task_slot_acquire(slots, 2, cleanups_), 0);
  EXPECT_EQ(slots[0].object, a);
  EXPECT_TRUE(rec_.cleaned.empty());
  slots[0].in_use = 0;
  // Slot 1 is marked busy again so that slot 0, which belongs to kind 2, is the only one kind 4
  // can get.
  slots[1].in_use = 1;
  // Kind 4 takes slot 0 over: kind 2's object is cleaned up first.
  ASSERT_EQ(task_slot_acquire(slots, 4, cleanups_), 0);
  ASSERT_EQ(rec_.cleaned.size(), 1u);
  EXPECT_EQ(rec_.cleaned[0].second, a);
  EXPECT_EQ(slots[0].object, nullptr);
  EXPECT_EQ(slots[0].kind, 4);
  task_slot_release(slots[0], cleanups_);
  EXPECT_EQ(rec_.cleaned.size(), 1u) << "no clean-up without an object";
  EXPECT_EQ(slots[0].in_use, 0);
}

TEST_F(TaskTest, RegisterKindFillsTheTables) {
  TaskRoutine send7 = g_send_task_routines[7];
  // Kinds 1 to 8 can be registered, so 0 and 9 test both ends. Kind 7 is refused only because a
  // fetch routine is given with it; kind 8 below passes with a null one.
  EXPECT_FALSE(task_register_kind(0, recording_task, nullptr, recording_task, nullptr));
  EXPECT_FALSE(task_register_kind(9, nullptr, nullptr, recording_task, nullptr));
  EXPECT_FALSE(task_register_kind(7, recording_task, nullptr, recording_task, nullptr))
      << "kind 7 has no fetch entry";
  EXPECT_EQ(g_send_task_routines[7], send7) << "a refused registration changes nothing";
  EXPECT_TRUE(task_register_kind(8, nullptr, nullptr, recording_task, recording_cleanup));
  EXPECT_EQ(g_send_task_routines[8], recording_task);
  EXPECT_EQ(g_send_task_cleanups[8], recording_cleanup);
  EXPECT_TRUE(task_register_kind(3, recording_task, recording_cleanup, recording_task, nullptr));
  EXPECT_EQ(g_fetch_task_routines[3], recording_task);
  EXPECT_EQ(g_fetch_task_cleanups[3], recording_cleanup);
  EXPECT_EQ(g_send_task_cleanups[3], nullptr);
  for (TaskCleanup c : g_task_window_cleanups) EXPECT_NE(c, nullptr);
}

// ---------------------------------------------------------------- batches

TEST_F(TaskTest, KindAndTotalLimitsHoldAndStartsAreSpaced) {
  // Starts are 100 ms apart, so a body of 250 ms is still running when the next two tasks could
  // start. Shorter bodies would end before the limits were ever reached.
  rec_.body_ms = 250;
  auto tasks = make_tasks({{3, 10}, {1, 20}, {3, 11}, {4, 30}, {3, 12}, {1, 21}, {3, 13}, {4, 31}, {3, 14}});
  // Kinds 1, 3 and 4 could together run 1 + 2 + 1 = 4 tasks, one more than the total of 3, so the
  // total has an effect of its own.
  std::array<uint8_t, TASK_KIND_COUNT> limits{0, 1, 1, 2, 1, 1, 1, 1, 1};
  run(tasks, 3, limits);

  ASSERT_EQ(rec_.starts.size(), tasks.size());
  EXPECT_LE(rec_.max_running.load(), 3);
  EXPECT_GE(rec_.max_running.load(), 2) << "tasks do run side by side";
  EXPECT_LE(rec_.max_running_kind[1].load(), 1);
  EXPECT_LE(rec_.max_running_kind[3].load(), 2);
  EXPECT_LE(rec_.max_running_kind[4].load(), 1);
  std::vector<uintptr_t> data;
  for (size_t i = 0; i < rec_.starts.size(); ++i) {
    data.push_back(rec_.starts[i].data);
    if (i > 0) {
      // The runner spaces its starts by 100 ms; the times are taken when each
      // task's thread begins to run, which a loaded machine delays by a few
      // milliseconds one way or the other.
      EXPECT_GE(rec_.starts[i].at - rec_.starts[i - 1].at, milliseconds(80)) << "start " << i;
    }
  }
  // Sorted because the order between kinds is not what is checked here; the comparison shows that
  // nothing was lost or started twice.
  std::sort(data.begin(), data.end());
  EXPECT_EQ(data, (std::vector<uintptr_t>{10, 11, 12, 13, 14, 20, 21, 30, 31})) << "each task started once";
  // Within a kind the set's order is kept.
  std::vector<uintptr_t> ftp;
  for (const StartSeen& s : rec_.starts)
    if (s.kind == 3) ftp.push_back(s.data);
  EXPECT_EQ(ftp, (std::vector<uintptr_t>{10, 11, 12, 13, 14}));
}

TEST_F(TaskTest, SessionObjectIsKeptForTheNextTaskOfTheKind) {
  rec_.session_kinds = 1u << 2;
  auto tasks = make_tasks({{2, 1}, {2, 2}, {2, 3}});
  // Kind 2 could run three at once, but the total of 1 makes the tasks follow each other, so one
  // slot and one object serve all three.
  std::array<uint8_t, TASK_KIND_COUNT> limits{0, 1, 3, 1, 1, 1, 1, 1, 1};
  run(tasks, 1, limits);

  ASSERT_EQ(rec_.starts.size(), 3u);
  EXPECT_EQ(rec_.starts[0].session, nullptr);
  ASSERT_NE(rec_.starts[1].session, nullptr);
  EXPECT_EQ(rec_.starts[1].session_value, 1) << "the first task's connection";
  EXPECT_EQ(rec_.starts[2].session, rec_.starts[1].session);
  for (const StartSeen& s : rec_.starts) EXPECT_EQ(s.session_slot, 0);
  // Closed once, when the batch ends.
  ASSERT_EQ(rec_.cleaned.size(), 1u);
  EXPECT_EQ(rec_.cleaned[0].second, rec_.starts[1].session);
  // The object outlives the start of the last task, so it was not closed and reopened between
  // tasks.
  EXPECT_GT(rec_.cleaned[0].first, rec_.starts[2].at);
}

TEST_F(TaskTest, DrainingReleasesKeptObjects) {
  // Longer than the 100 ms between starts, so that it is the kind's limit that holds the second
  // task back and not the spacing.
  rec_.body_ms = 150;
  rec_.session_kinds = 1u << 3;
  // The second task waits for the kind's limit; no other task can start
  // meanwhile, so the batch drains and the first connection is closed.
  auto tasks = make_tasks({{3, 1}, {3, 2}});
  std::array<uint8_t, TASK_KIND_COUNT> limits{0, 1, 1, 1, 1, 1, 1, 1, 1};
  run(tasks, 2, limits);

  ASSERT_EQ(rec_.starts.size(), 2u);
  // Each task opened an object of its own: the first is released on draining, the second later,
  // which makes two clean-ups where the kept session above needed one.
  ASSERT_EQ(rec_.cleaned.size(), 2u);
  EXPECT_EQ(rec_.starts[1].session, nullptr) << "the second task found no connection";
  EXPECT_LT(rec_.cleaned[0].first, rec_.starts[1].at) << "released when the first task was reaped";
}

TEST_F(TaskTest, FailedThreadStartFreesItsArgumentAndGivesTheSlotsBack) {
  rec_.fail_starts = 1;
  rec_.session_kinds = 1u << 2;
  auto tasks = make_tasks({{2, 5}, {2, 6}});
  std::array<uint8_t, TASK_KIND_COUNT> limits{0, 1, 1, 1, 1, 1, 1, 1, 1};
  run(tasks, 1, limits);

  // The failed attempt counts as well, so 2 means one try for each task and no retry of the first.
  EXPECT_EQ(rec_.thread_starts.load(), 2);
  ASSERT_EQ(rec_.starts.size(), 1u) << "the failed task's body never ran";
  EXPECT_EQ(rec_.starts[0].data, 6u);
  EXPECT_EQ(rec_.starts[0].session_slot, 0) << "the failed task's slot was given back";
  std::string log = log_text();
  // The first number is the task's place in the batch, followed by kind and data. The search text
  // stops before the third value in the parentheses, which this test leaves open.
  size_t start0 = log.find("Starting thread 0 (2, 5, ");
  size_t done0 = log.find("Task 0 is done.");
  size_t start1 = log.find("Starting thread 1 (2, 6, ");
  size_t done1 = log.find("Task 1 is done.");
  ASSERT_NE(start0, std::string::npos) << log;
  ASSERT_NE(done0, std::string::npos) << log;
  ASSERT_NE(start1, std::string::npos) << log;
  ASSERT_NE(done1, std::string::npos) << log;
  // With a total of 1 the failed task has to be finished before the next may start, and the log
  // must show it in that order.
  EXPECT_LT(start0, done0);
  EXPECT_LT(done0, start1);
}

TEST_F(TaskTest, KindWithoutRoutineFinishesWithoutThread) {
  // Changes the fixture's own table, so no other test is affected. The runner must log the task as
  // started and done without calling the thread starter.
  routines_[4] = nullptr;
  auto tasks = make_tasks({{4, 7}});
  std::array<uint8_t, TASK_KIND_COUNT> limits{0, 1, 1, 1, 1, 1, 1, 1, 1};
  run(tasks, 1, limits);
  EXPECT_EQ(rec_.thread_starts.load(), 0);
  std::string log = log_text();
  EXPECT_NE(log.find("Starting thread 0 (4, 7, 0)"), std::string::npos) << log;
  EXPECT_NE(log.find("Task 0 is done."), std::string::npos) << log;
}

TEST_F(TaskTest, TaskWhoseIdentitySwitchFailsDoesNotRun) {
  // The process id makes it very unlikely that an account of this name exists, so the switch has
  // to fail.
  std::snprintf(g_cfg.run_as_user, sizeof g_cfg.run_as_user, "kov-no-such-user-%d", int(getpid()));
  EXPECT_TRUE(task_thread_prologue(0)) << "no switch asked for";
  EXPECT_FALSE(task_thread_prologue(TASK_PROLOGUE_RUN_AS));
  rec_.prologue_flags = TASK_PROLOGUE_RUN_AS;
  auto tasks = make_tasks({{1, 1}, {1, 2}});
  std::array<uint8_t, TASK_KIND_COUNT> limits{0, 1, 1, 1, 1, 1, 1, 1, 1};
  run(tasks, 1, limits);
  // The threads do start; the refusal comes inside them, from task_body_begin, before bodies_run
  // is counted.
  EXPECT_EQ(rec_.thread_starts.load(), 2);
  EXPECT_EQ(rec_.bodies_run.load(), 0);

  g_cfg.run_as_user[0] = '\0';
  EXPECT_TRUE(task_thread_prologue(TASK_PROLOGUE_RUN_AS)) << "no run-as account configured";
}

// ---------------------------------------------------------------- sets

// Five accounts and seven nodes covering every rule of the fetch set.
struct SetConfig {
  // install() stores plain pointers to these arrays in g_cfg, so the object must live as long as a
  // test builds sets or runs cycles from it.
  MailAccount accounts[5]{};
  NodeRecord nodes[8]{};
  FtpLink ftp_script{};

  // Packs both link kinds into one byte, the fetch kind shifted up and the send kind in the low
  // bits.
  static uint8_t kinds(uint8_t fetch, uint8_t send) { return uint8_t(fetch << NODE_LINK_FETCH_SHIFT | send); }

  void install() {
    accounts[0].type = MA_TYPE_FETCHED;
    accounts[1].type = MA_TYPE_FETCHED;
    accounts[1].accept = 0x80;  // second group
    accounts[2].type = MA_TYPE_FETCHED;  // not in the mask
    accounts[3].type = 0;                // not fetched
    accounts[4].type = MA_TYPE_FETCHED | MAT_UUCP;
    g_cfg.accounts = accounts;
    g_cfg.account_count = 5;

    nodes[0].link_kinds = kinds(LINK_DIR, LINK_DIR);
    nodes[0].flags = NODE_SELECTED_POLL;
    nodes[1].link_kinds = kinds(LINK_FTP, LINK_MAIL);
    nodes[1].flags = NODE_SELECTED_POLL;
    nodes[2].link_kinds = kinds(LINK_BINKP, LINK_BINKP);
    nodes[2].flags = NODE_SELECTED_POLL;
    nodes[3].link_kinds = kinds(LINK_BINKP, LINK_BINKP);  // polled and sent to: no fetch task
    nodes[3].flags = NODE_SELECTED_POLL | NODE_SELECTED_SEND;
    nodes[4].link_kinds = kinds(LINK_FTP, LINK_FTP);  // not polled
    nodes[5].link_kinds = kinds(LINK_MAIL, LINK_MAIL);
    nodes[5].flags = NODE_SELECTED_POLL;
    nodes[6].link_kinds = kinds(LINK_BINKP, LINK_BINKP);  // its queue is done
    nodes[6].flags = NODE_SELECTED_POLL | NODE_SELECTED_SEND;
    nodes[6].state = NODE_QUEUE_DONE;
    // Both settings are needed for the case of a node that gets a send task with nothing queued: a
    // script of its own, and leave to run it without a queue.
    ftp_script.options = FTPL_OWN_SCRIPT;
    ftp_script.script_flags = FTPL_RUN_WITHOUT_QUEUE;
    nodes[7].link_kinds = kinds(LINK_FTP, LINK_FTP);
    nodes[7].flags = NODE_SELECTED_SEND;
    nodes[7].send_link = &ftp_script;
    g_cfg.nodes = nodes;
    g_cfg.node_count = 8;
  }
};

std::vector<std::pair<int, uintptr_t>> kinds_and_data(const std::vector<TaskRecord>& tasks) {
  std::vector<std::pair<int, uintptr_t>> v;
  for (const TaskRecord& t : tasks) v.emplace_back(t.kind, t.data);
  return v;
}

constexpr uint32_t kMask = 0x1B;  // accounts 0, 1, 3, 4

TEST_F(TaskTest, FetchSetOrder) {
  SetConfig sc;
  sc.install();
  g_cfg.cycle_flags = 0x04;  // news wanted; no gateway is loaded
  std::vector<TaskRecord> tasks;
  task_build_fetch_set(kMask, tasks);
  using P = std::pair<int, uintptr_t>;
  // Mail comes first: accounts 0 and 4, then 1 from the second group. Account 2 is outside the
  // mask and 3 is not a fetched one. Then follow nodes 0, 1 and 2 by index; node 5 adds nothing,
  // as its fetch kind is mail.
  EXPECT_EQ(kinds_and_data(tasks), (std::vector<P>{{2, 0}, {2, 4}, {2, 1}, {1, 0}, {3, 1}, {4, 2}}));
  for (const TaskRecord& t : tasks) {
    EXPECT_EQ(t.state, TASK_PENDING);
    EXPECT_EQ(t.owner, TASK_OWNS_NOTHING);
  }
}

TEST_F(TaskTest, FetchCycleStartsTheSecondAccountGroupAfterTheFirst) {
  SetConfig sc;
  sc.install();
  // The low nibble 15 allows 16 mail tasks while the other kinds get 1. The total of 256 is cut to
  // the sum, 21, so limits hold back none of the tasks in this set.
  g_cfg.fetch_limits_dlink_mail = 0x0F;  // room for every mail account
  g_cfg.fetch_total_limit = 0xFF;
  for (uint8_t k = 1; k <= 4; ++k) ASSERT_TRUE(task_register_kind(k, recording_task, nullptr, nullptr, nullptr));
  task_run_fetch_cycle(kMask);
  std::vector<std::pair<int, uintptr_t>> started;
  for (const StartSeen& s : rec_.starts) started.emplace_back(s.kind, s.data);
  using P = std::pair<int, uintptr_t>;
  // Starts go by kind, so the directory task of kind 1 precedes the mail tasks that stand before
  // it in the set. Within kind 2 the order of the set remains, with account 1 last.
  EXPECT_EQ(started, (std::vector<P>{{1, 0}, {2, 0}, {2, 4}, {2, 1}, {3, 1}, {4, 2}}));
}

TEST_F(TaskTest, EmptyFetchCycleDoesNotWait) {
  g_cfg.cycle_flags = 0x04;
  g_cfg.news_limits = 0;  // a news limit of 1, no news server
  auto t0 = Clock::now();
  task_run_fetch_cycle(0xFFFFFFFF);
  // 50 ms is less than the 100 ms between two starts, so even a single such pause in an empty
  // cycle would fail the test.
  EXPECT_LT(Clock::now() - t0, milliseconds(50));
  EXPECT_EQ(rec_.thread_starts.load(), 0);
}

// Builds a list ended by a null pointer, which is the extra element that calloc leaves zeroed. The
// array and its strings are separate allocations that pass to task_build_send_set, so the caller
// must not use or free them afterwards.
char** script_list(std::initializer_list<std::string> names) {
  auto** list = static_cast<char**>(std::calloc(names.size() + 1, sizeof(char*)));
  size_t i = 0;
  for (const std::string& n : names) list[i++] = strdup(n.c_str());
  return list;
}

TEST_F(TaskTest, SendSetWithoutQueues) {
  SetConfig sc;
  sc.install();
  std::vector<TaskRecord> tasks;
  // The script list is consumed whatever becomes of its names (a name too
  // long for a script line is dropped).
  task_build_send_set(TASK_SEND_SPOOL, script_list({"a.scr", "b.scr", std::string(300, 'x')}), tasks);
  // The spool task; no send queue, so the binkp nodes that are polled and
  // whose queue is not done are called without one (node 3 too, which got
  // no fetch task); the FTP node whose own script runs without a queue gets
  // a pseudo entry of the node table; each script a pseudo entry with a
  // temporary node.
  ASSERT_EQ(tasks.size(), 6u);
  using P = std::pair<int, uintptr_t>;
  EXPECT_EQ(P(tasks[0].kind, tasks[0].data), P(7, 0));
  EXPECT_EQ(P(tasks[1].kind, tasks[1].data), P(8, 2));
  EXPECT_EQ(P(tasks[2].kind, tasks[2].data), P(8, 3));
  ASSERT_EQ(tasks[3].kind, LINK_FTP);
  // The task owns the pseudo entry but not the node behind it: that is sc.nodes[7], part of the
  // test's own array, and must survive task_free_owned.
  EXPECT_EQ(tasks[3].owner, TASK_OWNS_DATA);
  const auto* own = reinterpret_cast<const QueueNode*>(tasks[3].data);
  EXPECT_EQ(own->flags, 0x114);
  EXPECT_EQ(own->node, &sc.nodes[7]);
  const char* names[] = {"a.scr", "b.scr"};
  for (int i = 0; i < 2; ++i) {
    const TaskRecord& t = tasks[size_t(4 + i)];
    ASSERT_EQ(t.kind, LINK_FTP);
    // This node was made for the script, so the record owns both entry and node and both are freed
    // with it.
    EXPECT_EQ(t.owner, TASK_OWNS_DATA_NODE);
    const auto* e = reinterpret_cast<const QueueNode*>(t.data);
    EXPECT_EQ(e->flags, 0x110);
    ASSERT_NE(e->node, nullptr);
    EXPECT_EQ(cfg_node_send_kind(*e->node), LINK_FTP);
    EXPECT_EQ(e->node->flags & NODE_MANIFEST_MASK, 0);
    const auto* link = static_cast<const FtpLink*>(e->node->send_link);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->options, FTPL_OWN_SCRIPT);
    ASSERT_EQ(link->script_count, 1);
    EXPECT_EQ(std::string(link->script_lines[0].text), std::string("SCRIPT ") + names[i]);
    EXPECT_EQ(link->host[0], '\0');
  }
  // Freed from the last to the first (the sanitizer run sees a leak).
  task_free_owned(tasks);
  // Freed records hold 0 instead of a stale address.
  for (const TaskRecord& t : tasks) EXPECT_EQ(t.data, 0u);

  // A crash-only run builds the same calls and the node's own script run.
  tasks.clear();
  task_build_send_set(TASK_SEND_CRASH_ONLY, nullptr, tasks);
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(P(tasks[0].kind, tasks[0].data), P(8, 2));
  EXPECT_EQ(P(tasks[1].kind, tasks[1].data), P(8, 3));
  EXPECT_EQ(tasks[2].kind, LINK_FTP);
  task_free_owned(tasks);
}

// ---------------------------------------------------------------- the send queue's tasks

// Nodes and their queues in g_queue_list, inserted as the scan inserts
// them; the list is taken apart again at the end.
struct QueueSet {
  std::vector<NodeRecord> nodes;
  std::vector<MailLink> links;
  std::vector<QueueNode*> queues;

  // Both vectors get their final size here and must not grow, because g_cfg, the queues and
  // send_link point into their storage.
  explicit QueueSet(size_t n) : nodes(n), links(n) { g_cfg.nodes = nodes.data(), g_cfg.node_count = unsigned(n); }
  // Empties the whole global list, so the next set, even in the same test, starts without queues
  // left from this one.
  ~QueueSet() {
    while (g_queue_list != nullptr) {
      QueueNode* q = g_queue_list;
      g_queue_list = q->next;
      q_node_free(q);
    }
  }
  // Node i with its send and fetch kinds; e-mail nodes send through the
  // account mask given.
  void node(size_t i, uint8_t send, uint8_t fetch, uint8_t flags, uint32_t mask = 1) {
    nodes[i].link_kinds = uint8_t(fetch << NODE_LINK_FETCH_SHIFT | send);
    nodes[i].flags = flags;
    // With the default mask, mail nodes share one account mask, which lets their queues count as
    // one run of equal queues.
    links[i].account_mask = mask;
    if (send == LINK_MAIL) nodes[i].send_link = &links[i];
  }
  QueueNode* queue(size_t i, uint16_t flags) {
    QueueNode* q = q_node_new();
    q->node = &nodes[i];
    q->flags = uint16_t(flags | QN_NODE_TABLE | QN_IN_TQ);
    // Numbers count from 1 in the order of creation, which need not be the order of the list.
    q->number = uint32_t(queues.size() + 1);
    queues.push_back(q_list_insert(q));
    return q;
  }
  // The queues the tasks of this kind got, as their list positions.
  std::vector<int> positions(const std::vector<TaskRecord>& tasks, uint8_t kind) const {
    std::vector<int> out;
    for (const TaskRecord& t : tasks) {
      if (t.kind != kind) continue;
      int pos = 0;
      // Walks the list until the address matches. Data that is not a queue of the list yields the
      // list's length, a position no queue has, so a wrong pointer shows up as a mismatch.
      for (QueueNode* q = g_queue_list; q != nullptr && reinterpret_cast<uintptr_t>(q) != t.data; q = q->next) ++pos;
      out.push_back(pos);
    }
    return out;
  }
};

struct MailRunCase {
  const char* name;
  size_t run;
  uint8_t limit_nibble;  // the configured value: the limit is one more
  bool crash_only;
  std::vector<int> want;  // list positions of the tasks
};

TEST_F(TaskTest, EqualMailQueuesGetTheirTasksWhereTheRuleSays) {
  const MailRunCase cases[] = {
      {"five, limit 2", 5, 1, false, {0, 2}},
      {"ten, limit 3", 10, 2, false, {0, 6, 3}},
      {"two, limit 2: one member after the first is too few", 2, 1, false, {0}},
      {"three, limit 2", 3, 1, false, {0, 1}},
      {"five, limit 1", 5, 0, false, {0}},
      {"crash-only: the first only", 5, 1, true, {0}},
  };
  for (const MailRunCase& c : cases) {
    SCOPED_TRACE(c.name);
    QueueSet qs(c.run);
    // Sets the low nibble, the one for mail: 1 means a limit of 2. For five queues that leaves one
    // task besides the first, two back from the last: 4 - 2 = 2.
    g_cfg.send_limits_dlink_mail = c.limit_nibble;
    for (size_t i = 0; i < c.run; ++i) {
      qs.node(i, LINK_MAIL, LINK_MAIL, NODE_SELECTED_SEND);
      // QN_CRASH is set in every case so that the crash-only run has something to send; the other
      // runs need only QN_SENDABLE.
      qs.queue(i, QN_SENDABLE | QN_CRASH);
    }
    std::vector<TaskRecord> tasks;
    task_build_send_set(c.crash_only ? TASK_SEND_CRASH_ONLY : 0, nullptr, tasks);
    EXPECT_EQ(tasks.size(), c.want.size());
    EXPECT_EQ(qs.positions(tasks, LINK_MAIL), c.want);
  }
}

// The queues of news areas get one export task per server, whose data is
// the gateway entry of the first area met.
TEST_F(TaskTest, NewsQueuesGetOneTaskPerServer) {
  QueueSet qs(5);
  // Only the addresses matter: equal send links mean the same server, and the fetch link is what
  // the task receives as data.
  int server_a = 0, server_b = 0, entry_a = 0, entry_a2 = 0, entry_b = 0;
  void* const sends[5] = {&server_a, &server_a, &server_b, &server_a, &server_b};
  void* const fetches[5] = {&entry_a, &entry_a2, &entry_b, &entry_a, &entry_b};
  for (size_t i = 0; i < 5; ++i) {
    qs.node(i, LINK_NEWS, LINK_NEWS, i == 3 ? 0 : NODE_SELECTED_SEND);
    qs.nodes[i].send_link = sends[i];
    qs.nodes[i].fetch_link = fetches[i];
    qs.queue(i, i == 4 ? QN_SENDABLE | QN_FINISHED : QN_SENDABLE);
  }
  std::vector<TaskRecord> tasks;
  task_build_send_set(0, nullptr, tasks);
  std::vector<uintptr_t> data;
  for (const TaskRecord& t : tasks)
    if (t.kind == LINK_NEWS) data.push_back(t.data);
  // Area 0 brings in server_a with entry_a; area 1 has the same server, so its entry_a2 is passed
  // over. Area 2 adds server_b with entry_b. Area 3 is not selected and the queue of area 4 is
  // finished.
  EXPECT_EQ(data, (std::vector<uintptr_t>{reinterpret_cast<uintptr_t>(&entry_a), reinterpret_cast<uintptr_t>(&entry_b)}));
  EXPECT_EQ(tasks.size(), data.size());
}

TEST_F(TaskTest, QueuesThatCannotBeSentGetNoTask) {
  QueueSet qs(6);
  qs.node(0, LINK_BINKP, LINK_BINKP, NODE_SELECTED_SEND);
  qs.queue(0, QN_SENDABLE);                // sent
  qs.node(1, LINK_BINKP, LINK_BINKP, NODE_SELECTED_SEND);
  qs.queue(1, QN_SENDABLE | QN_IN_USE);    // a session has it
  qs.node(2, LINK_BINKP, LINK_BINKP, NODE_SELECTED_SEND);
  qs.queue(2, QN_SENDABLE | QN_FINISHED);  // done in this cycle
  qs.node(3, LINK_BINKP, LINK_BINKP, NODE_SELECTED_SEND);
  qs.queue(3, 0);                          // only held files
  qs.node(4, LINK_BINKP, LINK_BINKP, 0);
  qs.queue(4, QN_SENDABLE | QN_CRASH);     // not selected
  qs.node(5, LINK_DIR, LINK_DIR, NODE_SELECTED_SEND);
  qs.queue(5, QN_SENDABLE | QN_CRASH);
  std::vector<TaskRecord> tasks;
  task_build_send_set(0, nullptr, tasks);
  // The list is not in order of creation: the directory queue, made last, stands at 0 and the
  // binkp queues follow in their own order. Queue 0 is thus at position 1, and queue 4 at 5 in the
  // crash-only part.
  EXPECT_EQ(qs.positions(tasks, LINK_BINKP), (std::vector<int>{1}));
  EXPECT_EQ(qs.positions(tasks, LINK_DIR), (std::vector<int>{0}));
  EXPECT_EQ(tasks.size(), 2u);

  // Crash-only: crash files and a send kind, whether selected or not.
  tasks.clear();
  task_build_send_set(TASK_SEND_CRASH_ONLY, nullptr, tasks);
  EXPECT_EQ(qs.positions(tasks, LINK_DIR), (std::vector<int>{0}));
  EXPECT_EQ(qs.positions(tasks, LINK_BINKP), (std::vector<int>{5}));
  EXPECT_EQ(tasks.size(), 2u);
}

TEST_F(TaskTest, PolledNodesWithoutASendSessionAreCalled) {
  QueueSet qs(4);
  // Queue and binkp send: the send session polls it.
  qs.node(0, LINK_BINKP, LINK_BINKP, NODE_SELECTED_SEND | NODE_SELECTED_POLL);
  qs.queue(0, QN_SENDABLE);
  // Sends by e-mail, fetches by binkp: its e-mail task does not call it.
  qs.node(1, LINK_MAIL, LINK_BINKP, NODE_SELECTED_SEND | NODE_SELECTED_POLL);
  qs.queue(1, QN_SENDABLE);
  // Nothing queued: called without a queue.
  qs.node(2, LINK_BINKP, LINK_BINKP, NODE_SELECTED_SEND | NODE_SELECTED_POLL);
  // Not selected for polling.
  qs.node(3, LINK_BINKP, LINK_BINKP, NODE_SELECTED_SEND);
  std::vector<TaskRecord> tasks;
  task_build_send_set(0, nullptr, tasks);
  std::vector<uintptr_t> polls;
  for (const TaskRecord& t : tasks)
    if (t.kind == LINK_BINKP_POLL) polls.push_back(t.data);
  // The data of a poll task is an index into the node table, not a queue pointer, so positions()
  // cannot be used for this kind.
  EXPECT_EQ(polls, (std::vector<uintptr_t>{1, 2}));
  EXPECT_EQ(qs.positions(tasks, LINK_MAIL), (std::vector<int>{0}));
  EXPECT_EQ(qs.positions(tasks, LINK_BINKP), (std::vector<int>{1}));
}

TEST_F(TaskTest, SendCycleRunsItsSet) {
  g_cfg.session_flags = 0;
  // Only the spool kind gets the recording routine. The task made for only.scr has the FTP kind
  // and leaves no record, so a single start is expected.
  ASSERT_TRUE(task_register_kind(LINK_SMTP_SPOOL, nullptr, nullptr, recording_task, nullptr));
  task_run_send_cycle(TASK_SEND_SPOOL, script_list({"only.scr"}));
  ASSERT_EQ(rec_.starts.size(), 1u);
  EXPECT_EQ(rec_.starts[0].kind, LINK_SMTP_SPOOL);
}

}  // namespace
