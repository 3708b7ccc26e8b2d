// External sort of files of fixed-size records, in place on an open handle.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/fio.h"

// Sorts the whole records of `file` (open for reading and writing) with
// `cmp`, which returns a value greater than 0 when record a belongs after
// record b. Records that compare equal keep their order in the file. A
// trailing part record stays where it is. 1 sorted (also an empty file),
// 0 failed; when a file too large for memory fails to sort, its contents are
// unchanged. The handle's position is undefined on return.
int util_sort_file(FileHandle* file, uint32_t record_size, int (*cmp)(const void* a, const void* b));

// Memory budget of util_sort_file; it halves on allocation failure.
constexpr size_t kSortBufferBytes = 500000;
// Runs merged at once: bounds the open files and the passes.
constexpr uint32_t kSortFanIn = 16;

// Observation points for tests; any member may be null.
struct SortHook {
  // Before each record a merge writes; `final_merge` is set for the merge
  // that produces the sorted result. Nonzero makes that write fail.
  int (*before_write)(void* ctx, int final_merge);
  // When a merge's output is complete, before its inputs are removed (the
  // moment the temporary files take the most room).
  void (*merge_done)(void* ctx, int final_merge);
  void* ctx;
};

// util_sort_file with the memory budget as a parameter, so small inputs can
// be made to take the external path.
int util_sort_file_ex(FileHandle* file, uint32_t record_size, int (*cmp)(const void* a, const void* b),
                      size_t buffer_bytes, const SortHook* hook);
