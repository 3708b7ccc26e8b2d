// The handlers with fixed replies, TYPE, MODE, STRU, REST, REIN and QUIT,
// and the helpers every handler shares.
#include <strings.h>

#include <cctype>
#include <cstring>

#include "sessions/ftpd_cmd.h"
#include "sessions/ftpd_users.h"

namespace {

// Numbers of reply texts in section 4. R_BINARY, R_ASCII, R_SYNTAX and R_TYPE are also the results
// of ftpd_parse_type.
constexpr uint32_t R_COMMAND_OK = 3;
constexpr uint32_t R_BINARY = 5;
constexpr uint32_t R_ASCII = 6;
constexpr uint32_t R_ALLO = 7;
constexpr uint32_t R_HELP = 12;
constexpr uint32_t R_REIN = 13;
constexpr uint32_t R_QUIT = 15;
constexpr uint32_t R_REST = 29;
constexpr uint32_t R_SYNTAX = 46;
constexpr uint32_t R_STRU = 48;
constexpr uint32_t R_MODE = 49;
constexpr uint32_t R_TYPE = 50;
constexpr uint32_t R_AGAIN = 52;
constexpr uint32_t R_FEAT = 69;
constexpr uint32_t R_OPTS = 70;

}  // namespace

void ftpd_backslash_to_slash(char* text) {
  for (char* p = text; *p != '\0'; ++p)
    if (*p == '\\') *p = '/';
}

// The directory part keeps its slash: "a/b" gives "a/" and "b", "/new" gives "/" and "new", "a/"
// gives "a/" and an empty name. path must not be the same string as *dir or *name, because *dir is
// written before path is read again.
void ftpd_split_path(const std::string& path, std::string* dir, std::string* name) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir->clear();
    *name = path;
  } else {
    *dir = path.substr(0, slash + 1);
    *name = path.substr(slash + 1);
  }
}

bool ftpd_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool ftpd_system_account(const FtpdSession* s) {
  return s->user != nullptr && (s->user->rec.flags & FTPU_SYSTEM_ACCOUNT) != 0;
}

// One granted bit of the mask is enough for true. A caller that needs several rights at once has
// to compare the result of vfs_access with the whole mask, as RMD does. Without a user nothing is
// granted.
bool ftpd_has_right(const FtpdSession* s, const std::string& virt, uint8_t mask) {
  if (s->user == nullptr) return false;
  return vfs_access(s->user->rec, s->user->rights, virt, mask) != 0;
}

bool ftpd_guest_without_delete(const FtpdSession* s) {
  // The session must have a user here; unlike the two helpers above, this one does not test for
  // null. The comparison relies on the kinds from e-mail upwards being the guest kinds.
  uint8_t f = s->user->rec.flags;
  return (f & FTPU_KIND_MASK) >= FTPU_KIND_EMAIL && !(f & FTPU_DELETE_APPEND);
}

bool ftpd_data_busy(const FtpdSession* s) {
  return (s->flags.load() & FTPD_DATA_RUNNING) != 0;
}

// The result is itself the reply number. An empty argument gives c = 0 and so the syntax reply. E
// and L are known letters but end in R_TYPE, as does "I" followed by anything.
int ftpd_parse_type(const char* arg) {
  char c = char(std::toupper(static_cast<unsigned char>(arg[0])));
  if (c != 'A' && c != 'E' && c != 'I' && c != 'L') return R_SYNTAX;
  if (c == 'I') return arg[1] == '\0' ? R_BINARY : R_TYPE;
  if (c == 'A') {
    const char* p = arg + 1;
    if (*p == '\0') return R_ASCII;
    // "A", "A N" and "AN" are accepted in either case. Another format letter, or more text after
    // the N, falls through to R_TYPE.
    if (*p == ' ') ++p;
    if ((*p == 'N' || *p == 'n') && p[1] == '\0') return R_ASCII;
  }
  return R_TYPE;
}

bool ftpd_parse_rest(const char* arg, uint64_t* offset) {
  if (arg[0] == '\0') return false;
  uint64_t v = 0;
  for (const char* p = arg; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    // Tested before multiplying, with 9 assumed as the next digit, so v cannot overflow. The limit
    // for v is 922337203685477579, which makes 9223372036854775799 the largest offset accepted.
    // *offset is written only on success.
    if (v > (uint64_t(INT64_MAX) - 9) / 10) return false;
    v = v * 10 + uint64_t(*p - '0');
  }
  *offset = v;
  return true;
}

