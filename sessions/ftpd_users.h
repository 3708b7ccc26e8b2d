// The FTP server's users: loading a user (and its class) at USER, the
// release that writes a known user's counters back, and the two daily jobs
// (account expiry, log trimming).
//
// A loaded known user (kinds 0 and 1) is shared by every session of that
// name and lives from the first session that loads it to the release by
// the last one; e-mail and unknown users (kinds 2 and 3) are per session.
// The counters of a known user accumulate in memory and reach the file at
// the last release only, and only when the configuration stamp did not
// change meanwhile and the system is not suspended; the file is then
// rewritten through a temporary name and a rename, and only when the
// record at the user's index still carries the user's name.
//
// Locks: g_ftpd_online_lock guards the list of loaded users, the file
// walks and the session log; a user's own lock guards its counters,
// `sessions` and `logins`. Order: online lock, then a user's lock.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/cfg_ftpd.h"
#include "core/os_thread.h"

struct FtpdSession;
struct FtpdClass;

struct FtpdUser {
  FtpUserRecord rec{};
  uint8_t raw[FTPD_USER_SIZE] = {};
  std::vector<FtpUserRight> rights;
  OsMutex lock = PTHREAD_MUTEX_INITIALIZER;
  int sessions = 0;  // sessions that loaded it
  int logins = 0;    // of those, the ones logged in
  uint32_t index = 0;
  FtpdUser* next = nullptr;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The list of loaded users (under g_ftpd_online_lock).
extern FtpdUser* g_ftpd_users;

// Sets the session's user, class and current directory, or leaves the user
// empty when the name cannot be logged in.
void ftpd_user_load(const char* name, FtpdSession* s);
// Gives back the session's class, current directory and user, and frees
// its e-mail text.
void ftpd_user_release(FtpdSession* s);
// Daily expiry of user accounts (also run by the maintenance option).
void ftpd_users_daily();
// Daily trimming of both server logs.
void ftpd_logs_daily_trim();

// The passwd entry of a name: true with its ids and home directory.
bool ftpd_passwd_lookup(const char* name, uid_t* uid, gid_t* gid, std::string* home);
// Reads a whole file (false when it cannot be read).
bool ftpd_read_file(const std::string& path, std::vector<uint8_t>* data);
// Replaces a file's contents through a temporary name beside it (its mode
// and owner kept), fsync and rename: true when the new contents are in
// place.
bool ftpd_replace_file(const std::string& path, const std::vector<uint8_t>& data);
