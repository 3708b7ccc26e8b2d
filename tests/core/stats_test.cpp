/*
 * Checks history records and per-node transfer statistics: their byte layout, text form, appending
 * from two processes and counting from two threads. A base fixture pins the clock and the time
 * zone, so expected dates can be written as literals, and restores the settings it changes. A
 * derived fixture adds a node table of its own with two entries. History tests build a record,
 * pass it to encode, line or append, and compare bytes or text; statistics tests call the add
 * functions, then look into the node's slot and the global totals.
 */
#include "core/stats.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/lang.h"
#include "core/le.h"
#include "core/sys_state.h"
#include "tests/support/scratch.h"

namespace {

// 15 January 2003, 13:32:00 UTC.
constexpr time_t kNow = 1042637520;
time_t fixed_clock() { return kNow; }

std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
std::string read_text(const std::string& path) {
  auto b = read_all(path);
  return std::string(b.begin(), b.end());
}

// Reads the low byte first, whatever the byte order of the host.
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Local time is UTC, the clock stands still, the settings are restored.
class StatsEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loaded once and left in place, so later tests in the same process find the table already
    // there.
    if (g_msgtab_blob == nullptr) {
      ASSERT_EQ(LANG_OK, lang_read_section(KOV_TEST_DAT, LANG_MAIN, &g_msgtab_blob, &g_msgtab, &g_msgtab_count));
    }
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    // Copied before setenv runs, since changing the variable may invalidate the pointer getenv
    // returned.
    if (had_tz_) old_tz_ = tz;
    // A POSIX zone string, which needs no zone database on the machine. The C library takes up the
    // change through tzset.
    setenv("TZ", "UTC0", 1);
    tzset();
    saved_text_ = g_cfg.history_text;
    saved_crlf_ = g_cfg.log_crlf;
    saved_task_ = g_cfg.task_number;
    g_stats_clock = fixed_clock;
  }
  // An unset TZ is removed again rather than set to an empty string, which would be a different
  // state; had_tz_ keeps the two apart.
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    g_cfg.history_text = saved_text_;
    g_cfg.log_crlf = saved_crlf_;
    g_cfg.task_number = saved_task_;
    // Puts in a live clock rather than a saved pointer. The lambda captures nothing, so it
    // converts to a plain function pointer.
    g_stats_clock = [] { return time(nullptr); };
  }
  bool had_tz_ = false;
  std::string old_tz_;
  bool saved_text_ = false, saved_crlf_ = false;
  uint8_t saved_task_ = 0;
};

// Leaves the date and time fields at zero. The text lines expected below still show 13:32:00
// 01/15/03, so a line does not take its time from those fields. start_time and the pinned clock
// are both kNow, which means these tests do not tell the two apart.
HistoryRecord record(uint16_t zone, const char* name, uint32_t sent, uint32_t received) {
  HistoryRecord r{};
  r.zone = zone;
  r.net = 999;
  r.node = 1;
  r.point = 0;
  r.name_len = uint8_t(std::strlen(name));
  // Copies no terminator: name_len alone marks the end of the name.
  std::memcpy(r.name, name, r.name_len);
  r.mark = 1;
  r.bytes_sent = sent;
  r.bytes_received = received;
  r.start_time = uint32_t(kNow);
  return r;
}

// ------------------------------------------------------------ the record

TEST(StatsHistoryRecord, TableIsSound) {
  EXPECT_EQ(rec_table_check(g_history_record_table), "");
  EXPECT_EQ(g_history_record_table.size, 104u);
}

