/*
 * Answers file requests that arrive as a line, a netmail subject or a request file. These ways
 * meet in resolve_for, which holds g_freq_lock while a Resolver picks the destination, loads the
 * requester's counters, applies the limits, searches the alias lists and then the directories, and
 * queues what it finds. A request that is refused, not found or over a limit gets a text reply
 * through the same queue, and the counters are then written back. They live in freq.kov and are
 * valid for one day. freq_db_find_or_add and freq_db_update take no lock and rely on their
 * caller's, whereas freq_db_purge takes it itself.
 */
#include "fido/freq.h"

#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/fio.h"
#include "core/le.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/os_find.h"
#include "core/wild.h"
#include "fido/msg.h"
#include "fido/q_add.h"
#include "fido/route.h"

// Held from the reading of a requester's counters to their write-back, so two sessions cannot both
// spend the same allowance. It also keeps the purge from moving records while an offset is in use.
OsMutex g_freq_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Both names are relative and lie in the same directory, so the rename in the purge replaces the
// base within one file system.
constexpr const char kDbName[] = "freq.kov";
constexpr const char kDbTemp[] = "freq.tmp";
constexpr int kListLineMax = 511;
constexpr int kReqLineMax = 255;
constexpr uint32_t kFindFiles = 0x27;

// Local day of the year, 0 to 365, without the year. A failed conversion gives 0, the same value
// as the first of January.
uint16_t today() {
  time_t now = time(nullptr);
  std::tm tm{};
  if (localtime_r(&now, &tm) == nullptr) return 0;
  return uint16_t(tm.tm_yday);
}

// Writes the fixed part of a record. The offset is stored in the record itself, which lets
// freq_db_find_or_add check that it has not lost its place in the file; the key is added by
// write_record.
void encode(const FreqRecord& r, uint8_t out[FREQ_RECORD_SIZE]) {
  le_put32(out, r.node_id);
  le_put32(out + 4, r.offset);
  le_put32(out + 8, r.files);
  le_put32(out + 12, r.kb);
  out[16] = r.flags;
}

// The key is cleared because read_record appends to it and callers reuse one FreqRecord for the
// whole scan.
void decode(const uint8_t in[FREQ_RECORD_SIZE], FreqRecord* r) {
  r->node_id = le_get32(in);
  r->offset = le_get32(in + 4);
  r->files = le_get32(in + 8);
  r->kb = le_get32(in + 12);
  r->flags = in[16];
  r->key.clear();
}

// The next record of the file: 1 read, 0 at the clean end, -1 damaged (cut
// short, a key without its NUL).
int read_record(FileHandle* h, FreqRecord* r) {
  uint8_t raw[FREQ_RECORD_SIZE];
  size_t got = fio_read(raw, 1, sizeof raw, h);
  // No byte at all is the clean end; anything between that and a whole record means the file was
  // cut short.
  if (got == 0) return 0;
  if (got != sizeof raw) return -1;
  decode(raw, r);
  // A listed node is known by its id, so its record ends here. Id 0 means that the requester's key
  // follows as NUL-terminated text.
  if (r->node_id != 0) return 1;
  for (;;) {
    int c = fio_getc(h);
    if (c == EOF) return -1;
    if (c == 0) return 1;
    // Bounds the key, so a damaged file without a NUL is given up early and not read into memory
    // to its end.
    if (r->key.size() >= FREQ_KEY_MAX) return -1;
    r->key += char(c);
  }
}

bool write_day(FileHandle* h, uint16_t day) {
  uint8_t d[2];
  le_put16(d, day);
  return fio_write(d, 1, 2, h) == 2;
}

// Must produce the layout read_record expects: the key is written for id 0 alone, with its NUL, so
// a key of 10 characters adds 11 bytes.
bool write_record(FileHandle* h, const FreqRecord& r) {
  uint8_t raw[FREQ_RECORD_SIZE];
  encode(r, raw);
  if (fio_write(raw, 1, sizeof raw, h) != sizeof raw) return false;
  if (r.node_id != 0) return true;
  return fio_write(r.key.c_str(), 1, r.key.size() + 1, h) == r.key.size() + 1;
}

