// The session history viewer (F8 outbound, F9 inbound, 'C' in the binkp
// listener's window): the newest sessions of a history file, text or
// binary, in a list that starts on the last line.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct HistoryRecord;

// The viewer in the calling thread; filter 0 lists every record, else only
// those written with that byte.
void con_history_view_run(const char* path, int filter);
// The list's lines of a history file (at most CON_HISTORY_MAX, the newest);
// false when it cannot be opened.
constexpr size_t CON_HISTORY_MAX = 5000;
bool con_history_lines(const char* path, bool text, int filter, std::vector<std::string>* lines);
// One line of a binary record.
std::string con_history_line(const HistoryRecord& r);
// A size as the viewer shows it: "-", "2048b", "2k", "2M".
std::string con_history_size(uint32_t bytes);
