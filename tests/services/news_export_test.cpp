/*
 * Drives the news export sink against a small NNTP server running in a thread, and against scratch
 * directories for batch and SOUP output. An article passes through news_out_begin, news_out_write
 * and news_out_end, with news_out_finish(1) taking the place of the end when it fails. The state
 * is kept in NewsOut: over NNTP an article counts as delivered once the server's reply settles it,
 * while in a batch it counts only after news_out_commit. The tests compare these counters and the
 * return codes with what really reached the server or the directory.
 */
#include "services/news_export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/cfg_gateway.h"
#include "services/news_nntp.h"
#include "tests/support/log_capture.h"
#include "tests/support/peers.h"
#include "tests/support/scratch.h"

namespace {

using kovtest::cap_clear;
using kovtest::cap_has_msg;

// The field is zeroed first and at most size - 1 bytes are copied, so it always ends in a zero
// byte and a longer value is cut.
void set_field(char* f, size_t size, const std::string& v) {
  std::memset(f, 0, size);
  std::memcpy(f, v.data(), std::min(v.size(), size - 1));
}

// One connection: the greeting, then per POST the 340, the article read
// to its "." line, and the reply (an empty reply closes the connection
// instead); later commands are answered 205.
struct PostServer {
  int listen_fd = -1;
  uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::thread th;
  std::vector<std::string> posted;

  PostServer(std::string greeting, std::vector<std::string> replies) {
    // The socket listens and port is filled in before the thread starts, so a client can connect
    // as soon as the constructor returns.
    listen_fd = kovtest::listen_loopback(&port);
    th = std::thread([this, greeting, replies] {
      if (!kovtest::wait_readable(listen_fd, 5000, stop)) return;
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) return;
      auto send = [fd](const std::string& s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); };
      // pending keeps bytes that arrived behind the line just read. It has to last for the whole
      // connection, or the start of the next line would be lost.
      std::string pending, l;
      send(greeting);
      for (const std::string& r : replies) {
        if (!kovtest::read_line(fd, &l, &pending, 5000, stop)) break;
        send("340 go\r\n");
        std::string text;
        bool ended = false;
        while (!ended && kovtest::read_line(fd, &l, &pending, 5000, stop)) {
          // Only a line that is exactly "." ends the article, so a text line that merely begins
          // with a dot does not.
          ended = l == ".";
          if (!ended) text += l + "\n";
        }
        // An article whose "." line never came is still recorded, with a mark that tells it from a
        // whole one.
        posted.push_back(ended ? text : text + "<cut>");
        // No reply is sent in this case. The loop below waits for a further line, and the
        // connection closes once none comes.
        if (r.empty()) break;
        send(r + "\r\n");
      }
      while (kovtest::read_line(fd, &l, &pending, 2000, stop)) send("205 bye\r\n");
      ::close(fd);
    });
  }
  ~PostServer() {
    // stop is set before the join so that a thread still waiting for input ends. The socket is
    // closed last because the thread may still be accepting on it.
    stop = true;
    if (th.joinable()) th.join();
    if (listen_fd >= 0) ::close(listen_fd);
  }
};

TransferFile article_of(size_t size) {
  TransferFile tf;
  tf.size = size;
  tf.path = "art.kvt";
  return tf;
}

// Announces exactly the size it sends, so size errors have to be built by hand in the tests. When
// begin does not accept the article, nothing has been started and finish is not called.
int send_article(NewsOut* o, const std::string& text) {
  TransferFile tf = article_of(text.size());
  int r = news_out_begin(nullptr, &tf, o);
  if (r != NEWS_OUT_GO_ON) return r;
  r = news_out_write(reinterpret_cast<const uint8_t*>(text.data()), text.size(), o);
  if (r != NEWS_OUT_GO_ON) {
    news_out_finish(1, &tf, o);
    return r;
  }
  return news_out_end(nullptr, &tf, o);
}

// The sink context of a session with the server on port.
struct NntpOut {
  NewsServerRecord rec{};
  NewsConn conn;
  NewsOut o;
  explicit NntpOut(uint16_t port) {
    set_field(rec.host, sizeof rec.host, "127.0.0.1:" + std::to_string(port));
    rec.timeout = 5;
    conn.log = kovtest::capture_log;
    // The sink keeps pointers to members of this object, so an NntpOut must stay where it was
    // built.
    o.server = &rec;
    o.conn = &conn;
  }
  // In the tests this object is declared after the server and so destroyed before it: the session
  // is closed first, and the server's thread can then end.
  ~NntpOut() { news_nntp_quit(&conn); }
};