// A fresh file of today, its old form gone.
FileHandle* start_db() {
  // On success the handle stands at offset 2, right behind the day, where the caller writes the
  // first record. If the day cannot be written the file is removed, so no base without a valid
  // head stays behind.
  std::remove(kDbName);
  FileHandle* h = fio_open(kDbName, "+wcb");
  if (h == nullptr) return nullptr;
  if (!write_day(h, today()) || fio_flush(h) != 0) {
    fio_close(h);
    std::remove(kDbName);
    return nullptr;
  }
  return h;
}

bool same_text_ci(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return s.substr(b, e - b);
}

// Runs of blanks count as one separator and no empty word is returned, so callers may look at the
// first character of a word unchecked.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t b = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

// The lines of a configured list; false when it is not configured or
// cannot be opened.
bool read_list(const char* configured, std::vector<std::string>* lines) {
  // The list is read whole and closed before any of its lines is acted on. Lines are cleared
  // first, so false leaves an empty list.
  lines->clear();
  if (configured == nullptr || configured[0] == '\0') return false;
  char path[CFG_PATH_SIZE];
  std::snprintf(path, sizeof path, "%s", configured);
  cfg_translate_path(path, sizeof path);
  FileHandle* h = fio_open(path, "rbCs");
  if (h == nullptr) return false;
  char line[kListLineMax + 1];
  while (fio_gets_trim(line, h) != nullptr) lines->push_back(line);
  fio_close(h);
  return true;
}

// A request may name a file or a pattern of names, never a place.
bool request_name_ok(const std::string& r) {
  // Wildcards pass, since a pattern is a valid request. Two dots are refused anywhere, so "a..b"
  // fails as well as "..".
  if (r.empty()) return false;
  if (r.find_first_of("/\\") != std::string::npos) return false;
  return r.find("..") == std::string::npos;
}

// A found name that could not be queued as itself: the queue takes a path
// as a pattern and translates configured-path syntax in it.
bool queueable_name(const char* name) { return std::strpbrk(name, "\\<>*?[]") == nullptr; }

// Resolves symbolic links. The closing slash matters to inside(): with it, "/pub/" is not taken as
// the beginning of "/public/x". An empty result means that the directory cannot be resolved.
std::string real_dir(const std::string& dir) {
  char buf[PATH_MAX];
  if (::realpath(dir.empty() ? "/" : dir.c_str(), buf) == nullptr) return "";
  std::string d = buf;
  if (d.back() != '/') d += '/';
  return d;
}

// The found file is resolved too, so a link inside the directory that leads elsewhere is seen as
// outside. A path that cannot be resolved counts as outside.
bool inside(const std::string& real_dir_slash, const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return false;
  return std::strncmp(buf, real_dir_slash.c_str(), real_dir_slash.size()) == 0;
}

// State of one request, used for a single resolve call under g_freq_lock.
struct Resolver {
  NodeRecord* node = nullptr;
  bool secure = false;
  FreqRecord rec;
  // Zero means no limit, for both values.
  uint32_t max_files = 0, max_kb = 0;
  // Files turned down by each limit; a file that breaks both is counted in both.
  uint32_t files_hits = 0, kb_hits = 0;
  bool search_all = false;
  // Where answers go.
  bool by_addr = false, by_mail = false;
  FtnAddr addr{};
  MailDestination mail{};
  // Queue of the first file that was added; later files and the reply go straight to it.
  QueueNode* queue = nullptr;

  // An address takes precedence over a mail link. With neither there is nowhere to send an answer,
  // and the request ends before anything is read or logged.
  bool set_destination() {
    if (node->aka_count > 0 && node->akas != nullptr) {
      addr = node->akas[0];
      by_addr = true;
      return true;
    }
    if (cfg_node_send_kind(*node) == LINK_MAIL && node->send_link != nullptr) {
      std::snprintf(mail.name, sizeof mail.name, "%s", node->name != nullptr ? node->name : "");
      mail.link = *static_cast<const MailLink*>(node->send_link);
      by_mail = true;
      return true;
    }
    return false;
  }

