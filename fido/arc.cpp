/*
 * Recognises archives by signature, walks the member headers of some formats, and runs external
 * unpack and pack commands. The main path is arc_unpack: it takes command and style from g_cfg,
 * checks the listed names, runs the unpacker into a private work directory, scans the result,
 * moves the files out and passes them to g_arc_member_fn. The order matters: names collected
 * before the run are compared with the files found after it, and the archive is deleted last, so
 * no earlier return deletes it. The two command builders only fill an ArcCommand; arc_run executes
 * it.
 */
#include "fido/arc.h"
#include "fido/inb.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "core/cfg_general.h"
#include "core/con.h"
#include "core/fio.h"
#include "core/log.h"
#include "core/sys_run.h"
#include "fido/pkt.h"

ArcMemberFn g_arc_member_fn = arc_member_arrived;

namespace {

// ------------------------------------------------------------ signatures

struct Signature {
  uint8_t offset;
  uint8_t length;
  const char* bytes;
  int type;
};

// In this order: a later match overrides an earlier one.
constexpr Signature kSignatures[] = {
    {0, 2, "PK", ARC_ZIP},
    {0, 2, "\x60\xEA", ARC_ARJ},
    {2, 3, "-lh", ARC_LZH},
    {0, 4, "UC2\x1A", ARC_UC2},
    {0, 6, "Rar!\x1A\x07", ARC_RAR},
    {20, 4, "\xDC\xA7\xC4\xFD", ARC_ZOO},
    {0, 5, "HLSQZ", ARC_SQZ},
    {0, 1, "\x1A", ARC_ARC},
    {0, 2, "\x1F\x8B", ARC_GZIP},
    {0, 2, "\x1F\x9E", ARC_GZIP},
    {0, 2, "\x1F\x1E", ARC_GZIP},
    {0, 2, "\x1F\x9D", ARC_COMPRESS},
    {0, 12, "Kovi receipt", ARC_RECEIPT},
};

// Enough bytes for every signature and for a packet header.
constexpr size_t kDetectBytes = 64;

// Little-endian: the bytes 0x60 0xEA give 0xEA60, which is 60000.
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// A type-2 family packet header: the packet type word, and either the
// zeroed words of a 2.2 header or a date and time that can be one. The
// origin node sits in the first two bytes, so node 26 gives 0x1A (ARC),
// node 19280 "PK", node 60000 the ARJ mark; the rest of the header tells
// such packets from archives, whose bytes there are sizes, CRCs and names.
bool looks_like_packet(const uint8_t* d, size_t len) {
  // The tests below read at fixed header offsets, so a shorter buffer is not judged here and goes
  // on to the signature table.
  if (len < PKT_HEADER_SIZE) return false;
  if (pkt_header_type(d) < 0) return false;
  if (get16(d + PKT_OFF_BAUD) == PKT_SUB_VERSION_22) {
    for (size_t i = PKT_OFF_DAY; i < PKT_OFF_BAUD; ++i)
      if (d[i] != 0) return false;
    return true;
  }
  // The fields are unsigned, so only upper limits are tested; zero passes in every one of them.
  return get16(d + PKT_OFF_MONTH) <= 12 && get16(d + PKT_OFF_DAY) <= 31 && get16(d + PKT_OFF_HOUR) <= 23 &&
         get16(d + PKT_OFF_MINUTE) <= 59 && get16(d + PKT_OFF_SECOND) <= 59;
}

// ------------------------------------------------------------ member headers

struct MemberLayout {
  bool walked;
  // Absolute offset where the walk starts. The to_ and after_ fields are steps relative to where
  // the previous read ended, so they can be negative.
  uint8_t first;
  // For the first zip header the steps work out as: marker at offset 2, size at 18, extra length
  // at 28, back to the name length at 26, name at 30.
  int8_t to_marker;
  // A marker byte with this value ends the walk. For zip it is 1, the third byte of a central
  // directory header, where a local header has 3.
  uint8_t end_marker;
  int8_t to_size;
  int8_t to_name_length;
  // The name length is (raw & mask) - subtract. A mask of 0x00FF keeps a one-byte length out of
  // the two bytes read; arc has mask 0 and subtract -13, which gives a fixed 13 whatever was read.
  uint16_t mask;
  int16_t subtract;
  int8_t to_name;
  int8_t after_name;
  uint8_t has_extra;
  int8_t to_extra;
};

constexpr MemberLayout kNoWalk{false, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Indexed by type code 0-10.
constexpr MemberLayout kLayouts[ARC_TYPE_COUNT] = {
    kNoWalk,
    {true, 0, 2, 1, 15, -4, 0xFFFF, 0, 2, 0, 1, 6},       // zip
    {true, 50, 2, 0, 13, -18, 0xFFFF, 32, 30, 8, 0, 0},   // arj
    {true, 0, 1, 0, 13, 0, 0x0000, -13, -19, 14, 0, 0},   // arc
    {true, 20, 4, 0, 2, 15, 0xFFFF, 0, 4, 0, 0, 0},       // rar
    kNoWalk,                                              // uc2
    {true, 2, 4, 0, 0, 10, 0x00FF, 0, -1, 7, 0, 0},       // lzh
    kNoWalk,                                              // zoo
    {true, 8, 0, 0, 2, -7, 0x00FF, 18, 24, 0, 0, 0},      // sqz
    kNoWalk,                                              // gzip
    kNoWalk,                                              // compress
};

bool read_u8(FileHandle* h, uint8_t* v) { return fio_read(v, 1, 1, h) == 1; }

// On a short read *v is left unset, so callers must test the result before using it.
bool read_u16(FileHandle* h, uint16_t* v) {
  uint8_t b[2];
  if (fio_read(b, 1, 2, h) != 2) return false;
  *v = get16(b);
  return true;
}

bool read_u32(FileHandle* h, uint32_t* v) {
  uint8_t b[4];
  if (fio_read(b, 1, 4, h) != 4) return false;
  *v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return true;
}

bool skip(FileHandle* h, long n) { return n == 0 || fio_seek(h, n, 1) == 0; }

// ------------------------------------------------------------ commands

std::vector<std::string> split_words(const char* command) {
  // Blanks and tabs are the only separators and quotes have no meaning, so a quoted path with a
  // blank in it becomes two words. Runs of blanks give no empty words.
  std::vector<std::string> words;
  std::string w;
  for (const char* p = command; *p != '\0'; ++p) {
    if (*p == ' ' || *p == '\t') {
      if (!w.empty()) words.push_back(w);
      w.clear();
    } else {
      w.push_back(*p);
    }
  }
  // The last word has no blank behind it to push it.
  if (!w.empty()) words.push_back(w);
  return words;
}

std::string with_slash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return dir;
}

// The unpacker may run in another working directory, where a relative path would point elsewhere.
// If the current directory cannot be read, the path stays relative but still gets its "./".
std::string absolute(const char* path) {
  if (path[0] == '/') return path;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return arc_path_arg(path);
  return with_slash(cwd) + path;
}

// ------------------------------------------------------------ extraction

struct Found {
  std::vector<ArcMember> files;
  std::string bad;  // the first entry that is neither a file nor a directory
};

// Walks the private extraction directory without following anything: a
// symlink, device, pipe or socket anywhere refuses the whole archive.
void scan_tree(const std::string& dir, const std::string& rel, int depth, Found* out) {
  if (!out->bad.empty()) return;
  // Each level keeps its directory open while it recurses, so the limit bounds both the stack and
  // the open descriptors.
  if (depth > 64) {
    out->bad = rel;
    return;
  }
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    // The root has an empty rel, but an empty bad means "nothing wrong", so "." stands in for it.
    out->bad = rel.empty() ? "." : rel;
    return;
  }
  while (struct dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::string path = dir + "/" + e->d_name;
    std::string name = rel.empty() ? std::string(e->d_name) : rel + "/" + e->d_name;
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) {
      out->bad = name;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      scan_tree(path, name, depth + 1, out);
      if (!out->bad.empty()) break;
    } else if (S_ISREG(st.st_mode)) {
      // Only the last component is kept as the name, so subdirectories are flattened: a/x.txt and
      // b/x.txt both arrive as x.txt, and the later unique move has to keep them apart.
      out->files.push_back({path, e->d_name});
    } else {
      out->bad = name;
      break;
    }
  }
  closedir(d);
}

