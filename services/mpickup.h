// The pickups of the mail server: mail that other programs drop for it
// becomes spool messages (services/mspool.h) on the delivery queue. The
// queue starts the three every 300 s, each only when the one before has
// ended:
//   submitted  "rNAME.dlv" pairs with their ".msg" in the spool directory,
//              renamed to fresh numbers;
//   wrk        "*.wrk" envelopes with their ".txt" texts in the pickup
//              directory;
//   uucp       rmail jobs in the UUCP spool directory.
// A dropped message is copied into the spool in transmission form (CR LF
// line ends, leading dots doubled) and committed before its source is
// removed, so a crash between the two gives a second copy, never none.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

void mta_pickup_start_all();
// Whether a pickup thread still runs.
bool mta_pickup_running();

void* mta_pickup_submitted_thread(void* unused);
void* mta_pickup_wrk_thread(void* unused);
void* mta_pickup_uucp_thread(void* unused);

// Imports an rmail data file: its first line, when it is a "From " line,
// names the sender; the rest is the message. The recipients go into the
// envelope last given first. 0, or -1 when the message was not spooled.
int mta_import_rmail(const char* data_path, const std::vector<std::string>& rcpts);

// ---- pieces, pure so that they can be tested ----

// An envelope line of a pickup: a bang address "host!user" (no '@')
// becomes user@own_domain when host names the own domain (equals it or
// its first label), else user@host.own_domain. Other lines stay.
std::string mta_pickup_address(const std::string& line, const std::string& own_domain);
