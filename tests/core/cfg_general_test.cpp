/*
 * Checks the loading of general.kov by building files byte by byte and looking at what arrives in
 * g_cfg. GeneralFile holds the record, the accounts and the tables in plain form, its bytes()
 * scrambles them as on disk, and the CfgGeneral fixture writes the result to a scratch directory
 * and loads it, keeping the error text in err_. The loaded configuration is global, so a test that
 * loads successfully twice calls cfg_general_free in between. cfg_load ends the program on an
 * error, so those tests run it in a child process through EXPECT_EXIT.
 */
#include "core/cfg_general.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/cipher.h"
#include "core/fio.h"
#include "core/lang.h"
#include "tests/support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The key the configuration editor scrambles general.kov with, written out
// here on its own so that a wrong key in the loader shows.
const char kKey[] = "Setup data on disk came from build %u.%02u/%u!\n";

// Loads the message table once and keeps it for the later tests. A failed ASSERT here leaves this
// helper but not the test that called it.
void load_messages() {
  if (g_msgtab_blob != nullptr) return;
  ASSERT_EQ(LANG_OK, lang_read_section(KOV_TEST_DAT, LANG_MAIN, &g_msgtab_blob, &g_msgtab, &g_msgtab_count));
}

// Like the other put helpers, it overwrites bytes in place, low byte first, and does not grow the
// buffer: the whole value must lie inside it.
void put16(Bytes& b, size_t off, uint16_t v) {
  b[off] = uint8_t(v);
  b[off + 1] = uint8_t(v >> 8);
}
void put32(Bytes& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (8 * i));
}
// Copies no terminator. A shorter text ends at the zero bytes already in the buffer, and one that
// fills its field has no NUL, which some tests want.
void put_text(Bytes& b, size_t off, const std::string& s) { std::memcpy(b.data() + off, s.data(), s.size()); }
// Takes ten bytes, the domain first. addr_bytes leaves the domain 0, so the loader has to find it
// from the zone.
void put_addr(Bytes& b, size_t off, uint16_t domain, uint16_t zone, uint16_t net, uint16_t node, uint16_t point) {
  put16(b, off, domain);
  put16(b, off + 2, zone);
  put16(b, off + 4, net);
  put16(b, off + 6, node);
  put16(b, off + 8, point);
}
void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
void append_text(Bytes& b, const std::string& s) {
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}
Bytes addr_bytes(uint16_t zone, uint16_t net, uint16_t node, uint16_t point) {
  Bytes b(10);
  put_addr(b, 0, 0, zone, net, node, point);
  return b;
}

// A general.kov put together byte by byte from the layout: the record, the
// accounts with what follows each, then the tables in file order.
struct GeneralFile {
  struct Account {
    // 40 bytes of plain name and 366 scrambled bytes make the 406.
    Bytes rec = Bytes(406);
    Bytes tail;  // items and strings, plain
  };
  Bytes rec = Bytes(2977);
  std::vector<Account> accounts;
  Bytes tables;

  // The version the loader accepts; any other ends in CFG_ERR_VERSION before the rest is looked
  // at.
  GeneralFile() { put16(rec, 0, 0x0218); }

  // Returns a reference into the accounts vector, which the next add_account may move. Fill one
  // account completely before adding another. The count at offset 1346 is kept in step here.
  Account& add_account(const std::string& name, uint8_t type) {
    accounts.emplace_back();
    Account& a = accounts.back();
    put_text(a.rec, 0, name);
    a.rec[402] = type;
    rec[1346] = uint8_t(accounts.size());
    return a;
  }

  // One cipher context runs over the record and then over each account in file order, because its
  // state carries on from one call to the next. Account names, tails and tables stay plain. The
  // scrambling works on copies, so a file can be changed and turned into bytes again.
  Bytes bytes() const {
    CipherCtx c;
    cipher_init(&c, CIPHER_SCRAMBLER, kKey);
    Bytes out = rec;
    cipher_encrypt(&c, out.data(), out.size());
    for (const Account& a : accounts) {
      Bytes r = a.rec;
      // Skips the 40 bytes of the name, which stay readable on disk.
      cipher_encrypt(&c, r.data() + 40, 366);
      append(out, r);
      append(out, a.tail);
    }
    cipher_free(&c);
    append(out, tables);
    return out;
  }
};

// The mode is set explicitly so that it does not depend on the umask. The default 0600 keeps the
// loader's warning about readable files out of the other tests.
bool write_file(const std::string& path, const Bytes& b, mode_t mode = 0600) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  // Closing first writes out what is buffered, so that good() below also covers an error at that
  // point.
  f.close();
  return f.good() && ::chmod(path.c_str(), mode) == 0;
}

Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// An empty nodes.kov that matches the stamp, for the paths that read it.
Bytes empty_nodes(uint32_t stamp) {
  Bytes b(9);
  // The version stands at 0 and the stamp at 5. A GeneralFile has stamp 0 unless a test sets
  // offset 269, so those tests pass 0.
  put16(b, 0, 0x0218);
  put32(b, 5, stamp);
  return b;
}

// Gives each test its own directory and an environment without TEMP and TMP, which the loader
// would otherwise use for an empty temp_dir.
class CfgGeneral : public ::testing::Test {
 protected:
  void SetUp() override {
    load_messages();
    ASSERT_TRUE(dir_.ok());
    for (const char* v : {"TEMP", "TMP"}) {
      const char* s = std::getenv(v);
      // The text \x01 marks a variable that was not set, so TearDown can tell it from one that was
      // set but empty.
      saved_env_.push_back(s ? std::string(s) : std::string("\x01"));
      ::unsetenv(v);
    }
    // A remembered directory wins over argv[0], so one left by an earlier test would send the
    // loader to the wrong place.
    g_cfg_dir.clear();
  }
  void TearDown() override {
    cfg_general_free();
    g_cfg_dir.clear();
    // Must keep the order of the names in SetUp, since saved_env_ is matched by index.
    const char* vars[] = {"TEMP", "TMP"};
    for (size_t i = 0; i < 2; ++i) {
      if (saved_env_[i] == "\x01") ::unsetenv(vars[i]);
      else ::setenv(vars[i], saved_env_[i].c_str(), 1);
    }
  }

  // Writes the file and loads it without the rest of the configuration. Returns the CFG_ code and
  // leaves the message in err_, which is cleared first so that no older text is seen.
  int load(const GeneralFile& f, const char* profile = nullptr) {
    EXPECT_TRUE(write_file(dir_.file("general.kov"), f.bytes()));
    err_.clear();
    return cfg_load_dir(dir_.path.c_str(), profile, &err_, CFG_LOAD_GENERAL_ONLY);
  }
  // The same for a raw image, for files that are cut or otherwise not what GeneralFile would
  // build.
  int load_bytes(const Bytes& b) {
    EXPECT_TRUE(write_file(dir_.file("general.kov"), b));
    err_.clear();
    return cfg_load_dir(dir_.path.c_str(), nullptr, &err_, CFG_LOAD_GENERAL_ONLY);
  }

  ScratchDir dir_{"cfggen"};
  std::string err_;
  std::vector<std::string> saved_env_;
};

// ---- tables ----

TEST(CfgGeneralTables, EveryTableChecks) {
  for (size_t i = 0; i < g_cfg_general_table_count; ++i) {
    const RecTable& t = *g_cfg_general_tables[i];
    EXPECT_EQ("", rec_table_check(t)) << t.name;
  }
}

