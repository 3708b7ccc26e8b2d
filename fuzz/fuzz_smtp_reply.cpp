// The SMTP reply reader on hostile input: whatever a server sends, replies
// are read and mapped without reading or writing out of bounds, and the
// reader ends once the input is used up.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/cfg_general.h"
#include "core/sock.h"
#include "mailxport/smtp.h"

namespace {
void quiet_log(int, const char*, ...) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 60000) return 0;
  // The first byte picks the state the reply arrives in.
  uint8_t mode = data[0];
  ++data;
  --size;

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  int big = 1 << 18;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  size_t off = 0;
  while (off < size) {
    ssize_t n = write(fds[1], data + off, size - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(fds[1]);

  SmtpConn c;
  c.log = quiet_log;
  c.sock = fds[0];
  c.buf = static_cast<char*>(calloc(SMTP_BUF_SIZE, 1));
  if (mode & 1) c.caps = SMTP_CAPS_READING;
  if (mode & 2) c.flags |= SMTP_FL_EHLO;
  if (mode & 4) c.flags |= SMTP_FL_ENVELOPE;
  // Each round takes one reply; a malformed line is consumed with it, so
  // the input is used up in at most one round per line.
  for (int i = 0; i < 100000 && c.sock >= 0; ++i) {
    int r = smtpc_read_reply(&c, 1);
    if (r == SMTP_ERR_CONTINUE && (mode & 8)) {
      std::string resp = smtpc_cram_response("fido", "secret", c.buf + 3);
      (void)resp;
    }
    if (c.caps == SMTP_CAPS_READING) c.caps = 0;
  }
  if (c.sock >= 0) close(c.sock);
  free(c.buf);
  return 0;
}
