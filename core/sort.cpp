#include "core/sort.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <algorithm>

#include "core/cfg_general.h"

namespace {

using SortCmp = int (*)(const void* a, const void* b);

struct MallocBuf {
  char* p = nullptr;
  ~MallocBuf() { std::free(p); }
};

struct Run {
  std::string name;
  uint64_t records;
};

// Every temporary name the sort made and has not removed yet; whatever way
// the sort ends, none of them stays behind.
struct TempNames {
  std::vector<std::string> names;
  ~TempNames() {
    for (const std::string& n : names) fio_delete_name(n.c_str());
  }
  void remove(const std::string& n) {
    fio_delete_name(n.c_str());
    auto it = std::find(names.begin(), names.end(), n);
    if (it != names.end()) names.erase(it);
  }
};

struct Handle {
  FileHandle* h = nullptr;
  ~Handle() {
    if (h != nullptr) fio_close(h);
  }
  // The result of closing counts: a failed drain must not pass as written.
  bool close() {
    int r = fio_close(h);
    h = nullptr;
    return r == 0;
  }
};

struct Sorter {
  FileHandle* file;
  uint32_t rec;
  SortCmp cmp;
  const SortHook* hook;
  uint32_t io_buf;  // buffer size of every run file handle
  TempNames temps;
};

// Stable, so that equal records keep their order within a run, and the
// merges below keep the order between runs: the whole file ends up in the
// one order a stable sort gives, whatever the buffer size.
void sort_records(char* buf, uint32_t n, uint32_t rec, SortCmp cmp) {
  if (n < 2) return;
  std::vector<uint32_t> idx(n);
  for (uint32_t i = 0; i < n; ++i) idx[i] = i;
  std::stable_sort(idx.begin(), idx.end(), [&](uint32_t p, uint32_t q) {
    return cmp(buf + size_t(q) * rec, buf + size_t(p) * rec) > 0;
  });
  // Apply the permutation in place, one cycle at a time, with one spare
  // record: the buffer stays the only large allocation.
  std::vector<char> tmp(rec);
  for (uint32_t i = 0; i < n; ++i) {
    if (idx[i] == i) continue;
    std::memcpy(tmp.data(), buf + size_t(i) * rec, rec);
    uint32_t j = i;
    while (idx[j] != i) {
      uint32_t from = idx[j];
      std::memcpy(buf + size_t(j) * rec, buf + size_t(from) * rec, rec);
      idx[j] = j;
      j = from;
    }
    std::memcpy(buf + size_t(j) * rec, tmp.data(), rec);
    idx[j] = j;
  }
}

// Creates a fresh temporary file in the work directory and records its name
// for cleanup.
FileHandle* create_temp(Sorter& s, std::string* name_out, bool readable) {
  char mode[32];
  std::snprintf(mode, sizeof mode, "%snb%u", readable ? "w+" : "w", s.io_buf);
  for (int tries = 0; tries < 100; ++tries) {
    char name[160];
    fio_temp_name(name, g_cfg.work_dir);
    FileHandle* h = fio_open(static_cast<const char*>(name), mode);
    if (h != nullptr) {
      *name_out = name;
      s.temps.names.push_back(*name_out);
      return h;
    }
    // Another process took the name between the check and the create.
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

// Merges runs[first, first + count) into out. On equal records the one from
// the earlier run goes first.
bool merge_runs(Sorter& s, const std::vector<Run>& runs, size_t first, size_t count, FileHandle* out,
                int final_merge) {
  std::vector<Handle> in(count);
  std::vector<char> slots(count * size_t(s.rec));
  std::vector<uint8_t> live(count, 0);
  char mode[32];
  std::snprintf(mode, sizeof mode, "rb%u", s.io_buf);
  uint64_t expected = 0;
  for (size_t i = 0; i < count; ++i) {
    const Run& r = runs[first + i];
    expected += r.records;
    in[i].h = fio_open(r.name.c_str(), mode);
    if (in[i].h == nullptr) return false;
    live[i] = fio_read(slots.data() + i * s.rec, s.rec, 1, in[i].h) == 1;
  }
  uint64_t written = 0;
  for (;;) {
    size_t w = count;
    for (size_t i = 0; i < count; ++i) {
      if (!live[i]) continue;
      if (w == count || s.cmp(slots.data() + w * s.rec, slots.data() + i * s.rec) > 0) w = i;
    }
    if (w == count) break;
    if (s.hook != nullptr && s.hook->before_write != nullptr && s.hook->before_write(s.hook->ctx, final_merge) != 0)
      return false;
    if (fio_write(slots.data() + w * s.rec, s.rec, 1, out) != 1) return false;
    ++written;
    live[w] = fio_read(slots.data() + w * s.rec, s.rec, 1, in[w].h) == 1;
  }
  // A run that ends early was not read back whole.
  return written == expected;
}

void merge_done(Sorter& s, int final_merge) {
  if (s.hook != nullptr && s.hook->merge_done != nullptr) s.hook->merge_done(s.hook->ctx, final_merge);
}

// One pass: every group of up to kSortFanIn consecutive runs becomes one run.
// Inputs go as soon as their group is merged, so the temporary files never
// take more than twice the records' size.
bool merge_pass(Sorter& s, std::vector<Run>& runs) {
  std::vector<Run> next;
  for (size_t first = 0; first < runs.size(); first += kSortFanIn) {
    size_t count = std::min<size_t>(kSortFanIn, runs.size() - first);
    if (count == 1) {
      next.push_back(runs[first]);
      continue;
    }
    Run out{std::string(), 0};
    Handle h;
    h.h = create_temp(s, &out.name, false);
    if (h.h == nullptr) return false;
    if (!merge_runs(s, runs, first, count, h.h, 0)) return false;
    if (!h.close()) return false;
    merge_done(s, 0);
    for (size_t i = 0; i < count; ++i) {
      out.records += runs[first + i].records;
      s.temps.remove(runs[first + i].name);
    }
    next.push_back(out);
  }
  runs.swap(next);
  return true;
}

// The merged result replaces the file's records only now that it is
// complete; the caller's handle stays the one it holds.
bool copy_back(Sorter& s, FileHandle* result, uint64_t bytes) {
  if (fio_flush(result) != 0 || fio_seek(result, 0, 0) != 0 || fio_seek(s.file, 0, 0) != 0) return false;
  std::vector<char> chunk(std::max<uint32_t>(s.io_buf, 65536));
  while (bytes > 0) {
    size_t want = size_t(std::min<uint64_t>(bytes, chunk.size()));
    if (fio_read(chunk.data(), 1, want, result) != want) return false;
    if (fio_write(chunk.data(), 1, want, s.file) != want) return false;
    bytes -= want;
  }
  return fio_sync(s.file) == 0;
}

}  // namespace

int util_sort_file_ex(FileHandle* file, uint32_t record_size, SortCmp cmp, size_t buffer_bytes,
                      const SortHook* hook) {
  if (file == nullptr || record_size == 0 || cmp == nullptr) return 0;
  if (fio_seek(file, 0, 2) != 0) return 0;
  long end = fio_tell(file);
  if (end < 0) return 0;
  if (end == 0) return 1;
  uint64_t size = uint64_t(end);

  // Run lengths are counted in 32 bits.
  size_t want = std::min<size_t>(buffer_bytes, size_t(UINT32_MAX));
  MallocBuf buf;
  while (want >= record_size && (buf.p = static_cast<char*>(std::malloc(want))) == nullptr) want /= 2;
  if (buf.p == nullptr) return 0;
  uint32_t r = uint32_t(want / record_size);
  uint64_t n = size / record_size;
  if (n == 0) return 1;

  if (n <= r) {
    uint32_t count = uint32_t(n);
    if (fio_seek(file, 0, 0) != 0) return 0;
    if (fio_read(buf.p, record_size, count, file) != count) return 0;
    sort_records(buf.p, count, record_size, cmp);
    if (fio_seek(file, 0, 0) != 0) return 0;
    if (fio_write(buf.p, record_size, count, file) != count) return 0;
    return fio_flush(file) == 0 ? 1 : 0;
  }

  // Run files share the budget: up to kSortFanIn inputs and one output are
  // open at once.
  Sorter s{file, record_size, cmp, hook, 0, TempNames{}};
  s.io_buf = uint32_t(std::clamp<size_t>(want / (kSortFanIn + 1), 4096, 65536));

  std::vector<Run> runs;
  if (fio_seek(file, 0, 0) != 0) return 0;
  for (uint64_t left = n; left > 0;) {
    uint32_t count = uint32_t(std::min<uint64_t>(left, r));
    if (fio_read(buf.p, record_size, count, file) != count) return 0;
    sort_records(buf.p, count, record_size, cmp);
    Run run{std::string(), count};
    Handle h;
    h.h = create_temp(s, &run.name, false);
    if (h.h == nullptr) return 0;
    if (fio_write(buf.p, record_size, count, h.h) != count) return 0;
    if (!h.close()) return 0;
    runs.push_back(run);
    left -= count;
  }
  std::free(buf.p);
  buf.p = nullptr;

  while (runs.size() > kSortFanIn)
    if (!merge_pass(s, runs)) return 0;

  std::string result_name;
  Handle result;
  result.h = create_temp(s, &result_name, true);
  if (result.h == nullptr) return 0;
  if (!merge_runs(s, runs, 0, runs.size(), result.h, 1)) return 0;
  if (fio_flush(result.h) != 0) return 0;
  merge_done(s, 1);
  for (const Run& run : runs) s.temps.remove(run.name);
  if (!copy_back(s, result.h, n * record_size)) return 0;
  return 1;
}

int util_sort_file(FileHandle* file, uint32_t record_size, SortCmp cmp) {
  return util_sort_file_ex(file, record_size, cmp, kSortBufferBytes, nullptr);
}
