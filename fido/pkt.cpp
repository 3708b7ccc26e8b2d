// Packets: header forms, the packed and P2K message writers and readers,
// the per-node netmail packets, the packet filter and the import of the
// packets the co-operating mailer left.
#include "fido/pkt.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <string>
#include <strings.h>
#include <unordered_set>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/le.h"
#include "core/log.h"
#include "core/os_find.h"
#include "core/util.h"
#include "core/wild.h"
#include "fido/msg.h"
#include "fido/q_add.h"
#include "fido/q_store.h"

// Reads, writes and rewrites FidoNet packets in two families: type 2 with its 2+ and 2.2 variants,
// and P2K. Encode and decode pairs turn header structs into byte buffers, and the message writers
// and readers build on them. Netmail export appends one message at a time to a node's packet and
// records in a map where the next one goes; termination adds an end marker, which a later export
// cuts off again. The filter shows each message to a callback and rewrites the packet through a
// temporary copy, and the mailer import runs on it. This lock covers the map and the writing of
// the netmail packets.
OsMutex g_pkt_export_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Message counter of the program run for the P2K MSGID.
std::atomic<int> g_p2k_msg_counter{0};

// Copies a text field of `size` bytes into a NUL-terminated buffer of
// size + 1, cut at the field.
void get_text(const uint8_t* p, size_t size, char* out) {
  // A full field has no NUL on disk, so the search is bounded by the field size and never runs
  // into the next field.
  size_t n = strnlen(reinterpret_cast<const char*>(p), size);
  std::memcpy(out, p, n);
  out[n] = 0;
}

// Writes a text zero-filled into a field; no NUL when it fills the field.
void put_text(uint8_t* p, size_t size, const char* text) {
  // The whole field is zeroed first, so a null or short text leaves no stale bytes in the packet.
  std::memset(p, 0, size);
  if (!text) return;
  size_t n = strnlen(text, size);
  std::memcpy(p, text, n);
}

// Domain indexes count from 1, so index 1 is domains[0] and 0 means no domain. An unknown index
// gives an empty string rather than null, which lets callers hand the result straight to a
// formatter.
const char* domain_name(uint16_t index) {
  if (index == 0 || index > g_cfg.domain_count || !g_cfg.domains) return "";
  return g_cfg.domains[index - 1].name;
}

// Eight bytes: zone, net, node and point. The domain is not stored, so readers have to derive it,
// usually from the zone.
void put_addr4(uint8_t* p, const FtnAddr& a) {
  le_put16(p, a.zone);
  le_put16(p + 2, a.net);
  le_put16(p + 4, a.node);
  le_put16(p + 6, a.point);
}

// The address starts zeroed, so its domain comes back as 0.
FtnAddr get_addr4(const uint8_t* p) {
  FtnAddr a{};
  a.zone = le_get16(p);
  a.net = le_get16(p + 2);
  a.node = le_get16(p + 4);
  a.point = le_get16(p + 6);
  return a;
}

// A length byte and up to `size` bytes of a name field.
void put_counted(uint8_t* p, size_t size, const char* text) {
  // The field takes size + 1 bytes in all. A null text is written as length 0 followed by zeros.
  size_t n = text ? strnlen(text, size) : 0;
  p[0] = uint8_t(n);
  std::memset(p + 1, 0, size);
  if (n) std::memcpy(p + 1, text, n);
}

void get_counted(const uint8_t* p, size_t size, char* out) {
  size_t n = p[0];
  // The length byte comes from the file and may exceed the field. A byte of 200 in a 30-byte name
  // copies only 30, which keeps both the read and the size + 1 output buffer in bounds.
  if (n > size) n = size;
  std::memcpy(out, p + 1, n);
  out[n] = 0;
}

// "+HHMM": hours east of UTC and minutes, the sign kept for offsets under
// an hour.
void tz_text(long east_seconds, char out[P2K_TZ_SIZE + 1]) {
  // The sign is taken from the seconds and not from the hours, because -1800 seconds gives 0 hours
  // and 30 minutes and must still read "-0030". -12600 seconds gives 210 minutes and so "-0330".
  long m = (east_seconds < 0 ? -east_seconds : east_seconds) / 60;
  std::snprintf(out, P2K_TZ_SIZE + 1, "%c%02i%02i", east_seconds < 0 ? '-' : '+', int(m / 60 % 100),
                int(m % 60));
}

// Asks the descriptor for the size, so the read position of the handle does not move. Callers
// compare message ends with it in the middle of a read.
int64_t handle_size(FileHandle* h) {
  struct stat st{};
  if (fstat(h->fd, &st) != 0) return -1;
  return int64_t(st.st_size);
}

// Zero bytes count as success without touching the handle, so empty fields need no special case in
// the callers.
bool write_all(FileHandle* h, const void* p, size_t n) { return n == 0 || fio_write(p, 1, n, h) == n; }

// Copies exactly n bytes; false on a short read or a failed write.
bool copy_bytes(FileHandle* src, FileHandle* dst, int64_t n) {
  char chunk[8192];
  while (n > 0) {
    // The last request is cut to what remains, so the source ends exactly n bytes further on:
    // 20000 bytes go as 8192, 8192 and 3616.
    size_t want = size_t(n < int64_t(sizeof chunk) ? n : int64_t(sizeof chunk));
    size_t got = fio_read(chunk, 1, want, src);
    // The source ended before n bytes were copied. Reporting this as a failure makes the filter
    // drop its copy and leave the packet alone.
    if (got == 0) return false;
    if (!write_all(dst, chunk, got)) return false;
    n -= int64_t(got);
  }
  return true;
}

// Copies one message of n bytes with its subject blanked (same length)
// and, in a type-2 packet, RCV added to its attributes. A message whose
// subject cannot be found in its header part is copied as it is.
bool copy_handled(FileHandle* src, FileHandle* dst, int64_t n, bool p2k) {
  // Large enough for the longest P2K header part: the fixed header and seven fields, each a length
  // byte and up to 255 characters.
  uint8_t head[P2K_MSG_HEADER_SIZE + 7 * 256];
  size_t want = p2k ? sizeof head : PKT_MSG_HEADER_SIZE + MSG_TO_SIZE + MSG_FROM_SIZE + MSG_SUBJECT_SIZE;
  // A message shorter than the buffer is read whole, so the read never crosses into the next
  // message.
  if (int64_t(want) > n) want = size_t(n);
  if (fio_read(head, 1, want, src) != want) return false;
  size_t s = 0, e = 0;
  bool found = false;
  if (p2k) {
    size_t pos = P2K_MSG_HEADER_SIZE;
    // Steps over the empty field, MSGID, from and to, each a length byte plus its text. With
    // lengths 0, 20, 5 and 4 the subject's length byte lies 1 + 21 + 6 + 5 = 33 bytes after the
    // fixed header.
    for (int i = 0; i < 4 && pos < want; ++i) pos += 1 + head[pos];
    if (pos < want) {
      s = pos + 1;
      e = s + head[pos];
      // A subject that would run past the bytes read counts as not found, so the blanking below
      // stays inside the buffer.
      found = e <= want;
    }
  } else if (want >= PKT_MSG_HEADER_SIZE) {
    size_t pos = PKT_MSG_HEADER_SIZE;
    // A type-2 message carries to, from and subject in this order, each ended by a NUL and limited
    // in length.
    const size_t limits[3] = {MSG_TO_SIZE, MSG_FROM_SIZE, MSG_SUBJECT_SIZE};
    for (int i = 0; i < 3; ++i) {
      size_t b = pos;
      while (pos < want && pos - b < limits[i] && head[pos] != 0) ++pos;
      // No NUL within the limit or within the bytes read: the position of the subject cannot be
      // known, so the message stays unchanged.
      if (pos >= want || head[pos] != 0) break;
      if (i == 2) {
        s = b;
        e = pos;
        found = true;
      }
      ++pos;
    }
    // Offset 10 is the attribute word written by pkt_msg_header_encode. The P2K flag byte has no
    // counterpart for RCV in the mapping used here, so a P2K message only has its subject blanked.
    if (found) le_put16(head + 10, uint16_t(le_get16(head + 10) | MSG_ATTR_RCV));
  }
  // Spaces of the same length keep the length bytes, the NULs and the message size valid, so
  // everything after the subject can be copied byte for byte.
  if (found) std::memset(head + s, ' ', e - s);
  return write_all(dst, head, want) && copy_bytes(src, dst, n - int64_t(want));
}

// Copies to the end of src; the bytes copied in *count, whether any of
// them was not 0 in *nonzero.
bool copy_rest(FileHandle* src, FileHandle* dst, int64_t* count, bool* nonzero) {
  char chunk[8192];
  *count = 0;
  *nonzero = false;
  for (;;) {
    size_t got = fio_read(chunk, 1, sizeof chunk, src);
    if (got == 0) return true;
    // The scan stops at the first byte that is not 0. The filter uses the answer to tell a bare
    // end marker from data that must survive.
    for (size_t i = 0; i < got && !*nonzero; ++i)
      if (chunk[i]) *nonzero = true;
    if (!write_all(dst, chunk, got)) return false;
    *count += int64_t(got);
  }
}