TEST(NewsExportNntp, RepliesToAnArticleDecideWhetherItLeavesTheQueue) {
  // delivered says that the article may leave the queue, counted that it was really posted. A
  // server that rejects it (437) or already has it (435) gives 1 and 0, since sending it again
  // would change nothing. Other 441 replies keep the article queued and the session open, while
  // 440 or a lost connection ends the session.
  struct Case {
    const char* reply;  // "" the server goes away
    int end;
    uint32_t delivered, counted;
    bool gave_up;
    int text;
  } cases[] = {
      {"240 posted", NEWS_OUT_GO_ON, 1, 1, false, 0},
      {"441 437 rejected", NEWS_OUT_GO_ON, 1, 0, false, 634},
      {"441 435 Duplicate", NEWS_OUT_GO_ON, 1, 0, false, 634},
      {"441 436 try again later", NEWS_OUT_REFUSED, 0, 0, false, 0},
      {"441 no such group", NEWS_OUT_REFUSED, 0, 0, false, 0},
      {"440 posting not allowed", NEWS_OUT_GIVE_UP, 0, 0, true, 0},
      {"", NEWS_OUT_GIVE_UP, 0, 0, true, 0},
  };
  for (const Case& c : cases) {
    cap_clear();
    PostServer srv("200 ok\r\n", {c.reply});
    NntpOut n(srv.port);
    NewsOut& o = n.o;
    EXPECT_EQ(send_article(&o, "Subject: x\n\n.dot\nbody\n"), c.end) << c.reply;
    EXPECT_EQ(o.delivered, c.delivered) << c.reply;
    EXPECT_EQ(o.counted, c.counted) << c.reply;
    EXPECT_EQ(o.gave_up, c.gave_up) << c.reply;
    if (c.text != 0) {
      EXPECT_TRUE(cap_has_msg(c.text)) << c.reply;
    }
    // A session given up sends nothing more.
    if (c.gave_up) {
      // The server still holds one article afterwards, which shows that the second was stopped
      // before any of it was sent.
      EXPECT_EQ(send_article(&o, "Subject: y\n\nmore\n"), NEWS_OUT_GIVE_UP);
    }
    news_nntp_quit(&n.conn);
    EXPECT_EQ(srv.posted.size(), 1u) << c.reply;
  }
}

// An article that turns out longer than it was queued is never ended
// with its "." line: the connection goes, and the session with it.
TEST(NewsExportNntp, ArticleLongerThanQueuedIsNeverPosted) {
  PostServer srv("200 ok\r\n", {"240 posted"});
  NntpOut n(srv.port);
  NewsOut& o = n.o;
  // 5 bytes are announced and 11 are written, so the first write is already too long.
  TransferFile tf = article_of(5);
  ASSERT_EQ(news_out_begin(nullptr, &tf, &o), NEWS_OUT_GO_ON);
  EXPECT_EQ(news_out_write(reinterpret_cast<const uint8_t*>("Subject: x\n"), 11, &o), NEWS_OUT_REFUSED);
  news_out_finish(1, &tf, &o);
  EXPECT_TRUE(o.gave_up);
  EXPECT_EQ(o.delivered, 0u);
  srv.stop = true;
  // The client does not wait for a reply here, so only the end of the thread makes posted complete
  // and fit to read.
  if (srv.th.joinable()) srv.th.join();
  ASSERT_EQ(srv.posted.size(), 1u);
  // No text stands before the mark: the write was refused before any of its bytes went out.
  EXPECT_EQ(srv.posted[0], "<cut>");
}

TEST(NewsExportNntp, ServerWithoutPostingIsGivenUpBeforeAnythingIsSent) {
  cap_clear();
  // The list of replies is empty, so this server answers any command with 205 and never takes an
  // article.
  PostServer srv("201 no posting\r\n", {});
  NntpOut n(srv.port);
  NewsOut& o = n.o;
  EXPECT_EQ(send_article(&o, "Subject: x\n\nbody\n"), NEWS_OUT_GIVE_UP);
  EXPECT_TRUE(cap_has_msg(595));
  news_nntp_quit(&n.conn);
  EXPECT_TRUE(srv.posted.empty());
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator gives names in no fixed order, so they are sorted to make the comparisons
  // stable.
  std::sort(out.begin(), out.end());
  return out;
}

struct NewsExportFiles : ::testing::Test {
  ScratchDir dir{"kovnewsout"};
  NewsServerRecord rec{};
  NewsOut o;
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    o.server = &rec;
  }
  // The kind has to be the same in the record and in the sink. Kind 3 takes its directory from
  // bag_dir, the others used here from host, and the path ends with a slash.
  void kind(uint8_t k) {
    rec.kind = k;
    o.kind = k;
    if (k == 3)
      set_field(rec.bag_dir, sizeof rec.bag_dir, dir.path + "/");
    else
      set_field(rec.host, sizeof rec.host, dir.path + "/");
  }
};

