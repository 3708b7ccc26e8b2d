// POP3 client: the mail intake's reader of POP3 mailboxes and the login of
// POP-before-SMTP.
//
// Message numbers given by callers are always those of the first login of
// the session. A periodic re-login makes the server drop the messages
// deleted so far, so every command sends n - deleted_before.
//
// Every reply and every byte of message data is awaited with the I/O
// time-out. A time-out closes the connection: a reply that comes late must
// never be taken for the answer to the next command (a late "+OK" to a
// DELE would otherwise confirm a RETR, and the message data of a late RETR
// would be read as replies).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/con.h"
#include "mailxport/smtp.h"

struct FileHandle;
struct MailAccount;

// Result codes.
constexpr int POP3C_OK = 0;
constexpr int POP3C_ERR_NOCONN = -1;   // no connection could be made
constexpr int POP3C_ERR_LOST = -2;     // lost, timed out, aborted, or a command could not be sent
constexpr int POP3C_ERR_USER = -3;     // USER refused
constexpr int POP3C_ERR_PASS = -4;     // password or APOP refused
constexpr int POP3C_ERR_STAT = -5;     // STAT or LIST failed
constexpr int POP3C_ERR_REFUSED = -6;  // RETR or DELE refused
constexpr int POP3C_ERR_SKIPPED = -7;  // the user skipped the message (it stays on the server)
// The message could not be stored (disk full, write error). Its data was
// read to the end, so the connection is still usable; the message stays
// on the server for the next cycle.
constexpr int POP3C_ERR_LOCAL = -8;

// Pop3Conn.flags
constexpr uint8_t POP3C_FL_TOP = 0x01;  // the server accepts TOP
constexpr uint8_t POP3C_FL_PIPELINING = 0x02;  // the server's CAPA offers PIPELINING (RFC 2449)

// MailAccount.pop_flags (account byte 400)
constexpr uint8_t POP3C_ACC_RELOGIN = 0x01;    // log in again periodically
constexpr uint8_t POP3C_ACC_APOP = 0x02;       // APOP allowed
constexpr uint8_t POP3C_ACC_LOGGED_IN = 0x10;  // set by a successful login

constexpr size_t POP3C_BUF_SIZE = 4096;
constexpr uint16_t POP3C_PORT = 110;
// Message data is received in pieces of this size.
constexpr size_t POP3C_RECV_CHUNK = 65536;
// Lines of the body fetched with the header.
constexpr int POP3C_TOP_LINES = 7;

// Owned by the intake task. A new one has sock -1 and the rest zero, with
// window (and log, when not the main log) set by the owner.
struct Pop3Conn {
  int sock = -1;            // must stay the first field (smtpc_send_cmd takes its address)
  void* window = nullptr;   // console window for messages, progress and keys; may be null
  const char* host = nullptr;  // the account's POP3 host (points into the account record)
  char* buf = nullptr;      // POP3C_BUF_SIZE bytes; allocated at login, freed by pop3c_quit
  int32_t relogin_at = 0;   // tick deadline of the next periodic login
  MailAccount* settings = nullptr;  // the account (its POP3 block and byte 400/401)
  int32_t deleted_since_login = 0;
  int32_t deleted_before = 0;  // subtracted from every message number sent
  int32_t msg_size = 0;        // size of the current message from LIST (0 = unknown)
  uint8_t flags = 0;
  // Where traces and errors go; null is the main log.
  SmtpLogFn log = nullptr;
  // The message being received in the window's progress area.
  ProgressArea progress{};
  // Received bytes not yet taken: replies are read in large blocks, and a
  // block may end past the reply being read. Emptied when the connection
  // closes.
  std::vector<char> rx;
  size_t rx_pos = 0;
  size_t rx_len = 0;
  // The message whose TOP went out with its LIST and whose reply is still
  // to be read (0: none).
  int32_t top_ahead = 0;
};
// The window row of the progress area of a message.
constexpr int POP3C_PROGRESS_ROW = 5;

