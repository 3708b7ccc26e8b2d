// The identity a mail service touches a mailbox or runs a user's program
// under. A mail user's files are made, read and removed under the system
// account of the user's name, and a program user's command runs as that
// account; the calling thread alone takes it (os_set_user, through root)
// and gives it back as it was when the scope ends.
//
// A mailer started without root's rights (its saved user is not root)
// cannot change identity at all: it then works under its own account,
// which is never root either. A mailer that has root's rights never does a
// user's work as root: when the account cannot be taken (no such account),
// the work is not done.
#pragma once
#include <sys/types.h>

// Whether this process may change identity (its saved user is root).
bool mident_privileged();

// Results of MidentScope.
enum MidentResult : int {
  MIDENT_SWITCHED = 0,      // the thread acts as the account
  MIDENT_UNPRIVILEGED = 1,  // no switch is possible: the mailer's own account (not root)
  MIDENT_FAILED = 2,        // the account could not be taken; the identity is unchanged
};

class MidentScope {
 public:
  explicit MidentScope(const char* account);
  ~MidentScope();
  MidentScope(const MidentScope&) = delete;
  MidentScope& operator=(const MidentScope&) = delete;
  MidentResult result() const { return result_; }
  // The thread may do the account's work now.
  bool ok() const { return result_ != MIDENT_FAILED; }
  // Gives the identity back before the scope ends.
  void restore();

 private:
  MidentResult result_ = MIDENT_FAILED;
  uid_t saved_ = 0;
  bool restore_ = false;
};
