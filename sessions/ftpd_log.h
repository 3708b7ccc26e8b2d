// The FTP server's own logs, apart from the mailer's main log: the FTP log
// (a line per event or command, with the time and the session number) and
// the session log (a line per finished login: user, address, login and
// logout times, the names of the files moved), and the console viewer of
// the session log.
//
// Both logs are written whatever account a session runs under: the writer
// takes the listener's root identity for the write and puts the thread's
// own back afterwards (per thread only). Text that comes from clients is
// escaped on the way in: a control character never reaches either log as
// itself, so no client can forge a line, and the session log's separators
// (',' and ';') inside a field are escaped too, so its fields always split
// back the same way. The escape is '%' and two hex digits ("%2C"), and '%'
// itself is written "%25".
//
// The FTP log is written under g_ftpd_log_lock, which also keeps the daily
// trim apart; the session log under the online lock.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "core/os_thread.h"

struct FtpdSession;
struct FtpdConfig;

extern OsMutex g_ftpd_log_lock;

// One FTP log entry: with a session the prefix "  %T (%i) ", then the text
// (escaped), then the line end (and an empty line with access_flags bit
// 3). Nothing when log_flags bit 1 is clear. cfg: the session's, or with
// no session the configuration given (null: the listener's current one).
void ftpd_log(const FtpdSession* s, const FtpdConfig* cfg, const std::string& text);
// Log text n of section 3 as an entry of the session.
template <typename... Args>
void ftpd_log_text(const FtpdSession* s, uint32_t n, Args... args);

// Control characters as "%XX" (and '%' as "%25"); with separators also ','
// and ';'.
std::string ftpd_log_escape(const std::string& text, bool separators);

// The session log line of a logged-in session at its logout (with "\n").
std::string ftpd_session_log_line(const FtpdSession& s);
// Appends it to the session log (under the online lock, which the caller
// holds).
void ftpd_session_log_write(const FtpdSession& s);

// "HH:MM:SS MM/DD/YY" at text (the year 99 is 1999, any other yy 2000 +
// yy); -1 when the text does not have that form.
time_t ftpd_parse_log_stamp(const char* text);

// ---- the viewer ----

// The start offsets of the last `count` lines of the session log, oldest
// first.
std::vector<long> ftpd_viewer_offsets(const std::string& path, uint32_t count);
// The shown line of a session log line; false when the line does not give
// the five fields.
bool ftpd_viewer_line(const std::string& line, std::string* shown);
// The uploaded (which 0) or downloaded (1) names of a line, each cut at 76
// characters.
std::vector<std::string> ftpd_viewer_files(const std::string& line, int which);
// The viewer (console only).
void* ftpd_log_viewer_thread(void* unused);

#include "sessions/ftpd.h"

template <typename... Args>
void ftpd_log_text(const FtpdSession* s, uint32_t n, Args... args) {
  ftpd_log(s, nullptr, ftpd_text(n, args...));
}
