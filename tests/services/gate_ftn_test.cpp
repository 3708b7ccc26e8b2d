/*
 * Checks the way from stored FTN messages to Internet mail and news in two layers. The first runs
 * tables of inputs against the text helpers and the body writer, without any configuration. The
 * second converts complete messages inside a GateEnv, which points the global configuration at a
 * scratch directory; a test then reads back the mail file and the queue records. NewsAreas sits on
 * top of a GateEnv and swaps its single entry for two news areas. Configuration and queue are
 * globals, so a test has one environment alive at a time and tears the queue down before the saved
 * configuration returns.
 */
#include "services/gate_ftn.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/fio.h"
#include "core/lang.h"
#include "core/log.h"
#include "fido/msg.h"
#include "fido/q_add.h"
#include "fido/q_store.h"
#include "services/gate_cfg.h"
#include "tests/support/node_table.h"
#include "tests/support/scratch.h"

namespace {

// ---------------------------------------------------------------- pieces

TEST(GateFtnPieces, TransferEncodingByChoiceAndText) {
  // Choice 0 follows the text, 1 and 3 change to quoted-printable once the text has 8-bit
  // characters, and 2 takes quoted-printable even for plain ASCII. 0xFC has both low bits clear,
  // so it has to act like 0 and give "8bit".
  struct Case {
    uint8_t flags;
    bool eight_bit;
    const char* want;
  } cases[] = {
      {0, false, "7bit"}, {0, true, "8bit"},
      {1, false, "7bit"}, {1, true, "quoted-printable"},
      {3, false, "7bit"}, {3, true, "quoted-printable"},
      {2, false, "quoted-printable"}, {2, true, "quoted-printable"},
      // Only bits 0-1 choose.
      {0xFC, true, "8bit"},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(gate_ftn_encoding(c.flags, c.eight_bit), c.want) << int(c.flags) << " " << c.eight_bit;
}

TEST(GateFtnPieces, FtnDatesBecomeInternetDates) {
  // The input has a two-digit year and no weekday, so both are worked out: 80 becomes 1980, while
  // 79 becomes 2079. One-digit fields and a lower-case month are accepted and come out padded, as
  // "5 mar 79  1:2:3" shows. A missing time counts as no date.
  struct Case {
    const char* ftn;
    const char* offset;
    const char* want;
  } cases[] = {
      {"27 Dec 26  10:11:12", "+0100", "Sun, 27 Dec 2026 10:11:12 +0100"},
      {"01 Jan 80  00:00:00", "-0330", "Tue, 01 Jan 1980 00:00:00 -0330"},
      {"29 Feb 24  23:59:59", "+0000", "Thu, 29 Feb 2024 23:59:59 +0000"},
      {"5 mar 79  1:2:3", "+0530", "Sun, 05 Mar 2079 01:02:03 +0530"},
      // What is no date gives none (the caller takes the current time).
      {"", "+0100", ""},
      {"32 Dec 26  10:11:12", "+0100", ""},
      {"27 Foo 26  10:11:12", "+0100", ""},
      {"27 Dec 26  25:11:12", "+0100", ""},
      {"27 Dec 26", "+0100", ""},
      {"garbage\r\nBcc: x@y", "+0100", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(gate_ftn_date(c.ftn, c.offset), c.want) << c.ftn;
  // Without an offset the local one of that moment is given: "+hhmm".
  std::string d = gate_ftn_date("27 Dec 26  10:11:12", "");
  // The fixed form has 31 characters: "Sun, 27 Dec 2026 10:11:12 " takes 26 and the offset 5,
  // which puts the sign at index 26. The sign itself depends on the machine's time zone, so either
  // one is accepted.
  ASSERT_EQ(d.size(), 31u) << d;
  EXPECT_TRUE(d[26] == '+' || d[26] == '-') << d;
}

TEST(GateFtnPieces, TzutcValues) {
  // Exactly four digits are wanted, with an optional sign; a missing sign becomes "+", and a
  // trailing blank is tolerated. "0160" fails because 60 is no minute value. A value with more
  // text behind the digits is refused whole, not cut down to its valid start.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"0100", "+0100"}, {"+0530", "+0530"}, {"-0300", "-0300"}, {"0000 ", "+0000"},
      {"100", ""},       {"01000", ""},      {"+01x0", ""},      {"0160", ""},
      {"0100\nBcc: x@y", ""}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(gate_ftn_tzutc(c.in), c.want) << c.in;
}

TEST(GateFtnPieces, HeaderTextLosesLineEndsAndControls) {
  // The input is a std::string because one case contains a NUL, which needs the explicit length of
  // 5. Each control character is replaced by one blank, so CR LF gives two and the length stays
  // the same. Bytes from 0x80 up are left alone.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"two\r\nBcc: evil@example.org", "two  Bcc: evil@example.org"},
      {"lf\nTo: x", "lf To: x"},
      {std::string("nul\0x", 5), "nul x"},
      {"tab\there", "tab here"},
      {"\x7f\x1b", "  "},
      {"8bit \xe4\xf6", "8bit \xe4\xf6"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    gate_ftn_header_clean(&s);
    EXPECT_EQ(s, c.want);
  }
}

TEST(GateFtnPieces, LocalPartsOfFromNames) {
  // A dot may stay only between other characters: at the start, at the end or behind another dot
  // it is replaced. In ".Bob..Smith" the first dot and the second of the pair change, giving
  // "_Bob._Smith". Specials, 8-bit characters and "~" are replaced too, and an empty name still
  // yields one character, since a local part can't be empty.
  struct Case {
    const char* name;
    char blank;
    const char* want;
  } cases[] = {
      {"Joe Bloggs", '_', "Joe_Bloggs"},
      {"Joe Bloggs", '.', "Joe_Bloggs"},  // a dot would make no dot-atom
      {"J. R. Bob", '_', "J._R._Bob"},
      {"Bob.", '_', "Bob_"},
      {".Bob..Smith", '_', "_Bob._Smith"},
      {"a<b>c\"d(e)f,g;h:i@j\\k[l]m{n}", '-', "a-b-c-d-e-f-g-h-i-j-k-l-m-n-"},
      {"M\xfcller ~", '_', "M_ller__"},
      {"", '_', "_"},
  };
  for (const Case& c : cases) EXPECT_EQ(gate_ftn_local_part(c.name, c.blank), c.want) << c.name;
  // Inside a quoted string both the quote and the backslash need a backslash before them;
  // otherwise a quote in the name would end the display name early.
  EXPECT_EQ(gate_ftn_quoted("Joe \"J\" B\\x"), "Joe \\\"J\\\" B\\\\x");
}

TEST(GateFtnPieces, HeaderLinesOfTheTextTop) {
  // The returned name keeps its colon, and blanks before the value are skipped. A name has to
  // start in the first column and be free of blanks, control characters and 8-bit characters, so
  // ordinary prose such as "Dear Bob: hello" is not taken for a header.
  struct Case {
    const char* line;
    bool is;
    const char* name;
    const char* value;
  } cases[] = {
      {"To: bob@example.org", true, "To:", "bob@example.org"},
      {"Gw-BCC:   x@y.org", true, "Gw-BCC:", "x@y.org"},
      {"X-Empty:", true, "X-Empty:", ""},
      {"Dear Bob: hello", false, "", ""},
      {" To: indented", false, "", ""},
      {"To : spaced", false, "", ""},
      {":nothing", false, "", ""},
      {"No colon at all", false, "", ""},
      {"Bad\x01Name: v", false, "", ""},
      {"\xe4: v", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string name, value;
    EXPECT_EQ(gate_ftn_header_line(c.line, &name, &value), c.is) << c.line;
    // What the two strings hold after a refusal is left open, so they are compared only for lines
    // that were accepted.
    if (c.is) {
      EXPECT_EQ(name, c.name);
      EXPECT_EQ(value, c.value);
    }
  }
}

// Feeds the lines without their line ends and returns the finished body. finish() tells the writer
// that nothing more follows, which is what settles a last origin line: with no SEEN-BY to come it
// may turn out to be text.
std::string body_of(const std::vector<std::string>& lines, unsigned width, bool qp) {
  GateBodyWriter w(width, qp);
  for (const std::string& l : lines) w.line(l);
  w.finish();
  return w.out();
}

TEST(GateFtnPieces, BodyEndsAtTearAndOriginAndDropsKludges) {
  // An origin line closes the text if a tear line stands directly before it or a SEEN-BY line
  // behind it; what follows is dropped as well, like "more" here. Of two tear lines only the one
  // next to the origin goes, so the other remains as "---". An empty line stays an empty line.
  struct Case {
    std::vector<std::string> lines;
    std::string want;
  } cases[] = {
      {{"Hello", "\x01PID: x", "World"}, "Hello\nWorld\n"},
      {{"Text", "--- Editor 1.0", " * Origin: Somewhere (2:5020/1)", "SEEN-BY: 5020/1"}, "Text\n"},
      {{"Text", " * Origin: Somewhere (2:5020/1)", "SEEN-BY: 5020/1", "more"}, "Text\n"},
      {{"Text", " # Origin: Hash (2:5020/1)", "SEEN-BY: 5020/1"}, "Text\n"},
      // A tear line without an origin after it is text, and so is an
      // origin line without SEEN-BY.
      {{"Text", "---", "still text"}, "Text\n---\nstill text\n"},
      {{"Text", " * Origin: x"}, "Text\n * Origin: x\n"},
      {{"---", "---", " * Origin: x"}, "---\n"},
      {{""}, "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(body_of(c.lines, 60, false), c.want) << c.lines[0];
}

TEST(GateFtnPieces, BodyLinesAreWrapped) {
  // At the last blank inside the width; a word longer than the width is cut.
  EXPECT_EQ(body_of({"aaaa bbbb cccc dddd"}, 10, false), "aaaa bbbb\ncccc dddd\n");
  // There is no blank to break at, so the first 10 characters make a line and the remaining 6 the
  // next. In the case before, the blank at the break is dropped and does not open the second line.
  EXPECT_EQ(body_of({"abcdefghijklmnop"}, 10, false), "abcdefghij\nklmnop\n");
  EXPECT_EQ(body_of({"short"}, 10, false), "short\n");
}

TEST(GateFtnPieces, QuotedPrintableBody) {
  // Hex digits come out in lower case. A LF inside a line is data here and becomes =0a, and a
  // blank at the line's end becomes =20 because transports may strip it. An encoded character is
  // never split: at width 10 three of "=e4" take 9 places and the fourth moves on. With width 250
  // the 76-character limit rules instead, 75 characters plus the "=".
  struct Case {
    std::string line;
    unsigned width;
    std::string want;
  } cases[] = {
      {"a=b", 60, "a=3db\n"},
      {"M\xfcller", 60, "M=fcller\n"},
      {"trailing ", 60, "trailing=20\n"},
      {"lf\ninside", 60, "lf=0ainside\n"},
      // Wrapped lines end in a soft break; no encoded line is longer than
      // 76 characters with it.
      {"abcdefghijklmno", 10, "abcdefghij=\nklmno\n"},
      {"\xe4\xe4\xe4\xe4", 10, "=e4=e4=e4=\n=e4\n"},
      {std::string(200, 'x'), 250, std::string(75, 'x') + "=\n" + std::string(75, 'x') + "=\n" +
                                       std::string(50, 'x') + "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(body_of({c.line}, c.width, true), c.want) << c.line;
}

}  // namespace

// ---------------------------------------------------------------- conversion

namespace {

// Stores the low byte first, the byte order of FTN headers, whatever the host uses. The string
// must already reach to at + 1, since nothing is grown here.
void put16(std::string& s, size_t at, unsigned v) {
  s[at] = char(v & 0xFF);
  s[at + 1] = char((v >> 8) & 0xFF);
}

// A stored *.MSG as the tosser leaves it.
std::string stored_msg(const std::string& from, const std::string& to, const std::string& subject, unsigned attr,
                       const std::string& text) {
  // The header is 190 bytes and starts out as zeros, so unset fields are 0. The copies below stop
  // one byte short of their fields (35 of 36, 71 of 72), which leaves a closing NUL even behind a
  // name or subject that was cut.
  std::string h(190, '\0');
  std::memcpy(&h[0], from.data(), std::min<size_t>(from.size(), 35));
  std::memcpy(&h[36], to.data(), std::min<size_t>(to.size(), 35));
  std::memcpy(&h[72], subject.data(), std::min<size_t>(subject.size(), 71));
  const char date[] = "27 Dec 26  10:11:12";
  std::memcpy(&h[144], date, sizeof date - 1);
  put16(h, 166, 999);   // to 2:5020/999, the gateway
  put16(h, 168, 200);   // from 2:5020/200
  // Both sides share net 5020 and zone 2, so only the node numbers above tell sender and gateway
  // apart.
  put16(h, 172, 5020);
  put16(h, 174, 5020);
  put16(h, 176, 2);
  put16(h, 178, 2);
  put16(h, 186, attr);
  // Each message carries the same MSGID, which the reply test relies on. Kludge lines start with
  // \x01 and end in CR, like the text lines, and a single NUL closes the text.
  return h + "\x01INTL 2:5020/999 2:5020/200\r\x01MSGID: 2:5020/200 1a2b3c4d\r" + text + std::string(1, '\0');
}

// The strings of the entry and of the configuration are heap copies because ~GateEnv() hands them
// to free(). A test that replaces one has to free the old string and put in another copy made
// here.
char* dup(const char* s) { return strdup(s); }

// A gateway of one kind-4 entry (2:5020/* at the gateway AKA 2:5020/999)
// whose list B lets a To: line of the text give the recipient and keeps
// every other header line.
struct GateEnv {
  // Declared first and so destroyed last: the directory outlives the other members, and the
  // initialisers below save the globals before the constructor's body overwrites them.
  ScratchDir dir{"kovgf"};
  GeneralConfig saved = g_cfg;
  char** saved_tab = g_msgtab;
  uint32_t saved_count = g_msgtab_count;
  MailAccount account{};
  TestNodeTable nodes{2};
  FtnAddr aka{};
  GateHeaderItem list_b[2]{};
  GateEntry entry{};
  GateConfig cfg{};

  GateEnv() {
    // The reset also clears the node table pointer, which is why it is set again at once.
    g_cfg = GeneralConfig{};
    g_cfg.nodes = nodes.table;
    g_msgtab = nullptr;
    g_msgtab_count = 0;
    // The log is closed before its file name changes, and again in the destructor before the saved
    // name returns, so no log is carried from one configuration into the other.
    log_close();
    g_cfg.log_mask = 0x7F;
    std::snprintf(g_cfg.log_file, sizeof g_cfg.log_file, "%s", dir.file("main.log").c_str());
    // The configured paths below end in a slash, the directories are created without it. The
    // message to convert goes to "netmail", results are looked for in "tmp", and "work" takes the
    // spool files of the list mail test.
    for (const char* d : {"queue", "tmp", "netmail", "work", "in"}) ::mkdir(dir.file(d).c_str(), 0700);
    std::snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s/", dir.file("queue").c_str());
    std::snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s/", dir.file("tmp").c_str());
    std::snprintf(g_cfg.netmail_dir, sizeof g_cfg.netmail_dir, "%s/", dir.file("netmail").c_str());
    std::snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s/", dir.file("work").c_str());
    std::snprintf(g_cfg.inbound_dir, sizeof g_cfg.inbound_dir, "%s/", dir.file("in").c_str());
    g_cfg.next_queue_number = 1;
    std::strcpy(account.mail_user, "gate");
    std::strcpy(account.mail_domain, "kov.test");
    g_cfg.accounts = &account;
    g_cfg.account_count = 1;

    aka = addr_parse("2:5020/999");
    list_b[0] = {dup("To:"), GATE_HDR_KLUDGE};
    list_b[1] = {dup(""), GATE_HDR_SHOW};
    entry.kind = GATE_KIND_PFNZ;
    entry.ftn_addr = addr_parse("2:5020/200");
    entry.account_mask = 1;
    entry.flags = 0x02;  // attachments as separate mails
    // Unused strings are set to empty heap copies and not left null, so the destructor can treat
    // the whole set alike.
    for (char** s : {&entry.full_name, &entry.local_name, &entry.subdomain, &entry.sender_address, &entry.area,
                     &entry.cut_marker, &entry.origin})
      *s = dup("");
    entry.address_masks = dup("2:5020/*");
    cfg.aka_count = 1;
    cfg.akas = &aka;
    cfg.entry_count = 1;
    cfg.entries = &entry;
    cfg.settings.line_width = 30;
    cfg.settings.blank_char = '_';
    // list_b is handed over as a bare pointer, so its length has to be given separately and must
    // follow when an item is added.
    cfg.settings.outbound_header_count = 2;
    cfg.headers_b = list_b;
    cfg.default_domain = dup("fidonet.example");
    // Published last, when everything behind it is filled in. cfg points at aka, entry and list_b
    // inside this very object, so a GateEnv must not be copied or moved.
    g_gate_cfg = &cfg;
  }
  ~GateEnv() {
    // The queue is ended while g_cfg still names the scratch directories; with the saved
    // configuration back in place its cleanup would run against other paths.
    g_gate_cfg = nullptr;
    q_end_run();
    q_shutdown();
    for (GateHeaderItem& i : list_b) std::free(i.name);
    for (char* s : {entry.full_name, entry.local_name, entry.subdomain, entry.sender_address, entry.area,
                    entry.cut_marker, entry.origin, entry.address_masks, cfg.default_domain})
      std::free(s);
    log_close();
    g_msgtab = saved_tab;
    g_msgtab_count = saved_count;
    g_cfg = saved;
    // saved was taken before nodes was built, so the line above brings back the older pointer.
    // nodes is a member and is destroyed only after this body, so until then g_cfg is pointed at
    // its table again.
    g_cfg.nodes = nodes.table;
  }

  // Converts netmail/5.msg as the netmail scan hands it over: the result,
  // the work file's text and the records of the queue made for it.
  struct Out {
    // An ASSERT that fails inside convert() leaves only convert(), not the test. The -1 then
    // remains, so the test's own check for 0 fails as well.
    int result = -1;
    std::string mail;
    // These pointers lead into the chain that head owns, and ~Out() frees it. They are valid only
    // as long as the Out lives, and copying an Out would free the chain twice.
    std::vector<QueueRecord*> records;
    QueueRecord* head = nullptr;
    ~Out() { q_free_chain(head); }
  };
  void convert(const std::string& msg, Out* out) {
    // Each call overwrites the same file, so an environment holds one source message at a time and
    // the scan below can find no other.
    std::string path = dir.file("netmail/5.msg");
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(msg.data(), 1, msg.size(), f);
    std::fclose(f);
    MessageRecord m{};
    MsgSearch* search = nullptr;
    // The record is filled by the real netmail scan instead of by hand, so the header fields pass
    // through the same reading code as in a normal run.
    ASSERT_EQ(msg_netmail_next(&m, &search), 1);
    msg_netmail_search_free(&search);
    m.file = fio_open(path.c_str(), "rbCssb");
    ASSERT_NE(m.file, nullptr);
    // Entries are counted from 1: this means entries[0], and the test with two newsgroups passes 2
    // for the second one.
    out->result = gate_ftn_to_inet(&m, 1);
    fio_close(m.file);
    m.file = nullptr;
    msg_record_free(&m);
    // Every file in the directory is looked at and the last mail found wins. A test that converts
    // twice in one environment must remove the first mail in between. News articles begin with
    // "Path:", so for them mail stays empty.
    for (const std::string& n : list_dir(dir.file("tmp"))) {
      std::ifstream in(dir.file("tmp/" + n), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      // The mail itself, not the part files beside it.
      if (ss.str().compare(0, 9, "Received:") == 0) out->mail = ss.str();
    }
    for (QueueNode* q = g_queue_list; q; q = q->next) {
      // The records of a queue are kept in its "tq" file; a queue whose file can't be opened is
      // passed over.
      if (FileHandle* t = fio_open(q_file_path(q->number, "tq").c_str(), "rbCs")) {
        out->head = q_read_chain(t);
        fio_close(t);
      }
    }
    for (QueueRecord* r = out->head; r; r = r->next) out->records.push_back(r);
  }
  static std::vector<std::string> list_dir(const std::string& d) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code a directory that can't be opened gives an empty list instead of an
    // exception.
    for (const auto& e : std::filesystem::directory_iterator(d, ec)) names.push_back(e.path().filename());
    return names;
  }
};

// The + 1 keeps the line end of the last header, so a search for "\nName: value\n" finds that one
// too. A mail without an empty line gives an empty string, because npos + 1 wraps to 0.
std::string headers_of(const std::string& mail) { return mail.substr(0, mail.find("\n\n") + 1); }

// nth counts from 0 among the records of that type. It is decremented only on a type match, since
// && skips the right side otherwise; nth = 1 thus passes the first match and returns the second.
// The record still belongs to o.
const QueueRecord* find_type(const GateEnv::Out& o, uint8_t type, int nth = 0) {
  for (const QueueRecord* r : o.records)
    if (q_record_type(*r) == type && nth-- == 0) return r;
  return nullptr;
}

}  // namespace

TEST(GateFtnConvert, ToAndGwBccLinesGiveTheRecipientsAndTheBccStaysOut) {
  GateEnv env;
  GateEnv::Out o;
  // Addressed to the gateway's name, so the recipients have to come from the header lines at the
  // top of the text. The empty line ends them, and what follows is the body.
  env.convert(stored_msg("Joe Bloggs", "Kovaline", "Hello", MSG_ATTR_PVT,
                         "To: nodea@kov.test\rGw-BCC: nodeb@kov.test\r\rDear all,\rthe text.\r"),
              &o);
  ASSERT_EQ(o.result, 0);
  std::string h = headers_of(o.mail);
  // The searches include the line end before the name, so a match must be a header of its own and
  // not part of another header's value.
  EXPECT_NE(h.find("\nTo: nodea@kov.test\n"), std::string::npos) << o.mail;
  EXPECT_EQ(h.find("Gw-BCC"), std::string::npos) << o.mail;
  EXPECT_EQ(h.find("nodeb"), std::string::npos) << o.mail;
  EXPECT_NE(h.find("\nFrom: \"Joe Bloggs\" <Joe_Bloggs@"), std::string::npos) << o.mail;
  EXPECT_NE(h.find("\nSubject: Hello\n"), std::string::npos) << o.mail;
  // The message has no TZUTC kludge, so the offset is that of the machine and is left out of the
  // comparison.
  EXPECT_NE(h.find("\nDate: Sun, 27 Dec 2026 10:11:12 "), std::string::npos) << o.mail;
  EXPECT_NE(h.find("\nX-Fido-From: Joe Bloggs, 2:5020/200\n"), std::string::npos) << o.mail;
  EXPECT_NE(h.find("\nContent-Type: text/plain; charset=us-ascii\n"), std::string::npos) << o.mail;
  EXPECT_EQ(h.find("Content-Transfer-Encoding"), std::string::npos) << "7bit is not named";
  EXPECT_EQ(o.mail.substr(o.mail.find("\n\n") + 2), "Dear all,\nthe text.\n");

  const QueueRecord* mail = find_type(o, QR_MAIL);
  ASSERT_NE(mail, nullptr);
  EXPECT_EQ(mail->mail.recipient, "nodea@kov.test");
  EXPECT_EQ(mail->mail.user, "Joe_Bloggs");
  const QueueRecord* rcpt = find_type(o, QR_RECIPIENT);
  ASSERT_NE(rcpt, nullptr);
  // The blind copy exists only as a queue record: nodeb gets the mail, but the headers checked
  // above never name it.
  EXPECT_EQ(rcpt->recipient.address, "nodeb@kov.test");
  const QueueRecord* file = find_type(o, QR_FILE);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->file.flags & (QF_DELETE | QF_FORWARDED | QF_PLAIN_TEXT), QF_DELETE | QF_FORWARDED | QF_PLAIN_TEXT);
  // The .MSG is marked sent only after sending: an action behind the file,
  // and the message itself unchanged now.
  const QueueRecord* act = find_type(o, QR_ACTION);
  ASSERT_NE(act, nullptr);
  EXPECT_EQ(act->action.kind, QA_WRITE);
  EXPECT_EQ(act->action.offset, MSG_OFF_ATTR);
  ASSERT_EQ(act->action.data.size(), 2u);
  // The action writes the two-byte attribute word, low byte first. Byte 0 therefore holds the old
  // private bit together with the new sent bit.
  EXPECT_EQ(act->action.data[0], MSG_ATTR_PVT | MSG_ATTR_SNT);
  std::ifstream in(env.dir.file("netmail/5.msg"), std::ios::binary);
  std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Offset 186 is where stored_msg() put the attribute word; the low byte still lacks the sent
  // bit.
  EXPECT_EQ(uint8_t(now[186]), MSG_ATTR_PVT);
}

TEST(GateFtnConvert, NoLineEndReachesTheHeadersFromTheMessage) {
  GateEnv env;
  GateEnv::Out o;
  // A LF inside an FTN line is an ordinary character there; in the mail it
  // would start a header of its own.
  env.convert(stored_msg("Eve\nBcc: x@evil.example", "Kovaline", "Hi\nBcc: y@evil.example", MSG_ATTR_PVT,
                         "To: nodea@kov.test\rX-Note: a\nBcc: z@evil.example\r\x01TZUTC: 0100\nBcc: w@evil.example\r"
                         "\rText\r"),
              &o);
  ASSERT_EQ(o.result, 0) << o.mail;
  std::string h = headers_of(o.mail);
  EXPECT_EQ(h.find("\nBcc"), std::string::npos) << h;
  EXPECT_NE(h.find("\nSubject: Hi Bcc: y@evil.example\n"), std::string::npos) << h;
  EXPECT_NE(h.find("\nX-Note: a Bcc: z@evil.example\n"), std::string::npos) << h;
  // A TZUTC value that is no offset is not used.
  EXPECT_EQ(h.find("w@evil"), std::string::npos) << h;
  // Had one of the smuggled Bcc lines been obeyed, it would appear here as an additional
  // recipient, even if the headers looked right.
  for (const QueueRecord* r : o.records)
    if (q_record_type(*r) == QR_RECIPIENT) ADD_FAILURE() << r->recipient.address;
}

TEST(GateFtnConvert, QuotesInTheFromNameStayInsideTheDisplayName) {
  GateEnv env;
  GateEnv::Out o;
  // The addressee is itself an Internet address, so no To: line is needed in the text. The name
  // comes out in two forms: escaped in the display name, while in the local part blanks and quotes
  // each become "_", hence the double underscores around J.
  env.convert(stored_msg("Joe \"J\" Bloggs", "nodea@kov.test", "Hi", MSG_ATTR_PVT, "Text\r"), &o);
  ASSERT_EQ(o.result, 0);
  EXPECT_NE(o.mail.find("\nFrom: \"Joe \\\"J\\\" Bloggs\" <Joe__J__Bloggs@"), std::string::npos) << o.mail;
  EXPECT_NE(o.mail.find("\nTo: nodea@kov.test\n"), std::string::npos) << o.mail;
}

TEST(GateFtnConvert, RepliesThreadAndTheZoneOffsetIsTaken) {
  GateEnv env;
  GateEnv::Out o;
  // The REPLY kludge already holds an Internet message id in angle brackets. It is taken over as
  // it stands, and the serial number behind it is dropped.
  env.convert(stored_msg("Joe", "nodea@kov.test", "Re: Hi", MSG_ATTR_PVT,
                         "\x01REPLY: <orig.1@kov.test> 1a2b3c4d\r\x01TZUTC: -0300\rText\r"),
              &o);
  ASSERT_EQ(o.result, 0);
  std::string h = headers_of(o.mail);
  EXPECT_NE(h.find("\nIn-Reply-To: <orig.1@kov.test>\n"), std::string::npos) << h;
  EXPECT_NE(h.find("\nDate: Sun, 27 Dec 2026 10:11:12 -0300\n"), std::string::npos) << h;
}

TEST(GateFtnConvert, EightBitBodiesByTheEncodingChoice) {
  struct Case {
    // The "=" in the text separates the cases: 8bit passes it through, while quoted-printable has
    // to write it as =3d so that it isn't read as an escape. In the literals it also ends the hex
    // escape \xdf, as "=" is no hex digit.
    uint8_t flags;
    const char* cte;
    const char* body;
  } cases[] = {
      {0, "8bit", "Gr\xfc\xdf=e\n"},
      {1, "quoted-printable", "Gr=fc=df=3de\n"},
      {3, "quoted-printable", "Gr=fc=df=3de\n"},
  };
  for (const Case& c : cases) {
    // A new environment for each round, so neither mail nor queue of the previous case can be
    // found by convert().
    GateEnv env;
    env.cfg.settings.flags = c.flags;
    GateEnv::Out o;
    env.convert(stored_msg("Joe", "nodea@kov.test", "Hi", MSG_ATTR_PVT, "Gr\xfc\xdf=e\r"), &o);
    ASSERT_EQ(o.result, 0);
    EXPECT_NE(o.mail.find(std::string("\nContent-Transfer-Encoding: ") + c.cte + "\n"), std::string::npos)
        << o.mail;
    EXPECT_EQ(o.mail.substr(o.mail.find("\n\n") + 2), c.body);
  }
}

TEST(GateFtnConvert, OnlyLocalNetmailSendsFilesAndARemoteOneDeletesNone) {
  struct Case {
    unsigned attr;
    bool sent;
    uint32_t treatment;
  } cases[] = {
      // From elsewhere: neither sent nor deleted, whatever it asks.
      {MSG_ATTR_FIL, false, 0},
      {MSG_ATTR_FIL | MSG_ATTR_TRANSIT, false, 0},
      // Written here: sent, kept unless kill- or truncate-file-sent.
      {MSG_ATTR_FIL | MSG_ATTR_LOCAL, true, 0},
  };
  for (const Case& c : cases) {
    GateEnv env;
    // The path travels in the subject, which stored_msg() cuts at 71 characters; the scratch path
    // has to fit for the comparison below to hold.
    std::string victim = env.dir.file("secret.txt");
    {
      // The braces close the stream, so the content is on disk before the conversion looks at the
      // file.
      std::ofstream f(victim);
      f << "secret";
    }
    GateEnv::Out o;
    env.convert(stored_msg("Joe", "nodea@kov.test", victim, c.attr, "Text\r"), &o);
    ASSERT_EQ(o.result, 0);
    // The first file record is the mail text itself, so an attachment can only be the second one,
    // nth = 1.
    const QueueRecord* second = find_type(o, QR_FILE, 1);
    EXPECT_EQ(second != nullptr, c.sent) << c.attr;
    if (second) {
      EXPECT_EQ(second->file.path, victim);
      EXPECT_EQ(second->file.flags & (QF_DELETE | QF_TRUNCATE), c.treatment);
    }
    // Ending the queue before looking shows that its cleanup leaves the file alone too. The
    // destructor calls both functions again, so they must bear a second call.
    q_end_run();
    q_shutdown();
    EXPECT_TRUE(std::filesystem::exists(victim)) << c.attr;
  }
}

TEST(GateFtnConvert, MessagesForNoInternetAddressStay) {
  GateEnv env;
  GateEnv::Out o;
  // Neither an Internet address nor the gateway's name.
  env.convert(stored_msg("Joe", "Bob Smith", "Hi", MSG_ATTR_PVT, "To: nodea@kov.test\rText\r"), &o);
  // Leaving a message alone is not an error: the result is 0, and only the missing mail and
  // records show that nothing was done. The To: line in the text doesn't count here, because the
  // message isn't addressed to the gateway.
  EXPECT_EQ(o.result, 0);
  EXPECT_TRUE(o.mail.empty());
  EXPECT_TRUE(o.records.empty());
  // To the gateway, but no To: line gives a recipient.
  GateEnv::Out p;
  // A second Out is used because the first owns its own chain. Nothing was queued before, so
  // whatever turned up in p would come from this message.
  env.convert(stored_msg("Joe", "Kovaline", "Hi", MSG_ATTR_PVT, "Text\r"), &p);
  EXPECT_EQ(p.result, 0);
  EXPECT_TRUE(p.records.empty());
}

TEST(GateFtnConvert, ListMailOfTheSpoolIsQueuedWithItsRecipients) {
  GateEnv env;
  // The old copy is freed here because the destructor will see only the new one.
  std::free(env.entry.local_name);
  env.entry.local_name = dup("fido-list");
  env.entry.part_limit = 300;
  {
    std::ofstream d(env.dir.file("work/1a.dlv"));
    // The first line of the .dlv file is not a recipient. The next address becomes the mail's
    // recipient, later ones become records of their own, and a line that is no address is skipped.
    d << "owner@kov.test\nnodea@kov.test\nnodeb@kov.test\nnot an address\n";
    std::ofstream m(env.dir.file("work/1a.msg"));
    m << "From: fido-list@kov.test\nSubject: The digest\r\nBcc: x@evil.example\n\nBody\n";
  }
  // The number gives the file names in hex: 0x1a stands for work/1a.dlv and work/1a.msg. The
  // address list is used up by the call, while the .msg file stays and is queued under its own
  // path.
  ASSERT_EQ(gate_submit_cb(0x1a, &env.entry), 0);
  EXPECT_FALSE(std::filesystem::exists(env.dir.file("work/1a.dlv")));
  ASSERT_NE(g_queue_list, nullptr);
  QueueNode* q = g_queue_list;
  ASSERT_NE(q->node, nullptr);
  MailLink* link = static_cast<MailLink*>(q->node->send_link);
  ASSERT_NE(link, nullptr);
  EXPECT_STREQ(link->address, "nodea@kov.test");
  // The CR before the line end in the .msg file must not be part of the subject.
  EXPECT_STREQ(link->subject, "The digest");
  EXPECT_EQ(link->part_limit, 300u);
  GateEnv::Out o;
  // convert() was not involved, so the records are read by hand; storing the chain in o.head lets
  // ~Out() free it.
  FileHandle* t = fio_open(q_file_path(q->number, "tq").c_str(), "rbCs");
  ASSERT_NE(t, nullptr);
  o.head = q_read_chain(t);
  fio_close(t);
  for (QueueRecord* r = o.head; r; r = r->next) o.records.push_back(r);
  const QueueRecord* mail = find_type(o, QR_MAIL);
  ASSERT_NE(mail, nullptr);
  EXPECT_EQ(mail->mail.user, "fido-list");
  EXPECT_EQ(mail->mail.recipient, "nodea@kov.test");
  const QueueRecord* rcpt = find_type(o, QR_RECIPIENT);
  ASSERT_NE(rcpt, nullptr);
  EXPECT_EQ(rcpt->recipient.address, "nodeb@kov.test");
  EXPECT_EQ(find_type(o, QR_RECIPIENT, 1), nullptr) << "what is no address is not queued";
  const QueueRecord* file = find_type(o, QR_FILE);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->file.path, env.dir.file("work/1a.msg"));
  // Without its pair nothing is queued.
  EXPECT_EQ(gate_submit_cb(0x1b, &env.entry), -1);
}

TEST(GateFtnConvert, ReturnNoticeQuotesTheMessageWithoutItsKludgesSteeringIt) {
  GateEnv env;
  std::string notice = env.dir.file("notice.txt");
  {
    std::ofstream f(notice);
    f << "Mail to this address is not taken.\n";
  }
  std::string path = env.dir.file("netmail/5.msg");
  {
    std::ofstream f(path, std::ios::binary);
    std::string text;
    // Twelve lines, so that a quotation stopping after ten leaves something out.
    for (int i = 1; i <= 12; ++i) text += "line " + std::to_string(i) + "\r";
    f << stored_msg("Joe", "nodea@kov.test", "Hi there", MSG_ATTR_PVT, text);
  }
  struct Case {
    uint8_t options;
    bool line_11;
  } cases[] = {{0, true}, {1, false}};
  for (const Case& c : cases) {
    MessageRecord m{};
    MsgSearch* search = nullptr;
    ASSERT_EQ(msg_netmail_next(&m, &search), 1);
    msg_netmail_search_free(&search);
    m.file = fio_open(path.c_str(), "rbCssb");
    HdrRuleSet item{};
    item.flags = 2;
    item.options = c.options;
    item.text = notice.data();
    std::vector<char> work(4096);
    gate_return_ftn(&m, env.entry, item, work.data());
    fio_close(m.file);
    msg_record_free(&m);
    std::string made;
    // The notice arrives as a new file in the netmail directory, beside 5.msg. It is removed again
    // so that the next round finds only its own notice and the scan meets only the original.
    for (const std::string& n : GateEnv::list_dir(env.dir.file("netmail")))
      if (n != "5.msg") {
        std::ifstream in(env.dir.file("netmail/" + n), std::ios::binary);
        made.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::filesystem::remove(env.dir.file("netmail/" + n));
      }
    ASSERT_GT(made.size(), 190u);
    // The fields end in NUL, so comparing from offset 0 and from offset 36 sees just the sender's
    // and the addressee's name.
    EXPECT_STREQ(made.c_str(), "Kovaline");
    EXPECT_STREQ(made.c_str() + 36, "Joe");
    // Back to the sender, from the gateway.
    EXPECT_EQ(uint8_t(made[166]), 200);
    // Only the low byte is compared: 999 is 0x03E7, so 0xE7 is expected. The two node numbers have
    // changed places against stored_msg().
    EXPECT_EQ(uint8_t(made[168]), 999 & 0xFF);
    std::string text = made.substr(190);
    EXPECT_NE(text.find("Mail to this address is not taken.\r"), std::string::npos) << text;
    EXPECT_NE(text.find("Hi there"), std::string::npos) << text;
    // The notice's own INTL only; the quoted one is shown, not obeyed.
    EXPECT_EQ(text.find("\x01INTL"), text.rfind("\x01INTL")) << text;
    EXPECT_NE(text.find("\x01INTL 2:5020/200 2:5020/999\r"), std::string::npos) << text;
    // The \x01 of a quoted kludge is shown as "@". With its control character kept, the old INTL
    // line would count as a second one and contradict the notice's own addresses.
    EXPECT_NE(text.find("@INTL 2:5020/999 2:5020/200\r"), std::string::npos) << text;
    EXPECT_NE(text.find("line 10\r"), std::string::npos);
    EXPECT_EQ(text.find("line 11\r") != std::string::npos, c.line_11);
  }
}

TEST(GateFtnConvert, AReplyNamesTheMessageIdItsOriginalGot) {
  // Both forms of ids made of MSGIDs: the References form and, with
  // flags2 bit 0, the reversible MSGID form.
  for (uint8_t flags2 : {uint8_t(0), uint8_t(GATE2_REVERSIBLE_IDS)}) {
    GateEnv env;
    env.cfg.settings.flags2 = flags2;
    GateEnv::Out first;
    // stored_msg gives the original the MSGID 2:5020/200 1a2b3c4d.
    env.convert(stored_msg("Joe", "nodea@kov.test", "Hi", MSG_ATTR_PVT, "Text\r"), &first);
    ASSERT_EQ(first.result, 0);
    size_t at = first.mail.find("\nMessage-ID: ");
    ASSERT_NE(at, std::string::npos) << first.mail;
    // "\nMessage-ID: " has 13 characters, so the value starts at at + 13 and runs to the next line
    // end. The angle brackets stay part of it, ready for the comparison with In-Reply-To.
    std::string id = first.mail.substr(at + 13, first.mail.find('\n', at + 1) - at - 13);
    EXPECT_EQ(id.find("kovgate"), std::string::npos) << "made of the MSGID: " << id;
    // Clears the first mail's queue and files, since convert() would otherwise pick up both. The
    // reply then has to arrive at the same id from the REPLY kludge and not from what the first
    // run left behind.
    q_end_run();
    q_shutdown();
    for (const std::string& n : GateEnv::list_dir(env.dir.file("tmp"))) std::filesystem::remove(env.dir.file("tmp/" + n));

    GateEnv::Out reply;
    env.convert(stored_msg("Bob", "nodea@kov.test", "Re: Hi", MSG_ATTR_PVT,
                           "\x01REPLY: 2:5020/200 1a2b3c4d\rAnswer\r"),
                &reply);
    ASSERT_EQ(reply.result, 0);
    EXPECT_NE(reply.mail.find("\nIn-Reply-To: " + id + "\n"), std::string::npos) << int(flags2) << reply.mail;
  }
}

TEST(GateFtnConvert, MultipartMailJoinsTheTextThePartsAndTheFiles) {
  GateEnv env;
  env.cfg.settings.flags = GATE_MULTIPART;
  std::string file = env.dir.file("report.txt");
  {
    std::ofstream f(file);
    f << "hello file\n";
  }
  GateEnv::Out o;
  // With the file attribute set, the subject is the attachment's path; the local attribute is what
  // permits it to be sent.
  env.convert(stored_msg("Joe", "nodea@kov.test", file, MSG_ATTR_FIL | MSG_ATTR_LOCAL | MSG_ATTR_PVT, "See it.\r"),
              &o);
  ASSERT_EQ(o.result, 0);
  size_t at = o.mail.find("boundary=\"=_");
  ASSERT_NE(at, std::string::npos) << o.mail;
  // `boundary="` has 10 characters, so the value begins at at + 10 and ends before the next quote.
  // It is read from the mail because the test can't know it beforehand.
  std::string boundary = o.mail.substr(at + 10, o.mail.find('"', at + 10) - at - 10);
  EXPECT_NE(o.mail.find("\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"" + boundary +
                        "\"\n\n--" + boundary + "\nContent-Type: text/plain; charset=us-ascii\n\nSee it.\n"),
            std::string::npos)
      << o.mail;
  // The text, a part header, the file, the closing delimiter: joined into
  // one mail whose headers are the text's own.
  std::vector<const QueueRecord*> files;
  for (const QueueRecord* r : o.records)
    if (q_record_type(*r) == QR_FILE) files.push_back(r);
  ASSERT_EQ(files.size(), 4u);
  // QF_MAIL_SPECIAL is set on the first three files and missing on the last, so the closing
  // delimiter is also where the joined mail ends.
  EXPECT_EQ(files[0]->file.flags & (QF_MAIL_SPECIAL | QF_FORWARDED), QF_MAIL_SPECIAL | QF_FORWARDED);
  EXPECT_EQ(files[1]->file.flags & (QF_MAIL_SPECIAL | QF_PLAIN_TEXT | QF_DELETE),
            QF_MAIL_SPECIAL | QF_PLAIN_TEXT | QF_DELETE);
  EXPECT_EQ(files[2]->file.path, file);
  EXPECT_EQ(files[2]->file.flags & (QF_MAIL_SPECIAL | QF_PLAIN_TEXT | QF_DELETE), QF_MAIL_SPECIAL)
      << "encoded, kept after sending";
  EXPECT_EQ(files[3]->file.flags & (QF_MAIL_SPECIAL | QF_FORWARDED | QF_PLAIN_TEXT), QF_FORWARDED | QF_PLAIN_TEXT);
  auto text_of = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // The line end before the delimiter belongs to the delimiter in MIME, not to the part before it.
  // The empty line at the end closes the part's headers, so the encoded file can follow directly.
  EXPECT_EQ(text_of(files[1]->file.path),
            "\n--" + boundary + "\nContent-Type: application/octet-stream; name=\"report.txt\"\n"
            "Content-Transfer-Encoding: Base64\nContent-Disposition: inline; filename=\"report.txt\"\n\n");
  EXPECT_EQ(text_of(files[3]->file.path), "\n--" + boundary + "--\n");
  // The source is marked once the last of them went.
  ASSERT_FALSE(o.records.empty());
  EXPECT_EQ(q_record_type(*o.records.back()), QR_ACTION);
}

namespace {

// A type-2 packet from 2:5020/200 to the gateway with one netmail of the
// attribute word given.
std::string gate_packet(unsigned attr, const std::string& text) {
  // A 58-byte packet header followed by a 34-byte message header, both zero where nothing is set.
  // Sender and gateway addresses appear in each of them and have to agree.
  std::string h(58, '\0');
  put16(h, 0, 200);
  put16(h, 2, 999);
  put16(h, 18, 2);
  put16(h, 20, 5020);
  put16(h, 22, 5020);
  put16(h, 34, 2);
  put16(h, 36, 2);
  std::string m(34, '\0');
  put16(m, 0, 2);
  put16(m, 2, 200);
  put16(m, 4, 999);
  put16(m, 6, 5020);
  put16(m, 8, 5020);
  put16(m, 10, attr);
  // The date field has 20 bytes and the text 19, so the last byte of the header stays NUL.
  std::memcpy(&m[14], "27 Dec 26  10:11:12", 19);
  // The length 16 counts the NULs that end the three strings: 9 + 4 + 3. Without it the literal
  // would stop after "Kovaline". Of the three NULs at the end one closes the text and two form the
  // zero word that ends the packet.
  return h + m + std::string("Kovaline\0Joe\0Hi\0", 16) + text + std::string(3, '\0');
}

}  // namespace

TEST(GateFtnScan, PacketsQueuedForTheGatewayAreFilteredAndTheirActionsRunWhenTheyAreGone) {
  struct Case {
    const char* name;
    unsigned attr;
    uint32_t hold;
    bool packet_stays, mail_queued, action_run;
  } cases[] = {
      // Gated: the packet stays until its message is marked sent.
      {"unsent", MSG_ATTR_PVT, 0, true, true, false},
      // Sent already: dropped, so the packet is gone and what was to
      // follow its sending is done now.
      {"sent", MSG_ATTR_PVT | MSG_ATTR_SNT, 0, false, false, true},
      // On hold: not looked at.
      {"held", MSG_ATTR_PVT, Q_ADD_HOLD, true, false, false},
  };
  for (const Case& c : cases) {
    GateEnv env;
    g_cfg.queue_flags |= 0x08;
    std::string pkt = env.dir.file("gate.pkt");
    std::string bytes = gate_packet(c.attr, "To: nodea@kov.test\r\rText\r");
    {
      std::ofstream f(pkt, std::ios::binary);
      f << bytes;
    }
    // A probe for the queued action: it overwrites the "X" with "S", so the content tells later
    // whether the action has run.
    std::string flow = env.dir.file("flow.txt");
    {
      std::ofstream f(flow);
      f << "X";
    }
    FtnAddr to = addr_parse("2:5020/999");
    QueueNode* q = q_add_files(&to, pkt.c_str(), nullptr, Q_ADD_ADDR | c.hold);
    ASSERT_NE(q, nullptr) << c.name;
    // Attached behind the packet in the same queue, so it becomes due only when the packet is
    // dealt with.
    q_add_action(q, QA_WRITE, flow.c_str(), 0, "S", 1);
    gate_scan_queued_packets();
    EXPECT_EQ(std::filesystem::exists(pkt), c.packet_stays) << c.name;
    if (c.packet_stays) {
      std::ifstream in(pkt, std::ios::binary);
      std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(now, bytes) << c.name << ": nothing is marked before the mail went";
    }
    unsigned mail_queues = 0;
    // Counts the queues other than the packet's own; what remains is the mail the gateway made.
    for (QueueNode* n = g_queue_list; n; n = n->next)
      if (n != q) ++mail_queues;
    EXPECT_EQ(mail_queues, c.mail_queued ? 1u : 0u) << c.name;
    std::ifstream in(flow);
    std::string mark((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(mark, c.action_run ? "S" : "X") << c.name;
    // Holds for the queue on hold as well, and also when its packet has been dropped; q therefore
    // has to remain valid across the scan.
    EXPECT_TRUE(q->flags & QN_FINISHED) << c.name << ": the gateway's queue is not sent on";
  }
}

// ---------------------------------------------------------------- news

namespace {

// Two news areas of one server in place of the gateway's entry.
struct NewsAreas {
  // Only a reference, and the destructor still uses it, so a NewsAreas must be declared after its
  // GateEnv to be destroyed first.
  GateEnv& env;
  NewsServerRecord server{};
  NewsAreaRecord areas[2]{};
  GateEntry entries[2]{};
  char groups[2][16] = {"kov.test.a", "kov.test.b"};
  explicit NewsAreas(GateEnv& e) : env(e) {
    std::strcpy(server.domain, "gate.example");
    for (int i = 0; i < 2; ++i) {
      entries[i] = env.entry;  // its strings stay the environment's
      entries[i].kind = GATE_KIND_NEWS;
      entries[i].news_area = &areas[i];
      // Initialised after the entry was copied: the assignment above would overwrite a mutex that
      // was already set up. Each entry gets its own, and the destructor destroys both.
      os_mutex_init(&entries[i].mutex);
      areas[i].newsgroup = groups[i];
      areas[i].server = &server;
      areas[i].entry_index = GATE_NO_ENTRY;
    }
    env.cfg.entries = entries;
    env.cfg.entry_count = 2;
  }
  ~NewsAreas() {
    // The end of the scan forgets the articles made in it.
    gate_scan_queued_packets();
    q_shutdown();
    for (int i = 0; i < 2; ++i) {
      // The node is created during a conversion, so it exists only for an area that was used.
      // Queues point at it, so they are shut down first; then its contents are freed, and last the
      // node.
      if (areas[i].node) {
        cfg_node_free_temp(areas[i].node);
        std::free(areas[i].node);
      }
      os_mutex_destroy(&entries[i].mutex);
    }
    // The two entries end with this object, so the configuration goes back to the environment's
    // own entry before GateEnv is destroyed.
    env.cfg.entries = &env.entry;
    env.cfg.entry_count = 1;
  }
  // The article files in the temporary directory.
  std::vector<std::string> articles() const {
    std::vector<std::string> out;
    for (const std::string& n : GateEnv::list_dir(env.dir.file("tmp"))) {
      std::ifstream in(env.dir.file("tmp/" + n), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      if (ss.str().compare(0, 6, "Path: ") == 0) out.push_back(ss.str());
    }
    return out;
  }
};

// A message dated `date` (an FTN date text).
std::string dated(std::string msg, const char* date) {
  // Overwrites the date in place without a closing NUL, so the text should be as long as the 19
  // characters already there; from a longer old date a tail would remain.
  std::memcpy(&msg[144], date, std::strlen(date));
  return msg;
}

}  // namespace

TEST(GateFtnNews, EchomailBecomesAnArticleInTheAreasQueue) {
  GateEnv env;
  NewsAreas news(env);
  GateEnv::Out o;
  // From the future (2079): a server would refuse it, the article is
  // dated now. An empty subject becomes "-----".
  env.convert(dated(stored_msg("Joe Bloggs", "All", "", MSG_ATTR_PVT, "\x01REPLY: 2:5020/200 0a0b0c0d\rText.\r"),
                    "01 Jan 79  10:11:12"),
              &o);
  ASSERT_EQ(o.result, 0);
  std::vector<std::string> arts = news.articles();
  ASSERT_EQ(arts.size(), 1u);
  const std::string& a = arts[0];
  std::string h = headers_of(a);
  // rfind() with position 0 can match only at the very start, so these two headers must come first
  // and in this order.
  EXPECT_EQ(h.rfind("Path: gate.example!not-for-mail\nNewsgroups: kov.test.a\n", 0), 0u) << a;
  EXPECT_NE(h.find("\nFrom: \"Joe Bloggs\" <Joe_Bloggs@gate.example>\n"), std::string::npos) << a;
  EXPECT_NE(h.find("\nSubject: -----\n"), std::string::npos) << a;
  // News threads by References, so the reply id goes there and the In-Reply-To used for mail must
  // be missing.
  EXPECT_NE(h.find("\nReferences: <"), std::string::npos) << a;
  EXPECT_EQ(h.find("In-Reply-To"), std::string::npos) << a;
  EXPECT_EQ(h.find("Received:"), std::string::npos) << a;
  EXPECT_EQ(h.find("2079"), std::string::npos) << a;
  EXPECT_EQ(a.substr(a.find("\n\n") + 2), "Text.\n");

  ASSERT_NE(news.areas[0].node, nullptr);
  ASSERT_NE(g_queue_list, nullptr);
  // The article waits under the node that belongs to its area, not under one looked up for a
  // recipient.
  EXPECT_EQ(g_queue_list->node, news.areas[0].node);
  const QueueRecord* file = find_type(o, QR_FILE);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->file.flags & QF_DELETE, QF_DELETE);
  const QueueRecord* act = find_type(o, QR_ACTION);
  ASSERT_NE(act, nullptr) << "the source is marked sent after sending";
  EXPECT_EQ(act->action.kind, QA_WRITE);
}

TEST(GateFtnNews, SameMessageInTwoGroupsOfOneServerIsOneArticle) {
  GateEnv env;
  NewsAreas news(env);
  const std::string msg = stored_msg("Joe Bloggs", "All", "Crossed", MSG_ATTR_PVT, "Text.\r");
  GateEnv::Out first;
  env.convert(msg, &first);
  ASSERT_EQ(first.result, 0);
  // The message is read again by hand because convert() would rewrite the file and use entry 1
  // again. The second group must meet the same source for the two articles to be recognised as
  // one.
  MessageRecord m{};
  MsgSearch* search = nullptr;
  ASSERT_EQ(msg_netmail_next(&m, &search), 1);
  msg_netmail_search_free(&search);
  m.file = fio_open(env.dir.file("netmail/5.msg").c_str(), "rbCssb");
  ASSERT_NE(m.file, nullptr);
  EXPECT_EQ(gate_ftn_to_inet(&m, 2), 0);
  fio_close(m.file);
  m.file = nullptr;
  msg_record_free(&m);

  std::vector<std::string> arts = news.articles();
  ASSERT_EQ(arts.size(), 1u);
  // The article already written for the first group is extended: its Newsgroups line gains the
  // second name, and no further file appears.
  EXPECT_NE(arts[0].find("\nNewsgroups: kov.test.a,kov.test.b\n"), std::string::npos) << arts[0];
  int queues = 0;
  for (QueueNode* q = g_queue_list; q; q = q->next) ++queues;
  EXPECT_EQ(queues, 1) << "nothing new is queued for the second group";
  // Both sources are marked once the one article has gone.
  FileHandle* t = fio_open(q_file_path(g_queue_list->number, "tq").c_str(), "rbCs");
  ASSERT_NE(t, nullptr);
  QueueRecord* head = q_read_chain(t);
  fio_close(t);
  int files = 0, actions = 0;
  for (QueueRecord* r = head; r; r = r->next) {
    // A comparison adds 1 when true, so each record raises at most one of the two counters.
    files += q_record_type(*r) == QR_FILE;
    actions += q_record_type(*r) == QR_ACTION;
  }
  q_free_chain(head);
  EXPECT_EQ(files, 1);
  EXPECT_EQ(actions, 2);
}

TEST(GateFtnNews, AreaWithASecondNameAndNoLinkedEntrySendsNothing) {
  GateEnv env;
  NewsAreas news(env);
  // NewsAreas leaves entry_index at GATE_NO_ENTRY, so with this name set the area has a second
  // name but no entry linked to it. The array is writable because the field takes a plain char
  // pointer.
  char second[] = "someone@example.org";
  news.areas[0].second_name = second;
  GateEnv::Out o;
  env.convert(stored_msg("Joe Bloggs", "All", "Hi", MSG_ATTR_PVT, "Text.\r"), &o);
  EXPECT_EQ(o.result, 0);
  EXPECT_TRUE(news.articles().empty());
  EXPECT_EQ(g_queue_list, nullptr);
  // second was declared after news, so it is gone before ~NewsAreas() runs its scan; the area must
  // not keep pointing at it.
  news.areas[0].second_name = nullptr;
}