// The expected bytes are built without the encoder, so an error shared by encode and decode cannot
// cancel itself out. The values differ from field to field, which makes swapped fields show, for
// instance received at 92 and sent at 96.
TEST(StatsHistoryRecord, EncodesAndDecodesAtTheByteTable) {
  // Written from the byte table by hand.
  std::vector<uint8_t> want(104, 0);
  // Both helpers store the low byte first: 2003 is 0x07d3 and becomes d3 07.
  auto put16 = [&](size_t at, uint16_t v) {
    want[at] = uint8_t(v);
    want[at + 1] = uint8_t(v >> 8);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) want[at + k] = uint8_t(v >> (8 * k));
  };
  put16(0, 2003);
  put16(2, 1);
  put16(4, 15);
  put16(6, 13);
  put16(8, 32);
  put16(10, 59);
  put16(12, 2);
  put16(14, 999);
  put16(16, 1);
  put16(18, 7);
  // The name is stored as a length byte followed by its characters from offset 21. With 30 of
  // them, bytes 51 to 87 stay zero.
  want[20] = 30;
  std::memcpy(&want[21], "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd", 30);  // no terminator
  want[88] = 1;
  want[89] = 0x42;
  put16(90, 0x1234);
  put32(92, 0xa1b2c3d4);
  put32(96, 0x01020304);

  HistoryRecord r{};
  r.year = 2003;
  r.month = 1;
  r.day = 15;
  r.hour = 13;
  r.minute = 32;
  r.second = 59;
  r.zone = 2;
  r.net = 999;
  r.node = 1;
  r.point = 7;
  r.name_len = 30;
  std::memcpy(r.name, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd", 30);
  r.mark = 1;
  r.writer_byte = 0x42;
  r.duration = 0x1234;
  r.bytes_received = 0xa1b2c3d4;
  r.bytes_sent = 0x01020304;
  // Has no place in the 104 bytes: the encoder must not write it, and decoding must yield 0 for
  // it.
  r.start_time = 0xdeadbeef;  // memory only

  uint8_t got[104];
  // A nonzero fill shows up bytes the encoder leaves alone. Gaps such as 100 to 103 must be
  // written as zero, not skipped.
  std::memset(got, 0xee, sizeof got);
  stats_history_encode(r, got);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 104), want);

  // Left uninitialised on purpose of the check below: decoding has to set start_time itself, as
  // the stored bytes do not carry it.
  HistoryRecord back;
  stats_history_decode(want.data(), &back);
  EXPECT_EQ(back.year, 2003);
  EXPECT_EQ(back.second, 59);
  EXPECT_EQ(back.point, 7);
  EXPECT_EQ(std::string(back.name, 30), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd");
  EXPECT_EQ(back.writer_byte, 0x42);
  EXPECT_EQ(back.duration, 0x1234);
  EXPECT_EQ(back.bytes_received, 0xa1b2c3d4u);
  EXPECT_EQ(back.bytes_sent, 0x01020304u);
  EXPECT_EQ(back.start_time, 0u);
}

// The counters are 64-bit in memory; the record's 32-bit fields stop at
// their largest value rather than wrapping around.
TEST(StatsHistoryRecord, CountsBeyond32BitsAreStoredAsTheLargestValue) {
  HistoryRecord r{};
  // This is 0x120000000, which would wrap to 536870912 if it were merely cut to 32 bits. The sent
  // count below sits exactly on the limit and must pass unchanged.
  r.bytes_received = 4831838208ull;
  r.bytes_sent = 0xFFFFFFFFull;
  uint8_t raw[HISTORY_RECORD_SIZE];
  stats_history_encode(r, raw);
  EXPECT_EQ(le_get32(raw + 92), 0xFFFFFFFFu);
  EXPECT_EQ(le_get32(raw + 96), 0xFFFFFFFFu);
  r.bytes_received = 1234;
  stats_history_encode(r, raw);
  EXPECT_EQ(le_get32(raw + 92), 1234u);
}

// The name has 38 characters, so the last 8 are dropped. Of the two addresses the first,
// 2:999/1.3, supplies zone, net, node and point.
TEST_F(StatsEnv, MakeStampsNowAndTakesTheFirstAddressAndAtMost30NameCharacters) {
  FtnAddr akas[2] = {{0, 2, 999, 1, 3}, {0, 1, 2, 3, 4}};
  char name[48] = "A node name that is longer than thirty";
  NodeRecord n{};
  n.name = name;
  n.akas = akas;
  n.aka_count = 2;
  HistoryRecord r;
  // Fills the record with junk, so that a field checked for zero below must have been set by the
  // call.
  std::memset(&r, 0xee, sizeof r);
  stats_history_make(&r, 7, &n);
  EXPECT_EQ(r.year, 2003);
  EXPECT_EQ(r.month, 1);
  EXPECT_EQ(r.day, 15);
  EXPECT_EQ(r.hour, 13);
  EXPECT_EQ(r.minute, 32);
  EXPECT_EQ(r.second, 0);
  EXPECT_EQ(r.zone, 2);
  EXPECT_EQ(r.net, 999);
  EXPECT_EQ(r.node, 1);
  EXPECT_EQ(r.point, 3);
  EXPECT_EQ(r.name_len, 30);
  EXPECT_EQ(std::string(r.name, 30), std::string(name, 30));
  EXPECT_EQ(r.mark, 1);
  EXPECT_EQ(r.writer_byte, 7);
  EXPECT_EQ(r.duration, 0);
  EXPECT_EQ(r.bytes_received, 0u);
  EXPECT_EQ(r.start_time, uint32_t(kNow));

  // Without a node (the header record), and a node without addresses.
  stats_history_make(&r, 9, nullptr);
  // r still held zone 2 and a 30-character name from the call before, so these zeros show that old
  // values are cleared.
  EXPECT_EQ(r.zone, 0);
  EXPECT_EQ(r.name_len, 0);
  EXPECT_EQ(r.writer_byte, 9);
  // The akas pointer still leads to valid addresses; a zero zone therefore shows that the count
  // decides whether one is used.
  n.aka_count = 0;
  stats_history_make(&r, 0, &n);
  EXPECT_EQ(r.zone, 0);
  EXPECT_EQ(r.name_len, 30);
}

