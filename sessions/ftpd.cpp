/*
 * Runs the FTP server with one listener thread and one thread for each accepted connection. The
 * listener loads the configuration, binds the port and accepts, and goes round its outer loop
 * again when a second start asks for a reload. A session sends its greeting, reads command lines
 * and passes them to the login handlers or, once logged in, to the command table. A login switches
 * the thread to a system account and takes a place in the shared online counts; ftpd_logout takes
 * back root and returns the place. Transfers run in a separate data thread, which has to end
 * before a session is freed.
 */
#include "sessions/ftpd.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/cfg_general.h"
#include "core/con.h"
#include "core/fio.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/os_time.h"
#include "core/sock.h"
#include "core/sys_state.h"
#include "core/task.h"
#include "core/wild.h"
#include "fido/inb.h"
#include "fido/mif_sem.h"
#include "fido/q_sess.h"
#include "fido/q_store.h"
#include "sessions/dlink.h"
#include "sessions/ftpd_cmd.h"
#include "sessions/ftpd_data.h"
#include "sessions/ftpd_log.h"
#include "sessions/ftpd_users.h"

// ---------------------------------------------------------------- state

std::atomic<int> g_ftpd_running{0};
// Non-zero makes the listener leave its accept loop and look at the configuration file again; it
// does not stop the server. It starts at 1 and is set back to 1 when the listener ends.
std::atomic<int> g_ftpd_stop_request{1};
std::atomic<int32_t> g_ftpd_stamp{0};
// Logged-in sessions by class, in the order known, email, unknown. ftpd_online_class gives the
// index, and the limits arrays below follow the same order.
int g_ftpd_online[3] = {0, 0, 0};
// Guards g_ftpd_online. Where a user's own lock is needed too, this one is taken first; the
// opposite order in new code could deadlock with a login or logout.
OsMutex g_ftpd_online_lock = PTHREAD_MUTEX_INITIALIZER;
// Counts session threads, logged in or not, so it can be higher than the sum of g_ftpd_online. The
// listener waits for it to reach 0 before it frees what the sessions use.
std::atomic<int> g_ftpd_sessions{0};
std::atomic<int32_t> g_ftpd_total_up_files{0}, g_ftpd_total_down_files{0}, g_ftpd_total_up_kb{0},
    g_ftpd_total_down_kb{0};
std::atomic<int> g_ftpd_window_changed{0};
// Saved once by the listener before it accepts anything. Sessions return to it for work the user's
// account may not do, and at logout.
OsIdentity g_ftpd_root_identity;
FtpdHooks g_ftpd_hooks = {nullptr, nullptr, nullptr};

// Both text tables belong to the listener: it loads them before the first session starts and frees
// them after the last one has gone.
char* g_ftpd_log_blob = nullptr;
char** g_ftpd_log_texts = nullptr;
uint32_t g_ftpd_log_count = 0;
char* g_ftpd_reply_blob = nullptr;
char** g_ftpd_reply_texts = nullptr;
uint32_t g_ftpd_reply_count = 0;

