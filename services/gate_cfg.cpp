#include "services/gate_cfg.h"

#include <cstring>

#include "core/cfg_general.h"
#include "core/sys_state.h"

GateConfig* g_gate_cfg = nullptr;

GateConfig* gate_cfg_acquire() {
  if (g_gate_cfg != nullptr) return g_gate_cfg;
  os_mutex_lock(&g_gate_cfg_lock);
  if (g_gate_cfg == nullptr) {
    static GateConfig empty;
    std::memset(&empty, 0, sizeof empty);
    g_gate_cfg = &empty;
  }
  os_mutex_unlock(&g_gate_cfg_lock);
  return g_gate_cfg;
}

void gate_cfg_release() {
  os_mutex_lock(&g_gate_cfg_lock);
  g_gate_cfg = nullptr;
  os_mutex_unlock(&g_gate_cfg_lock);
}

bool gate_cfg_is_loaded() { return g_gate_cfg != nullptr; }

uint32_t gate_cfg_account_masks() { return 0; }

bool cfg_gateway_load(GateConfig* cfg) { return cfg_gateway_load_from((g_cfg_dir + "/gateway.kov").c_str(), cfg); }
bool cfg_gateway_load_from(const char*, GateConfig* cfg) {
  std::memset(cfg, 0, sizeof *cfg);
  return false;
}
void cfg_gateway_free(GateConfig* cfg) { std::memset(cfg, 0, sizeof *cfg); }
void cfg_gateway_entry_free(GateEntry*, FileHandle**, const char*) {}
void cfg_gateway_area_free(GateOverrides*) {}

int gate_is_own_aka(const FtnAddr&) { return 0; }
int gate_netmail_enabled(const FtnAddr&) { return 0; }
unsigned gate_mask_to_index(uint32_t mask) {
  unsigned i = 0;
  while (mask > 1) {
    mask >>= 1;
    ++i;
  }
  return i;
}
void gate_parse_pfnz(const char*, FtnAddr*) {}
void gate_work_init(GateWork* w, const GateConfig&) { std::memset(w, 0, sizeof *w); }
void gate_apply_overrides(GateWork*, const GateOverrides&) {}
void gate_unhack_address(char*, const MailAccount&) {}
unsigned gate_addr_style(const MailAccount& account) { return (account.flags2 >> 1) & 3u; }
int gate_entry_intake_mode(unsigned) { return 0; }
MailAccount* gate_entry_account(const GateEntry&) { return nullptr; }
std::string gate_entry_domain(const GateEntry&) { return std::string(); }

int gate_news_find_server(const char*) { return -1; }
int gate_news_mark_areas(const char*, int, unsigned, int) { return 0; }
uint8_t gate_news_run_switches() { return 0; }
void gate_cfg_install() {}
