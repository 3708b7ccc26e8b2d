// ftpserv.kov and ftpuser.kov, the FTP server's files.
//
// [ftpserv] holds the server header's fields, `masks` (the address masks)
// and [[ftpserv.class]] tables, each with the class's fields and
// [[ftpserv.class.mount]] tables {real, path}. The counts in the header
// and the classes (class_count, mask_count, mount_count, and user_count
// from the [[ftpuser]] tables) are computed and never given.
//
// [[ftpuser]] holds a user's fields and [[ftpuser.right]] tables. The
// password is given as text (`password`), stored as the kind asks: kind 0
// its MD5 digest, kind 1 scrambled with the user's name; a dump shows a
// kind-1 password as text again, a kind-0 one as `password_md5` (its
// digest in hex), and anything else in the field as `password_raw`.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/cfg_ftpd.h"
#include "core/le.h"
#include "tools/kovconf/conf.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Names an array element for errors, counting from 1: at("ftpuser", 0) gives "ftpuser[1]".
std::string at(const std::string& where, size_t i) {
  return where + "[" + std::to_string(i + 1) + "]";
}

bool has(const toml::table& t, const char* key) {
  return t.get(key) != nullptr;
}

// The computed keys must not be given.
bool refuse_computed(const toml::table& t, const std::string& where, std::initializer_list<const char*> keys,
                     std::string* err) {
  for (const char* k : keys)
    if (has(t, k)) {
      *err = where + "." + k + ": computed by kovconf, not given";
      return false;
    }
  return true;
}

// An array of tables under key (absent: empty).
bool table_array(const toml::table& t, const char* key, const std::string& where,
                 std::vector<const toml::table*>* out, std::string* err) {
  // The pointers collected here belong to the parsed description, so they hold just as long as `t`
  // does. An absent key is no error and leaves the list empty; callers that need an element must
  // check the size themselves.
  out->clear();
  const toml::node* n = t.get(key);
  if (n == nullptr) return true;
  const toml::array* a = n->as_array();
  if (a == nullptr) {
    *err = where + "." + key + ": expected an array of tables";
    return false;
  }
  for (size_t i = 0; i < a->size(); ++i) {
    const toml::table* e = a->get(i)->as_table();
    if (e == nullptr) {
      *err = at(where + "." + key, i) + ": expected a table";
      return false;
    }
    out->push_back(e);
  }
  return true;
}

// A string of the file: at most FTPD_STRING_MAX bytes, no NUL.
bool file_string(const toml::node* n, const std::string& where, std::string* out, std::string* err) {
  // A missing key arrives as a null node and gets the same error as a wrong type, so a string read
  // this way is required. An empty string passes.
  if (n == nullptr || !n->is_string()) {
    *err = where + ": expected a string";
    return false;
  }
  *out = n->as_string()->get();
  if (out->find('\0') != std::string::npos || out->size() > FTPD_STRING_MAX) {
    *err = where + ": at most " + std::to_string(FTPD_STRING_MAX) + " bytes and no NUL";
    return false;
  }
  return true;
}

// Needs exactly two digits for each byte, in either case: "0f" gives 15 for n = 1, while "f" fails
// on its length. A bad digit stops the loop with the earlier bytes already written, so the caller
// must drop the buffer on false.
bool hex_bytes(const std::string& s, uint8_t* out, size_t n) {
  if (s.size() != 2 * n) return false;
  auto digit = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  for (size_t i = 0; i < n; ++i) {
    int hi = digit(s[2 * i]), lo = digit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = uint8_t(hi << 4 | lo);
  }
  return true;
}

