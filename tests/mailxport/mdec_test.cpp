// The mail decoder: our own encoder's mails in every dialect and encoding
// decode back byte for byte; mails made by mpack and uuenview decode; and
// hostile MIME (deep nesting, huge headers and boundaries, bad partial
// numbers, bad names) neither crashes nor writes outside the inbound and
// the queue directory.
#include "mailxport/mdec.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/crc32.h"
#include "core/fio.h"
#include "core/cipher.h"
#include "core/lang.h"
#include "core/md5.h"
#include "fido/msg.h"
#include "fido/pkt.h"
#include "fido/ptl.h"
#include "fido/q_store.h"
#include "mailxport/mclass.h"
#include "mailxport/menc_send.h"
#include "mailxport/mfetch.h"
#include "tests/support/scratch.h"

namespace {

using kovtest::dir_names;

using kovtest::random_bytes;

// Takes the whole file as raw bytes. A path that cannot be opened gives an empty string instead of
// an error, so a missing file shows up in a test as a content mismatch.
std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Binary mode keeps CR LF and NUL bytes as given, and an existing file is replaced. The stream
// closes when the function returns, so the data is on disk before the decoder or a shell command
// opens the path.
void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// Asks the shell, whose command -v ends with status 0 when the program is found. The name goes
// into the command line unquoted, so pass a plain program name; the tests use it to skip when a
// foreign encoder is not installed.
bool have_program(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// ---- the names and numbers the decoder trusts ----

TEST(MdecSafeName, OnlySafeCharactersAndAFallback) {
  // A name as it stands in a mail, and the name under which the decoder may store the file.
  struct Case {
    const char* in;
    const char* out;
  };
  // The rows combine several rules. In "../../etc/passwd" the slashes become dashes, each double
  // dot shrinks to one, and the dot left at the front becomes an underscore, which gives
  // "_-.-etc-passwd". A DOS path keeps just its last component, and a name with nothing usable
  // left falls back to "attached.a".
  const Case cases[] = {
      {"dir/name.zip", "dir-name.zip"},
      {"..", "attached.a"},
      {"", "attached.a"},
      {"-x", "_x"},
      {"a b", "a_b"},
      {">x", "_x"},
      {".hidden", "_hidden"},
      {"../../etc/passwd", "_-.-etc-passwd"},
      {"a..b", "a.b"},
      {"c:\\dos\\file.txt", "file.txt"},
      {"tab\there", "tab_here"},
      {"0000abcd.pkt", "0000abcd.pkt"},
  };
  for (const Case& c : cases) {
    char out[MDEC_NAME_MAX + 1];
    mdec_safe_name(c.in, out, sizeof out);
    EXPECT_STREQ(out, c.out) << c.in;
  }
  // A name that is too long is shortened in its stem, so that the extension survives. The result
  // fills the limit exactly, which is why the buffer has one byte more for the terminating NUL.
  std::string longname(300, 'n');
  longname += ".zip";
  char out[MDEC_NAME_MAX + 1];
  mdec_safe_name(longname.c_str(), out, sizeof out);
  EXPECT_EQ(std::strlen(out), MDEC_NAME_MAX);
  EXPECT_EQ(std::string(out).substr(MDEC_NAME_MAX - 4), ".zip");
}

// The first argument is the segment number, counted from 1, and the second the total. 0 of 1 and 3
// of 2 are out of range; 1 of 100000 fails on the total alone, although the number itself would
// fit.
TEST(MdecSegment, NumbersAreCheckedBeforeAnythingIsStored) {
  EXPECT_FALSE(mdec_segment_ok(0, 1));
  EXPECT_FALSE(mdec_segment_ok(3, 2));
  EXPECT_FALSE(mdec_segment_ok(1, 100000));
  EXPECT_TRUE(mdec_segment_ok(1, 1));
  EXPECT_TRUE(mdec_segment_ok(2, 2));
}

// The kind tells which decoder has to take over: 1 for a uuencode "begin" line, 2 for the "Kov
// encoding" line, 3 for a section line, and 0 for ordinary text. A "begin" line needs a numeric
// mode, so a sentence that starts with "begin here" stays text.
TEST(MdecIntro, RecognisesTheEncodedFileIntros) {
  EXPECT_EQ(mdec_intro_kind("begin 644 dir/name.zip"), 1);
  EXPECT_EQ(mdec_intro_kind("begin 6x4 name"), 0);
  EXPECT_EQ(mdec_intro_kind("begin here"), 0);
  EXPECT_EQ(mdec_intro_kind("Kov encoding: a.pkt"), 2);
  EXPECT_EQ(mdec_intro_kind("section 2 of 3 of file x.zip  < uuencode by ... >"), 3);
  // The two counters come back through pointers, number first and total second, and the return
  // value 1 says that both were found.
  uint32_t n = 0, m = 0;
  EXPECT_EQ(mdec_parse_section("section 2 of 3 of file x", &n, &m), 1);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(m, 3u);
  // The value is passed as it follows the colon, with its leading blank, and the letter case does
  // not matter.
  EXPECT_EQ(mdec_transfer_encoding(" Base64"), MDEC_TE_BASE64);
  EXPECT_EQ(mdec_transfer_encoding(" quoted-printable"), MDEC_TE_QP);
  EXPECT_EQ(mdec_transfer_encoding(" x-uue"), MDEC_TE_UUE);
  EXPECT_EQ(mdec_transfer_encoding(" 8bit"), MDEC_TE_8BIT);
}

// ---- decoding whole mails ----

struct MdecMail : ::testing::Test {
  // Directories and configuration are set up anew for each test, so no test sees files of another
  // one. The scratch root must hold nothing but the directories a test made, which the hostile
  // input test checks.
  ScratchDir dir{"kovmdec"};
  std::string inbound, queue, tmp, work;
  FtnAddr own_addr{0, 2, 5020, 1, 0};

  // Points the global configuration at the scratch directories. The paths end in a slash because
  // file names are appended to them directly.
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    inbound = dir.path + "/in/";
    queue = dir.path + "/queue/";
    tmp = dir.path + "/tmp/";
    work = dir.path + "/work/";
    for (const std::string& d : {inbound, queue, tmp, work}) mkdir(d.c_str(), 0755);
    std::snprintf(g_cfg.inbound_dir, sizeof g_cfg.inbound_dir, "%s", inbound.c_str());
    // Both inbounds are one directory here, so most tests need not care whether a sender was
    // proved. Tests that must tell the two apart set their own secure directory after this.
    std::snprintf(g_cfg.secure_inbound_dir, sizeof g_cfg.secure_inbound_dir, "%s", inbound.c_str());
    std::snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s", queue.c_str());
    std::snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s", tmp.c_str());
    std::snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s", work.c_str());
    std::snprintf(g_cfg.sysop_name, sizeof g_cfg.sysop_name, "Joe Sysop");
    // Empty names switch off the netmail folder and the history files for these tests; MdecCarried
    // sets a folder again after calling this SetUp.
    g_cfg.netmail_dir[0] = '\0';
    g_cfg.history_out_file[0] = '\0';
    g_cfg.history_in_file[0] = '\0';
    // The configuration borrows the address from the fixture object, so TearDown has to take the
    // pointer back before that object is destroyed.
    g_cfg.akas = &own_addr;
    g_cfg.aka_count = 1;
  }
  void TearDown() override {
    // Both fields are reset together: a count of 1 with a null array would send the next reader of
    // the address list through a null pointer.
    g_cfg.akas = nullptr;
    g_cfg.aka_count = 0;
  }

  // Decodes one mail as an accepted mail of an unknown sender (or node).
  int decode(const std::string& mail, NodeRecord* node = nullptr, uint8_t dialects = 0) {
    // The mail goes through a real file, since the decoder reads from a FileHandle. The result
    // -100 means that this file could not be opened and the decoder did not run.
    std::string path = tmp + "mail.txt";
    write_file(path, mail);
    FileHandle* f = fio_open(path.c_str(), "rbCs");
    if (f == nullptr) return -100;
    // The class is filled by hand, so no classification of the headers takes place: the caller
    // decides which node the mail belongs to and which dialects the decoder may look for.
    MailClass cls{};
    cls.node = node;
    cls.dialects = dialects;
    // The class holds plain pointers to these arrays, so they have to live until the decoder has
    // returned.
    char from[] = "Some One";
    char reply[] = "someone@example.test";
    char subject[] = "test";
    cls.from = from;
    cls.reply_to = reply;
    cls.subject = subject;
    int r = mdec_decode_message(f, &cls);
    // The reason is copied into the fixture while the class still exists; tests compare it after
    // this function has returned.
    last_reason = cls.bad_reason;
    // The mail file is closed and removed before returning, so a test can demand an empty temp
    // directory and thereby find files the decoder itself left there.
    fio_close(f);
    unlink(path.c_str());
    return r;
  }
  // Lists the normal inbound. After a test has set a separate secure directory, an empty list here
  // means the file went there or was not stored.
  std::vector<std::string> in_files() { return dir_names(inbound); }
  std::string last_reason;  // why the last decoded mail was not taken
};

// The preamble, the text part and the epilogue must not turn up as files: of the whole mail one
// attachment may reach the inbound.
TEST_F(MdecMail, MultipartWithTextAndBase64Attachment) {
  std::string data = random_bytes(1000, 1);
  std::string mail =
      "From: a@b.test\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"XyZ\"\n\n"
      "preamble\n--XyZ\nContent-Type: text/plain\n\nHello there\n--XyZ\n"
      "Content-Type: application/octet-stream; name=\"f.bin\"\nContent-Transfer-Encoding: base64\n\n";
  // base64 by our own helper, cut into 76-character lines
  std::vector<char> b64(codec_b64_encoded_len(data.size()) + 1);
  ASSERT_GT(codec_b64_encode(data.data(), data.size(), b64.data(), b64.size()), 0);
  std::string enc(b64.data());
  // 1000 bytes make 334 groups of four digits, 1336 characters in all, so the loop writes 17 lines
  // of 76 and a last one of 44. The decoder therefore has to carry on across line ends and to
  // accept a short final line.
  for (size_t i = 0; i < enc.size(); i += 76) mail += enc.substr(i, 76) + "\n";
  mail += "--XyZ--\nepilogue\n";
  EXPECT_EQ(decode(mail), MDEC_DONE);
  ASSERT_EQ(in_files(), std::vector<std::string>{"f.bin"});
  EXPECT_EQ(read_all(inbound + "f.bin"), data);
  // The decoder may work in both directories, but has to leave them empty once the attachment is
  // in the inbound.
  EXPECT_TRUE(dir_names(tmp).empty());
  EXPECT_TRUE(dir_names(work).empty());
}

// A mail for the gateway: the gateway gets the text with the mail's
// header block ended by its empty line, and where the decoded files lie;
// its failure keeps the mail.
struct GateSeen {
  std::string text;
  std::vector<std::string> files;
  int answer = 0;
};
// The hook is a plain function without a context argument, so what it sees has to travel through a
// global.
GateSeen g_gate_seen;
// Takes the place of the real converter: it records the text and the file paths, then returns the
// prepared answer. The buffer bounds the text at 4096 bytes, which is ample for the short test
// mail.
int fake_gate_convert(MailClass*, FileHandle* text, const std::vector<std::string>* files) {
  char buf[4096];
  size_t n = fio_read(buf, 1, sizeof buf, text);
  g_gate_seen.text.assign(buf, n);
  // The list pointer may be null, which is recorded as no files.
  g_gate_seen.files = files != nullptr ? *files : std::vector<std::string>{};
  return g_gate_seen.answer;
}

TEST_F(MdecMail, GatewayMailHandsOverItsHeaderBlockAndFiles) {
  // The hooks are global, so the whole set is kept and put back at the end for the tests that
  // follow.
  MdecHooks saved = g_mdec_hooks;
  g_mdec_hooks.gate_inet_to_ftn = fake_gate_convert;
  std::string mail =
      "From: a@b.test\nSubject: hi\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"XyZ\"\n\n"
      "--XyZ\nContent-Type: text/plain\n\nHello there\n--XyZ\n"
      "Content-Type: application/octet-stream; name=\"../f.bin\"\nContent-Transfer-Encoding: base64\n\n"
      "aGVsbG8=\n--XyZ--\n";
  // The decoder has to pass the gateway's answer on unchanged. MDEC_RETRY matters most: if it were
  // turned into MDEC_DONE, a mail the gateway could not take would count as finished.
  for (int answer : {MDEC_DONE, MDEC_RETRY}) {
    g_gate_seen = GateSeen{};
    g_gate_seen.answer = answer;
    std::string path = tmp + "mail.txt";
    write_file(path, mail);
    FileHandle* f = fio_open(path.c_str(), "rbCs");
    ASSERT_NE(f, nullptr);
    // decode() has no way to set the gateway mark and entry, so this test fills the class and runs
    // the decoder itself.
    MailClass cls{};
    char from[] = "a@b.test", subject[] = "hi";
    cls.from = from;
    cls.reply_to = from;
    cls.subject = subject;
    cls.marks = MC_MARK_GATEWAY;
    int entry = 1;
    cls.gate_entry = &entry;
    EXPECT_EQ(mdec_decode_message(f, &cls), answer);
    fio_close(f);
    std::string& t = g_gate_seen.text;
    // The text arrives with CR line ends, so the empty line that closes the header block appears
    // as two CRs in a row. The position found separates the header checks from the body check.
    size_t end = t.find("\r\r");
    ASSERT_NE(end, std::string::npos) << t;
    EXPECT_NE(t.substr(0, end).find("Subject: hi"), std::string::npos) << t;
    // The search starts at the end of the header block, so the text counts only when it stands in
    // the body.
    EXPECT_NE(t.find("Hello there\r", end), std::string::npos) << t;
    ASSERT_EQ(g_gate_seen.files.size(), 1u);
    EXPECT_EQ(g_gate_seen.files[0].substr(0, inbound.size()), inbound);
    // The search begins one character before the file name, at the slash that ends the inbound
    // path. A name that still started with two dots would therefore match "/.." and fail.
    EXPECT_EQ(g_gate_seen.files[0].find("/..", inbound.size() - 1), std::string::npos);
    // The second round stores a file of the same name. Without this cleanup it would find the name
    // taken and have to pick another one.
    for (const std::string& n : in_files()) unlink((inbound + n).c_str());
  }
  g_mdec_hooks = saved;
}

// Without any name in the part, the fallback name is used. The same mail decoded a second time
// must not overwrite the first file: two files remain, and the first still has its content under
// the plain name.
TEST_F(MdecMail, AttachmentWithoutNameIsAttachedAAndMadeUnique) {
  std::string mail =
      "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b1\n\n--b1\n"
      "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\naGVsbG8=\n--b1--\n";
  EXPECT_EQ(decode(mail), MDEC_DONE);
  EXPECT_EQ(decode(mail), MDEC_DONE);
  std::vector<std::string> files = in_files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(read_all(inbound + "attached.a"), "hello");
}

// The base64 layer hides a complete uuencoded file, which appears only when the decoded text is
// scanned again. In its data line "#" stands for 3 bytes, and 86)C are the values 24, 22, 9 and
// 35, whose 24 bits are the bytes of "abc". The slash in the name becomes a dash.
TEST_F(MdecMail, Base64TextPartIsParsedAgain) {
  // A uuencoded file inside a base64 text part.
  std::string uue = "\nbegin 644 dir/name.zip\n#86)C\n`\nend\n";
  std::vector<char> b64(codec_b64_encoded_len(uue.size()) + 1);
  codec_b64_encode(uue.data(), uue.size(), b64.data(), b64.size());
  std::string mail = "MIME-Version: 1.0\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n\n" +
                     std::string(b64.data()) + "\n";
  EXPECT_EQ(decode(mail), MDEC_DONE);
  ASSERT_EQ(in_files(), std::vector<std::string>{"dir-name.zip"});
  EXPECT_EQ(read_all(inbound + "dir-name.zip"), "abc");
}

// With no blank or two blanks after the colon the field is not taken as a content type. The mail
// then has no attachment, but it still counts as decoded, with its body treated as text.
TEST_F(MdecMail, ContentTypeNeedsExactlyOneBlank) {
  for (const char* ct : {"Content-Type:application/octet-stream; name=x.bin", "Content-Type:  application/octet-stream; name=x.bin"}) {
    std::string mail = std::string("MIME-Version: 1.0\n") + ct + "\nContent-Transfer-Encoding: base64\n\naGVsbG8=\n";
    EXPECT_EQ(decode(mail), MDEC_DONE);
    EXPECT_TRUE(in_files().empty()) << ct;
  }
}

// In a digest a part is a message by default. The empty line after the boundary ends the part's
// own header, so the Content-Type that follows belongs to the inner message and must not produce a
// file.
TEST_F(MdecMail, DigestPartsAreMessagesCopiedAsText) {
  std::string mail =
      "MIME-Version: 1.0\nContent-Type: multipart/digest; boundary=d\n\n--d\n\n"
      "Content-Type: application/octet-stream; name=x.bin\nContent-Transfer-Encoding: base64\n\naGVsbG8=\n--d--\n";
  EXPECT_EQ(decode(mail), MDEC_DONE);
  EXPECT_TRUE(in_files().empty());
}

// The checks ask for bounded work and a definite result, not for a useful decoding: odd but
// readable mails end as MDEC_DONE, impossible numbers and a cut file as MDEC_BAD.
TEST_F(MdecMail, HostileInputIsBounded) {
  // 10,000 nested multiparts, each with its own boundary, then a file.
  std::string deep = "MIME-Version: 1.0\n";
  // Each round opens a multipart and starts its first part, and the next round's header is the
  // header of that part, so the levels really nest. A parser that called itself for each level
  // without a cap would need 10000 stack frames.
  for (int i = 0; i < 10000; ++i) deep += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\n\n--b" + std::to_string(i) + "\n";
  deep += "Content-Type: application/octet-stream; name=deep.bin\nContent-Transfer-Encoding: base64\n\naGVsbG8=\n";
  EXPECT_EQ(decode(deep), MDEC_DONE);
  EXPECT_TRUE(in_files().empty());  // deeper than the cap: kept as text

  // A 10 MB header line and a 300-character boundary.
  std::string huge = "MIME-Version: 1.0\nX-Long: " + std::string(10 * 1024 * 1024, 'h') + "\nContent-Type: multipart/mixed; boundary=\"" +
                     std::string(300, 'q') + "\"\n\n--" + std::string(300, 'q') + "\nContent-Type: text/plain\n\nhi\n";
  EXPECT_EQ(decode(huge), MDEC_DONE);

  // Partial numbers: 0, above the total, a total too large: refused, and
  // the mail is to be kept aside.
  for (const char* p : {"number=0; total=2", "number=3; total=2", "number=1; total=100000"}) {
    std::string mail = std::string("MIME-Version: 1.0\nContent-Type: message/partial; id=\"abc\"; ") + p + "\n\nbody\n";
    EXPECT_EQ(decode(mail), MDEC_BAD) << p;
  }
  // A refused piece must leave no record behind, or later pieces with the same id could be joined
  // with it.
  EXPECT_TRUE(dir_names(queue).empty());

  // UUE without "end" (the mail was cut), and bad names.
  EXPECT_EQ(decode("Subject: x\n\nbegin 644 ../x\nM86)C\n"), MDEC_BAD);
  // A bad name is no reason to refuse the mail: the attachment is stored under a corrected name.
  // The loop further down then inspects whatever names came out, without fixing their exact
  // spelling.
  for (const char* n : {"..", "-x", "a b", ">x"}) {
    std::string mail = std::string("MIME-Version: 1.0\nContent-Type: application/octet-stream; name=\"") + n +
                       "\"\nContent-Transfer-Encoding: base64\n\naGVsbG8=\n";
    EXPECT_EQ(decode(mail), MDEC_DONE);
  }
  for (const std::string& f : in_files()) {
    EXPECT_NE(f[0], '.');
    EXPECT_NE(f[0], '-');
    EXPECT_EQ(f.find(' '), std::string::npos);
  }
  // Nothing outside the scratch inbound, queue, tmp and work.
  EXPECT_EQ(dir_names(dir.path), (std::vector<std::string>{"in", "queue", "tmp", "work"}));
}

// A mail of one attachment with the given part header and body.
std::string one_part(const std::string& part_headers, const std::string& body) {
  // The caller's headers must end with a line end, since the "\n" added here is the empty line
  // that closes them. The line end before the closing boundary belongs to the boundary, so the
  // decoded file ends where the body ends.
  return "From: a@b.test\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"q1\"\n\n--q1\n" + part_headers +
         "\n" + body + "\n--q1--\n";
}

// The rows cover an escape and a soft break at every kind of place: blanks at a line end are
// dropped unless written as =20, blanks between "=" and the line end do not spoil a soft break,
// hex digits may be lower case, and an incomplete "=4" at the end stays as it is.
TEST_F(MdecMail, QuotedPrintableKeepsEveryByteAndItsSoftBreaks) {
  struct Case {
    const char* body;
    std::string file;
  } cases[] = {
      {"A=42=\nC=44=45=\nF=\nG", "ABCDEFG"},
      {"line one  \nline two=20\n=00=0D=0A=FF=", std::string("line one\nline two \n\0\r\n\xff", 23)},
      {"soft =  \nbreak", "soft break"},
      {"a=3d=3D=4", "a==" "=4"},
  };
  // The counter gives each case its own file name, so a result left by an earlier case cannot be
  // read by mistake.
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string name = "qp" + std::to_string(++k) + ".bin";
    EXPECT_EQ(decode(one_part("Content-Type: application/octet-stream; name=\"" + name +
                                  "\"\nContent-Transfer-Encoding: quoted-printable\n",
                              c.body)),
              MDEC_DONE);
    // The expected value is a std::string because one case holds a NUL. Its length is given as 23:
    // nine bytes for each of the two text parts, then LF, NUL, CR, LF and 0xFF.
    EXPECT_EQ(read_all(inbound + name), c.file);
  }
}

