#include "services/gate_cfg.h"

// Filled by the gateway configuration (g_gate_cfg).
bool gate_cfg_is_loaded() { return false; }

// Filled by the gateway configuration: OR of GateEntry.account_mask.
uint32_t gate_cfg_account_masks() { return 0; }

// Filled by the gateway configuration (cfg_gateway_free under the lock).
void gate_cfg_release() {}

// Filled by the gateway configuration (NewsServerRecord names).
int gate_news_find_server(const char* name) {
  (void)name;
  return -1;
}

// Filled by the gateway configuration (news areas, cfg_node_new_temp).
int gate_news_mark_areas(const char* pattern, int server, unsigned which, int set) {
  (void)pattern;
  (void)server;
  (void)which;
  (void)set;
  return 0;
}

// Filled by the gateway configuration (marks of the news areas' nodes).
uint8_t gate_news_run_switches() { return 0; }
