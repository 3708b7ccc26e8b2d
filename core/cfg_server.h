// server.kov: the server switches (which listeners and services resident
// start-up runs) followed by the binkp listener's settings. Both records are
// read and written through their field tables, by the mailer and by kovconf.
#pragma once
#include <cstdint>

#include "core/rec.h"

constexpr uint32_t SERVER_SWITCHES_SIZE = 81;
constexpr uint32_t BINK_SERVER_CONFIG_OFFSET = 81;  // file offset in server.kov
constexpr uint32_t BINK_SERVER_CONFIG_SIZE = 249;
constexpr uint32_t SERVER_KOV_SIZE = BINK_SERVER_CONFIG_OFFSET + BINK_SERVER_CONFIG_SIZE;

// ServerSwitches.flags
constexpr uint8_t SRV_IDENT = 0x01;
constexpr uint8_t SRV_FTP = 0x02;
constexpr uint8_t SRV_BINKP = 0x04;
constexpr uint8_t SRV_POP3 = 0x08;
constexpr uint8_t SRV_SMTP = 0x10;  // SMTP server and delivery
constexpr uint8_t SRV_FINGER = 0x20;

struct ServerSwitches {
  uint8_t flags;
  char ident_user[80];  // the user name the ident responder answers with
};

// BinkServerConfig.flags
constexpr uint8_t BSRV_REFUSE_UNLISTED = 0x01;
constexpr uint8_t BSRV_REQUIRE_PASSWORD = 0x02;
constexpr uint8_t BSRV_RESOLVE_NAMES = 0x04;

struct BinkServerConfig {
  uint16_t port;
  char domain[80];  // for own addresses without a domain in M_ADR
  uint16_t frame_size;
  uint8_t timeout;       // seconds of inactivity
  uint8_t history_byte;  // written into each answering session's history record
  char history_file[160];
  uint16_t history_keep;
  uint8_t flags;
};

extern const RecTable g_server_switches_table;
extern const RecTable g_bink_server_config_table;