// 8bit and binary parts are the bytes between their header and the line
// end before the boundary: lines of any length, CR LF, lone CRs, NULs.
TEST_F(MdecMail, EightBitPartsAreTakenAsTheyStand) {
  // The long runs would break a reader that cuts lines to a fixed buffer, and the lone CR and the
  // NUL would break one that works with text lines. The NUL comes from a counted string, because
  // in a literal it would end the text.
  std::string data = std::string(2000, 'x') + "\r\n" + std::string(1500, 'y') + std::string(1, '\0') + "z\r" +
                     std::string(3000, 'w') + "\n\r\nend";
  // The three labels are treated alike: none of them changes the bytes, even where the data does
  // not fit the label "7bit".
  for (const char* cte : {"8bit", "binary", "7bit"}) {
    SCOPED_TRACE(cte);
    std::string name = std::string(cte) + ".dat";
    // CR LF line ends throughout, as a mail fetched by POP3 has them.
    std::string mail = "From: a@b.test\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=q2\r\n\r\n"
                       "--q2\r\nContent-Type: application/octet-stream; name=" + name +
                       "\r\nContent-Transfer-Encoding: " + cte + "\r\n\r\n" + data + "\r\n--q2--\r\n";
    EXPECT_EQ(decode(mail), MDEC_DONE);
    // The CR LF in front of the closing boundary is not part of the file, while the CR LF pairs
    // inside the data have to survive.
    EXPECT_EQ(read_all(inbound + name), data);
  }
}

