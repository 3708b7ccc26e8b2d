// filqueue.apx: active records as attaches (with their covering netmail)
// and requests, the taken state written in the flags only, and offsets
// and lengths that must stay inside their record.
#include "fido/ob_apx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/os_find.h"
#include "fido/pkt.h"
#include "fido/q_add.h"
#include "fido/q_store.h"
#include "tests/support/mailer_queues.h"
#include "tests/support/ob_fake_queue.h"

namespace {

using obfake::get_file;
using obfake::put_file;

constexpr mq::Addr4 kFrom{2, 5020, 1, 0};
constexpr mq::Addr4 kTo{2, 5020, 200, 0};

class ApxTest : public obfake::QueueFileTest {
 protected:
  void TearDown() override {
    // The covering netmail is exported into a real netmail packet.
    q_shutdown();
    pkt_netmail_reset();
    QueueFileTest::TearDown();
  }
  std::string queue() const { return dir.file("netmail") + "/filqueue.apx"; }
  // The netmail packets written into the work directory.
  std::string packets() {
    std::string all;
    FindData fd{};
    std::string pattern = dir.file("work") + "/*.pkt";
    for (int r = os_find_first(pattern.c_str(), 0, &fd); r == 0; r = os_find_next(&fd))
      all += get_file(dir.file("work") + "/" + fd.name);
    os_find_close(&fd);
    return all;
  }
};

TEST_F(ApxTest, TableMatchesTheLayout) {
  EXPECT_EQ(rec_table_check(g_apx_fixed_table), "");
  EXPECT_EQ(g_apx_fixed_table.size, 36u);
}

// Three records: an active attach (0x402) with a covering text, an
// inactive one, and an active request with a password. The attach goes
// with a netmail whose subject is the file's base name; sent, the two
// taken records are inactive and nothing but their flags changed.
TEST_F(ApxTest, RecordsQueuedCoveredAndMarkedInTheirFlags) {
  std::string a = payload("report.zip");
  mq::ApxTexts t1;
  t1.from = "Joe Sender";
  t1.file = a.c_str();
  t1.text = "Here is the report.\r";
  std::string old = payload("old.zip");
  mq::ApxTexts t2;
  t2.file = old.c_str();
  mq::ApxTexts t3;
  t3.file = "FILES";
  t3.password = "pw";
  std::string r1 = mq::apx_record(0x402 | 0x10, kFrom, kTo, t1);
  std::string r2 = mq::apx_record(0x401, kFrom, kTo, t2);
  std::string r3 = mq::apx_record(0x102, kFrom, {2, 5020, 201, 0}, t3);
  std::string before = mq::apx_header() + r1 + r2 + r3;
  put_file(queue(), before);

  ob_apx_import();
  auto& r = rec();
  ASSERT_EQ(r.adds.size(), 1u);
  EXPECT_EQ(r.adds[0].names, a);
  EXPECT_EQ(r.adds[0].flags, Q_ADD_NO_ROUTE | Q_ADD_KEEP_OPEN | Q_ADD_ADDR | Q_ADD_DELETE);
  ASSERT_EQ(r.requests.size(), 1u);
  EXPECT_EQ(r.requests[0].text, "FILES !pw");
  std::string pkt = packets();
  EXPECT_NE(pkt.find(std::string("Sysop\0Joe Sender\0report.zip\0", 28)), std::string::npos)
      << "the covering netmail: to, from, subject";
  EXPECT_NE(pkt.find("Here is the report.\r"), std::string::npos);
  ASSERT_EQ(r.actions.size(), 2u);
  EXPECT_EQ(r.actions[0].kind, QA_WRITE | QA_CLOSE_HELD);
  EXPECT_EQ(r.actions[0].offset, 8u);
  EXPECT_EQ(r.actions[0].data.size(), 36u);
  EXPECT_EQ(r.actions[1].kind, QA_WRITE);
  EXPECT_EQ(r.actions[1].offset, 8u + r1.size() + r2.size());

  r.run_actions();
  std::string after = get_file(queue());
  size_t o3 = 8 + r1.size() + r2.size();
  EXPECT_TRUE(mq::only_in(mq::changed_bytes(before, after), {{8 + 4, 8 + 8}, {o3 + 4, o3 + 8}}))
      << mq::hex_diff(before, after);
  EXPECT_EQ(mq::get32(after, 8 + mq::kApxFlags), 0x411u);
  EXPECT_EQ(mq::get32(after, o3 + mq::kApxFlags), 0x101u);
  obfake::Install again;
  ob_apx_import();
  EXPECT_TRUE(again.rec.adds.empty());
  EXPECT_TRUE(again.rec.requests.empty());
}

TEST_F(ApxTest, RequestWithoutPasswordAndLimits) {
  mq::ApxTexts t;
  t.file = "NODELIST";
  std::string big(250, 'f');
  mq::ApxTexts t2;
  t2.file = big.c_str();
  t2.password = "pwd";
  put_file(queue(), mq::apx_header() + mq::apx_record(0x102, kFrom, kTo, t) + mq::apx_record(0x102, kFrom, kTo, t2));
  ob_apx_import();
  ASSERT_EQ(rec().requests.size(), 1u) << "file and password together at most 252";
  EXPECT_EQ(rec().requests[0].text, "NODELIST");
  obfake::Install fresh;
  g_cfg.foreign_freqs = false;
  ob_apx_import();
  EXPECT_TRUE(fresh.rec.requests.empty());
}

// Offsets and lengths stay inside their record: a bad one spoils that
// record only; a length shorter than the fixed part stops the reading.
TEST_F(ApxTest, OffsetsAndLengthsBoundedByTheRecord) {
  std::string a = payload("a.zip");
  mq::ApxTexts t;
  t.file = a.c_str();
  std::string good = mq::apx_record(0x402, kFrom, kTo, t);
  std::string off_out = good;
  off_out[28] = char(200);  // file offset past the variable part
  std::string no_nul = good;
  no_nul.back() = 'x';  // the file text does not end inside the record
  std::string no_var = mq::Bytes(36).u16(0, 36).u32(4, 0x402).b;
  std::string short_len = mq::Bytes(36).u16(0, 20).u32(4, 0x402).b;
  struct Case {
    std::string body;
    size_t queued;
    const char* msg;
  } cases[] = {
      {off_out + good, 1, "[11:881]"},
      {no_nul + good, 1, "[11:881]"},
      {no_var + good, 1, nullptr},
      {short_len + good, 0, "[11:566]"},
      {good.substr(0, good.size() - 3), 0, "[11:880]"},
      {good + std::string(5, 'x'), 1, "[11:880]"},
  };
  for (const Case& c : cases) {
    obfake::Install fresh;
    log_close();
    put_file(dir.file("kov.log"), "");
    put_file(queue(), mq::apx_header() + c.body);
    ob_apx_import();
    EXPECT_EQ(fresh.rec.queued().size(), c.queued) << (c.msg ? c.msg : "no variable part");
    if (c.msg) {
      EXPECT_NE(log_text().find(c.msg), std::string::npos) << c.msg;
    }
  }
}

TEST(ApxDecode, AbsentTextsAndBounds) {
  mq::ApxTexts t;
  t.file = "f";
  t.text = "";
  std::string r = mq::apx_record(0x402, kFrom, kTo, t);
  ApxRecord out;
  ASSERT_TRUE(ob_apx_decode(reinterpret_cast<const uint8_t*>(r.data()), r.size(), &out));
  EXPECT_FALSE(out.has_from);
  EXPECT_FALSE(out.has_password);
  EXPECT_TRUE(out.has_file);
  EXPECT_EQ(out.file, "f");
  EXPECT_TRUE(out.has_text);
  EXPECT_EQ(out.text, "");
  EXPECT_EQ(out.fixed.dest_node, 200);
  EXPECT_FALSE(ob_apx_decode(reinterpret_cast<const uint8_t*>(r.data()), r.size() - 1, &out))
      << "the length word must be the record's";
  EXPECT_FALSE(ob_apx_decode(reinterpret_cast<const uint8_t*>(r.data()), 35, &out));
}

}  // namespace
