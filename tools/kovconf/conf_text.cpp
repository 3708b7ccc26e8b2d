// The description text before it reaches the TOML parser.
//
// toml++ 3.3.0 (the version Debian ships) classifies whitespace through a
// generated table with holes: for the code points U+00A1-U+0499,
// U+2C5E-U+3057 (but U+3000) and U+FB26-U+FEFE it reaches
// __builtin_unreachable(), which is undefined behaviour, not an error. A
// valid description meets that question at one kind of place only: in a
// multi-line basic string after a backslash (the escaped character, and
// while the parser skips the blanks and line ends of a line-ending
// backslash). conf_text_check refuses those, and every character beyond
// ASCII outside strings and comments, where TOML allows none.
//
// A description that is not valid TOML can still take the parser there:
// while it reads on to the end of a malformed value, it asks about every
// character, strings included. So the text is first parsed with each such
// character replaced by one the table answers for (conf_text_masked): a
// description that fails there has its error reported from that parse; one
// that passes is valid TOML with those characters only inside strings and
// comments, and the parser then reads the original text without ever
// asking about them.
#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/kovconf/conf.h"

namespace {

// The code points at which toml++ 3.3.0's whitespace test is undefined.
bool trips_whitespace_table(uint32_t c) {
  if (c < 0xA0 || c > 0xFEFF) return false;
  const uint64_t child = (c - 0xA0u) / 0x3FAu;
  if ((uint64_t(1) << child) & 0x7FFFFFFFFFFFF75Eull) return false;
  if (c == 0xA0 || c == 0x3000 || c == 0xFEFF) return false;
  return child != 5 && child != 7;
}

// Whitespace beyond ASCII as toml++ counts it (horizontal only).
bool wide_blank(uint32_t c) {
  return c == 0xA0 || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200B) || c == 0x202F ||
         c == 0x205F || c == 0x2060 || c == 0x3000 || c == 0xFEFF;
}

// What the hole characters become in the masked text: an ideograph the
// table answers for, neither blank nor control nor quote.
constexpr char kMask[] = "\xE4\xB8\x80";  // U+4E00

bool ascii_space(uint32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One UTF-8 sequence at text[i]: its length (0 when it is not UTF-8) and
// its code point.
size_t decode(const std::string& text, size_t i, uint32_t* cp) {
  const auto c = uint8_t(text[i]);
  const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > text.size()) return 0;
  uint32_t v = len == 1 ? c : len == 2 ? (c & 0x1fu) : len == 3 ? (c & 0x0fu) : (c & 0x07u);
  for (size_t k = 1; k < len; ++k) {
    const auto d = uint8_t(text[i + k]);
    if ((d >> 6) != 2) return 0;
    v = v << 6 | (d & 0x3fu);
  }
  static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[len] || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  *cp = v;
  return len;
}

// How many of `quote` start at text[i], at most five (a closing run of a
// multi-line string takes up to two quotes of the text before it).
size_t run_of(const std::string& text, size_t i, char quote) {
  size_t n = 0;
  while (n < 5 && i + n < text.size() && text[i + n] == quote) ++n;
  return n;
}

std::string u_plus(uint32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", unsigned(cp));
  return buf;
}

}  // namespace

bool conf_text_check(const std::string& text, std::string* err) {
  enum State { kPlain, kComment, kBasic, kLiteral, kLongBasic, kLongLiteral };
  State st = kPlain;
  bool escaped = false;   // the last character was a backslash (basic strings)
  bool skipping = false;  // blanks after a line-ending backslash
  size_t line = 1;
  size_t i = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;  // a byte-order mark is allowed
  auto fail = [&](const std::string& why) {
    *err = "line " + std::to_string(line) + ": " + why;
    return false;
  };
  while (i < text.size()) {
    uint32_t cp = 0;
    const size_t len = decode(text, i, &cp);
    if (len == 0) return fail("the description is not UTF-8");
    if (cp == '\n') ++line;
    switch (st) {
      case kPlain:
        if (cp >= 0x80) return fail(u_plus(cp) + " outside a string or comment");
        if (cp == '#') {
          st = kComment;
        } else if (cp == '"' || cp == '\'') {
          const size_t run = run_of(text, i, char(cp));
          if (run >= 3) {
            st = cp == '"' ? kLongBasic : kLongLiteral;
            i += 3;
            continue;
          }
          st = cp == '"' ? kBasic : kLiteral;
        }
        break;
      case kComment:
        if (cp == '\n') st = kPlain;
        break;
      case kBasic:
        if (escaped) {
          escaped = false;
        } else if (cp == '\\') {
          escaped = true;
        } else if (cp == '"') {
          st = kPlain;
        }
        if (cp == '\n') st = kPlain;  // not TOML: the parser stops here
        break;
      case kLiteral:
        if (cp == '\'' || cp == '\n') st = kPlain;
        break;
      case kLongBasic:
        if (escaped) {
          // The parser asks whether the escaped character is a blank.
          escaped = false;
          if (trips_whitespace_table(cp))
            return fail(u_plus(cp) + " right after a backslash in a multi-line string");
          if (ascii_space(cp) || wide_blank(cp)) skipping = true;
          break;
        }
        if (skipping && cp != '"' && cp != '\\') {
          if (ascii_space(cp) || wide_blank(cp)) break;
          if (trips_whitespace_table(cp))
            return fail(u_plus(cp) + " first on a line continued by a backslash in a multi-line string; write it as \\u" +
                        u_plus(cp).substr(2));
          skipping = false;
          break;
        }
        skipping = false;
        if (cp == '\\') {
          escaped = true;
        } else if (cp == '"') {
          const size_t run = run_of(text, i, '"');
          if (run >= 3) st = kPlain;
          i += run;
          continue;
        }
        break;
      case kLongLiteral:
        if (cp == '\'') {
          const size_t run = run_of(text, i, '\'');
          if (run >= 3) st = kPlain;
          i += run;
          continue;
        }
        break;
    }
    i += len;
  }
  return true;
}

std::string conf_text_masked(const std::string& text, bool* changed) {
  std::string out;
  out.reserve(text.size());
  *changed = false;
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    size_t len = decode(text, i, &cp);
    if (len == 0) len = 1;  // not UTF-8: conf_text_check says so first
    if (len > 1 && trips_whitespace_table(cp)) {
      out += kMask;
      *changed = true;
    } else {
      out.append(text, i, len);
    }
    i += len;
  }
  return out;
}