// Forces the file's data to disk, since the archive it came from is deleted afterwards. O_NOFOLLOW
// makes the open fail if the path is a symlink.
bool sync_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  ::close(fd);
  return ok;
}

void remove_tree(const std::string& dir) {
  // The error code overload does not throw on a file system error; a failed cleanup is ignored and
  // does not change the caller's result.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // removes links, never follows them
}

struct NameCheck {
  std::string bad;
  std::vector<std::string> bases;  // last components of the file members
};

// Callback for arc_walk_members. Returning 1 ends the walk at the first refused name, so bases
// then holds only names listed before it.
int check_name(const char* name, void* arg) {
  auto* c = static_cast<NameCheck*>(arg);
  if (!arc_member_name_safe(name)) {
    c->bad = name;
    return 1;
  }
  // Both separators count, so docs\a.txt and docs/a.txt both give a.txt, the form in which
  // scan_tree records names.
  const char* base = name;
  for (const char* p = name; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  if (*base != '\0') c->bases.emplace_back(base);  // "dir/" entries are no files
  return 0;
}

// Whether the members the headers list were extracted. Headers that the
// layout does not fit (none of their names extracted) prove nothing, and
// then any extracted file counts; but when some listed members are there
// and others are missing, the unpacker stopped part way, whatever it said.
bool members_found(const NameCheck& listed, const std::vector<ArcMember>& files) {
  if (files.empty()) return false;
  std::unordered_set<std::string> extracted;
  for (const ArcMember& f : files) extracted.insert(f.name);
  size_t found = 0;
  // Each listed name counts, repeats included: a, b, a against extracted a, b gives 3 of 3.
  for (const std::string& b : listed.bases) found += extracted.count(b) != 0;
  // With three names listed, 3 or 0 found passes and 2 fails. An empty list gives 0 and passes
  // too, which covers the types without a header layout.
  return found == 0 || found == listed.bases.size();
}

}  // namespace

