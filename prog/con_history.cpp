/*
 * Loads a session history file into display lines and shows them in a full-screen list until Esc.
 * con_history_view_run resolves the path and has con_history_lines read the file front to back, as
 * text or as fixed-size binary records depending on g_cfg.history_text. Each line passes through
 * keep, which holds on to the newest ones only. The file is closed before the window opens, so the
 * list is a snapshot and doesn't follow later sessions.
 */
#include "prog/con_history.h"

#include <cstdio>
#include <cstring>
#include <deque>

#include "core/cfg_general.h"
#include "core/con.h"
#include "core/fio.h"
#include "core/lang.h"
#include "core/stats.h"
#include "prog/con_screen.h"
#include "prog/con_text.h"
#include "prog/tui_list.h"

namespace {

constexpr uint32_t kMsgTextHeader = 59;    // 59-61
constexpr uint32_t kMsgBinaryHeader = 62;  // 62-67
constexpr uint32_t kMsgCannotRead = 68;
constexpr size_t kTextCut = 76;

void keep(std::deque<std::string>* d, std::string line) {
  d->push_back(con_text_clean(line));
  if (d->size() > CON_HISTORY_MAX) d->pop_front();
}

std::string header(bool text) {
  std::string t[6];
  int n = text ? 3 : 6;
  uint32_t first = text ? kMsgTextHeader : kMsgBinaryHeader;
  for (int i = 0; i < n; ++i) t[i] = msg(first + uint32_t(i));
  char buf[200];
  if (text)
    std::snprintf(buf, sizeof buf, "%-16.16s %-13.13s %s", t[0].c_str(), t[1].c_str(), t[2].c_str());
  else
    std::snprintf(buf, sizeof buf, "%-18.18s %-5.5s %-27.27s %-6.6s %-6.6s %s", t[0].c_str(), t[1].c_str(),
                  t[2].c_str(), t[3].c_str(), t[4].c_str(), t[5].c_str());
  return buf;
}

}  // namespace

std::string con_history_size(uint32_t bytes) {
  if (bytes == 0) return "-";
  static constexpr char kUnits[] = {'b', 'k', 'M'};
  uint32_t v = bytes;
  int unit = 0;
  // A unit is left only above 2048, and the shift rounds down: 2048 stays "2048b", 2049 becomes
  // "2k", and 3000000 goes through 2929k to "2M".
  while (v > 2048 && unit < 2) {
    v >>= 10;
    ++unit;
  }
  char buf[16];
  if (v > 2048)
    std::snprintf(buf, sizeof buf, "%u", unsigned(v >> 10));
  else
    std::snprintf(buf, sizeof buf, "%u%c", unsigned(v), kUnits[unit]);
  return buf;
}

std::string con_history_line(const HistoryRecord& r) {
  char addr[48];
  // The address is built on its own first so that the line can pad it as one column of 25.
  std::snprintf(addr, sizeof addr, "%i:%i/%i.%i", int(r.zone), int(r.net), int(r.node), int(r.point));
  std::string in = con_history_size(r.bytes_received), out = con_history_size(r.bytes_sent);
  char line[160];
  // The duration is split into minutes and two-digit seconds: 125 prints as 2:05.
  std::snprintf(line, sizeof line, "%.2i-%.2i-%.2i %.2i:%.2i:%.2i % 4i  %-25.25s   %-5s   %-5s  %i:%.2i", int(r.month),
                int(r.day), int(r.year % 100), int(r.hour), int(r.minute), int(r.second), int(r.writer_byte), addr,
                in.c_str(), out.c_str(), int(r.duration / 60), int(r.duration % 60));
  return line;
}

// The lines are cleared before the first check, so a failed call leaves none behind. True means
// only that the file was opened; the list may still be empty.
bool con_history_lines(const char* path, bool text, int filter, std::vector<std::string>* lines) {
  lines->clear();
  if (path == nullptr || *path == '\0') return false;
  FileHandle* f = fio_open(path, "rbCs");
  if (f == nullptr) return false;
  std::deque<std::string> kept;
  if (text) {
    char buf[256];
    while (fio_gets_trim(buf, f) != nullptr) {
      std::string l = buf;
      if (l.size() > kTextCut) l.resize(kTextCut);
      keep(&kept, l);
    }
  } else if (fio_seek(f, HISTORY_RECORD_SIZE, SEEK_SET) == 0) {
    uint8_t raw[HISTORY_RECORD_SIZE];
    // A partial record at the end of the file ends the loop and is not decoded.
    while (fio_read(raw, 1, sizeof raw, f) == sizeof raw) {
      HistoryRecord r{};
      stats_history_decode(raw, &r);
      // Filtering comes before keep, so the limit counts matching records only. Text lines are not
      // filtered.
      if (filter != 0 && int(r.writer_byte) != filter) continue;
      keep(&kept, con_history_line(r));
    }
  }
  fio_close(f);
  lines->assign(kept.begin(), kept.end());
  return true;
}

void con_history_view_run(const char* path, int filter) {
  if (!g_console_on.load()) return;
  char p[256];
  std::snprintf(p, sizeof p, "%s", path != nullptr ? path : "");
  std::vector<std::string> lines;
  bool text = g_cfg.history_text;
  // The order matters: an empty path is refused before translation, and the translation changes p
  // in place before the file is opened from it.
  if (p[0] == '\0' || !cfg_translate_path(p, sizeof p) || !con_history_lines(p, text, filter, &lines)) {
    con_box(msg(kMsgCannotRead).c_str());
    return;
  }
  std::vector<const char*> items;
  for (const std::string& l : lines) items.push_back(l.c_str());
  // One blank item gives the picker a row to stand on when the history is empty.
  if (items.empty()) items.push_back("");
  TuiWindow* w = con_dialog_open(1, 1, 25, 80);
  if (w == nullptr) return;
  tui_win_goto(w, 2, 3);
  tui_win_put_text(w, header(text).c_str(), 76);
  con_separator(w, 3, 3, 76);
  tui_win_set_view_rect(w, 4, 3, 24, 78);
  // Positions count from 1, so the item count is the last line, the newest session. As pos
  // outlives each call, a key other than Esc returns to the same place.
  int pos[2] = {int(items.size()), 0};
  for (;;) {
    TuiKey k = tui_pick_list(w, 0, int(items.size()), pos, nullptr, items.data());
    if (!(k.flags & TUI_KEY_EXTENDED) && k.code == 27) break;
  }
  tui_win_close(w);
}
