// The drawing of the transfer progress areas (core/con.h): the console
// fills the progress hooks with these. The pacing of callers and the
// display switch stay in the core calls.
#pragma once
#include <cstdint>
#include <string>

#include "core/con.h"

struct TuiWindow;

void con_prog_init(void* window, ProgressArea* area, int row);
void con_prog_start(void* window, ProgressArea* area, const char* title);
int con_prog_update(void* window, ProgressArea* area);

// Pure parts, for the display and its tests.
// The number of halvings that bring b to 40,000,000 or below.
int con_prog_scale(uint64_t b);
// Filled bar cells (0-50) for b of total bytes.
int con_prog_cells(uint64_t b, uint64_t total);
// Bytes per second after `elapsed` seconds.
int64_t con_prog_rate(uint64_t done, int64_t elapsed);
// "%li %s/s" with KB above 1024 bytes a second.
std::string con_prog_rate_text(int64_t rate);
