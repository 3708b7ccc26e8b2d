// nodes.kov: the [[node]] tables. Record fields by their names through the
// field tables of core/cfg_nodes.h; the link kinds as names; addresses as
// strings; the sub-records as sub-tables (stats, fetch_link, send_link,
// secrets, pack) whose presence gives the slot; mail fetch rules and FTP
// script lines as arrays. Offsets, counts and pointer slots are computed
// here. Passwords are plain in the description and scrambled in the file
// with the node's key, exactly as the loader descrambles them.
//
// Layout written (the editor's): the header, then per entry in order the
// node's block (record, slot offsets, addresses, name, file box, then
// secrets, statistics, fetch link, send link, pack settings). An entry with
// stub = "moved" leaves a stub in the sequence and has its block after all
// sequential entries; stub = "end" writes the stub that ends the list
// (further "end" entries only count); deleted_before = N puts N stubs of
// deleted records in front of an entry. The header's count is the number of
// entries, as general.kov's node count is.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/le.h"
#include "tools/kovconf/conf.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Messages count from one while the code counts from zero: at("node", 0) gives "node[1]".
std::string at(const std::string& where, size_t i) { return where + "[" + std::to_string(i + 1) + "]"; }
std::string key_of(const std::string& where, const char* key) { return where + "." + key; }

// The index is the three-bit kind stored in the node record. Kind 7 has no name, so it is written
// and accepted as a number; the null must be tested before an entry is used as a string.
const char* const kKindNames[8] = {"none", "dir", "mail", "ftp", "binkp", "kind5", "news", nullptr};

// ---------------------------------------------------------------- small readers

// The address form is the engine's: a one-field table reads and writes it.
const RecField kAddrField[] = {RecField{"address", 0, FTN_ADDR_SIZE, RK_ADDR, 0, 0, REC_NO_MEM}};
const RecTable kAddrTable = {"address", FTN_ADDR_SIZE, kAddrField, 1};

// Wraps the single value in a table so that the record reader can parse it. That reader names the
// key "address" in its message, so the part before the first colon is replaced by where, giving
// for instance "node[1].akas[2]: " and the reason.
bool addr_from_toml(const toml::node& n, const std::string& where, uint8_t* out, std::string* err) {
  toml::table one;
  one.insert("address", n);
  std::string e;
  if (!conf_record_from_toml(kAddrTable, one, out, "", &e)) {
    size_t colon = e.find(':');
    *err = where + (colon == std::string::npos ? ": " + e : e.substr(colon));
    return false;
  }
  return true;
}

// The table without the keys this module reads itself (some of them are
// also names of the record's fields, which the engine would take too).
toml::table without(const toml::table& t, std::initializer_list<const char*> keys) {
  // Works on a copy, so the caller can still read the removed keys from its own table afterwards.
  toml::table c = t;
  for (const char* k : keys) c.erase(k);
  return c;
}

// An absent key and an empty text are told apart by *present; file_box needs this, because ""
// there still gets a slot. *out is left untouched when the key is absent. The limit counts bytes.
bool text_value(const toml::table& t, const char* key, const std::string& where, size_t max, std::string* out,
                bool* present, std::string* err) {
  *present = false;
  const toml::node* n = t.get(key);
  if (!n) return true;
  const toml::value<std::string>* s = n->as_string();
  if (!s) {
    *err = key_of(where, key) + ": expected a string";
    return false;
  }
  const std::string& v = s->get();
  // These two bytes end a text in Reader::string, so one inside it would cut it short and misplace
  // what follows.
  if (v.find('\0') != std::string::npos || v.find('\n') != std::string::npos) {
    *err = key_of(where, key) + ": text holds a NUL or line feed";
    return false;
  }
  if (v.size() > max) {
    *err = key_of(where, key) + ": text longer than " + std::to_string(max) + " bytes";
    return false;
  }
  *out = v;
  *present = true;
  return true;
}

// Success with *out null means the key is absent; false means it holds something other than a
// table.
bool table_value(const toml::table& t, const char* key, const std::string& where, const toml::table** out,
                 std::string* err) {
  *out = nullptr;
  const toml::node* n = t.get(key);
  if (!n) return true;
  *out = n->as_table();
  if (!*out) {
    *err = key_of(where, key) + ": expected a table";
    return false;
  }
  return true;
}

// An empty array comes back as a non-null pointer, which matters to link_from_toml: script = []
// counts as a script being given.
bool array_value(const toml::table& t, const char* key, const std::string& where, const toml::array** out,
                 std::string* err) {
  *out = nullptr;
  const toml::node* n = t.get(key);
  if (!n) return true;
  *out = n->as_array();
  if (!*out) {
    *err = key_of(where, key) + ": expected an array";
    return false;
  }
  return true;
}

// The mere presence of a key is refused, even if its value would be right. The message names the
// part of the description that the value comes from.
bool reject_computed(const toml::table& t, const std::string& where, std::initializer_list<const char*> keys,
                     const char* from, std::string* err) {
  for (const char* k : keys)
    if (t.get(k)) {
      *err = key_of(where, k) + ": computed from " + from + "; leave it out";
      return false;
    }
  return true;
}

