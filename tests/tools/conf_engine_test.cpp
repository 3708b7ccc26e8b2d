// The text form of records: every value kind of a field table on a toy
// record, both directions, and the file helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/addr.h"
#include "tests/support/scratch.h"
#include "tools/kovconf/conf.h"

namespace {

// Checks a table-driven converter between TOML text and packed record bytes, then the code that
// reads, writes, builds and dumps configuration files. The record tests parse a description, let
// conf_record_from_toml write it into a zeroed buffer, and compare bytes at fixed offsets;
// conf_record_to_toml covers the way back. Both directions are driven by the same field table. The
// later tests leave the toy record and work in a scratch directory of their own, checking return
// codes, exact error texts and what is left on disk.
struct Toy {
  uint8_t flags;
  uint16_t count;
  int16_t delta;
  uint32_t big;
  char name[6];
  FtnAddr addr;
  uint8_t blob[4];
};

// The numbers are offsets and sizes in the packed disk record, so padding in the struct does not
// matter. Each byte range starts where the one before it ends: count takes bytes 1 and 2, so delta
// starts at 3. The two bit views share byte 0 with flags and give a shift and a width, so level is
// bits 1 and 2.
const RecField kToyFields[] = {
    REC_FIELD(Toy, flags, 0, 1, RK_U8),
    REC_BITS("on", 0, 1, 0, 1),
    REC_BITS("level", 0, 1, 1, 2),
    REC_FIELD(Toy, count, 1, 2, RK_U16),
    REC_FIELD(Toy, delta, 3, 2, RK_I16),
    REC_FIELD(Toy, big, 5, 4, RK_U32),
    REC_SLOT("pointer", 9),
    REC_FIELD(Toy, name, 13, 6, RK_TEXT),
    REC_FIELD(Toy, addr, 19, 10, RK_ADDR),
    REC_FIELD(Toy, blob, 29, 4, RK_BYTES),
    REC_SKIP("reserved", 33, 2),
};
// The size of 35 is the end of the last range, 33 + 2. It must grow with the table, because the
// tests size their buffers from it.
const RecTable kToy = {"toy", 35, kToyFields, sizeof kToyFields / sizeof kToyFields[0]};

toml::table parse_toml(const std::string& text) {
  // The check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
  // After a syntax error the caller goes on with an empty table, and the test is already marked as
  // failed.
  toml::parse_result r = toml::parse(text);
  EXPECT_TRUE(bool(r)) << text;
  return r ? std::move(r).table() : toml::table{};
}

// Builds the toy record from a description; empty result with *err on error.
std::vector<uint8_t> build_toy(const std::string& text, std::string* err,
                               const std::vector<std::string>& extra = {}) {
  toml::table tab = parse_toml(text);
  // Starting from zeros gives each key missing from the text a known value, which the byte
  // comparisons depend on.
  std::vector<uint8_t> bytes(kToy.size, 0);
  // The "toy" argument is the prefix of the key path in errors, as in "toy.count". An empty vector
  // can stand for failure because a built record has 35 bytes.
  if (!conf_record_from_toml(kToy, tab, bytes.data(), "toy", err, extra)) return {};
  return bytes;
}

// An empty string means that no problem was found. The other tests take the table's offsets for
// granted, so look here first when many of them fail after a table change.
TEST(ConfRecord, ToyTableIsSound) { EXPECT_EQ(rec_table_check(kToy), ""); }

// Accepted values and the bytes each gives (offset, expected bytes).
TEST(ConfRecord, ValuesOfEveryKind) {
  struct Case {
    const char* text;
    // Values are little-endian at this offset. Net 5020 is 0x139c and gives 9c 13; an address
    // stores the number after @ first, then zone, net, node and point. Bit views add up within
    // byte 0: flags 8, on 1 and level 2 shifted left by one give 8 + 1 + 4 = 0x0d.
    uint32_t off;
    std::vector<uint8_t> want;
  } cases[] = {
      {"count = 65535", 1, {0xff, 0xff}},
      {"count = 0", 1, {0, 0}},
      {"delta = -32768", 3, {0x00, 0x80}},
      {"delta = 32767", 3, {0xff, 0x7f}},
      {"delta = -2", 3, {0xfe, 0xff}},
      {"big = 4294967295", 5, {0xff, 0xff, 0xff, 0xff}},
      {"on = true", 0, {0x01}},
      {"on = false", 0, {0x00}},
      {"level = 3", 0, {0x06}},
      {"flags = 0xf8", 0, {0xf8}},  // bits no view names
      {"flags = 8\non = true\nlevel = 2", 0, {0x0d}},
      {"name = 'abcde'", 13, {'a', 'b', 'c', 'd', 'e', 0}},
      {"name = 'ab'", 13, {'a', 'b', 0, 0, 0, 0}},
      {"addr = '2:5020/100.7@1'", 19, {1, 0, 2, 0, 0x9c, 0x13, 100, 0, 7, 0}},
      {"addr = '2:5020/100'", 19, {0, 0, 2, 0, 0x9c, 0x13, 100, 0, 0, 0}},
      {"addr = '65535:0/0.65535'", 19, {0, 0, 0xff, 0xff, 0, 0, 0, 0, 0xff, 0xff}},
      {"blob = 'a1B2'", 29, {0xa1, 0xb2, 0, 0}},
      {"blob = 'deadbeef'", 29, {0xde, 0xad, 0xbe, 0xef}},
      {"blob = ''", 29, {0, 0, 0, 0}},
      {"reserved = '0102'", 33, {1, 2}},
  };
  for (const Case& c : cases) {
    std::string err;
    std::vector<uint8_t> bytes = build_toy(c.text, &err);
    // This has to be an ASSERT: after a refused text the vector is empty, and the slice below
    // would run past its end.
    ASSERT_EQ(bytes.size(), kToy.size) << c.text << ": " << err;
    // Only as many bytes as the case lists are compared, so a case says nothing about the rest of
    // the record.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + c.off, bytes.begin() + c.off + c.want.size()), c.want)
        << c.text;
  }
}

TEST(ConfRecord, ErrorsNameTheKey) {
  struct Case {
    // The limits sit one step past the accepted values of the test above. Level has two bits, so 4
    // no longer fits; name has six bytes with one kept for the NUL, so six letters are too many.
    // The value 3 for flags touches bit 0 (on) and bit 1 (level), which is why both keys are
    // named.
    const char* text;
    const char* err;
  } cases[] = {
      {"count = 65536", "toy.count: 65536 is out of range (0..65535)"},
      {"count = -1", "toy.count: -1 is out of range (0..65535)"},
      {"delta = 32768", "toy.delta: 32768 is out of range (-32768..32767)"},
      {"delta = -32769", "toy.delta: -32769 is out of range (-32768..32767)"},
      {"big = 4294967296", "toy.big: 4294967296 is out of range (0..4294967295)"},
      {"count = '5'", "toy.count: expected an integer"},
      {"count = 1.5", "toy.count: expected an integer"},
      {"on = 1", "toy.on: expected true or false"},
      {"level = 4", "toy.level: 4 is out of range (0..3)"},
      {"level = true", "toy.level: expected an integer"},
      {"flags = 3", "toy.flags: bits that are set through their own keys (on, level)"},
      {"name = 'abcdef'", "toy.name: text longer than 5 bytes"},
      {"name = 5", "toy.name: expected a string"},
      {"name = \"a\\u0000b\"", "toy.name: text holds a NUL character"},
      {"addr = '2:5020'", "toy.addr: expected an address"},
      {"addr = '2:70000/1'", "toy.addr: expected an address"},
      {"addr = '2:5020/1.'", "toy.addr: expected an address"},
      {"addr = '2:5020/1@0'", "toy.addr: expected an address"},
      {"addr = '2:5020/1 '", "toy.addr: expected an address"},
      {"addr = '-2:5020/1'", "toy.addr: expected an address"},
      {"addr = 5", "toy.addr: expected an address"},
      {"blob = 'a1b2c3d4e5'", "toy.blob: expected a hex string of at most 4 bytes"},
      {"blob = 'a1b'", "toy.blob: expected a hex string of at most 4 bytes"},
      {"blob = 'zz'", "toy.blob: expected a hex string of at most 4 bytes"},
      {"blob = 12", "toy.blob: expected a hex string of at most 4 bytes"},
      {"pointer = 0", "toy.pointer: unknown key"},
      {"bogus = 1", "toy.bogus: unknown key"},
      {"[count]\nx = 1", "toy.count: expected an integer"},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_TRUE(build_toy(c.text, &err).empty()) << c.text;
    // Only the start of the message is compared, so it may go on with a hint. A message shorter
    // than the expected text still fails, since substr then returns all of it.
    EXPECT_EQ(err.substr(0, std::strlen(c.err)), c.err) << c.text;
  }
}

TEST(ConfRecord, ExtraKeysBelongToTheCaller) {
  std::string err;
  // Listing "sub" keeps the converter from refusing it as an unknown key, and what the table holds
  // is not checked either. Reporting mistakes inside such a key is left to the caller.
  std::vector<uint8_t> bytes = build_toy("count = 1\n[sub]\nanything = 'goes'", &err, {"sub"});
  ASSERT_EQ(bytes.size(), kToy.size) << err;
  EXPECT_EQ(bytes[1], 1);
}

TEST(ConfRecord, ZeroFieldsAreLeftOut) {
  std::vector<uint8_t> zero(kToy.size, 0);
  // Leaving zeros out loses nothing, because a build starts from a zeroed record and gets them
  // back.
  EXPECT_TRUE(conf_record_to_toml(kToy, zero.data()).empty());
  // A pointer slot holds anything on disk and is never shown.
  std::vector<uint8_t> slot = zero;
  // Bytes 9 to 12 are the slot between big and name.
  std::memset(slot.data() + 9, 0xee, 4);
  EXPECT_TRUE(conf_record_to_toml(kToy, slot.data()).empty());
}

TEST(ConfRecord, DumpShowsEveryKind) {
  // The first byte splits three ways: 0x0b is binary 1011, so bit 0 gives on, bits 1 and 2 give
  // level 1, and the remaining bit 3 shows up as flags = 8.
  const uint8_t bytes[35] = {
      0x0b,                                       // on, level 1, bit 3
      0x34, 0x12,                                 // count
      0xfe, 0xff,                                 // delta -2
      0x00, 0x00, 0x00, 0x80,                     // big
      1, 2, 3, 4,                                 // pointer slot
      'n', 'o', 'd', 'e', 0, 'x',                 // garbage after the NUL is not shown
      0, 0, 2, 0, 0x9c, 0x13, 100, 0, 0, 0,       // 2:5020/100.0
      0xa1, 0x00, 0xb2, 0x00,                     // trailing zero bytes dropped
      0x00, 0x07,                                 // reserved
  };
  // Only zero bytes at the end of a hex string are dropped. The 00 inside a100b2 and the one
  // leading 0007 stay, as without them the later bytes would move. The point is written out even
  // when it is 0.
  toml::table want = parse_toml(
      "flags = 8\non = true\nlevel = 1\ncount = 4660\ndelta = -2\nbig = 2147483648\nname = 'node'\n"
      "addr = '2:5020/100.0'\nblob = 'a100b2'\nreserved = '0007'\n");
  // Tables compare by key and value, so the order of the lines above does not matter.
  EXPECT_EQ(conf_record_to_toml(kToy, bytes), want);
}

TEST(ConfRecord, FullTextShowsWhatTheLoaderKeeps) {
  // A text field without its NUL: the loader cuts the last byte.
  std::vector<uint8_t> bytes(kToy.size, 0);
  // All six bytes of the field are filled, so no NUL is left to end the text.
  std::memcpy(bytes.data() + 13, "abcdef", 6);
  toml::table tab = conf_record_to_toml(kToy, bytes.data());
  // as_string gives null when the key is missing or holds another type, and the next line
  // dereferences it.
  ASSERT_NE(tab["name"].as_string(), nullptr);
  EXPECT_EQ(tab["name"].as_string()->get(), "abcde");
}

TEST(ConfRecord, BuildOfDumpGivesTheSameBytes) {
  // These texts use the form the dump itself produces: no zero values, no trailing zero bytes in
  // hex strings, and points written out. The last comparison in the loop needs this; 'ff00' for
  // reserved would build the same bytes but dump as 'ff'.
  const std::string descriptions[] = {
      "on = true\nlevel = 2\nflags = 0x80\ncount = 7\ndelta = -300\nbig = 1\nname = 'kov'\n"
      "addr = '1:2/3.4@2'\nblob = '00ff'\nreserved = 'ff'\n",
      "level = 3\naddr = '0:0/0.1'\n",
      "",
  };
  for (const std::string& d : descriptions) {
    std::string err;
    std::vector<uint8_t> first = build_toy(d, &err);
    ASSERT_EQ(first.size(), kToy.size) << d << ": " << err;
    toml::table dumped = conf_record_to_toml(kToy, first.data());
    // A fresh zeroed buffer, so that a field lost in the dump shows up as a difference.
    std::vector<uint8_t> second(kToy.size, 0);
    ASSERT_TRUE(conf_record_from_toml(kToy, dumped, second.data(), "toy", &err)) << err;
    EXPECT_EQ(first, second) << d;
    EXPECT_EQ(dumped, parse_toml(d)) << d;
  }
}

TEST(ConfFileIo, WriteReplacesSafely) {
  ScratchDir s("kovconf");
  ASSERT_TRUE(s.ok());
  std::string path = s.file("x.kov"), err;
  ASSERT_TRUE(conf_write_file(path, {1, 2, 3}, &err)) << err;
  std::vector<uint8_t> data;
  ASSERT_TRUE(conf_read_file(path, &data, &err)) << err;
  EXPECT_EQ(data, (std::vector<uint8_t>{1, 2, 3}));
  // A replaced file keeps its mode; nothing temporary stays behind.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  // Writing no bytes is valid and must leave an empty file, not the old content or a missing file.
  ASSERT_TRUE(conf_write_file(path, {}, &err)) << err;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(s.path)) {
    (void)e;
    ++entries;
  }
  // The one entry is x.kov itself; a temporary file left by either write would make it two.
  EXPECT_EQ(entries, 1u);
}

