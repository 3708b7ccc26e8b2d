// The program's spine: start-up in its fixed order, the record through which
// main and the scheduler thread hand work to each other, the processing
// cycle, the end of a resident iteration, restart, shutdown and the exit
// clean-up, the program semaphores kovbusy.0 and kovup.%x, and the signals.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "core/os_thread.h"

// RunControl.flags
constexpr uint32_t RC_CYCLE = 0x01;           // a cycle is in progress (set by the scheduler, cleared by main)
constexpr uint32_t RC_WATCH_OUTBOUND = 0x02;  // the scheduler rescans the mailer's outbound when it changed
constexpr uint32_t RC_MAIN_EXITING = 0x04;    // non-resident end: the scheduler ends
constexpr uint32_t RC_SCHED_READY = 0x08;     // the scheduler's status window exists

// RunControl.state, written by the scheduler, read and reset by main.
constexpr uint8_t RC_IDLE = 0;
constexpr uint8_t RC_RESTART = 2;
constexpr uint8_t RC_EXIT = 3;
constexpr uint8_t RC_RUN = 4;      // run a processing cycle
constexpr uint8_t RC_COMMAND = 5;  // run the command line in text and wait for it

// What main and the scheduler thread share. main allocates the block (new)
// just before it starts the thread; the thread deletes it after copying the
// pointers. The variables pointed at live for the whole run.
//
// Order of stores, which the protocol relies on: the scheduler sets
// RC_CYCLE in flags before it stores the state, and main stores RC_IDLE into
// state before it acts on the value it read. poll_accounts and everything
// else the scheduler prepares for a run are written before the state store
// and read by main only after it has loaded that state (sequentially
// consistent atomics), so they need no atomics of their own.
struct RunControl {
  std::atomic<uint32_t>* flags;
  std::atomic<uint8_t>* state;
  uint32_t* poll_accounts;  // accounts the next inbound pass fetches
  // A main-table text while a cycle runs (the scheduler shows it and sets it
  // back to null); for RC_COMMAND the command line, which stays valid until
  // main has copied it.
  std::atomic<const char*>* text;
};

extern std::atomic<uint32_t> g_rc_flags;
extern std::atomic<uint8_t> g_rc_state;
extern uint32_t g_rc_poll_accounts;
extern std::atomic<const char*> g_rc_text;

// 0 until the start banner is written, 1 until the options are applied and
// the instance semaphore exists, 2 after that; tells sys_exit_cleanup what
// to undo. A restart goes back to 0.
extern std::atomic<uint8_t> g_startup_phase;

// Text n of the main table as it stands (for status texts), "" when absent.
const char* sys_status_text(uint32_t n);

// Clears the rescan time, sets g_start_time, clears g_resident and resets the
// run state (evt_reset_run_state). At start and before every restart.
void sys_runtime_init();

// ---- servers ----

struct ServerSwitches;
// The first record of "<config dir>/server.kov"; *have false when it could
// not be read whole.
void sys_read_server_switches(ServerSwitches* sw, bool* have);
// Starts a server thread counted in g_server_threads (the count reaches 0
// only when every started server thread has ended); false when it could
// not be started.
bool sys_server_start(OsThreadFn fn, void* arg);

// ---- program semaphores ----

// "<dir>kovbusy.0" and "<dir>kovup.<n in lower-case hex>": the directory
// text is used with the name appended directly.
std::string sys_busy_sem_name(const char* sem_dir);
std::string sys_instance_sem_name(const char* sem_dir, unsigned n);

// The busy semaphore is ours only when this process created it: the file
// is always made exclusively and known afterwards by its inode (and birth
// time, where the file system keeps one), so that a kovbusy.0 of another
// program (also one made in place of ours after ours was deleted) is never
// taken over, truncated or deleted by us.
//
// Creates the busy semaphore exclusively: 1 created (it is then ours), 0 it
// exists already (it is left alone), -1 it could not be created.
int sys_busy_sem_try_create(const char* sem_dir);
// sys_busy_sem_try_create; when the file exists and a killed kovaline left
// it (core/live_stamp.h), it is removed with a log line and made again;
// when it exists otherwise: message 449 on stderr, g_nodes_dirty cleared,
// exit 255.
void sys_busy_sem_create();
// Holds the busy semaphore for a run or a dialog: 1 it is ours (re-dated
// when it was ours already, else created exclusively), 0 another program's
// file is there (left alone: that program is busy, so no run may start),
// -1 it could not be created.
int sys_busy_sem_touch();
// Deletes the busy semaphore when it is ours (the scheduler between runs,
// dialogs as they close, the exit clean-up). A busy semaphore that another
// program made is never deleted here.
void sys_busy_sem_remove();
// Whether the busy semaphore that is there now is the one this process
// created.
bool sys_busy_sem_owned();
// Whether another program (or another live kovaline) holds the busy
// semaphore now; one a killed kovaline left is removed on the way.
bool sys_busy_sem_foreign();
// Removes the semaphore at path when its stamp names a kovaline that no
// longer runs, and logs it: true when removed.
bool sys_sem_remove_dead(const std::string& path);

