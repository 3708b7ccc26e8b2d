// The FTP client: the exchanges with nodes whose link is FTP. The script
// interpreter (sessions/fscr.h) issues every remote operation through these
// functions, and the FTP transport tasks keep one FtpConn per task session
// slot, so that tasks in a row to the same host reuse the control
// connection (REIN) instead of logging in again.
//
// Every operation returns a small FtpcError code that the scripts test.
// Data connections use active mode (PORT) or passive mode (PASV) as
// configured, and switch to the other mode once per connection when the
// first one fails.
//
// What callers may rely on:
// - A data connection only ever goes to, or is accepted from, the address
//   of the control connection's peer: the address a PASV reply names is
//   not used (only its port), and an active-mode connection from another
//   address is refused, so a server cannot point the client at a third
//   host.
// - No command goes out with a CR or LF in it: a name or text holding one
//   is refused before anything is sent (FTPC_REFUSED), so a remote name can
//   never smuggle a second command.
// - The password is never written to the log: the trace of PASS (and with
//   the log mask's bit 7 the trace of USER) shows a fixed run of 'x'.
// - Replies are read line by line into a fixed buffer; a server that never
//   ends a multi-line reply is cut off after FTPC_MAX_REPLY_LINES lines.
//
// One FtpConn is used by one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

struct FileHandle;

constexpr uint16_t FTPC_DEFAULT_PORT = 21;
constexpr size_t FTPC_BUF_SIZE = 4096;
constexpr size_t FTPC_CMD_SIZE = 1024;
constexpr uint32_t FTPC_BLOCK = 4096;
constexpr int FTPC_MAX_REPLY_LINES = 10000;

// FtpConn.mode
constexpr uint8_t FTPC_MODE_BINARY = 0x01;  // TYPE I was accepted
constexpr uint8_t FTPC_MODE_LOGGED_IN = 0x10;
constexpr uint8_t FTPC_MODE_ACTIVE = 0x40;  // PORT; clear: PASV
// FtpConn.flags
constexpr uint8_t FTPC_FLAG_ALLO = 0x01;      // send ALLO before uploads
constexpr uint8_t FTPC_FLAG_STOU = 0x02;      // try STOU
constexpr uint8_t FTPC_FLAG_SWITCHED = 0x04;  // the data mode was switched once on this connection

// GeneralConfig.ftp_flags
constexpr uint8_t FTPC_CFG_PASSIVE = 0x01;
constexpr uint8_t FTPC_CFG_KEEP_FETCHED = 0x40;  // keep fetched files on FTP servers

enum FtpcError : int {
  FTPC_OK = 0,
  FTPC_NOT_CONNECTED = -1,
  FTPC_LOST = -2,             // connection lost, time-out, 421, user abort, a failed send
  FTPC_DATA_FAILED = -3,      // the data connection failed
  FTPC_STORAGE = -4,          // 552, or a local write error
  FTPC_REFUSED = -5,          // 450, 530, 532, 550; also a command refused before sending
  FTPC_TRANSFER_FAILED = -6,  // 425, 426, 451, 551, 452, a refused PASV (500, 501, 530)
  FTPC_NAME_REFUSED = -7,     // 553
  FTPC_UNSUPPORTED = -8,      // SIZE, MDTM, PASV 502
  FTPC_LOGIN_REFUSED = -255,
  FTPC_UNEXPECTED = -256,
  FTPC_UNRECOGNISED = -257,  // 500-502
};

struct FtpConn {
  int ctrl = -1;  // control socket
  int data = -1;  // data socket, or the listening socket in active mode before the server connects
  void* window = nullptr;
  char* host = nullptr;  // heap copy of the connected host
  char* buf = nullptr;   // FTPC_BUF_SIZE bytes: reply and transfer buffer
  uint8_t mode = 0;
  int code = 0;
  uint8_t code_class = 0;
  uint8_t flags = 0;
  // The control connection's peer (network order): the only address data
  // connections go to or are accepted from.
  uint32_t peer_ip = 0;
};

// A connection object as a task slot keeps it; freed with ftpc_conn_free
// (which disconnects first).
FtpConn* ftpc_conn_new();
void ftpc_conn_free(FtpConn* c);

// ---- session ----

