#include "core/wild.h"

#include <cstddef>

namespace {

// The C locale's tolower, without the locale lookup.
inline unsigned char low(char ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

enum SetResult { SET_NO_MATCH, SET_MATCH, SET_UNCLOSED };

// Matches one name character against the set starting at p (just after '[').
// *end receives the position after the closing ']'.
SetResult match_set(const char* p, unsigned char c, const char** end) {
  bool negate = false;
  if (*p == '^') {
    negate = true;
    ++p;
  }
  bool member = false;
  while (*p != ']') {
    if (*p == '\0') return SET_UNCLOSED;
    if (p[1] == '-' && p[2] != ']' && p[2] != '\0') {
      unsigned char lo = low(p[0]), hi = low(p[2]);
      if (lo > hi) {
        unsigned char t = lo;
        lo = hi;
        hi = t;
      }
      if (c >= lo && c <= hi) member = true;
      p += 3;
    } else {
      if (low(*p) == c) member = true;
      ++p;
    }
  }
  *end = p + 1;
  return member != negate ? SET_MATCH : SET_NO_MATCH;
}

}  // namespace

// Every pattern element other than '*' consumes exactly one name character,
// so when a later element fails it is enough to let the most recent '*'
// swallow one more character and retry from just after it: an earlier '*'
// can never do better than the latest one. That keeps the work within
// name length x pattern length however many stars the pattern has.
int util_wild_match(const char* name, const char* pattern) {
  const char* n = name;
  const char* p = pattern;
  const char* star_p = nullptr;  // pattern just after the latest '*'
  const char* star_n = nullptr;  // name position that '*' is tried at next
  for (;;) {
    if (*p == '*') {
      // Runs of stars behave as one.
      while (*p == '*') ++p;
      if (*p == '\0') return 1;
      star_p = p;
      star_n = n;
      continue;
    }
    bool ok;
    const char* next_p;
    if (*p == '\0') {
      if (*n == '\0') return 1;
      ok = false;
      next_p = p;
    } else if (*n == '\0') {
      // Every remaining element needs a character; with the name used up no
      // later '*' position can help either.
      return 0;
    } else if (*p == '[') {
      SetResult r = match_set(p + 1, low(*n), &next_p);
      if (r == SET_UNCLOSED) return 0;
      ok = r == SET_MATCH;
    } else if (*p == '?') {
      ok = true;
      next_p = p + 1;
    } else {
      ok = low(*p) == low(*n);
      next_p = p + 1;
    }
    if (ok) {
      p = next_p;
      ++n;
      continue;
    }
    if (!star_p || *star_n == '\0') return 0;
    n = ++star_n;
    p = star_p;
  }
}

int util_wild_match_lists(const char* name, const char* const* include, const char* const* exclude) {
  if (!include) return 0;
  bool hit = false;
  for (const char* const* i = include; *i; ++i)
    if (util_wild_match(name, *i)) {
      hit = true;
      break;
    }
  if (!hit) return 0;
  if (exclude)
    for (const char* const* e = exclude; *e; ++e)
      if (util_wild_match(name, *e)) return 0;
  return 1;
}
