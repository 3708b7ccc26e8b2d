// The pieces of the mail spool, mailbox store, POP3 server and finger
// responder that read what others wrote: spool status and envelope files,
// mailbox index entries, the spool's transmission form, POP3 command lines
// and numbers, APOP digests and finger queries.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/fingerd.h"
#include "services/mbox_store.h"
#include "services/mdeliver.h"
#include "services/mspool.h"
#include "services/pop3d.h"
#include "tests/support/scratch.h"

namespace {

// The next attempt comes first in four bytes and the attempt count follows in two, both with the
// low byte first: 0x01020304 becomes 04 03 02 01. Reading has three results, 0 for no file, 1 for
// a status and -1 for a file that is too short, so a damaged status can be told from a message not
// tried yet.
TEST(SpoolFiles, StatusIsSixLittleEndianBytesAndAShortFileIsNoStatus) {
  SpoolStatus st{0x01020304, 0x0506};
  uint8_t raw[MSPOOL_STATUS_SIZE];
  mspool_status_encode(st, raw);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), sizeof raw), std::string("\x04\x03\x02\x01\x06\x05", 6));
  SpoolStatus back;
  mspool_status_decode(raw, &back);
  EXPECT_EQ(back.next, st.next);
  EXPECT_EQ(back.attempts, st.attempts);

  ScratchDir dir;
  std::string p = dir.file("1.sts");
  EXPECT_EQ(mspool_read_status(p, &back), 0);
  ASSERT_TRUE(mspool_write_status(p, {1700000000, 3}));
  EXPECT_EQ(kovtest::read_file(p).size(), MSPOOL_STATUS_SIZE);
  ASSERT_EQ(mspool_read_status(p, &back), 1);
  EXPECT_EQ(back.next, 1700000000);
  EXPECT_EQ(back.attempts, 3);
  // Three of the six bytes, as an interrupted write could leave them.
  kovtest::write_file(p, std::string("\x01\x02\x03", 3));
  EXPECT_EQ(mspool_read_status(p, &back), -1);
}

// The first line is the sender even when it is empty, which marks a bounce; empty lines after it
// are skipped. A line above MSPOOL_LINE_MAX is dropped whole, so neither its start nor its tail
// becomes a recipient, and reading goes on with the next line.
TEST(SpoolFiles, EnvelopeTakesSenderAndRecipientsAndBoundsHostileLines) {
  struct Case {
    const char* name;
    std::string text;
    std::string sender;
    std::vector<std::string> rcpts;
  };
  const Case cases[] = {
      {"plain", "a@x.test\nb@y.test\nc@z.test\n", "a@x.test", {"b@y.test", "c@z.test"}},
      {"bounce: empty sender", "\nb@y.test\n", "", {"b@y.test"}},
      {"no final line end", "a@x.test\nb@y.test", "a@x.test", {"b@y.test"}},
      {"empty lines skipped", "a@x.test\n\n\nb@y.test\n\n", "a@x.test", {"b@y.test"}},
      {"an over-long line is not a recipient", "a@x.test\n" + std::string(MSPOOL_LINE_MAX + 10, 'q') + "\nb@y.test\n",
       "a@x.test", {"b@y.test"}},
      {"nothing", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpoolEnvelope env;
    mspool_parse_envelope(c.text, &env);
    EXPECT_EQ(env.sender, c.sender);
    EXPECT_EQ(env.rcpts, c.rcpts);
  }
  SpoolEnvelope env;
  std::string many = "a@x.test\n";
  for (size_t i = 0; i < MSPOOL_MAX_RCPTS + 50; ++i) many += "r@y.test\n";
  mspool_parse_envelope(many, &env);
  // Recipients beyond the limit are left out, while those up to it are kept.
  EXPECT_EQ(env.rcpts.size(), MSPOOL_MAX_RCPTS);
  // What the writer writes, the reader reads back.
  SpoolEnvelope round;
  mspool_parse_envelope(mspool_envelope_text("s@x.test", {"u@y.test", "v@z.test"}), &round);
  EXPECT_EQ(round.sender, "s@x.test");
  EXPECT_EQ(round.rcpts, (std::vector<std::string>{"u@y.test", "v@z.test"}));
}

// Message text arrives in pieces of any size, so a line end or a leading dot can fall on a border.
// In "a\r" and "\n.b\n" the CR is held back, the LF of the next piece completes it to one CR LF,
// and the dot is then at a line start and is doubled.
TEST(SpoolFiles, TransmissionFormEndsLinesWithCrLfAndDoublesLeadingDotsAcrossPieces) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string out;
  };
  const Case cases[] = {
      {"LF ends", {"a\nb\n"}, "a\r\nb\r\n"},
      {"CR LF kept", {"a\r\nb\r\n"}, "a\r\nb\r\n"},
      {"leading dot doubled", {".x\n..y\nz.\n"}, "..x\r\n...y\r\nz.\r\n"},
      {"CR LF split between pieces", {"a\r", "\n.b\n"}, "a\r\n..b\r\n"},
      {"dot after a split line end", {"a\n", ".", "b\n"}, "a\r\n..b\r\n"},
      {"a lone CR ends a line", {"a\rb\n"}, "a\r\nb\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both flags belong to the caller and carry over from piece to piece, so they are set once per
    // message. The text begins at a line start, which is why ".x" as the first line becomes "..x".
    bool at_start = true, held_cr = false;
    std::string out;
    for (const std::string& p : c.pieces) mspool_to_transmission(p.data(), p.size(), &at_start, &held_cr, &out);
    // A CR still held after the last piece has no following byte to decide it, so an empty piece
    // is passed to finish it.
    if (held_cr) mspool_to_transmission("", 0, &at_start, &held_cr, &out);
    EXPECT_EQ(out, c.out);
  }
}

