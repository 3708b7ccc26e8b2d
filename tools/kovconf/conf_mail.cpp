// mail.kov: [mail.finger], [mail.pop3], [mail.common] and [mail.smtp], the
// four blocks; the SMTP block's retry table and its three lists are arrays
// of [mail.smtp] whose lengths give the counts.
//
// mailuser.kov: [mailuser] with the stamp and one [[mailuser.user]] table
// per record, in file order; a mailing list carries [mailuser.user.list]
// with its members in [[mailuser.user.list.members]]. kovconf lays the
// records out back to back and computes every offset and count.
#include <cerrno>
#include <cstring>
#include <set>
#include <unistd.h>

#include "core/cfg_mail.h"
#include "core/le.h"
#include "tools/kovconf/conf.h"

namespace {

// Both directions use these names: conf_mail_build refuses them as keys and conf_mail_dump erases
// them from the decoded record. A dumped description therefore builds again, with the array
// lengths as the one source of the counts.
const char* const kSmtpCounts[] = {"domain_count", "dns_count", "relay_count", "tries"};

std::string where_of(const std::string& a, const std::string& b) { return a + "." + b; }

bool check_string(const std::string& s, const std::string& where, std::string* err) {
  // The explicit length 3 is needed because the set starts with a NUL, which would otherwise end
  // the literal at once. NUL, CR and LF each end a string in take_string, so one inside a text
  // would split it in two and shift all strings behind it.
  if (s.size() > MAILCFG_STRING_MAX || s.find_first_of(std::string("\0\r\n", 3)) != std::string::npos) {
    *err = where + ": at most " + std::to_string(MAILCFG_STRING_MAX) + " bytes, without NUL or line ends";
    return false;
  }
  // The size limit above counts bytes, so a text with multi-byte characters reaches it with fewer
  // characters than the limit says.
  if (!conf_utf8_valid(s)) {
    *err = where + ": not UTF-8";
    return false;
  }
  return true;
}

// An optional string key; "" when absent.
bool get_string(const toml::table& t, const char* key, const std::string& where, std::string* out, std::string* err) {
  // Clearing first makes an absent key come out as "". Callers then still write its lone
  // terminator, which keeps the later strings of a record in their places.
  out->clear();
  const toml::node* n = t.get(key);
  if (!n) return true;
  const toml::value<std::string>* s = n->as_string();
  if (!s) {
    *err = where_of(where, key) + ": expected a string";
    return false;
  }
  *out = s->get();
  return check_string(*out, where_of(where, key), err);
}

// Gathers the strings first and writes nothing to the file image, because the caller has to store
// the counts before it appends the texts. An absent key and an empty array both give an empty
// list; an empty string is a valid entry and later takes one byte.
bool get_string_array(const toml::table& t, const char* key, const std::string& where, std::vector<std::string>* out,
                      std::string* err) {
  out->clear();
  const toml::node* n = t.get(key);
  if (!n) return true;
  const toml::array* a = n->as_array();
  if (!a) {
    *err = where_of(where, key) + ": expected an array of strings";
    return false;
  }
  for (size_t i = 0; i < a->size(); ++i) {
    std::string w = where_of(where, key) + "[" + std::to_string(i + 1) + "]";
    const toml::value<std::string>* s = a->get(i)->as_string();
    if (!s) {
      *err = w + ": expected a string";
      return false;
    }
    if (!check_string(s->get(), w, err)) return false;
    out->push_back(s->get());
  }
  // The length is stored in a 16-bit count. With 65536 entries it would wrap to 0 and a reader
  // would take the list for an empty one.
  if (out->size() > 0xFFFF) {
    *err = where_of(where, key) + ": at most 65535 entries";
    return false;
  }
  return true;
}

// The text must have passed check_string, since nothing is escaped here. "ab" becomes 61 62 00 and
// "" becomes a single 00.
void put_string(std::vector<uint8_t>* out, const std::string& s) {
  out->insert(out->end(), s.begin(), s.end());
  out->push_back(0);
}

// A null result has two meanings, absent or not a table, and only *bad tells them apart. Callers
// have to test it before they treat null as "use the defaults".
const toml::table* sub_table(const toml::table& t, const char* key, const std::string& where, std::string* err,
                             bool* bad) {
  *bad = false;
  const toml::node* n = t.get(key);
  if (!n) return nullptr;
  const toml::table* s = n->as_table();
  if (!s) {
    *err = where_of(where, key) + ": expected a table";
    *bad = true;
  }
  return s;
}

bool block_from(const RecTable& rt, const toml::table& mail, const char* key, uint8_t* bytes, std::string* err,
                const std::vector<std::string>& extra = {}) {
  bool bad = false;
  const toml::table* t = sub_table(mail, key, "mail", err, &bad);
  if (bad) return false;
  // An absent block counts as success and leaves the bytes as the caller set them, which in
  // conf_mail_build means zeros.
  return t == nullptr || conf_record_from_toml(rt, *t, bytes, where_of("mail", key), err, extra);
}

// Reads a string as the mailer does; false when the data ends first.
bool take_string(const std::vector<uint8_t>& d, size_t* pos, std::string* out) {
  // *pos ends up behind the terminator, so successive calls walk through consecutive strings. With
  // "ab", CR, LF, "cd", NUL the first call gives "ab" and moves *pos from 0 to 4, the second gives
  // "cd" and moves it to 7. On failure *pos is at the end and *out holds the unfinished text.
  out->clear();
  while (*pos < d.size()) {
    uint8_t c = d[(*pos)++];
    if (c == 0 || c == '\n') return true;
    if (c == '\r') {
      // CR LF counts as one terminator; taking them separately would produce an extra empty
      // string. The bounds test covers a CR that is the last byte of the data.
      if (*pos < d.size() && d[*pos] == '\n') ++*pos;
      return true;
    }
    out->push_back(char(c));
  }
  return false;
}

toml::array string_array(const std::vector<std::string>& v) {
  toml::array a;
  for (const std::string& s : v) a.push_back(s);
  return a;
}

// ---- mailuser.kov ----

// The keys of a user's strings by type, after name and full_name.
const char* const kTypeStrings[8][2] = {
    {"password", "plan"}, {"target", nullptr}, {"forward", nullptr}, {nullptr, nullptr},
    {"host", nullptr},    {"command", nullptr}, {"password", "domain"}, {nullptr, nullptr},
};
// The order is the order of the strings in the file, and build_list and dump_list both index by
// it. The first MUSER_LIST_STRINGS belong to each list; the remaining ones exist only when the
// owner login flag is set, so they have to stay at the end.
const char* const kListStrings[MUSER_LIST_STRINGS + MUSER_LIST_OWNER_STRINGS] = {
    "bounce", "owner", "moderator", "welcome_file", "archive", "header_file", "footer_file", "owner_address",
    "list_password"};
const char* const kListComputed[] = {"first_member", "member_count", "own_offset"};

// Appends the fixed part, the strings and the member records to *out. The offsets it stores are
// positions in *out, so the vector must hold the file image from its first byte. After a failure
// *out keeps what was appended so far and should be discarded.
bool build_list(const toml::table& lt, const std::string& where, std::vector<uint8_t>* out, std::string* err) {
  for (const char* k : kListComputed)
    if (lt.get(k)) {
      *err = where_of(where, k) + ": computed by kovconf, not a key";
      return false;
    }
  // Positions are kept as indexes, not pointers, because the vector grows below and may move its
  // storage.
  size_t fixed_at = out->size();
  out->resize(fixed_at + MUSER_LIST_FIXED_SIZE, 0);
  std::vector<std::string> extra(std::begin(kListStrings), std::end(kListStrings));
  extra.push_back("members");
  if (!conf_record_from_toml(g_mlist_fixed_table, lt, out->data() + fixed_at, where, err, extra)) return false;
  // The flag is taken from the encoded byte, the same one dump_list tests. Both sides thus agree
  // on how many strings follow, however the description set the bit.
  bool owner = ((*out)[fixed_at + 53] & MLIST53_OWNER_LOGIN) != 0;
  unsigned n = MUSER_LIST_STRINGS + (owner ? MUSER_LIST_OWNER_STRINGS : 0);
  // The loop runs over the owner strings even without the flag, so that their keys can be refused.
  // Only the first n names are written.
  for (unsigned i = 0; i < MUSER_LIST_STRINGS + MUSER_LIST_OWNER_STRINGS; ++i) {
    std::string s;
    if (!get_string(lt, kListStrings[i], where, &s, err)) return false;
    // Presence is tested, not content: an owner key set to "" is refused too when the flag is off.
    if (i >= n && lt.get(kListStrings[i])) {
      *err = where_of(where, kListStrings[i]) + ": only with owner_login";
      return false;
    }
    if (i < n) put_string(out, s);
  }
  const toml::array* members = nullptr;
  if (const toml::node* m = lt.get("members")) {
    members = m->as_array();
    if (!members) {
      *err = where_of(where, "members") + ": expected an array of tables";
      return false;
    }
  }
  size_t count = members ? members->size() : 0;
  if (count > 0xFFFF) {
    *err = where_of(where, "members") + ": at most 65535 members";
    return false;
  }
  // These three fields are filled in only after conf_record_from_toml has handled the fixed part.
  // The offset of the list itself goes to byte 6, the member count to byte 4 and the first
  // member's offset to byte 0.
  le_put32(out->data() + fixed_at + 6, uint32_t(fixed_at));
  le_put16(out->data() + fixed_at + 4, uint16_t(count));
  // All strings are written by now, so the current size is where the first member will start.
  // Without members the field stays 0, which dump_list reads as an empty chain.
  if (count > 0) le_put32(out->data() + fixed_at, uint32_t(out->size()));
  for (size_t i = 0; i < count; ++i) {
    std::string w = where_of(where, "members") + "[" + std::to_string(i + 1) + "]";
    const toml::table* mt = members->get(i)->as_table();
    if (!mt) {
      *err = w + ": expected a table";
      return false;
    }
    if (mt->get("next_offset")) {
      *err = w + ".next_offset: computed by kovconf, not a key";
      return false;
    }
    size_t at = out->size();
    out->resize(at + MUSER_MEMBER_FIXED_SIZE, 0);
    if (!conf_record_from_toml(g_mlist_member_table, *mt, out->data() + at, w, err, {"name", "address"}))
      return false;
    std::string name, address;
    if (!get_string(*mt, "name", w, &name, err) || !get_string(*mt, "address", w, &address, err)) return false;
    put_string(out, name);
    put_string(out, address);
    // The link can be set only after both strings, as their lengths decide where the next member
    // starts. A member at 1000 named "Al" with address "a@b" has its successor at 1000 +
    // MUSER_MEMBER_FIXED_SIZE + 3 + 4. The last member's link is not patched.
    if (i + 1 < count) le_put32(out->data() + at, uint32_t(out->size()));
  }
  return true;
}

// Appends one record: header, name, full name, box numbers if the type has them, the strings of
// the type, then the list. *next_at receives the header's position, where conf_mailuser_build
// later stores the offset of the following record.
bool build_user(const toml::table& ut, const std::string& where, std::vector<uint8_t>* out, size_t* next_at,
                std::string* err) {
  if (ut.get("next_offset")) {
    *err = where + ".next_offset: computed by kovconf, not a key";
    return false;
  }
  size_t at = out->size();
  out->resize(at + MUSER_HEADER_SIZE, 0);
  // These are the keys read outside the header table. Which of them this user may have is not
  // known until the header is encoded and its type bits can be read.
  std::vector<std::string> extra = {"name", "full_name", "keep_days", "quota_kb", "list", "password",
                                    "plan", "target",    "forward",   "host",     "command", "domain"};
  if (!conf_record_from_toml(g_muser_header_table, ut, out->data() + at, where, err, extra)) return false;
  // The value indexes kTypeStrings, which has eight rows, so mask and shift must keep it within 0
  // to 7.
  uint8_t type = uint8_t(((*out)[at + 12] & MUSER_TYPE_MASK) >> MUSER_TYPE_SHIFT);
  // Keys of another type are mistakes, not data to drop silently.
  std::set<std::string> allowed = {"name", "full_name"};
  const MailUserTypeLayout& lay = muser_type_layout(type);
  if (lay.box_numbers) allowed.insert({"keep_days", "quota_kb"});
  for (const char* k : kTypeStrings[type])
    if (k != nullptr) allowed.insert(k);
  if (type == MUT_LIST) allowed.insert("list");
  // For type 0 the row holds "password" and "plan", so a "forward" key there stops the build with
  // an error. Without this test it would pass unnoticed, as the code below reads only the keys of
  // the row.
  for (const std::string& k : extra)
    if (ut.get(k) && !allowed.count(k)) {
      *err = where_of(where, k) + ": not a key of a user of type " + std::to_string(type);
      return false;
    }
  std::string name, full;
  if (!get_string(ut, "name", where, &name, err) || !get_string(ut, "full_name", where, &full, err)) return false;
  put_string(out, name);
  put_string(out, full);
  // The numbers sit between the full name and the strings of the type. Both are written even when
  // their keys are absent, because the reader skips six bytes by type alone.
  if (lay.box_numbers) {
    int64_t keep = 0, quota = 0;
    if (const toml::node* n = ut.get("keep_days")) {
      auto v = n->value<int64_t>();
      if (!v || *v < 0 || *v > 0xFFFF) {
        *err = where + ".keep_days: expected an integer 0..65535";
        return false;
      }
      keep = *v;
    }
    if (const toml::node* n = ut.get("quota_kb")) {
      auto v = n->value<int64_t>();
      if (!v || *v < INT32_MIN || *v > INT32_MAX) {
        *err = where + ".quota_kb: expected a 32-bit integer";
        return false;
      }
      quota = *v;
    }
    uint8_t b[6];
    le_put16(b, uint16_t(keep));
    // A negative quota keeps its two's complement bits: -1 is stored as FF FF FF FF, and
    // conf_mailuser_dump casts it back to a signed value.
    le_put32(b + 2, uint32_t(int32_t(quota)));
    out->insert(out->end(), b, b + 6);
  }
  for (const char* k : kTypeStrings[type]) {
    if (k == nullptr) continue;
    std::string s;
    if (!get_string(ut, k, where, &s, err)) return false;
    put_string(out, s);
  }
  // The list has to come last, since conf_mailuser_dump looks for it right after the strings of
  // the type. Without a [list] table an empty one is built, so the fixed part and its strings are
  // still there to be read.
  if (type == MUT_LIST) {
    bool bad = false;
    const toml::table* lt = sub_table(ut, "list", where, err, &bad);
    if (bad) return false;
    toml::table empty;
    if (!build_list(lt ? *lt : empty, where_of(where, "list"), out, err)) return false;
  }
  *next_at = at;
  return true;
}

// Reads the list whose fixed part starts at pos. The strings are taken by position right behind
// it, while the members are found through absolute offsets and may lie elsewhere in the file.
// Empty strings are left out, as build_list writes "" for a missing key.
bool dump_list(const std::vector<uint8_t>& d, size_t pos, toml::table* lt, std::string* err, const std::string& path) {
  if (pos + MUSER_LIST_FIXED_SIZE > d.size()) {
    *err = path + ": a mailing list is cut short";
    return false;
  }
  const uint8_t* fixed = d.data() + pos;
  *lt = conf_record_to_toml(g_mlist_fixed_table, fixed);
  for (const char* k : kListComputed) lt->erase(k);
  pos += MUSER_LIST_FIXED_SIZE;
  unsigned n = MUSER_LIST_STRINGS + ((fixed[53] & MLIST53_OWNER_LOGIN) ? MUSER_LIST_OWNER_STRINGS : 0);
  for (unsigned i = 0; i < n; ++i) {
    std::string s;
    if (!take_string(d, &pos, &s)) {
      *err = path + ": a mailing list's strings are cut short";
      return false;
    }
    if (!s.empty()) lt->insert(kListStrings[i], s);
  }
  toml::array members;
  // A chain that returns to an earlier member is caught by this set. The walk otherwise ends at
  // the stored count or at a zero link, whichever comes first.
  std::set<uint32_t> seen;
  uint32_t at = le_get32(fixed);
  for (unsigned i = 0; i < le_get16(fixed + 4) && at != 0; ++i) {
    // Widening the offset before the addition keeps an offset near 4 GiB from wrapping to a small
    // number where size_t has 64 bits.
    if (!seen.insert(at).second || size_t(at) + MUSER_MEMBER_FIXED_SIZE > d.size()) {
      *err = path + ": a member chain loops or leaves the file";
      return false;
    }
    toml::table mt = conf_record_to_toml(g_mlist_member_table, d.data() + at);
    mt.erase("next_offset");
    size_t p = size_t(at) + MUSER_MEMBER_FIXED_SIZE;
    std::string name, address;
    if (!take_string(d, &p, &name) || !take_string(d, &p, &address)) {
      *err = path + ": a member is cut short";
      return false;
    }
    if (!name.empty()) mt.insert("name", name);
    if (!address.empty()) mt.insert("address", address);
    members.push_back(std::move(mt));
    at = le_get32(d.data() + at);
  }
  if (!members.empty()) lt->insert("members", std::move(members));
  return true;
}

}  // namespace

