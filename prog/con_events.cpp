/*
 * Shows the configured events in a dialog and returns the number of the one picked; starting it is
 * left to the caller. con_event_list turns each record of g_cfg.events into a string with
 * con_event_line, hands the strings to the list picker and loops until Enter or Esc. Once the
 * console check has passed, the busy semaphore is touched before the window opens and removed at
 * the end, even if no window could be opened.
 */
#include "prog/con_events.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/cfg_events.h"
#include "core/cfg_general.h"
#include "core/con.h"
#include "core/lang.h"
#include "prog/con_screen.h"
#include "prog/con_text.h"
#include "prog/main_run.h"
#include "prog/tui_list.h"

namespace {

constexpr uint32_t kMsgWeekdays = 42;
constexpr uint32_t kMsgTitle = 43;
constexpr uint32_t kMsgHeader = 44;  // 44-48
constexpr uint32_t kMsgOff = 49;
constexpr uint32_t kMsgOn = 50;

}  // namespace

std::string con_event_line(const EventRecord& e) {
  std::string names = msg(kMsgWeekdays);
  char days[8];
  // Bit d of the mask selects the letter at position d of the weekday text, so 0x05 shows the
  // first and third letters and dashes elsewhere. A text shorter than seven letters gives '?' for
  // the set days it lacks.
  for (int d = 0; d < 7; ++d) days[d] = (e.day_mask >> d) & 1 ? (size_t(d) < names.size() ? names[size_t(d)] : '?') : '-';
  days[7] = '\0';
  char when[32] = "";
  time_t t = time_t(e.next_run);
  std::tm tm{};
  if (localtime_r(&t, &tm) != nullptr) std::strftime(when, sizeof when, "%T %D", &tm);
  std::string state = msg((e.flags & EVT_DISABLED) ? kMsgOff : kMsgOn);
  // The copy gets its own terminator, so a text that fills e.text to its last byte still ends for
  // %s.
  char text[sizeof e.text + 1];
  std::memcpy(text, e.text, sizeof e.text);
  text[sizeof e.text] = '\0';
  char line[160];
  std::snprintf(line, sizeof line, " %c  %s     %3.3s    %s  %-30.30s", e.letter, days, state.c_str(), when, text);
  return con_text_clean(line);
}

int con_event_list() {
  if (!g_console_on.load()) return 0;
  sys_busy_sem_touch();
  unsigned n = g_cfg.events != nullptr ? g_cfg.event_count : 0;
  // Five rows beyond the events leave the list view, rows 6 to h, exactly one row per event: 3
  // events give h = 8 and view rows 6-8. The cap of 23 keeps the dialog on rows 1-24, and longer
  // lists have to scroll.
  int h = int(n) + 5;
  if (h > 23) h = 23;
  TuiWindow* w = con_dialog_open(12 - h / 2, 1, 13 + h / 2, 80);
  int chosen = 0;
  if (w != nullptr) {
    tui_win_goto(w, 2, 3);
    tui_win_put_text(w, msg(kMsgTitle).c_str(), 0);
    std::string head[5];
    for (int i = 0; i < 5; ++i) head[i] = msg(kMsgHeader + uint32_t(i));
    char header[160];
    std::snprintf(header, sizeof header, "%-4.4s %-8.8s %-8.8s %-18.18s %s", head[0].c_str(), head[1].c_str(),
                  head[2].c_str(), head[3].c_str(), head[4].c_str());
    tui_win_goto(w, 4, 3);
    tui_win_put_text(w, header, 76);
    con_separator(w, 5, 3, 76);
    std::vector<std::string> lines;
    for (unsigned i = 0; i < n; ++i) lines.push_back(con_event_line(g_cfg.events[i]));
    std::vector<const char*> items;
    // The items point into the strings of lines, so lines must be complete before this loop and
    // stay unchanged while the picker runs.
    for (const std::string& l : lines) items.push_back(l.c_str());
    tui_win_set_view_rect(w, 6, 3, h, 78);
    int pos[2] = {1, 0};
    for (;;) {
      TuiKey k{};
      // With closed input an Esc is made up here; otherwise the loop would wait for a key that
      // can't arrive.
      if (items.empty()) {
        // No list to draw (its rows would be the frame): only the keys.
        if (tui_win_getkey(w, &k, TUI_GETKEY_WAIT) == 0) {
          if (!tui_input_closed()) continue;
          k = {0, 27};
        }
      } else {
        k = tui_pick_list(w, 0, int(items.size()), pos, nullptr, items.data());
      }
      if (k.flags & TUI_KEY_EXTENDED) continue;
      if (k.code == 27) break;
      if (k.code == 13) {
        if (n > 0) chosen = pos[0];
        break;
      }
    }
    tui_win_close(w);
  }
  sys_busy_sem_remove();
  return chosen;
}
