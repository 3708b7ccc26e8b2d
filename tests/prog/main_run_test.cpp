// The program's spine: the semaphores, the send-loop rules of the
// processing cycle, the signal handling (in forked children), and the real
// program on a configuration built with kovconf.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/cfg_general.h"
#include "prog/cli.h"
#include "core/lang.h"
#include "prog/main_run.h"
#include "core/sys_state.h"
#include "prog/task_run.h"
#include "fido/q_scan.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;

namespace {

bool exists(const std::string& p) { return fs::exists(p); }

// The file ends up holding a single zero byte, and a file already there is cut down to that. Tests
// that later compare contents write the file themselves instead.
void touch(const std::string& p) { std::ofstream(p).put('\0'); }

// A file that cannot be opened gives an empty string, so polling a log that the child has not
// created yet simply finds nothing.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Text n of the main table of the built kov.dat, formatted.
template <typename... Args>
std::string main_text(uint32_t n, Args... args) {
  char* blob = nullptr;
  char** table = nullptr;
  uint32_t count = 0;
  // When the section cannot be loaded the caller gets "?" instead of a failure, so a broken
  // kov.dat shows up as a text comparison that goes wrong.
  if (lang_read_section(KOV_TEST_DAT, LANG_MAIN, &blob, &table, &count) != LANG_OK) return "?";
  // Formatted before the section is freed: the result is a string of its own, while blob and table
  // go away on the next line. The arguments must fit the placeholders of text n.
  std::string s = lang_format(LANG_MAIN, table, count, n, args...);
  lang_free_section(blob, table);
  return s;
}

// Waits for a child with a time limit; kills it when the limit passes.
// The wait status, or -1 after a kill.
int wait_child(pid_t pid, int seconds) {
  // The steady clock keeps the limit right even if the system time is changed during the test.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    // With WNOHANG the call returns 0 while the child still runs, so only a return equal to pid
    // means that status has been filled in.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  // The killed child is still reaped, so no zombie stays behind. Its status is dropped, and -1
  // tells the caller that the time limit was the reason.
  waitpid(pid, &status, 0);
  return -1;
}

bool wait_for(const std::function<bool()>& cond, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline, so a condition that came true during the final 20 ms sleep
  // still counts.
  return cond();
}

// Called in the child after the fork, so the test runner keeps its own limit. The limit survives
// execv, and some of these children are expected to die of SIGABRT, which would otherwise leave
// core files.
void no_core_dumps() {
  struct rlimit rl = {0, 0};
  setrlimit(RLIMIT_CORE, &rl);
}

}  // namespace

// ---- semaphores ----

TEST(MainSemBusy, CreatedExclusivelyAndForeignOneLeftAlone) {
  ScratchDir s("kovsem");
  ASSERT_TRUE(s.ok());
  std::string dir = s.path + "/";
  std::string busy = dir + "kovbusy.0";

  // Ours: created, a second creation refused, deleted when removed.
  EXPECT_EQ(sys_busy_sem_try_create(dir.c_str()), 1);
  EXPECT_TRUE(exists(busy));
  EXPECT_TRUE(sys_busy_sem_owned());
  // The refused second attempt must not lose the ownership gained by the first: the removal that
  // follows still has to delete the file.
  EXPECT_EQ(sys_busy_sem_try_create(dir.c_str()), 0);
  sys_busy_sem_remove();
  EXPECT_FALSE(exists(busy));

  // Another program's: found, never deleted by us.
  touch(busy);
  EXPECT_EQ(sys_busy_sem_try_create(dir.c_str()), 0);
  EXPECT_FALSE(sys_busy_sem_owned());
  // Removal goes by ownership and not by whether the file exists, so here it has to do nothing.
  sys_busy_sem_remove();
  EXPECT_TRUE(exists(busy));

  // A directory that does not exist: no semaphore, nothing owned.
  std::string missing = s.path + "/none/";
  // A failure gives -1, distinct from the 0 that means somebody else holds the semaphore.
  EXPECT_EQ(sys_busy_sem_try_create(missing.c_str()), -1);
  EXPECT_FALSE(sys_busy_sem_owned());
}