// The order matters: "a%20b.zip" first becomes "a b.zip" and then "a_b.zip". If the name were
// cleaned first, characters hidden in an escape would pass unseen. The file name of the
// disposition wins over the name in the content type, which serves as the fallback.
TEST_F(MdecMail, NamesAreDecodedBeforeTheyAreMadeSafe) {
  struct Case {
    std::string headers;
    std::string name;
  } cases[] = {
      {"Content-Type: application/octet-stream\nContent-Disposition: attachment; filename*=UTF-8''a%20b.zip\n",
       "a_b.zip"},
      {"Content-Type: application/octet-stream\nContent-Disposition: attachment;\n filename*0*=us-ascii'en'long%2D;\n"
       " filename*1=\"name\"; filename*2*=.tar.gz\n",
       "long-name.tar.gz"},
      {"Content-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"=?UTF-8?Q?r=C3=A9_f?=.txt\"\n",
       "r___f.txt"},
      {"Content-Type: application/octet-stream; name*=UTF-8''ct%2Dname.bin\nContent-Disposition: attachment\n",
       "ct-name.bin"},
      {"Content-Type: application/octet-stream; name=\"fallback.bin\"\n", "fallback.bin"},
      {"Content-Type: application/octet-stream; name=\"x.bin\"\nContent-Disposition: attachment; filename=\"../y.bin\"\n",
       "_-y.bin"},
      {"Content-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"" + std::string(300, 'n') +
           ".arc\"\n",
       std::string(60, 'n') + ".arc"},
  };
  // In the encoded word the two bytes of the accented letter and the blank written as an
  // underscore become one underscore each, hence "r___f.txt". The continued name is put together
  // from its numbered pieces, of which just the starred ones are percent-decoded.
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    std::string data = random_bytes(100, unsigned(++k));
    std::vector<char> b64(codec_b64_encoded_len(data.size()) + 1);
    codec_b64_encode(data.data(), data.size(), b64.data(), b64.size());
    EXPECT_EQ(decode(one_part(c.headers + "Content-Transfer-Encoding: base64\n", b64.data())), MDEC_DONE);
    // The whole directory listing is compared, so a second file under the undecoded name would
    // fail the case too. The unlink below keeps the next comparison exact.
    EXPECT_EQ(in_files(), std::vector<std::string>{c.name});
    EXPECT_EQ(read_all(inbound + c.name), data);
    unlink((inbound + c.name).c_str());
  }
}

// An attachment that did not end properly is incomplete: refused, with
// the reason, and nothing reaches the inbound.
TEST_F(MdecMail, AttachmentsCutShortAreRefused) {
  // The data is far larger than the pieces put into the mails, so each mail really stops in the
  // middle of the file.
  std::string data = random_bytes(3000, 31);
  std::vector<char> b64(codec_b64_encoded_len(data.size()) + 1);
  codec_b64_encode(data.data(), data.size(), b64.data(), b64.size());
  std::string enc(b64.data());
  std::string head = "From: a@b.test\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=q3\n\n--q3\n"
                     "Content-Type: application/octet-stream; name=cut.bin\nContent-Transfer-Encoding: ";
  // The first mail holds 1000 digits, which are 250 complete groups, so only the absent boundary
  // shows that it was cut. The last has no boundary at all and may end with the file, but 401
  // digits leave one over, and its six bits cannot make a byte.
  const std::string mails[] = {
      head + "base64\n\n" + enc.substr(0, 1000) + "\n",                       // no closing boundary
      head + "8bit\n\n" + data.substr(0, 100),                                // the same for 8bit
      head + "quoted-printable\n\nabc=\ndef",                                 // and quoted-printable
      "From: a@b.test\nMIME-Version: 1.0\nContent-Type: application/octet-stream; name=cut.bin\n"
      "Content-Transfer-Encoding: base64\n\n" + enc.substr(0, 401),               // a group of one digit
  };
  for (const std::string& m : mails) {
    SCOPED_TRACE(m.substr(0, 200));
    EXPECT_EQ(decode(m), MDEC_BAD);
    // The full text is compared, so the reason has to name the file as well as the kind of
    // failure. The sysop sees from it which attachment was incomplete.
    EXPECT_EQ(last_reason, msg(MDEC_MSG_BAD_CUT, "cut.bin"));
    EXPECT_TRUE(in_files().empty());
  }
  // The decoder had already begun to write the file when it met the end, so it has to remove its
  // partial output as well as refuse the mail.
  EXPECT_TRUE(dir_names(tmp).empty());
  EXPECT_TRUE(dir_names(work).empty());
}

// Segment numbers no store can take refuse the mail with a reason; nothing
// is stored and nothing decoded as a whole file.
TEST_F(MdecMail, ImpossibleSegmentNumbersAreRefused) {
  // A uuencoded data line with its terminator, shared by the dialects that carry one. It gives the
  // mails a real body, so an empty inbound shows that the numbers stopped the decoding.
  std::string uue = "M86)C86)C86)C86)C86)C86)C86)C86)C86)C86)C86)C86)C86)C86)C86)C\n`\nend\n";
  // The mail, and the name and numbers expected in the reason. The numbers follow the notation of
  // the mail: an Ftn-Seg value is quoted as written, such as "5-3", the others read "5 of 3". A
  // partial without an id is reported under its content type.
  struct Case {
    std::string mail;
    const char* name;
    const char* numbers;
  } cases[] = {
      {"MIME-Version: 1.0\nContent-Type: message/partial; id=\"p@x\"; number=5; total=3\n\nbody\n", "p@x", "5 of 3"},
      {"MIME-Version: 1.0\nContent-Type: message/partial; id=\"p@x\"; number=0; total=0\n\nbody\n", "p@x", "0 of 0"},
      {"MIME-Version: 1.0\nContent-Type: message/partial; id=\"p@x\"; number=1; total=4294967295\n\nbody\n", "p@x",
       "1 of 4294967295"},
      {"MIME-Version: 1.0\nContent-Type: message/partial; number=1; total=2\n\nbody\n", "message/partial", "1 of 2"},
      {"Subject: x\n\nFtn-File: s.bin\nFtn-Seg: 5-3\nbegin 644 s.bin\n" + uue, "s.bin", "5-3"},
      {"Subject: x\n\nFtn-File: s.bin\nFtn-Seg: 0-0\nbegin 644 s.bin\n" + uue, "s.bin", "0-0"},
      {"Subject: x\n\nFtn-File: s.bin\nFtn-Seg: -1-3\nbegin 644 s.bin\n" + uue, "s.bin", "-1-3"},
      {"Subject: x\n\nFtn-File: s.bin\nFtn-Seg: 1-4294967295\nbegin 644 s.bin\n" + uue, "s.bin", "1-4294967295"},
      {"Subject: x\n\nALLFIX_MSG_ID: 0000002A-1234ABCD\nALLFIX_FILE_NAME: a.bin\nALLFIX_FILE_PART_BEGIN: 5/3\n" + uue,
       "a.bin", "5 of 3"},
      {"Subject: x\n\nsection 5 of 3 of file m.zip  < uuencode by test >\n\n" + uue, "m.zip", "5 of 3"},
  };
  // 4294967295 is the largest 32-bit value and must be refused as a total, not wrapped to a small
  // one. In the same way -1 has to be recognised as negative and not read as a huge unsigned
  // number.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mail.substr(0, 120));
    EXPECT_EQ(decode(c.mail), MDEC_BAD);
    EXPECT_EQ(last_reason, msg(MDEC_MSG_BAD_SEGMENT, c.name, c.numbers));
    EXPECT_TRUE(in_files().empty());
    EXPECT_TRUE(dir_names(queue).empty());
  }
}