TEST(CfgGeneralTables, GeneralRecordIsCoveredByteForByte) {
  // Every byte of the 2977 belongs to exactly one field (reserved ones
  // included): a field at a wrong offset leaves a gap or an overlap.
  uint32_t next = 0;
  // Each field must start where the one before ended, so the table has to list its fields in
  // offset order. Bit fields are skipped because they name parts of a byte that another field
  // already covers.
  for (size_t i = 0; i < g_general_table.count; ++i) {
    const RecField& f = g_general_table.fields[i];
    if (f.kind == RK_BITS) continue;
    EXPECT_EQ(next, f.off) << f.name;
    next = f.off + f.size;
  }
  EXPECT_EQ(2977u, next);
}

TEST(CfgGeneralTables, AccountLayoutsStayInTheTypeArea) {
  // Types 0 to 12 have a layout and 13 to 15 have none; the latter must give 0 and not a wrong
  // layout.
  for (uint8_t type = 0; type < 16; ++type) {
    const RecTable* layouts[3];
    size_t n = cfg_account_layouts(type, layouts);
    EXPECT_EQ(type <= 12, n > 0) << int(type);
    // Holds for each byte of the record the layout that claimed it, -1 while it is free, so that
    // two layouts of one type cannot share a byte. Different types may, and do.
    std::vector<int> owner(406, -1);
    for (size_t k = 0; k < n; ++k)
      for (size_t i = 0; i < layouts[k]->count; ++i) {
        const RecField& f = layouts[k]->fields[i];
        if (f.kind == RK_BITS) continue;
        // Bytes 140 to 399 belong to the type. Before them are the name and mail address, and from
        // 400 on the settings common to the types, which a type's layout must not touch.
        EXPECT_GE(f.off, 140u) << f.name;
        EXPECT_LE(f.off + f.size, 400u) << f.name;
        for (uint32_t b = f.off; b < f.off + f.size; ++b) {
          EXPECT_EQ(-1, owner[b]) << "type " << int(type) << ": " << f.name << " overlaps";
          owner[b] = int(k);
        }
      }
  }
}

TEST(CfgGeneralTexts, MessagesTakeNoArguments) {
  load_messages();
  // The loader prints these texts around the names and paths it adds
  // itself; none of them takes an argument.
  std::vector<uint32_t> numbers = {515, 516, 538, 539, 540, 541, 569};
  for (uint32_t n = 517; n <= 535; ++n) numbers.push_back(n);
  for (uint32_t n : numbers) {
    const char* t = lang_text(g_msgtab, g_msgtab_count, n);
    ASSERT_NE(nullptr, t) << n;
    EXPECT_NE('\0', t[0]) << n;
    EXPECT_TRUE(lang_format_ok(t, "")) << n << " " << t;
  }
}

// ---- the record and its views ----

TEST_F(CfgGeneral, ReadsFieldsAtTheirOffsets) {
  GeneralFile f;
  put16(f.rec, 3, 0);                    // node_count
  put32(f.rec, 5, 4711);                 // next_queue_number
  put_text(f.rec, 13, "Ivan Petrov");    // sysop_name
  put_text(f.rec, 53, "Kov Test Point");  // system_name
  put16(f.rec, 185, 300);                // history_keep_lines
  put32(f.rec, 269, 0x12345678);         // stamp
  f.rec[847] = 3;                        // task_number
  // 0x40 | 30 is 0x5E. The byte is expected back whole in keep_days, and its bit 0x40 also as
  // dial_on_demand.
  f.rec[854] = 0x40 | 30;                // keep_days: dial on demand, 30 days
  f.rec[857] = 0xC1;                     // display_flags
  f.rec[858] = 0x08;                     // netmail_flags
  put16(f.rec, 1340, 512);               // log_max_kb
  f.rec[1432] = 9;                       // bundle_seq
  // The weekday takes the top three bits: 4 << 5 is 0x80, and with 0x05 the byte is 0x85.
  f.rec[1433] = uint8_t(4 << 5 | 0x05);  // queue_flags: weekday 4
  put32(f.rec, 1519, 123456);            // default_mail_size_limit
  f.rec[1523] = 0x50;                    // misc_flags2: log_crlf, fix_enabled
  // 13 << 1 | 1 is 27: bit 0 becomes history_text and the bits above it mailer_kind 13.
  f.rec[1532] = uint8_t(13 << 1 | 1);    // mailer_type 13, history as text
  put_addr(f.rec, 1536, 0, 2, 5020, 1, 0);  // mail_pkt_dest
  f.rec[1551] = 0x40;                    // run_between
  f.rec[1552] = 0x06;                    // idle level 2, freq by mail
  put32(f.rec, 1553, 0x66);              // outbound_flags
  f.rec[1557] = 0x9F;                    // log_mask
  f.rec[1560] = 0xA0;                    // debug_flags: log_echo, fullscreen
  // Copies nothing; an empty name means that no run-as account is looked up.
  put_text(f.rec, 2455, "");             // run_as_user
  put16(f.rec, 2815, 600);               // rescan_interval
  put_text(f.rec, 2897, "CM,IBN");       // nodelist_flags (last field)
  ASSERT_EQ(CFG_OK, load(f)) << err_;

  EXPECT_EQ(0x0218, g_cfg.version);
  EXPECT_EQ(4711u, g_cfg.next_queue_number);
  EXPECT_STREQ("Ivan Petrov", g_cfg.sysop_name);
  EXPECT_STREQ("Kov Test Point", g_cfg.system_name);
  EXPECT_EQ(300, g_cfg.history_keep_lines);
  EXPECT_EQ(0x12345678u, g_cfg.stamp);
  EXPECT_EQ(3, g_cfg.task_number);
  EXPECT_EQ(0x5E, g_cfg.keep_days);
  EXPECT_TRUE(g_cfg.dial_on_demand);
  EXPECT_TRUE(g_cfg.default_manifests);
  EXPECT_TRUE(g_cfg.ascii_frames);
  EXPECT_TRUE(g_cfg.netmail_as_packets);
  EXPECT_TRUE(g_cfg.netmail_kill_handled);
  EXPECT_EQ(512, g_cfg.log_max_kb);
  EXPECT_EQ(9, g_cfg.bundle_seq);
  EXPECT_EQ(4, g_cfg.bundle_wday);
  EXPECT_EQ(123456u, g_cfg.default_mail_size_limit);
  EXPECT_TRUE(g_cfg.log_crlf);
  EXPECT_TRUE(g_cfg.fix_enabled);
  EXPECT_TRUE(g_cfg.history_text);
  EXPECT_EQ(13, g_cfg.mailer_kind);
  EXPECT_EQ(27, g_cfg.mailer_type);  // the raw byte stays as read
  EXPECT_EQ(5020, g_cfg.mail_pkt_dest.net);
  EXPECT_TRUE(g_cfg.run_between);
  EXPECT_EQ(2, g_cfg.idle_level);
  EXPECT_TRUE(g_cfg.freq_by_mail);
  EXPECT_TRUE(g_cfg.send_crash);
  EXPECT_TRUE(g_cfg.foreign_freqs);
  EXPECT_TRUE(g_cfg.send_hold);
  EXPECT_TRUE(g_cfg.crash_now);
  EXPECT_EQ(0x9F, g_cfg.log_mask);
  EXPECT_TRUE(g_cfg.log_echo);
  EXPECT_TRUE(g_cfg.fullscreen);
  EXPECT_EQ(600, g_cfg.rescan_interval);
  EXPECT_STREQ("CM,IBN", g_cfg.nodelist_flags);
}

