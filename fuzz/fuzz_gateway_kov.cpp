// gateway.kov as an editor, another tool or a damaged disk leaves it: the
// input is the file. It loads in bounded memory whatever its counts and
// chains say, every loaded record is whole (strings present, links inside
// the tables), and the release writes back the marks of the news areas
// that changed, at their own 7 bytes and nowhere else. The input's start
// also goes through the Message-ID mapping, whose MSGID must be a kludge
// text (no NUL, CR or LF).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cfg_general.h"
#include "fuzz/fuzz_scratch.h"
#include "services/gate_cfg.h"
#include "services/gate_route.h"
#include "services/muser.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "fuzz_gateway_kov: %s\n", what);
  std::abort();
}

const std::string& path() {
  static const std::string p = fuzz_scratch_dir("fuzz_gateway_kov") + "/gateway.kov";
  return p;
}

void check(const GateConfig& cfg, size_t size, uint16_t header_entries) {
  if (cfg.entry_count > header_entries) fail("more entries than the header names");
  if (cfg.aka_count != 0 && cfg.akas == nullptr) fail("AKAs counted but not there");
  for (unsigned i = 0; i < cfg.settings.inbound_header_count; ++i)
    if (cfg.headers_a[i].name == nullptr) fail("a header name missing");
  for (unsigned i = 0; i < cfg.entry_count; ++i) {
    const GateEntry& e = cfg.entries[i];
    if (e.full_name == nullptr || e.origin == nullptr) fail("an entry's strings missing");
    if ((e.overrides != nullptr) != ((e.flags2 & GE2_OVERRIDES) != 0)) fail("overrides and their flag disagree");
    if (const GateOverrides* o = e.overrides) {
      if (o->news_sender == nullptr) fail("an override's sender missing");
      if (o->settings.rule_count != 0 && o->rules == nullptr) fail("override rules counted but not there");
    }
    if (e.list != nullptr && e.list->members.size() > e.list->fixed.member_count) fail("more members than counted");
    if (const NewsAreaRecord* a = e.news_area) {
      if (a->newsgroup == nullptr || a->second_name == nullptr) fail("a news area's names missing");
      if (a->file_offset + GATE_NEWS_AREA_SIZE > size) fail("a news area outside the file");
      if (a->server != nullptr && (a->server_index >= cfg.news_server_count || a->server != &cfg.news_servers[a->server_index]))
        fail("a news area's server is not its own");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& file = path();
  if (!fuzz_write_file(file, data, size)) return 0;
  GateConfig cfg;
  if (!cfg_gateway_load_from(file.c_str(), &cfg)) fail("an existing file did not load");
  uint16_t header_entries = size >= 4 ? uint16_t(data[2] | data[3] << 8) : 0;
  check(cfg, size, header_entries);
  // Every other news area gets a new mark.
  std::string want(reinterpret_cast<const char*>(data), size);
  bool odd = false;
  for (unsigned i = 0; i < cfg.entry_count; ++i) {
    NewsAreaRecord* a = cfg.entries[i].news_area;
    if (a == nullptr || (odd = !odd) == false) continue;
    a->mark ^= 0x5A5A5A5Au;
    a->changed = true;
    for (int k = 0; k < 4; ++k) want[a->file_offset + k] = char(a->mark >> (8 * k));
  }
  cfg_gateway_free(&cfg);
  if (fuzz_read_file(file) != want) fail("the write-back changed other bytes than the changed marks");

  std::string id(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size < 600 ? size : 600));
  std::string msgid;
  if (gate_msgid_from_message_id(id.c_str(), &msgid) == 1 && msgid.find_first_of(std::string("\0\r\n", 3)) != std::string::npos)
    fail("a MSGID that would break its kludge line");
  return 0;
}
