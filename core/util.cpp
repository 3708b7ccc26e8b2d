/*
 * Text and number helpers that do not depend on the process locale, and a counter shared by
 * threads. The text functions allocate nothing: they return pointers into the caller's string or
 * change it in place, so a result lives only as long as that buffer.
 */
#include "core/util.h"

#include <cstdio>
#include <cstring>

uint32_t g_unique_counter = 0;
// Statically initialised so that the counter is usable before the start-up
// creates the global mutex set (tests, the config updater).
OsMutex g_unique_counter_lock = PTHREAD_MUTEX_INITIALIZER;

// The position is kept in *pos, not in a static, so several splits can run at once. Splitting "a
// b" at blanks gives "a", then "b": a run of delimiters never yields an empty word.
char* util_strtok(char* text, const char* delims, char** pos) {
  char* s = text != nullptr ? text : *pos;
  if (s == nullptr) return nullptr;
  s += std::strspn(s, delims);
  // Leaving *pos on the terminator makes later calls return null again.
  if (*s == '\0') {
    *pos = s;
    return nullptr;
  }
  char* e = s + std::strcspn(s, delims);
  if (*e != '\0') {
    *e = '\0';
    *pos = e + 1;
  } else {
    *pos = e;
  }
  return s;
}

// The C locale's white space, independent of the process locale.
static bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char* util_skip_blanks(const char* text) {
  while (is_blank(*text)) ++text;
  return text;
}

char* util_skip_blanks(char* text) {
  while (is_blank(*text)) ++text;
  return text;
}

const char* util_skip_word(const char* text) {
  while (*text != '\0' && !is_blank(*text)) ++text;
  return text;
}

char* util_skip_word(char* text) {
  while (*text != '\0' && !is_blank(*text)) ++text;
  return text;
}

// A slash counts only when there is no backslash; without either, the whole text is returned.
const char* util_path_basename(const char* path) {
  const char* p = std::strrchr(path, '\\');
  if (p == nullptr) p = std::strrchr(path, '/');
  return p != nullptr ? p + 1 : path;
}

uint32_t util_unique_next() {
  os_mutex_lock(&g_unique_counter_lock);
  // The caller gets the value before the increment; after 4294967295 the counter restarts at 0.
  uint32_t v = g_unique_counter++;
  os_mutex_unlock(&g_unique_counter_lock);
  return v;
}

char* os_strupr(char* text) {
  for (char* p = text; *p != '\0'; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  return text;
}

char* os_strlwr(char* text) {
  for (char* p = text; *p != '\0'; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  return text;
}

// The buffers hold the longest form: "-2147483648" (12 bytes) and
// "-9223372036854775808" (21 bytes); hexadecimal forms are shorter.
char* os_itoa(int value, char* buf, int radix) {
  // Any radix but 10 gives hexadecimal of the unsigned value: -1 becomes "ffffffff".
  if (radix == 10)
    std::snprintf(buf, OS_ITOA_BUF, "%i", value);
  else
    std::snprintf(buf, OS_ITOA_BUF, "%x", static_cast<unsigned>(value));
  return buf;
}

char* os_ltoa(long value, char* buf, int radix) {
  if (radix == 10)
    std::snprintf(buf, OS_LTOA_BUF, "%li", value);
  else
    std::snprintf(buf, OS_LTOA_BUF, "%lx", static_cast<unsigned long>(value));
  return buf;
}