TEST_F(CfgGeneral, FullTextFieldsAreCutAtTheirLastByte) {
  GeneralFile f;
  put_text(f.rec, 13, std::string(40, 'A'));  // sysop_name fills its 40 bytes
  ASSERT_EQ(CFG_OK, load(f)) << err_;
  EXPECT_EQ(std::string(39, 'A'), g_cfg.sysop_name);
  // The neighbouring field stays empty, so the long name was cut and did not run over into it.
  EXPECT_EQ('\0', g_cfg.system_name[0]);
}

TEST_F(CfgGeneral, TablesInFileOrder) {
  // The counts in the record are all the loader has to divide up the tables, which carry no marks
  // of their own. The appends below must therefore follow the file order exactly; one entry too
  // many shifts everything behind it.
  GeneralFile f;
  f.rec[848] = 2;  // aka_count
  f.rec[850] = 1;  // zone_map_count
  f.rec[849] = 2;  // domain_count
  f.rec[273] = 1;  // one profile
  f.rec[1361] = 1; // one drive map entry
  f.rec[1546] = 1; // spare pack table 1
  f.rec[1366] = 2; // used pack table
  f.rec[1549] = 1; // spare unpack table 2
  f.rec[1367] = 3; // used unpack table
  append(f.tables, addr_bytes(2, 5020, 100, 0));
  append(f.tables, addr_bytes(21, 1, 5, 7));
  Bytes zm(3);
  // A zone map entry is three bytes: the zone and the index of the own address, counted from 0.
  put16(zm, 0, 21);
  zm[2] = 1;
  append(f.tables, zm);
  for (auto [zone, name] : {std::pair<uint16_t, const char*>{2, "fidonet"}, {21, "fsxnet"}}) {
    // 30 bytes: the zone and a name of 28.
    Bytes d(30);
    put16(d, 0, zone);
    put_text(d, 2, name);
    append(f.tables, d);
  }
  Bytes prof(60);
  put_text(prof, 0, "ignored");
  // The profile's name is at offset 51; the text put at 0 must not show up as the name.
  put_text(prof, 51, "HOME");
  append(f.tables, prof);
  Bytes dm(81);
  dm[0] = 'C';
  put_text(dm, 1, "/home/fido/");
  append(f.tables, dm);
  // 85 bytes: the command in the first 80, the extension from 80 and the switch character in the
  // last.
  auto pack = [](const char* cmd, const char* ext, char sw) {
    Bytes p(85);
    put_text(p, 0, cmd);
    put_text(p, 80, ext);
    p[84] = uint8_t(sw);
    return p;
  };
  append(f.tables, pack("spare1", "S1", '@'));   // table at 1546
  append(f.tables, pack("zip -j", "ZIP", '@'));  // used table, entry 1
  append(f.tables, pack("arj a", "ARJ", '!'));   // entry 2
  // 81 bytes: the command and one signed byte for the style, so -1 is stored as 0xFF and must come
  // back as -1.
  auto unpack = [](const char* cmd, int8_t style) {
    Bytes u(81);
    put_text(u, 0, cmd);
    u[80] = uint8_t(style);
    return u;
  };
  append(f.tables, unpack("spare-unpack", 1));  // table at 1549
  append(f.tables, unpack("", 0));              // type 0
  append(f.tables, unpack("unzip -o", 3));      // type 1
  append(f.tables, unpack("unarj e", -1));      // type 2
  ASSERT_EQ(CFG_OK, load(f)) << err_;

  ASSERT_NE(nullptr, g_cfg.akas);
  EXPECT_EQ(5020, g_cfg.akas[0].net);
  // Domains are counted from 1: zone 2 is the first domain entry and gives 1, zone 21 is the
  // second and gives 2.
  EXPECT_EQ(1, g_cfg.akas[0].domain);  // domain given from its zone
  EXPECT_EQ(7, g_cfg.akas[1].point);
  EXPECT_EQ(2, g_cfg.akas[1].domain);
  ASSERT_NE(nullptr, g_cfg.zone_map);
  EXPECT_EQ(21, g_cfg.zone_map[0].zone);
  EXPECT_EQ(1, g_cfg.zone_map[0].aka_index);
  ASSERT_NE(nullptr, g_cfg.domains);
  EXPECT_STREQ("fsxnet", g_cfg.domains[1].name);
  ASSERT_NE(nullptr, g_cfg.profiles);
  EXPECT_STREQ("HOME", g_cfg.profiles[0].name);
  ASSERT_NE(nullptr, g_cfg.drive_map);
  EXPECT_EQ('C', g_cfg.drive_map[0].letter);
  EXPECT_STREQ("/home/fido/", g_cfg.drive_map[0].dir);
  ASSERT_NE(nullptr, g_cfg.spare_pack_cmds[0]);
  EXPECT_STREQ("spare1", g_cfg.spare_pack_cmds[0]->command);
  // A spare pack table with count 0 stays null, unlike the unpack tables checked below.
  EXPECT_EQ(nullptr, g_cfg.spare_pack_cmds[1]);
  ASSERT_NE(nullptr, g_cfg.pack_cmds);
  EXPECT_STREQ("arj a", g_cfg.pack_cmds[1].command);
  EXPECT_STREQ("ARJ", g_cfg.pack_cmds[1].extension);
  EXPECT_EQ('!', g_cfg.pack_cmds[1].switch_char);
  ASSERT_NE(nullptr, g_cfg.spare_unpack_cmds[1]);
  EXPECT_STREQ("spare-unpack", g_cfg.spare_unpack_cmds[1][0].command);
  // Every unpack table has room for the archive types 0-10, even an empty one.
  ASSERT_NE(nullptr, g_cfg.spare_unpack_cmds[0]);
  ASSERT_NE(nullptr, g_cfg.unpack_cmds);
  EXPECT_STREQ("unzip -o", g_cfg.unpack_cmds[1].command);
  EXPECT_EQ(3, g_cfg.unpack_cmds[1].style);
  EXPECT_EQ(-1, g_cfg.unpack_cmds[2].style);
  EXPECT_EQ('\0', g_cfg.unpack_cmds[10].command[0]);
  // The file has domains, so the loader installs the comparison that looks at them.
  EXPECT_EQ(g_addr_cmp, &addr_cmp);
}

// Even with a count of 0 there is one address to point at, so code may read akas[0] without a
// check. A loop over aka_count still sees none.
TEST_F(CfgGeneral, NoOwnAddressGivesOneZeroMainAddress) {
  GeneralFile f;
  ASSERT_EQ(CFG_OK, load(f)) << err_;
  ASSERT_NE(nullptr, g_cfg.akas);
  EXPECT_EQ(0, g_cfg.aka_count);
  const FtnAddr& a = g_cfg.akas[0];
  // The OR of the parts is 0 only if each of them is 0.
  EXPECT_EQ(0, a.domain | a.zone | a.net | a.node | a.point);
  EXPECT_EQ(g_addr_cmp, &addr_cmp_nodomain);
}

// ---- accounts ----