TEST_F(MdecMail, PartialPiecesInAnyOrderJoinIntoOneMail) {
  // The inner mail is complete in itself and carries the attachment. The outer mails are mere
  // wrappers, so nothing can be decoded until the text has been put together again.
  std::string inner = "Subject: inner\nMIME-Version: 1.0\nContent-Type: application/octet-stream; name=j.bin\n"
                      "Content-Transfer-Encoding: base64\n\naGVsbG8gd29ybGQ=\n";
  // Three pieces of the inner mail, split at line ends.
  size_t a = inner.find('\n', 30) + 1, b = inner.find('\n', 90) + 1;
  // The cuts fall inside the inner header: the first piece ends after MIME-Version at offset 33,
  // the second holds the two Content lines up to offset 118, and the third starts with the empty
  // line. No single piece describes the attachment, so the join must restore the bytes exactly.
  std::vector<std::string> pieces = {inner.substr(0, a), inner.substr(a, b - a), inner.substr(b)};
  ASSERT_EQ(pieces[0] + pieces[1] + pieces[2], inner);
  // The last piece comes first, so the store has to accept a piece before it has seen the start of
  // the mail.
  for (int n : {3, 1, 2}) {
    std::string p = pieces[n - 1];
    std::string mail = "MIME-Version: 1.0\nContent-Type: message/partial; id=\"pid@x\"; number=" + std::to_string(n) +
                       "; total=3\n\n" + p;
    EXPECT_EQ(decode(mail), MDEC_DONE);
  }
  std::vector<std::string> q = dir_names(queue);
  std::vector<std::string> ins;
  for (const std::string& f : q)
    if (f.size() > 3 && f.substr(f.size() - 3) == ".in") ins.push_back(f);
  // The joined mail appears in the queue directory as one ".in" file, beside any records kept
  // there. More than one would mean that the pieces were not recognised as belonging together.
  ASSERT_EQ(ins.size(), 1u);
  // Joining yields a mail, not a file, so a second decoding pass is needed to get the attachment
  // into the inbound.
  EXPECT_EQ(decode(read_all(queue + ins[0])), MDEC_DONE);
  ASSERT_EQ(in_files(), std::vector<std::string>{"j.bin"});
  EXPECT_EQ(read_all(inbound + "j.bin"), "hello world");
}

// ---- independent encoders ----

TEST_F(MdecMail, MpackPiecesInShuffledOrder) {
  // Here the splitting is done by a foreign program, so the test does not merely show that our own
  // encoder and decoder share the same idea of the format.
  if (!have_program("mpack")) GTEST_SKIP() << "mpack not installed";
  std::string data = random_bytes(70000, 7);
  write_file(dir.file("big.bin"), data);
  std::string cmd = "cd " + dir.path + " && mpack -s test -m 20000 -o piece big.bin >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::vector<std::string> pieces;
  // The scratch root also holds the source file and the working directories; rfind with position 0
  // matches names that start with "piece".
  for (const std::string& f : dir_names(dir.path))
    if (f.rfind("piece", 0) == 0) pieces.push_back(f);
  // With a single piece the test would pass without a join, so the limit given to mpack must
  // really have split the file.
  ASSERT_GT(pieces.size(), 1u);
  // The fixed seed makes the order repeatable, so a failure can be reproduced.
  std::mt19937 g(3);
  std::shuffle(pieces.begin(), pieces.end(), g);
  for (const std::string& p : pieces) {
    EXPECT_EQ(decode(read_all(dir.file(p))), MDEC_DONE);
    unlink(dir.file(p).c_str());
  }
  std::vector<std::string> ins;
  for (const std::string& f : dir_names(queue))
    if (f.size() > 3 && f.substr(f.size() - 3) == ".in") ins.push_back(f);
  ASSERT_EQ(ins.size(), 1u);
  EXPECT_EQ(decode(read_all(queue + ins[0])), MDEC_DONE);
  ASSERT_EQ(in_files(), std::vector<std::string>{"big.bin"});
  EXPECT_EQ(read_all(inbound + "big.bin"), data);
}

TEST_F(MdecMail, UuenviewTextPastedIntoAPlainBody) {
  if (!have_program("uuenview")) GTEST_SKIP() << "uuenview (uudeview) not installed";
  // The two options select uuencode and xxencode. Both start with a "begin" line, so the decoder
  // has to find out from the data which alphabet is in use.
  for (const char* opt : {"-u", "-x"}) {
    SCOPED_TRACE(opt);
    std::string data = random_bytes(5000, 11);
    write_file(dir.file("u.dat"), data);
    std::string out = dir.file("u.txt");
    std::string cmd = "cd " + dir.path + " && uuenview " + opt + " u.dat > u.txt 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Text stands before and after the block: the decoder has to find the file within an ordinary
    // letter and to stop at its end.
    std::string mail = "Subject: files\n\nHere it comes:\n\n" + read_all(out) + "\nbye\n";
    unlink(out.c_str());
    unlink(dir.file("u.dat").c_str());
    EXPECT_EQ(decode(mail), MDEC_DONE);
    ASSERT_EQ(in_files(), std::vector<std::string>{"u.dat"});
    EXPECT_EQ(read_all(inbound + "u.dat"), data);
    unlink((inbound + "u.dat").c_str());
  }
}

TEST_F(MdecMail, MultiSectionUuencodeJoinsInOneMailOrSeveral) {
  if (!have_program("uuenview")) GTEST_SKIP() << "uuenview (uudeview) not installed";
  std::string data = random_bytes(9000, 21);
  write_file(dir.file("ms.zip"), data);
  std::string cmd = "cd " + dir.path + " && uuenview -u ms.zip > ms.txt 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string enc = read_all(dir.file("ms.txt"));
  unlink(dir.file("ms.txt").c_str());
  unlink(dir.file("ms.zip").c_str());
  // The data lines, cut into two sections.
  std::vector<std::string> lines;
  std::istringstream in(enc);
  // Drops the begin and end lines and the empty ones, since the sections built below supply their
  // own.
  for (std::string l; std::getline(in, l);)
    if (l.rfind("begin ", 0) != 0 && l != "end" && !l.empty()) lines.push_back(l);
  size_t half = lines.size() / 2;
  // The first section has the "begin" line but no "end"; the second is the other way round.
  // Neither is a whole file, and only the section lines tell that they belong together.
  std::string s1 = "section 1 of 2 of file ms.zip  < uuencode by test >\n\nbegin 644 ms.zip\n";
  for (size_t i = 0; i < half; ++i) s1 += lines[i] + "\n";
  s1 += "--- cut here ---\n";
  std::string s2 = "--- cut here ---\nsection 2 of 2 of file ms.zip  < uuencode by test >\n\n";
  for (size_t i = half; i < lines.size(); ++i) s2 += lines[i] + "\n";
  s2 += "end\n";
  // With both sections in one mail the file is in the inbound after a single call, and the cut
  // marks between them are not taken for data.
  EXPECT_EQ(decode("Subject: both\n\n" + s1 + s2 + "bye\n"), MDEC_DONE);
  ASSERT_EQ(in_files(), std::vector<std::string>{"ms.zip"});
  EXPECT_EQ(read_all(inbound + "ms.zip"), data);
  unlink((inbound + "ms.zip").c_str());
  // One section per mail, the second first.
  EXPECT_EQ(decode("Subject: two\n\n" + s2), MDEC_DONE);
  // The first mail brings the section without a "begin" line. It has to be kept until the other
  // arrives and must not surface as a damaged file.
  EXPECT_TRUE(in_files().empty());
  EXPECT_EQ(decode("Subject: one\n\n" + s1), MDEC_DONE);
  // Unlike message/partial, the joined sections give the file directly: the call that brings the
  // missing section also writes it to the inbound, without a second pass.
  ASSERT_EQ(in_files(), std::vector<std::string>{"ms.zip"});
  EXPECT_EQ(read_all(inbound + "ms.zip"), data);
}

// ---- FidoNet messages carried in the mail ----

// Standard uuencoding of data (lines of up to 45 bytes).
std::string uuencode_lines(const std::string& data) {
  // Six bits become a printable character by adding 32, so a line length of 45 is written as "M".
  // Zero would be a blank, which mail systems may strip at a line end, so it is written as a
  // backquote.
  auto c = [](unsigned v) { return char(v == 0 ? '`' : v + 32); };
  std::string out;
  for (size_t pos = 0; pos < data.size(); pos += 45) {
    size_t n = std::min<size_t>(45, data.size() - pos);
    out += c(unsigned(n));
    // Three bytes make four characters. A short last group is filled up with zero bytes, and the
    // length at the start of the line tells the reader how many of them are real.
    for (size_t i = 0; i < n; i += 3) {
      unsigned char b[3] = {0, 0, 0};
      for (size_t k = 0; k < 3 && i + k < n; ++k) b[k] = static_cast<unsigned char>(data[pos + i + k]);
      out += c(b[0] >> 2);
      out += c(((b[0] & 3) << 4) | (b[1] >> 4));
      out += c(((b[1] & 15) << 2) | (b[2] >> 6));
      out += c(b[2] & 63);
    }
    out += "\n";
  }
  // Ends with the zero-length line but adds no "begin" or "end", because the ALLFIX message marks
  // its text part with lines of its own.
  return out + "`\n";
}

struct MdecCarried : MdecMail {
  std::string net;
  // The base has to run first: it creates the scratch path used here and clears the netmail
  // folder, which would undo the setting below if the order were changed.
  void SetUp() override {
    MdecMail::SetUp();
    net = dir.path + "/net/";
    mkdir(net.c_str(), 0755);
    std::snprintf(g_cfg.netmail_dir, sizeof g_cfg.netmail_dir, "%s", net.c_str());
  }
  void TearDown() override {
    // The folder name is global too, and its directory goes away with the fixture, so it is
    // cleared for later tests.
    g_cfg.netmail_dir[0] = '\0';
    MdecMail::TearDown();
  }
  // The fields of a stored netmail that the tests look at, copied out so that the file may be
  // deleted afterwards.
  struct Netmail {
    std::string from, to, subject, text;
  };
  // Every netmail of the folder (the mail's own text is one of them).
  std::vector<Netmail> netmails() {
    // Reads the stored message format directly: a fixed header of 190 bytes with the sender at
    // offset 0, the addressee at 36 and the subject at 72, followed by the text. Other files and
    // those too short for a header are passed over.
    std::vector<Netmail> out;
    for (const std::string& f : dir_names(net)) {
      if (f.size() < 5 || f.substr(f.size() - 4) != ".msg") continue;
      std::string m = read_all(net + f);
      if (m.size() < 190) continue;
      // A field that uses its full width has no terminating NUL, so the length search is limited
      // to the field and cannot run on into the next one.
      auto field = [&](size_t at, size_t len) { return std::string(m.c_str() + at, ::strnlen(m.c_str() + at, len)); };
      out.push_back({field(0, 36), field(36, 36), field(72, 72), m.substr(190)});
    }
    return out;
  }
  // Picks the carried message by its subject, which differs from that of the mail around it. The
  // pointer leads into the caller's vector and is good until that vector is changed or refilled;
  // null means the message was not written.
  const Netmail* carried(const std::vector<Netmail>& all) {
    for (const Netmail& n : all)
      if (n.subject == "Hello") return &n;
    return nullptr;
  }
};