TEST(ConfFileIo, ErrorsNameThePath) {
  ScratchDir s("kovconf");
  ASSERT_TRUE(s.ok());
  std::string err;
  // The parent directories do not exist, so both the write and the read have to fail.
  std::string missing = s.file("no/such/x.kov");
  EXPECT_FALSE(conf_write_file(missing, {1}, &err));
  EXPECT_NE(err.find(missing), std::string::npos) << err;
  std::vector<uint8_t> data;
  // Cleared so that the read cannot pass on the message left by the write.
  err.clear();
  EXPECT_FALSE(conf_read_file(missing, &data, &err));
  EXPECT_NE(err.find(missing), std::string::npos) << err;
}

TEST(ConfBuild, ParseErrorsGiveLineAndColumn) {
  ScratchDir s("kovconf");
  ASSERT_TRUE(s.ok());
  std::string err;
  EXPECT_EQ(conf_build_text("[server]\nident = true\nport = = 5\n", s.path, &err), 1);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // column is left open.
  EXPECT_EQ(err.rfind("line 3, column ", 0), 0u) << err;
  std::string desc = s.file("bad.toml");
  ASSERT_TRUE(conf_write_file(desc, {'x', ' ', '=', '\n'}, &err));
  err.clear();
  EXPECT_EQ(conf_build(desc, s.path, &err), 1);
  // When the description comes from a file, its path goes in front of the position; text passed
  // directly has no such prefix.
  EXPECT_EQ(err.rfind(desc + ": line 1, column ", 0), 0u) << err;
}

