/*
 * Runs a node's FTP send and fetch jobs: it brings the Internet link up, logs in on the slot's
 * connection, writes a small script to a temporary directory, runs it and appends a history
 * record. Both tasks share this path through link_up, begin_session and run_session; they differ
 * in where the node comes from, in the script text and in what happens to the queue afterwards.
 * The connection outlives the task, because it stays in the slot until ftpc_task_cleanup frees it.
 */
#include "sessions/ftpc_task.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/addr.h"
#include "core/cfg_general.h"
#include "core/con.h"
#include "core/fio.h"
#include "core/log.h"
#include "core/net.h"
#include "core/stats.h"
#include "core/task.h"
#include "fido/inb.h"
#include "fido/mif_sem.h"
#include "fido/q_sess.h"
#include "fido/q_store.h"
#include "sessions/fscr.h"
#include "sessions/ftpc.h"
#include "sessions/ftpc_hours.h"

namespace {

constexpr uint32_t M_CONNECTING = 201;
constexpr uint32_t M_HOURS_CLOSED = 202;
constexpr uint32_t M_SEND_TITLE = 203;
constexpr uint32_t M_LOGIN_FAILED = 204;
constexpr uint32_t M_QUEUE_STAYS = 205;
constexpr uint32_t M_FETCH_TITLE = 206;

// A text field of the link as one line: NUL-terminated within its width,
// and cut at a line break so that it can never add a script line.
std::string field(const char* f, size_t width) {
  // strnlen keeps the read inside the field even when the text fills it with no NUL. "ab\r\ncd"
  // comes back as "ab".
  std::string s(f, strnlen(f, width));
  size_t cut = s.find_first_of("\r\n");
  return cut == std::string::npos ? s : s.substr(0, cut);
}

// The flag byte is read, changed and written back under the node's lock, so an update made under
// the same lock is not lost. A node without a lock is changed directly.
void clear_selected(NodeRecord* node) {
  if (node->lock != nullptr) os_mutex_lock(node->lock);
  node->flags = uint8_t(node->flags & ~NODE_SELECTED_SEND);
  if (node->lock != nullptr) os_mutex_unlock(node->lock);
}

std::string first_address(const NodeRecord* node) {
  char a[40] = "";
  if (node->aka_count > 0 && node->akas != nullptr) addr_format(a, node->akas[0]);
  return a;
}

// The link as the task works on it: its bytes and its own copy of the
// script lines, so a configuration reload cannot pull them away.
struct LinkCopy {
  // link.script_lines points into lines, so link may be used only while this object lives.
  FtpLink link{};
  std::vector<FtpScriptLine> lines;
  explicit LinkCopy(const FtpLink* l) {
    if (l == nullptr) return;
    link = *l;
    // Script lines are copied only for a link with its own script; otherwise the copy ends up with
    // a null pointer and a count of 0.
    if ((l->options & FTPL_OWN_SCRIPT) && l->script_lines != nullptr)
      lines.assign(l->script_lines, l->script_lines + l->script_count);
    link.script_lines = lines.empty() ? nullptr : lines.data();
    link.script_count = uint8_t(lines.size());
  }
};

// The first task in a slot creates the connection and stores it through arg->session; later ones
// find it there, which lets ftpc_connect reuse a login.
FtpConn* slot_conn(TaskArg* arg) {
  if (arg->session == nullptr) return nullptr;
  auto* c = static_cast<FtpConn*>(*arg->session);
  if (c == nullptr) {
    c = ftpc_conn_new();
    *arg->session = c;
  }
  return c;
}

// Opens a window only when the slot has none yet and the console is on. The result can be null,
// and the session then runs without a window.
void* task_window(TaskArg* arg, const std::string& title) {
  if (arg->window == nullptr) return nullptr;
  if (*arg->window == nullptr && g_console_on.load())
    *arg->window = ftpc_task_window_seam(arg->window_no != nullptr ? *arg->window_no : 0, title.c_str());
  return *arg->window;
}

// Brings the Internet link up when it is down: false when it stays down.
bool link_up() {
  if (g_link_up.load()) return true;
  // The outcome is taken from g_link_up after the call, not from what net_go_online returns.
  net_go_online(g_cfg.connect_timeout_extra + 60, g_cfg.io_timeout_extra + 60, g_cfg.dial_on_demand ? 1 : 0,
                net_dial_hook);
  return g_link_up.load() != 0;
}

// The script context of a task on the slot's connection, logged in with
// the link's login (an empty host: not connected). False when the login
// failed (message 204 logged).
bool begin_session(TaskArg* arg, NodeRecord* node, const FtpLink& link, uint32_t title, bool log_empty_host,
                   FscrContext* ctx) {
  std::string host = field(link.host, sizeof link.host);
  FtpConn* conn = slot_conn(arg);
  // Without a session slot there is no connection to work on, so this fails before anything is
  // logged.
  if (conn == nullptr) return false;
  ctx->inbound_dir = inb_inbound_dir(node);
  ctx->flags = FSCR_TASK_SCRIPT;
  ctx->conn = conn;
  ctx->window = task_window(arg, msg(title, (host + " (" + first_address(node) + ")").c_str()));
  // Set before ftpc_connect, so that the connection has this task's window from the login on.
  conn->window = ctx->window;
  if (!host.empty() || log_empty_host) log_msg(LOG_TRACE | LOG_SCREEN, M_CONNECTING, host.c_str());
  std::string user = field(link.user, sizeof link.user);
  std::string pass = field(link.password, sizeof link.password);
  // An empty host also returns 0 here, so its script still runs, with no server connected.
  if (ftpc_connect(conn, host.c_str(), user.c_str(), pass.c_str()) == 0) return true;
  log_msg(LOG_SESSION, M_LOGIN_FAILED, host.c_str());
  return false;
}

// Writes the script, runs it and records the session. The result of the
// script, or a status of FSCR_STATUS_NO_FILE when no script could be made.
FscrResult run_session(FscrContext* ctx, const FtpLink& link, bool send, QueueNode* entry, NodeRecord* node,
                       const char* history_file) {
  // The record lives on this stack frame, so ctx->history must be null again before the function
  // returns.
  HistoryRecord h{};
  stats_history_make(&h, g_cfg.task_number, node);
  ctx->history = &h;
  FscrResult r;
  FtpcScriptFile script;
  if (ftpc_script_create(&script, g_cfg.temp_dir, ftpc_script_text(link, send, g_cfg.stale_file_hours))) {
    r = fscr_run_open(script.file, script.path.c_str(), ctx, entry, node);
  } else {
    // The path is filled in even when creation failed, so the message can name it.
    log_msg(LOG_ERROR, 170, script.path.c_str());
    r.status = FSCR_STATUS_NO_FILE;
  }
  // Appended on both branches: a session whose script could not be made is recorded too.
  stats_history_append(history_file, &h);
  ftpc_script_remove(&script);
  ctx->history = nullptr;
  return r;
}

}  // namespace

