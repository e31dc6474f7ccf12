// libFuzzer target of the format filters' examine functions (built only by
// clang; see zarnel/CMakeLists.txt). The first byte picks a filter, the rest
// is one candidate header, examined from an exact-size copy with a fresh
// context. Run: build-clang/zarnel/zn_filter_fuzz -max_total_time=60
#include <cstdlib>
#include <vector>

#include "zarnel/filter/zn_filter.h"
#include "zarnel/filter/zn_filter_library.h"

namespace {
std::vector<zn_filter_registration> g_filters;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (g_filters.empty()) {
    mivo_filter_enumerate([](const zn_filter_registration* r) { g_filters.push_back(*r); });
  }
  if (size == 0) return 0;
  const zn_filter_registration& r = g_filters[data[0] % g_filters.size()];
  std::vector<u8> bytes(data + 1, data + size);  // exactly sized
  void* context = nullptr;
  u64 word = 0;
  if (r.create(nullptr, nullptr, &word, &context) != 0) return 0;
  zn_filter_result result = {};
  result.type = MIVO_FILTER_NONE;
  result.marker_type = MIVO_MARKER_NONE;
  u32 code = r.process_header(context, nullptr, &result, &word, static_cast<i64>(size % 977) - 400,
                              bytes.empty() ? data : bytes.data(), static_cast<u32>(bytes.size()));
  if (code == 0 && result.type != MIVO_FILTER_NONE && result.type != MIVO_FILTER_HEADER &&
      result.type != MIVO_FILTER_PARTIAL && result.type != MIVO_FILTER_SKIP) {
    std::abort();
  }
  r.destroy(context, nullptr, &word);
  return 0;
}
