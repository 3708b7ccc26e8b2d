// The binkp frame layer: frames built and read, file names escaped on the
// wire, the arguments of the file commands, and the session's output: the
// FIFO of replies and the wire buffer that the send machine fills behind
// them.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/lang.h"
#include "sessions/bink_sess_state.h"

namespace {
// Characters that stay as they are in a file name on the wire, besides letters and digits. A space
// and a backslash are not among them, as the one separates arguments and the other starts an
// escape.
const char kPlainChars[] = "@&=+%$-_.!()#|";
}  // namespace

bool bink_istarts(const char* s, const char* prefix) { return strncasecmp(s, prefix, strlen(prefix)) == 0; }

// Gives -1 for a NUL too, which is what keeps unescape_to from reading past the end of a name.
int bink_hexval(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// ---------------------------------------------------------------- frames

size_t bink_frame_build(uint8_t* buf, int command, int length, CipherCtx* cipher) {
  // The buffer is laid out by the caller: data starts at byte 2, command text at byte 3 behind the
  // command byte. The length counts the command byte but not the header, so the text "abc" gives
  // length 4 and a frame of 6 bytes. A negative length means the text is NUL-terminated and is
  // measured here.
  if (length < 0) length = command == BINK_DATA ? 0 : int(strlen(reinterpret_cast<char*>(buf + 3)) + 1);
  if (length > BINK_FRAME_MAX) length = BINK_FRAME_MAX;
  uint16_t h = uint16_t(length) | (command == BINK_DATA ? 0 : BINK_CMD_BIT);
  buf[0] = uint8_t(h >> 8);
  buf[1] = uint8_t(h & 0xFF);
  if (command != BINK_DATA && length > 0) buf[2] = uint8_t(command);
  // The two header bytes stay plain, so the reader can find the frame's length before deciphering.
  if (cipher && length > 0) cipher_encrypt(cipher, buf + 2, size_t(length));
  return size_t(length) + 2;
}

uint16_t bink_clamp_frame_size(uint32_t configured) {
  // Zero stands for the default of 4096, not for an empty frame.
  if (configured == 0) return 4096;
  return configured > BINK_FRAME_MAX ? BINK_FRAME_MAX : uint16_t(configured);
}

size_t bink_reader_feed(BinkReader* r, const uint8_t* data, size_t len, bool* complete) {
  *complete = false;
  // Stops after one complete frame and returns the bytes used, so the caller handles that frame
  // and feeds the rest again. Header and body may be split at any byte, as what has arrived is
  // kept in the reader between calls.
  size_t used = 0;
  while (used < len) {
    if (!r->in_body) {
      r->header[r->header_have++] = data[used++];
      if (r->header_have < 2) continue;
      uint16_t h = uint16_t(r->header[0] << 8 | r->header[1]);
      r->header_have = 0;
      r->command = (h & BINK_CMD_BIT) != 0;
      r->length = h & BINK_LEN_MASK;
      r->have = 0;
      // One byte more than the body holds the NUL that lets command text be read as a string. The
      // buffer doubles from 8192 and is kept: a body of 10000 needs 10001 and gets 16384.
      size_t need = size_t(r->length) + 1;
      if (r->body.size() < need) {
        size_t n = r->body.empty() ? 8192 : r->body.size();
        while (n < need) n *= 2;
        r->body.resize(n);
      }
      // An empty frame is complete with its header; waiting for a body would swallow the next
      // frame's header.
      if (r->length == 0) {
        r->body[0] = 0;
        *complete = true;
        return used;
      }
      r->in_body = true;
      continue;
    }
    size_t take = std::min(len - used, size_t(r->length - r->have));
    memcpy(r->body.data() + r->have, data + used, take);
    r->have = uint16_t(r->have + take);
    used += take;
    if (r->have == r->length) {
      r->body[r->length] = 0;
      r->in_body = false;
      *complete = true;
      return used;
    }
  }
  return used;
}

// ---------------------------------------------------------------- names

void bink_escape_name(const char* name, char* out, size_t out_size) {
  if (out_size == 0) return;
  size_t o = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    bool plain = isalnum(*p) || (strchr(kPlainChars, *p) != nullptr);
    size_t need = plain ? 1 : 3;
    // Stops before a character that would not fit whole with the terminator, so no escape is cut
    // in half: with room for 4, "a b" becomes "a".
    if (o + need >= out_size) break;
    if (plain) {
      out[o++] = char(*p);
    } else {
      snprintf(out + o, 4, "\\%02x", *p);
      o += 3;
    }
  }
  out[o] = 0;
}

