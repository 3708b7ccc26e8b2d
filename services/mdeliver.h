// One delivery job: reads a spool message's envelope, classifies each
// recipient (services/muser.h), stores local mail in the mailboxes
// (services/mbox_store.h), sends remote mail by SMTP to the mail exchangers
// the DNS servers name (or to the relay host), returns undeliverable mail
// to its sender (services/mbounce.h), and leaves in the spool only the
// recipients still to be tried, due again by the retry table.
//
// A message is sent to each host once for all its recipients there (one
// MAIL, a RCPT per recipient, one DATA), exactly as it lies in the spool:
// its transparency dots are those of its transmission. A message that has
// passed through too many servers (Received lines) or a forward that leads
// on too often is returned instead of being sent round in a loop.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Most Received lines a message may carry and still be delivered.
constexpr int MTA_MAX_RECEIVED = 30;
// Most forwards one recipient may pass before it counts as a loop.
constexpr int MTA_MAX_FORWARDS = 8;

struct MtaJobArg {
  int slot;
  uint32_t number;
  int16_t attempts;
};
// The thread of one job (arg: a MtaJobArg from new, freed here).
void* mta_deliver_thread(void* arg);

// ---- pieces, pure so that they can be tested ----

// The recipients of one remote destination.
struct MtaRcptGroup {
  std::string line;     // the envelope line (as given)
  std::string address;  // the address it is sent to (route taken off)
  std::vector<std::string> hosts;
  bool done = false;
};
// Sorts groups by their first host, ignoring case, keeping the order of
// equals.
void mta_sort_groups(std::vector<MtaRcptGroup>* groups);
// The Received lines of a message's header (lines that start with
// "Received:" in any case, up to the first empty line).
int mta_count_received(const std::string& msg_path);
// The next attempt: now + the retry table's entry for the attempts made,
// in minutes (the last entry when the table is shorter; 15 minutes
// without a table).
int32_t mta_next_attempt(int32_t now, const std::vector<uint16_t>& retry, int attempts);
