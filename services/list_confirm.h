// Members confirm their membership again every so many days (a list's
// expiry days): the daily maintenance sends a request with a code once the
// period is over, two more two days apart while no confirmation comes,
// then a last notice, and drops or suspends the member. The same
// maintenance sends the digest on the list's digest days.
//
// A confirmation code comes from the system's random generator: knowing
// the address, the time or earlier codes tells nothing about the next one.
#pragma once
#include <cstdint>
#include <ctime>

#include "services/list_rec.h"

// Seconds a request stays open.
constexpr uint32_t LIST_CONFIRM_WINDOW = 172800;
// Requests sent before the last notice.
constexpr unsigned LIST_CONFIRM_REQUESTS = 3;

// A new confirmation code: 31 random bits, never 0. False when the random
// generator failed.
bool list_new_code(uint32_t* code);
// Sends a confirmation request to list.members[index]: a new code for a
// confirmed member, else the deadline moves on; the member is rewritten.
bool list_confirm_request(MailListRecord* list, size_t index, const ListEnv& env);
// The last notice to the member and its owner (the member's state goes
// on; the caller drops or suspends it).
bool list_confirm_reminder(MailListRecord* list, size_t index, const ListEnv& env);

// What a member's confirmation state asks for at `now`.
enum ListConfirmStep : int { LCS_NOTHING = 0, LCS_REQUEST, LCS_LAST_NOTICE };
ListConfirmStep list_confirm_step(const MailListRecord& list, const MailListMember& m, uint32_t now);
// Whether the local day of `now` is one of the list's digest days.
bool list_is_digest_day(const MailListRecord& list, time_t now);
// The daily maintenance of one list (loaded and locked by the caller).
void list_periodic(MailListRecord* list, const ListEnv& env);
