// Name and pattern from one input, split at the first NUL (no NUL: the whole
// input is the pattern, tried against the empty name). Patterns reach the matcher
// from remote systems, so besides memory safety the run must stay fast.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/wild.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const char* nul = static_cast<const char*>(std::memchr(text, '\0', size));
  std::string name, pattern;
  if (nul) {
    name.assign(text, size_t(nul - text));
    pattern.assign(nul + 1, size - name.size() - 1);
  } else {
    pattern.assign(text, size);
  }
  // A second NUL ends the pattern; the rest is an exclude pattern.
  std::string exclude;
  size_t cut = pattern.find('\0');
  if (cut != std::string::npos) {
    exclude = pattern.substr(cut + 1);
    pattern.resize(cut);
  }
  int r = util_wild_match(name.c_str(), pattern.c_str());
  const char* const inc[] = {pattern.c_str(), nullptr};
  const char* const exc[] = {exclude.c_str(), nullptr};
  const char* const none[] = {nullptr};
  int with_exc = util_wild_match_lists(name.c_str(), inc, exc);
  int without = util_wild_match_lists(name.c_str(), inc, nullptr);
  if (without != r) __builtin_trap();
  if (with_exc && !r) __builtin_trap();
  if (util_wild_match_lists(name.c_str(), none, nullptr) != 0) __builtin_trap();
  // Matching ignores case: an upper-cased name gives the same answer.
  std::string upper = name;
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  if (util_wild_match(upper.c_str(), pattern.c_str()) != r) __builtin_trap();
  return 0;
}
