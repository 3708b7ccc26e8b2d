/*
 * Checks how mail is matched to gateway entries in both directions and how addresses and message
 * ids are translated between FidoNet and Internet forms. The fixture builds the configuration in
 * memory, hangs it into g_cfg and g_gate_cfg, and undoes both afterwards. add() appends entries,
 * and headers() makes the header list that route() passes on. A route result counts entries from
 * 1; 0 means no match, and negative results come up for FidoNet messages. The mapping tests work
 * from tables, and some turn an id over and back again.
 */
#include "services/gate_route.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/crc32.h"
#include "fido/msg.h"
#include "mailxport/hdr.h"
#include "services/gate_cfg.h"

namespace {

constexpr uint8_t HDR_KIND_SUBJECT_RULE = 2;  // a rule on the subject

FtnAddr A(const char* t) { return addr_parse(t); }

// A gateway configuration in memory: one gateway AKA 2:5020/999, account 0
// with the domain gate.test, the default domain fidonet.test and the
// domain table entry 1 "fsxnet" for zone 21.
class GateRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = g_cfg;
    std::memset(accounts_, 0, sizeof accounts_);
    std::strcpy(accounts_[0].mail_domain, "gate.test");
    std::strcpy(accounts_[1].mail_domain, "other.test");
    g_cfg.accounts = accounts_;
    g_cfg.account_count = 2;
    std::memset(&domain_, 0, sizeof domain_);
    domain_.zone = 21;
    std::strcpy(domain_.name, "fsxnet");
    g_cfg.domains = &domain_;
    g_cfg.domain_count = 1;
    std::memset(&cfg_, 0, sizeof cfg_);
    aka_ = A("2:5020/999");
    cfg_.akas = &aka_;
    cfg_.aka_count = 1;
    cfg_.default_domain = text("fidonet.test");
    g_gate_cfg = &cfg_;
    entries_.reserve(kMostEntries);  // add() hands out references into it
  }
  void TearDown() override {
    g_gate_cfg = nullptr;
    // headers() leaves its lists to the fixture, so a test may route many times without freeing
    // any.
    for (HdrNode* h : lists_) hdr_list_free(h);
    g_cfg = saved_;
  }

  // A deque does not move its elements when it grows at the end, so the pointers handed out stay
  // good, also for short strings kept inside the string object itself.
  char* text(const std::string& s) {
    store_.push_back(s);
    return store_.back().data();
  }
  // The entry's number in a route result is its position plus one. The reference is good until
  // entries_.clear().
  GateEntry& add(uint8_t kind, const std::string& local = "", const std::string& sub = "") {
    EXPECT_LT(entries_.size(), kMostEntries);
    GateEntry e;
    std::memset(&e, 0, sizeof e);
    e.kind = kind;
    e.account_mask = 1;
    char** s[] = {&e.full_name, &e.local_name, &e.subdomain, &e.sender_address,
                  &e.area,      &e.address_masks, &e.cut_marker, &e.origin};
    for (char** p : s) *p = text("");
    e.local_name = text(local);
    e.subdomain = text(sub);
    entries_.push_back(e);
    // Set anew after each entry; after a clear() the old count stands until the next add().
    cfg_.entries = entries_.data();
    cfg_.entry_count = uint16_t(entries_.size());
    return entries_.back();
  }
  // A header list as the intake keeps it (lower-cased).
  HdrNode* headers(const std::vector<std::string>& lines) {
    HdrNode* list = nullptr;
    for (const std::string& l : lines) {
      HdrNode* n = hdr_line_parse(strdup(l.c_str()));
      // Put in front, so the list runs from the last line to the first.
      n->next = list;
      list = n;
    }
    hdr_list_lowercase(list);
    lists_.push_back(list);
    return list;
  }
  int route(const std::vector<std::string>& lines, const char* recipient = nullptr, std::string* to = nullptr,
            int addressed = 0) {
    return gate_route_inet(addressed, to, recipient, &accounts_[0], headers(lines));
  }

  static constexpr size_t kMostEntries = 16;
  GeneralConfig saved_;
  MailAccount accounts_[2];
  DomainEntry domain_;
  GateConfig cfg_;
  FtnAddr aka_;
  std::deque<std::string> store_;
  std::vector<GateEntry> entries_ = std::vector<GateEntry>();
  std::vector<HdrNode*> lists_;
};