namespace {

// Guards the pointer g_cfg_now, not the object behind it, which is const once published.
std::mutex g_cfg_lock;
std::shared_ptr<const FtpdConfig> g_cfg_now;

// Log texts.
constexpr uint32_t LOG_LOGOUT = 0;
constexpr uint32_t LOG_LOGIN = 11;
constexpr uint32_t LOG_CONNECTION = 12;
constexpr uint32_t LOG_IDLE = 20;
constexpr uint32_t LOG_BANNER = 36;
constexpr uint32_t LOG_LISTEN_FAILED = 37;
constexpr uint32_t LOG_RELOAD = 38;
constexpr uint32_t LOG_STOPPED = 39;
constexpr uint32_t LOG_SESSION_END = 40;
constexpr uint32_t LOG_STATUS = 41;
constexpr uint32_t LOG_NO_CONFIG = 42;
constexpr uint32_t LOG_CLIENT_CLOSED = 43;
constexpr uint32_t LOG_SEND_FAILED = 44;
constexpr uint32_t LOG_SWITCH_FAILED = 45;
constexpr uint32_t LOG_WAITING = 46;

// Replies.
constexpr uint32_t R_GREETING = 14;
constexpr uint32_t R_LOGGED_IN = 20;
constexpr uint32_t R_PICKUP = 21;
constexpr uint32_t R_PASSWORD = 28;
constexpr uint32_t R_STOPPING = 31;
constexpr uint32_t R_TIME_UP = 32;
constexpr uint32_t R_BAD_PASSWORDS = 33;
constexpr uint32_t R_EMPTY = 44;
constexpr uint32_t R_UNKNOWN = 45;
constexpr uint32_t R_LOGIN_INCORRECT = 51;
constexpr uint32_t R_LOGIN_REFUSED = 53;
constexpr uint32_t R_NOT_LOGGED_IN = 68;

// Main-table messages.
constexpr uint32_t MSG_LISTEN_STATUS = 483;
constexpr uint32_t MSG_STOPPED_STATUS = 578;

// A failed login waits this long before its answer, so that guessing
// passwords is slow and a wrong name takes as long as a wrong password.
constexpr uint32_t FAIL_DELAY_MS = 1000;
// The lowest uid an FTP-only user may take the account of (a same-named
// ordinary account); system accounts below it are never borrowed.
constexpr uid_t FTPD_MIN_BORROWED_UID = 1000;
constexpr int FTPD_LISTEN_BACKLOG = 512;

void set_status(const std::string& text) {
  // Text longer than STATUS_LINE_SIZE - 1 characters is cut off.
  std::snprintf(g_status_lines[STATUS_FTPD], STATUS_LINE_SIZE, "%s", text.c_str());
}

void publish_config(std::shared_ptr<const FtpdConfig> cfg) {
  std::lock_guard<std::mutex> g(g_cfg_lock);
  g_cfg_now = std::move(cfg);
}

bool stop_flags() {
  return g_stop_requested.load() != 0 || g_ftpd_stopped.load() != 0;
}

void daily_users_cb(const char* arg) {
  (void)arg;
  ftpd_users_daily();
}
void daily_trim_cb(const char* arg) {
  (void)arg;
  ftpd_logs_daily_trim();
}

// Sleeps for ms, in poll steps, unless a stop comes.
void delay_unless_stopped(uint32_t ms) {
  // The wait is rounded up to whole poll steps, and a stop is noticed after one step at the
  // latest.
  for (uint32_t t = 0; t < ms && !stop_flags(); t += FTPD_POLL_MS) os_sleep_ms(FTPD_POLL_MS, 0);
}

// The data thread clears FTPD_DATA_RUNNING under the reply lock and
// touches nothing of the session once it has released it: taking the lock
// once after the bit went waits for that.
void leave_reply_lock(FtpdSession* s) {
  os_mutex_lock(&s->reply_lock);
  os_mutex_unlock(&s->reply_lock);
}

// Waits until the session's data thread has ended; with abort_now the
// thread is told to stop first, and at any time when a stop comes.
void wait_data_thread(FtpdSession* s, bool abort_now, uint32_t step_ms) {
  if (abort_now) s->abort = 1;
  // The flag is polled, so the caller blocks for as long as the transfer lasts unless abort is
  // set. A stop that arrives during the wait sets abort too, so that a shutdown does not wait for
  // a long transfer.
  while (s->flags.load() & FTPD_DATA_RUNNING) {
    if (stop_flags()) s->abort = 1;
    os_sleep_ms(step_ms, 0);
  }
  leave_reply_lock(s);
}

// ---- console seams ----
// Filled by the console's session windows; until then no window opens,
// so a session runs without one even with the console on.
void* ftpd_ui_open_seam(int slot) {
  (void)slot;
  return nullptr;
}
void ftpd_ui_show_seam(void* window, int row, const std::string& text) {
  (void)window;
  (void)row;
  (void)text;
}
int ftpd_ui_key_seam(void* window) {
  (void)window;
  return 0;
}
void ftpd_ui_close_seam(void* window) {
  (void)window;
}

// T is the 20th letter, so Ctrl-T arrives as control code 20.
constexpr int KEY_CTRL_T = 20;

// ---- the FidoNet hooks ----

// Runs a directory-link body in a thread of its own as the mailer (root,
// or the run-as account the body's prologue takes) and waits until it
// has written its final state.
// False when the thread could not be started.
bool run_hook_task(OsThreadFn body, uintptr_t data) {
  // The record and data live on this stack and the new thread works through pointers to them, so
  // the function must not return before the state is TASK_FINISHED.
  TaskRecord rec{};
  rec.state = TASK_PENDING;
  rec.window_slot = TASK_NO_SLOT;
  auto* arg = new TaskArg{&data, nullptr, nullptr, &rec, nullptr};
  if (!os_thread_start(body, FTPD_HOOK_STACK, arg)) {
    // The argument block is deleted here only when no thread took it over.
    delete arg;
    return false;
  }
  while (task_state_load(rec) != TASK_FINISHED) os_sleep_ms(10, 0);
  return true;
}

NodeRecord* linked_node(const FtpdSession* s) {
  // Null means there is nothing for the hooks to do: no user, a user without a node, or a
  // suspended server. The lookup itself can come back null as well, so callers test the result
  // once.
  if (s->user == nullptr || !(s->user->rec.flags & FTPU_NODE_LINKED) || ftpd_suspended()) return nullptr;
  return q_node_by_id(s->user->rec.node_id);
}

// The login hook: the linked node's outbound goes into the user's
// directory before the login completes.
int login_hook(FtpdSession* s) {
  // Returns 0 when the login may go on, also when there was nothing to pick up or the pickup
  // failed. Only a reply that could not be sent gives -1 and ends the session.
  NodeRecord* node = linked_node(s);
  if (node == nullptr || cfg_node_send_kind(*node) != LINK_DIR || node->aka_count == 0 ||
      node->akas == nullptr)
    return 0;
  if (ftpd_reply(s, R_PICKUP) < 0) return -1;
  // ftpd_login_commit has already put this thread under the user's account. The queue work needs
  // the server's identity, so the user's is saved here and put back before the session goes on.
  OsIdentity user = os_identity_save();
  os_identity_restore(g_ftpd_root_identity);
  mif_session_enter();
  QueueNode* cursor = nullptr;
  FtnAddr first = node->akas[0];
  // The body finishes the queue it is handed; one that never ran cannot.
  if (q_select_next(QSEL_ADDR | QSEL_ANY_NODE, &cursor, &first) == 1 && cursor != nullptr &&
      !run_hook_task(dlink_send_task, reinterpret_cast<uintptr_t>(cursor)))
    q_finish(cursor, QS_RESULT_ALL_FAILED);
  mif_session_leave();
  os_identity_restore(user);
  return 0;
}

// The logout hook: what the user uploaded is collected into the inbound
// once its last login ends.
void logout_hook(FtpdSession* s) {
  NodeRecord* node = linked_node(s);
  if (node == nullptr || !(s->flags.load() & FTPD_LOGGED_IN)) return;
  os_mutex_lock(&s->user->lock);
  // Must run before ftpd_logout, which lowers the count: this session is still included, so 1
  // means no other login of the user is left. With two logins open, the first to end skips the
  // collection.
  bool last = s->user->logins == 1;
  os_mutex_unlock(&s->user->lock);
  if (!last || cfg_node_fetch_kind(*node) != LINK_DIR) return;
  // The fetch task takes a node index, not a pointer. The range check makes sure the subtraction
  // below stays within the node array; a node at g_cfg.nodes + 4 gives index 4.
  if (g_cfg.nodes == nullptr || node < g_cfg.nodes || node >= g_cfg.nodes + g_cfg.node_count) return;
  uintptr_t index = uintptr_t(node - g_cfg.nodes);
  OsIdentity user = os_identity_save();
  os_identity_restore(g_ftpd_root_identity);
  mif_session_enter();
  run_hook_task(dlink_fetch_task, index);
  mif_session_leave();
  // The operator's commands after a session run as the mailer does.
  if (task_thread_prologue(TASK_PROLOGUE_RUN_AS)) inb_after_session(0);
  // The prologue may have left the thread under the run-as account, which has no right to take on
  // another user's identity. Root is therefore taken back first, and the user's identity after it.
  os_identity_restore(g_ftpd_root_identity);
  os_identity_restore(user);
}

// ---- login ----

// The lines of a configured text file (the welcome or login text); read
// as the server, whatever account the session runs under by then.
std::vector<std::string> read_text_file(const char* configured) {
  // An empty result covers no file configured, a path that cannot be translated and a file that
  // cannot be opened. None of these stops a login; the text is just not sent.
  std::vector<std::string> lines;
  if (configured == nullptr || configured[0] == '\0') return lines;
  char path[256];
  std::snprintf(path, sizeof path, "%s", configured);
  if (!cfg_translate_path(path, sizeof path)) return lines;
  // Only opening the file depends on the identity. Reading goes on through the open handle after
  // the session's own identity is back.
  OsIdentity own = os_identity_save();
  os_identity_restore(g_ftpd_root_identity);
  FileHandle* f = fio_open(path, "rbCs");
  os_identity_restore(own);
  if (f == nullptr) return lines;
  char line[512];
  while (fio_gets_trim(line, f) != nullptr) lines.emplace_back(line);
  fio_close(f);
  return lines;
}

// Sends the lines with the code and the macros expanded: false when a send
// failed.
bool send_text_lines(FtpdSession* s, const std::vector<std::string>& lines, const char* code) {
  // A code such as "230-" marks a line of a multi-line FTP reply, so the caller has to send a
  // closing line afterwards. The text "Hello $user$" for a user named guest goes out as "230-
  // Hello guest".
  for (const std::string& l : lines)
    if (ftpd_send_text(s, std::string(code) + " " + ftpd_expand_macros(l.c_str(), s)) < 0) return false;
  return true;
}

bool user_at_login_limit(FtpdUser* u) {
  os_mutex_lock(&u->lock);
  // A max_logins of 0 means no limit. This is an early check only: the count can change before the
  // password arrives, so ftpd_login_commit tests it again when it takes the place.
  bool full = u->rec.max_logins != 0 && u->logins >= u->rec.max_logins;
  os_mutex_unlock(&u->lock);
  return full;
}

// USER before login.
int login_user(FtpdSession* s, const char* name) {
  // A second USER replaces the first, whose record has to be released before another is loaded.
  if (s->user != nullptr) ftpd_user_release(s);
  ftpd_user_load(name, s);
  // An unknown name gets the same password prompt as a known one; login_pass then treats the
  // missing user as a wrong password.
  if (s->user == nullptr) return ftpd_reply(s, R_PASSWORD);
  if (user_at_login_limit(s->user)) {
    delay_unless_stopped(FAIL_DELAY_MS);
    ftpd_reply(s, R_LOGIN_REFUSED);
    return -1;
  }
  // Users of this kind give no password, so USER alone completes the login. The check for refused
  // addresses in login_pass is never reached on this path and is made here.
  if ((s->user->rec.flags & FTPU_KIND_MASK) == FTPU_KIND_UNKNOWN) {
    if (s->refused || !ftpd_login_commit(s)) {
      delay_unless_stopped(FAIL_DELAY_MS);
      ftpd_reply(s, R_LOGIN_REFUSED);
      return -1;
    }
    s->bad_passwords = 0;
    return ftpd_reply(s, R_LOGGED_IN);
  }
  return ftpd_reply(s, R_PASSWORD);
}

// A wrong password (or one given without a user): counted, delayed,
// answered alike.
int wrong_password(FtpdSession* s) {
  // The count belongs to the connection and carries on across different user names; only a
  // completed login sets it back to 0.
  ++s->bad_passwords;
  // After a failure the client has to send USER again, as another PASS finds no user and fails
  // too.
  if (s->user != nullptr) ftpd_user_release(s);
  delay_unless_stopped(FAIL_DELAY_MS);
  uint16_t limit = s->cfg->hdr.bad_passwords;
  // With a limit of 3, the first two failures are answered with R_LOGIN_INCORRECT and the third
  // ends the session. A limit of 0 allows any number.
  if (limit != 0 && s->bad_passwords >= limit) {
    ftpd_reply(s, R_BAD_PASSWORDS);
    return -1;
  }
  return ftpd_reply(s, R_LOGIN_INCORRECT);
}

// PASS before login.
int login_pass(FtpdSession* s, const char* text) {
  // A refused address learns nothing about the password, nor whether the
  // user exists.
  if (s->refused) {
    delay_unless_stopped(FAIL_DELAY_MS);
    ftpd_reply(s, R_LOGIN_REFUSED);
    return -1;
  }
  if (s->user == nullptr) return wrong_password(s);
  if (!vfs_check_password(s->user->rec, text)) return wrong_password(s);
  std::vector<std::string> login_text = read_text_file(s->cfg->hdr.login_file);
  if (!ftpd_login_commit(s)) {
    ftpd_reply(s, R_LOGIN_REFUSED);
    return -1;
  }
  // For this kind of user the text given as password is kept as the e-mail address, which the
  // $user$ macro shows after the name.
  if ((s->user->rec.flags & FTPU_KIND_MASK) == FTPU_KIND_EMAIL) s->email = text;
  // Sent after the commit, so the online counts in the macros already include this login. If the
  // send fails, the session ends through end_session, which gives the place back.
  if (!send_text_lines(s, login_text, "230-")) return -1;
  if (login_hook(s) < 0) return -1;
  if (s->window != nullptr) {
    ftpd_ui_show_seam(s->window, 2,
                      std::string(s->user->rec.name) + " (" + ftpd_ip_text(s->peer.sin_addr.s_addr) + ")");
    ftpd_ui_show_seam(s->window, 3, ftpd_time_text(s->login_time) + " " + ftpd_date_text(s->login_time));
  }
  s->bad_passwords = 0;
  return ftpd_reply(s, R_LOGGED_IN);
}

// Without a login only USER, PASS and QUIT do anything. The command table is not consulted, so its
// handlers can count on a logged-in user.
int dispatch_login(FtpdSession* s, const char* verb, char* arg) {
  if (strcasecmp(verb, "USER") == 0) return login_user(s, arg);
  if (strcasecmp(verb, "PASS") == 0) return login_pass(s, arg);
  if (strcasecmp(verb, "QUIT") == 0) return ftpd_cmd_quit(arg, s);
  return ftpd_reply(s, R_NOT_LOGGED_IN);
}

// ---- the session ----

std::string peer_text(const FtpdSession& s) {
  uint32_t ip = s.peer.sin_addr.s_addr;
  std::string addr = ftpd_ip_text(ip);
  // The lookup can hold up the session's start, so it is made only when configured. Without a name
  // the plain address is returned.
  if (s.cfg->hdr.log_flags2 & FTPD_LOOKUP_NAMES) {
    if (char** names = sock_reverse_lookup(&ip)) {
      std::string name = names[0] != nullptr ? names[0] : "";
      std::free(names[0]);
      std::free(names);
      if (!name.empty()) return name + " (" + addr + ")";
    }
  }
  return addr;
}

// The line as logged and shown: a password never is.
std::string shown_line(const char* line) {
  // Each character after "PASS " becomes an x: "PASS abc" is shown as "PASS xxx".
  if (strncasecmp(line, "PASS ", 5) == 0)
    return std::string(line, 5) + std::string(std::strlen(line) - 5, 'x');
  return line;
}

enum class End { kQuit, kOther };

// Reads and runs commands until the session ends.
End command_loop(FtpdSession* s) {
  char buf[SOCK_LINE_SIZE];
  char* cur = buf;
  buf[0] = '\0';
  for (;;) {
    // A line may arrive in pieces. cur stays behind the part already in buf and returns to the
    // start only after a complete line, so the size passed is the room still left.
    int r = sock_read_line_nb(s->ctrl_fd, &cur, size_t(buf + sizeof buf - cur));
    if (r == SOCK_NB_PENDING) {
      // Checked only while no complete line is waiting. A running transfer is aborted and waited
      // for first, so R_STOPPING is the last reply the client gets.
      if (stop_flags() || (s->window != nullptr && ftpd_ui_key_seam(s->window) == KEY_CTRL_T)) {
        if (s->flags.load() & FTPD_DATA_RUNNING) wait_data_thread(s, true, FTPD_POLL_MS);
        ftpd_reply(s, R_STOPPING);
        return End::kOther;
      }
      pollfd p{s->ctrl_fd, POLLIN, 0};
      ::poll(&p, 1, int(FTPD_POLL_MS));
      time_t now = time(nullptr);
      bool data = (s->flags.load() & FTPD_DATA_RUNNING) != 0;
      uint16_t idle = s->cfg->hdr.idle_minutes;
      // A running transfer counts as activity, however long the client sends no command. With
      // idle_minutes at 10 the session ends once more than 600 seconds have passed; 0 turns the
      // limit off.
      if (!data && idle != 0 && now - s->last_activity.load() > time_t(idle) * 60) {
        ftpd_log_text(s, LOG_IDLE);
        return End::kOther;
      }
      // Session time runs from the login, not from the connection. When it is up during a
      // transfer, the session goes on until the transfer ends, unless FTPU_LIMIT_ENDS_TRANSFER is
      // set, in which case the transfer is aborted.
      if ((s->flags.load() & FTPD_LOGGED_IN) && s->user != nullptr && s->user->rec.session_minutes != 0 &&
          now - s->login_time > time_t(s->user->rec.session_minutes) * 60 &&
          (!data || (s->user->rec.flags & FTPU_LIMIT_ENDS_TRANSFER))) {
        if (data) wait_data_thread(s, true, 10);
        ftpd_reply(s, R_TIME_UP);
        return End::kOther;
      }
      continue;
    }
    if (r == SOCK_NB_ERROR) return End::kOther;
    if (r == SOCK_NB_CLOSED) {
      ftpd_log_text(s, LOG_CLIENT_CLOSED);
      return End::kOther;
    }
    cur = buf;
    // Leading bytes that are neither letters nor digits are skipped, such as the Telnet control
    // bytes a client may send before ABOR.
    char* line = buf;
    while (*line != '\0' && !std::isalnum(static_cast<unsigned char>(*line))) ++line;
    if (s->cfg->hdr.log_flags & FTPD_LOG_COMMANDS) ftpd_log(s, nullptr, shown_line(line));
    if (s->window != nullptr) ftpd_ui_show_seam(s->window, 6, shown_line(line));
    s->last_activity = time(nullptr);
    int rc;
    if (*line == '\0') {
      rc = ftpd_reply(s, R_EMPTY);
    } else {
      // Cuts the line into verb and argument in place. Without an argument, arg points at the
      // line's closing zero, so handlers get an empty string and never null.
      char* arg = line;
      while (*arg != '\0' && *arg != ' ') ++arg;
      if (*arg == ' ') {
        *arg++ = '\0';
        while (*arg == ' ') ++arg;
      }
      if (s->flags.load() & FTPD_LOGGED_IN) {
        const FtpdCommand* c = ftpd_find_command(line);
        rc = c != nullptr ? c->handler(arg, s) : ftpd_reply(s, R_UNKNOWN);
      } else {
        rc = dispatch_login(s, line, arg);
      }
    }
    // Tested before the sign, so a quit is told apart from a failure whatever value FTPD_QUIT has.
    // end_session treats a running transfer differently for the two.
    if (rc == FTPD_QUIT) return End::kQuit;
    if (rc < 0) return End::kOther;
  }
}

void end_session(FtpdSession* s, End how) {
  if (s->flags.load() & FTPD_DATA_RUNNING) {
    // After QUIT a running transfer may finish; any other ending aborts it. Either way it has
    // ended before logout_hook collects the uploads.
    bool finish = how == End::kQuit && !stop_flags();
    if (finish && s->window != nullptr) ftpd_ui_show_seam(s->window, 6, ftpd_text(LOG_WAITING));
    wait_data_thread(s, !finish, 10);
  }
  // The hook needs the user and the logged-in flag, both of which ftpd_logout clears, so it has to
  // come first. On a stop it is skipped, so that the shutdown is not held up by a collection.
  if (s->user == nullptr || stop_flags())
    ftpd_log_text(s, LOG_SESSION_END);
  else
    logout_hook(s);
  ftpd_logout(s);
  sock_close_blocking(&s->ctrl_fd);
  if (s->window != nullptr && !stop_flags()) ftpd_ui_close_seam(s->window);
}

}  // namespace