TEST_F(MdecCarried, TransxAndAllfixMessagesForUsBecomeNetmail) {
  // The text has 26 bytes, 13 in each line with its CR, which is the length announced in the
  // TransX mail. That mail carries the lines with LF ends, so finding this text in the netmail
  // also shows the change to CR.
  const std::string body = "Hello there.\rSecond line.\r";
  struct Case {
    uint8_t dialects;
    std::string mail_for_us, mail_for_others;
  };
  // The builders differ from case to case in the destination address alone, so the outcome can
  // depend on nothing else.
  auto transx = [](const char* to) {
    return std::string("Subject: Transport\nFrom: peer@kov.test\n\n") +
           "Trans-Msgid: 1234.5@kov.test\nTrans-From: Peer Sysop, 2:5020/100\nTrans-To: Joe Sysop, " + to +
           "\nTrans-Subject: Hello\nTrans-Date: 01 Jan 26  12:00:00\nTrans-Flags: 1\n"
           "Trans-Message-Length: 26\nTrans-Message-Begin\nHello there.\nSecond line.\nTrans-Message-End\n";
  };
  auto allfix = [&](const char* to) {
    return std::string("Subject: ALLFIX\n\nALLFIX_MSG_ID: 0000002A-00000001\nALLFIX_MSG_ORIG_ADDRS: 2:5020/100\n") +
           "ALLFIX_MSG_DEST_ADDRS: " + to +
           "\nALLFIX_MSG_FROM: Peer Sysop\nALLFIX_MSG_TO: Joe Sysop\nALLFIX_MSG_SUBJ: Hello\n"
           "ALLFIX_MSG_DATE: 01 Jan 26  12:00:00\nALLFIX_MSG_FLAGS: 1\nALLFIX_MSG_PART_BEGIN\n" +
           uuencode_lines(body) + "ALLFIX_MSG_PART_END\n";
  };
  // Our own address in the fixture is 2:5020/1. The other address shares zone and net with it, so
  // the decoder has to compare the node number as well.
  const Case cases[] = {
      {MC_DIAL_TRANSX, transx("2:5020/1"), transx("2:5020/999")},
      {MC_DIAL_ALLFIX, allfix("2:5020/1"), allfix("2:5020/999")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dialects == MC_DIAL_TRANSX ? "TransX" : "ALLFIX");
    EXPECT_EQ(decode(c.mail_for_us, nullptr, c.dialects), MDEC_DONE);
    std::vector<Netmail> all = netmails();
    const Netmail* n = carried(all);
    ASSERT_NE(n, nullptr) << all.size() << " netmails";
    EXPECT_EQ(n->from, "Peer Sysop");
    EXPECT_EQ(n->to, "Joe Sysop");
    EXPECT_NE(n->text.find(body), std::string::npos) << n->text;
    // The folder is emptied before the next mail; otherwise the carried message just found would
    // still be there and the check for null would fail.
    for (const std::string& f : dir_names(net)) unlink((net + f).c_str());

    // Addressed to another system: not written.
    EXPECT_EQ(decode(c.mail_for_others, nullptr, c.dialects), MDEC_DONE);
    all = netmails();
    EXPECT_EQ(carried(all), nullptr);
    for (const std::string& f : dir_names(net)) unlink((net + f).c_str());
  }
  EXPECT_TRUE(dir_names(work).empty()) << "the message texts are not left behind";
}

// With netmail going into packets, the mail's text and a carried message
// both become packed messages of the fetch task's packet, the folder stays
// empty.
TEST_F(MdecCarried, NetmailGoesIntoTheFetchTasksPacket) {
  // The switch is global and is turned off again at the end of the test. It directs netmail into
  // the packet although a folder is configured.
  g_cfg.netmail_as_packets = true;
  g_cfg.mail_pkt_type = PKT_FORMAT_2PLUS;
  std::string pkt = tmp + "fetch.pkt";
  FileHandle* p = fio_open(pkt.c_str(), "c+b");
  ASSERT_NE(p, nullptr);
  // The packet starts with its header, as the fetch task would have prepared it, so that the
  // messages are appended behind it.
  ASSERT_EQ(pkt_write_header(PKT_FORMAT_2PLUS, own_addr, own_addr, "", p), 0);
  // The intake context carries the open packet to the decoder. decode() passes no context, which
  // is why the class is filled by hand here.
  MailIntakeCtx intake{};
  intake.packet = p;
  std::string path = tmp + "mail.txt";
  write_file(path, "Subject: Transport\nFrom: peer@kov.test\n\nTrans-Msgid: 1.2@kov.test\n"
                   "Trans-From: Peer Sysop, 2:5020/100\nTrans-To: Joe Sysop, 2:5020/1\nTrans-Subject: Hello\n"
                   "Trans-Date: 01 Jan 26  12:00:00\nTrans-Message-Begin\nCarried text.\nTrans-Message-End\n"
                   "A line of the mail itself.\n");
  FileHandle* f = fio_open(path.c_str(), "rbCs");
  ASSERT_NE(f, nullptr);
  MailClass cls{};
  cls.ctx = &intake;
  cls.dialects = MC_DIAL_TRANSX;
  char from[] = "Some One", reply[] = "someone@example.test", subject[] = "Transport";
  cls.from = from;
  cls.reply_to = reply;
  cls.subject = subject;
  EXPECT_EQ(mdec_decode_message(f, &cls), MDEC_DONE);
  fio_close(f);
  mbox_history_write(&intake);
  // The flag tells the owner of the packet that something was written behind the header.
  EXPECT_TRUE(intake.flags & MBOX_CTX_PACKET_USED);
  EXPECT_TRUE(dir_names(net).empty());

  // Read the messages back.
  ASSERT_EQ(fio_seek(p, PKT_HEADER_SIZE, SEEK_SET), 0);
  std::vector<std::string> subjects;
  std::string texts;
  // Two messages are expected but up to three are read, so an unwanted third would appear in the
  // list. The loop ends early when no further message header can be read.
  for (int i = 0; i < 3; ++i) {
    MessageRecord m{};
    if (msg_read_header(p, &m, MSG_FORM_PACKED) != 1) break;
    subjects.push_back(m.header.subject);
    // The text of a packed message ends with a NUL, and the end of the file gives a negative
    // value; the comparison with zero stops at both. Reading up to the NUL also leaves the
    // position at the next message header.
    int c;
    while ((c = fio_getc(p)) > 0) texts += char(c);
    msg_record_free(&m);
  }
  fio_close(p);
  // The order counts: the carried message is written while the mail is being read, the mail's own
  // text after it.
  EXPECT_EQ(subjects, (std::vector<std::string>{"Hello", "Transport"}));
  EXPECT_NE(texts.find("Carried text.\r"), std::string::npos) << texts;
  EXPECT_NE(texts.find("someone@example.test\r"), std::string::npos) << "an unknown sender's address heads the text";
  EXPECT_NE(texts.find("A line of the mail itself.\r"), std::string::npos) << texts;
  g_cfg.netmail_as_packets = false;
}

// ---- our own encoder, every dialect and encoding ----

struct Captured {
  std::vector<std::string> mails;
};
// The channel functions get no pointer to the test, so the running fixture leaves its collector
// here and takes it back in TearDown.
Captured* g_cap = nullptr;
// An opened channel means a new mail, so the lines that follow go to the last entry. A file the
// encoder splits opens the channel several times and fills several entries.
int cap_open(MailSendCtx*, TransferFile*, uint64_t, FileHandle*, MencChannel*) {
  g_cap->mails.emplace_back();
  return 0;
}
// The line arrives without its line end, which is added here. The length is returned to report the
// data as taken; a call without a line adds nothing.
long cap_put(MencChannel*, char*, long len, const char* line, uint8_t) {
  if (line == nullptr) return 0;
  g_cap->mails.back() += line;
  g_cap->mails.back() += "\n";
  return len;
}
int cap_close(MailSendCtx*, MencChannel*) { return 0; }

struct MdecRoundTrip : MdecMail {
  MailAccount acc{};
  MailLink link{};
  MailFetchLink fetch{};
  NodeRecord node{};
  FtnAddr node_addr{0, 2, 5020, 100, 0};
  char node_name[NODE_NAME_SIZE + 1] = "Peer System";
  QueueNode q;
  MailSendCtx ctx{};
  Captured cap;
  MencChannelOps saved{};

