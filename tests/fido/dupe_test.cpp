// The duplicate-file base: matching rules, the record layout on disk,
// expiry and purge, a torn last record, and concurrent receivers (threads
// and processes) that must not lose records.
#include "fido/dupe.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/cfg_general.h"
#include "tests/support/scratch.h"

namespace {

// A fixed time passed into the calls makes the expiry values exact and the tests independent of
// the clock.
constexpr time_t kNow = 1700000000;
constexpr uint32_t kDay = 86400;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each character goes through uint8_t first, since a signed char of 0x80 or more would otherwise
// spread its sign over the upper bytes. The caller must make sure that four bytes exist at off.
uint32_t le32(const std::string& s, size_t off) {
  return uint32_t(uint8_t(s[off])) | uint32_t(uint8_t(s[off + 1])) << 8 | uint32_t(uint8_t(s[off + 2])) << 16 |
         uint32_t(uint8_t(s[off + 3])) << 24;
}

// The records of a base file as names, parsed independently of the code.
std::vector<std::string> record_names(const std::string& path) {
  std::string s = read_all(path);
  std::vector<std::string> names;
  size_t pos = 0;
  // An incomplete fixed part at the end stops the loop, and a long name without its zero byte
  // stops it below. A torn record is therefore not counted.
  while (pos + DUPE_RECORD_SIZE <= s.size()) {
    size_t rec = pos;
    pos += DUPE_RECORD_SIZE;
    // A nonzero field at offset 33 says that the name follows the fixed part and ends with a zero
    // byte. Otherwise it is read from offset 20 inside the record.
    if (le32(s, rec + 33) != 0) {
      size_t end = s.find('\0', pos);
      if (end == std::string::npos) break;
      names.push_back(s.substr(pos, end - pos));
      pos = end + 1;
    } else {
      names.push_back(std::string(s.c_str() + rec + 20));
    }
  }
  return names;
}

// Different seeds differ in all 16 bytes, as the seed is added to each of them.
struct Digest {
  uint8_t b[16];
  explicit Digest(uint8_t seed) {
    for (int i = 0; i < 16; ++i) b[i] = uint8_t(seed + i * 7);
  }
};

// Each test gets its own queue directory through the global configuration, which TearDown
// restores. The trailing slash is needed because the base name is appended directly; the base file
// does not exist until the first record is added.
class DupeBase : public ::testing::Test {
 protected:
  ScratchDir dir{"kovdupe"};
  GeneralConfig saved = g_cfg;
  std::string base;
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    std::string q = dir.path + "/";
    std::snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s", q.c_str());
    g_cfg.keep_days = 7;
    base = dir.file("dupe.q");
  }
  void TearDown() override { g_cfg = saved; }
};

TEST_F(DupeBase, MatchNeedsCrcDigestNameAndSender) {
  Digest d(1), other(2);
  EXPECT_EQ(dupe_check_add_at(0x11223344, d.b, "00010002.mo0", 5, kNow), 0);
  // The rows run in order against one growing base, since each call that answers 0 also adds its
  // record. The first record and the four new ones make the five counted at the end.
  struct Case {
    uint32_t crc;
    const uint8_t* digest;
    const char* name;
    uint32_t node;
    int want;
  } cases[] = {
      {0x11223344, d.b, "00010002.mo0", 5, 1},      // the same file again
      {0x11223344, d.b, "00010002.MO0", 5, 1},      // name differs only in case
      {0x11223344, d.b, "00010002.mo0", 6, 0},      // another sender: new for it
      {0x11223345, d.b, "00010002.mo0", 5, 0},      // other CRC
      {0x11223344, other.b, "00010002.mo0", 5, 0},  // other digest
      {0x11223344, d.b, "00010002.mo1", 5, 0},      // other name
  };
  for (const Case& c : cases)
    EXPECT_EQ(dupe_check_add_at(c.crc, c.digest, c.name, c.node, kNow), c.want) << c.name << " " << c.node;
  // Each new case was recorded once: a repeat is a duplicate now.
  EXPECT_EQ(dupe_check_add_at(0x11223344, d.b, "00010002.mo0", 6, kNow), 1);
  EXPECT_EQ(record_names(base).size(), 5u);
}

