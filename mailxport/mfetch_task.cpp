// The fetch task of a mail account, as the task runner starts it.
#include <cstdio>
#include <string>

#include "core/con.h"
#include "core/lang.h"
#include "core/task.h"
#include "mailxport/menc_send.h"
#include "mailxport/mfetch.h"

namespace {

constexpr uint32_t kMsgFetchLabel = 327;

// The task's status window: made once per window slot, its lines cleared
// for every account.
void* fetch_window(TaskArg* arg) {
  if (arg->window == nullptr) return nullptr;
  uint8_t slot = arg->window_no != nullptr ? *arg->window_no : 0;
  if (*arg->window == nullptr && g_console_on.load()) {
    void* w = con_win_open(menc_task_window_layout(slot));
    if (w != nullptr) {
      char title[8];
      std::snprintf(title, sizeof title, " %u ", unsigned(slot) + 1);
      con_win_text(w, 1, 3, title);
    }
    *arg->window = w;
  }
  void* w = *arg->window;
  if (w != nullptr) {
    std::string blank(76, ' ');
    for (int row = MENC_WINDOW_FIRST_LINE; row < MENC_WINDOW_FIRST_LINE + 2; ++row)
      con_win_text(w, row, 3, blank.c_str());
    con_win_text(w, MENC_WINDOW_FIRST_LINE, 3, msg(kMsgFetchLabel).c_str());
  }
  return w;
}

}  // namespace

void* mbox_fetch_task(void* p) {
  auto* arg = static_cast<TaskArg*>(p);
  if (!task_body_begin(arg, 0)) return nullptr;
  unsigned index = arg->data != nullptr ? unsigned(*arg->data) : ~0u;
  void* window = fetch_window(arg);
  mbox_fetch_account(index, window);
  task_body_end(arg);
  return nullptr;
}

// The send routine of the kind is the e-mail send task's: kept as it is.
bool mbox_register_task() {
  return task_register_kind(LINK_MAIL, mbox_fetch_task, nullptr, g_send_task_routines[LINK_MAIL],
                            g_send_task_cleanups[LINK_MAIL]);
}