// Gives other modules the list builder. The stored offsets are positions in *out, so a caller that
// passes a vector holding just the list gets offsets relative to that vector.
bool conf_list_from_toml(const toml::table& list, const std::string& where, std::vector<uint8_t>* out,
                         std::string* err) {
  return build_list(list, where, out, err);
}

// Pos is the offset of the fixed part, and the member offsets are taken from the start of bytes.
// Mind the arguments: path and err stand the other way round in dump_list.
bool conf_list_to_toml(const std::vector<uint8_t>& bytes, size_t pos, toml::table* list, const std::string& path,
                       std::string* err) {
  return dump_list(bytes, pos, list, err, path);
}

// Returns 1 when the description has no mail table and the file is left alone, 0 when it was
// written and -1 with *err set. The file is written in the last step, so a description that fails
// a check does not touch it.
int conf_mail_build(const toml::table& root, const std::string& dir, std::string* err) {
  const toml::node* n = root.get("mail");
  if (!n) return 1;
  const toml::table* mail = n->as_table();
  if (!mail) {
    *err = "mail: expected a table";
    return -1;
  }
  for (auto&& [k, v] : *mail) {
    std::string key(k.str());
    if (key != "finger" && key != "pop3" && key != "common" && key != "smtp") {
      *err = "mail." + key + ": unknown key";
      return -1;
    }
  }
  // The image starts as zeros up to the retry table, so a block without a table in the description
  // is written as all zeros.
  std::vector<uint8_t> bytes(MAIL_RETRY_OFFSET, 0);
  std::vector<std::string> lists = {"retry_minutes", "relay_patterns", "local_domains", "dns_servers"};
  if (!block_from(g_finger_config_table, *mail, "finger", bytes.data() + FINGER_CONFIG_OFFSET, err) ||
      !block_from(g_pop3_config_table, *mail, "pop3", bytes.data() + POP3_CONFIG_OFFSET, err) ||
      !block_from(g_mail_common_table, *mail, "common", bytes.data() + MAIL_COMMON_OFFSET, err))
    return -1;
  bool bad = false;
  const toml::table* smtp = sub_table(*mail, "smtp", "mail", err, &bad);
  if (bad) return -1;
  toml::table empty;
  // A missing smtp table is handled as an empty one, so it takes the same path and ends with zero
  // counts and no lists.
  const toml::table& s = smtp ? *smtp : empty;
  for (const char* k : kSmtpCounts)
    if (s.get(k)) {
      *err = std::string("mail.smtp.") + k + ": a count, filled in from its array";
      return -1;
    }
  // This pointer is good only until the vector grows. The retry values and lists are therefore
  // gathered in vectors of their own, and the counts stored through rec, before the first byte is
  // appended.
  uint8_t* rec = bytes.data() + SMTP_CONFIG_OFFSET;
  if (!conf_record_from_toml(g_smtp_config_table, s, rec, "mail.smtp", err, lists)) return -1;
  std::vector<uint16_t> retry;
  if (const toml::node* r = s.get("retry_minutes")) {
    const toml::array* a = r->as_array();
    if (!a || a->size() > 0xFFFF) {
      *err = "mail.smtp.retry_minutes: expected an array of at most 65535 integers";
      return -1;
    }
    for (size_t i = 0; i < a->size(); ++i) {
      auto v = a->get(i)->value<int64_t>();
      if (!v || *v < 0 || *v > 0xFFFF) {
        *err = "mail.smtp.retry_minutes[" + std::to_string(i + 1) + "]: expected an integer 0..65535";
        return -1;
      }
      retry.push_back(uint16_t(*v));
    }
  }
  std::vector<std::string> relays, domains, dns;
  if (!get_string_array(s, "relay_patterns", "mail.smtp", &relays, err) ||
      !get_string_array(s, "local_domains", "mail.smtp", &domains, err) ||
      !get_string_array(s, "dns_servers", "mail.smtp", &dns, err))
    return -1;
  // Conf_mail_dump reads the four counts at these same offsets in the SMTP record; a change on one
  // side has to be made on the other.
  le_put16(rec + 921, uint16_t(retry.size()));
  le_put16(rec + 537, uint16_t(relays.size()));
  le_put16(rec + 525, uint16_t(domains.size()));
  le_put16(rec + 531, uint16_t(dns.size()));
  for (uint16_t m : retry) {
    // Low byte first: 300 is 0x012C and is written as 2C 01.
    bytes.push_back(uint8_t(m));
    bytes.push_back(uint8_t(m >> 8));
  }
  // The lists follow each other with no mark between them, so the counts alone say where one ends.
  // The order differs from that of the count fields, where local_domains at 525 comes first, and
  // it must match the order in conf_mail_dump.
  for (auto* list : {&relays, &domains, &dns})
    for (const std::string& x : *list) put_string(&bytes, x);
  return conf_write_file(dir + "/mail.kov", bytes, err) ? 0 : -1;
}