// An absent key gives kind 0. An unknown name, a number outside 0 to 7 and a value of another type
// all fall through to the one message at the end.
bool kind_from_toml(const toml::table& t, const char* key, const std::string& where, uint8_t* out,
                    std::string* err) {
  *out = 0;
  const toml::node* n = t.get(key);
  if (!n) return true;
  if (const toml::value<std::string>* s = n->as_string()) {
    for (uint8_t k = 0; k < 8; ++k)
      if (kKindNames[k] && s->get() == kKindNames[k]) {
        *out = k;
        return true;
      }
  } else if (const toml::value<int64_t>* i = n->as_integer()) {
    if (i->get() >= 0 && i->get() <= 7) {
      *out = uint8_t(i->get());
      return true;
    }
  }
  *err = key_of(where, key) + ": expected one of \"none\", \"dir\", \"mail\", \"ftp\", \"binkp\", \"kind5\", "
                              "\"news\" or a number 0-7";
  return false;
}

// Kind 0 is left out, as kind_from_toml returns 0 for a missing key. The caller must pass at most
// 7, the last index of the name table.
void kind_to_toml(toml::table* t, const char* key, uint8_t kind) {
  if (kind == 0) return;
  if (kKindNames[kind])
    t->insert(key, kKindNames[kind]);
  else
    t->insert(key, int64_t(kind));
}

// ---------------------------------------------------------------- building

// Why a mail link's dialect and encoding cannot go together, naming the
// keys and what the dialect takes instead.
std::string mail_pair_error(const std::string& w, uint8_t style) {
  static const char* const dialects[8] = {"plain", "SEAT", "FIDS", "ALLFIX", "TransX", "5", "6", "7"};
  // Bits 3 to 5 hold the dialect, bits 1 and 2 the encoding, and bit 7 selects base85. Style 0x18
  // gives dialect 3 and encoding 0, so the text names ALLFIX with encoding = 0 and advises
  // encoding = 1.
  unsigned dialect = (style >> 3) & 7u;
  std::string what = key_of(w, "dialect") + " = " + std::to_string(dialect) + " (" + dialects[dialect] + ")";
  // For dialects 5 to 7 no choice of encoding helps, so the message ends before it gets to one.
  if (dialect > 4) return what + ": no receiving side can read these mails; the dialects are 0 to 4";
  what += (style & 0x80) ? " with " + key_of(w, "base85") + " = true"
                         : " with " + key_of(w, "encoding") + " = " + std::to_string((style >> 1) & 3u);
  what += std::string(" (") + cfg_mail_style_encoding_name(style) + "): the receiving side cannot read these mails; ";
  if (dialect == 3) return what + "ALLFIX takes encoding = 1 (UUE) only";
  if (dialect == 4) return what + "TransX takes encoding = 3 (base-86) only";
  return what + "base-86 is for TransX only, take encoding = 0, 1 or 2 or base85 = true";
}

