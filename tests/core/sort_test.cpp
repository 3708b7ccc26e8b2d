/*
 * Checks the file sort by comparing its result with an in-memory stable sort of the same bytes.
 * Generated records go to a scratch file, are sorted through an open handle, then read back
 * through that handle and, in several tests, from disk as well. The hook callbacks share one Usage
 * object with the fixture: they count merges, measure the temporaries in the work directory and
 * inject write failures. A test that loops over cases must reset that object and set its work path
 * again before it writes the data, because writing stores the file size there.
 */
#include "core/sort.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/fio.h"
#include "tests/support/scratch.h"

namespace {

constexpr uint32_t kRec = 268;

// Records compare by their first four bytes only; the rest carries the
// record's original position, so a change of order among equal keys shows.
int cmp_key(const void* a, const void* b) {
  // Copying the bytes avoids a read through a cast pointer, which would need the buffer to be
  // aligned for uint32_t.
  uint32_t x, y;
  std::memcpy(&x, a, 4);
  std::memcpy(&y, b, 4);
  // Compared rather than subtracted, because the difference of two uint32_t does not fit an int:
  // 3000000000 minus 1 would come out negative.
  return x > y ? 1 : x < y ? -1 : 0;
}

// A fixed seed makes mt19937 yield the same keys in each run. key_range controls the duplicates: 3
// gives keys 0 to 2, and 1 makes all keys 0. rec must be at least 4 to hold the key.
std::string make_records(uint64_t count, uint32_t rec, uint32_t key_range, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string data(count * rec, '\0');
  for (uint64_t i = 0; i < count; ++i) {
    char* p = data.data() + i * rec;
    uint32_t key = uint32_t(rng() % key_range);
    std::memcpy(p, &key, 4);
    std::memcpy(p + 4, &i, std::min<size_t>(8, rec - 4));
    // The filler depends on both record and offset, so bytes that end up in the wrong record show
    // in the comparison. Record 1 starts its filler with 31 + 12 = 43.
    for (uint32_t j = 12; j < rec; ++j) p[j] = char(i * 31 + j);
  }
  return data;
}

// The order the sort must give: a stable sort of the whole records by the
// same comparison, the part record left at the end.
std::string reference_order(const std::string& data, uint32_t rec) {
  size_t n = data.size() / rec;
  std::vector<size_t> idx(n);
  for (size_t i = 0; i < n; ++i) idx[i] = i;
  // Asking whether q is greater than p gives a strict less-than: equal keys answer false both
  // ways, so stable_sort leaves them in index order.
  std::stable_sort(idx.begin(), idx.end(),
                   [&](size_t p, size_t q) { return cmp_key(data.data() + q * rec, data.data() + p * rec) > 0; });
  std::string out;
  out.reserve(data.size());
  for (size_t i : idx) out.append(data, i * rec, rec);
  // n was rounded down, so n * rec is where a part record starts: 4027 bytes give n = 15 and a
  // tail of 7 bytes from 4020. Without a tail the position equals the size, which append accepts
  // and adds nothing.
  out.append(data, n * rec, std::string::npos);
  return out;
}

// Serves both directions: the callbacks fill in the measurements, while the test sets work and the
// two fail fields beforehand. The peaks are samples taken at each on_done call, not a continuous
// watch.
struct Usage {
  uint64_t file_size = 0;
  uint64_t peak_bytes = 0;
  size_t peak_files = 0;
  size_t peak_open = 0;
  int merges = 0;
  int final_merges = 0;
  // Counts from 0, and leaves out the writes that fail_final exempts.
  long writes = 0;
  long fail_at = -1;    // write number that fails
  int fail_final = 1;   // only in the final merge
  std::string work;
};

class SortFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    std::memcpy(saved_work_, g_cfg.work_dir, sizeof saved_work_);
    // The trailing slash matters: temps() appends bare file names to this string, and open_in()
    // uses it as a path prefix.
    work_ = dir_.file("work") + "/";
    ASSERT_EQ(mkdir(work_.c_str(), 0700), 0);
    // Strictly less leaves room for the terminator, so the snprintf below cannot cut the path.
    ASSERT_LT(work_.size(), sizeof g_cfg.work_dir);
    std::snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s", work_.c_str());
    usage_.work = work_;
  }
  void TearDown() override { std::memcpy(g_cfg.work_dir, saved_work_, sizeof saved_work_); }

  // Lists full paths. Skipping names with a leading dot drops "." and "..". A directory that
  // cannot be opened gives an empty list.
  static std::vector<std::string> temps(const std::string& work) {
    std::vector<std::string> out;
    DIR* d = opendir(work.c_str());
    if (d == nullptr) return out;
    while (struct dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(work + e->d_name);
    closedir(d);
    return out;
  }

  // Counts this process's descriptors whose target lies below work, by resolving the links in
  // /proc/self/fd. Entries that are not links, such as "." and "..", make readlink fail and are
  // passed over.
  static size_t open_in(const std::string& work) {
    size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return 0;
    while (struct dirent* e = readdir(d)) {
      char target[512];
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
      if (len <= 0) continue;
      // readlink does not terminate its result, hence also the one byte held back from the size
      // above.
      target[len] = '\0';
      if (std::strncmp(target, work.c_str(), work.size()) == 0) ++n;
    }
    closedir(d);
    return n;
  }

  // Samples the work directory when a merge reports completion. final_merge is added up as a
  // number, so it must be 0 or 1 for final_merges to be a count.
  static void on_done(void* ctx, int final_merge) {
    Usage* u = static_cast<Usage*>(ctx);
    ++u->merges;
    u->final_merges += final_merge;
    uint64_t bytes = 0;
    std::vector<std::string> files = temps(u->work);
    for (const std::string& f : files) {
      struct stat st;
      if (stat(f.c_str(), &st) == 0) bytes += uint64_t(st.st_size);
    }
    u->peak_bytes = std::max(u->peak_bytes, bytes);
    u->peak_files = std::max(u->peak_files, files.size());
    u->peak_open = std::max(u->peak_open, open_in(u->work));
  }

  // Returns 1 to make the write fail. Exempt writes return before the counter moves, so with
  // fail_final set, fail_at 2000 lets 2000 writes of the last merge through and stops the next
  // one.
  static int on_write(void* ctx, int final_merge) {
    Usage* u = static_cast<Usage*>(ctx);
    if (u->fail_at < 0 || (u->fail_final && !final_merge)) return 0;
    return u->writes++ == u->fail_at ? 1 : 0;
  }

  std::string write_data(const std::string& data) {
    std::string path = dir_.file("data.bin");
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return path;
    EXPECT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    std::fclose(f);
    usage_.file_size = data.size();
    return path;
  }

  static std::string read_path(const std::string& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
    std::fclose(f);
    return out;
  }

  // Sorts the file through an open handle, then reads it back through that
  // same handle: the sort must leave the caller's handle usable.
  int sort(const std::string& path, size_t buffer, std::string* through_handle, const char* mode = "+bCs") {
    FileHandle* h = fio_open(path.c_str(), mode);
    EXPECT_NE(h, nullptr);
    // -1 keeps a failed open apart from the sort's own results, 1 for success and 0 for failure.
    if (h == nullptr) return -1;
    SortHook hook{on_write, on_done, &usage_};
    int r = util_sort_file_ex(h, kRec, cmp_key, buffer, &hook);
    through_handle->clear();
    EXPECT_EQ(fio_seek(h, 0, 0), 0);
    char chunk[65536];
    size_t n;
    while ((n = fio_read(chunk, 1, sizeof chunk, h)) > 0) through_handle->append(chunk, n);
    EXPECT_EQ(fio_close(h), 0);
    return r;
  }

  ScratchDir dir_{"kovsort"};
  std::string work_;
  char saved_work_[sizeof g_cfg.work_dir];
  Usage usage_;
};

