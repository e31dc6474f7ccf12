// The volume of the end-to-end cases. Under AddressSanitizer or
// ThreadSanitizer every store, copy and comparison runs several times
// slower, and bytes beyond the first few mebibytes show a sanitizer nothing
// the first ones did not: those trees run the same cases through the same
// paths over less data, and the normal tree proves the full sizes. One
// switch for every file, so the trees differ in one known way.
#ifndef TESTS_SUPPORT_TEST_SIZE_H
#define TESTS_SUPPORT_TEST_SIZE_H

#include <cstdint>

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

// `full` in the normal tree, `sanitized` under a sanitizer. A case that
// picks a smaller size keeps every offset it tests inside it.
constexpr uint64_t Pick(uint64_t full, uint64_t sanitized) { return kSanitized ? sanitized : full; }

}  // namespace test_size

#endif  // TESTS_SUPPORT_TEST_SIZE_H
