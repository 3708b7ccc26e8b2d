/*
 * Reads and writes the FTP server's configuration image, reads its user image, and makes and
 * checks the stored forms of a password. Decoding copies the fixed records first and then walks
 * the variable parts behind them with one running position, testing every count against the bytes
 * left before allocating for it. The raw bytes are kept beside the decoded fields, and
 * cfg_ftpd_serv_encode builds on those raw bytes. A changed scalar field must therefore be written
 * into raw as well, or it is lost; the class, mount and mask lists are taken from the vectors.
 */
#include "core/cfg_ftpd.h"

#include <cstddef>
#include <cstring>

#include "core/cfg_general.h"
#include "core/cipher.h"
#include "core/le.h"
#include "core/md5.h"

namespace {

// Bits without a name, such as 0 to 6 of main_flags, are still covered by the row for the whole
// byte. cfg_ftpd_serv_encode writes class_count and mask_count at offsets 6 and 1031 by number, so
// those must move together with their rows.
const RecField kConfigFields[] = {
    REC_FIELD(FtpServerConfig, stamp, 0, 4, RK_I32),
    REC_FIELD(FtpServerConfig, port, 4, 2, RK_U16),
    REC_FIELD(FtpServerConfig, class_count, 6, 2, RK_U16),
    REC_FIELD(FtpServerConfig, user_count, 8, 2, RK_U16),
    REC_FIELD(FtpServerConfig, max_known, 10, 2, RK_U16),
    REC_FIELD(FtpServerConfig, max_email, 12, 2, RK_U16),
    REC_FIELD(FtpServerConfig, max_unknown, 14, 2, RK_U16),
    REC_FIELD(FtpServerConfig, bad_passwords, 16, 2, RK_U16),
    REC_FIELD(FtpServerConfig, idle_minutes, 18, 2, RK_U16),
    REC_FIELD(FtpServerConfig, welcome_file, 20, 250, RK_TEXT),
    REC_FIELD(FtpServerConfig, login_file, 270, 250, RK_TEXT),
    REC_FIELD(FtpServerConfig, name_ring_size, 520, 1, RK_U8),
    REC_FIELD(FtpServerConfig, log_flags, 521, 1, RK_U8),
    REC_BITS("log_sessions", 521, 1, 0, 1),
    REC_BITS("log_ftp", 521, 1, 1, 1),
    REC_BITS("log_transfers", 521, 1, 2, 1),
    REC_BITS("log_logins", 521, 1, 3, 1),
    REC_BITS("log_dirs", 521, 1, 4, 1),
    REC_BITS("log_renames", 521, 1, 5, 1),
    REC_BITS("log_commands", 521, 1, 6, 1),
    REC_BITS("hide_passwords", 521, 1, 7, 1),
    REC_FIELD(FtpServerConfig, log_flags2, 522, 1, RK_U8),
    REC_BITS("log_replies", 522, 1, 0, 1),
    REC_BITS("lookup_names", 522, 1, 1, 1),
    REC_FIELD(FtpServerConfig, reserved_523, 523, 1, RK_U8),
    REC_FIELD(FtpServerConfig, main_flags, 524, 1, RK_U8),
    REC_BITS("watch_outbound", 524, 1, 7, 1),
    REC_FIELD(FtpServerConfig, session_log, 525, 250, RK_TEXT),
    REC_FIELD(FtpServerConfig, ftp_log, 775, 250, RK_TEXT),
    REC_FIELD(FtpServerConfig, viewer_entries, 1025, 2, RK_U16),
    REC_FIELD(FtpServerConfig, session_log_kb, 1027, 2, RK_U16),
    REC_FIELD(FtpServerConfig, ftp_log_kb, 1029, 2, RK_U16),
    REC_FIELD(FtpServerConfig, mask_count, 1031, 2, RK_U16),
    REC_FIELD(FtpServerConfig, access_flags, 1033, 1, RK_U8),
    REC_BITS("masks_admit", 1033, 1, 0, 1),
    REC_BITS("foreign_data", 1033, 1, 1, 1),
    REC_BITS("low_data_ports", 1033, 1, 2, 1),
    REC_BITS("log_empty_line", 1033, 1, 3, 1),
};

// The slot at 28 carries no data in the file: the mount strings come after the last class record,
// and the encoder writes four zero bytes here.
const RecField kClassFields[] = {
    REC_FIELD(FtpClassRecord, time, 0, 4, RK_I32),
    REC_FIELD(FtpClassRecord, reserved_4, 4, 20, RK_BYTES),
    REC_FIELD(FtpClassRecord, class_id, 24, 2, RK_U16),
    REC_FIELD(FtpClassRecord, mount_count, 26, 2, RK_U16),
    REC_SLOT("mounts", 28),
};

// kind takes the two lowest bits of flags, so the single flags start at bit 2: 0x22 is kind 2 with
// disabled set.
const RecField kUserFields[] = {
    REC_FIELD(FtpUserRecord, name, 0, 40, RK_TEXT),
    // The stored form; kovconf takes the password itself under its own key.
    RecField{"password_raw", 40, 40, RK_BYTES, 0, 0, offsetof(FtpUserRecord, password)},
    REC_FIELD(FtpUserRecord, home, 80, 250, RK_TEXT),
    REC_FIELD(FtpUserRecord, flags, 330, 1, RK_U8),
    REC_BITS("kind", 330, 1, 0, 2),
    REC_BITS("delete_append", 330, 1, 2, 1),
    REC_BITS("node_linked", 330, 1, 3, 1),
    REC_BITS("refuse_disabled", 330, 1, 4, 1),
    REC_BITS("disabled", 330, 1, 5, 1),
    REC_BITS("limit_ends_transfer", 330, 1, 6, 1),
    REC_BITS("system_account", 330, 1, 7, 1),
    REC_FIELD(FtpUserRecord, reserved_331, 331, 2, RK_BYTES),
    REC_FIELD(FtpUserRecord, class_id, 333, 2, RK_U16),
    REC_FIELD(FtpUserRecord, node_id, 335, 4, RK_U32),
    REC_FIELD(FtpUserRecord, rights_count, 339, 2, RK_U16),
    REC_FIELD(FtpUserRecord, days_left, 341, 2, RK_U16),
    REC_FIELD(FtpUserRecord, files_up, 343, 4, RK_I32),
    REC_FIELD(FtpUserRecord, files_down, 347, 4, RK_I32),
    REC_FIELD(FtpUserRecord, kb_up, 351, 4, RK_I32),
    REC_FIELD(FtpUserRecord, kb_down, 355, 4, RK_I32),
    REC_FIELD(FtpUserRecord, file_ratio_up, 359, 2, RK_U16),
    REC_FIELD(FtpUserRecord, file_ratio_down, 361, 2, RK_U16),
    REC_FIELD(FtpUserRecord, kb_ratio_up, 363, 2, RK_U16),
    REC_FIELD(FtpUserRecord, kb_ratio_down, 365, 2, RK_U16),
    REC_FIELD(FtpUserRecord, max_logins, 367, 1, RK_U8),
    REC_FIELD(FtpUserRecord, session_minutes, 368, 2, RK_U16),
    REC_FIELD(FtpUserRecord, up_speed, 370, 2, RK_U16),
    REC_FIELD(FtpUserRecord, down_speed, 372, 2, RK_U16),
};

// Bit 5 has no name, so rmdir is bit 6. A rights byte of 0x0D means read, enter and list.
const RecField kRightFields[] = {
    REC_FIELD(FtpUserRight, path, 0, 250, RK_TEXT),
    REC_FIELD(FtpUserRight, rights, 250, 1, RK_U8),
    REC_BITS("read", 250, 1, 0, 1),
    REC_BITS("write", 250, 1, 1, 1),
    REC_BITS("enter", 250, 1, 2, 1),
    REC_BITS("list", 250, 1, 3, 1),
    REC_BITS("delete", 250, 1, 4, 1),
    REC_BITS("rmdir", 250, 1, 6, 1),
    REC_BITS("pattern", 250, 1, 7, 1),
};

// One NUL-terminated string at *pos: false when it runs past the end or is
// longer than FTPD_STRING_MAX.
bool take_string(const uint8_t* data, size_t len, size_t* pos, std::string* out) {
  // Needs *pos <= len, or the subtraction below would wrap; the callers keep to that because they
  // move pos only past bytes they have checked.
  size_t start = *pos;
  // The search covers the longest allowed string and its NUL, or what is left of the data if that
  // is less. At the end of the data the limit is 0, nothing is found and the result is false.
  size_t limit = len - start < FTPD_STRING_MAX + 1 ? len - start : FTPD_STRING_MAX + 1;
  const void* nul = std::memchr(data + start, 0, limit);
  if (nul == nullptr) return false;
  // With "abc" and its NUL at position 10, n is 3 and the next string starts at 14.
  size_t n = static_cast<const uint8_t*>(nul) - (data + start);
  out->assign(reinterpret_cast<const char*>(data + start), n);
  *pos = start + n + 1;
  return true;
}

// The scrambler key of a user: the name, then the start of the
// configuration files' key text, at most 49 characters.
std::string password_key(const char* user) {
  // A name that fills its 40-byte field has no NUL, hence the bound.
  std::string key(user, strnlen(user, 40));
  if (key.size() > 49) key.resize(49);
  // A 10-character name leaves room for 39, so 30 characters of the key text are added; a
  // 40-character name leaves room for 9.
  size_t room = 49 - key.size();
  size_t take = room < 30 ? room : 30;
  key.append(CFG_SCRAMBLE_KEY, strnlen(CFG_SCRAMBLE_KEY, take));
  return key;
}

// Serves both directions: running it again with the same name restores the text. Since the name is
// part of the key, a renamed user's password has to be scrambled anew.
void scramble(const char* user, uint8_t* buf, size_t len) {
  CipherCtx c;
  cipher_init(&c, CIPHER_SCRAMBLER, password_key(user).c_str());
  cipher_encrypt(&c, buf, len);
  cipher_free(&c);
}

}  // namespace

