// The generic part of kovconf: the text form of one record through its field
// table, whole-file reads and safe writes, and the build and dump drivers
// that run the file modules.
#include "tools/kovconf/conf.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "core/addr.h"

namespace {

// Turns a TOML description into binary configuration files and back. A build checks and parses the
// text, refuses top-level keys that no module in g_conf_files owns, lets the modules build into a
// staging directory and then renames the results into place; a dump runs the modules the other way
// and prints one merged tree. The two record converters walk a field table, so one table drives
// both directions. Failures travel up as a false or nonzero result with the message in err, and
// system errors are worded from errno before any cleanup call can change it.
std::string key_path(const std::string& where, const std::string& key) {
  return where.empty() ? key : where + "." + key;
}

// Relies on the enum order: the integer kinds have to be declared up to RK_I32 and every other
// kind after it.
bool is_int_kind(RecKind k) { return k <= RK_I32; }
bool is_signed_kind(RecKind k) { return k == RK_I8 || k == RK_I16 || k == RK_I32; }

// Bits of the integer field at index i that bit views name.
uint64_t named_bits(const RecTable& t, size_t i) {
  // Bit views have to follow their integer field directly and share its offset; the first entry
  // that differs ends the group. A view of width 2 at shift 4 adds ((1 << 2) - 1) << 4 = 0x30 to
  // the mask.
  uint64_t mask = 0;
  const RecField& f = t.fields[i];
  for (size_t j = i + 1; j < t.count; ++j) {
    const RecField& v = t.fields[j];
    if (v.kind != RK_BITS || v.off != f.off) break;
    mask |= ((uint64_t(1) << v.width) - 1) << v.shift;
  }
  return mask;
}

// Walks the same group of views as named_bits and lists those that overlap the given bits, so the
// error message can tell the user which keys to use instead.
std::string bit_view_names(const RecTable& t, size_t i, uint64_t bits) {
  std::string names;
  const RecField& f = t.fields[i];
  for (size_t j = i + 1; j < t.count; ++j) {
    const RecField& v = t.fields[j];
    if (v.kind != RK_BITS || v.off != f.off) break;
    if (bits & (((uint64_t(1) << v.width) - 1) << v.shift)) {
      if (!names.empty()) names += ", ";
      names += v.name;
    }
  }
  return names;
}

// Gives the inclusive range a field can hold, in 64-bit arithmetic so that an unsigned 4-byte
// field still fits: 0..4294967295. A signed 2-byte field gives -32768..32767 and a 3-bit view
// 0..7.
void int_range(const RecField& f, int64_t* lo, int64_t* hi) {
  if (f.kind == RK_BITS) {
    *lo = 0;
    *hi = (int64_t(1) << f.width) - 1;
  } else if (is_signed_kind(f.kind)) {
    *lo = -(int64_t(1) << (8 * f.size - 1));
    *hi = (int64_t(1) << (8 * f.size - 1)) - 1;
  } else {
    *lo = 0;
    *hi = (int64_t(1) << (8 * f.size)) - 1;
  }
}

// "zone:net/node[.point][@domain]", every number a decimal 0-65535.
bool parse_number16(const char** pp, uint16_t* out) {
  // Works on a copy of the pointer, so on failure neither the caller's position nor the output
  // changes.
  const char* p = *pp;
  if (*p < '0' || *p > '9') return false;
  uint32_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + uint32_t(*p - '0');
    // Checking after each digit keeps v from overflowing on long input: it is at most 65535 * 10 +
    // 9 before the test. "70000" fails at its fifth digit.
    if (v > 0xffff) return false;
  }
  *out = uint16_t(v);
  *pp = p;
  return true;
}