GeneralFile::Account& add_gateway_account(GeneralFile& f) {
  GeneralFile::Account& a = f.add_account("gate", 0x40 | 0);  // POP3, gateway account
  put_text(a.rec, 40, "fido");
  put_text(a.rec, 80, "example.org");
  put_text(a.rec, 140, "smtp.example.org:587");
  put_text(a.rec, 200, "smtpuser");
  put_text(a.rec, 240, "smtp-secret");
  put_text(a.rec, 270, "pop.example.org");
  put_text(a.rec, 330, "popuser");
  put_text(a.rec, 370, "pop-secret");
  a.rec[400] = 0x08;  // pop before smtp
  a.rec[401] = 15;
  a.rec[403] = 0x84;
  // Bytes 404 and 405 announce what stands in the tail, so the tail built below has to hold
  // exactly two items and both strings.
  a.rec[404] = 0x01;  // second string follows
  a.rec[405] = 2;     // two items
  // Item 1: action 2 with its text, two conditions.
  a.tail.push_back(uint8_t(2 << 3 | 2));
  // The second byte is the item's options. With 1 a text follows before the conditions; with 0, as
  // in item 2, the conditions come at once and the text is null after loading.
  a.tail.push_back(1);
  append_text(a.tail, "notice.txt");
  Bytes r1(51);
  // The parts add up to 1 + 8 + 32 = 41.
  r1[0] = 1 | (1 << 3) | (1 << 5);  // To, substring, or with next
  put_text(r1, 1, "fido");
  Bytes r2(51);
  r2[0] = 2 | (2 << 3) | (2 << 5);  // Subject present, accept here
  append(a.tail, r1);
  append(a.tail, r2);
  // Item 2: action 1, one named-header condition.
  a.tail.push_back(uint8_t(1 << 3 | 1));
  a.tail.push_back(0);
  Bytes r3(51);
  r3[0] = 3;
  // The length is given because the text has a NUL inside: 9 characters of header name, the NUL
  // and 5 of pattern are 15. The pattern thus starts 10 bytes into the text.
  put_text(r3, 1, std::string("X-Mailer:\0*Kov*", 15));
  append(a.tail, r3);
  // The two strings follow after all items, text_a first.
  append_text(a.tail, "X-Gate");
  append_text(a.tail, "fido2inet");
  return a;
}

TEST_F(CfgGeneral, AccountWithItemsAndBothStrings) {
  GeneralFile f;
  add_gateway_account(f);
  // This account has no items and no strings, so its tail stays empty and the own address follows
  // its record directly.
  GeneralFile::Account& u = f.add_account("uucp", 1);
  put_text(u.rec, 140, "/var/spool/uucp/");
  put_text(u.rec, 220, "fidogate");
  u.rec[320] = 'C';
  u.rec[321] = 2;
  f.rec[848] = 1;
  append(f.tables, addr_bytes(2, 5020, 100, 0));
  ASSERT_EQ(CFG_OK, load(f)) << err_;

  ASSERT_EQ(2, g_cfg.account_count);
  const MailAccount& a = g_cfg.accounts[0];
  EXPECT_STREQ("gate", a.name);
  EXPECT_STREQ("fido", a.mail_user);
  EXPECT_STREQ("example.org", a.mail_domain);
  EXPECT_EQ(MAT_POP3, cfg_account_type(a));
  EXPECT_STREQ("smtp.example.org:587", a.smtp_host);
  EXPECT_STREQ("smtp-secret", a.smtp_password);
  EXPECT_STREQ("pop.example.org", a.pop3_host);
  EXPECT_STREQ("popuser", a.pop3_user);
  EXPECT_STREQ("pop-secret", a.pop3_password);
  // smtp_host and dir both lie at offset 140. The type alone decides which of them is filled, and
  // the other must stay empty.
  EXPECT_EQ('\0', a.dir[0]);  // not this type's field
  EXPECT_TRUE(a.pop_before_smtp);
  EXPECT_EQ(15, a.relogin_minutes);
  EXPECT_EQ(0x84, a.accept);
  ASSERT_EQ(2, a.item_count);
  ASSERT_NE(nullptr, a.items);
  EXPECT_EQ(2, hdr_ruleset_action(a.items[0]));
  EXPECT_EQ(2, hdr_ruleset_count(a.items[0]));
  EXPECT_EQ(1, a.items[0].options);
  EXPECT_STREQ("notice.txt", a.items[0].text);
  EXPECT_STREQ("fido", a.items[0].rules[0].text);
  EXPECT_EQ(nullptr, a.items[1].text);
  ASSERT_EQ(1, hdr_ruleset_count(a.items[1]));
  const HdrRule& named = a.items[1].rules[0];
  EXPECT_STREQ("X-Mailer:", named.text);
  // pattern_offset counts from the start of the text.
  EXPECT_STREQ("*Kov*", named.text + named.pattern_offset);
  EXPECT_STREQ("X-Gate", a.text_a);
  EXPECT_STREQ("fido2inet", a.text_b);

  const MailAccount& b = g_cfg.accounts[1];
  EXPECT_EQ(MAT_UUCP, cfg_account_type(b));
  EXPECT_STREQ("/var/spool/uucp/", b.dir);
  EXPECT_STREQ("fidogate", b.uucp_system);
  EXPECT_EQ('C', b.uucp_grade);
  EXPECT_EQ(2, b.uucp_layout);
  EXPECT_EQ('\0', b.smtp_password[0]);
  EXPECT_EQ(nullptr, b.text_a);
  // The table after the accounts is in step: nothing was read too much or too little.
  EXPECT_EQ(100, g_cfg.akas[0].node);
}

TEST_F(CfgGeneral, TypeSettingsPerLayout) {
  GeneralFile f;
  GeneralFile::Account& n = f.add_account("netmail", 3);  // packet: dir + fido settings
  put_text(n.rec, 140, "/fido/out/");
  n.rec[220] = 0xC5;
  put_addr(n.rec, 221, 0, 2, 5020, 999, 0);
  // All eight characters survive here, unlike a full sysop_name, which loses its last one to the
  // terminator.
  put_text(n.rec, 231, "PASSWORD");  // all 8 bytes used
  n.rec[240] = 1;
  GeneralFile::Account& m = f.add_account("mbox", 12);
  put_text(m.rec, 140, "/var/mail/fido");
  put_text(m.rec, 220, "mx.example.org");
  put_text(m.rec, 280, "u2");
  put_text(m.rec, 320, "p2");
  // Type 4 has two directories, at 140 and 220. The mbox account has its second server's name at
  // 220, and its dir2 must stay empty.
  GeneralFile::Account& w = f.add_account("wrk", 4);
  put_text(w.rec, 140, "/in/");
  put_text(w.rec, 220, "/out/");
  ASSERT_EQ(CFG_OK, load(f)) << err_;
  const MailAccount& a = g_cfg.accounts[0];
  EXPECT_STREQ("/fido/out/", a.dir);
  EXPECT_EQ(0xC5, a.fido_flags);
  EXPECT_EQ(999, a.fido_gateway.node);
  EXPECT_STREQ("PASSWORD", a.fido_password);
  EXPECT_EQ(1, a.no_rfc_header);
  const MailAccount& b = g_cfg.accounts[1];
  EXPECT_STREQ("/var/mail/fido", b.dir);
  EXPECT_STREQ("mx.example.org", b.smtp2_host);
  EXPECT_STREQ("p2", b.smtp2_password);
  EXPECT_EQ('\0', b.dir2[0]);
  const MailAccount& c = g_cfg.accounts[2];
  EXPECT_STREQ("/out/", c.dir2);
}