// An entry is 17 bytes: flags at 0, then size at 1, ref at 5, time at 9 and id at 13, each four
// bytes with the low byte first. The explicit length of the expected string is needed because the
// id contains zero bytes.
TEST(MailBox, EntryFieldsAtTheirOffsets) {
  MailBoxEntry e{};
  e.flags = MBE_NEW | uint8_t(MSK_MBOX << MBE_KIND_SHIFT);
  e.size = 0x11223344;
  e.ref = 0x55667788;
  e.time = 0x0a0b0c0d;
  e.id = 0x7f000001;
  uint8_t raw[MBOX_ENTRY_SIZE];
  mbox_entry_encode(e, raw);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), sizeof raw),
            std::string("\x16\x44\x33\x22\x11\x88\x77\x66\x55\x0d\x0c\x0b\x0a\x01\x00\x00\x7f", 17));
  MailBoxEntry d{};
  mbox_entry_decode(raw, &d);
  EXPECT_EQ(d.flags, e.flags);
  EXPECT_EQ(d.size, e.size);
  EXPECT_EQ(d.ref, e.ref);
  EXPECT_EQ(d.time, e.time);
  EXPECT_EQ(d.id, e.id);
}

// In an mbox a line starting with "From " begins a new message, so such body lines need a quote
// mark. Lines that already have marks before "From " count too, as otherwise they could not be
// told from quoted ones on the way back. The blank after the word and the capital F both matter.
TEST(MailBox, FromLinesOfTheBodyAreQuotedInAnMbox) {
  struct Case {
    const char* text;
    bool quoted;
  };
  const Case cases[] = {
      {"From here", true}, {">From here", true}, {">>>From x", true}, {"From", false},
      {"from here", false}, {" From here", false}, {">", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(mstore_from_quoted(c.text, std::string(c.text).size()), c.quoted) << c.text;
  std::string l = mstore_from_line("a@x.test", 0);
  EXPECT_EQ(l.rfind("From a@x.test  ", 0), 0u);
  EXPECT_EQ(l.size(), std::string("From a@x.test  ").size() + 25) << "24 characters of time and the line end";
  EXPECT_EQ(l.back(), '\n');
}

// The attempt count picks the entry of the table in minutes: one attempt gives 30, so 1000 + 1800
// = 2800. A count past the end stays at the last entry, a negative one takes the first, and an
// empty table means 15 minutes.
TEST(SpoolDelivery, RetryTableAndReceivedCount) {
  const std::vector<uint16_t> table = {7, 30, 120};
  struct Case {
    int attempts;
    int32_t minutes;
  };
  for (const Case& c : {Case{0, 7}, Case{1, 30}, Case{2, 120}, Case{9, 120}, Case{-1, 7}})
    EXPECT_EQ(mta_next_attempt(1000, table, c.attempts), 1000 + c.minutes * 60) << c.attempts;
  EXPECT_EQ(mta_next_attempt(1000, {}, 3), 1000 + 15 * 60);

  ScratchDir dir;
  std::string p = dir.file("1.msg");
  kovtest::write_file(p, "Received: a\r\nreceived: b\r\nX-Received: c\r\nSubject: s\r\n\r\nReceived: body\r\n");
  // Header names match in any case but as a whole, so X-Received does not count, and neither does
  // the line in the body. The number of hops is what shows a mail loop.
  EXPECT_EQ(mta_count_received(p), 2);
  // A header cut short, and no message at all.
  kovtest::write_file(p, "Received: a\r\nReceived: b");
  EXPECT_EQ(mta_count_received(p), 2);
  EXPECT_EQ(mta_count_received(dir.file("none.msg")), 0);
}

// A command must be a whole word, so "USERS x" is not USER, and several blanks before the argument
// are skipped.
TEST(Pop3Pieces, CommandsNumbersAndTheLoggedPassword) {
  struct Case {
    const char* line;
    Pop3dCommand cmd;
    const char* arg;  // null: none
  };
  const Case cases[] = {
      {"USER fido", PC_USER, "fido"},   {"user   fido", PC_USER, "fido"}, {"QUIT", PC_QUIT, nullptr},
      {"top 3 10", PC_TOP, "3 10"},     {"USERS x", PC_UNKNOWN, nullptr}, {"", PC_UNKNOWN, nullptr},
      {"uidl", PC_UIDL, nullptr},       {"RETR 1", PC_RETR, "1"},
  };
  for (const Case& c : cases) {
    // The search takes a writable buffer and the argument points into it, so the line is copied
    // and has to live as long as arg is used.
    std::string line = c.line;
    char* arg = nullptr;
    Pop3dCommand got = pop3d_find_command(line.data(), &arg);
    EXPECT_EQ(got, c.cmd) << c.line;
    if (got == PC_UNKNOWN) continue;
    if (c.arg == nullptr) {
      // A command without an argument may give null or an empty string; both are accepted.
      EXPECT_TRUE(arg == nullptr || *arg == '\0') << c.line;
    } else {
      EXPECT_STREQ(arg, c.arg) << c.line;
    }
  }
  struct Num {
    const char* text;
    long n;
  };
  // Message numbers start at 1, which frees 0 to mean invalid. Signs, trailing letters and values
  // above 2147483647 all give 0, including numbers with too many digits for a long.
  for (const Num& c : {Num{"1", 1}, Num{"2147483647", 2147483647}, Num{"2147483648", 0}, Num{"0", 0},
                       Num{"-1", 0}, Num{"1x", 0}, Num{"", 0}, Num{"99999999999999999999", 0}})
    EXPECT_EQ(pop3d_number(c.text), c.n) << c.text;
  EXPECT_EQ(pop3d_log_line("PASS secret"), "PASS xxxxxx");
}

// The digest is the MD5 of the stamp followed by the password, in hex digits of either case. The
// password's own case counts, and a digest one digit short or empty must fail, so a matching
// beginning is not enough.
TEST(Pop3Pieces, ApopDigestOfStampAndPassword) {
  const std::string stamp = "<1896.697170952@dbc.mtview.ca.us>";
  EXPECT_TRUE(pop3d_apop_ok(stamp, "tanstaaf", "c4c9334bac560ecc979e58001b3e22fb"));
  EXPECT_TRUE(pop3d_apop_ok(stamp, "tanstaaf", "C4C9334BAC560ECC979E58001B3E22FB"));
  EXPECT_FALSE(pop3d_apop_ok(stamp, "tanstaaF", "c4c9334bac560ecc979e58001b3e22fb"));
  EXPECT_FALSE(pop3d_apop_ok(stamp, "tanstaaf", "c4c9334bac560ecc979e58001b3e22f"));
  EXPECT_FALSE(pop3d_apop_ok(stamp, "tanstaaf", ""));
  // Two sessions of one start never share a stamp.
  EXPECT_NE(pop3d_apop_stamp(1, 100, "h"), pop3d_apop_stamp(2, 100, "h"));
}

// The /W prefix is taken in either case and removed with the blanks behind it. One host part is
// cut off, so "alice@host" asks for the local alice, but a second @ makes it a request to forward.
// With no name left the query asks for the list.
TEST(FingerPieces, QueriesWithAndWithoutTheLongForm) {
  struct Case {
    const char* line;
    FingerQuery q;
    const char* user;
  };
  const Case cases[] = {
      {"alice", FQ_USER, "alice"},       {"/W alice", FQ_USER, "alice"}, {"/w   alice", FQ_USER, "alice"},
      {"alice@host", FQ_USER, "alice"},  {"", FQ_LIST, ""},              {"/W", FQ_LIST, ""},
      {"a@b@c", FQ_FORWARD, ""},
  };
  for (const Case& c : cases) {
    std::string user;
    EXPECT_EQ(finger_parse_query(c.line, &user), c.q) << c.line;
    // The name is compared for user queries alone, since it has no meaning for the other kinds.
    if (c.q == FQ_USER) {
      EXPECT_EQ(user, c.user) << c.line;
    }
  }
}

}  // namespace
