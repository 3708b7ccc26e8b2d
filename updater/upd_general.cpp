/*
 * Takes general.kov from one layout to the next and stamps the version that it and nodes.kov
 * carry. upd_general_step reads the old file in order, descrambles the config record and each
 * account, lets the step's callbacks change them in memory, and writes them scrambled to
 * general.tmp, together with the items behind each account. upd_stamp_version changes just the
 * version bytes. Both set g_upd_version and g_upd_beta before they touch a file, so a caller that
 * needs the old version must save it first.
 */
#include "updater/upd_general.h"

#include <cstring>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/cfg_rules.h"
#include "core/cipher.h"
#include "core/le.h"
#include "core/rec.h"
#include "updater/upd_file.h"

uint16_t g_upd_version = 0;
uint8_t g_upd_beta = 0;

namespace {

// The context moves along its key stream with each call, so one object serves one pass over a file
// in one direction. Copying is barred so that each context is freed once.
struct Scrambler {
  CipherCtx ctx{};
  Scrambler() { cipher_init(&ctx, CIPHER_SCRAMBLER, CFG_SCRAMBLE_KEY); }
  ~Scrambler() { cipher_free(&ctx); }
  Scrambler(const Scrambler&) = delete;
  Scrambler& operator=(const Scrambler&) = delete;
};

uint32_t general_off(const char* name) { return rec_find(g_general_table, name)->off; }

// Either stream may be null, as when the work file couldn't be created. The result is always
// false, so callers can return it directly.
bool fail(FILE* in, FILE* out, const char* work) {
  if (in) std::fclose(in);
  if (out) std::fclose(out);
  std::remove(work);
  return false;
}

// nodes.kov carries the same version, unscrambled.
bool stamp_nodes(uint16_t version, uint8_t beta) {
  FILE* in = upd_open_read("nodes.kov");
  // A missing nodes.kov is no error here, while a missing general.kov fails the stamp.
  if (in == nullptr) return true;
  FILE* out = upd_create("nodes.tmp");
  uint8_t head[3];
  if (out == nullptr || !upd_read(in, head, sizeof head)) return fail(in, out, "nodes.tmp");
  le_put16(head, version);
  head[2] = beta;
  if (!upd_write(out, head, sizeof head) || !upd_copy_rest(in, out)) return fail(in, out, "nodes.tmp");
  return upd_replace_file(in, out, "nodes.tmp", "nodes.kov");
}

// The items of one account, and its gateway strings; the type, flags2 and
// item count are the account's last four bytes in every layout that has
// items.
bool copy_items(FILE* in, FILE* out, const uint8_t* acc, uint32_t size, UpdItems how) {
  // Counting from the end makes this work for every account size: with 336 bytes the type is byte
  // 332, flags2 byte 334 and the item count byte 335.
  uint8_t type = acc[size - 4], flags2 = acc[size - 2], count = acc[size - 1];
  for (unsigned i = 0; i < count; ++i) {
    uint8_t head[HDR_RULESET_HEAD_SIZE];
    if (!upd_read(in, head, sizeof head) || !upd_write(out, head, sizeof head)) return false;
    if ((head[0] & HDR_ACTION_MASK) == HDR_ACTION_TEXT && !upd_copy_string(in, out)) return false;
    // The byte that holds the action also holds the number of rules, in its upper bits. The rules
    // stand behind the action's text, so the text has to be copied first.
    unsigned rules = head[0] >> HDR_COUNT_SHIFT;
    for (unsigned r = 0; r < rules; ++r) {
      uint8_t rule[HDR_RULE_SIZE];
      if (!upd_read(in, rule, sizeof rule)) return false;
      bool ok = how == UPD_ITEMS_RULES ? upd_convert_rule(out, rule) : upd_write(out, rule, sizeof rule);
      if (!ok) return false;
    }
  }
  // These strings stand after all the items. Copying one too few or too many would make the next
  // account's read start at the wrong byte.
  if (type & MA_TYPE_GATEWAY) {
    if (!upd_copy_string(in, out)) return false;
    if ((flags2 & MA_FLAGS2_TEXT_B) && !upd_copy_string(in, out)) return false;
  }
  return true;
}

}  // namespace

bool upd_read_version(const char* name, uint16_t* version, uint8_t* beta, uint16_t* stored) {
  FILE* f = upd_open_read(name);
  if (f == nullptr) return false;
  uint8_t head[3];
  bool ok = upd_read(f, head, sizeof head);
  std::fclose(f);
  if (!ok) return false;
  *stored = le_get16(head);
  // Descrambling works in place, so the raw word had to be taken before it; upd_main tests both
  // readings.
  Scrambler s;
  cipher_decrypt(&s.ctx, head, sizeof head);
  *version = le_get16(head);
  *beta = head[2];
  return true;
}

bool upd_stamp_version(uint16_t version, uint8_t beta) {
  g_upd_version = version;
  g_upd_beta = beta;
  FILE* in = upd_open_read("general.kov");
  if (in == nullptr) return false;
  FILE* out = upd_create("general.tmp");
  uint8_t head[3];
  if (out == nullptr || !upd_read(in, head, sizeof head)) return fail(in, out, "general.tmp");
  // A scrambled byte depends only on its position and the key, so the rest
  // of the record keeps its stored form.
  {
    Scrambler rd;
    cipher_decrypt(&rd.ctx, head, sizeof head);
  }
  le_put16(head, version);
  head[2] = beta;
  {
    // A fresh context, because rd has already moved three bytes along the key stream and these
    // bytes must be scrambled from its start.
    Scrambler wr;
    cipher_encrypt(&wr.ctx, head, sizeof head);
  }
  if (!upd_write(out, head, sizeof head) || !upd_copy_rest(in, out)) return fail(in, out, "general.tmp");
  if (!upd_replace_file(in, out, "general.tmp", "general.kov")) return false;
  return stamp_nodes(version, beta);
}

