// The main table of the built kov.dat as g_msgtab for the scope of a test,
// so that code under test formats its real texts.
#pragma once
#include "core/lang.h"

struct MainTexts {
  char* blob = nullptr;
  char** table = nullptr;
  char** saved = nullptr;
  uint32_t saved_count = 0;
  bool ok = false;
  MainTexts() {
    uint32_t count = 0;
    ok = lang_read_section(KOV_TEST_DAT, LANG_MAIN, &blob, &table, &count) == LANG_OK;
    saved = g_msgtab;
    saved_count = g_msgtab_count;
    if (ok) {
      g_msgtab = table;
      g_msgtab_count = count;
    }
  }
  ~MainTexts() {
    g_msgtab = saved;
    g_msgtab_count = saved_count;
    if (ok) lang_free_section(blob, table);
  }
  MainTexts(const MainTexts&) = delete;
  MainTexts& operator=(const MainTexts&) = delete;
};
