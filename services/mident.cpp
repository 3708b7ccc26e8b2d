#include "services/mident.h"

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/os_thread.h"

namespace {

// getresuid is a plain system call: the calling thread's own ids.
uid_t thread_euid() {
  uid_t r = 0, e = 0, s = 0;
  getresuid(&r, &e, &s);
  return e;
}

// The account name of a uid ("root" for 0), empty when it has none.
std::string account_of(uid_t uid) {
  if (uid == 0) return "root";
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? size_t(hint) : 4096);
  struct passwd pw;
  struct passwd* res = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr) return std::string();
  return pw.pw_name;
}

}  // namespace

bool mident_privileged() {
  uid_t r = 0, e = 0, s = 0;
  getresuid(&r, &e, &s);
  return s == 0 || r == 0;
}

MidentScope::MidentScope(const char* account) {
  if (!mident_privileged()) {
    result_ = MIDENT_UNPRIVILEGED;
    return;
  }
  saved_ = thread_euid();
  if (os_set_user(account) == OS_USER_OK) {
    result_ = MIDENT_SWITCHED;
    restore_ = true;
    return;
  }
  // os_set_user leaves the thread as root when the account is unknown: the
  // identity it had comes back, so no user's work runs as root by mistake.
  restore_ = true;
  restore();
  result_ = MIDENT_FAILED;
}

MidentScope::~MidentScope() { restore(); }

void MidentScope::restore() {
  if (!restore_) return;
  restore_ = false;
  if (thread_euid() == saved_) return;
  std::string name = account_of(saved_);
  if (name.empty() || os_set_user(name.c_str()) != OS_USER_OK) os_set_user("root");
}
