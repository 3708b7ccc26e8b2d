/*
 * Loads the delivery log texts once, even when several threads ask for them together.
 */
#include "services/mlog.h"

#include <mutex>

char** g_mlog_texts = nullptr;
uint32_t g_mlog_text_count = 0;

namespace {
char* g_blob = nullptr;
std::once_flag g_once;
}  // namespace

void mlog_load_texts() {
  std::call_once(g_once, [] { lang_load_section(MLOG_SECTION, &g_blob, &g_mlog_texts, &g_mlog_text_count); });
}
