// Wildcard matching for file names, mail addresses, header values and node
// masks: '*', '?', sets with ranges and '^' negation, case-insensitive,
// no escape character. Patterns may come from remote systems, so the matcher
// runs in time linear in name x pattern, never exponential.
#pragma once

int util_wild_match(const char* name, const char* pattern);
// include: patterns ended by a null entry (required); exclude: same, may be null.
int util_wild_match_lists(const char* name, const char* const* include, const char* const* exclude);
