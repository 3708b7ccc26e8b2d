// server.kov: [server] holds the server switches, [server.binkp] the binkp
// listener's settings; the file is the two records back to back.
#include <cerrno>
#include <unistd.h>

#include "core/cfg_server.h"
#include "tools/kovconf/conf.h"

// The result has three values: 0 when server.kov was written, 1 when the description has no server
// table, in which case nothing is written, and -1 with *err set on failure.
int conf_server_build(const toml::table& root, const std::string& dir, std::string* err) {
  const toml::node* n = root.get("server");
  if (!n) return 1;
  const toml::table* server = n->as_table();
  if (!server) {
    *err = "server: expected a table";
    return -1;
  }
  // The buffer starts as zeros, so without a server.binkp table the listener's part of the file is
  // written as zeros.
  std::vector<uint8_t> bytes(SERVER_KOV_SIZE, 0);
  if (!conf_record_from_toml(g_server_switches_table, *server, bytes.data(), "server", err, {"binkp"})) return -1;
  if (const toml::node* b = server->get("binkp")) {
    const toml::table* binkp = b->as_table();
    if (!binkp) {
      *err = "server.binkp: expected a table";
      return -1;
    }
    if (!conf_record_from_toml(g_bink_server_config_table, *binkp, bytes.data() + BINK_SERVER_CONFIG_OFFSET,
                               "server.binkp", err))
      return -1;
  }
  return conf_write_file(dir + "/server.kov", bytes, err) ? 0 : -1;
}

int conf_server_dump(const std::string& dir, toml::table* root, std::string* err) {
  std::string path = dir + "/server.kov";
  // Only ENOENT counts as an absent file. Any other access failure goes on to conf_read_file.
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return 1;
  std::vector<uint8_t> bytes;
  if (!conf_read_file(path, &bytes, err)) return -1;
  // The size must match exactly before the two records are read at their fixed offsets in the
  // buffer.
  if (bytes.size() != SERVER_KOV_SIZE) {
    *err = path + ": " + std::to_string(bytes.size()) + " bytes, expected " + std::to_string(SERVER_KOV_SIZE);
    return -1;
  }
  toml::table server = conf_record_to_toml(g_server_switches_table, bytes.data());
  toml::table binkp = conf_record_to_toml(g_bink_server_config_table, bytes.data() + BINK_SERVER_CONFIG_OFFSET);
  // An empty binkp table is left out of the description.
  if (!binkp.empty()) server.insert("binkp", std::move(binkp));
  root->insert_or_assign("server", std::move(server));
  return 0;
}
