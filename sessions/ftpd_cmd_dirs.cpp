// Navigation and the commands that change names: CWD, CDUP, PWD, MKD, RMD,
// DELE, RNFR and RNTO.
//
// A name that a command creates or renames to is a plain name inside an
// existing real directory ("." and ".." never), and a rename onto an
// existing file needs the right to delete that file, as an upload over it
// does.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/fio.h"
#include "sessions/ftpd_cmd.h"
#include "sessions/ftpd_log.h"
#include "sessions/ftpd_users.h"

namespace {

// Numbers of log texts, handed to ftpd_log_text once the change on disk has succeeded. A refused
// or failed command leaves no such entry.
constexpr uint32_t LOG_RMD = 1;
constexpr uint32_t LOG_MKD = 2;
constexpr uint32_t LOG_RENAME = 5;

// Numbers of reply texts in section 4, each passed to ftpd_reply. Several failures share one
// number on purpose of the handlers below, so a changed number affects each branch that uses it.
constexpr uint32_t R_CWD = 22;
constexpr uint32_t R_DELE = 23;
constexpr uint32_t R_RMD = 24;
constexpr uint32_t R_RNTO = 25;
constexpr uint32_t R_PWD = 26;
constexpr uint32_t R_MKD = 27;
constexpr uint32_t R_RNFR = 30;
constexpr uint32_t R_DELE_FAILED = 36;
constexpr uint32_t R_DELE_DIR = 37;
constexpr uint32_t R_PATH_NOT_FOUND = 38;
constexpr uint32_t R_SYNTAX = 46;
constexpr uint32_t R_NO_RNFR = 47;
constexpr uint32_t R_NOT_DIR_ARG = 54;
constexpr uint32_t R_DENIED = 55;
constexpr uint32_t R_NOT_FOUND = 56;
constexpr uint32_t R_NOT_DIR = 57;
constexpr uint32_t R_RMD_CURRENT = 58;
constexpr uint32_t R_RMD_FAILED = 59;
constexpr uint32_t R_MKD_FAILED = 60;
constexpr uint32_t R_WILDCARD = 63;
constexpr uint32_t R_MOVE_FAILED = 64;
constexpr uint32_t R_REFUSED = 65;
constexpr uint32_t R_TARGET_DIR = 66;

// A quoted path of a 257 reply: '"' doubled.
std::string quoted(const std::string& p) {
  // The client finds the end of a 257 path by its closing quote, so a quote inside the path has to
  // be told apart: a"b goes out as a""b.
  std::string out;
  for (char c : p) {
    out += c;
    if (c == '"') out += '"';
  }
  return out;
}

// The root keeps its slash: "/pub/a/" becomes "/pub/a", while "/" stays "/" and an empty string
// stays empty.
std::string without_slash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Whether the thread's own account may enter a real directory.
bool account_may_enter(const std::string& real) {
  // AT_EACCESS makes the check use the effective account. A session thread switches only that one,
  // so a plain access() would test the real uid and give the wrong answer.
  return ::faccessat(AT_FDCWD, real.c_str(), X_OK, AT_EACCESS) == 0;
}

// Reads the snapshot the session started with, so a reload does not change what a running session
// logs.
bool log_on(const FtpdSession* s, uint8_t bit) {
  return (s->cfg->hdr.log_flags & bit) != 0;
}

}  // namespace

// The new directory is resolved into a local state and copied over *s->cwd only after every check
// has passed. A refused CWD therefore leaves the session where it was.
int ftpd_cmd_cwd(char* arg, FtpdSession* s) {
  if (arg[0] == '\0') return ftpd_reply(s, R_SYNTAX);
  VfsState t;
  if (!vfs_resolve_session(arg, s->cwd, *s->cls, &t)) return ftpd_reply(s, R_NOT_FOUND);
  if (!vfs_ends_with_slash(t)) return ftpd_reply(s, R_NOT_DIR_ARG, static_cast<const char*>(arg));
  // A system account is judged by the permissions of the real directory, other users by the rights
  // held for the virtual path.
  bool may = ftpd_system_account(s) ? account_may_enter(t.real) : ftpd_has_right(s, t.virt, FTPR_ENTER);
  if (!may) return ftpd_reply(s, R_DENIED);
  *s->cwd = t;
  return ftpd_reply(s, R_CWD, t.virt.c_str());
}

int ftpd_cmd_cdup(char* arg, FtpdSession* s) {
  (void)arg;
  // A writable array, because handlers take a char*. Going through ftpd_cmd_cwd gives CDUP the
  // same right checks and the same reply as "CWD ..".
  char up[] = "..";
  return ftpd_cmd_cwd(up, s);
}

int ftpd_cmd_pwd(char* arg, FtpdSession* s) {
  (void)arg;
  return ftpd_reply(s, R_PWD, quoted(without_slash(s->cwd->virt)).c_str());
}

