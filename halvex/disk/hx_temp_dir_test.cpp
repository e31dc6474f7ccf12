// The temporary directory from TEMP_DIR.
#include "halvex/disk/hx_temp_dir.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_rope.h"

namespace {

TEST(TempDir, FromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* text;
  } cases[] = {
      {nullptr, "/tmp/"}, {"/var/tmp", "/var/tmp/"}, {"/var/tmp/", "/var/tmp/"}, {"/", "/"}};
  for (const Case& c : cases) {
    if (c.value == nullptr)
      unsetenv("TEMP_DIR");
    else
      setenv("TEMP_DIR", c.value, 1);
    // Starting from "old" shows that the call replaces the rope's earlier text instead of
    // appending to it.
    rope* r = rope_create("old");
    EXPECT_EQ(ms_get_temp_dir(r), 0u);
    EXPECT_STREQ(rope_cstr(r), c.text) << (c.value ? c.value : "(unset)");
    rope_destroy(r);
  }
  // A path without a leading '/' fails both the validation and the conversion, so the call reaches
  // its assertion.
  setenv("TEMP_DIR", "relative/tmp", 1);
  rope* r = rope_create(nullptr);
  EXPECT_EQ(hx::assertion_message([&] { ms_get_temp_dir(r); }),
            "Can't convert temp dir path \"relative/tmp\".");
  rope_destroy(r);
  // The environment belongs to the whole process, so clear it for tests that run later.
  unsetenv("TEMP_DIR");
}

}  // namespace