// What taking the instance semaphore involves.
enum InstanceStart {
  INST_PLAIN = 0,    // take the first free number
  INST_RECOVER = 1,  // no other instance, but queue files are left: recover the queue first
  INST_REFUSE = 2,   // another instance runs and this start is resident: message 546, exit 255
};
// Decides from the directories: INST_REFUSE when a live "kovup.*" file
// exists in sem_dir and resident; INST_RECOVER when none is live and a
// "*.tq" or "*.ttq" file or "queueidx.tmp" is left in queue_dir; else
// INST_PLAIN. A "kovup.*" whose stamp names a kovaline that no longer runs
// is removed (with a log line) and counts as absent; an unstamped one not
// re-dated for five minutes was left behind by a killed instance of an
// earlier version (every live one is re-dated each minute) and counts as
// absent too, but is left in place.
InstanceStart sys_instance_sem_decide(const char* sem_dir, const char* queue_dir, bool resident);
// Creates the first free "kovup.%x" exclusively (so that two starts never
// share a number) and stores its path: the number, or -1 when none could be
// created for another reason than an existing file.
int sys_instance_sem_alloc(const char* sem_dir, std::string* path);
// Nothing when this instance holds its semaphore already. Otherwise acts on
// sys_instance_sem_decide (q_recover before the semaphore exists; refuse),
// then takes a number with sys_instance_sem_alloc.
void sys_instance_sem_create();
// This instance's semaphore path, "" when none.
std::string sys_instance_sem_path();
// Removes this instance's semaphore (when there is one) and forgets it.
void sys_instance_sem_remove();
// The paths the fatal-signal handler unlinks: the busy semaphore when it
// is ours ("" otherwise) and the instance semaphore ("" when none).
void sys_sem_paths(std::string* busy, std::string* instance);
// Thread routine, started by the scheduler (argument unused): re-creates the
// instance semaphore every 60 seconds; a second start ends at once.
void* sys_instance_keepalive_thread(void* unused);

// ---- signals ----

// Blocks SIGINT and SIGTERM in the calling thread, so that every thread it
// starts afterwards has them blocked too; programs started later get them
// unblocked again in the child. Called by main before it starts any thread.
void sys_block_signals();
// Installs the handling of SIGILL, SIGSEGV and SIGFPE (a handler that does
// only async-signal-safe work: a fixed text on stderr, the semaphores
// unlinked by paths prepared beforehand, abort) and starts the thread that
// takes SIGINT and SIGTERM (sigwaitinfo) and runs the clean-up there.
// sys_block_signals must have run. Returns false when the thread could not
// be started.
bool sys_install_signals();
// Prepares the texts and paths the fatal-signal handler writes and unlinks;
// called whenever a semaphore is created or removed.
void sys_signal_paths_update();
// What the signal thread does for SIGINT or SIGTERM: message 450 on the
// console, the instance semaphore removed, the stop flag set, message 451
// with the signal, sys_exit_cleanup, the link taken down, exit status 0.
[[noreturn]] void sys_terminate_on_signal(int sig);

// ---- exit ----

// The exit clean-up by start-up phase; runs at most once (it is also the
// process-exit handler). A caller that comes second waits until the first
// has finished. The configuration is freed only after the threads that use
// it (main, the scheduler, the servers) have stopped.
void sys_exit_cleanup();
// Records the calling thread as main (sys_main does it first).
void sys_main_thread_register();
// Called by main at the places where it may stop when g_stop_requested is
// set: from then on main does nothing but wait for the clean-up that
// another thread runs to end the process.
void sys_main_check_stop();
// Set once main waits in sys_main_check_stop.
extern std::atomic<uint8_t> g_main_parked;

// ---- the processing cycle ----

// The passes a cycle runs; the real ones are g_cycle_passes. Replaceable so
// that the send-loop rules can be tried with stand-ins.
struct CyclePasses {
  void (*fetch)(uint32_t account_mask);            // task_run_fetch_cycle
  void (*send)(unsigned mode, char** script_list);  // task_run_send_cycle (consumes the list)
  void (*compact)();                               // q_shutdown_compact
  void (*rescan)();                                // q_rescan_outbound
  void (*after_session)(int after_pass);           // inb_after_session
};
extern const CyclePasses g_cycle_passes;

// One processing cycle: the queue of the previous run dropped when an
// outbound pass follows, the inbound pass, the send loop, the gateway
// configuration released, and the link hung up when no server runs.
void sys_processing_cycle(const CyclePasses& passes);
// Whether every server counts as not running.
bool sys_servers_all_stopped();
// Every server counts as not running (non-resident runs, no link, no
// server.kov).
void sys_servers_set_not_running();
// The end of a resident iteration: node data, queue number and log written
// back, the run marks of nodes, accounts and queue nodes cleared.
void sys_resident_iteration_end();

// ---- start-up and the main loop ----

// The resident start-up: daily jobs, events, servers.
void sys_resident_startup();
// The program: start-up, main loop, shutdown. 0 at a normal end; fatal
// start-up errors end the process with 255 where they are found.
int sys_main(int argc, char** argv);