// Only the directory part is resolved, since the new name does not exist yet. "a/b/new" resolves
// "a/b/" and creates "new" there; "new/" leaves an empty name and is answered as a syntax error.
int ftpd_cmd_mkd(char* arg, FtpdSession* s) {
  if (arg[0] == '\0') return ftpd_reply(s, R_SYNTAX);
  ftpd_backslash_to_slash(arg);
  std::string d, name;
  ftpd_split_path(arg, &d, &name);
  VfsState dir;
  if (!vfs_resolve_session(d.c_str(), s->cwd, *s->cls, &dir) || !vfs_ends_with_slash(dir))
    return ftpd_reply(s, R_NOT_FOUND);
  if (!ftpd_plain_name(name)) return ftpd_reply(s, R_SYNTAX);
  if (!ftpd_system_account(s) && !ftpd_has_right(s, dir.virt, FTPR_WRITE)) return ftpd_reply(s, R_DENIED);
  // A directory without a real path has no place on disk to create in. Without this test the name
  // alone would be used, relative to the process's working directory.
  if (dir.real.empty()) return ftpd_reply(s, R_DENIED);
  std::string real = dir.real + name;
  // The mode is still reduced by the umask of the process. An existing name makes mkdir fail with
  // EEXIST, which is answered with R_MKD_FAILED.
  if (::mkdir(real.c_str(), 0770) != 0) {
    int e = errno;
    return ftpd_reply(s, e == EACCES || e == EROFS || e == EPERM ? R_DENIED : R_MKD_FAILED);
  }
  if (log_on(s, FTPD_LOG_DIRS)) ftpd_log_text(s, LOG_MKD, dir.virt.c_str(), name.c_str());
  return ftpd_reply(s, R_MKD, quoted(dir.virt).c_str(), quoted(name).c_str());
}

int ftpd_cmd_rmd(char* arg, FtpdSession* s) {
  if (arg[0] == '\0') return ftpd_reply(s, R_SYNTAX);
  VfsState t;
  if (!vfs_resolve_session(arg, s->cwd, *s->cls, &t)) return ftpd_reply(s, R_NOT_FOUND);
  if (!vfs_ends_with_slash(t)) return ftpd_reply(s, R_NOT_DIR);
  // Refuses the current directory and each directory above it, by prefix. From "/pub/a/" both
  // "/pub/a/" and "/pub/" are refused, while "/pub/ab/" is not a prefix and goes on. The trailing
  // slash is what keeps such similar names apart.
  if (s->cwd->virt.compare(0, t.virt.size(), t.virt) == 0) return ftpd_reply(s, R_RMD_CURRENT);
  // Removing a directory takes both the delete and the remove right.
  if (!ftpd_system_account(s) && vfs_access(s->user->rec, s->user->rights, t.virt,
                                            FTPR_DELETE | FTPR_RMDIR) != (FTPR_DELETE | FTPR_RMDIR))
    return ftpd_reply(s, R_DENIED);
  if (t.real.empty()) return ftpd_reply(s, R_DENIED);
  std::string real = without_slash(t.real);
  // A directory that serves as the real side of a mount of this class must stay, or the mount
  // would point nowhere. Both sides lose their trailing slash before the comparison, which ignores
  // case.
  for (const VfsMount& m : s->cls->mounts)
    if (strcasecmp(without_slash(m.real).c_str(), real.c_str()) == 0) return ftpd_reply(s, R_DENIED);
  // rmdir removes empty directories only, so one with entries is answered with R_RMD_FAILED and
  // nothing in it is touched.
  if (::rmdir(real.c_str()) != 0) {
    int e = errno;
    return ftpd_reply(s, e == EPERM || e == EACCES || e == EROFS ? R_DENIED : R_RMD_FAILED);
  }
  if (log_on(s, FTPD_LOG_DIRS)) ftpd_log_text(s, LOG_RMD, real.c_str());
  return ftpd_reply(s, R_RMD);
}

int ftpd_cmd_dele(char* arg, FtpdSession* s) {
  if (arg[0] == '\0') return ftpd_reply(s, R_SYNTAX);
  // Comes before the path is resolved, so such a guest gets the same refusal whether or not the
  // file exists.
  if (ftpd_guest_without_delete(s)) return ftpd_reply(s, R_DENIED);
  VfsState t;
  if (!vfs_resolve_session(arg, s->cwd, *s->cls, &t)) return ftpd_reply(s, R_NOT_FOUND);
  if (vfs_ends_with_slash(t)) return ftpd_reply(s, R_DELE_DIR);
  if (!ftpd_system_account(s) && !ftpd_has_right(s, t.virt, FTPR_DELETE)) return ftpd_reply(s, R_DENIED);
  // errno is copied at once, because sending the reply makes further calls that may change it.
  if (::unlink(t.real.c_str()) != 0) {
    int e = errno;
    return ftpd_reply(s, e == EACCES || e == EPERM ? R_DENIED : R_DELE_FAILED);
  }
  return ftpd_reply(s, R_DELE);
}

