// The spool messages the mailing lists make: notices (a plain text mail
// from the list robot or a list to one address) and the pieces every such
// message is built from. A notice is a spool pair like any other (see
// services/mspool.h): invisible until complete and synced, then handed to
// the submit callback of the store it belongs to.
#pragma once
#include <cstdint>
#include <string>

#include "services/mspool.h"

// Copies a text file into the draft line by line, each line ended CR LF
// (and a leading '.' doubled, as the spool wants it). False when the file
// cannot be read or the draft not written.
bool mta_copy_crlf(SpoolDraft* d, const std::string& path);
// The "Date:" and "Message-Id:" lines of the draft's number.
bool mta_write_date_msgid(SpoolDraft* d, const std::string& domain);

// A notice being written.
struct MtaNotice {
  SpoolDraft draft;
  std::string to;
};
// Begins a notice to `to` from "<display> <from@domain>": date, id,
// From, To, Subject, MIME lines, the empty line. The number comes from
// new_msgno (mta_new_msgno when null). False when nothing could be made.
bool mta_notice_begin(MtaNotice* n, const std::string& to, const std::string& subject, const std::string& dir,
                      const std::string& display, const std::string& from, const std::string& domain,
                      uint32_t (*new_msgno)());
// Appends text as it is (CR LF line ends already).
bool mta_notice_text(MtaNotice* n, const std::string& text);
// Commits the notice with the envelope "from@domain" to `to` and hands its
// number to submit. False (nothing left behind) when it failed.
bool mta_notice_end(MtaNotice* n, const std::string& from, const std::string& domain, void (*submit)(uint32_t));
