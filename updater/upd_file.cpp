/*
 * Provides checked file access and a small commit protocol that replaces several files as one
 * unit. Converters write work files and register them through upd_replace_file, which collects
 * them in g_job. upd_commit_job then saves that list to disk, renames the work files and removes
 * the list, while upd_drop_job discards them instead. upd_recover_job replays a list found on
 * disk, so it has to run before new work begins. The block and record copies share g_upd_buf, so
 * data kept there does not survive them.
 */
#include "updater/upd_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// It must point to at least UPD_BUF_SIZE bytes before upd_copy_rest or upd_copy_records is called.
uint8_t* g_upd_buf = nullptr;
unsigned g_upd_crash_at = 0;

namespace {

constexpr const char* kJobName = "kovupdate.job";
constexpr const char* kJobWork = "kovupdate.new";

// The work files of the step in progress and the files they replace.
std::vector<std::pair<std::string, std::string>> g_job;
unsigned g_crash_count = 0;

// This only renames. The change is sure to be on disk once the caller has also run upd_sync_dir.
bool rename_synced(const char* from, const char* to) {
  if (std::rename(from, to) != 0) return false;
  upd_crash_point();
  return true;
}

}  // namespace

void upd_crash_point() {
  // Points are counted only while g_upd_crash_at is set. SIGKILL cannot be caught, so no buffered
  // output is flushed on the way out.
  if (g_upd_crash_at != 0 && ++g_crash_count == g_upd_crash_at) raise(SIGKILL);
}

FILE* upd_open_read(const char* name) { return std::fopen(name, "rb"); }

FILE* upd_create(const char* name) {
  int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // An older file of that name keeps its mode through O_TRUNC; these files
  // hold the mail passwords.
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return nullptr;
  }
  FILE* f = ::fdopen(fd, "wb");
  // Once fdopen succeeds the stream owns the descriptor; on failure it must be closed here.
  if (f == nullptr) ::close(fd);
  return f;
}

bool upd_read(FILE* f, void* dst, size_t n) { return n == 0 || std::fread(dst, 1, n, f) == n; }

bool upd_write(FILE* f, const void* src, size_t n) { return n == 0 || std::fwrite(src, 1, n, f) == n; }

bool upd_seek(FILE* f, long off) { return std::fseek(f, off, SEEK_SET) == 0; }

long upd_tell(FILE* f) { return std::ftell(f); }

bool upd_copy_rest(FILE* from, FILE* to) {
  for (;;) {
    size_t n = std::fread(g_upd_buf, 1, UPD_BUF_SIZE, from);
    // A zero count means either end of file or a read error, and ferror tells them apart.
    if (n == 0) return std::ferror(from) == 0;
    if (!upd_write(to, g_upd_buf, n)) return false;
  }
}

bool upd_copy_records(FILE* from, FILE* to, unsigned count, unsigned size) {
  if (size > UPD_BUF_SIZE) return false;
  for (unsigned i = 0; i < count; ++i)
    if (!upd_read(from, g_upd_buf, size) || !upd_write(to, g_upd_buf, size)) return false;
  return true;
}

bool upd_copy_string(FILE* from, FILE* to, size_t* len) {
  size_t n = 0;
  for (;;) {
    int c = std::fgetc(from);
    // An unterminated "ab" at the end of the file is written as "ab" plus a NUL, with length 2.
    if (c == EOF) c = 0;
    if (std::fputc(c, to) == EOF) return false;
    if (c == 0) break;
    ++n;
  }
  if (len) *len = n;
  return true;
}

bool upd_close_work(FILE* f) {
  // The flush must come before fsync, which covers only data already handed to the kernel.
  bool ok = std::fflush(f) == 0 && std::ferror(f) == 0 && ::fsync(fileno(f)) == 0;
  if (std::fclose(f) != 0) ok = false;
  return ok;
}

bool upd_replace_file(FILE* from, FILE* to, const char* work, const char* name) {
  if (from) std::fclose(from);
  if (!upd_close_work(to)) return false;
  upd_crash_point();
  for (auto& e : g_job)
    if (e.second == name) {
      // One entry per target is kept when a step converts the same file twice. With two entries
      // for the same work file, the second rename would fail because the first had already moved
      // it.
      e.first = work;
      return true;
    }
  g_job.emplace_back(work, name);
  return true;
}

bool upd_sync_dir() {
  int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool upd_commit_job() {
  if (g_job.empty()) return true;
  FILE* j = upd_create(kJobWork);
  if (j == nullptr) return false;
  for (auto& e : g_job) std::fprintf(j, "%s %s\n", e.first.c_str(), e.second.c_str());
  // The directory sync puts the names of the work files on disk before a job list can refer to
  // them.
  if (!upd_close_work(j) || !upd_sync_dir()) {
    ::unlink(kJobWork);
    return false;
  }
  upd_crash_point();
  if (!rename_synced(kJobWork, kJobName) || !upd_sync_dir()) return false;
  // From here on the step is decided: a failure below is finished by the
  // next run's recovery.
  bool ok = true;
  // The loop goes on after a failed rename, and the job list then stays on disk for
  // upd_recover_job.
  for (auto& e : g_job)
    if (!rename_synced(e.first.c_str(), e.second.c_str())) ok = false;
  g_job.clear();
  if (!ok || !upd_sync_dir()) return false;
  // The list goes only after the renames are synced; removed earlier, a crash could leave a
  // half-replaced set with no record of it.
  if (::unlink(kJobName) != 0) return false;
  upd_crash_point();
  return upd_sync_dir();
}

void upd_drop_job() {
  for (auto& e : g_job) ::unlink(e.first.c_str());
  g_job.clear();
}

bool upd_recover_job() {
  ::unlink(kJobWork);  // a job list that was never complete: its step did not happen
  FILE* j = std::fopen(kJobName, "r");
  if (j == nullptr) return true;
  char line[600];
  bool ok = true;
  while (std::fgets(line, sizeof line, j)) {
    char work[300], name[300];
    // The fields are split at whitespace, so file names must contain none and stay within 299
    // characters.
    if (std::sscanf(line, "%299s %299s", work, name) != 2) continue;
    // A missing work file means its rename was already done, so recovery can be repeated after
    // another crash.
    if (upd_exists(work) && std::rename(work, name) != 0) ok = false;
  }
  std::fclose(j);
  if (!ok || !upd_sync_dir()) return false;
  return ::unlink(kJobName) == 0 && upd_sync_dir();
}

bool upd_copy_file(const char* from, const char* to) {
  FILE* in = upd_open_read(from);
  if (in == nullptr) return false;
  std::string work = std::string(to) + ".tmp";
  FILE* out = upd_create(work.c_str());
  bool ok = out != nullptr && upd_copy_rest(in, out);
  std::fclose(in);
  if (out && !upd_close_work(out)) ok = false;
  // This rename happens at once and is not part of the step's job.
  if (ok) ok = rename_synced(work.c_str(), to);
  if (!ok) ::unlink(work.c_str());
  return ok;
}

void upd_put32(std::string& s, size_t at, uint32_t v) {
  // The value 0x01020304 is stored as 04 03 02 01. The string must already reach to at + 4.
  for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (8 * i));
}

bool upd_exists(const char* name) {
  struct stat st;
  return ::stat(name, &st) == 0 && S_ISREG(st.st_mode);
}
