/*
 * Places binkp calls for the poll and send tasks and runs the listener that gives accepted
 * connections threads of their own. A call picks the link from the node, checks its hours, opens a
 * window, connects and runs the session through g_bink_call_session, and a queue that gets no
 * connection is finished as failed. The listener loads its settings, binds the port and then loops
 * over accepting, keys, repainting and the midnight trim until a stop or reload is asked for.
 * Listener and answering threads share the active count and the slot table, and every started
 * answering thread gives both back before it ends.
 */
#include "sessions/bink.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/addr.h"
#include "core/cfg_general.h"
#include "core/con.h"
#include "core/fio.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/net.h"
#include "core/os_time.h"
#include "core/rec.h"
#include "core/sock.h"
#include "core/sys_state.h"
#include "fido/inb.h"
#include "fido/mif_sem.h"
#include "fido/q_sess.h"
#include "fido/q_store.h"
#include "sessions/bink_sess.h"
#include "sessions/ftpc_hours.h"

namespace {

// Main-table messages.
constexpr uint32_t MSG_BINK_CALLING = 34;
constexpr uint32_t MSG_BINK_UNREACHABLE = 35;
constexpr uint32_t MSG_BINK_HOURS_CLOSED = 36;
constexpr uint32_t MSG_BINK_POLL_TITLE = 37;
constexpr uint32_t MSG_BINK_LISTENING = 483;
constexpr uint32_t MSG_BINK_STOPPED = 578;
constexpr uint32_t MSG_BINK_CALL_ABORTED = 628;

// Texts of section 2.
constexpr uint32_t BTXT_PEER = 0;
constexpr uint32_t BTXT_TITLE = 1;
constexpr uint32_t BTXT_LAST_PEER = 2;
constexpr uint32_t BTXT_LAST_TIME = 3;
constexpr uint32_t BTXT_SLOT = 4;
constexpr uint32_t BTXT_POPUP = 5;
constexpr uint32_t BTXT_POPUP_HEAD = 6;
constexpr uint32_t BTXT_STATUS = 7;
constexpr uint32_t BTXT_SESSION_END = 8;
constexpr uint32_t BTXT_PEER_NAME = 9;

// The prologue of the listener and the answering threads: with
// BINK_RUN_AS and a run-as account configured, the thread switches to it.
// The same step as the task runner's prologue, done here because the
// runner belongs to the program and this library is linked without it.
constexpr unsigned BINK_RUN_AS = 0x02;
// True means the thread may go on. The listener passes 0 and so keeps its identity, while
// answering threads pass BINK_RUN_AS and must not run a session on false. The copy has one byte
// more than the configured field, because a name that fills the field has no terminator of its
// own.
bool bink_thread_prologue(unsigned flags) {
  if (!(flags & BINK_RUN_AS) || g_cfg.run_as_user[0] == '\0') return true;
  char name[sizeof g_cfg.run_as_user + 1];
  std::memcpy(name, g_cfg.run_as_user, sizeof g_cfg.run_as_user);
  name[sizeof g_cfg.run_as_user] = '\0';
  return os_set_user(name) == OS_USER_OK;
}

// The first local midnight after t.
time_t next_midnight(time_t t) {
  // mktime normalizes the raised day: 31 January becomes day 32 and comes out as 1 February,
  // 00:00. The result is later than t in each path, which the listener needs, as a deadline not
  // after now would trim the history on each pass.
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return t + 86400;
  tm.tm_mday += 1;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // Lets mktime work out whether summer time holds at that midnight; the flag of t would put the
  // result an hour off when the clock changes in between.
  tm.tm_isdst = -1;
  time_t m = std::mktime(&tm);
  return m > t ? m : t + 86400;
}

// Size of the host field in a link. bink_link_hosts copies at most one byte less.
constexpr int HOST_TEXT_SIZE = 60;

// Fits bink_session to the answering signature: an answered call has no password, node or queue to
// pass, so those are null.
int answer_with_bink_session(void* window, int socket, const BinkServerConfig* settings, HistoryRecord* history) {
  return bink_session(window, socket, settings, nullptr, nullptr, nullptr, history);
}

int call_with_bink_session(void* window, int socket, const BinkLink* link, const char* password, NodeRecord* node,
                           QueueNode* queue, HistoryRecord* history) {
  return bink_session(window, socket, link, password, node, queue, history);
}

// Guards the entries of g_bink_slots. It is held for the table access alone, not while a window is
// drawn.
OsMutex g_bink_slot_lock = PTHREAD_MUTEX_INITIALIZER;
// Only the address of this byte matters: it serves as a slot value that differs from null and from
// any window.
char g_slot_taken_mark;

// A node without a lock is changed without one. The node itself must not be null, so bink_call
// needs one even when it has no queue.
void node_lock(NodeRecord* node) {
  if (node->lock != nullptr) os_mutex_lock(node->lock);
}
void node_unlock(NodeRecord* node) {
  if (node->lock != nullptr) os_mutex_unlock(node->lock);
}

// The flag byte is read, changed and written back under the lock, so that a change of another bit
// by a thread holding the same lock is not lost.
void node_clear_selected(NodeRecord* node) {
  node_lock(node);
  node->flags = uint8_t(node->flags & ~NODE_SELECTED_SEND);
  node_unlock(node);
}

// A missing text becomes an empty string; building a std::string from null would be undefined.
std::string bink_text(uint32_t n) {
  const char* t = lang_text(g_bink_texts, g_bink_text_count, n);
  return t != nullptr ? t : "";
}

template <typename... Args>
std::string bink_format(uint32_t n, Args... args) {
  return lang_format(BINK_LANG_SECTION, g_bink_texts, g_bink_text_count, n, args...);
}

void set_status_line(const std::string& text) {
  // The text goes through "%s", so a percent sign in it is not taken as a format, and it is cut to
  // the line's size.
  std::snprintf(g_status_lines[STATUS_BINKP], STATUS_LINE_SIZE, "%s", text.c_str());
}

// The window of a task slot: the kept one, or a new one when the console is
// on and the slot has none yet.
void* task_window(void** slot, uint8_t slot_no) {
  // A window opened here stays in *slot and is used again by the task's next call. The result is
  // null when the task keeps no slot or the console is off and none was open; the calls then run
  // without drawing.
  if (slot == nullptr) return nullptr;
  if (*slot == nullptr && g_console_on.load()) bink_window(slot, slot_no);
  return *slot;
}

void show_call_title(void* window, const NodeRecord* node, const char* hosts) {
  if (window == nullptr) return;
  char addr[24] = "";
  if (node->aka_count > 0 && node->akas != nullptr) addr_format(addr, node->akas[0]);
  std::string t = msg(MSG_BINK_POLL_TITLE, static_cast<const char*>(addr), hosts);
  // Drawn from column 3, 75 characters end at column 77, inside the 80 column window.
  if (t.size() > 75) t.resize(75);
  bink_ui_text(window, 2, 3, t.c_str());
}

}  // namespace