// ---------------------------------------------------------------- commands

const FtpdCommand g_ftpd_commands[FTPD_COMMAND_COUNT] = {
    {"USER", ftpd_cmd_user_again}, {"PASS", ftpd_cmd_user_again}, {"QUIT", ftpd_cmd_quit},
    {"CWD", ftpd_cmd_cwd},         {"XCWD", ftpd_cmd_cwd},        {"CDUP", ftpd_cmd_cdup},
    {"XCUP", ftpd_cmd_cdup},       {"REIN", ftpd_cmd_rein},       {"PORT", ftpd_cmd_port},
    {"PASV", ftpd_cmd_pasv},       {"TYPE", ftpd_cmd_type},       {"MODE", ftpd_cmd_mode},
    {"RETR", ftpd_cmd_retr},       {"STOR", ftpd_cmd_stor},       {"STOU", ftpd_cmd_stou},
    {"ALLO", ftpd_cmd_allo},       {"REST", ftpd_cmd_rest},       {"RNFR", ftpd_cmd_rnfr},
    {"RNTO", ftpd_cmd_rnto},       {"ABOR", ftpd_cmd_abor},       {"DELE", ftpd_cmd_dele},
    {"RMD", ftpd_cmd_rmd},         {"XRMD", ftpd_cmd_rmd},        {"MKD", ftpd_cmd_mkd},
    {"XMKD", ftpd_cmd_mkd},        {"PWD", ftpd_cmd_pwd},         {"XPWD", ftpd_cmd_pwd},
    {"LIST", ftpd_cmd_list},       {"NLST", ftpd_cmd_nlst},       {"STAT", ftpd_cmd_stat},
    {"NOOP", ftpd_cmd_noop},       {"HELP", ftpd_cmd_help},       {"SIZE", ftpd_cmd_size},
    {"APPE", ftpd_cmd_appe},       {"SYST", ftpd_cmd_syst},       {"STRU", ftpd_cmd_stru},
    {"MDTM", ftpd_cmd_mdtm},       {"FEAT", ftpd_cmd_feat},       {"OPTS", ftpd_cmd_opts},
    {"EPRT", ftpd_cmd_eprt},       {"EPSV", ftpd_cmd_epsv},
};

