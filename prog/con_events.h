// The event list dialog (Alt-E): every event with its letter, days, state,
// next run and options; Enter picks one to start now.
#pragma once
#include <string>

struct EventRecord;

// The 1-based number of the chosen event, 0 on Esc (or with no events).
int con_event_list();
// One line of the list.
std::string con_event_line(const EventRecord& e);