std::atomic<int> g_bink_srv_running{0};
std::atomic<int> g_bink_srv_reload{0};
// Raised by the listener before it starts an answering thread and lowered by that thread as its
// last act, so it also covers threads that are still starting or cleaning up.
std::atomic<int> g_bink_srv_active{0};
BinkServerConfig* g_bink_srv_cfg = nullptr;
std::atomic<uint16_t> g_bink_srv_port{0};
char* g_bink_texts_blob = nullptr;
char** g_bink_texts = nullptr;
uint32_t g_bink_text_count = 0;

void* const BINK_SLOT_TAKEN = &g_slot_taken_mark;
void* g_bink_slots[BINK_SLOT_COUNT] = {};
std::atomic<int> g_bink_slots_changed{0};

BinkClock g_bink_clock = [] { return time(nullptr); };
// Both pointers start at thin wrappers around bink_session, which has a different signature for
// answering and for calling.
BinkAnswerFn g_bink_answer_session = answer_with_bink_session;
BinkCallFn g_bink_call_session = call_with_bink_session;

// ---------------------------------------------------------------- slots

int bink_slot_take() {
  // Finding a free slot and marking it happen under one lock, otherwise two callers could be given
  // the same number.
  os_mutex_lock(&g_bink_slot_lock);
  int found = BINK_NO_SLOT;
  for (int i = 0; i < BINK_SLOT_COUNT; ++i) {
    if (g_bink_slots[i] == nullptr) {
      g_bink_slots[i] = BINK_SLOT_TAKEN;
      found = i;
      break;
    }
  }
  os_mutex_unlock(&g_bink_slot_lock);
  return found;
}