// ------------------------------------------------------------ text lines

TEST_F(StatsEnv, TextLineColumnsAndSizes) {
  // The expected words come from the loaded message table, so the test does not depend on their
  // wording.
  const std::string s505 = msg(505, uint64_t(100)), r506 = msg(506, uint64_t(5));
  ASSERT_EQ(s505.find('['), std::string::npos) << "505 takes one 64-bit count";
  ASSERT_EQ(r506.find('['), std::string::npos) << "506 takes one 64-bit count";
  // The cases pin these rules: a nonzero zone prints the address and ignores the name, zone 0
  // prints the name; a zero count adds no text; sent comes before received. The name or address is
  // padded to 13 characters after the 18 of time and date, giving 31, and a space follows.
  struct Case {
    HistoryRecord r;
    bool crlf;
    std::string want;
  };
  // Its address in full, 32767:32767/32767.32767, has 23 characters and keeps the first 13.
  HistoryRecord long_addr = record(32767, "", 0, 5);
  long_addr.net = 32767;
  long_addr.node = 32767;
  long_addr.point = 32767;
  const Case cases[] = {
      {record(2, "Ignored", 0, 0), false, "13:32:00 01/15/03 2:999/1.0     \n"},
      {record(0, "Some Node", 100, 0), false, "13:32:00 01/15/03 Some Node     " + s505 + "\n"},
      {record(2, "", 0, 5), false, "13:32:00 01/15/03 2:999/1.0     " + r506 + "\n"},
      {record(2, "", 100, 5), true, "13:32:00 01/15/03 2:999/1.0     " + s505 + r506 + "\r\n"},
      // Longer than 13 characters: cut, the column stays 31 wide.
      {long_addr, false, "13:32:00 01/15/03 32767:32767/3 " + r506 + "\n"},
      {record(0, "A Rather Long Node Name", 0, 0), false, "13:32:00 01/15/03 A Rather Long \n"},
  };
  for (const Case& c : cases) {
    g_cfg.log_crlf = c.crlf;
    EXPECT_EQ(stats_history_line(c.r), c.want);
  }
}

// ------------------------------------------------------------ appending

TEST_F(StatsEnv, ANewBinaryFileHoldsTheHeaderThenTheRecord) {
  ScratchDir dir("kovstats");
  ASSERT_TRUE(dir.ok());
  g_cfg.history_text = false;
  g_cfg.task_number = 4;
  std::string path = dir.file("in.his");
  HistoryRecord r = record(2, "Node", 300, 200);
  r.writer_byte = 9;
  // The append works out the duration as the clock's time less this start, 42 seconds, and writes
  // it back into the caller's record as well as into the file.
  r.start_time = uint32_t(kNow - 42);
  stats_history_append(path.c_str(), &r);
  EXPECT_EQ(r.duration, 42);
  auto b = read_all(path);
  ASSERT_EQ(b.size(), 2u * 104);
  // Header: made now, no node, the task number.
  EXPECT_EQ(get16(&b[0]), 2003);
  EXPECT_EQ(get16(&b[12]), 0);
  EXPECT_EQ(b[20], 0);
  EXPECT_EQ(b[88], 1);
  // The header carries the task number 4 in the writer byte, while the record after it keeps its
  // own 9.
  EXPECT_EQ(b[89], 4);
  HistoryRecord got;
  stats_history_decode(&b[104], &got);
  EXPECT_EQ(got.zone, 2);
  EXPECT_EQ(got.writer_byte, 9);
  EXPECT_EQ(got.duration, 42);
  EXPECT_EQ(got.bytes_sent, 300u);
  EXPECT_EQ(got.bytes_received, 200u);

  // An existing file only grows by the record; no temporary stays behind.
  stats_history_append(path.c_str(), &r);
  // One header and two records: the second append must not add another header.
  EXPECT_EQ(read_all(path).size(), 3u * 104);
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path)) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);
}