bool parse_address(const std::string& s, FtnAddr* a) {
  // The parser below stops at the first NUL, so without this test anything after an embedded NUL
  // would be silently ignored.
  if (s.find('\0') != std::string::npos) return false;
  FtnAddr r{};
  const char* p = s.c_str();
  // If the text ends here, the comparison meets the terminator and returns at once, so the
  // advanced pointer is not read. "2:5020/1042.3@1" gives zone 2, net 5020, node 1042, point 3,
  // domain 1.
  if (!parse_number16(&p, &r.zone) || *p++ != ':') return false;
  if (!parse_number16(&p, &r.net) || *p++ != '/') return false;
  if (!parse_number16(&p, &r.node)) return false;
  if (*p == '.') {
    ++p;
    if (!parse_number16(&p, &r.point)) return false;
  }
  if (*p == '@') {
    ++p;
    // Domain 0 stands for "no domain" in format_address, so writing it out explicitly is refused.
    if (!parse_number16(&p, &r.domain) || r.domain == 0) return false;
  }
  // Trailing characters make the whole address invalid, and the caller's address is assigned only
  // after this test.
  if (*p != '\0') return false;
  *a = r;
  return true;
}

// The point is printed even when it is 0, as in "2:5020/1042.0", while a zero domain is left out.
// The longest result is 29 characters, so the buffer suffices, and parse_address accepts every
// form produced here.
std::string format_address(const FtnAddr& a) {
  char buf[48];
  if (a.domain)
    std::snprintf(buf, sizeof buf, "%u:%u/%u.%u@%u", a.zone, a.net, a.node, a.point, a.domain);
  else
    std::snprintf(buf, sizeof buf, "%u:%u/%u.%u", a.zone, a.net, a.node, a.point);
  return buf;
}

// Accepts both cases and returns -1 for any other character, which set_field uses to validate a
// string before decoding it.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Checks one TOML value against field i and stores it in the record. It takes the index rather
// than the field because the bit views of an integer are found in the entries after it.
bool set_field(const RecTable& t, size_t i, const toml::node& n, uint8_t* bytes, const std::string& key,
               std::string* err) {
  const RecField& f = t.fields[i];
  // Views wider than one bit are written as integers; a one-bit view falls through to the switch
  // and takes a boolean.
  if (is_int_kind(f.kind) || (f.kind == RK_BITS && f.width > 1)) {
    if (!n.is_integer()) {
      *err = key + ": expected an integer";
      return false;
    }
    int64_t v = n.as_integer()->get();
    int64_t lo, hi;
    int_range(f, &lo, &hi);
    if (v < lo || v > hi) {
      *err = key + ": " + std::to_string(v) + " is out of range (" + std::to_string(lo) + ".." +
             std::to_string(hi) + ")";
      return false;
    }
    if (f.kind != RK_BITS) {
      // A bit with its own key may not also be set through the integer, so a description cannot
      // state it twice. With views on bits 0 and 3 the mask is 9; a value of 10 overlaps it in 8
      // and is refused, while 2 passes.
      uint64_t clash = uint64_t(v) & named_bits(t, i);
      if (clash) {
        *err = key + ": bits that are set through their own keys (" + bit_view_names(t, i, clash) + ")";
        return false;
      }
    }
    bool ok = is_signed_kind(f.kind) ? rec_set_int(f, bytes, v) : rec_set_uint(f, bytes, uint64_t(v));
    if (!ok) {
      *err = key + ": " + std::to_string(v) + " does not fit the field";
      return false;
    }
    return true;
  }
  switch (f.kind) {
    case RK_BITS:  // one bit
      if (!n.is_boolean()) {
        *err = key + ": expected true or false";
        return false;
      }
      rec_set_uint(f, bytes, n.as_boolean()->get() ? 1 : 0);
      return true;
    case RK_TEXT: {
      if (!n.is_string()) {
        *err = key + ": expected a string";
        return false;
      }
      const std::string& s = n.as_string()->get();
      // Text ends at its first NUL when it is read back, so a NUL inside the string would cut off
      // the rest.
      if (s.find('\0') != std::string::npos) {
        *err = key + ": text holds a NUL character";
        return false;
      }
      if (!rec_set_text(f, bytes, s)) {
        *err = key + ": text longer than " + std::to_string(f.size - 1) + " bytes";
        return false;
      }
      return true;
    }
    case RK_ADDR: {
      FtnAddr a;
      if (!n.is_string() || !parse_address(n.as_string()->get(), &a)) {
        *err = key + ": expected an address \"zone:net/node.point\" (with \"@N\" for a domain index)";
        return false;
      }
      addr_write_le(bytes + f.off, a);
      return true;
    }
    case RK_BYTES: {
      const std::string* s = n.is_string() ? &n.as_string()->get() : nullptr;
      // Two digits make a byte, so the length must be even and at most twice the field size. A
      // value that is not a string leaves s null, and the short-circuit tests then keep it from
      // being dereferenced.
      bool ok = s && s->size() % 2 == 0 && s->size() <= 2 * size_t(f.size);
      for (size_t k = 0; ok && k < s->size(); ++k) ok = hex_digit((*s)[k]) >= 0;
      if (!ok) {
        *err = key + ": expected a hex string of at most " + std::to_string(f.size) + " bytes";
        return false;
      }
      // A short string fills the leading bytes and the rest becomes zero: "0aff" in a 4-byte field
      // gives 0a ff 00 00. The dump drops trailing zeros, so it prints "0aff" again.
      std::memset(bytes + f.off, 0, f.size);
      for (size_t k = 0; k < s->size() / 2; ++k)
        bytes[f.off + k] = uint8_t(hex_digit((*s)[2 * k]) << 4 | hex_digit((*s)[2 * k + 1]));
      return true;
    }
    default:
      *err = key + ": unknown key";
      return false;
  }
}

