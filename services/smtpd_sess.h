// What the SMTP listener and its sessions share besides services/smtpd.h.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <string>

struct SmtpdConfig;

// Built by the listener for each accepted connection, freed by the session.
struct SmtpdConnArg {
  int fd;
  sockaddr_in peer;
  int slot;  // console window slot, -1 for none
};

// Text n of section 7 ("" when absent).
std::string smtpd_text(uint32_t n);
// The spool directory of the settings, with its trailing '/'.
std::string smtpd_spool_dir(const SmtpdConfig& cfg);
// Whether any spool file of the number (final or being written) exists.
bool smtpd_spool_number_taken(const std::string& dir, uint32_t n);
