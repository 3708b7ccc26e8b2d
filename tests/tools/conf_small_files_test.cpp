// server.kov, events.kov and queue.no against bytes written by hand from
// their byte tables, and back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/cfg_events.h"
#include "core/cfg_general.h"
#include "core/cfg_server.h"
#include "core/le.h"
#include "tests/support/scratch.h"
#include "tools/kovconf/conf.h"

namespace {

// Builds the small binary files from TOML descriptions in a scratch directory, compares them with
// expected bytes, then dumps them and compares the result with the description. The byte builders
// fix the layout independently of the field tables, so a table and its encoder cannot be wrong
// together unnoticed. Build and dump calls of a single file return 0 for done, 1 for nothing to do
// and -1 for refused with a message. The helpers that return values use EXPECT, because gtest's
// ASSERT macros need a void function. Tests share the process environment and g_cfg, but each has
// its own scratch directory.
toml::table parse_toml(const std::string& text) {
  toml::parse_result r = toml::parse(text);
  EXPECT_TRUE(bool(r)) << text;
  return r ? std::move(r).table() : toml::table{};
}

// A failed read is recorded as a test failure but does not stop the caller, which goes on to
// compare whatever data came back.
std::vector<uint8_t> read_all(const std::string& path) {
  std::vector<uint8_t> data;
  std::string err;
  EXPECT_TRUE(conf_read_file(path, &data, &err)) << err;
  return data;
}

// Copies the characters without their NUL and checks no bounds: the caller supplies a zeroed
// buffer with room behind off, and those zeros end the text.
void put_text(std::vector<uint8_t>& b, size_t off, const char* s) { std::memcpy(b.data() + off, s, std::strlen(s)); }

// Builds only the events part of a description (no general part needed).
int conf_build_events_only(const std::string& text, const std::string& dir, std::string* err) {
  // The parse result is tested before its table is used, and a syntax error is returned as -1 with
  // a message, just like a refusal by the events builder.
  toml::parse_result r = toml::parse(text);
  if (!r) {
    *err = std::string(r.error().description());
    return -1;
  }
  return conf_events_build(r.table(), dir, err);
}

// A field's name serves as its key in a description, so two fields sharing one could not be told
// apart. Compares each pair once.
bool names_unique(const RecTable& t) {
  for (size_t i = 0; i < t.count; ++i)
    for (size_t j = i + 1; j < t.count; ++j)
      if (std::strcmp(t.fields[i].name, t.fields[j].name) == 0) return false;
  return true;
}

// Every byte of the record belongs to exactly one field.
bool covers_every_byte(const RecTable& t) {
  // end is the first byte not yet claimed. Fields must be listed in offset order: after a field at
  // offset 0 of size 2, the next must start at 2, so 3 is a gap and 1 an overlap. RK_BITS entries
  // are skipped, as they claim no bytes of their own here. The final comparison catches bytes left
  // over at the end.
  uint32_t end = 0;
  for (size_t i = 0; i < t.count; ++i) {
    if (t.fields[i].kind == RK_BITS) continue;
    if (t.fields[i].off != end) return false;
    end += t.fields[i].size;
  }
  return end == t.size;
}

// Checks the tables themselves before the other tests rely on them. The pinned sizes are file
// format: 81 + 249 gives the 330 bytes of server.kov, and 356 is the step from one event to the
// next.
TEST(ConfSmallFiles, TablesAreSound) {
  for (const RecTable* t : {&g_server_switches_table, &g_bink_server_config_table, &g_event_record_table}) {
    EXPECT_EQ(rec_table_check(*t), "") << t->name;
    EXPECT_TRUE(names_unique(*t)) << t->name;
    EXPECT_TRUE(covers_every_byte(*t)) << t->name;
  }
  EXPECT_EQ(g_server_switches_table.size, 81u);
  EXPECT_EQ(g_bink_server_config_table.size, 249u);
  EXPECT_EQ(g_event_record_table.size, 356u);
}

const char kServerText[] = R"(
[server]
ident = true
binkp_listener = true
finger = true
ident_user = "kovaline"

[server.binkp]
port = 24554
domain = "fidonet"
frame_size = 4096
timeout = 60
history_byte = 66
history_file = "/var/log/kov/bink.his"
history_keep = 300
require_password = true
resolve_names = true
)";

