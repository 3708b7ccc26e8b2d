/*
 * Edits a copy of the caller's text and writes it back on Enter. Each turn of the loop draws the
 * field, reads one key and changes the copy or the cursor, after which show_pos() scrolls to keep
 * the cursor's cell visible. Drawing goes through the window's own cursor and attribute, so the
 * starting cell and colour are noted before the first draw.
 */
#include "prog/tui_edit.h"

#include <cctype>
#include <cstring>
#include <string>

namespace {

constexpr size_t kEditMax = 1024;

struct Edit {
  TuiEditField* f;
  std::string text;
  int origin;      // cell index of the field's first cell
  int pos = 0;     // cursor in the text
  int first = 0;   // first character shown
  bool insert = true;
  uint8_t frame_attr = 0;
};

uint8_t fill_char() { return g_win_graphics ? g_edit_fill_graphics : g_edit_fill_ascii; }

void show_pos(Edit& e) {
  int w = e.f->width > 0 ? e.f->width : 1;
  if (e.pos < e.first) e.first = e.pos;
  // With 10 cells and the cursor at 10, first becomes 1, so the cursor sits in the last cell.
  if (e.pos >= e.first + w) e.first = e.pos - w + 1;
  if (e.first < 0) e.first = 0;
}

void draw(Edit& e, bool markers) {
  TuiWindow* w = e.f->window;
  int width = e.f->width;
  int len = int(e.text.size());
  uint8_t blank_attr = uint8_t(((g_win_bg & 0x0F) << 4) | (e.frame_attr & 0x0F));
  // The cell left of the field.
  w->cursor = e.origin - 1;
  if (markers && e.first > 0) {
    tui_win_set_attr(w, e.frame_attr);
    tui_win_putc(w, g_win_graphics ? 17 : '<');
  } else {
    tui_win_set_attr(w, blank_attr);
    tui_win_putc(w, ' ');
  }
  tui_win_set_attr(w, g_edit_attr);
  for (int i = 0; i < width; ++i) {
    int k = e.first + i;
    uint8_t ch = fill_char();
    if (k < len) ch = (e.f->flags & TUI_EDIT_PASSWORD) ? '*' : uint8_t(e.text[size_t(k)]);
    tui_win_putc(w, ch);
  }
  if (markers && e.f->max_len > width && len - e.first >= width) {
    tui_win_set_attr(w, e.frame_attr);
    tui_win_putc(w, g_win_graphics ? 16 : '>');
  } else {
    tui_win_set_attr(w, blank_attr);
    tui_win_putc(w, ' ');
  }
  // Putting characters moved the window's cursor, so it is set back to the edited position for the
  // key wait.
  w->cursor = e.origin + (e.pos - e.first);
}

void take_char(Edit& e, int ch) {
  int len = int(e.text.size());
  if (e.insert) {
    if (len >= e.f->max_len) return;
    e.text.insert(size_t(e.pos), 1, char(ch));
  } else {
    // Overwriting works in a full text, since only the position is checked: with max_len 5 a
    // character at position 4 is replaced, one typed at 5 is dropped.
    if (e.pos >= e.f->max_len) return;
    if (e.pos < len)
      e.text[size_t(e.pos)] = char(ch);
    else
      e.text.push_back(char(ch));
  }
  ++e.pos;
}

}  // namespace

bool tui_edit_allowed(const char* allowed, int ch) {
  if (allowed == nullptr) return true;
  int folded = std::tolower(static_cast<unsigned char>(ch));
  bool negate = allowed[0] == '^';
  const char* set = negate ? allowed + 1 : allowed;
  // strchr() also finds the terminating zero, so character 0 is ruled out first. Letters in the
  // set must be lower case, because only the typed character is folded.
  bool found = folded != 0 && std::strchr(set, folded) != nullptr;
  return negate ? !found : found;
}

int tui_edit_field(TuiEditField* f) {
  TuiWindow* w = f->window;
  TuiView saved = tui_win_get_view(w);
  Edit e{f, std::string(), w->cursor};
  e.frame_attr = w->attr;
  if (f->text != nullptr) e.text.assign(f->text, strnlen(f->text, kEditMax));
  if (f->max_len < 0) f->max_len = 0;
  if (int(e.text.size()) > f->max_len) e.text.resize(size_t(f->max_len));
  int len = int(e.text.size());
  if (len > f->width) {
    e.pos = len;
  } else if (len == f->width && len > 0) {
    // A text that exactly fills the field puts the cursor on its last character; one further would
    // scroll the first character out of sight.
    e.pos = len - 1;
  } else {
    e.pos = len;
  }
  show_pos(e);
  bool replace = (f->flags & TUI_EDIT_REPLACE) != 0;
  tui_win_cursor_visible(true);
  int result = 27;
  for (;;) {
    draw(e, true);
    TuiKey k{};
    if (tui_win_getkey(w, &k, TUI_GETKEY_WAIT | TUI_GETKEY_CURSOR) == 0) {
      if (tui_input_closed()) break;
      continue;
    }
    // Any key uses up the replace option, so an arrow pressed first keeps the text for editing.
    bool first_key = replace;
    replace = false;
    if (k.flags & TUI_KEY_EXTENDED) {
      switch (k.code) {
        case TUI_SCAN_LEFT:
          if (e.pos > 0) --e.pos;
          break;
        case TUI_SCAN_RIGHT:
          if (e.pos < int(e.text.size())) ++e.pos;
          break;
        case TUI_SCAN_HOME:
          e.pos = 0;
          break;
        case TUI_SCAN_END:
          e.pos = int(e.text.size());
          break;
        case TUI_SCAN_INS:
          e.insert = !e.insert;
          break;
        case TUI_SCAN_DEL:
          if (e.pos < int(e.text.size())) e.text.erase(size_t(e.pos), 1);
          break;
        default:
          break;
      }
      show_pos(e);
      continue;
    }
    int ch = k.code;
    if (ch == 13 || ch == 27) {
      result = ch;
      break;
    }
    if (ch == 8) {
      if (e.pos > 0) {
        e.text.erase(size_t(e.pos - 1), 1);
        --e.pos;
      }
    } else if (ch == 127) {
      e.text.clear();
      e.pos = 0;
      e.first = 0;
    } else if (ch >= 0x20 && ch <= 0xFF && tui_edit_allowed(f->allowed, ch)) {
      if (first_key) {
        e.text.clear();
        e.pos = 0;
        e.first = 0;
      }
      take_char(e, ch);
    }
    show_pos(e);
  }
  if (result == 13 && f->text != nullptr) {
    // The text cannot exceed max_len here: it was cut on entry and take_char() refuses more, so
    // the zero fits the max_len + 1 bytes.
    std::memcpy(f->text, e.text.data(), e.text.size());
    f->text[e.text.size()] = '\0';
  }
  // The field is left showing the start of the text, without markers.
  e.first = 0;
  e.pos = 0;
  draw(e, false);
  tui_win_refresh(w);
  tui_win_set_view(w, saved);
  tui_win_cursor_visible(false);
  return result;
}
