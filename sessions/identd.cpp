#include "sessions/identd.h"

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/lang.h"
#include "core/log.h"
#include "core/os_time.h"
#include "core/sock.h"
#include "core/sys_state.h"
#include "core/task.h"

std::atomic<int> g_identd_running{0};

namespace {

// TCP states of /proc/net/tcp that no connection is in.
constexpr unsigned TCP_STATE_CLOSE = 0x07;
constexpr unsigned TCP_STATE_LISTEN = 0x0A;

const char* skip_blanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// A decimal number of at most 5 digits (larger ones are out of range
// anyway): its value, or -1 when there is none; *p moves past it.
long read_number(const char** p) {
  const char* s = *p;
  long v = 0;
  int digits = 0;
  while (*s >= '0' && *s <= '9') {
    if (digits < 6) v = v * 10 + (*s - '0');
    ++digits;
    ++s;
  }
  if (digits == 0) return -1;
  *p = s;
  return digits > 5 ? 100000 : v;
}

// "<our port> , <their port>" with blanks anywhere between; a lone number
// stands for a query about its connection to their port 23. False when the
// line is no such pair (a and b then hold what could be read, else 0).
bool parse_query(const char* line, long* a, long* b) {
  *a = *b = 0;
  const char* p = skip_blanks(line);
  long x = read_number(&p);
  if (x < 0) return false;
  *a = x;
  p = skip_blanks(p);
  if (*p == '\0') {
    *b = 23;
    return true;
  }
  if (*p != ',') return false;
  p = skip_blanks(p + 1);
  long y = read_number(&p);
  if (y < 0) return false;
  *b = y;
  return *skip_blanks(p) == '\0';
}

bool in_range(long port) { return port >= 1 && port <= 65535; }

// The inode of the socket of that connection, 0 when there is none, -1
// when the table cannot be read.
long connection_inode(uint32_t local_ip, uint16_t local_port, uint32_t peer_ip, uint16_t peer_port) {
  FILE* f = std::fopen("/proc/net/tcp", "re");
  if (f == nullptr) return -1;
  char line[512];
  long found = 0;
  // The heading.
  if (std::fgets(line, sizeof line, f) == nullptr) {
    std::fclose(f);
    return -1;
  }
  while (found == 0 && std::fgets(line, sizeof line, f) != nullptr) {
    unsigned lip, lport, rip, rport, state;
    unsigned long inode;
    // The kernel prints each address as the 32-bit word it keeps in
    // network order, so the number read is the word itself.
    if (std::sscanf(line, " %*d: %8X:%4X %8X:%4X %2X %*s %*s %*s %*s %*s %lu", &lip, &lport, &rip, &rport, &state,
                    &inode) != 6)
      continue;
    if (state == TCP_STATE_LISTEN || state == TCP_STATE_CLOSE || inode == 0) continue;
    if (lip == local_ip && lport == local_port && rip == peer_ip && rport == peer_port) found = long(inode);
  }
  std::fclose(f);
  return found;
}

// Whether one of this process's descriptors is that socket.
bool process_has_socket(unsigned long inode) {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return false;
  char want[48];
  std::snprintf(want, sizeof want, "socket:[%lu]", inode);
  bool found = false;
  while (!found) {
    dirent* e = readdir(d);
    if (e == nullptr) break;
    char target[64];
    ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    found = std::strcmp(target, want) == 0;
  }
  closedir(d);
  return found;
}

void set_status(const std::string& text) {
  std::snprintf(g_status_lines[STATUS_IDENTD], STATUS_LINE_SIZE, "%s", text.c_str());
}

// One line within the query deadline: false when none came.
bool read_query(int fd, char* buf, size_t size) {
  buf[0] = '\0';
  char* cur = buf;
  int32_t deadline = os_ticks_now(IDENTD_QUERY_MS / 10);
  for (;;) {
    int r = sock_read_line_nb(fd, &cur, size - size_t(cur - buf));
    if (r == SOCK_NB_LINE || r == SOCK_NB_CUT) return true;
    // A client that sent its query and closed its side still gets the
    // answer.
    if (r == SOCK_NB_CLOSED) return buf[0] != '\0';
    if (r != SOCK_NB_PENDING || os_ticks_expired(deadline) || g_stop_requested.load() != 0) return false;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 50);
  }
}

