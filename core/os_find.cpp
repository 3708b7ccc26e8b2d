/*
 * Lists the entries of one directory that match a wildcard pattern, one per call. os_find_first
 * splits the path, opens the directory and hands over to os_find_next, which reads on until an
 * entry passes and fills in the FindData. The open directory and both heap strings belong to that
 * struct until os_find_close.
 */
#include "core/os_find.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/os_time.h"
#include "core/wild.h"

static char* dup_range(const char* s, size_t n) {
  char* p = static_cast<char*>(std::malloc(n + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, s, n);
  p[n] = '\0';
  return p;
}

int os_find_first(const char* path_pattern, uint32_t mask, FindData* fd) {
  // Everything is set before the first step that can fail, so os_find_close works after any
  // result.
  fd->dir = nullptr;
  fd->pattern = nullptr;
  fd->prefix = nullptr;
  fd->attr = 0;
  fd->mask = mask;
  fd->dos_time = 0;
  fd->dos_date = 0;
  fd->mtime = 0;
  fd->uid = fd->gid = fd->mode = 0;
  fd->size = 0;
  fd->name[0] = '\0';

  const char* slash = std::strrchr(path_pattern, '/');
  // "/a/b*.c" gives 3, hence prefix "/a/" and pattern "b*.c". Without a slash the prefix is empty
  // and "." is searched.
  size_t dir_len = slash != nullptr ? static_cast<size_t>(slash - path_pattern) + 1 : 0;
  fd->prefix = dup_range(path_pattern, dir_len);
  fd->pattern = dup_range(path_pattern + dir_len, std::strlen(path_pattern + dir_len));
  if (fd->prefix == nullptr || fd->pattern == nullptr) return 1;
  fd->dir = opendir(dir_len > 0 ? fd->prefix : ".");
  if (fd->dir == nullptr) return 1;
  return os_find_next(fd);
}

int os_find_next(FindData* fd) {
  if (fd->dir == nullptr || fd->pattern == nullptr) return 1;
  int dfd = dirfd(fd->dir);
  for (;;) {
    struct dirent* e = readdir(fd->dir);
    if (e == nullptr) return 1;
    if (!util_wild_match(e->d_name, fd->pattern)) continue;
    // Symbolic links count as what they point to; an entry that vanished
    // or cannot be examined is not reported.
    struct stat st;
    if (fstatat(dfd, e->d_name, &st, 0) != 0) continue;
    bool is_dir = S_ISDIR(st.st_mode);
    // The mask only adds directories; other entries are reported whatever it holds.
    if (is_dir && (fd->mask & ATTR_DIR) == 0) continue;
    fd->attr = is_dir ? ATTR_DIR : 0;
    size_t len = strnlen(e->d_name, sizeof fd->name - 1);
    std::memcpy(fd->name, e->d_name, len);
    fd->name[len] = '\0';
    // Sizes beyond the 32-bit field are reported as its maximum, never as
    // the small number a truncation would give.
    fd->size = st.st_size > static_cast<off_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(st.st_size);
    os_time_to_dostime(st.st_ctime, &fd->dos_date, &fd->dos_time);
    fd->mtime = os_time_dos_rounded(st.st_ctime);
    // Without the flag the three fields keep the zeros from os_find_first.
    if (fd->mask & FIND_OWNER) {
      fd->uid = st.st_uid;
      fd->gid = st.st_gid;
      fd->mode = st.st_mode & 07777;
    }
    return 0;
  }
}

// Clearing the pointers makes a second close harmless and a later os_find_next return 1.
void os_find_close(FindData* fd) {
  std::free(fd->pattern);
  std::free(fd->prefix);
  fd->pattern = nullptr;
  fd->prefix = nullptr;
  if (fd->dir != nullptr) closedir(fd->dir);
  fd->dir = nullptr;
}
