// The duplicate-file base as it may lie on disk (left by an earlier run,
// cut by a crash, damaged): the input is dupe.q. Files with short and long
// names are checked against it; whatever the base held, a file recorded
// as new must be a duplicate at once when it arrives again, before and
// after the purge (its expiry lies days ahead). (A file that matched a
// record of the input is a duplicate of that record, which may have
// expired: the purge may drop it.)
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "fido/dupe.h"
#include "fuzz/fuzz_fido_env.h"

namespace {

struct Arrival {
  uint32_t crc;
  uint8_t digest[16];
  std::string name;
  uint32_t node_id;
};

void fail(const char* what, const std::string& name) {
  std::fprintf(stderr, "fuzz_dupe: %s (%s)\n", what, name.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzFido& e = fuzz_fido();
  const std::string base = e.queue + "dupe.q";
  if (!fuzz_write_file(base, data, size)) return 0;
  const Arrival arrivals[] = {
      {0x1234ABCD, {1, 2, 3}, "SHORT.PKT", 7},
      {0x1234ABCD, {1, 2, 3}, "exactly12.ab", 7},
      {0xCAFEBABE, {9}, "a name longer than twelve characters.zip", 8},
      {0xCAFEBABE, {9}, std::string(511, 'n'), 8},
      {0, {}, "", 0},
  };
  const time_t now = time(nullptr);
  bool recorded[sizeof arrivals / sizeof arrivals[0]];
  for (size_t i = 0; i < sizeof arrivals / sizeof arrivals[0]; ++i) {
    const Arrival& a = arrivals[i];
    recorded[i] = dupe_check_add_at(a.crc, a.digest, a.name.c_str(), a.node_id, now) == 0;
    if (dupe_check_add_at(a.crc, a.digest, a.name.c_str(), a.node_id, now) != 1)
      fail("a file just checked is not a duplicate", a.name);
  }
  dupe_purge_at(now);
  for (size_t i = 0; i < sizeof arrivals / sizeof arrivals[0]; ++i) {
    const Arrival& a = arrivals[i];
    if (recorded[i] && dupe_check_add_at(a.crc, a.digest, a.name.c_str(), a.node_id, now) != 1)
      fail("the purge lost a record that has not expired", a.name);
  }
  unlink(base.c_str());
  return 0;
}
