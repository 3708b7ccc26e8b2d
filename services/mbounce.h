// Returned mail: a message of the mail server's own, from "mailer-daemon"
// at the own domain to the sender of a message that could not be
// delivered, with a first text part saying why and the refused message
// attached whole as message/rfc822. A bounce is a spool pair of its own
// (empty envelope sender, so that no bounce is ever bounced again) handed
// to the delivery queue.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

#include "services/mspool.h"

// The "Date:" and "Message-Id:" lines that open every message the server
// makes: the date as the Received header writes it, the id from the time,
// the process id, the spool number and the own domain.
std::string mta_date_msgid(time_t now, uint32_t number, const std::string& domain);

// A bounce being written.
struct MtaBounce {
  SpoolDraft draft;
  std::string to;
  std::string separator;  // opens the attached part (ends with its Content-Type line)
  std::string closing;    // the last line of the message
};
// Begins a bounce to `to` in the spool directory dir: header and the
// opening of the text part. False when no spool file could be made. The
// subject and where the number comes from (mta_new_msgno when null) may
// be given.
bool mta_bounce_begin(MtaBounce* b, const std::string& to, const std::string& domain, const std::string& dir,
                      const std::string& subject = "Returned message", uint32_t (*new_msgno)() = nullptr);
// Appends the refused message (the spool message at path, as it lies there)
// and the closing line.
bool mta_bounce_attach_original(MtaBounce* b, const std::string& path);

// The whole bounce: begun, `text` as the first part (the separator and the
// blank line behind it follow), the original attached, committed with the
// envelope "\n<to>\n" and handed to the queue. False when it could not be
// made (nothing is left behind then).
bool mta_bounce(const std::string& to, const std::string& text, const std::string& original_path);

// The texts of the first part, filled in.
std::string mta_bounce_text_no_such(const std::string& address);
std::string mta_bounce_text_no_path();
std::string mta_bounce_text_rejected(const std::string& address, const std::string& host, const std::string& reply);
std::string mta_bounce_text_unreachable(const std::string& address);
std::string mta_bounce_text_quota(const std::string& user);
std::string mta_bounce_text_loop(const std::string& address);
