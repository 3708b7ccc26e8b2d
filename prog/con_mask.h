// The address-mask prompt (Alt-S send, Alt-F poll): the masks typed mark
// the nodes for the next run, which the scheduler then starts in its spare
// slot without recalculation.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

constexpr int CON_MASK_SEND = 0;
constexpr int CON_MASK_POLL = 1;

// True when something was marked.
bool con_mask_prompt(int mode, uint32_t* accounts);
// The marking itself for a text of blank-separated masks (the run state is
// reset first, *accounts cleared); true when something matched.
bool con_mask_apply(int mode, const std::string& text, uint32_t* accounts);
