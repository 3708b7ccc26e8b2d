// The owner stamp of the files that say "kovaline is at work": the busy
// and instance semaphores, the busy flags of nodes and the in-session
// semaphore. Other programs only look at whether such a file exists; inside
// it this program writes one line naming the process that made it:
//
//   kovaline <pid> <start> <boot> <pidns>
//
// (process id, its start time in clock ticks after boot as the kernel keeps
// it, the boot id, the inode of the pid namespace). A process id alone is
// not enough: after a crash or a power cut the number is soon given to
// another process, and after a reboot the same number and start time come
// round again. The four together name one process of one boot.
//
// A file whose stamp names a process that no longer exists was left by a
// kovaline that was killed; it may be removed. A file without our stamp
// (empty, another program's) is never judged here: its maker's rules
// apply, as does a stamp from another pid namespace (a container sharing
// the directory), whose processes cannot be seen from here.
#pragma once
#include <string>

// The stamp line of this process (with its line end); empty when /proc
// cannot tell who we are (then files are made without a stamp, as before).
std::string live_stamp_text();

// Writes this process's stamp at the start of the open file fd; true when
// it was written whole (or there is no stamp to write).
bool live_stamp_write(int fd);

enum LiveStampState {
  LIVE_STAMP_NONE = 0,   // no stamp of ours, or one that cannot be judged from here
  LIVE_STAMP_ALIVE = 1,  // the process that made it runs
  LIVE_STAMP_DEAD = 2,   // the process that made it is gone
};

// Judges the file at path by its stamp; *pid (when given) receives the
// stamp's process id.
LiveStampState live_stamp_check(const char* path, long* pid = nullptr);

// Removes the file at path when its stamp names a process that is gone,
// and only while the name still leads to the file that was judged (a new
// one made meanwhile by a starting kovaline stays). True when removed;
// *pid receives the dead process's id.
bool live_stamp_remove_dead(const char* path, long* pid = nullptr);

// For the tests: a stamp line naming process pid with the given start,
// boot id and namespace, as another process would have written it.
std::string live_stamp_line(long pid, unsigned long long start, const std::string& boot, const std::string& ns);
