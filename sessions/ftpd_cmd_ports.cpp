// The commands that prepare a data connection (PORT, EPRT, PASV, EPSV) and
// ABOR.
//
// An active data connection only ever goes to the client's own address,
// whatever the configuration says about foreign addresses (which concerns
// passive connections only): the server must never be made to connect to
// a third host for a client. Ports are checked as numbers before they are
// stored, so no value can wrap into a small port.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "core/os_time.h"
#include "core/sock.h"
#include "sessions/ftpd_cmd.h"

namespace {

constexpr uint32_t R_PORT_OK = 4;
constexpr uint32_t R_ABOR_PREPARED = 16;
constexpr uint32_t R_ABOR = 17;
constexpr uint32_t R_PASV = 19;
constexpr uint32_t R_NO_LISTEN = 43;
constexpr uint32_t R_SYNTAX = 46;
constexpr uint32_t R_BAD_TARGET = 71;
constexpr uint32_t R_PROTOCOL = 85;
constexpr uint32_t R_EPRT_OK = 86;
constexpr uint32_t R_EPSV = 87;
constexpr uint32_t R_AFTER_ALL = 88;

// A decimal number of at most `digits` digits at *p (blanks around it
// allowed); -1 when there is none.
long take_number(const char** p, int digits) {
  const char* q = *p;
  while (*q == ' ') ++q;
  long v = 0;
  int n = 0;
  while (*q >= '0' && *q <= '9') {
    if (++n > digits) return -1;
    v = v * 10 + (*q++ - '0');
  }
  if (n == 0) return -1;
  while (*q == ' ') ++q;
  *p = q;
  return v;
}

void close_listener(FtpdSession* s) {
  // The listener of an earlier PASV or EPSV; a running transfer's socket is
  // its data thread's and never here.
  sock_close(&s->data_fd);
}

int store_target(FtpdSession* s, const uint8_t target[6], uint32_t ok_reply) {
  int r = ftpd_check_data_target(s, target);
  if (r != 0) return ftpd_reply(s, uint32_t(r));
  std::memcpy(s->port_addr, target, 6);
  return ftpd_reply(s, ok_reply);
}

int listen_passive(FtpdSession* s, uint32_t* ip, uint16_t* port) {
  close_listener(s);
  s->data_fd = sock_listen_data(s->ctrl_fd, ip, port);
  std::memset(s->port_addr, 0, sizeof s->port_addr);
  return s->data_fd;
}

}  // namespace

bool ftpd_parse_port(const char* arg, uint8_t out[6]) {
  const char* p = arg;
  for (int i = 0; i < 6; ++i) {
    long v = take_number(&p, 3);
    if (v < 0 || v > 255) return false;
    out[i] = uint8_t(v);
    if (i < 5) {
      if (*p != ',') return false;
      ++p;
    }
  }
  return *p == '\0';
}

int ftpd_parse_eprt(const char* arg, uint8_t out[6]) {
  if (arg[0] == '\0') return R_SYNTAX;
  char d = arg[0];
  // The delimiter is a printable character that cannot be part of a field.
  if (d < 33 || d > 126 || (d >= '0' && d <= '9') || d == '.') return R_PROTOCOL;
  const char* f[3];
  size_t len[3];
  const char* p = arg + 1;
  for (int i = 0; i < 3; ++i) {
    const char* e = std::strchr(p, d);
    if (e == nullptr) return R_PROTOCOL;
    f[i] = p;
    len[i] = size_t(e - p);
    p = e + 1;
  }
  if (*p != '\0') return R_PROTOCOL;
  if (len[0] != 1 || f[0][0] != '1') return R_PROTOCOL;
  std::string addr(f[1], len[1]), port(f[2], len[2]);
  const char* a = addr.c_str();
  for (int i = 0; i < 4; ++i) {
    if (*a < '0' || *a > '9') return R_PROTOCOL;
    long v = take_number(&a, 3);
    if (v < 0 || v > 255) return R_PROTOCOL;
    out[i] = uint8_t(v);
    if (i < 3) {
      if (*a != '.') return R_PROTOCOL;
      ++a;
    }
  }
  if (*a != '\0') return R_PROTOCOL;
  const char* q = port.c_str();
  if (*q < '0' || *q > '9') return R_PROTOCOL;
  long v = take_number(&q, 5);
  if (v < 0 || *q != '\0') return R_PROTOCOL;
  // Checked as the number it is, before it is made a 16-bit port.
  if (v < 1 || v > 65535) return R_BAD_TARGET;
  out[4] = uint8_t(v >> 8);
  out[5] = uint8_t(v & 0xff);
  return 0;
}