// Numbers are stored low byte first: port 24554 is 0x5fea, so 0xea comes at 81 and 0x5f at 82.
// Bytes not set here stay zero, which also checks that the builder clears the unused tail of each
// text.
std::vector<uint8_t> server_bytes() {
  std::vector<uint8_t> b(330, 0);
  b[0] = 0x25;  // ident, binkp listener, finger
  put_text(b, 1, "kovaline");
  b[81] = 0xea;  // port 24554
  b[82] = 0x5f;
  put_text(b, 83, "fidonet");
  b[163] = 0x00;  // frame size 4096
  b[164] = 0x10;
  b[165] = 60;
  b[166] = 66;
  put_text(b, 167, "/var/log/kov/bink.his");
  b[327] = 0x2c;  // 300
  b[328] = 0x01;
  b[329] = 0x06;
  return b;
}

TEST(ConfSmallFiles, ServerKovBytes) {
  ScratchDir s("kovconf");
  ASSERT_TRUE(s.ok());
  std::string err;
  toml::table root = parse_toml(kServerText);
  ASSERT_EQ(conf_server_build(root, s.path, &err), 0) << err;
  std::vector<uint8_t> bytes = read_all(s.file("server.kov"));
  EXPECT_EQ(bytes, server_bytes());

  // The mailer's view of the same bytes, through the same tables.
  ServerSwitches sw{};
  BinkServerConfig bc{};
  rec_decode(g_server_switches_table, bytes.data(), &sw);
  // The second record follows the first directly in the file, so it needs its own start. Decoding
  // it from offset 0 would read the switches as a port.
  rec_decode(g_bink_server_config_table, bytes.data() + BINK_SERVER_CONFIG_OFFSET, &bc);
  EXPECT_EQ(sw.flags, SRV_IDENT | SRV_BINKP | SRV_FINGER);
  EXPECT_STREQ(sw.ident_user, "kovaline");
  EXPECT_EQ(bc.port, 24554);
  EXPECT_EQ(bc.frame_size, 4096);
  EXPECT_EQ(bc.timeout, 60);
  EXPECT_EQ(bc.history_keep, 300);
  EXPECT_EQ(bc.flags, BSRV_REQUIRE_PASSWORD | BSRV_RESOLVE_NAMES);
  EXPECT_STREQ(bc.history_file, "/var/log/kov/bink.his");

  toml::table dumped;
  ASSERT_EQ(conf_server_dump(s.path, &dumped, &err), 0) << err;
  // Equality also shows that the dump leaves out what is zero: the switches not named in the text
  // must not come back as false.
  EXPECT_EQ(dumped, root);
}

TEST(ConfSmallFiles, ServerKovOptionalAndChecked) {
  ScratchDir s("kovconf");
  ASSERT_TRUE(s.ok());
  std::string err;
  toml::table dumped;
  // Without a [server] table the build returns 1 and creates no file, and dumping a directory
  // without the file returns 1 as well. Neither counts as an error.
  EXPECT_EQ(conf_server_build(toml::table{}, s.path, &err), 1);
  EXPECT_FALSE(std::filesystem::exists(s.file("server.kov")));
  EXPECT_EQ(conf_server_dump(s.path, &dumped, &err), 1);

  // An all-zero file dumps as an empty [server] table and builds back.
  toml::table empty = parse_toml("[server]\n");
  ASSERT_EQ(conf_server_build(empty, s.path, &err), 0) << err;
  EXPECT_EQ(read_all(s.file("server.kov")), std::vector<uint8_t>(330, 0));
  ASSERT_EQ(conf_server_dump(s.path, &dumped, &err), 0) << err;
  EXPECT_EQ(dumped, empty);

  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {"server = 1", "server: expected a table"},
      {"[server]\nbinkp = 1", "server.binkp: expected a table"},
      {"[server.binkp]\nport = 65536", "server.binkp.port: 65536 is out of range (0..65535)"},
      {"[server.binkp]\nportt = 1", "server.binkp.portt: unknown key"},
      {"[server]\nident = 'yes'", "server.ident: expected true or false"},
  };
  // Messages are compared whole, since the dotted path in front is what leads a user to the bad
  // key. Port 65536 is the first value that no longer fits two bytes.
  for (const Case& c : cases) {
    EXPECT_EQ(conf_server_build(parse_toml(c.text), s.path, &err), -1) << c.text;
    EXPECT_EQ(err, c.err);
  }
  // 81 bytes is exactly the first record without the second; a file cut at that boundary is still
  // refused.
  ASSERT_TRUE(conf_write_file(s.file("server.kov"), std::vector<uint8_t>(81, 0), &err));
  EXPECT_EQ(conf_server_dump(s.path, &dumped, &err), -1);
  EXPECT_EQ(err, s.file("server.kov") + ": 81 bytes, expected 330");
}

