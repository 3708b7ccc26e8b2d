// Directory search in the find-first/find-next style. The name part of the
// pattern may hold wildcards; attribute masks select files and directories.
// Callers call os_find_close after every os_find_first, whatever its result.
#pragma once
#include <cstdint>
#include <dirent.h>

constexpr uint32_t ATTR_DIR = 0x10;
constexpr uint32_t FIND_OWNER = 0x1000;

struct FindData {
  DIR* dir;
  char* pattern;  // heap copy of the name pattern
  char* prefix;   // heap copy of the directory part, ending in '/'
  uint32_t attr;  // ATTR_DIR when the entry found is a directory
  uint32_t mask;
  uint16_t dos_time;
  uint16_t dos_date;
  int64_t mtime;  // the time the DOS stamp stands for (even seconds); 0: none
  uint32_t uid, gid, mode;  // only with FIND_OWNER
  uint32_t size;
  char name[256];
};

// 0 when an entry was found, 1 when nothing (more) matches.
int os_find_first(const char* path_pattern, uint32_t mask, FindData* fd);
int os_find_next(FindData* fd);
void os_find_close(FindData* fd);
