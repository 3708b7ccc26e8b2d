/*
 * Maps the bytes of two fixed-size records to struct members, so that code given a table can
 * convert either record without knowing its layout.
 */
#include "core/cfg_server.h"

#include <cstddef>

namespace {

// The bit entries name single bits of the byte that the first entry covers whole, so 0x05 is ident
// plus binkp_listener.
const RecField kServerSwitchesFields[] = {
    REC_FIELD(ServerSwitches, flags, 0, 1, RK_U8),
    REC_BITS("ident", 0, 1, 0, 1),
    REC_BITS("ftp_server", 0, 1, 1, 1),
    REC_BITS("binkp_listener", 0, 1, 2, 1),
    REC_BITS("pop3_server", 0, 1, 3, 1),
    REC_BITS("smtp_server", 0, 1, 4, 1),
    REC_BITS("finger", 0, 1, 5, 1),
    REC_FIELD(ServerSwitches, ident_user, 1, 80, RK_TEXT),
};

// The offsets are stored positions without gaps, ending with flags at 248. The struct in memory is
// usually padded to 250 bytes, so sizeof cannot stand in for the size constant.
const RecField kBinkServerConfigFields[] = {
    REC_FIELD(BinkServerConfig, port, 0, 2, RK_U16),
    REC_FIELD(BinkServerConfig, domain, 2, 80, RK_TEXT),
    REC_FIELD(BinkServerConfig, frame_size, 82, 2, RK_U16),
    REC_FIELD(BinkServerConfig, timeout, 84, 1, RK_U8),
    REC_FIELD(BinkServerConfig, history_byte, 85, 1, RK_U8),
    REC_FIELD(BinkServerConfig, history_file, 86, 160, RK_TEXT),
    REC_FIELD(BinkServerConfig, history_keep, 246, 2, RK_U16),
    REC_FIELD(BinkServerConfig, flags, 248, 1, RK_U8),
    REC_BITS("refuse_unlisted", 248, 1, 0, 1),
    REC_BITS("require_password", 248, 1, 1, 1),
    REC_BITS("resolve_names", 248, 1, 2, 1),
};

}  // namespace

const RecTable g_server_switches_table = {"ServerSwitches", SERVER_SWITCHES_SIZE, kServerSwitchesFields,
                                          sizeof kServerSwitchesFields / sizeof kServerSwitchesFields[0]};
const RecTable g_bink_server_config_table = {
    "BinkServerConfig", BINK_SERVER_CONFIG_SIZE, kBinkServerConfigFields,
    sizeof kBinkServerConfigFields / sizeof kBinkServerConfigFields[0]};
