#include "core/sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/cfg_general.h"
#include "core/con.h"
#include "core/log.h"
#include "core/os_time.h"
#include "core/socks_calls.h"

uint16_t g_sock_timeout = 6000;
uint16_t g_sock_connect_timeout = 6000;

namespace {

// Texts of the main table.
constexpr uint32_t MSG_SOCKS_DIRECT = 499;  // no SOCKS configuration: direct connections
constexpr uint32_t MSG_LISTEN_PORT = 500;   // a listener landed on another port (%u asked, %u got)
constexpr uint32_t MSG_UNKNOWN_HOST = 502;  // %s
constexpr uint32_t MSG_CONNECTING = 632;    // %s

constexpr size_t HOST_LIST_MAX = 256;
constexpr size_t PRINTF_SIZE = 8192;
constexpr size_t LINE_MAX_CHARS = SOCK_LINE_SIZE - 1;
constexpr int WAIT_SLICE_MS = 100;

// Constant-initialised, so it is valid before any constructor runs.
std::atomic<int> g_socks_default{0};
std::atomic<bool> g_socks_noted{false};

// The SOCKS library reads its configuration in a constructor of its own,
// before main, and ends the process when neither $SOCKS_CONF nor its
// default file exists. This constructor has a priority and so runs before
// the library's (unprioritised) one: without any configuration the library
// is told to connect directly.
__attribute__((constructor(101))) void socks_conf_default() {
  const char* conf = std::getenv("SOCKS_CONF");
  if (conf != nullptr && conf[0] != '\0') return;
  if (access("/etc/dante.conf", F_OK) == 0) return;
  setenv("SOCKS_CONF", "/dev/null", 1);
  g_socks_default.store(1);
}

// The choice made before main is logged once, with the first socket call
// that reaches the library (the log is not configured before main).
void socks_note() {
  if (g_socks_default.load() && !g_socks_noted.exchange(true)) log_msg(LOG_DETAIL, MSG_SOCKS_DIRECT);
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Waits until fd is ready for events or the deadline passes, in slices
// short enough for the caller to look at its own conditions again; wakes
// at once when the socket is ready, so no sleep limits a busy transfer.
// 1 when poll saw the socket ready.
int wait_ready(int fd, short events, int32_t deadline) {
  int32_t left = deadline - os_ticks_now(0);
  int ms = left <= 0 ? 0 : (left > WAIT_SLICE_MS / 10 ? WAIT_SLICE_MS : int(left) * 10);
  pollfd p{fd, events, 0};
  int r = poll(&p, 1, ms);
  if (r < 0 && errno != EINTR) os_sleep_ms(1, 0);
  return r > 0 ? 1 : 0;
}

// While the SOCKS library is still talking to the proxy, the descriptor
// the caller holds is not yet the connected one and poll calls it ready at
// once; only the library's own view counts, so the wait must not spin.
void wait_library(int fd, short events, int32_t deadline) {
  if (wait_ready(fd, events, deadline)) os_sleep_ms(10, 0);
}

// Calls io until it gives a result other than "would block" or
// "interrupted", or g_sock_timeout has passed since the call began; then
// the last result stands.
template <typename Io>
ssize_t io_retry(int fd, short events, Io io) {
  int32_t deadline = os_ticks_now(g_sock_timeout);
  for (;;) {
    ssize_t r = io();
    if (r >= 0) return r;
    int err = errno;
    if (err == EINTR) continue;
    if (!would_block(err) || os_ticks_expired(deadline)) {
      errno = err;
      return r;
    }
    wait_ready(fd, events, deadline);
  }
}

// host or host:port; the port after the colon replaces the given one.
// false when the port text is not a port number.
bool split_host(const char* host, uint16_t port, std::string* name, uint16_t* port_out) {
  const char* colon = std::strchr(host, ':');
  *port_out = port;
  if (colon == nullptr) {
    *name = host;
    return true;
  }
  name->assign(host, size_t(colon - host));
  const char* p = colon + 1;
  unsigned long v = 0;
  if (*p == '\0') return false;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + unsigned(*p - '0');
    if (v > 65535) return false;
  }
  if (v == 0) return false;
  *port_out = uint16_t(v);
  return true;
}

bool resolve_ipv4(const char* name, in_addr* out) {
  if (name == nullptr || name[0] == '\0') return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) return false;
  bool ok = false;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      *out = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
      ok = true;
      break;
    }
  }
  freeaddrinfo(res);
  return ok;
}