// Skips to just after the next NUL (or the end); the bytes passed over,
// the NUL included.
int64_t skip_to_nul(FileHandle* h, bool* found) {
  // "abc" with its NUL counts 4 and is found; "abc" cut off by the end of the file counts 3 and is
  // not. At the end of the file the count is 0.
  int64_t n = 0;
  *found = false;
  for (int c; (c = fio_getc(h)) != EOF;) {
    ++n;
    if (c == 0) {
      *found = true;
      break;
    }
  }
  return n;
}

// Decides by the name alone, in any letter case and anywhere in the base name; directories with
// .p2k in their names do not matter.
bool is_p2k_name(const char* path) {
  const char* base = util_path_basename(path);
  return strcasestr(base, ".p2k") != nullptr;
}

// The slash stays, so a file name can be appended directly: "/a/b.pkt" gives "/a/". A bare name
// gives an empty string, meaning the current directory.
std::string dir_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (!slash) return std::string();
  return std::string(path, size_t(slash - path) + 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Type-2 family header.

int pkt_header_type(const uint8_t in[PKT_HEADER_SIZE]) {
  if (le_get16(in + PKT_OFF_TYPE) != PKT_TYPE) return -1;
  // Type 2.2 keeps its sub-version where the other forms keep the baud rate, so it has to be
  // recognised before the capability words are looked at.
  if (le_get16(in + PKT_OFF_BAUD) == PKT_SUB_VERSION_22) return PKT_FORMAT_22;
  uint16_t cap = le_get16(in + PKT_OFF_CAPABILITY);
  uint16_t copy = le_get16(in + PKT_OFF_CAPABILITY_COPY);
  // The copy is the capability word with its bytes swapped: 0x0001 pairs with 0x0100. The cast
  // cuts the bits shifted beyond 16. The test of bit 0 is needed too, since two zero words would
  // match each other and turn every plain type-2 header into 2+.
  if (cap == uint16_t((copy >> 8) | (copy << 8)) && (cap & 1)) return PKT_FORMAT_2PLUS;
  return PKT_FORMAT_2;
}

// Fills the struct even when the type word is wrong, treating the header as plain type 2. Only the
// return value of -1 tells the caller, so it has to be checked before the fields are used.
int pkt_header_decode(const uint8_t in[PKT_HEADER_SIZE], PacketHeader* h) {
  std::memset(h, 0, sizeof *h);
  int type = pkt_header_type(in);
  h->type = uint8_t(type < 0 ? PKT_FORMAT_2 : type);
  h->orig_node = le_get16(in + PKT_OFF_ORIG_NODE);
  h->dest_node = le_get16(in + PKT_OFF_DEST_NODE);
  h->year = le_get16(in + PKT_OFF_YEAR);
  h->month = le_get16(in + PKT_OFF_MONTH);
  h->day = le_get16(in + PKT_OFF_DAY);
  h->hour = le_get16(in + PKT_OFF_HOUR);
  h->minute = le_get16(in + PKT_OFF_MINUTE);
  h->second = le_get16(in + PKT_OFF_SECOND);
  h->baud = le_get16(in + PKT_OFF_BAUD);
  h->packet_type = le_get16(in + PKT_OFF_TYPE);
  h->orig_net = le_get16(in + PKT_OFF_ORIG_NET);
  h->dest_net = le_get16(in + PKT_OFF_DEST_NET);
  h->product_code = in[PKT_OFF_PRODUCT];
  h->major_revision = in[PKT_OFF_REVISION];
  get_text(in + PKT_OFF_PASSWORD, PKT_PASSWORD_SIZE, h->password);
  h->orig_zone = le_get16(in + PKT_OFF_ORIG_ZONE);
  h->dest_zone = le_get16(in + PKT_OFF_DEST_ZONE);
  h->product_data = le_get32(in + PKT_OFF_PRODUCT_DATA);
  if (h->type == PKT_FORMAT_22) {
    // In type 2.2 the year and month words hold the points and the baud word the sub-version. They
    // are moved to their own members and the originals cleared, so that a point is not taken for a
    // year.
    h->orig_point22 = h->year;
    h->dest_point22 = h->month;
    h->sub_version = h->baud;
    h->year = h->month = h->baud = 0;
    get_text(in + PKT_OFF_ORIG_DOMAIN, PKT_DOMAIN_SIZE, h->orig_domain);
    get_text(in + PKT_OFF_DEST_DOMAIN, PKT_DOMAIN_SIZE, h->dest_domain);
  } else {
    // These are read for plain type 2 as well and may then hold arbitrary bytes. pkt_header_addrs
    // uses the second zones and the points only for type 2+.
    h->capability_copy = le_get16(in + PKT_OFF_CAPABILITY_COPY);
    h->product_code_high = in[PKT_OFF_PRODUCT_HIGH];
    h->minor_revision = in[PKT_OFF_MINOR_REVISION];
    h->capability = le_get16(in + PKT_OFF_CAPABILITY);
    h->orig_zone2 = le_get16(in + PKT_OFF_ORIG_ZONE2);
    h->dest_zone2 = le_get16(in + PKT_OFF_DEST_ZONE2);
    h->orig_point2 = le_get16(in + PKT_OFF_ORIG_POINT2);
    h->dest_point2 = le_get16(in + PKT_OFF_DEST_POINT2);
  }
  return type;
}

// The layout follows h.type, while the type word on disk comes from h.packet_type, so both have to
// be set. pkt_header_make does that. Fields a form does not use remain zero.
void pkt_header_encode(const PacketHeader& h, uint8_t out[PKT_HEADER_SIZE]) {
  std::memset(out, 0, PKT_HEADER_SIZE);
  le_put16(out + PKT_OFF_ORIG_NODE, h.orig_node);
  le_put16(out + PKT_OFF_DEST_NODE, h.dest_node);
  le_put16(out + PKT_OFF_TYPE, h.packet_type);
  le_put16(out + PKT_OFF_ORIG_NET, h.orig_net);
  le_put16(out + PKT_OFF_DEST_NET, h.dest_net);
  out[PKT_OFF_PRODUCT] = h.product_code;
  out[PKT_OFF_REVISION] = h.major_revision;
  put_text(out + PKT_OFF_PASSWORD, PKT_PASSWORD_SIZE, h.password);
  le_put16(out + PKT_OFF_ORIG_ZONE, h.orig_zone);
  le_put16(out + PKT_OFF_DEST_ZONE, h.dest_zone);
  // Mirrors the decoder: points go into the year and month words and the sub-version into the baud
  // word. The early return keeps the date from overwriting them.
  if (h.type == PKT_FORMAT_22) {
    le_put16(out + PKT_OFF_YEAR, h.orig_point22);
    le_put16(out + PKT_OFF_MONTH, h.dest_point22);
    le_put16(out + PKT_OFF_BAUD, h.sub_version);
    put_text(out + PKT_OFF_ORIG_DOMAIN, PKT_DOMAIN_SIZE, h.orig_domain);
    put_text(out + PKT_OFF_DEST_DOMAIN, PKT_DOMAIN_SIZE, h.dest_domain);
    le_put32(out + PKT_OFF_PRODUCT_DATA, h.product_data);
    return;
  }
  le_put16(out + PKT_OFF_YEAR, h.year);
  le_put16(out + PKT_OFF_MONTH, h.month);
  le_put16(out + PKT_OFF_DAY, h.day);
  le_put16(out + PKT_OFF_HOUR, h.hour);
  le_put16(out + PKT_OFF_MINUTE, h.minute);
  le_put16(out + PKT_OFF_SECOND, h.second);
  le_put16(out + PKT_OFF_BAUD, h.baud);
  // Plain type 2 leaves these bytes zero. With the capability pair written, pkt_header_type would
  // read the packet back as 2+.
  if (h.type == PKT_FORMAT_2PLUS) {
    le_put16(out + PKT_OFF_CAPABILITY_COPY, h.capability_copy);
    out[PKT_OFF_PRODUCT_HIGH] = h.product_code_high;
    out[PKT_OFF_MINOR_REVISION] = h.minor_revision;
    le_put16(out + PKT_OFF_CAPABILITY, h.capability);
    le_put16(out + PKT_OFF_ORIG_ZONE2, h.orig_zone2);
    le_put16(out + PKT_OFF_DEST_ZONE2, h.dest_zone2);
    le_put16(out + PKT_OFF_ORIG_POINT2, h.orig_point2);
    le_put16(out + PKT_OFF_DEST_POINT2, h.dest_point2);
    le_put32(out + PKT_OFF_PRODUCT_DATA, h.product_data);
  }
}

PacketHeader pkt_header_make(int format, const FtnAddr& orig, const FtnAddr& dest, const char* password,
                             const struct tm& now) {
  PacketHeader h{};
  // Any format other than 2+ and 2.2 falls back to plain type 2.
  h.type = uint8_t(format == PKT_FORMAT_2PLUS || format == PKT_FORMAT_22 ? format : PKT_FORMAT_2);
  h.orig_node = orig.node;
  h.dest_node = dest.node;
  h.orig_net = orig.net;
  h.dest_net = dest.net;
  h.orig_zone = orig.zone;
  h.dest_zone = dest.zone;
  h.packet_type = PKT_TYPE;
  h.product_code = PKT_PRODUCT_CODE;
  h.major_revision = PKT_MAJOR_REVISION;
  // A longer password is cut to the field. The terminator comes from the zeroed struct, not from
  // the copy.
  if (password) {
    size_t n = strnlen(password, PKT_PASSWORD_SIZE);
    std::memcpy(h.password, password, n);
  }
  if (h.type == PKT_FORMAT_22) {
    h.orig_point22 = orig.point;
    h.dest_point22 = dest.point;
    h.sub_version = PKT_SUB_VERSION_22;
    // put_text adds no NUL to a domain that fills the field; the zeroed struct supplies the one
    // after it.
    put_text(reinterpret_cast<uint8_t*>(h.orig_domain), PKT_DOMAIN_SIZE, domain_name(orig.domain));
    put_text(reinterpret_cast<uint8_t*>(h.dest_domain), PKT_DOMAIN_SIZE, domain_name(dest.domain));
    return h;
  }
  h.year = uint16_t(now.tm_year + 1900);
  // The month goes in as struct tm has it, January being 0, while the year is the full one:
  // tm_year 124 becomes 2024.
  h.month = uint16_t(now.tm_mon);
  h.day = uint16_t(now.tm_mday);
  h.hour = uint16_t(now.tm_hour);
  h.minute = uint16_t(now.tm_min);
  h.second = uint16_t(now.tm_sec);
  if (h.type == PKT_FORMAT_2PLUS) {
    h.capability_copy = PKT_CAPABILITY_COPY;
    h.minor_revision = PKT_MINOR_REVISION;
    h.capability = PKT_CAPABILITY;
    // Type 2+ carries the zones a second time and adds the points. Plain type 2 has no place for a
    // point, so it is lost there, and adopt_packet allows for that when it compares addresses.
    h.orig_zone2 = orig.zone;
    h.dest_zone2 = dest.zone;
    h.orig_point2 = orig.point;
    h.dest_point2 = dest.point;
  }
  return h;
}

// Either output may be null. On a wrong type word neither is touched.
int pkt_header_addrs(const uint8_t in[PKT_HEADER_SIZE], FtnAddr* orig, FtnAddr* dest) {
  PacketHeader h;
  int type = pkt_header_decode(in, &h);
  if (type < 0) return -1;
  FtnAddr o{}, d{};
  o.net = h.orig_net;
  o.node = h.orig_node;
  d.net = h.dest_net;
  d.node = h.dest_node;
  if (type == PKT_FORMAT_2PLUS) {
    o.zone = h.orig_zone2;
    d.zone = h.dest_zone2;
    o.point = h.orig_point2;
    d.point = h.dest_point2;
  } else {
    // For plain type 2 the points stay 0. Only type 2.2 names its domains; for the other forms the
    // domain stays 0 and the caller sets it from the zone if it needs one.
    o.zone = h.orig_zone;
    d.zone = h.dest_zone;
    if (type == PKT_FORMAT_22) {
      o.point = h.orig_point22;
      d.point = h.dest_point22;
      o.domain = addr_find_domain(h.orig_domain, o.zone);
      d.domain = addr_find_domain(h.dest_domain, d.zone);
    }
  }
  if (orig) *orig = o;
  if (dest) *dest = d;
  return 0;
}

// ---------------------------------------------------------------------------
// P2K headers.

void p2k_header_encode(const P2kPacketHeader& h, uint8_t out[P2K_HEADER_SIZE]) {
  std::memset(out, 0, P2K_HEADER_SIZE);
  std::memcpy(out, "P2K", 3);
  le_put16(out + 3, h.header_size);
  le_put16(out + 5, h.msg_header_size);
  put_addr4(out + 7, h.orig);
  // Each counted name takes a length byte and 30 characters, so the offsets run 15 + 31 = 46 and
  // 54 + 31 = 85. The decoder uses the same numbers and has to change together with these.
  put_counted(out + 15, P2K_NAME_SIZE, h.orig_domain);
  put_addr4(out + 46, h.dest);
  put_counted(out + 54, P2K_NAME_SIZE, h.dest_domain);
  // Same layout as put_counted, written out: the length at 85 and up to eight characters from 86,
  // ending where the product name starts at 94.
  size_t pw = strnlen(h.password, PKT_PASSWORD_SIZE);
  out[85] = uint8_t(pw);
  std::memcpy(out + 86, h.password, pw);
  put_counted(out + 94, P2K_NAME_SIZE, h.product);
  le_put16(out + 125, h.word_125);
  le_put16(out + 127, h.word_127);
}

int p2k_header_decode(const uint8_t in[P2K_HEADER_SIZE], P2kPacketHeader* h) {
  std::memset(h, 0, sizeof *h);
  // The tag is accepted in any letter case. On a mismatch the struct stays zeroed.
  if (strncasecmp(reinterpret_cast<const char*>(in), "P2K", 3) != 0) return -1;
  // The two sizes are only reported. The readers here step by the built-in sizes, not by the ones
  // the packet states.
  h->header_size = le_get16(in + 3);
  h->msg_header_size = le_get16(in + 5);
  h->orig = get_addr4(in + 7);
  get_counted(in + 15, P2K_NAME_SIZE, h->orig_domain);
  h->dest = get_addr4(in + 46);
  get_counted(in + 54, P2K_NAME_SIZE, h->dest_domain);
  get_counted(in + 85, PKT_PASSWORD_SIZE, h->password);
  get_counted(in + 94, P2K_NAME_SIZE, h->product);
  h->word_125 = le_get16(in + 125);
  h->word_127 = le_get16(in + 127);
  return 0;
}

void p2k_msg_header_encode(const P2kMessageHeader& h, uint8_t out[P2K_MSG_HEADER_SIZE]) {
  std::memset(out, 0, P2K_MSG_HEADER_SIZE);
  std::memcpy(out, "P2K", 3);
  // pkt_copy_p2k_text reads both addresses back from offset 3 of the written header, so they have
  // to stay adjacent and in this order.
  put_addr4(out + 3, h.orig);
  put_addr4(out + 11, h.dest);
  put_addr4(out + 19, h.orig2);
  le_put16(out + 27, h.year);
  out[29] = h.month;
  out[30] = h.day;
  out[31] = h.hour;
  out[32] = h.minute;
  out[33] = h.second;
  out[34] = h.reserved_34;
  out[35] = h.flags;
  le_put16(out + 36, h.list2_count);
  le_put16(out + 38, h.list1_count);
  // pkt_copy_p2k_text patches this field at offset 40 once the text is copied and its length
  // known.
  le_put32(out + 40, h.text_length);
  put_counted(out + 44, P2K_CHARSET_SIZE, h.charset);
  put_counted(out + 70, P2K_TZ_SIZE, h.tz);
}

int p2k_msg_header_decode(const uint8_t in[P2K_MSG_HEADER_SIZE], P2kMessageHeader* h) {
  std::memset(h, 0, sizeof *h);
  if (strncasecmp(reinterpret_cast<const char*>(in), "P2K", 3) != 0) return -1;
  h->orig = get_addr4(in + 3);
  h->dest = get_addr4(in + 11);
  h->orig2 = get_addr4(in + 19);
  h->year = le_get16(in + 27);
  h->month = in[29];
  h->day = in[30];
  h->hour = in[31];
  h->minute = in[32];
  h->second = in[33];
  h->reserved_34 = in[34];
  h->flags = in[35];
  h->list2_count = le_get16(in + 36);
  h->list1_count = le_get16(in + 38);
  h->text_length = le_get32(in + 40);
  get_counted(in + 44, P2K_CHARSET_SIZE, h->charset);
  get_counted(in + 70, P2K_TZ_SIZE, h->tz);
  return 0;
}

// Only these four attributes have a P2K bit. Every other attribute is lost when a message is
// written to a P2K packet.
uint8_t p2k_flags_from_attributes(uint32_t a) {
  uint8_t f = 0;
  if (a & MSG_ATTR_FIL) f |= P2K_FLAG_FIL;
  if (a & MSG_ATTR_FRQ) f |= P2K_FLAG_FRQ;
  if (a & MSG_ATTR_PVT) f |= P2K_FLAG_PVT;
  if (a & MSG_ATTR_CRA) f |= P2K_FLAG_CRA;
  return f;
}

// The inverse of p2k_flags_from_attributes. A message read from a P2K packet therefore never shows
// attributes such as SNT or KFS.
uint32_t p2k_attributes_from_flags(uint8_t f) {
  uint32_t a = 0;
  if (f & P2K_FLAG_FIL) a |= MSG_ATTR_FIL;
  if (f & P2K_FLAG_FRQ) a |= MSG_ATTR_FRQ;
  if (f & P2K_FLAG_PVT) a |= MSG_ATTR_PVT;
  if (f & P2K_FLAG_CRA) a |= MSG_ATTR_CRA;
  return a;
}

// The fixed part only. The to, from and subject texts follow it with their NULs, then the message
// text.
void pkt_msg_header_encode(const PackedMessageHeader& h, uint8_t out[PKT_MSG_HEADER_SIZE]) {
  std::memset(out, 0, PKT_MSG_HEADER_SIZE);
  le_put16(out + 0, h.msg_type);
  le_put16(out + 2, h.orig_node);
  le_put16(out + 4, h.dest_node);
  le_put16(out + 6, h.orig_net);
  le_put16(out + 8, h.dest_net);
  le_put16(out + 10, h.attributes);
  le_put16(out + 12, h.cost);
  put_text(out + 14, PKT_DATE_SIZE, h.date);
}

void pkt_msg_header_decode(const uint8_t in[PKT_MSG_HEADER_SIZE], PackedMessageHeader* h) {
  std::memset(h, 0, sizeof *h);
  h->msg_type = le_get16(in + 0);
  h->orig_node = le_get16(in + 2);
  h->dest_node = le_get16(in + 4);
  h->orig_net = le_get16(in + 6);
  h->dest_net = le_get16(in + 8);
  h->attributes = le_get16(in + 10);
  h->cost = le_get16(in + 12);
  // The date may fill its field without a NUL; get_text adds one in the struct.
  get_text(in + 14, PKT_DATE_SIZE, h->date);
}

// ---------------------------------------------------------------------------
// Writers.

int pkt_write_header(int format, const FtnAddr& orig, const FtnAddr& dest, const char* password,
                     FileHandle* h) {
  if (!h) return -1;
  time_t t = time(nullptr);
  struct tm now{};
  localtime_r(&t, &now);
  // P2K headers have their own struct and size. Every other format goes through pkt_header_make,
  // which settles unknown values as plain type 2.
  if (format == PKT_FORMAT_P2K) {
    P2kPacketHeader p{};
    p.orig = orig;
    p.dest = dest;
    std::snprintf(p.orig_domain, sizeof p.orig_domain, "%s", domain_name(orig.domain));
    std::snprintf(p.dest_domain, sizeof p.dest_domain, "%s", domain_name(dest.domain));
    if (password) std::snprintf(p.password, sizeof p.password, "%s", password);
    std::snprintf(p.product, sizeof p.product, "%s", PKT_PRODUCT_NAME);
    p.header_size = P2K_HEADER_SIZE;
    p.msg_header_size = P2K_MSG_HEADER_SIZE;
    p.word_125 = 2000;
    p.word_127 = 100;
    uint8_t out[P2K_HEADER_SIZE];
    p2k_header_encode(p, out);
    return write_all(h, out, sizeof out) ? 0 : -1;
  }
  uint8_t out[PKT_HEADER_SIZE];
  pkt_header_encode(pkt_header_make(format, orig, dest, password, now), out);
  return write_all(h, out, sizeof out) ? 0 : -1;
}

// Writes the fixed header and the three texts. The caller has to add the message text with its
// NUL, because find_append_offset counts four NULs for a whole message.
int pkt_write_msg_header(const MsgHeader& m, FileHandle* h) {
  if (!h) return -1;
  PackedMessageHeader p{};
  p.msg_type = PKT_TYPE;
  p.orig_node = m.orig_node;
  p.dest_node = m.dest_node;
  p.orig_net = m.orig_net;
  p.dest_net = m.dest_net;
  p.attributes = m.attr;
  p.cost = m.cost;
  // One byte less than the field, so that the date always ends in a NUL on disk.
  get_text(reinterpret_cast<const uint8_t*>(m.date), PKT_DATE_SIZE - 1, p.date);
  uint8_t out[PKT_MSG_HEADER_SIZE];
  pkt_msg_header_encode(p, out);
  if (!write_all(h, out, sizeof out)) return -1;
  // The in-memory texts are terminated; the bound only guards a record
  // filled by hand.
  const char* texts[3] = {m.to, m.from, m.subject};
  const size_t sizes[3] = {sizeof m.to, sizeof m.from, sizeof m.subject};
  for (int i = 0; i < 3; ++i) {
    size_t n = strnlen(texts[i], sizes[i] - 1);
    if (!write_all(h, texts[i], n) || fio_putc(0, h) == EOF) return -1;
  }
  return 0;
}

// Writes everything up to the control entries but leaves the entry count and the text length at 0.
// pkt_copy_p2k_text has to follow directly, with the handle still at the end of this header, to
// fill them in.
int pkt_write_p2k_msg_header(const MsgHeader& m, FileHandle* h, const char* area) {
  if (!h) return -1;
  long start = fio_tell(h);
  if (start < 0) return -1;
  time_t t = time(nullptr);
  struct tm now{};
  localtime_r(&t, &now);
  P2kMessageHeader p{};
  p.orig = FtnAddr{0, m.orig_zone, m.orig_net, m.orig_node, m.orig_point};
  p.dest = FtnAddr{0, m.dest_zone, m.dest_net, m.dest_node, m.dest_point};
  p.orig2 = p.orig;
  // The date and time are those of the writing, in local time; the date text of the message itself
  // is not used.
  p.year = uint16_t(now.tm_year + 1900);
  p.month = uint8_t(now.tm_mon);
  p.day = uint8_t(now.tm_mday);
  p.hour = uint8_t(now.tm_hour);
  p.minute = uint8_t(now.tm_min);
  p.second = uint8_t(now.tm_sec);
  p.flags = p2k_flags_from_attributes(m.attr);
  // Three addresses in both lists together. pkt_copy_p2k_text writes exactly 3 * 8 = 24 bytes for
  // them, so the counts and that block have to agree.
  p.list2_count = 2;
  p.list1_count = 1;
  std::snprintf(p.charset, sizeof p.charset, "US-ASCII");
  tz_text(now.tm_gmtoff, p.tz);
  uint8_t out[P2K_MSG_HEADER_SIZE];
  p2k_msg_header_encode(p, out);
  if (!write_all(h, out, sizeof out)) return -1;

  char msgid[96];
  // Address, time and a run-wide counter: two messages from one address within the same second
  // still get different ids. The counter is atomic, so parallel writers never draw the same value.
  std::snprintf(msgid, sizeof msgid, "%i:%i/%i.%i %li %i", m.orig_zone, m.orig_net, m.orig_node, m.orig_point,
                long(t), g_p2k_msg_counter.fetch_add(1));
  const char* fields[7] = {"", msgid, m.from, m.to, m.subject, area ? area : "", ""};
  const size_t bounds[7] = {0, sizeof msgid, sizeof m.from - 1, sizeof m.to - 1, sizeof m.subject - 1, 255, 0};
  for (int i = 0; i < 7; ++i) {
    // Lengths are capped at 255, since a single byte holds them. A bound of 0 gives the empty
    // first and last fields.
    size_t n = strnlen(fields[i], bounds[i] < 255 ? bounds[i] : 255);
    uint8_t len = uint8_t(n);
    if (!write_all(h, &len, 1) || !write_all(h, fields[i], n)) return -1;
  }
  // The control-entry count and, for the text copy, where this header
  // began.
  uint8_t tail[6];
  le_put16(tail, 0);
  // Only a note for pkt_copy_p2k_text, which reads these four bytes back and then overwrites them
  // with the first control entry or address.
  le_put32(tail + 2, uint32_t(start));
  return write_all(h, tail, sizeof tail) ? 0 : -1;
}

namespace {

// Kludges the P2K header carries in its own fields.
const char* const kP2kDropped[] = {"CHARSET", "PATH", "INTL", "TOPT", "FMPT", "REPLY", "MSGID", "SOT", "EOT"};

// Compares only the start of the line, in any letter case, so "MSGID: 2:5020/1 1a2b" matches. The
// leading control byte is expected to be gone already.
bool p2k_drops(const char* line, size_t n) {
  for (const char* k : kP2kDropped) {
    size_t kn = std::strlen(k);
    if (n >= kn && strncasecmp(line, k, kn) == 0) return true;
  }
  return false;
}

}  // namespace

// Appends control entries, address lists and text behind a header from pkt_write_p2k_msg_header,
// then goes back to patch the count and the length. The destination must allow reading and seeking
// and stand just after that header.
int pkt_copy_p2k_text(FileHandle* src, FileHandle* dst) {
  if (!src || !dst) return -1;
  long pos = fio_tell(dst);
  if (pos < 6) return -1;
  uint8_t b[16];
  if (fio_seek(dst, pos - 4, SEEK_SET) != 0 || fio_read(b, 1, 4, dst) != 4) return -1;
  long hdr = long(le_get32(b));
  // The noted offset has to leave room for a fixed header before the current position; otherwise
  // the handle does not stand behind a P2K message header.
  if (hdr < 0 || hdr + long(P2K_MSG_HEADER_SIZE) > pos) return -1;
  uint8_t addrs[16];
  if (fio_seek(dst, hdr + 3, SEEK_SET) != 0 || fio_read(addrs, 1, 16, dst) != 16) return -1;
  long count_pos = pos - 6;
  // Returns to where the note of the offset stands, so that the first entry or the lists overwrite
  // it and the count is followed directly by the entries.
  if (fio_seek(dst, pos - 4, SEEK_SET) != 0) return -1;

  // Leading control lines become control entries.
  uint16_t count = 0;
  int first = fio_getc(src);
  std::vector<char> line;
  // A byte of 1 starts a control line. The first byte that is not 1 ends this part and is kept in
  // first, as it already belongs to the text.
  while (first == 1) {
    line.clear();
    int c;
    bool ended = false;  // NUL or end of file inside the line
    while ((c = fio_getc(src)) != EOF && c != 0 && c != '\r' && c != 1) line.push_back(char(c));
    if (c == '\r') line.push_back('\r');
    if (c == EOF || c == 0) ended = true;
    if (!p2k_drops(line.data(), line.size())) {
      size_t n = line.size() > 255 ? 255 : line.size();
      // An overlong line is cut but keeps its ending: 300 characters become 255, the last of them
      // a carriage return if the line had one.
      if (n == 255 && line.back() == '\r') line[254] = '\r';
      uint8_t len = uint8_t(n);
      if (!write_all(dst, &len, 1) || !write_all(dst, line.data(), n)) return -1;
      // The count field has 16 bits; it stops at its highest value instead of wrapping to 0.
      if (count < 0xFFFF) ++count;
    }
    if (ended) {
      first = EOF;
      break;
    }
    // A control byte may end one line and start the next without a carriage return between them.
    // It has been read already, so no further byte is fetched then.
    first = c == 1 ? 1 : fio_getc(src);
  }
  uint8_t lists[24];
  // First the origin alone, then origin and destination: one address for the first list and two
  // for the second, as the header's counts say.
  std::memcpy(lists, addrs, 8);
  std::memcpy(lists + 8, addrs, 16);
  if (!write_all(dst, lists, sizeof lists)) return -1;

  // The text to its NUL or the end, without terminator.
  uint32_t length = 0;
  char chunk[4096];
  size_t fill = 0;
  // Starts with the byte the control-line loop read last. If that loop met the NUL or the end of
  // the file, first is EOF and the text is empty.
  for (int c = first; c != EOF && c != 0; c = fio_getc(src)) {
    chunk[fill++] = char(c);
    ++length;
    if (fill == sizeof chunk) {
      if (!write_all(dst, chunk, fill)) return -1;
      fill = 0;
    }
  }
  if (!write_all(dst, chunk, fill)) return -1;
  // The end is remembered because the patches below move the handle. It is restored at the end, so
  // the caller can take the packet size from fio_tell.
  long end = fio_tell(dst);
  if (count != 0) {
    le_put16(b, count);
    if (fio_seek(dst, count_pos, SEEK_SET) != 0 || !write_all(dst, b, 2)) return -1;
  }
  le_put32(b, length);
  // Offset 40 of the message header is its text length, which could not be known before the copy.
  if (fio_seek(dst, hdr + 40, SEEK_SET) != 0 || !write_all(dst, b, 4)) return -1;
  return fio_seek(dst, end, SEEK_SET) == 0 ? 0 : -1;
}

// Returns 1 with the handle at the first byte of the text, or 0 when no whole header follows. A
// P2K packet simply ends, so the short read there is the normal end for pkt_filter. The record
// must be initialised by the caller, since its flags are changed and not set anew.
int pkt_read_p2k_msg_header(FileHandle* h, MessageRecord* rec) {
  if (!h || !rec) return 0;
  uint8_t in[P2K_MSG_HEADER_SIZE];
  if (fio_read(in, 1, sizeof in, h) != sizeof in) return 0;
  P2kMessageHeader p;
  if (p2k_msg_header_decode(in, &p) != 0) return 0;
  rec->orig = p.orig;
  rec->dest = p.dest;
  rec->orig.domain = rec->dest.domain = 0;
  MsgHeader& m = rec->header;
  m.orig_zone = p.orig.zone;
  m.orig_net = p.orig.net;
  m.orig_node = p.orig.node;
  m.orig_point = p.orig.point;
  m.dest_zone = p.dest.zone;
  m.dest_net = p.dest.net;
  m.dest_node = p.dest.node;
  m.dest_point = p.dest.point;
  rec->attributes = p2k_attributes_from_flags(p.flags);
  m.attr = uint16_t(rec->attributes);
  rec->text_length = p.text_length;

  // Empty, MSGID, from, to, subject, area, empty.
  char* targets[7] = {nullptr, nullptr, m.from, m.to, m.subject, nullptr, nullptr};
  const size_t sizes[7] = {0, 0, sizeof m.from, sizeof m.to, sizeof m.subject, 0, 0};
  for (int i = 0; i < 7; ++i) {
    int len = fio_getc(h);
    if (len == EOF) return 0;
    char buf[256];
    if (len > 0 && fio_read(buf, 1, size_t(len), h) != size_t(len)) return 0;
    if (targets[i]) {
      // The field has been read from the file in full, so cutting it here to the record's size
      // does not upset the position of the next one.
      size_t n = size_t(len) < sizes[i] - 1 ? size_t(len) : sizes[i] - 1;
      std::memcpy(targets[i], buf, n);
      targets[i][n] = 0;
      // An embedded NUL ends the text as it would on disk.
      targets[i][strnlen(targets[i], n)] = 0;
    }
  }
  // This offset is where the control-entry count starts; text_start below lies behind the entries
  // and the address lists.
  rec->body_offset = uint32_t(fio_tell(h));
  uint8_t cb[2];
  if (fio_read(cb, 1, 2, h) != 2) return 0;
  uint16_t count = le_get16(cb);
  // The entries are passed over, but each must be complete, or the message counts as unreadable.
  for (uint16_t i = 0; i < count; ++i) {
    int len = fio_getc(h);
    if (len == EOF) return 0;
    char buf[256];
    if (len > 0 && fio_read(buf, 1, size_t(len), h) != size_t(len)) return 0;
  }
  // Eight bytes for each address: counts of 1 and 2 give 24. The sum is taken in 64 bits, so two
  // large counts cannot overflow it.
  int64_t lists = (int64_t(p.list1_count) + p.list2_count) * 8;
  int64_t size = handle_size(h);
  long here = fio_tell(h);
  if (size < 0 || here < 0 || here + lists > size) return 0;
  if (fio_seek(h, long(here + lists), SEEK_SET) != 0) return 0;
  rec->text_start = uint32_t(here + lists);
  // A stated length beyond the end of the file is cut to the bytes present, so readers of the text
  // stay inside the packet.
  if (int64_t(rec->text_length) > size - (here + lists)) rec->text_length = uint32_t(size - (here + lists));
  rec->file = h;
  // Clears the packet mark of the type-2 family; pkt_filter sets it again for its callback.
  rec->flags = uint8_t((rec->flags | MSGF_P2K) & ~MSGF_PACKET);
  addr_set_domain_from_zone(&rec->orig);
  addr_set_domain_from_zone(&rec->dest);
  return 1;
}

// ---------------------------------------------------------------------------
// Netmail packets of queue nodes.

std::string pkt_netmail_path(const QueueNode* q, bool held, int format) {
  // A held packet is named by the queue number, a normal one by packet2_number, in hex: 0x1a2b
  // gives "1a2b.pkt". The directory is joined without a separator, so work_dir has to bring its
  // own.
  char name[32];
  std::snprintf(name, sizeof name, "%lx.%s", static_cast<unsigned long>(held ? q->number : q->packet2_number),
                format == PKT_FORMAT_P2K ? "p2k" : "pkt");
  return std::string(g_cfg.work_dir) + name;
}

namespace {

// What this run knows of each netmail packet it wrote: whose it is and
// where the next message goes (over the end marker of a packet already
// ended), valid while the file keeps the size recorded.
struct NetmailPacket {
  FtnAddr dest;  // the node's first AKA: queue nodes come and go
  int format;
  bool held;
  // After an export both values are the end of the file, say 900 and 900. After the end marker
  // they are 902 and 900, so the next message starts where the marker stands.
  int64_t size;
  int64_t append_at;
  bool terminated;
};
std::map<std::string, NetmailPacket> g_netmail_packets;  // g_pkt_export_lock

// Where the next message of a type-2 family packet goes: at its end
// marker, else after its last whole message (a message cut short by a
// crash is overwritten). -1 when something other than messages follows the
// header.
int64_t find_append_offset(FileHandle* h, bool* terminated) {
  *terminated = false;
  if (fio_seek(h, long(PKT_HEADER_SIZE), SEEK_SET) != 0) return -1;
  for (;;) {
    long start = fio_tell(h);
    uint8_t w[2];
    size_t got = fio_read(w, 1, 2, h);
    // Fewer than two bytes are left, so there is no end marker and the packet can be continued
    // here.
    if (got < 2) return start;
    uint16_t type = le_get16(w);
    if (type == 0) {
      *terminated = true;
      return start;
    }
    if (type != PKT_TYPE) return -1;
    uint8_t rest[PKT_MSG_HEADER_SIZE - 2];
    if (fio_read(rest, 1, sizeof rest, h) != sizeof rest) return start;
    bool found = true;
    // Four texts end in a NUL: to, from, subject and the message text. If one is missing, the
    // message was cut short and its start is returned.
    for (int i = 0; i < 4 && found; ++i) skip_to_nul(h, &found);
    if (!found) return start;
  }
}

// The domain is left out on purpose, because most header forms carry none and a packet read back
// would never match.
bool same_node_addr(const FtnAddr& a, const FtnAddr& b) {
  return a.zone == b.zone && a.net == b.net && a.node == b.node && a.point == b.point;
}

// Checks an existing packet that this run has no record of: it must be
// addressed to `dest` in `format`. The append offset, or -1.
int64_t adopt_packet(const char* path, int format, const FtnAddr& dest, bool* terminated) {
  *terminated = false;
  FileHandle* h = fio_open(path, "rb");
  if (!h) return -1;
  int64_t at = -1;
  // No end marker is written to P2K packets, so the next message goes to the very end of the file.
  if (format == PKT_FORMAT_P2K) {
    uint8_t in[P2K_HEADER_SIZE];
    P2kPacketHeader p;
    if (fio_read(in, 1, sizeof in, h) == sizeof in && p2k_header_decode(in, &p) == 0 &&
        same_node_addr(p.dest, dest))
      at = handle_size(h);
  } else {
    uint8_t in[PKT_HEADER_SIZE];
    FtnAddr d{};
    // The form has to match too: after a change of the node's packet format, an old packet must
    // not get messages meant for the other header.
    if (fio_read(in, 1, sizeof in, h) == sizeof in && pkt_header_type(in) == format &&
        pkt_header_addrs(in, nullptr, &d) == 0) {
      // Type 2 carries no points.
      FtnAddr want = dest;
      if (format == PKT_FORMAT_2) want.point = 0;
      if (same_node_addr(d, want)) at = find_append_offset(h, terminated);
    }
  }
  fio_close(h);
  return at;
}

// A normal packet must not take a number that names some queue's held
// packet (its queue number), its own queue's included.
bool is_queue_number(uint32_t n) {
  bool taken = false;
  // The list lock is taken while the export lock is held. Code that holds the list lock must
  // therefore not wait for the export lock, or the two could block each other.
  q_list_lock();
  for (const QueueNode* p = g_queue_list; p && !taken; p = p->next)
    if (p->number == n) taken = true;
  q_list_unlock();
  // A tq or rq file on disk also claims the number, even when no queue in the list has it.
  return taken || fio_exists_name(q_file_path(n, "tq").c_str()) || fio_exists_name(q_file_path(n, "rq").c_str());
}

int64_t file_size(const char* path) {
  struct stat st{};
  if (stat(path, &st) != 0) return -1;
  return int64_t(st.st_size);
}

}  // namespace

void pkt_netmail_reset() {
  // Only the records go; the packets stay on disk. The next export examines such a packet through
  // adopt_packet.
  os_mutex_lock(&g_pkt_export_lock);
  g_netmail_packets.clear();
  os_mutex_unlock(&g_pkt_export_lock);
}

// Appends one stored message to the packet of the node it is routed to. Returns that node's queue,
// or null when nothing was exported and the message has to wait for another try. Steps: find the
// queue, settle on a packet name and an offset, write header and text, then record the new end.
QueueNode* msg_export_to_packet(MessageRecord* rec, const char* dir, int hold) {
  if (!rec || !dir) return nullptr;
  std::string src_path = msg_file_path(*rec, dir);
  FileHandle* src = fio_open(src_path.c_str(), "rb");
  if (!src) return nullptr;

  unsigned options = 0;
  // The direct attribute switches routing off only for messages from our own addresses; one from
  // elsewhere is still routed.
  if ((rec->attributes & MSG_ATTR_DIR) && addr_is_own_aka(rec->orig)) options |= QN_OPT_NO_ROUTE;
  QueueNode* q = q_node_for_addr(&rec->dest, options);
  if (!q || !q->node || q->node->aka_count == 0 || !q->node->akas) {
    fio_close(src);
    return nullptr;
  }
  NodeRecord* node = q->node;
  int format = node->packet_format & NODE_PKT_FORMAT_MASK;
  // The packet is addressed to the node's first AKA, which with routing may differ from the
  // destination of the message. Our own address is picked to suit it.
  FtnAddr dest = node->akas[0];
  FtnAddr orig = *addr_pick_aka(dest);
  const char* password = nullptr;
  if ((q->flags & QN_NODE_TABLE) && node->secrets && node->secrets->packet_password &&
      node->secrets->packet_password[0])
    password = node->secrets->packet_password;

  // Held until the packet is closed and recorded, since two exports at once could otherwise write
  // at the same offset.
  os_mutex_lock(&g_pkt_export_lock);
  QueueNode* result = nullptr;
  FileHandle* pkt = nullptr;
  std::string path;
  bool fresh = false;
  int64_t append_at = 0;
  // A packet name taken by another node's packet is never shared: the
  // normal packet draws a new number, the held one (named by the queue
  // number) leaves the message for the next scan.
  for (int tries = 0; tries < 16 && !pkt; ++tries) {
    // Checked once per packet: a packet already recorded here passed it.
    if (!hold && (q->packet2_number == q->number ||
                  (g_netmail_packets.count(pkt_netmail_path(q, false, format)) == 0 &&
                   is_queue_number(q->packet2_number)))) {
      // The new number goes through the same checks on the next pass.
      q->packet2_number = util_unique_next();
      continue;
    }
    path = pkt_netmail_path(q, hold != 0, format);
    int64_t size = file_size(path.c_str());
    auto it = g_netmail_packets.find(path);
    // The file is gone, for instance sent and deleted. Its record has to go as well, or it could
    // make a new packet of the same name look like another node's.
    if (size < 0 && it != g_netmail_packets.end()) {
      g_netmail_packets.erase(it);
      it = g_netmail_packets.end();
    }
    bool foreign = false;
    if (it != g_netmail_packets.end() && !(same_node_addr(it->second.dest, dest) && it->second.format == format &&
                                           it->second.held == (hold != 0))) {
      foreign = true;
    } else if (size > 0) {
      // An unchanged size means the recorded offset still holds and the packet need not be read.
      // Any other size, or no record, sends it through adopt_packet.
      if (it != g_netmail_packets.end() && it->second.size == size) {
        append_at = it->second.append_at;
      } else {
        bool terminated;
        append_at = adopt_packet(path.c_str(), format, dest, &terminated);
        if (append_at < 0) foreign = true;
      }
    }
    if (foreign) {
      // The name of a held packet is fixed by its queue, so there is no other number to try.
      if (hold) break;
      q->packet2_number = util_unique_next();
      continue;
    }
    if (size <= 0) {
      // Created exclusively: a name that appeared meanwhile is not ours.
      if (size == 0) fio_delete_name(path.c_str());
      pkt = fio_open(path.c_str(), "n+bCs");
      if (!pkt) {
        // Only a name that is already taken is worth another number; other errors would come back
        // on each try.
        if (errno != EEXIST || hold) break;
        q->packet2_number = util_unique_next();
        continue;
      }
      fresh = true;
    } else {
      pkt = fio_open(path.c_str(), "+bCs");
      if (!pkt) break;
      // Cuts off the end marker or a partial message. Merely writing over it could leave old bytes
      // behind a shorter new message. The flush comes first because ftruncate works on the
      // descriptor, past the handle's buffer.
      if (append_at < size) {
        fio_flush(pkt);
        if (ftruncate(pkt->fd, off_t(append_at)) != 0) {
          fio_close(pkt);
          pkt = nullptr;
          break;
        }
      }
      if (fio_seek(pkt, long(append_at), SEEK_SET) != 0) {
        fio_close(pkt);
        pkt = nullptr;
        break;
      }
    }
  }
  if (!pkt) {
    os_mutex_unlock(&g_pkt_export_lock);
    fio_close(src);
    return nullptr;
  }

  bool ok = true;
  if (fresh) {
    // The header is flushed before the packet is queued, so whoever opens it through the queue
    // finds a complete header.
    ok = pkt_write_header(format, orig, dest, password, pkt) == 0 && fio_flush(pkt) == 0;
    if (ok) {
      uint32_t flags = Q_ADD_TEMPORARY | Q_ADD_OWN_NETMAIL | Q_ADD_PACKET | Q_ADD_QUEUE | Q_ADD_DELETE;
      if (hold) flags |= Q_ADD_HOLD;
      // Done only for a packet created here; one that is merely continued is not queued a second
      // time.
      q_add_files(q, path.c_str(), nullptr, flags);
    }
  }
  if (ok) {
    if (format == PKT_FORMAT_P2K) {
      ok = pkt_write_p2k_msg_header(rec->header, pkt, nullptr) == 0;
    } else {
      ok = pkt_write_msg_header(rec->header, pkt) == 0;
      // A type-2 message header holds net and node but no zone, so the zones travel in an INTL
      // line unless the message already has one.
      if (ok && !(rec->flags & MSGF_INTL)) {
        char d[24], o[24];
        ok = fio_printf(pkt, "\001INTL %s %s\r", addr_format(d, rec->dest), addr_format(o, rec->orig)) > 0;
      }
    }
  }
  if (ok) ok = fio_seek(src, long(MSG_HEADER_SIZE), SEEK_SET) == 0;
  // The two copy functions report success differently: 0 for the P2K one, 1 for msg_copy_text.
  if (ok) ok = format == PKT_FORMAT_P2K ? pkt_copy_p2k_text(src, pkt) == 0 : msg_copy_text(src, pkt, 0) == 1;
  long end = fio_tell(pkt);
  // Closing may write out buffered data, so a failure here counts as a failed export.
  if (fio_close(pkt) != 0) ok = false;
  fio_close(src);
  if (ok && end >= 0) {
    // Packets that were sent and deleted leave their entries behind: a
    // resident run sweeps them now and then.
    if (g_netmail_packets.size() >= 4096) {
      for (auto i = g_netmail_packets.begin(); i != g_netmail_packets.end();)
        i = file_size(i->first.c_str()) < 0 ? g_netmail_packets.erase(i) : std::next(i);
    }
    g_netmail_packets[path] = NetmailPacket{dest, format, hold != 0, int64_t(end), int64_t(end), false};
    result = q;
  } else {
    // The packet may hold part of this message: the next export looks at
    // it afresh and overwrites what is not a whole message.
    g_netmail_packets.erase(path);
  }
  os_mutex_unlock(&g_pkt_export_lock);
  return result;
}

namespace {

// The names of *.pkt in the work directory, or none when it cannot be read
// (each packet is then looked for by name).
bool work_packets(std::unordered_set<std::string>* names) {
  // An empty setting stands for the current directory.
  DIR* d = ::opendir(g_cfg.work_dir[0] ? g_cfg.work_dir : ".");
  if (!d) return false;
  while (const dirent* e = ::readdir(d)) {
    size_t len = std::strlen(e->d_name);
    if (len > 4 && strcasecmp(e->d_name + len - 4, ".pkt") == 0) names->insert(e->d_name);
  }
  ::closedir(d);
  return true;
}

// g_pkt_export_lock held. `present`, when given, lists the packets of the
// work directory: one neither there nor made in this run is not looked for.
void terminate_locked(QueueNode* q, const std::unordered_set<std::string>* present) {
  // The held and the normal packet of the queue. Only .pkt names are built here, so P2K packets
  // get no end marker.
  const uint32_t numbers[2] = {q->number, q->packet2_number};
  for (uint32_t n : numbers) {
    char name[32];
    std::snprintf(name, sizeof name, "%lx.pkt", static_cast<unsigned long>(n));
    std::string path = std::string(g_cfg.work_dir) + name;
    auto it = g_netmail_packets.find(path);
    // With a listing, a packet neither listed nor recorded is taken as absent without asking the
    // file system, which saves two lookups for each idle queue.
    int64_t size = (present && !present->count(name) && it == g_netmail_packets.end()) ? -1 : file_size(path.c_str());
    if (size < 0) {
      if (it != g_netmail_packets.end()) g_netmail_packets.erase(it);
      continue;
    }
    if (it != g_netmail_packets.end()) {
      // The number may belong to a packet recorded for another node, which must not be ended on
      // behalf of this queue.
      if (!q->node || !q->node->akas || q->node->aka_count == 0 || !same_node_addr(it->second.dest, q->node->akas[0]))
        continue;
      // Already ended and not changed since; a second marker would only add bytes after the first.
      if (it->second.terminated && it->second.size == size) continue;
    }
    FileHandle* h = fio_open(path.c_str(), "aw");
    if (!h) continue;
    static const uint8_t end_marker[2] = {0, 0};
    bool ok = write_all(h, end_marker, 2);
    if (fio_close(h) != 0) ok = false;
    if (it == g_netmail_packets.end()) continue;
    if (ok) {
      it->second.size = size + 2;
      // The old size is where the marker starts: with 900 bytes before, the file now has 902 and
      // the next export continues at 900.
      it->second.append_at = size;
      it->second.terminated = true;
    } else {
      // The marker may be half written, so the record no longer describes the file and the next
      // export has to read it.
      g_netmail_packets.erase(it);
    }
  }
}

}  // namespace

void pkt_terminate(QueueNode* q) {
  if (!q || !(q->flags & QN_IN_TQ)) return;
  os_mutex_lock(&g_pkt_export_lock);
  terminate_locked(q, nullptr);
  os_mutex_unlock(&g_pkt_export_lock);
}

void pkt_terminate_all(const std::vector<QueueNode*>& queues) {
  os_mutex_lock(&g_pkt_export_lock);
  std::unordered_set<std::string> present;
  // The directory is read once for all queues. If that fails, null is passed and each packet is
  // looked up by name.
  bool listed = work_packets(&present);
  for (QueueNode* q : queues)
    if (q && (q->flags & QN_IN_TQ)) terminate_locked(q, listed ? &present : nullptr);
  os_mutex_unlock(&g_pkt_export_lock);
}

// ---------------------------------------------------------------------------
// The packet filter.

int pkt_filter(const char* path, PktFilterFn cb, int keep_source, void* arg) {
  // Calls cb for each message: verdict 0 keeps it, PKT_VERDICT_KEEP_HANDLED keeps it with its
  // subject blanked, anything else drops it. The original stays in place until the finished copy
  // replaces it, so a failure leaves it as it was. With the result KEPT the packet still exists,
  // rewritten or not.
  if (!path || !cb) return PKT_FILTER_FAILED;
  bool p2k = is_p2k_name(path);
  FileHandle* src = fio_open(path, "rbCssw");
  if (!src) return PKT_FILTER_FAILED;
  // The copy lies beside the packet, so that it replaces it by a rename.
  std::string dir = dir_of(path);
  std::vector<char> tmp(dir.size() + 32);
  FileHandle* dst = nullptr;
  for (int i = 0; i < 100 && !dst; ++i) {
    fio_temp_name(tmp.data(), dir.c_str());
    // Exclusive creation; only a name that is already taken leads to another try.
    dst = fio_open(tmp.data(), "wnbCs");
    if (!dst && errno != EEXIST) break;
  }
  if (!dst) {
    fio_close(src);
    return PKT_FILTER_FAILED;
  }
  // The copy takes the packet's place, so it gets the packet's mode.
  struct stat st{};
  if (fstat(src->fd, &st) == 0) fchmod(dst->fd, st.st_mode & 07777);
  // The common way out without a change: both handles are closed and the copy removed, while the
  // packet itself is not touched.
  auto give_up = [&](int result) {
    fio_close(dst);
    fio_delete_name(tmp.data());
    fio_close(src);
    return result;
  };

  size_t hsize = p2k ? P2K_HEADER_SIZE : PKT_HEADER_SIZE;
  uint8_t hdr[P2K_HEADER_SIZE];
  bool known = fio_read(hdr, 1, hsize, src) == hsize;
  FtnAddr origin{};
  char password[PKT_PASSWORD_SIZE + 1] = {};
  if (known && p2k) {
    P2kPacketHeader p;
    known = p2k_header_decode(hdr, &p) == 0;
    std::memcpy(password, hdr + 86, PKT_PASSWORD_SIZE);
  } else if (known) {
    known = pkt_header_addrs(hdr, &origin, nullptr) == 0;
    // The raw field is copied whole; the extra zeroed byte of the buffer ends a password that
    // fills it.
    std::memcpy(password, hdr + PKT_OFF_PASSWORD, PKT_PASSWORD_SIZE);
  }
  // A packet of a kind this reader does not know is left as it is.
  if (!known) return give_up(PKT_FILTER_KEPT);
  FtnAddr pkt_dest{};
  if (!p2k) pkt_header_addrs(hdr, nullptr, &pkt_dest);
  if (!write_all(dst, hdr, hsize)) return give_up(PKT_FILTER_FAILED);

  int64_t size = handle_size(src);
  // With the test switch the packet stays as it is, the copy is dropped.
  const bool keep_whole = keep_source && (g_cfg.debug_flags & 0x04);
  uint32_t kept = 0, dropped = 0, marked = 0;
  long resume = fio_tell(src);
  for (uint32_t index = 1;; ++index) {
    long start = fio_tell(src);
    // Marks the start of the message about to be read. If it turns out unreadable, everything from
    // here on is copied unchanged after the loop.
    resume = start;
    MessageRecord rec;
    // The readers combine flags with what the record already holds, so it has to start at zero.
    std::memset(&rec, 0, sizeof rec);
    int64_t end;
    if (p2k) {
      if (pkt_read_p2k_msg_header(src, &rec) != 1) {
        msg_record_free(&rec);
        break;
      }
      int64_t text = fio_tell(src);
      end = text + int64_t(rec.text_length);
      if (end > size) {
        end = size;
        rec.text_length = uint32_t(size - text);
      }
    } else {
      if (msg_read_header(src, &rec, MSG_FORM_PACKED) != 1) {
        msg_record_free(&rec);
        break;
      }
      // A packed message header names only net and node. Zones and points the message itself did
      // not supply are taken from the packet header, and before the domains, which depend on the
      // zone.
      if (rec.orig.zone == 0) rec.orig.zone = origin.zone;
      if (rec.orig.point == 0) rec.orig.point = origin.point;
      if (rec.dest.zone == 0) rec.dest.zone = pkt_dest.zone;
      // Only echomail takes the point of the packet's destination. In netmail a point of 0 is left
      // as it is, as it can mean the node itself.
      if ((rec.flags & MSGF_ECHO) && rec.dest.point == 0) rec.dest.point = pkt_dest.point;
      addr_set_domain_from_zone(&rec.orig);
      addr_set_domain_from_zone(&rec.dest);
      long text = fio_tell(src);
      if (text < 0) {
        msg_record_free(&rec);
        break;
      }
      rec.text_start = uint32_t(text);
      bool found;
      // Passing over the text gives its length, the NUL included, and the end of the message. The
      // handle then returns to the start of the text for the callback.
      rec.text_length = uint32_t(skip_to_nul(src, &found));
      end = fio_tell(src);
      fio_seek(src, text, SEEK_SET);
    }
    rec.flags |= MSGF_PACKET;
    rec.number = index;
    // The offset the message will have in the final packet. Dropped messages shift the later ones
    // forward in the copy; when the packet stays whole, the position in the source counts.
    rec.packet_offset = uint32_t(keep_whole ? start : fio_tell(dst));
    rec.file = src;
    rec.packet_path = strdup(path);
    rec.packet_password = static_cast<char*>(std::calloc(1, PKT_PASSWORD_SIZE + 1));
    if (rec.packet_password) std::memcpy(rec.packet_password, password, PKT_PASSWORD_SIZE);
    int verdict = cb(&rec, p2k ? rec.orig : origin, arg);
    // The record lasts only for the call, so the callback must not keep pointers into it.
    msg_record_free(&rec);
    // The callback may have read from the same handle, so the position is set again before the
    // message is copied whole.
    if (fio_seek(src, start, SEEK_SET) != 0) return give_up(PKT_FILTER_FAILED);
    if (verdict == 0) {
      if (!copy_bytes(src, dst, end - start)) return give_up(PKT_FILTER_FAILED);
      ++kept;
    } else if (verdict == PKT_VERDICT_KEEP_HANDLED) {
      if (!copy_handled(src, dst, end - start, p2k)) return give_up(PKT_FILTER_FAILED);
      ++kept;
      ++marked;
    } else {
      if (fio_seek(src, long(end), SEEK_SET) != 0) return give_up(PKT_FILTER_FAILED);
      ++dropped;
    }
    resume = long(end);
    if (end >= size) break;
  }
  // The rest after the last message: the end marker, or what could not be
  // read as a message, unchanged.
  if (fio_seek(src, resume, SEEK_SET) != 0) return give_up(PKT_FILTER_FAILED);
  int64_t rest = 0;
  bool rest_data = false;
  if (!copy_rest(src, dst, &rest, &rest_data)) return give_up(PKT_FILTER_FAILED);
  // Anything beyond a bare end marker is kept rather than deleted with
  // the packet.
  if (rest > 2) rest_data = true;

  if (keep_whole) return give_up(PKT_FILTER_KEPT);
  if (dropped == 0 && marked == 0) return give_up(PKT_FILTER_KEPT);  // the copy would be the packet again
  // The packet is deleted only when no message is left and nothing but an end marker follows. Both
  // handles are closed first.
  if (kept == 0 && !rest_data) {
    fio_close(dst);
    fio_delete_name(tmp.data());
    fio_close(src);
    fio_delete_name(path);
    return PKT_FILTER_DELETED;
  }
  // The copy has to be on disk before the rename; otherwise a crash could leave the packet's name
  // on an incomplete file.
  if (fio_sync(dst) != 0) return give_up(PKT_FILTER_FAILED);
  bool ok = fio_close(dst) == 0;
  fio_close(src);
  // Within one directory the rename replaces the packet in a single step, so other programs see
  // either the old or the new one.
  if (!ok || std::rename(tmp.data(), path) != 0) {
    fio_delete_name(tmp.data());
    return PKT_FILTER_FAILED;
  }
  return PKT_FILTER_KEPT;
}

// ---------------------------------------------------------------------------
// Packets left by the co-operating mailer.

int ob_pkt_attach_cb(MessageRecord* rec, const FtnAddr& origin, void* arg) {
  if (rec->attributes & MSG_ATTR_SNT) return 1;
  if (rec->attributes & MSG_ATTR_FIL) {
    // The attached files go to the address in arg when one is given, which for ob_import_packets
    // is the packet's destination, and otherwise to the packet's origin.
    const FtnAddr* dest = arg ? static_cast<const FtnAddr*>(arg) : &origin;
    uint32_t flags = Q_ADD_ADDR;
    // Delete wins over truncate when a message carries both attributes.
    if (rec->attributes & MSG_ATTR_KFS)
      flags |= Q_ADD_DELETE;
    else if (rec->attributes & MSG_ATTR_TFS)
      flags |= Q_ADD_TRUNCATE;
    char subject[MSG_SUBJECT_SIZE + 1];
    // The subject lists the files, separated by blanks or tabs: "a.zip b.zip" queues two. It is
    // split in a copy, because the split alters the string.
    std::snprintf(subject, sizeof subject, "%.*s", int(MSG_SUBJECT_SIZE), rec->header.subject);
    char* pos = nullptr;
    for (char* w = util_strtok(subject, " \t", &pos); w; w = util_strtok(nullptr, " \t", &pos))
      q_add_files(dest, w, nullptr, flags);
  }
  // The message stays in the packet even after its files were queued, so it still travels with
  // them.
  return 0;
}

void ob_import_packets(const char* pattern) {
  if (!pattern) return;
  uint8_t type = g_cfg.mailer_kind;
  const char* dir = type == 17 ? g_cfg.netmail_dir : g_cfg.mailer_dir;
  // A global that keeps its value after this function returns.
  g_attach_dir = type == 17 ? g_cfg.netmail_dir : g_cfg.mailer_dir2;
  bool qqq = strcasecmp(pattern, "*.qqq") == 0;

  // Names first: the filter renames its copies into this directory.
  std::vector<std::string> names;
  FindData fd{};
  std::string search = std::string(dir) + pattern;
  for (int r = os_find_first(search.c_str(), 0, &fd); r == 0; r = os_find_next(&fd))
    if (!(fd.attr & ATTR_DIR)) names.emplace_back(fd.name);
  os_find_close(&fd);

  unsigned queued = 0;
  for (const std::string& name : names) {
    std::string path = std::string(dir) + name;
    FileHandle* h = fio_open(path.c_str(), "r");
    if (!h) continue;
    uint8_t hdr[PKT_HEADER_SIZE];
    bool ok = fio_read(hdr, 1, sizeof hdr, h) == sizeof hdr;
    fio_close(h);
    FtnAddr dest{};
    if (!ok || pkt_header_addrs(hdr, nullptr, &dest) != 0) continue;
    addr_set_domain_from_zone(&dest);
    // Runs before the packet is queued, so the files attached to its messages enter the queue
    // first. A packet that was deleted or could not be filtered is not queued.
    if (pkt_filter(path.c_str(), ob_pkt_attach_cb, 1, &dest) != PKT_FILTER_KEPT) continue;
    if (!fio_exists_name(path.c_str())) continue;
    // The packet is deleted after sending; only the *.qqq pattern marks it as a packet in the
    // queue.
    uint32_t flags = Q_ADD_ADDR | Q_ADD_DELETE | (qqq ? Q_ADD_PACKET : 0);
    q_add_files(&dest, path.c_str(), nullptr, flags);
    ++queued;
  }
  if (type == 12 && queued == 0) log_msg(LOG_ERROR, 391);
}

int pkt_is_arcmail_name(const char* name) {
  if (!name) return 0;
  // Matches an extension made of the first two letters of a weekday and one more character, such
  // as "0012abcd.mo0". The two letters are checked separately, so a mix like ".so1" passes as
  // well.
  return util_wild_match(util_path_basename(name), "*.[smtwf][uoehra]?") ? 1 : 0;
}