// ------------------------------------------------------------ Internet mail

TEST_F(GateRoute, TieBreaksAmongEntriesOfOneScore) {
  add(GATE_KIND_USER, "john");
  add(GATE_KIND_USER, "john");
  EXPECT_EQ(route({"To: john@gate.test"}), 1) << "the first of two score-4 entries";

  entries_.clear();
  add(GATE_KIND_DOMAIN, "", "fido").flags = GE_SUBDOMAINS;
  add(GATE_KIND_DOMAIN, "", "fido").flags = GE_SUBDOMAINS;
  EXPECT_EQ(route({"To: x@a.fido.gate.test"}), 2) << "the later of two sub-domain entries";

  entries_.clear();
  add(GATE_KIND_USER, "john");
  GateOverrides o;
  std::memset(&o, 0, sizeof o);
  o.override_flags = GO_RULE_MODE_CHOOSE;
  HdrRule rule;
  // Byte 0 is the kind and the pattern starts at byte 1; the rest of the array is zero and ends
  // the eight-character pattern.
  uint8_t raw[HDR_RULE_SIZE] = {HDR_KIND_SUBJECT_RULE};
  std::memcpy(raw + 1, "*urgent*", 8);
  cfg_rule_decode(raw, &rule);
  o.rules = &rule;
  o.settings.rule_count = 1;
  // The local name does not match john, so the rule alone can choose this entry. With the subject
  // calm the rule misses and entry 1 is the result again.
  add(GATE_KIND_USER, "nobody").overrides = &o;
  EXPECT_EQ(route({"To: john@gate.test", "Subject: Urgent news"}), 2) << "a rule-mode-8 entry beats score 4";
  EXPECT_EQ(route({"To: john@gate.test", "Subject: calm"}), 1);
}