  // The first successful call goes by address or mail destination and remembers the queue it got.
  // Later calls name that queue directly, so the files of one request and its reply stay together.
  bool queue_path(const char* path, uint32_t extra) {
    uint32_t f = extra;
    const void* dest;
    if (queue != nullptr) {
      f |= Q_ADD_QUEUE;
      dest = queue;
    } else if (by_addr) {
      f |= Q_ADD_ADDR;
      dest = &addr;
    } else {
      f |= Q_ADD_MAIL_DEST | Q_ADD_KEEP_COPY;
      dest = &mail;
    }
    QueueNode* q = q_add_files(dest, path, nullptr, f);
    if (q != nullptr && queue == nullptr) queue = q;
    return q != nullptr;
  }

  // Offers one found file; true when it was accepted (queued).
  bool offer(const std::string& path, uint32_t size) {
    // Sizes are rounded down to whole KB: 1023 bytes count as 0. With max_kb 100 and 90 KB used, a
    // file of 10.5 KB counts as 10 and passes, one of 11 KB does not. The sum is formed in 64 bits
    // so that it cannot wrap below the limit.
    uint32_t kb = size / 1024;
    bool files_ok = max_files == 0 || rec.files < max_files;
    bool kb_ok = max_kb == 0 || uint64_t(rec.kb) + kb <= max_kb;
    if (files_ok && kb_ok) {
      log_msg(LOG_FILE, FREQ_MSG_SENDING, path.c_str(), (unsigned long)kb);
      // A file that cannot be queued is not charged to the requester.
      if (!queue_path(path.c_str(), 0)) return false;
      rec.files += 1;
      rec.kb += kb;
      return true;
    }
    if (!files_ok) {
      log_msg(LOG_DETAIL, FREQ_MSG_FILES_LIMIT, path.c_str());
      ++files_hits;
    }
    if (!kb_ok) {
      log_msg(LOG_DETAIL, FREQ_MSG_KB_LIMIT, path.c_str());
      ++kb_hits;
    }
    return false;
  }

  // Every file of a configured pattern (an alias path); true when any
  // matched.
  bool offer_pattern(const std::string& pattern) {
    // The directory part is cut off after the translation, because the search returns bare names
    // that have to be joined to the translated path.
    char path[CFG_PATH_SIZE];
    std::snprintf(path, sizeof path, "%s", pattern.c_str());
    cfg_translate_path(path, sizeof path);
    const char* slash = std::strrchr(path, '/');
    std::string dir(path, slash != nullptr ? size_t(slash - path) + 1 : 0);
    bool matched = false;
    // Zeroed because os_find_close below runs even when the first search call fails.
    FindData fd{};
    for (int r = os_find_first(path, kFindFiles, &fd); r == 0; r = os_find_next(&fd)) {
      if ((fd.attr & ATTR_DIR) || !queueable_name(fd.name)) continue;
      // Set before the offer, so a file stopped by a limit still counts as found and the reply
      // speaks of the limit, not of a missing file.
      matched = true;
      offer(dir + fd.name, fd.size);
    }
    os_find_close(&fd);
    return matched;
  }

  // The entries of dir matching the request; true when any matched.
  bool offer_in_dir(const std::string& dir, const std::string& request) {
    // Resolved once for the whole search; a directory that cannot be resolved offers nothing.
    std::string real = real_dir(dir);
    if (real.empty()) return false;
    std::string base = dir + "/";
    bool matched = false;
    FindData fd{};
    for (int r = os_find_first((base + request).c_str(), kFindFiles, &fd); r == 0; r = os_find_next(&fd)) {
      if ((fd.attr & ATTR_DIR) || !queueable_name(fd.name)) continue;
      std::string path = base + fd.name;
      if (!inside(real, path)) {
        log_msg(LOG_ERROR, FREQ_MSG_OUTSIDE, path.c_str());
        continue;
      }
      // A match counts even if the offer is refused, for the same reason as in offer_pattern.
      matched = true;
      // Without search_all the first accepted file ends the search, so "*.zip" brings one file. A
      // refused one does not end it, and a smaller file further on may still fit the limit.
      if (offer(path, fd.size) && !search_all) break;
    }
    os_find_close(&fd);
    return matched;
  }

