// Ident queries come from anyone who can reach port 113: whatever the line
// holds, the answer is one line of the fixed form, names only ports in
// range when it names a user, and asks about no port out of range.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "sessions/identd.h"

namespace {

int owns_in_range(uint32_t, uint16_t local_port, uint32_t, uint16_t peer_port) {
  if (local_port == 0 || peer_port == 0) __builtin_trap();
  return (local_port ^ peer_port) & 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // What the line reader hands over: at most 511 characters, no NUL.
  std::string line(reinterpret_cast<const char*>(data), size < 511 ? size : 511);
  line.resize(std::strlen(line.c_str()));
  sockaddr_in local{}, peer{};
  std::string a = identd_answer(line.c_str(), local, peer, "fido", owns_in_range);
  if (a.size() < 4 || a.compare(a.size() - 2, 2, "\r\n") != 0) __builtin_trap();
  if (a.find('\n') != a.size() - 1) __builtin_trap();
  unsigned long x = 0, y = 0;
  char kind[16] = "";
  if (std::sscanf(a.c_str(), "%lu, %lu : %15s", &x, &y, kind) != 3) __builtin_trap();
  bool user = std::strcmp(kind, "USERID") == 0;
  if (!user && std::strcmp(kind, "ERROR") != 0) __builtin_trap();
  if (user && (x < 1 || x > 65535 || y < 1 || y > 65535)) __builtin_trap();
  return 0;
}
