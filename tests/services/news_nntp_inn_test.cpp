// The NNTP client against a real INN server.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/cfg_gateway.h"
#include "core/fio.h"
#include "services/news_nntp.h"
#include "tests/support/inn.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch.h"

namespace {

struct NewsNntpInn : ::testing::Test {
  static inline std::unique_ptr<ScratchDir> s_dir;
  static inline std::unique_ptr<kovtest::InnServer> s_inn;
  // Carries the outcome of the suite setup to each test: empty when the server is up, a text
  // starting with FAIL when the setup broke, any other text when there is no server to use and the
  // tests are skipped.
  static inline std::string s_why;

  static void SetUpTestSuite() {
    s_why = kovtest::inn_unavailable();
    if (!s_why.empty()) return;
    s_dir = std::make_unique<ScratchDir>("kovinn");
    s_inn = std::make_unique<kovtest::InnServer>();
    std::string err = s_inn->start(s_dir->file("inn"), {"kov.test.a", "kov.test.over"});
    if (!err.empty()) {
      s_inn.reset();
      s_why = "FAIL " + err;
      return;
    }
    // Five articles to read ranges of.
    for (int i = 1; i <= 5; ++i) {
      // The group and overview tests count on these posts having the numbers 1 to 5, so no other
      // test may post to kov.test.over.
      std::string r = s_inn->post("From: a@kov.test\nNewsgroups: kov.test.over\nSubject: over " +
                                  std::to_string(i) + "\nMessage-ID: <over" + std::to_string(i) +
                                  "@kov.test>\n\nbody " + std::to_string(i) + "\n");
      if (r.rfind("240", 0) != 0) {
        s_why = "FAIL posting the range: " + r;
        return;
      }
    }
  }
  static void TearDownTestSuite() {
    s_inn.reset();  // stops innd before its directory goes
    s_dir.reset();
  }

  NewsConn conn;
  ScratchDir work{"kovnntpw"};
  NewsServerRecord rec{};

  void SetUp() override {
    if (s_why.rfind("FAIL ", 0) == 0) FAIL() << s_why;
    if (!s_why.empty()) GTEST_SKIP() << s_why;
    conn.log = kovtest::capture_log;
    std::string host = "127.0.0.1:" + std::to_string(s_inn->port);
    // Copies no terminating zero; the zeroed rec supplies it.
    std::memcpy(rec.host, host.data(), host.size());
    rec.timeout = 5;
    ASSERT_EQ(news_nntp_connect(&conn, &rec), 1) << conn.line;
  }
  // Also runs after a skipped or failed SetUp, so the quit may get a connection that was never
  // opened.
  void TearDown() override { news_nntp_quit(&conn); }