  // Alias lists: true when a line offered files; *target receives an
  // alias that names another request.
  bool aliases(const std::string& request, const std::string& password, std::string* target) {
    // The second list is consulted for secure requesters when the first offered no files. If both
    // merely name a target, the one from the second list remains.
    const char* lists[2] = {g_cfg.freq_magic_file, secure ? g_cfg.freq_magic_file_secure : nullptr};
    bool found = false;
    for (const char* list : lists) {
      if (found) break;
      std::vector<std::string> lines;
      if (!read_list(list, &lines)) continue;
      for (const std::string& line : lines) {
        std::vector<std::string> w = words(line);
        if (w.size() < 2 || !same_text_ci(w[0], request)) continue;
        std::string pw;
        // The password may be attached, as in "!abc", or stand alone as "! abc", in which case it
        // is the fourth word. A lone "!" with nothing behind it means no password.
        if (w.size() >= 3 && w[2][0] == '!') pw = w[2].size() > 1 ? w[2].substr(1) : (w.size() >= 4 ? w[3] : "");
        // A wrong password moves on to the next line, so one alias may appear several times with
        // different passwords.
        if (!pw.empty() && !same_text_ci(pw, password)) continue;
        const std::string& path = w[1];
        // A path without a slash or backslash is another request name. It is handed back to
        // resolve, which searches the directories for it.
        if (path.find('/') == std::string::npos && path.find('\\') == std::string::npos)
          *target = path;
        else
          found = offer_pattern(path);
        // The first line that fits in name and password ends this list, even if its pattern
        // matched no file.
        break;
      }
    }
    return found;
  }

  // Directory lists: true when a directory had a match.
  bool directories(const std::string& request, const std::string& password) {
    const char* lists[2] = {g_cfg.freq_dirs_file, secure ? g_cfg.freq_dirs_file_secure : nullptr};
    bool found = false;
    for (const char* list : lists) {
      // Without search_all, one directory with a match ends the search across both lists.
      if (found && !search_all) break;
      std::vector<std::string> lines;
      if (!read_list(list, &lines)) continue;
      for (const std::string& line : lines) {
        if (found && !search_all) break;
        std::string dir = line, pw;
        // The line is not split into words, so a directory name may contain blanks: "/pub/my files
        // !abc" gives "/pub/my files" and the password "abc".
        size_t mark = line.find(" !");
        if (mark != std::string::npos) {
          dir = line.substr(0, mark);
          pw = trim(line.substr(mark + 2));
        }
        dir = trim(dir);
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        if (dir.empty()) continue;
        if (!pw.empty() && !same_text_ci(pw, password)) continue;
        char path[CFG_PATH_SIZE];
        std::snprintf(path, sizeof path, "%s", dir.c_str());
        cfg_translate_path(path, sizeof path);
        // The translation may leave a slash at the end again, and offer_in_dir adds its own, so
        // closing slashes are stripped a second time.
        std::string d = path;
        while (d.size() > 1 && d.back() == '/') d.pop_back();
        if (offer_in_dir(d, request)) found = true;
      }
    }
    return found;
  }