const FtpdCommand* ftpd_find_command(const char* verb) {
  // Verbs match in any letter case, and null means the command is unknown. Old and new spellings
  // such as CWD and XCWD share a handler.
  for (const FtpdCommand& c : g_ftpd_commands)
    if (strcasecmp(c.verb, verb) == 0) return &c;
  return nullptr;
}

// ---------------------------------------------------------------- helpers

int ftpd_online_class(uint8_t kind) {
  // Callers pass the whole flags value, so FTPU_KIND_MASK has to fit in the low eight bits. The
  // comparison below also relies on the order of the kinds: everything up to FTPU_KIND_SCRAMBLED
  // counts as known.
  kind &= FTPU_KIND_MASK;
  return kind <= FTPU_KIND_SCRAMBLED ? FTPD_ONLINE_KNOWN
         : kind == FTPU_KIND_EMAIL   ? FTPD_ONLINE_EMAIL
                                     : FTPD_ONLINE_UNKNOWN;
}

bool ftpd_suspended() {
  // With no hook installed the server is never suspended.
  return g_ftpd_hooks.suspended != nullptr && g_ftpd_hooks.suspended();
}

std::shared_ptr<const FtpdConfig> ftpd_config_current() {
  std::lock_guard<std::mutex> g(g_cfg_lock);
  // The caller gets its own reference, which stays valid when a reload publishes another
  // configuration. The result is null before the first load and after the listener has ended.
  return g_cfg_now;
}