// Unescapes into out (room for the whole input); returns the decoded length
// (a decoded NUL is kept, so the caller can see it).
static size_t unescape_to(const char* in, char* out) {
  // Reads both "\x20" and "\20" as a space; a backslash without two hex digits behind it is kept
  // as a plain character. The checks run left to right and stop at the NUL, and the output cannot
  // grow longer than the input.
  size_t o = 0;
  for (size_t i = 0; in[i];) {
    if (in[i] == '\\') {
      size_t j = i + 1;
      if (in[j] == 'x' || in[j] == 'X') {
        if (bink_hexval(in[j + 1]) >= 0 && bink_hexval(in[j + 2]) >= 0) {
          out[o++] = char(bink_hexval(in[j + 1]) * 16 + bink_hexval(in[j + 2]));
          i = j + 3;
          continue;
        }
      }
      if (bink_hexval(in[j]) >= 0 && bink_hexval(in[j + 1]) >= 0) {
        out[o++] = char(bink_hexval(in[j]) * 16 + bink_hexval(in[j + 1]));
        i = j + 2;
        continue;
      }
    }
    out[o++] = in[i++];
  }
  out[o] = 0;
  return o;
}

void bink_unescape_name(char* name) {
  std::string tmp(strlen(name) + 1, '\0');
  size_t n = unescape_to(name, tmp.data());
  memcpy(name, tmp.data(), n + 1);
}

int bink_name_acceptable(const char* name, size_t len) {
  if (len == 0 || len > BINK_NAME_MAX) return 0;
  // Has to work on the decoded length: "a\00b" decodes to three bytes, and as a C string it would
  // pass for "a". The slash is refused because it would turn the name into a path.
  if (memchr(name, 0, len) != nullptr) return 0;
  if (memchr(name, '/', len) != nullptr) return 0;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
  return 1;
}

std::string bink_escape_name(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    // strchr also finds the terminator of the list, so without the test for 0 a NUL in the name
    // would count as plain.
    if (isalnum(c) || (c != 0 && strchr(kPlainChars, c) != nullptr)) {
      out += char(c);
    } else {
      char e[4];
      snprintf(e, sizeof e, "\\%02x", c);
      out += e;
    }
  }
  return out;
}

static bool parse_number(const char* s, int64_t* out, bool allow_minus_one) {
  if (!*s) return false;
  // strtoll would skip leading blanks and take a plus sign, so the first character is checked
  // here. A lone "-" passes this test but fails below, where the end pointer has not moved.
  if (!(isdigit(static_cast<unsigned char>(*s)) || (allow_minus_one && *s == '-'))) return false;
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(s, &end, 10);
  if (errno || *end) return false;
  if (v < 0 && !(allow_minus_one && v == -1)) return false;
  *out = int64_t(v);
  return true;
}

static bool parse_crc(const std::string& s, uint32_t* out) {
  // At most 8 hex digits, so the value fits 32 bits.
  if (s.empty() || s.size() > 8) return false;
  for (char c : s)
    if (bink_hexval(c) < 0) return false;
  *out = uint32_t(strtoul(s.c_str(), nullptr, 16));
  return true;
}

int bink_parse_file_args(const char* text, int need, BinkFileArgs* out) {
  *out = BinkFileArgs{};
  // A file command has at most name, size, time, offset, CRC and one
  // option; what follows those is not looked at.
  constexpr size_t kMaxTokens = 8;
  std::vector<std::string> tok;
  const char* p = text;
  while (*p && tok.size() < kMaxTokens) {
    while (*p == ' ') ++p;
    if (!*p) break;
    const char* s = p;
    while (*p && *p != ' ') ++p;
    tok.emplace_back(s, size_t(p - s));
  }
  // At least name and size must be asked for, as the size is read without a further check. A bad
  // time or offset is an error only when need covers it; otherwise its default stays.
  if (int(tok.size()) < need || need < 2) return BINK_ARGS_BAD;
  if (!parse_number(tok[1].c_str(), &out->size, false)) return BINK_ARGS_BAD;
  if (tok.size() > 2 && !parse_number(tok[2].c_str(), &out->time, false)) {
    if (need >= 3) return BINK_ARGS_BAD;
  }
  if (tok.size() > 3) {
    // The offset may be -1, the one negative number accepted.
    if (!parse_number(tok[3].c_str(), &out->offset, true)) {
      if (need >= 4) return BINK_ARGS_BAD;
    } else {
      out->has_offset = true;
    }
  }
  // The first token that reads as hex is the CRC, the next one the option, which ends the loop:
  // "1A2B GZ" gives CRC 1A2B and option GZ. An option made up of hex digits alone is taken as the
  // CRC if none came before.
  for (size_t i = 4; i < tok.size() && out->option.empty(); ++i) {
    if (!out->has_crc && parse_crc(tok[i], &out->crc))
      out->has_crc = true;
    else
      out->option = tok[i].substr(0, 32);
  }
  // The sender's own spelling is kept beside the decoded name. Both are filled in even when the
  // name is refused.
  out->wire_name = tok[0];
  std::string name(tok[0].size() + 1, '\0');
  size_t n = unescape_to(tok[0].c_str(), name.data());
  out->name.assign(name.c_str(), n);
  return bink_name_acceptable(name.c_str(), n) ? BINK_ARGS_OK : BINK_ARGS_BAD_NAME;
}

