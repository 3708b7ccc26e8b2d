// The task runner: the transport sessions of one pass (one per mail
// account, polled node, send queue or news server), each run as its own
// detached thread through a routine taken from a table indexed by LinkKind
// (core/cfg_nodes.h), at most one start per 100 ms, within a limit per kind
// and a total limit, with console windows and session objects (an open
// SMTP, FTP or NNTP connection) kept between tasks of one kind.
//
// A task body is a thread routine taking a TaskArg*. It must begin with
// task_body_begin and end with task_body_end:
//
//   void* xxx_send_task(void* p) {
//     auto* arg = static_cast<TaskArg*>(p);
//     if (!task_body_begin(arg, TASK_PROLOGUE_RUN_AS)) return nullptr;
//     ... the session; *arg->session may hold the previous task's
//     ... connection and may be left holding this one's ...
//     task_body_end(arg);
//     return nullptr;
//   }
//
// The runner and a body share only the task's state byte and the kept
// objects of its slots; the body owns the TaskArg.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "core/cfg_nodes.h"
#include "core/os_thread.h"

struct GeneralConfig;

// Kinds 0-8 index the tables; 0 is never a task.
constexpr unsigned TASK_KIND_COUNT = 9;
constexpr unsigned TASK_FETCH_KINDS = 7;  // fetch tables: entries 0-6
constexpr unsigned TASK_SEND_KINDS = 9;   // send tables: entries 0-8
constexpr unsigned TASK_WINDOW_SLOTS = 9;
constexpr uint8_t TASK_NO_SLOT = 255;
constexpr uint32_t TASK_STACK_SIZE = 40960;

// TaskRecord.state
constexpr uint8_t TASK_PENDING = 0;
constexpr uint8_t TASK_RUNNING = 1;
constexpr uint8_t TASK_FINISHED = 2;  // written by the body (or the runner when the start failed)
constexpr uint8_t TASK_REAPED = 3;

// TaskRecord.owner
constexpr uint8_t TASK_OWNS_NOTHING = 0;
constexpr uint8_t TASK_OWNS_DATA = 1;       // free data after the batch
constexpr uint8_t TASK_OWNS_DATA_NODE = 2;  // free data and the temporary node inside it

// A task routine receives its TaskArg*; a clean-up receives a kept object
// (null is allowed and does nothing).
using TaskRoutine = OsThreadFn;
using TaskCleanup = void (*)(void* object);

// One task of a set. A plain record: the state byte is the only field that
// two threads touch, and only through task_state_load / task_state_store.
// `data` holds the node index (fetch kinds 1, 3, 4, send kind 8), the
// account index (fetch kind 2), a QueueNode pointer (send kinds 1-4), a
// GateEntry pointer (kind 6) or 0 (kind 7): pointer-sized, so it is 12 bytes
// only where pointers are 32 bits.
struct TaskRecord {
  uint8_t state;
  uint8_t kind;
  uint8_t session_slot;
  uint8_t window_slot;  // TASK_NO_SLOT: none
  uintptr_t data;
  uint8_t owner;
};

// The argument of every task body, allocated by the runner, freed by the
// body (task_body_end).
struct TaskArg {
  uintptr_t* data;     // the task's data word
  void** window;       // the window slot's kept window handle, or null: no window slot
  uint8_t* window_no;  // the task's window slot number, for window titles
  TaskRecord* task;
  void** session;  // the session slot's kept connection; the body may fill it
};

struct TaskSlot {
  uint8_t kind;
  uint8_t in_use;
  uint8_t released;
  void* object;
};

// Limits of one cycle: kind[k] for each kind (0 for kinds the cycle has not)
// and the total number of tasks that may run at once.
struct TaskLimits {
  uint8_t kind[TASK_KIND_COUNT];
  uint32_t total;
};

// The routine tables. They start empty: each transport registers its
// routines at start-up (task_register_kind). A kind without a routine is
// finished at once, as if its thread could not be started.
extern TaskRoutine g_fetch_task_routines[TASK_FETCH_KINDS];
extern TaskCleanup g_fetch_task_cleanups[TASK_FETCH_KINDS];
extern TaskRoutine g_send_task_routines[TASK_SEND_KINDS];
extern TaskCleanup g_send_task_cleanups[TASK_SEND_KINDS];
// Every entry closes a kept console window (tui_win_close).
extern TaskCleanup g_task_window_cleanups[TASK_WINDOW_SLOTS];

// Registers the routines of a kind; null leaves an entry empty. Fetch
// entries exist for kinds 1-6, send entries for kinds 1-8: a fetch routine
// or clean-up for kind 7 or 8 is refused. False when refused (nothing is
// changed then).
bool task_register_kind(uint8_t kind, TaskRoutine fetch_routine, TaskCleanup fetch_cleanup,
                        TaskRoutine send_routine, TaskCleanup send_cleanup);

// How the runner starts a thread (os_thread_start): 1 started, 0 not.
// Replaceable so that a failing start can be tried.
extern int (*g_task_thread_start)(OsThreadFn routine, uint32_t stack_size, void* arg);

// The state byte, with acquire / release order: everything a body wrote
// before it stored TASK_FINISHED (a kept connection, its results) is seen by
// the runner that loads TASK_FINISHED.
uint8_t task_state_load(const TaskRecord& t);
void task_state_store(TaskRecord& t, uint8_t state);