const char kEventsText[] = R"(
[[event]]
letter = "A"
start_hour = 8
repeat_hours = 2
monday = true
tuesday = true
wednesday = true
thursday = true
friday = true
next_run = 1700000000
semaphore = "/var/spool/kov/arrived.sem"
text = "-i -o"
catch_up = true

[[event]]
letter = "Z"
start_hour = 23
start_minute = 30
by_month_day = true
month_day_mask = 0x80000001
text = "/usr/local/bin/nightly"
kind = 1
disabled = true
reserved_258 = "00ff"
)";

// Two records of 356 bytes, the second starting at byte 356. Both pointers stay valid because the
// vector is not resized after they are taken.
std::vector<uint8_t> events_bytes() {
  std::vector<uint8_t> b(2 * 356, 0);
  uint8_t* a = b.data();
  a[0] = 'A';
  a[1] = 8;
  a[3] = 2;
  // Bit 0 is Sunday, so Monday to Friday are bits 1 to 5: 2 + 4 + 8 + 16 + 32 = 0x3e.
  a[5] = 0x3e;  // Monday to Friday
  le_put32(a + 10, 1700000000);
  std::memcpy(a + 14, "/var/spool/kov/arrived.sem", 26);
  std::memcpy(a + 94, "-i -o", 5);
  a[354] = 0x08;
  uint8_t* z = b.data() + 356;
  z[0] = 'Z';
  z[1] = 23;
  z[2] = 30;
  // The month-day switch is the top bit of the same byte that holds the seven weekdays.
  z[5] = 0x80;
  le_put32(z + 254, 0x80000001);
  std::memcpy(z + 94, "/usr/local/bin/nightly", 22);
  // The hex text "00ff" fills bytes 258 and 259 in written order; the first is zero already, so
  // only the second shows.
  z[259] = 0xff;
  z[354] = 0x21;  // disabled, kind 1
  return b;
}

TEST(ConfSmallFiles, EventsKovBytes) {
  ScratchDir s("kovconf");
  ASSERT_TRUE(s.ok());
  std::string err;
  toml::table root = parse_toml(kEventsText);
  ASSERT_EQ(conf_events_build(root, s.path, &err), 0) << err;
  std::vector<uint8_t> bytes = read_all(s.file("events.kov"));
  EXPECT_EQ(bytes, events_bytes());

  EventRecord ev{};
  // Decodes the second record, which proves the record step as well as the field offsets.
  rec_decode(g_event_record_table, bytes.data() + 356, &ev);
  EXPECT_EQ(ev.letter, 'Z');
  EXPECT_EQ(ev.start_minute, 30);
  EXPECT_EQ(ev.day_mask, EVT_DAY_BY_MONTH);
  EXPECT_EQ(ev.month_day_mask, 0x80000001u);
  EXPECT_EQ((ev.flags & EVT_KIND_MASK) >> EVT_KIND_SHIFT, 1);
  EXPECT_STREQ(ev.text, "/usr/local/bin/nightly");

  toml::table dumped;
  ASSERT_EQ(conf_events_dump(s.path, &dumped, &err), 0) << err;
  EXPECT_EQ(dumped, root);
}

