/*
 * Tests the NNTP client in two layers: the reply parsers on plain strings, then whole exchanges
 * with a FakeNntp server that follows a script. The table-driven exchanges build a fresh
 * connection for each row, because one that has been used and closed does not connect again. What
 * the client did is seen in its result codes, in the log captured through conn.log, in the file it
 * wrote and in what the script received. The script's side is compared only after srv.finish().
 */
#include "services/news_nntp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/cfg_gateway.h"
#include "core/fio.h"
#include "tests/support/fake_nntp.h"
#include "tests/support/inn.h"
#include "tests/support/log_capture.h"
#include "tests/support/peers.h"
#include "tests/support/scratch.h"

namespace {

using kovtest::FakeNntp;
using kovtest::cap_clear;
using kovtest::cap_contains;
using kovtest::cap_has_msg;

// The rest of the field is zeroed and a longer value is cut. A value that fills the whole field
// leaves no terminating zero.
void set_field(char* f, size_t size, const std::string& v) {
  std::memset(f, 0, size);
  std::memcpy(f, v.data(), std::min(v.size(), size));
}

NewsServerRecord server_at(uint16_t port, uint16_t timeout = 5) {
  NewsServerRecord r{};
  set_field(r.host, sizeof r.host, "127.0.0.1:" + std::to_string(port));
  r.timeout = timeout;
  return r;
}

// A file the client writes into; its text once closed.
struct OutFile {
  std::string path;
  FileHandle* h = nullptr;
  explicit OutFile(const ScratchDir& dir, const char* name = "out") : path(dir.file(name)) {
    h = fio_open(path.c_str(), "c+b");
  }
  // Closes the handle first so that all written text is in the file, and clears it so that a
  // second call or the destructor does not close it again. Nothing can be written through h
  // afterwards.
  std::string text() {
    if (h != nullptr) fio_close(h);
    h = nullptr;
    return kovtest::read_file(path);
  }
  ~OutFile() {
    if (h != nullptr) fio_close(h);
  }
};

// ---- the reply parsing, pure ----

TEST(NewsNntpParse, ReplyCodesOfHostileLines) {
  // A code is exactly three digits at the start, with a blank, a tab or the end of the line behind
  // them; 2000 and 20x give 0. The inner code is looked for only behind 441 and must have three
  // digits too, so 441 4350 gives 441 and 0.
  struct Case {
    const char* line;
    int code, inner;
  } cases[] = {
      {"200 news ready", 200, 0},
      {"200", 200, 0},
      {"211\t3 1 3 g", 211, 0},
      {"", 0, 0},
      {"2", 0, 0},
      {"20 x", 0, 0},
      {"2000 x", 0, 0},
      {"20x ok", 0, 0},
      {" 200 leading blank", 0, 0},
      {"-20 x", 0, 0},
      {"abc", 0, 0},
      {"441 435 Duplicate", 441, 435},
      {"441 437 Rejected", 441, 437},
      {"441 436", 441, 436},
      {"441 4350 long", 441, 0},
      {"441 Newsgroup does not exist", 441, 0},
      {"441", 441, 0},
      {"441 ", 441, 0},
      {"440 435 not a 441", 440, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(news_nntp_reply_code(c.line), c.code) << '"' << c.line << '"';
    EXPECT_EQ(news_nntp_inner_code(c.line), c.inner) << '"' << c.line << '"';
  }
}

TEST(NewsNntpParse, GroupReplies) {
  struct Case {
    const char* line;
    bool ok;
    // The numbers need 64 bits: 4294967296 is 2 to the power of 32. A first number above the last,
    // as in 0 1 0, announces an empty group and is not an error.
    uint64_t count, first, last;
  } cases[] = {
      {"211 3 1 3 kov.test", true, 3, 1, 3},
      {"211 0 1 0 kov.test", true, 0, 1, 0},
      {"211 5 4294967296 4294967300", true, 5, 4294967296ull, 4294967300ull},
      {"211 3 1", false, 0, 0, 0},
      {"211 3 x 3 g", false, 0, 0, 0},
      {"211 3 1 3x g", false, 0, 0, 0},
      {"211 99999999999999999999999 1 3 g", false, 0, 0, 0},
      {"411 no such group", false, 0, 0, 0},
      {"211", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    uint64_t n = 0, f = 0, l = 0;
    EXPECT_EQ(news_nntp_parse_group(c.line, &n, &f, &l), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(n, c.count) << c.line;
      EXPECT_EQ(f, c.first) << c.line;
      EXPECT_EQ(l, c.last) << c.line;
    }
  }
}

// ---- against a scripted server ----

struct NewsNntpFake : ::testing::Test {
  NewsConn conn;
  ScratchDir dir{"kovnntp"};
  void SetUp() override {
    conn.log = kovtest::capture_log;
    cap_clear();
  }
  void TearDown() override { news_nntp_close(&conn, nullptr); }
  int connect(uint16_t port, uint16_t timeout = 5) {
    NewsServerRecord r = server_at(port, timeout);
    return news_nntp_connect(&conn, &r);
  }
};

TEST_F(NewsNntpFake, GreetingDecidesPostingAndRefusal) {
  struct Case {
    const char* greeting;
    // 1 means that posting is allowed, 0 that the connection is open without it. The other
    // greetings here leave no open socket and log message 598.
    int result;
    int logged;
  } cases[] = {
      {"200 ready, posting ok\r\n", 1, 0},
      {"201 ready, no posting\r\n", 0, 0},
      {"400 service discontinued\r\n", NEWS_ERR_LOST, 598},
      {"502 go away\r\n", NEWS_ERR_LOST, 598},
      {"x\r\n", NEWS_ERR_LOST, 598},
  };
  for (const Case& c : cases) {
    NewsConn fresh;
    fresh.log = kovtest::capture_log;
    cap_clear();
    FakeNntp srv(c.greeting, [](FakeNntp& s) { s.answer_all("205 bye\r\n"); });
    NewsServerRecord r = server_at(srv.port);
    EXPECT_EQ(news_nntp_connect(&fresh, &r), c.result) << c.greeting;
    if (c.logged != 0) {
      EXPECT_TRUE(cap_has_msg(c.logged)) << c.greeting;
      EXPECT_LT(fresh.sock, 0);
    }
    news_nntp_quit(&fresh);
  }
}

TEST_F(NewsNntpFake, KeptConnectionIsReusedAndATriedOneIsNotRetried) {
  FakeNntp srv("200 ok\r\n", [](FakeNntp& s) { s.answer_all("205 bye\r\n"); });
  ASSERT_EQ(connect(srv.port), 1);
  int sock = conn.sock;
  // An open connection is used again, on the same socket. After the quit it counts as tried, and a
  // further connect gives NEWS_ERR_LOST.
  EXPECT_EQ(connect(srv.port), 1);
  EXPECT_EQ(conn.sock, sock);
  news_nntp_quit(&conn);
  EXPECT_EQ(connect(srv.port), NEWS_ERR_LOST);
}

TEST_F(NewsNntpFake, NoPostingMeansNothingIsSent) {
  // The script would answer 340 to any command, so only what the client remembers of the 201 keeps
  // POST from being sent.
  FakeNntp srv("201 no posting\r\n", [](FakeNntp& s) { s.answer_all("340 send it\r\n"); });
  ASSERT_EQ(connect(srv.port), 0);
  EXPECT_EQ(news_nntp_post_begin(&conn), NEWS_ERR_NOPOST);
  news_nntp_quit(&conn);
  srv.finish();
  EXPECT_EQ(srv.commands, std::vector<std::string>{"QUIT"});
}

TEST_F(NewsNntpFake, AuthinfoPasswordIsMaskedInTheLog) {
  FakeNntp srv("200 ok\r\n", [](FakeNntp& s) {
    std::string l;
    while (s.command(&l)) s.send(l.rfind("AUTHINFO USER", 0) == 0 ? "381 more\r\n" : "281 ok\r\n");
  });
  NewsServerRecord r = server_at(srv.port);
  set_field(r.user, sizeof r.user, "fido");
  set_field(r.password, sizeof r.password, "Sekr1t");
  ASSERT_EQ(news_nntp_connect(&conn, &r), 1);
  news_nntp_quit(&conn);
  srv.finish();
  EXPECT_TRUE(cap_contains("S AUTHINFO USER fido"));
  // The mask has ten letters for a password of six, so the log does not show its length either.
  EXPECT_TRUE(cap_contains("S AUTHINFO PASS xxxxxxxxxx"));
  EXPECT_FALSE(cap_contains("Sekr1t"));
}

TEST_F(NewsNntpFake, OverlongReplyLineIsCutAndTheNextReplyStaysInStep) {
  FakeNntp srv("200 " + std::string(10000, 'x') + "\r\n", [](FakeNntp& s) { s.answer_all("211 2 1 2 g\r\n"); });
  ASSERT_EQ(connect(srv.port), 1);
  // The reply is cut to the buffer, but the rest of its line must still be read off the
  // connection. Otherwise the GROUP below would take those characters for its own reply.
  EXPECT_EQ(std::strlen(conn.line), NEWS_LINE_SIZE - 1);
  EXPECT_EQ(news_nntp_group(&conn, "g"), NEWS_OK);
  EXPECT_EQ(conn.group_last, 2u);
}

TEST_F(NewsNntpFake, CommandWithALineBreakOrTooLongIsNotSent) {
  FakeNntp srv("200 ok\r\n", [](FakeNntp& s) { s.answer_all("211 0 1 0 g\r\n"); });
  ASSERT_EQ(connect(srv.port), 1);
  // The line break would turn this into two commands. A command refused here leaves the connection
  // usable, as the last GROUP shows.
  EXPECT_EQ(news_nntp_group(&conn, "g\r\nPOST"), NEWS_ERR_REPLY);
  EXPECT_EQ(news_nntp_group(&conn, std::string(5000, 'g').c_str()), NEWS_ERR_REPLY);
  EXPECT_TRUE(cap_has_msg(1230));
  EXPECT_EQ(news_nntp_group(&conn, "g"), NEWS_OK);
  news_nntp_quit(&conn);
}

TEST_F(NewsNntpFake, ArticleWithAnOverlongLineArrivesWhole) {
  // Longer than NEWS_LINE_SIZE, so the line does not fit one buffer. No line feed may appear
  // between its pieces, and a doubled dot is undone only at the start of a real line.
  std::string big(10000, 'b');
  FakeNntp srv("200 ok\r\n", [&](FakeNntp& s) {
    s.command();
    s.send("220 1 <a@b> article\r\nSubject: x\r\n\r\n" + big + "\r\n..dot\r\n.\r\n");
    s.answer_all("205 bye\r\n");
  });
  ASSERT_EQ(connect(srv.port), 1);
  OutFile out(dir);
  ASSERT_EQ(news_nntp_article(&conn, out.h, "1"), NEWS_OK);
  EXPECT_EQ(out.text(), "Subject: x\n\n" + big + "\n.dot\n");
}

TEST_F(NewsNntpFake, LostOrSilentServerEndsTheReadWithinItsTimeOut) {
  struct Case {
    const char* name;
    std::string sent;  // what comes before the server closes or falls silent
    bool close;
  } cases[] = {
      {"closed mid-article", "220 1 <a@b>\r\nSubject: x\r\n", true},
      {"silent mid-article", "220 1 <a@b>\r\nSubject: x\r\n", false},
      {"silent before the reply", "", false},
  };
  for (const Case& c : cases) {
    NewsConn fresh;
    fresh.log = kovtest::capture_log;
    cap_clear();
    // Declared before srv so that it outlives the script that reads it. It lets the silent script
    // return once the checks are over.
    std::atomic<bool> done{false};
    FakeNntp srv("200 ok\r\n", [&](FakeNntp& s) {
      s.command();
      s.send(c.sent);
      if (c.close) return;
      while (!done && !s.stop) usleep(20000);
    });
    NewsServerRecord r = server_at(srv.port, 1);
    ASSERT_EQ(news_nntp_connect(&fresh, &r), 1);
    OutFile out(dir);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(news_nntp_article(&fresh, out.h, "1"), NEWS_ERR_LOST) << c.name;
    // The time-out is one second; the limit of four leaves room for a slow machine and still shows
    // that the read ends.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4)) << c.name;
    EXPECT_TRUE(cap_has_msg(419)) << c.name;
    EXPECT_LT(fresh.sock, 0) << c.name;
    done = true;
  }
}

TEST_F(NewsNntpFake, PostRepliesMapToTheirResults) {
  struct Case {
    const char* reply;
    // After 441 the inner code decides: with 435 and 437 the article is dealt with and need not be
    // sent again, while 436 asks for another try later. A 441 without an inner code tells neither
    // and is a plain reply error.
    int result;
  } cases[] = {
      {"240 article posted", NEWS_OK},
      {"440 posting not allowed", NEWS_ERR_NOPOST},
      {"441 437 rejected", NEWS_ERR_DONE},
      {"441 435 Duplicate", NEWS_ERR_DONE},
      {"441 436 try again later", NEWS_ERR_REFUSED},
      {"441 Newsgroup does not exist", NEWS_ERR_REPLY},
      {"441", NEWS_ERR_REPLY},
      {"500 what?", NEWS_ERR_REPLY},
      {"24O oh", NEWS_ERR_REPLY},
  };
  for (const Case& c : cases) {
    NewsConn fresh;
    fresh.log = kovtest::capture_log;
    FakeNntp srv("200 ok\r\n", [&](FakeNntp& s) {
      s.command();
      s.send("340 go\r\n");
      s.posted();
      s.send(std::string(c.reply) + "\r\n");
      s.answer_all("205 bye\r\n");
    });
    NewsServerRecord r = server_at(srv.port);
    ASSERT_EQ(news_nntp_connect(&fresh, &r), 1);
    ASSERT_EQ(news_nntp_post_begin(&fresh), NEWS_OK);
    ASSERT_EQ(news_nntp_write(&fresh, "Subject: x\n\nbody\n", 17), NEWS_OK);
    EXPECT_EQ(news_nntp_post_end(&fresh), c.result) << c.reply;
    news_nntp_quit(&fresh);
  }
}

TEST_F(NewsNntpFake, PostedTextIsDotStuffedWithCrLf) {
  struct Case {
    // The line state has to last across writes. In the row x, dot, y the dot comes in a write of
    // its own but follows a line feed, so it is doubled. In the crlf row a CR ends one piece and
    // the LF opens the next, and they still make one line end. A lone dot becomes two, since one
    // alone would end the text.
    std::vector<std::string> pieces;  // written in this order
    std::string wire;
  } cases[] = {
      {{"a\n.b\n..c\nd.e\n"}, "a\r\n..b\r\n...c\r\nd.e\r\n"},
      {{"no end"}, "no end\r\n"},
      {{"."}, "..\r\n"},
      {{"x\n", ".", "y\n"}, "x\r\n..y\r\n"},
      {{"crlf\r", "\n.z\r\n"}, "crlf\r\n..z\r\n"},
      {{"bare\rcr\n"}, "bare\rcr\r\n"},
      {{"a\n\n"}, "a\r\n\r\n"},
  };
  for (const Case& c : cases) {
    NewsConn fresh;
    fresh.log = kovtest::capture_log;
    std::string got;
    FakeNntp srv("200 ok\r\n", [&](FakeNntp& s) {
      s.command();
      s.send("340 go\r\n");
      // Takes the raw lines without undoing the dots, so got shows what went over the wire. The
      // closing lone dot is left out.
      std::string l;
      while (kovtest::read_line(s.fd, &l, &s.pending, 5000, s.stop) && l != ".") got += l + "\r\n";
      s.send("240 ok\r\n");
      s.answer_all("205 bye\r\n");
    });
    NewsServerRecord r = server_at(srv.port);
    ASSERT_EQ(news_nntp_connect(&fresh, &r), 1);
    ASSERT_EQ(news_nntp_post_begin(&fresh), NEWS_OK);
    for (const std::string& p : c.pieces) ASSERT_EQ(news_nntp_write(&fresh, p.data(), p.size()), NEWS_OK);
    EXPECT_EQ(news_nntp_post_end(&fresh), NEWS_OK);
    news_nntp_quit(&fresh);
    srv.finish();
    EXPECT_EQ(got, c.wire) << c.pieces[0];
  }
}

TEST_F(NewsNntpFake, OverviewRepliesAndTheXhdrFallback) {
  struct Case {
    const char* group_reply;
    const char* xover_reply;  // with its text
    // The number of lines written, or an error code. 420 means that the range holds no articles
    // and gives 0, not an error. 502 gives NEWS_ERR_NOOVER without a try of XHDR, which follows
    // the 500 only.
    long result;
    const char* text;
    const char* xhdr;  // the command sent after a 500, or ""
  } cases[] = {
      {"211 3 1 3 g", "224 follows\r\n1\ta\r\n..2\tb\r\n.\r\n", 2, "1\ta\n.2\tb\n", ""},
      {"211 3 1 3 g", "500 what?\r\n", 1, "1 a\n", "XHDR subject 1-3"},
      {"211 3 1 3 g", "502 not for you\r\n", NEWS_ERR_NOOVER, "", ""},
      {"211 3 1 3 g", "420 no articles\r\n", 0, "", ""},
      {"211 3 1 3 g", "999 eh\r\n", NEWS_ERR_REPLY, "", ""},
      {"211 three 1 3 g", "", NEWS_ERR_REPLY, "", ""},
      {"411 no such group", "", NEWS_ERR_NOGROUP, "", ""},
  };
  for (const Case& c : cases) {
    NewsConn fresh;
    fresh.log = kovtest::capture_log;
    FakeNntp srv("200 ok\r\n", [&](FakeNntp& s) {
      std::string l;
      while (s.command(&l)) {
        if (l.rfind("GROUP", 0) == 0) s.send(std::string(c.group_reply) + "\r\n");
        else if (l.rfind("XOVER", 0) == 0) s.send(c.xover_reply);
        else if (l.rfind("XHDR", 0) == 0) s.send("221 subject follows\r\n1 a\r\n.\r\n");
        else s.send("205 bye\r\n");
      }
    });
    NewsServerRecord r = server_at(srv.port);
    ASSERT_EQ(news_nntp_connect(&fresh, &r), 1);
    OutFile out(dir);
    int32_t mark = 0;
    EXPECT_EQ(news_nntp_overview(&fresh, out.h, "g", &mark), c.result) << c.xover_reply;
    EXPECT_EQ(out.text(), c.text) << c.xover_reply;
    news_nntp_quit(&fresh);
    srv.finish();
    bool sent_xhdr = false;
    for (const std::string& cmd : srv.commands) sent_xhdr |= cmd.rfind("XHDR", 0) == 0;
    // Checked both ways: after a 500 the exact command with the range from the GROUP reply, in the
    // other rows no XHDR at all.
    if (c.xhdr[0] != '\0') {
      EXPECT_NE(std::find(srv.commands.begin(), srv.commands.end(), c.xhdr), srv.commands.end());
    } else {
      EXPECT_FALSE(sent_xhdr) << c.xover_reply;
    }
  }
}

}  // namespace