TEST_F(StatsEnv, TextHistoryAppendsLinesAndAnEmptyPathDoesNothing) {
  ScratchDir dir("kovstats");
  ASSERT_TRUE(dir.ok());
  // In text form a new file gets no header; the first line is already the first record.
  g_cfg.history_text = true;
  g_cfg.log_crlf = false;
  std::string path = dir.file("out.his");
  HistoryRecord a = record(0, "First", 0, 0), b = record(2, "", 0, 0);
  stats_history_append(path.c_str(), &a);
  stats_history_append(path.c_str(), &b);
  EXPECT_EQ(read_text(path), "13:32:00 01/15/03 First         \n13:32:00 01/15/03 2:999/1.0     \n");
  stats_history_append("", &a);
  // A missing directory is neither created nor reported: the record is lost and the caller goes
  // on.
  stats_history_append(dir.file("no/such/dir.his").c_str(), &a);  // dropped
  EXPECT_FALSE(std::filesystem::exists(dir.file("no")));
}

// Two processes append to one binary file at once: each record whole and
// in place, and of many files created by both at once each gets one header.
TEST_F(StatsEnv, TwoProcessesAppendingKeepEveryRecordWholeAndOneHeader) {
  ScratchDir dir("kovstats");
  ASSERT_TRUE(dir.ok());
  g_cfg.history_text = false;
  constexpr int kRecords = 2000;
  constexpr int kFiles = 30;
  std::string big = dir.file("big.his");
  // Each writer puts its number into the writer byte and both counters, and its name into the name
  // field. A record mixed from two writers then contradicts itself and is found by the check.
  auto work = [&](const char* name, uint8_t who) {
    HistoryRecord r = record(2, name, who, who);
    r.writer_byte = who;
    // The small files come first, while both processes are likely to be at the same point, so that
    // they compete to create each one.
    for (int f = 0; f < kFiles; ++f) {
      std::string p = dir.file("f" + std::to_string(f) + ".his");
      stats_history_append(p.c_str(), &r);
    }
    for (int i = 0; i < kRecords; ++i) stats_history_append(big.c_str(), &r);
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    work("child", 2);
    // _exit skips destructors and exit handlers. A normal return would let the child run the rest
    // of the test and destroy its copy of dir while the parent still uses the directory.
    _exit(0);
  }
  work("parent", 1);
  int status = 0;
  // Waiting comes before reading, as the child may still be appending when the parent is done.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto check = [](const std::vector<uint8_t>& b, int per_writer, const std::string& what) {
    // One header plus the records of both writers: 104 * 4001 = 416104 bytes for the big file, 104
    // * 3 = 312 for a small one.
    ASSERT_EQ(b.size(), size_t(104) * (1 + 2 * per_writer)) << what;
    EXPECT_EQ(get16(&b[12]), 0) << what << ": header first";
    EXPECT_EQ(b[20], 0) << what;
    int counts[3] = {0, 0, 0};
    for (size_t at = 104; at < b.size(); at += 104) {
      HistoryRecord r;
      stats_history_decode(&b[at], &r);
      bool whole = r.mark == 1 && r.zone == 2 && (r.writer_byte == 1 || r.writer_byte == 2) &&
                   r.bytes_sent == r.writer_byte && r.bytes_received == r.writer_byte &&
                   std::string(r.name, r.name_len) == (r.writer_byte == 1 ? "parent" : "child");
      // Must stay ahead of the counting: it stops at a writer byte other than 1 or 2, which could
      // index past counts.
      ASSERT_TRUE(whole) << what << ": record at " << at;
      counts[r.writer_byte]++;
    }
    EXPECT_EQ(counts[1], per_writer) << what;
    EXPECT_EQ(counts[2], per_writer) << what;
  };
  check(read_all(big), kRecords, "big");
  for (int f = 0; f < kFiles; ++f) {
    std::string name = "f" + std::to_string(f) + ".his";
    check(read_all(dir.file(name)), 1, name);
  }
}