// Every module's top-level keys.
const char* const kGeneralKeys[] = {"general", nullptr};
const char* const kNodesKeys[] = {"node", nullptr};
const char* const kServerKeys[] = {"server", nullptr};
const char* const kEventsKeys[] = {"event", nullptr};
const char* const kMailKeys[] = {"mail", nullptr};
const char* const kMailUserKeys[] = {"mailuser", nullptr};
const char* const kFtpservKeys[] = {"ftpserv", nullptr};
const char* const kFtpuserKeys[] = {"ftpuser", nullptr};
const char* const kGatewayKeys[] = {"gateway", nullptr};
const char* const kQueueNoKeys[] = {"queue_no", nullptr};

// The key lists end with a null pointer, which is the only thing that stops this loop.
bool module_owns(const ConfFile& m, const std::string& key) {
  for (const char* const* k = m.keys; *k; ++k)
    if (key == *k) return true;
  return false;
}

// The first string of the tree that is not UTF-8, by its key path. Texts
// are kept as bytes in the files; a description carries them as UTF-8.
bool utf8_valid(const std::string& s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    auto c = uint8_t(s[i]);
    // The leading bits of the first byte give the sequence length; 0 marks a byte that cannot
    // start a sequence, such as a stray continuation byte.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) {
      auto d = uint8_t(s[i + k]);
      if ((d >> 6) != 2) return false;
      // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
      cp = cp << 6 | (d & 0x3f);
    }
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, surrogates and values beyond Unicode. C0 80 decodes to 0, which is
    // below the two-byte minimum of 0x80.
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

// Descends through tables and arrays, building the path on the way, and stops at the first bad
// string. Array positions count from 1, so the second element of "node" appears as "node[2]".
bool find_bad_text(const toml::node& n, const std::string& where, std::string* path) {
  if (const toml::table* t = n.as_table()) {
    for (auto&& [k, v] : *t)
      if (find_bad_text(v, key_path(where, std::string(k.str())), path)) return true;
  } else if (const toml::array* a = n.as_array()) {
    for (size_t i = 0; i < a->size(); ++i)
      if (find_bad_text(*a->get(i), where + "[" + std::to_string(i + 1) + "]", path)) return true;
  } else if (const toml::value<std::string>* s = n.as_string()) {
    if (!utf8_valid(s->get())) {
      *path = where;
      return true;
    }
  }
  return false;
}

