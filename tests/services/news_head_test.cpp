/*
 * Checks how an article's header is read and matched against the gateway's news areas, and how the
 * name for the Path line is chosen. The fixture builds a configuration of five entries in memory,
 * writes each article to a scratch file and hands it to news_read_head. The marks, one byte per
 * entry, are compared as a string of 0 and 1 in entry order. A result of 2 goes with an article
 * that has both a Subject and a Newsgroups header, and 0 with one that lacks either.
 */
#include "services/news_head.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/cfg_gateway.h"
#include "core/fio.h"
#include "tests/support/scratch.h"

namespace {

// A gateway configuration of entries: news entries for the named groups,
// and a user entry (index 1) that must never be marked.
struct NewsHeadTest : ::testing::Test {
  // The entries point into these two containers. A deque leaves its elements in place when one is
  // added at the end, while a vector could move them and leave the pointers dangling.
  std::deque<std::string> names;
  std::deque<NewsAreaRecord> areas;
  std::vector<GateEntry> entries = std::vector<GateEntry>();
  GateConfig cfg{};
  ScratchDir dir{"kovhead"};

  void SetUp() override {
    add_news("kov.test.a");
    entries.emplace_back();
    entries.back().kind = GATE_KIND_USER;
    add_news("Kov.Test.B");
    add_news("comp.lang.c");
    add_news("kov.test.a");  // a second entry of the same group
    // Taken only after the last entry was added, since the vector may move its storage while it
    // grows.
    cfg.entries = entries.data();
    cfg.entry_count = uint16_t(entries.size());
  }
  void add_news(const char* group) {
    names.emplace_back(group);
    areas.emplace_back();
    areas.back().newsgroup = names.back().data();
    entries.emplace_back();
    entries.back().kind = GATE_KIND_NEWS;
    entries.back().news_area = &areas.back();
  }
  std::string marked(const std::vector<uint8_t>& m) {
    std::string s;
    for (uint8_t b : m) s += b != 0 ? '1' : '0';
    return s;
  }
  // news_read_head on the text: its result, the marks as "0101..." in *m.
  int read(const std::string& text, NewsHead* head, std::string* m, bool with_marks = true) {
    // The preset mark on the user entry shows two things at once: it must be cleared with the rest
    // when the result is 0, and left alone when it is 2.
    kovtest::write_file(dir.file("art"), text);
    FileHandle* h = fio_open(dir.file("art").c_str(), "rb");
    EXPECT_NE(h, nullptr);
    std::vector<uint8_t> marks(entries.size(), 0);
    marks[1] = with_marks ? 1 : 0;  // set before: cleared when the article is not gateable
    int r = news_read_head(head, h, &cfg, with_marks ? marks.data() : nullptr);
    fio_close(h);
    *m = marked(marks);
    return r;
  }
};

TEST_F(NewsHeadTest, MarkAreasBySeparatorsAndCase) {
  // The count is of entries marked, not of names in the value: kov.test.a alone gives 2, for
  // entries 0 and 4. Names match whole and in any case, so comp.lang and comp.lang.c++ both miss
  // comp.lang.c.
  struct Case {
    const char* value;
    const char* marks;
    int count;
  } cases[] = {
      {"kov.test.a", "10001", 2},
      {"KOV.TEST.A", "10001", 2},
      {"kov.test.b,comp.lang.c", "00110", 2},
      {"kov.test.b, comp.lang.c", "00110", 2},
      {"\tcomp.lang.c \t kov.test.a,", "10011", 3},
      {"comp.lang.c++", "00000", 0},
      {"comp.lang", "00000", 0},
      {"kov.test.ab", "00000", 0},
      {",,, ,", "00000", 0},
      {"", "00000", 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> marks(entries.size(), 0);
    EXPECT_EQ(news_mark_areas(&cfg, c.value, marks.data()), c.count) << c.value;
    EXPECT_EQ(marked(marks), c.marks) << c.value;
  }
}

TEST_F(NewsHeadTest, HeaderValuesAndMarks) {
  // The marks column leaves out the preset user mark. An empty first Subject still counts as
  // present and wins over the second, whereas a missing one makes the result 0.
  struct Case {
    const char* name;
    std::string text;
    int result;
    const char* marks;
    const char* subject;
    const char* from;
  } cases[] = {
      {"plain", "Subject: hi\nFrom: a@b\nNewsgroups: kov.test.a\n\nNewsgroups: comp.lang.c\n", 2, "10001", "hi", "a@b"},
      {"CR LF and case", "subject:   spaced\r\nFROM: x@y\r\nnewsgroups: comp.lang.c\r\n\r\n", 2, "00010", "spaced",
       "x@y"},
      {"continued groups", "Newsgroups: kov.test.b,\n\tcomp.lang.c,\n kov.test.a\nSubject: s\n\n", 2, "10111", "s",
       ""},
      {"first of each", "Subject:\nSubject: second\nFrom: one\nFrom: two\nNewsgroups: kov.test.a\n\n", 2, "10001",
       "", "one"},
      {"no subject", "From: a\nNewsgroups: kov.test.a\n\n", 0, "00000", "", "a"},
      {"no newsgroups", "Subject: s\nX-Newsgroups: kov.test.a\n\n", 0, "00000", "s", ""},
      {"continuation of another header", "Subject: s\nX-Note: a\n kov.test.a\nNewsgroups: comp.lang.c\n\n", 2,
       "00010", "s", ""},
      {"no empty line", "Subject: s\nNewsgroups: kov.test.b", 2, "00100", "s", ""},
      {"line without a colon", "garbage line\nSubject: s\nNewsgroups: kov.test.b\n\n", 2, "00100", "s", ""},
      {"empty", "", 0, "00000", "", ""},
  };
  for (const Case& c : cases) {
    NewsHead head;
    std::string m;
    EXPECT_EQ(read(c.text, &head, &m), c.result) << c.name;
    // The user entry's mark stays as it was for a gateable article.
    std::string want = c.marks;
    // For a result of 0 nothing is changed here, so the preset mark must have been cleared.
    if (c.result == 2) want[1] = '1';
    EXPECT_EQ(m, want) << c.name;
    EXPECT_EQ(head.subject, c.subject) << c.name;
    EXPECT_EQ(head.from, c.from) << c.name;
  }
}

TEST_F(NewsHeadTest, DateAndMessageIdAndNoMarks) {
  NewsHead head;
  std::string m;
  // Without a marks array the header is still read and judged, and the result is 2 although no
  // area has the group x.
  EXPECT_EQ(read("Date: Sun, 27 Dec 2026 06:55:09 +0000\nMessage-ID:  <a@b>\nSubject: s\nNewsgroups: x\n\n", &head,
                 &m, false),
            2);
  EXPECT_EQ(head.date, "Sun, 27 Dec 2026 06:55:09 +0000");
  EXPECT_EQ(head.message_id, "<a@b>");
  // These are the zeros of the helper's own array, which was not passed on.
  EXPECT_EQ(m, "00000");
}

TEST_F(NewsHeadTest, LongHeadersStayBounded) {
  NewsHead head;
  std::string m;
  // A subject far beyond the bound is cut; a newsgroups list beyond its
  // bound keeps the groups that fit whole and never matches a cut one.
  std::string list(NEWS_GROUPS_MAX - 23, 'x');  // the bound falls right after "comp.lang.c"
  // The 23 bytes left out of the list are "kov.test.b " with 11, a blank, and "comp.lang.c" with
  // 11. The cut value thus ends in what looks like a configured group but is only part of
  // comp.lang.c++.
  std::string text = "Subject: " + std::string(100000, 's') + "\nNewsgroups: kov.test.b " + list +
                     " comp.lang.c++\n\n";
  EXPECT_EQ(read(text, &head, &m), 2);
  EXPECT_EQ(head.subject.size(), NEWS_VALUE_MAX);
  // The first 1 is the preset user mark and the second is Kov.Test.B. Entry 3, comp.lang.c, stays
  // 0.
  EXPECT_EQ(m, "01100");
  // The only configured group lies wholly beyond the bound, so nothing is marked, yet the article
  // keeps its result of 2.
  std::string late = "Subject: s\nNewsgroups: " + std::string(NEWS_GROUPS_MAX + 10, 'y') + ",kov.test.a\n\n";
  EXPECT_EQ(read(late, &head, &m), 2);
  EXPECT_EQ(m, "01000");
}

}  // namespace

// The names are added from the weakest to the strongest, so each step shows that the new one takes
// over from the one before.
TEST(NewsPathName, ServerDomainThenGatewayDomainThenHost) {
  GateConfig cfg{};
  char gw[] = "fidonet.example";
  NewsServerRecord server{};
  EXPECT_FALSE(news_path_name(&cfg, &server).empty()) << "the host name at last";
  cfg.default_domain = gw;
  EXPECT_EQ(news_path_name(&cfg, &server), "fidonet.example");
  // The "!" separates the hosts in a Path line, so one inside a name would read as two hosts. It
  // is dropped together with the blank, and the letters around them close up.
  std::strcpy(server.domain, "news.gate!x y");
  EXPECT_EQ(news_path_name(&cfg, &server), "news.gatexy") << "no path separator or blank gets in";
  // Both arguments may be null, and even then the name has no separator in it.
  EXPECT_EQ(news_path_name(nullptr, nullptr).find('!'), std::string::npos);
}