const char* arc_type_name(int type) {
  static const char* const kNames[ARC_TYPE_COUNT] = {"Unknown", "Zip", "ARJ",  "ARC",  "RAR",     "UC2",
                                                     "LHArc",   "Zoo", "SQZ", "Gzip", "Compress"};
  return type >= 0 && type < ARC_TYPE_COUNT ? kNames[type] : "";
}

int arc_detect_bytes(const uint8_t* data, size_t len) {
  if (data == nullptr) return ARC_UNKNOWN;
  // This must come before the table, because a packet's node number can equal a signature.
  if (looks_like_packet(data, len)) return ARC_UNKNOWN;
  int type = ARC_UNKNOWN;
  for (const Signature& s : kSignatures) {
    // A row that reaches past the data is skipped: the ARC_ZOO row needs 20 + 4 = 24 bytes, while
    // "PK" needs only 2.
    if (size_t(s.offset) + s.length > len) continue;
    if (std::memcmp(data + s.offset, s.bytes, s.length) == 0) type = s.type;
  }
  return type;
}

int arc_detect(FileHandle* h) {
  if (h == nullptr) return ARC_UNKNOWN;
  long pos = fio_tell(h);
  uint8_t buf[kDetectBytes];
  size_t got = fio_read(buf, 1, sizeof buf, h);
  // The read moved the position; callers go on from where they were.
  fio_seek(h, pos, 0);
  return arc_detect_bytes(buf, got);
}

int arc_detect_path(const char* path) {
  if (path == nullptr) return ARC_UNKNOWN;
  FileHandle* h = fio_open(path, "rbCs");
  if (h == nullptr) return ARC_UNKNOWN;
  int type = arc_detect(h);
  fio_close(h);
  return type;
}