TEST(CfgGeneralScrambler, ContinuesAcrossAccountRecords) {
  GeneralFile f;
  f.add_account("one", 0);
  GeneralFile::Account& two = f.add_account("two", 0);
  put_text(two.rec, 40, "second-user");
  Bytes file = f.bytes();
  // Holds because account 1 has no tail; items or strings would stand between the two records.
  const size_t at2 = 2977 + 406;  // account 2's record

  // Read as the loader reads: the record, account 1, then account 2.
  CipherCtx c;
  cipher_init(&c, CIPHER_SCRAMBLER, kKey);
  Bytes b = file;
  // The three calls must cover the same bytes in the same order as the writer did, since each one
  // leaves the cipher where the next has to start.
  cipher_decrypt(&c, b.data(), 2977);
  cipher_decrypt(&c, b.data() + 2977 + 40, 366);
  cipher_decrypt(&c, b.data() + at2 + 40, 366);
  cipher_free(&c);
  // 12 bytes, so the NUL after the 11 characters is compared too.
  EXPECT_EQ(0, std::memcmp(b.data() + at2 + 40, "second-user", 12));

  // Account 2 alone, or after the record but without account 1: wrong bytes.
  for (int skip_record = 0; skip_record < 2; ++skip_record) {
    CipherCtx d;
    cipher_init(&d, CIPHER_SCRAMBLER, kKey);
    Bytes e = file;
    // The first round leaves out both earlier parts, the second only account 1. Either way the
    // cipher is in the wrong state when it reaches account 2.
    if (!skip_record) cipher_decrypt(&d, e.data(), 2977);
    cipher_decrypt(&d, e.data() + at2 + 40, 366);
    cipher_free(&d);
    EXPECT_NE(0, std::memcmp(e.data() + at2 + 40, "second-user", 12)) << skip_record;
  }
  // One call over both accounts' scrambled parts is not the same either.
  EXPECT_NE(0, std::memcmp(file.data() + at2 + 40, "second-user", 12));
}

// ---- version and damaged files ----

TEST_F(CfgGeneral, VersionMismatchGivesTheFourLineText) {
  // The high byte of the version is the major number and the low byte the minor: 0x0217 is 2 and
  // 0x17 = 23, printed as 2.23. In the second case the version is right and the beta number alone
  // makes the mismatch.
  struct Case {
    uint16_t version;
    uint8_t beta;
    const char* first_line;
  } cases[] = {
      {0x0217, 0, "Setup data on disk came from build 2.23/0!\n"},
      {0x0218, 1, "Setup data on disk came from build 2.24/1!\n"},
  };
  for (const Case& c : cases) {
    GeneralFile f;
    put16(f.rec, 0, c.version);
    f.rec[2] = c.beta;
    EXPECT_EQ(CFG_ERR_VERSION, load(f));
    EXPECT_EQ(std::string(c.first_line) +
                  "These executables are for version 2.24\n"
                  "Please run the upgrade program included in this archive\n"
                  "to update your config files.\n",
              err_);
    EXPECT_EQ(nullptr, g_cfg.akas);  // nothing stays allocated
  }
  // A shorter file of another version still gets the upgrade hint.
  GeneralFile old;
  put16(old.rec, 0, 0x0200);
  // The version has to be judged before the length: at 1200 of 2977 bytes this file is also cut,
  // yet the upgrade hint is the useful answer.
  Bytes b = old.bytes();
  b.resize(1200);
  EXPECT_EQ(CFG_ERR_VERSION, load_bytes(b));
}

TEST_F(CfgGeneral, VersionMismatchEndsTheProgram) {
  GeneralFile f;
  put16(f.rec, 0, 0x0217);
  ASSERT_TRUE(write_file(dir_.file("general.kov"), f.bytes()));
  // cfg_load finds general.kov through the directory part of argv[0]. The program file itself need
  // not exist.
  std::string argv0 = dir_.file("kovaline");
  EXPECT_EXIT(cfg_load(nullptr, argv0.c_str()), ::testing::ExitedWithCode(255),
              "build 2\\.23/0!\nThese executables are for version 2\\.24\n"
              "Please run the upgrade program included in this archive\nto update your config files\\.");
}

TEST_F(CfgGeneral, TruncatedFilesAreReported) {
  GeneralFile f;
  add_gateway_account(f);
  f.rec[848] = 1;
  f.rec[1367] = 1;
  append(f.tables, addr_bytes(2, 5020, 100, 0));
  Bytes unpack(81);
  put_text(unpack, 0, "unzip");
  append(f.tables, unpack);
  const Bytes whole = f.bytes();
  // The uncut file must load first; otherwise the errors below could come from something other
  // than the cuts.
  ASSERT_TRUE(write_file(dir_.file("general.kov"), whole));
  err_.clear();
  ASSERT_EQ(CFG_OK, cfg_load_dir(dir_.path.c_str(), nullptr, &err_, CFG_LOAD_GENERAL_ONLY)) << err_;
  cfg_general_free();

  const size_t account = 2977, items = account + 406;
  // The file ends with a string of 10 bytes, an own address of 10 and an unpack entry of 81.
  // Taking 10 + 81 + 3 off the end leaves 7 bytes of the string, and 81 + 4 leaves 6 of the
  // address. The item cuts fall behind the head byte, inside the item's text and inside the first
  // condition, which begins at 2 + 11 = 13.
  const size_t cuts[] = {0, 2, 100, 2976, account + 200, items + 1, items + 5, items + 40,
                         whole.size() - 10 - 81 - 3,  // inside the second string
                         whole.size() - 81 - 4,       // inside the own address
                         whole.size() - 1};           // inside the unpack table
  for (size_t cut : cuts) {
    Bytes b(whole.begin(), whole.begin() + long(cut));
    EXPECT_EQ(CFG_ERR_SHORT, load_bytes(b)) << cut;
    EXPECT_EQ(msg(538), err_) << cut;
    // Accounts read before the cut must be released again and not left half filled.
    EXPECT_EQ(nullptr, g_cfg.accounts) << cut;
  }
  // A file that ends inside its last string, with nothing after it.
  GeneralFile g;
  // No table follows here, so the missing end of the string cannot be made up from the bytes of a
  // table.
  add_gateway_account(g);
  Bytes b = g.bytes();
  b.resize(b.size() - 1);  // the second string loses its NUL
  EXPECT_EQ(CFG_ERR_SHORT, load_bytes(b));
}

TEST_F(CfgGeneral, MissingFileIsMessage538) {
  err_.clear();
  // The text is the same as for a file that is cut short; the return code tells the two apart.
  EXPECT_EQ(CFG_ERR_OPEN, cfg_load_dir(dir_.path.c_str(), nullptr, &err_, CFG_LOAD_GENERAL_ONLY));
  EXPECT_EQ(msg(538), err_);
  EXPECT_NE(std::string::npos, err_.find("general.kov"));
}

TEST_F(CfgGeneral, TruncatedFileEndsTheProgram) {
  GeneralFile f;
  Bytes b = f.bytes();
  // Less than the 2977 bytes of the record, so it ends before any account.
  b.resize(2000);
  ASSERT_TRUE(write_file(dir_.file("general.kov"), b));
  std::string argv0 = dir_.file("kovaline");
  EXPECT_EXIT(cfg_load(nullptr, argv0.c_str()), ::testing::ExitedWithCode(255), "general\\.kov.*cut short");
}

// ---- paths ----

class CfgPath : public ::testing::Test {
 protected:
  // Path translation needs the drive map and the environment, so the fixture sets these directly
  // and loads no file.
  void SetUp() override {
    saved_ = g_cfg;
    map_[0] = DriveMapEntry{'C', "/home/fido/"};
    map_[1] = DriveMapEntry{'D', "<KOVTEST_DRIVE>/"};
    g_cfg.drive_map = map_;
    g_cfg.drive_map_count = 0x20 | 2;  // bits above the count are not part of it
    const char* home = std::getenv("HOME");
    // had_home_ tells an unset HOME from an empty one when it is put back.
    saved_home_ = home ? home : "";
    had_home_ = home != nullptr;
    ::setenv("HOME", "/home/fido", 1);
    ::setenv("KOVTEST_DRIVE", "/mnt/d", 1);
    ::unsetenv("KOVTEST_UNSET");
  }
  void TearDown() override {
    // Also takes the pointer to map_ out of g_cfg before the fixture goes away.
    g_cfg = saved_;
    if (had_home_) ::setenv("HOME", saved_home_.c_str(), 1);
    else ::unsetenv("HOME");
    ::unsetenv("KOVTEST_DRIVE");
  }
  GeneralConfig saved_;
  DriveMapEntry map_[2];
  std::string saved_home_;
  bool had_home_ = false;
};