  // Limits list: the refusing pattern (empty: none) of the last matching
  // line, the limits of the others.
  std::string apply_limits() {
    // Without a readable list nobody is refused and the limits set by resolve stay in force.
    std::vector<std::string> lines;
    if (!read_list(g_cfg.freq_limits_file, &lines)) return "";
    // The key is the own address presented to the requester, so that a line
    // can give a network (or one of our addresses) its own limits.
    std::string key;
    if (node->aka_count > 0 && node->akas != nullptr) {
      char buf[24];
      const FtnAddr* own = addr_pick_aka(node->akas[0]);
      if (own != nullptr) key = addr_format(buf, *own);
    } else if (by_mail) {
      key = mail.link.address;
    }
    std::string refused;
    for (const std::string& line : lines) {
      std::vector<std::string> w = words(line);
      if (w.empty() || !util_wild_match(key.c_str(), w[0].c_str())) continue;
      // A pattern standing alone refuses, but a later matching line with limits lifts that again.
      // With "*" followed by "2:* 10 500", a key that starts with "2:" gets 10 files and 500 KB,
      // while others stay refused.
      if (w.size() == 1) {
        refused = w[0];
        continue;
      }
      refused.clear();
      // A word that is not a number yields 0 and thus no limit. A missing KB word also means no KB
      // limit and does not fall back to the general one.
      max_files = uint32_t(std::strtoul(w[1].c_str(), nullptr, 10));
      max_kb = w.size() > 2 ? uint32_t(std::strtoul(w[2].c_str(), nullptr, 10)) : 0;
      // The fourth word changes the flag in the requester's record, which resolve writes back. A
      // record with the daily flag outlasts the purge on the same day, one without it does not.
      if (w.size() > 3) {
        char c = w[3][0];
        if (c == 'd' || c == 'D') rec.flags |= FREQ_REC_DAILY;
        if (c == 's' || c == 'S') rec.flags &= uint8_t(~FREQ_REC_DAILY);
      }
    }
    return refused;
  }

  void write_reply(const std::string& refused_by, const std::string& request, bool not_found) {
    char path[CFG_PATH_SIZE + 16];
    FileHandle* h = nullptr;
    // A taken name is tried again with a new one, up to 100 times; any other error ends the
    // attempts. errno is read directly after the failed open, before another call can change it.
    for (int tries = 0; tries < 100 && h == nullptr; ++tries) {
      fio_temp_name(path, g_cfg.work_dir);
      h = fio_open(path, "wnbCs");
      if (h == nullptr && errno != EEXIST) break;
    }
    if (h == nullptr) return;
    bool ok = true;
    // Each text becomes one line with CR LF. A short write is remembered in ok and judged once at
    // the end.
    auto put = [&](const std::string& text) {
      if (fio_write(text.data(), 1, text.size(), h) != text.size() || fio_write("\r\n", 1, 2, h) != 2) ok = false;
    };
    // A refusal stands alone in the reply. Otherwise the not-found text and both limit texts may
    // appear together.
    if (!refused_by.empty()) {
      log_msg(LOG_DETAIL, FREQ_MSG_REFUSED, refused_by.c_str(), request.c_str());
      put(msg(FREQ_TXT_REFUSED, refused_by.c_str(), request.c_str()));
    } else {
      if (not_found) {
        log_msg(LOG_DETAIL, FREQ_MSG_NOT_FOUND, request.c_str());
        put(msg(FREQ_TXT_NOT_FOUND, request.c_str()));
        if (g_cfg.freq_reply_file[0] != '\0') {
          char rp[CFG_PATH_SIZE];
          std::snprintf(rp, sizeof rp, "%s", g_cfg.freq_reply_file);
          cfg_translate_path(rp, sizeof rp);
          if (FileHandle* r = fio_open(rp, "rbCs")) {
            char line[kListLineMax + 1];
            while (fio_gets_trim(line, r) != nullptr) put(line);
            fio_close(r);
          } else {
            log_msg(LOG_ERROR, FREQ_MSG_NO_REPLY_FILE, static_cast<const char*>(rp));
          }
        }
      }
      if (files_hits != 0) {
        log_msg(LOG_DETAIL, FREQ_MSG_FILES_HITS, files_hits, max_files);
        put(msg(FREQ_TXT_FILES_HITS, files_hits, max_files));
      }
      if (kb_hits != 0) {
        log_msg(LOG_DETAIL, FREQ_MSG_KB_HITS, kb_hits, max_kb);
        put(msg(FREQ_TXT_KB_HITS, kb_hits, max_kb));
      }
    }
    // Sync and close come before the queueing, so late write errors still stop an incomplete
    // reply. If writing or queueing failed, the file is deleted here; once queued it is left to
    // the queue.
    if (fio_sync(h) != 0) ok = false;
    if (fio_close(h) != 0) ok = false;
    if (!ok || !queue_path(path, Q_ADD_PLAIN_TEXT | Q_ADD_DELETE)) fio_delete_name(path);
  }