// Encodes one link record and appends its variable part, rules or script lines. node_key must come
// from the finished name and first address, as it scrambles the FTP password. *out is assigned
// only on success.
bool link_from_toml(const toml::table& t, uint8_t kind, bool send, const std::string& node_key,
                    const std::string& w, Bytes* out, std::string* err) {
  uint32_t size = cfg_link_size(kind, send);
  if (size == 0) {
    *err = w + ": link kind " + std::to_string(kind) + " has no link record";
    return false;
  }
  // Just the fetching side of a mail link carries rules; in a sending mail link the first byte is
  // the style.
  if (kind == LINK_MAIL && !send && !reject_computed(t, w, {"rule_count"}, "rules", err)) return false;
  uint8_t options = 0;
  // The options have to be known before the record is encoded, since they choose the field table.
  // own_script overrides its bit in options: options = 0 with own_script = true selects the script
  // layout. This value only picks the table; later tests use the encoded byte 142.
  if (kind == LINK_FTP) {
    if (!reject_computed(t, w, {"script_count"}, "script", err)) return false;
    // The options byte picks the layout of bytes 143-222.
    if (const toml::node* o = t.get("options"))
      if (o->is_integer()) options = uint8_t(o->as_integer()->get());
    if (const toml::node* s = t.get("own_script"))
      if (s->is_boolean()) options = uint8_t(s->as_boolean()->get() ? options | FTPL_OWN_SCRIPT
                                                                   : options & ~FTPL_OWN_SCRIPT);
  }
  Bytes b(size, 0);
  // Rules and script are taken out because they follow the fixed record and are handled below.
  if (!conf_record_from_toml(*cfg_link_table(kind, send, options), without(t, {"rules", "script"}), b.data(), w, err))
    return false;
  // The test is made on the encoded byte, after the separate keys for dialect, encoding and base85
  // have been combined in it.
  if (kind == LINK_MAIL && send && !cfg_mail_style_readable(b[0])) {
    *err = mail_pair_error(w, b[0]);
    return false;
  }
  if (kind == LINK_MAIL && !send) {
    const toml::array* rules;
    if (!array_value(t, "rules", w, &rules, err)) return false;
    size_t n = rules ? rules->size() : 0;
    // The number is stored in one byte; 256 rules would be stored as 0.
    if (n > 255) {
      *err = key_of(w, "rules") + ": " + std::to_string(n) + " rules, at most 255";
      return false;
    }
    b[0] = uint8_t(n);
    for (size_t i = 0; i < n; ++i) {
      const toml::table* rt = rules->get(i)->as_table();
      std::string rw = at(key_of(w, "rules"), i);
      if (!rt) {
        *err = rw + ": expected a table";
        return false;
      }
      uint8_t r[HDR_RULE_SIZE];
      if (!conf_rule_from_toml(*rt, rw, r, err)) return false;
      b.insert(b.end(), r, r + HDR_RULE_SIZE);
    }
  } else if (kind == LINK_FTP) {
    const toml::array* script;
    if (!array_value(t, "script", w, &script, err)) return false;
    // Without the flag, byte 143 belongs to another layout and nothing follows the record, so the
    // lines would have no place to go.
    if (script && !(b[142] & FTPL_OWN_SCRIPT)) {
      *err = key_of(w, "script") + ": script lines need own_script = true";
      return false;
    }
    if (b[142] & FTPL_OWN_SCRIPT) {
      size_t n = script ? script->size() : 0;
      if (n > 255) {
        *err = key_of(w, "script") + ": " + std::to_string(n) + " lines, at most 255";
        return false;
      }
      b[143] = uint8_t(n);
      for (size_t i = 0; i < n; ++i) {
        const toml::value<std::string>* s = script->get(i)->as_string();
        std::string lw = at(key_of(w, "script"), i);
        if (!s) {
          *err = lw + ": expected a string";
          return false;
        }
        const std::string& line = s->get();
        // One byte of each line is kept for the terminating NUL, hence the comparison with >= and
        // the limit of one less than the line size.
        if (line.find('\0') != std::string::npos || line.size() >= FTP_SCRIPT_LINE_SIZE) {
          *err = lw + ": a script line holds at most " + std::to_string(FTP_SCRIPT_LINE_SIZE - 1) +
                 " bytes and no NUL";
          return false;
        }
        // Lines have a fixed size and are padded with zeros, so line i starts at i times that size
        // behind the record.
        Bytes l(FTP_SCRIPT_LINE_SIZE, 0);
        std::memcpy(l.data(), line.data(), line.size());
        b.insert(b.end(), l.begin(), l.end());
      }
    }
    // Scrambling comes last, once the password stands in plain form in the record. Only the
    // password field is changed. link_to_toml runs the same function with the same key to get it
    // back.
    cfg_node_crypt_with_key(b.data() + FTP_PASSWORD_OFFSET, FTP_PASSWORD_SIZE, node_key);
  }
  *out = std::move(b);
  return true;
}

// Builds a short plain head and behind it the scrambled block of four texts. The texts are told
// apart only by their order, so kTexts must list them as node_to_toml does.
bool secrets_from_toml(const toml::table& t, const std::string& node_key, const std::string& w, Bytes* out,
                       std::string* err) {
  static const char* const kTexts[NODE_SECRET_TEXTS] = {"packet_password", "crypt_key", "session_password",
                                                        "fix_password"};
  if (!reject_computed(t, w, {"length"}, "the four texts", err)) return false;
  Bytes head(NODE_SECRETS_HEAD_SIZE, 0);
  if (!conf_record_from_toml(g_node_secrets_head_table, without(t, {kTexts[0], kTexts[1], kTexts[2], kTexts[3]}),
                             head.data(), w, err))
    return false;
  Bytes block;
  for (const char* k : kTexts) {
    std::string v;
    bool present;
    if (!text_value(t, k, w, 255, &v, &present, err)) return false;
    // An extra separator would move all later texts to the wrong key.
    if (v.find(char(NODE_SECRET_SEPARATOR)) != std::string::npos) {
      *err = key_of(w, k) + ": the byte 0x01 separates the texts and cannot be part of one";
      return false;
    }
    block.insert(block.end(), v.begin(), v.end());
    // A missing text still adds its separator. With session_password = "abc" alone the block is 01
    // 01 61 62 63 01 01, seven bytes long.
    block.push_back(NODE_SECRET_SEPARATOR);
  }
  // The length is kept in one byte, and the separators take four of the 255. All texts together
  // can thus have 251 bytes, although each may be up to 255 when checked alone.
  if (block.size() > 255) {
    *err = w + ": the four texts take " + std::to_string(block.size()) + " bytes with their separators, at most 255";
    return false;
  }
  head[1] = uint8_t(block.size());
  // The head stays plain, because a reader needs the length in it before it can descramble the
  // block.
  cfg_node_crypt_with_key(block.data(), block.size(), node_key);
  *out = head;
  out->insert(out->end(), block.begin(), block.end());
  return true;
}

