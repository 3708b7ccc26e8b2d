// filqueue.fd: the header checks, the records' flags as queue calls, the
// taken bit written after sending and nothing else, and damaged files.
#include "fido/ob_fdqueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fido/q_add.h"
#include "fido/q_store.h"
#include "tests/support/mailer_queues.h"
#include "tests/support/ob_fake_queue.h"

namespace {

using obfake::get_file;
using obfake::put_file;

class FdQueueTest : public obfake::QueueFileTest {
 protected:
  std::string queue() const { return dir.file("out") + "/filqueue.fd"; }
};

constexpr FtnAddr kNode{0, 2, 5020, 200, 0};

TEST_F(FdQueueTest, TablesMatchTheLayout) {
  EXPECT_EQ(rec_table_check(g_fdq_header_table), "");
  EXPECT_EQ(rec_table_check(g_fdq_fixed_table), "");
  EXPECT_EQ(g_fdq_header_table.size, 1024u);
  EXPECT_EQ(g_fdq_fixed_table.size, 14u);
}

// Three records: an attach sent under its transfer name and deleted, a
// request with its password, and a bookkeeping request that sends nothing.
// Sent, the first two get the taken bit and not one other byte changes.
TEST_F(FdQueueTest, ThreeRecordsQueuedAndMarkedInTheirFlagsOnly) {
  std::string file = payload("arc.zip");
  std::string name = "SENDNAME.ZIP", pw = "Secret";
  std::string r1 = mq::fdq_record(0x04000000 | 0x08000000 | 0x1, "2:5020/200", file, &name);
  std::string r2 = mq::fdq_record(0x02000000 | 0x08000000, "2:5020/200", "FILES", &pw);
  std::string r3 = mq::fdq_record(0x40000000 | 0x02000000, "2:5020/200", "NODELIST");
  std::string before = mq::fdq_header() + r1 + r2 + r3;
  put_file(queue(), before);

  ob_fdqueue_scan();
  auto& r = rec();
  ASSERT_EQ(r.adds.size(), 1u);
  EXPECT_TRUE(obfake::same(r.adds[0].addr, kNode));
  EXPECT_EQ(r.adds[0].names, file);
  EXPECT_EQ(r.adds[0].alias, "SENDNAME.ZIP");
  EXPECT_EQ(r.adds[0].flags, Q_ADD_NO_ROUTE | Q_ADD_KEEP_OPEN | Q_ADD_ADDR | Q_ADD_DELETE);
  ASSERT_EQ(r.requests.size(), 1u) << "the bookkeeping request sends nothing";
  EXPECT_EQ(r.requests[0].text, "FILES !Secret");
  ASSERT_EQ(r.actions.size(), 2u);
  EXPECT_EQ(r.actions[0].kind, QA_WRITE | QA_CLOSE_HELD);
  EXPECT_EQ(r.actions[0].offset, 1024u);
  EXPECT_EQ(r.actions[0].data.size(), 14u);
  EXPECT_EQ(r.actions[1].kind, QA_WRITE);
  EXPECT_EQ(r.actions[1].offset, 1024u + r1.size());
  EXPECT_EQ(get_file(queue()), before) << "nothing is marked before sending";

  r.run_actions();
  std::string after = get_file(queue());
  std::vector<size_t> changed = mq::changed_bytes(before, after);
  std::vector<size_t> want = {1024 + 9, 1024 + r1.size() + 9};  // the byte holding 0x80000000
  EXPECT_EQ(changed, want) << mq::hex_diff(before, after);
  EXPECT_EQ(mq::get32(after, 1024 + 6), 0x84000000u | 0x08000000u | 0x1u);
  EXPECT_EQ(mq::get32(after, 1024 + r1.size() + 6), 0x8A000000u);

  // Taken records are not queued again.
  r.adds.clear();
  r.requests.clear();
  ob_fdqueue_scan();
  EXPECT_TRUE(r.adds.empty());
  EXPECT_TRUE(r.requests.empty());
}

TEST_F(FdQueueTest, FlagsOfRecordsAsQueueFlags) {
  std::string file = payload("f.dat");
  struct Case {
    uint32_t flags;
    bool send_hold, send_crash, crash_now;
    uint32_t want;  // q_add_files flags; 0: not queued
    bool marked;
  } cases[] = {
      {0x04000000, false, true, false, Q_ADD_NO_ROUTE | Q_ADD_KEEP_OPEN | Q_ADD_ADDR, true},
      {0x04000000 | 0x4, false, true, false, Q_ADD_NO_ROUTE | Q_ADD_KEEP_OPEN | Q_ADD_ADDR | Q_ADD_TRUNCATE, true},
      {0x04000000 | 0x100000, false, true, false, Q_ADD_HOLD | Q_ADD_NO_ROUTE | Q_ADD_KEEP_OPEN | Q_ADD_ADDR, true},
      {0x04000000 | 0x100000, true, true, false, Q_ADD_NO_ROUTE | Q_ADD_KEEP_OPEN | Q_ADD_ADDR, true},
      {0x04000000 | 0x200000, false, false, false, Q_ADD_HOLD | Q_ADD_NO_ROUTE | Q_ADD_KEEP_OPEN | Q_ADD_ADDR, true},
      {0x04000000 | 0x400000, false, true, true, Q_ADD_CRASH | Q_ADD_NO_ROUTE | Q_ADD_KEEP_OPEN | Q_ADD_ADDR, true},
      {0x01000000, false, true, false, Q_ADD_NO_ROUTE | Q_ADD_ADDR | Q_ADD_DELETE, false},
      {0x04000000 | 0x40000000, false, true, false, Q_ADD_COUNT_ONLY | Q_ADD_NO_ROUTE | Q_ADD_KEEP_OPEN | Q_ADD_ADDR, false},
      {0x84000000, false, true, false, 0, false},  // taken already
  };
  for (const Case& c : cases) {
    obfake::Install fresh;
    g_cfg.send_hold = c.send_hold;
    g_cfg.send_crash = c.send_crash;
    g_cfg.crash_now = c.crash_now;
    put_file(queue(), mq::fdq_header() + mq::fdq_record(c.flags, "2:5020/200.7", file));
    ob_fdqueue_scan();
    auto& r = fresh.rec;
    if (c.want == 0) {
      EXPECT_TRUE(r.adds.empty()) << std::hex << c.flags;
      continue;
    }
    ASSERT_EQ(r.adds.size(), 1u) << std::hex << c.flags;
    EXPECT_EQ(r.adds[0].flags, c.want) << std::hex << c.flags;
    EXPECT_EQ(r.adds[0].addr.point, 7);
    EXPECT_EQ(r.actions.size(), c.marked ? 1u : 0u) << std::hex << c.flags;
  }
}

TEST_F(FdQueueTest, RequestsNeedForeignFreqsUnlessHeldOrCrash) {
  g_cfg.foreign_freqs = false;
  put_file(queue(), mq::fdq_header() + mq::fdq_record(0x02000000, "2:5020/200", "ALLFILES") +
                        mq::fdq_record(0x02000000 | 0x100000, "2:5020/200", "HELD"));
  ob_fdqueue_scan();
  ASSERT_EQ(rec().requests.size(), 1u);
  EXPECT_EQ(rec().requests[0].text, "HELD");
  // File and password together at most 252 characters.
  obfake::Install fresh;
  g_cfg.foreign_freqs = true;
  std::string pw(2, 'p');
  put_file(queue(), mq::fdq_header() + mq::fdq_record(0x0A000000, "2:5020/200", std::string(250, 'f'), &pw) +
                        mq::fdq_record(0x0A000000, "2:5020/200", std::string(251, 'f'), &pw));
  ob_fdqueue_scan();
  ASSERT_EQ(fresh.rec.requests.size(), 1u);
  EXPECT_EQ(fresh.rec.requests[0].text.size(), 250u + 2 + 2);
}

TEST_F(FdQueueTest, HeaderChecks) {
  std::string rec = mq::fdq_record(0x04000000, "2:5020/200", payload("x"));
  auto with = [](size_t off, const std::string& bytes) {
    std::string h = mq::fdq_header();
    h.replace(off, bytes.size(), bytes);
    return h;
  };
  struct Case {
    std::string header;
    bool ok;
  } cases[] = {
      {mq::fdq_header(), true},
      {with(0, "FRONTDOOR FILE QUEUE"), true},  // any case
      {with(21, "?"), true},                    // the byte after 0x1A is not read
      {with(20, "\x1b"), false},
      {with(0, "FrontDoor File Qeueu"), false},
      {with(22, std::string("\x01\x01", 2)), false},  // 257
      {with(22, std::string("\x00\x01", 2)), true},   // 256
      {with(36, "\x01"), false},
      {mq::fdq_header().substr(0, 1000), false},
  };
  for (const Case& c : cases) {
    obfake::Install fresh;
    put_file(queue(), c.header + (c.header.size() == 1024 ? rec : ""));
    ob_fdqueue_scan();
    EXPECT_EQ(fresh.rec.adds.size(), c.ok ? 1u : 0u) << mq::hex_diff(mq::fdq_header(), c.header);
  }
  std::string log = log_text();
  EXPECT_EQ(obfake::count_of(log, "[11:102]"), 5u) << log;
}

TEST_F(FdQueueTest, MissingFileIsReportedWithTheDirectory) {
  ob_fdqueue_scan();
  std::string log = log_text();
  EXPECT_NE(log.find("[11:103] " + dir.file("out") + "/"), std::string::npos) << log;
}

// A length of 16 or less stops the reading; a record past the end of the
// file is not read; a text running out of its record spoils only that one.
TEST_F(FdQueueTest, DamagedRecords) {
  std::string ok1 = mq::fdq_record(0x04000000, "2:5020/200", payload("a"));
  std::string ok2 = mq::fdq_record(0x04000000, "2:5020/201", payload("b"));
  std::string shortlen = mq::Bytes(18).u16(0, 16).b;
  std::string overflow = mq::fdq_record(0x04000000, "2:5020/202", payload("c"));
  overflow[14 + 1 + 10] = char(200);  // the file's length byte runs past the record
  struct Case {
    std::string body;
    size_t queued;
    const char* msg;
  } cases[] = {
      {ok1 + shortlen + ok2, 1, "[11:566]"},
      {ok1 + ok2.substr(0, ok2.size() - 1), 1, "[11:880]"},
      {ok1 + std::string(1, '\x40'), 1, "[11:880]"},
      {overflow + ok2, 1, "[11:881]"},
      {mq::fdq_record(0x04000000, "no address", payload("d")) + ok2, 1, "[11:881]"},
  };
  for (const Case& c : cases) {
    obfake::Install fresh;
    log_close();
    put_file(dir.file("kov.log"), "");
    put_file(queue(), mq::fdq_header() + c.body);
    ob_fdqueue_scan();
    EXPECT_EQ(fresh.rec.queued().size(), c.queued) << c.msg;
    EXPECT_NE(log_text().find(c.msg), std::string::npos) << c.msg;
  }
}

// The other mailer rewrote the record after the scan: the mark is not
// written over what is there now.
TEST_F(FdQueueTest, RecordChangedAfterTheScanIsNotMarked) {
  std::string a = payload("a.zip"), b = payload("b.zip");
  std::string r1 = mq::fdq_record(0x04000000, "2:5020/200", a);
  put_file(queue(), mq::fdq_header() + r1);
  ob_fdqueue_scan();
  ASSERT_EQ(rec().actions.size(), 1u);
  std::string now = mq::fdq_header() + mq::fdq_record(0x04000000, "2:5020/200", b);
  put_file(queue(), now);
  rec().run_actions();
  EXPECT_EQ(get_file(queue()), now) << mq::hex_diff(now, get_file(queue()));
  EXPECT_NE(log_text().find("[11:882]"), std::string::npos);
}

// Flags the other mailer changed meanwhile stay; only our bit is added.
TEST_F(FdQueueTest, MarkKeepsWhatTheMailerChangedMeanwhile) {
  std::string r1 = mq::fdq_record(0x04000000, "2:5020/200", payload("a.zip"));
  put_file(queue(), mq::fdq_header() + r1);
  ob_fdqueue_scan();
  std::string now = mq::fdq_header() + r1;
  now[1024 + 6] = char(0x0C);  // truncate bits set by the mailer
  put_file(queue(), now);
  rec().run_actions();
  EXPECT_EQ(mq::get32(get_file(queue()), 1024 + 6), 0x8400000Cu);
}

}  // namespace