void bink_slot_set(int slot, void* window) {
  if (slot < 0 || slot >= BINK_SLOT_COUNT) return;
  os_mutex_lock(&g_bink_slot_lock);
  // A free slot is left free, so a late call cannot bring it back into use. A null window is
  // stored as BINK_SLOT_TAKEN, because null would hand the slot to the next caller while its
  // session still runs.
  if (g_bink_slots[slot] != nullptr) g_bink_slots[slot] = window != nullptr ? window : BINK_SLOT_TAKEN;
  os_mutex_unlock(&g_bink_slot_lock);
}

void bink_slot_free(int slot) {
  if (slot < 0 || slot >= BINK_SLOT_COUNT) return;
  os_mutex_lock(&g_bink_slot_lock);
  g_bink_slots[slot] = nullptr;
  os_mutex_unlock(&g_bink_slot_lock);
  // Set after the slot is cleared. repaint_free_slots takes the mark before it reads the slots, so
  // a slot freed in the middle of a repaint is drawn on the next pass at the latest.
  g_bink_slots_changed = 1;
}

// ---------------------------------------------------------------- calls

void bink_link_hosts(const BinkLink& link, char out[61]) {
  // The field may be full without a terminator, so the length is bounded at 59 and the terminator
  // is added here. A text of 60 bytes loses its last one.
  size_t n = strnlen(link.host, HOST_TEXT_SIZE - 1);
  std::memcpy(out, link.host, n);
  out[n] = '\0';
}

int bink_connect(int* fd, void* window, const BinkLink& link, uint16_t default_port) {
  char hosts[61];
  bink_link_hosts(link, hosts);
  return net_connect_list(fd, window, hosts, default_port);
}

const char* bink_call_password(const NodeRecord* node) {
  // A node without a secrets record and one with an empty password are treated alike: both present
  // "-".
  if (node == nullptr || node->secrets == nullptr) return "-";
  const char* pw = node->secrets->session_password;
  return pw != nullptr && pw[0] != '\0' ? pw : "-";
}

int bink_call(void* window, BinkLink* link, const char* password, NodeRecord* node, QueueNode* queue) {
  // Each way out of this method settles the queue: after a connection it is handed to the session,
  // and on offline, abort or no answer it is finished here as failed. A new return path has to do
  // the same.
  if (!g_link_up.load()) {
    net_go_online(g_cfg.connect_timeout_extra + 60, g_cfg.io_timeout_extra + 60, g_cfg.dial_on_demand ? 1 : 0,
                  net_dial_hook);
    // Whether going online worked is read from the link flag, not from the call's own result.
    if (!g_link_up.load()) {
      // The selected queue must not stay taken for the rest of the cycle.
      if (queue != nullptr) q_finish(queue, QS_RESULT_ALL_FAILED);
      return BINK_CALL_OFFLINE;
    }
  }
  char hosts[61];
  bink_link_hosts(*link, hosts);
  log_msg(LOG_SCREEN | LOG_TRACE | LOG_DETAIL, MSG_BINK_CALLING, static_cast<const char*>(hosts));
  node_lock(node);
  // Marked before the connect, so it holds for calls that fail as well as for those that get
  // through. The lock keeps the other state bits intact.
  node->state = uint8_t(node->state | NODE_QUEUE_DONE);
  node_unlock(node);
  if (window != nullptr) bink_ui_text(window, 5, 3, msg(MSG_BINK_CALLING, static_cast<const char*>(hosts)).c_str());

  int fd = -1;
  int r = net_connect_list(&fd, window, hosts, BINK_DEFAULT_PORT);
  if (r == NET_WAIT_OK) {
    HistoryRecord h;
    // The record is made before the session, which fills it in. It is written only when its zone
    // is set, so a call that leaves the zone at 0 adds no history line. The session's own result
    // is not used: connecting alone makes this BINK_CALL_DONE.
    stats_history_make(&h, g_cfg.task_number, node);
    g_bink_call_session(window, fd, link, password, node, queue, &h);
    if (h.zone != 0) stats_history_append(g_cfg.history_out_file, &h);
    return BINK_CALL_DONE;
  }
  sock_close(&fd);
  // An abort by the operator fails the queue but leaves the node selected for sending, unlike the
  // unreachable case below.
  if (r == 1) {
    log_msg(LOG_DETAIL, MSG_BINK_CALL_ABORTED, static_cast<const char*>(hosts));
    if (queue != nullptr) q_finish(queue, QS_RESULT_ALL_FAILED);
    return BINK_CALL_ABORTED;
  }
  // 2: nothing could be started; 3: started, but no host answered.
  log_msg(LOG_ERROR, MSG_BINK_UNREACHABLE, static_cast<const char*>(hosts));
  // The selection is dropped only for a call with a queue; a failed poll leaves it as it was.
  if (queue != nullptr) {
    node_clear_selected(node);
    q_finish(queue, QS_RESULT_ALL_FAILED);
  }
  return BINK_CALL_UNREACHABLE;
}