std::shared_ptr<FtpdConfig> ftpd_config_load() {
  // Returns null both for a file that cannot be read and for one that cannot be decoded; only the
  // second is logged here.
  std::vector<uint8_t> b;
  if (!ftpd_read_file(g_cfg_dir + "/ftpserv.kov", &b)) return nullptr;
  FtpServFile f;
  std::string why;
  if (!cfg_ftpd_serv_decode(b.data(), b.size(), &f, &why)) {
    log_write(LOG_ERROR, "ftpserv.kov: %s", why.c_str());
    return nullptr;
  }
  auto cfg = std::make_shared<FtpdConfig>();
  cfg->hdr = f.cfg;
  cfg_translate_path(cfg->hdr.session_log, sizeof cfg->hdr.session_log);
  cfg_translate_path(cfg->hdr.ftp_log, sizeof cfg->hdr.ftp_log);
  cfg->masks = std::move(f.masks);
  return cfg;
}

void ftpd_load_texts() {
  // Each table is loaded only while its pointer is null, so calling this again does no harm.
  if (g_ftpd_log_texts == nullptr)
    lang_load_section(FTPD_LOG_SECTION, &g_ftpd_log_blob, &g_ftpd_log_texts, &g_ftpd_log_count);
  if (g_ftpd_reply_texts == nullptr)
    lang_load_section(FTPD_REPLY_SECTION, &g_ftpd_reply_blob, &g_ftpd_reply_texts, &g_ftpd_reply_count);
}

std::string ftpd_ip_text(uint32_t ip) {
  // The address is in network byte order, so its bytes already lie in memory in the order they are
  // printed, whatever the machine.
  const auto* b = reinterpret_cast<const uint8_t*>(&ip);
  char t[20];
  std::snprintf(t, sizeof t, "%i.%i.%i.%i", b[0], b[1], b[2], b[3]);
  return t;
}

namespace {
std::string local_text(time_t t, const char* format) {
  std::tm tm{};
  // Sessions format times in parallel, so the variant with a buffer of the caller's own is needed;
  // localtime shares one result between threads.
  localtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, format, &tm);
  return b;
}
}  // namespace

std::string ftpd_time_text(time_t t) {
  return local_text(t, "%T");
}
std::string ftpd_date_text(time_t t) {
  return local_text(t, "%D");
}

bool ftpd_address_admitted(const FtpdConfig& cfg, uint32_t ip) {
  std::string text = ftpd_ip_text(ip);
  bool matched = false;
  for (const std::string& m : cfg.masks)
    if (util_wild_match(text.c_str(), m.c_str())) {
      matched = true;
      break;
    }
  // FTPD_MASKS_ADMIT decides what a match means: when set, only matching addresses are admitted;
  // when clear, matching ones are refused. An empty mask list therefore refuses everyone in the
  // first case and admits everyone in the second.
  return matched == ((cfg.hdr.access_flags & FTPD_MASKS_ADMIT) != 0);
}