int arc_walk_members(const char* archive, int type, ArcNameFn fn, void* arg) {
  // These types return before the file is opened, so a missing archive gives 0 here and not -1.
  if (type < 0 || type >= ARC_TYPE_COUNT || !kLayouts[type].walked) return 0;
  const MemberLayout& l = kLayouts[type];
  FileHandle* h = fio_open(archive, "rbCb");
  if (h == nullptr) return -1;
  int count = 0;
  long header = -1;  // where the previous marker was read: the walk must advance
  if (fio_seek(h, l.first, 0) == 0) {
    std::string name;
    for (;;) {
      uint8_t marker;
      if (!skip(h, l.to_marker)) break;
      long at = fio_tell(h);
      // Steps can go backwards, so a marker that is not beyond the previous one would let a
      // damaged archive loop forever.
      if (at <= header) break;
      header = at;
      if (!read_u8(h, &marker) || marker == l.end_marker) break;
      uint32_t size32;
      if (!skip(h, l.to_size) || !read_u32(h, &size32)) break;
      // Widened to 64 bits so that adding the extra length cannot wrap a size near 4 GiB.
      int64_t size = size32;
      if (l.has_extra) {
        uint16_t extra;
        if (!skip(h, l.to_extra) || !read_u16(h, &extra)) break;
        // In a zip the extra field lies between name and data, so it has to be skipped along with
        // the data to reach the next header.
        size += extra;
      }
      uint16_t raw_len;
      if (!skip(h, l.to_name_length) || !read_u16(h, &raw_len)) break;
      int len = int(raw_len & l.mask) - l.subtract;
      // A raw length below the subtracted part goes negative, for example 20 - 32 = -12 for arj,
      // and would become a huge size_t in the assign below.
      if (len < 0) break;
      if (!skip(h, l.to_name)) break;
      name.assign(size_t(len), '\0');
      if (len > 0 && fio_read(name.data(), 1, size_t(len), h) != size_t(len)) break;
      // Cuts the name at its first NUL, as in a padded fixed-size field, and at ARC_NAME_MAX. The
      // file position has already moved by the full len, so the cut does not disturb the next
      // step.
      name.resize(strnlen(name.c_str(), std::min(size_t(len), ARC_NAME_MAX)));
      // Counted before the callback runs, so a name that makes fn stop the walk is included.
      ++count;
      if (fn != nullptr && fn(name.c_str(), arg) != 0) break;
      if (!skip(h, long(l.after_name) + long(size))) break;
    }
  }
  fio_close(h);
  return count;
}

