// queue.no: the queue-number counter, in the queue directory that
// general.queue_dir names (not in the configuration directory). The
// directory is translated as the mailer translates it and must exist:
// kovconf does not create directories.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/cfg_general.h"
#include "tools/kovconf/conf.h"

namespace {

const RecTable& kQueueNo = g_queue_no_table;

// The drive map of the description's general part, as the loader would
// hold it (entries the general module accepts; others are its to report).
std::vector<DriveMapEntry> drive_map_of(const toml::table& general) {
  std::vector<DriveMapEntry> map;
  const toml::array* a = general["drive_map"].as_array();
  for (size_t i = 0; a && i < a->size() && map.size() < 31; ++i) {
    const toml::table* e = a->get(i)->as_table();
    if (!e) continue;
    DriveMapEntry d{};
    if (const toml::value<std::string>* l = (*e)["letter"].as_string(); l && l->get().size() == 1)
      d.letter = l->get()[0];
    else if (const toml::value<int64_t>* v = (*e)["letter"].as_integer(); v && v->get() > 0 && v->get() < 256)
      d.letter = char(v->get());
    if (d.letter >= 'a' && d.letter <= 'z') d.letter = char(d.letter - 'a' + 'A');
    if (const toml::value<std::string>* dir = (*e)["dir"].as_string())
      std::strncpy(d.dir, dir->get().c_str(), sizeof d.dir - 1);
    map.push_back(d);
  }
  return map;
}

// The queue directory of the description as the mailer translates it (the
// drive map, backslashes, <NAME> environment names); empty when not set.
// False when the translation does not fit the field.
bool queue_dir_of(const toml::table& root, std::string* dir) {
  dir->clear();
  const toml::table* general = root["general"].as_table();
  if (!general) return true;
  const toml::value<std::string>* q = (*general)["queue_dir"].as_string();
  if (!q || q->get().empty()) return true;
  char path[CFG_PATH_SIZE] = {};
  std::strncpy(path, q->get().c_str(), sizeof path - 1);
  // The translation reads the loaded drive map; lend it the description's.
  std::vector<DriveMapEntry> map = drive_map_of(*general);
  DriveMapEntry* saved = g_cfg.drive_map;
  uint8_t saved_count = g_cfg.drive_map_count;
  g_cfg.drive_map = map.empty() ? nullptr : map.data();
  g_cfg.drive_map_count = uint8_t(map.size());
  bool ok = cfg_translate_path(path, sizeof path);
  g_cfg.drive_map = saved;
  g_cfg.drive_map_count = saved_count;
  if (!ok) return false;
  *dir = path;
  return true;
}

}  // namespace

int conf_queue_no_build(const toml::table& root, const std::string& dir, std::string* err) {
  (void)dir;
  const toml::node* n = root.get("queue_no");
  if (!n) return 1;
  const toml::table* tab = n->as_table();
  if (!tab) {
    *err = "queue_no: expected a table";
    return -1;
  }
  std::vector<uint8_t> bytes(kQueueNo.size, 0);
  if (!conf_record_from_toml(kQueueNo, *tab, bytes.data(), "queue_no", err)) return -1;
  if (bytes[5] > 6) {
    *err = "queue_no.bundle_wday: " + std::to_string(bytes[5]) + " is out of range (0..6)";
    return -1;
  }
  std::string qdir;
  if (!queue_dir_of(root, &qdir)) {
    *err = "queue_no: general.queue_dir is longer than " + std::to_string(CFG_PATH_SIZE - 1) +
           " bytes once translated";
    return -1;
  }
  if (qdir.empty()) {
    *err = "queue_no: general.queue_dir is not set (queue.no lives in the queue directory)";
    return -1;
  }
  // The mailer appends "queue.no" to the directory text as it stands.
  if (qdir.back() != '/') {
    *err = "queue_no: the queue directory " + qdir + " does not end with '/'";
    return -1;
  }
  struct stat st;
  if (::stat(qdir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *err = "queue_no: the queue directory " + qdir + " does not exist";
    return -1;
  }
  return conf_write_file(qdir + "queue.no", bytes, err) ? 0 : -1;
}

int conf_queue_no_dump(const std::string& dir, toml::table* root, std::string* err) {
  (void)dir;
  std::string qdir;
  if (!queue_dir_of(*root, &qdir)) {
    *err = "queue_no: general.queue_dir is longer than " + std::to_string(CFG_PATH_SIZE - 1) +
           " bytes once translated";
    return -1;
  }
  // Nothing to show is no error; the texts explain a dump of queue.no alone.
  if (qdir.empty()) {
    *err = "queue.no: general.kov names no queue directory";
    return 1;
  }
  std::string path = qdir + "queue.no";
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
    *err = path + ": no such file";
    return 1;
  }
  std::vector<uint8_t> bytes;
  if (!conf_read_file(path, &bytes, err)) return -1;
  if (bytes.size() != kQueueNo.size) {
    *err = path + ": " + std::to_string(bytes.size()) + " bytes, expected " + std::to_string(kQueueNo.size);
    return -1;
  }
  root->insert_or_assign("queue_no", conf_record_to_toml(kQueueNo, bytes.data()));
  return 0;
}
