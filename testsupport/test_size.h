// How much a test runs: the one switch between the normal tree and the
// sanitizer trees. Under AddressSanitizer or ThreadSanitizer every store,
// copy, comparison and fork runs several times slower, and the thousandth
// round of a fuzz loop or crash point of a long workload shows a sanitizer
// nothing the first ones did not: those trees run the same cases through
// the same paths over less, and the normal tree proves the whole of it.
// One switch for every floor's tests, so the trees differ in one known way:
//   - Pick: the volume of the end-to-end cases (64 MiB streams, 9 MiB
//     backups in the normal tree);
//   - Rounds: the rounds of a seeded fuzz loop and the steps of a model
//     run, one in kShare under a sanitizer;
//   - CrashStride: the crash points of halvex/disk's crash harness
//     (hx_crash_testing.h): in the normal tree every operation of a
//     workload for a killed process and every kNormalCrashShare-th for the
//     other faults; under a sanitizer every kCrashShare-th for all; a
//     strided run adds its first and last and the first of each kind.
// Each is deterministic: a sanitizer tree runs the same subset every time.
#ifndef TESTSUPPORT_TEST_SIZE_H
#define TESTSUPPORT_TEST_SIZE_H

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace test_size {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The share of a long run a sanitizer tree takes: one in kShare.
constexpr uint64_t kShare = 8;

// `full` in the normal tree, `sanitized` under a sanitizer. A case that
// picks a smaller size keeps every offset it tests inside it.
constexpr uint64_t Pick(uint64_t full, uint64_t sanitized) { return kSanitized ? sanitized : full; }

// Rounds of a seeded loop: `full` in the normal tree, under a sanitizer
// one in kShare of them (at least one). A loop keeps its seed, so the
// sanitizer trees run the first rounds of the normal tree's sequence.
// Takes and gives the loop counter's own type.
template <class T>
constexpr T Rounds(T full) {
  return !kSanitized || full <= 0        ? full
         : full < static_cast<T>(kShare) ? T(1)
                                         : static_cast<T>(full / static_cast<T>(kShare));
}

// The crash harness's strides. A process killed at an operation is the
// plain crash: the normal tree tries it at every operation of a workload,
// so every prefix of its writes is recovered from. A power cut (each point
// rebuilt and checked once per seed) and a failed call cost several times
// more a point, and the states they add over the kill's (writes dropped
// after the last sync, a torn one, an error path taken) come from the kind
// of operation more than from its place: the normal tree arms every
// fourth, the first, the last and the first of each kind. The sanitizer
// trees look for memory and thread faults on the same paths: every kind
// of operation is armed there at its first place, and a kind's later
// places, which take the same code over other data, only every
// sixty-fourth of each fault; a power cut's points there are checked with
// one of its seeds each, in turn (hx_crash_testing.h). A forked child
// costs several times more under AddressSanitizer (the pages it writes
// are copied from the parent's, the stack depot's among them). A test
// that must see every point of one fault (a check that counts outcomes
// only a full run meets) sets the stride to 1 for it, which checks every
// seed too.
constexpr uint64_t kNormalCrashShare = 4;
constexpr uint64_t kCrashShare = 64;

// The stride of the crash harness over a workload's operations: 1 is every
// operation. `every_point` is the killed process's: true only for it.
constexpr uint64_t CrashStride(bool every_point = true) {
  return kSanitized ? kCrashShare : every_point ? 1 : kNormalCrashShare;
}

// How many kill points a pool crash test spreads over a workload of
// `operations`: `full` in the normal tree, `sanitized` under a sanitizer,
// the count in the environment variable `env_name` when it is set (at
// least 1), and every operation with KORVANE_CRASH_EVERY_POINT=1; never
// more than the operations.
inline uint64_t CrashPoints(uint64_t operations, const char* env_name, uint64_t full,
                            uint64_t sanitized) {
  const char* every = std::getenv("KORVANE_CRASH_EVERY_POINT");
  if (every != nullptr && std::strcmp(every, "1") == 0) return operations;
  uint64_t n = Pick(full, sanitized);
  if (const char* text = std::getenv(env_name); text != nullptr && *text != '\0') {
    n = std::strtoull(text, nullptr, 10);
    if (n == 0) n = 1;
  }
  return n < operations ? n : operations;
}

}  // namespace test_size

#endif  // TESTSUPPORT_TEST_SIZE_H