TEST(ConfSmallFiles, EventsKovCountAndErrors) {
  ScratchDir s("kovconf");
  ASSERT_TRUE(s.ok());
  std::string err;
  toml::table dumped;
  EXPECT_EQ(conf_events_build(toml::table{}, s.path, &err), 1);
  EXPECT_EQ(conf_events_dump(s.path, &dumped, &err), 1);

  // No events at all: an empty file, dumped as an empty list.
  toml::table none = parse_toml("event = []\n");
  ASSERT_EQ(conf_events_build(none, s.path, &err), 0) << err;
  EXPECT_TRUE(read_all(s.file("events.kov")).empty());
  ASSERT_EQ(conf_events_dump(s.path, &dumped, &err), 0) << err;
  EXPECT_EQ(dumped, none);

  // 255 records fit the byte that counts them; a 256th does not.
  std::string many;
  for (int i = 0; i < 255; ++i) many += "[[event]]\nstart_hour = 1\n";
  // The largest accepted file, 255 * 356 = 90780 bytes. It stays in place for the check after the
  // refused build.
  ASSERT_EQ(conf_events_build(parse_toml(many), s.path, &err), 0) << err;
  EXPECT_EQ(read_all(s.file("events.kov")).size(), 255u * 356);
  many += "[[event]]\n";
  EXPECT_EQ(conf_events_build(parse_toml(many), s.path, &err), -1);
  EXPECT_EQ(err, "event[256]: at most 255 events (the count is kept in a byte)");
  // The refused build left the earlier file as it was, still with 255 records.
  EXPECT_EQ(read_all(s.file("events.kov")).size(), 255u * 356);

  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"[event]\nletter = 'A'", "event: expected an array of tables ([[event]])"},
      {"event = [1]", "event[1]: expected a table"},
      {"[[event]]\n[[event]]\nletter = 'AB'", "event[2].letter: expected one printable character"},
      {"[[event]]\nletter = 256", "event[1].letter: expected one printable character"},
      {"[[event]]\nkind = 4", "event[1].kind: 4 is out of range (0..3)"},
      {"[[event]]\ntext = '" + std::string(160, 'x') + "'", "event[1].text: text longer than 159 bytes"},
      {"[[event]]\nday_mask = 1", "event[1].day_mask: bits that are set through their own keys (sunday)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(conf_events_build(parse_toml(c.text), s.path, &err), -1) << c.text;
    // Only the start of the message is compared, so a case may give just the part that matters.
    // Event numbers count from 1: the fault in the second table is reported as event[2].
    EXPECT_EQ(err.substr(0, c.err.size()), c.err);
  }
  // 400 bytes is one record and 44 bytes of another. The next file has a whole number of records,
  // 256, and is refused for the count instead.
  ASSERT_TRUE(conf_write_file(s.file("events.kov"), std::vector<uint8_t>(400, 0), &err));
  EXPECT_EQ(conf_events_dump(s.path, &dumped, &err), -1);
  EXPECT_EQ(err, s.file("events.kov") + ": 400 bytes, not a whole number of 356-byte records");
  ASSERT_TRUE(conf_write_file(s.file("events.kov"), std::vector<uint8_t>(256 * 356, 0), &err));
  EXPECT_EQ(conf_events_dump(s.path, &dumped, &err), -1);
  EXPECT_NE(err.find("256 records"), std::string::npos) << err;
}

// Texts print as escaped strings that parse back to the same bytes.
TEST(ConfSmallFiles, TextsSurviveTheDump) {
  // Each text is awkward for some TOML string form: a line end right after an opening triple quote
  // is dropped by the parser, three quotes would close a multi-line string, and control characters
  // need escapes. The last is six literal characters that must not turn into the letter A.
  const std::string texts[] = {"\nstarts with a line end", "ends with a quote'", "'''", "a\"\"\"\n",
                               "C:\\MAIL\\IN\\", "tab\there", "ctl\x01\x7f\x1b", "\r\n", "\xc3\xbc utf-8",
                               "\\u0041"};
  for (const std::string& t : texts) {
    ScratchDir a("kovconf"), b("kovconf");
    ASSERT_TRUE(a.ok() && b.ok());
    toml::table ev;
    ev.insert("text", t);
    toml::array events;
    events.push_back(ev);
    toml::table root;
    root.insert("event", events);
    std::string err, out;
    // The first build takes the table from memory, so no parser touches the text. Only the second
    // build goes through printed TOML, and a difference in bytes therefore points at the dump.
    ASSERT_EQ(conf_events_build(root, a.path, &err), 0) << err;
    ASSERT_EQ(conf_dump(a.path, "events.kov", &out, &err), 0) << err;
    ASSERT_EQ(conf_build_events_only(out, b.path, &err), 0) << out << err;
    EXPECT_EQ(read_all(a.file("events.kov")), read_all(b.file("events.kov"))) << out;
  }
}