std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A rename is an update of the directory, so the directory itself has to be synced for the new
// name to survive a crash.
bool sync_directory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int r = ::fsync(fd);
  ::close(fd);
  return r == 0;
}

// Gives "." for a bare name and "/" for a file in the root, so the result can always be opened as
// a directory.
std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Replacing a file keeps the permissions the sysop gave it (general.kov and
// nodes.kov hold secrets and are often closed to others).
void keep_mode_of(const std::string& target, int fd) {
  struct stat st;
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. If
  // the target does not exist, the descriptor's file keeps the mode it has.
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::fchmod(fd, st.st_mode & 07777);
}

// Moves every file the modules wrote into the staging directory over its
// namesake in the configuration directory.
bool commit_staged(const std::string& staging, const std::string& dir, std::string* err) {
  DIR* d = ::opendir(staging.c_str());
  if (!d) {
    *err = sys_error(staging);
    return false;
  }
  // The names are collected before anything is renamed, so the directory does not change while it
  // is being read. Sorting then gives a fixed replacement order, which readdir does not promise.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string from = staging + "/" + name, to = dir + "/" + name;
    int fd = ::open(from.c_str(), O_RDONLY);
    if (fd >= 0) {
      // The mode is copied from the old file before the rename, because afterwards the old file
      // and its mode are gone.
      keep_mode_of(to, fd);
      ::close(fd);
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
      *err = sys_error("cannot replace " + to);
      return false;
    }
  }
  if (!sync_directory(dir)) {
    *err = sys_error("cannot sync " + dir);
    return false;
  }
  return true;
}

int build_from_text(const std::string& text, const std::string& source, const std::string& dir,
                    std::string* err) {
  std::string why;
  // The cheap refusals come first: text check, parse, top-level keys and target directory are all
  // settled before anything is created on disk.
  if (!conf_text_check(text, &why)) {
    *err = (source.empty() ? std::string() : source + ": ") + why;
    return 1;
  }
  bool masked = false;
  const std::string safe = conf_text_masked(text, &masked);
  toml::parse_result parsed = toml::parse(safe);
  // When masking changed the text, the masked copy serves only as a trial parse; once it succeeds,
  // the values are taken from a parse of the real text. If it fails, its error is the one
  // reported.
  if (parsed && masked) parsed = toml::parse(text);
  if (!parsed) {
    const toml::parse_error& e = parsed.error();
    *err = (source.empty() ? std::string() : source + ": ") + "line " + std::to_string(e.source().begin.line) +
           ", column " + std::to_string(e.source().begin.column) + ": " + std::string(e.description());
    return 1;
  }
  const toml::table& root = parsed.table();
  std::string unknown;
  size_t unknown_count = 0;
  // All unknown keys are gathered into one message, so the user can correct them in a single pass.
  for (auto&& [k, v] : root) {
    std::string key(k.str());
    bool owned = false;
    for (size_t i = 0; i < g_conf_file_count && !owned; ++i) owned = module_owns(g_conf_files[i], key);
    if (!owned) {
      unknown += (unknown.empty() ? "'" : ", '") + key + "'";
      ++unknown_count;
    }
  }
  if (unknown_count) {
    *err = (source.empty() ? std::string() : source + ": ") +
           (unknown_count == 1 ? "unknown top-level key " : "unknown top-level keys ") + unknown;
    return 1;
  }
  if (!is_directory(dir)) {
    *err = dir + ": no such directory";
    return 1;
  }
  // Every file is built into a staging directory first and moved into place
  // only when all of them built: a mistake in the description never leaves
  // a new general.kov beside an old nodes.kov.
  std::string staging = dir + "/.kovconf.XXXXXX";
  // mkdtemp replaces the X characters in place, so staging holds the real name from here on. Being
  // inside the target directory, it normally shares its file system, which rename requires.
  if (!::mkdtemp(staging.data())) {
    *err = sys_error("cannot create a staging directory in " + dir);
    return 1;
  }
  int rc = 0;
  for (size_t i = 0; i < g_conf_file_count && rc == 0; ++i) {
    const ConfFile& m = g_conf_files[i];
    std::string merr;
    // Only a negative result is a failure; it ends the loop and keeps the commit below from
    // running.
    if (m.build(root, staging, &merr) < 0) {
      *err = merr.empty() ? std::string(m.file_name) + ": cannot be built" : merr;
      rc = 1;
    }
  }
  if (rc == 0 && !commit_staged(staging, dir, err)) rc = 1;
  std::error_code ec;
  // Runs after success and failure alike. The error_code overload reports through ec instead of
  // throwing, and a failed cleanup does not change the result.
  std::filesystem::remove_all(staging, ec);
  return rc;
}

}  // namespace