// The address for host (with its optional :port); message 502 when unknown.
bool host_address(const char* host, uint16_t port, sockaddr_in* sa) {
  std::string name;
  uint16_t p = port;
  bool ok = host != nullptr && split_host(host, port, &name, &p);
  in_addr a{};
  if (ok) ok = resolve_ipv4(name.c_str(), &a);
  if (!ok) {
    log_msg(LOG_ERROR, MSG_UNKNOWN_HOST, host == nullptr ? "" : (name.empty() ? host : name.c_str()));
    return false;
  }
  std::memset(sa, 0, sizeof *sa);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(p);
  sa->sin_addr = a;
  return true;
}

int new_socket(int type) { return socket(AF_INET, type | SOCK_CLOEXEC, 0); }

void set_cloexec(int fd) {
  int f = fcntl(fd, F_GETFD);
  if (f >= 0) fcntl(fd, F_SETFD, f | FD_CLOEXEC);
}

// Zero-time writability through the library; sockets beyond select's set
// size are asked with poll instead of overrunning the set. 1 writable, 0
// not yet, -1 error.
int writable_now(int fd) {
  if (fd < FD_SETSIZE) {
    fd_set w;
    FD_ZERO(&w);
    FD_SET(fd, &w);
    timeval tv{0, 0};
    int r = Rselect(fd + 1, nullptr, &w, nullptr, &tv);
    if (r < 0) return errno == EINTR ? 0 : -1;
    return r > 0 && FD_ISSET(fd, &w) ? 1 : 0;
  }
  pollfd p{fd, POLLOUT, 0};
  int r = poll(&p, 1, 0);
  if (r < 0) return errno == EINTR ? 0 : -1;
  return r > 0 ? 1 : 0;
}

// The pending error of a connect: the library's view, which knows about a
// proxy that refused or is down.
int pending_error(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (Rgetsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno != 0 ? errno : EIO;
  return err;
}

// A connect that the library reports as finished without an error has
// really reached its peer only when the socket has one.
bool has_peer(int fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  return Rgetpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

// Finishes a blocking connect that a signal interrupted (it goes on in the
// background): 0 connected, else -1.
int finish_interrupted_connect(int fd) {
  int32_t deadline = os_ticks_now(sock_connect_timeout_ticks());
  for (;;) {
    int w = writable_now(fd);
    if (w < 0) return -1;
    if (w > 0) return pending_error(fd) == 0 && has_peer(fd) ? 0 : -1;
    if (os_ticks_expired(deadline)) return -1;
    wait_library(fd, POLLOUT, deadline);
  }
}

}  // namespace

int sock_socks_defaulted() { return g_socks_default.load(); }

int sock_window_abort_key(void* window) { return con_win_abort_key(window); }

int32_t sock_connect_timeout_ticks() { return (int32_t(g_cfg.connect_timeout_extra) + 60) * 100; }

// ---- sockets ----

int sock_close(int* fd) {
  if (*fd != -1) {
    close(*fd);
    *fd = -1;
  }
  return 1;
}

int sock_close_blocking(int* fd) {
  if (*fd == -1) return 0;
  int on = 0;
  ioctl(*fd, FIONBIO, &on);
  int r = close(*fd);
  *fd = -1;
  return r;
}

void sock_set_nonblocking(int* fd) {
  if (*fd == -1) return;
  int on = 1;
  if (ioctl(*fd, FIONBIO, &on) != 0) sock_close(fd);
}

// ---- connecting ----

int sock_connect(const char* host, uint16_t port, sockaddr_in* addr_out) {
  socks_note();
  sockaddr_in sa{};
  if (!host_address(host, port, &sa)) return -1;
  int fd = new_socket(SOCK_STREAM);
  if (fd < 0) return -1;
  if (addr_out != nullptr) {
    *addr_out = sa;
    sock_set_nonblocking(&fd);
    if (fd < 0) return -1;
    if (Rconnect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS &&
        errno != EINTR) {
      sock_close(&fd);
      return -1;
    }
    return fd;
  }
  if (Rconnect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINTR || finish_interrupted_connect(fd) != 0) {
      sock_close(&fd);
      return -1;
    }
  }
  sock_set_nonblocking(&fd);
  return fd;
}

