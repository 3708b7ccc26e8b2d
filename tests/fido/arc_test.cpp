// Archivers: signatures (and packets that only look like archives), the
// member-header walk over archives of real tools and hand-built LZH and RAR
// archives, the argument vectors of every style, and unpacking through
// Debian's unpackers, including hostile archives that must be refused with
// nothing written outside the target.
#include "fido/arc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/crc32.h"
#include "core/fio.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty result, not an error, so a missing output file shows
// up as a failed comparison in the calling test.
Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string& path) {
  Bytes b = read_bytes(path);
  return std::string(b.begin(), b.end());
}

// Truncation replaces the content but leaves the permission bits of an existing file alone.
// UnpackerThatStopsPartWayKeepsTheArchive relies on that when it rewrites its script without a
// second chmod.
void write_bytes(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

void write_text(const std::string& path, const std::string& s) { write_bytes(path, Bytes(s.begin(), s.end())); }

// Little-endian whatever the host's byte order: 0x4B50 is appended as 50 4B, which reads "PK". The
// packet tests use this to turn node numbers into archive marks.
void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}

void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

void put_str(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// util_crc32_update works on the bare running register, so the all-ones start value and the final
// inversion are supplied here. The result is the CRC-32 that both the ZIP and the RAR builder
// store.
uint32_t crc32_of(const std::string& s) { return util_crc32_update(s.data(), s.size(), 0xFFFFFFFF) ^ 0xFFFFFFFF; }

// The reflected CRC-16 with polynomial 0xA001, starting at 0 and with no final inversion. LHA
// headers carry it over the uncompressed member data, so a real unpacker would reject the archive
// if it were wrong.
uint16_t crc16_arc(const std::string& s) {
  uint16_t crc = 0;
  for (unsigned char c : s) {
    crc ^= c;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
  }
  return crc;
}

// The date is in the high half and the time in the low half: 0x5A95 is (45 << 9) | (4 << 5) | 21
// with years counted from 1980, and 0x6000 is 12 << 11. Written with put32, the time comes first,
// as the three formats want it.
constexpr uint32_t kDosTime = (uint32_t(0x5A95) << 16) | 0x6000;  // 2025-04-21 12:00

// Input of the three archive builders. Data is stored as it is, and a name ending in a slash with
// empty data makes a directory entry.
struct Member {
  std::string name;
  std::string data;
};

// A stored zip with local headers, central directory and end record.
Bytes make_zip(const std::vector<Member>& members) {
  // Both parts grow in the same loop, but the central directory has to follow all local entries,
  // so it is collected apart and appended at the end.
  Bytes out, central;
  for (const Member& m : members) {
    // Taken before the local header is appended, because the central record must point at the
    // header's first byte. With "a.pkt" holding "hello" first, the entry takes 30 + 5 + 5 bytes
    // and the second member gets offset 40.
    uint32_t offset = uint32_t(out.size());
    uint32_t crc = crc32_of(m.data);
    put_str(out, "PK\x03\x04");
    put16(out, 10);
    put16(out, 0);
    put16(out, 0);
    put32(out, kDosTime);
    put32(out, crc);
    // Packed and unpacked size are equal because the method is 0, stored. The flags are 0 too, so
    // these header fields are the real sizes and a walk can step over the data with them.
    put32(out, uint32_t(m.data.size()));
    put32(out, uint32_t(m.data.size()));
    put16(out, uint16_t(m.name.size()));
    put16(out, 0);
    put_str(out, m.name);
    put_str(out, m.data);
    put_str(central, "PK\x01\x02");
    // The high byte 3 marks a Unix creator. That makes unpackers read the mode from the upper half
    // of the external attributes written below.
    put16(central, 0x031E);
    put16(central, 10);
    put16(central, 0);
    put16(central, 0);
    put32(central, kDosTime);
    put32(central, crc);
    put32(central, uint32_t(m.data.size()));
    put32(central, uint32_t(m.data.size()));
    put16(central, uint16_t(m.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0x81A40000);  // regular file, 0644
    put32(central, offset);
    put_str(central, m.name);
  }
  // Must be read before the central directory is appended, since the end record stores where that
  // directory begins.
  uint32_t cd_offset = uint32_t(out.size());
  out.insert(out.end(), central.begin(), central.end());
  put_str(out, "PK\x05\x06");
  put16(out, 0);
  put16(out, 0);
  put16(out, uint16_t(members.size()));
  put16(out, uint16_t(members.size()));
  put32(out, uint32_t(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

// An LHA archive with level-1 headers and stored ("-lh0-") members.
Bytes make_lzh(const std::vector<Member>& members) {
  Bytes out;
  for (const Member& m : members) {
    // Collects the header from the method mark onwards. The size and checksum bytes in front cover
    // these bytes but not themselves, so they can be written only once h is complete.
    Bytes h;
    put_str(h, "-lh0-");
    put32(h, uint32_t(m.data.size()));
    put32(h, uint32_t(m.data.size()));
    put32(h, kDosTime);
    h.push_back(0x20);
    h.push_back(1);  // level
    // The length field is one byte, so a name has to stay within 255 characters for the header to
    // agree with it.
    h.push_back(uint8_t(m.name.size()));
    put_str(h, m.name);
    put16(h, crc16_arc(m.data));
    h.push_back('U');
    put16(h, 0);  // no extended header
    // The checksum is the plain sum of the header bytes modulo 256. The size byte counts the same
    // bytes: 25 fixed ones plus the name, so 30 for "a.pkt". A name of more than 230 characters
    // would overflow it.
    uint8_t sum = 0;
    for (uint8_t c : h) sum = uint8_t(sum + c);
    out.push_back(uint8_t(h.size()));
    out.push_back(sum);
    out.insert(out.end(), h.begin(), h.end());
    put_str(out, m.data);
  }
  // A header size of 0 marks the end of the archive.
  out.push_back(0);
  return out;
}

// A RAR (1.5-4.x format) archive of stored members.
Bytes make_rar(const std::vector<Member>& members) {
  Bytes out;
  // The explicit length keeps the final zero byte of the mark, which a conversion from the bare
  // literal would drop.
  put_str(out, std::string("Rar!\x1A\x07\x00", 7));
  // Puts the 16-bit header CRC, the low half of a CRC-32 over the body, in front of the body. The
  // size field inside a body has to count these two bytes as well: the main header has 11 body
  // bytes and states 13.
  auto block = [&out](Bytes body) {  // body starts at HEAD_TYPE
    std::string s(body.begin(), body.end());
    put16(out, uint16_t(crc32_of(s) & 0xFFFF));
    out.insert(out.end(), body.begin(), body.end());
  };
  Bytes main;
  main.push_back(0x73);
  put16(main, 0);
  put16(main, 13);
  put16(main, 0);
  put32(main, 0);
  block(main);
  for (const Member& m : members) {
    Bytes f;
    f.push_back(0x74);
    // Flag 0x8000 says that data follows the header, with its length in the next size field. A
    // reader must add that length to the header size to reach the next block.
    put16(f, 0x8000);
    // 32 is the fixed part including the two CRC bytes that block() adds, so "a.pkt" gives 37.
    put16(f, uint16_t(32 + m.name.size()));
    put32(f, uint32_t(m.data.size()));
    put32(f, uint32_t(m.data.size()));
    f.push_back(0);  // MS-DOS
    put32(f, crc32_of(m.data));
    put32(f, kDosTime);
    f.push_back(20);
    f.push_back(0x30);  // stored
    put16(f, uint16_t(m.name.size()));
    put32(f, 0x20);
    put_str(f, m.name);
    block(f);
    // Appended outside block(), because the header CRC does not cover the member data. That data
    // has its own CRC-32 in the header.
    put_str(out, m.data);
  }
  Bytes end;
  end.push_back(0x7B);
  put16(end, 0x4000);
  put16(end, 7);
  block(end);
  return out;
}

// A type-2 packet header from 2:5020/<node> to 2:5020/1.
Bytes make_packet_header(uint16_t node) {
  // The origin node takes the first two bytes, which is why a suitable node number can imitate an
  // archive mark. The date and time fill offsets 4 to 15, with the month counted from 0 so that 3
  // is April, and the packet type 2 lands at offset 18.
  Bytes b;
  put16(b, node);
  put16(b, 1);
  put16(b, 2025);
  put16(b, 3);
  put16(b, 21);
  put16(b, 12);
  put16(b, 30);
  put16(b, 45);
  put16(b, 0);
  put16(b, 2);
  put16(b, 5020);
  put16(b, 5020);
  b.push_back(0xFE);
  b.push_back(2);
  // Zero-fills up to the zone fields at offset 34. The later resize does the same up to offset 58,
  // so the two-byte end mark completes a packet of 60 bytes.
  b.resize(34, 0);
  put16(b, 2);
  put16(b, 2);
  b.resize(58, 0);
  put16(b, 0);  // packet end
  return b;
}

// Searches PATH by hand, without starting anything, so that tests can skip themselves when a tool
// is not installed. An unset PATH falls back to the two usual directories.
bool have(const char* program) {
  const char* path = std::getenv("PATH");
  std::string p = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The comparison includes p.size() so that a last empty component is still looked at. After the
  // last component, start becomes p.size() + 1 and the loop ends.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string cand = p.substr(start, end - start) + "/" + program;
    if (access(cand.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The command is wrapped in single quotes, so it must not contain one itself; double quotes are
// fine. Output is discarded and a hanging tool is stopped after 60 seconds. The result is the raw
// status of std::system, which callers compare with 0 only.
int sh(const std::string& cmd) { return std::system(("timeout 60 sh -c '" + cmd + "' >/dev/null 2>&1").c_str()); }

// Collects the names in the order the walk reports them. The lambda captures nothing so that it
// converts to a plain function pointer, and the vector travels through the void pointer instead.
// The walk's own result is dropped, so a failed walk looks like an empty or short list.
std::vector<std::string> walk_names(const std::string& archive, int type) {
  std::vector<std::string> names;
  arc_walk_members(
      archive.c_str(), type,
      [](const char* name, void* arg) {
        static_cast<std::vector<std::string>*>(arg)->push_back(name);
        return 0;
      },
      &names);
  return names;
}

// Lists one level, subdirectories included. Sorting is needed because directory iteration has no
// fixed order, and the error code turns a missing directory into an empty list instead of an
// exception.
std::vector<std::string> dir_names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ------------------------------------------------------------ detection

TEST(ArcDetect, SignatureTable) {
  // The bytes become a std::string through a C string, so a trailing \x00 in a row is not part of
  // the input: the ARJ row passes 3 bytes and the RAR row 6. The ZOO row has 20 filler bytes
  // because its mark sits at offset 20.
  struct Case {
    std::string bytes;
    int type;
  } cases[] = {
      {"PK\x03\x04", ARC_ZIP},
      {"\x60\xEA\x29\x00", ARC_ARJ},
      {"\x1d\x55-lh5-", ARC_LZH},
      {"UC2\x1A", ARC_UC2},
      {"Rar!\x1A\x07\x00", ARC_RAR},
      {std::string(20, 'z') + "\xDC\xA7\xC4\xFD", ARC_ZOO},
      {"HLSQZ", ARC_SQZ},
      {"\x1A\x08name", ARC_ARC},
      {"\x1F\x8B\x08", ARC_GZIP},
      {"\x1F\x9E", ARC_GZIP},
      {"\x1F\x1E", ARC_GZIP},
      {"\x1F\x9D\x90", ARC_COMPRESS},
      {"Kovi receipt\r\n", ARC_RECEIPT},
      {"P", ARC_UNKNOWN},  // too short for any row
      {"PAKT file", ARC_UNKNOWN},
      {"", ARC_UNKNOWN},
      {"\x1A-lh0-", ARC_ARC},  // rows override in order: ARC comes after LZH
  };
  for (const Case& c : cases)
    EXPECT_EQ(arc_detect_bytes(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.type)
        << arc_type_name(c.type);
  EXPECT_STREQ(arc_type_name(ARC_LZH), "LHArc");
  EXPECT_STREQ(arc_type_name(ARC_UNKNOWN), "Unknown");
}

TEST(ArcDetect, PacketsThatStartLikeArchivesAreNotArchives) {
  // Origin node 26 is 0x1A (ARC), 19280 is "PK", 60000 the ARJ mark.
  for (uint16_t node : {uint16_t(26), uint16_t(0x4B50), uint16_t(0xEA60), uint16_t(0x8B1F)}) {
    // The node is stored low byte first, so 0x8B1F begins the packet with 1F 8B, the gzip mark.
    // The archive mark is really there in these packets, and the rest of the header has to
    // overrule it.
    Bytes p = make_packet_header(node);
    EXPECT_EQ(arc_detect_bytes(p.data(), p.size()), ARC_UNKNOWN) << node;
  }
  // A type-2.2 header from node 26.
  Bytes p22 = make_packet_header(26);
  // Clears the date and time and puts the subversion 2 at offset 16. The packet type at offset 18
  // stays 2, so the header must be recognised without a plausible date.
  std::fill(p22.begin() + 4, p22.begin() + 16, 0);
  p22[16] = 2;
  EXPECT_EQ(arc_detect_bytes(p22.data(), p22.size()), ARC_UNKNOWN);
  // An ARC member whose size happens to put 2 at +18 is still ARC: its name
  // is no date.
  Bytes arc(64, 0);
  arc[0] = 0x1A;
  arc[1] = 8;
  // In an ARC header the name starts at offset 2 and the 32-bit size at 15. Offset 18 is thus the
  // top byte of the size, and the 2 set there means 32 MiB. Read as a packet, offset 4 would hold
  // the characters "01", a year of 12592.
  std::memcpy(arc.data() + 2, "00010002.MO0", 12);
  arc[18] = 2;
  EXPECT_EQ(arc_detect_bytes(arc.data(), arc.size()), ARC_ARC);
}

TEST(ArcDetect, FromHandlePositionIsRestored) {
  ScratchDir dir("kovarc");
  ASSERT_TRUE(dir.ok());
  // Three filler bytes put the archive at offset 3. Detection must therefore read from the
  // handle's current position: at 0 it finds nothing, at 3 it finds the ZIP mark.
  Bytes b = {'x', 'y', 'z'};
  Bytes zip = make_zip({{"a.pkt", "hello"}});
  b.insert(b.end(), zip.begin(), zip.end());
  std::string path = dir.file("f.bin");
  write_bytes(path, b);
  FileHandle* h = fio_open(path.c_str(), "rb");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(arc_detect(h), ARC_UNKNOWN);
  EXPECT_EQ(fio_tell(h), 0);
  ASSERT_EQ(fio_seek(h, 3, 0), 0);
  EXPECT_EQ(arc_detect(h), ARC_ZIP);
  EXPECT_EQ(fio_tell(h), 3);
  // Reads a byte as well as asking for the position, so a restored position that later reads do
  // not follow would be noticed.
  EXPECT_EQ(fio_getc(h), 'P');
  fio_close(h);
  EXPECT_EQ(arc_detect_path(dir.file("missing").c_str()), ARC_UNKNOWN);
  write_bytes(path, make_packet_header(26));
  EXPECT_EQ(arc_detect_path(path.c_str()), ARC_UNKNOWN);
}

// ------------------------------------------------------------ member walk

TEST(ArcWalk, HandBuiltArchives) {
  ScratchDir dir("kovarc");
  ASSERT_TRUE(dir.ok());
  // The second member has 3000 bytes of data and a name longer than 8.3, so names of different
  // length are covered. The first member's data lies between the two headers, so the walk must use
  // the stored sizes to reach the second name.
  std::vector<Member> m = {{"0000fffe.pkt", "packet one"}, {"a-longer-name.tic", std::string(3000, 'q')}};
  struct Case {
    const char* file;
    Bytes bytes;
    int type;
  } cases[] = {
      {"t.zip", make_zip(m), ARC_ZIP},
      {"t.lzh", make_lzh(m), ARC_LZH},
      {"t.rar", make_rar(m), ARC_RAR},
  };
  for (const Case& c : cases) {
    std::string path = dir.file(c.file);
    write_bytes(path, c.bytes);
    EXPECT_EQ(arc_detect_path(path.c_str()), c.type) << c.file;
    EXPECT_EQ(walk_names(path, c.type), (std::vector<std::string>{m[0].name, m[1].name})) << c.file;
  }
  // No walk for types without a header layout.
  EXPECT_EQ(walk_names(dir.file("t.zip"), ARC_GZIP).size(), 0u);
  // The null callback is harmless here because the file does not exist, so there is no member to
  // report. A file that cannot be opened gives -1, unlike a walk that finds nothing.
  EXPECT_EQ(arc_walk_members(dir.file("missing").c_str(), ARC_ZIP, nullptr, nullptr), -1);
}

TEST(ArcWalk, ArchivesOfDebianTools) {
  ScratchDir dir("kovarc");
  ASSERT_TRUE(dir.ok());
  write_text(dir.file("a.pkt"), "first member\n");
  write_text(dir.file("b.tic"), "second member\n");
  // Counts the tools found. Each block runs on its own, and the test is reported as skipped only
  // if none of them could run.
  int tried = 0;
  if (have("zip")) {
    ++tried;
    ASSERT_EQ(sh("cd " + dir.path + " && zip -q t.zip a.pkt b.tic"), 0);
    EXPECT_EQ(arc_detect_path(dir.file("t.zip").c_str()), ARC_ZIP);
    EXPECT_EQ(walk_names(dir.file("t.zip"), ARC_ZIP), (std::vector<std::string>{"a.pkt", "b.tic"}));
  }
  if (have("arc")) {
    ++tried;
    ASSERT_EQ(sh("cd " + dir.path + " && arc a t.arc a.pkt b.tic"), 0);
    EXPECT_EQ(arc_detect_path(dir.file("t.arc").c_str()), ARC_ARC);
    EXPECT_EQ(walk_names(dir.file("t.arc"), ARC_ARC), (std::vector<std::string>{"a.pkt", "b.tic"}));
  }
  if (have("arj")) {
    ++tried;
    ASSERT_EQ(sh("cd " + dir.path + " && arj a t.arj a.pkt b.tic"), 0);
    // For ARJ only the detection is checked here, not the member names. The same holds for both 7z
    // archives below.
    EXPECT_EQ(arc_detect_path(dir.file("t.arj").c_str()), ARC_ARJ);
  }
  if (have("7z")) {
    ++tried;
    ASSERT_EQ(sh("cd " + dir.path + " && 7z a -tzip t7.zip a.pkt b.tic && 7z a -tgzip t.gz a.pkt"), 0);
    EXPECT_EQ(arc_detect_path(dir.file("t7.zip").c_str()), ARC_ZIP);
    EXPECT_EQ(arc_detect_path(dir.file("t.gz").c_str()), ARC_GZIP);
  }
  if (tried == 0) GTEST_SKIP() << "no archiver installed";
}

TEST(ArcWalk, CutAndHostileArchivesEnd) {
  ScratchDir dir("kovarc");
  ASSERT_TRUE(dir.ok());
  Bytes zip = make_zip({{"a.pkt", "hello"}, {"b.pkt", "world"}});
  std::string path = dir.file("cut.zip");
  // Tries every length from nothing to the whole archive. Two entries of 40 bytes, two central
  // records of 51 and an end record of 22 make 204 bytes, so 205 files are walked. A cut may lose
  // names, but the walk has to end and must not invent a third.
  for (size_t n = 0; n <= zip.size(); ++n) {
    write_bytes(path, Bytes(zip.begin(), zip.begin() + long(n)));
    EXPECT_LE(walk_names(path, ARC_ZIP).size(), 2u);
  }
  // Sizes that point far past the end, and a name length of 65535.
  Bytes bad = make_zip({{"a.pkt", "hello"}});
  // Offsets 18 to 21 hold the packed size in the local header. The name is complete, so it is
  // still reported; the step to the next header then leads far beyond the file and the walk stops.
  bad[18] = bad[19] = bad[20] = bad[21] = 0xFF;
  write_bytes(path, bad);
  EXPECT_EQ(walk_names(path, ARC_ZIP).size(), 1u);
  bad = make_zip({{"a.pkt", "hello"}});
  // Offsets 26 and 27 hold the name length. The file is much shorter than 65535 bytes, so the name
  // cannot be read whole and must not be reported in part.
  bad[26] = bad[27] = 0xFF;
  write_bytes(path, bad);
  EXPECT_EQ(walk_names(path, ARC_ZIP).size(), 0u);
}

// ------------------------------------------------------------ names, styles, commands

TEST(ArcNames, SafeMemberNames) {
  // Two dots count only when they form a whole path component, so "..name" and "a..b" pass while
  // "sub/.." does not. Backslashes separate components just as slashes do. A leading separator, a
  // drive letter with a colon and an empty name are refused.
  struct Case {
    const char* name;
    int safe;
  } cases[] = {
      {"0000fffe.pkt", 1}, {"sub/dir/a.pkt", 1}, {"..name", 1},   {"a..b", 1},       {"", 0},
      {"../x", 0},         {"/etc/x", 0},        {"\\etc\\x", 0}, {"a/../../x", 0},  {"a\\..\\x", 0},
      {"c:x", 0},          {"C:\\x", 0},         {"..", 0},       {"sub/..", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(arc_member_name_safe(c.name), c.safe) << c.name;
}

TEST(ArcStyles, DefaultsAndRange) {
  // A configured style of 0 selects the default of the type, and 1 to 5 are taken as they are,
  // even for GZIP whose default is 0. Values outside the range, 6 and -1 here, resolve to 0, the
  // style with which the gzip test below gets nothing unpacked.
  struct Case {
    int type, configured, style;
  } cases[] = {
      {ARC_ZIP, 0, 3},  {ARC_RAR, 0, 3}, {ARC_ARJ, 0, 2},  {ARC_LZH, 0, 2},   {ARC_SQZ, 0, 2},
      {ARC_ARC, 0, 1},  {ARC_UC2, 0, 1}, {ARC_ZOO, 0, 1},  {ARC_UNKNOWN, 0, 1}, {ARC_GZIP, 0, 0},
      {ARC_COMPRESS, 0, 0}, {ARC_GZIP, 4, 4}, {ARC_ZIP, 5, 5}, {ARC_ZIP, 6, 0},   {ARC_ZIP, -1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(arc_resolve_style(c.type, c.configured), c.style) << c.type;
}

TEST(ArcCommands, EveryArgumentStaysOne) {
  // The archive path contains blanks and a redirection sign and the target a blank. If the command
  // were joined into one line and split again, these would break into several arguments.
  const char* archive = "/in/my bundle >x.zip";
  const char* dest = "/in/work dir/";
  // The tail is what follows the configured words. Style 1 names no target and relies on the
  // working directory instead; the others pass the target as an argument, and styles 4 and 5 glue
  // it to a prefix without a blank.
  struct Case {
    int style;
    std::vector<std::string> tail;
    const char* cwd;
  } cases[] = {
      {1, {archive, "*"}, dest},
      {2, {archive, dest, "*"}, ""},
      {3, {archive, "*", dest}, ""},
      {4, {archive, "*", std::string("#") + dest}, ""},
      {5, {archive, "*", std::string("-d") + dest}, ""},
  };
  for (const Case& c : cases) {
    ArcCommand cmd;
    // The double blank in the command checks that a run of blanks does not produce an empty
    // argument.
    ASSERT_TRUE(arc_build_unpack("unzip  -o -q", c.style, archive, dest, &cmd));
    std::vector<std::string> want = {"unzip", "-o", "-q"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(cmd.argv, want) << c.style;
    EXPECT_EQ(cmd.cwd, c.cwd);
  }
  ArcCommand cmd;
  EXPECT_FALSE(arc_build_unpack("", 1, archive, dest, &cmd));
  EXPECT_FALSE(arc_build_unpack("unzip", 6, archive, dest, &cmd));
  // A relative name can never become an option.
  ASSERT_TRUE(arc_build_unpack("unzip", 2, "-rf.zip", "out", &cmd));
  EXPECT_EQ(cmd.argv, (std::vector<std::string>{"unzip", "./-rf.zip", "./out", "*"}));

  // The switch character decides how the list file reaches the archiver: '<' hands it over as
  // standard input and leaves it out of the arguments, a blank passes it as a plain last argument,
  // and another character such as '!' is put in front of its path.
  ASSERT_TRUE(arc_build_pack("arj a -e", '!', "/w/b.arj", "/t/1.kvt", &cmd));
  EXPECT_EQ(cmd.argv, (std::vector<std::string>{"arj", "a", "-e", "/w/b.arj", "!/t/1.kvt"}));
  ASSERT_TRUE(arc_build_pack("zip -j -q -@", '<', "/w/b.zip", "/t/1.kvt", &cmd));
  EXPECT_EQ(cmd.argv, (std::vector<std::string>{"zip", "-j", "-q", "-@", "/w/b.zip"}));
  EXPECT_EQ(cmd.stdin_path, "/t/1.kvt");
  ASSERT_TRUE(arc_build_pack("lha a", ' ', "/w/b.lzh", "/t/1.kvt", &cmd));
  EXPECT_EQ(cmd.argv, (std::vector<std::string>{"lha", "a", "/w/b.lzh", "/t/1.kvt"}));
}

TEST(ArcCommands, RunPassesArgumentsUnsplitAndReportsStatus) {
  ScratchDir dir("kovarc");
  ASSERT_TRUE(dir.ok());
  std::string script = dir.file("argv.sh");
  // The script writes each argument in brackets on a line of its own, so a split, joined or
  // expanded argument would change the output. It also records its working directory and ends with
  // 3, a status that could not be mistaken for success or for -1.
  write_text(script, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > " + dir.file("out") +
                         "\npwd > " + dir.file("cwd") + "\nexit 3\n");
  chmod(script.c_str(), 0755);
  ArcCommand cmd;
  // Each of these would mean something to a shell. Finding them unchanged in the output shows that
  // no shell has interpreted the command line.
  cmd.argv = {script, "a b", ">x", "<", "$(id)", "*"};
  cmd.cwd = dir.path;
  EXPECT_EQ(arc_run(cmd), 3);
  EXPECT_EQ(read_text(dir.file("out")), "[a b]\n[>x]\n[<]\n[$(id)]\n[*]\n");
  EXPECT_EQ(read_text(dir.file("cwd")), dir.path + "\n");
  // A program that cannot be started is reported as -1, apart from the exit status of one that
  // ran.
  cmd.argv = {dir.file("no-such-program")};
  EXPECT_EQ(arc_run(cmd), -1);
}

// ------------------------------------------------------------ unpacking

std::vector<std::pair<std::string, std::string>> g_handed;

void record_member(const char* path, const char* name, NodeRecord*) { g_handed.emplace_back(path, name); }

// Points the global configuration at a command table inside the fixture and replaces the arrival
// hook with a recorder. Both globals outlive the fixture, so TearDown has to put them back before
// the table is destroyed.
class ArcUnpack : public ::testing::Test {
 protected:
  ScratchDir dir{"kovarc"};
  GeneralConfig saved = g_cfg;
  // Zeroed, so a type has an empty command and style 0 until set_cmd fills its entry.
  UnpackCommand cmds[ARC_TYPE_COUNT]{};
  std::string in, src;
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    g_cfg.unpack_cmds = cmds;
    g_handed.clear();
    g_arc_member_fn = record_member;
    // The inbound sits one level down, so "outside" is watched too.
    in = dir.file("in") + "/";
    src = dir.file("src") + "/";
    fs::create_directory(in);
    fs::create_directory(src);
    write_text(src + "a.pkt", "first member\n");
    write_text(src + "b.tic", "second member\n");
  }
  void TearDown() override {
    g_cfg = saved;
    g_arc_member_fn = arc_member_arrived;
  }
  // A command longer than the field is cut by snprintf. Style 0 leaves the choice to the default
  // of the type.
  void set_cmd(int type, const char* command, int style) {
    std::snprintf(cmds[type].command, sizeof cmds[type].command, "%s", command);
    cmds[type].style = int8_t(style);
  }
  // Unpacks and checks that both members arrived and the archive went.
  void expect_unpacked(const std::string& archive, int type) {
    ASSERT_EQ(arc_detect_path(archive.c_str()), type);
    EXPECT_EQ(arc_unpack(archive.c_str(), in.c_str(), type, nullptr), ARC_UNPACKED);
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_EQ(dir_names(in), (std::vector<std::string>{"a.pkt", "b.tic"}));
    EXPECT_EQ(read_text(in + "a.pkt"), "first member\n");
    EXPECT_EQ(read_text(in + "b.tic"), "second member\n");
    ASSERT_EQ(g_handed.size(), 2u);
    std::vector<std::string> names = {g_handed[0].second, g_handed[1].second};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.pkt", "b.tic"}));
    // No name was taken in the inbound, so each member must have arrived under its own name.
    for (auto& h : g_handed) EXPECT_EQ(h.first, in + h.second);
  }
  // Expects src to hold just the two files from SetUp. Tests that place a script there cannot use
  // this check, and the symlink test removes its link first.
  void expect_outside_untouched() {
    EXPECT_EQ(dir_names(dir.path), (std::vector<std::string>{"in", "src"}));
    std::vector<std::string> s = dir_names(src);
    EXPECT_EQ(s.size(), 2u);
  }
};

TEST_F(ArcUnpack, ZipWithUnzipStyle5AndStyle1) {
  if (!have("zip") || !have("unzip")) GTEST_SKIP() << "zip or unzip missing";
  // The bundle's extension says nothing about its format, so detection has to go by the content.
  ASSERT_EQ(sh("cd " + src + " && zip -q ../in/00010002.mo0 a.pkt b.tic"), 0);
  set_cmd(ARC_ZIP, "unzip -o -qq", 5);
  expect_unpacked(in + "00010002.mo0", ARC_ZIP);
  fs::remove(in + "a.pkt");
  fs::remove(in + "b.tic");
  g_handed.clear();
  ASSERT_EQ(sh("cd " + src + " && zip -q \"../in/my bundle.zip\" a.pkt b.tic"), 0);
  // With style 1 unzip gets no target and extracts into its working directory. The blank in the
  // archive name also has to survive as part of one argument.
  set_cmd(ARC_ZIP, "unzip -o -qq", 1);
  expect_unpacked(in + "my bundle.zip", ARC_ZIP);
  expect_outside_untouched();
}

TEST_F(ArcUnpack, ArjWithArjDefaultStyle) {
  if (!have("arj")) GTEST_SKIP() << "arj missing";
  ASSERT_EQ(sh("cd " + src + " && arj a ../in/t.arj a.pkt b.tic"), 0);
  set_cmd(ARC_ARJ, "arj e -y", 0);  // style 2
  expect_unpacked(in + "t.arj", ARC_ARJ);
}

TEST_F(ArcUnpack, ArcWithUnarDefaultStyle) {
  if (!have("arc") || !have("unar")) GTEST_SKIP() << "arc or unar missing";
  ASSERT_EQ(sh("cd " + src + " && arc a ../in/t.arc a.pkt b.tic"), 0);
  set_cmd(ARC_ARC, "unar -q -f -D", 0);  // style 1
  expect_unpacked(in + "t.arc", ARC_ARC);
}

TEST_F(ArcUnpack, SevenZipMadeZipWithSevenZip) {
  if (!have("7z")) GTEST_SKIP() << "7z missing";
  ASSERT_EQ(sh("cd " + src + " && 7z a -tzip ../in/t.zip a.pkt b.tic"), 0);
  set_cmd(ARC_ZIP, "7z x -y", 1);
  expect_unpacked(in + "t.zip", ARC_ZIP);
}

TEST_F(ArcUnpack, GzipIsDetectedButNotUnpackedByDefault) {
  if (!have("7z")) GTEST_SKIP() << "7z missing";
  // Style 0 resolves to 0 for GZIP, so the configured command is not used: the archive stays in
  // place and no member is handed over.
  ASSERT_EQ(sh("cd " + src + " && 7z a -tgzip ../in/a.gz a.pkt"), 0);
  set_cmd(ARC_GZIP, "gzip -d", 0);
  ASSERT_EQ(arc_detect_path((in + "a.gz").c_str()), ARC_GZIP);
  EXPECT_EQ(arc_unpack((in + "a.gz").c_str(), in.c_str(), ARC_GZIP, nullptr), ARC_NOT_UNPACKED);
  EXPECT_EQ(dir_names(in), (std::vector<std::string>{"a.gz"}));
  EXPECT_TRUE(g_handed.empty());
}

TEST_F(ArcUnpack, HandBuiltLzhWithLhaAndUnar) {
  // The contents repeat what SetUp writes to src, because expect_unpacked compares against those
  // texts.
  std::vector<Member> m = {{"a.pkt", "first member\n"}, {"b.tic", "second member\n"}};
  int tried = 0;
  if (have("lha")) {
    ++tried;
    write_bytes(in + "t.lzh", make_lzh(m));
    set_cmd(ARC_LZH, "lha xfq", 1);
    expect_unpacked(in + "t.lzh", ARC_LZH);
    // The second run needs an inbound without the members of the first, or they would meet
    // existing files and the exact listing would fail.
    fs::remove(in + "a.pkt");
    fs::remove(in + "b.tic");
    g_handed.clear();
  }
  if (have("unar")) {
    ++tried;
    write_bytes(in + "u.lzh", make_lzh(m));
    set_cmd(ARC_LZH, "unar -q -f -D", 1);
    expect_unpacked(in + "u.lzh", ARC_LZH);
  }
  if (tried == 0) GTEST_SKIP() << "lha and unar missing";
}

TEST_F(ArcUnpack, HandBuiltRarWithUnar) {
  if (!have("unar")) GTEST_SKIP() << "unar missing";
  write_bytes(in + "t.rar", make_rar({{"a.pkt", "first member\n"}, {"b.tic", "second member\n"}}));
  set_cmd(ARC_RAR, "unar -q -f -D", 1);
  expect_unpacked(in + "t.rar", ARC_RAR);
}

TEST_F(ArcUnpack, UnsafeMemberNamesAreRefusedBeforeAnyProgramRuns) {
  // The "unpacker" would leave a trace if it ever ran.
  std::string script = dir.file("src/trace.sh");
  write_text(script, "#!/bin/sh\ntouch " + dir.file("ran") + "\n");
  chmod(script.c_str(), 0755);
  set_cmd(ARC_ZIP, script.c_str(), 2);
  for (const char* bad : {"../x", "/etc/x", "sub/../../x"}) {
    std::string archive = in + "evil.zip";
    // The bad name comes second, after a harmless one, so the whole list has to be checked before
    // the program is started. "sub/../../x" goes down one level and up two, which ends outside as
    // well.
    write_bytes(archive, make_zip({{"a.pkt", "ok"}, {bad, "owned"}}));
    EXPECT_EQ(arc_unpack(archive.c_str(), in.c_str(), ARC_ZIP, nullptr), ARC_REFUSED) << bad;
    EXPECT_TRUE(fs::exists(archive));
    EXPECT_EQ(dir_names(in), (std::vector<std::string>{"evil.zip"}));
    EXPECT_TRUE(g_handed.empty());
  }
  EXPECT_FALSE(fs::exists(dir.file("ran")));
  // This is where "../x" would lead when seen from the inbound.
  EXPECT_FALSE(fs::exists(dir.file("x")));
}

TEST_F(ArcUnpack, UnsafeNamesThroughUnzipLeaveNothingOutside) {
  if (!have("unzip")) GTEST_SKIP() << "unzip missing";
  // Even if a name got past the check, unzip works in the private
  // directory; here the check stops it first and nothing is extracted.
  std::string archive = in + "evil.zip";
  write_bytes(archive, make_zip({{"../x", "owned"}}));
  set_cmd(ARC_ZIP, "unzip -o -qq", 5);
  EXPECT_EQ(arc_unpack(archive.c_str(), in.c_str(), ARC_ZIP, nullptr), ARC_REFUSED);
  EXPECT_FALSE(fs::exists(dir.file("x")));
  EXPECT_EQ(dir_names(in), (std::vector<std::string>{"evil.zip"}));
  expect_outside_untouched();
}

TEST_F(ArcUnpack, SymlinkMemberIsRefused) {
  if (!have("zip") || !have("unzip")) GTEST_SKIP() << "zip or unzip missing";
  ASSERT_EQ(symlink("/etc/passwd", (src + "link").c_str()), 0);
  // The -y option stores the link itself; without it zip would follow the link and store the
  // target's content. The name "link" is harmless, so the refusal has to come from the kind of the
  // member, not from its name.
  ASSERT_EQ(sh("cd " + src + " && zip -q -y ../in/t.zip a.pkt link"), 0);
  fs::remove(src + "link");
  set_cmd(ARC_ZIP, "unzip -o -qq", 5);
  EXPECT_EQ(arc_unpack((in + "t.zip").c_str(), in.c_str(), ARC_ZIP, nullptr), ARC_REFUSED);
  EXPECT_EQ(dir_names(in), (std::vector<std::string>{"t.zip"}));  // a.pkt was not moved either
  EXPECT_TRUE(g_handed.empty());
  expect_outside_untouched();
}

TEST_F(ArcUnpack, UnpackerThatPlantsALinkOrDeviceIsRefused) {
  // An unpacker that honours hostile names could place anything in its
  // target; the scan after it sees what is really there.
  std::string script = dir.file("src/plant.sh");
  // With style 2 the second argument is the target directory. The link sits in a subdirectory, so
  // a look at the top level alone would miss it, while a.pkt is an ordinary file that must not
  // arrive either.
  write_text(script, "#!/bin/sh\necho data > \"$2/a.pkt\"\nmkdir \"$2/sub\"\nln -s /etc \"$2/sub/evil\"\n");
  chmod(script.c_str(), 0755);
  set_cmd(ARC_ARC, script.c_str(), 2);
  std::string archive = in + "t.arc";
  // 1A 00 is the end mark of an ARC archive, so there are no member names to object to and the
  // unpacker does run. The refusal can come only from looking at what it left behind.
  write_bytes(archive, Bytes{0x1A, 0x00});
  EXPECT_EQ(arc_unpack(archive.c_str(), in.c_str(), ARC_ARC, nullptr), ARC_REFUSED);
  EXPECT_EQ(dir_names(in), (std::vector<std::string>{"t.arc"}));
  EXPECT_TRUE(g_handed.empty());
}

TEST_F(ArcUnpack, FailedOrEmptyUnpackingKeepsTheArchive) {
  std::string archive = in + "t.zip";
  write_bytes(archive, make_zip({{"a.pkt", "hello"}}));
  struct Case {
    const char* command;
    int result;
  } cases[] = {
      {"false", ARC_FAILED},                  // non-zero status
      {"true", ARC_FAILED},                   // status 0, nothing extracted
      {"/no/such/unpacker", ARC_FAILED},      // cannot start
  };
  for (const Case& c : cases) {
    set_cmd(ARC_ZIP, c.command, 5);
    EXPECT_EQ(arc_unpack(archive.c_str(), in.c_str(), ARC_ZIP, nullptr), c.result) << c.command;
    // Nothing besides the archive may remain in the inbound, which covers leftovers of the failed
    // run as well.
    EXPECT_EQ(dir_names(in), (std::vector<std::string>{"t.zip"})) << c.command;
  }
  EXPECT_TRUE(g_handed.empty());
  // Unknown type, no command: left alone.
  set_cmd(ARC_ZIP, "", 5);
  EXPECT_EQ(arc_unpack(archive.c_str(), in.c_str(), ARC_ZIP, nullptr), ARC_NOT_UNPACKED);
  EXPECT_EQ(arc_unpack(archive.c_str(), in.c_str(), ARC_UNKNOWN, nullptr), ARC_NOT_UNPACKED);
  EXPECT_EQ(arc_unpack(archive.c_str(), in.c_str(), ARC_RECEIPT, nullptr), ARC_NOT_UNPACKED);
  EXPECT_TRUE(fs::exists(archive));
}

TEST_F(ArcUnpack, UnpackerThatStopsPartWayKeepsTheArchive) {
  // Status 0 but only the first of the two listed members.
  std::string script = dir.file("src/half.sh");
  write_text(script, "#!/bin/sh\necho data > \"$2/a.pkt\"\n");
  chmod(script.c_str(), 0755);
  set_cmd(ARC_ZIP, script.c_str(), 2);
  std::string archive = in + "t.zip";
  // The walk lists two names and the script delivers one, so comparing the two exposes the gap
  // although the status is 0. The file that did arrive is not moved to the inbound.
  write_bytes(archive, make_zip({{"a.pkt", "data\n"}, {"b.pkt", "more\n"}}));
  EXPECT_EQ(arc_unpack(archive.c_str(), in.c_str(), ARC_ZIP, nullptr), ARC_FAILED);
  EXPECT_EQ(dir_names(in), (std::vector<std::string>{"t.zip"}));
  EXPECT_TRUE(g_handed.empty());
  // Both there (members in a folder count by their last name): unpacked.
  write_text(script, "#!/bin/sh\nmkdir \"$2/d\" && echo data > \"$2/d/a.pkt\" && echo more > \"$2/b.pkt\"\n");
  // The entry "d/" is a directory and is not expected as a file. The member inside it arrives
  // without its folder, so the inbound ends up with two plain files.
  write_bytes(archive, make_zip({{"d/", ""}, {"d/a.pkt", "data\n"}, {"b.pkt", "more\n"}}));
  EXPECT_EQ(arc_unpack(archive.c_str(), in.c_str(), ARC_ZIP, nullptr), ARC_UNPACKED);
  EXPECT_EQ(dir_names(in), (std::vector<std::string>{"a.pkt", "b.pkt"}));
  EXPECT_EQ(g_handed.size(), 2u);
}

TEST_F(ArcUnpack, MemberNeverReplacesAFileInTheInbound) {
  if (!have("zip") || !have("unzip")) GTEST_SKIP() << "zip or unzip missing";
  ASSERT_EQ(sh("cd " + src + " && zip -q ../in/t.zip a.pkt b.tic"), 0);
  write_text(in + "a.pkt", "older packet\n");
  set_cmd(ARC_ZIP, "unzip -o -qq", 5);
  ASSERT_EQ(arc_unpack((in + "t.zip").c_str(), in.c_str(), ARC_ZIP, nullptr), ARC_UNPACKED);
  EXPECT_EQ(read_text(in + "a.pkt"), "older packet\n");
  ASSERT_EQ(g_handed.size(), 2u);
  // The hook still gets the member's own name, but the path tells where the file really went. Code
  // that opens the file must therefore use the path.
  for (auto& h : g_handed) {
    if (h.second != "a.pkt") continue;
    EXPECT_NE(h.first, in + "a.pkt");
    EXPECT_EQ(read_text(h.first), "first member\n");
  }
  // The older a.pkt, the new one under another name, and b.tic; the archive itself is gone.
  EXPECT_EQ(dir_names(in).size(), 3u);
}

// ------------------------------------------------------------ packing

TEST(ArcPack, ZipThroughConfiguredCommand) {
  if (!have("zip") || !have("unzip")) GTEST_SKIP() << "zip or unzip missing";
  ScratchDir dir("kovarc");
  ASSERT_TRUE(dir.ok());
  GeneralConfig saved = g_cfg;
  // Slot 0 stays empty and slot 1 gets the command, so the calls at the end can test an empty slot
  // and, with 2, the first index past the table.
  PackCommand pack[2]{};
  std::snprintf(pack[1].command, sizeof pack[1].command, "zip -j -q -@");
  // Four bytes, so the terminating zero is copied too.
  std::memcpy(pack[1].extension, "zip", 4);
  pack[1].switch_char = '<';
  g_cfg.pack_cmds = pack;
  g_cfg.pack_cmd_count = 2;
  write_text(dir.file("one file.pkt"), "one\n");
  write_text(dir.file("two.pkt"), "two\n");
  // With -@ zip reads one path per line from standard input, so the blank in "one file.pkt" does
  // no harm. The -j option drops the directories, which is why the walk below finds bare names.
  write_text(dir.file("list"), dir.file("one file.pkt") + "\n" + dir.file("two.pkt") + "\n");
  std::string archive = dir.file("bundle 01.zip");
  EXPECT_EQ(arc_pack(1, archive.c_str(), dir.file("list").c_str()), 0);
  EXPECT_EQ(arc_detect_path(archive.c_str()), ARC_ZIP);
  std::vector<std::string> names = walk_names(archive, ARC_ZIP);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one file.pkt", "two.pkt"}));
  // A missing list makes the archiver fail; an empty slot runs nothing.
  EXPECT_NE(arc_pack(1, dir.file("other.zip").c_str(), dir.file("no-list").c_str()), 0);
  EXPECT_EQ(arc_pack(0, archive.c_str(), dir.file("list").c_str()), -1);
  EXPECT_EQ(arc_pack(2, archive.c_str(), dir.file("list").c_str()), -1);
  // g_cfg points at the local array until here. The checks in between use EXPECT because an ASSERT
  // would return early and leave that pointer dangling for later tests.
  g_cfg = saved;
}

}  // namespace
