// The FTP server's configuration files on hostile input: ftpserv.kov as a
// whole and ftpuser.kov with the user count its first two bytes give.
// Besides memory safety: a file that decodes encodes back into the same
// bytes (but for the unused pointer room of the class records), and every
// decoded string stays within its limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/cfg_ftpd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return 0;
  FtpServFile f;
  std::string why;
  if (cfg_ftpd_serv_decode(data, size, &f, &why)) {
    // The bytes a class record keeps for its in-memory mount list are
    // written as zero; everything else comes back as it was.
    std::vector<uint8_t> want(data, data + size);
    for (size_t i = 0; i < f.classes.size(); ++i)
      std::memset(&want[FTPD_CONFIG_SIZE + i * FTPD_CLASS_SIZE + 28], 0, 4);
    if (cfg_ftpd_serv_encode(f) != want) std::abort();
    for (const FtpClassEntry& c : f.classes)
      for (const FtpMountPair& m : c.mounts)
        if (m.real.size() > FTPD_STRING_MAX || m.virt.size() > FTPD_STRING_MAX) std::abort();
  } else if (why.empty()) {
    std::abort();
  }
  if (size >= 2) {
    uint32_t count = uint32_t(data[0]) | uint32_t(data[1]) << 8;
    std::vector<FtpUserEntry> users;
    if (cfg_ftpd_users_decode(data + 2, size - 2, count, &users, &why)) {
      if (users.size() != count) std::abort();
      for (const FtpUserEntry& u : users)
        if (u.rights_offset + u.rights.size() * FTPD_RIGHT_SIZE > size - 2) std::abort();
    }
  }
  return 0;
}