  // Installs the capturing channel behind the real encoder and builds a node with one mail link. A
  // test changes the style, limit or options of that link and then calls send(), so the mails hold
  // whatever the real encoder makes of them.
  void SetUp() override {
    MdecMail::SetUp();
    // The previous channel is saved before it is replaced, since other tests in the same program
    // use the global table too.
    saved = g_menc_channel;
    g_cap = &cap;
    g_menc_channel = {cap_open, cap_put, cap_close, nullptr, nullptr, nullptr};
    std::snprintf(acc.mail_user, sizeof acc.mail_user, "fido");
    std::snprintf(acc.mail_domain, sizeof acc.mail_domain, "kov.test");
    acc.type = MAT_UUCP;
    std::snprintf(link.address, sizeof link.address, "peer@kov.test");
    std::snprintf(link.subject, sizeof link.subject, "Fido mail");
    link.account_mask = 1;
    // The low bits give the link kind for sending, the shifted ones that for fetching; the node
    // uses mail both ways.
    node.link_kinds = uint8_t(LINK_MAIL | (LINK_MAIL << NODE_LINK_FETCH_SHIFT));
    node.name = node_name;
    node.akas = &node_addr;
    node.aka_count = 1;
    node.send_link = &link;
    node.fetch_link = &fetch;
    q.node = &node;
    q.number = 0x2A;
    ctx.queue = &q;
    ctx.account = &acc;
  }
  void TearDown() override {
    // The channel is put back before the collector pointer is cleared and the base cleans up.
    g_menc_channel = saved;
    g_cap = nullptr;
    MdecMail::TearDown();
  }
  void style(uint8_t dialect, MailEncoding e) {
    // Base85 is chosen by a flag of its own and not by a value in the encoding field, so that
    // field stays 0 when the flag is set.
    bool b85 = e == MENC_B85;
    link.style = uint8_t((dialect << MLS_DIALECT_SHIFT) | ((b85 ? 0 : e) << MLS_ENCODING_SHIFT) | (b85 ? MLS_B85 : 0));
  }
  // The sender's data as the queue engine hands it over: enciphered with
  // `cipher` when given; the digest over the plain data, keyed with the
  // session password.
  bool send(const std::string& name, const std::string& plain, CipherCtx* cipher, const char* password) {
    // Works on a copy, because the plain text is still needed: the CRC and the digest below are
    // taken over it. That is how a reader with the wrong key notices the mistake.
    std::string data = plain;
    if (cipher != nullptr) cipher_encrypt(cipher, reinterpret_cast<uint8_t*>(data.data()), data.size());
    TransferFile tf;
    tf.name = name;
    tf.size = uint32_t(data.size());
    tf.piece_size = uint32_t(data.size());
    tf.segment_count = 1;
    tf.file_id = 0x1234ABCD;
    tf.crc = util_crc32_update(plain.data(), plain.size(), 0xFFFFFFFFu);
    // With a single segment the piece is the whole file, so both checksums are the same.
    tf.piece_crc = tf.crc;
    Md5Ctx md;
    md5_init(&md);
    // The password is hashed before the data. A receiver who knows it gets the same digest, while
    // someone who has just the file does not.
    if (password != nullptr) md5_update(&md, password, std::strlen(password));
    md5_update(&md, plain.data(), plain.size());
    md5_final(tf.md5, &md);
    tf.flags = QF_CHECKSUMS;
    // The encoder needs this order: begin, then the blocks in sequence, then send. An empty file
    // skips the loop, but its begin and send calls still have to produce a complete mail.
    if (menc_begin_file(nullptr, &tf, &ctx) != 0) return false;
    for (size_t pos = 0; pos < data.size(); pos += CODEC_BLOCK_SIZE) {
      size_t n = std::min<size_t>(CODEC_BLOCK_SIZE, data.size() - pos);
      if (menc_encode_block(reinterpret_cast<const uint8_t*>(data.data() + pos), n, &ctx) != 0) return false;
    }
    return menc_send_file(nullptr, &tf, &ctx) == 0;
  }
  // The simpler form for mails without a cipher or digest. It sets a modification time and leaves
  // the checksum flag unset, so the mail announces a CRC but proves no sender.
  bool send(const std::string& name, const std::string& data) {
    TransferFile tf;
    tf.name = name;
    tf.size = uint32_t(data.size());
    tf.piece_size = uint32_t(data.size());
    tf.segment_count = 1;
    tf.file_id = 0x1234ABCD;
    tf.crc = util_crc32_update(data.data(), data.size(), 0xFFFFFFFFu);
    tf.piece_crc = tf.crc;
    tf.mtime = 1700000000;
    if (menc_begin_file(nullptr, &tf, &ctx) != 0) return false;
    for (size_t pos = 0; pos < data.size(); pos += CODEC_BLOCK_SIZE) {
      size_t n = std::min<size_t>(CODEC_BLOCK_SIZE, data.size() - pos);
      if (menc_encode_block(reinterpret_cast<const uint8_t*>(data.data() + pos), n, &ctx) != 0) return false;
    }
    return menc_send_file(nullptr, &tf, &ctx) == 0;
  }
};

TEST_F(MdecRoundTrip, EveryDialectAndEncodingDecodesByteForByte) {
  struct Combo {
    uint8_t dialect;
    MailEncoding enc;
    uint8_t dialects;  // what the classification finds
  };
  const Combo combos[] = {
      {MDIAL_PLAIN, MENC_BASE64, MC_DIAL_OWN}, {MDIAL_PLAIN, MENC_UUE, MC_DIAL_OWN},
      {MDIAL_PLAIN, MENC_XXE, MC_DIAL_OWN},    {MDIAL_PLAIN, MENC_B85, MC_DIAL_OWN},
      {MDIAL_SEAT, MENC_BASE64, MC_DIAL_SEAT}, {MDIAL_SEAT, MENC_UUE, MC_DIAL_SEAT},
      {MDIAL_SEAT, MENC_XXE, MC_DIAL_SEAT},    {MDIAL_SEAT, MENC_B85, MC_DIAL_SEAT},
      {MDIAL_ALLFIX, MENC_UUE, MC_DIAL_ALLFIX}, {MDIAL_TRANSX, MENC_B86, MC_DIAL_TRANSX},
  };
  // The sizes lie around the line limits: 45 bytes fill one uuencode line, 46 need a second, and
  // 9180 are exactly 204 lines, so 9181 begins another. Zero checks that an empty file arrives as
  // an empty file.
  const size_t sizes[] = {0, 1, 45, 46, 9180, 9181};
  for (const Combo& c : combos) {
    for (size_t size : sizes) {
      SCOPED_TRACE("dialect " + std::to_string(c.dialect) + " encoding " + std::to_string(c.enc) + " size " +
                   std::to_string(size));
      style(c.dialect, c.enc);
      cap.mails.clear();
      // The seed depends on size, dialect and encoding, so the data can be reproduced for a failed
      // combination.
      std::string data = random_bytes(size, unsigned(size + c.dialect * 7 + c.enc));
      ASSERT_TRUE(send("0000abcd.pkt", data));
      ASSERT_EQ(cap.mails.size(), 1u);
      EXPECT_EQ(decode(cap.mails[0], &node, c.dialects), MDEC_DONE);
      // The inbound is compared as a whole and emptied in each round, so the fixed file name
      // cannot hide a missing result behind an older one.
      ASSERT_EQ(in_files(), std::vector<std::string>{"0000abcd.pkt"});
      EXPECT_EQ(read_all(inbound + "0000abcd.pkt"), data);
      unlink((inbound + "0000abcd.pkt").c_str());
    }
  }
}

TEST_F(MdecRoundTrip, PlainMailCutByPartLimitJoinsInAnyOrder) {
  style(MDIAL_PLAIN, MENC_BASE64);
  // The plain dialect counts encoded lines. 40000 bytes need 702 base64 lines of 57 bytes, so a
  // limit of 300 gives more than the two mails that a mere reversal would need to be interesting.
  link.part_limit = 300;
  std::string data = random_bytes(40000, 5);
  ASSERT_TRUE(send("cut.pkt", data));
  ASSERT_GT(cap.mails.size(), 2u);
  std::vector<std::string> mails = cap.mails;
  std::reverse(mails.begin(), mails.end());
  for (const std::string& m : mails) EXPECT_EQ(decode(m, &node, MC_DIAL_OWN), MDEC_DONE);
  std::vector<std::string> ins;
  for (const std::string& f : dir_names(queue))
    if (f.size() > 3 && f.substr(f.size() - 3) == ".in") ins.push_back(f);
  ASSERT_EQ(ins.size(), 1u);
  // The pieces are joined into a mail again, so the file comes out in this second pass, which
  // needs the same node and dialect as the first.
  EXPECT_EQ(decode(read_all(queue + ins[0]), &node, MC_DIAL_OWN), MDEC_DONE);
  ASSERT_EQ(in_files(), std::vector<std::string>{"cut.pkt"});
  EXPECT_EQ(read_all(inbound + "cut.pkt"), data);
}

TEST_F(MdecRoundTrip, SeatBlowfishProvesTheSenderAndAWrongKeyDoesNot) {
  std::string secure = dir.path + "/secure/";
  mkdir(secure.c_str(), 0755);
  // Overrides the shared inbound of the fixture: a file in this directory shows that the sender
  // was accepted as proved.
  std::snprintf(g_cfg.secure_inbound_dir, sizeof g_cfg.secure_inbound_dir, "%s", secure.c_str());
  char pw[] = "sessionpw", key[] = "the node key", wrong[] = "another key";
  NodeSecrets sec{};
  sec.flags = NSEC_ENCRYPT;
  sec.session_password = pw;
  sec.crypt_key = key;
  // The node borrows the local secrets, so the pointer is cleared at the end of the test, before
  // they go out of scope.
  node.secrets = &sec;
  node.flags = NODE_SECURE;
  style(MDIAL_SEAT, MENC_BASE64);
  // Both options are needed: one adds the digest that proves the sender, the other the line that
  // names the cipher. The password keys the digest and the separate crypt key the data.
  link.options = MLO_FTN_AUTH | MLO_FTN_CRYPT;
  std::string data = random_bytes(20000, 9);
  CipherCtx c{};
  cipher_init(&c, CIPHER_BLOWFISH, key);
  ASSERT_TRUE(send("sec.pkt", data, &c, pw));
  cipher_free(&c);
  ASSERT_EQ(cap.mails.size(), 1u);
  ASSERT_NE(cap.mails[0].find("Ftn-Crypt: Blowfish"), std::string::npos);
  EXPECT_EQ(decode(cap.mails[0], &node, MC_DIAL_SEAT), MDEC_DONE);
  ASSERT_EQ(dir_names(secure), std::vector<std::string>{"sec.pkt"});
  EXPECT_EQ(read_all(secure + "sec.pkt"), data);
  // The file must be in one inbound and not in both.
  EXPECT_TRUE(in_files().empty());
  // The same mail read with a wrong key: what comes out does not match the
  // announced CRC, so nothing of it reaches either inbound.
  sec.crypt_key = wrong;
  EXPECT_EQ(decode(cap.mails[0], &node, MC_DIAL_SEAT), MDEC_BAD);
  EXPECT_TRUE(in_files().empty());
  // The file counted here is still the one from the first decoding; the refused mail added nothing
  // under another name.
  EXPECT_EQ(dir_names(secure).size(), 1u);
  node.secrets = nullptr;
}