TEST_F(SortFile, EmptyFileIsSortedWithoutTemporaries) {
  std::string path = write_data("");
  std::string got;
  EXPECT_EQ(sort(path, kSortBufferBytes, &got), 1);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(usage_.merges, 0);
  EXPECT_TRUE(temps(work_).empty());
}

TEST_F(SortFile, ExactlyOneBufferSortsInMemory) {
  // The division drops the remainder, so this is the largest number of whole records that fits the
  // buffer.
  uint32_t r = uint32_t(kSortBufferBytes / kRec);
  std::string data = make_records(r, kRec, 50, 1);
  std::string path = write_data(data);
  std::string got;
  EXPECT_EQ(sort(path, kSortBufferBytes, &got), 1);
  EXPECT_EQ(got, reference_order(data, kRec));
  EXPECT_EQ(usage_.merges, 0);
  EXPECT_TRUE(temps(work_).empty());
}

TEST_F(SortFile, OneMegabyteMakesThreeRuns) {
  std::string data = make_records(3731, kRec, 1000, 2);
  ASSERT_EQ(data.size(), 999908u);
  std::string path = write_data(data);
  std::string got;
  EXPECT_EQ(sort(path, kSortBufferBytes, &got), 1);
  EXPECT_EQ(got, reference_order(data, kRec));
  EXPECT_EQ(read_path(path), got);
  // Three runs and the merge result, merged in one go.
  EXPECT_EQ(usage_.merges, 1);
  EXPECT_EQ(usage_.final_merges, 1);
  // Four files can be seen only if the hook runs while the three runs still exist beside the
  // result; the next check shows that they are gone once the sort returns.
  EXPECT_EQ(usage_.peak_files, 4u);
  EXPECT_TRUE(temps(work_).empty());
}

