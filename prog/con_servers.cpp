/*
 * Lists the configured servers with their state and starts or stops the one the operator picks.
 * The switches are read once when the menu opens, while the states are read afresh for each round
 * of the list. FTP, binkp and ident each have a stop flag and a thread of their own; SMTP, POP3
 * and finger share one manager thread, which is given the whole set of services wanted.
 */
#include "prog/con_servers.h"

#include <cstdlib>
#include <cstring>

#include "core/cfg_server.h"
#include "core/con.h"
#include "core/lang.h"
#include "core/os_time.h"
#include "core/sys_state.h"
#include "prog/con_screen.h"
#include "prog/main_run.h"
#include "prog/tui_list.h"
#include "services/mcfg.h"
#include "sessions/bink.h"
#include "sessions/ftpd.h"
#include "sessions/identd.h"

namespace {

constexpr uint32_t kMsgLabel = 473;  // 473-478 by kind
constexpr uint32_t kMsgStopped = 574;
constexpr uint32_t kMsgRunning = 575;
constexpr uint32_t kMsgStarting = 576;
constexpr uint32_t kMsgStopping = 577;

// In the menu's order: FTP, binkp, ident, SMTP, POP3, finger.
constexpr uint8_t kSwitch[6] = {SRV_FTP, SRV_BINKP, SRV_IDENT, SRV_SMTP, SRV_POP3, SRV_FINGER};

bool stopped(int kind) {
  switch (kind) {
    case 0:
      return g_ftpd_stopped.load() != 0;
    case 1:
      return g_bink_srv_stopped.load() != 0;
    case 2:
      return g_identd_stopped.load() != 0;
    case 3:
      // Any state other than running counts as stopped, including one in between.
      return g_smtpd_state.load() != SRV_STATE_RUNNING;
    case 4:
      return g_pop3d_state.load() != SRV_STATE_RUNNING;
    default:
      return g_finger_state.load() != SRV_STATE_RUNNING;
  }
}

void toggle(const ServerSwitches& sw, const ConServerItem& it) {
  switch (it.kind) {
    case 0:
      // The state is read again here, so the action follows the present state and not the one
      // listed. Stopping only sets the flag and does not wait for the listener to end.
      if (g_ftpd_stopped.load() != 0)
        sys_server_start(ftpd_listener_thread, nullptr);
      else
        g_ftpd_stopped = 1;
      break;
    case 1:
      if (g_bink_srv_stopped.load() != 0)
        sys_server_start(bink_listener_thread, nullptr);
      else
        g_bink_srv_stopped = 1;
      break;
    case 2:
      if (g_identd_stopped.load() != 0) {
        // The thread gets its own copy of the name, as sw belongs to the menu and may be gone
        // first. The copy is freed here only if the thread did not start.
        char* name = strdup(sw.ident_user);
        if (name != nullptr && !sys_server_start(identd_thread, name)) std::free(name);
      } else {
        g_identd_stopped = 1;
      }
      break;
    default:
      sys_server_start(mcfg_servers_thread,
                       reinterpret_cast<void*>(uintptr_t(con_servers_mail_set(sw, it.kind, stopped(it.kind)))));
      break;
  }
}

}  // namespace

std::vector<ConServerItem> con_servers_items(const ServerSwitches& sw) {
  std::vector<ConServerItem> items;
  for (int kind = 0; kind < 6; ++kind) {
    if (!(sw.flags & kSwitch[kind])) continue;
    bool s = stopped(kind);
    // The kind is at once the index into kSwitch and the offset of the label: kind 3 takes message
    // 476.
    items.push_back({kind, s, msg(kMsgLabel + uint32_t(kind)) + " " + msg(s ? kMsgStopped : kMsgRunning)});
  }
  return items;
}

unsigned con_servers_mail_set(const ServerSwitches& sw, int kind, bool is_stopped) {
  unsigned set = 0;
  if (sw.flags & SRV_POP3) set |= MCFG_RUN_POP3;
  if (sw.flags & SRV_SMTP) set |= MCFG_RUN_SMTP;
  if (sw.flags & SRV_FINGER) set |= MCFG_RUN_FINGER;
  // The set begins with every configured mail service, then the chosen one is added or removed.
  // With POP3 and SMTP configured, stopping SMTP turns 3 into 1, and starting it gives 3.
  unsigned own = kind == 3 ? MCFG_RUN_SMTP : (kind == 4 ? MCFG_RUN_POP3 : MCFG_RUN_FINGER);
  if (is_stopped)
    set |= own;
  else
    set &= ~own;
  return set;
}

void con_servers_menu() {
  if (!g_console_on.load()) return;
  sys_busy_sem_touch();
  ServerSwitches sw{};
  bool have = false;
  sys_read_server_switches(&sw, &have);
  if (!have) {
    sys_busy_sem_remove();
    return;
  }
  // Kept outside the loop, so the bar stays on the same server when the menu is drawn again.
  int pos[2] = {1, 0};
  for (;;) {
    std::vector<ConServerItem> items = con_servers_items(sw);
    std::vector<const char*> texts;
    for (const ConServerItem& it : items) texts.push_back(it.text.c_str());
    int n = int(items.size());
    TuiWindow* w = con_dialog_open(6, 10, n + 9, 70);
    if (w == nullptr) break;
    tui_win_set_view_rect(w, 3, 3, n + 3, 58);
    TuiKey k{};
    for (;;) {
      k = tui_pick_list(w, 0, n, pos, nullptr, texts.data());
      if (k.flags & TUI_KEY_EXTENDED) continue;
      // Enter counts only when there is an item, because the position is used as an index below.
      if (k.code == 27 || (k.code == 13 && n > 0)) break;
    }
    tui_win_close(w);
    if (k.code == 27) break;
    const ConServerItem& it = items[size_t(pos[0] - 1)];
    std::string note = msg(it.stopped ? kMsgStarting : kMsgStopping);
    int half = (int(note.size()) + 1) / 2;
    // The box grows with the note: 11 characters give half = 6 and columns 32-48.
    TuiWindow* small = con_dialog_open(10, 38 - half, 14, 42 + half);
    if (small != nullptr) {
      tui_win_goto(small, 3, 3);
      tui_win_put_text(small, note.c_str(), 0);
      tui_win_refresh(small);
    }
    toggle(sw, it);
    // The pause keeps the note readable and gives the server time to change state before the list
    // is rebuilt.
    os_sleep_ms(2000, 0);
    tui_win_close(small);
    if (g_stop_requested.load() != 0) break;
  }
  sys_busy_sem_remove();
}
