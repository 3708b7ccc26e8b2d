// The socket layer: TCP client connections with time-outs and a user abort,
// listeners with a flood guard, FTP data ports, UDP, sends and receives
// that wait with a time-out, CRLF output, line readers and name lookups.
//
// Every TCP connect, bind, listen, accept, getsockname, select and the
// pending-error read of a connect go through the SOCKS client library, so a
// proxy configured outside the program (the library's own configuration
// file and environment) is used transparently. Socket creation, options,
// send, receive and UDP use the plain system calls.
//
// A socket is a plain descriptor; -1 means none. Functions that close a
// socket take its address and set it to -1. Every socket returned here is
// non-blocking. Addresses are IPv4, ports and addresses in network order
// inside sockaddr_in. Sockets belong to the thread that made them.
//
// Every wait polls and sleeps instead of blocking, so that the abort key,
// the time-outs and the global stop flag are seen promptly; an interrupted
// call (EINTR: the SOCKS library raises SIGIO) is simply tried again. Sends
// never raise SIGPIPE: a peer that resets the connection gives an error
// result, never the end of the process.
#pragma once
#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Wait time-out of the send and receive loops in hundredths of a second;
// set by net_go_online. Starts at the shortest configurable value (60 s)
// so that a receive before the first online period does not give up at
// once.
extern uint16_t g_sock_timeout;
// The connect time-out handed to net_go_online, in hundredths (kept for
// reference; the connect waits use the general configuration).
extern uint16_t g_sock_connect_timeout;

// Connect time-out from the general configuration, in hundredths of a
// second: (connect_timeout_extra + 60) seconds.
int32_t sock_connect_timeout_ticks();

// ---- connecting ----

// Connects to host ("name", "1.2.3.4", or either with ":port", whose number
// replaces port; the text is only read). Port in host order. An unknown
// name logs message 502 and gives -1. With addr_out the connect is started
// non-blocking (in progress counts as started) and the address is left in
// addr_out for sock_connect_poll; without it the connect completes before
// the socket is made non-blocking. The socket or -1.
int sock_connect(const char* host, uint16_t port, sockaddr_in* addr_out);
// Zero-time check of a connect in progress: 1 connected; 0 with *fd -1 when
// it failed (socket closed); 0 with the socket open while still pending.
int sock_connect_poll(int* fd);
// Results of net_wait_connect, net_accept_wait and net_connect_list.
constexpr int NET_WAIT_OK = 0;
constexpr int NET_WAIT_FAILED = 1;  // net_wait_connect: *fd is -1
constexpr int NET_WAIT_ABORT = 2;   // the user pressed Alt-T in the window
constexpr int NET_WAIT_TIMEOUT = 3;
// Polls a started connect every 100 ms until it is connected (0), failed
// (1, *fd -1), the connect time-out passed (3, the socket stays open for
// the caller) or the abort key came in window (2; window may be null).
int net_wait_connect(int* fd, void* window);
// Connects to the first host of host_list (at most 256 characters, names
// separated by commas and/or blanks) that answers on port; the socket goes
// to *fd_out (the connection object's socket field). 0 connected, 1
// aborted by the key, 2 the list was empty or no connect could even be
// started, 3 some were started but none completed. With a window, message
// 632 shows each host on the console.
int net_connect_list(int* fd_out, void* window, const char* host_list, uint16_t port);
// Connects non-blocking to ip:port (network order; copied into addr_out)
// from local_port of local_addr (network order) when local_port is nonzero
// (host order): SO_REUSEADDR, and a busy port is retried after 0.5, 1, ...
// 5 seconds. The socket or -1.
int sock_connect_from(uint32_t ip, uint16_t port, sockaddr_in* addr_out, uint16_t local_port,
                      uint32_t local_addr);

// ---- listening ----

// A listener on every local address on port (host order; 0 = any free
// port), backlog 10. When the library placed it on another port than asked
// (a SOCKS route without a direct bind), it is closed and -1 given.
int sock_listen(uint16_t port);
// One waiting connection: the peer's address in peer_addr, with local_addr
// also the local end; OOB data inline. The socket or -1 (nothing waiting).
int sock_accept(int listen_fd, sockaddr_in* peer_addr, sockaddr_in* local_addr);
// Accepts on a one-connection listener: when peer_addr is null and a
// connection came, the listener is closed (*listen_fd -1). -1 when nothing
// is waiting.
int sock_accept_once(int* listen_fd, sockaddr_in* peer_addr);
// Calls sock_accept_once every 100 ms until a connection comes (0, socket in
// *fd), the connect time-out passes (3) or the abort key comes (2).
int net_accept_wait(int* listen_fd, sockaddr_in* peer_addr, int* fd, void* window);
// A data-connection listener on the local address of connected_fd with a
// free port, backlog 1; its address and port (network order) in *ip and
// *port. -1 on any failure.
int sock_listen_data(int connected_fd, uint32_t* ip, uint16_t* port);