// Returns 1 when there is no file, 0 on success and -1 with *err set. The result goes into *root
// in the last step, so a failed dump leaves it as it was.
int conf_mail_dump(const std::string& dir, toml::table* root, std::string* err) {
  std::string path = dir + "/mail.kov";
  // Only ENOENT means there is no file. Any other failure goes on to conf_read_file, so that a
  // file which exists but cannot be reached is not taken for an absent one.
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return 1;
  std::vector<uint8_t> d;
  if (!conf_read_file(path, &d, err)) return -1;
  if (d.size() < MAIL_RETRY_OFFSET) {
    *err = path + ": " + std::to_string(d.size()) + " bytes, shorter than its " + std::to_string(MAIL_RETRY_OFFSET) +
           " bytes of blocks";
    return -1;
  }
  toml::table mail;
  struct Block {
    const char* key;
    const RecTable* t;
    uint32_t off;
  };
  for (const Block& b : {Block{"finger", &g_finger_config_table, FINGER_CONFIG_OFFSET},
                         Block{"pop3", &g_pop3_config_table, POP3_CONFIG_OFFSET},
                         Block{"common", &g_mail_common_table, MAIL_COMMON_OFFSET}}) {
    toml::table t = conf_record_to_toml(*b.t, d.data() + b.off);
    // A block that decodes to no keys gets no table; building then writes zeros for it.
    if (!t.empty()) mail.insert(b.key, std::move(t));
  }
  const uint8_t* rec = d.data() + SMTP_CONFIG_OFFSET;
  toml::table smtp = conf_record_to_toml(g_smtp_config_table, rec);
  for (const char* k : kSmtpCounts) smtp.erase(k);
  size_t pos = MAIL_RETRY_OFFSET;
  uint16_t tries = le_get16(rec + 921);
  // In the arithmetic the 16-bit count is widened first, so the largest table, 65535 values or
  // 131070 bytes, is compared correctly.
  if (pos + 2u * tries > d.size()) {
    *err = path + ": the retry table is cut short";
    return -1;
  }
  toml::array retry;
  for (uint16_t i = 0; i < tries; ++i, pos += 2) retry.push_back(int64_t(le_get16(d.data() + pos)));
  if (!retry.empty()) smtp.insert("retry_minutes", std::move(retry));
  struct List {
    const char* key;
    uint32_t count_at;
  };
  for (const List& l : {List{"relay_patterns", 537}, List{"local_domains", 525}, List{"dns_servers", 531}}) {
    std::vector<std::string> v;
    for (uint16_t i = 0; i < le_get16(rec + l.count_at); ++i) {
      std::string s;
      if (!take_string(d, &pos, &s)) {
        *err = path + ": the list " + l.key + " is cut short";
        return -1;
      }
      // The build accepts only UTF-8, so such a text could not be carried back into a file.
      if (!conf_utf8_valid(s)) {
        *err = path + ": " + l.key + " holds a text that is not UTF-8";
        return -1;
      }
      v.push_back(s);
    }
    if (!v.empty()) smtp.insert(l.key, string_array(v));
  }
  // Leftover bytes would be lost in the description and missing from a rebuilt file, so the dump
  // stops here.
  if (pos != d.size()) {
    *err = path + ": " + std::to_string(d.size() - pos) + " bytes after the last list";
    return -1;
  }
  if (!smtp.empty()) mail.insert("smtp", std::move(smtp));
  root->insert_or_assign("mail", std::move(mail));
  return 0;
}

