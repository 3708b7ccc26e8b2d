// Character sets: the tables of codepage.dat, by which text moves between
// any two 8-bit sets through Unicode (FidoNet code pages on one side,
// Internet charsets on the other).
//
// codepage.dat (little-endian): 256 u32 offsets of set descriptors, a 0
// ending the list; each descriptor holds two names (20 bytes each, then
// 20 reserved), the page count n (60), the flags (61, bit 0: bytes below
// 0x80 are plain ASCII), the to-Unicode table (62, 256 u16), the Unicode
// high byte of each reverse page (574, n bytes; page 0 is high byte 0)
// and the n reverse pages of 256 bytes. The file is installation data:
// every offset, count and the page-0 rule are checked at load, and a
// descriptor that does not fit the file is refused, never read past.
//
// The file is the configuration directory's codepage.dat, or, when that
// directory has none, the copy installed beside kov.dat.
#pragma once
#include <cstddef>
#include <cstdint>

#include "mailxport/hdr.h"  // Charset

// cpage_load mode bits.
constexpr unsigned CPAGE_BY_NAME_MASK = 0x03;  // 0: by index
constexpr unsigned CPAGE_FIRST_NAME = 0x01;    // by the first name (else the second)
constexpr unsigned CPAGE_SECOND_NAME = 0x02;
constexpr unsigned CPAGE_TO_UNICODE = 0x04;    // load the to-Unicode table
constexpr unsigned CPAGE_REVERSE = 0x08;       // load the reverse pages

// Charset.flags bits besides the file's.
constexpr uint8_t CPAGE_F_ASCII = 0x01;
constexpr uint8_t CPAGE_F_TO_UNICODE = 0x02;
constexpr uint8_t CPAGE_F_REVERSE = 0x04;

constexpr uint32_t CPAGE_MSG_DAMAGED = 1140;  // %s, %u: the file, the set's index

// Loads the set named (compared ignoring case; mode bits 0-1 not 0) or of
// the index (bits 0-1 are 0) into *cs, with the tables mode asks for.
// Tables *cs held before are freed first. 1 when found and loaded; 0
// otherwise, with page_count 0 — except that when the file cannot be
// opened *cs is left as it was.
int cpage_load(unsigned mode, const char* name, unsigned index, Charset* cs);
// Frees the loaded tables; page_count becomes 0.
void cpage_free(Charset* cs);
// Translates len bytes in place from `from` (its to-Unicode table) into
// `to` (its reverse pages). Nothing changes when either is not loaded or
// both are the same set. A character `to` cannot hold becomes '*'.
void cpage_translate(char* buf, size_t len, const Charset* from, const Charset* to);
