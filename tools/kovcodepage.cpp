// Builds codepage.dat, the character-set tables of the mail transport,
// from the C library's iconv converters: for every set its to-Unicode
// table and the reverse pages of the Unicode high bytes it uses.
//
//   kovcodepage OUT
//
// The build runs it and installs the result beside kov.dat. A byte the
// converter cannot map gets Unicode value 0xFFFF, which no set's reverse
// pages hold, so it translates to '*'; a reverse-page entry that no byte
// of the set maps to is '*' as well. Written to OUT.tmp, synced, renamed.
#include <fcntl.h>
#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct SetName {
  const char* first;   // the FidoNet name (CHRS kludge)
  const char* second;  // the Internet name (MIME charset)
  const char* iconv_name;
};

// Index order is part of the file: configurations name sets by index.
const SetName kSets[] = {
    {"IBMPC", "IBM437", "CP437"},
    {"CP866", "IBM866", "CP866"},
    {"LATIN-1", "ISO-8859-1", "ISO-8859-1"},
    {"LATIN-2", "ISO-8859-2", "ISO-8859-2"},
    {"CYRILLIC", "ISO-8859-5", "ISO-8859-5"},
    {"LATIN-9", "ISO-8859-15", "ISO-8859-15"},
    {"KOI8-R", "KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-U", "KOI8-U"},
    {"CP850", "IBM850", "CP850"},
    {"CP852", "IBM852", "CP852"},
    {"CP1250", "windows-1250", "CP1250"},
    {"CP1251", "windows-1251", "CP1251"},
    {"CP1252", "windows-1252", "CP1252"},
    {"ASCII", "us-ascii", "ASCII"},
};

constexpr uint16_t kUnmapped = 0xFFFF;

bool to_unicode(const char* set, uint16_t table[256]) {
  iconv_t cd = iconv_open("UTF-32LE", set);
  if (cd == iconv_t(-1)) return false;
  for (int b = 0; b < 256; ++b) {
    char in = char(b);
    unsigned char out[8];
    char* ip = &in;
    char* op = reinterpret_cast<char*>(out);
    size_t il = 1, ol = sizeof out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    uint32_t u = out[0] | out[1] << 8 | out[2] << 16 | uint32_t(out[3]) << 24;
    table[b] = (r == size_t(-1) || il != 0 || ol != 4 || u > 0xFFFE) ? kUnmapped : uint16_t(u);
  }
  iconv_close(cd);
  return true;
}

void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = uint8_t(x);
  v[at + 1] = uint8_t(x >> 8);
}

void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + size_t(i)] = uint8_t(x >> (8 * i));
}

// One set descriptor: names, page count, flags, tables.
std::vector<uint8_t> descriptor(const SetName& s, const uint16_t table[256]) {
  std::vector<uint8_t> highs{0};
  for (int b = 0; b < 256; ++b) {
    if (table[b] == kUnmapped) continue;
    uint8_t h = uint8_t(table[b] >> 8);
    if (std::find(highs.begin(), highs.end(), h) == highs.end()) highs.push_back(h);
  }
  std::sort(highs.begin() + 1, highs.end());
  size_t n = highs.size();
  std::vector<uint8_t> d(574 + n + n * 256, 0);
  std::snprintf(reinterpret_cast<char*>(&d[0]), 20, "%s", s.first);
  std::snprintf(reinterpret_cast<char*>(&d[20]), 20, "%s", s.second);
  d[60] = uint8_t(n);
  bool ascii = true;
  for (int b = 0; b < 0x80; ++b) ascii = ascii && table[b] == b;
  d[61] = ascii ? 1 : 0;
  for (int b = 0; b < 256; ++b) put16(d, 62 + size_t(b) * 2, table[b]);
  for (size_t p = 0; p < n; ++p) d[574 + p] = highs[p];
  uint8_t* pages = &d[574 + n];
  std::memset(pages, '*', n * 256);
  // The lowest byte wins when two bytes map to the same character.
  for (int b = 255; b >= 0; --b) {
    if (table[b] == kUnmapped) continue;
    size_t p = size_t(std::find(highs.begin(), highs.end(), uint8_t(table[b] >> 8)) - highs.begin());
    pages[p * 256 + (table[b] & 0xFF)] = uint8_t(b);
  }
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kovcodepage OUT\n");
    return 2;
  }
  std::vector<uint8_t> file(1024, 0);
  size_t index = 0;
  for (const SetName& s : kSets) {
    uint16_t table[256];
    if (!to_unicode(s.iconv_name, table)) {
      std::fprintf(stderr, "kovcodepage: iconv has no converter for %s\n", s.iconv_name);
      return 1;
    }
    std::vector<uint8_t> d = descriptor(s, table);
    put32(file, index++ * 4, uint32_t(file.size()));
    file.insert(file.end(), d.begin(), d.end());
  }
  std::string tmp = std::string(argv[1]) + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    std::perror(tmp.c_str());
    return 1;
  }
  bool ok = write(fd, file.data(), file.size()) == ssize_t(file.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), argv[1]) != 0) {
    std::perror(argv[1]);
    unlink(tmp.c_str());
    return 1;
  }
  return 0;
}
