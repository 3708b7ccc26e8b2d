// The main log. Levels are bits; each line carries the mark of its highest
// level bit and the time. Lines come from every thread: the file is opened
// for appending and written under g_log_file_lock, so lines of threads and
// of a second instance never overwrite or cut each other. Control
// characters in the text (CR, LF, ESC, ...) are shown as '.', so text from a
// peer can neither forge a line nor drive the terminal.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

#include "core/lang.h"
#include "core/os_thread.h"

constexpr int LOG_RAW = 0;
constexpr int LOG_FATAL = 0x01;
constexpr int LOG_ERROR = 0x02;
constexpr int LOG_FILE = 0x04;
constexpr int LOG_RECEIPT = 0x08;
constexpr int LOG_SESSION = 0x10;
constexpr int LOG_DETAIL = 0x20;
constexpr int LOG_TRACE = 0x40;
constexpr int LOG_SCREEN = 0x100;
// Bit 7 of GeneralConfig.log_mask: also hide USER and APOP arguments.
constexpr uint8_t LOG_MASK_HIDE_LOGIN = 0x80;

extern const char g_log_marks[9];
extern uint8_t g_log_show_pid;
extern OsMutex g_log_file_lock;
// Set by the -t option: trim the main log at exit even when not configured.
extern uint8_t g_trim_log_now;

void log_write(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Logs message n of the main table, formatted through the checked path.
template <typename... Args>
void log_msg(int level, uint32_t n, Args... args) {
  log_write(level, "%s", msg(n, args...).c_str());
}
// A run's banner: the empty line that opens every run in the log (where
// log_trim_main cuts) and the text after it, each a level-0 line with the
// configured line end, in one write so that no line of another thread
// comes between them. The text is cut and cleaned as for log_write.
void log_write_banner(const char* text);
void log_close();
void log_trim_main();
void log_trim_file(const char* path, uint32_t kb);
void log_trim_lines(const char* path, uint32_t n);
void evt_daily_trim_cb(const char* path);

// A protocol line made safe for a trace: the argument of PASS, of AUTHINFO
// PASS and of AUTH PLAIN (its initial response holds the password), and a
// whole line that is_secret marks (the password line of AUTH LOGIN), become
// LOG_HIDDEN; with bit 7 of the log mask the arguments of USER, AUTHINFO
// USER and APOP (name and digest) too. Commands count only at the start of
// the line, in any case, followed by a blank or tab. A fixed run of 'x'
// rather than one per character, so that not even the length of a secret
// shows. CR and LF at the end of the line are kept.
constexpr const char LOG_HIDDEN[] = "xxxxxxxxxx";
std::string log_hide_secrets(const char* line, bool is_secret);

// The pieces of log_write, pure so that the line forms can be checked.
// The mark of a level written to the file: the highest of its low eight
// bits indexes g_log_marks; LOG_SCREEN alone gives ' '.
char log_mark(int level);
// Replaces every control character (below 0x20, tab included, and 0x7F) by
// '.' in place, so that the text stays one line and drives no terminal.
void log_clean_text(char* text);
// The file line of a cut and cleaned text, line end included: level 0 is
// the text as it stands; otherwise mark, time, the thread id when show_pid,
// and the text.
std::string log_format_file_line(int level, const std::tm& t, const char* text, bool show_pid, int tid,
                                 bool crlf);
// The console line (no line end): mark, hour without leading zero, minute,
// text.
std::string log_format_console_line(char mark, const std::tm& t, const char* text);