TEST_F(DupeBase, RecordLayoutShortAndLongNames) {
  Digest d(9);
  ASSERT_EQ(dupe_check_add_at(0xDEADBEEF, d.b, "123456789012", 0x01020304, kNow), 0);
  std::string s = read_all(base);
  // Twelve characters and their zero byte fill offsets 20 to 32 exactly.
  ASSERT_EQ(s.size(), DUPE_RECORD_SIZE);  // 12 characters live in the record
  EXPECT_EQ(le32(s, 0), 0xDEADBEEFu);
  EXPECT_EQ(std::memcmp(s.data() + 4, d.b, 16), 0);
  EXPECT_EQ(std::string(s.c_str() + 20), "123456789012");
  EXPECT_EQ(s[32], '\0');
  EXPECT_EQ(le32(s, 33), 0u);
  // 1700000000 + 7 * 86400 = 1700604800 is stored, so the expiry is fixed when the record is
  // written.
  EXPECT_EQ(le32(s, 37), uint32_t(kNow + 7 * kDay));
  EXPECT_EQ(le32(s, 41), 0x01020304u);

  ASSERT_EQ(dupe_check_add_at(1, d.b, "1234567890123", 1, kNow), 0);
  s = read_all(base);
  // The name no longer fits, so its 13 characters and a zero byte add 14 bytes and the field
  // inside the record stays empty.
  ASSERT_EQ(s.size(), 2 * DUPE_RECORD_SIZE + 14);  // 13 characters follow the record
  EXPECT_EQ(s[DUPE_RECORD_SIZE + 20], '\0');
  EXPECT_NE(le32(s, DUPE_RECORD_SIZE + 33), 0u);
  EXPECT_EQ(s.substr(2 * DUPE_RECORD_SIZE), std::string("1234567890123") + '\0');
  // Both are found again behind each other.
  EXPECT_EQ(dupe_check_add_at(1, d.b, "1234567890123", 1, kNow), 1);
  EXPECT_EQ(dupe_check_add_at(0xDEADBEEF, d.b, "123456789012", 0x01020304, kNow), 1);
}

TEST_F(DupeBase, ExpiredRecordsArePurgedAndTheFileIsNewAgain) {
  Digest d(3);
  g_cfg.keep_days = 2;
  ASSERT_EQ(dupe_check_add_at(7, d.b, "a.pkt", 1, kNow), 0);
  // 0x40 | 5 is 69, but the record must expire after 5 days, so the upper bit has to be masked
  // off.
  g_cfg.keep_days = 0x40 | 5;  // bit 6 belongs to another setting
  ASSERT_EQ(dupe_check_add_at(8, d.b, "b.pkt", 1, kNow), 0);
  EXPECT_EQ(le32(read_all(base), DUPE_RECORD_SIZE + 37), uint32_t(kNow + 5 * kDay));

  dupe_purge_at(kNow + 2 * kDay - 1);
  EXPECT_EQ(record_names(base), (std::vector<std::string>{"a.pkt", "b.pkt"}));
  // A repeat does not prolong the record: keep_days now means 5 days, yet the purge below still
  // drops a.pkt after its original 2.
  EXPECT_EQ(dupe_check_add_at(7, d.b, "a.pkt", 1, kNow), 1);

  dupe_purge_at(kNow + 2 * kDay);  // expiry not after the purge's start
  EXPECT_EQ(record_names(base), (std::vector<std::string>{"b.pkt"}));
  EXPECT_FALSE(std::filesystem::exists(dir.file("dupe.tmp")));
  EXPECT_EQ(dupe_check_add_at(7, d.b, "a.pkt", 1, kNow + 2 * kDay), 0);  // accepted again
}

TEST_F(DupeBase, KeepDaysZeroPurgesRightAfterThePass) {
  Digest d(4);
  g_cfg.keep_days = 0;
  ASSERT_EQ(dupe_check_add_at(1, d.b, "x.pkt", 1, kNow), 0);
  // A long name among the expired records checks that its extra bytes are dropped along with the
  // fixed part.
  ASSERT_EQ(dupe_check_add_at(2, d.b, "a-long-file-name.tic", 1, kNow), 0);
  dupe_purge_at(kNow);
  EXPECT_TRUE(std::filesystem::exists(base));
  // The base is emptied, not removed.
  EXPECT_EQ(std::filesystem::file_size(base), 0u);
}

TEST_F(DupeBase, MissingOrUnopenableBase) {
  dupe_purge_at(kNow);  // nothing to purge: nothing is created
  EXPECT_FALSE(std::filesystem::exists(base));
  EXPECT_FALSE(std::filesystem::exists(dir.file("dupe.tmp")));

  std::string q = dir.path + "/no-such-dir/";
  std::snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s", q.c_str());
  Digest d(5);
  // If the base cannot be opened the file counts as new, so a broken queue directory lets
  // duplicates in but does not turn files away.
  EXPECT_EQ(dupe_check_add_at(1, d.b, "x.pkt", 1, kNow), 0);
  EXPECT_EQ(dupe_check_add_at(1, d.b, "x.pkt", 1, kNow), 0);  // nothing was recorded
}

