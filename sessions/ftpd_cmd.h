// The FTP server's command handlers that move no data, in files by kind:
// ftpd_cmd_dirs.cpp (navigation, MKD, RMD, DELE, RNFR, RNTO),
// ftpd_cmd_ports.cpp (PORT, EPRT, PASV, EPSV, ABOR), ftpd_cmd_info.cpp
// (STAT, SIZE, MDTM and the ratio lines after a transfer) and
// ftpd_cmd_misc.cpp (the fixed replies, TYPE, MODE, STRU, REST, REIN,
// QUIT), and the command table in ftpd.cpp. LIST, NLST, RETR, STOR, STOU
// and APPE are in sessions/ftpd_data.h.
//
// Every handler takes its argument (never null, empty when none was given)
// and the session, and returns the result of its reply: negative when the
// reply could not be sent, FTPD_QUIT for QUIT.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sessions/ftpd.h"
#include "sessions/ftpd_vfs.h"

int ftpd_cmd_user_again(char* arg, FtpdSession* s);
int ftpd_cmd_quit(char* arg, FtpdSession* s);
int ftpd_cmd_cwd(char* arg, FtpdSession* s);
int ftpd_cmd_cdup(char* arg, FtpdSession* s);
int ftpd_cmd_rein(char* arg, FtpdSession* s);
int ftpd_cmd_port(char* arg, FtpdSession* s);
int ftpd_cmd_eprt(char* arg, FtpdSession* s);
int ftpd_cmd_pasv(char* arg, FtpdSession* s);
int ftpd_cmd_epsv(char* arg, FtpdSession* s);
int ftpd_cmd_type(char* arg, FtpdSession* s);
int ftpd_cmd_mode(char* arg, FtpdSession* s);
int ftpd_cmd_stru(char* arg, FtpdSession* s);
int ftpd_cmd_allo(char* arg, FtpdSession* s);
int ftpd_cmd_noop(char* arg, FtpdSession* s);
int ftpd_cmd_help(char* arg, FtpdSession* s);
int ftpd_cmd_feat(char* arg, FtpdSession* s);
int ftpd_cmd_opts(char* arg, FtpdSession* s);
int ftpd_cmd_syst(char* arg, FtpdSession* s);
int ftpd_cmd_rest(char* arg, FtpdSession* s);
int ftpd_cmd_rnfr(char* arg, FtpdSession* s);
int ftpd_cmd_rnto(char* arg, FtpdSession* s);
int ftpd_cmd_abor(char* arg, FtpdSession* s);
int ftpd_cmd_dele(char* arg, FtpdSession* s);
int ftpd_cmd_rmd(char* arg, FtpdSession* s);
int ftpd_cmd_mkd(char* arg, FtpdSession* s);
int ftpd_cmd_pwd(char* arg, FtpdSession* s);
int ftpd_cmd_size(char* arg, FtpdSession* s);
int ftpd_cmd_mdtm(char* arg, FtpdSession* s);
int ftpd_cmd_stat(char* arg, FtpdSession* s);

// Every '\' becomes '/', in place.
void ftpd_backslash_to_slash(char* text);
// Splits at the last '/': the directory part (empty: the current
// directory; "/" for a name at the root) and the name.
void ftpd_split_path(const std::string& path, std::string* dir, std::string* name);
// A name that may be created or renamed to inside a directory: not empty,
// not "." or "..", no '/'.
bool ftpd_plain_name(const std::string& name);
// Whether the session's user is a system account (passes every right).
bool ftpd_system_account(const FtpdSession* s);
// Right `mask` on a virtual path: non-zero when granted.
bool ftpd_has_right(const FtpdSession* s, const std::string& virt, uint8_t mask);
// Kinds 2 and 3 without their delete-and-append flag.
bool ftpd_guest_without_delete(const FtpdSession* s);
// Whether a data thread runs (then no second data command may start).
bool ftpd_data_busy(const FtpdSession* s);

// 1 with the first matching entry in the listing (the caller closes it),
// else the result of the error reply sent.
int ftpd_stat_target(char* arg, VfsList* list, FtpdSession* s);
// The time-left and ratio lines after a successful transfer: the result
// of the last reply.
int ftpd_ratio_info(FtpdSession* s);
// The texts of those lines, for a data thread that sends them with its
// final reply in one piece.
std::vector<std::string> ftpd_ratio_lines(FtpdSession* s);

// ---- argument parsers (pure) ----

// PORT h1,h2,h3,h4,p1,p2: true with the address and port (network order)
// in out; every number must be a decimal 0-255.
bool ftpd_parse_port(const char* arg, uint8_t out[6]);
// EPRT |1|a.b.c.d|port|: 0 with out filled, 46 for an empty argument, 85
// for another protocol, a malformed address or a port outside 1-65535.
int ftpd_parse_eprt(const char* arg, uint8_t out[6]);
// The checks of a data address and port against the session: 0 admitted,
// else the reply number (71).
int ftpd_check_data_target(const FtpdSession* s, const uint8_t target[6]);
// TYPE: the reply number (5 binary, 6 ASCII, 46 syntax, 50 not
// implemented).
int ftpd_parse_type(const char* arg);
// REST: true with the offset; false for an empty argument, a character
// that is not a digit, or a number that does not fit 63 bits.
bool ftpd_parse_rest(const char* arg, uint64_t* offset);