// An event starting or a dialog opening holds the busy semaphore; a file
// that another program made, also in place of ours, stays that program's.
TEST(MainSemBusy, TouchTakesNoFileOfAnotherProgram) {
  // What is in the semaphore directory before the touch. kOursReplaced is the hard case: we
  // created a file of that name, but the one there now is not ours.
  enum Before { kNone, kForeign, kOurs, kOursReplaced, kNoDirectory };
  struct Case {
    const char* what;
    Before before;
    int touch;             // what sys_busy_sem_touch returns
    bool owned;            // ours afterwards
    bool left_by_remove;   // a file is still there after sys_busy_sem_remove
  };
  const Case cases[] = {
      {"none there", kNone, 1, true, false},
      {"another program's", kForeign, 0, false, true},
      {"ours already", kOurs, 1, true, false},
      {"ours deleted, another made in its place", kOursReplaced, 0, false, true},
      {"no semaphore directory", kNoDirectory, -1, false, false},
  };
  // sys_busy_sem_touch takes no directory and works from g_cfg, so each case points the
  // configuration at its own scratch directory, and the old configuration is put back at the end.
  GeneralConfig saved = g_cfg;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir s("kovsem");
    ASSERT_TRUE(s.ok());
    std::string dir = s.path + (c.before == kNoDirectory ? "/none/" : "/");
    std::string busy = dir + "kovbusy.0";
    std::snprintf(g_cfg.semaphore_dir, sizeof g_cfg.semaphore_dir, "%s", dir.c_str());
    const std::string other = "made by another program\n";
    if (c.before == kForeign) std::ofstream(busy) << other;
    if (c.before == kOurs || c.before == kOursReplaced) {
      ASSERT_EQ(sys_busy_sem_try_create(dir.c_str()), 1);
    }
    if (c.before == kOursReplaced) {
      // Made while ours still exists, so it cannot get our inode.
      std::ofstream(busy + ".new") << other;
      // The rename puts the other program's file in place of ours in one step. The name is
      // unchanged and this process still remembers creating it, so only a look at the file itself
      // can show that ownership is gone.
      ASSERT_EQ(std::rename((busy + ".new").c_str(), busy.c_str()), 0);
    }
    EXPECT_EQ(sys_busy_sem_touch(), c.touch);
    EXPECT_EQ(sys_busy_sem_owned(), c.owned);
    if (c.before == kForeign || c.before == kOursReplaced) {
      EXPECT_EQ(slurp(busy), other) << "not truncated";
    }
    std::string busy_path, instance_path;
    sys_sem_paths(&busy_path, &instance_path);
    // The path is filled in only while the semaphore is ours. An empty path is what keeps another
    // program's file from being unlinked.
    EXPECT_EQ(busy_path, c.owned ? busy : "") << "what a fatal signal would unlink";
    sys_busy_sem_remove();
    EXPECT_EQ(exists(busy), c.left_by_remove);
    if (c.left_by_remove) {
      EXPECT_EQ(slurp(busy), other);
    }
    EXPECT_FALSE(sys_busy_sem_owned());
  }
  g_cfg = saved;
}