bool conf_utf8_valid(const std::string& s) { return utf8_valid(s); }

// The order counts: files are built, dumped and printed in it, and a single-file dump first runs
// the entries before the wanted one. A module that reads another's part has to come after it, as
// queue.no does after general.kov.
const ConfFile g_conf_files[] = {
    {"general.kov", kGeneralKeys, conf_general_build, conf_general_dump},
    {"nodes.kov", kNodesKeys, conf_nodes_build, conf_nodes_dump},
    {"server.kov", kServerKeys, conf_server_build, conf_server_dump},
    {"events.kov", kEventsKeys, conf_events_build, conf_events_dump},
    {"mail.kov", kMailKeys, conf_mail_build, conf_mail_dump},
    {"mailuser.kov", kMailUserKeys, conf_mailuser_build, conf_mailuser_dump},
    {"ftpserv.kov", kFtpservKeys, conf_ftpserv_build, conf_ftpserv_dump},
    {"ftpuser.kov", kFtpuserKeys, conf_ftpuser_build, conf_ftpuser_dump},
    {"gateway.kov", kGatewayKeys, conf_gateway_build, conf_gateway_dump},
    {"queue.no", kQueueNoKeys, conf_queue_no_build, conf_queue_no_dump},
};
const size_t g_conf_file_count = sizeof g_conf_files / sizeof g_conf_files[0];

// Checks every key first, then stores values in table order. Fields without a key keep the bytes
// the caller put there, so defaults can be preset. Keys in extra are left to the caller, and a
// slot field is accepted only through that list. After an error the record may already be partly
// filled.
bool conf_record_from_toml(const RecTable& t, const toml::table& tab, uint8_t* bytes, const std::string& where,
                           std::string* err, const std::vector<std::string>& extra) {
  for (auto&& [k, v] : tab) {
    std::string key(k.str());
    if (std::find(extra.begin(), extra.end(), key) != extra.end()) continue;
    const RecField* f = rec_find(t, key.c_str());
    if (!f || f->kind == RK_SLOT) {
      *err = key_path(where, key) + ": unknown key";
      return false;
    }
  }
  // Table order puts a flags integer before its bit views, so the views
  // land on top of the bits the integer gives.
  for (size_t i = 0; i < t.count; ++i) {
    const RecField& f = t.fields[i];
    if (f.kind == RK_SLOT || std::find(extra.begin(), extra.end(), f.name) != extra.end()) continue;
    const toml::node* n = tab.get(f.name);
    if (!n) continue;
    if (!set_field(t, i, *n, bytes, key_path(where, f.name), err)) return false;
  }
  return true;
}

