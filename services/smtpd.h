// The SMTP server: a listener on the configured port, one session thread
// per connection, the mail log, and the spool messages it writes.
//
// Every accepted message lies in the spool directory as a numbered pair:
// "%lx.dlv" (the envelope: the sender as given, then one recipient a line,
// each ended by "\n") and "%lx.msg" (the message with CR LF line ends in
// its transmitted form, our Received header first). Both are written under
// temporary names, synced, and renamed into place, the envelope last, so
// that the delivery queue, which takes every ".dlv" that has its ".msg",
// never sees half a message, not even after a crash; the client gets its
// 250 only then.
//
// Reply texts are language section 8, log and window texts section 7,
// loaded by the listener; the settings are g_smtpd_cfg (services/mcfg.h),
// read without a lock while the listener runs: the manager changes them
// only while the listener is stopped or has acknowledged a restart, which
// it does only once every session has ended.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

constexpr int SMTPD_REPLY_SECTION = 8;
constexpr int SMTPD_TEXT_SECTION = 7;

// Mail log levels.
constexpr int SMTPD_LOG_SESSION = 0x100;
constexpr int SMTPD_LOG_COMMAND = 0x200;
constexpr int SMTPD_LOG_MAIL_FROM = 0x400;
constexpr int SMTPD_LOG_RCPT_TO = 0x800;
constexpr int SMTPD_LOG_ERROR = 0x1000;
constexpr int SMTPD_LOG_DOMAIN = 0x4000;
constexpr int SMTPD_LOG_REPLY = 0x8000;

// Messages larger than this are refused when the general configuration
// sets no limit of its own (max_receive_kb).
constexpr uint64_t SMTPD_DEFAULT_MAX_SIZE = 64ull << 20;
// Settings that are out of range take these.
constexpr uint16_t SMTPD_DEFAULT_IDLE_MINUTES = 5;
constexpr uint16_t SMTPD_DEFAULT_SESSIONS = 10;
// Longest command line (without its line end); longer ones are refused.
constexpr size_t SMTPD_LINE_MAX = 511;

void* smtpd_listener_thread(void* unused);
void* smtpd_session_thread(void* conn_arg);

// One entry of the mail log (see smtpd_log_lines for its form).
void smtpd_log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Daily: trims the mail log to its configured size.
void smtpd_log_trim_cb(const char* arg);
// The lines one entry becomes: level 0 the text and the line end; any
// other level every non-empty piece between CR and LF as one line: the
// mark of the level's lowest set bit from "=*#><!%$]" (bits 0-7 '=', 8
// '*', ...), " %T " of the time, "(%i) " with the pid, the piece.
std::string smtpd_log_lines(int level, const char* text, const struct tm& now, int pid, bool crlf);

// The session count and the texts, shared by the listener and sessions.
extern std::atomic<int> g_smtpd_sessions;
extern char** g_smtpd_replies;
extern uint32_t g_smtpd_reply_count;
extern char** g_smtpd_texts;
extern uint32_t g_smtpd_text_count;

// A new spool message number: the next value of the unique counter (0
// becomes 1) whose spool files do not exist yet.
uint32_t mta_new_msgno();
// Hands a spool message number to the delivery queue (list and bounce
// code use it too).
void mta_submit_cb(uint32_t number);

// ---- the pieces, pure so that they can be tested and fuzzed ----

// The commands in the order they are recognised.
enum SmtpdCommand : int {
  SC_HELO = 0,
  SC_MAIL,
  SC_RCPT,
  SC_DATA,
  SC_QUIT,
  SC_RSET,
  SC_NOOP,
  SC_HELP,
  SC_VRFY,
  SC_EXPN,
  SC_EHLO,
  SC_AUTH,
  SC_UNKNOWN,
};
// The command a line starts with (any case) and its argument after blanks
// (null when there is none).
SmtpdCommand smtpd_find_command(char* line, char** arg);

// The message data of one DATA command, fed as it arrives. It ends only at
// CR LF "." CR LF (the "." line itself is not kept); everything before is
// handed to the sink as received, lines of any length included. A CR or a
// LF that is not part of a CR LF pair marks the message bare (it is then
// refused: another server could read such a line end as the end of the
// data and take what follows as commands).
struct SmtpdData {
  uint64_t size = 0;   // bytes handed to the sink
  bool bare = false;   // a lone CR or LF was seen
  bool done = false;   // the end line has been read
  // Internal: the state of the line end and of a line that may be the end.
  uint8_t held = 0;    // bytes held back: 1 ".", 2 ".\r", 3 "\r" (a CR not yet known to be in CR LF)
  bool at_line_start = true;
};
// Feeds n bytes; returns how many were taken (less than n only when the
// end was reached: the rest belongs to the next command). sink gets the
// data to write.
using SmtpdSink = void (*)(void* ctx, const char* data, size_t n);
size_t smtpd_data_feed(SmtpdData* d, const char* buf, size_t n, SmtpdSink sink, void* ctx);

// The Received header of a message: from the peer's name (or the HELO
// name), its address, "HELO" or "EHLO", the HELO name, by our domain, and
// "for" the recipient when there was exactly one.
std::string smtpd_received_header(const char* from_name, uint32_t peer_ip, bool ehlo, const char* helo,
                                  const char* own_domain, const char* single_rcpt, time_t when);
// "Tue, 01 Jan 2030 12:00:00 +0100" for a local time.
std::string smtpd_date(time_t when);
// The SIZE= value of the MAIL FROM parameters (after the address), or 0.
uint64_t smtpd_size_param(const char* params);
// True when the two texts are equal ignoring case, compared in a time
// that depends only on their lengths.
bool smtpd_digest_equal(const char* a, const char* b);
