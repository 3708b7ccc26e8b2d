/*
 * Builds an in-memory index of a chained record file and answers name lookups, address
 * classification and ban checks from it, going back to the file when a full record is wanted.
 * Loading walks the chain once and keeps offset, type, name and match key of each entry. Lookups
 * reread the record at its offset and follow aliases; the caller hands the result to
 * muser_release_record, which writes back, unlocks and frees. The first four bytes of the file are
 * a stamp mirrored in g_muser_file_stamp: loads and list writes are refused when the two differ,
 * so code here that restamps the file must update both.
 */
#include "services/muser.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "core/cfg_general.h"
#include "core/fio.h"
#include "core/le.h"
#include "core/log.h"
#include "core/os_time.h"
#include "core/sys_state.h"
#include "core/wild.h"
#include "services/mbox_store.h"
#include "services/mcfg.h"

std::vector<MailUserIndexEntry>* g_muser_index = nullptr;
uint32_t g_muser_count = 0;

namespace {

constexpr uint32_t kMsgRecordChanged = 1008;  // mailuser.kov changed: record not used
constexpr int kLockTries = 3;
constexpr uint32_t kLockWaitMs = 2000;

// The path the index was read from and the stamp the file had then; a
// record is only loaded while the file still has it.
std::string g_muser_path;
uint32_t g_muser_file_stamp = 0;

// Holds g_muser_lock for a scope, so early returns release it too. Copying is deleted because a
// copy would unlock the mutex a second time.
struct MuserLock {
  MuserLock() { os_mutex_lock(&g_muser_lock); }
  ~MuserLock() { os_mutex_unlock(&g_muser_lock); }
  MuserLock(const MuserLock&) = delete;
  MuserLock& operator=(const MuserLock&) = delete;
};

std::string lower(std::string s) {
  // The cast matters: tolower is undefined for negative values, which a plain char above 127 may
  // have.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool ieq(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

// mailcfg_read_string hands over a heap string that is freed here; on failure *out keeps its old
// value.
bool read_str(FileHandle* f, std::string* out) {
  char* s = nullptr;
  if (!mailcfg_read_string(f, &s)) return false;
  *out = s;
  std::free(s);
  return true;
}

bool read_header(FileHandle* f, MailUserHeader* h) {
  uint8_t b[MUSER_HEADER_SIZE];
  if (fio_read(b, 1, sizeof b, f) != sizeof b) return false;
  rec_decode(g_muser_header_table, b, h);
  return true;
}

bool read_u16(FileHandle* f, uint16_t* v) {
  uint8_t b[2];
  if (fio_read(b, 1, 2, f) != 2) return false;
  *v = le_get16(b);
  return true;
}
bool read_i32(FileHandle* f, int32_t* v) {
  uint8_t b[4];
  if (fio_read(b, 1, 4, f) != 4) return false;
  *v = int32_t(le_get32(b));
  return true;
}

// Shared by the index load and the record load, so both decode a list's fixed part with the same
// table.
bool read_list_fixed(FileHandle* f, MailListFixed* l) {
  uint8_t b[MUSER_LIST_FIXED_SIZE];
  if (fio_read(b, 1, sizeof b, f) != sizeof b) return false;
  rec_decode(g_mlist_fixed_table, b, l);
  return true;
}

// A list's strings and its members, each member read from its chain
// offset. A chain that loops or leaves the file ends the members there.
bool read_list(FileHandle* f, MailListRecord* list) {
  if (!read_list_fixed(f, &list->fixed)) return false;
  // The owner strings are in the file only when the flag is set. Reading them without it would
  // take the following bytes for text.
  unsigned n = MUSER_LIST_STRINGS + ((list->fixed.flags53 & MLIST53_OWNER_LOGIN) ? MUSER_LIST_OWNER_STRINGS : 0);
  for (unsigned i = 0; i < n; ++i)
    if (!read_str(f, &list->strings[i])) return false;
  std::set<uint32_t> seen;
  uint32_t at = list->fixed.first_member;
  // Three things end the walk: the stored count, a zero offset, and an offset already seen or
  // unreadable. Members read before a break are kept and the list still counts as loaded.
  for (unsigned i = 0; i < list->fixed.member_count && at != 0; ++i) {
    if (!seen.insert(at).second || fio_seek(f, long(at), 0) != 0) break;
    MailListMember m;
    uint8_t b[MUSER_MEMBER_FIXED_SIZE];
    if (fio_read(b, 1, sizeof b, f) != sizeof b) break;
    rec_decode(g_mlist_member_table, b, &m.fixed);
    m.offset = at;
    if (!read_str(f, &m.name) || !read_str(f, &m.address)) break;
    at = m.fixed.next_offset;
    list->members.push_back(std::move(m));
  }
  return true;
}

// Moves the file position to just behind the stamp, so callers seek before they read anything
// else.
bool read_stamp(FileHandle* f, uint32_t* stamp) {
  uint8_t b[4];
  if (fio_seek(f, 0, 0) != 0 || fio_read(b, 1, 4, f) != 4) return false;
  *stamp = le_get32(b);
  return true;
}

// The record at the entry's offset, read only while the file is the one the
// index was made from. Called under g_muser_lock.
MailUserRecord* load_locked(int index, int mode) {
  MailUserIndexEntry& e = (*g_muser_index)[size_t(index)];
  FileHandle* f = fio_open(g_muser_path.c_str(), "rb");
  if (f == nullptr) return nullptr;
  auto rec = std::make_unique<MailUserRecord>();
  uint32_t stamp = 0;
  // The order of this chain is the order of the fields in the file, and short-circuiting stops at
  // the first mismatch. Name and type are compared with the index before the type-dependent tail
  // is read, because the type decides how that tail is laid out.
  bool ok = read_stamp(f, &stamp) && stamp == g_muser_file_stamp && fio_seek(f, long(e.offset), 0) == 0 &&
            read_header(f, &rec->header) && read_str(f, &rec->name) && rec->name == e.name &&
            rec->type() == e.type && read_str(f, &rec->full_name);
  if (!ok) {
    fio_close(f);
    log_msg(LOG_ERROR, kMsgRecordChanged, e.name.c_str());
    return nullptr;
  }
  rec->offset = e.offset;
  const MailUserTypeLayout& lay = muser_type_layout(rec->type());
  // From here the layout table says which fields follow: first two numbers in six bytes, then up
  // to two strings. muser_load_index_from steps over the same fields by hand, so a change of
  // layout has to be made in both places.
  if (lay.box_numbers) ok = read_u16(f, &rec->keep_days) && read_i32(f, &rec->quota_kb);
  if (ok && lay.strings >= 1) ok = read_str(f, &rec->text);
  if (ok && lay.strings >= 2) ok = read_str(f, &rec->fourth);
  if (ok && rec->type() == MUT_LIST) {
    rec->list = std::make_unique<MailListRecord>();
    // A plain back pointer to the record that owns the list. It stays valid because the record is
    // handed out by pointer and not moved.
    rec->list->owner = rec.get();
    rec->list->name = rec->name;
    rec->list->description = rec->full_name;
    rec->list->store = &g_muser_list_store;
    ok = read_list(f, rec->list.get());
  }
  fio_close(f);
  if (!ok) {
    log_msg(LOG_ERROR, kMsgRecordChanged, e.name.c_str());
    return nullptr;
  }
  if (mode & MUSER_LOCK_REWRITE)
    e.flags |= MUI_REWRITE;
  else
    e.flags = uint8_t(e.flags & ~MUI_REWRITE);
  if (mode != MUSER_NO_LOCK) rec->header.flags |= MUSER_LOADED_FOR_UPDATE;
  rec->index = index;
  rec->mode = mode;
  return rec.release();
}

bool try_lock_entry(MailUserIndexEntry& e) {
  for (int i = 0; i < kLockTries; ++i) {
    if (e.lock->try_lock()) return true;
    // Sleeps between tries but not after the last one, so a busy entry costs two waits, about 4000
    // ms in all.
    if (i + 1 < kLockTries) os_sleep_ms(kLockWaitMs, 0);
  }
  return false;
}

MailUserRecord* find(const char* name, int mode, int depth) {
  if (name == nullptr || g_muser_index == nullptr || depth > MUSER_ALIAS_DEPTH) return nullptr;
  std::string key = name;
  size_t at = key.find('@');
  if (at != std::string::npos) key.resize(at);
  MailUserRecord* rec = nullptr;
  size_t n = g_muser_index->size();
  for (size_t i = 0; i < n && rec == nullptr; ++i) {
    MailUserIndexEntry& e = (*g_muser_index)[i];
    if (e.type == MUT_BAN || !ieq(e.name, key.c_str())) continue;
    // The entry lock is waited for before g_muser_lock is taken, so a busy mailbox does not hold
    // up other users of the index or the file.
    if (mode != MUSER_NO_LOCK && !try_lock_entry(e)) continue;
    {
      MuserLock lock;
      rec = load_locked(int(i), mode);
    }
    if (rec == nullptr && mode != MUSER_NO_LOCK) e.lock->unlock();
    // A matching entry whose record cannot be loaded ends the search, unlike a busy one, which is
    // passed over.
    if (rec == nullptr) return nullptr;
  }
  if (rec != nullptr && rec->type() == MUT_ALIAS) {
    // The target is copied first because the release deletes the record. Releasing before the next
    // search also means the alias's lock is not held while waiting for the target's. Up to eight
    // aliases are followed: the ninth call, at depth 8, may still return a user, but another alias
    // there leads to depth 9 and null.
    std::string target = rec->text;
    muser_release_record(rec);
    return find(target.c_str(), mode, depth + 1);
  }
  return rec;
}

bool is_local_domain(const std::string& domain) {
  if (g_smtpd_cfg == nullptr) return false;
  for (const std::string& d : g_smtpd_cfg->domains)
    if (ieq(d, domain.c_str())) return true;
  return false;
}

bool ends_with(const std::string& s, const std::string& tail) {
  // The size test must come first: the subtraction is unsigned and would wrap for a short s,
  // making compare throw.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Scans the whole index and keeps the best match by rank: 6 a user's own name, 5 an alias, 4 a
// domain box for the exact domain or, with an empty key, for local domains, 3 a domain box
// covering subdomains, 2 a pattern, 1 a subdomain its box does not cover. Except that a user's
// name beats an alias wherever it stands, equal ranks go to the earlier entry, so the order of the
// chain matters.
MailAddrClass classify(const char* address, int* index, int depth) {
  if (index != nullptr) *index = -1;
  if (address == nullptr || depth > MUSER_ALIAS_DEPTH) return MAC_UNKNOWN_LOCAL;
  std::string addr = address;
  size_t at = addr.find('@');
  bool has_domain = at != std::string::npos;
  std::string local_part = has_domain ? addr.substr(0, at) : addr;
  std::string domain = has_domain ? lower(addr.substr(at + 1)) : std::string();
  if (has_domain) addr = local_part + "@" + domain;
  // An address without a domain counts as local even when no server settings are loaded.
  bool local = !has_domain || is_local_domain(domain);
  // Tested before the index, so the robot wins over a user of the same name. The 0 put in *index
  // does not come from a search.
  if (local && g_smtpd_cfg != nullptr && g_smtpd_cfg->rec.robot_name[0] != '\0' &&
      ::strcasecmp(local_part.c_str(), g_smtpd_cfg->rec.robot_name) == 0) {
    if (index != nullptr) *index = 0;
    return MAC_LIST_ROBOT;
  }
  MailAddrClass cls = local ? MAC_UNKNOWN_LOCAL : MAC_FOREIGN;
  int prio = 0, found = -1;
  if (g_muser_index != nullptr) {
    size_t n = g_muser_index->size();
    for (size_t i = 0; i < n; ++i) {
      const MailUserIndexEntry& e = (*g_muser_index)[i];
      switch (e.type) {
        case MUT_MAILBOX:
        case MUT_FORWARD:
        case MUT_LIST:
        case MUT_PROGRAM:
          if (local && prio < 6 && ieq(e.name, local_part.c_str())) {
            cls = e.type == MUT_FORWARD ? MAC_FORWARD : MAC_LOCAL_USER;
            prio = 6;
            found = int(i);
          }
          break;
        case MUT_ALIAS:
          if (local && prio <= 4 && ieq(e.name, local_part.c_str())) {
            int sub = -1;
            // The alias takes the class and entry of its target, which may be foreign with index
            // -1. Rank 5 is set even when the target is unknown, so a domain box does not catch
            // the mail of a broken alias.
            cls = classify(e.key.c_str(), &sub, depth + 1);
            prio = 5;
            found = sub;
          }
          break;
        case MUT_DOMAIN_BOX:
          if (!has_domain) break;
          if (e.key.empty()) {
            if (local && prio <= 3) {
              cls = MAC_DOMAIN_BOX;
              prio = 4;
              found = int(i);
            }
          } else if (domain == e.key) {
            if (prio <= 3) {
              cls = MAC_DOMAIN_BOX;
              prio = 4;
              found = int(i);
            }
          } else if (ends_with(domain, "." + e.key)) {
            // The added dot keeps the match on a label boundary: with key "a.org", "mail.a.org"
            // matches but "xa.org" does not. Without the subdomain flag the address becomes
            // unknown instead of foreign, at a rank so low that a later pattern can still claim
            // it.
            if (e.flags & MUI_SUBDOMAINS) {
              if (prio < 3) {
                cls = MAC_DOMAIN_BOX;
                prio = 3;
                found = int(i);
              }
            } else if (prio == 0) {
              cls = MAC_UNKNOWN_LOCAL;
              prio = 1;
              found = int(i);
            }
          }
          break;
        case MUT_PATTERN:
          // The pattern sees the address with its domain in lower case but its local part as
          // given; without a domain it sees the local part alone.
          if (prio < 2 && util_wild_match(addr.c_str(), e.name.c_str())) {
            cls = e.flag ? MAC_PATTERN_LOCAL : MAC_PATTERN_HOST;
            prio = 2;
            found = int(i);
          }
          break;
        default:
          break;
      }
    }
  }
  if (index != nullptr) *index = found;
  return cls;
}

}  // namespace

uint32_t muser_load_index(uint32_t limit) {
  std::string path = g_cfg_dir + "/mailuser.kov";
  return muser_load_index_from(path.c_str(), limit);
}

// An existing index is returned untouched, whatever path is given, so a reload needs
// muser_free_index first. A missing file still yields an empty index, which then counts as loaded.
uint32_t muser_load_index_from(const char* path, uint32_t limit) {
  MuserLock lock;
  if (g_muser_index != nullptr) return g_muser_count;
  auto index = std::make_unique<std::vector<MailUserIndexEntry>>();
  g_muser_path = path;
  g_muser_file_stamp = 0;
  FileHandle* f = fio_open(path, "rb");
  if (f != nullptr) {
    uint32_t stamp = 0;
    bool ok = read_stamp(f, &stamp);
    g_muser_file_stamp = stamp;
    std::set<uint32_t> seen;
    uint32_t at = MUSER_STAMP_SIZE;
    // The walk follows next_offset from just behind the stamp. An offset seen before ends it, so a
    // looping chain cannot run on; records read up to a bad one stay in the index.
    while (ok && index->size() < limit && seen.insert(at).second && fio_seek(f, long(at), 0) == 0) {
      MailUserHeader h{};
      MailUserIndexEntry e;
      if (!read_header(f, &h) || !read_str(f, &e.name)) break;
      e.offset = at;
      e.type = uint8_t((h.flags & MUSER_TYPE_MASK) >> MUSER_TYPE_SHIFT);
      std::string skip;
      bool good = true;
      switch (e.type) {
        case MUT_ALIAS:
          good = read_str(f, &skip) && read_str(f, &e.key);
          e.has_key = good;
          break;
        case MUT_LIST: {
          MailListFixed lf{};
          good = read_str(f, &e.key) && read_list_fixed(f, &lf);
          e.has_key = good && !(lf.flags52 & MLIST52_HIDDEN);
          // A hidden list keeps its entry and can still receive mail, but its description is
          // dropped.
          if (!e.has_key) e.key.clear();
          break;
        }
        case MUT_PATTERN:
          e.flag = (h.flags & MUSER_PATTERN_LOCAL) != 0;
          break;
        case MUT_DOMAIN_BOX: {
          uint8_t six[6];
          if (h.flags & MUSER_SUBDOMAINS) e.flags |= MUI_SUBDOMAINS;
          // Steps over the full name, the two box numbers (2 + 4 bytes) and the password to reach
          // the served domain. It is lowered because classify compares it exactly with a lowered
          // domain.
          good = read_str(f, &skip) && fio_read(six, 1, 6, f) == 6 && read_str(f, &skip) && read_str(f, &e.key);
          e.key = lower(e.key);
          e.has_key = good;
          break;
        }
        case MUT_BAN:
          e.flag = (h.flags & MUSER_SENDER_LIST) != 0;
          break;
        default:
          break;
      }
      if (!good) break;
      // A mutex cannot be moved, so it lives on the heap and the entry can be moved into the
      // vector.
      e.lock = std::make_unique<std::mutex>();
      index->push_back(std::move(e));
      if (h.next_offset <= 0) break;
      at = uint32_t(h.next_offset);
    }
    fio_close(f);
  }
  index->shrink_to_fit();
  g_muser_count = uint32_t(index->size());
  g_muser_index = index.release();
  return g_muser_count;
}

uint32_t muser_free_index() {
  MuserLock lock;
  uint32_t n = g_muser_count;
  // Destroys the entry locks as well, so none may be held at this point.
  delete g_muser_index;
  g_muser_index = nullptr;
  g_muser_count = 0;
  return n;
}

MailUserRecord* muser_find(const char* name, int mode) { return find(name, mode, 0); }

MailUserRecord* muser_load_record(int index, int mode) {
  if (g_muser_index == nullptr || index < 0 || size_t(index) >= g_muser_index->size()) return nullptr;
  MailUserRecord* rec;
  {
    MuserLock lock;
    rec = load_locked(index, mode);
  }
  if (rec != nullptr && rec->type() == MUT_ALIAS) {
    std::string target = rec->text;
    muser_release_record(rec);
    // Starts at depth 1, since the alias just read counts as the first link.
    return find(target.c_str(), mode, 1);
  }
  return rec;
}

// Null is accepted. In rewrite mode only the fixed header goes back to the file; changes to
// strings, box numbers or list are not written here.
void muser_release_record(MailUserRecord* rec) {
  if (rec == nullptr) return;
  MailUserIndexEntry* e = nullptr;
  if (g_muser_index != nullptr && rec->index >= 0 && size_t(rec->index) < g_muser_index->size())
    e = &(*g_muser_index)[size_t(rec->index)];
  if (e != nullptr && (e->flags & MUI_REWRITE) && rec->mode == MUSER_LOCK_REWRITE) {
    MuserLock lock;
    FileHandle* f = fio_open(g_muser_path.c_str(), "+b");
    if (f != nullptr) {
      uint8_t stamp[4], head[MUSER_HEADER_SIZE] = {};
      uint32_t now = uint32_t(std::time(nullptr));
      le_put32(stamp, now);
      rec_encode(g_muser_header_table, &rec->header, head);
      bool ok = fio_pwrite(f, 0, stamp, 4) == 0 && fio_pwrite(f, rec->offset, head, sizeof head) == 0;
      if (fio_sync(f) != 0) ok = false;
      if (fio_close(f) != 0) ok = false;
      // Our own rewrite is no change of the directory: its records stay
      // where the index has them.
      if (ok) g_muser_file_stamp = now;
    }
    e->flags = uint8_t(e->flags & ~MUI_REWRITE);
  }
  // Unlocked after the write, so the next user of the entry reads the header just written.
  if (e != nullptr && rec->mode != MUSER_NO_LOCK) e->lock->unlock();
  delete rec;
}

MailAddrClass muser_classify(const char* address, int* index) { return classify(address, index, 0); }

bool muser_is_banned(const char* address, bool sender) {
  // Without an index nothing is banned.
  if (address == nullptr || g_muser_index == nullptr) return false;
  for (const MailUserIndexEntry& e : *g_muser_index)
    if (e.type == MUT_BAN && e.flag == sender && util_wild_match(address, e.name.c_str())) return true;
  return false;
}

// Works in place and returns a pointer into text: "<a@b> X" gives "a@b". When null is returned the
// text is unchanged.
char* muser_strip_brackets(char* text) {
  if (text == nullptr || text[0] != '<') return nullptr;
  char* end = std::strchr(text + 1, '>');
  if (end == nullptr) return nullptr;
  *end = '\0';
  return text + 1;
}

void muser_split_route(char* text, char** route, char** address) {
  // "@a,@b:u@c" splits into route "@a,@b" and address "u@c". Null text gives null for both.
  char* colon = text != nullptr ? std::strchr(text, ':') : nullptr;
  if (colon == nullptr) {
    *route = nullptr;
    *address = text;
    return;
  }
  *colon = '\0';
  *route = text;
  *address = colon + 1;
}

void muser_write_list_index(FileHandle* f) {
  if (g_muser_index == nullptr) return;
  for (const MailUserIndexEntry& e : *g_muser_index)
    if (e.type == MUT_LIST && e.has_key) fio_printf(f, "%s: %s\n", e.name.c_str(), e.key.c_str());
}

void muser_box_expire_cb(const char* arg) {
  (void)arg;
  muser_box_expire();
}

namespace {

// Taken under g_muser_lock, which stays held until store_end: only while
// the file still carries the stamp the index (and so the list) was read
// with.
FileHandle* store_begin(const MailListRecord& list) {
  (void)list;
  os_mutex_lock(&g_muser_lock);
  FileHandle* f = g_muser_path.empty() ? nullptr : fio_open(g_muser_path.c_str(), "+b");
  uint32_t stamp = 0;
  if (f != nullptr && (!read_stamp(f, &stamp) || stamp != g_muser_file_stamp)) {
    fio_close(f);
    f = nullptr;
  }
  // A null return has already released the lock, so store_end may be called only with a handle
  // obtained here.
  if (f == nullptr) os_mutex_unlock(&g_muser_lock);
  return f;
}

bool store_end(FileHandle* f, bool stamp) {
  bool ok = true;
  uint32_t now = uint32_t(std::time(nullptr));
  if (stamp) {
    // Never the stamp the file has now: the manager would miss the change.
    if (now == g_muser_file_stamp) ++now;
    uint8_t b[4];
    le_put32(b, now);
    // The stamp goes in last, after the caller's own writes, and is synced before the handle is
    // closed.
    ok = fio_pwrite(f, 0, b, 4) == 0 && fio_sync(f) == 0;
  }
  if (fio_close(f) != 0) ok = false;
  // Our own change moves no record: the index stays valid.
  if (ok && stamp) g_muser_file_stamp = now;
  os_mutex_unlock(&g_muser_lock);
  return ok;
}

}  // namespace

// The extern declaration in the header gives this const object external linkage; load_locked
// points the lists it builds at it.
const ListStore g_muser_list_store = {"mailuser.kov", store_begin, store_end, true};