// Connects and logs in: APOP when the account allows it and the greeting
// carries a stamp, else USER and PASS. 0, or -1 / -2 / -3 / -4.
int pop3c_login(Pop3Conn* conn, MailAccount* settings);
// "STAT": the number of messages (0 when the reply holds none), the total
// size in *total_size; -5 (after QUIT) or -2 on failure.
int pop3c_stat(Pop3Conn* conn, long* total_size);
// "LIST n": the size into msg_size; 0, -5 (after QUIT) or -2. Where the
// server pipelines and takes TOP, "TOP n 7" goes out with it; its reply is
// read by pop3c_top, or dropped before any other command.
int pop3c_list(Pop3Conn* conn, int n);
// "TOP n 7" into out (LF line ends, dots unstuffed): 0 when only the top
// was fetched, 1 when the server refused TOP and the whole message was
// fetched by RETR instead (TOP is then not tried again in this session),
// negative on failure.
int pop3c_top(Pop3Conn* conn, int n, FileHandle* out);
// "RETR n" into out, dot-unstuffed, with the progress display and its
// skip and abort keys. The stored message is the text between the reply
// line and the final line ".", without the line end that precedes that
// line. The last positive receive count, or negative.
int pop3c_retr(Pop3Conn* conn, int n, FileHandle* out);
// "DELE n": 0, -2 or -6.
int pop3c_dele(Pop3Conn* conn, int n);
// "QUIT", close, free the buffer: 0 when the server answered "+OK" (only
// then have the deletions surely taken effect), else -2.
int pop3c_quit(Pop3Conn* conn);
// Logs in again when periodic re-login is on and due: 1 to go on, 0 when
// the new login failed (message 418). When the QUIT of the old login was
// not answered "+OK" after deletions, the server may have removed some,
// all or none of them, so the message numbers are no longer known: the
// re-login then counts as failed and the connection stays closed.
int pop3c_relogin_if_due(Pop3Conn* conn);
// One reply line into buf: 1 for "+OK...", 0 for any other reply or a
// time-out (which closes the connection), -2 when the connection was lost
// or the user aborted (logged and closed).
int pop3c_read_ok(Pop3Conn* conn);
// Message 417 with the host and text at LOG_ERROR; pop3c_fail also closes;
// pop3c_quit_fail sends "QUIT", then fails, and returns code (-2 when QUIT
// could not be sent).
void pop3c_log_error(Pop3Conn* conn, const char* text);
void pop3c_fail(Pop3Conn* conn, const char* text);
int pop3c_quit_fail(Pop3Conn* conn, const char* text, int code);

// The I/O time-out in seconds: io_timeout_extra + 60.
int pop3c_io_timeout();

// ---- pieces of the above, pure so that they can be tested and fuzzed ----

// The APOP stamp of a greeting: from '<' through the first '>' (or to the
// first white space when no '>' comes before it). False when the greeting
// has no '<'.
bool pop3c_apop_stamp(const char* greeting, const char** start, size_t* len);
// 32 lower-case hex digits (and a NUL) of MD5(stamp followed by password).
void pop3c_apop_digest(const char* stamp, size_t stamp_len, const char* password, char out[33]);
// The size in a "+OK n size" reply of LIST: true with *size.
bool pop3c_parse_list(const char* reply, long* size);
// The count and size in a "+OK count size" reply of STAT.
bool pop3c_parse_stat(const char* reply, int* count, long* size);

// The multi-line data of a reply, taken apart as it arrives: one leading
// dot is removed from every line, the line "." ends the data. Only CR LF
// ends a line (and the data starts at a line start), so the end is found
// in an empty message, after a first line "..", and wherever the five
// bytes CR LF "." CR LF fall between two receives.
struct Pop3Unstuff {
  uint8_t state = 0;    // where in a line the next byte falls
  uint8_t held = 0;     // a line end is held back until the next line shows it is not the last
  uint8_t lf_only = 0;  // line ends written as LF alone, the last one too (the TOP form)
  uint8_t done = 0;     // the final line "." was seen
};
// Scans in[0..len), appending the message bytes to out (which must have
// room for len + 3 bytes). Returns the bytes of `in` used: less than len
// only when the end was found (the rest follows the data).
size_t pop3c_unstuff(Pop3Unstuff* u, const char* in, size_t len, char* out, size_t* out_len);