int arc_member_name_safe(const char* name) {
  if (name == nullptr || name[0] == '\0') return 0;
  if (name[0] == '/' || name[0] == '\\') return 0;
  // OR with 0x20 folds upper case to lower, so C: and c: are both caught.
  if (((name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z') && name[1] == ':') return 0;
  const char* part = name;
  for (const char* p = name;; ++p) {
    // The terminating NUL is handled like a separator, so a final ".." as in x/.. is tested before
    // the loop ends.
    if (*p == '/' || *p == '\\' || *p == '\0') {
      // Only a component of exactly two dots is refused: a/../b fails, while a..b and "..." pass.
      if (p - part == 2 && part[0] == '.' && part[1] == '.') return 0;
      if (*p == '\0') break;
      part = p + 1;
    }
  }
  return 1;
}

// Gzip and compress fall to the default 0, so they are unpacked only when a style is configured.
int arc_default_style(int type) {
  switch (type) {
    case ARC_UNKNOWN:
    case ARC_ARC:
    case ARC_UC2:
    case ARC_ZOO:
      return 1;
    case ARC_ZIP:
    case ARC_RAR:
      return 3;
    case ARC_ARJ:
    case ARC_LZH:
    case ARC_SQZ:
      return 2;
    default:
      return 0;
  }
}

// A configured 0 means "use the default of the type". Other values outside 1-5, such as 7, become
// 0 and do not fall back to the default.
int arc_resolve_style(int type, int configured_style) {
  int style = configured_style == 0 ? arc_default_style(type) : configured_style;
  return style >= 1 && style <= 5 ? style : 0;
}

std::string arc_path_arg(const char* path) {
  if (path == nullptr) return "./";
  if (path[0] == '/') return path;
  return std::string("./") + path;
}

bool arc_build_unpack(const char* command, int style, const char* archive, const char* dest, ArcCommand* out) {
  if (command == nullptr || archive == nullptr || dest == nullptr || out == nullptr) return false;
  if (style < 1 || style > 5) return false;
  // Built in a local and moved out at the end, so *out is untouched when false is returned.
  ArcCommand c;
  c.argv = split_words(command);
  if (c.argv.empty()) return false;
  std::string a = arc_path_arg(archive);
  std::string d = arc_path_arg(dest);
  // For the command "x -y", archive /in/a and destination /in/w/, style 2 gives x -y /in/a /in/w/
  // *, style 3 gives x -y /in/a * /in/w/, and style 5 ends in * -d/in/w/. No shell expands the
  // star; the program receives it literally.
  c.argv.push_back(a);
  switch (style) {
    case 1:
      c.argv.push_back("*");
      // Style 1 names no destination but runs the program inside it, so a relative archive path
      // would be looked up there; arc_unpack passes an absolute one.
      c.cwd = d;
      break;
    case 2:
      c.argv.push_back(d);
      c.argv.push_back("*");
      break;
    case 3:
      c.argv.push_back("*");
      c.argv.push_back(d);
      break;
    case 4:
      c.argv.push_back("*");
      c.argv.push_back("#" + d);
      break;
    case 5:
      c.argv.push_back("*");
      c.argv.push_back("-d" + d);
      break;
  }
  *out = std::move(c);
  return true;
}

bool arc_build_pack(const char* command, char switch_char, const char* archive, const char* list_file,
                    ArcCommand* out) {
  if (command == nullptr || archive == nullptr || list_file == nullptr || out == nullptr) return false;
  ArcCommand c;
  c.argv = split_words(command);
  if (c.argv.empty()) return false;
  c.argv.push_back(arc_path_arg(archive));
  // Only the form with a separate argument needs arc_path_arg: standard input is not an argument,
  // and a switch character already stands in front of the joined path.
  if (switch_char == '<')
    c.stdin_path = list_file;
  else if (switch_char == ' ' || switch_char == '\0')
    c.argv.push_back(arc_path_arg(list_file));
  else
    c.argv.push_back(std::string(1, switch_char) + list_file);
  *out = std::move(c);
  return true;
}

int arc_run(const ArcCommand& cmd) {
  if (cmd.argv.empty()) return -1;
  // The joined line is for the log only; the program gets the separate arguments, so blanks inside
  // one do not matter.
  std::string line;
  for (const std::string& a : cmd.argv) line += (line.empty() ? "" : " ") + a;
  log_write(LOG_TRACE, "System: %s", line.c_str());
  SysRunPlace place;
  // The pointers in place borrow from cmd, which outlives the call.
  place.cwd = cmd.cwd.empty() ? nullptr : cmd.cwd.c_str();
  place.input = cmd.stdin_path.empty() ? nullptr : cmd.stdin_path.c_str();
  return sys_run_argv(cmd.argv, place);
}

int arc_unpack(const char* archive, const char* dest, int type, NodeRecord* sender) {
  if (archive == nullptr || dest == nullptr || type <= ARC_UNKNOWN || type >= ARC_TYPE_COUNT)
    return ARC_NOT_UNPACKED;
  // Without a command table the type is treated like one with an empty command. The type range was
  // checked above, so the index stays within the type codes.
  const char* command = g_cfg.unpack_cmds != nullptr ? g_cfg.unpack_cmds[type].command : "";
  if (command[0] == '\0') {
    log_msg(LOG_ERROR, ARC_MSG_NO_COMMAND, arc_type_name(type));
    return ARC_NOT_UNPACKED;
  }
  int style = arc_resolve_style(type, g_cfg.unpack_cmds[type].style);
  if (style == 0) return ARC_NOT_UNPACKED;

  // Names the headers show as escaping refuse the archive before any
  // program sees it; the scan after extraction is the second line.
  NameCheck names;
  // The count is ignored: if the archive cannot be opened, the list stays empty and members_found
  // accepts any extracted file.
  arc_walk_members(archive, type, check_name, &names);
  if (!names.bad.empty()) {
    log_msg(LOG_ERROR, ARC_MSG_REFUSED, archive, names.bad.c_str());
    return ARC_REFUSED;
  }

  std::string dest_dir = with_slash(absolute(dest));
  std::string tmpl = dest_dir + ".kvu.XXXXXX";
  // mkdtemp replaces the X characters in place and creates the directory for the owner only. It
  // lies inside the destination, so files move out of it within one file system.
  if (mkdtemp(tmpl.data()) == nullptr) {
    log_msg(LOG_ERROR, ARC_MSG_FAILED, -1);
    return ARC_FAILED;
  }
  std::string work = tmpl;
  ArcCommand cmd;
  std::string archive_abs = absolute(archive);
  // The result is not tested: a command of blanks only yields no words, cmd stays empty, and
  // arc_run returns -1, which is handled as a failure below.
  arc_build_unpack(command, style, archive_abs.c_str(), with_slash(work).c_str(), &cmd);
  int status = arc_run(cmd);
  if (status != 0) {
    log_msg(LOG_ERROR, ARC_MSG_FAILED, status);
    remove_tree(work);
    return ARC_FAILED;
  }

  Found found;
  scan_tree(work, "", 0, &found);
  if (!found.bad.empty()) {
    log_msg(LOG_ERROR, ARC_MSG_REFUSED, archive, found.bad.c_str());
    remove_tree(work);
    return ARC_REFUSED;
  }
  // Several unpackers end with 0 when they could not read the archive.
  if (!members_found(names, found.files)) {
    log_msg(LOG_ERROR, ARC_MSG_FAILED, status);
    remove_tree(work);
    return ARC_FAILED;
  }

  std::vector<ArcMember> moved;
  bool all_moved = true;
  for (const ArcMember& m : found.files) {
    // Room for the unique variant fio_move_unique may write.
    std::string target = dest_dir + m.name;
    // The zero fill supplies the terminator that the copy leaves out.
    std::vector<char> buf(target.size() + 16, '\0');
    std::memcpy(buf.data(), target.data(), target.size());
    // Synced before the move, so a file whose data could not be written out stops the loop and the
    // archive is kept.
    if (!sync_file(m.path) || fio_move_unique(m.path.c_str(), buf.data()) != 1) {
      all_moved = false;
      break;
    }
    // The path is taken from buf after the move, because the move may have changed it to a unique
    // variant; the name stays the member's own.
    moved.push_back({buf.data(), m.name});
  }
  remove_tree(work);
  // Runs even when a later move failed: the files already moved lie in the destination and are
  // handed on, although the archive is then kept and ARC_FAILED returned.
  arc_dispatch_members(moved, sender);
  if (!all_moved) {
    log_msg(LOG_ERROR, ARC_MSG_FAILED, -1);
    return ARC_FAILED;
  }
  fio_delete_name(archive);
  return ARC_UNPACKED;
}

int arc_dispatch_members(const std::vector<ArcMember>& members, NodeRecord* sender) {
  int n = 0;
  for (const ArcMember& m : members) {
    log_msg(LOG_FILE, ARC_MSG_MEMBER, m.name.c_str());
    // With a null hook the members are still logged and counted.
    if (g_arc_member_fn != nullptr) g_arc_member_fn(m.path.c_str(), m.name.c_str(), sender);
    ++n;
  }
  return n;
}

void arc_member_arrived(const char* path, const char* name, NodeRecord* sender) {
  inb_archive_member(path, name, sender);
}

int arc_pack(int index, const char* archive, const char* list_file) {
  // Only the low six bits of the count are used, so the highest usable index is 62.
  if (index < 0 || index >= int(g_cfg.pack_cmd_count & 63) || g_cfg.pack_cmds == nullptr) return -1;
  const PackCommand& p = g_cfg.pack_cmds[index];
  ArcCommand cmd;
  if (!arc_build_pack(p.command, p.switch_char, archive, list_file, &cmd)) return -1;
  return arc_run(cmd);
}