// A node's block at file offset `where_at`.
bool node_from_toml(const toml::table& t, const std::string& w, uint32_t where_at, Bytes* out, std::string* err) {
  if (!reject_computed(t, w, {"file_offset", "aka_count"}, "the layout and akas", err)) return false;
  Bytes rec(NODE_RECORD_SIZE, 0);
  // These keys are read below or by conf_nodes_build. The two kinds are left out as well, since
  // they may be given as names and are put into byte 4 by hand.
  toml::table fields = without(t, {"name", "akas", "file_box", "stats", "fetch_link", "send_link", "secrets", "pack",
                                   "stub", "deleted_before", "fetch_kind", "send_kind"});
  if (!conf_record_from_toml(g_node_record_table, fields, rec.data(), w, err)) return false;
  uint8_t fetch_kind, send_kind;
  if (!kind_from_toml(t, "fetch_kind", w, &fetch_kind, err) || !kind_from_toml(t, "send_kind", w, &send_kind, err))
    return false;
  // Byte 4 shares the two kinds with other bits of the record, so only the two masks are cleared.
  // Both kinds are at most 7 here, which keeps each inside its three bits.
  rec[4] = uint8_t((rec[4] & ~(NODE_LINK_SEND_MASK | NODE_LINK_FETCH_MASK)) | send_kind |
                   fetch_kind << NODE_LINK_FETCH_SHIFT);

  Bytes akas;
  const toml::array* aa;
  if (!array_value(t, "akas", w, &aa, err)) return false;
  size_t naka = aa ? aa->size() : 0;
  if (naka > 255) {
    *err = key_of(w, "akas") + ": " + std::to_string(naka) + " addresses, at most 255";
    return false;
  }
  for (size_t i = 0; i < naka; ++i) {
    uint8_t a[FTN_ADDR_SIZE] = {};
    if (!addr_from_toml(*aa->get(i), at(key_of(w, "akas"), i), a, err)) return false;
    akas.insert(akas.end(), a, a + FTN_ADDR_SIZE);
  }
  std::string name, box;
  bool has_name, has_box;
  if (!text_value(t, "name", w, NODE_STRING_MAX, &name, &has_name, err) ||
      !text_value(t, "file_box", w, NODE_STRING_MAX, &box, &has_box, err))
    return false;
  // Each record starts with its own file offset. It also marks the record as real: conf_nodes_dump
  // takes a zero there for a stub.
  le_put32(rec.data(), where_at);
  rec[22] = uint8_t(naka);
  FtnAddr first{};
  if (naka) first = addr_read_le(akas.data());
  // The key depends on the name and the first address, or the name alone when there are no
  // addresses. It has to be ready before the secrets and links are built, and a node that gets a
  // new name or first address gets different scrambled bytes.
  std::string key = cfg_node_key(name.c_str(), naka ? &first : nullptr);

  uint32_t offsets[NODE_SLOT_COUNT] = {};
  Bytes b = rec;
  // Room for the slot offsets is reserved now and filled at the end, when the places of all parts
  // are known.
  b.resize(NODE_RECORD_SIZE + NODE_SLOT_OFFSETS_SIZE, 0);
  b.insert(b.end(), akas.begin(), akas.end());
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(0);
  // Presence decides, not content: file_box = "" is stored as one NUL and gets an offset, while a
  // missing key leaves the slot at 0.
  if (has_box) {
    offsets[NODE_SLOT_FILE_BOX] = where_at + uint32_t(b.size());
    b.insert(b.end(), box.begin(), box.end());
    b.push_back(0);
  }
  // The offset is taken before the part is appended, so it points to its first byte. With where_at
  // = 5000 and 400 bytes in the block, the slot gets 5400.
  auto place = [&](uint32_t slot, const Bytes& sub) {
    offsets[slot] = where_at + uint32_t(b.size());
    b.insert(b.end(), sub.begin(), sub.end());
  };
  const toml::table* sub;
  Bytes s;
  if (!table_value(t, "secrets", w, &sub, err)) return false;
  if (sub) {
    if (!secrets_from_toml(*sub, key, key_of(w, "secrets"), &s, err)) return false;
    place(NODE_SLOT_SECRETS, s);
  }
  if (!table_value(t, "stats", w, &sub, err)) return false;
  if (sub) {
    s.assign(NODE_STATS_SIZE, 0);
    if (!conf_record_from_toml(g_node_stats_table, *sub, s.data(), key_of(w, "stats"), err)) return false;
    place(NODE_SLOT_STATS, s);
  }
  struct LinkPart {
    const char* key;
    uint8_t kind;
    bool send;
    uint32_t slot;
  } links[] = {{"fetch_link", fetch_kind, false, NODE_SLOT_FETCH}, {"send_link", send_kind, true, NODE_SLOT_SEND}};
  for (const LinkPart& l : links) {
    if (!table_value(t, l.key, w, &sub, err)) return false;
    // A kind may be set without a link table, which leaves the slot at 0. The reverse, a table for
    // a kind that has no record, is refused by link_from_toml.
    if (!sub) continue;
    if (!link_from_toml(*sub, l.kind, l.send, key, key_of(w, l.key), &s, err)) return false;
    place(l.slot, s);
  }
  if (!table_value(t, "pack", w, &sub, err)) return false;
  if (sub) {
    s.assign(NODE_PACK_SIZE, 0);
    if (!conf_record_from_toml(g_node_pack_table, *sub, s.data(), key_of(w, "pack"), err)) return false;
    place(NODE_SLOT_PACK, s);
  }
  // Unused slots are written as 0, which node_to_toml reads as "part not present".
  for (uint32_t k = 0; k < NODE_SLOT_COUNT; ++k) le_put32(b.data() + NODE_SLOT_OFFSETS_AT + 4 * k, offsets[k]);
  *out = std::move(b);
  return true;
}