int sock_connect_poll(int* fd) {
  if (*fd < 0) return 0;
  int w = writable_now(*fd);
  if (w == 0) return 0;
  if (w < 0 || pending_error(*fd) != 0 || !has_peer(*fd)) {
    sock_close(fd);
    return 0;
  }
  return 1;
}

int net_wait_connect(int* fd, void* window) {
  int32_t deadline = os_ticks_now(sock_connect_timeout_ticks());
  for (;;) {
    if (sock_connect_poll(fd)) return NET_WAIT_OK;
    if (*fd < 0) return NET_WAIT_FAILED;
    if (window != nullptr && sock_window_abort_key(window)) return NET_WAIT_ABORT;
    if (os_ticks_expired(deadline)) return NET_WAIT_TIMEOUT;
    // Wakes as soon as a direct connect finishes instead of sleeping the
    // whole 100 ms.
    wait_library(*fd, POLLOUT, deadline);
  }
}

int net_connect_list(int* fd_out, void* window, const char* host_list, uint16_t port) {
  *fd_out = -1;
  if (host_list == nullptr) return 2;
  std::string list(host_list, strnlen(host_list, HOST_LIST_MAX));
  int started = 0;
  size_t pos = 0;
  while (pos < list.size()) {
    size_t start = list.find_first_not_of(", ", pos);
    if (start == std::string::npos) break;
    size_t end = list.find_first_of(", ", start);
    if (end == std::string::npos) end = list.size();
    std::string host = list.substr(start, end - start);
    pos = end;
    if (window != nullptr) log_msg(LOG_SCREEN, MSG_CONNECTING, host.c_str());
    sockaddr_in sa{};
    int fd = sock_connect(host.c_str(), port, &sa);
    if (fd < 0) continue;
    ++started;
    *fd_out = fd;
    int r = net_wait_connect(fd_out, window);
    if (r == NET_WAIT_OK) return 0;
    sock_close(fd_out);
    if (r == NET_WAIT_ABORT) return 1;
  }
  return started == 0 ? 2 : 3;
}

int sock_connect_from(uint32_t ip, uint16_t port, sockaddr_in* addr_out, uint16_t local_port,
                      uint32_t local_addr) {
  socks_note();
  std::memset(addr_out, 0, sizeof *addr_out);
  addr_out->sin_family = AF_INET;
  addr_out->sin_addr.s_addr = ip;
  addr_out->sin_port = port;
  int fd = new_socket(SOCK_STREAM);
  if (fd < 0) return -1;
  if (local_port != 0) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in la{};
    la.sin_family = AF_INET;
    la.sin_addr.s_addr = local_addr;
    la.sin_port = htons(local_port);
    // A port in use (the previous data connection of an FTP session in
    // TIME_WAIT) frees itself: wait 0.5, 1, ... 5 seconds between tries.
    for (int n = 1;; ++n) {
      if (Rbind(fd, reinterpret_cast<sockaddr*>(&la), sizeof la) == 0) break;
      if (errno == EINTR) {
        --n;
        continue;
      }
      if (errno != EADDRINUSE || n > 10) {
        sock_close(&fd);
        return -1;
      }
      os_sleep_ms(uint32_t(n) * 500, 0);
    }
  }
  sock_set_nonblocking(&fd);
  if (fd < 0) return -1;
  if (Rconnect(fd, reinterpret_cast<sockaddr*>(addr_out), sizeof *addr_out) != 0 && errno != EINPROGRESS &&
      errno != EINTR) {
    sock_close(&fd);
    return -1;
  }
  return fd;
}

