// The ident responder (RFC 1413): servers we call (mail and news servers)
// ask it who owns our end of a connection, and it answers with the one user
// name configured in server.kov.
//
// It answers only for connections of this process: the pair of ports must
// name an open TCP connection between the asking host and us whose socket
// is one of ours; any other pair gets NO-USER, a port outside 1-65535 or a
// query that is no pair of numbers INVALID-PORT. The port is bound as root
// (it is privileged) and the thread then drops to the run-as account for
// everything it reads from the network. One query per connection, which
// must arrive within IDENTD_QUERY_MS.
//
// State: g_identd_running is 1 while a responder thread exists;
// g_identd_stopped (core/sys_state.h) is 0 while it answers and 1 when it is
// asked to stop or not running. A second start asks the running responder
// to stop and takes over once it has ended, so a restart picks up a changed
// user name.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>

constexpr uint16_t IDENTD_PORT = 113;
constexpr int IDENTD_QUERY_MS = 3000;
// Pause of the listener between two looks at the socket.
constexpr uint32_t IDENTD_POLL_MS = 50;

// Main-table messages.
constexpr uint32_t IDENTD_MSG_NO_LISTEN = 920;  // %u: port
constexpr uint32_t IDENTD_MSG_ANSWERING = 921;
constexpr uint32_t IDENTD_MSG_STOPPED = 922;
constexpr uint32_t IDENTD_MSG_NO_USER = 923;  // the switch to the run-as account failed

extern std::atomic<int> g_identd_running;

// Whether the connection from our local_ip:local_port to peer_ip:peer_port
// (addresses in network order, ports in host order) is open and its socket
// is one of this process: 1 yes, 0 no, -1 it cannot be told.
int identd_owns_connection(uint32_t local_ip, uint16_t local_port, uint32_t peer_ip, uint16_t peer_port);
using IdentdOwnsFn = int (*)(uint32_t local_ip, uint16_t local_port, uint32_t peer_ip, uint16_t peer_port);

// The answer line (with CR LF) to one query line, asked over the connection
// local <- peer, for the user name.
std::string identd_answer(const char* line, const sockaddr_in& local, const sockaddr_in& peer, const char* user,
                          IdentdOwnsFn owns = identd_owns_connection);

// The responder's listener thread; its argument is a malloc'd copy of the
// user name it answers with (the thread frees it). Ends with
// sys_server_thread_done.
void* identd_thread(void* user_name);