// The first four bytes stay 0 and set a stub apart from a record. The two values give three cases:
// a new place means moved, only a continuation means deleted, and two zeros mean the end of the
// list.
Bytes stub_bytes(uint32_t new_place, uint32_t continuation) {
  Bytes b(NODE_RECORD_SIZE, 0);
  le_put32(b.data() + 4, new_place);
  le_put32(b.data() + 8, continuation);
  return b;
}

// ---------------------------------------------------------------- dumping

struct Reader {
  // The reader refers to the caller's bytes and error string without owning them, so both must
  // outlive it, as must the pointers that at() hands out.
  const Bytes& b;
  std::string path;
  std::string* err;

  bool at(uint64_t off, uint64_t n, const uint8_t** p, const std::string& what) {
    // Comparing with the remaining size avoids adding off and n, a sum that could wrap. A length
    // of 0 at the very end of the file is accepted.
    if (off > b.size() || b.size() - off < n) {
      *err = path + ": cut short in " + what;
      return false;
    }
    *p = b.data() + off;
    return true;
  }
  // As the loader: up to NUL or line feed, at most NODE_STRING_MAX bytes.
  bool string(uint64_t off, std::string* out, uint32_t* len, const std::string& what) {
    out->clear();
    // *len counts the terminator: "box" gives 4, so the caller can add it to reach the next item.
    // A text of exactly NODE_STRING_MAX bytes passes if its terminator follows at once, because
    // that test comes before the length test.
    for (uint64_t p = off; p < b.size(); ++p) {
      uint8_t c = b[p];
      if (c == 0 || c == '\n') {
        *len = uint32_t(p - off + 1);
        return true;
      }
      if (out->size() == NODE_STRING_MAX) break;
      *out += char(c);
    }
    *err = path + ": " + what + " has no end";
    return false;
  }
};

// Reads the link at off, the counterpart of link_from_toml. *size receives the length with rules
// or script lines included, which node_to_toml needs to find the end of the block.
bool link_to_toml(Reader& rd, uint32_t off, uint8_t kind, bool send, const std::string& node_key,
                  const std::string& what, toml::table* out, uint32_t* size) {
  uint32_t base = cfg_link_size(kind, send);
  const uint8_t* p;
  if (!rd.at(off, base, &p, what)) return false;
  // A copy is made because the password is descrambled in place and the file's bytes must stay as
  // they are.
  Bytes b(p, p + base);
  if (kind == LINK_FTP) cfg_node_crypt_with_key(b.data() + FTP_PASSWORD_OFFSET, FTP_PASSWORD_SIZE, node_key);
  // The extra length depends on counts inside the record, so the fixed part has to be checked and
  // read first.
  uint32_t extra = cfg_link_extra_size(kind, send, b.data());
  const uint8_t* x = nullptr;
  if (extra && !rd.at(uint64_t(off) + base, extra, &x, what)) return false;
  // The counts are blanked in a second copy, so that they do not turn up as keys that
  // link_from_toml would refuse. The loops below still use the real ones in b.
  Bytes shown = b;
  if (kind == LINK_MAIL && !send) shown[0] = 0;
  // Byte 143 is a line count only in the script layout; in the other it is ordinary data and has
  // to be shown.
  if (kind == LINK_FTP && (b[142] & FTPL_OWN_SCRIPT)) shown[143] = 0;
  *out = conf_record_to_toml(*cfg_link_table(kind, send, kind == LINK_FTP ? b[142] : 0), shown.data());
  if (kind == LINK_MAIL && !send && b[0]) {
    toml::array rules;
    for (unsigned i = 0; i < b[0]; ++i) {
      rules.push_back(conf_rule_to_toml(x + i * HDR_RULE_SIZE));
    }
    out->insert("rules", std::move(rules));
  } else if (kind == LINK_FTP && (b[142] & FTPL_OWN_SCRIPT)) {
    toml::array script;
    for (unsigned i = 0; i < b[143]; ++i) {
      const char* l = reinterpret_cast<const char*>(x + i * FTP_SCRIPT_LINE_SIZE);
      // The bound keeps the length inside the line even if no NUL is found in it.
      script.push_back(std::string(l, strnlen(l, FTP_SCRIPT_LINE_SIZE - 1)));
    }
    if (!script.empty()) out->insert("script", std::move(script));
  }
  *size = base + extra;
  return true;
}