// ---- listening ----

int sock_listen(uint16_t port) {
  socks_note();
  int fd = new_socket(SOCK_STREAM);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(port);
  if (Rbind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || Rlisten(fd, 10) != 0) {
    sock_close(&fd);
    return -1;
  }
  // With a proxy route and no direct route for binds, the library quietly
  // puts the listener somewhere else: a server that seems to run but can
  // never be reached.
  sockaddr_in got{};
  socklen_t len = sizeof got;
  if (Rgetsockname(fd, reinterpret_cast<sockaddr*>(&got), &len) != 0) {
    sock_close(&fd);
    return -1;
  }
  if (port != 0 && ntohs(got.sin_port) != port) {
    log_msg(LOG_ERROR, MSG_LISTEN_PORT, unsigned(port), unsigned(ntohs(got.sin_port)));
    sock_close(&fd);
    return -1;
  }
  sock_set_nonblocking(&fd);
  return fd;
}

namespace {

int accept_one(int listen_fd, sockaddr_in* peer_addr) {
  sockaddr_in peer{};
  for (;;) {
    socklen_t len = sizeof peer;
    int s = Raccept(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len);
    if (s >= 0) {
      if (peer_addr != nullptr) *peer_addr = peer;
      set_cloexec(s);
      return s;
    }
    if (errno != EINTR) return -1;
  }
}

}  // namespace

int sock_accept(int listen_fd, sockaddr_in* peer_addr, sockaddr_in* local_addr) {
  if (listen_fd < 0) return -1;
  int s = accept_one(listen_fd, peer_addr);
  if (s < 0) return -1;
  if (local_addr != nullptr) {
    socklen_t len = sizeof *local_addr;
    if (Rgetsockname(s, reinterpret_cast<sockaddr*>(local_addr), &len) != 0)
      std::memset(local_addr, 0, sizeof *local_addr);
  }
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
  sock_set_nonblocking(&s);
  return s;
}

int sock_accept_once(int* listen_fd, sockaddr_in* peer_addr) {
  if (*listen_fd < 0) return -1;
  int s = accept_one(*listen_fd, peer_addr);
  if (s < 0) return -1;
  if (peer_addr == nullptr) sock_close(listen_fd);
  sock_set_nonblocking(&s);
  return s;
}

int net_accept_wait(int* listen_fd, sockaddr_in* peer_addr, int* fd, void* window) {
  int32_t deadline = os_ticks_now(sock_connect_timeout_ticks());
  for (;;) {
    int s = sock_accept_once(listen_fd, peer_addr);
    if (s >= 0) {
      *fd = s;
      return NET_WAIT_OK;
    }
    if (window != nullptr && sock_window_abort_key(window)) return NET_WAIT_ABORT;
    if (os_ticks_expired(deadline)) return NET_WAIT_TIMEOUT;
    if (*listen_fd >= 0)
      wait_library(*listen_fd, POLLIN, deadline);
    else
      os_sleep_ms(WAIT_SLICE_MS, 0);
  }
}

