/*
 * Builds a notice as a spool draft in three steps: begin writes the header, text adds to the body,
 * and end commits the draft with its envelope and submits its number. The steps share the draft
 * inside MtaNotice, so they must run in that order.
 */
#include "services/mnotice.h"

#include <ctime>

#include "core/fio.h"
#include "services/mbounce.h"

bool mta_copy_crlf(SpoolDraft* d, const std::string& path) {
  FileHandle* f = fio_open(path.c_str(), "rb65536");
  if (f == nullptr) return false;
  bool ok = mspool_copy_text(f, d);
  fio_close(f);
  return ok;
}

bool mta_write_date_msgid(SpoolDraft* d, const std::string& domain) {
  return mspool_write(d, mta_date_msgid(std::time(nullptr), d->number, domain));
}

bool mta_notice_begin(MtaNotice* n, const std::string& to, const std::string& subject, const std::string& dir,
                      const std::string& display, const std::string& from, const std::string& domain,
                      uint32_t (*new_msgno)()) {
  *n = MtaNotice{};
  if (!mspool_begin(&n->draft, dir, new_msgno)) return false;
  n->to = to;
  // A notice is made by a machine: no robot is to answer it (RFC 3834).
  std::string head = "From: " + display + " <" + from + "@" + domain + ">\r\nTo: " + to + "\r\nSubject: " + subject +
                     "\r\nAuto-Submitted: auto-generated\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n";
  // The date and id lines go first because head closes the header with its empty line.
  if (!mta_write_date_msgid(&n->draft, domain) || !mspool_write(&n->draft, head)) {
    mspool_abort(&n->draft);
    return false;
  }
  return true;
}

bool mta_notice_text(MtaNotice* n, const std::string& text) {
  std::string out;
  // Both states start afresh on each call, so a text is taken to begin at a line start. A CR still
  // pending at its end is completed to CR LF.
  bool bol = true, cr = false;
  mspool_to_transmission(text.data(), text.size(), &bol, &cr, &out);
  if (cr) out += "\r\n";
  return mspool_write(&n->draft, out);
}

bool mta_notice_end(MtaNotice* n, const std::string& from, const std::string& domain, void (*submit)(uint32_t)) {
  uint32_t number = n->draft.number;
  if (n->draft.msg == nullptr) return false;
  // The number is submitted only after a successful commit, so the receiver never hears of an
  // unfinished message.
  if (!mspool_commit(&n->draft, from + "@" + domain + "\n" + n->to + "\n")) return false;
  if (submit != nullptr) submit(number);
  return true;
}