int ftpd_check_data_target(const FtpdSession* s, const uint8_t target[6]) {
  unsigned port = unsigned(target[4]) << 8 | target[5];
  if (port == 0) return R_BAD_TARGET;
  if (port < 1024 && !(s->cfg->hdr.access_flags & FTPD_LOW_DATA_PORTS)) return R_BAD_TARGET;
  if (std::memcmp(target, &s->peer.sin_addr.s_addr, 4) != 0) return R_BAD_TARGET;
  return 0;
}

int ftpd_cmd_port(char* arg, FtpdSession* s) {
  if (!ftpd_data_busy(s)) close_listener(s);
  if (s->lock_flags & FTPD_EPSV_ALL) return ftpd_reply(s, R_AFTER_ALL);
  uint8_t t[6];
  if (!ftpd_parse_port(arg, t)) return ftpd_reply(s, R_SYNTAX);
  return store_target(s, t, R_PORT_OK);
}

int ftpd_cmd_eprt(char* arg, FtpdSession* s) {
  if (!ftpd_data_busy(s)) close_listener(s);
  if (s->lock_flags & FTPD_EPSV_ALL) return ftpd_reply(s, R_AFTER_ALL);
  uint8_t t[6];
  int r = ftpd_parse_eprt(arg, t);
  if (r != 0) return ftpd_reply(s, uint32_t(r));
  return store_target(s, t, R_EPRT_OK);
}

int ftpd_cmd_pasv(char* arg, FtpdSession* s) {
  (void)arg;
  if (s->lock_flags & FTPD_EPSV_ALL) {
    close_listener(s);
    return ftpd_reply(s, R_AFTER_ALL);
  }
  uint32_t ip;
  uint16_t port;
  if (listen_passive(s, &ip, &port) < 0) return ftpd_reply(s, R_NO_LISTEN);
  const auto* a = reinterpret_cast<const uint8_t*>(&ip);
  const auto* b = reinterpret_cast<const uint8_t*>(&port);
  return ftpd_reply(s, R_PASV, int(a[0]), int(a[1]), int(a[2]), int(a[3]), int(b[0]), int(b[1]));
}

int ftpd_cmd_epsv(char* arg, FtpdSession* s) {
  close_listener(s);
  if (strcasecmp(arg, "ALL") == 0) {
    s->lock_flags |= FTPD_EPSV_ALL;
  } else if (arg[0] != '\0' && std::strcmp(arg, "1") != 0) {
    return ftpd_reply(s, R_PROTOCOL);
  }
  uint32_t ip;
  uint16_t port;
  if (listen_passive(s, &ip, &port) < 0) return ftpd_reply(s, R_NO_LISTEN);
  return ftpd_reply(s, R_EPSV, int(sock_htons(port)));
}

int ftpd_cmd_abor(char* arg, FtpdSession* s) {
  (void)arg;
  if (ftpd_data_busy(s)) {
    s->abort = 1;
    while (ftpd_data_busy(s)) os_sleep_ms(10, 0);
    return ftpd_reply(s, R_ABOR);
  }
  static const uint8_t kNone[6] = {};
  if (s->data_fd >= 0 || std::memcmp(s->port_addr, kNone, 6) != 0) return ftpd_reply(s, R_ABOR_PREPARED);
  return ftpd_reply(s, R_ABOR);
}