void bink_poll_node(uintptr_t node_index, void** window_slot, uint8_t window_no) {
  // An index beyond the table gives a null node, and the poll ends without a message. The link
  // kind is checked before the cast, because fetch_link does not say itself which type it points
  // to.
  NodeRecord* node = g_cfg.nodes != nullptr && node_index < g_cfg.node_count ? &g_cfg.nodes[node_index] : nullptr;
  auto* link = node != nullptr && cfg_node_fetch_kind(*node) == LINK_BINKP ? static_cast<BinkLink*>(node->fetch_link)
                                                                          : nullptr;
  if (link == nullptr) return;
  char hosts[61];
  bink_link_hosts(*link, hosts);
  // The hours are checked before the window is opened, so a closed node costs a log line only.
  if (!ftpc_hours_open(link->hours)) {
    log_msg(LOG_SESSION, MSG_BINK_HOURS_CLOSED, static_cast<const char*>(hosts));
    return;
  }
  void* window = task_window(window_slot, window_no);
  show_call_title(window, node, hosts);
  bink_call(window, link, bink_call_password(node), node, nullptr);
}

void bink_send_queue(QueueNode* own, void** window_slot, uint8_t window_no) {
  NodeRecord* node = own != nullptr ? own->node : nullptr;
  auto* link = node != nullptr && cfg_node_send_kind(*node) == LINK_BINKP ? static_cast<BinkLink*>(node->send_link)
                                                                         : nullptr;
  // The first address is needed below to select a queue, so a node without addresses is not
  // called.
  if (link == nullptr || node->aka_count == 0 || node->akas == nullptr) return;
  char hosts[61];
  bink_link_hosts(*link, hosts);
  if (!ftpc_hours_open(link->hours)) {
    log_msg(LOG_SESSION, MSG_BINK_HOURS_CLOSED, static_cast<const char*>(hosts));
    // Closed hours drop the selection too. The poll above has no such step, as it works without a
    // queue.
    node_clear_selected(node);
    return;
  }
  void* window = task_window(window_slot, window_no);
  show_call_title(window, node, hosts);
  // The cursor starts at the task's own queue and may come back pointing to another one for the
  // same address. From here on the cursor is what gets called and finished, not own.
  QueueNode* cursor = own;
  FtnAddr first = node->akas[0];
  if (q_select_next(QSEL_ADDR | QSEL_AT_CURSOR, &cursor, &first) != 1 || cursor == nullptr) return;
  // The flag is read from the task's own queue, not from the selected one. Without QN_NODE_TABLE
  // the call presents "-" even if the node has a password.
  const char* pw = (own->flags & QN_NODE_TABLE) ? bink_call_password(node) : "-";
  bink_call(window, link, pw, node, cursor);
}

