// The mail user directory: mailuser.kov, the in-memory index the servers
// keep of it (names and classification keys only), records loaded on
// demand with an optional per-user lock, the classification of recipient
// addresses, the ban list.
//
// Locks: g_muser_lock guards the index and every read or write of
// mailuser.kov. Each index entry has a mutex of its own, the per-user
// lock, which serialises the users of one mail user (delivery into a box,
// POP3 sessions, expiry, list maintenance); it is only ever try-locked
// with waits. The index is replaced (freed and loaded again) only by the
// mail-server manager while every service that reads it is stopped or
// idle, so an index position stays valid for the whole use of a record.
//
// The file can be rewritten by the configuration editor while the index
// is loaded. A record is therefore only loaded while the file still
// carries the stamp the index was read with, and only when the record at
// the indexed offset bears the indexed name; otherwise it counts as not
// found (and is logged) until the manager reloads the index.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/cfg_mail.h"
#include "services/list_rec.h"

struct FileHandle;

// MailAddrClass: the result of muser_classify.
enum MailAddrClass : int {
  MAC_FOREIGN = 0,
  MAC_LOCAL_USER = 1,     // a user of type 0, 3 or 5
  MAC_UNKNOWN_LOCAL = 2,  // a local domain, but no such user
  MAC_LIST_ROBOT = 3,
  MAC_PATTERN_HOST = 4,   // a type-4 pattern: mail goes to its host
  MAC_PATTERN_LOCAL = 5,  // a type-4 pattern marked local
  MAC_FORWARD = 6,
  MAC_DOMAIN_BOX = 7,
};

// MailUserIndexEntry.flags
constexpr uint8_t MUI_SUBDOMAINS = 0x01;
constexpr uint8_t MUI_REWRITE = 0x02;  // the loaded record rewrites its header at release

struct MailUserIndexEntry {
  std::string name;
  // Type 1 the alias target; type 3 the list description (empty when the
  // list is hidden, has_key false then); type 6 the served domain in lower
  // case. Types 4 and 7 keep their flag in `flag`.
  std::string key;
  bool has_key = false;
  bool flag = false;  // type 4: mail counts as local; type 7: a sender list
  uint8_t flags = 0;
  uint32_t offset = 0;
  uint8_t type = 0;
  std::unique_ptr<std::mutex> lock;
};

// Modes of muser_find and muser_load_record.
constexpr int MUSER_NO_LOCK = 0;
constexpr int MUSER_LOCK = 1;
constexpr int MUSER_LOCK_REWRITE = 2;  // lock, and rewrite the header at release

struct MailUserRecord {
  MailUserHeader header{};
  uint32_t offset = 0;
  std::string name;
  std::string full_name;
  uint16_t keep_days = 0;
  int32_t quota_kb = 0;
  // Password (types 0 and 6), alias target, forward address, host, or
  // command line.
  std::string text;
  std::string fourth;  // the plan file (type 0) or the served domain (type 6)
  std::unique_ptr<MailListRecord> list;
  int index = -1;      // the entry it was loaded for
  int mode = MUSER_NO_LOCK;

  uint8_t type() const { return uint8_t((header.flags & MUSER_TYPE_MASK) >> MUSER_TYPE_SHIFT); }
};

// The index (guarded by g_muser_lock, core/sys_state.h).
extern std::vector<MailUserIndexEntry>* g_muser_index;
extern uint32_t g_muser_count;

// Aliases lead to aliases; a chain longer than this (a loop in the
// directory) counts as unknown.
constexpr int MUSER_ALIAS_DEPTH = 8;

// When no index exists: reads at most `limit` records of cfg_dir's
// mailuser.kov into a new one. Returns the count.
uint32_t muser_load_index(uint32_t limit);
uint32_t muser_load_index_from(const char* path, uint32_t limit);
// Frees the index; returns the former count.
uint32_t muser_free_index();
// Finds a user by name (the part before '@'; case-insensitive) and loads
// its record. Mode 0 takes no lock; modes 1 and 2 lock the entry (a held
// lock is tried three times, two seconds apart, then the search goes on
// with the next entries). An alias yields its final target's record. Null
// when nothing matched.
MailUserRecord* muser_find(const char* name, int mode);
MailUserRecord* muser_load_record(int index, int mode);
// Writes back (mode 2) and unlocks as the mode asked, then frees.
void muser_release_record(MailUserRecord* rec);
// The class of an address and, in *index (may be null), the matching entry.
// The local domains and the list robot's name are those of the SMTP
// server's settings (g_smtpd_cfg); while it has none, no domain is local.
MailAddrClass muser_classify(const char* address, int* index);
// True when a ban pattern of the sender list (sender true) or of the
// recipient list matches the address.
bool muser_is_banned(const char* address, bool sender);
// The text between a leading '<' and the next '>' (the text is cut there),
// or null when it does not start with '<' or has no '>'.
char* muser_strip_brackets(char* text);
// Splits a source-routed address at its first ':': *route the route (null
// when there is none) and *address the rest. The text is cut in place.
void muser_split_route(char* text, char** route, char** address);
// One line "name: description\n" per visible list.
void muser_write_list_index(FileHandle* f);

// Daily callbacks registered by the manager.
void muser_box_expire_cb(const char* arg);
void muser_lists_periodic(const char* arg);
// mailuser.kov as the store of the server's lists.
extern const ListStore g_muser_list_store;