TEST_F(CfgPath, Translations) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\MAIL\\IN\\", "/home/fido/MAIL/IN/"},
      {"c:\\mail\\", "/home/fido/mail/"},  // the letter compares in upper case
      {"C:", "/home/fido/"},
      {"C:name", "/home/fido/name"},  // no separator to drop
      {"D:\\x", "/mnt/d/x"},           // variables in the mapped directory too
      {"E:\\x\\", "E:/x/"},            // an unmapped drive stays
      {"<HOME>/in/", "/home/fido/in/"},
      {"<KOVTEST_UNSET>/in/", "/in/"},  // an unset variable gives nothing
      {"/a<b/c", "/ab/c"},              // a '<' without '>' is dropped
      {"/plain/path/", "/plain/path/"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The translation works in place, so the buffer has the full 80 bytes of a path field and not
    // just room for the input.
    char path[80] = {};
    std::strcpy(path, c.in);
    EXPECT_TRUE(cfg_translate_path(path)) << c.in;
    EXPECT_STREQ(c.out, path) << c.in;
  }
}

TEST_F(CfgPath, ExpansionLongerThanTheFieldIsRefused) {
  std::string value(70, 'v');
  ::setenv("KOVTEST_LONG", value.c_str(), 1);
  // 70 characters for the variable and 12 behind it make 82, more than the 79 that fit beside the
  // terminator.
  char path[80] = "<KOVTEST_LONG>/0123456789/";
  EXPECT_FALSE(cfg_translate_path(path));
  EXPECT_STREQ("<KOVTEST_LONG>/0123456789/", path);  // left as it was
  char fits[80] = "<KOVTEST_LONG>/12345678";     // 70 + 9 = 79 characters
  EXPECT_TRUE(cfg_translate_path(fits));
  EXPECT_EQ(value + "/12345678", fits);
  ::unsetenv("KOVTEST_LONG");
}

class CfgDirs : public CfgGeneral {
 protected:
  // The result of mkdir is not looked at, so a directory may be asked for twice, as the loop below
  // does with "md". The trailing slash matters: without it the loader does not check the path.
  std::string sub(const char* name) {
    std::string p = dir_.file(name);
    ::mkdir(p.c_str(), 0700);
    return p + "/";
  }
};

TEST_F(CfgDirs, MissingRequiredDirectoryStopsTheStart) {
  struct Case {
    size_t off;
    uint8_t mailer_kind;
    int message;  // -1 for none
  } cases[] = {
      {278, 0, 517},   // temp_dir
      {859, 0, 518},   // netmail_dir
      {859, 17, 569},  // netmail_dir of mailer type 17
      {939, 0, 519},   // inbound_dir
      {358, 0, 520},   // queue_dir
      {438, 0, 521},   // work_dir
      {518, 0, -1},    // log_file: no message of its own
      {1179, 1, 522},  // mailer_dir
      {1259, 12, 528}, // mailer_dir2
      {1259, 15, 530},
  };
  for (const Case& c : cases) {
    GeneralFile f;
    std::string missing = dir_.file("nope") + "/";
    put_text(f.rec, c.off, missing);
    f.rec[1532] = uint8_t(c.mailer_kind << 1);
    // These two mailer types need the directory at 1179 as well, so it is made to exist and the
    // one under test is the only one missing.
    if (c.mailer_kind == 12 || c.mailer_kind == 15) put_text(f.rec, 1179, sub("md"));
    EXPECT_EQ(CFG_ERR_DIR, load(f)) << c.off;
    // The path is reported without its trailing slash. The lines that say what it is needed for
    // follow only where there is such a message.
    std::string want = msg(539) + dir_.file("nope") + "\n";
    if (c.message >= 0) want += msg(540) + msg(uint32_t(c.message)) + msg(541);
    EXPECT_EQ(want, err_) << c.off;
  }
}

TEST_F(CfgDirs, UncheckedAndCopiedDirectories) {
  GeneralFile f;
  std::string in = sub("in");
  put_text(f.rec, 939, in);
  put_text(f.rec, 859, dir_.file("nope"));  // no trailing '/': not checked
  put_text(f.rec, 1605, dir_.file("nope") + "/");  // pickup spool, spools off
  // Bit 0x02 is the pickup spool, as in the next test, but 0x80 at offset 1344 turns the spools
  // off. The same missing directory is refused there, where that byte is 0.
  f.rec[853] = 0x03;
  f.rec[1344] = 0x80;
  f.rec[1532] = 13 << 1;  // mailer type 13: tic_dir from the inbound
  put_text(f.rec, 1179, sub("m1"));
  put_text(f.rec, 1259, sub("m2"));
  ASSERT_EQ(CFG_OK, load(f)) << err_;
  // No secure inbound directory is set, so it takes over the inbound one.
  EXPECT_EQ(in, g_cfg.secure_inbound_dir);
  EXPECT_EQ(in, g_cfg.tic_dir);
  EXPECT_EQ(dir_.file("nope"), g_cfg.netmail_dir);
}

TEST_F(CfgDirs, SpoolDirectoriesWhenSpoolsAreOn) {
  GeneralFile f;
  f.rec[853] = 0x02;  // pickup spool
  put_text(f.rec, 1605, dir_.file("nope") + "/");
  EXPECT_EQ(CFG_ERR_DIR, load(f));
  EXPECT_EQ(msg(539) + dir_.file("nope") + "\n" + msg(540) + msg(535) + msg(541), err_);
}

TEST_F(CfgDirs, MissingDirectoryEndsTheProgram) {
  GeneralFile f;
  put_text(f.rec, 939, dir_.file("nope") + "/");
  ASSERT_TRUE(write_file(dir_.file("general.kov"), f.bytes()));
  std::string argv0 = dir_.file("kovaline");
  EXPECT_EXIT(cfg_load(nullptr, argv0.c_str()), ::testing::ExitedWithCode(255),
              "Directory not found: .*nope\nIt is required as the inbound directory");
}

// 75 characters and the 6 of "/work/" make 81, too long for the field. The message has to name the
// field, since the text in the file itself looks short enough.
TEST_F(CfgDirs, TranslatedPathLongerThanItsFieldNamesTheField) {
  ::setenv("KOVTEST_LONG", std::string(75, 'x').c_str(), 1);
  GeneralFile f;
  put_text(f.rec, 438, "<KOVTEST_LONG>/work/");
  EXPECT_EQ(CFG_ERR_PATH, load(f));
  EXPECT_NE(std::string::npos, err_.find("work_dir")) << err_;
  ::unsetenv("KOVTEST_LONG");
}

TEST_F(CfgDirs, DriveMappedDirectoryIsChecked) {
  GeneralFile f;
  sub("MAIL");
  sub("MAIL/IN");
  // The drive map stands in the tables behind the record, so the loader can check this directory
  // only after it has read them and translated the path.
  put_text(f.rec, 939, "C:\\MAIL\\IN\\");
  f.rec[1361] = 1;
  Bytes dm(81);
  dm[0] = 'C';
  put_text(dm, 1, dir_.path + "/");
  append(f.tables, dm);
  ASSERT_EQ(CFG_OK, load(f)) << err_;
  EXPECT_EQ(dir_.path + "/MAIL/IN/", g_cfg.inbound_dir);
}