// The node whose record lies at `pos`; its block end in *end.
bool node_to_toml(Reader& rd, uint32_t pos, const std::string& w, toml::table* out, uint32_t* end) {
  const uint8_t* p;
  if (!rd.at(pos, NODE_RECORD_SIZE + NODE_SLOT_OFFSETS_SIZE, &p, w)) return false;
  Bytes rec(p, p + NODE_RECORD_SIZE);
  uint32_t offsets[NODE_SLOT_COUNT], sizes[NODE_SLOT_COUNT] = {};
  for (uint32_t s = 0; s < NODE_SLOT_COUNT; ++s) offsets[s] = le_get32(p + NODE_SLOT_OFFSETS_AT + 4 * s);
  uint8_t naka = rec[22];
  uint8_t send_kind = rec[4] & NODE_LINK_SEND_MASK;
  uint8_t fetch_kind = uint8_t((rec[4] & NODE_LINK_FETCH_MASK) >> NODE_LINK_FETCH_SHIFT);
  Bytes shown = rec;
  // The offset, the two kinds and the address count are blanked before decoding. The first and
  // last are computed when building, and the kinds are written separately by name.
  le_put32(shown.data(), 0);
  shown[4] &= uint8_t(~(NODE_LINK_SEND_MASK | NODE_LINK_FETCH_MASK));
  shown[22] = 0;
  toml::table t = conf_record_to_toml(g_node_record_table, shown.data());
  kind_to_toml(&t, "fetch_kind", fetch_kind);
  kind_to_toml(&t, "send_kind", send_kind);

  // Cur moves past the addresses, the name and the file box. It ends at the last byte position
  // reached by the sequential part, from which the block end is worked out; 64 bits keep the sums
  // from wrapping.
  uint64_t cur = uint64_t(pos) + NODE_RECORD_SIZE + NODE_SLOT_OFFSETS_SIZE;
  const uint8_t* ap;
  if (!rd.at(cur, uint64_t(naka) * FTN_ADDR_SIZE, &ap, w + " addresses")) return false;
  toml::array akas;
  for (unsigned k = 0; k < naka; ++k) {
    toml::table one = conf_record_to_toml(kAddrTable, ap + k * FTN_ADDR_SIZE);
    // When decoding gives no address key, an explicit zero address takes its place. Dropping the
    // entry would change the count and could make another address the first, and with it the key.
    if (const toml::node* a = one.get("address"))
      akas.push_back(*a);
    else
      akas.push_back("0:0/0.0");
  }
  cur += uint64_t(naka) * FTN_ADDR_SIZE;
  std::string name, box;
  uint32_t len = 0;
  if (!rd.string(cur, &name, &len, w + " name")) return false;
  cur += len;
  // The slot only tells whether there is a file box. Its text is read right behind the name, not
  // at the offset in the slot.
  if (offsets[NODE_SLOT_FILE_BOX]) {
    if (!rd.string(cur, &box, &len, w + " file box")) return false;
    cur += len;
  }
  if (!name.empty()) t.insert("name", name);
  if (!akas.empty()) t.insert("akas", std::move(akas));
  if (offsets[NODE_SLOT_FILE_BOX]) t.insert("file_box", box);
  FtnAddr first{};
  if (naka) first = addr_read_le(ap);
  // Name and first address must be exactly those used for building, or the secrets and the FTP
  // password come out garbled.
  std::string key = cfg_node_key(name.c_str(), naka ? &first : nullptr);

  if (uint32_t off = offsets[NODE_SLOT_SECRETS]) {
    const uint8_t* hp;
    // Read in two steps, because the length of the block is in the head and must be checked
    // against the file size before it is used.
    if (!rd.at(off, NODE_SECRETS_HEAD_SIZE, &hp, w + " secrets")) return false;
    const uint8_t* bp;
    if (!rd.at(uint64_t(off) + NODE_SECRETS_HEAD_SIZE, hp[1], &bp, w + " secrets")) return false;
    Bytes block(bp, bp + hp[1]);
    cfg_node_crypt_with_key(block.data(), block.size(), key);
    uint8_t head[NODE_SECRETS_HEAD_SIZE] = {hp[0], 0};
    toml::table st = conf_record_to_toml(g_node_secrets_head_table, head);
    static const char* const kTexts[NODE_SECRET_TEXTS] = {"packet_password", "crypt_key", "session_password",
                                                          "fix_password"};
    size_t q = 0;
    // For 01 01 61 62 63 01 01 the start q goes 0, 1, 2, 6, 7: two empty texts, then "abc" for
    // session_password, then an empty one. If the block ends early, q stays at its end and the
    // remaining texts are empty.
    for (const char* k : kTexts) {
      size_t e = q;
      while (e < block.size() && block[e] != NODE_SECRET_SEPARATOR) ++e;
      std::string v(reinterpret_cast<const char*>(block.data() + q), e - q);
      v.resize(strnlen(v.c_str(), v.size()));  // the loader's strings end at a NUL
      if (!v.empty()) st.insert(k, v);
      q = e < block.size() ? e + 1 : e;
    }
    t.insert("secrets", std::move(st));
    sizes[NODE_SLOT_SECRETS] = NODE_SECRETS_HEAD_SIZE + hp[1];
  }
  if (uint32_t off = offsets[NODE_SLOT_STATS]) {
    const uint8_t* sp;
    if (!rd.at(off, NODE_STATS_SIZE, &sp, w + " stats")) return false;
    t.insert("stats", conf_record_to_toml(g_node_stats_table, sp));
    sizes[NODE_SLOT_STATS] = NODE_STATS_SIZE;
  }
  struct LinkPart {
    const char* key;
    uint8_t kind;
    bool send;
    uint32_t slot;
  } links[] = {{"fetch_link", fetch_kind, false, NODE_SLOT_FETCH}, {"send_link", send_kind, true, NODE_SLOT_SEND}};
  for (const LinkPart& l : links) {
    uint32_t off = offsets[l.slot];
    // The loader reads no link for a kind without records.
    if (!off || !cfg_link_size(l.kind, l.send)) continue;
    toml::table lt;
    if (!link_to_toml(rd, off, l.kind, l.send, key, w + " " + l.key, &lt, &sizes[l.slot])) return false;
    t.insert(l.key, std::move(lt));
  }
  if (uint32_t off = offsets[NODE_SLOT_PACK]) {
    const uint8_t* pp;
    if (!rd.at(off, NODE_PACK_SIZE, &pp, w + " pack settings")) return false;
    t.insert("pack", conf_record_to_toml(g_node_pack_table, pp));
  }
  sizes[NODE_SLOT_PACK] = NODE_PACK_SIZE;
  *end = cfg_node_block_end(uint32_t(cur), offsets, sizes);
  *out = std::move(t);
  return true;
}

}  // namespace

