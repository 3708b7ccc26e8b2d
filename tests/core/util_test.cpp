/*
 * Checks the small text, path and number helpers and the shared counter behind util_unique_next
 * against fixed results. The tests are independent and work on local buffers, which are writable
 * arrays wherever a helper changes its text in place. The counter is the one piece of shared
 * state, and its test needs no other code to draw values while it runs.
 */
#include "core/util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

TEST(UtilStrtok, SkipsRunsOfDelimitersAndNeverGivesEmptyTokens) {
  char text[] = "  a  b ";
  // The caller holds the position between calls: the first call passes the text, later ones pass
  // nullptr and the same pos.
  char* pos = nullptr;
  char* t = util_strtok(text, " ", &pos);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "a");
  t = util_strtok(nullptr, " ", &pos);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "b");
  EXPECT_EQ(util_strtok(nullptr, " ", &pos), nullptr);
  // Asking again after the end must keep giving nullptr.
  EXPECT_EQ(util_strtok(nullptr, " ", &pos), nullptr);
}

TEST(UtilStrtok, DelimiterSetAndEmptyText) {
  char text[] = ",x;;y,z";
  char* pos = nullptr;
  std::vector<std::string> got;
  for (char* t = util_strtok(text, ",;", &pos); t != nullptr; t = util_strtok(nullptr, ",;", &pos))
    got.emplace_back(t);
  EXPECT_EQ(got, (std::vector<std::string>{"x", "y", "z"}));

  char empty[] = "   ";
  pos = nullptr;
  EXPECT_EQ(util_strtok(empty, " ", &pos), nullptr);
}

TEST(UtilSkip, BlanksAndWords) {
  const char* s = " \t\r\n\v\fword rest";
  EXPECT_STREQ(util_skip_blanks(s), "word rest");
  EXPECT_STREQ(util_skip_word(util_skip_blanks(s)), " rest");
  EXPECT_STREQ(util_skip_word("word"), "");
  EXPECT_STREQ(util_skip_blanks(""), "");
  char buf[] = "  x\ty";
  // The result points into the caller's buffer: the blanks end at index 2 and the word "x" ends at
  // index 3.
  EXPECT_EQ(util_skip_word(util_skip_blanks(buf)), buf + 3);
}

// A slash separates only when the path has no backslash. "a\b/c" therefore gives "b/c", not "c",
// and a trailing separator gives an empty name.
TEST(UtilPathBasename, BackslashWinsOverSlash) {
  struct Case {
    const char* path;
    const char* base;
  } cases[] = {
      {"/var/spool/file.pkt", "file.pkt"},
      {"C:\\fido\\out\\file.pkt", "file.pkt"},
      {"a\\b/c", "b/c"},
      {"dir/x\\y", "y"},
      {"plain", "plain"},
      {"dir/", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_STREQ(util_path_basename(c.path), c.base) << c.path;
}

TEST(UtilUniqueNext, EightThreadsNeverShareAValue) {
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  std::vector<std::vector<uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&got, i] {
      // Each thread touches its own inner vector and the outer one is already at full size, so no
      // lock is needed.
      got[i].reserve(kEach);
      for (int k = 0; k < kEach; ++k) got[i].push_back(util_unique_next());
    });
  for (std::thread& t : threads) t.join();
  std::unordered_set<uint32_t> seen;
  for (const auto& v : got)
    for (uint32_t x : v) EXPECT_TRUE(seen.insert(x).second) << "value handed out twice: " << x;
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  // Consecutive values: nothing was skipped either.
  uint32_t next = util_unique_next();
  // With 8 times 20000 distinct values drawn, the next one lies exactly 160000 above the smallest
  // if there are no gaps.
  EXPECT_EQ(next - *std::min_element(seen.begin(), seen.end()), static_cast<uint32_t>(kThreads * kEach));
}

TEST(UtilCase, AsciiOnlyInPlace) {
  // The bytes \xe4 and \xc4 are letters in Latin-1 but lie outside ASCII, so they must stay as
  // they are.
  char a[] = "Abc-xyz\xe4Z09";
  EXPECT_EQ(os_strupr(a), a);
  EXPECT_STREQ(a, "ABC-XYZ\xe4Z09");
  char b[] = "ABC-xyz\xc4Z09";
  EXPECT_EQ(os_strlwr(b), b);
  EXPECT_STREQ(b, "abc-xyz\xc4z09");
}

TEST(UtilItoa, DecimalAndHexadecimal) {
  // Radix 8 and 2 give hexadecimal here, just as 16 does. Outside radix 10 a negative value shows
  // its two's complement bits, so -1 becomes "ffffffff". INT_MIN is included because its magnitude
  // does not fit in an int.
  struct ICase {
    int v;
    int radix;
    const char* text;
  } icases[] = {
      {0, 10, "0"},        {-42, 10, "-42"},          {INT_MAX, 10, "2147483647"}, {INT_MIN, 10, "-2147483648"},
      {255, 16, "ff"},     {-1, 16, "ffffffff"},      {255, 8, "ff"},              {0x7fff, 2, "7fff"},
  };
  for (const ICase& c : icases) {
    char buf[OS_ITOA_BUF];
    EXPECT_STREQ(os_itoa(c.v, buf, c.radix), c.text) << c.v << " radix " << c.radix;
  }
  // The expected texts assume a 64-bit long.
  struct LCase {
    long v;
    int radix;
    const char* text;
  } lcases[] = {
      {0L, 10, "0"},
      {LONG_MIN, 10, "-9223372036854775808"},
      {LONG_MAX, 10, "9223372036854775807"},
      {0x123456789aL, 16, "123456789a"},
      {-1L, 16, "ffffffffffffffff"},
  };
  for (const LCase& c : lcases) {
    char buf[OS_LTOA_BUF];
    EXPECT_STREQ(os_ltoa(c.v, buf, c.radix), c.text) << c.v << " radix " << c.radix;
  }
}
