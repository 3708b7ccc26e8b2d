/*
 * Starts detached threads, wraps mutexes and switches the effective identity of the calling thread
 * alone. os_set_user saves the current identity, takes root, looks the account up, then sets
 * groups, group and user in that order. If a step after taking root fails, it calls
 * os_identity_restore with the saved identity. All this relies on the saved user id staying root,
 * which is what permits the return to user 0.
 */
#include "core/os_thread.h"

#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

pthread_attr_t g_thread_attr;
static pthread_once_t g_thread_attr_once = PTHREAD_ONCE_INIT;

static void thread_attr_init() {
  pthread_attr_init(&g_thread_attr);
  pthread_attr_setdetachstate(&g_thread_attr, PTHREAD_CREATE_DETACHED);
}

int os_thread_start(OsThreadFn routine, uint32_t stack_size, void* arg) {
  (void)stack_size;  // threads run on the default stack
  // Threads may start their first thread at the same time; pthread_once has the shared attributes
  // initialised once, before any of them goes on.
  pthread_once(&g_thread_attr_once, thread_attr_init);
  pthread_t t;
  // The id is dropped because a detached thread cannot be joined; its resources are freed when it
  // ends.
  return pthread_create(&t, &g_thread_attr, routine, arg) == 0 ? 1 : 0;
}

void os_thread_exit() { pthread_exit(nullptr); }

// Default attributes: a thread that holds the mutex must not lock it again.
void os_mutex_init(OsMutex* m) { pthread_mutex_init(m, nullptr); }
void os_mutex_lock(OsMutex* m) { pthread_mutex_lock(m); }
void os_mutex_unlock(OsMutex* m) { pthread_mutex_unlock(m); }
void os_mutex_destroy(OsMutex* m) { pthread_mutex_destroy(m); }
int os_mutex_trylock(OsMutex* m) { return pthread_mutex_trylock(m) == 0 ? 1 : 0; }

// The kernel keeps credentials per thread; these calls bypass glibc, which
// would broadcast the change to every thread of the process.
#if defined(SYS_setresuid32)
#define KOV_SYS_SETRESUID SYS_setresuid32
// Where both forms exist, the calls without 32 in their names take only 16-bit ids.
#define KOV_SYS_SETRESGID SYS_setresgid32
#define KOV_SYS_SETGROUPS SYS_setgroups32
#else
#define KOV_SYS_SETRESUID SYS_setresuid
#define KOV_SYS_SETRESGID SYS_setresgid
#define KOV_SYS_SETGROUPS SYS_setgroups
#endif

// An id of -1 tells the kernel to leave the real and saved ids unchanged.
static int thread_set_euid(uid_t uid) {
  return static_cast<int>(syscall(KOV_SYS_SETRESUID, static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)));
}
static int thread_set_egid(gid_t gid) {
  return static_cast<int>(syscall(KOV_SYS_SETRESGID, static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)));
}
static int thread_set_groups(const std::vector<gid_t>& groups) {
  return static_cast<int>(syscall(KOV_SYS_SETGROUPS, groups.size(), groups.empty() ? nullptr : groups.data()));
}

// getresuid, getresgid and getgroups are plain system calls and so report
// the calling thread's own credentials.
OsIdentity os_identity_save() {
  OsIdentity id;
  uid_t r, s;
  gid_t gr, gs;
  getresuid(&r, &id.euid, &s);
  getresgid(&gr, &id.egid, &gs);
  // A size of 0 only asks for the number of groups. If the second call fails, groups_ok stays
  // false and a restore leaves the groups alone.
  int n = getgroups(0, nullptr);
  id.groups_ok = false;
  if (n >= 0) {
    id.groups.resize(static_cast<size_t>(n));
    n = getgroups(n, id.groups.data());
    if (n >= 0) {
      id.groups.resize(static_cast<size_t>(n));
      id.groups_ok = true;
    }
  }
  return id;
}

// Groups and group need root's rights, so root comes first and the user last.
int os_identity_restore(const OsIdentity& id) {
  // A failed step does not stop the later ones; it only turns the result into -1.
  int rc = thread_set_euid(0);
  if (id.groups_ok && thread_set_groups(id.groups) != 0) rc = -1;
  if (thread_set_egid(id.egid) != 0) rc = -1;
  if (thread_set_euid(id.euid) != 0) rc = -1;
  return rc == 0 ? 0 : -1;
}

static bool lookup_account(const char* name, uid_t* uid, gid_t* gid) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    struct passwd pw;
    struct passwd* res = nullptr;
    int rc = getpwnam_r(name, &pw, buf.data(), buf.size(), &res);
    // ERANGE means the buffer is too small. It doubles, for example from 4096 to 8192, until it
    // has reached 1 MiB; then the lookup counts as failed.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // An unknown name gives rc 0 with a null res, so both must be checked.
    if (rc != 0 || res == nullptr) return false;
    *uid = pw.pw_uid;
    *gid = pw.pw_gid;
    return true;
  }
}

static std::vector<gid_t> account_groups(const char* name, gid_t gid) {
  int n = 32;
  std::vector<gid_t> groups;
  for (int tries = 0; tries < 8; ++tries) {
    groups.resize(static_cast<size_t>(n));
    int want = n;
    if (getgrouplist(name, gid, groups.data(), &want) >= 0) {
      groups.resize(static_cast<size_t>(want));
      return groups;
    }
    // On a short array getgrouplist puts the needed count in want: with 40 groups the try with 32
    // fails and the next uses 40. Doubling covers a count that did not grow.
    n = want > n ? want : n * 2;
  }
  // The list could not be read: the primary group alone, never root's.
  return {gid};
}

int os_set_user(const char* account_name) {
  if (account_name == nullptr || account_name[0] == '\0') return OS_USER_EMPTY;
  OsIdentity prev = os_identity_save();
  // Nothing has changed yet at this point, so there is nothing to restore.
  if (thread_set_euid(0) != 0) return OS_USER_NO_ROOT;
  if (thread_set_egid(0) != 0) {
    os_identity_restore(prev);
    return OS_USER_NO_ROOT;
  }
  uid_t uid;
  gid_t gid;
  if (!lookup_account(account_name, &uid, &gid)) {
    os_identity_restore(prev);
    return OS_USER_UNKNOWN;
  }
  std::vector<gid_t> groups = account_groups(account_name, gid);
  // Both need root's rights, so they must come before the switch to uid.
  if (thread_set_groups(groups) != 0 || thread_set_egid(gid) != 0) {
    os_identity_restore(prev);
    return OS_USER_SET_GROUP;
  }
  if (thread_set_euid(uid) != 0) {
    os_identity_restore(prev);
    return OS_USER_SET_USER;
  }
  return OS_USER_OK;
}