int sock_listen_data(int connected_fd, uint32_t* ip, uint16_t* port) {
  socks_note();
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (connected_fd < 0 || Rgetsockname(connected_fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      sa.sin_family != AF_INET)
    return -1;
  int fd = new_socket(SOCK_STREAM);
  if (fd < 0) return -1;
  sa.sin_port = 0;
  len = sizeof sa;
  if (Rbind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      Rgetsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || Rlisten(fd, 1) != 0) {
    sock_close(&fd);
    return -1;
  }
  sock_set_nonblocking(&fd);
  if (fd < 0) return -1;
  *ip = sa.sin_addr.s_addr;
  *port = sa.sin_port;
  return fd;
}

int net_flood_check_at(FloodState* state, const sockaddr_in* peer_addr, uint32_t now) {
  uint32_t peer = peer_addr->sin_addr.s_addr;
  if (peer != state->peer) {
    state->peer = peer;
    state->count = 1;
    state->since = now;
    return 0;
  }
  if (state->count <= 20) {
    ++state->count;
    return 0;
  }
  uint32_t gap = now - state->since;
  if (gap <= 2) {
    state->since = now;
    return 1;
  }
  if (gap > 15) {
    state->count = 1;
    state->since = now;
  }
  return 0;
}

int net_flood_check(FloodState* state, const sockaddr_in* peer_addr) {
  return net_flood_check_at(state, peer_addr, uint32_t(std::time(nullptr)));
}

// ---- data transfer ----

ssize_t sock_send_wait(int fd, const void* buf, size_t len) {
  return io_retry(fd, POLLOUT, [&] { return send(fd, buf, len, MSG_NOSIGNAL); });
}

ssize_t sock_send_all(int fd, const void* buf, size_t len) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    ssize_t r = sock_send_wait(fd, p, len);
    if (r <= 0) return (r < 0 ? r : -1) - 1;
    p += r;
    len -= size_t(r);
  }
  return 0;
}

int sock_printf(int fd, const char* fmt, ...) {
  char buf[PRINTF_SIZE];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return -1;
  size_t len = size_t(n) < sizeof buf - 2 ? size_t(n) : sizeof buf - 2;
  buf[len] = '\r';
  buf[len + 1] = '\n';
  return sock_send_all(fd, buf, len + 2) == 0 ? 0 : -1;
}

ssize_t sock_send_nb(int fd, const void* buf, size_t len) {
  for (;;) {
    ssize_t r = send(fd, buf, len, MSG_NOSIGNAL);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    return would_block(errno) ? 0 : r;
  }
}

ssize_t sock_sendto(int fd, const sockaddr_in* addr, const void* buf, size_t len) {
  for (;;) {
    ssize_t r = sendto(fd, buf, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(addr), sizeof *addr);
    if (r >= 0 || errno != EINTR) return r;
  }
}

ssize_t sock_recv_wait(int fd, void* buf, size_t len) {
  return io_retry(fd, POLLIN, [&] { return recv(fd, buf, len, 0); });
}

ssize_t sock_recvfrom_wait(int fd, sockaddr_in* addr, void* buf, size_t len) {
  return io_retry(fd, POLLIN, [&] {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t r = recvfrom(fd, buf, len, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (r >= 0 && addr != nullptr) *addr = from;
    return r;
  });
}

ssize_t sock_recv_exact(int fd, void* buf, size_t len) {
  char* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < len) {
    ssize_t r = sock_recv_wait(fd, p + got, len - got);
    if (r < 0) return r;
    if (r == 0) break;
    got += size_t(r);
  }
  return ssize_t(got);
}

ssize_t sock_recv_nb(int fd, void* buf, size_t len) {
  if (len == 0) return 0;
  for (;;) {
    ssize_t r = recv(fd, buf, len, 0);
    if (r > 0) return r;
    if (r == 0) return -2;
    if (errno == EINTR) continue;
    return would_block(errno) ? 0 : r;
  }
}

// The line readers must not take bytes past the LF (the caller may read the
// rest of the stream itself), yet one system call per byte would make every
// protocol dialogue crawl: they look at what is waiting (MSG_PEEK) and take
// exactly the bytes of the line.

