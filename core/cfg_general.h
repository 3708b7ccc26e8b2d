// The loaded main settings (general.kov) as one plain record, held from one
// configuration load to the next and read by every thread without a lock.
//
// This header carries the fields the runtime layer reads so far; the loader
// and the rest of the record's fields come with the configuration loader.
// Bits that the file packs into shared bytes appear here as fields of their
// own (log_crlf, log_echo, history_text, idle_level); the loader sets them.
#pragma once
#include <cstdint>
#include <string>

#include "core/addr.h"

struct DomainEntry {
  uint16_t zone;
  char name[28];  // NUL-terminated; also the domain's outbound directory name
};

struct ZoneAkaMap {
  uint16_t zone;
  uint8_t aka_index;
};

struct DriveMapEntry {
  char letter;  // upper case
  char dir[80];
};

struct GeneralConfig {
  uint16_t history_keep_lines;
  char temp_dir[80];
  char work_dir[80];
  char log_file[80];
  uint8_t fetch_total_limit;
  uint8_t send_total_limit;
  uint8_t task_number;
  uint8_t aka_count;
  uint8_t domain_count;
  uint8_t zone_map_count;
  uint8_t drive_map_count;
  uint16_t log_max_kb;
  uint8_t misc_flags;   // bit 0: trim the log at start-up
  uint8_t log_mask;     // bits 0-6 levels written; bit 7 hide USER/APOP arguments
  uint8_t idle_level;   // 0-3
  bool log_crlf;
  bool log_echo;
  bool history_text;
  FtnAddr* akas;
  ZoneAkaMap* zone_map;
  DomainEntry* domains;
  DriveMapEntry* drive_map;
};

extern GeneralConfig g_cfg;
// The configuration directory; empty until the configuration is loaded.
extern std::string g_cfg_dir;

// Translates a configured path in place (drive map, backslashes,
// <VAR> environment names).
void cfg_translate_path(char* path);
