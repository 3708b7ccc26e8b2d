// The FTP server's virtual file system: an FTP user never sees the real
// file system. The user's class maps virtual paths to real directories
// through mount pairs, the user's rights records decide what may be done
// where, and the password check depends on the user's kind.
//
// Containment, which the rest of the server relies on:
// - A virtual path is normalised before anything else and can never climb
//   above the virtual root.
// - Only a mount's own real directory (written by the sysop) goes through
//   the configuration's path translation; what the client typed is
//   appended as it is, so "<VAR>" or a drive letter in a command is just a
//   name.
// - The real path a resolution gives lies inside its mount's real
//   directory after every symbolic link is followed; a link that leads out
//   makes the path not found. A mount of the real root "/" (system
//   accounts) is the whole file system, as the account's rights allow.
// - Names that listings give never hold control characters.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/os_find.h"

struct FtpUserRecord;
struct FtpUserRight;

// Longest real or virtual path.
constexpr size_t VFS_PATH_MAX = 1023;

// A resolved path. A directory's paths end with '/' (the real one unless
// it is empty: a virtual directory, one that only exists as the parent of
// mounts); a file's do not. `virt` always begins with '/'.
struct VfsState {
  std::string real;
  std::string virt;
  // The bound the real path must stay inside (its mount's real directory
  // with links followed; "/" for the whole file system); empty for a
  // virtual directory.
  std::string root;
};
inline bool vfs_ends_with_slash(const VfsState& s) {
  return !s.virt.empty() && s.virt.back() == '/';
}

// One mount of a class: the real directory (translated once, when the
// class was loaded, with its trailing '/' kept) and the virtual path it is
// shown under; `root` is the real directory with every link followed
// (empty when it does not exist), the bound of containment.
struct VfsMount {
  std::string real;
  std::string virt;
  std::string root;
};

// A user's class with its mounts.
struct FtpdClass {
  int32_t time = 0;
  uint16_t class_id = 0;
  std::vector<VfsMount> mounts;
};
// A mount of a configured pair: the real directory translated.
VfsMount vfs_mount_make(const std::string& real, const std::string& virt);

// Normalises a virtual path in place ('\' already '/'): "." components go,
// a component of n dots climbs n - 1 levels, empty components go. False
// when the path would climb above the root. The result begins with '/'; it
// ends with '/' when the text did (or ended in a dot component) and is not
// the root itself.
bool vfs_normalise(std::string* virt);

// Resolves path against base (or the root) in the class. skip n selects the
// (n+1)-th mount that can back the path (listings); 0 for everything else.
// True with *out set; false when the path climbs above the root, matches no
// mount, or names a real path that does not exist or leads out of its
// mount.
bool vfs_resolve(const char* path, const VfsState* base, const FtpdClass& cls, int skip, VfsState* out);
inline bool vfs_resolve_session(const char* path, const VfsState* base, const FtpdClass& cls, VfsState* out) {
  return vfs_resolve(path, base, cls, 0, out);
}

// The user's rights for a virtual path, masked. A system account gets the
// mask itself.
uint8_t vfs_access(const FtpUserRecord& user, const std::vector<FtpUserRight>& rights,
                   const std::string& virt, uint8_t mask);

// 1 accepted, 0 refused.
int vfs_check_password(const FtpUserRecord& user, const char* text);

// The number of leading characters in which a and b agree.
size_t vfs_common_prefix(const std::string& a, const std::string& b);

// A listing in progress.
struct VfsList {
  const FtpdClass* cls = nullptr;
  VfsState first;  // the listed directory, as resolved first
  VfsState dir;    // the backing directory being listed
  bool searching = false;
  FindData find{};
  std::string pattern;
  std::string dir_text;
  VfsState base;
  int position = -2;  // -2 ".", -1 "..", then the mount index
  // The current entry.
  std::string name;
  bool is_dir = false;
  bool from_mount = false;  // a mount name or "."/"..": no search data
  // The search data of a real entry (owner, mode, size, time).
  uint32_t uid = 0, gid = 0, mode = 0;
  uint64_t size = 0;
  int64_t mtime = 0;
  std::vector<std::string> mount_names;
  std::vector<std::string> listed_dirs;
  int backings = 0;
};

// 0 with the first entry in the list, non-zero when nothing is found.
int vfs_list_open(const char* text, const VfsState* base, const FtpdClass& cls, VfsList* list);
// 0 with the next entry, non-zero at the end.
int vfs_list_next(VfsList* list);
void vfs_list_close(VfsList* list);
// Whether a real path, every link followed, lies inside root ("/" holds
// everything).
bool vfs_inside(const std::string& real, const std::string& root);
