/*
 * Shows the outbound queues in a list dialog and, on Enter, the files of the chosen queue in a
 * second one. The viewer first takes a snapshot of the live list under its locks, then formats and
 * displays only those copies, so no lock is held while the operator reads. File records are not
 * part of the snapshot; they are loaded later, from the copy, whenever a queue's files are counted
 * or listed.
 */
#include "prog/con_queue.h"

#include <cstdio>

#include "core/cfg_nodes.h"
#include "core/con.h"
#include "core/lang.h"
#include "core/sys_state.h"
#include "prog/con_screen.h"
#include "prog/con_text.h"
#include "prog/main_run.h"
#include "prog/tui_list.h"

namespace {

constexpr uint32_t kMsgHeader = 69;      // 69-72
constexpr uint32_t kMsgReceipt = 73;
constexpr uint32_t kMsgSend = 74;
constexpr uint32_t kMsgNotInTq = 75;
constexpr uint32_t kMsgFinished = 76;
constexpr uint32_t kMsgShared = 77;
constexpr uint32_t kMsgNoAddress = 78;
constexpr uint32_t kMsgFlagLow = 79;     // bits 1-6: 79-84
constexpr uint32_t kMsgFlagHigh = 85;    // bits 8-12: 85-89
constexpr uint32_t kMsgFileHeader = 90;  // 90, 91
constexpr uint32_t kMsgEmpty = 92;
constexpr size_t kFlagTextMax = 79;

// Loads the chain of a copied queue into private records.
struct PrivateChain {
  QueueNode node;
  QueueIndexRecord index{};
  // The node is always made an indexed one that points at the member index, because head() takes
  // the loaded chain from there. The record pointers must be null before the load, as the
  // destructor frees whatever hangs on this node.
  explicit PrivateChain(const ConQueueCopy& q) : node(q.node) {
    if (q.node.flags & QN_INDEXED) index = q.index;
    index.records = nullptr;
    index.rq = nullptr;
    node.flags |= QN_INDEXED;
    node.index = &index;
    node.current = nullptr;
    q_load_records(&node);
  }
  ~PrivateChain() { q_free_records(&node); }
  // A copy's node would still point at the index of the first object, and both destructors would
  // free the same records.
  PrivateChain(const PrivateChain&) = delete;
  PrivateChain& operator=(const PrivateChain&) = delete;
  QueueRecord* head() const { return index.records; }
};

std::string header(uint32_t first, int n, const char* fmt) {
  std::string t[4];
  // Only n texts are fetched; the rest stay empty, and snprintf ignores arguments its format does
  // not use.
  for (int i = 0; i < n; ++i) t[i] = msg(first + uint32_t(i));
  char buf[200];
  std::snprintf(buf, sizeof buf, fmt, t[0].c_str(), t[1].c_str(), t[2].c_str(), t[3].c_str());
  return buf;
}

void show_files(const ConQueueCopy& q) {
  std::vector<std::string> lines = con_queue_file_lines(q);
  // A queue without files still gives the list one blank item to show.
  if (lines.empty()) lines.emplace_back();
  std::vector<const char*> items;
  // The items point into the strings of lines, so lines must not change while the list is open.
  for (const std::string& l : lines) items.push_back(l.c_str());
  TuiWindow* w = con_dialog_open(5, 1, 20, 80);
  if (w == nullptr) return;
  tui_win_goto(w, 2, 3);
  tui_win_put_text(w, header(kMsgFileHeader, 2, "%-40.40s %-34.34s").c_str(), 76);
  con_separator(w, 3, 3, 76);
  tui_win_set_view_rect(w, 4, 3, 15, 78);
  int pos[2] = {1, 0};
  for (;;) {
    TuiKey k = tui_pick_list(w, 0, int(items.size()), pos, nullptr, items.data());
    if (!(k.flags & TUI_KEY_EXTENDED) && k.code == 27) break;
  }
  tui_win_close(w);
}

}  // namespace

std::vector<ConQueueCopy> con_queue_snapshot() {
  std::vector<ConQueueCopy> out;
  // The order of the outbound scan, which rebuilds the list under both.
  os_mutex_lock(&g_session_lock);
  q_list_lock();
  for (QueueNode* q = g_queue_list; q != nullptr; q = q->next) {
    ConQueueCopy c{};
    c.node = *q;
    // Links into the live list are cut, since they could dangle once the locks are released.
    c.node.next = c.node.prev = nullptr;
    c.node.current = nullptr;
    c.node.held_file = nullptr;
    c.node.last_record = QueueRecord{};
    c.node.index = nullptr;
    if ((q->flags & QN_INDEXED) && q->index != nullptr) {
      os_mutex_lock(&g_queue_index_lock);
      c.index = *q->index;
      os_mutex_unlock(&g_queue_index_lock);
      c.index.records = nullptr;
      c.index.rq = nullptr;
    } else {
      // With the flag cleared, QN_INDEXED in a copy means that its index was really filled in;
      // con_queue_line and PrivateChain rely on that.
      c.node.flags = uint16_t(c.node.flags & ~QN_INDEXED);
    }
    const NodeRecord* n = q->node;
    if (n != nullptr && n->akas != nullptr) c.akas.assign(n->akas, n->akas + n->aka_count);
    out.push_back(std::move(c));
  }
  q_list_unlock();
  os_mutex_unlock(&g_session_lock);
  return out;
}

