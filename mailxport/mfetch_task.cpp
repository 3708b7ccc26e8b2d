// The fetch task of a mail account, as the task runner starts it.
#include "core/task.h"
#include "mailxport/mfetch.h"

void* mbox_fetch_task(void* p) {
  auto* arg = static_cast<TaskArg*>(p);
  if (!task_body_begin(arg, 0)) return nullptr;
  unsigned index = arg->data != nullptr ? unsigned(*arg->data) : ~0u;
  void* window = arg->window != nullptr ? *arg->window : nullptr;
  mbox_fetch_account(index, window);
  task_body_end(arg);
  return nullptr;
}

// The send routine of the kind is the e-mail send task's: kept as it is.
bool mbox_register_task() {
  return task_register_kind(LINK_MAIL, mbox_fetch_task, nullptr, g_send_task_routines[LINK_MAIL],
                            g_send_task_cleanups[LINK_MAIL]);
}