// ---------------------------------------------------------------- output

CipherCtx* bink_txc(BinkSession& s) { return s.crypt_active ? &s.tx : nullptr; }

// A reply frame through the FIFO.
void bink_queue_cmd(BinkSession& s, uint8_t cmd, const std::string& text) {
  // Room for two header bytes, the command byte, the text and the NUL that is copied with it; the
  // resize after building drops the NUL.
  std::vector<uint8_t> f(text.size() + 4);
  memcpy(f.data() + 3, text.c_str(), text.size() + 1);
  size_t n = bink_frame_build(f.data(), cmd, int(std::min<size_t>(text.size() + 1, BINK_FRAME_MAX)), bink_txc(s));
  f.resize(n);
  s.fifo.push_back(std::move(f));
}

// A frame of the state machine, appended to the wire.
void bink_emit_cmd(BinkSession& s, uint8_t cmd, const std::string& text, bool encipher) {
  // The length includes the command byte, so a text longer than the frame allows is cut to
  // BINK_FRAME_MAX - 1 characters.
  size_t len = std::min<size_t>(text.size() + 1, BINK_FRAME_MAX);
  size_t base = s.wire.size();
  s.wire.resize(base + len + 2);
  memcpy(s.wire.data() + base + 3, text.data(), len - 1);
  bink_frame_build(s.wire.data() + base, cmd, int(len), encipher ? bink_txc(s) : nullptr);
  // End-of-batch and M_NUL frames do not count as activity, nor does anything sent during the
  // handshake.
  if (cmd != M_EOB && cmd != M_NUL && s.rstate != R_HANDSHAKE) s.activity = true;
}

void bink_emit_err(BinkSession& s, uint32_t n) {
  bink_emit_cmd(s, M_ERR, msg(n), true);
  // The frame is already on the wire here; the mark only stops bink_fill_wire from adding more
  // behind it.
  s.end_after_send = true;
}

std::string bink_file_args(const std::string& name, int64_t size, int64_t time) {
  char tail[48];
  snprintf(tail, sizeof tail, " %" PRId64 " %" PRId64, size, time);
  return bink_escape_name(name) + tail;
}

void bink_fill_wire(BinkSession& s) {
  // The buffer starts over only once all of it has been sent, as the unsent part begins at
  // wire_off.
  if (s.wire_off == s.wire.size()) {
    s.wire.clear();
    s.wire_off = 0;
  }
  while (!s.fifo.empty() && s.wire.size() < kWireTarget) {
    s.wire.insert(s.wire.end(), s.fifo.front().begin(), s.fifo.front().end());
    s.fifo.pop_front();
  }
  // Replies are enciphered when they are queued. The send machine must therefore not append a
  // newer frame while older replies wait, or the wire order would differ from the order in which
  // the cipher ran.
  if (!s.fifo.empty() || s.end_after_send) return;
  // The bound of 64 steps keeps one call short, even if the send machine keeps changing state
  // without producing bytes.
  for (int i = 0; i < 64 && s.wire.size() < kWireTarget && !s.ended && !s.end_after_send; ++i) {
    int before = s.sstate;
    size_t had = s.wire.size();
    bink_send_step(s);
    if (!s.fifo.empty()) break;
    // Neither new bytes nor a new state means the send machine is waiting for something, so
    // further steps now would bring nothing.
    if (s.wire.size() == had && s.sstate == before) break;
  }
}