struct OrderCase {
  const char* name;
  // Sets the run length: 4096 / 268 gives 15 records to a run, so 16 records make two runs and 17
  // * 15 make seventeen, one more than a single merge takes. A buffer of 1000 holds 3 records.
  size_t buffer;
  uint64_t records;
  uint32_t key_range;
  size_t tail;  // bytes of a trailing part record
  int merges;   // -1: not checked
};

// Few keys make long stretches of equal records that cross run boundaries
// and several merge passes.
const OrderCase kOrderCases[] = {
    {"single record", 4096, 1, 10, 0, 0},
    {"part record only", 4096, 0, 10, 100, 0},
    {"in memory with tail", 4096, 15, 3, 7, 0},
    {"one more than a buffer", 4096, 16, 3, 0, 1},
    {"sixteen runs", 4096, 16 * 15, 4, 0, 1},
    {"seventeen runs", 4096, 17 * 15, 4, 0, 2},
    {"three passes", 4096, 300 * 15 + 4, 3, 0, -1},
    {"equal keys everywhere", 4096, 40 * 15, 1, 11, -1},
    {"multi pass with tail", 1000, 600, 5, kRec - 1, -1},
};

TEST_F(SortFile, MatchesStableOrder) {
  for (const OrderCase& c : kOrderCases) {
    SCOPED_TRACE(c.name);
    usage_ = Usage{};
    usage_.work = work_;
    std::string data = make_records(c.records, kRec, c.key_range, 3);
    data.append(c.tail, 'T');
    std::string path = write_data(data);
    std::string got;
    EXPECT_EQ(sort(path, c.buffer, &got), 1);
    EXPECT_EQ(got, reference_order(data, kRec));
    EXPECT_EQ(read_path(path), got);
    if (c.merges >= 0) {
      EXPECT_EQ(usage_.merges, c.merges);
    }
    // One handle for each input of a merge, plus one for its output.
    EXPECT_LE(usage_.peak_open, kSortFanIn + 1);
    EXPECT_LE(usage_.peak_bytes, 2 * usage_.file_size);
    EXPECT_TRUE(temps(work_).empty());
  }
}

