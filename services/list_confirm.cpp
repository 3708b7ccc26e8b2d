/*
 * Runs the renewal of list memberships and starts the digest. list_periodic asks list_confirm_step
 * what each member's state and deadline call for, then sends a request or the last notice and
 * applies the consequence. Progress is kept in the member record: state 0 is confirmed, 1 to 3
 * count the requests sent, and 4 follows the last notice. The caller must have loaded and locked
 * the list, since members are rewritten or removed on the way.
 */
#include "services/list_confirm.h"

#include <openssl/rand.h>

#include "core/lang.h"
#include "services/list_post.h"
#include "services/list_robot.h"

namespace {

// Main table.
enum : uint32_t {
  M_OWNER_CHANGE_SUBJECT = 355, M_REQUEST_SUBJECT = 359, M_REQUEST = 360, M_SUSPEND = 361, M_DROP = 362,
  M_LAST_NOTICE = 363, M_OWNER_LAPSED = 364, M_REQUEST_LOG = 1228, M_LAPSED_LOG = 1229,
};

void log(const ListEnv& env, const std::string& t) {
  // The text goes through "%s" because addresses and list names may contain percent signs.
  if (env.be->log != nullptr) env.be->log(env.log_level, "%s", t.c_str());
}

// Reads the same flag that list_periodic acts on, so the mail announces what will really happen.
std::string consequence(const MailListRecord& l) {
  return msg((l.fixed.flags53 & MLIST53_DROP_LAPSED) ? M_DROP : M_SUSPEND);
}

}  // namespace

bool list_new_code(uint32_t* code) {
  for (int i = 0; i < 8; ++i) {
    unsigned char b[4];
    if (RAND_bytes(b, sizeof b) != 1) return false;
    // Zero is tested after the top bit is masked off, since 0x80000000 would also become 0. Eight
    // zeros in a row count as failure, and *code is then left unchanged.
    uint32_t v = (uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24) & 0x7FFFFFFFu;
    if (v != 0) {
      *code = v;
      return true;
    }
  }
  return false;
}

bool list_confirm_request(MailListRecord* l, size_t index, const ListEnv& env) {
  if (index >= l->members.size()) return false;
  MailListMember& m = l->members[index];
  // Kept to undo the new code, deadline and state in memory when the record cannot be stored.
  MailListMember before = m;
  uint32_t now = uint32_t(std::time(nullptr));
  // Only a confirmed member gets a new code. Repeated requests name the same one, so an answer to
  // an earlier mail still fits.
  if (m.state() == 0) {
    if (!list_new_code(&m.fixed.confirm_code)) return false;
    m.fixed.confirm_deadline = now + LIST_CONFIRM_WINDOW;
  } else {
    // A deadline that passed long ago (the system was down) still leaves
    // the member the whole window.
    uint32_t from = m.fixed.confirm_deadline > now ? m.fixed.confirm_deadline : now;
    m.fixed.confirm_deadline = from + LIST_CONFIRM_WINDOW;
  }
  if (m.state() < 7) m.set_state(m.state() + 1);
  // Written before the request goes out: the code the mail names is the
  // one the robot will find.
  if (!list_store_member(l, index, LIST_REWRITE)) {
    m = before;
    return false;
  }
  std::string text = msg(M_REQUEST, l->name.c_str(), unsigned(l->fixed.expiry_days), env.robot.c_str(),
                         env.domain.c_str(), l->name.c_str(), unsigned(m.fixed.confirm_code), consequence(*l).c_str());
  log(env, msg(M_REQUEST_LOG, m.address.c_str(), l->name.c_str(), m.state()));
  return list_notice(env, m.address, msg(M_REQUEST_SUBJECT, l->description.c_str()), text + "\r\n");
}

