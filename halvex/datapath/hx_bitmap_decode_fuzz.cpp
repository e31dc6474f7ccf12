// libFuzzer target for the bitmap-form decoders (built only by clang; see
// halvex/CMakeLists.txt). Run: build-clang/halvex/hx_bitmap_decode_fuzz -max_total_time=60
#include <cstdlib>

#include "halvex/datapath/hx_bitmap_decode_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (!hx_bitmap_decode_one(data, size)) std::abort();
  return 0;
}
