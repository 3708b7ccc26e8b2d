/*
 * Tests the wildcard matcher util_wild_match and its list form in three ways: against a table of
 * known answers, against a second matcher written for clarity, and against a time limit. The table
 * is run through both matchers, so the reference has been checked itself before random inputs
 * compare the two. The random generator has a fixed seed, so a disagreement shows up again on the
 * next run.
 */
#include "core/wild.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

namespace {

unsigned char ref_low(char ch) {
  // Working on unsigned values keeps bytes above 127 from turning negative, which would upset the
  // range comparisons in sets.
  unsigned char c = static_cast<unsigned char>(ch);
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// The matching rules written down as directly as possible, recursion and all;
// exponential on hostile patterns, so only for short inputs. Returns -1 for an
// unclosed set, which ends the whole match with no match.
int ref_match(const char* n, const char* p) {
  for (;;) {
    switch (*p) {
      case '*': {
        if (p[1] == '\0') return 1;
        // Tries what follows the star against every tail of the name, longest first. For "abc" and
        // "*c" the tails "abc" and "bc" fail and "c" matches. A result of -1 is passed up at once,
        // because no shorter tail can close a set.
        for (;;) {
          int r = ref_match(n, p + 1);
          if (r != 0) return r;
          // The end is tested after the attempt, so the empty tail gets its turn too; "**" needs
          // that to match an empty name.
          if (*n == '\0') return 0;
          ++n;
        }
      }
      case '[': {
        // An empty name fails before the set is read, so an unclosed set gives 0 here and not -1.
        // ref_wild reports both as no match.
        if (*n == '\0') return 0;
        const char* q = p + 1;
        bool neg = false;
        if (*q == '^') {
          neg = true;
          ++q;
        }
        bool member = false;
        unsigned char c = ref_low(*n);
        // Reading goes on after a member is found, both to notice a missing ']' and to leave q on
        // the closing one.
        for (;;) {
          if (*q == '\0') return -1;
          if (*q == ']') break;
          // A '-' makes a range only with a character on both sides. "[a-]" holds 'a' and '-',
          // while "[a-c-e]" reads as the range a-c, then '-' and 'e', so 'd' is no member.
          if (q[1] == '-' && q[2] != ']' && q[2] != '\0') {
            unsigned char x = ref_low(q[0]), y = ref_low(q[2]);
            // The ends may come in either order, and both are folded to lower case first, so [c-a]
            // and [A-C] equal [a-c].
            if (x <= y ? (c >= x && c <= y) : (c >= y && c <= x)) member = true;
            q += 3;
          } else {
            if (ref_low(*q) == c) member = true;
            ++q;
          }
        }
        // Equal flags mean failure: a member of a negated set or a non-member of a plain one.
        // "[^]" has no members, so any one character passes.
        if (member == neg) return 0;
        ++n;
        p = q + 1;
        break;
      }
      case '?':
        if (*n == '\0') return 0;
        ++n;
        ++p;
        break;
      case '\0':
        return *n == '\0';
      default:
        // This also covers the end of the name: its zero byte differs from the pattern character,
        // so n does not move past it.
        if (ref_low(*p) != ref_low(*n)) return 0;
        ++n;
        ++p;
        break;
    }
  }
}

int ref_wild(const std::string& name, const std::string& pattern) {
  return ref_match(name.c_str(), pattern.c_str()) == 1 ? 1 : 0;
}

}  // namespace

TEST(WildMatch, Table) {
  struct Case {
    const char* name;
    const char* pattern;
    int want;
  };
  // In the first row the star takes "00000001", then 'M' is in the first set, 'O' in the second,
  // and '?' takes the '3'.
  const Case cases[] = {
      {"00000001.MO3", "*.[smtwf][uoehra]?", 1},
      {"abc.th0", "*.[smtwf][uoehra]?", 1},
      {"abc.tx0", "*.[smtwf][uoehra]?", 0},
      {"abc.mo", "*.[smtwf][uoehra]?", 0},
      {"A.PKT", "*.pkt", 1},
      {"a.pkt", "*.PKT", 1},
      {"a.pkz", "*.pkt", 0},
      {"", "*", 1},
      {"anything", "*", 1},
      {"", "?", 0},
      {"x", "?", 1},
      {"xy", "?", 0},
      {"", "", 1},
      {"a", "", 0},
      {"", "a", 0},
      {"", "**", 1},
      {"abc", "a**c", 1},
      {"abc", "*?", 1},
      {"", "*?", 0},
      {"ax", "[a-c]x", 1},
      {"Bx", "[a-c]x", 1},
      {"cx", "[a-c]x", 1},
      {"dx", "[a-c]x", 0},
      {"ax", "[c-a]x", 1},
      {"Bx", "[c-a]x", 1},
      {"cx", "[c-a]x", 1},
      {"dx", "[c-a]x", 0},
      {"bx", "[A-C]x", 1},
      {"7up", "[^0-9]*", 0},
      {"up7", "[^0-9]*", 1},
      {"", "[^0-9]*", 0},
      // No closing ']': no name matches, whatever precedes it.
      {"a", "[ab", 0},
      {"[ab", "[ab", 0},
      {"xa", "*[ab", 0},
      {"", "[ab", 0},
      // ']' and '-' are ordinary outside a set; '-' at a set's edge is a member.
      {"]", "]", 1},
      {"-", "-", 1},
      {"-", "[a-]", 1},
      {"-", "[-a]", 1},
      {"b", "[a-]", 0},
      {"-", "[^-]", 0},
      {"^", "[a^]", 1},
      {"d", "[a-c-e]", 0},
      {"-", "[a-c-e]", 1},
      {"e", "[a-c-e]", 1},
      // The first ']' closes the set: "[]" is empty, "[^]" takes any character.
      {"]", "[]]", 0},
      {"x", "[^]", 1},
      {"", "[^]", 0},
      // No escape character.
      {"a\\b", "a\\b", 1},
      {"a*b", "a\\*b", 0},
      {"*", "[*]", 1},
      {"?", "[?]", 1},
      {"a", "[?]", 0},
      {"[", "[[]", 1},
      {"MixedCase.TXT", "mIXEDcASE.txt", 1},
      {"readme.txt", "read*", 1},
      {"abcabd", "*abd", 1},
      {"abcab", "*abd", 0},
      {"aaa", "a*a*a", 1},
      {"aa", "a*a*a", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util_wild_match(c.name, c.pattern), c.want) << c.name << " ~ " << c.pattern;
    // The reference rules agree on every row, so the table checks them too.
    EXPECT_EQ(ref_wild(c.name, c.pattern), c.want) << "reference: " << c.name << " ~ " << c.pattern;
  }
}

TEST(WildMatch, PatternIsNotModified) {
  // A writable array, so that a matcher changing its pattern while working would be caught by the
  // comparison.
  char pattern[] = "*.[a-z]?";
  util_wild_match("file.tx", pattern);
  EXPECT_STREQ(pattern, "*.[a-z]?");
}

TEST(WildMatch, HostilePatternFinishesQuickly) {
  // None of these patterns can match a name made up of 'a' alone, so a plain backtracking matcher
  // would try an enormous number of ways to place the stars before giving up.
  const std::string name(10000, 'a');
  const std::string patterns[] = {
      "*a*a*a*a*a*a*a*a*a*a*a*b",
      "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*?b",
      "*[a-z]*[a-z]*[a-z]*[a-z]*[a-z]*[a-z]*[a-z]*[a-z]*[^a]",
  };
  auto start = std::chrono::steady_clock::now();
  for (const auto& p : patterns) EXPECT_EQ(util_wild_match(name.c_str(), p.c_str()), 0) << p;
  // The same kind of pattern without the impossible ending must still match, within the same time
  // limit.
  EXPECT_EQ(util_wild_match(name.c_str(), "*a*a*a*a*a*a*a*a*a*a*a*a"), 1);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LT(ms.count(), 1000);
}

TEST(WildMatch, AgreesWithReferenceOnRandomInputs) {
  std::mt19937 rng(20240611);
  // Few letters and many special characters make matches, ranges and unclosed sets turn up often
  // in short strings.
  const char name_alpha[] = "abAB-]^[*?";
  const char pat_alpha[] = "abAB*?[]-^";
  auto gen = [&](const char* alpha, size_t alpha_len, size_t max_len) {
    // With max_len 8 the length is 0 to 8, so empty names and patterns occur as well.
    std::string s(rng() % (max_len + 1), ' ');
    for (auto& ch : s) ch = alpha[rng() % alpha_len];
    return s;
  };
  int matched = 0;
  for (int i = 0; i < 500000; ++i) {
    // sizeof counts the terminating zero; taking one off keeps zero bytes out of the generated
    // strings.
    std::string name = gen(name_alpha, sizeof name_alpha - 1, 8);
    std::string pat = gen(pat_alpha, sizeof pat_alpha - 1, 8);
    int want = ref_wild(name, pat);
    matched += want;
    // ASSERT stops at the first disagreement, which would otherwise be repeated for a large number
    // of pairs.
    ASSERT_EQ(util_wild_match(name.c_str(), pat.c_str()), want) << '"' << name << "\" ~ \"" << pat << '"';
  }
  // Guard against a generator that only ever produces mismatches.
  EXPECT_GT(matched, 2000);
}

TEST(WildMatchLists, IncludeAndExclude) {
  // Lists end with nullptr. A name passes when an include pattern matches and no exclude pattern
  // does: "readme.txt" fits "*.txt" but is dropped by "read*".
  const char* const inc[] = {"*.txt", nullptr};
  const char* const exc[] = {"read*", nullptr};
  const char* const none[] = {nullptr};
  EXPECT_EQ(util_wild_match_lists("readme.txt", inc, exc), 0);
  EXPECT_EQ(util_wild_match_lists("readme.txt", inc, nullptr), 1);
  // An empty include list lets nothing through, while an empty or null exclude list drops nothing.
  EXPECT_EQ(util_wild_match_lists("readme.txt", none, nullptr), 0);
  EXPECT_EQ(util_wild_match_lists("notes.txt", inc, exc), 1);
  EXPECT_EQ(util_wild_match_lists("notes.doc", inc, exc), 0);
  EXPECT_EQ(util_wild_match_lists("notes.txt", inc, none), 1);
  const char* const two[] = {"*.doc", "*.txt", nullptr};
  // The match comes from the second include pattern, so the search must go past the first, and
  // case is ignored here too.
  EXPECT_EQ(util_wild_match_lists("NOTES.TXT", two, exc), 1);
}