// Leaves out zero and empty values to keep the description short. Reading it back therefore gives
// the same fields only if the record starts out zeroed.
toml::table conf_record_to_toml(const RecTable& t, const uint8_t* bytes) {
  toml::table tab;
  for (size_t i = 0; i < t.count; ++i) {
    const RecField& f = t.fields[i];
    const uint8_t* p = bytes + f.off;
    if (is_int_kind(f.kind)) {
      uint64_t mask = named_bits(t, i);
      if (mask) {
        // Bits with their own views are removed here and printed by those views, as set_field
        // would refuse them in the integer. With mask 9, a value of 11 leaves 2 for the integer
        // key.
        uint64_t rest = rec_get_uint(f, bytes) & ~mask;
        if (rest) tab.insert(f.name, int64_t(rest));
      } else if (is_signed_kind(f.kind)) {
        int64_t v = rec_get_int(f, bytes);
        if (v) tab.insert(f.name, v);
      } else {
        uint64_t v = rec_get_uint(f, bytes);
        if (v) tab.insert(f.name, int64_t(v));
      }
      continue;
    }
    switch (f.kind) {
      case RK_BITS: {
        uint64_t v = rec_get_uint(f, bytes);
        if (!v) break;
        if (f.width == 1)
          tab.insert(f.name, true);
        else
          tab.insert(f.name, int64_t(v));
        break;
      }
      case RK_TEXT: {
        // What the loaders see: the text up to its NUL, at most size - 1 bytes.
        std::string s = rec_get_text(f, bytes);
        // A field without a NUL gives one byte less than its size, so 20 filled bytes yield 19
        // characters.
        if (s.size() >= f.size) s.resize(f.size - 1);
        if (!s.empty()) tab.insert(f.name, s);
        break;
      }
      case RK_ADDR: {
        FtnAddr a = addr_read_le(p);
        if (a.domain || a.zone || a.net || a.node || a.point) tab.insert(f.name, format_address(a));
        break;
      }
      case RK_BYTES: {
        size_t n = f.size;
        while (n > 0 && p[n - 1] == 0) --n;
        if (n == 0) break;
        static const char kHex[] = "0123456789abcdef";
        std::string s;
        for (size_t k = 0; k < n; ++k) {
          s += kHex[p[k] >> 4];
          s += kHex[p[k] & 15];
        }
        tab.insert(f.name, s);
        break;
      }
      default:
        break;
    }
  }
  return tab;
}

// Writes a temporary file beside the target, syncs it and renames it over the target, so a reader
// sees either the old content or the complete new one.
bool conf_write_file(const std::string& path, const std::vector<uint8_t>& data, std::string* err) {
  std::string dir = dir_of(path);
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    *err = sys_error("cannot create a temporary file beside " + path);
    return false;
  }
  // The files hold passwords that their format only scrambles with a fixed
  // key, so a new file stays 0600 as mkstemp made it; a replaced one keeps
  // the mode the sysop gave it.
  keep_mode_of(path, fd);
  size_t done = 0;
  // write may accept only part of the data, so the loop goes on from where it stopped and repeats
  // a call that a signal interrupted.
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      *err = sys_error("cannot write " + path);
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += size_t(w);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) {
    *err = sys_error("cannot sync " + path);
    ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  }
  // close can still report a write error, so its result counts too. The descriptor is not closed
  // again on this path.
  if (::close(fd) != 0) {
    *err = sys_error("cannot write " + path);
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    *err = sys_error("cannot replace " + path);
    ::unlink(tmp.c_str());
    return false;
  }
  // By now the rename is done, so a failure here is reported with the new content already under
  // the final name.
  if (!sync_directory(dir)) {
    *err = sys_error("cannot sync " + dir);
    return false;
  }
  return true;
}

// Replaces the content of data once the file is open; a failed open leaves it as it was, and a
// failed read leaves what arrived so far.
bool conf_read_file(const std::string& path, std::vector<uint8_t>* data, std::string* err) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    *err = sys_error(path);
    return false;
  }
  data->clear();
  uint8_t buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *err = sys_error(path);
      ::close(fd);
      return false;
    }
    if (r == 0) break;
    data->insert(data->end(), buf, buf + r);
  }
  ::close(fd);
  return true;
}

int conf_build(const std::string& description_path, const std::string& dir, std::string* err) {
  std::vector<uint8_t> data;
  if (!conf_read_file(description_path, &data, err)) return 1;
  return build_from_text(std::string(data.begin(), data.end()), description_path, dir, err);
}

