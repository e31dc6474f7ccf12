#include "halvex/disk/hx_array_file.h"

#include "halvex/foundation/hx_assert.h"

bool hx_array_file_check(const hx_array_file* af, hx_check_strength strength) {
  (void)strength;
  return HX_GUARD_CHECK(af, HX_ARRAY_FILE_MAG1, HX_ARRAY_FILE_MAG2, "NULL.", "MAG1", "MAG2");
}
