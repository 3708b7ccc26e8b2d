// The SMTP server's pieces: the end of the message data, commands, the
// Received header and the mail log's lines.
#include "services/smtpd.h"

#include <arpa/inet.h>

#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace {

// Exercises the SMTP helpers directly on strings, with no socket, and compares results with
// literal expectations. For message data, feed cuts the input into pieces and passes them to
// smtpd_data_feed with append as the sink, so the kept bytes collect in FeedResult. Each table row
// runs at several piece sizes and must give the same result. The command, header and log tests
// need no such state between calls.
void append(void* ctx, const char* data, size_t n) { static_cast<std::string*>(ctx)->append(data, n); }

struct FeedResult {
  std::string kept;
  // Offset just past the last byte consumed, counted from the start of the whole input.
  size_t used = 0;
  bool done = false, bare = false;
};

// Feeds the input in pieces of `step` bytes, as the network may cut it.
FeedResult feed(const std::string& in, size_t step) {
  FeedResult r;
  SmtpdData d;
  // The same SmtpdData serves every piece, so an end mark cut between two pieces is still found.
  for (size_t at = 0; at < in.size() && !d.done; at += step) {
    size_t n = std::min(step, in.size() - at);
    size_t took = smtpd_data_feed(&d, in.data() + at, n, append, &r.kept);
    r.used = at + took;
    // A short take means the message ended inside this piece; the rest is the next command. Fed
    // whole, the "plain" row takes 9 of 15 bytes and leaves QUIT.
    if (took < n) break;
  }
  r.done = d.done;
  r.bare = d.bare;
  // The size counts kept bytes only, without the closing dot line.
  EXPECT_EQ(d.size, r.kept.size());
  return r;
}

struct DataCase {
  const char* what;
  std::string in;
  bool done, bare;
  std::string kept;
  size_t used;
};

TEST(SmtpdData, EndsOnlyAtCrLfDotCrLfAndKeepsTheRestAsSent) {
  std::string longline(3000, 'x');
  // A dot next to a bare CR or LF sets bare, but the message runs on to the real end and those
  // bytes are kept. Leading dots are not unstuffed.
  const DataCase cases[] = {
      {"empty message", ".\r\n", true, false, "", 3},
      {"plain", "a\r\nb\r\n.\r\nQUIT\r\n", true, false, "a\r\nb\r\n", 9},
      {"dots kept", "..\r\n.x\r\n.\r\n", true, false, "..\r\n.x\r\n", 11},
      {"long line", longline + "\r\n.\r\n", true, false, longline + "\r\n", longline.size() + 5},
      {"bare LF dot bare LF", "a\n.\nb\r\n.\r\n", true, true, "a\n.\nb\r\n", 10},
      {"bare CR dot LF", "a\r.\nb\r\n.\r\n", true, true, "a\r.\nb\r\n", 10},
      {"LF dot CRLF", "a\n.\r\nb\r\n.\r\n", true, true, "a\n.\r\nb\r\n", 11},
      {"CRLF dot LF", "a\r\n.\nb\r\n.\r\n", true, true, "a\r\n.\nb\r\n", 11},
      {"CRLF dot CR", "a\r\n.\rb\r\n.\r\n", true, true, "a\r\n.\rb\r\n", 11},
      {"no end yet", "a\r\n.", false, false, "a\r\n", 5},
  };
  for (const DataCase& c : cases) {
    // Step 1 splits every CRLF; 4096 passes each row whole, even the long line's 3005 bytes.
    for (size_t step : {size_t(1), size_t(2), size_t(7), size_t(4096)}) {
      SCOPED_TRACE(std::string(c.what) + " in steps of " + std::to_string(step));
      FeedResult r = feed(c.in, step);
      EXPECT_EQ(r.done, c.done);
      EXPECT_EQ(r.bare, c.bare);
      EXPECT_EQ(r.kept, c.kept);
      if (c.done) {
        EXPECT_EQ(r.used, c.used);
      }
    }
  }
}

struct CommandCase {
  const char* line;
  SmtpdCommand cmd;
  const char* arg;
};

