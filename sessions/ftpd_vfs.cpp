/*
 * Maps the paths an FTP client types to real files through its class's mounts, and decides which
 * rights apply, whether a password matches and what a directory holds. vfs_resolve joins the text
 * to the base, normalises it, and tries the mounts that agree with it longest through apply_mount,
 * which checks existence and containment. Listings reuse that resolution: vfs_list_open resolves
 * the directory once, then vfs_list_next repeats it with a growing skip count to reach further
 * mounts behind the same path. A listing's progress lives in its VfsList, so open comes first, and
 * close ends one given up early.
 */
#include "sessions/ftpd_vfs.h"

#include <crypt.h>
#include <pwd.h>
#include <shadow.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/cfg_ftpd.h"
#include "core/cfg_general.h"
#include "core/wild.h"

namespace {

using Comps = std::vector<std::string_view>;

// The components of a normalised virtual path.
Comps components(const std::string& v) {
  // The views point into v, so the string must outlive the result and stay unchanged. Repeated,
  // leading and trailing slashes give no component: "/a//b/" yields "a" and "b".
  Comps out;
  size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && v[i] == '/') ++i;
    size_t j = i;
    while (j < v.size() && v[j] != '/') ++j;
    if (j > i) out.emplace_back(v.data() + i, j - i);
    i = j;
  }
  return out;
}

std::string join(const Comps& c, size_t from, size_t to) {
  std::string s;
  for (size_t i = from; i < to; ++i) {
    if (!s.empty()) s += '/';
    s.append(c[i]);
  }
  return s;
}

// The virtual text of components: "/a/b", or "/" for none; with_slash adds
// the trailing '/' of a directory.
std::string virt_of(const Comps& c, bool with_slash) {
  std::string s = "/" + join(c, 0, c.size());
  if (with_slash && s.size() > 1) s += '/';
  return s;
}

bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// realpath needs the whole path to exist, so a missing file or a dangling link gives an empty
// string, which vfs_inside takes as outside.
std::string real_path_of(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::string();
  return buf;
}

// kPass means the mount cannot back the path and leaves the skip count alone. kSkipped means it
// could but used up one skip, so skips count usable mounts only.
enum class Walk { kResult, kPass, kSkipped };

// Applies a mount: the real path of the rest of the path behind it.
Walk apply_mount(const VfsMount& m, const Comps& path, size_t mount_len, int* skip, VfsState* out) {
  std::string real = m.real;
  // With a mount of "/pub" on "/srv/pub/" and the path "/pub/a/b", mount_len is 1, rest is "a/b"
  // and real becomes "/srv/pub/a/b".
  std::string rest = join(path, mount_len, path.size());
  if (!rest.empty()) {
    if (!real.empty() && real.back() != '/') real += '/';
    real += rest;
  }
  while (!real.empty() && real.back() == '/') real.pop_back();
  if (real.empty()) {
    // The real root itself.
    if (*skip > 0) {
      --*skip;
      return Walk::kSkipped;
    }
    out->real = "/";
    out->virt = virt_of(path, true);
    out->root = "/";
    return Walk::kResult;
  }
  if (real.size() > VFS_PATH_MAX) return Walk::kPass;
  struct stat st;
  if (::stat(real.c_str(), &st) != 0) return Walk::kPass;
  // stat has followed any links, so the target exists but may lie elsewhere. Containment is
  // checked again at each resolution because links can change after the class was loaded.
  if (!vfs_inside(real, m.root)) return Walk::kPass;
  if (*skip > 0) {
    --*skip;
    return Walk::kSkipped;
  }
  // The disk decides the trailing slash, not the client's text: "/pub/a" comes back as "/pub/a/"
  // when it is a directory. Callers rely on this to tell directories from files.
  bool dir = S_ISDIR(st.st_mode);
  out->real = dir ? real + "/" : real;
  out->virt = virt_of(path, dir);
  out->root = m.root;
  return Walk::kResult;
}

bool glob_match(const std::string& name, const std::string& pattern) {
  return util_wild_match(name.c_str(), pattern.c_str()) != 0;
}