// Returns as conf_mail_build does. The records form a chain through the first four bytes of each
// header, and each link is set once the next record has been placed.
int conf_mailuser_build(const toml::table& root, const std::string& dir, std::string* err) {
  const toml::node* n = root.get("mailuser");
  if (!n) return 1;
  const toml::table* mu = n->as_table();
  if (!mu) {
    *err = "mailuser: expected a table";
    return -1;
  }
  for (auto&& [k, v] : *mu) {
    std::string key(k.str());
    if (key != "stamp" && key != "user") {
      *err = "mailuser." + key + ": unknown key";
      return -1;
    }
  }
  int64_t stamp = 0;
  if (const toml::node* s = mu->get("stamp")) {
    auto v = s->value<int64_t>();
    if (!v || *v < 0 || *v > int64_t(UINT32_MAX)) {
      *err = "mailuser.stamp: expected an integer 0..4294967295";
      return -1;
    }
    stamp = *v;
  }
  std::vector<uint8_t> bytes(MUSER_STAMP_SIZE, 0);
  le_put32(bytes.data(), uint32_t(stamp));
  const toml::array* users = nullptr;
  if (const toml::node* u = mu->get("user")) {
    users = u->as_array();
    if (!users) {
      *err = "mailuser.user: expected an array of tables ([[mailuser.user]])";
      return -1;
    }
  }
  // SIZE_MAX stands for "no record yet"; 0 would not do as clearly, being an ordinary index into
  // the image.
  size_t prev = SIZE_MAX;
  for (size_t i = 0; users && i < users->size(); ++i) {
    std::string where = "mailuser.user[" + std::to_string(i + 1) + "]";
    const toml::table* ut = users->get(i)->as_table();
    if (!ut) {
      *err = where + ": expected a table";
      return -1;
    }
    size_t at = 0;
    if (!build_user(*ut, where, &bytes, &at, err)) return -1;
    // The reader takes the links as signed 32-bit numbers and stops at one that is not positive,
    // so an offset past this limit would end the chain early.
    if (bytes.size() > INT32_MAX) {
      *err = where + ": the file grows past 2 GiB";
      return -1;
    }
    if (prev != SIZE_MAX) le_put32(bytes.data() + prev, uint32_t(at));
    prev = at;
  }
  return conf_write_file(dir + "/mailuser.kov", bytes, err) ? 0 : -1;
}

