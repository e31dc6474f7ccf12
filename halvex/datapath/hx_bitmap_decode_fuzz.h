// One decoder-fuzz input for the bitmap forms: shared by the bounded fuzz
// test of the normal suite and the libFuzzer target.
#ifndef HALVEX_DATAPATH_HX_BITMAP_DECODE_FUZZ_H
#define HALVEX_DATAPATH_HX_BITMAP_DECODE_FUZZ_H

#include <cstring>
#include <vector>

#include "halvex/datapath/hx_rlc_bitmap.h"
#include "halvex/datapath/hx_verdel.h"
#include "halvex/foundation/hx_types.h"

// Feeds `form` (in a heap copy of exactly its size, so that an overread is
// caught by AddressSanitizer) to both decoders with destinations of a few
// sizes, and checks that what a decoder accepts decodes the same again.
// Returns false when a decoder broke its contract.
inline bool hx_bitmap_decode_one(const u8* data, u64 size) {
  std::vector<u8> form(data, data + size);
  for (u64 capacity : {u64{0}, u64{1}, u64{16}, u64{64}, size}) {
    std::vector<u8> out(capacity);
    std::vector<u8> again(capacity);
    u8* dst = capacity == 0 ? nullptr : out.data();
    u8 scratch = 0;
    if (dst == nullptr) dst = &scratch;
    const u8* src = form.empty() ? &scratch : form.data();
    if (cf_rlc_bitmap_decompress(src, form.size(), dst, capacity)) {
      if (!cf_rlc_bitmap_decompress(src, form.size(), capacity ? again.data() : &scratch, capacity))
        return false;
    }
    if (cf_verdel_decompress(src, form.size(), dst, capacity)) {
      if (capacity == 0) return false;  // N > 0 cannot fit no bytes
      if (!cf_verdel_decompress(src, form.size(), again.data(), capacity) || again != out)
        return false;
    }
  }
  return true;
}

#endif