std::string ftpd_session_account(const FtpUserRecord& rec) {
  uid_t uid;
  gid_t gid;
  // A system-account user gets the account of that name unless it is root. Any other user borrows
  // a same-named account only from uid 1000 up: one named like an account with uid 2 falls through
  // to "ftp". An empty result means no account fits, and the login fails.
  if (rec.flags & FTPU_SYSTEM_ACCOUNT) {
    if (ftpd_passwd_lookup(rec.name, &uid, &gid, nullptr) && uid != 0) return rec.name;
  } else if (ftpd_passwd_lookup(rec.name, &uid, &gid, nullptr) && uid >= FTPD_MIN_BORROWED_UID) {
    return rec.name;
  }
  if (ftpd_passwd_lookup("ftp", &uid, &gid, nullptr) && uid != 0) return "ftp";
  return std::string();
}

int ftpd_send_text(FtpdSession* s, const std::string& text) {
  std::string out = text + "\r\n";
  // The command thread and the data thread both send replies. The lock covers the whole text, so
  // two replies cannot mix on the control connection.
  os_mutex_lock(&s->reply_lock);
  ssize_t r = s->ctrl_fd >= 0 ? sock_send_all(s->ctrl_fd, out.data(), out.size()) : -1;
  os_mutex_unlock(&s->reply_lock);
  if (r < 0) {
    ftpd_log_text(s, LOG_SEND_FAILED, text.c_str());
    return -1;
  }
  if (s->cfg && (s->cfg->hdr.log_flags2 & FTPD_LOG_REPLIES)) {
    size_t start = 0;
    // A text may hold several lines, and each is logged on its own: "a\r\nb" gives the entries "a"
    // and "b". The closing line end is only in out, so it adds no empty entry.
    while (start < text.size()) {
      size_t e = text.find("\r\n", start);
      ftpd_log(s, nullptr, text.substr(start, e == std::string::npos ? std::string::npos : e - start));
      if (e == std::string::npos) break;
      start = e + 2;
    }
  }
  return 0;
}

int ftpd_login_commit(FtpdSession* s) {
  // Returns 1 with the thread under the user's account and the login counted, or 0 with root
  // restored and no count changed. The switch comes first, so a failed one has no counts to undo.
  FtpdUser* u = s->user;
  std::string account = ftpd_session_account(u->rec);
  bool switched = !account.empty() && os_set_user(account.c_str()) == OS_USER_OK;
  if (!switched && account != "ftp") switched = os_set_user("ftp") == OS_USER_OK;
  if (!switched || ::geteuid() == 0) {
    // Never a session as root.
    os_identity_restore(g_ftpd_root_identity);
    ftpd_log_text(s, LOG_SWITCH_FAILED, static_cast<const char*>(u->rec.name));
    return 0;
  }
  int cls = ftpd_online_class(u->rec.flags);
  const uint16_t limits[3] = {s->cfg->hdr.max_known, s->cfg->hdr.max_email, s->cfg->hdr.max_unknown};
  // Checking and counting happen under one hold of the locks, so two logins cannot both take the
  // last place. Either both counts rise or neither does: with 9 of 10 places taken in the class
  // but the user at 2 of 2, nothing changes. A class limit of 0 admits nobody, while a max_logins
  // of 0 means no limit.
  os_mutex_lock(&g_ftpd_online_lock);
  bool room = g_ftpd_online[cls] < int(limits[cls]);
  if (room) {
    os_mutex_lock(&u->lock);
    room = u->rec.max_logins == 0 || u->logins < u->rec.max_logins;
    if (room) ++u->logins;
    os_mutex_unlock(&u->lock);
  }
  if (room) ++g_ftpd_online[cls];
  os_mutex_unlock(&g_ftpd_online_lock);
  if (!room) {
    os_identity_restore(g_ftpd_root_identity);
    return 0;
  }
  // Set only once both counts have risen; ftpd_logout lowers them only if it finds this flag.
  s->flags |= FTPD_LOGGED_IN;
  s->login_time = time(nullptr);
  if (s->cfg->hdr.log_flags & FTPD_LOG_LOGINS)
    ftpd_log_text(s, LOG_LOGIN, static_cast<const char*>(u->rec.name),
                  (ftpd_time_text(s->login_time) + " " + ftpd_date_text(s->login_time)).c_str());
  s->up_names.assign(s->cfg->hdr.name_ring_size, std::string());
  s->down_names.assign(s->cfg->hdr.name_ring_size, std::string());
  s->up_next = s->down_next = 0;
  return 1;
}

void ftpd_logout(FtpdSession* s) {
  // Root comes back first, so the logs and the clean-up below do not depend on the user's rights.
  // The function also works without a login: it then just closes the data socket and releases what
  // is held.
  os_identity_restore(g_ftpd_root_identity);
  if (s->flags.load() & FTPD_DATA_RUNNING) wait_data_thread(s, true, 1);
  sock_close(&s->data_fd);
  std::memset(s->port_addr, 0, sizeof s->port_addr);
  delete s->rename_from;
  s->rename_from = nullptr;
  if ((s->flags.load() & FTPD_LOGGED_IN) && s->user != nullptr) {
    int cls = ftpd_online_class(s->user->rec.flags);
    // Same lock order as in ftpd_login_commit. The session record is written before the name lists
    // are cleared and with the lock held, so sessions that end together write their records one
    // after the other.
    os_mutex_lock(&g_ftpd_online_lock);
    if (g_ftpd_online[cls] > 0) --g_ftpd_online[cls];
    s->logout_time = time(nullptr);
    if (s->cfg->hdr.log_flags & FTPD_LOG_SESSIONS) ftpd_session_log_write(*s);
    os_mutex_lock(&s->user->lock);
    if (s->user->logins > 0) --s->user->logins;
    os_mutex_unlock(&s->user->lock);
    os_mutex_unlock(&g_ftpd_online_lock);
    s->up_names.clear();
    s->down_names.clear();
    s->up_next = s->down_next = 0;
    s->flags &= ~FTPD_LOGGED_IN;
    if (s->cfg->hdr.log_flags & FTPD_LOG_LOGINS)
      ftpd_log_text(s, LOG_LOGOUT, static_cast<const char*>(s->user->rec.name),
                    (ftpd_time_text(s->logout_time) + " " + ftpd_date_text(s->logout_time)).c_str());
  }
  // Comes last because the logout entry above still uses the user's name.
  ftpd_user_release(s);
}