bool upd_general_step(uint16_t version, uint8_t beta, const UpdGeneralStep& s) {
  g_upd_version = version;
  g_upd_beta = beta;
  FILE* in = upd_open_read("general.kov");
  if (in == nullptr) return false;
  FILE* out = upd_create("general.tmp");
  if (out == nullptr) return fail(in, out, "general.tmp");
  // The two streams drift apart when sizes change: an unchanged account moves both by 336 - 40 =
  // 296 bytes, but one that grows to 406 moves wr by 366. Every record must therefore pass through
  // both contexts in file order.
  Scrambler rd, wr;
  // The buffer holds the largest record of any version.
  uint8_t* rec = g_upd_buf;
  std::memset(rec, 0, CFG_GENERAL_SIZE);
  if (s.old_size > CFG_GENERAL_SIZE || s.new_size > CFG_GENERAL_SIZE || !upd_read(in, rec, s.old_size))
    return fail(in, out, "general.tmp");
  cipher_decrypt(&rd.ctx, rec, s.old_size);
  // Version and beta go in before s.record runs and account_count is read after it, so the
  // callback must leave the count where the present table has it. The count is also taken before
  // scrambling hides it.
  le_put16(rec + general_off("version"), version);
  rec[general_off("beta")] = beta;
  if (s.record) s.record(rec);
  unsigned accounts = rec[general_off("account_count")];
  cipher_encrypt(&wr.ctx, rec, s.new_size);
  if (!upd_write(out, rec, s.new_size)) return fail(in, out, "general.tmp");
  for (unsigned i = 0; i < accounts; ++i) {
    uint8_t acc[CFG_ACCOUNT_SIZE] = {};
    if (!upd_read(in, acc, UPD_ACCOUNT_OLD_SIZE)) return fail(in, out, "general.tmp");
    cipher_decrypt(&rd.ctx, acc + CFG_ACCOUNT_PLAIN, UPD_ACCOUNT_OLD_SIZE - CFG_ACCOUNT_PLAIN);
    uint32_t size = s.account ? s.account(acc) : UPD_ACCOUNT_OLD_SIZE;
    uint8_t plain[CFG_ACCOUNT_SIZE];
    // copy_items needs the type, flags2 and count in clear, and the call below scrambles acc in
    // place.
    std::memcpy(plain, acc, size);
    cipher_encrypt(&wr.ctx, acc + CFG_ACCOUNT_PLAIN, size - CFG_ACCOUNT_PLAIN);
    if (!upd_write(out, acc, size)) return fail(in, out, "general.tmp");
    if (s.items != UPD_ITEMS_NONE && !copy_items(in, out, plain, size, s.items)) return fail(in, out, "general.tmp");
  }
  if (s.after_accounts && !s.after_accounts(out)) return fail(in, out, "general.tmp");
  if (!upd_copy_rest(in, out)) return fail(in, out, "general.tmp");
  return upd_replace_file(in, out, "general.tmp", "general.kov");
}

bool upd_convert_rule(FILE* out, const uint8_t* old) {
  uint8_t rule[HDR_RULE_SIZE];
  upd_rule_bytes(old, rule);
  return upd_write(out, rule, sizeof rule);
}

// The two buffers must not overlap: rule is zeroed before the text of old is read.
void upd_rule_bytes(const uint8_t* old, uint8_t* rule) {
  static const char* const kNames[] = {"Return-Path:", "Received:", "Organization:", "Reply-To:"};
  // Old kinds 0 and 1 change places, and 2 stays as it is.
  static const uint8_t kKind[] = {1, 0, 2};
  // For example, old byte 0x3B is kind 3 with bits 3, 4 and 5 set, so keep becomes 0x08 | 0x60 =
  // 0x68. Old bits 6 and 7 are dropped.
  unsigned kind = old[0] & 0x07;
  std::memset(rule, 0, HDR_RULE_SIZE);
  // Old bit 3 keeps its place (the test), bits 4-5 become the chaining.
  uint8_t keep = uint8_t((old[0] & 0x08) | ((old[0] & 0x30) << 1));
  if (kind <= 2) {
    rule[0] = uint8_t(kKind[kind] | keep);
    std::memcpy(rule + 1, old + 1, HDR_RULE_TEXT_SIZE);
  } else if (kind <= 6) {
    rule[0] = uint8_t(HDR_KIND_NAMED | keep);
    const char* name = kNames[kind - 3];
    // Old kinds 3 to 6 each implied a header; the new form stores the name, a NUL and the pattern.
    // For "Return-Path:" n is 13, which leaves HDR_RULE_TEXT_SIZE - 14 bytes for the pattern. A
    // longer one is cut, and the zeroed field supplies its NUL.
    size_t n = std::strlen(name) + 1;  // with its NUL
    std::memcpy(rule + 1, name, n);
    size_t room = HDR_RULE_TEXT_SIZE - n - 1;  // the pattern ends with a NUL inside the field
    size_t len = strnlen(reinterpret_cast<const char*>(old + 1), HDR_RULE_TEXT_SIZE);
    std::memcpy(rule + 1 + n, old + 1, len < room ? len : room);
  } else {
    // No header is named for kind 7: it becomes a named-header rule whose
    // name is the old text, which no mail carries, so that it matches as
    // little as before and the sysop still finds the text.
    rule[0] = uint8_t(HDR_KIND_NAMED | keep);
    std::memcpy(rule + 1, old + 1, HDR_RULE_TEXT_SIZE);
  }
}
