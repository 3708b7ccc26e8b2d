// Little-endian field access for records on disk and on the wire. Every
// record is read and written through these, field by field at its offset,
// whatever the host's byte order.
#pragma once
#include <cstdint>
#include <cstring>

inline uint16_t le_get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

inline uint32_t le_get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

inline void le_put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

inline void le_put32(uint8_t* p, uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  std::memcpy(p, &v, 4);
}