// With an empty source name, messages start directly with the reason instead of a file path.
int conf_build_text(const std::string& description, const std::string& dir, std::string* err) {
  return build_from_text(description, std::string(), dir, err);
}

// An empty file_name dumps every file; otherwise just the named one. Returns 0 or 1, and out is
// assigned only on success.
int conf_dump(const std::string& dir, const std::string& file_name, std::string* out, std::string* err) {
  if (!is_directory(dir)) {
    *err = dir + ": no such directory";
    return 1;
  }
  toml::table root;
  if (file_name.empty()) {
    int found = 0;
    for (size_t i = 0; i < g_conf_file_count; ++i) {
      std::string merr;
      // A module returns a negative value for an error, 0 when it read its file and a positive
      // value when the file is missing. Missing files are skipped here, as long as at least one is
      // found.
      int r = g_conf_files[i].dump(dir, &root, &merr);
      if (r < 0) {
        *err = merr.empty() ? std::string(g_conf_files[i].file_name) + ": cannot be read" : merr;
        return 1;
      }
      if (r == 0) ++found;
    }
    if (!found) {
      *err = dir + ": no configuration files";
      return 1;
    }
  } else {
    size_t which = g_conf_file_count;
    for (size_t i = 0; i < g_conf_file_count; ++i)
      if (file_name == g_conf_files[i].file_name) which = i;
    if (which == g_conf_file_count) {
      std::string names;
      for (size_t i = 0; i < g_conf_file_count; ++i) names += std::string(i ? ", " : "") + g_conf_files[i].file_name;
      *err = file_name + ": not a file kovconf knows (" + names + ")";
      return 1;
    }
    // A module may read the parts dumped before it (queue.no needs the queue
    // directory of general.kov); only its own part is printed.
    toml::table work;
    for (size_t i = 0; i < which; ++i) {
      // Errors of the earlier modules are dropped, since the user did not ask for those files. The
      // wanted module reports its own failure below.
      std::string ignored;
      (void)g_conf_files[i].dump(dir, &work, &ignored);
    }
    const ConfFile& m = g_conf_files[which];
    std::string merr;
    int r = m.dump(dir, &work, &merr);
    if (r < 0) {
      *err = merr.empty() ? std::string(m.file_name) + ": cannot be read" : merr;
      return 1;
    }
    // Unlike in a full dump, a missing file is an error here, because it was asked for by name.
    if (r > 0) {
      *err = merr.empty() ? dir + "/" + m.file_name + ": no such file" : merr;
      return 1;
    }
    for (const char* const* k = m.keys; *k; ++k)
      if (const toml::node* n = work.get(*k)) root.insert(*k, *n);
  }
  std::string bad;
  if (find_bad_text(root, std::string(), &bad)) {
    *err = bad + ": text is not UTF-8; descriptions carry texts in UTF-8";
    return 1;
  }
  // Texts are always printed as basic strings with escapes: toml++ 3.3
  // prints some texts with line ends as literal or multi-line strings that
  // do not parse back as the same text. The parts come in build order.
  const toml::format_flags flags = toml::toml_formatter::default_flags & ~toml::format_flags::indentation &
                                   ~toml::format_flags::allow_multi_line_strings &
                                   ~toml::format_flags::allow_literal_strings;
  std::ostringstream os;
  // A toml++ table keeps its keys sorted, so printing root in one go would give alphabetical
  // order. Each module's keys are therefore copied to a table of their own and printed in turn,
  // with blank lines between the parts.
  for (size_t i = 0; i < g_conf_file_count; ++i) {
    toml::table part;
    for (const char* const* k = g_conf_files[i].keys; *k; ++k)
      if (const toml::node* n = root.get(*k)) part.insert(*k, *n);
    if (part.empty()) continue;
    if (os.tellp() > 0) os << "\n\n";
    os << toml::toml_formatter(part, flags);
  }
  *out = os.str();
  if (!out->empty() && out->back() != '\n') *out += '\n';
  return 0;
}