TEST_F(SortFile, UnbufferedHandleIsSortedToo) {
  std::string data = make_records(100, kRec, 7, 4);
  std::string path = write_data(data);
  std::string got;
  EXPECT_EQ(sort(path, 4096, &got, "+Cs"), 1);
  EXPECT_EQ(got, reference_order(data, kRec));
}

TEST_F(SortFile, LargeFileMatchesStableOrderWithinBounds) {
  std::string data = make_records(50'000'000 / kRec, kRec, 100000, 5);
  std::string path = write_data(data);
  std::string got;
  EXPECT_EQ(sort(path, kSortBufferBytes, &got), 1);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of about 50 MB.
  EXPECT_TRUE(got == reference_order(data, kRec));
  // 105 runs: a pass of seven groups, then the last merge.
  EXPECT_EQ(usage_.merges, 8);
  EXPECT_LE(usage_.peak_open, kSortFanIn + 1);
  EXPECT_LE(usage_.peak_bytes, 2 * usage_.file_size);
  EXPECT_TRUE(temps(work_).empty());
}

struct FailCase {
  const char* name;
  uint64_t records;
  long fail_at;
  int final_only;
};

// 3731 records make three runs, so a run holds at most 1865 records. 20 * 1865 records therefore
// make at least twenty runs, more than the sixteen of one merge, and write 100 falls in an earlier
// pass.
const FailCase kFailCases[] = {
    {"first write of the last merge", 3731, 0, 1},
    {"middle of the last merge", 3731, 2000, 1},
    {"last write of the last merge", 3731, 3730, 1},
    {"in an earlier pass", 20 * 1865, 100, 0},
};

TEST_F(SortFile, FailedMergeLeavesFileIntact) {
  for (const FailCase& c : kFailCases) {
    SCOPED_TRACE(c.name);
    usage_ = Usage{};
    usage_.work = work_;
    usage_.fail_at = c.fail_at;
    usage_.fail_final = c.final_only;
    std::string data = make_records(c.records, kRec, 1000, 6);
    // The part record must survive a failed sort too.
    data.append(5, 'x');
    std::string path = write_data(data);
    std::string got;
    EXPECT_EQ(sort(path, kSortBufferBytes, &got), 0);
    // The expected bytes are the unsorted input: a failed write must not leave the file partly
    // overwritten.
    EXPECT_TRUE(got == data);
    EXPECT_TRUE(read_path(path) == data);
    EXPECT_TRUE(temps(work_).empty());
  }
}

TEST_F(SortFile, MissingWorkDirFailsCleanly) {
  std::string data = make_records(100, kRec, 7, 7);
  std::string path = write_data(data);
  // Names a directory that is never created. 100 records exceed the 4096-byte buffer, so the sort
  // needs temporaries and cannot finish in memory. TearDown puts the old setting back.
  std::snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s", (dir_.file("absent") + "/").c_str());
  std::string got;
  EXPECT_EQ(sort(path, 4096, &got), 0);
  EXPECT_TRUE(got == data);
}

TEST(SortFileArgs, RejectsBadArguments) {
  EXPECT_EQ(util_sort_file(nullptr, kRec, cmp_key), 0);
  ScratchDir d("kovsort");
  ASSERT_TRUE(d.ok());
  std::string p = d.file("x");
  FileHandle* h = fio_open(p.c_str(), "+cb");
  ASSERT_NE(h, nullptr);
  // Gives the handle one whole 4-byte record, so that each call below has a single bad argument to
  // be refused for.
  ASSERT_EQ(fio_write("abcd", 1, 4, h), 4u);
  EXPECT_EQ(util_sort_file(h, 0, cmp_key), 0);
  EXPECT_EQ(util_sort_file(h, 4, nullptr), 0);
  // A record larger than the buffer cannot be sorted.
  EXPECT_EQ(util_sort_file_ex(h, 4, cmp_key, 2, nullptr), 0);
  EXPECT_EQ(fio_close(h), 0);
}

}  // namespace