TEST_F(MdecRoundTrip, SeatScramblerRoundTrips) {
  char pw[] = "pw", key[] = "scrambler key";
  NodeSecrets sec{};
  // The second flag selects the scrambler instead of Blowfish. The node is not marked as secure in
  // this test, which is about the data coming back unchanged.
  sec.flags = NSEC_ENCRYPT | NSEC_SCRAMBLER;
  sec.session_password = pw;
  sec.crypt_key = key;
  node.secrets = &sec;
  style(MDIAL_SEAT, MENC_BASE64);
  link.options = MLO_FTN_AUTH | MLO_FTN_CRYPT;
  // One block: the scrambler needs the reader's calls to match the writer's.
  std::string data = random_bytes(3000, 13);
  // The context built here enciphers for the sender. The decoder gets no access to it and has to
  // set up its own from the key in the node's secrets.
  CipherCtx c{};
  cipher_init(&c, CIPHER_SCRAMBLER, key);
  ASSERT_TRUE(send("scr.pkt", data, &c, pw));
  cipher_free(&c);
  ASSERT_NE(cap.mails[0].find("Ftn-Crypt: X-SCoder"), std::string::npos);
  EXPECT_EQ(decode(cap.mails[0], &node, MC_DIAL_SEAT), MDEC_DONE);
  ASSERT_EQ(in_files(), std::vector<std::string>{"scr.pkt"});
  EXPECT_EQ(read_all(inbound + "scr.pkt"), data);
  node.secrets = nullptr;
}

TEST_F(MdecRoundTrip, ForgedMailFromASecureNodeGoesToTheNormalInbound) {
  std::string secure = dir.path + "/secure/";
  mkdir(secure.c_str(), 0755);
  std::snprintf(g_cfg.secure_inbound_dir, sizeof g_cfg.secure_inbound_dir, "%s", secure.c_str());
  char pw[] = "sessionpw";
  NodeSecrets sec{};
  sec.session_password = pw;
  node.secrets = &sec;
  node.flags = NODE_SECURE;
  // Two options are set beforehand so that the test can see whether the receipt in the mail
  // changes them.
  link.options = MLO_FTN_CRYPT | MLO_FREQ_LINES;
  // A matching From header alone, a forged digest and a forged receipt.
  std::string mail =
      "From: peer@kov.test\nSubject: Ftn Mail Transport - x\n\nFtn-Auth: 00112233445566778899AABBCCDDEEFF\n"
      "Ftn-Receipt: uk Ftn-Crypt\nbegin 644 f.bin\n#86)C\n`\nend\n";
  // The mail is accepted, since a failed proof alone is no reason to lose a file. It only decides
  // which inbound the file goes to.
  EXPECT_EQ(decode(mail, &node, MC_DIAL_SEAT), MDEC_DONE);
  EXPECT_EQ(in_files(), std::vector<std::string>{"f.bin"});
  EXPECT_TRUE(dir_names(secure).empty());
  // The receipt names Ftn-Crypt. Had it been believed, anyone able to write a From line could
  // alter how we send to this node, so the options must stay as they were.
  EXPECT_EQ(link.options, MLO_FTN_CRYPT | MLO_FREQ_LINES);
  node.secrets = nullptr;
}

// Every size and CRC a mail announces is checked, in every dialect; a pair
// of dialect and encoding the decoder cannot read comes out wrong and is
// refused the same way. Nothing of it reaches the inbound.
TEST_F(MdecRoundTrip, AnnouncedSizesAndCrcsAreChecked) {
  // One mail, the line in it to be altered, and the reason expected. A reason of 0 means that the
  // refusal counts and its wording is left open.
  struct Case {
    uint8_t dialect;
    MailEncoding enc;
    uint8_t dialects;
    size_t size;
    const char* key;  // the line whose value is changed; null: sent as it is
    const char* value;
    uint32_t reason;
  } cases[] = {
      {MDIAL_SEAT, MENC_BASE64, MC_DIAL_SEAT, 1000, "Ftn-Crc32: ", "0BADC0DE", MDEC_MSG_BAD_CRC},
      {MDIAL_FIDS, MENC_UUE, MC_DIAL_FIDS, 1000, "X-FIDS-File-Size: ", "1001", MDEC_MSG_BAD_SIZE},
      {MDIAL_FIDS, MENC_BASE64, MC_DIAL_FIDS, 1000, "X-FIDS-File-CRC: ", "BADC0DE", MDEC_MSG_BAD_CRC},
      {MDIAL_ALLFIX, MENC_UUE, MC_DIAL_ALLFIX, 1000, "ALLFIX_FILE_SIZE: ", "999", MDEC_MSG_BAD_SIZE},
      {MDIAL_ALLFIX, MENC_UUE, MC_DIAL_ALLFIX, 1000, "ALLFIX_FILE_PART_CRC: ", "0BADC0DE", MDEC_MSG_BAD_CRC},
      {MDIAL_TRANSX, MENC_B86, MC_DIAL_TRANSX, 1000, "Trans-File-Part-Crc: ", "0BADC0DE", MDEC_MSG_BAD_CRC},
      {MDIAL_ALLFIX, MENC_B85, MC_DIAL_ALLFIX, 1 << 20, nullptr, nullptr, MDEC_MSG_BAD_SIZE},
      {MDIAL_ALLFIX, MENC_B85, MC_DIAL_ALLFIX, 1, nullptr, nullptr, MDEC_MSG_BAD_SIZE},
      {MDIAL_ALLFIX, MENC_BASE64, MC_DIAL_ALLFIX, 1000, nullptr, nullptr, 0},
      {MDIAL_TRANSX, MENC_BASE64, MC_DIAL_TRANSX, 1000, nullptr, nullptr, 0},
      {MDIAL_TRANSX, MENC_UUE, MC_DIAL_TRANSX, 1000, nullptr, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dialect) + "/" + std::to_string(int(c.enc)) + " " + (c.key ? c.key : "as sent"));
    style(c.dialect, c.enc);
    cap.mails.clear();
    // The file is encoded correctly first, so after the change the announced value is the one
    // thing that does not match. Announced as 1001 or 999 bytes, the file still decodes to 1000.
    ASSERT_TRUE(send("chk.bin", random_bytes(c.size, unsigned(c.size))));
    ASSERT_EQ(cap.mails.size(), 1u);
    std::string mail = cap.mails[0];
    if (c.key != nullptr) {
      size_t at = mail.find(c.key);
      ASSERT_NE(at, std::string::npos);
      at += std::strlen(c.key);
      // Replaces the value from behind the key up to the line end, so the new one may have another
      // length and the line structure remains intact.
      mail.replace(at, mail.find('\n', at) - at, c.value);
    }
    EXPECT_EQ(decode(mail, &node, c.dialects), MDEC_BAD);
    if (c.reason != 0) {
      // The reason names the file and what did not match.
      std::string want = msg(c.reason, "chk.bin", 0ul, 0ul);
      // The numbers in the real message are not known here and zeros stand in for them, so the
      // comparison stops after 12 characters, which hold the start of the text.
      EXPECT_EQ(last_reason.substr(0, 12), want.substr(0, 12)) << last_reason;
    }
    EXPECT_TRUE(in_files().empty());
    EXPECT_TRUE(dir_names(queue).empty());
  }
}

TEST_F(MdecRoundTrip, WrongTransxEnvelopeIsRefused) {
  style(MDIAL_TRANSX, MENC_B86);
  std::string data = random_bytes(500, 17);
  ASSERT_TRUE(send("env.pkt", data));
  std::string mail = cap.mails[0];
  size_t at = mail.find("Trans-Envelope: ");
  ASSERT_NE(at, std::string::npos);
  // 16 is the length of "Trans-Envelope: ", so the position is that of the first digit. Changing a
  // 0 to 1 and anything else to 0 makes sure that the value differs from the one sent.
  at += 16;
  mail[at] = mail[at] == '0' ? '1' : '0';
  EXPECT_EQ(decode(mail, &node, MC_DIAL_TRANSX), MDEC_BAD);
  EXPECT_TRUE(in_files().empty());
  // The untouched original is decoded after the altered copy, which shows that a refused mail
  // leaves nothing behind that would block the real one.
  EXPECT_EQ(decode(cap.mails[0], &node, MC_DIAL_TRANSX), MDEC_DONE);
  EXPECT_EQ(in_files(), std::vector<std::string>{"env.pkt"});
}

TEST_F(MdecRoundTrip, SeatSegmentsJoinWhateverTheOrder) {
  const MailEncoding encs[] = {MENC_BASE64, MENC_UUE, MENC_B85};
  for (MailEncoding e : encs) {
    SCOPED_TRACE(int(e));
    style(MDIAL_SEAT, e);
    cap.mails.clear();
    // Seven bytes more than three blocks make the last segment longer than one block. The encoder
    // then gets that segment in two calls and the others in one.
    std::string data = random_bytes(3 * CODEC_BLOCK_SIZE + 7, unsigned(e) + 40);
    const uint16_t count = 3;
    uint32_t whole = util_crc32_update(data.data(), data.size(), 0xFFFFFFFFu);
    for (uint16_t n = 0; n < count; ++n) {
      // The last segment takes everything that is left, so the pieces together cover the data
      // without gap or overlap.
      size_t from = n * CODEC_BLOCK_SIZE, len = n + 1 == count ? data.size() - from : CODEC_BLOCK_SIZE;
      std::string piece = data.substr(from, len);
      TransferFile tf;
      tf.name = "seg.pkt";
      tf.size = uint32_t(data.size());
      tf.piece_size = uint32_t(len);
      tf.segment_count = count;
      // Segments count from 0 in this structure, while mdec_segment_ok checks numbers that count
      // from 1.
      tf.segment_no = n;
      // All segments of one file share the id, by which the receiver finds what belongs together.
      // The encoding goes into it so that the rounds of the outer loop stay apart.
      tf.file_id = 0x0BADCAFE + unsigned(e);
      tf.crc = whole;
      // A segment carries two checksums: its own, which can be checked when the mail arrives, and
      // that of the whole file, which makes sense once the segments are joined.
      tf.piece_crc = util_crc32_update(piece.data(), piece.size(), 0xFFFFFFFFu);
      ASSERT_EQ(menc_begin_file(nullptr, &tf, &ctx), 0);
      for (size_t pos = 0; pos < piece.size(); pos += CODEC_BLOCK_SIZE) {
        size_t k = std::min<size_t>(CODEC_BLOCK_SIZE, piece.size() - pos);
        ASSERT_EQ(menc_encode_block(reinterpret_cast<const uint8_t*>(piece.data() + pos), k, &ctx), 0);
      }
      ASSERT_EQ(menc_send_file(nullptr, &tf, &ctx), 0);
    }
    ASSERT_EQ(cap.mails.size(), size_t(count));
    for (int i : {2, 0, 1}) {
      EXPECT_EQ(decode(cap.mails[size_t(i)], &node, MC_DIAL_SEAT), MDEC_DONE);
      // The middle segment comes last. Until then the inbound must stay empty; afterwards the file
      // is there without a further pass over the queue directory.
      if (i != 1) {
        EXPECT_TRUE(in_files().empty());
      }
    }
    ASSERT_EQ(in_files(), std::vector<std::string>{"seg.pkt"});
    EXPECT_EQ(read_all(inbound + "seg.pkt"), data);
    unlink((inbound + "seg.pkt").c_str());
  }
}

