// Nodelist lookup: for an address without a record in the node table, the
// line of the compiled nodelist that other programs index, turned into a
// temporary node record with a binkp link (flags IBN/BND, the host from
// INA:, IBN: or the system name) or an e-mail link (IMI, IUC, ITX).
//
// Six index kinds are read, whichever is present in the nodelist directory
// (probed on every lookup, so a recompiled index is seen at once). Index
// files are written by other programs and read as untrusted: every offset
// is checked against the size of its file before it is used, every tree
// walk has a bound on the pages it visits (a cycle ends it), and every
// text is cut to its buffer.
//
// No shared state: each lookup opens and closes its own files, so the
// queue and several binkp sessions may look up at once.
#pragma once
#include <cstdint>

#include "core/addr.h"

struct NodeRecord;

enum NodelistIndexKind : int {
  NDL_NONE = 0,   // none of the files below
  NDL_FDX = 1,    // nodelist.fdx, lines in nodelist.<ext>, fdnet.pvt, fdpoint.pvt
  NDL_V7 = 2,     // nodex.ndx with nodex.dat and nodex.dtp
  NDL_FDX_IM = 3, // nodelist.fdx beside imnode.ctl: imnet.pvt, impoint.pvt
  NDL_IDX = 4,    // nodelist.idx
  NDL_SG = 5,     // nodeindx.sg with nodelist.sg
  NDL_GOLD = 6,   // goldnode.gxa, .gxn, .gxl
};

// Record sizes and fixed offsets of the index files.
constexpr uint32_t NDL_FDX_HEADER_SIZE = 260;
constexpr uint32_t NDL_FDX_PAGE_SIZE = 741;
constexpr uint32_t NDL_FDX_ENTRY_SIZE = 23;
constexpr uint32_t NDL_V7_BLOCK_READ = 512;
constexpr uint32_t NDL_V7_DAT_FIXED = 22;
constexpr uint32_t NDL_V7_TEXT_MAX = 160;  // packed bytes taken of a nodex.dat record
constexpr uint32_t NDL_IDX_NAME_SIZE = 80;
constexpr uint32_t NDL_SG_RECORD_SIZE = 12;
constexpr uint32_t NDL_GOLD_RECORD_SIZE = 48;
constexpr uint32_t NDL_LINE_MAX = 255;  // a nodelist line as the text readers take it

// Line-reference bits of nodelist.fdx.
constexpr uint32_t NDL_FDX_NO_LINE = 0x01000000u;
constexpr uint32_t NDL_FDX_PRIVATE = 0x10000000u;
constexpr uint32_t NDL_FDX_POINT = 0x20000000u;

// The kind of index in GeneralConfig.nodelist_dir (first found of nodex.ndx,
// nodelist.fdx, nodelist.idx, nodeindx.sg, goldnode.gxn).
int ndl_detect_index();

// A new temporary record for the address, or null (no index, not listed,
// an unusable line or index). It has a name, a send link kind (4 binkp,
// 2 e-mail or 0), the send link and, from nodex.dat, secrets with the
// session password; no addresses, no lock. The caller owns it and frees it
// as any temporary destination (q_temp_node_free).
NodeRecord* ndl_lookup(const FtnAddr& addr);

// The readers of the kinds (kind 1 or 3 for the fdx reader).
NodeRecord* ndl_fdx_lookup(const FtnAddr& addr, int kind);
NodeRecord* ndl_v7_lookup(const FtnAddr& addr);
NodeRecord* ndl_idx_lookup(const FtnAddr& addr);
NodeRecord* ndl_sg_lookup(const FtnAddr& addr);
NodeRecord* ndl_gold_lookup(const FtnAddr& addr);

// The record for a nodelist line that starts at its system-name field
// ("System,Location,Sysop,Phone,Speed,Flags..."); the line is modified.
// password: a session password for the record's secrets, or null. Null
// only when memory runs out.
NodeRecord* ndl_parse_line(char* line, const char* password);

// Zone, net, node, point as unsigned 16-bit numbers: -1, 0 or 1.
int ndl_addr_compare(const FtnAddr& a, const FtnAddr& b);

// Whether text is a host name or IPv4 address, optionally followed by
// ":port" (1-65535), as binkp and FTP links hold it.
bool ndl_host_text_ok(const char* text);