  int resolve(const char* line) {
    if (!set_destination()) return 0;
    // A base that cannot be used does not stop the request: rec then holds the requester with zero
    // counters.
    bool in_file = freq_db_find_or_add(node, &rec) == 1;
    (void)in_file;
    // General limits come first, because apply_limits further down may replace them.
    max_files = node->node_id != 0 ? g_cfg.freq_max_files_listed : g_cfg.freq_max_files_unlisted;
    max_kb = g_cfg.freq_max_kb;
    search_all = (g_cfg.freq_flags & FREQ_SEARCH_ALL) != 0;

    // The password is split off first: it is never logged nor repeated.
    std::string request = line, password;
    // " !" is looked for first and " |" when there is none: "FILES !abc" is split into "FILES" and
    // "abc".
    size_t mark = request.find(" !");
    if (mark == std::string::npos) mark = request.find(" |");
    if (mark != std::string::npos) {
      password = request.substr(mark + 2);
      while (!password.empty() && (password.back() == ' ' || password.back() == '\t')) password.pop_back();
      request.resize(mark);
    }
    request = trim(request);
    // Needs the record loaded above, since a limits line may change its flags.
    std::string refused_by = apply_limits();
    bool found = false;
    if (refused_by.empty()) {
      log_msg(LOG_DETAIL, FREQ_MSG_REQUEST, request.c_str());
      if (!request_name_ok(request)) {
        log_msg(LOG_ERROR, FREQ_MSG_PATH_REFUSED, request.c_str());
      } else {
        std::string target;
        found = aliases(request, password, &target);
        if (!found) found = directories(request, password);
        // A target is searched for in the directories but not looked up as an alias again, so
        // aliases that name each other cannot loop. It has to pass the same name check as the
        // request itself.
        if (!found && !target.empty() && request_name_ok(target)) found = directories(target, password);
      }
    }
    int result = 1;
    // A partly served request also gets a reply and the result 0; 1 means that something was found
    // and no limit was hit.
    if (!refused_by.empty() || !found || files_hits != 0 || kb_hits != 0) {
      write_reply(refused_by, request, !found);
      result = 0;
    }
    // Written back even after a failure, because files may have been sent before a limit was
    // reached and a limits line may have changed the flags.
    freq_db_update(rec);
    return result;
  }
};

// Takes the lock for the whole request, so nothing called from here may take it again,
// freq_db_purge included.
int resolve_for(const char* line, NodeRecord* node, bool secure) {
  if (line == nullptr || node == nullptr) return 0;
  Resolver r;
  r.node = node;
  r.secure = secure;
  os_mutex_lock(&g_freq_lock);
  int result = r.resolve(line);
  os_mutex_unlock(&g_freq_lock);
  return result;
}

}  // namespace

// Prefers an address to a mail link, in the same order as set_destination. Without either the key
// is empty. The text identifies an unlisted requester in the base, so a change of its form would
// orphan the records of the day.
std::string freq_requester_key(const NodeRecord* node) {
  if (node == nullptr) return "";
  if (node->aka_count > 0 && node->akas != nullptr) {
    char buf[64];
    return addr_format_domain(buf, node->akas[0]);
  }
  if (cfg_node_send_kind(*node) == LINK_MAIL && node->send_link != nullptr)
    return static_cast<const MailLink*>(node->send_link)->address;
  return "";
}