  // Runs fn with a fresh file and gives the file's text.
  template <typename Fn>
  std::string into_file(const char* name, Fn fn) {
    std::string path = work.file(name);
    FileHandle* h = fio_open(path.c_str(), "c+b");
    EXPECT_NE(h, nullptr);
    fn(h);
    fio_close(h);
    return kovtest::read_file(path);
  }
  int post(const std::string& text) {
    // Stops at the first step that fails and gives its code; otherwise the result is the server's
    // answer to the finished article.
    int r = news_nntp_post_begin(&conn);
    if (r != NEWS_OK) return r;
    r = news_nntp_write(&conn, text.data(), text.size());
    if (r != NEWS_OK) return r;
    return news_nntp_post_end(&conn);
  }
};

TEST_F(NewsNntpInn, GroupOfAnExistingAMissingAndANewGroup) {
  EXPECT_EQ(news_nntp_group(&conn, "kov.test.over"), NEWS_OK);
  EXPECT_EQ(conn.group_count, 5u);
  EXPECT_EQ(conn.group_first, 1u);
  EXPECT_EQ(conn.group_last, 5u);
  EXPECT_EQ(news_nntp_group(&conn, "kov.test.missing"), NEWS_ERR_NOGROUP);
  EXPECT_EQ(conn.last_code, 411);
  ASSERT_TRUE(s_inn->newgroup("kov.test.new"));
  EXPECT_EQ(news_nntp_group(&conn, "kov.test.new"), NEWS_OK);
  EXPECT_EQ(conn.group_count, 0u);
}

TEST_F(NewsNntpInn, OverviewOfTheRangeAfterTheMark) {
  struct Case {
    // A mark of 0 or more is the last number already seen, so 3 gives articles 4 and 5. A negative
    // one counts back from the last number: 5 - 2 = 3 gives 3 to 5, while 5 - 50 falls before the
    // first article, so all five come.
    int32_t mark;
    long lines;
    const char* first_line;  // the number the overview starts with
    // Only a mark past the end is changed: 2000 drops to the group's last number, 5. If it stayed,
    // new articles would be passed over until their numbers exceeded 2000.
    int32_t mark_after;
  } cases[] = {
      {0, 5, "1\t", 0}, {3, 2, "4\t", 3}, {-2, 3, "3\t", -2}, {-50, 5, "1\t", -50}, {5, 0, "", 5}, {2000, 0, "", 5},
  };
  for (const Case& c : cases) {
    int32_t mark = c.mark;
    long lines = -1;
    std::string text =
        into_file("over", [&](FileHandle* h) { lines = news_nntp_overview(&conn, h, "kov.test.over", &mark); });
    EXPECT_EQ(lines, c.lines) << c.mark;
    EXPECT_EQ(mark, c.mark_after) << c.mark;
    EXPECT_EQ(text.rfind(c.first_line, 0), 0u) << c.mark << ": " << text;
    size_t n = 0;
    for (char ch : text) n += ch == '\n';
    EXPECT_EQ(n, size_t(c.lines)) << c.mark;
    if (c.lines > 0) {
      EXPECT_NE(text.find("\tover 5\ta@kov.test\t"), std::string::npos) << text;
    }
  }
  int32_t mark = 0;
  EXPECT_EQ(into_file("none", [&](FileHandle* h) { EXPECT_EQ(news_nntp_overview(&conn, h, "kov.test.x", &mark), NEWS_ERR_NOGROUP); }),
            "");
}

TEST_F(NewsNntpInn, PostedArticleReadsBackByteForByteDotsIncluded) {
  const std::string head = "From: sysop@kov.test\nNewsgroups: kov.test.a\nSubject: dots\nMessage-ID: <dots1@kov.test>\n";
  // Has lines that begin with a dot, one that is only a dot, and a last line without a newline.
  // Sent as it stands, the lone dot would end the article early. The missing newline is added on
  // the way, hence the extra one in the comparison below.
  const std::string body = ".starts with a dot\n..two dots\nmid . dot\n.\n\nlast line without its end";
  ASSERT_EQ(post(head + "\n" + body), NEWS_OK) << conn.line;
  EXPECT_EQ(conn.last_code, 240);

  int r = -1;
  std::string art = into_file("art", [&](FileHandle* h) { r = news_nntp_article(&conn, h, "<dots1@kov.test>"); });
  ASSERT_EQ(r, NEWS_OK);
  // What an independent reader of the server gets, unstuffed.
  std::string raw = s_inn->fetch("", "ARTICLE <dots1@kov.test>");
  ASSERT_EQ(raw.rfind("220 ", 0), 0u) << raw;
  EXPECT_EQ(art, raw.substr(raw.find('\n') + 1));
  size_t sep = art.find("\n\n");
  ASSERT_NE(sep, std::string::npos);
  EXPECT_EQ(art.substr(sep + 2), body + "\n");
  // Header lines are looked up one by one because the server may add lines of its own to the head.
  for (const char* h : {"From: sysop@kov.test\n", "Newsgroups: kov.test.a\n", "Subject: dots\n",
                        "Message-ID: <dots1@kov.test>\n"})
    EXPECT_NE(art.substr(0, sep + 1).find(h), std::string::npos) << h;

  // By number after GROUP too; a missing number is no article.
  ASSERT_EQ(news_nntp_group(&conn, "kov.test.a"), NEWS_OK);
  // The article just posted has the highest number. It is taken from the reply because another
  // test posts to this group too.
  std::string num = std::to_string(conn.group_last);
  EXPECT_EQ(into_file("bynum", [&](FileHandle* h) { EXPECT_EQ(news_nntp_article(&conn, h, num.c_str()), NEWS_OK); }),
            art);
  into_file("miss", [&](FileHandle* h) { EXPECT_EQ(news_nntp_article(&conn, h, "99999"), NEWS_ERR_NOARTICLE); });
  into_file("miss2", [&](FileHandle* h) {
    EXPECT_EQ(news_nntp_article(&conn, h, "<nowhere@kov.test>"), NEWS_ERR_NOARTICLE);
  });
}

TEST_F(NewsNntpInn, DuplicateMessageIdIsDoneNotRefused) {
  const std::string art = "From: sysop@kov.test\nNewsgroups: kov.test.a\nSubject: twice\nMessage-ID: <dup1@kov.test>\n\nx\n";
  ASSERT_EQ(post(art), NEWS_OK) << conn.line;
  // A repeat means that the server already has the article, so it gets a result of its own, apart
  // from a refusal.
  EXPECT_EQ(post(art), NEWS_ERR_DONE);
  EXPECT_STREQ(conn.line, "441 435 Duplicate");
}

}  // namespace