// ------------------------------------------------------------ statistics

class StatsCount : public StatsEnv {
 protected:
  static constexpr int kNodes = 2;
  // Swaps the global node tables for small ones of its own. calloc leaves the slots empty, without
  // data or flags, so a test starts with nodes that have no statistics. The run totals are set to
  // zero here, so tests can expect exact numbers.
  void SetUp() override {
    StatsEnv::SetUp();
    saved_nodes_ = g_cfg.nodes;
    saved_count_ = g_cfg.node_count;
    saved_index_ = g_node_index;
    saved_locks_ = g_node_locks;
    g_cfg.nodes = static_cast<NodeRecord*>(std::calloc(kNodes, sizeof(NodeRecord)));
    g_node_index = static_cast<NodeIndex*>(std::calloc(kNodes, sizeof(NodeIndex)));
    g_node_locks = static_cast<OsMutex*>(std::calloc(kNodes, sizeof(OsMutex)));
    for (int i = 0; i < kNodes; ++i) {
      os_mutex_init(&g_node_locks[i]);
      // The node record points to its mutex in the parallel array, so that array must outlive the
      // use of the nodes.
      g_cfg.nodes[i].lock = &g_node_locks[i];
    }
    g_cfg.node_count = kNodes;
    g_nodes_dirty = 0;
    g_files_received = g_bytes_received = g_files_sent = g_bytes_sent = 0;
  }
  // Undoes the set-up in reverse. The slot data goes before the index that points to it, and the
  // mutexes are destroyed before their array is freed. A slot without statistics holds null, which
  // free ignores.
  void TearDown() override {
    for (int i = 0; i < kNodes; ++i) {
      std::free(g_node_index[i].slots[NODE_SLOT_STATS].data);
      os_mutex_destroy(&g_node_locks[i]);
    }
    std::free(g_cfg.nodes);
    std::free(g_node_index);
    std::free(g_node_locks);
    g_cfg.nodes = saved_nodes_;
    g_cfg.node_count = saved_count_;
    g_node_index = saved_index_;
    g_node_locks = saved_locks_;
    g_nodes_dirty = 0;
    StatsEnv::TearDown();
  }
  NodeIndexSlot& slot(int i) { return g_node_index[i].slots[NODE_SLOT_STATS]; }
  NodeStats* stats(int i) { return static_cast<NodeStats*>(slot(i).data); }
  NodeRecord* saved_nodes_ = nullptr;
  uint16_t saved_count_ = 0;
  NodeIndex* saved_index_ = nullptr;
  OsMutex* saved_locks_ = nullptr;
};

// Amounts are kept in whole units of 32 bytes: 100 bytes count as 3, and the 4 left over are
// dropped. 31 and 64 bytes sent add up to 2 units, while the run totals keep the exact 95. A file
// shorter than one unit still raises the file count.
TEST_F(StatsCount, AFirstFileMakesZeroedStatisticsAndCountsInUnitsOf32) {
  stats_add_received(100, 1);
  EXPECT_EQ(g_files_received, 1u);
  EXPECT_EQ(g_bytes_received, 100u);
  ASSERT_NE(stats(1), nullptr);
  EXPECT_EQ(slot(1).flags & (NODE_SLOT_LOADED | NODE_SLOT_CHANGED), NODE_SLOT_LOADED | NODE_SLOT_CHANGED);
  EXPECT_EQ(slot(1).size, NODE_STATS_SIZE);
  EXPECT_EQ(slot(1).offset, 0u) << "placed by the next flush";
  EXPECT_EQ(stats(1)->files_received, 1u);
  EXPECT_EQ(stats(1)->amount_received, 3u);
  EXPECT_EQ(stats(1)->last_received, uint32_t(kNow));
  EXPECT_EQ(stats(1)->files_sent, 0u);
  EXPECT_EQ(stats(1)->last_sent, 0u);
  EXPECT_EQ(g_nodes_dirty, 1);

  stats_add_sent(31, 1);
  stats_add_sent(64, 1);
  EXPECT_EQ(g_files_sent, 2u);
  EXPECT_EQ(g_bytes_sent, 95u);
  EXPECT_EQ(stats(1)->files_sent, 2u);
  EXPECT_EQ(stats(1)->amount_sent, 2u);
  EXPECT_EQ(stats(1)->last_sent, uint32_t(kNow));
  EXPECT_EQ(stats(0), nullptr);
}