std::string hex_of(const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

// Gives 0 when the key is absent and also when it is no array; that second case is an error in
// conf_ftpuser_build, not here.
size_t ftpuser_count(const toml::table& root) {
  const toml::node* n = root.get("ftpuser");
  const toml::array* a = n != nullptr ? n->as_array() : nullptr;
  return a != nullptr ? a->size() : 0;
}

// Appends one fixed-size user record to *out. The rights themselves are not written here, only
// their number; conf_ftpuser_build converts them into a second buffer. The order matters: the
// field table fills the name and the flags first, since the kind decides how a password is stored
// and the scrambling needs the name.
bool user_from_toml(const toml::table& t, const std::string& w, Bytes* out, std::string* err) {
  uint8_t rec[FTPD_USER_SIZE] = {};
  if (!refuse_computed(t, w, {"rights_count"}, err)) return false;
  if (!conf_record_from_toml(g_ftpd_user_table, t, rec, w, err,
                             {"password", "password_md5", "right", "rights_count"}))
    return false;
  // password_raw is not among the keys skipped above, so the field table has already read it into
  // the record. It is counted here because the other two forms would overwrite the same bytes.
  int given = int(has(t, "password")) + int(has(t, "password_md5")) + int(has(t, "password_raw"));
  if (given > 1) {
    *err = w + ": give one of password, password_md5 and password_raw";
    return false;
  }
  uint8_t kind = rec[FTPU_FLAGS_AT] & FTPU_KIND_MASK;
  // One byte longer than the 40-byte name field, so the name ends in a NUL even when it fills the
  // field.
  char name[41] = {};
  std::memcpy(name, rec, 40);
  if (const toml::node* p = t.get("password")) {
    if (!p->is_string()) {
      *err = w + ".password: expected a string";
      return false;
    }
    const std::string& text = p->as_string()->get();
    // The password goes on as a C string, which would end at an embedded NUL and quietly store a
    // shorter password.
    if (text.find('\0') != std::string::npos) {
      *err = w + ".password: text holds a NUL character";
      return false;
    }
    if (kind == FTPU_KIND_MD5) {
      cfg_ftpd_password_md5(text.c_str(), rec + 40);
    } else if (kind == FTPU_KIND_SCRAMBLED) {
      if (!cfg_ftpd_password_scramble(name, text.c_str(), rec + 40)) {
        *err = w + ".password: a kind-1 password has 1 to 39 bytes";
        return false;
      }
    } else {
      *err = w + ".password: kinds 2 and 3 have no stored password";
      return false;
    }
  }
  if (const toml::node* p = t.get("password_md5")) {
    // The digest takes the first 16 bytes and the rest of the field must be zero, since
    // user_to_toml shows password_md5 only for a field with a zero tail.
    std::memset(rec + 40, 0, FTPD_PASSWORD_SIZE);
    if (kind != FTPU_KIND_MD5 || !p->is_string() || !hex_bytes(p->as_string()->get(), rec + 40, 16)) {
      *err = w + ".password_md5: 32 hex digits, for kind 0 only";
      return false;
    }
  }
  std::vector<const toml::table*> rights;
  if (!table_array(t, "right", w, &rights, err)) return false;
  if (rights.size() > 0xffff) {
    *err = w + ".right: too many";
    return false;
  }
  // The rights count is a 16-bit little-endian number at offset 339, hence the limit of 65535
  // above. It must match the number of right records conf_ftpuser_build adds for this user.
  le_put16(rec + 339, uint16_t(rights.size()));
  out->insert(out->end(), rec, rec + sizeof rec);
  return true;
}

toml::table user_to_toml(const uint8_t* rec) {
  toml::table t = conf_record_to_toml(g_ftpd_user_table, rec);
  // Both keys go first: the count because a build refuses it, the raw password because the code
  // below chooses one readable form and a build accepts just one of the three.
  t.erase("rights_count");
  t.erase("password_raw");
  const uint8_t* pw = rec + 40;
  static const uint8_t kZero[FTPD_PASSWORD_SIZE] = {};
  if (std::memcmp(pw, kZero, FTPD_PASSWORD_SIZE) == 0) return t;
  uint8_t kind = rec[FTPU_FLAGS_AT] & FTPU_KIND_MASK;
  char name[41] = {};
  std::memcpy(name, rec, 40);
  std::string text;
  // A digest is shown only when the bytes behind its 16 are zero. Otherwise the short form would
  // lose them, and the whole field goes to password_raw.
  if (kind == FTPU_KIND_MD5 && std::memcmp(pw + 16, kZero, FTPD_PASSWORD_SIZE - 16) == 0) {
    t.insert("password_md5", hex_of(pw, 16));
  } else if (kind == FTPU_KIND_SCRAMBLED && cfg_ftpd_password_unscramble(name, pw, &text) &&
             conf_utf8_valid(text)) {
    t.insert("password", text);
  } else {
    // Trailing zeros are cut since a build pads them again: a field with 3 used bytes is shown as
    // 6 hex digits. An all-zero field has returned above, so n stays at least 1.
    size_t n = FTPD_PASSWORD_SIZE;
    while (n > 0 && pw[n - 1] == 0) --n;
    t.insert("password_raw", hex_of(pw, n));
  }
  return t;
}

}  // namespace

