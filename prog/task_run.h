// The task runner: the transport sessions of one pass (one per mail
// account, polled node, send queue or news server), each run as its own
// detached thread through a routine taken from a table indexed by LinkKind
// (core/cfg_nodes.h), at most one start per 100 ms, within a limit per kind
// and a total limit, with console windows and session objects (an open
// SMTP, FTP or NNTP connection) kept between tasks of one kind.
//
// The records a body sees and the routine tables are in core/task.h; this
// is the part that builds the inbound and outbound sets and runs them.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "core/task.h"
#include "fido/q_store.h"

struct GeneralConfig;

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

// Every entry closes a kept console window (con_win_close).
extern TaskCleanup g_task_window_cleanups[TASK_WINDOW_SLOTS];

// How the runner starts a thread (os_thread_start): 1 started, 0 not.
// Replaceable so that a failing start can be tried.
extern int (*g_task_thread_start)(OsThreadFn routine, uint32_t stack_size, void* arg);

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
// Step 2 of the outbound set: under the queue-list lock, one task per
// sendable queue of g_queue_list (unheld files, not finished, not in use;
// the node selected for sending, or in a crash-only run crash files and a
// send kind), a run of equal queues getting its tasks where
// task_queue_run_starts says. Marks in node_seen (one byte per node of the
// node table) the configured nodes that got a task.
void task_collect_queue_tasks(std::vector<TaskRecord>& tasks, bool crash_only, uint8_t mail_limit,
                              std::vector<uint8_t>& node_seen);
// Frees the data the tasks own, from the last task to the first.
void task_free_owned(std::vector<TaskRecord>& tasks);
// Builds and runs the outbound set with the send tables, then frees what
// the tasks own.
void task_run_send_cycle(unsigned mode, char** script_list);