// Keeps today's daily records and drops the others. It builds the new base in the temporary file
// and swaps it in by rename, so a failure on the way leaves the old base in place.
void freq_db_purge() {
  os_mutex_lock(&g_freq_lock);
  FileHandle* in = fio_open(kDbName, "rbCs");
  if (in == nullptr) {
    os_mutex_unlock(&g_freq_lock);
    return;
  }
  uint8_t d[2];
  bool ok = fio_read(d, 1, 2, in) == 2;
  // Counters of another day are over, so the whole file goes, as it does when its head cannot be
  // read.
  if (!ok || le_get16(d) != today()) {
    fio_close(in);
    std::remove(kDbName);
    os_mutex_unlock(&g_freq_lock);
    return;
  }
  FileHandle* out = fio_open(kDbTemp, "wcbCs");
  if (out == nullptr) {
    fio_close(in);
    os_mutex_unlock(&g_freq_lock);
    return;
  }
  ok = write_day(out, today());
  uint32_t at = 2;
  FreqRecord r;
  int rr;
  while (ok && (rr = read_record(in, &r)) == 1) {
    if (!(r.flags & FREQ_REC_DAILY)) continue;
    // Records move up when earlier ones are dropped, so the stored offset is renewed. If the
    // record at 2 goes, the next one is written at 2. Keeping the old value would make
    // freq_db_find_or_add discard the base.
    r.offset = at;
    ok = write_record(out, r);
    at += FREQ_RECORD_SIZE + (r.node_id == 0 ? uint32_t(r.key.size() + 1) : 0);
  }
  fio_close(in);
  // A damaged rest is dropped with the records it held.
  if (fio_sync(out) != 0) ok = false;
  if (fio_close(out) != 0) ok = false;
  if (ok && std::rename(kDbTemp, kDbName) == 0) {
    os_mutex_unlock(&g_freq_lock);
    return;
  }
  std::remove(kDbTemp);
  os_mutex_unlock(&g_freq_lock);
}

// A return of 0 still leaves a filled record in out. Configuration flags apply to new records
// only; a record found in the file replaces *out entirely, flags included.
int freq_db_find_or_add(const NodeRecord* node, FreqRecord* out) {
  if (node == nullptr || out == nullptr) return 0;
  *out = FreqRecord{};
  out->node_id = node->node_id;
  if (node->node_id == 0) out->key = freq_requester_key(node);
  bool daily = (g_cfg.freq_flags & (node->node_id != 0 ? FREQ_DAILY_LISTED : FREQ_DAILY_UNLISTED)) != 0;
  out->flags = daily ? FREQ_REC_DAILY : 0;

  FileHandle* h = fio_open(kDbName, "+b");
  if (h != nullptr) {
    uint8_t d[2];
    // A file of another day (a daemon running past midnight) or one that
    // cannot be read is started afresh: its counters are over.
    bool usable = fio_read(d, 1, 2, h) == 2 && le_get16(d) == today();
    FreqRecord r;
    int rr = 0;
    uint32_t at = 2;
    while (usable && (rr = read_record(h, &r)) == 1) {
      // Each record must name the position it was read from. A mismatch means the file is not what
      // the scan takes it for, and a new base is started below.
      if (r.offset != at) {
        usable = false;
        break;
      }
      // Listed nodes are compared by id, unlisted ones by key without regard to case.
      if (r.node_id == out->node_id && (r.node_id != 0 || same_text_ci(r.key, out->key))) {
        fio_close(h);
        *out = r;
        return 1;
      }
      at += FREQ_RECORD_SIZE + (r.node_id == 0 ? uint32_t(r.key.size() + 1) : 0);
    }
    if (rr < 0) usable = false;
    if (usable) {
      // After a full scan, at is the position behind the last record, and the new one is appended
      // there.
      out->offset = at;
      bool ok = fio_seek(h, long(at), SEEK_SET) == 0 && write_record(h, *out);
      if (fio_close(h) != 0) ok = false;
      return ok ? 1 : 0;
    }
    fio_close(h);
  }
  h = start_db();
  if (h == nullptr) return 0;
  out->offset = 2;
  bool ok = write_record(h, *out);
  if (fio_close(h) != 0) ok = false;
  return ok ? 1 : 0;
}

