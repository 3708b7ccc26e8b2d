// Detached threads, plain mutexes and the per-thread identity switch.
//
// Identity: os_set_user changes only the calling thread's effective user,
// group and supplementary groups (raw system calls; glibc's wrappers would
// change every thread of the process). The real and saved ids stay as they
// are (root), so the thread can switch again later.
#pragma once
#include <pthread.h>
#include <sys/types.h>

#include <cstdint>
#include <vector>

using OsThreadFn = void* (*)(void*);
using OsMutex = pthread_mutex_t;

extern pthread_attr_t g_thread_attr;

// 1 when the detached thread was started, 0 when not.
int os_thread_start(OsThreadFn routine, uint32_t stack_size, void* arg);
[[noreturn]] void os_thread_exit();

void os_mutex_init(OsMutex* m);
void os_mutex_lock(OsMutex* m);
void os_mutex_unlock(OsMutex* m);
void os_mutex_destroy(OsMutex* m);
int os_mutex_trylock(OsMutex* m);

// Results of os_set_user.
constexpr int OS_USER_OK = 0;
constexpr int OS_USER_NO_ROOT = -1;     // root could not be taken back (saved id not root)
constexpr int OS_USER_SET_GROUP = -2;   // supplementary groups or group could not be set
constexpr int OS_USER_UNKNOWN = -3;     // no such account
constexpr int OS_USER_EMPTY = -4;       // empty name
constexpr int OS_USER_SET_USER = -5;    // user could not be set

// Switches the calling thread to the named account. 0 on success, else one
// of the negative results above. On every failure the thread's previous
// identity is restored.
int os_set_user(const char* account_name);

// A thread's effective identity, taken so that it can be put back later
// (an FTP session writes its server log as root and then goes on as its
// user).
struct OsIdentity {
  uid_t euid = 0;
  gid_t egid = 0;
  std::vector<gid_t> groups;
  bool groups_ok = false;
};
OsIdentity os_identity_save();
// Puts a saved identity back on the calling thread (root is taken first,
// so any identity can follow any other). 0, or -1 when a step failed.
int os_identity_restore(const OsIdentity& id);