int conf_ftpserv_build(const toml::table& root, const std::string& dir, std::string* err) {
  const toml::node* n = root.get("ftpserv");
  if (n == nullptr) {
    // Users without a server table are refused, because conf_ftpuser_dump takes their number from
    // the header of ftpserv.kov and could not read ftpuser.kov back.
    if (root.get("ftpuser") != nullptr) {
      *err = "ftpuser: needs [ftpserv] (its header counts the users)";
      return -1;
    }
    return 1;
  }
  const toml::table* t = n->as_table();
  if (t == nullptr) {
    *err = "ftpserv: expected a table";
    return -1;
  }
  if (!refuse_computed(*t, "ftpserv", {"class_count", "user_count", "mask_count"}, err)) return -1;
  FtpServFile f;
  std::memset(f.raw, 0, sizeof f.raw);
  if (!conf_record_from_toml(g_ftpd_config_table, *t, f.raw, "ftpserv", err,
                             {"masks", "class", "class_count", "user_count", "mask_count"}))
    return -1;
  size_t users = ftpuser_count(root);
  if (users > 0xffff) {
    *err = "ftpuser: too many users";
    return -1;
  }
  // The user count comes from another part of the description, so it is put into the header here,
  // at offset 8. Masks and classes are handed to cfg_ftpd_serv_encode as lists.
  le_put16(f.raw + 8, uint16_t(users));
  if (const toml::node* m = t->get("masks")) {
    const toml::array* a = m->as_array();
    if (a == nullptr) {
      *err = "ftpserv.masks: expected an array of strings";
      return -1;
    }
    for (size_t i = 0; i < a->size(); ++i) {
      std::string s;
      if (!file_string(a->get(i), at("ftpserv.masks", i), &s, err)) return -1;
      f.masks.push_back(s);
    }
  }
  std::vector<const toml::table*> classes;
  if (!table_array(*t, "class", "ftpserv", &classes, err)) return -1;
  for (size_t i = 0; i < classes.size(); ++i) {
    std::string w = at("ftpserv.class", i);
    FtpClassEntry c{};
    if (!refuse_computed(*classes[i], w, {"mount_count"}, err)) return -1;
    if (!conf_record_from_toml(g_ftpd_class_table, *classes[i], c.raw, w, err, {"mount", "mount_count"}))
      return -1;
    std::vector<const toml::table*> mounts;
    if (!table_array(*classes[i], "mount", w, &mounts, err)) return -1;
    for (size_t k = 0; k < mounts.size(); ++k) {
      std::string mw = at(w + ".mount", k);
      // A mount has no field table, so its unknown keys must be caught by hand; without this loop
      // a misspelt key would be ignored or reported as a missing string.
      for (auto&& [key, v] : *mounts[k]) {
        (void)v;
        if (key.str() != "real" && key.str() != "path") {
          *err = mw + "." + std::string(key.str()) + ": unknown key";
          return -1;
        }
      }
      FtpMountPair p;
      if (!file_string(mounts[k]->get("real"), mw + ".real", &p.real, err) ||
          !file_string(mounts[k]->get("path"), mw + ".path", &p.virt, err))
        return -1;
      c.mounts.push_back(p);
    }
    f.classes.push_back(std::move(c));
  }
  if (f.classes.size() > 0xffff || f.masks.size() > 0xffff) {
    *err = "ftpserv: too many classes or masks";
    return -1;
  }
  return conf_write_file(dir + "/ftpserv.kov", cfg_ftpd_serv_encode(f), err) ? 0 : -1;
}

