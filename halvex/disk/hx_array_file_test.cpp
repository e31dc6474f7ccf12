// The array file's guard check: what it asserts, whatever the strength.
#include "halvex/disk/hx_array_file.h"

#include <gtest/gtest.h>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_object.h"

namespace {

TEST(ArrayFile, CheckNamesTheFailingGuardWord) {
  hx_array_file good{};
  hx_guard_set(&good, HX_ARRAY_FILE_MAG1, HX_ARRAY_FILE_MAG2);
  hx_array_file bad1{}, bad2{};
  hx_guard_set(&bad1, ~HX_ARRAY_FILE_MAG1, HX_ARRAY_FILE_MAG2);
  hx_guard_set(&bad2, HX_ARRAY_FILE_MAG1, ~HX_ARRAY_FILE_MAG2);
  struct {
    const hx_array_file* af;
    const char* message;  // "" when the check holds
  } cases[] = {{&good, ""}, {nullptr, "NULL."}, {&bad1, "MAG1"}, {&bad2, "MAG2"}};
  for (auto& c : cases) {
    for (hx_check_strength s : {HX_CHECK_LIGHT, HX_CHECK_NORMAL, HX_CHECK_FULL})
      EXPECT_EQ(hx::assertion_message([&] { hx_array_file_check(c.af, s); }), c.message)
          << c.message << " " << s;
  }
}

}  // namespace