// The rules behind the table: a live instance refuses a resident start and makes any other start
// plain, whatever is in the queue. Without a live instance, leftover work files ask for recovery,
// and otherwise the start is plain. The ages bracket the staleness limit: 90 seconds still counts
// as live, 301 no longer does.
TEST(MainSemInstance, DecisionTable) {
  // Ages of instance semaphores, by modification time: -1 none there.
  constexpr long kNone = -1, kFresh = 0, kRedated = 90, kOld = 301, kAncient = 86400;
  struct Case {
    const char* what;
    // The position is the semaphore number. {kNone, kOld} makes no kovup.0 and a stale kovup.1,
    // which checks that a gap in the numbers does not end the search wrongly.
    std::vector<long> instances;  // ages of kovup.0, kovup.1, ...
    std::vector<const char*> queue_files;
    bool resident;
    InstanceStart want;
  };
  const Case cases[] = {
      {"nothing there", {}, {}, false, INST_PLAIN},
      {"nothing there, resident", {}, {}, true, INST_PLAIN},
      {"leftover queue files, no instance", {}, {"0001abcd.tq"}, false, INST_RECOVER},
      {"leftover queue files, no instance, resident", {}, {"0001abcd.tq"}, true, INST_RECOVER},
      {"instance running, queue files in use", {kFresh}, {"0001abcd.tq"}, false, INST_PLAIN},
      {"instance running, resident start", {kFresh}, {}, true, INST_REFUSE},
      {"instance running, resident start, queue files", {kFresh}, {"0001abcd.tq"}, true, INST_REFUSE},
      {"instance re-dated a minute ago", {kRedated}, {"0001abcd.tq"}, true, INST_REFUSE},
      // Left behind by a killed instance: it no longer counts.
      {"stale instance, resident start", {kOld}, {}, true, INST_PLAIN},
      {"stale instance, queue files left", {kAncient}, {"0001abcd.tq"}, false, INST_RECOVER},
      {"stale instance, queue files left, resident", {kOld}, {"0001abcd.tq"}, true, INST_RECOVER},
      {"stale and live instance", {kOld, kFresh}, {"0001abcd.tq"}, true, INST_REFUSE},
      {"stale and live instance, plain start", {kAncient, kRedated}, {"0001abcd.tq"}, false, INST_PLAIN},
      {"only the gap is stale", {kNone, kOld}, {"0001abcd.tq"}, false, INST_RECOVER},
      // Interrupted packing or index compaction.
      {"packing copy left", {}, {"0001abcd.ttq"}, false, INST_RECOVER},
      {"compaction file left", {kOld}, {"queueidx.tmp"}, true, INST_RECOVER},
      {"compaction file beside a live instance", {kFresh}, {"queueidx.tmp"}, false, INST_PLAIN},
  };
  for (const Case& c : cases) {
    ScratchDir s("kovinst");
    ASSERT_TRUE(s.ok());
    fs::create_directory(s.path + "/sem");
    fs::create_directory(s.path + "/queue");
    std::string sem = s.path + "/sem/", queue = s.path + "/queue/";
    struct timespec now;
    // Read once per case, so the ages of all its semaphores are measured from the same moment.
    clock_gettime(CLOCK_REALTIME, &now);
    for (size_t i = 0; i < c.instances.size(); ++i) {
      if (c.instances[i] == kNone) continue;
      std::string f = sys_instance_sem_name(sem.c_str(), unsigned(i));
      touch(f);
      struct timespec t[2] = {now, now};
      // Dates the file back by its age: for kOld both times lie 301 seconds before now. This has
      // to follow the touch, since writing the file sets the modification time to the present.
      t[0].tv_sec -= c.instances[i];
      t[1].tv_sec -= c.instances[i];
      ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), t, 0), 0);
    }
    for (const char* q : c.queue_files) touch(queue + q);
    // Files of other names never count.
    touch(sem + "kovbusy.0");
    // An index and a file with another extension are ordinary queue contents. If they counted as
    // leftovers, the "nothing there" cases would give INST_RECOVER instead of INST_PLAIN.
    touch(queue + "queue.idx");
    touch(queue + "1.rq");
    EXPECT_EQ(sys_instance_sem_decide(sem.c_str(), queue.c_str(), c.resident), c.want) << c.what;
  }
}

// The lowest free number is taken, so gaps are filled: with only 1 present the result is 0, and
// with 0, 1 and 2 present it is 3. The number is returned and the path of the new file is handed
// back through the pointer.
TEST(MainSemInstance, FirstFreeNumberTakenExclusively) {
  struct Case {
    std::vector<unsigned> present;
    unsigned want;
  };
  const Case cases[] = {
      {{}, 0},
      {{0}, 1},  // beside a resident instance
      {{1}, 0},
      {{0, 1, 2}, 3},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 16},
  };
  for (const Case& c : cases) {
    ScratchDir s("kovinst");
    ASSERT_TRUE(s.ok());
    std::string dir = s.path + "/";
    for (unsigned n : c.present) touch(sys_instance_sem_name(dir.c_str(), n));
    std::string path;
    EXPECT_EQ(sys_instance_sem_alloc(dir.c_str(), &path), int(c.want));
    EXPECT_EQ(path, sys_instance_sem_name(dir.c_str(), c.want));
    EXPECT_TRUE(exists(path));
  }
  // The suffix is the number in lower-case hexadecimal without padding: 10 gives "a" and 16 gives
  // "10". The case above with 16 files present therefore creates kovup.10.
  EXPECT_EQ(sys_instance_sem_name("/x/", 10), "/x/kovup.a");
  EXPECT_EQ(sys_instance_sem_name("/x/", 16), "/x/kovup.10");

  std::string path;
  // A directory that cannot be used must give -1 and not a search that goes on through the
  // numbers.
  EXPECT_EQ(sys_instance_sem_alloc("/nonexistent-kov-dir/", &path), -1);
}