TEST(ConfSmallFiles, DumpRefusesTextsThatAreNotUtf8) {
  ScratchDir s("kovconf");
  ASSERT_TRUE(s.ok());
  std::vector<uint8_t> bytes(2 * 356, 0);
  bytes[356 + 94] = 0x81;  // a u-umlaut in code page 437
  std::string err, out;
  ASSERT_TRUE(conf_write_file(s.file("events.kov"), bytes, &err));
  // conf_dump reports this refusal as 1, unlike conf_events_dump, where 1 means there is no file.
  // A lone 0x81 is a UTF-8 continuation byte and cannot begin a character.
  EXPECT_EQ(conf_dump(s.path, "events.kov", &out, &err), 1);
  EXPECT_EQ(err, "event[2].text: text is not UTF-8; descriptions carry texts in UTF-8");
}

// A letter byte that is not a printable character is written as a number, and the dump must choose
// that same form to match.
TEST(ConfSmallFiles, EventLetterAsByte) {
  ScratchDir s("kovconf");
  ASSERT_TRUE(s.ok());
  std::string err;
  toml::table root = parse_toml("[[event]]\nletter = 255\n");
  ASSERT_EQ(conf_events_build(root, s.path, &err), 0) << err;
  EXPECT_EQ(read_all(s.file("events.kov"))[0], 0xff);
  toml::table dumped;
  ASSERT_EQ(conf_events_dump(s.path, &dumped, &err), 0) << err;
  EXPECT_EQ(dumped, root);
}

TEST(ConfSmallFiles, QueueNoInTheQueueDirectory) {
  ScratchDir s("kovconf");
  ASSERT_TRUE(s.ok());
  std::string qdir = s.file("queue/"), err;
  ASSERT_TRUE(std::filesystem::create_directory(qdir));
  std::string text = "[general]\nqueue_dir = '" + qdir +
                     "'\n[queue_no]\nnext_queue_number = 0x12345678\nbundle_seq = 9\nbundle_wday = 6\n";
  toml::table root = parse_toml(text);
  // The directory passed in is never created by this test: queue.no goes to the queue_dir named in
  // the description. The number is stored low byte first, so 0x12345678 becomes 78 56 34 12.
  ASSERT_EQ(conf_queue_no_build(root, s.file("cfg"), &err), 0) << err;
  EXPECT_EQ(read_all(qdir + "queue.no"), (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12, 9, 6}));

  // The dump finds queue.no through general.queue_dir, so the table passed in must hold that
  // already; the dump then adds queue_no to it.
  toml::table dumped = parse_toml("[general]\nqueue_dir = '" + qdir + "'\n");
  ASSERT_EQ(conf_queue_no_dump(s.file("cfg"), &dumped, &err), 0) << err;
  EXPECT_EQ(dumped, root);
}

TEST(ConfSmallFiles, QueueNoThroughAnEnvironmentName) {
  ScratchDir s("kovconf");
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(std::filesystem::create_directory(s.file("q")));
  ASSERT_EQ(setenv("KOVCONF_TEST_QROOT", s.path.c_str(), 1), 0);
  std::string err;
  toml::table root = parse_toml("[general]\nqueue_dir = '<KOVCONF_TEST_QROOT>/q/'\n[queue_no]\nbundle_seq = 1\n");
  ASSERT_EQ(conf_queue_no_build(root, s.path, &err), 0) << err;
  EXPECT_EQ(read_all(s.file("q/queue.no")), (std::vector<uint8_t>{0, 0, 0, 0, 1, 0}));
  // The dump resolves the name to find the file but leaves queue_dir as written, or the comparison
  // with root would fail.
  toml::table dumped = parse_toml("[general]\nqueue_dir = '<KOVCONF_TEST_QROOT>/q/'\n");
  ASSERT_EQ(conf_queue_no_dump(s.path, &dumped, &err), 0) << err;
  EXPECT_EQ(dumped, root);
}

