#include "halvex/disk/hx_temp_dir.h"

#include <cstdlib>
#include <cstring>

#include "halvex/disk/hx_dirpath.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_rope.h"

u64 ms_get_temp_dir(rope* out) {
  const char* value = std::getenv("TEMP_DIR");
  if (value == nullptr) {
    rope_set_cstr(out, "/tmp/");
    return 0;
  }
  u64 n = std::strlen(value);
  rope_clear(out);
  // "/var/tmp/" is as natural a setting as "/var/tmp": both name the
  // directory, neither may stop the process.
  if (dirpath_validate_absolute(value, n) == nullptr) {
    rope_set_bytes(out, value, n);
    return 0;
  }
  if (dirpath_text_of_directory(value, n, out) != nullptr) {
    HX_FAIL("Can't convert temp dir path \"%s\".\n", value);
    rope_set_cstr(out, "/tmp/");
  }
  return 0;
}