// Rewrites the fixed part in place. The key does not change and is left alone, so the records
// behind it stay where they are.
int freq_db_update(const FreqRecord& rec) {
  // Offsets 0 and 1 hold the day. A record that was never placed in the file has offset 0 and must
  // not overwrite it.
  if (rec.offset < 2) return 0;
  FileHandle* h = fio_open(kDbName, "+b");
  if (h == nullptr) return 0;
  uint8_t raw[FREQ_RECORD_SIZE];
  encode(rec, raw);
  bool ok = fio_seek(h, long(rec.offset), SEEK_SET) == 0 && fio_write(raw, 1, sizeof raw, h) == sizeof raw;
  if (fio_close(h) != 0) ok = false;
  return ok ? 1 : 0;
}

int freq_resolve_line(const char* line, NodeRecord* requester) {
  if (requester == nullptr) return 0;
  return resolve_for(line, requester, (requester->flags & NODE_SECURE) != 0);
}

int freq_netmail_cb(MessageRecord* rec, const FtnAddr& origin, void* arg) {
  // Zero leaves the message to other handling.
  if (rec == nullptr || !(rec->attributes & MSG_ATTR_FRQ) || !addr_is_own_aka(rec->dest)) return 0;
  auto* session = static_cast<NodeRecord*>(arg);
  NodeRecord* listed = route_node_by_addr(origin);
  if (listed != nullptr && listed == session) {
    resolve_for(rec->header.subject, listed, (listed->flags & NODE_SECURE) != 0);
  } else if (listed != nullptr) {
    // A configured node's address in a packet of another session (or of
    // none): answered to that address, but as an unlisted requester.
    FtnAddr to = origin;
    // The zeroed record has node id 0 and no send link, so unlisted limits apply and the counters
    // are kept under the origin address. It points to locals, which is enough because resolve_for
    // finishes before they go out of scope.
    NodeRecord stranger{};
    char name[NODE_NAME_SIZE] = "";
    stranger.name = name;
    stranger.akas = &to;
    stranger.aka_count = 1;
    resolve_for(rec->header.subject, &stranger, false);
  } else if (session != nullptr) {
    // The origin is not in the table, so the answer goes to the node of the session. Secure lists
    // are open to it when it also has a node id.
    resolve_for(rec->header.subject, session, session->node_id != 0 && (session->flags & NODE_SECURE) != 0);
  } else {
    return 0;
  }
  return (g_cfg.freq_flags & FREQ_DROP_HANDLED) ? 1 : 0;
}

void freq_process_req_file(const char* path, NodeRecord* sender) {
  if (path == nullptr || sender == nullptr) return;
  FileHandle* h = fio_open(path, "rbCS");
  if (h == nullptr) return;
  char line[kReqLineMax + 1];
  bool complete = true;
  // The request file is worked line by line, and the result of a single line does not stop the
  // rest.
  while (fio_gets_trim(line, h) != nullptr) {
    // A byte from 0x80 up marks the file as something other than plain text and ends the reading.
    // Lines before it have been answered by then, and the file is kept.
    bool text = true;
    for (const char* p = line; *p != '\0'; ++p)
      if (static_cast<unsigned char>(*p) >= 0x80) text = false;
    if (!text) {
      complete = false;
      break;
    }
    std::string r = trim(line);
    if (!r.empty()) freq_resolve_line(r.c_str(), sender);
  }
  fio_close(h);
  // The file is removed after it was read to its end and if the configuration asks for handled
  // requests to be dropped.
  if (complete && (g_cfg.freq_flags & FREQ_DROP_HANDLED)) fio_delete_name(path);
}
