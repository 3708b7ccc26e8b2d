// The texts of the delivery side of the mail server (language section 1)
// and its entries in the mail log (smtpd_log): loaded once, by whichever
// of the queue, the deliveries or the mailbox store needs them first.
#pragma once
#include <cstdint>
#include <string>

#include "core/lang.h"
#include "services/smtpd.h"

constexpr int MLOG_SECTION = 1;
// Mail log levels of the delivery side.
constexpr int MLOG_DELIVERY = 0x4000;  // the queue and each delivery step
constexpr int MLOG_ERROR = SMTPD_LOG_ERROR;

extern char** g_mlog_texts;
extern uint32_t g_mlog_text_count;
void mlog_load_texts();

// Text n of section 1, formatted.
template <typename... Args>
std::string mlog_text(uint32_t n, Args... args) {
  mlog_load_texts();
  return lang_format(MLOG_SECTION, g_mlog_texts, g_mlog_text_count, n, args...);
}
// Text n of section 1 into the mail log.
template <typename... Args>
void mlog_delivery(int level, uint32_t n, Args... args) {
  smtpd_log(level, "%s", mlog_text(n, args...).c_str());
}
// Message n of the main table into the mail log.
template <typename... Args>
void mlog_main(int level, uint32_t n, Args... args) {
  smtpd_log(level, "%s", msg(n, args...).c_str());
}