std::string con_queue_line(const ConQueueCopy& q) {
  uint16_t f = q.node.flags;
  std::string kind = msg((f & QN_RECEIPT) ? kMsgReceipt : kMsgSend);
  std::string tq = (f & QN_IN_TQ) ? std::string() : msg(kMsgNotInTq);
  std::string done = (f & QN_FINISHED) ? msg(kMsgFinished) : std::string();
  std::string dest;
  if (!q.akas.empty()) {
    char a[48];
    dest = addr_format(a, q.akas[0]);
  } else {
    dest = msg((f & QN_SHARED) ? kMsgShared : kMsgNoAddress);
  }
  int files = 0, acked = 0;
  // An indexed queue has its counts at hand. For any other the chain is loaded just to count the
  // QR_FILE records, and acked stays 0.
  if (f & QN_INDEXED) {
    files = q.index.files;
    acked = q.index.acked;
  } else {
    PrivateChain chain(q);
    for (QueueRecord* r = chain.head(); r != nullptr; r = r->next)
      if (q_record_type(*r) == QR_FILE) ++files;
  }
  char line[160];
  std::snprintf(line, sizeof line, "%4s %4s %4s %-45.45s % 4i % 4i", kind.c_str(), tq.c_str(), done.c_str(),
                dest.c_str(), files, acked);
  return con_text_clean(line);
}

std::string con_queue_flag_names(uint32_t flags, bool queue_file) {
  std::string out;
  auto add = [&](uint32_t n) {
    std::string name = msg(n);
    std::string next = out.empty() ? name : out + ", " + name;
    // A name that does not fit is left out; a shorter one may still.
    if (next.size() <= kFlagTextMax) out = next;
  };
  // Bits 0 and 7 have no name. Flags 0x102 have bits 1 and 8 set and give messages 79 and 85, the
  // second only for a queue file.
  for (int bit = 1; bit <= 6; ++bit)
    if (flags & (1u << bit)) add(kMsgFlagLow + uint32_t(bit - 1));
  if (queue_file)
    for (int bit = 8; bit <= 12; ++bit)
      if (flags & (1u << bit)) add(kMsgFlagHigh + uint32_t(bit - 8));
  return out;
}

std::vector<std::string> con_queue_file_lines(const ConQueueCopy& q) {
  std::vector<std::string> lines;
  PrivateChain chain(q);
  for (QueueRecord* r = chain.head(); r != nullptr; r = r->next) {
    uint8_t type = q_record_type(*r);
    if (type != QR_FILE && type != QR_TRANSFER) continue;
    bool file = type == QR_FILE;
    const std::string& name = file ? r->file.path : r->transfer.name;
    std::string flags = con_queue_flag_names(file ? r->file.flags : r->transfer.flags, file);
    char line[200];
    std::snprintf(line, sizeof line, "%-40.40s %-34.34s", name.c_str(), flags.c_str());
    lines.push_back(con_text_clean(line));
  }
  return lines;
}

void con_queue_view() {
  if (!g_console_on.load()) return;
  sys_busy_sem_touch();
  std::vector<ConQueueCopy> queues;
  // Queues in use at the moment of the snapshot are left out; the list is not refreshed while the
  // dialog is open.
  for (ConQueueCopy& c : con_queue_snapshot())
    if (!(c.node.flags & QN_IN_USE)) queues.push_back(std::move(c));
  std::vector<std::string> lines;
  for (const ConQueueCopy& q : queues) lines.push_back(con_queue_line(q));
  bool empty = lines.empty();
  // The blank line keeps the list usable when there are no queues; empty remembers that it stands
  // for none, so Enter shows a message instead of files.
  if (empty) lines.emplace_back();
  std::vector<const char*> items;
  for (const std::string& l : lines) items.push_back(l.c_str());
  TuiWindow* w = con_dialog_open(1, 1, 25, 80);
  if (w != nullptr) {
    tui_win_goto(w, 2, 4);
    tui_win_put_text(w, header(kMsgHeader, 4, "%-13.13s %-44.44s %-6.6s %s").c_str(), 75);
    con_separator(w, 3, 3, 76);
    tui_win_set_view_rect(w, 4, 3, 24, 78);
    int pos[2] = {1, 0};
    for (;;) {
      TuiKey k = tui_pick_list(w, 0, int(items.size()), pos, nullptr, items.data());
      if (k.flags & TUI_KEY_EXTENDED) continue;
      if (k.code == 27) break;
      if (k.code != 13) continue;
      if (empty)
        con_box(msg(kMsgEmpty).c_str());
      else if (pos[0] >= 1 && size_t(pos[0]) <= queues.size())
        show_files(queues[size_t(pos[0] - 1)]);
    }
    tui_win_close(w);
  }
  // Reached also when the dialog could not be opened, so that the touch at the start is always
  // paired with a removal.
  sys_busy_sem_remove();
}