// Good articles and failed ones go into the same batch by turns. Each failure must cut the file
// back to the end of the last whole article, or its rnews line would announce bytes that are not
// there and spoil the rest.
TEST_F(NewsExportFiles, FailedArticlesAreCutFromTheBatchAndNothingShowsBeforeItIsInPlace) {
  kind(3);
  EXPECT_EQ(send_article(&o, "Path: a\n\none\n"), NEWS_OUT_GO_ON);
  // Started, then failed in transfer: cut back.
  TransferFile tf = article_of(20);
  ASSERT_EQ(news_out_begin(nullptr, &tf, &o), NEWS_OUT_GO_ON);
  // 8 of the 20 announced bytes are in the batch when the transfer fails.
  ASSERT_EQ(news_out_write(reinterpret_cast<const uint8_t*>("Path: b\n"), 8, &o), NEWS_OUT_GO_ON);
  news_out_finish(1, &tf, &o);
  // More bytes than its batch line announced: refused, cut back.
  EXPECT_EQ(send_article(&o, std::string("Path: c\n\nlonger than said\n")), NEWS_OUT_GO_ON);
  // 4 bytes are announced and 8 are written, so the write itself refuses.
  TransferFile shorter = article_of(4);
  ASSERT_EQ(news_out_begin(nullptr, &shorter, &o), NEWS_OUT_GO_ON);
  EXPECT_EQ(news_out_write(reinterpret_cast<const uint8_t*>("Path: d\n"), 8, &o), NEWS_OUT_REFUSED);
  news_out_finish(1, &shorter, &o);
  // Fewer bytes than announced: refused at its end, cut back.
  TransferFile longer = article_of(100);
  ASSERT_EQ(news_out_begin(nullptr, &longer, &o), NEWS_OUT_GO_ON);
  ASSERT_EQ(news_out_write(reinterpret_cast<const uint8_t*>("Path: e\n"), 8, &o), NEWS_OUT_GO_ON);
  // Only 8 of 100 bytes came, which shows no earlier than here. The end cuts the batch back by
  // itself, so no news_out_finish follows.
  EXPECT_EQ(news_out_end(nullptr, &longer, &o), NEWS_OUT_REFUSED);

  std::vector<std::string> before = names_in(dir.path);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_NE(before[0].find(".kvt"), std::string::npos) << "only the temporary file: " << before[0];
  EXPECT_EQ(o.delivered, 0u) << "nothing is delivered before the batch is in place";

  // Puts the temporary file in place under its .bag name, and only then counts its two articles as
  // delivered. Their lines say 13 and 26, the exact byte counts of a and c.
  ASSERT_TRUE(news_out_commit(&o));
  EXPECT_EQ(o.delivered, 2u);
  std::vector<std::string> after = names_in(dir.path);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0].find(".bag"), std::string::npos) << after[0];
  EXPECT_EQ(kovtest::read_file(dir.file(after[0])),
            "#! rnews 13\nPath: a\n\none\n#! rnews 26\nPath: c\n\nlonger than said\n");
}

TEST_F(NewsExportFiles, SoupRepliesNameEachMessageFileOnlyOnceItIsWhole) {
  kind(1);
  // Without a replies file the reader would find nothing: nothing is made.
  EXPECT_EQ(send_article(&o, "Path: a\n\none\n"), NEWS_OUT_GIVE_UP);
  EXPECT_TRUE(names_in(dir.path).empty());

  kovtest::write_file(dir.file("replies"), "");
  kovtest::write_file(dir.file("0.msg"), "someone else's");
  // The first sink has given up, so a new one is needed to try again.
  NewsOut again;
  again.server = &rec;
  again.kind = 1;
  EXPECT_EQ(send_article(&again, "Path: a\n\none\n"), NEWS_OUT_GO_ON);
  ASSERT_TRUE(news_out_commit(&again));
  // The message file 0.msg already exists, so the next free number is taken and the replies line
  // names 1.
  EXPECT_EQ(kovtest::read_file(dir.file("replies")), "1\tnews\tBn\n");
  // 17 bytes: a length of 13 in four bytes with the highest first, then the 13 bytes of the
  // article. The size is given because the string would otherwise end at its first zero byte.
  EXPECT_EQ(kovtest::read_file(dir.file("1.msg")), std::string("\0\0\0\x0dPath: a\n\none\n", 17));
  EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"0.msg", "1.msg", "replies"}));
}

TEST(NewsExportPieces, BatchLinesAndSoupLengths) {
  EXPECT_EQ(news_rnews_line(0), "#! rnews 0\n");
  // This is one more than 32 bits can hold, so a size cut to 32 bits would print 0.
  EXPECT_EQ(news_rnews_line(4294967296ull), "#! rnews 4294967296\n");
  uint8_t b[4];
  news_soup_length(0x01020304u, b);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 4), std::string("\x01\x02\x03\x04", 4));
}

}  // namespace