bool given_before(const std::vector<std::string>& names, const std::string& n) {
  for (const std::string& g : names)
    if (strcasecmp(g.c_str(), n.c_str()) == 0) return true;
  return false;
}

}  // namespace

bool vfs_inside(const std::string& real, const std::string& root) {
  if (root == "/") return true;
  if (root.empty()) return false;
  std::string r = real_path_of(real);
  if (r.empty()) return false;
  // The character after the root must be a slash, or "/srv/pub2" would pass as lying inside
  // "/srv/pub".
  return r == root ||
         (r.size() > root.size() && r.compare(0, root.size(), root) == 0 && r[root.size()] == '/');
}

VfsMount vfs_mount_make(const std::string& real, const std::string& virt) {
  VfsMount m;
  // Only the sysop's text is translated; the bytes behind it come from
  // clients and stay as they are.
  char buf[VFS_PATH_MAX + 1];
  std::string r = real;
  for (char& c : r)
    if (c == '\\') c = '/';
  // The translation works in a fixed buffer, so a longer text skips it and is kept with only its
  // slashes changed.
  if (r.size() <= VFS_PATH_MAX) {
    std::memcpy(buf, r.c_str(), r.size() + 1);
    if (cfg_translate_path(buf, sizeof buf)) r = buf;
  }
  m.real = r;
  std::string v = virt;
  for (char& c : v)
    if (c == '\\') c = '/';
  if (v.empty() || v[0] != '/') v = "/" + v;
  if (!vfs_normalise(&v)) v = "/";
  while (v.size() > 1 && v.back() == '/') v.pop_back();
  m.virt = v;
  std::string t = r;
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  // Resolved once, here. If the directory does not exist now, root stays empty and vfs_inside
  // refuses each path under this mount until the mount is made again.
  m.root = t == "/" || t.empty() ? std::string("/") : real_path_of(t);
  return m;
}

bool vfs_normalise(std::string* virt) {
  const std::string& v = *virt;
  Comps out;
  bool trailing = !v.empty() && v.back() == '/';
  size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && v[i] == '/') ++i;
    size_t j = i;
    while (j < v.size() && v[j] != '/') ++j;
    if (j == i) break;
    std::string_view c(v.data() + i, j - i);
    i = j;
    // A component with any other character is a plain name, so "..a" climbs nowhere. Only all-dot
    // components move up: "/a/b/.../c" drops both "b" and "a" and gives "/c".
    if (c.find_first_not_of('.') != std::string_view::npos) {
      out.push_back(c);
      trailing = i < v.size();
      continue;
    }
    // n dots climb n - 1 levels ("." stays, ".." one up, "..." two up).
    for (size_t n = 1; n < c.size(); ++n) {
      // Climbing past the root fails the whole path instead of stopping at "/", and the caller's
      // string is left as it was.
      if (out.empty()) return false;
      out.pop_back();
    }
    trailing = true;
  }
  // The components are views into *virt, so the new text is built completely before it replaces
  // the old one.
  std::string r = virt_of(out, trailing);
  *virt = r;
  return true;
}