const RecTable g_ftpd_config_table = {"FtpServerConfig", FTPD_CONFIG_SIZE, kConfigFields,
                                      sizeof kConfigFields / sizeof kConfigFields[0]};
const RecTable g_ftpd_class_table = {"FtpClass", FTPD_CLASS_SIZE, kClassFields,
                                     sizeof kClassFields / sizeof kClassFields[0]};
const RecTable g_ftpd_user_table = {"FtpUserRecord", FTPD_USER_SIZE, kUserFields,
                                    sizeof kUserFields / sizeof kUserFields[0]};
const RecTable g_ftpd_right_table = {"FtpUserRight", FTPD_RIGHT_SIZE, kRightFields,
                                     sizeof kRightFields / sizeof kRightFields[0]};

// On false, why holds the reason and out may be partly filled, so use out only after true.
bool cfg_ftpd_serv_decode(const uint8_t* data, size_t len, FtpServFile* out, std::string* why) {
  *out = FtpServFile{};
  if (len < FTPD_CONFIG_SIZE) {
    *why = "the header is cut short (" + std::to_string(len) + " of " + std::to_string(FTPD_CONFIG_SIZE) +
           " bytes)";
    return false;
  }
  std::memcpy(out->raw, data, FTPD_CONFIG_SIZE);
  rec_decode(g_ftpd_config_table, data, &out->cfg);
  size_t pos = FTPD_CONFIG_SIZE;
  uint32_t classes = out->cfg.class_count;
  // Comparing with the bytes left, rather than adding to pos, cannot overflow, and it comes before
  // the resize so that a false count allocates nothing.
  if (uint64_t(classes) * FTPD_CLASS_SIZE > len - pos) {
    *why = "class_count " + std::to_string(classes) + " runs past the end of the file";
    return false;
  }
  out->classes.resize(classes);
  for (FtpClassEntry& c : out->classes) {
    std::memcpy(c.raw, data + pos, FTPD_CLASS_SIZE);
    rec_decode(g_ftpd_class_table, data + pos, &c.rec);
    pos += FTPD_CLASS_SIZE;
  }
  // A second pass, because the mount strings of all classes follow the last class record, in class
  // order.
  for (size_t i = 0; i < out->classes.size(); ++i) {
    FtpClassEntry& c = out->classes[i];
    // Each pair takes at least two bytes: a count the file cannot hold is
    // refused before anything is reserved for it.
    if (uint64_t(c.rec.mount_count) * 2 > len - pos) {
      *why = "class " + std::to_string(i + 1) + ": mount_count runs past the end of the file";
      return false;
    }
    c.mounts.resize(c.rec.mount_count);
    for (FtpMountPair& m : c.mounts) {
      // The real path is stored before the virtual one, and || keeps that reading order.
      if (!take_string(data, len, &pos, &m.real) || !take_string(data, len, &pos, &m.virt)) {
        *why = "class " + std::to_string(i + 1) + ": a mount string without its end";
        return false;
      }
    }
  }
  // A mask takes at least its NUL, so there can't be more masks than bytes left.
  if (uint64_t(out->cfg.mask_count) > len - pos) {
    *why = "mask_count runs past the end of the file";
    return false;
  }
  out->masks.resize(out->cfg.mask_count);
  for (std::string& m : out->masks) {
    if (!take_string(data, len, &pos, &m)) {
      *why = "an address mask without its end";
      return false;
    }
  }
  // Leftover bytes mean that the counts and the data disagree, so the file is refused rather than
  // cut on the next save.
  if (pos != len) {
    *why = std::to_string(len - pos) + " bytes after the last address mask";
    return false;
  }
  return true;
}