// The calling session's window: rows 2-18, hot key '1' + slot, group 1,
// separators at rows 3, 7 and 11, the scroll area on rows 12-16.
void* bink_window(void** slot, int slot_no) {
  void* w = bink_ui_open(BINK_UI_CALL, slot_no);
  if (slot != nullptr) *slot = w;
  return w;
}

// ---------------------------------------------------------------- listener

bool bink_read_server_config(const char* dir, BinkServerConfig* out) {
  std::string path = std::string(dir) + "/server.kov";
  FileHandle* f = fio_open(path.c_str(), "rbCs");
  if (f == nullptr) return false;
  uint8_t raw[BINK_SERVER_CONFIG_SIZE];
  // All or nothing: a failed seek or a short read returns false before out is touched, so a
  // truncated file cannot leave half-read settings.
  bool ok = fio_seek(f, BINK_SERVER_CONFIG_OFFSET, SEEK_SET) == 0 && fio_read(raw, 1, sizeof raw, f) == sizeof raw;
  fio_close(f);
  if (!ok) return false;
  rec_decode(g_bink_server_config_table, raw, out);
  // A text that fills its field is cut by one character, so that later uses as a C string stop
  // inside the record.
  out->domain[sizeof out->domain - 1] = '\0';
  out->history_file[sizeof out->history_file - 1] = '\0';
  return true;
}