// Flood guard state, one per listener, zero at start.
struct FloodState {
  uint32_t since;  // seconds
  uint32_t peer;   // IPv4 address, network order
  uint16_t count;
};
// 1 when this connection is to be refused.
int net_flood_check(FloodState* state, const sockaddr_in* peer_addr);
// The same at a given time in seconds.
int net_flood_check_at(FloodState* state, const sockaddr_in* peer_addr, uint32_t now);

// ---- data transfer ----
// "Retry" means: on EAGAIN (or EINTR) sleep and try again until
// g_sock_timeout hundredths have passed since the call began; then the last
// negative result is returned.

// One send with retry: the bytes sent, or negative.
ssize_t sock_send_wait(int fd, const void* buf, size_t len);
// Sends everything: 0, or the failing result minus 1 (negative).
ssize_t sock_send_all(int fd, const void* buf, size_t len);
// Formats (cut so that it and CR LF fit in 8192 bytes), appends CR LF and
// sends it all: 0, or negative.
int sock_printf(int fd, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// One send; a full buffer gives 0.
ssize_t sock_send_nb(int fd, const void* buf, size_t len);
// One datagram.
ssize_t sock_sendto(int fd, const sockaddr_in* addr, const void* buf, size_t len);
// One receive with retry: its result (0 = the peer closed).
ssize_t sock_recv_wait(int fd, void* buf, size_t len);
// One datagram with retry; the sender in *addr (may be null).
ssize_t sock_recvfrom_wait(int fd, sockaddr_in* addr, void* buf, size_t len);
// Receives until len bytes arrived or the stream ended: the count, or the
// negative result of a failing receive.
ssize_t sock_recv_exact(int fd, void* buf, size_t len);
// One receive: nothing waiting gives 0, an ended stream -2, else its result.
ssize_t sock_recv_nb(int fd, void* buf, size_t len);

// Size of sock_read_line's buffer.
constexpr size_t SOCK_LINE_SIZE = 512;
// Results of sock_read_line.
constexpr int SOCK_LINE_OK = 0;
constexpr int SOCK_LINE_CUT = 1;  // 511 characters without LF: the rest is still waiting
constexpr int SOCK_LINE_CLOSED = -1;
constexpr int SOCK_LINE_ERROR = -2;  // error or time-out
// Reads one line into buf (SOCK_LINE_SIZE bytes, cleared first): LF ends it
// and is not stored, CR is dropped. Nothing after the LF is consumed. A
// line of more than 511 characters gives its first 511 and SOCK_LINE_CUT,
// so that a server can refuse it instead of running its tail as a command.
// SOCK_LINE_CLOSED when the peer closed before a LF.
int sock_read_line(int fd, char* buf);
// Results of sock_read_line_nb.
constexpr int SOCK_NB_LINE = 1;     // a LF arrived (replaced by NUL)
constexpr int SOCK_NB_CUT = 2;      // the room filled without a LF (text ended there)
constexpr int SOCK_NB_PENDING = 0;  // nothing more waiting: call again with the same cursor
constexpr int SOCK_NB_CLOSED = -2;
constexpr int SOCK_NB_ERROR = -1;
// Reads what is waiting into the caller's buffer at *cursor, advancing it.
// room is the space left at *cursor, the ending NUL included; a CR is
// dropped but counts against room. The text is always NUL-terminated at
// *cursor (room must be at least 1).
int sock_read_line_nb(int fd, char** cursor, size_t room);

// ---- sockets ----

// Closes when not -1 and sets -1; returns 1.
int sock_close(int* fd);
// Back to blocking mode, close, -1: the close result (0 for no socket).
int sock_close_blocking(int* fd);
// Non-blocking mode on; when that fails the socket is closed (*fd -1).
void sock_set_nonblocking(int* fd);
// A non-blocking UDP socket for host:port (resolved as in sock_connect;
// message 502 and -1 when unknown); the address in addr_out.
int sock_udp_open(const char* host, uint16_t port, sockaddr_in* addr_out);

// ---- names ----

// The first IPv4 address of name (a dotted address or a host name) in
// network order in *ip: 1, or 0 when unknown.
int sock_gethostbyname(const char* name, uint32_t* ip);
// The local host name, NUL-terminated within len: 0, or -1.
int sock_hostname(char* buf, size_t len);
uint16_t sock_htons(uint16_t v);
uint32_t sock_htonl(uint32_t v);
// Reverse lookup of an IPv4 address (network order): null when unknown;
// else a malloc'd array {name, null} whose strings lie in one malloc'd
// block that entry 0 points to: the caller frees entry 0, then the array.
char** sock_reverse_lookup(const uint32_t* ipv4);

// ---- the SOCKS library's start ----

// The library reads its configuration before main; with neither
// $SOCKS_CONF nor its default file it would end the process at the first
// call. 1 when the layer therefore chose direct connections
// (SOCKS_CONF=/dev/null) at load time.
int sock_socks_defaulted();

// 1 when the key waiting for the console window is Alt-T (^T); never
// waits, 0 without a window or console.
int sock_window_abort_key(void* window);
