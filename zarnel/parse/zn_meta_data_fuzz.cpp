// libFuzzer target of reading metadata blocklets back (built only by clang;
// see zarnel/CMakeLists.txt): check_buffer, deserialise and reinsert on
// whatever a client might have stored must answer false or code 6, never
// assert or read outside the bytes.
// Run: build-clang/zarnel/zn_meta_data_fuzz -max_total_time=60
#include <cstdlib>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/parse/zn_meta_data.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  std::vector<u8> bytes(data, data + size);  // exactly sized
  zn_meta_data_array_check_buffer(bytes.data(), bytes.size());
  zn_meta_data_array* a = zn_meta_data_array_create();
  u64 es = zn_meta_data_array_deserialise(a, bytes.data(), bytes.size());
  if (es != 0) {
    if (es_code(es) != ZN_ERROR_CORRUPTION) std::abort();
    es_free(es);
  }
  std::vector<u8> window(256, 0);
  u64 from = size > 0 ? data[0] * 7u : 0;
  es = zn_meta_data_array_reinsert(a, 0, window.data(), from, window.size());
  if (es != 0) {
    if (es_code(es) != ZN_ERROR_CORRUPTION) std::abort();
    es_free(es);
  }
  zn_meta_data_array_destroy(a);
  return 0;
}