// ---------------------------------------------------------------- the script

std::string ftpc_script_text(const FtpLink& l, bool send, uint8_t stale_hours) {
  std::string s;
  auto add = [&](const std::string& line) { s += line + "\n"; };
  // A link's own script replaces the generated one entirely, lock file steps included. A null line
  // array gives an empty script.
  if (l.options & FTPL_OWN_SCRIPT) {
    for (unsigned i = 0; l.script_lines != nullptr && i < l.script_count; ++i)
      add(field(l.script_lines[i].text, sizeof l.script_lines[i].text));
    return s;
  }
  // With both lock options, no waiting, a nonzero stale_hours and a transfer directory T, a send
  // gives: cd L, check P, if exist P, quit, endif, create M, cd T, put, cd L, del M. The test of
  // the peer's lock has to come before our own lock is created.
  bool check = l.options & FTPL_CHECK_PEER_LOCK;
  bool own = l.options & FTPL_OWN_LOCK;
  std::string lock_dir = field(l.lock_dir, sizeof l.lock_dir);
  std::string peer = field(l.peer_lock_file, sizeof l.peer_lock_file);
  std::string mine = field(l.own_lock_file, sizeof l.own_lock_file);
  std::string transfer = field(l.transfer_dir, sizeof l.transfer_dir);
  if (check || own) add("cd " + lock_dir);
  if (check && stale_hours != 0) add("check " + peer);
  if (check) {
    add("if exist " + peer);
    add((l.options & FTPL_WAIT_PEER_LOCK) ? "wait " + peer : "quit");
    add("endif");
  }
  if (own) add("create " + mine);
  if (!transfer.empty()) add("cd " + transfer);
  add(send ? "put" : "get *");
  if (own) {
    // The transfer directory may have become the current one, so the script returns to the lock
    // directory before deleting the lock file there.
    add("cd " + lock_dir);
    add("del " + mine);
  }
  return s;
}

