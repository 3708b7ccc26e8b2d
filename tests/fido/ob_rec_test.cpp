// What the queue-file readers share: texts bounded by their fields, the
// hold and crash rules, and marks that are written only for what was
// taken.
#include "fido/ob_rec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "fido/q_add.h"
#include "fido/q_sess.h"
#include "fido/q_store.h"
#include "tests/support/ob_fake_queue.h"

namespace {

TEST(ObRecTexts, BoundedByTheirFields) {
  const uint8_t ok[] = {3, 'a', 'b', 'c', 'x'};
  std::string s;
  EXPECT_TRUE(ob_pstr_get(ok, sizeof ok, &s));
  EXPECT_EQ(s, "abc");
  EXPECT_TRUE(ob_pstr_get(ok, 4, &s)) << "the text may fill its field";
  EXPECT_FALSE(ob_pstr_get(ok, 3, &s));
  EXPECT_FALSE(ob_pstr_get(ok, 0, &s));
  const uint8_t nul[] = {2, 'a', 0};
  EXPECT_FALSE(ob_pstr_get(nul, sizeof nul, &s));
  uint8_t field[4] = {9, 9, 9, 9};
  EXPECT_TRUE(ob_pstr_put(field, sizeof field, "xyz"));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 4), "\x03xyz");
  EXPECT_FALSE(ob_pstr_put(field, sizeof field, "wxyz"));

  const uint8_t c[] = {'a', 'b', 0, 'z'};
  EXPECT_TRUE(ob_cstr_get(c, sizeof c, &s));
  EXPECT_EQ(s, "ab");
  EXPECT_FALSE(ob_cstr_get(c, 2, &s)) << "a text that fills its field is not trusted";

  std::vector<std::string> want = {"a", "bc", "d"};
  EXPECT_EQ(ob_words("  a bc   d "), want);
  EXPECT_TRUE(ob_words("   ").empty());
}

TEST(ObRecFlags, HoldAndCrash) {
  GeneralConfig saved = g_cfg;
  struct Case {
    bool hold, crash, send_hold, send_crash, crash_now;
    uint32_t want;
    bool request;
  } cases[] = {
      {false, false, false, true, false, 0, false},
      {true, false, false, true, false, Q_ADD_HOLD, true},
      {true, false, true, true, false, 0, false},
      {false, true, false, false, false, Q_ADD_HOLD, true},
      {false, true, false, true, true, Q_ADD_CRASH, true},
      {false, true, false, true, false, 0, false},
  };
  for (const Case& c : cases) {
    g_cfg.send_hold = c.send_hold;
    g_cfg.send_crash = c.send_crash;
    g_cfg.crash_now = c.crash_now;
    g_cfg.foreign_freqs = false;
    uint32_t f = ob_hold_crash_flags(c.hold, c.crash);
    EXPECT_EQ(f, c.want) << c.hold << c.crash << c.send_hold << c.send_crash << c.crash_now;
    EXPECT_EQ(ob_request_allowed(f), c.request);
    g_cfg.foreign_freqs = true;
    EXPECT_TRUE(ob_request_allowed(f));
  }
  g_cfg = saved;
}

TEST(ObRecAddr, ZoneAndNodeNeeded) {
  FtnAddr a;
  EXPECT_TRUE(ob_addr_of(2, 5020, 200, 3, &a));
  EXPECT_EQ(a.point, 3);
  EXPECT_FALSE(ob_addr_of(0, 5020, 200, 0, &a));
  EXPECT_FALSE(ob_addr_of(2, 0, 0, 0, &a));
  EXPECT_TRUE(ob_addr_text("1:2/3.4", &a));
  EXPECT_EQ(a.zone, 1);
  EXPECT_EQ(a.point, 4);
  EXPECT_FALSE(ob_addr_text("", &a));
  EXPECT_FALSE(ob_addr_text("1:2", &a));
}

// A record kind for the tests: 8 bytes, the first 4 name it.
bool read8(FileHandle* f, uint32_t offset, std::vector<uint8_t>* rec) {
  rec->resize(8);
  return ob_read_at(f, offset, rec->data(), 8) == 8;
}
std::string first4(const std::vector<uint8_t>& rec) { return std::string(rec.begin(), rec.begin() + 4); }
const ObRecordKind kTestKind = {"test", false, read8, first4};

class ObMarkTest : public obfake::QueueFileTest {};

// A write action on a file no scan took records from is none of ours; on
// one that is, an offset without a take is refused; and a take of two
// items waits for both.
TEST_F(ObMarkTest, MarksAreCountedAndOnlyForTakes) {
  std::string file = dir.file("out") + "/q.dat";
  obfake::put_file(file, "NAMEflgsNAM2flgs");
  QueueAction other;
  other.kind = QA_WRITE;
  other.name = dir.file("out") + "/other.dat";
  other.offset = 0;
  EXPECT_FALSE(ob_mark_run(other));

  ObTake t;
  std::string bytes = "NAMEflgs";
  ob_take_begin(&t, file, 0, &kTestKind, std::vector<uint8_t>(bytes.begin(), bytes.end()), 4, 4);
  t.marked = {'F', 'L', 'G', 'S'};
  QueueNode* q = rec().queue_for(FtnAddr{0, 2, 5020, 200, 0});
  ob_take_item(&t, q, false);
  ob_take_item(&t, q, true);
  ob_take_commit(t);
  ASSERT_EQ(rec().actions.size(), 2u);
  EXPECT_EQ(rec().actions[1].kind, QA_WRITE | QA_CLOSE_HELD);

  QueueAction a;
  a.kind = QA_WRITE;
  a.name = file;
  a.offset = 4;
  a.data = t.marked;
  a.length = 4;
  EXPECT_TRUE(ob_mark_run(a));
  EXPECT_EQ(obfake::get_file(file), "NAMEflgsNAM2flgs") << "one of two items sent";
  q_run_action(a);
  // Bits: 'f' 0x66 -> 'F' 0x46 and so on; nothing else.
  EXPECT_EQ(obfake::get_file(file), "NAMEFLGSNAM2flgs");
  a.offset = 12;
  EXPECT_TRUE(ob_mark_run(a)) << "the file is ours, the offset was never taken";
  EXPECT_EQ(obfake::get_file(file), "NAMEFLGSNAM2flgs");
  ob_takes_forget(file);
}

}  // namespace