// ---- TEMP and TMP ----

TEST_F(CfgGeneral, TemporaryDirectoryFromTheEnvironment) {
  // TEMP is tried before TMP. The part before a semicolon counts, a slash is added if it lacks
  // one, and a value with nothing before the semicolon is passed over. If neither gives anything,
  // temp_dir stays empty and the load still succeeds.
  struct Case {
    const char* temp;  // null: unset
    std::string tmp;
    std::string want;
  } cases[] = {
      {nullptr, dir_.path + ";x", dir_.path + "/"},
      {nullptr, dir_.path + "/", dir_.path + "/"},
      {"", dir_.path, dir_.path + "/"},  // an empty TEMP is passed over
      {";x", dir_.path, dir_.path + "/"},
      {nullptr, "", ""},
  };
  for (const Case& c : cases) {
    if (c.temp) ::setenv("TEMP", c.temp, 1);
    else ::unsetenv("TEMP");
    ::setenv("TMP", c.tmp.c_str(), 1);
    GeneralFile f;
    ASSERT_EQ(CFG_OK, load(f)) << err_;
    EXPECT_EQ(c.want, g_cfg.temp_dir) << c.tmp;
    cfg_general_free();
  }
  // The configured directory wins over the environment.
  ::setenv("TMP", "/elsewhere", 1);
  GeneralFile f;
  put_text(f.rec, 278, dir_.path + "/");
  ASSERT_EQ(CFG_OK, load(f)) << err_;
  EXPECT_EQ(dir_.path + "/", g_cfg.temp_dir);
}

TEST_F(CfgGeneral, VarTmpWithSuffixBecomesVarTmpSlash) {
  struct stat st;
  if (::stat("/var/tmp", &st) != 0) GTEST_SKIP() << "no /var/tmp here";
  ::setenv("TMP", "/var/tmp;x", 1);
  GeneralFile f;
  ASSERT_EQ(CFG_OK, load(f)) << err_;
  EXPECT_STREQ("/var/tmp/", g_cfg.temp_dir);
}

TEST_F(CfgGeneral, TemporaryDirectoryTooLongIsRefused) {
  ::setenv("TEMP", ("/" + std::string(80, 't')).c_str(), 1);
  GeneralFile f;
  // Such a value is an error and is not cut, since a shortened path would name another directory.
  // The message names both the field and the variable it came from.
  EXPECT_EQ(CFG_ERR_PATH, load(f));
  EXPECT_NE(std::string::npos, err_.find("temp_dir")) << err_;
  EXPECT_NE(std::string::npos, err_.find("TEMP")) << err_;
}

// ---- profiles ----

GeneralFile with_profiles() {
  GeneralFile f;
  // The number of profiles, which must match the entries appended below.
  f.rec[273] = 2;
  for (const char* name : {"MAIN", "BACKUP"}) {
    Bytes p(60);
    put_text(p, 51, name);
    append(f.tables, p);
  }
  return f;
}

TEST_F(CfgGeneral, ProfileLookupIgnoresCase) {
  ASSERT_EQ(CFG_OK, load(with_profiles(), "backup")) << err_;
  // The low four bits are the number of profiles and those above the chosen index, counted from 0:
  // BACKUP is the second of two, so 1 << 4 | 2 = 0x12. Without a name the index stays 0.
  EXPECT_EQ(0x12, g_cfg.profile_select);
  cfg_general_free();
  ASSERT_EQ(CFG_OK, load(with_profiles(), nullptr)) << err_;
  EXPECT_EQ(0x02, g_cfg.profile_select);
}

TEST_F(CfgGeneral, UnknownProfile) {
  EXPECT_EQ(CFG_ERR_PROFILE, load(with_profiles(), "travel"));
  EXPECT_EQ(msg(515) + "travel" + msg(516), err_);
  // A name is refused as well when the file has no profiles, and is not silently ignored.
  EXPECT_EQ(CFG_ERR_PROFILE, load(GeneralFile(), "main"));  // no profiles at all
}

TEST_F(CfgGeneral, UnknownProfileEndsTheProgram) {
  ASSERT_TRUE(write_file(dir_.file("general.kov"), with_profiles().bytes()));
  std::string argv0 = dir_.file("kovaline");
  EXPECT_EXIT(cfg_load("travel", argv0.c_str()), ::testing::ExitedWithCode(255), "Unknown profile: travel");
}

// ---- run-as account ----

TEST_F(CfgGeneral, UnknownRunAsAccountIsAnError) {
  // The account is looked up while loading, so a wrong name stops the start and does not surface
  // later when rights are dropped.
  GeneralFile f;
  put_text(f.rec, 2455, "no-such-user-kov");
  EXPECT_EQ(CFG_ERR_USER, load(f));
  EXPECT_NE(std::string::npos, err_.find("\"no-such-user-kov\"")) << err_;
  GeneralFile ok;
  put_text(ok.rec, 2455, "root");
  EXPECT_EQ(CFG_OK, load(ok)) << err_;
}

TEST_F(CfgGeneral, UnknownRunAsAccountEndsTheProgram) {
  GeneralFile f;
  put_text(f.rec, 2455, "no-such-user-kov");
  ASSERT_TRUE(write_file(dir_.file("general.kov"), f.bytes()));
  std::string argv0 = dir_.file("kovaline");
  EXPECT_EXIT(cfg_load(nullptr, argv0.c_str()), ::testing::ExitedWithCode(255), "no-such-user-kov");
}

// ---- readable secrets ----

TEST_F(CfgGeneral, WarnsWhenOthersCanReadTheFiles) {
  GeneralFile f;
  add_gateway_account(f);
  // Both modes let every user read the file, 0644 and 0604. nodes.kov is checked too, although its
  // contents are not loaded here.
  ASSERT_TRUE(write_file(dir_.file("general.kov"), f.bytes(), 0644));
  ASSERT_TRUE(write_file(dir_.file("nodes.kov"), empty_nodes(0), 0604));
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(CFG_OK, cfg_load_dir(dir_.path.c_str(), nullptr, &err_, CFG_LOAD_GENERAL_ONLY)) << err_;
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, out.find(dir_.file("general.kov") + " can be read by every user")) << out;
  EXPECT_NE(std::string::npos, out.find(dir_.file("nodes.kov") + " can be read by every user")) << out;
  // Both passwords of the gateway account contain this word.
  EXPECT_EQ(std::string::npos, out.find("secret")) << out;  // no password shown
  cfg_general_free();

  // Reading by the group alone gives no warning.
  ASSERT_EQ(0, ::chmod(dir_.file("general.kov").c_str(), 0640));
  ASSERT_EQ(0, ::chmod(dir_.file("nodes.kov").c_str(), 0600));
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(CFG_OK, cfg_load_dir(dir_.path.c_str(), nullptr, &err_, CFG_LOAD_GENERAL_ONLY)) << err_;
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
}

// ---- the configuration directory ----

