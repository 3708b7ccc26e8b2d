// qqueue.dat: records as queue calls and requests, taken records blanked
// after sending, and the attach writer read back.
#include "fido/ob_qq.h"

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

constexpr mq::Addr4 kTo{2, 5020, 200, 0};

class QqTest : public obfake::QueueFileTest {
 protected:
  // The queue file lives in the directory "out", while the bare file name in the next test but one
  // is put in "out2". Every test goes through this one path, so a put_file here replaces the whole
  // queue and a scan sees just the records of the current case.
  std::string queue() const { return dir.file("out") + "/qqueue.dat"; }
};

TEST_F(QqTest, TableMatchesTheLayout) {
  EXPECT_EQ(rec_table_check(g_qq_table), "");
  EXPECT_EQ(g_qq_table.size, 230u);
}

// Three records: an attach of two names (one bare, taken from mailer_dir2)
// deleted after sending, a request without a password, and an empty
// record. The two taken are blanked once sent, the empty one untouched.
TEST_F(QqTest, RecordsQueuedAndBlankedAfterSending) {
  std::string a = payload("a.zip");
  put_file(dir.file("out2") + "/bare.txt", "bare");
  // The flag word 0x1C holds 0x10, which becomes Q_ADD_DELETE, and 0xC, which brings Q_ADD_HOLD.
  // The kind word is 3 for an attach and 1 for a request.
  std::string r1 = mq::qq_record(kTo, 3, 0x10 | 0xC, a + " bare.txt");
  std::string r2 = mq::qq_record({2, 5020, 201, 1}, 1, 0, "FILES");
  std::string r3 = mq::qq_record(kTo, 3, 0x10, "");
  std::string before = r1 + r2 + r3;
  put_file(queue(), before);
  ob_qq_scan();
  auto& r = rec();
  std::vector<std::string> want = {a, "bare.txt"};
  EXPECT_EQ(r.queued(), want);
  EXPECT_EQ(r.adds[0].flags, Q_ADD_HOLD | Q_ADD_NO_ROUTE | Q_ADD_KEEP_OPEN | Q_ADD_ADDR | Q_ADD_DELETE);
  ASSERT_EQ(r.requests.size(), 1u);
  EXPECT_EQ(r.requests[0].text, "FILES !") << "no password still ends in \" !\"";
  EXPECT_EQ(r.requests[0].addr.point, 1);
  // There is one action per item and not per record: two file names and one request make three.
  // All carry the same kind of data, 230 zero bytes, so running them blanks whole records, 2 * 230
  // = 460 bytes, and the bare name is queued without its directory.
  ASSERT_EQ(r.actions.size(), 3u);
  for (const auto& act : r.actions) EXPECT_EQ(act.data, std::string(230, '\0'));

  r.run_actions();
  std::string after = get_file(queue());
  EXPECT_EQ(after, std::string(460, '\0') + r3) << mq::hex_diff(before, after);
}

TEST_F(QqTest, FlagsAndArcmail) {
  std::string bundle = payload("0000fffe.we3"), plain = payload("x.pkt");
  struct Case {
    std::string names;
    uint16_t flags;
    uint32_t want;
  } cases[] = {
      {bundle, 0, Q_ADD_NO_ROUTE | Q_ADD_KEEP_OPEN | Q_ADD_ADDR | Q_ADD_TRUNCATE},
      {plain, 0, Q_ADD_NO_ROUTE | Q_ADD_KEEP_OPEN | Q_ADD_ADDR},
      {plain, 0x3, Q_ADD_NO_ROUTE | Q_ADD_KEEP_OPEN | Q_ADD_ADDR},  // crash with send_crash, no crash_now
      {plain, 0x4, Q_ADD_HOLD | Q_ADD_NO_ROUTE | Q_ADD_KEEP_OPEN | Q_ADD_ADDR},
  };
  for (const Case& c : cases) {
    obfake::Install fresh;
    // One record per case, with a new recorder, so adds[0] can only come from this case. The
    // bundle and the plain packet both have flag word 0; the name alone decides that the bundle
    // gets Q_ADD_TRUNCATE.
    put_file(queue(), mq::qq_record(kTo, 3, c.flags, c.names));
    ob_qq_scan();
    ASSERT_EQ(fresh.rec.adds.size(), 1u) << c.names;
    EXPECT_EQ(fresh.rec.adds[0].flags, c.want) << c.names;
  }
}

TEST_F(QqTest, DamagedRecords) {
  std::string f = payload("f");
  std::string bad_len = mq::qq_record(kTo, 3, 0, f);
  // Byte 11 is the length byte of the names. A bad length or a zero address costs only its own
  // record: in the first case the good record behind it is still queued. In the last case 229
  // bytes are one short of a record, so they are reported and the record before them counts.
  bad_len[11] = char(151);  // past its 150 characters
  struct Case {
    std::string bytes;
    size_t queued;
    const char* msg;
  } cases[] = {
      {bad_len + mq::qq_record(kTo, 3, 0, f), 1, "[11:881]"},
      {mq::qq_record({0, 0, 0, 0}, 3, 0, f), 0, "[11:881]"},
      {mq::qq_record(kTo, 3, 0, f) + std::string(229, 'x'), 1, "[11:880]"},
  };
  for (const Case& c : cases) {
    obfake::Install fresh;
    // Two cases wait for the same message number, so the log is closed and emptied first;
    // otherwise a message of the case before could satisfy the search.
    log_close();
    put_file(dir.file("kov.log"), "");
    put_file(queue(), c.bytes);
    ob_qq_scan();
    EXPECT_EQ(fresh.rec.queued().size(), c.queued) << c.msg;
    EXPECT_NE(log_text().find(c.msg), std::string::npos) << c.msg;
  }
}

TEST_F(QqTest, AttachWriterReadBack) {
  std::string file = payload("0000abcd.pkt");
  ASSERT_EQ(ob_qq_attach(file.c_str(), FtnAddr{0, 2, 5020, 200, 6}), 1);
  std::string b = get_file(queue());
  std::string want = mq::qq_record({2, 5020, 200, 6}, 3, 0x10, file);
  EXPECT_EQ(b, want) << mq::hex_diff(want, b);
  ob_qq_scan();
  ASSERT_EQ(rec().adds.size(), 1u);
  EXPECT_EQ(rec().adds[0].names, file);
  EXPECT_EQ(rec().adds[0].flags, Q_ADD_NO_ROUTE | Q_ADD_KEEP_OPEN | Q_ADD_ADDR | Q_ADD_DELETE);
  // The writer takes names of up to 149 characters: "/" and 149 more make 150 and are refused with
  // 0, "/" and 148 more are written. The size of 460 afterwards shows that the refused call left
  // nothing in the file and that the accepted one was appended to the first record.
  EXPECT_EQ(ob_qq_attach(("/" + std::string(149, 'x')).c_str(), FtnAddr{0, 2, 5020, 200, 0}), 0);
  EXPECT_EQ(ob_qq_attach(("/" + std::string(148, 'x')).c_str(), FtnAddr{0, 2, 5020, 200, 0}), 1);
  EXPECT_EQ(get_file(queue()).size(), 460u);
}

}  // namespace