// The lists must fit the format: at most 65535 entries each, and strings without an inner NUL and
// no longer than FTPD_STRING_MAX, or cfg_ftpd_serv_decode will not read back what was written.
std::vector<uint8_t> cfg_ftpd_serv_encode(const FtpServFile& f) {
  std::vector<uint8_t> b(f.raw, f.raw + FTPD_CONFIG_SIZE);
  // The counts come from the vectors, not from cfg or raw, so adding or removing entries needs no
  // other update.
  le_put16(&b[6], uint16_t(f.classes.size()));
  le_put16(&b[1031], uint16_t(f.masks.size()));
  for (const FtpClassEntry& c : f.classes) {
    uint8_t raw[FTPD_CLASS_SIZE];
    std::memcpy(raw, c.raw, sizeof raw);
    le_put16(&raw[26], uint16_t(c.mounts.size()));
    // raw may still hold old bytes in the mounts slot; they are cleared instead of being written
    // back.
    std::memset(&raw[28], 0, 4);
    b.insert(b.end(), raw, raw + sizeof raw);
  }
  auto put = [&b](const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
  };
  // All mounts go before all masks, the order in which the decoder reads them.
  for (const FtpClassEntry& c : f.classes)
    for (const FtpMountPair& m : c.mounts) {
      put(m.real);
      put(m.virt);
    }
  for (const std::string& m : f.masks) put(m);
  return b;
}