TEST_F(GateRoute, KindsAndTheirDomains) {
  // Masks are separated by blanks. f1.n50.z2 reads as 2:50/1, which the second mask takes;
  // f1.n51.z2 is 2:51/1 and fits neither.
  add(GATE_KIND_PFNZ, "", "ftn").address_masks = text("1:* 2:50/*");
  add(GATE_KIND_EXACT_DOMAIN, "", "exact");
  add(GATE_KIND_DOMAIN, "", "fido").flags = GE_SUBDOMAINS;
  struct Case {
    const char* to;
    int entry;
  } cases[] = {
      {"To: a@f1.n50.z2.ftn.gate.test", 1},    // p.f.n.z, a mask hits
      {"To: a@p3.f1.n50.z2.ftn.gate.test", 1},
      {"To: a@f1.n51.z2.ftn.gate.test", 0},    // no mask hits
      {"To: a@ftn.gate.test", 0},              // no labels
      {"To: a@exact.gate.test", 2},
      {"To: a@sub.exact.gate.test", 0},        // exact means exact
      {"To: a@x.fido.gate.test", 3},
      {"To: a@fido.gate.test", 3},
      {"To: a@x.fido.gate.test.evil.org", 0},  // a sub-domain ends in the entry's domain
      {"To: a@xfido.gate.test", 0},
      {"To: a@gate.test", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(route({c.to}), c.entry) << c.to;

  // A p.f.n.z match gives way to any other; once anything else matched,
  // p.f.n.z entries are not looked at.
  EXPECT_EQ(route({"To: a@f1.n50.z2.ftn.gate.test, b@exact.gate.test"}), 2);
  EXPECT_EQ(route({"To: b@exact.gate.test, a@f1.n50.z2.ftn.gate.test"}), 2);
}

TEST_F(GateRoute, RecipientAccountsAndTheToText) {
  add(GATE_KIND_USER, "john");
  add(GATE_KIND_LIST, "list");
  add(GATE_KIND_USER, "mary").account_mask = 2;  // account 1
  std::string to = "unchanged";
  // The recipient is compared; the header address becomes the To text.
  EXPECT_EQ(route({"To: Someone <other@example.org>"}, "<list@gate.test>", &to), 2);
  EXPECT_EQ(to, "other@example.org");
  to = "unchanged";
  EXPECT_EQ(route({"Subject: none"}, "john@gate.test", &to), 1);
  EXPECT_EQ(to, "unchanged");
  EXPECT_EQ(route({"To: mary@gate.test"}), 0) << "an entry of another account";
  EXPECT_EQ(route({"To: x@gate.test"}, nullptr, nullptr, 1), 1) << "addressed to the account";
  EXPECT_EQ(gate_route_inet(0, nullptr, nullptr, &accounts_[0], nullptr), 0);
  entries_[0].flags = GE_SKIP_INET;
  EXPECT_EQ(route({"To: john@gate.test"}), 0);

  // The percent form of the account's style.
  accounts_[0].flags2 = 2 << 1;
  entries_[0].flags = 0;
  entries_[0].subdomain = text("fido");
  to.clear();
  EXPECT_EQ(route({"To: john%fido@gate.test"}, nullptr, &to), 1);
  EXPECT_EQ(to, "john@fido.gate.test");
}

TEST_F(GateRoute, InternetListBySenderAddress) {
  add(GATE_KIND_INET_LIST, "echo").sender_address = text("list@lists.example.org");
  EXPECT_EQ(route({"To: list@lists.example.org"}), 1);
  EXPECT_EQ(route({"To: echo@gate.test", "Sender: list@lists.example.org"}), 1);
  EXPECT_EQ(route({"To: echo@gate.test", "From: someone@example.org"}), 0);
}

// ------------------------------------------------------------ FidoNet messages

struct Msg {
  MessageRecord m;
  // The default destination is the fixture's AKA, so a message is for the gateway unless a test
  // says otherwise.
  explicit Msg(const char* orig, const char* dest = "2:5020/999") {
    std::memset(&m, 0, sizeof m);
    m.orig = A(orig);
    m.dest = A(dest);
  }
};

TEST_F(GateRoute, FtnMessagesByOriginAreaAndPassword) {
  GateEntry& masks = add(GATE_KIND_PFNZ);
  masks.address_masks = text("2:50/*");
  std::strcpy(masks.password, "SECRET");
  add(GATE_KIND_USER).ftn_addr = A("2:50/7");
  GateEntry& echo = add(GATE_KIND_INET_LIST);
  echo.ftn_addr = A("2:60/8");
  echo.area = text("LIST.ECHO");
  g_cfg.queue_flags = 0x08;

  Msg mask("2:50/1");
  EXPECT_EQ(gate_route_ftn(mask.m, 0), -1) << "a mask match without the packet password";
  char pw[] = "secret";
  mask.m.packet_password = pw;
  // The password is set together with the packet flag; the compare ignores case, so secret fits
  // SECRET.
  mask.m.flags = MSGF_PACKET;
  EXPECT_EQ(gate_route_ftn(mask.m, 0), 1);

  Msg exact("2:50/7");
  EXPECT_EQ(gate_route_ftn(exact.m, 0), 2) << "an exact origin match replaces the mask match";
  Msg other_dest("2:50/7", "2:5020/998");
  EXPECT_EQ(gate_route_ftn(other_dest.m, 0), 0);

  Msg area("2:60/8");
  char tag[] = "list.echo";
  area.m.area = tag;
  area.m.flags = MSGF_ECHO | MSGF_PACKET;
  // The area name is compared without regard to case, and entry 3 needs the packet flag too:
  // without it the same message gives 0.
  EXPECT_EQ(gate_route_ftn(area.m, 0), 3);
  area.m.flags = MSGF_ECHO;  // not from a packet
  EXPECT_EQ(gate_route_ftn(area.m, 0), 0);

  g_cfg.queue_flags = 0;
  EXPECT_EQ(gate_route_ftn(exact.m, 0), -2) << "the run switch is off";
  EXPECT_EQ(gate_route_ftn(exact.m, 1), 2) << "from the netmail folder";

  exact.m.attributes = MSG_ATTR_HLD;
  g_cfg.send_hold = false;
  exact.m.orig = A("2:5020/100");
  EXPECT_GE(gate_route_ftn(exact.m, 1), 0);
}

// ------------------------------------------------------------ mappings

TEST_F(GateRoute, DomainSideOfAnAddress) {
  // The three references are held across further add() calls, which works because SetUp reserved
  // the room and the vector does not move.
  GateEntry& user = add(GATE_KIND_USER, "", "fido");
  GateEntry& pfnz = add(GATE_KIND_PFNZ, "", "ftn");
  GateEntry& bare = add(GATE_KIND_USER);
  FtnAddr p = A("2:50/1.5");
  struct Case {
    unsigned style;
    const GateEntry* e;
    const char* sep;
    const char* want;
  } cases[] = {
      {0, &user, "@", "@fido.gate.test"},
      {1, &user, "@", "@fido.gate.test"},
      {2, &user, "@", "%fido@gate.test"},
      {3, &user, "@", "!fido@gate.test"},
      {0, &pfnz, "@", "@p5.f1.n50.z2.ftn.gate.test"},
      {2, &pfnz, "@", "%p5.f1.n50.z2.ftn@gate.test"},
      {0, &bare, "@", "@gate.test"},
      {3, &bare, "", "gate.test"},
  };
  for (const Case& c : cases) {
    // With style 2 or 3 the sub-domain moves to the left of the @, after % or !. An entry with no
    // sub-domain has nothing to move and keeps the given separator.
    accounts_[0].flags2 = uint8_t(c.style << 1);
    EXPECT_EQ(gate_ftn_to_domain(*c.e, p, c.sep), c.want) << c.want;
  }
}

TEST_F(GateRoute, MessageIdsFromMsgids) {
  Msg m("2:50/1.5");
  // A blank becomes _, so a real _ has to be escaped as =5f; : and / become =3a and =2f. A MSGID
  // that already holds an Internet id in <> gives that id, but with a control character in it the
  // text is escaped instead. The serial must be present and hex: xyz, a missing one and a bare
  // trailing blank give no id.
  struct Case {
    const char* orig;
    const char* msgid;
    const char* want;  // null: none
  } cases[] = {
      {"2:50/1.5", "2:50/1.5 1a2b3c4d", "<MSGID_2=3a50=2f1.5_1a2b3c4d@fidonet.test>"},
      {"2:50/1", "2:50/1 my_id 1a2b", "<MSGID_2=3a50=2f1_my=5fid_1a2b@fidonet.test>"},
      {"2:50/1", "<abc@example.org> 1a2b3c4d", "<abc@example.org>"},
      {"2:50/1", "<a\x01@example.org> 1a2b3c4d", "<MSGID_=3ca=01=40example.org=3e_1a2b3c4d@fidonet.test>"},
      {"21:1/100@fsxnet", "21:1/100 abcd", "<MSGID_21=3a1=2f100_abcd@fsxnet>"},
      {"2:50/1", "2:50/1 xyz", nullptr},
      {"2:50/1", "2:50/1", nullptr},
      {"2:50/1", "2:50/1 ", nullptr},
  };
  for (const Case& c : cases) {
    m.m.orig = A(c.orig);
    if (std::strchr(c.orig, '@')) m.m.orig.domain = 1;
    std::string out;
    bool ok = gate_message_id(&out, c.msgid, m.m, 0);
    if (c.want == nullptr) {
      EXPECT_FALSE(ok) << c.msgid;
    } else {
      EXPECT_TRUE(ok) << c.msgid;
      EXPECT_EQ(out, c.want) << c.msgid;
    }
  }
  cfg_.default_domain = nullptr;
  m.m.orig = A("2:50/1");
  std::string out;
  EXPECT_FALSE(gate_message_id(&out, "2:50/1 1234", m.m, 0)) << "no domain configured";
}

TEST_F(GateRoute, NoMsgidIdsAreUniqueAndMapToNoMsgid) {
  Msg m("2:50/1");
  std::strcpy(m.m.header.from, "John");
  std::strcpy(m.m.header.to, "Mary");
  std::strcpy(m.m.header.subject, "Hello");
  // The 13 bytes are from, to and subject run together (4 + 4 + 5), and the CRC is inverted at the
  // end. The id carries it as eight hex digits between __ and a dot.
  uint32_t crc = ~util_crc32_update("JohnMaryHello", 13, 0xFFFFFFFFu);
  char hex[16];
  std::snprintf(hex, sizeof hex, "__%08lx.", static_cast<unsigned long>(crc));
  // One fixed time for the whole loop, so the ids cannot differ by the clock.
  time_t when = 1798000000;
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    std::string id;
    ASSERT_TRUE(gate_message_id(&id, nullptr, m.m, when));
    EXPECT_EQ(id.rfind("<NOMSGID_2=3a50=2f1_", 0), 0u) << id;
    EXPECT_NE(id.find(hex), std::string::npos) << id;
    EXPECT_EQ(id.substr(id.size() - 14), "@fidonet.test>");
    std::string back;
    EXPECT_EQ(gate_msgid_from_message_id(id.c_str(), &back), -1) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100u) << "same names, subject and second";
}

// Both directions invert each other.
TEST_F(GateRoute, MsgidMessageIdRoundTrip) {
  Msg m("2:50/1");
  // These carry characters with a meaning in the encoding or in a message id: _, =, ?, blanks, <,
  // >, @ and bytes above 127. The address in the id need not be the message's origin 2:50/1.
  const char* msgids[] = {
      "2:50/1.5 1a2b3c4d",      "2:50/1 0000abcd",         "2:5020/1 my_id deadbeef",
      "2:50/1@fidonet 12345678", "1:2/3 with blanks ff",     "2:50/1 =?q?= 1",
      "3:1/1 caf\xc3\xa9 abcdef01", "2:50/1 a<b>@c 99",
  };
  for (const char* id : msgids) {
    std::string mid, back;
    ASSERT_TRUE(gate_message_id(&mid, id, m.m, 0)) << id;
    EXPECT_EQ(gate_msgid_from_message_id(mid.c_str(), &back), 1) << mid;
    EXPECT_EQ(back, id) << mid;
  }
  // A REPLY's References leads back to the MSGID it answers.
  struct Reply {
    // A reference holds the serial in lower case, so 0000ABCD comes back as 0000abcd; the expected
    // MSGID is therefore given apart from the reply.
    const char* addr;
    const char* reply;
    const char* refs;
    const char* back;
  } replies[] = {
      {"2:50/1", "2:50/1 1a2b3c4d", "<1a2b3c4d@f1.n50.z2.fidonet.test>", "2:50/1 1a2b3c4d"},
      {"2:50/1.5", "2:50/1.5 0000ABCD", "<0000abcd@p5.f1.n50.z2.fidonet.test>", "2:50/1.5 0000abcd"},
  };
  for (const Reply& r : replies) {
    std::string refs, back;
    ASSERT_TRUE(gate_reply_to_references(&refs, r.reply, A(r.addr))) << r.reply;
    EXPECT_EQ(refs, r.refs);
    EXPECT_EQ(gate_msgid_from_message_id(refs.c_str(), &back), 1);
    EXPECT_EQ(back, r.back) << refs;
  }
  std::string refs;
  EXPECT_TRUE(gate_reply_to_references(&refs, "<x@example.org> 1a2b", A("2:50/1")));
  EXPECT_EQ(refs, "<x@example.org>");
  EXPECT_FALSE(gate_reply_to_references(&refs, "2:50/1 nothex", A("2:50/1")));
}

TEST_F(GateRoute, MsgidsOfInternetMessageIds) {
  // Unlike the CRC in a NOMSGID id, this one is not inverted and is printed without leading zeros.
  auto crc_of = [](const char* s) {
    char b[16];
    std::snprintf(b, sizeof b, "%lx", static_cast<unsigned long>(util_crc32_update(s, std::strlen(s), 0xFFFFFFFFu)));
    return std::string(b);
  };
  struct Case {
    // Eight hex digits before the @ are taken over as the serial, in lower case. Shorter or longer
    // ones, such as abc and 1a2b3c4d5, are replaced by the CRC of the local part, as is text that
    // is not hex.
    const char* id;
    int result;
    std::string msgid;
  } cases[] = {
      {"<1a2b3c4d@f1.n50.z2.fidonet.test>", 1, "2:50/1 1a2b3c4d"},
      {"<1A2B3C4D@F1.N50.Z2.fidonet.test>  \r\n", 1, "2:50/1 1a2b3c4d"},
      {"<abc@f1.n50.z2.fidonet.test>", 1, "2:50/1 " + crc_of("abc")},
      // Only the whole local part tells two ids apart.
      {"<1a.x@f1.n50.z2.fidonet.test>", 1, "2:50/1 " + crc_of("1a.x")},
      {"<2b.x@f1.n50.z2.fidonet.test>", 1, "2:50/1 " + crc_of("2b.x")},
      {"<1a2b3c4d5@f1.n50.z2.fidonet.test>", 1, "2:50/1 " + crc_of("1a2b3c4d5")},
      {"<x@p7.f1.n50.z2.fidonet.test>", 1, "2:50/1.7 " + crc_of("x")},
      {"<x@f0.n50.z2.fidonet.test>", 0, ""},  // a label of 0 ends the scan
      {"<x@example.org>", 0, ""},
      {"<x@n50.fidonet.test>", 0, ""},  // no zone
      {"x@f1.n50.z2.fidonet.test", 0, ""},
      {"<x.f1.n50.z2>", 0, ""},
      {"<NOMSGID_2=3a50=2f1_anything@fidonet.test>", -1, ""},
      {"<nomsgid@x>", -1, ""},
      // Decoded control characters never reach the kludge.
      {"<MSGID_2=3a50=2f1_evil=00=0d=0aAREA:x_1a@fidonet.test>", 1, "2:50/1 evil   AREA:x 1a"},
      {"<MSGID_@x>", 0, ""},
  };
  for (const Case& c : cases) {
    std::string out = "untouched";
    EXPECT_EQ(gate_msgid_from_message_id(c.id, &out), c.result) << c.id;
    if (c.result == 1) {
      EXPECT_EQ(out, c.msgid) << c.id;
    }
  }
}

TEST_F(GateRoute, PfnzLabels) {
  struct Case {
    const char* text;
    const char* want;  // addr_format of the result
    uint16_t domain;
  } cases[] = {
      {"p5.f1.n50.z2.fidonet.test", "2:50/1.5", 0},
      {"f1.n50.z2@x", "2:50/1", 0},
      {"n50.z2.x", "2:50/0", 0},
      {"f0.n50.z2.x", "0:0/0", 0},    // node 0: not taken, the scan ends
      {"f1.n50.z0.x", "0:50/1", 0},
      {"z21.fsxnet>", "21:0/0", 1},   // the rest is the domain name
      {"F1.N50.Z2.x", "2:50/1", 0},
      {"f99999.n1.z1.x", "0:0/0", 0},  // does not fit 16 bits
  };
  for (const Case& c : cases) {
    FtnAddr a{};
    // A scan that ends early keeps the parts it has read: f1.n50.z0 gives 0:50/1, while f0 as the
    // first label leaves the address at zero. 99999 is above 65535, the largest 16-bit value.
    gate_parse_pfnz(c.text, &a);
    char buf[32];
    EXPECT_STREQ(addr_format(buf, a), c.want) << c.text;
    EXPECT_EQ(a.domain, c.domain) << c.text;
  }
}

TEST_F(GateRoute, UnhackedAddresses) {
  // The last % before the @ is the one that counts, so a%b%host becomes a%b at host. Style 3 looks
  // for ! and leaves % alone, and without an @ nothing changes.
  struct Case {
    unsigned style;
    const char* in;
    const char* out;
  } cases[] = {
      {2, "user%host@gate.test", "user@host.gate.test"},
      {2, "a%b%host@gate.test", "a%b@host.gate.test"},
      {2, "user@gate.test", "user@gate.test"},
      {3, "user!host@gate.test", "user@host.gate.test"},
      {3, "user%host@gate.test", "user%host@gate.test"},
      {0, "user%host@gate.test", "user%host@gate.test"},
      {2, "user%host", "user%host"},
  };
  for (const Case& c : cases) {
    accounts_[0].flags2 = uint8_t(c.style << 1);
    std::string s = c.in;
    gate_unhack_address(s.data(), accounts_[0]);
    EXPECT_STREQ(s.c_str(), c.out) << c.in;
  }
}

}  // namespace