TEST_F(CfgGeneral, DirectoryFromArgv0) {
  ASSERT_TRUE(write_file(dir_.file("general.kov"), GeneralFile().bytes()));
  std::string dir;
  // The caller owns the handle and closes it; the directory that was chosen comes back through the
  // second argument.
  FileHandle* h = cfg_open_general(dir_.file("kovaline").c_str(), &dir);
  EXPECT_NE(nullptr, h);
  EXPECT_EQ(dir_.path, dir);
  if (h) fio_close(h);

  // A directory part without general.kov, and a bare name: the current directory.
  for (std::string argv0 : {dir_.path + "/nothing/kovaline", std::string("kovaline")}) {
    h = cfg_open_general(argv0.c_str(), &dir);
    EXPECT_EQ(".", dir) << argv0;
    // Whether a file was opened depends on what the current directory holds, so just the chosen
    // directory is checked.
    if (h) fio_close(h);
  }

  // On a restart the known directory is used whatever argv[0] says.
  g_cfg_dir = dir_.path;
  h = cfg_open_general("/somewhere/else/kovaline", &dir);
  EXPECT_NE(nullptr, h);
  EXPECT_EQ(dir_.path, dir);
  if (h) fio_close(h);
}

TEST_F(CfgGeneral, BareProgramNameLoadsFromTheCurrentDirectory) {
  GeneralFile f;
  put_text(f.rec, 13, "Here");
  ASSERT_TRUE(write_file(dir_.file("general.kov"), f.bytes()));
  // cfg_load reads the whole configuration, so nodes.kov has to be there with a matching stamp.
  ASSERT_TRUE(write_file(dir_.file("nodes.kov"), empty_nodes(0)));
  // The child changes its own directory only.
  std::string d = dir_.path;
  // Exit code 2 means the change of directory failed and 3 that the wrong directory or file was
  // used, so a failure shows which step went wrong.
  EXPECT_EXIT(
      {
        if (::chdir(d.c_str()) != 0) std::exit(2);
        cfg_load(nullptr, "kovaline");
        std::exit(g_cfg_dir == "." && std::strcmp(g_cfg.sysop_name, "Here") == 0 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- queue.no ----

TEST_F(CfgGeneral, QueueNumberFile) {
  std::string q = dir_.file("q") + "/";
  // Must exist before the load, since a queue_dir that ends in a slash is checked.
  ASSERT_EQ(0, ::mkdir(q.c_str(), 0700));
  GeneralFile f;
  put_text(f.rec, 358, q);
  put32(f.rec, 5, 1000);
  f.rec[1432] = 5;
  f.rec[1433] = uint8_t(2 << 5 | 0x1D);

  // Missing: general.kov's values stay.
  ASSERT_EQ(CFG_OK, load(f)) << err_;
  EXPECT_EQ(1000u, g_cfg.next_queue_number);
  EXPECT_EQ(5, g_cfg.bundle_seq);
  EXPECT_EQ(2, g_cfg.bundle_wday);

  // Saving writes exactly the six bytes.
  g_cfg.next_queue_number = 0x01020304;
  g_cfg.bundle_seq = 7;
  g_cfg.bundle_wday = 3;
  // The number goes out low byte first, then the bundle number and the weekday. The weekday is
  // also written back to the top of queue_flags: 3 << 5 | 0x1D is 0x7D.
  cfg_queue_no_save();
  EXPECT_EQ((Bytes{0x04, 0x03, 0x02, 0x01, 0x07, 0x03}), read_file(q + "queue.no"));
  EXPECT_EQ(uint8_t(3 << 5 | 0x1D), g_cfg.queue_flags);
  cfg_general_free();

  // Present: it overrides, and queue_flags keeps its bits 0-4.
  ASSERT_EQ(CFG_OK, load(f)) << err_;
  EXPECT_EQ(0x01020304u, g_cfg.next_queue_number);
  EXPECT_EQ(7, g_cfg.bundle_seq);
  EXPECT_EQ(3, g_cfg.bundle_wday);
  EXPECT_EQ(uint8_t(3 << 5 | 0x1D), g_cfg.queue_flags);

  // A longer file keeps its other bytes.
  ASSERT_TRUE(write_file(q + "queue.no", Bytes{9, 9, 9, 9, 9, 9, 0xAA, 0xBB}));
  // The first six bytes are overwritten in place and the file is not cut to that length.
  cfg_queue_no_save();
  EXPECT_EQ((Bytes{0x04, 0x03, 0x02, 0x01, 0x07, 0x03, 0xAA, 0xBB}), read_file(q + "queue.no"));
}

// ---- the string readers ----

TEST(CfgString, ReadsLinesAndSharesTheEmptyOne) {
  ScratchDir d("cfgstr");
  ASSERT_TRUE(d.ok());
  Bytes data;
  append_text(data, "first");
  append_text(data, "");
  // A carriage return and a line feed each end a string just as a NUL does.
  for (char c : std::string("cr\rlf\n")) data.push_back(uint8_t(c));
  // 600 characters are more than one call can return, so they arrive as 511 and then 89, with
  // nothing lost between them.
  for (int i = 0; i < 600; ++i) data.push_back('x');
  data.push_back(0);
  for (char c : std::string("cut")) data.push_back(uint8_t(c));  // no end
  ASSERT_TRUE(write_file(d.file("s"), data));
  FileHandle* h = fio_open(d.file("s").c_str(), "rb");
  ASSERT_NE(nullptr, h);
  char buf[512];
  char* s = cfg_read_string(h, buf);
  EXPECT_STREQ("first", s);
  cfg_free_string(s);
  s = cfg_read_string(h, buf);
  // An empty string is a shared constant and not an allocation. cfg_free_string has to recognise
  // it, so strings must be released through that function and not with free.
  EXPECT_EQ(g_cfg_empty_string, s);
  cfg_free_string(s);
  s = cfg_read_string(h, buf);
  EXPECT_STREQ("cr", s);
  cfg_free_string(s);
  s = cfg_read_string(h, buf);
  EXPECT_STREQ("lf", s);
  cfg_free_string(s);
  s = cfg_read_string(h, buf);
  EXPECT_EQ(std::string(511, 'x'), s);  // at most 511 characters per call
  cfg_free_string(s);
  s = cfg_read_string(h, buf);
  EXPECT_EQ(std::string(89, 'x'), s);
  cfg_free_string(s);
  EXPECT_EQ(nullptr, cfg_read_string(h, buf));  // the file ends inside it
  EXPECT_EQ(nullptr, cfg_read_string(h, buf));
  fio_close(h);
}

TEST(CfgString, UnpackTableHasRoomForEveryArchiveType) {
  ScratchDir d("cfgstr");
  ASSERT_TRUE(d.ok());
  Bytes data(81 * 12);
  for (int i = 0; i < 12; ++i) {
    put_text(data, size_t(81 * i), "cmd" + std::to_string(i));
    data[size_t(81 * i + 80)] = uint8_t(i);
  }
  ASSERT_TRUE(write_file(d.file("t"), data));
  FileHandle* h = fio_open(d.file("t").c_str(), "rb");
  ASSERT_NE(nullptr, h);
  UnpackCommand* t = nullptr;
  // The count says how many entries to read, not how large the table is: two are read, and the
  // table still has 11, so that an archive type from 0 to 10 can be used as an index.
  ASSERT_EQ(0, cfg_read_string_table(&t, 2, h));
  EXPECT_STREQ("cmd1", t[1].command);
  EXPECT_EQ(1, t[1].style);
  EXPECT_EQ('\0', t[10].command[0]);  // 11 entries, the unread ones zero
  std::free(t);
  // Reading goes on where the last call stopped, at entry 2. Nine entries reach up to number 10,
  // which lands at t[8].
  ASSERT_EQ(0, cfg_read_string_table(&t, 9, h));
  EXPECT_STREQ("cmd10", t[8].command);
  std::free(t);
  // Two entries wanted, one left in the file.
  EXPECT_EQ(-1, cfg_read_string_table(&t, 2, h));
  // The table is the caller's to free after a failed read too.
  std::free(t);
  fio_close(h);
}

}  // namespace
