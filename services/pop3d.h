// The POP3 server: mailbox users (types 0 and 6) read and delete the
// messages stored for them (services/mbox_store.h). A listener on
// Pop3ServerConfig.port starts one session thread per connection; reply
// texts are language section 6, log texts section 5; the server keeps its
// own log.
//
// A session runs as the run-as account; it reads the box index as root and
// opens messages as the box's owner, each only for that access
// (services/mident.h). The user's record stays loaded and locked for the
// whole session (muser_find mode 2), so a second login of the same user is
// refused and deliveries into the box wait; its last_login is written back
// as the session ends. Deletions happen only after QUIT in the transaction
// state; a connection lost before deletes nothing. What a client sees of a
// message is its view: without the store's "From " envelope line, with
// sizes and UIDLs that do not change between sessions.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

constexpr int POP3D_TEXT_SECTION = 5;
constexpr int POP3D_REPLY_SECTION = 6;

// POP3 log levels.
constexpr int POP3D_LOG_SESSION = 0x100;
constexpr int POP3D_LOG_LOGIN = 0x200;
constexpr int POP3D_LOG_COMMAND = 0x400;
constexpr int POP3D_LOG_RETR = 0x800;
constexpr int POP3D_LOG_DELE = 0x1000;
constexpr int POP3D_LOG_ERROR = 0x2000;
constexpr int POP3D_LOG_REPLY = 0x4000;

// Settings that are out of range take these.
constexpr uint16_t POP3D_DEFAULT_IDLE_MINUTES = 10;
constexpr uint16_t POP3D_DEFAULT_SESSIONS = 10;
constexpr size_t POP3D_LINE_MAX = 511;

void* pop3d_listener_thread(void* unused);
void* pop3d_session_thread(void* conn_arg);

// One entry of the POP3 log (levels above; 0 a raw line).
void pop3d_log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Daily: trims the POP3 log to log_kb.
void pop3d_log_trim_cb(const char* arg);
// "-ERR " + text and "+OK " + text.
std::string pop3d_err_reply(const std::string& text);
std::string pop3d_ok_reply(const std::string& text);

// ---- pieces, pure so that they can be tested ----

enum Pop3dCommand : int {
  PC_USER = 0, PC_PASS, PC_APOP, PC_QUIT, PC_STAT, PC_LIST, PC_RSET, PC_RETR, PC_DELE, PC_NOOP, PC_TOP, PC_CAPA,
  PC_UIDL, PC_UNKNOWN,
};
// The command a line starts with (any case, a whole word) and its
// argument after blanks (null when there is none).
Pop3dCommand pop3d_find_command(char* line, char** arg);
// The line as the log shows it: the argument of PASS as 'x' characters.
std::string pop3d_log_line(const char* line);
// The lines of one log entry: the mark of the level's lowest set bit from
// bit 8 on ("*>=<#!]"), " HH:MM:SS ", "(pid) ", the text; level 0 the
// text alone.
std::string pop3d_log_lines(int level, const char* text, const struct tm& now, int pid, bool crlf);
// The APOP stamp "<serial.start@host>".
std::string pop3d_apop_stamp(unsigned long serial, unsigned long start, const char* host);
// Whether an APOP digest (32 hex digits, any case) is the MD5 of stamp and
// password; compared in a time that depends only on the lengths.
bool pop3d_apop_ok(const std::string& stamp, const std::string& password, const char* digest);
// A decimal message number ("1" to "2147483647"); 0 when the text is
// none.
long pop3d_number(const char* text);