bool ftpc_script_create(FtpcScriptFile* s, const char* temp_dir, const std::string& text) {
  std::string base = temp_dir != nullptr && temp_dir[0] != '\0' ? temp_dir : "/tmp/";
  if (base.back() != '/') base += '/';
  std::string templ = base + "kovftp.XXXXXX";
  // mkdtemp writes the generated name over the X characters, so it needs a writable,
  // NUL-terminated buffer.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // A provisional path, kept for the error message if the directory cannot be made.
  s->path = templ + "/script";
  if (mkdtemp(buf.data()) == nullptr) return false;
  s->dir = buf.data();
  s->path = s->dir + "/script";
  s->file = fio_open(s->path.c_str(), "n+b");
  // Written in full, flushed and rewound, because the caller runs the script from this same open
  // file.
  bool ok = s->file != nullptr && fio_write(text.data(), 1, text.size(), s->file) == text.size() &&
            fio_flush(s->file) == 0 && fio_seek(s->file, 0, SEEK_SET) == 0;
  if (!ok) {
    ftpc_script_remove(s);
    return false;
  }
  return true;
}

// Can be called again after a failed create has already cleaned up: the handle is null and dir is
// empty by then. path is kept for logging.
void ftpc_script_remove(FtpcScriptFile* s) {
  if (s->file != nullptr) fio_close(s->file);
  s->file = nullptr;
  // The file goes first, since rmdir removes only an empty directory.
  if (!s->dir.empty()) {
    ::unlink(s->path.c_str());
    ::rmdir(s->dir.c_str());
  }
  s->dir.clear();
}

// ---------------------------------------------------------------- tasks

void ftpc_task_cleanup(void* conn) {
  ftpc_conn_free(static_cast<FtpConn*>(conn));
}

bool ftpc_register_tasks() {
  // Both directions keep an FtpConn in the slot, so they share one cleanup function.
  return task_register_kind(LINK_FTP, ftpc_fetch_task, ftpc_task_cleanup, ftpc_send_task, ftpc_task_cleanup);
}

void* ftpc_task_window_seam(int slot_no, const char* title) {
  (void)slot_no;
  (void)title;
  return nullptr;
}

