// What a transport sees of the task runner: the task record and the
// argument every task body receives, the routine tables each transport
// fills at start-up (task_register_kind), and the prologue and epilogue of
// task, listener and server threads. The runner itself, which builds the
// sets and starts the threads, belongs to the program (prog/task_run.h).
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

#include "core/cfg_nodes.h"
#include "core/os_thread.h"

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

// The routine tables. They start empty: each transport registers its
// routines at start-up (task_register_kind). A kind without a routine is
// finished at once, as if its thread could not be started.
extern TaskRoutine g_fetch_task_routines[TASK_FETCH_KINDS];
extern TaskCleanup g_fetch_task_cleanups[TASK_FETCH_KINDS];
extern TaskRoutine g_send_task_routines[TASK_SEND_KINDS];
extern TaskCleanup g_send_task_cleanups[TASK_SEND_KINDS];

// Registers the routines of a kind; null leaves an entry empty. Fetch
// entries exist for kinds 1-6, send entries for kinds 1-8: a fetch routine
// or clean-up for kind 7 or 8 is refused. False when refused (nothing is
// changed then).
bool task_register_kind(uint8_t kind, TaskRoutine fetch_routine, TaskCleanup fetch_cleanup,
                        TaskRoutine send_routine, TaskCleanup send_cleanup);

// The state byte, with acquire / release order: everything a body wrote
// before it stored TASK_FINISHED (a kept connection, its results) is seen by
// the runner that loads TASK_FINISHED.
uint8_t task_state_load(const TaskRecord& t);
void task_state_store(TaskRecord& t, uint8_t state);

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