int ftpd_cmd_rnfr(char* arg, FtpdSession* s) {
  if (arg[0] == '\0') return ftpd_reply(s, R_SYNTAX);
  // A new RNFR replaces an earlier one, and the old state is dropped before the checks. If this
  // RNFR then fails, a following RNTO finds nothing to rename. An empty argument returns before
  // this and keeps the earlier state.
  delete s->rename_from;
  s->rename_from = nullptr;
  VfsState t;
  if (!vfs_resolve_session(arg, s->cwd, *s->cls, &t)) return ftpd_reply(s, R_PATH_NOT_FOUND);
  if ((!ftpd_system_account(s) && !ftpd_has_right(s, s->cwd->virt, FTPR_WRITE)) || t.real.empty())
    return ftpd_reply(s, R_DENIED);
  // The session owns this copy through a raw pointer. RNTO takes it over, and a later RNFR with an
  // argument frees it.
  s->rename_from = new VfsState(t);
  return ftpd_reply(s, R_RNFR);
}

int ftpd_cmd_rnto(char* arg, FtpdSession* s) {
  if (s->rename_from == nullptr) return ftpd_reply(s, R_NO_RNFR);
  // Ownership moves here and the session's pointer is cleared, so the state is freed on every
  // return below. One RNFR serves one RNTO attempt: after a refused or mistyped RNTO the client
  // has to send RNFR again.
  std::unique_ptr<VfsState> from(s->rename_from);
  s->rename_from = nullptr;
  if (arg[0] == '\0') return ftpd_reply(s, R_SYNTAX);
  ftpd_backslash_to_slash(arg);
  std::string d, name;
  ftpd_split_path(arg, &d, &name);
  // Tested before the plain-name check so that a pattern gets its own reply rather than the
  // general syntax error.
  if (name.find_first_of("*?") != std::string::npos) return ftpd_reply(s, R_WILDCARD);
  if (!ftpd_plain_name(name)) return ftpd_reply(s, R_SYNTAX);
  VfsState dir;
  if (!vfs_resolve_session(d.c_str(), s->cwd, *s->cls, &dir) || !vfs_ends_with_slash(dir))
    return ftpd_reply(s, R_TARGET_DIR);
  bool sys = ftpd_system_account(s);
  // Both ends need the write right, the source on its own path and the target on its directory. A
  // system account skips the rights but still needs a real target directory.
  if (dir.real.empty() ||
      (!sys && (!ftpd_has_right(s, from->virt, FTPR_WRITE) || !ftpd_has_right(s, dir.virt, FTPR_WRITE))))
    return ftpd_reply(s, R_REFUSED);
  std::string target = dir.real + name;
  // A directory's real path ends in a slash. It is removed so that rename and the log get the bare
  // name.
  std::string source = without_slash(from->real);
  struct stat st;
  // lstat looks at the name itself, so a symbolic link counts as existing even when what it points
  // to is gone. For a directory the right is then asked for with a trailing slash, the form
  // directories have in virtual paths.
  bool exists = ::lstat(target.c_str(), &st) == 0;
  // Replacing a file is deleting it.
  if (exists && !sys && !ftpd_has_right(s, dir.virt + name + (S_ISDIR(st.st_mode) ? "/" : ""), FTPR_DELETE))
    return ftpd_reply(s, R_REFUSED);
  // Without the right to delete, a name that was free when checked is
  // taken only while it still is: a file another session put there
  // meanwhile is not replaced.
  bool no_replace = !exists && !sys && !ftpd_has_right(s, dir.virt + name, FTPR_DELETE);
  // Both branches give 0 or an errno value. A plain rename replaces an existing target silently,
  // so it is used only where the user may delete, is a system account, or has passed the check
  // above for an existing target. The other call reports EEXIST when the name has been taken since
  // lstat.
  int e = no_replace ? fio_rename_noreplace(source.c_str(), target.c_str())
                     : ::rename(source.c_str(), target.c_str()) == 0 ? 0 : errno;
  if (e != 0) {
    if (e == EEXIST || e == EPERM || e == EACCES || e == EROFS) return ftpd_reply(s, R_REFUSED);
    // Another file system: copy and delete, but never through a name that
    // is already there.
    if (e != EXDEV || exists || !fio_move(source.c_str(), target.c_str()))
      return ftpd_reply(s, R_MOVE_FAILED);
  }
  if (log_on(s, FTPD_LOG_RENAMES)) ftpd_log_text(s, LOG_RENAME, source.c_str(), target.c_str());
  return ftpd_reply(s, R_RNTO);
}
