// A log function for the transport tests that keeps what it is given, and
// the questions they ask of it.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kovtest {

inline std::mutex g_cap_lock;
inline std::vector<std::pair<int, std::string>> g_cap;  // level, text

inline void capture_log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
inline void capture_log(int level, const char* fmt, ...) {
  char text[8192];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> g(g_cap_lock);
  g_cap.emplace_back(level, text);
}

inline void cap_clear() {
  std::lock_guard<std::mutex> g(g_cap_lock);
  g_cap.clear();
}

// Without the language file a main-table text shows as "[11:N] args", so
// the message numbers a test expects can be matched exactly.
inline bool cap_has_msg(int n) {
  std::string tag = "[11:" + std::to_string(n) + "]";
  std::lock_guard<std::mutex> g(g_cap_lock);
  for (auto& [lvl, t] : g_cap)
    if (t.find(tag) != std::string::npos) return true;
  return false;
}

inline bool cap_contains(const std::string& s) {
  std::lock_guard<std::mutex> g(g_cap_lock);
  for (auto& [lvl, t] : g_cap)
    if (t.find(s) != std::string::npos) return true;
  return false;
}

}  // namespace kovtest