TEST(ConfSmallFiles, QueueNoThroughTheDriveMap) {
  ScratchDir s("kovconf");
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(std::filesystem::create_directories(s.file("MAIL/Q")));
  std::string general = "[general]\nqueue_dir = 'c:\\MAIL\\Q\\'\n[[general.drive_map]]\nletter = 'C'\ndir = '" +
                        s.path + "/'\n";
  std::string err;
  toml::table root = parse_toml(general + "[queue_no]\nnext_queue_number = 2\n");
  ASSERT_EQ(conf_queue_no_build(root, s.path, &err), 0) << err;
  EXPECT_EQ(read_all(s.file("MAIL/Q/queue.no")), (std::vector<uint8_t>{2, 0, 0, 0, 0, 0}));
  EXPECT_EQ(g_cfg.drive_map, nullptr);  // the description's map was only lent
  toml::table dumped = parse_toml(general);
  ASSERT_EQ(conf_queue_no_dump(s.path, &dumped, &err), 0) << err;
  EXPECT_EQ(dumped, root);
}

TEST(ConfSmallFiles, QueueNoErrors) {
  ScratchDir s("kovconf");
  ASSERT_TRUE(s.ok());
  std::string err;
  toml::table dumped;
  EXPECT_EQ(conf_queue_no_build(toml::table{}, s.path, &err), 1);
  EXPECT_EQ(conf_queue_no_dump(s.path, &dumped, &err), 1);  // no queue directory known
  std::string q = s.path + "/";
  // The cases cover a missing, nonexistent or unterminated queue directory, then values just
  // outside their range, then a queue_no that is no table.
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"[queue_no]\n", "queue_no: general.queue_dir is not set (queue.no lives in the queue directory)"},
      {"[general]\nqueue_dir = '" + s.path + "/none/'\n[queue_no]\n",
       "queue_no: the queue directory " + s.path + "/none/ does not exist"},
      {"[general]\nqueue_dir = '" + s.path + "'\n[queue_no]\n",
       "queue_no: the queue directory " + s.path + " does not end with '/'"},
      {"[general]\nqueue_dir = '" + q + "'\n[queue_no]\nbundle_wday = 7\n",
       "queue_no.bundle_wday: 7 is out of range (0..6)"},
      {"[general]\nqueue_dir = '" + q + "'\n[queue_no]\nnext_queue_number = -1\n",
       "queue_no.next_queue_number: -1 is out of range (0..4294967295)"},
      {"queue_no = 5\n[general]\nqueue_dir = '" + q + "'\n", "queue_no: expected a table"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(conf_queue_no_build(parse_toml(c.text), s.path, &err), -1) << c.text;
    EXPECT_EQ(err, c.err);
  }
  // The limit applies to the translated path: the text is only 20 characters as written, but 80 +
  // 1 = 81 bytes once the name is replaced.
  ASSERT_EQ(setenv("KOVCONF_TEST_LONG", std::string(80, 'x').c_str(), 1), 0);
  EXPECT_EQ(conf_queue_no_build(parse_toml("[general]\nqueue_dir = '<KOVCONF_TEST_LONG>/'\n[queue_no]\n"), s.path,
                                &err),
            -1);
  EXPECT_EQ(err, "queue_no: general.queue_dir is longer than 79 bytes once translated");
  // None of the refused builds left a file behind, including those whose queue directory exists
  // and whose values were at fault.
  EXPECT_FALSE(std::filesystem::exists(q + "queue.no"));
  dumped = parse_toml("[general]\nqueue_dir = '" + q + "'\n");
  EXPECT_EQ(conf_queue_no_dump(s.path, &dumped, &err), 1);  // no queue.no yet
  ASSERT_TRUE(conf_write_file(q + "queue.no", {1, 2, 3}, &err));
  EXPECT_EQ(conf_queue_no_dump(s.path, &dumped, &err), -1);
  EXPECT_EQ(err, q + "queue.no: 3 bytes, expected 6");
}

}  // namespace
