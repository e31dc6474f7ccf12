// What the API frame costs: mivo2_tag_to_ascii of a 16-byte tag through
// the API (entry check, exception state, result and trace steps) beside
// misc_bintohex_buffer called directly, and the API call again with the
// trace file on. Target: the frame adds under 1 microsecond per call
// without the trace file.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "halvex/foundation/hx_convert.h"
#include "zarnel/api/mivo2.h"

namespace {

constexpr uint32_t kTagLength = 16;

// Initialises the API for one benchmark (with the trace file when asked)
// and finalises it at the end.
class Api {
 public:
  explicit Api(bool trace) {
    if (trace) {
      char pattern[] = "/tmp/mivo2-bench-XXXXXX";
      const int fd = mkstemp(pattern);
      if (fd >= 0) close(fd);
      trace_ = pattern;
      setenv("MIVO2_API_DEBUG_FILE", trace_.c_str(), 1);
    } else {
      unsetenv("MIVO2_API_DEBUG_FILE");
    }
    char* message = nullptr;
    ok_ = mivo2_initialize("MIVO_BENCH", &message) == MIVO2_SUCCESS;
    if (message != nullptr) mivo2_free_error_message(message);
    if (ok_) ok_ = mivo2_tag_create(&tag_, kTagLength, nullptr) == MIVO2_SUCCESS;
    if (ok_) {
      for (uint32_t i = 0; i < kTagLength; i++) tag_[1 + i] = static_cast<uint8_t>(i * 17);
    }
  }
  ~Api() {
    if (tag_ != nullptr) mivo2_tag_destroy(tag_, nullptr);
    char* message = nullptr;
    mivo2_finalize(&message);
    if (message != nullptr) mivo2_free_error_message(message);
    unsetenv("MIVO2_API_DEBUG_FILE");
    if (!trace_.empty()) std::remove(trace_.c_str());
  }
  bool ok() const { return ok_; }
  _mivo2_tag_t* tag() const { return tag_; }

 private:
  bool ok_ = false;
  _mivo2_tag_t* tag_ = nullptr;
  std::string trace_;
};

void BM_BintohexDirect(benchmark::State& state) {
  uint8_t bytes[kTagLength];
  for (uint32_t i = 0; i < kTagLength; i++) bytes[i] = static_cast<uint8_t>(i * 17);
  char text[2 * kTagLength];
  for (auto _ : state) {
    misc_bintohex_buffer(bytes, kTagLength, text, sizeof text);
    benchmark::DoNotOptimize(text);
  }
}

void run_api(benchmark::State& state, bool trace) {
  Api api(trace);
  if (!api.ok()) {
    state.SkipWithError("mivo2_initialize failed");
    return;
  }
  char text[2 * kTagLength];
  for (auto _ : state) {
    const mivo2_error_t rc = mivo2_tag_to_ascii(api.tag(), text, sizeof text, nullptr);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(text);
  }
}

void BM_TagToAsciiApi(benchmark::State& state) { run_api(state, false); }
void BM_TagToAsciiApiTraced(benchmark::State& state) { run_api(state, true); }

}  // namespace

BENCHMARK(BM_BintohexDirect);
BENCHMARK(BM_TagToAsciiApi);
BENCHMARK(BM_TagToAsciiApiTraced);