TEST_F(StatsCount, LoadedStatisticsAreKeptAndMarkedChanged) {
  // Allocated with calloc because the slot takes it over and TearDown releases it with std::free.
  auto* st = static_cast<NodeStats*>(std::calloc(1, sizeof(NodeStats)));
  st->files_sent = 10;
  st->amount_sent = 50;
  // Marks a byte that counting has no business with. If it survives, the block was updated in
  // place rather than built anew.
  st->reserved_0[0] = 0x5a;
  slot(0).data = st;
  slot(0).offset = 1234;
  slot(0).flags = NODE_SLOT_LOADED;
  EXPECT_TRUE(stats_node_ensure(0));
  EXPECT_EQ(stats(0), st);
  EXPECT_FALSE(slot(0).flags & NODE_SLOT_CHANGED) << "ensuring alone changes nothing";
  stats_add_sent(320, 0);
  EXPECT_EQ(stats(0), st);
  EXPECT_EQ(st->files_sent, 11u);
  // 320 bytes are 10 units on top of the 50 already there.
  EXPECT_EQ(st->amount_sent, 60u);
  EXPECT_EQ(st->reserved_0[0], 0x5a);
  EXPECT_TRUE(slot(0).flags & NODE_SLOT_CHANGED);
  EXPECT_EQ(g_nodes_dirty, 1);
}

TEST_F(StatsCount, AnUnlistedSenderCountsInTheRunTotalsOnly) {
  // Covers a negative index, the first one past the table and one far beyond it. Each must leave
  // the slots and the dirty flag alone, yet still add to the run totals.
  for (int i : {-1, kNodes, 1000}) {
    EXPECT_FALSE(stats_node_ensure(i));
    stats_add_received(100, i);
    stats_add_sent(100, i);
  }
  EXPECT_EQ(g_files_received, 3u);
  EXPECT_EQ(g_bytes_received, 300u);
  EXPECT_EQ(g_files_sent, 3u);
  EXPECT_EQ(g_bytes_sent, 300u);
  EXPECT_EQ(g_nodes_dirty, 0);
  EXPECT_EQ(stats(0), nullptr);
  EXPECT_EQ(stats(1), nullptr);
}

// A receiving and a sending thread count for one node that has no
// statistics yet: one slot is made and no count is lost.
TEST_F(StatsCount, TwoThreadsCountingForOneNodeMakeOneSlotAndLoseNothing) {
  constexpr int kRounds = 300;
  constexpr uint32_t kFiles = 50;
  for (int round = 0; round < kRounds; ++round) {
    // Empties the slot again, so that each round repeats the first-use race. No thread is running
    // here, hence no lock.
    std::free(slot(0).data);
    slot(0) = NodeIndexSlot{};
    std::atomic<int> ready{0};
    auto run = [&](bool received) {
      ready.fetch_add(1);
      // Both threads spin until the other has arrived, so that their first calls fall close
      // together. The race depends on timing, which is why it is run 300 times.
      while (ready.load() < 2) {
      }
      for (uint32_t k = 0; k < kFiles; ++k) received ? stats_add_received(64, 0) : stats_add_sent(96, 0);
    };
    std::thread a(run, true), b(run, false);
    a.join();
    b.join();
    ASSERT_NE(stats(0), nullptr);
    ASSERT_EQ(stats(0)->files_received, kFiles) << "round " << round;
    ASSERT_EQ(stats(0)->files_sent, kFiles) << "round " << round;
    // 64 bytes are 2 units and 96 bytes are 3, so the two directions give different sums. Reading
    // without the lock is allowed here because both threads have been joined.
    ASSERT_EQ(stats(0)->amount_received, 2 * kFiles);
    ASSERT_EQ(stats(0)->amount_sent, 3 * kFiles);
  }
  // The run totals are not reset between rounds, so they reach 300 * 50 = 15000 in each direction.
  EXPECT_EQ(g_files_received, kRounds * kFiles);
  EXPECT_EQ(g_files_sent, kRounds * kFiles);
}

}  // namespace