namespace {

// Takes a partly built argument, since deleting a null member does nothing. It frees the integer
// that holds the socket but does not close the socket, so callers close or hand it over first.
void free_conn_arg(ServerConnArg* a) {
  if (a == nullptr) return;
  delete a->socket;
  delete a->peer;
  delete a->slot;
  delete a->settings;
  delete a;
}

void peer_bytes(const sockaddr_in& peer, int b[4]) {
  const auto* p = reinterpret_cast<const uint8_t*>(&peer.sin_addr.s_addr);
  for (int i = 0; i < 4; ++i) b[i] = p[i];
}

// One accepted connection: hands it to a new answering thread. When the
// thread cannot be started, the count, the slot and the connection are
// undone.
void start_answer(int fd, const sockaddr_in& peer, const BinkServerConfig& cfg, void* listener_window) {
  auto* a = new (std::nothrow) ServerConnArg{};
  if (a != nullptr) {
    a->socket = new (std::nothrow) int(fd);
    a->peer = new (std::nothrow) sockaddr_in(peer);
    a->settings = new (std::nothrow) BinkServerConfig(cfg);
  }
  // The slot is left out of this check, because a null slot is a valid state: the session then
  // runs without a window.
  if (a == nullptr || a->socket == nullptr || a->peer == nullptr || a->settings == nullptr) {
    free_conn_arg(a);
    sock_close(&fd);
    return;
  }
  int slot = BINK_NO_SLOT;
  if (g_console_on.load() && listener_window != nullptr) {
    int b[4];
    peer_bytes(peer, b);
    char when[32] = "";
    time_t now = time(nullptr);
    std::tm tm{};
    if (localtime_r(&now, &tm) != nullptr) std::strftime(when, sizeof when, "%T %D", &tm);
    std::string t3 = bink_text(BTXT_LAST_TIME);
    bink_ui_text(listener_window, 5, 3, (t3 + when).c_str());
    char ip[80];
    std::snprintf(ip, sizeof ip, "%i.%i.%i.%i        ", b[0], b[1], b[2], b[3]);
    std::string t2 = bink_text(BTXT_LAST_PEER) + ip;
    // Padded to 68 columns so that a shorter line wipes out what a longer one left behind.
    if (t2.size() < 68) t2.resize(68, ' ');
    bink_ui_text(listener_window, 4, 3, t2.c_str());
    // With all nine slots in use the caller is still answered, just without a row or a window.
    slot = bink_slot_take();
    if (slot != BINK_NO_SLOT) {
      // Behind "text 4 + slot number"; the repaint of free slots blanks
      // the same columns.
      char row[24];
      std::snprintf(row, sizeof row, "%i.%i.%i.%i", b[0], b[1], b[2], b[3]);
      // Slots 0 to 8 are shown on rows 7 to 15, the rows open_listener_window labels 1 to 9.
      bink_ui_text(listener_window, slot + 7, 14, row);
      a->slot = new (std::nothrow) int(slot);
      // The thread learns its slot only through this pointer. Without it nobody would give the
      // slot back, so it is freed at once.
      if (a->slot == nullptr) {
        bink_slot_free(slot);
        slot = BINK_NO_SLOT;
      }
    }
  }
  // Counted before the start: a short session could otherwise lower the count before it was
  // raised, and the listener's limit would work with a wrong number.
  g_bink_srv_active.fetch_add(1);
  if (!os_thread_start(bink_answer_thread, BINK_THREAD_STACK, a)) {
    g_bink_srv_active.fetch_sub(1);
    if (slot != BINK_NO_SLOT) bink_slot_free(slot);
    // The thread never ran, so the connection still belongs to this side and is closed before its
    // holder is freed.
    sock_close(a->socket);
    free_conn_arg(a);
  }
}

// The history file as stats_history_append names it (drive map applied).
void trim_history(const char* configured, uint16_t keep) {
  // Works on a copy because the path translation rewrites its buffer; the configured name must
  // stay as it is for the next use. An empty name or a failed translation trims nothing.
  char p[sizeof(BinkServerConfig::history_file)];
  std::snprintf(p, sizeof p, "%s", configured);
  if (p[0] == '\0' || !cfg_translate_path(p, sizeof p)) return;
  log_trim_lines(p, keep);
}

void open_listener_window(void** window) {
  // Does nothing when a window is already open or the console is off. The window is opened once,
  // before the settings are read, so a reload keeps it.
  if (!g_console_on.load() || *window != nullptr) return;
  *window = bink_ui_open(BINK_UI_LISTENER, BINK_NO_SLOT);
  if (*window == nullptr) return;
  bink_ui_text(*window, 2, 3, bink_text(BTXT_TITLE).c_str());
  bink_ui_text(*window, 4, 3, bink_text(BTXT_LAST_PEER).c_str());
  bink_ui_text(*window, 5, 3, bink_text(BTXT_LAST_TIME).c_str());
  for (int i = 0; i < BINK_SLOT_COUNT; ++i) {
    char row[96];
    std::snprintf(row, sizeof row, "%s%i", bink_text(BTXT_SLOT).c_str(), i + 1);
    bink_ui_text(*window, i + 7, 3, row);
  }
  // Text 6 replaces the start of text 5 (its heading).
  std::string popup = bink_text(BTXT_POPUP);
  std::string head = bink_text(BTXT_POPUP_HEAD);
  // The heading overwrites as many characters as it has: "AB" on "wxyz" gives "AByz". The length
  // is capped, so a heading longer than the text replaces all of it.
  popup.replace(0, std::min(head.size(), popup.size()), head);
  bink_ui_popup(popup.c_str());
}

// The console's history viewer on the listener's history file, showing
// the sessions the listener wrote; the thread frees its argument.
struct HistoryViewArg {
  // A copy of the name, since the viewer may still be open after the listener has freed its
  // settings.
  std::string path;
  int filter;
};

void* history_viewer_thread(void* p) {
  auto* a = static_cast<HistoryViewArg*>(p);
  con_history_view(a->path.c_str(), a->filter);
  delete a;
  return nullptr;
}

void handle_listener_key(void* window) {
  if (window == nullptr) return;
  int key = bink_ui_key(window);
  if (key == '-') {
    g_exit_requested = 1;
  } else if (key == 'C' && g_bink_srv_cfg != nullptr) {
    // The viewer runs beside the listener, which must keep accepting.
    auto* a = new (std::nothrow) HistoryViewArg{g_bink_srv_cfg->history_file, g_bink_srv_cfg->history_byte};
    // The started thread owns the argument; it is deleted here only when no thread was started to
    // do so.
    if (a != nullptr && !os_thread_start(history_viewer_thread, 0x4000, a)) delete a;
  }
}

void repaint_free_slots(void* window) {
  // Taking the mark also clears it, so a quiet pass costs one exchange. It is cleared even without
  // a window, where there is nothing to draw.
  if (g_bink_slots_changed.exchange(0) == 0 || window == nullptr) return;
  std::string blanks(64, ' ');
  for (int i = 0; i < BINK_SLOT_COUNT; ++i) {
    os_mutex_lock(&g_bink_slot_lock);
    bool free_slot = g_bink_slots[i] == nullptr;
    os_mutex_unlock(&g_bink_slot_lock);
    // Only free rows are blanked, from column 14, which keeps the label in front of them and the
    // addresses of running sessions.
    if (free_slot) bink_ui_text(window, i + 7, 14, blanks.c_str());
  }
}

}  // namespace