// Walks the record chain from the first record, which has no pointer to it and starts right behind
// the stamp. A damaged record fails the whole dump, and *root changes only at the end.
int conf_mailuser_dump(const std::string& dir, toml::table* root, std::string* err) {
  std::string path = dir + "/mailuser.kov";
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return 1;
  std::vector<uint8_t> d;
  if (!conf_read_file(path, &d, err)) return -1;
  if (d.size() < MUSER_STAMP_SIZE) {
    *err = path + ": shorter than its stamp";
    return -1;
  }
  toml::table mu;
  if (uint32_t stamp = le_get32(d.data())) mu.insert("stamp", int64_t(stamp));
  toml::array users;
  std::set<uint32_t> seen;
  // A file that holds nothing but the stamp has no users; 0 then skips the loop.
  uint32_t at = d.size() > MUSER_STAMP_SIZE ? MUSER_STAMP_SIZE : 0;
  while (at != 0) {
    if (!seen.insert(at).second || size_t(at) + MUSER_HEADER_SIZE > d.size()) {
      *err = path + ": the record chain loops or leaves the file";
      return -1;
    }
    const uint8_t* h = d.data() + at;
    toml::table ut = conf_record_to_toml(g_muser_header_table, h);
    ut.erase("next_offset");
    uint8_t type = uint8_t((h[12] & MUSER_TYPE_MASK) >> MUSER_TYPE_SHIFT);
    size_t pos = size_t(at) + MUSER_HEADER_SIZE;
    std::string name, full;
    bool ok = take_string(d, &pos, &name) && take_string(d, &pos, &full);
    if (!name.empty()) ut.insert("name", name);
    if (!full.empty()) ut.insert("full_name", full);
    // From here ok carries a short read forward: the later steps are skipped and the one error
    // message below covers them.
    if (ok && muser_type_layout(type).box_numbers) {
      ok = pos + 6 <= d.size();
      if (ok) {
        if (uint16_t keep = le_get16(d.data() + pos)) ut.insert("keep_days", int64_t(keep));
        if (int32_t quota = int32_t(le_get32(d.data() + pos + 2))) ut.insert("quota_kb", int64_t(quota));
        pos += 6;
      }
    }
    for (const char* k : kTypeStrings[type]) {
      if (!ok || k == nullptr) continue;
      std::string s;
      ok = take_string(d, &pos, &s);
      if (ok && !s.empty()) ut.insert(k, s);
    }
    if (!ok) {
      *err = path + ": the record at offset " + std::to_string(at) + " is cut short";
      return -1;
    }
    if (type == MUT_LIST) {
      toml::table lt;
      if (!dump_list(d, pos, &lt, err, path)) return -1;
      ut.insert("list", std::move(lt));
    }
    for (auto&& [k, v] : ut)
      if (const toml::value<std::string>* s = v.as_string(); s && !conf_utf8_valid(s->get())) {
        *err = path + ": the record at offset " + std::to_string(at) + " holds a text that is not UTF-8";
        return -1;
      }
    users.push_back(std::move(ut));
    // A zero or negative link ends the chain, so FF FF FF FF, which is -1, is an end as well.
    int32_t next = int32_t(le_get32(h));
    at = next > 0 ? uint32_t(next) : 0;
  }
  if (!users.empty()) mu.insert("user", std::move(users));
  root->insert_or_assign("mailuser", std::move(mu));
  return 0;
}