std::string ftpd_expand_macros(const char* text, const FtpdSession* s) {
  struct Macro {
    const char* name;
    int what;
  };
  static const Macro kMacros[] = {
      {"user$", 0},     {"time$", 1},      {"date$", 2},       {"knownmax$", 4}, {"known$", 3},
      {"emailmax$", 6}, {"email$", 5},     {"unknownmax$", 8}, {"unknown$", 7},  {"usersmax$", 10},
      {"users$", 9},    {"classmax$", 12}, {"class$", 11},     {"ip$", 13},
  };
  // The counts are copied once, so all macros in one text agree with each other. The lock is taken
  // here, so the caller must not hold it.
  int online[3];
  os_mutex_lock(&g_ftpd_online_lock);
  std::memcpy(online, g_ftpd_online, sizeof online);
  os_mutex_unlock(&g_ftpd_online_lock);
  const FtpServerConfig& h = s->cfg->hdr;
  const int limits[3] = {h.max_known, h.max_email, h.max_unknown};
  std::string out;
  for (const char* p = text; *p != '\0';) {
    if (*p != '$') {
      out += *p++;
      continue;
    }
    const Macro* hit = nullptr;
    for (const Macro& m : kMacros)
      if (strncasecmp(p + 1, m.name, std::strlen(m.name)) == 0) {
        hit = &m;
        break;
      }
    bool user_macro = hit != nullptr && (hit->what == 0 || hit->what == 11 || hit->what == 12);
    // An unknown macro, or one about the user when there is none, is not an error: the dollar sign
    // is copied and the scan goes on behind it. "$5 for $users$" keeps its "$5" and has only the
    // last part replaced.
    if (hit == nullptr || (user_macro && s->user == nullptr)) {
      out += *p++;
      continue;
    }
    time_t now = time(nullptr);
    int cls = s->user != nullptr ? ftpd_online_class(s->user->rec.flags) : 0;
    switch (hit->what) {
      case 0:
        out += s->user->rec.name;
        if ((s->user->rec.flags & FTPU_KIND_MASK) == FTPU_KIND_EMAIL) out += " (" + s->email + ")";
        break;
      case 1:
        out += ftpd_time_text(now);
        break;
      case 2:
        out += ftpd_date_text(now);
        break;
      case 3:
      case 5:
      case 7:
        // The codes 3, 5 and 7 map to the indexes 0, 1 and 2; for $email$ that is (5 - 3) / 2 = 1.
        out += std::to_string(online[(hit->what - 3) / 2]);
        break;
      case 4:
      case 6:
      case 8:
        // Likewise 4, 6 and 8 map to 0, 1 and 2; for $unknownmax$ that is (8 - 4) / 2 = 2.
        out += std::to_string(limits[(hit->what - 4) / 2]);
        break;
      case 9:
        out += std::to_string(online[0] + online[1] + online[2]);
        break;
      case 10:
        out += std::to_string(limits[0] + limits[1] + limits[2]);
        break;
      case 11:
        out += std::to_string(online[cls]);
        break;
      case 12:
        out += std::to_string(limits[cls]);
        break;
      case 13:
        out += ftpd_ip_text(s->peer.sin_addr.s_addr);
        break;
    }
    // The names in the table include the closing dollar sign, so only the opening one is added:
    // $time$ takes 1 + 5 = 6 characters.
    p += 1 + std::strlen(hit->name);
  }
  return out;
}

// ---------------------------------------------------------------- threads

