// Retrieve stream requests: plain data whose one owned member is the error
// stack; the stream buffer stays the holder's.

#include "zarnel/store/zn_retrieve_stream_request.h"

#include <gtest/gtest.h>

#include <string>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/store/zn_stream_buffer.h"

namespace {
namespace zn_retrieve_stream_request_test {

using request = zn_retrieve_stream_request;

// Drives the plain u64 fields through one table of setter and getter pairs. The error has the same
// signatures but stays out of the table: set_error would take the test number for a stack it owns,
// and destroy would free it.
TEST(RetrieveStreamRequest, FieldsStartAtZeroAndReadBackWhatWasSet) {
  struct field {
    const char* name;
    void (*set)(request*, u64);
    u64 (*get)(const request*);
  };
  const field fields[] = {
      {"offset", zn_retrieve_stream_request_set_offset, zn_retrieve_stream_request_get_offset},
      {"length", zn_retrieve_stream_request_set_length, zn_retrieve_stream_request_get_length},
      {"token", zn_retrieve_stream_request_set_token, zn_retrieve_stream_request_get_token},
      {"bytes", zn_retrieve_stream_request_set_bytes, zn_retrieve_stream_request_get_bytes},
      {"user value", zn_retrieve_stream_request_set_user_value,
       zn_retrieve_stream_request_get_user_value},
  };
  request* r = zn_retrieve_stream_request_create();
  EXPECT_EQ(zn_retrieve_stream_request_get_buffer(r), nullptr);
  EXPECT_EQ(zn_retrieve_stream_request_get_error(r), 0u);
  for (const auto& f : fields) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.get(r), 0u);
  }
  // Each field its own value, so one setter writing another's field shows.
  u64 value = 0x0123456789abcdef;
  // All fields are written before any is read, so a later setter that overwrites an earlier field
  // is caught. Offset gets ...cdef, length ...cdf0, and so on to user value at ...cdf3; the
  // nonzero upper half also exposes a cut to 32 bits.
  for (const auto& f : fields) f.set(r, value++);
  // Restarts the sequence, so the reads must walk the table in the same order as the writes.
  value = 0x0123456789abcdef;
  for (const auto& f : fields) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.get(r), value++);
  }
  EXPECT_EQ(zn_retrieve_stream_request_get_error(r), 0u);
  zn_retrieve_stream_request_destroy(r);
}

TEST(RetrieveStreamRequest, OwnsOneErrorAndHandsOutIndependentCopies) {
  // Later counts are compared with this baseline, so stacks that were already live do not matter.
  const u64 before = es_slots_used();
  request* r = zn_retrieve_stream_request_create();
  // No handle to this stack is kept, so its release can only be seen in the slot count.
  zn_retrieve_stream_request_set_error(r, es_create(ZN_ERROR_STORE_IO, "first"));
  const u64 second = es_create(ZN_ERROR_CANCELLED, "second");
  es_add(second, "while reading");
  const u64 both = es_slots_used() - before;  // "first" and "second"
  zn_retrieve_stream_request_set_error(r, second);
  // The first stack was freed when the second took its place.
  EXPECT_LT(es_slots_used() - before, both);

  // Three equal stacks now exist: the request's own and two copies. The test still reads through
  // second but must not free it, because the request owns it.
  const u64 a = zn_retrieve_stream_request_get_error(r);
  const u64 b = zn_retrieve_stream_request_get_error(r);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_NE(a, second);
  EXPECT_TRUE(es_equal(a, second));
  ASSERT_EQ(es_count(a), 2u);
  EXPECT_STREQ(es_message(a, 0), "second");
  EXPECT_STREQ(es_message(a, 1), "while reading");
  // Freeing one copy leaves the other and the request's own intact.
  es_free(a);
  EXPECT_TRUE(es_equal(b, second));
  es_free(b);
  const u64 c = zn_retrieve_stream_request_get_error(r);
  EXPECT_EQ(es_code(c), u32{ZN_ERROR_CANCELLED});
  es_free(c);

  // Setting the held stack again keeps it; 0 clears and frees it.
  zn_retrieve_stream_request_set_error(r, second);
  EXPECT_TRUE(es_check(second));
  // From here second is a dead handle and must not be used.
  zn_retrieve_stream_request_set_error(r, 0);
  EXPECT_EQ(zn_retrieve_stream_request_get_error(r), 0u);
  // Reaching the baseline takes the release of both stacks set so far and of the copies a, b and
  // c.
  EXPECT_EQ(es_slots_used(), before);

  // Destroy frees the stack it holds, and only that.
  zn_retrieve_stream_request_set_error(r, es_create(ZN_ERROR_STORE_IO, "held"));
  // Taken before destroy, because the getter needs a live request.
  const u64 kept = zn_retrieve_stream_request_get_error(r);
  zn_retrieve_stream_request_destroy(r);
  EXPECT_TRUE(es_check(kept));
  es_free(kept);
  // With kept freed, the count matches only if destroy released the "held" stack.
  EXPECT_EQ(es_slots_used(), before);
}

// Destroys the request before the buffer, the reverse of the usual order, to show that the buffer
// does not depend on it.
TEST(RetrieveStreamRequest, DestroyingItLeavesItsBufferAliveAndUsable) {
  u8 memory[16] = {};
  zn_stream_buffer* buffer = zn_stream_buffer_create(memory, sizeof memory);
  request* r = zn_retrieve_stream_request_create();
  zn_retrieve_stream_request_set_buffer(r, buffer);
  EXPECT_EQ(zn_retrieve_stream_request_get_buffer(r), buffer);
  zn_retrieve_stream_request_destroy(r);

  // 15 is the last valid offset in 16 bytes, so the data pointer must be memory + 15.
  zn_stream_buffer_set_offset(buffer, 15);
  void* p = nullptr;
  ASSERT_EQ(zn_stream_buffer_get_data(buffer, &p), 0u);
  EXPECT_EQ(p, memory + 15);
  zn_stream_buffer_destroy(buffer, nullptr);
}

TEST(RetrieveStreamRequest, ANullRequestIsAnAssertion) {
  // One getter and one setter stand for the rest. Passing 0 to set_error means no stack is left
  // without an owner when the assertion stops the call.
  EXPECT_EQ(hx::assertion_message([] { zn_retrieve_stream_request_get_token(nullptr); }),
            "Retrieve stream request is NULL.");
  EXPECT_EQ(hx::assertion_message([] { zn_retrieve_stream_request_set_error(nullptr, 0); }),
            "Retrieve stream request is NULL.");
}

}  // namespace zn_retrieve_stream_request_test
}  // namespace