// Brings the link up, connects to host (port 21, or the number after ':'),
// logs in, MODE S, TYPE I. An empty host only brings the link up. Reuses
// the session through REIN when host is the connected one. 0 or an FtpcError.
int ftpc_connect(FtpConn* c, const char* host, const char* user, const char* password);
// QUIT when connected, close, free buf. 0.
int ftpc_quit(FtpConn* c);
// ftpc_quit and free host.
void ftpc_disconnect(FtpConn* c);
int ftpc_user(FtpConn* c, const char* user);  // 0, 1 password needed, 2 account needed, or an error
int ftpc_pass(FtpConn* c, const char* password);
int ftpc_mode(FtpConn* c, char mode);
int ftpc_type(FtpConn* c, char type);

// ---- directory operations ----
int ftpc_cwd(FtpConn* c, const char* dir);
int ftpc_mkd(FtpConn* c, const char* dir);
int ftpc_rmd(FtpConn* c, const char* dir);
int ftpc_dele(FtpConn* c, const char* name);
// SIZE: the size, or FTPC_UNSUPPORTED (also for any other failure).
long ftpc_size(FtpConn* c, const char* name);
// MDTM: the time (the reply is UTC), or FTPC_UNSUPPORTED.
long ftpc_mdtm(FtpConn* c, const char* name);
// PWD: a malloc'd copy of the quoted path, or null.
char* ftpc_pwd(FtpConn* c);
// The text as one command; the reply reader's result (FTPC_LOST without a
// connection, FTPC_REFUSED for a text with a line break).
int ftpc_raw(FtpConn* c, const char* text);
// NLST (names_only) or LIST with the argument (or none): every line of the
// listing, CR removed and at most 511 characters, goes to out as "%s\n".
// 0; 1 nothing to list (550); FTPC_TRANSFER_FAILED; FTPC_LOST; FTPC_UNEXPECTED.
int ftpc_list(FtpConn* c, const char* arg, FileHandle* out, bool names_only);

// ---- transfers ----
int ftpc_stor(FtpConn* c, const char* name, long size);
int ftpc_stou(FtpConn* c, const char* name, long size);
// Sends all of buf on the data connection: len, or FTPC_DATA_FAILED.
long ftpc_data_write(FtpConn* c, const void* buf, size_t len);
// STOR, then the open file in FTPC_BLOCK blocks until size bytes are sent
// or it ends, then the final reply. 0 or an FtpcError.
int ftpc_put_stream(FtpConn* c, const char* name, FileHandle* in, long size);
// RETR (REST first with an offset): 0, or 1 when the server took the REST.
int ftpc_retr(FtpConn* c, const char* name, long offset);
// Receives len bytes or up to the end of the stream: the count, 0 at the
// end, FTPC_DATA_FAILED without a data connection or on an error.
long ftpc_data_read(FtpConn* c, void* buf, size_t len);
// RETR from 0 into out; a short local write gives FTPC_STORAGE, a failed
// final reply takes precedence.
int ftpc_get_file(FtpConn* c, const char* name, FileHandle* out);
// Closes the data connection and reads the final reply.
int ftpc_finish_transfer(FtpConn* c);
// Sets up the data connection (REST first when offset > 0), sends the
// command: 0, 1 after an accepted REST, or an FtpcError.
int ftpc_open_data(FtpConn* c, const char* command_format, const char* argument, long offset);

// ---- listings ----

struct FtpcListEntry {
  uint32_t size;
  uint16_t dos_date;
  uint16_t dos_time;
  char name[256];
  bool directory;  // the permission field starts with 'd'
};
// One ls -l line; column < 1: skip the permission field and three words;
// column > 0: start at that column. 1 parsed, 0 the line does not fit.
int ftpc_parse_list_line(const char* line, int column, FtpcListEntry* e);
int ftpc_parse_list_line_at(const char* line, int column, FtpcListEntry* e, time_t now);

// ---- keys, commands and replies ----

// The task window's keys: 2 abort (Alt-T, logged), 1 skip (Alt-S), 0.
int ftpc_check_abort(void* window);
// Formats a command (at most FTPC_CMD_SIZE - 1 characters), traces it as
// "S %s" with the secrets masked, sends it with CR LF. 0 sent; -1 the send
// failed; -2 refused before sending (a CR or LF in it, or too long).
constexpr int FTPC_SEND_FAILED = -1;
constexpr int FTPC_SEND_REFUSED = -2;
int ftpc_send_cmd(int sock, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Reads one reply into buf, code and code_class: 0, or FTPC_LOST (both
// sockets closed).
int ftpc_read_reply(FtpConn* c);
void ftpc_log_error(FtpConn* c, const char* text);

// Seam: the key waiting in the task window through the console window
// toolkit (extended codes as scan code, 0 none). Filled by the console
// window toolkit; until then no window exists and no key is read.
int ftpc_window_key_seam(void* window);
