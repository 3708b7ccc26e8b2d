// SMTP client: one connection kept open between the mails of a batch.
//
// Replies are mapped onto a few result codes the callers act on (retry
// later, give up on this recipient, reconnect). Every error goes through the
// connection's own log function, so the same client writes to the main log
// on the mailer side and to the mail server's log on the server side.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Where protocol traces and errors go (log_write has this form).
using SmtpLogFn = void (*)(int level, const char* fmt, ...);

// Result codes of every operation.
constexpr int SMTP_OK = 0;
constexpr int SMTP_ERR_NOCONN = -1;    // no connection, or a send failed
constexpr int SMTP_ERR_CMD = -2;       // command not accepted, unexpected or malformed reply
constexpr int SMTP_ERR_LOST = -4;      // lost, timed out, closed by the server (421), user abort
constexpr int SMTP_ERR_TEMP = -5;      // temporary or storage refusal
constexpr int SMTP_ERR_ADDR = -6;      // address refused
constexpr int SMTP_ERR_CONTINUE = -7;  // 334: go on with the AUTH exchange
constexpr int SMTP_ERR_AUTH = -8;      // authentication refused (535)

// SmtpConn.caps
constexpr uint8_t SMTP_CAP_LOGIN = 0x01;
constexpr uint8_t SMTP_CAP_CRAM = 0x02;
constexpr uint8_t SMTP_CAP_8BITMIME = 0x04;
constexpr uint8_t SMTP_CAPS_READING = 0xFF;  // the EHLO reply is being read
// SmtpConn.flags
constexpr uint8_t SMTP_FL_OPENED = 0x01;
constexpr uint8_t SMTP_FL_EHLO = 0x02;
constexpr uint8_t SMTP_FL_ENVELOPE = 0x04;

constexpr size_t SMTP_BUF_SIZE = 4096;
constexpr size_t SMTP_CMD_SIZE = 1024;

// Owned by the caller. A new one is all zero but `sock` = -1, with `log`
// and `window` set by the owner.
struct SmtpConn {
  int sock = -1;               // -1 when not connected; must stay the first field
  void* window = nullptr;      // console window (TuiWindow) for the abort key; may be null
  char* host = nullptr;        // heap copy of the host of the open connection
  char* buf = nullptr;         // SMTP_BUF_SIZE bytes for reply lines, allocated on first open
  SmtpLogFn log = nullptr;
  int reply_code = 0;          // code of the last reply; -1 after a time-out or lost connection
  uint8_t caps = 0;
  uint8_t flags = 0;
  // Heap copy of the user the open connection logged in as ("" for none).
  // With `host` it decides whether a connection may be reused: two accounts
  // on one smarthost must never send as each other.
  char* user = nullptr;
  // Message text sent since DATA ends with a line end (or nothing was sent
  // yet), so that the end of data adds no empty line of its own.
  uint8_t data_at_line_start = 1;
  // The largest message the server takes (its EHLO "SIZE"; 0: not said).
  uint64_t size_limit = 0;
  // The last line of the last reply, kept for the log after the
  // connection is gone ("" when the server never answered).
  char last_reply[256] = "";
  // The address of the envelope command the server refused last.
  char refused[256] = "";
};

// Connects (port 25, or the port after ':' in host), reads the greeting,
// sends EHLO (HELO when EHLO is not understood) and logs in when a password
// is given: CRAM-MD5 when offered, else LOGIN. A connection already open to
// the same host (any letter case) for the same user is reused at once;
// another one is closed first. An open that fails closes and clears the
// connection: the next open starts afresh (it never reuses a connection
// whose login was refused, nor stays failed for every later host).
int smtpc_open(SmtpConn* conn, const char* host, const char* helo_name, const char* auth_user,
               const char* auth_password);
// RSET, MAIL FROM, RCPT TO for the recipient and each entry of the
// null-terminated cc_list (may be null), DATA; 0 once the server waits for
// the message text (354).
int smtpc_envelope(SmtpConn* conn, const char* sender_local, const char* sender_domain,
                   const char* recipient, const char* const* cc_list);
// Sends message text unchanged: the caller has dot-stuffed it (see
// smtpc_dot_stuff) and uses CR LF line ends. 0; -1 after closing the socket
// when a send fails; -4 without a socket.
int smtpc_send_data(SmtpConn* conn, const char* data, size_t len);
// Ends the message text ("." on a line of its own, after a line end when the
// text did not end with one) and reads the final reply with the end-of-data
// time-out.
int smtpc_end_data(SmtpConn* conn);
// RSET and its reply; -4 when the command cannot be sent.
int smtpc_rset(SmtpConn* conn);
// RSET and QUIT when connected, then closes the socket and frees host, user
// and buf. The object can be opened again afterwards. Returns 0.
int smtpc_close(SmtpConn* conn);
// Reads one reply (all its lines) and maps its code.
int smtpc_read_reply(SmtpConn* conn, int timeout_seconds);
// Formats one command line (at most SMTP_CMD_SIZE bytes), traces it as
// "S %s" with secrets masked, and sends it with CR LF. `sock` is the first
// field of the connection object (the POP3 client shares this). A line that
// would hold CR, LF or NUL, or that does not fit, is refused unsent (-2,
// logged); 0, or -1 after closing the socket when the send fails.
int smtpc_send_cmd(int* sock, SmtpLogFn log, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// The same for a line that is a secret as a whole (the AUTH LOGIN password,
// the CRAM-MD5 response): traced as x characters.
int smtpc_send_secret(int* sock, SmtpLogFn log, const char* line);
// Logs message 405 with the host and text at LOG_ERROR; smtpc_fail also
// closes the socket.
void smtpc_log_error(SmtpConn* conn, const char* text);
void smtpc_fail(SmtpConn* conn, const char* text);

// ---- pieces of the above, pure so that they can be tested and fuzzed ----

// Takes one reply line (without its line end). Returns 1 when more lines
// follow, 0 for the last line of the reply (its code in *code), -2 when the
// line does not start with three digits. While conn->caps is
// SMTP_CAPS_READING, capabilities found in the line are added to *caps_seen.
int smtpc_reply_line(SmtpConn* conn, const char* line, uint8_t* caps_seen, int* code);
// Maps a reply code (-1 for a time-out or a lost connection) onto a result,
// logging and closing the socket as the code asks; sets reply_code.
int smtpc_map_reply(SmtpConn* conn, int code);
// The base64 CRAM-MD5 response to a base64 challenge: "user hexdigest"
// encoded. Empty when the challenge does not decode.
std::string smtpc_cram_response(const char* user, const char* password, const char* challenge_b64);
// Dot-stuffs message text with CR LF or LF line ends: a '.' that begins a
// line gets a second '.' in front. *at_line_start carries the state from one
// piece of text to the next (start with true). Appends to out.
void smtpc_dot_stuff(const char* data, size_t len, bool* at_line_start, std::string* out);
// Reply time-outs in seconds.
int smtpc_greeting_timeout();
int smtpc_reply_timeout();
int smtpc_end_data_timeout();
