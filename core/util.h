// Small text and number helpers and the process-wide unique counter.
#pragma once
#include <cstdint>

#include "core/os_thread.h"

// strtok_r semantics; never returns empty tokens.
char* util_strtok(char* text, const char* delims, char** pos);
char* util_skip_blanks(char* text);
const char* util_skip_blanks(const char* text);
char* util_skip_word(char* text);
const char* util_skip_word(const char* text);
const char* util_path_basename(const char* path);

extern uint32_t g_unique_counter;
extern OsMutex g_unique_counter_lock;
// The current counter value, incremented afterwards; thread-safe.
uint32_t util_unique_next();

char* os_strupr(char* text);
char* os_strlwr(char* text);
// Buffer sizes that always suffice for os_itoa and os_ltoa.
constexpr int OS_ITOA_BUF = 12;
constexpr int OS_LTOA_BUF = 21;
char* os_itoa(int value, char* buf, int radix);
char* os_ltoa(long value, char* buf, int radix);