// A node that checks what arrives against its manifests: the file the
// mail announced under the sender's id is answered with a receipt for
// that id, Ack when its CRC matches and Nak (file refused) when not.
TEST_F(MdecRoundTrip, AnnouncedFilesAreAnsweredWithReceipts) {
  // The receipt identifies the file by two numbers from the fixture: 0000002A is the queue number
  // and 1234ABCD the file id set in send(). The SEAT form writes them together, the ALLFIX form
  // with a dash.
  struct Case {
    uint8_t dialect;
    MailEncoding enc;
    uint8_t dialects;
    const char* crc_key;  // the line that announces the CRC
    const char* ack;      // the receipt line written for the file
    const char* nak;
  } cases[] = {
      {MDIAL_SEAT, MENC_BASE64, MC_DIAL_SEAT, "Ftn-Crc32: ", "Ftn-Receipt: 0000002A1234ABCD-fido@kov.test Ack",
       "Ftn-Receipt: 0000002A1234ABCD-fido@kov.test Nak"},
      {MDIAL_PLAIN, MENC_UUE, MC_DIAL_OWN | MC_DIAL_SEAT, "Ftn-Crc32: ",
       "Ftn-Receipt: 0000002A1234ABCD-fido@kov.test Ack", "Ftn-Receipt: 0000002A1234ABCD-fido@kov.test Nak"},
      {MDIAL_ALLFIX, MENC_UUE, MC_DIAL_ALLFIX, "ALLFIX_FILE_PART_CRC: ", "ALLFIX_ACK: 0000002A-1234ABCD",
       "ALLFIX_ERR: 0000002A-1234ABCD"},
      {MDIAL_TRANSX, MENC_B86, MC_DIAL_TRANSX, "Trans-File-Crc: ", "", ""},
  };
  node.node_id = 7;
  node.flags = 2;  // manifest mode 2: receipts collected per pass
  node.link_kinds |= NODE_LINK_RECEIPTS;
  // The receipt is addressed to a node of the configuration, so the fixture's node is installed
  // there as a table of one entry.
  g_cfg.nodes = &node;
  g_cfg.node_count = 1;
  // Collects the text of the report files and removes them, so each call returns what was written
  // since the one before.
  auto receipts = [&]() {
    std::string all;
    for (const std::string& f : dir_names(work))
      if (f.size() > 4 && f.substr(f.size() - 4) == ".rpt") {
        all += read_all(work + f);
        unlink((work + f).c_str());
      }
    return all;
  };
  for (const Case& c : cases) {
    for (bool forged : {false, true}) {
      SCOPED_TRACE(std::string(c.crc_key) + (forged ? " wrong CRC" : " right CRC"));
      style(c.dialect, c.enc);
      cap.mails.clear();
      std::string data = random_bytes(5000, 11);
      ASSERT_TRUE(send("0000abcd.pkt", data));
      ASSERT_EQ(cap.mails.size(), 1u);
      std::string mail = cap.mails[0];
      if (forged) {
        size_t at = mail.find(c.crc_key);
        ASSERT_NE(at, std::string::npos);
        // The new value has eight digits like the old one, so the rest of the line keeps its
        // place.
        mail.replace(at + std::strlen(c.crc_key), 8, "0BADC0DE");
      }
      EXPECT_EQ(decode(mail, &node, c.dialects), forged ? MDEC_BAD : MDEC_DONE);
      std::string r = receipts();
      if (c.dialect == MDIAL_TRANSX && forged) {
        // The envelope covers the announced CRC: the mail is refused as
        // forged before any receipt is written.
        EXPECT_EQ(r, "");
      } else if (c.dialect == MDIAL_TRANSX) {
        // The exact TransX receipt is not spelled out; it is enough that one was written and that
        // it says OK.
        EXPECT_NE(r.find("Trans-Receipt: "), std::string::npos) << r;
        EXPECT_NE(r.find(" OK"), std::string::npos) << r;
      } else {
        EXPECT_NE(r.find(forged ? c.nak : c.ack), std::string::npos) << r;
      }
      if (forged) {
        EXPECT_TRUE(in_files().empty()) << "a file whose CRC differs from its announcement is refused";
      } else {
        ASSERT_EQ(in_files(), std::vector<std::string>{"0000abcd.pkt"});
        EXPECT_EQ(read_all(inbound + "0000abcd.pkt"), data);
      }
      for (const std::string& f : in_files()) unlink((inbound + f).c_str());
      // A new sending run: the next send of the same queue and id is a
      // new announcement, not a second arrival.
      unlink((queue + "curmnfst.q").c_str());
      unlink((queue + "manifest.q").c_str());
    }
  }
  // Releases the queue state while the node still exists, since queue entries may refer to it.
  // After that the node table can be taken out of the configuration.
  q_shutdown();
  g_cfg.nodes = nullptr;
  g_cfg.node_count = 0;
}

// Answers go back to the sender through the send queue as plain-text
// mails: the KovFix robot's reply (here: the password was wrong) and, for
// a file request on a robot account whose subject does not ask for files,
// the help text.
TEST_F(MdecRoundTrip, RobotAnswersAreQueuedToTheSender) {
  node.node_id = 7;
  g_cfg.nodes = &node;
  g_cfg.node_count = 1;
  g_cfg.accounts = &acc;
  g_cfg.account_count = 1;
  g_cfg.freq_robot_accounts = 1;
  std::string saved_dir = g_cfg_dir;
  // The help text is looked up in the configuration directory, so that is moved to the scratch
  // root for this test and restored at the end.
  g_cfg_dir = dir.path;
  write_file(dir.path + "/freqhelp.txt", "Send a line: freq <name>\n");
  NodeSecrets sec{};
  char pw[] = "letmein";
  // The first mail gives "wrongpass" instead of this password, so the robot has to answer with a
  // refusal.
  sec.fix_password = pw;
  node.secrets = &sec;
  // One context serves the three runs, as in a single fetch, which lets the end of the test check
  // that their history was added up.
  MailIntakeCtx intake{};
  intake.account = &acc;

  // The plain-text files queued for the node, by path.
  auto queued = [&]() {
    // The numbers are gathered under the list lock, and the files are read after it is released,
    // so the lock is not held during file access.
    std::vector<std::string> out;
    q_list_lock();
    std::vector<uint32_t> numbers;
    for (QueueNode* q = g_queue_list; q != nullptr; q = q->next)
      if (q->node == &node) numbers.push_back(q->number);
    q_list_unlock();
    for (uint32_t n : numbers) {
      FileHandle* f = fio_open(q_file_path(n, "tq").c_str(), "rbCs");
      if (f == nullptr) continue;
      // The chain belongs to this function and is freed below. The paths are copied out before
      // that and remain valid.
      QueueRecord* chain = q_read_chain(f);
      for (QueueRecord* r = chain; r != nullptr; r = r->next)
        if (q_record_type(*r) == QR_FILE && (r->file.flags & QF_PLAIN_TEXT)) out.push_back(r->file.path);
      q_free_chain(chain);
      fio_close(f);
    }
    return out;
  };
  auto run = [&](const char* subject, uint8_t dialects, uint8_t marks) {
    std::string path = tmp + "mail.txt";
    write_file(path, std::string("Subject: ") + subject + "\n\n%LIST\n");
    FileHandle* f = fio_open(path.c_str(), "rbCs");
    ASSERT_NE(f, nullptr);
    MailClass cls{};
    cls.node = &node;
    cls.ctx = &intake;
    cls.dialects = dialects;
    cls.marks = marks;
    char from[] = "Peer", reply[] = "peer@kov.test";
    // The class wants a pointer to writable text, while the subject arrives as a constant string,
    // so it points to a copy that lives through the call.
    std::string subj = subject;
    cls.from = from;
    cls.reply_to = reply;
    cls.subject = subj.data();
    EXPECT_EQ(mdec_decode_message(f, &cls), MDEC_DONE);
    fio_close(f);
  };

  run("KovFix wrongpass", 0, MC_MARK_FIX);
  std::vector<std::string> q = queued();
  ASSERT_EQ(q.size(), 1u);
  // The path starts with the work directory: the reply is a file made for this mail.
  EXPECT_EQ(q[0].rfind(work, 0), 0u) << q[0];
  EXPECT_NE(read_all(q[0]), "") << "the reply stays for the queue to send";
  // Clears the list between the runs, so that the next call of queued() shows the answer to the
  // following mail alone.
  q_shutdown();

  run("send me the list", MC_DIAL_FREQ, 0);
  // Here the configured help file itself is queued by its path, which is why the exact path can be
  // compared.
  EXPECT_EQ(queued(), std::vector<std::string>{dir.path + "/freqhelp.txt"});
  q_shutdown();
  // With "freq" in the subject the body goes to the robot instead: a line
  // that is no command gets the help text, from a copy that survives a
  // failed session.
  run("FREQ", MC_DIAL_FREQ, 0);
  q = queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(read_all(q[0]), "Send a line: freq <name>\n") << q[0];
  q_shutdown();
  // Three mails of one node count into one intake history record.
  ASSERT_NE(intake.history_list, nullptr);
  EXPECT_EQ(intake.history_list->next, nullptr);
  EXPECT_EQ(intake.history_list->node, &node);
  mbox_history_write(&intake);

  // Each changed global is put back, and the pointers to the local secrets and to the fixture's
  // account and node are cleared before those objects go away.
  g_cfg_dir = saved_dir;
  node.secrets = nullptr;
  g_cfg.freq_robot_accounts = 0;
  g_cfg.accounts = nullptr;
  g_cfg.account_count = 0;
  g_cfg.nodes = nullptr;
  g_cfg.node_count = 0;
}

// A cipher name the decoder does not know leaves the data as it came. The body decodes to "abc"
// and is stored under its own name, so the mail is not refused because of the line.
TEST_F(MdecRoundTrip, UnknownSeatCipherIsNotDecrypted) {
  std::string mail = "Subject: Ftn Mail Transport - x\n\nFtn-Crypt: rot13\nbegin 644 c.bin\n#86)C\n`\nend\n";
  EXPECT_EQ(decode(mail, &node, MC_DIAL_SEAT), MDEC_DONE);
  ASSERT_EQ(in_files(), std::vector<std::string>{"c.bin"});
  EXPECT_EQ(read_all(inbound + "c.bin"), "abc");
}

}  // namespace
