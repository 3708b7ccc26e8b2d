// The SOCKS client library's calls the socket layer uses. socks.h itself
// is never included here: it redefines read, write, send, connect and more
// as macros for every file that includes it. A check unit compiled against
// socks.h keeps these prototypes in step with the library's.
#pragma once
#include <sys/select.h>
#include <sys/socket.h>

extern "C" {
int Rconnect(int, const struct sockaddr*, socklen_t);
int Rbind(int, const struct sockaddr*, socklen_t);
int Rlisten(int, int);
int Raccept(int, struct sockaddr*, socklen_t*);
int Rgetsockname(int, struct sockaddr*, socklen_t*);
int Rselect(int, fd_set*, fd_set*, fd_set*, struct timeval*);
// A non-blocking connect through a proxy that is down looks finished to
// the plain call: the library keeps the real error.
int Rgetsockopt(int, int, int, void*, socklen_t*);
// When the proxy refuses while the connect call itself is still running,
// the library puts the unconnected socket back with its error already
// read: only the missing peer shows the failure.
int Rgetpeername(int, struct sockaddr*, socklen_t*);
}