void* ftpd_session_thread(void* p) {
  // The thread owns the argument block from here on, and it is freed on return.
  std::unique_ptr<FtpdConnArg> a(static_cast<FtpdConnArg*>(p));
  auto* s = new FtpdSession;
  s->ctrl_fd = a->socket;
  // Replies are small and often two in a row (150, then 226): without
  // this the second waits for the client's delayed acknowledgement.
  int on = 1;
  ::setsockopt(s->ctrl_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  s->peer = a->peer;
  s->local = a->local;
  s->number = a->number;
  s->slot = a->slot;
  s->cfg = a->cfg;
  s->cfg_stamp = g_ftpd_stamp.load();
  s->last_activity = time(nullptr);
  ftpd_log_text(s, LOG_CONNECTION, peer_text(*s).c_str());
  if (s->slot != FTPD_NO_SLOT && g_console_on.load()) s->window = ftpd_ui_open_seam(s->slot);
  // A refused address is not cut off here. It still gets the greeting, and its login attempts are
  // then turned down by login_user and login_pass.
  s->refused = !ftpd_address_admitted(*s->cfg, s->peer.sin_addr.s_addr);

  // The welcome lines carry "220-", so the greeting below with "220 " has to follow to complete
  // the reply.
  bool failed = !send_text_lines(s, read_text_file(s->cfg->hdr.welcome_file), "220-");
  if (!failed) {
    std::string greeting = "220 Kovaline 2.24 (Linux) " + lang_format(FTPD_REPLY_SECTION, g_ftpd_reply_texts,
                                                                      g_ftpd_reply_count, R_GREETING);
    failed = ftpd_send_text(s, greeting) < 0;
  }
  if (!failed) {
    End how = command_loop(s);
    end_session(s, how);
  } else {
    ftpd_logout(s);
    sock_close_blocking(&s->ctrl_fd);
  }
  // The data thread may have cleared its flag and still hold the reply lock, which is part of the
  // session. Deleting the session before that thread lets go would free a mutex in use.
  leave_reply_lock(s);
  delete s;
  // Must stay the last step: once the count is 0, the listener may free the text tables that a
  // session uses for its logs and replies.
  g_ftpd_sessions.fetch_sub(1);
  return nullptr;
}

void* ftpd_listener_thread(void* unused) {
  (void)unused;
  g_ftpd_stopped = 0;
  // The exchange lets exactly one of several starts become the listener. A later one only raises
  // the reload request and ends.
  if (g_ftpd_running.exchange(1) != 0) {
    // The running listener compares the stamp.
    g_ftpd_stop_request = 1;
    sys_server_thread_done();
    return nullptr;
  }
  g_ftpd_root_identity = os_identity_save();
  ftpd_load_texts();
  os_mutex_lock(&g_ftpd_online_lock);
  std::memset(g_ftpd_online, 0, sizeof g_ftpd_online);
  os_mutex_unlock(&g_ftpd_online_lock);

  std::string status;
  std::shared_ptr<const FtpdConfig> cfg;
  bool need_load = true, first = true;
  int listen_fd = -1;
  uint16_t bound_port = 0;
  int sessions_started = 0;
  FloodState flood{};
  for (;;) {
    if (g_ftpd_hooks.daily_add != nullptr) {
      g_ftpd_hooks.daily_add(daily_users_cb, nullptr);
      g_ftpd_hooks.daily_add(daily_trim_cb, nullptr);
    }
    // The request flag is already set at the first pass and after a second start. A failed load
    // ends the listener, also on a reload, rather than going on with the older configuration.
    if (need_load || g_ftpd_stop_request.load() != 0) {
      std::shared_ptr<FtpdConfig> fresh = ftpd_config_load();
      if (!fresh) {
        status = ftpd_text(LOG_NO_CONFIG);
        break;
      }
      cfg = fresh;
      publish_config(cfg);
      g_ftpd_stamp = cfg->hdr.stamp;
      g_ftpd_stop_request = 0;
      need_load = false;
    }
    if (first) {
      first = false;
      time_t now = time(nullptr);
      ftpd_log(nullptr, cfg.get(),
               "--- Kovaline 2.24 (Linux) FTPd " + ftpd_text(LOG_BANNER) + " " + ftpd_time_text(now) + " " +
                   ftpd_date_text(now));
    }
    // A reload that keeps the port keeps the socket, so connections waiting in its queue are not
    // lost. Only a changed port closes it and binds again.
    if (listen_fd >= 0 && cfg->hdr.port != bound_port) sock_close(&listen_fd);
    if (listen_fd < 0) {
      listen_fd = sock_listen(cfg->hdr.port);
      if (listen_fd < 0) {
        ftpd_log(nullptr, cfg.get(), ftpd_text(LOG_LISTEN_FAILED, unsigned(cfg->hdr.port)));
        status = msg(MSG_LISTEN_STATUS);
        break;
      }
      // Clients wait for the greeting before they say anything, so a
      // connection whose handshake the kernel dropped from a full queue
      // (with SYN cookies) would hang on both sides: keep the queue deep
      // enough for a burst of logins.
      ::listen(listen_fd, FTPD_LISTEN_BACKLOG);
      bound_port = cfg->hdr.port;
      flood = FloodState{};
    }
    while (!stop_flags() && g_ftpd_stop_request.load() == 0) {
      int online[3];
      os_mutex_lock(&g_ftpd_online_lock);
      std::memcpy(online, g_ftpd_online, sizeof online);
      os_mutex_unlock(&g_ftpd_online_lock);
      set_status(ftpd_text(LOG_STATUS, online[0], online[1], online[2]));
      // Accepts until nothing is pending, so a burst of connections does not wait one poll step
      // each.
      for (;;) {
        auto* a = new FtpdConnArg;
        a->socket = sock_accept(listen_fd, &a->peer, &a->local);
        if (a->socket < 0) {
          delete a;
          break;
        }
        if (net_flood_check(&flood, &a->peer) != 0) {
          sock_close(&a->socket);
          delete a;
          continue;
        }
        a->number = ++sessions_started;
        a->cfg = cfg;
        // Counted before the thread starts, because a short session could otherwise end and lower
        // the count first. A failed start takes the count back and frees what the thread would
        // have owned.
        g_ftpd_sessions.fetch_add(1);
        if (!os_thread_start(ftpd_session_thread, FTPD_SESSION_STACK, a)) {
          g_ftpd_sessions.fetch_sub(1);
          sock_close(&a->socket);
          delete a;
        }
      }
      pollfd pf{listen_fd, POLLIN, 0};
      ::poll(&pf, 1, int(FTPD_POLL_MS));
    }
    if (stop_flags()) {
      sock_close(&listen_fd);
      status = msg(MSG_STOPPED_STATUS);
      break;
    }
    // A second start: reload when the file's stamp is newer.
    std::vector<uint8_t> head;
    // If the stamp cannot be read, the request stays set, so the next pass tries a full load, and
    // that decides whether the listener goes on.
    if (!ftpd_read_file(g_cfg_dir + "/ftpserv.kov", &head) || head.size() < 4) continue;
    // The stamp is the first four bytes of the file, lowest byte first: 0x10 0x27 0x00 0x00 gives
    // 0x2710, which is 10000.
    int32_t stamp = int32_t(uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 |
                            uint32_t(head[3]) << 24);
    if (stamp > g_ftpd_stamp.load()) {
      ftpd_log(nullptr, cfg.get(), ftpd_text(LOG_RELOAD));
      need_load = true;
    } else {
      // The file is no newer than what is loaded, so clearing the request sends the listener back
      // to accepting with its present configuration.
      g_ftpd_stop_request = 0;
    }
  }

  set_status(status);
  if (g_ftpd_hooks.daily_remove != nullptr) {
    g_ftpd_hooks.daily_remove(daily_users_cb);
    g_ftpd_hooks.daily_remove(daily_trim_cb);
  }
  ftpd_log(nullptr, cfg.get(), ftpd_text(LOG_STOPPED));
  sock_close(&listen_fd);
  // Sessions end on the stop flags within a poll step; after a failed
  // (re)load or listen they go on until their users leave.
  while (g_ftpd_sessions.load() != 0) os_sleep_ms(10, 0);
  // The sessions have ended by now, so the configuration and the text tables can go. The pointers
  // are set to null so that the next start loads the tables again.
  publish_config(nullptr);
  lang_free_section(g_ftpd_log_blob, g_ftpd_log_texts);
  lang_free_section(g_ftpd_reply_blob, g_ftpd_reply_texts);
  g_ftpd_log_blob = g_ftpd_reply_blob = nullptr;
  g_ftpd_log_texts = g_ftpd_reply_texts = nullptr;
  g_ftpd_log_count = g_ftpd_reply_count = 0;
  g_ftpd_stopped = 1;
  g_ftpd_stop_request = 1;
  // Cleared only after the shared state is reset: a start that comes earlier still finds the 1 and
  // ends, instead of using tables that are being freed.
  g_ftpd_running = 0;
  sys_server_thread_done();
  return nullptr;
}
