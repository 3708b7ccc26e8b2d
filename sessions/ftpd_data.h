// The data side of the FTP server: opening the data connection (active or
// passive, with the address checks), the LIST and NLST listings and the
// RETR, STOR, STOU and APPE commands with the data threads that move the
// bytes, convert line ends in ASCII mode, keep to the user's speed limits
// and ratios, count what was moved and give the final reply.
//
// What the rest of the server relies on:
// - A data thread owns its connected socket and its file; it sends the
//   final reply and clears FTPD_DATA_RUNNING as its last act.
// - Active connections go only to the client's own address, from an
//   unprivileged source port (the session runs as its user, which may not
//   bind port 20).
// - A passive listener accepts only connections from the client's address
//   unless the configuration allows foreign ones.
// - An upload is written under a temporary name beginning with '.' in the
//   target directory (created exclusively, never through a link), synced,
//   and renamed onto its name only when the client closed the data
//   connection normally; 226 follows the rename. An aborted or failed
//   upload leaves nothing under the name. A restarted upload (REST) and
//   APPE write in place, through no link, and are synced before 226.
// - Sends and receives poll, so abort and stall limits are seen at once,
//   and a busy transfer never sleeps.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "sessions/ftpd.h"
#include "sessions/ftpd_vfs.h"

// Bytes moved per block. In ASCII mode a download block of FTPD_BLOCK bytes
// grows to at most twice its size.
constexpr size_t FTPD_BLOCK = 65536;
// The stall limit of a data connection when idle_minutes is 0.
constexpr int FTPD_DEFAULT_STALL_MINUTES = 10;

// Opens the data connection: 0 with the connected socket in *fd and
// FTPD_DATA_RUNNING set; positive when it failed and reply 34 was sent;
// negative when the session must end.
int ftpd_data_open(FtpdSession* s, int* fd);

int ftpd_cmd_list(char* arg, FtpdSession* s);
int ftpd_cmd_nlst(char* arg, FtpdSession* s);
int ftpd_cmd_retr(char* arg, FtpdSession* s);
int ftpd_cmd_stor(char* arg, FtpdSession* s);
int ftpd_cmd_stou(char* arg, FtpdSession* s);
int ftpd_cmd_appe(char* arg, FtpdSession* s);

// The line of the current entry of a listing; false to skip the entry.
using FtpdLineFn = bool (*)(std::string* line, const VfsState& dir, const FtpdSession* s, const VfsList& l);
bool ftpd_list_line(std::string* line, const VfsState& dir, const FtpdSession* s, const VfsList& l);
bool ftpd_nlst_line(std::string* line, const VfsState& dir, const FtpdSession* s, const VfsList& l);
// The pieces of a LIST line, pure: the permissions of rights and mode, and
// the date ("%b %d  %Y" for times more than 365 days ago, else
// "%b %d %H:%M").
std::string ftpd_list_permissions(uint8_t rights, uint32_t mode, bool dir, bool others_too);
std::string ftpd_list_date(time_t t, time_t now);

// ASCII mode: LF to CR LF in place; buf holds len bytes and has room for
// 2 * len. Returns the new length.
size_t ftpd_lf_to_crlf(uint8_t* buf, size_t len);
// ASCII mode uploads: CR LF to LF across blocks. A CR at the end of a
// block is held back until the next block shows whether an LF follows.
struct FtpdCrlf {
  bool held_cr = false;
};
// Converts in into out (at most len + 1 bytes): the count written.
size_t ftpd_crlf_to_lf(FtpdCrlf* st, const uint8_t* in, size_t len, uint8_t* out);
// The held CR at the end of the stream (0 or 1 byte into out).
size_t ftpd_crlf_flush(FtpdCrlf* st, uint8_t* out);