int ftpd_cmd_user_again(char* arg, FtpdSession* s) {
  (void)arg;
  return ftpd_reply(s, R_AGAIN);
}

int ftpd_cmd_quit(char* arg, FtpdSession* s) {
  (void)arg;
  // The result of the reply is ignored: the session ends even when the client could not be told.
  ftpd_reply(s, R_QUIT);
  return FTPD_QUIT;
}

int ftpd_cmd_rein(char* arg, FtpdSession* s) {
  (void)arg;
  // The logout comes first, so the reply is sent only after the user is gone. Clearing lock_flags
  // also lifts EPSV ALL, and an offset from REST does not carry over to the next login.
  ftpd_logout(s);
  s->lock_flags = 0;
  s->rest_offset = 0;
  return ftpd_reply(s, R_REIN);
}

int ftpd_cmd_type(char* arg, FtpdSession* s) {
  int r = ftpd_parse_type(arg);
  // flags is shared with the data thread, which clears its running bit there. Both changes are
  // single atomic operations, so neither thread can undo the other's bit. A refused TYPE leaves
  // the mode as it was.
  if (r == int(R_BINARY)) s->flags |= FTPD_BINARY;
  if (r == int(R_ASCII)) s->flags &= ~FTPD_BINARY;
  return ftpd_reply(s, uint32_t(r));
}

int ftpd_cmd_mode(char* arg, FtpdSession* s) {
  // Exactly one letter is allowed. S, the stream mode, is accepted; B and C are valid modes that
  // are not offered and get their own reply with the letter; the rest is a syntax error.
  if (arg[0] == '\0' || arg[1] != '\0') return ftpd_reply(s, R_SYNTAX);
  char c = char(std::toupper(static_cast<unsigned char>(arg[0])));
  if (c == 'S') return ftpd_reply(s, R_COMMAND_OK);
  if (c == 'B' || c == 'C') return ftpd_reply(s, R_MODE, int(c));
  return ftpd_reply(s, R_SYNTAX);
}

int ftpd_cmd_stru(char* arg, FtpdSession* s) {
  if (arg[0] == '\0' || arg[1] != '\0') return ftpd_reply(s, R_SYNTAX);
  char c = char(std::toupper(static_cast<unsigned char>(arg[0])));
  // Only file structure is accepted. P and R are valid in the protocol but not offered, and the
  // reply names the letter.
  if (c == 'F') return ftpd_reply(s, R_COMMAND_OK);
  if (c == 'P' || c == 'R') return ftpd_reply(s, R_STRU, int(c));
  return ftpd_reply(s, R_SYNTAX);
}

int ftpd_cmd_allo(char* arg, FtpdSession* s) {
  (void)arg;
  return ftpd_reply(s, R_ALLO);
}

int ftpd_cmd_noop(char* arg, FtpdSession* s) {
  (void)arg;
  return ftpd_reply(s, R_COMMAND_OK);
}

int ftpd_cmd_help(char* arg, FtpdSession* s) {
  (void)arg;
  return ftpd_reply(s, R_HELP);
}

int ftpd_cmd_feat(char* arg, FtpdSession* s) {
  (void)arg;
  return ftpd_reply(s, R_FEAT);
}

int ftpd_cmd_opts(char* arg, FtpdSession* s) {
  (void)arg;
  return ftpd_reply(s, R_OPTS);
}

int ftpd_cmd_syst(char* arg, FtpdSession* s) {
  (void)arg;
  // Sent as plain text with its code included, because this line has no number in the reply texts.
  return ftpd_send_text(s, "215 UNIX type: Linux Kovaline FTP server");
}

int ftpd_cmd_rest(char* arg, FtpdSession* s) {
  uint64_t v;
  if (!ftpd_parse_rest(arg, &v)) return ftpd_reply(s, R_SYNTAX);
  // Only stored here and not compared with a file size, as no file is named yet. A malformed
  // argument returns earlier and keeps the previous offset.
  s->rest_offset = v;
  return ftpd_reply(s, R_REST, static_cast<unsigned long>(v));
}
