/*
 * Keeps the routine tables of the task kinds and takes a task body through its start and end.
 * task_body_begin runs the prologue and, when that fails, calls task_body_end itself, so a refused
 * task still reaches the finished state. The state byte is where a body hands its results over.
 */
#include "core/task.h"

#include <atomic>
#include <cstring>

#include "core/cfg_general.h"

TaskRoutine g_fetch_task_routines[TASK_FETCH_KINDS] = {};
TaskCleanup g_fetch_task_cleanups[TASK_FETCH_KINDS] = {};
TaskRoutine g_send_task_routines[TASK_SEND_KINDS] = {};
TaskCleanup g_send_task_cleanups[TASK_SEND_KINDS] = {};

static_assert(std::atomic_ref<uint8_t>::is_always_lock_free);

bool task_register_kind(uint8_t kind, TaskRoutine fetch_routine, TaskCleanup fetch_cleanup,
                        TaskRoutine send_routine, TaskCleanup send_cleanup) {
  if (kind == 0 || kind >= TASK_SEND_KINDS) return false;
  // Both checks come before the first store, so a refusal changes nothing; kind 7 would index past
  // the 7 fetch entries.
  if (kind >= TASK_FETCH_KINDS && (fetch_routine || fetch_cleanup)) return false;
  if (kind < TASK_FETCH_KINDS) {
    g_fetch_task_routines[kind] = fetch_routine;
    g_fetch_task_cleanups[kind] = fetch_cleanup;
  }
  g_send_task_routines[kind] = send_routine;
  g_send_task_cleanups[kind] = send_cleanup;
  return true;
}

uint8_t task_state_load(const TaskRecord& t) {
  // atomic_ref needs a non-const object; the load writes nothing.
  return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(t.state)).load(std::memory_order_acquire);
}

void task_state_store(TaskRecord& t, uint8_t state) {
  std::atomic_ref<uint8_t>(t.state).store(state, std::memory_order_release);
}

bool task_thread_prologue(unsigned flags) {
  if (!(flags & TASK_PROLOGUE_RUN_AS) || g_cfg.run_as_user[0] == '\0') return true;
  // One byte longer than the field, which may be full and without a terminator.
  char name[sizeof g_cfg.run_as_user + 1];
  std::memcpy(name, g_cfg.run_as_user, sizeof g_cfg.run_as_user);
  name[sizeof g_cfg.run_as_user] = '\0';
  return os_set_user(name) == OS_USER_OK;
}

void task_thread_epilogue() {}

bool task_body_begin(TaskArg* arg, unsigned prologue_flags) {
  if (task_thread_prologue(prologue_flags)) return true;
  task_body_end(arg);
  return false;
}

void task_body_end(TaskArg* arg) {
  // Read before the delete, because the pointer lives inside arg.
  TaskRecord* t = arg->task;
  delete arg;
  task_state_store(*t, TASK_FINISHED);
}