int conf_ftpserv_dump(const std::string& dir, toml::table* root, std::string* err) {
  std::string path = dir + "/ftpserv.kov";
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return 1;
  Bytes b;
  if (!conf_read_file(path, &b, err)) return -1;
  FtpServFile f;
  std::string why;
  if (!cfg_ftpd_serv_decode(b.data(), b.size(), &f, &why)) {
    *err = path + ": " + why;
    return -1;
  }
  toml::table t = conf_record_to_toml(g_ftpd_config_table, f.raw);
  // These counts are refused by conf_ftpserv_build, so a dump that kept them could not be built
  // again.
  for (const char* k : {"class_count", "user_count", "mask_count"}) t.erase(k);
  if (!f.masks.empty()) {
    toml::array masks;
    for (const std::string& m : f.masks) masks.push_back(m);
    t.insert("masks", std::move(masks));
  }
  if (!f.classes.empty()) {
    toml::array classes;
    for (const FtpClassEntry& c : f.classes) {
      toml::table ct = conf_record_to_toml(g_ftpd_class_table, c.raw);
      ct.erase("mount_count");
      if (!c.mounts.empty()) {
        toml::array mounts;
        for (const FtpMountPair& m : c.mounts)
          mounts.push_back(toml::table{{"real", m.real}, {"path", m.virt}});
        ct.insert("mount", std::move(mounts));
      }
      classes.push_back(std::move(ct));
    }
    t.insert("class", std::move(classes));
  }
  root->insert_or_assign("ftpserv", std::move(t));
  return 0;
}

int conf_ftpuser_build(const toml::table& root, const std::string& dir, std::string* err) {
  const toml::node* n = root.get("ftpuser");
  if (n == nullptr) return 1;
  const toml::array* users = n->as_array();
  if (users == nullptr) {
    *err = "ftpuser: expected an array of tables ([[ftpuser]])";
    return -1;
  }
  // The file holds all user records first and then all rights, in user order: two users with 2 and
  // 1 rights give U1 U2 R1 R1 R2. Two buffers are filled in one pass and joined at the end.
  Bytes records, rights;
  for (size_t i = 0; i < users->size(); ++i) {
    std::string w = at("ftpuser", i);
    const toml::table* u = users->get(i)->as_table();
    if (u == nullptr) {
      *err = w + ": expected a table";
      return -1;
    }
    if (!user_from_toml(*u, w, &records, err)) return -1;
    std::vector<const toml::table*> rs;
    if (!table_array(*u, "right", w, &rs, err)) return -1;
    for (size_t k = 0; k < rs.size(); ++k) {
      uint8_t r[FTPD_RIGHT_SIZE] = {};
      if (!conf_record_from_toml(g_ftpd_right_table, *rs[k], r, at(w + ".right", k), err)) return -1;
      rights.insert(rights.end(), r, r + sizeof r);
    }
  }
  records.insert(records.end(), rights.begin(), rights.end());
  return conf_write_file(dir + "/ftpuser.kov", records, err) ? 0 : -1;
}

int conf_ftpuser_dump(const std::string& dir, toml::table* root, std::string* err) {
  std::string path = dir + "/ftpuser.kov";
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return 1;
  Bytes serv, b;
  // The user count is in the server's header.
  if (!conf_read_file(dir + "/ftpserv.kov", &serv, err)) return -1;
  // The user file does not carry its own record count, so the server's header is needed to tell
  // where the users end and the rights begin. Its full length is checked before offset 8 is read.
  if (serv.size() < FTPD_CONFIG_SIZE) {
    *err = dir + "/ftpserv.kov: the header is cut short";
    return -1;
  }
  if (!conf_read_file(path, &b, err)) return -1;
  std::vector<FtpUserEntry> users;
  std::string why;
  if (!cfg_ftpd_users_decode(b.data(), b.size(), le_get16(&serv[8]), &users, &why)) {
    *err = path + ": " + why;
    return -1;
  }
  toml::array out;
  for (const FtpUserEntry& u : users) {
    toml::table t = user_to_toml(u.raw);
    if (!u.rights.empty()) {
      toml::array rs;
      // The rights are read from the file's bytes, counted from this user's rights_offset, and so
      // `b` must stay unchanged until the loop is done.
      for (size_t k = 0; k < u.rights.size(); ++k)
        rs.push_back(
            conf_record_to_toml(g_ftpd_right_table, b.data() + u.rights_offset + k * FTPD_RIGHT_SIZE));
      t.insert("right", std::move(rs));
    }
    out.push_back(std::move(t));
  }
  root->insert_or_assign("ftpuser", std::move(out));
  return 0;
}