// Returns 1 when there is neither a general nor a node table, 0 when the file was written and -1
// with *err set. With a general table alone the result is a header with a count of 0.
int conf_nodes_build(const toml::table& root, const std::string& dir, std::string* err) {
  const toml::node* gn = root.get("general");
  const toml::node* nn = root.get("node");
  if (!gn && !nn) return 1;
  uint32_t stamp = 0;
  // The stamp is copied from the general table, because conf_nodes_dump accepts the file only if
  // both stamps agree.
  if (gn && gn->is_table())
    if (const toml::node* s = gn->as_table()->get("stamp"))
      if (s->is_integer() && s->as_integer()->get() >= 0 && s->as_integer()->get() <= 0xFFFFFFFFll)
        stamp = uint32_t(s->as_integer()->get());
  const toml::array* nodes = nullptr;
  if (nn) {
    nodes = nn->as_array();
    if (!nodes) {
      *err = "node: expected an array of tables ([[node]])";
      return -1;
    }
  }
  size_t count = nodes ? nodes->size() : 0;
  if (count > 0xFFFF) {
    *err = "node: " + std::to_string(count) + " entries, at most 65535";
    return -1;
  }
  Bytes out(NODES_HEADER_SIZE, 0);
  NodesHeader h{NODES_VERSION, 0, uint16_t(count), stamp};
  // The header can be encoded first because its count is the number of entries, known before any
  // block is laid out.
  rec_encode(g_nodes_header_table, &h, out.data());

  // Keeps which entry was put off and where its stub lies, so the second loop can store the
  // block's offset there.
  struct Moved {
    size_t index;
    uint32_t stub_at;
  };
  std::vector<Moved> moved;
  bool ended = false;
  for (size_t i = 0; i < count; ++i) {
    std::string w = at("node", i);
    const toml::table* t = nodes->get(i)->as_table();
    if (!t) {
      *err = w + ": expected a table";
      return -1;
    }
    std::string stub;
    bool has_stub;
    if (!text_value(*t, "stub", w, 16, &stub, &has_stub, err)) return -1;
    if (has_stub && stub != "moved" && stub != "end") {
      *err = key_of(w, "stub") + ": expected \"moved\" or \"end\"";
      return -1;
    }
    bool is_end = has_stub && stub == "end";
    if (ended && !is_end) {
      *err = w + ": follows an entry with stub = \"end\"; only further \"end\" entries may follow";
      return -1;
    }
    int64_t deleted = 0;
    if (const toml::node* d = t->get("deleted_before")) {
      if (!d->is_integer() || d->as_integer()->get() < 0 || d->as_integer()->get() > 1000) {
        *err = key_of(w, "deleted_before") + ": expected a number 0-1000";
        return -1;
      }
      deleted = d->as_integer()->get();
    }
    if (is_end) {
      // The key stub accounts for one and deleted_before, if present, for another; a larger table
      // holds something that would not be written.
      if (t->size() != 1 + (t->get("deleted_before") ? 1 : 0)) {
        *err = w + ": an entry with stub = \"end\" takes no other keys than deleted_before";
        return -1;
      }
      if (ended && deleted) {
        *err = key_of(w, "deleted_before") + ": nothing is written after the end of the list";
        return -1;
      }
    }
    for (int64_t k = 0; k < deleted; ++k) {
      // Each deleted stub continues right behind itself. Two of them at offset 100 point to 100 +
      // NODE_RECORD_SIZE and 100 + 2 * NODE_RECORD_SIZE, the second being where the entry itself
      // starts.
      Bytes s = stub_bytes(0, uint32_t(out.size() + NODE_RECORD_SIZE));
      out.insert(out.end(), s.begin(), s.end());
    }
    if (is_end) {
      // One end stub is enough for the file; further end entries show up only in the header's
      // count.
      if (!ended) {
        Bytes s = stub_bytes(0, 0);
        out.insert(out.end(), s.begin(), s.end());
      }
      ended = true;
      continue;
    }
    if (has_stub) {  // moved: the block follows all sequential entries
      // The place of the block is not known yet, so the stub is written with 0 and patched later.
      // Until then it has the form of a deleted record.
      moved.push_back({i, uint32_t(out.size())});
      Bytes s = stub_bytes(0, uint32_t(out.size() + NODE_RECORD_SIZE));
      out.insert(out.end(), s.begin(), s.end());
      continue;
    }
    Bytes b;
    // The current size is passed as the block's file offset, so the block must be appended
    // directly afterwards for its stored offsets to be right.
    if (!node_from_toml(*t, w, uint32_t(out.size()), &b, err)) return -1;
    out.insert(out.end(), b.begin(), b.end());
    if (out.size() > 0xFFFFFFF0u) {
      *err = "node: the file would pass 4 GiB";
      return -1;
    }
  }
  // These blocks must wait until the sequential ones are done: conf_nodes_dump expects the next
  // entry right after a sequential block or stub. They are appended in entry order.
  for (const Moved& m : moved) {
    Bytes b;
    uint32_t here = uint32_t(out.size());
    if (!node_from_toml(*nodes->get(m.index)->as_table(), at("node", m.index), here, &b, err)) return -1;
    out.insert(out.end(), b.begin(), b.end());
    le_put32(out.data() + m.stub_at + 4, here);
  }
  return conf_write_file(dir + "/nodes.kov", out, err) ? 0 : -1;
}