size_t vfs_common_prefix(const std::string& a, const std::string& b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

bool vfs_resolve(const char* path, const VfsState* base, const FtpdClass& cls, int skip, VfsState* out) {
  std::string p = path != nullptr ? path : "";
  for (char& c : p)
    if (c == '\\') c = '/';
  std::string virt;
  if (!p.empty() && p[0] == '/') {
    virt = p;
  } else {
    // A relative path continues from the base's virtual path, so an empty path names the base
    // directory itself.
    virt = base != nullptr ? base->virt : "/";
    if (virt.empty() || virt.back() != '/') virt += '/';
    virt += p;
  }
  // The length is tested before normalising, so a long text is refused even if its dot components
  // would have shortened it.
  if (virt.size() > VFS_PATH_MAX || !vfs_normalise(&virt)) return false;
  Comps pc = components(virt);

  // The greatest agreement of a mount meeting the path at a component
  // boundary (in components: either is a prefix of the other).
  std::vector<Comps> mc(cls.mounts.size());
  int best = -1;
  for (size_t i = 0; i < cls.mounts.size(); ++i) {
    mc[i] = components(cls.mounts[i].virt);
    size_t n = mc[i].size() < pc.size() ? mc[i].size() : pc.size();
    bool meets = true;
    for (size_t k = 0; k < n && meets; ++k) meets = mc[i][k] == pc[k];
    // With mounts "/", "/pub" and "/pub/x/y" and the path "/pub/x", the agreements are 0, 1 and 2,
    // so best is 2 and the path becomes a virtual directory above the third mount.
    if (meets && int(n) > best) best = int(n);
  }
  if (best < 0) return false;

  // Marks mounts already tried, since the root case below can reach a mount before the loop gets
  // to it; trying it twice would count it twice against skip.
  std::vector<bool> applied(cls.mounts.size(), false);
  auto try_mount = [&](size_t i) {
    applied[i] = true;
    return apply_mount(cls.mounts[i], pc, mc[i].size(), &skip, out);
  };
  for (size_t i = 0; i < cls.mounts.size(); ++i) {
    const Comps& m = mc[i];
    size_t n = m.size() < pc.size() ? m.size() : pc.size();
    // Only the longest agreement counts. If "/pub" is mounted and lacks "x", then "/pub/x" is not
    // found, even when the "/" mount's real directory holds "pub/x".
    if (int(n) != best) continue;
    bool meets = true;
    for (size_t k = 0; k < n && meets; ++k) meets = m[k] == pc[k];
    if (!meets || applied[i]) continue;
    if (pc.size() < m.size()) {
      // The path is a directory above the mount.
      if (pc.empty()) {
        // Each mount agrees with "/" in zero components, so a mount of "/" itself is looked for
        // first. With mounts "/a" and "/", the root resolves to the real directory of the second,
        // not to a virtual one.
        size_t r = i;
        while (r < cls.mounts.size() && !mc[r].empty()) ++r;
        if (r < cls.mounts.size()) {
          if (applied[r]) continue;
          if (try_mount(r) == Walk::kResult) return true;
          continue;
        }
      }
      // Each mount below the path counts as one backing, so a listing's rising skip count steps
      // past them and in the end gets false.
      if (skip > 0) {
        --skip;
        continue;
      }
      out->real.clear();
      out->virt = virt_of(pc, true);
      out->root.clear();
      return true;
    }
    if (try_mount(i) == Walk::kResult) return true;
  }
  return false;
}

uint8_t vfs_access(const FtpUserRecord& user, const std::vector<FtpUserRight>& rights,
                   const std::string& virt, uint8_t mask) {
  if (user.flags & FTPU_SYSTEM_ACCOUNT) return mask;
  // The most specific record wins alone; rights of several records are not added up. Both tests
  // need a strictly longer match, so on a tie the earlier record stays.
  long best = -1;
  const FtpUserRight* chosen = nullptr;
  for (const FtpUserRight& r : rights) {
    // The stored path may fill its array with no terminator, hence the bounded length.
    std::string rp(r.path, strnlen(r.path, sizeof r.path));
    if (r.rights & FTPR_PATTERN) {
      if (util_wild_match(virt.c_str(), rp.c_str()) == 0) continue;
      long agree = long(vfs_common_prefix(rp, virt));
      if (agree > best) {
        best = agree;
        chosen = &r;
      }
      continue;
    }
    if (rp.size() > virt.size() || strncasecmp(rp.c_str(), virt.c_str(), rp.size()) != 0) continue;
    if (long(rp.size()) <= best) continue;
    // The right to remove a directory comes from a record above it, never
    // from the directory's own record.
    if ((mask & FTPR_RMDIR) && rp.size() == virt.size()) continue;
    best = long(rp.size());
    chosen = &r;
  }
  // Without a matching record the user has no rights at all.
  return chosen != nullptr ? uint8_t(chosen->rights & mask) : 0;
}

namespace {

// The encrypted password of an account (the shadow entry when the passwd
// entry only points there); empty when there is none.
std::string account_hash(const char* name) {
  // sysconf may give -1 for no fixed limit. The buffer then starts at 4096 bytes and doubles while
  // the call reports ERANGE, up to 1 MiB.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? size_t(hint) : 4096);
  struct passwd pw;
  struct passwd* res = nullptr;
  while (getpwnam_r(name, &pw, buf.data(), buf.size(), &res) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (res == nullptr) return std::string();
  std::string hash = pw.pw_passwd != nullptr ? pw.pw_passwd : "";
  if (hash == "x") {
    struct spwd sp;
    struct spwd* sres = nullptr;
    std::vector<char> sbuf(4096);
    while (getspnam_r(name, &sp, sbuf.data(), sbuf.size(), &sres) == ERANGE && sbuf.size() < (1u << 20))
      sbuf.resize(sbuf.size() * 2);
    // If the shadow entry cannot be read, the hash is empty and vfs_check_password refuses the
    // login.
    hash = sres != nullptr && sp.sp_pwdp != nullptr ? sp.sp_pwdp : "";
  }
  return hash;
}

}  // namespace

int vfs_check_password(const FtpUserRecord& user, const char* text) {
  uint8_t kind = user.flags & FTPU_KIND_MASK;
  if (kind == FTPU_KIND_UNKNOWN) return 1;
  if (kind == FTPU_KIND_EMAIL) return std::strchr(text, '@') != nullptr ? 1 : 0;
  // An empty password is refused before any stored one is compared; the kinds that need no stored
  // password have returned above.
  if (text[0] == '\0') return 0;
  if (user.flags & FTPU_SYSTEM_ACCOUNT) {
    std::string hash = account_hash(user.name);
    // A locked or password-less account ("!", "*", empty) never matches.
    if (hash.size() < 2 || hash[0] == '!' || hash[0] == '*') return 0;
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof *data);
    // The stored hash also serves as the setting, as it carries the method and salt. crypt_r
    // reports failure by null or a text starting with '*', so both are ruled out before comparing.
    const char* got = crypt_r(text, hash.c_str(), data.get());
    int ok = got != nullptr && got[0] != '*' && std::strcmp(got, hash.c_str()) == 0 ? 1 : 0;
    std::memset(data.get(), 0, sizeof *data);
    return ok;
  }
  if (kind == FTPU_KIND_MD5) {
    uint8_t d[FTPD_PASSWORD_SIZE];
    cfg_ftpd_password_md5(text, d);
    return std::memcmp(d, user.password, 16) == 0 ? 1 : 0;
  }
  return cfg_ftpd_password_scrambled_equal(user.name, user.password, text) ? 1 : 0;
}

// ---------------------------------------------------------------- listings

namespace {

// Fills the entry data of a real entry; false to skip it.
bool take_real_entry(VfsList* l, const char* name) {
  std::string n = name;
  if (n == "." || n == ".." || has_control(n)) return false;
  // A mount hides a real entry of the same name, ignoring case.
  if (given_before(l->mount_names, n)) return false;
  // A name present in a backing directory already listed was offered from there, so the first
  // mount wins and no name appears twice.
  for (const std::string& d : l->listed_dirs) {
    struct stat st;
    if (::lstat((d + n).c_str(), &st) == 0) return false;
  }
  std::string full = l->dir.real + n;
  struct stat lst;
  if (::lstat(full.c_str(), &lst) != 0) return false;
  struct stat st = lst;
  if (S_ISLNK(lst.st_mode)) {
    // A link that leads out of the mount shows nothing of its target.
    if (!vfs_inside(full, l->dir.root) || ::stat(full.c_str(), &st) != 0) return false;
  }
  l->name = n;
  l->is_dir = S_ISDIR(st.st_mode);
  l->from_mount = false;
  l->uid = st.st_uid;
  l->gid = st.st_gid;
  l->mode = st.st_mode;
  l->size = uint64_t(st.st_size);
  l->mtime = st.st_mtime;
  return true;
}

}  // namespace

int vfs_list_open(const char* text, const VfsState* base, const FtpdClass& cls, VfsList* l) {
  // An open search must be closed before the state is reset, or its handle would be lost.
  vfs_list_close(l);
  *l = VfsList{};
  std::string t = text != nullptr ? text : "";
  for (char& c : t)
    if (c == '\\') c = '/';
  size_t slash = t.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : t.substr(0, slash + 1);
  std::string pattern = slash == std::string::npos ? t : t.substr(slash + 1);
  VfsState d;
  if (!vfs_resolve(dir.c_str(), base, cls, 0, &d) || !vfs_ends_with_slash(d)) return 1;
  // The class is kept by pointer and must outlive the listing; the base is copied. Setting it only
  // now leaves a failed open with a null class, so vfs_list_next ends at once.
  l->cls = &cls;
  l->first = d;
  l->dir = d;
  l->pattern = pattern.empty() ? "*" : pattern;
  l->dir_text = dir;
  if (base != nullptr) l->base = *base;
  l->position = -2;
  return vfs_list_next(l);
}

int vfs_list_next(VfsList* l) {
  if (l->cls == nullptr) return 1;
  const VfsState* base = l->base.virt.empty() ? nullptr : &l->base;
  // The position moves on before an entry is returned, so the next call resumes behind it. The
  // root offers no "..".
  while (l->position < 0) {
    int p = l->position++;
    l->name = p == -2 ? "." : "..";
    if (p == -1 && l->first.virt == "/") continue;
    l->is_dir = true;
    l->from_mount = true;
    if (glob_match(l->name, l->pattern)) return 0;
  }
  const std::vector<VfsMount>& mounts = l->cls->mounts;
  const std::string& dv = l->first.virt;
  while (size_t(l->position) < mounts.size()) {
    const VfsMount& m = mounts[size_t(l->position++)];
    std::string mv = m.virt == "/" ? m.virt : m.virt + "/";
    if (mv.size() <= dv.size() || strncasecmp(mv.c_str(), dv.c_str(), dv.size()) != 0) continue;
    // Both texts end in '/', so a slash is always found. Listing "/pub/" with a mount "/pub/x/y"
    // gives the rest "x/y/", the name "x" and more set, as "x" is only a parent.
    std::string rest = mv.substr(dv.size());
    size_t cut = rest.find('/');
    std::string comp = rest.substr(0, cut);
    bool more = cut + 1 < rest.size();
    if (comp.empty() || has_control(comp) || given_before(l->mount_names, comp)) continue;
    // Remembered even when the pattern does not match, so that a real entry of this name stays
    // hidden all the same.
    l->mount_names.push_back(comp);
    l->name = comp;
    l->is_dir = more || (!m.real.empty() && (m.real.back() == '/' || m.real.back() == '\\'));
    l->from_mount = true;
    if (glob_match(comp, l->pattern)) return 0;
  }
  for (;;) {
    if (!l->searching && !l->dir.real.empty()) {
      std::string pat = l->dir.real + l->pattern;
      l->searching = true;
      // A successful first search already holds an entry; if that one is rejected, the loop below
      // goes on with the same search.
      if (os_find_first(pat.c_str(), 0x37, &l->find) == 0) {
        if (take_real_entry(l, l->find.name)) return 0;
      } else {
        os_find_close(&l->find);
        l->searching = false;
        l->listed_dirs.push_back(l->dir.real);
        goto next_backing;
      }
    }
    if (l->searching) {
      while (os_find_next(&l->find) == 0)
        if (take_real_entry(l, l->find.name)) return 0;
      os_find_close(&l->find);
      l->searching = false;
      l->listed_dirs.push_back(l->dir.real);
    }
  next_backing:
    ++l->backings;
    VfsState next;
    // backings is the number of mounts to skip, so this selects the next one behind the same
    // directory text. A virtual directory has no real path and is passed over without a search.
    if (!vfs_resolve(l->dir_text.c_str(), base, *l->cls, l->backings, &next) || !vfs_ends_with_slash(next)) {
      // A null class marks the end, and further calls return 1 without touching the disk.
      l->cls = nullptr;
      return 1;
    }
    l->dir = next;
  }
}

void vfs_list_close(VfsList* l) {
  // Closing twice, or closing a list never opened, does nothing because the flag guards the
  // handle.
  if (l->searching) {
    os_find_close(&l->find);
    l->searching = false;
  }
}
