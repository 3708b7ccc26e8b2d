// The main table of the built language file for a test's scope, so that
// replies and log lines read as the program writes them; the table that
// was there before comes back at scope end.
#pragma once
#include <cstdint>

#include "core/lang.h"

struct MainTexts {
  char* blob = nullptr;
  char** table = nullptr;
  char* saved_blob = g_msgtab_blob;
  char** saved_table = g_msgtab;
  uint32_t saved_count = g_msgtab_count;
  bool ok = false;

  MainTexts() {
    uint32_t count = 0;
    ok = lang_read_section(KOV_TEST_DAT, LANG_MAIN, &blob, &table, &count) == LANG_OK;
    if (!ok) return;
    g_msgtab_blob = blob;
    g_msgtab = table;
    g_msgtab_count = count;
  }
  ~MainTexts() {
    g_msgtab_blob = saved_blob;
    g_msgtab = saved_table;
    g_msgtab_count = saved_count;
    lang_free_section(blob, table);
  }
  MainTexts(const MainTexts&) = delete;
  MainTexts& operator=(const MainTexts&) = delete;
};