// This data has no header, so the caller supplies the number of users. Unlike the configuration
// decoder, it leaves out empty on failure.
bool cfg_ftpd_users_decode(const uint8_t* data, size_t len, uint32_t user_count,
                           std::vector<FtpUserEntry>* out, std::string* why) {
  out->clear();
  if (uint64_t(user_count) * FTPD_USER_SIZE > len) {
    *why = "user_count " + std::to_string(user_count) + " runs past the end of the file";
    return false;
  }
  out->resize(user_count);
  size_t pos = 0;
  for (FtpUserEntry& u : *out) {
    // offset and rights_offset are positions in data, so an entry can be traced back to its bytes
    // in the file.
    u.offset = pos;
    std::memcpy(u.raw, data + pos, FTPD_USER_SIZE);
    rec_decode(g_ftpd_user_table, data + pos, &u.rec);
    pos += FTPD_USER_SIZE;
  }
  // The rights records of all users follow the last user record, in user order, so pos carries on
  // from one user to the next.
  for (size_t i = 0; i < out->size(); ++i) {
    FtpUserEntry& u = (*out)[i];
    if (uint64_t(u.rec.rights_count) * FTPD_RIGHT_SIZE > len - pos) {
      *why = "user " + std::to_string(i + 1) + ": rights_count runs past the end of the file";
      out->clear();
      return false;
    }
    u.rights.resize(u.rec.rights_count);
    u.rights_offset = pos;
    for (FtpUserRight& r : u.rights) {
      rec_decode(g_ftpd_right_table, data + pos, &r);
      pos += FTPD_RIGHT_SIZE;
    }
  }
  if (pos != len) {
    *why = std::to_string(len - pos) + " bytes after the last rights record";
    out->clear();
    return false;
  }
  return true;
}