bool list_confirm_reminder(MailListRecord* l, size_t index, const ListEnv& env) {
  if (index >= l->members.size()) return false;
  MailListMember& m = l->members[index];
  // Moves state 3 to 4, for which list_confirm_step asks nothing more.
  if (m.state() < 7) m.set_state(m.state() + 1);
  list_store_member(l, index, LIST_REWRITE);
  bool ok = list_notice(env, m.address, msg(M_REQUEST_SUBJECT, l->description.c_str()),
                        msg(M_LAST_NOTICE, l->name.c_str(), unsigned(l->fixed.expiry_days), consequence(*l).c_str()) +
                            "\r\n");
  if (!l->str(MLS_OWNER).empty())
    list_notice(env, l->str(MLS_OWNER), msg(M_OWNER_CHANGE_SUBJECT, l->name.c_str()),
                msg(M_OWNER_LAPSED, m.address.c_str(), l->name.c_str()) + "\r\n");
  return ok;
}

ListConfirmStep list_confirm_step(const MailListRecord& l, const MailListMember& m, uint32_t now) {
  if (l.fixed.expiry_days == 0) return LCS_NOTHING;
  unsigned s = m.state();
  if (s == 0) {
    // Computed in 64 bits: 50000 days are 4320000000 seconds, more than 32 bits hold.
    uint64_t due = uint64_t(m.fixed.period_start) + uint64_t(l.fixed.expiry_days) * 86400u;
    return due < now ? LCS_REQUEST : LCS_NOTHING;
  }
  if (m.fixed.confirm_deadline >= now) return LCS_NOTHING;
  // States 1 and 2 lead to the second and third request, state 3 to the last notice.
  if (s < LIST_CONFIRM_REQUESTS) return LCS_REQUEST;
  // After the last notice a suspended member is left alone until it
  // confirms: no notice every day.
  return s == LIST_CONFIRM_REQUESTS ? LCS_LAST_NOTICE : LCS_NOTHING;
}

bool list_is_digest_day(const MailListRecord& l, time_t now) {
  struct tm tm {};
  localtime_r(&now, &tm);
  // Bit 0 is the first of the month here, hence the minus one; in the weekly mask below, bit 0 is
  // Sunday.
  if (l.fixed.digest_days & MLIST_DIGEST_BY_MONTH) return (l.fixed.digest_month_days >> (tm.tm_mday - 1)) & 1u;
  return (l.fixed.digest_days >> tm.tm_wday) & 1u;
}

void list_periodic(MailListRecord* l, const ListEnv& env) {
  if (l == nullptr) return;
  uint32_t now = uint32_t(std::time(nullptr));
  // The index moves on at the end of the body only, because a removal brings the next member to
  // the same place.
  for (size_t i = 0; i < l->members.size();) {
    ListConfirmStep step = list_confirm_step(*l, l->members[i], now);
    if (step == LCS_REQUEST) {
      list_confirm_request(l, i, env);
    } else if (step == LCS_LAST_NOTICE) {
      list_confirm_reminder(l, i, env);
      // Copied, because the log line and the removal below must not depend on a reference into the
      // member vector.
      std::string address = l->members[i].address;
      bool drop = (l->fixed.flags53 & MLIST53_DROP_LAPSED) != 0;
      log(env, msg(M_LAPSED_LOG, address.c_str(), l->name.c_str(), consequence(*l).c_str()));
      if (drop) {
        // Only a successful removal skips the increment; after a failed one the loop must still
        // advance, or it would not end.
        if (list_store_member(l, i, LIST_REMOVE)) continue;
      } else {
        MailListMember& m = l->members[i];
        m.fixed.flags = uint8_t(m.fixed.flags & ~(MMEMBER_MAY_POST | MMEMBER_RECEIVES));
        list_store_member(l, i, LIST_REWRITE);
      }
    }
    ++i;
  }
  // Sent last, so that members dropped or suspended in this run are already out of the receivers.
  if (list_is_digest_day(*l, time_t(now))) list_send_digest(l, env);
}
