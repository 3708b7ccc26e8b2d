#include "services/list_rec.h"

#include <strings.h>

#include <cstdio>

#include "core/fio.h"
#include "core/le.h"
#include "core/log.h"

namespace {

constexpr uint32_t kMsgStoreFailed = 1221;  // the list %s: cannot write its members into %s

bool put(FileHandle* f, int64_t at, const void* data, size_t n) { return fio_pwrite(f, at, data, n) == 0; }

bool put32(FileHandle* f, int64_t at, uint32_t v) {
  uint8_t b[4];
  le_put32(b, v);
  return put(f, at, b, 4);
}

bool put16(FileHandle* f, int64_t at, uint16_t v) {
  uint8_t b[2];
  le_put16(b, v);
  return put(f, at, b, 2);
}

bool synced(FileHandle* f) { return fio_sync(f) == 0; }

// The member at the end of the file: fixed part, name, address, synced.
bool append(FileHandle* f, MailListMember* m) {
  if (fio_seek(f, 0, SEEK_END) != 0) return false;
  long end = fio_tell(f);
  if (end <= 0 || end > 0x7FFFFFFFL) return false;
  std::string bytes(MUSER_MEMBER_FIXED_SIZE, '\0');
  m->fixed.next_offset = 0;
  rec_encode(g_mlist_member_table, &m->fixed, reinterpret_cast<uint8_t*>(bytes.data()));
  bytes += m->name;
  bytes.push_back('\0');
  bytes += m->address;
  bytes.push_back('\0');
  if (!put(f, end, bytes.data(), bytes.size()) || !synced(f)) return false;
  m->offset = uint32_t(end);
  return true;
}

// Where the link to the member at index lies: its predecessor's next
// field, or the list's first-member field.
int64_t link_field(const MailListRecord& list, size_t index) {
  return index == 0 ? int64_t(list.fixed.own_offset) : int64_t(list.members[index - 1].offset);
}

bool change(MailListRecord* list, size_t index, ListStoreMode mode, FileHandle* f) {
  const uint32_t count_at = list->fixed.own_offset + 4;
  switch (mode) {
    case LIST_APPEND: {
      MailListMember& m = list->members[index];
      if (!append(f, &m)) return false;
      // Linked and synced before it is counted.
      if (!put32(f, link_field(*list, index), m.offset) || !synced(f)) return false;
      if (!put16(f, count_at, uint16_t(list->members.size())) || !synced(f)) return false;
      if (index == 0)
        list->fixed.first_member = m.offset;
      else
        list->members[index - 1].fixed.next_offset = m.offset;
      list->fixed.member_count = uint16_t(list->members.size());
      return true;
    }
    case LIST_REMOVE: {
      uint32_t next = index + 1 < list->members.size() ? list->members[index + 1].offset : 0;
      // Unlinked and synced before the count goes down.
      if (!put32(f, link_field(*list, index), next) || !synced(f)) return false;
      if (!put16(f, count_at, uint16_t(list->members.size() - 1)) || !synced(f)) return false;
      if (index == 0)
        list->fixed.first_member = next;
      else
        list->members[index - 1].fixed.next_offset = next;
      list->members.erase(list->members.begin() + long(index));
      list->fixed.member_count = uint16_t(list->members.size());
      return true;
    }
    case LIST_REWRITE: {
      MailListMember& m = list->members[index];
      uint8_t b[MUSER_MEMBER_FIXED_SIZE];
      rec_encode(g_mlist_member_table, &m.fixed, b);
      return put(f, m.offset, b, sizeof b) && synced(f);
    }
  }
  return false;
}

// Whether the file still holds the list as it was loaded: its fixed part at
// its own offset with the same links and count, and, for a member that is
// changed, that member at its offset with the same link. A file another
// program wrote again under the same stamp is caught here.
bool still_there(FileHandle* f, const MailListRecord& list, const MailListMember* m) {
  uint8_t b[MUSER_LIST_FIXED_SIZE];
  MailListFixed now{};
  if (fio_seek(f, long(list.fixed.own_offset), SEEK_SET) != 0 || fio_read(b, 1, sizeof b, f) != sizeof b) return false;
  rec_decode(g_mlist_fixed_table, b, &now);
  if (now.own_offset != list.fixed.own_offset || now.first_member != list.fixed.first_member ||
      now.member_count != list.fixed.member_count)
    return false;
  if (m == nullptr) return true;
  uint8_t mb[MUSER_MEMBER_FIXED_SIZE];
  MailListMemberFixed mf{};
  if (fio_seek(f, long(m->offset), SEEK_SET) != 0 || fio_read(mb, 1, sizeof mb, f) != sizeof mb) return false;
  rec_decode(g_mlist_member_table, mb, &mf);
  return mf.next_offset == m->fixed.next_offset;
}

}  // namespace

bool list_store_member(MailListRecord* list, size_t index, ListStoreMode mode) {
  if (list == nullptr || list->store == nullptr || index >= list->members.size() || list->fixed.own_offset == 0)
    return false;
  if (mode != LIST_APPEND && list->members[index].offset == 0) return false;
  // The link of a member in memory follows the table: the file's chain is
  // the table's order, which is the order the loader read it in.
  if (mode == LIST_APPEND && index + 1 != list->members.size()) return false;
  FileHandle* f = list->store->begin(*list);
  if (f == nullptr) {
    log_msg(LOG_ERROR, kMsgStoreFailed, list->name.c_str(), list->store->name);
    if (mode == LIST_APPEND) list->members.pop_back();
    return false;
  }
  const MailListMember* touched = mode == LIST_APPEND ? (index > 0 ? &list->members[index - 1] : nullptr)
                                                     : &list->members[index];
  bool ok = still_there(f, *list, touched) && change(list, index, mode, f);
  bool stamp = ok && list->store->stamps && mode != LIST_REWRITE;
  if (!list->store->end(f, stamp)) ok = false;
  if (!ok) {
    log_msg(LOG_ERROR, kMsgStoreFailed, list->name.c_str(), list->store->name);
    // An appended member that is not counted is not one: a later append
    // links over it.
    if (mode == LIST_APPEND) list->members.pop_back();
  }
  return ok;
}

bool list_store_issue(MailListRecord* list) {
  if (list == nullptr || list->store == nullptr || list->fixed.own_offset == 0) return false;
  FileHandle* f = list->store->begin(*list);
  if (f == nullptr) return false;
  bool ok = still_there(f, *list, nullptr) && put16(f, int64_t(list->fixed.own_offset) + 38, list->fixed.digest_issue) && synced(f);
  if (!list->store->end(f, false)) ok = false;
  if (!ok) log_msg(LOG_ERROR, kMsgStoreFailed, list->name.c_str(), list->store->name);
  return ok;
}

int list_find_member(const MailListRecord& list, const std::string& address) {
  for (size_t i = 0; i < list.members.size(); ++i)
    if (::strcasecmp(list.members[i].address.c_str(), address.c_str()) == 0) return int(i);
  return -1;
}