// ---- the send loop ----

namespace {

// The stand-in passes: what they saw and what they make arrive.
struct Script {
  bool mail_in_fetch = false;
  std::vector<bool> mail_in_send;  // per send pass; passes past the end bring none
  // Sets the stop flag from inside the inbound pass, as if a stop had been asked for in the middle
  // of a cycle.
  bool stop_in_fetch = false;
};
struct Seen {
  int fetches = 0;
  int sends = 0;
  int compacts = 0;
  int rescans = 0;
  int after_sessions = 0;
  std::vector<unsigned> modes;
  // Whether each send pass was handed a script list; same index as modes.
  std::vector<bool> got_scripts;
};
// The passes are plain functions without a context argument, so their instructions and their
// records have to be globals.
Script g_script;
Seen g_seen;

void stand_in_fetch(uint32_t) {
  ++g_seen.fetches;
  if (g_script.mail_in_fetch) g_mail_arrived = 1;
  if (g_script.stop_in_fetch) g_stop_requested = 1;
}
void stand_in_send(unsigned mode, char** scripts) {
  // The count before the increment is the index of this pass, so the first send reads
  // mail_in_send[0].
  size_t pass = size_t(g_seen.sends++);
  g_seen.modes.push_back(mode);
  g_seen.got_scripts.push_back(scripts != nullptr);
  // The send pass owns the list it is given and must free it. Passes without scripts get a null
  // pointer and hand that on too, which is why the line above records the pointer first.
  cli_script_list_free(scripts);
  if (pass < g_script.mail_in_send.size() && g_script.mail_in_send[pass]) g_mail_arrived = 1;
}
void stand_in_compact() { ++g_seen.compacts; }
void stand_in_rescan() { ++g_seen.rescans; }
// Marks arrived mail as dealt with. After this the arrival flag is 1 again only if a later pass
// sets it, which is what ends a run of repeated send passes.
void stand_in_after_session(int) {
  ++g_seen.after_sessions;
  g_mail_arrived = 0;
  g_spool_written_count = 0;
}
const CyclePasses kStandIns = {stand_in_fetch, stand_in_send, stand_in_compact, stand_in_rescan,
                               stand_in_after_session};

// Builds a null-terminated list on the C heap: {"a", "b"} takes three slots, and calloc has
// already zeroed the last. The caller passes ownership on; in the test below the send pass frees
// it.
char** script_list(std::initializer_list<const char*> names) {
  auto** list = static_cast<char**>(std::calloc(names.size() + 1, sizeof(char*)));
  size_t i = 0;
  for (const char* n : names) list[i++] = strdup(n);
  return list;
}

}  // namespace