void* bink_listener_thread(void* unused) {
  (void)unused;
  bink_thread_prologue(0);
  // A second start is a reload request for the running instance.
  if (g_bink_srv_running.exchange(1) != 0) {
    g_bink_srv_reload = 1;
    sys_server_thread_done();
    return nullptr;
  }
  // A previous listener left this at 1, which would end the accept loop before its first pass.
  g_bink_srv_stopped = 0;
  if (g_bink_texts == nullptr) lang_load_section(BINK_LANG_SECTION, &g_bink_texts_blob, &g_bink_texts, &g_bink_text_count);

  void* window = nullptr;
  auto* cfg = new (std::nothrow) BinkServerConfig{};
  int listen_fd = -1;
  uint16_t bound_port = 0;
  FloodState flood{};
  time_t deadline = 0;
  bool have_settings = false;
  if (cfg != nullptr) {
    g_bink_srv_cfg = cfg;
    open_listener_window(&window);

    for (;;) {
      // (Re)load: a file that cannot be read keeps the previous settings;
      // without any the listener cannot know its port and ends.
      g_bink_srv_reload = 0;
      // Read into a fresh record and copied over only when complete, so a failed reload goes on
      // with the old settings and the old port.
      BinkServerConfig fresh{};
      if (bink_read_server_config(g_cfg_dir.c_str(), &fresh)) {
        *cfg = fresh;
        have_settings = true;
      }
      if (!have_settings) break;
      deadline = next_midnight(g_bink_clock());

      // The socket is replaced only when the port has changed. Otherwise it stays open over the
      // reload and callers waiting in its backlog are kept.
      if (listen_fd >= 0 && cfg->port != bound_port) {
        sock_close(&listen_fd);
        g_bink_srv_port = 0;
      }
      if (listen_fd < 0) {
        listen_fd = sock_listen(cfg->port);
        set_status_line(msg(MSG_BINK_LISTENING));
        if (listen_fd < 0) break;
        bound_port = cfg->port;
        g_bink_srv_port = bound_port;
        // The flood history starts again with each new socket, but not on a reload that keeps the
        // port.
        flood = FloodState{};
      }

      bool reload = false;
      while (g_stop_requested.load() == 0 && g_bink_srv_stopped.load() == 0) {
        if (g_bink_srv_reload.load() != 0) {
          reload = true;
          break;
        }
        set_status_line(bink_format(BTXT_STATUS, g_bink_srv_active.load()));
        // Takes waiting callers one after another until accept has none left or the limit is
        // reached. Callers refused by the flood check are closed without being counted.
        while (g_bink_srv_active.load() < BINK_MAX_ANSWERING) {
          sockaddr_in peer{};
          int fd = sock_accept(listen_fd, &peer, nullptr);
          if (fd < 0) break;
          if (net_flood_check(&flood, &peer) != 0) {
            sock_close(&fd);
            continue;
          }
          start_answer(fd, peer, *cfg, window);
        }
        os_sleep_ms(BINK_LISTEN_SLEEP_MS, 0);
        handle_listener_key(window);
        repaint_free_slots(window);
        time_t now = g_bink_clock();
        // Moving the deadline on makes the trim run once per midnight. A reload also sets it anew
        // from the current time.
        if (now >= deadline) {
          trim_history(cfg->history_file, cfg->history_keep);
          deadline = next_midnight(now);
        }
      }
      // A reload goes round to read the settings again; a stop or exit request leaves the loop and
      // falls through to the cleanup.
      if (!reload) break;
    }
  }

  sock_close(&listen_fd);
  g_bink_srv_port = 0;
  set_status_line(msg(MSG_BINK_STOPPED));
  con_win_close(window);
  // The shared pointer is cleared before the record is deleted, so it does not point to freed
  // memory.
  g_bink_srv_cfg = nullptr;
  delete cfg;
  // The texts stay loaded: answering sessions that outlive the listener
  // still use them.
  g_bink_srv_running = 0;
  g_bink_srv_stopped = 1;
  sys_server_thread_done();
  return nullptr;
}