// Returns 1 when there is no file, 0 on success and -1 with *err set. The general table must be in
// *root before the call, because the stamp is compared with the one there; without it the file's
// stamp has to be 0.
int conf_nodes_dump(const std::string& dir, toml::table* root, std::string* err) {
  std::string path = dir + "/nodes.kov";
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return 1;
  Bytes b;
  if (!conf_read_file(path, &b, err)) return -1;
  Reader rd{b, path, err};
  const uint8_t* p;
  if (!rd.at(0, NODES_HEADER_SIZE, &p, "the header")) return -1;
  NodesHeader h{};
  rec_decode(g_nodes_header_table, p, &h);
  if (h.version != NODES_VERSION || h.beta != 0) {
    *err = path + ": version " + std::to_string(h.version >> 8) + "." + std::to_string(h.version & 0xFF) +
           " beta " + std::to_string(h.beta) + "; kovconf describes version 2.24 files";
    return -1;
  }
  // The description holds one stamp, general.kov's.
  uint32_t stamp = 0;
  if (const toml::node* g = root->get("general"))
    if (g->is_table())
      if (const toml::node* s = g->as_table()->get("stamp"))
        if (s->is_integer()) stamp = uint32_t(s->as_integer()->get());
  if (h.stamp != stamp) {
    *err = path + ": its change stamp " + std::to_string(h.stamp) + " differs from general.kov's " +
           std::to_string(stamp) + " (the mailer refuses this pair)";
    return -1;
  }
  toml::array nodes;
  // Limits the stubs followed over the whole file, not per entry. Stubs laid end to end cannot
  // outnumber the file size divided by the record size, so running out means that the chain
  // returns to itself.
  uint64_t hops_left = b.size() / NODE_RECORD_SIZE + 1;
  uint32_t pos = NODES_HEADER_SIZE;
  bool ended = false;
  for (uint32_t i = 0; i < h.count; ++i) {
    std::string w = at("node", i);
    // Entries counted in the header after the end stub have no bytes of their own; each becomes a
    // plain stub = "end" so that the count is kept.
    if (ended) {
      toml::table e;
      e.insert("stub", "end");
      nodes.push_back(std::move(e));
      continue;
    }
    uint32_t resume = 0;
    int64_t deleted = 0;
    bool was_moved = false;
    // Follows stubs until a record with a nonzero first word or the end stub is found. One entry
    // may pass several of them, such as two deleted records and then a moved one.
    for (;;) {
      const uint8_t* r;
      if (!rd.at(pos, NODE_RECORD_SIZE, &r, w)) return -1;
      if (le_get32(r) != 0) break;
      if (hops_left-- == 0) {
        *err = path + ": " + w + ": a chain of stubs that loops";
        return -1;
      }
      uint32_t np = le_get32(r + 4), cont = le_get32(r + 8);
      if (np) {
        // The continuation is remembered, not followed: the record is read at its new place first,
        // and the sequence goes on from here afterwards.
        resume = cont;
        was_moved = true;
        pos = np;
      } else if (cont) {
        // A deleted record just leads on to the next place. Any earlier resume point is dropped,
        // as the sequence now runs from cont.
        resume = 0;
        ++deleted;
        pos = cont;
      } else {
        ended = true;
        break;
      }
    }
    toml::table t;
    uint32_t end = 0;
    if (!ended && !node_to_toml(rd, pos, w, &t, &end)) return -1;
    if (ended) t.insert("stub", "end");
    // The entry is described as moved only if its stub also said where the sequence goes on.
    if (!ended && was_moved && resume) t.insert("stub", "moved");
    if (deleted) t.insert("deleted_before", deleted);
    nodes.push_back(std::move(t));
    // After a moved record the walk returns to the sequence behind the stub; otherwise the next
    // entry starts where this block ends.
    if (!ended) pos = resume ? resume : end;
  }
  if (!nodes.empty()) root->insert_or_assign("node", std::move(nodes));
  return 0;
}
