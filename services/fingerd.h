// The finger responder: answers one query line per connection (RFC 1288
// style) about the mail users of the user directory, with the facts
// FingerConfig.fields asks for (texts of language section 9). It serves
// one connection at a time and runs only beside the POP3 or SMTP services.
//
// A client gets at most a few seconds to send its query. A user's plan
// file is opened as that user (services/mident.h), never through a
// symbolic link, only when it is a plain file, and sent up to
// FINGERD_PLAN_MAX bytes: a plan cannot show what its owner may not read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

constexpr int FINGERD_SECTION = 9;
constexpr size_t FINGERD_PLAN_MAX = 64 * 1024;
constexpr uint32_t FINGERD_QUERY_MS = 10000;

void* finger_server_thread(void* unused);

// ---- pieces, pure so that they can be tested ----

enum FingerQuery : int {
  FQ_LIST = 0,      // no user named: text 0
  FQ_FORWARD = 1,   // more than one '@': text 1
  FQ_USER = 2,      // *user holds the name (host part dropped)
};
// Reads a query line: an optional "/W" (any case) and blanks, then the
// user and an optional "@host".
FingerQuery finger_parse_query(const char* line, std::string* user);