int sock_read_line(int fd, char* buf) {
  std::memset(buf, 0, SOCK_LINE_SIZE);
  size_t n = 0;
  char peek[SOCK_LINE_SIZE + 2];
  for (;;) {
    // Two more than the room, so that the CR LF behind a line of exactly
    // 511 characters is seen and the line is not taken for a cut one.
    size_t want = LINE_MAX_CHARS - n + 2;
    ssize_t r = io_retry(fd, POLLIN, [&] { return recv(fd, peek, want, MSG_PEEK); });
    if (r == 0) return SOCK_LINE_CLOSED;
    if (r < 0) return SOCK_LINE_ERROR;
    size_t i = 0;
    int result = 2;  // 2: the line goes on in the next piece
    for (; i < size_t(r); ++i) {
      char c = peek[i];
      if (c == '\n') {
        ++i;
        result = SOCK_LINE_OK;
        break;
      }
      if (c == '\r') continue;
      if (n == LINE_MAX_CHARS) {
        result = SOCK_LINE_CUT;
        break;
      }
      buf[n++] = c;
    }
    if (result == 2 && n == LINE_MAX_CHARS && i == size_t(r) && size_t(r) < want) result = SOCK_LINE_CUT;
    // Take what was used; a CR seen just before the cut stays dropped.
    if (i > 0) {
      ssize_t t = io_retry(fd, POLLIN, [&] { return recv(fd, peek, i, 0); });
      if (t != ssize_t(i)) return t == 0 ? SOCK_LINE_CLOSED : SOCK_LINE_ERROR;
    }
    if (result != 2) return result;
  }
}

int sock_read_line_nb(int fd, char** cursor, size_t room) {
  if (room == 0) return SOCK_NB_ERROR;
  char* out = *cursor;
  size_t used = 0;  // bytes of room taken, CRs included
  char peek[SOCK_LINE_SIZE];
  for (;;) {
    size_t want = room - 1 - used;
    if (want == 0) {
      *out = '\0';
      *cursor = out;
      return SOCK_NB_CUT;
    }
    if (want > sizeof peek) want = sizeof peek;
    ssize_t r;
    do r = recv(fd, peek, want, MSG_PEEK);
    while (r < 0 && errno == EINTR);
    if (r == 0) {
      *out = '\0';
      *cursor = out;
      return SOCK_NB_CLOSED;
    }
    if (r < 0) {
      *out = '\0';
      *cursor = out;
      return would_block(errno) ? SOCK_NB_PENDING : SOCK_NB_ERROR;
    }
    size_t i = 0;
    bool line = false;
    for (; i < size_t(r); ++i) {
      char c = peek[i];
      ++used;
      if (c == '\n') {
        ++i;
        line = true;
        break;
      }
      if (c != '\r') *out++ = c;
    }
    ssize_t t;
    do t = recv(fd, peek, i, 0);
    while (t < 0 && errno == EINTR);
    *out = '\0';
    *cursor = out;
    if (t != ssize_t(i)) return t == 0 ? SOCK_NB_CLOSED : SOCK_NB_ERROR;
    if (line) return SOCK_NB_LINE;
  }
}

// ---- UDP and names ----

int sock_udp_open(const char* host, uint16_t port, sockaddr_in* addr_out) {
  sockaddr_in sa{};
  if (!host_address(host, port, &sa)) return -1;
  int fd = new_socket(SOCK_DGRAM);
  if (fd < 0) return -1;
  sock_set_nonblocking(&fd);
  if (fd < 0) return -1;
  *addr_out = sa;
  return fd;
}

int sock_gethostbyname(const char* name, uint32_t* ip) {
  in_addr a{};
  if (!resolve_ipv4(name, &a)) return 0;
  *ip = a.s_addr;
  return 1;
}

int sock_hostname(char* buf, size_t len) {
  if (len == 0) return -1;
  if (gethostname(buf, len) != 0) {
    buf[0] = '\0';
    return -1;
  }
  buf[len - 1] = '\0';
  return 0;
}

uint16_t sock_htons(uint16_t v) { return htons(v); }
uint32_t sock_htonl(uint32_t v) { return htonl(v); }

char** sock_reverse_lookup(const uint32_t* ipv4) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = *ipv4;
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
    return nullptr;
  size_t n = std::strlen(host) + 1;
  char* block = static_cast<char*>(std::malloc(n));
  char** list = static_cast<char**>(std::malloc(2 * sizeof(char*)));
  if (block == nullptr || list == nullptr) {
    std::free(block);
    std::free(list);
    return nullptr;
  }
  std::memcpy(block, host, n);
  list[0] = block;
  list[1] = nullptr;
  return list;
}
