/*
 * Multiplies the system's free physical pages by the page size; a failed query yields 0.
 */
#include "halvex/runtime/hx_runtime_seams.h"

#include <unistd.h>

u64 hx_runtime_available_memory() {
  const long pages = sysconf(_SC_AVPHYS_PAGES);
  const long size = sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? static_cast<u64>(pages) * static_cast<u64>(size) : 0;
}
