// The binkp task bodies of the task runner, kept apart from the calls and
// the listener, which know nothing of tasks.
#include "core/task.h"
#include "sessions/bink.h"

namespace {
// The prologue flags of the binkp session threads (bit 1: switch to the
// run-as account).
constexpr unsigned BINK_TASK_PROLOGUE = TASK_PROLOGUE_RUN_AS | 0x01;
}  // namespace

void* bink_poll_task(void* p) {
  auto* arg = static_cast<TaskArg*>(p);
  if (!task_body_begin(arg, BINK_TASK_PROLOGUE)) return nullptr;
  uintptr_t index = arg->data != nullptr ? *arg->data : UINTPTR_MAX;
  bink_poll_node(index, arg->window, arg->window_no != nullptr ? *arg->window_no : 0);
  task_thread_epilogue();
  task_body_end(arg);
  return nullptr;
}

void* bink_send_task(void* p) {
  auto* arg = static_cast<TaskArg*>(p);
  if (!task_body_begin(arg, BINK_TASK_PROLOGUE)) return nullptr;
  auto* own = reinterpret_cast<QueueNode*>(arg->data != nullptr ? *arg->data : 0);
  bink_send_queue(own, arg->window, arg->window_no != nullptr ? *arg->window_no : 0);
  task_thread_epilogue();
  task_body_end(arg);
  return nullptr;
}

bool bink_register_tasks() {
  bool a = task_register_kind(LINK_BINKP, bink_poll_task, nullptr, bink_send_task, nullptr);
  bool b = task_register_kind(LINK_BINKP_POLL, nullptr, nullptr, bink_poll_task, nullptr);
  return a && b;
}