TEST_F(DupeBase, TornLastRecordIsDroppedNotBuiltOn) {
  Digest d(6);
  ASSERT_EQ(dupe_check_add_at(1, d.b, "first.pkt", 1, kNow), 0);
  // A writer died in the middle of a long-name record.
  DupeRecord torn{};
  torn.name = "a-name-longer-than-twelve.pkt";
  torn.expiry = uint32_t(kNow + kDay);
  std::string bytes = dupe_encode(torn);
  {
    std::ofstream out(base, std::ios::binary | std::ios::app);
    // The name has 29 characters plus a zero byte. Cutting 5 bytes leaves a complete fixed part
    // and 25 characters with no terminator.
    out.write(bytes.data(), std::streamsize(bytes.size() - 5));
  }
  ASSERT_EQ(dupe_check_add_at(2, d.b, "second.pkt", 1, kNow), 0);
  EXPECT_EQ(record_names(base), (std::vector<std::string>{"first.pkt", "second.pkt"}));
  // Exactly two fixed parts: the new record took the place of the torn one. Appended behind it,
  // "second.pkt" would have been read as part of the unfinished name.
  EXPECT_EQ(std::filesystem::file_size(base), 2 * DUPE_RECORD_SIZE);
  EXPECT_EQ(dupe_check_add_at(2, d.b, "second.pkt", 1, kNow), 1);

  // The purge drops such a tail too.
  {
    std::ofstream out(base, std::ios::binary | std::ios::app);
    // Here the tear lies inside the fixed part, the other way a record can be incomplete.
    out.write(bytes.data(), 20);
  }
  dupe_purge_at(kNow);
  EXPECT_EQ(std::filesystem::file_size(base), 2 * DUPE_RECORD_SIZE);
}

TEST_F(DupeBase, HostileLongNameIsBounded) {
  // A flagged record whose name runs far past the longest name kept.
  DupeRecord r{};
  r.name = "n";
  std::string rec = dupe_encode(r);
  // Turns on the long-name mark of a record encoded with a short name, so the 5000 characters
  // appended next are read as its name.
  rec[33] = 1;
  rec += std::string(5000, 'x');
  rec.push_back('\0');
  {
    std::ofstream out(base, std::ios::binary);
    out.write(rec.data(), std::streamsize(rec.size()));
  }
  Digest d(7);
  ASSERT_EQ(dupe_check_add_at(3, d.b, "after.pkt", 1, kNow), 0);
  // Only the later record is checked: it must be stored and found behind the oversized one. What
  // becomes of that one is left open.
  EXPECT_EQ(dupe_check_add_at(3, d.b, "after.pkt", 1, kNow), 1);
}

TEST_F(DupeBase, ConcurrentThreadsLoseNoRecord) {
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      Digest d{uint8_t(t)};
      for (int i = 0; i < kEach; ++i) {
        // Long and short names alternate, so the records differ in length and overlapping writes
        // would upset the parsing. The thread number is part of name, digest and sender, so none
        // of the 320 records is a duplicate.
        std::string name = "t" + std::to_string(t) + "-" + std::to_string(i) + (i % 2 ? ".pkt" : "-long-name.tic");
        dupe_check_add_at(uint32_t(i), d.b, name.c_str(), uint32_t(t), kNow);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(record_names(base).size(), size_t(kThreads * kEach));
}

TEST_F(DupeBase, ConcurrentProcessesAndPurgeLoseNoRecord) {
  constexpr int kProcs = 4, kEach = 50;
  // A record that the purges drop, so they really rewrite the file.
  Digest old(99);
  g_cfg.keep_days = 0;
  // Written with 0 days at kNow - 10, so it has already expired when the first purge runs at kNow.
  ASSERT_EQ(dupe_check_add_at(1, old.b, "old.pkt", 1, kNow - 10), 0);
  g_cfg.keep_days = 7;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Digest d{uint8_t(p)};
      for (int i = 0; i < kEach; ++i) {
        std::string name = "p" + std::to_string(p) + "-" + std::to_string(i) + ".pkt";
        dupe_check_add_at(uint32_t(i), d.b, name.c_str(), uint32_t(100 + p), kNow);
        // One child purges at i = 0, 10, 20, 30 and 40 while the others keep adding. Records that
        // arrive during a rewrite must survive it.
        if (p == 0 && i % 10 == 0) dupe_purge_at(kNow);
      }
      // Ends the child here, without exit handlers or a second flush of buffers copied by fork, so
      // it does not go on to run the parent's checks.
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int st = 0;
    ASSERT_EQ(waitpid(k, &st, 0), k);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  std::vector<std::string> names = record_names(base);
  size_t old_count = 0;
  for (auto& n : names) old_count += n == "old.pkt";
  // Counted without "old.pkt", so a lost record and a purge that did nothing show up as separate
  // failures.
  EXPECT_EQ(names.size() - old_count, size_t(kProcs * kEach));
  EXPECT_EQ(old_count, 0u);
}

}  // namespace