TEST(MainCycle, SendLoopRules) {
  struct Case {
    const char* what;
    uint32_t run_flags;
    uint8_t new_outbound;
    uint8_t session_flags;
    uint8_t spool_flags;
    Script script;
    int fetches, sends, compacts, rescans;
    // Mode of the first send pass only, and compared only in rows that expect a send.
    unsigned first_mode;
  };
  const Case cases[] = {
      {"a first pass that is not repeatable runs once even if mail arrives", RUN_SEND, 0, 0, 0,
       {false, {true, true}, false}, 0, 1, 1, 1, 0},
      {"a repeatable pass repeats while mail keeps arriving", RUN_SEND | RUN_POLL, 0, 0, 0,
       {true, {true, true, false}, false}, 1, 3, 3, 3, 0},
      {"mail from the inbound pass that stops arriving: one repeat-free pass", RUN_SEND | RUN_POLL, 0, 0, 0,
       {true, {}, false}, 1, 1, 1, 1, 0},
      {"a crash-only run neither compacts nor rescans nor repeats", RUN_SEND | RUN_POLL, 2, 0, 0,
       {true, {true, true}, false}, 1, 1, 0, 0, TASK_SEND_CRASH_ONLY},
      {"always-repeat switch: mail in the first pass gives a second", RUN_SEND, 0, 0x40, 0,
       {false, {true, false}, false}, 0, 2, 2, 2, 0},
      {"no send flags: inbound only", RUN_POLL, 0, 0, 0, {true, {}, false}, 1, 0, 0, 0, 0},
      {"pickup spool without its switch: nothing", RUN_PICKUP, 0, 0, 0, {false, {}, false}, 0, 0, 0, 0, 0},
      {"pickup spool on: inbound", RUN_PICKUP, 0, 0, 0x02, {false, {}, false}, 1, 0, 0, 0, 0},
      {"send spool on: the spool task is asked for", RUN_SEND_SPOOL, 0, 0, 0x01, {false, {}, false}, 0, 1, 0, 1,
       TASK_SEND_SPOOL},
      {"send spool on but spools off: a pass without the spool task", RUN_SEND_SPOOL, 0, 0x80, 0x01,
       {false, {}, false}, 0, 1, 0, 1, 0},
      {"a stop during the inbound pass: no send pass", RUN_SEND | RUN_POLL, 0, 0, 0, {true, {}, true}, 1, 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    // The cycle works on globals, so every row starts by setting them afresh. Otherwise flags or
    // arrived mail from one row would change the counts of the next.
    g_cfg = GeneralConfig{};
    g_cfg.session_flags = c.session_flags;
    g_cfg.spool_flags = c.spool_flags;
    g_run_flags = c.run_flags;
    g_new_outbound = c.new_outbound;
    g_mail_arrived = 0;
    g_stop_requested = 0;
    g_script = c.script;
    g_seen = Seen{};
    sys_processing_cycle(kStandIns);
    EXPECT_EQ(g_seen.fetches, c.fetches) << c.what;
    EXPECT_EQ(g_seen.sends, c.sends) << c.what;
    EXPECT_EQ(g_seen.compacts, c.compacts) << c.what;
    EXPECT_EQ(g_seen.rescans, c.rescans) << c.what;
    // The check for an empty list matters when an expected send did not happen: the count above
    // then reports the failure, and modes[0] is not read out of bounds.
    if (c.sends > 0 && !g_seen.modes.empty()) {
      EXPECT_EQ(g_seen.modes[0], c.first_mode) << c.what;
    }
    // Whatever arrived last has been taken care of (a stopped cycle leaves
    // it for nobody).
    if (!c.script.stop_in_fetch) {
      EXPECT_EQ(g_mail_arrived.load(), 0) << c.what;
    }
  }
  // The last row leaves the stop flag set. Tests that follow in the same process would see it as a
  // request to stop.
  g_stop_requested = 0;
  g_new_outbound = 0;
  g_run_flags = 0;
  g_cfg = GeneralConfig{};
}

TEST(MainCycle, ScriptsRunInTheFirstPassOnly) {
  g_cfg = GeneralConfig{};
  g_run_flags = RUN_SEND;
  g_new_outbound = 0;
  g_stop_requested = 0;
  g_mail_arrived = 1;  // repeatable from the start
  // The first send brings mail and so causes a second; the second brings none and ends the loop.
  // Two passes are needed to show that the scripts are not passed twice.
  g_script = Script{false, {true, false}, false};
  g_seen = Seen{};
  g_script_list = script_list({"a", "b"});
  sys_processing_cycle(kStandIns);
  // An assertion, because the next lines index the records of both passes.
  ASSERT_EQ(g_seen.sends, 2);
  EXPECT_TRUE(g_seen.got_scripts[0]);
  EXPECT_FALSE(g_seen.got_scripts[1]);
  // The cycle must clear the global when it gives the list away, since the send pass has freed the
  // memory by now.
  EXPECT_EQ(g_script_list, nullptr);
  g_run_flags = 0;
}

TEST(MainCycle, HangsUpOnlyWhenNoServerRuns) {
  // Starts from all servers marked as stopped, so that each change below is the only reason for a
  // different answer.
  sys_servers_set_not_running();
  EXPECT_TRUE(sys_servers_all_stopped());
  g_pop3d_state = SRV_STATE_STOP;  // asked to stop, not stopped yet
  EXPECT_FALSE(sys_servers_all_stopped());
  g_pop3d_state = SRV_STATE_STOPPED;
  // The POP3 state is back to stopped, so this flag alone has to make the result false. Servers
  // keep their states in separate variables, and each one has to be looked at.
  g_bink_srv_stopped = 0;
  EXPECT_FALSE(sys_servers_all_stopped());
  // Leaves no server looking alive for later tests in this process.
  sys_servers_set_not_running();
}

// ---- signals, in forked children running main's pieces ----

namespace {

// Polls every 10 ms and returns only once the stop flag is set. This holds the child inside a
// cycle until the parent's signal has been handled.
void blocking_fetch(uint32_t) {
  while (g_stop_requested.load() == 0) usleep(10 * 1000);
}
// Nothing is sent, but ownership of the script list still comes with the call, so it is freed
// here.
void no_send(unsigned, char** scripts) { cli_script_list_free(scripts); }
void nothing() {}
void nothing_int(int) {}
const CyclePasses kBlockingCycle = {blocking_fetch, no_send, nothing, nothing, nothing_int};

// Built by the parent before the fork, so both processes know the same paths. The child writes
// semaphores, log and stderr there, and the parent judges it by those files and its wait status.
struct SignalFixture {
  ScratchDir s{"kovsig"};
  std::string sem, log, ready, err;
  SignalFixture() {
    sem = s.path + "/sem/";
    log = s.path + "/kov.log";
    ready = s.path + "/ready";
    err = s.path + "/stderr";
    fs::create_directory(sem);
    fs::copy_file(KOV_TEST_DAT, s.path + "/kov.dat");
  }
  // The child: main's start-up pieces, then a cycle whose inbound pass
  // waits for the stop flag. `server_hangs` leaves a server that never
  // stops, so that the clean-up waits for its deadline.
  [[noreturn]] void child(bool server_hangs, int fatal) {
    no_core_dumps();
    // Standard error goes to a file before any start-up step runs, so the parent can read whatever
    // the child prints from here on.
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    g_cfg_dir = s.path;
    lang_load_main();
    g_cfg = GeneralConfig{};
    std::snprintf(g_cfg.semaphore_dir, sizeof g_cfg.semaphore_dir, "%s", sem.c_str());
    std::snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s/", s.path.c_str());
    std::snprintf(g_cfg.log_file, sizeof g_cfg.log_file, "%s", log.c_str());
    g_cfg.log_mask = 0x7F;
    sys_main_thread_register();
    sys_busy_sem_try_create(g_cfg.semaphore_dir);
    sys_instance_sem_create();
    g_startup_phase = 2;
    sys_servers_set_not_running();
    // Must come after sys_servers_set_not_running, which would otherwise mark this server as
    // stopped again and leave the clean-up nothing to wait for.
    if (server_hangs) g_identd_stopped = 0;
    sys_block_signals();
    sys_install_signals();
    // The parent waits for this file before it sends a signal. Created any earlier, it could let a
    // signal in before the semaphores exist or the signal handling is installed.
    touch(ready);
    // A fatal signal is raised before the cycle starts, so that test needs no signal from the
    // parent.
    if (fatal != 0) raise(fatal);
    g_run_flags = RUN_POLL | RUN_SEND;
    sys_processing_cycle(kBlockingCycle);
    sys_main_check_stop();
    // Status 3 would set a missed clean-up apart from the 0 that the parent expects. _exit also
    // keeps the child from running the test program's own exit work.
    _exit(3);  // never reached: the clean-up ends the process
  }
};

}  // namespace

TEST(MainSignals, SigtermDuringACycleCleansUpAndEnds) {
  SignalFixture f;
  ASSERT_TRUE(f.s.ok());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child never returns from this call, so everything below runs in the parent only.
  if (pid == 0) f.child(false, 0);
  ASSERT_TRUE(wait_for([&] { return exists(f.ready); }, 20));
  EXPECT_TRUE(exists(f.sem + "kovbusy.0"));
  EXPECT_TRUE(exists(f.sem + "kovup.0"));
  kill(pid, SIGTERM);
  int status = wait_child(pid, 20);
  ASSERT_NE(status, -1);
  // An ordinary end after the clean-up: no core dump, no failure for a
  // service manager.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(slurp(f.log).find(main_text(451, int(SIGTERM))), std::string::npos) << slurp(f.log);
  EXPECT_NE(slurp(f.err).find(main_text(467)), std::string::npos);
  EXPECT_FALSE(exists(f.sem + "kovbusy.0"));
  EXPECT_FALSE(exists(f.sem + "kovup.0"));
}

TEST(MainSignals, SecondSignalEndsAtOnce) {
  SignalFixture f;
  ASSERT_TRUE(f.s.ok());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) f.child(true, 0);
  ASSERT_TRUE(wait_for([&] { return exists(f.ready); }, 20));
  kill(pid, SIGINT);
  // The clean-up now waits up to 10 s for the server that does not stop.
  ASSERT_TRUE(wait_for([&] { return slurp(f.log).find(main_text(451, int(SIGINT))) != std::string::npos; }, 20));
  auto t0 = std::chrono::steady_clock::now();
  kill(pid, SIGTERM);
  int status = wait_child(pid, 20);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_NE(status, -1);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  // Well under the 10 s that the clean-up would wait for the server, so a pass shows that the
  // second signal cut the wait short and did not merely come after it.
  EXPECT_LT(secs, 5.0);
  EXPECT_FALSE(exists(f.sem + "kovup.0"));
}