void* ftpc_send_task(void* p) {
  auto* arg = static_cast<TaskArg*>(p);
  // For a send, the data word holds a QueueNode pointer; a missing word is treated as null.
  auto* own = reinterpret_cast<QueueNode*>(arg->data != nullptr ? *arg->data : 0);
  NodeRecord* node = own != nullptr ? own->node : nullptr;
  // The lock is tried last, so an earlier failure leaves nothing to release. Once it is held,
  // every exit must go through the unlock below: leave the block with break, not return.
  if (node == nullptr || cfg_node_send_kind(*node) != LINK_FTP || node->send_link == nullptr ||
      mif_node_lock(node) != 1) {
    task_body_end(arg);
    return nullptr;
  }
  do {
    // The identity switch may fail; the node is released all the same.
    if (!task_thread_prologue(TASK_PROLOGUE_RUN_AS)) break;
    LinkCopy copy(static_cast<const FtpLink*>(node->send_link));
    const FtpLink& link = copy.link;
    std::string host = field(link.host, sizeof link.host);
    if (!ftpc_hours_open(link.online_hours)) {
      log_msg(LOG_SESSION, M_HOURS_CLOSED, host.c_str());
      clear_selected(node);
      break;
    }
    if (!link_up()) break;
    FscrContext ctx;
    if (!begin_session(arg, node, link, M_SEND_TITLE, false, &ctx)) {
      log_msg(LOG_DETAIL, M_QUEUE_STAYS);
      clear_selected(node);
      break;
    }
    // A pseudo entry goes to the script as it is and is not finished afterwards. For a real one,
    // the queue is searched by the node's first address; if nothing is selected, the script still
    // runs with a null entry.
    bool pseudo = own->flags & QN_PSEUDO;
    QueueNode* entry = own;
    if (!pseudo) {
      if (node->aka_count == 0 || node->akas == nullptr) {
        entry = nullptr;
      } else {
        FtnAddr first = node->akas[0];
        if (q_select_next(QSEL_ADDR | QSEL_AT_CURSOR, &entry, &first) != 1) entry = nullptr;
      }
    }
    FscrResult r = run_session(&ctx, link, true, entry, node, g_cfg.history_out_file);
    if (!pseudo && entry != nullptr) {
      q_finish(entry, r.queue_result);
      QueueNode* c = entry;
      // Linked entries get the same result, up to and including the first without QN_EQUAL_NEXT:
      // if B has the flag and C does not, B and C are finished and the walk stops there.
      while (q_next_linked(&c)) {
        q_finish(c, r.queue_result);
        if (!(c->flags & QN_EQUAL_NEXT)) break;
      }
    }
  } while (false);
  mif_node_unlock(node);
  task_body_end(arg);
  return nullptr;
}

void* ftpc_fetch_task(void* p) {
  auto* arg = static_cast<TaskArg*>(p);
  // For a fetch, the data word is an index into g_cfg.nodes. A missing word becomes UINTPTR_MAX,
  // which fails the range check and gives a null node.
  uintptr_t index = arg->data != nullptr ? *arg->data : UINTPTR_MAX;
  NodeRecord* node = g_cfg.nodes != nullptr && index < g_cfg.node_count ? &g_cfg.nodes[index] : nullptr;
  do {
    if (node == nullptr || cfg_node_fetch_kind(*node) != LINK_FTP || node->fetch_link == nullptr) break;
    if (!task_thread_prologue(0)) break;
    if (!link_up()) break;
    LinkCopy copy(static_cast<const FtpLink*>(node->fetch_link));
    const FtpLink& link = copy.link;
    std::string host = field(link.host, sizeof link.host);
    if (!ftpc_hours_open(link.online_hours)) {
      log_msg(LOG_SESSION, M_HOURS_CLOSED, host.c_str());
      break;
    }
    FscrContext ctx;
    if (!begin_session(arg, node, link, M_FETCH_TITLE, true, &ctx)) {
      // No send task is to try the same unreachable server.
      if ((node->flags & NODE_SELECTED_SEND) && cfg_node_send_kind(*node) == LINK_FTP &&
          node->send_link != nullptr) {
        const auto* s = static_cast<const FtpLink*>(node->send_link);
        // The whole host field is compared, ignoring case, so the same host with a different port
        // suffix does not match and stays selected.
        if (strcasecmp(field(s->host, sizeof s->host).c_str(), host.c_str()) == 0) clear_selected(node);
      }
      break;
    }
    // A fetch has no queue entry to finish, so the script's result is not used.
    run_session(&ctx, link, false, nullptr, node, g_cfg.history_in_file);
  } while (false);
  task_body_end(arg);
  return nullptr;
}