// The digest fills the first 16 bytes and the rest stay zero. The terminating NUL is not hashed.
void cfg_ftpd_password_md5(const char* text, uint8_t out[FTPD_PASSWORD_SIZE]) {
  std::memset(out, 0, FTPD_PASSWORD_SIZE);
  Md5Ctx c;
  md5_init(&c);
  md5_update(&c, text, std::strlen(text));
  md5_final(out, &c);
}

// The terminator is scrambled with the text and the bytes behind it stay plain zero: "abc" gives 4
// scrambled bytes, then zeros. An empty or too long text returns false and leaves out all zero.
bool cfg_ftpd_password_scramble(const char* user, const char* text, uint8_t out[FTPD_PASSWORD_SIZE]) {
  std::memset(out, 0, FTPD_PASSWORD_SIZE);
  size_t n = std::strlen(text);
  if (n == 0 || n + 1 > FTPD_PASSWORD_SIZE) return false;
  std::memcpy(out, text, n + 1);
  scramble(user, out, n + 1);
  return true;
}

bool cfg_ftpd_password_unscramble(const char* user, const uint8_t stored[FTPD_PASSWORD_SIZE],
                                  std::string* text) {
  uint8_t buf[FTPD_PASSWORD_SIZE];
  std::memcpy(buf, stored, sizeof buf);
  // The key stream does not depend on the data, so the whole field
  // unscrambles in one call; the first NUL is the terminator.
  scramble(user, buf, sizeof buf);
  const void* nul = std::memchr(buf, 0, sizeof buf);
  // No NUL means the field does not hold this form, and a NUL in front would be an empty password,
  // which scrambling never stores.
  if (nul == nullptr || nul == buf) return false;
  text->assign(reinterpret_cast<const char*>(buf), static_cast<const uint8_t*>(nul) - buf);
  // A NUL can turn up by chance, so the text is scrambled again and compared over the whole field,
  // including the zeros after the terminator. text is already assigned when this check fails; use
  // it only after true.
  uint8_t again[FTPD_PASSWORD_SIZE];
  return cfg_ftpd_password_scramble(user, text->c_str(), again) &&
         std::memcmp(again, stored, sizeof again) == 0;
}

// Scrambles the offered text and compares the results, so the stored password is not unscrambled
// here.
bool cfg_ftpd_password_scrambled_equal(const char* user, const uint8_t stored[FTPD_PASSWORD_SIZE],
                                       const char* text) {
  size_t n = std::strlen(text);
  // The same bounds as in cfg_ftpd_password_scramble: they keep the copy inside buf, and an empty
  // text never matches.
  if (n == 0 || n + 1 > FTPD_PASSWORD_SIZE) return false;
  uint8_t buf[FTPD_PASSWORD_SIZE];
  std::memcpy(buf, text, n + 1);
  scramble(user, buf, n + 1);
  // The scrambled terminator is part of the comparison: a text that is only
  // the beginning of the password, or runs on past it, differs there.
  bool same = std::memcmp(buf, stored, n + 1) == 0;
  std::memset(buf, 0, sizeof buf);
  return same;
}
