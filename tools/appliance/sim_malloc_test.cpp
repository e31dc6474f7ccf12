// vexa-sim's allocator policy: once a large block has been freed (a
// restore's first big buffer), what a thread then frees at the top of its
// arena stays in the process under glibc's own rules and goes back to the
// system under the policy. Counted by the allocator (mallinfo2), not by
// RSS. The policy is for the whole process, so each case runs in a child.
#include "tools/appliance/sim_malloc.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "testsupport/test_size.h"

namespace {
namespace sim_malloc_test {

constexpr size_t kLargeBlock = 8 << 20;  // mapped, then freed: glibc's rules move
constexpr size_t kBlocks = 32;           // a thread's working set: 8 MiB
constexpr size_t kBlockSize = 256 << 10;

// Keeps the compiler from eliding a block nobody reads (it may drop a
// malloc, memset and free of the same pointer).
void keep(void* p) { asm volatile("" : : "r"(p) : "memory"); }

// The bytes every arena holds from the system, as the allocator counts them.
size_t arena_bytes() { return mallinfo2().arena; }

// What the arenas hold more after a thread has written kBlocks blocks,
// freed them newest first (each free leaves the freed bytes at its arena's
// top) and ended.
size_t kept_by_thread() {
  void* large = malloc(kLargeBlock);
  if (large == nullptr) return SIZE_MAX;
  memset(large, 1, kLargeBlock);
  keep(large);
  free(large);
  const size_t before = arena_bytes();
  std::thread worker([] {
    std::vector<void*> held;
    for (size_t i = 0; i < kBlocks; i++) {
      void* p = malloc(kBlockSize);
      if (p != nullptr) memset(p, 1, kBlockSize);
      keep(p);
      held.push_back(p);
    }
    for (size_t i = held.size(); i-- > 0;) free(held[i]);
  });
  worker.join();
  const size_t after = arena_bytes();
  return after > before ? after - before : 0;
}

struct Case {
  const char* what;
  bool policy;
  size_t at_least;  // bytes the arenas keep
  size_t at_most;
};

TEST(SimMallocPolicy, AThreadsFreedTopLeavesTheProcessUnderThePolicyOnly) {
  if (test_size::kSanitized) GTEST_SKIP() << "a sanitizer's allocator has neither rule";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Case cases[] = {
      // The raised trim threshold (twice the large block) is above the
      // whole working set: all of it stays.
      {"glibc's own rules", false, 7 << 20, SIZE_MAX},
      // At most a top below the trim threshold, the last block freed onto
      // it and the arena's first heap.
      {"the policy", true, 0, 2 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          if (c.policy && !vexa::apply_malloc_policy()) {
            fprintf(stderr, "the allocator refused the policy\n");
            _exit(2);
          }
          const size_t kept = kept_by_thread();
          fprintf(stderr, "kept %zu bytes\n", kept);
          _exit(kept >= c.at_least && kept <= c.at_most ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace sim_malloc_test
}  // namespace
