// What the POP3 listener and its sessions share besides services/pop3d.h.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>

// Built by the listener for each accepted connection, freed by the session.
struct Pop3dConnArg {
  int fd;
  sockaddr_in peer;
  uint32_t serial;  // the session's serial number (its APOP stamp)
};

extern std::atomic<int> g_pop3d_sessions;
extern char** g_pop3d_replies;
extern uint32_t g_pop3d_reply_count;
extern char** g_pop3d_texts;
extern uint32_t g_pop3d_text_count;
// This system's host name, as the APOP stamps and QUIT name it.
extern std::string g_pop3d_host;

// Text n of section 5, unformatted ("" when absent).
std::string pop3d_text_fmt(uint32_t n);