TEST(MainSignals, FatalSignalDoesOnlySafeWork) {
  SignalFixture f;
  ASSERT_TRUE(f.s.ok());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) f.child(false, SIGSEGV);
  int status = wait_child(pid, 20);
  ASSERT_NE(status, -1);
  ASSERT_TRUE(WIFSIGNALED(status));
  // The child raised SIGSEGV but ends by SIGABRT: the handler does its work first and then aborts.
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  // The message is looked for on standard error and not in the log, unlike the one for an ordinary
  // stop.
  EXPECT_NE(slurp(f.err).find(main_text(452, int(SIGSEGV))), std::string::npos) << slurp(f.err);
  EXPECT_FALSE(exists(f.sem + "kovbusy.0"));
  EXPECT_FALSE(exists(f.sem + "kovup.0"));
}

// ---- the program on a configuration built with kovconf ----

namespace {

// A scratch installation for the real executable. built stays false if the directory or the sample
// script failed, so each test asserts it before starting anything.
struct Program {
  ScratchDir s{"kovprog"};
  bool built = false;
  std::string sem, out, err;
  Program() {
    if (!s.ok()) return;
    sem = s.path + "/sem/";
    out = s.path + "/stdout";
    err = s.path + "/stderr";
    std::string cmd = std::string("bash ") + KOV_SOURCE_DIR + "/tools/make-sample.sh " + s.path + " " +
                      KOV_BINARY_DIR + "/kovconf >/dev/null 2>&1";
    built = std::system(cmd.c_str()) == 0;
    if (built) fs::copy_file(KOV_TEST_DAT, s.path + "/kov.dat");
    if (built) fs::permissions(s.path + "/general.kov", fs::perms::others_read, fs::perm_options::remove);
    if (built) fs::permissions(s.path + "/nodes.kov", fs::perms::others_read, fs::perm_options::remove);
  }
  // Starts kovaline in the configuration directory.
  pid_t start(std::vector<std::string> args) {
    // Only the parent returns from here, with the child's pid. The child either becomes the
    // program or leaves through _exit, so it never runs on into the test body.
    pid_t pid = fork();
    if (pid != 0) return pid;
    no_core_dumps();
    // 126 here and 127 after a failed execv differ from the 0 and 255 the tests expect, so a
    // program that did not start is not taken for one that refused to.
    if (chdir(s.path.c_str()) != 0) _exit(126);
    setenv("KOVSAMPLE", s.path.c_str(), 1);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    // Input comes from /dev/null: a read gets end of file at once and cannot hang the test on a
    // terminal.
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    std::string prog = std::string(KOV_BINARY_DIR) + "/kovaline";
    // The pointers lead into prog and args, which stay unchanged until execv. The list has to end
    // with a null pointer.
    std::vector<char*> argv{prog.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  std::string log() const { return slurp(s.path + "/log/kovaline.log"); }
};

}  // namespace

TEST(MainProgram, BusySemaphorePresent) {
  Program p;
  ASSERT_TRUE(p.built);
  // Made before the start, so the program meets a busy semaphore it did not create. It must end
  // with 255 and leave that file alone, without an instance semaphore of its own.
  touch(p.sem + "kovbusy.0");
  int status = wait_child(p.start({}), 30);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_NE(slurp(p.err).find(main_text(449)), std::string::npos) << slurp(p.err);
  EXPECT_TRUE(exists(p.sem + "kovbusy.0"));
  EXPECT_FALSE(exists(p.sem + "kovup.0"));
}

TEST(MainProgram, SecondResidentStartRefused) {
  Program p;
  ASSERT_TRUE(p.built);
  // The file has just been written, so it counts as a live instance. The refused start must leave
  // it in place, take no number 1 and not leave a busy semaphore behind.
  touch(p.sem + "kovup.0");
  int status = wait_child(p.start({"-da"}), 30);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_NE(slurp(p.err).find(main_text(546)), std::string::npos) << slurp(p.err);
  EXPECT_FALSE(exists(p.sem + "kovbusy.0"));
  EXPECT_TRUE(exists(p.sem + "kovup.0"));
  EXPECT_FALSE(exists(p.sem + "kovup.1"));
}

TEST(MainProgram, OneCycleAndExit) {
  Program p;
  ASSERT_TRUE(p.built);
  int status = wait_child(p.start({}), 30);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << slurp(p.err);
  std::string log = p.log();
  EXPECT_NE(log.find("\n----------  Kovaline 2.24 (Linux 32-bit), "), std::string::npos) << log;
  EXPECT_NE(log.find(main_text(463, 0u, 0u)), std::string::npos) << log;
  EXPECT_NE(slurp(p.err).find(main_text(467)), std::string::npos);
  // An empty directory means that both the busy and the instance semaphore were removed on the way
  // out.
  EXPECT_TRUE(fs::is_empty(p.sem));
}

TEST(MainProgram, ResidentEndsOnSigterm) {
  Program p;
  ASSERT_TRUE(p.built);
  pid_t pid = p.start({"-da"});
  ASSERT_TRUE(wait_for([&] { return exists(p.sem + "kovup.0"); }, 20)) << slurp(p.err);
  // Idle between runs: the scheduler has taken our busy file away.
  EXPECT_TRUE(wait_for([&] { return !exists(p.sem + "kovbusy.0"); }, 20));
  // Up to the main loop: the start-up has logged its banner.
  ASSERT_TRUE(wait_for([&] { return p.log().find("Kovaline 2.24") != std::string::npos; }, 20));
  // The banner is logged shortly before the main loop is reached, so this pause gives the program
  // time to get there.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(pid, SIGTERM);
  int status = wait_child(pid, 30);
  ASSERT_NE(status, -1);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(p.log().find(main_text(451, int(SIGTERM))), std::string::npos) << p.log();
  EXPECT_TRUE(fs::is_empty(p.sem));
}

TEST(MainProgram, ResidentRunsAnEventOnItsFileAndExitsOnKovexit) {
  Program p;
  ASSERT_TRUE(p.built);
  pid_t pid = p.start({"-da"});
  ASSERT_TRUE(wait_for([&] { return exists(p.sem + "kovup.0"); }, 20)) << slurp(p.err);
  ASSERT_TRUE(wait_for([&] { return !exists(p.sem + "kovbusy.0"); }, 20)) << p.log();
  // Later searches begin at this offset, so texts logged during start-up cannot be mistaken for
  // those of the event.
  size_t before = p.log().size();
  touch(p.sem + "eventA.now");
  ASSERT_TRUE(wait_for([&] { return p.log().find(main_text(100) + " A, ", before) != std::string::npos; }, 20))
      << p.log();
  // The trigger file has to be gone once the event has started; if it stayed, it could start the
  // event again.
  EXPECT_FALSE(exists(p.sem + "eventA.now"));
  // The run ends and the program is idle again before it is asked to exit.
  ASSERT_TRUE(wait_for([&] { return p.log().find(main_text(463, 0u, 0u), before) != std::string::npos; }, 30))
      << p.log();
  touch(p.sem + "kovexit.now");
  int status = wait_child(pid, 30);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << slurp(p.err);
  // Text 97 is inserted into text 96 as its argument, so the log must name this particular reason
  // for ending.
  EXPECT_NE(p.log().find(main_text(96, main_text(97).c_str())), std::string::npos) << p.log();
  // This covers kovexit.now as well as the semaphores: a leftover exit file could end the next
  // start too.
  EXPECT_TRUE(fs::is_empty(p.sem));
}