TEST(SmtpdCommands, AreRecognisedInAnyCaseWithTheirArguments) {
  const CommandCase cases[] = {
      {"HELO client.test", SC_HELO, "client.test"},
      {"ehlo   client.test  ", SC_EHLO, "client.test"},
      {"MAIL FROM:<a@b>", SC_MAIL, "<a@b>"},
      {"mail from: <a@b> SIZE=10", SC_MAIL, "<a@b> SIZE=10"},
      {"RCPT TO:<x@y>", SC_RCPT, "<x@y>"},
      {"DATA", SC_DATA, nullptr},
      {"quit", SC_QUIT, nullptr},
      {"AUTH LOGIN", SC_AUTH, "LOGIN"},
      {"HELOX", SC_UNKNOWN, nullptr},
      {"MAIL TO:<a@b>", SC_UNKNOWN, nullptr},
      {"", SC_UNKNOWN, nullptr},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.line);
    std::string line = c.line;
    // Starts non-null, so the nullptr check proves that the call itself clears it.
    char* arg = reinterpret_cast<char*>(1);
    EXPECT_EQ(smtpd_find_command(line.data(), &arg), c.cmd);
    if (c.arg == nullptr) {
      EXPECT_EQ(arg, nullptr);
    } else {
      EXPECT_STREQ(arg, c.arg);
    }
  }
  EXPECT_EQ(smtpd_size_param(" SIZE=12345 BODY=8BITMIME"), 12345u);
  EXPECT_EQ(smtpd_size_param(" BODY=8BITMIME size=7"), 7u);
  EXPECT_EQ(smtpd_size_param(""), 0u);
  // An overflowing number saturates instead of wrapping round to a small size.
  EXPECT_EQ(smtpd_size_param(" SIZE=99999999999999999999999"), UINT64_MAX);
  EXPECT_TRUE(smtpd_digest_equal("ABCdef", "abcDEF"));
  EXPECT_FALSE(smtpd_digest_equal("abc", "abcd"));
}

TEST(SmtpdReceived, NamesTheOneRecipientOnlyAndCleansClientText) {
  // Pins the zone so the expected time and +0000 do not depend on the host.
  setenv("TZ", "UTC", 1);
  tzset();
  time_t when = 1893456000;  // 2030-01-01 00:00:00 UTC
  uint32_t ip = htonl(0x7F000001);
  EXPECT_EQ(smtpd_received_header("client.test", ip, true, "client.test", "kov.test", "fido@kov.test", when),
            "Received: from client.test ([127.0.0.1] \"EHLO client.test\")\r\n  by kov.test (Kovaline 2.24 Linux)\r\n"
            "  for fido@kov.test; Tue, 01 Jan 2030 00:00:00 +0000\r\n");
  // The CR becomes '?', so client text cannot start a header line of its own; a null recipient
  // drops the "for" part.
  EXPECT_EQ(smtpd_received_header("h\rX-Evil: 1", ip, false, "h\rX-Evil: 1", "kov.test", nullptr, when),
            "Received: from h?X-Evil: 1 ([127.0.0.1] \"HELO h?X-Evil: 1\")\r\n  by kov.test (Kovaline 2.24 Linux)\r\n"
            "  ; Tue, 01 Jan 2030 00:00:00 +0000\r\n");
}

TEST(SmtpdLog, LinesCarryTheMarkOfTheLowestLevelBit) {
  std::tm t{};
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 7;
  // Level 0 adds no mark, time or number, only the final newline.
  EXPECT_EQ(smtpd_log_lines(0, "\nraw", t, 42, false), "\nraw\n");
  EXPECT_EQ(smtpd_log_lines(0x100, "Session", t, 42, false), "* 09:05:07 (42) Session\n");
  EXPECT_EQ(smtpd_log_lines(0x8000, "250 OK", t, 42, true), "] 09:05:07 (42) 250 OK\r\n");
  // Each non-empty line gets its own prefix, the blank one vanishes and the escape byte becomes a
  // dot. Of the two bits, 0x200 picks the mark.
  EXPECT_EQ(smtpd_log_lines(0x1000 | 0x200, "a\r\n\r\nb\x1b", t, 1, false), "# 09:05:07 (1) a\n# 09:05:07 (1) b.\n");
  EXPECT_EQ(smtpd_log_lines(0x01, "x", t, 1, false), "= 09:05:07 (1) x\n");
}

}  // namespace
