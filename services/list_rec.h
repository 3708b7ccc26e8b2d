// A mailing list as the list engine works on it, whichever store it lies
// in: the mail server's lists are mail users of type 3 in mailuser.kov,
// the gateway's lists entries of gateway.kov. Both stores hold the same
// 54 fixed bytes, the list's strings and a chain of members (the record
// layouts are core/cfg_mail.h's tables); the store a list was loaded from
// is named by its ListStore, through which the engine writes member
// changes back in place.
//
// Writing members back never leaves a chain the readers cannot follow,
// whatever moment a crash chooses: a new member is written at the end of
// the file and synced before anything points at it; a link changes before
// the count, so a count never promises a member the chain does not hold
// (readers walk at most `count` members and stop at a zero link). A store
// that was rewritten since the list was loaded (another stamp) is not
// written at all: the offsets the list holds would land in other records.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/cfg_mail.h"

struct FileHandle;

// MailListFixed.flags52
constexpr uint8_t MLIST52_OPEN_POSTING = 0x01;  // non-members may post
constexpr uint8_t MLIST52_REPLY_TO = 0x04;      // Reply-To the list
constexpr uint8_t MLIST52_SENDER = 0x08;        // Sender the list
constexpr uint8_t MLIST52_FROM = 0x10;          // From the list
constexpr uint8_t MLIST52_POSTING = 0x20;       // members may post
constexpr uint8_t MLIST52_NEW_POST = 0x40;      // new members may post
constexpr uint8_t MLIST52_NEW_RECEIVE = 0x80;   // new members receive list mail
// MailListFixed.flags53
constexpr uint8_t MLIST53_OPEN = 0x01;          // open subscription
constexpr uint8_t MLIST53_DROP_LAPSED = 0x02;   // drop (else suspend) who did not confirm
constexpr uint8_t MLIST53_BY_ENVELOPE = 0x04;   // the poster by the envelope sender
constexpr uint8_t MLIST53_BY_FROM = 0x08;       // the poster by the From header
constexpr uint8_t MLIST53_NEW_DIGEST = 0x20;    // new members get digests
// MailListFixed.digest_days
constexpr uint8_t MLIST_DIGEST_BY_MONTH = 0x80;

// MailListMemberFixed.flags
constexpr uint8_t MMEMBER_MAY_POST = 0x01;
constexpr uint8_t MMEMBER_RECEIVES = 0x02;
constexpr uint8_t MMEMBER_STATE_MASK = 0x1C;  // confirmation requests sent, 0 confirmed
constexpr uint8_t MMEMBER_STATE_SHIFT = 2;
constexpr uint8_t MMEMBER_NO_OWN_COPY = 0x20;
constexpr uint8_t MMEMBER_DIGEST = 0x40;

// The list's strings in file order.
enum MailListString : unsigned {
  MLS_BOUNCE = 0,
  MLS_OWNER,
  MLS_MODERATOR,
  MLS_WELCOME,
  MLS_ARCHIVE,
  MLS_HEADER,
  MLS_FOOTER,
  MLS_OWNER_LOGIN,
  MLS_PASSWORD,
};

struct MailListMember {
  MailListMemberFixed fixed{};
  uint32_t offset = 0;  // where the member lies in the file
  std::string name;
  std::string address;

  unsigned state() const { return unsigned((fixed.flags & MMEMBER_STATE_MASK) >> MMEMBER_STATE_SHIFT); }
  void set_state(unsigned s) {
    fixed.flags = uint8_t((fixed.flags & ~MMEMBER_STATE_MASK) | ((s << MMEMBER_STATE_SHIFT) & MMEMBER_STATE_MASK));
  }
};

struct MailListRecord;

// The file a list lies in. begin opens it for update under the store's
// lock and returns null (the lock given back) when the file cannot be
// opened or is no longer the one the list was read from; end sets the
// file's change stamp when asked (stores with `stamps` only), closes the
// file and gives the lock back: false when the stamp could not be written
// or the file not synced and closed.
struct ListStore {
  const char* name;  // the file's name, for the log
  FileHandle* (*begin)(const MailListRecord& list);
  bool (*end)(FileHandle* f, bool stamp);
  bool stamps;  // modes 0 and 1 set the change stamp
};

struct MailUserRecord;

// A list: its fixed part, strings and members, its name (the local part
// of its address) and description from the record that owns it.
struct MailListRecord {
  MailListFixed fixed{};
  std::string strings[MUSER_LIST_STRINGS + MUSER_LIST_OWNER_STRINGS];
  std::vector<MailListMember> members;
  std::string name;
  std::string description;
  const ListStore* store = nullptr;
  MailUserRecord* owner = nullptr;  // a list of the mail server: its mail user
  void* entry = nullptr;            // a list of the gateway: its entry
  bool gateway = false;

  const std::string& str(MailListString s) const { return strings[s]; }
  bool has_owner_login() const { return (fixed.flags53 & MLIST53_OWNER_LOGIN) != 0; }
};

// Modes of list_store_member.
enum ListStoreMode : int { LIST_REMOVE = 0, LIST_APPEND = 1, LIST_REWRITE = 2 };

// Writes a change of list.members[index] into the list's store: append
// writes the member (its name, address and fixed part as they are) at the
// end of the file and links it behind the last member; remove unlinks it
// and takes it out of the member table; rewrite writes its 25 fixed bytes
// in place. False (nothing changed in memory) when the store could not be
// written; the file then still holds a valid chain.
bool list_store_member(MailListRecord* list, size_t index, ListStoreMode mode);
// Writes the digest issue number in place.
bool list_store_issue(MailListRecord* list);

// The member whose address equals `address` (ignoring case), or -1.
int list_find_member(const MailListRecord& list, const std::string& address);

// What binds the engine to a store: where spool numbers come from, where
// a finished spool message goes, the index of the lists, finding a list by
// name (locked for its use; null when there is none or it stays busy) and
// giving it back, and the log.
struct ListBackend {
  uint32_t (*new_msgno)();
  void (*submit)(uint32_t number);
  void (*write_index)(FileHandle* f);
  MailListRecord* (*find_list)(const char* name);
  void (*release_list)(MailListRecord* list);
  void (*log)(int level, const char* fmt, ...);
};

// One use of the engine: the spool directory (with its '/'), the own
// domain, the list robot's name, the log level of its entries, the
// back-end, and what the back-end's store wants to carry along (the
// mail server: nothing).
struct ListEnv {
  std::string dir;
  std::string domain;
  std::string robot;
  int log_level = 0;
  const ListBackend* be = nullptr;
  void* context = nullptr;
};