// Characters the TOML parser cannot classify where it looks for blanks are
// refused before it parses, by line; the same characters inside strings and
// comments build.
TEST(ConfBuild, CharactersThatTripTheParserAreRefusedByLine) {
  ScratchDir s("kovconf");
  ASSERT_TRUE(s.ok());
  struct Case {
    std::string text;
    const char* error;  // the start of the error; null: it builds
  } cases[] = {
      {"[server]\nident_user = \"\u0407 \xd0\x87 caf\xc3\xa9\"  # \xd0\x87 here\n", nullptr},
      {"[server]\nident_user = '\xd0\x87'\n", nullptr},
      {"[server]\nident_user = \"\"\"a\\\n  \\u0407b\"\"\"\n", nullptr},
      {"\xef\xbb\xbf[server]\nident = true\n", nullptr},
      {"[server]\nident = true\xd0\x87\n", "line 2: U+0407 outside a string or comment"},
      {"[server]\n\nident\xd0\x87= true\n", "line 3: U+0407 outside a string or comment"},
      {"\xd0\x87", "line 1: U+0407 outside a string or comment"},
      {"[server]\nident_user = \"\"\"a\\\n  \xd0\x87"
       "b\"\"\"\n",
       "line 3: U+0407 first on a line continued"},
      {"[server]\nident_user = \"\"\"a\\\xc3\xa9\"\"\"\n", "line 2: U+00E9 right after a backslash"},
      {"[server]\nident_user = \"\xff\"\n", "line 2: the description is not UTF-8"},
      {"[server]\nident_user = \"\xc0\xaf\"\n", "line 2: the description is not UTF-8"},
      // A malformed value is read on to its end, strings and all: the
      // parser's own error, without it meeting the character.
      {"[server]\nident_user = +\"\"\"a\xd2\x84"
       "b\"\"\"\n",
       "line 2, column "},
      {"[server]\nident = 1\"\xd0\x87\"\n", "line 2, column "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string err;
    int rc = conf_build_text(c.text, s.path, &err);
    if (c.error == nullptr) {
      EXPECT_EQ(rc, 0) << err;
    } else {
      EXPECT_EQ(rc, 1);
      // Messages that give only a line come from the check before parsing; those with a column
      // come from the parser. The prefix therefore also shows which of the two refused the text.
      EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
    }
  }
}

TEST(ConfBuild, UnknownTopLevelKeysAreNamed) {
  ScratchDir s("kovconf");
  ASSERT_TRUE(s.ok());
  std::string err;
  EXPECT_EQ(conf_build_text("servr = 1\n", s.path, &err), 1);
  // One unknown key gives the singular form. Several are listed together in sorted order, so evnt
  // comes before servr although the text has them the other way round.
  EXPECT_EQ(err, "unknown top-level key 'servr'");
  EXPECT_EQ(conf_build_text("[servr]\n[[evnt]]\n[server]\n", s.path, &err), 1);
  EXPECT_EQ(err, "unknown top-level keys 'evnt', 'servr'");
  // The second text also holds a valid [server] table, yet no file appears: unknown keys are
  // refused before anything is written.
  EXPECT_TRUE(std::filesystem::is_empty(s.path));
}

TEST(ConfBuild, MissingDirectories) {
  ScratchDir s("kovconf");
  ASSERT_TRUE(s.ok());
  std::string err, out;
  EXPECT_EQ(conf_build_text("", s.file("none"), &err), 1);
  EXPECT_EQ(err, s.file("none") + ": no such directory");
  EXPECT_EQ(conf_dump(s.file("none"), "", &out, &err), 1);
  EXPECT_EQ(err, s.file("none") + ": no such directory");
  EXPECT_EQ(conf_dump(s.path, "", &out, &err), 1);
  EXPECT_EQ(err, s.path + ": no configuration files");
  // A name outside the registry and a known file that is absent get different messages; server.kov
  // below is the second case.
  EXPECT_EQ(conf_dump(s.path, "route.kov", &out, &err), 1);
  EXPECT_EQ(err.rfind("route.kov: not a file kovconf knows (general.kov, nodes.kov", 0), 0u) << err;
  EXPECT_EQ(conf_dump(s.path, "server.kov", &out, &err), 1);
  EXPECT_EQ(err, s.path + "/server.kov: no such file");
  // The queue file lies in a directory that general.kov names, so the dump cannot even form its
  // path here.
  EXPECT_EQ(conf_dump(s.path, "queue.no", &out, &err), 1);
  EXPECT_EQ(err, "queue.no: general.kov names no queue directory");
}

TEST(ConfBuild, RegistryInBuildOrder) {
  const char* names[] = {"general.kov", "nodes.kov",    "server.kov",  "events.kov", "mail.kov",
                         "mailuser.kov", "ftpserv.kov", "ftpuser.kov", "gateway.kov", "queue.no"};
  // This must stop the test, since a larger count would make the loop read past the end of names.
  ASSERT_EQ(g_conf_file_count, 10u);
  for (size_t i = 0; i < g_conf_file_count; ++i) {
    EXPECT_STREQ(g_conf_files[i].file_name, names[i]);
    EXPECT_NE(g_conf_files[i].keys[0], nullptr);
  }
}

}  // namespace