void* bink_answer_thread(void* p) {
  auto* a = static_cast<ServerConnArg*>(p);
  // The number is copied out first, as it is needed for the cleanup at the end, whatever happens
  // in between.
  int slot = a->slot != nullptr ? *a->slot : BINK_NO_SLOT;
  void* window = nullptr;
  if (bink_thread_prologue(BINK_RUN_AS)) {
    // The console may have been switched off since the connection was accepted. The slot then
    // stays taken without a window and is still freed at the end.
    if (slot != BINK_NO_SLOT && g_console_on.load()) {
      window = bink_ui_open(BINK_UI_ANSWER, slot);
      bink_slot_set(slot, window);
    }
    int b[4];
    peer_bytes(*a->peer, b);
    bool named = false;
    if (a->settings->flags & BSRV_RESOLVE_NAMES) {
      uint32_t ip = a->peer->sin_addr.s_addr;
      // Only the first name is used, but both the name and the list are released here. When the
      // lookup yields no name, the plain address is logged below instead.
      if (char** names = sock_reverse_lookup(&ip)) {
        if (names[0] != nullptr) {
          log_write(LOG_DETAIL, "%s",
                    bink_format(BTXT_PEER_NAME, static_cast<const char*>(names[0]), b[0], b[1], b[2], b[3]).c_str());
          named = true;
        }
        std::free(names[0]);
        std::free(names);
      }
    }
    if (!named) log_write(LOG_DETAIL, "%s", bink_format(BTXT_PEER, b[0], b[1], b[2], b[3]).c_str());

    mif_session_enter();
    HistoryRecord h;
    stats_history_make(&h, a->settings->history_byte, nullptr);
    int fd = *a->socket;
    *a->socket = -1;  // the session closes it
    g_bink_answer_session(window, fd, a->settings, &h);
    // Written after each answered session, whatever it returned; calls write theirs only when the
    // zone is set.
    stats_history_append(a->settings->history_file, &h);
    mif_session_leave();
    log_write(LOG_DETAIL, "%s", bink_text(BTXT_SESSION_END).c_str());
    inb_after_session(0);
  } else {
    // The identity switch failed: no session as root.
    sock_close(a->socket);
  }
  // The window is closed before its slot is freed, so the next session with this number and hot
  // key does not open while the old window is still there.
  con_win_close(window);
  if (slot != BINK_NO_SLOT) bink_slot_free(slot);
  free_conn_arg(a);
  // Last: the listener, and through it the program's end, waits for this.
  g_bink_srv_active.fetch_sub(1);
  return nullptr;
}

// ---------------------------------------------------------------- console

void* bink_ui_open(BinkUiWindow kind, int slot) {
  // Rows 2-18 of the screen; separator lines and the scroll area by kind.
  static const ConWindowLayout kLayouts[] = {
      {2, 1, 18, 80, 0, 1, {3, 7, 11}, 12, 16},           // calling session, group 1
      {2, 1, 18, 80, CON_KEY_F3, 2, {3, 6, 0}, 0, 0},      // the listener
      {2, 1, 18, 80, 0, 2, {5, 9, 13}, 14, 16},           // answering session
  };
  // A copy, because the table is shared by the threads that open windows and the hot key differs
  // per session.
  ConWindowLayout layout = kLayouts[kind];
  // The sessions are raised with '1' + their slot.
  if (kind != BINK_UI_LISTENER) layout.hot_key = '1' + (slot >= 0 && slot < 9 ? slot : 0);
  return con_win_open(layout);
}

void bink_ui_text(void* window, int row, int col, const char* text) { con_win_text(window, row, col, text); }

int bink_ui_key(void* window) { return con_win_key(window); }

void bink_ui_popup(const char* text) { con_popup(text, 2); }
