#include "fido/dupe.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/cfg_general.h"
#include "core/fio.h"

OsMutex g_dupe_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr uint32_t kSecondsPerDay = 86400;

std::string base_path() { return std::string(g_cfg.queue_dir) + "dupe.q"; }
std::string temp_path() { return std::string(g_cfg.queue_dir) + "dupe.tmp"; }

void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Outcome of reading one record.
enum class Read { kRecord, kEnd, kPartial };

// One record at the handle's position. A record cut off by the end of the
// file (a writer that died mid-append) is kPartial, so that the caller can
// drop it instead of misreading everything behind it.
Read read_record(FileHandle* h, DupeRecord* r) {
  uint8_t b[DUPE_RECORD_SIZE];
  size_t got = fio_read(b, 1, sizeof b, h);
  if (got == 0) return Read::kEnd;
  if (got < sizeof b) return Read::kPartial;
  r->crc = get32(b);
  std::memcpy(r->digest, b + 4, 16);
  r->expiry = get32(b + 37);
  r->node_id = get32(b + 41);
  r->name.clear();
  if (get32(b + 33) != 0) {
    // The long name runs to its NUL; a longer one than we keep is cut, but
    // read to its end so the next record starts where it should.
    for (;;) {
      int c = fio_getc(h);
      if (c == EOF) return Read::kPartial;
      if (c == 0) break;
      if (r->name.size() < DUPE_NAME_MAX) r->name.push_back(char(c));
    }
  } else {
    const char* s = reinterpret_cast<const char*>(b + 20);
    r->name.assign(s, strnlen(s, DUPE_SHORT_NAME - 1));
  }
  return Read::kRecord;
}

// The base opened and locked against other processes: the handle then
// refers to the file the name currently names (a purge in another process
// may have renamed a new file over the one we opened while we waited).
FileHandle* open_locked(const std::string& path, const char* mode) {
  for (int tries = 0; tries < 100; ++tries) {
    FileHandle* h = fio_open(path.c_str(), mode);
    if (h == nullptr) return nullptr;
    if (flock(h->fd, LOCK_EX) != 0) {
      fio_close(h);
      return nullptr;
    }
    struct stat by_fd{}, by_name{};
    if (fstat(h->fd, &by_fd) == 0 && stat(path.c_str(), &by_name) == 0 && by_fd.st_dev == by_name.st_dev &&
        by_fd.st_ino == by_name.st_ino)
      return h;
    fio_close(h);  // closing drops the lock
  }
  return nullptr;
}

void sync_dir(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  ::close(fd);
}

}  // namespace

std::string dupe_encode(const DupeRecord& r) {
  uint8_t b[DUPE_RECORD_SIZE] = {};
  put32(b, r.crc);
  std::memcpy(b + 4, r.digest, 16);
  std::string name = r.name.substr(0, std::min(r.name.size(), DUPE_NAME_MAX));
  bool is_long = name.size() > DUPE_SHORT_NAME - 1;
  if (!is_long) std::memcpy(b + 20, name.data(), name.size());
  put32(b + 33, is_long ? 1 : 0);
  put32(b + 37, r.expiry);
  put32(b + 41, r.node_id);
  std::string out(reinterpret_cast<const char*>(b), sizeof b);
  if (is_long) {
    out += name;
    out.push_back('\0');
  }
  return out;
}

int dupe_check_add(uint32_t crc, const uint8_t digest[16], const char* name, uint32_t node_id) {
  return dupe_check_add_at(crc, digest, name, node_id, time(nullptr));
}

int dupe_check_add_at(uint32_t crc, const uint8_t digest[16], const char* name, uint32_t node_id, time_t now) {
  if (name == nullptr) name = "";
  os_mutex_lock(&g_dupe_lock);
  FileHandle* h = open_locked(base_path(), "e+bCs");
  if (h == nullptr) {
    os_mutex_unlock(&g_dupe_lock);
    return 0;
  }
  int duplicate = 0;
  long good_end = 0;  // end of the last whole record
  bool partial = false;
  DupeRecord r;
  for (;;) {
    Read got = read_record(h, &r);
    if (got == Read::kEnd) break;
    if (got == Read::kPartial) {
      partial = true;
      break;
    }
    good_end = fio_tell(h);
    if (r.crc == crc && std::memcmp(r.digest, digest, 16) == 0 && r.node_id == node_id &&
        strcasecmp(r.name.c_str(), name) == 0) {
      duplicate = 1;
      break;
    }
  }
  if (!duplicate) {
    DupeRecord add{};
    add.crc = crc;
    std::memcpy(add.digest, digest, 16);
    add.name = name;
    add.node_id = node_id;
    add.expiry = uint32_t(now + time_t(g_cfg.keep_days & 0x3F) * kSecondsPerDay);
    std::string bytes = dupe_encode(add);
    // A torn record at the end is cut off first: appending behind it would
    // shift every later record.
    if (partial && (fio_flush(h) != 0 || ftruncate(h->fd, off_t(good_end)) != 0)) {
      fio_close(h);
      os_mutex_unlock(&g_dupe_lock);
      return 0;
    }
    if (fio_seek(h, good_end, 0) == 0) {
      fio_write(bytes.data(), 1, bytes.size(), h);
      fio_sync(h);
    }
  }
  fio_close(h);
  os_mutex_unlock(&g_dupe_lock);
  return duplicate;
}

void dupe_purge() { dupe_purge_at(time(nullptr)); }

void dupe_purge_at(time_t now) {
  std::string path = base_path();
  std::string tmp = temp_path();
  os_mutex_lock(&g_dupe_lock);
  FileHandle* in = open_locked(path, "rbCs");
  if (in == nullptr) {
    os_mutex_unlock(&g_dupe_lock);
    return;
  }
  FileHandle* out = fio_open(tmp.c_str(), "wcbCs");
  if (out == nullptr) {
    fio_close(in);
    os_mutex_unlock(&g_dupe_lock);
    return;
  }
  bool changed = false;
  bool write_ok = true;
  DupeRecord r;
  for (;;) {
    Read got = read_record(in, &r);
    if (got == Read::kEnd) break;
    if (got == Read::kPartial) {
      changed = true;
      break;
    }
    if (time_t(r.expiry) <= now) {
      changed = true;
      continue;
    }
    std::string bytes = dupe_encode(r);
    if (fio_write(bytes.data(), 1, bytes.size(), out) != bytes.size()) write_ok = false;
  }
  // The rename replaces dupe.q in one step, so a crash leaves either the
  // old base or the new one, never neither.
  bool ok = write_ok && fio_sync(out) == 0;
  if (fio_close(out) != 0) ok = false;
  if (ok && changed && std::rename(tmp.c_str(), path.c_str()) == 0)
    sync_dir(g_cfg.queue_dir);
  else
    fio_delete_name(tmp.c_str());
  fio_close(in);  // drops the lock on the old file after the new one is in place
  os_mutex_unlock(&g_dupe_lock);
}