void answer_one(int fd, const sockaddr_in& peer, const sockaddr_in& local, const char* user) {
  char line[SOCK_LINE_SIZE];
  if (!read_query(fd, line, sizeof line)) return;
  std::string reply = identd_answer(line, local, peer, user);
  sock_send_all(fd, reply.data(), reply.size());
}

}  // namespace

int identd_owns_connection(uint32_t local_ip, uint16_t local_port, uint32_t peer_ip, uint16_t peer_port) {
  long inode = connection_inode(local_ip, local_port, peer_ip, peer_port);
  if (inode < 0) return -1;
  return inode > 0 && process_has_socket((unsigned long)inode) ? 1 : 0;
}

std::string identd_answer(const char* line, const sockaddr_in& local, const sockaddr_in& peer, const char* user,
                          IdentdOwnsFn owns) {
  long ours = 0, theirs = 0;
  bool pair = parse_query(line, &ours, &theirs);
  const char* error = nullptr;
  if (!pair || !in_range(ours) || !in_range(theirs)) {
    error = "INVALID-PORT";
  } else {
    int r = owns(local.sin_addr.s_addr, uint16_t(ours), peer.sin_addr.s_addr, uint16_t(theirs));
    if (r < 0) error = "UNKNOWN-ERROR";
    if (r == 0) error = "NO-USER";
  }
  char out[160];
  if (error != nullptr)
    std::snprintf(out, sizeof out, "%ld, %ld : ERROR : %s\r\n", ours, theirs, error);
  else
    std::snprintf(out, sizeof out, "%ld, %ld : USERID : UNIX : %.100s\r\n", ours, theirs, user);
  return out;
}

void* identd_thread(void* user_name) {
  char* user = static_cast<char*>(user_name);
  // One responder at a time: a new start waits for the old one to end.
  while (g_identd_running.exchange(1) != 0) {
    g_identd_stopped = 1;
    os_sleep_ms(IDENTD_POLL_MS, 0);
  }
  g_identd_stopped = 0;
  // Still root: the port is privileged. Nothing is read before the switch.
  int listen_fd = sock_listen(IDENTD_PORT);
  if (listen_fd < 0) {
    set_status(msg(IDENTD_MSG_NO_LISTEN, unsigned(IDENTD_PORT)));
    log_msg(LOG_ERROR, IDENTD_MSG_NO_LISTEN, unsigned(IDENTD_PORT));
  } else if (!task_thread_prologue(TASK_PROLOGUE_RUN_AS)) {
    log_msg(LOG_ERROR, IDENTD_MSG_NO_USER);
    sock_close(&listen_fd);
    set_status(msg(IDENTD_MSG_STOPPED));
  } else {
    set_status(msg(IDENTD_MSG_ANSWERING));
    while (g_stop_requested.load() == 0 && g_identd_stopped.load() == 0) {
      sockaddr_in peer{}, local{};
      int fd = sock_accept(listen_fd, &peer, &local);
      if (fd < 0) {
        os_sleep_ms(IDENTD_POLL_MS, 0);
        continue;
      }
      answer_one(fd, peer, local, user != nullptr ? user : "");
      sock_close(&fd);
    }
    sock_close(&listen_fd);
    set_status(msg(IDENTD_MSG_STOPPED));
  }
  // Stopped before running is cleared: a successor that takes over must not
  // see our stop.
  g_identd_stopped = 1;
  g_identd_running = 0;
  std::free(user);
  sys_server_thread_done();
  return nullptr;
}