// Each limit is a configured nibble plus one; the total is the configured
// total plus one, at most the sum of the kind limits.
TaskLimits task_fetch_limits(const GeneralConfig& cfg);
TaskLimits task_send_limits(const GeneralConfig& cfg);

// Appends a zeroed, pending record.
void task_append(std::vector<TaskRecord>& tasks, uint8_t kind, uintptr_t data, uint8_t owner);

// First a slot not in use that already has this kind (its object is kept
// for reuse), else the first slot not in use, whose object is released
// first with its previous kind's clean-up. The slot is then in use with the
// kind and no longer marked released. -1 when every slot is in use.
int task_slot_acquire(std::span<TaskSlot> slots, uint8_t kind, std::span<const TaskCleanup> cleanups);
// Runs the kind's clean-up on the kept object (when there is one and the
// kind has a clean-up), then clears the object and in_use.
void task_slot_release(TaskSlot& slot, std::span<const TaskCleanup> cleanups);

// Runs a set to its end: every task is started once (its routine from
// `routines`, indexed by kind) and reaped. kind_limits (TASK_KIND_COUNT
// entries) is lowered while a task of a kind runs and is back as given when
// the batch ends. The tasks are sorted by kind, keeping their order within
// a kind. A kind with no routine, or with limit 0 from the start, is
// finished at once without a thread. `total` 0 counts as 1.
void task_run_batch(TaskRecord* tasks, uint32_t count, uint32_t total, uint8_t* kind_limits,
                    std::span<const TaskRoutine> routines, std::span<const TaskCleanup> cleanups);

// The e-mail run of `run_len` queue nodes that compare equal (a kind-2 run)
// gets tasks at the members this returns (0-based within the run, the first
// member first): with a limit L and at least L members after the first,
// L - 1 further tasks, k, 2k, ... places before the last member, with
// k = (run_len - 1) / L. Crash-only runs and other kinds get the first only.
std::vector<uint32_t> task_queue_run_starts(uint32_t run_len, uint8_t mail_limit, bool crash_only);

// The inbound set, in order: the fetched mail accounts of the mask whose
// accept bit 7 is clear, then those with it set, then the nodes selected
// for polling with fetch kind 1 or 3, or 4 when not also selected for
// sending (the send task polls those), then the gateway's news tasks.
void task_build_fetch_set(uint32_t account_mask, std::vector<TaskRecord>& tasks);
// Builds and runs the inbound set with the fetch tables.
void task_run_fetch_cycle(uint32_t account_mask);

// task_run_send_cycle mode bits.
constexpr unsigned TASK_SEND_SPOOL = 0x01;       // add the SMTP spool task
constexpr unsigned TASK_SEND_CRASH_ONLY = 0x02;  // crash-only run

// The outbound set, in order: the SMTP spool task (mode bit 0), the send
// queue's tasks, the binkp polls and FTP own-script runs of nodes the queue
// gave no task, the scripts of the list. The script list (null-terminated
// malloc'd array of malloc'd names, or null) is consumed: every name and
// the array are freed.
void task_build_send_set(unsigned mode, char** script_list, std::vector<TaskRecord>& tasks);
// Frees the data the tasks own, from the last task to the first.
void task_free_owned(std::vector<TaskRecord>& tasks);
// Builds and runs the outbound set with the send tables, then frees what
// the tasks own.
void task_run_send_cycle(unsigned mode, char** script_list);

// task_thread_prologue flags.
constexpr unsigned TASK_PROLOGUE_RUN_AS = 0x02;  // switch to the run-as account

// The first act of every task, listener and server thread. With
// TASK_PROLOGUE_RUN_AS and a run-as account configured, switches the calling
// thread to it and returns whether that succeeded; otherwise true. A thread
// whose switch failed must not go on: it would run as root.
bool task_thread_prologue(unsigned flags);
// An empty hook some bodies call last.
void task_thread_epilogue();

// The first act of a task body: the prologue. False when the identity
// switch failed: the task is then already finished (state 2) and its
// TaskArg freed, and the body must return at once without touching it.
bool task_body_begin(TaskArg* arg, unsigned prologue_flags);
// The last act of a task body: frees the TaskArg, then marks the task
// finished. Nothing of the TaskArg or the task may be touched afterwards.
void task_body_end(TaskArg* arg);

// Seams to later subsystems.

// Send queue: adds, under the queue-list lock, one task per sendable queue
// node of the queue list (runs of equal e-mail queues as
// task_queue_run_starts says) and marks in node_seen the nodes it served.
void q_collect_send_tasks(std::vector<TaskRecord>& tasks, bool crash_only, uint8_t mail_limit,
                          std::vector<uint8_t>& node_seen);
// Send queue: a new pseudo queue entry holding no files, with the queue
// flags given, for the node; null when none was made (the caller keeps the
// node).
void* q_new_pseudo_entry(NodeRecord* node, uint16_t queue_flags);
// Send queue: frees a pseudo queue entry; with TASK_OWNS_DATA_NODE first the
// parts of its temporary node (cfg_node_free_temp) and the node record.
void q_free_pseudo_entry(void* entry, uint8_t owner);
// Gateway: adds the kind-6 tasks of the news areas (at most the larger of
// the news-server count and news_limit) when its configuration is loaded.
void gate_collect_news_tasks(std::vector<TaskRecord>& tasks, uint8_t news_limit);
