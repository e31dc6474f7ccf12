// Stream buffers: plain buffers over caller or own memory, shared buffers
// over segments this test makes the way a client on the same host does,
// mapped on first access by the buffer itself or through a server access.

#include "zarnel/store/zn_stream_buffer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_shared_memory.h"
#include "halvex/net/hx_shared_memory_testing.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/server/zn_server_access.h"
#include "zarnel/session/zn_session_testing.h"

namespace {
namespace zn_stream_buffer_test {

using hx_shared_memory_testing::TestSegment;
using zn_session_testing::text_of;

// Whether this process has a mapping of the segment named `key` (POSIX:
// its /dev/shm file; XSI: "SYSV" and the key in hex). Asked of the kernel,
// so a mapping leaked by a failed first access shows.
bool mapped(const TestSegment& seg) {
  // Both names are matched as substrings of a maps line, so they need not cover the whole path
  // column.
  std::string name;
  if (seg.type() == HX_SHARED_MEMORY_POSIX) {
    // No separator is added, so a POSIX key has to bring its own leading slash.
    name = std::string("/dev/shm") + seg.key();
  } else {
    // Eight hex digits, from a key masked to 32 bits, and the terminator fit in 16 bytes.
    char hex[16];
    // The XSI key arrives as decimal text, while the kernel lists it as eight zero-padded hex
    // digits: key "4660" is looked up as "SYSV00001234".
    std::snprintf(
        hex, sizeof hex, "%08llx",
        static_cast<unsigned long long>(std::strtoull(seg.key(), nullptr, 10) & 0xffffffffu));
    name = std::string("SYSV") + hex;
  }
  // If the maps file cannot be opened, the loop reads nothing and the answer is false, the same as
  // for an unmapped segment.
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find(name) != std::string::npos) return true;
  return false;
}

// gtest appends this to each test's name, so the results must be distinct and made of letters,
// digits or underscores.
std::string type_name(const ::testing::TestParamInfo<u32>& info) {
  return info.param == HX_SHARED_MEMORY_POSIX ? "Posix" : "Xsi";
}

// ------------------------------------------------------------ plain buffers

TEST(StreamBuffer, PlainOffsetsMoveTheDataAddressAndStopBeforeTheLength) {
  std::vector<u8> memory(100);
  zn_stream_buffer* b = zn_stream_buffer_create(memory.data(), memory.size());
  EXPECT_EQ(zn_stream_buffer_get_type(b), ZN_STREAM_BUFFER_PLAIN);
  EXPECT_EQ(zn_stream_buffer_get_offset(b), 0u);
  EXPECT_EQ(zn_stream_buffer_get_remaining(b), 100u);

  zn_stream_buffer_set_offset(b, 40);
  // The output pointer has to start out NULL: zn_stream_buffer_get_data asserts "Buffer container
  // is in use." on any other value.
  void* p = nullptr;
  ASSERT_EQ(zn_stream_buffer_get_data(b, &p), 0u);
  EXPECT_EQ(p, memory.data() + 40);
  EXPECT_EQ(zn_stream_buffer_get_remaining(b), 60u);

  // 99 is the last offset a 100-byte buffer takes, leaving one byte; 100 would leave none and
  // asserts.
  zn_stream_buffer_set_offset(b, 99);
  EXPECT_EQ(zn_stream_buffer_get_remaining(b), 1u);
  EXPECT_EQ(hx::assertion_message([&] { zn_stream_buffer_set_offset(b, 100); }),
            "Offset exceeds length.");
  // The refused call must not have stored 100 first, so the offset is still 99.
  EXPECT_EQ(zn_stream_buffer_get_offset(b), 99u);
  zn_stream_buffer_destroy(b, nullptr);
}

// The vector still owns its bytes: they must be readable after the destroy, and the vector frees
// them itself at the end of the test.
TEST(StreamBuffer, DestroyingAPlainBufferLeavesCallerMemoryAlone) {
  std::vector<u8> memory(64, 0x5a);
  zn_stream_buffer* b = zn_stream_buffer_create(memory.data(), memory.size());
  void* p = nullptr;
  ASSERT_EQ(zn_stream_buffer_get_data(b, &p), 0u);
  std::memset(p, 0xc3, 64);
  zn_stream_buffer_destroy(b, nullptr);
  EXPECT_EQ(memory, std::vector<u8>(64, 0xc3));
}

TEST(StreamBuffer, AnAllocatedBufferIsWritableOverItsWholeLength) {
  // 1 MiB + 1: past the allocator's mapping threshold, and not a round size.
  const u64 n = (1u << 20) + 1;
  zn_stream_buffer* b = zn_stream_buffer_create_allocated(n);
  EXPECT_EQ(zn_stream_buffer_get_type(b), ZN_STREAM_BUFFER_PLAIN);
  EXPECT_EQ(zn_stream_buffer_get_length(b), n);
  void* p = nullptr;
  ASSERT_EQ(zn_stream_buffer_get_data(b, &p), 0u);
  // Writing all n bytes from offset 0 touches the far end too, so an allocation that is too short
  // has a chance to fault here.
  std::memset(p, 0x11, n);
  zn_stream_buffer_set_offset(b, n - 1);
  // A second pointer is needed because p is already set; p also stays as the base address for the
  // comparison below.
  void* last = nullptr;
  ASSERT_EQ(zn_stream_buffer_get_data(b, &last), 0u);
  EXPECT_EQ(static_cast<u8*>(last), static_cast<u8*>(p) + n - 1);
  EXPECT_EQ(*static_cast<u8*>(last), 0x11);
  zn_stream_buffer_destroy(b, nullptr);
}

// Here a bad length or offset comes back as an error with code 8, whereas the create and
// set_offset calls assert on the same faults. The largest u64 offset catches a check written as
// offset + 1 > length, where the sum wraps to 0 and passes.
TEST(StreamBuffer, AClientsLengthAndOffsetAreCheckedBeforeAnyBufferIsMade) {
  struct {
    u64 length, offset;
    const char* text;  // "" when the buffer may be made
  } const cases[] = {
      {0, 0, "8: Zero buffer length."},
      {100, 100, "8: Offset exceeds length."},
      {100, 101, "8: Offset exceeds length."},
      {100, ~u64{0}, "8: Offset exceeds length."},
      {100, 99, ""},
      {1, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " at " + std::to_string(c.offset));
    EXPECT_EQ(text_of(zn_stream_buffer_valid_request(c.length, c.offset)), c.text);
  }
}

TEST(StreamBuffer, MisuseIsAnAssertionWithItsText) {
  // Eight bytes, so offset 8 in the last row is exactly the length.
  u8 memory[8] = {};
  zn_stream_buffer* plain = zn_stream_buffer_create(memory, sizeof memory);
  // Any non-NULL value makes the output pointer count as in use; the address itself does not
  // matter.
  void* held = memory;
  struct {
    const char* what;
    std::function<void()> call;
    const char* text;
  } const cases[] = {
      {"NULL buffer", [] { zn_stream_buffer_get_type(nullptr); }, "p_stream_buffer is NULL."},
      {"zero length, own memory", [] { zn_stream_buffer_create_allocated(0); },
       "Zero buffer length."},
      {"zero length, caller memory", [&] { zn_stream_buffer_create(memory, 0); },
       "Zero buffer length."},
      {"NULL output pointer", [&] { (void)zn_stream_buffer_get_data(plain, nullptr); },
       "Null output buffer."},
      {"output pointer in use", [&] { (void)zn_stream_buffer_get_data(plain, &held); },
       "Buffer container is in use."},
      {"segment of a plain buffer", [&] { zn_stream_buffer_get_shared_memory(plain); },
       "Buffer type must be shared."},
      {"segment type of a plain buffer", [&] { zn_stream_buffer_get_shared_memory_type(plain); },
       "Buffer type must be shared."},
      {"offset at the length", [&] { zn_stream_buffer_set_offset(plain, 8); },
       "Offset exceeds length."},
  };
  // The rows share one plain buffer, so a refused call must leave it fit for the next row and for
  // the destroy after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hx::assertion_message(c.call), c.text);
  }
  zn_stream_buffer_destroy(plain, nullptr);
}

// ------------------------------------------------------------ shared buffers

class SharedStreamBuffer : public ::testing::TestWithParam<u32> {
 protected:
  // Runs after the test body has destroyed its buffers, so their references are back before the
  // server access goes. The log is a member and outlives both.
  void TearDown() override {
    if (access_) zn_server_access_destroy(access_);
  }
  zn_server_access* access() {
    // Made on first use, so tests that attach directly run without one. Later calls return the
    // same object, which lets two buffers of a test meet in one mapping.
    if (access_ == nullptr) access_ = zn_server_access_create(log_.get());
    return access_;
  }
  hx_disk_test::CapturedLog log_;
  zn_server_access* access_ = nullptr;
};

TEST_P(SharedStreamBuffer, IsMappedOnceAtFirstAccessAndWritesLandInTheClientsSegment) {
  // The segment is twice the buffer's length: a larger segment is accepted, and only a smaller one
  // is refused.
  TestSegment seg(GetParam(), 8192);
  ASSERT_TRUE(seg.made());
  // With a NULL server access the buffer attaches the segment itself.
  zn_stream_buffer* b = zn_stream_buffer_create_shared(nullptr, seg.key(), GetParam(), 4096);
  EXPECT_EQ(zn_stream_buffer_get_type(b), ZN_STREAM_BUFFER_SHARED);
  EXPECT_STREQ(zn_stream_buffer_get_key(b), seg.key());
  // Creation records the key but attaches nothing, so there is no segment to return and the kernel
  // shows no mapping yet.
  EXPECT_EQ(zn_stream_buffer_get_shared_memory(b), nullptr);
  EXPECT_FALSE(mapped(seg));

  void* p = nullptr;
  ASSERT_EQ(zn_stream_buffer_get_data(b, &p), 0u);
  hx_shared_memory_t* segment = zn_stream_buffer_get_shared_memory(b);
  ASSERT_NE(segment, nullptr);
  EXPECT_EQ(zn_stream_buffer_get_shared_memory_type(b), GetParam());
  std::memcpy(p, "retrieved", 9);

  // Later accesses only add the offset: the same segment, no second attach.
  zn_stream_buffer_set_offset(b, 40);
  void* q = nullptr;
  ASSERT_EQ(zn_stream_buffer_get_data(b, &q), 0u);
  EXPECT_EQ(static_cast<u8*>(q), static_cast<u8*>(p) + 40);
  EXPECT_EQ(zn_stream_buffer_get_shared_memory(b), segment);

  // The client sees the bytes through its own attach.
  rope* key = rope_create(seg.key());
  hx_shared_memory_t* client = nullptr;
  // This second attach is in the same process, so mapped() stays true until it is undone, whatever
  // the buffer does.
  ASSERT_EQ(hx_shared_memory_attach(key, GetParam(), HX_SHARED_MEMORY_READ, &client), 0u);
  EXPECT_EQ(std::memcmp(hx_shared_memory_get_address(client), "retrieved", 9), 0);

  zn_stream_buffer_destroy(b, log_.get());
  // The client's segment outlives the buffer, with the bytes in it.
  EXPECT_EQ(std::memcmp(hx_shared_memory_get_address(client), "retrieved", 9), 0);
  EXPECT_EQ(hx_shared_memory_unmap(client), 0u);
  hx_shared_memory_close(client);
  rope_destroy(key);
  // Checked after the client's unmap, because either mapping alone would show; false proves that
  // the buffer's own is gone as well.
  EXPECT_FALSE(mapped(seg));
}

TEST_P(SharedStreamBuffer, ASegmentSmallerThanTheBufferIsRefusedAndNothingStaysMapped) {
  TestSegment seg(GetParam(), 4096);
  ASSERT_TRUE(seg.made());
  // The cast gives both list elements one type, which the braced list needs. access() runs while
  // the list is built, so the server access already exists during the first round, though unused.
  for (zn_server_access* via : {static_cast<zn_server_access*>(nullptr), access()}) {
    SCOPED_TRACE(via ? "through the server access" : "attached by the buffer");
    // One byte more than the segment's 4096, the smallest excess.
    zn_stream_buffer* b = zn_stream_buffer_create_shared(via, seg.key(), GetParam(), 4097);
    void* p = nullptr;
    EXPECT_EQ(text_of(zn_stream_buffer_get_data(b, &p)),
              "8: Buffer length exceeds shared memory segment size.");
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(zn_stream_buffer_get_shared_memory(b), nullptr);
    zn_stream_buffer_destroy(b, nullptr);
    if (via) {
      // The server access keeps its mapping, without the buffer's reference.
      EXPECT_EQ(zn_server_access_drop_segment(via, seg.key()), 0u);
    }
    // In the server access round this holds only after the drop above, since a refusal for size
    // leaves the segment mapped there.
    EXPECT_FALSE(mapped(seg));
  }
}

TEST_P(SharedStreamBuffer, AnotherUsersSegmentIsRefusedWithSevenAndNothingStaysMapped) {
  // A segment this process cannot hand to another user (POSIX, not root)
  // cannot be made here: the check then stands on the server access's
  // tests of the same function.
  TestSegment seg(GetParam(), 4096);
  ASSERT_TRUE(seg.made());
  // Skipped rather than passed, so a run without the needed rights does not look like coverage.
  if (!seg.give_away(65534)) GTEST_SKIP() << "cannot hand a segment of this type to another user";
  const std::string refused = std::string("7: The shared memory segment \"") + seg.key() +
                              "\" is not owned by the server's user.";
  for (zn_server_access* via : {static_cast<zn_server_access*>(nullptr), access()}) {
    SCOPED_TRACE(via ? "through the server access" : "attached by the buffer");
    // The length equals the segment's size, so ownership is the one ground left for refusal.
    zn_stream_buffer* b = zn_stream_buffer_create_shared(via, seg.key(), GetParam(), 4096);
    void* p = nullptr;
    EXPECT_EQ(text_of(zn_stream_buffer_get_data(b, &p)), refused);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(zn_stream_buffer_get_shared_memory(b), nullptr);
    // No drop comes first, unlike in the size test: a segment refused for its owner is not kept
    // mapped by the server access either.
    EXPECT_FALSE(mapped(seg));
    zn_stream_buffer_destroy(b, nullptr);
  }
}

TEST_P(SharedStreamBuffer, AMissingSegmentIsTheAttachErrorUnchanged) {
  std::string key;
  {
    TestSegment gone(GetParam(), 4096);
    ASSERT_TRUE(gone.made());
    // Copied out because the key must outlive the TestSegment, whose end at the closing brace
    // removes the segment.
    key = gone.key();
  }
  zn_stream_buffer* b = zn_stream_buffer_create_shared(nullptr, key.c_str(), GetParam(), 4096);
  void* p = nullptr;
  const u64 es = zn_stream_buffer_get_data(b, &p);
  // Stops the test on success, so es_code below is never given 0.
  ASSERT_NE(es, 0u);
  // Halvex's own code (the errno's), not one of the block store's.
  EXPECT_NE(es_code(es), u32{ZN_ERROR_NOT_SUPPORTED});
  EXPECT_NE(es_code(es), u32{ZN_ERROR_INVALID_ARGUMENT});
  // The error belongs to the caller, and its code has to be read before it is freed.
  es_free(es);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(zn_stream_buffer_get_shared_memory(b), nullptr);
  zn_stream_buffer_destroy(b, nullptr);
}

TEST_P(SharedStreamBuffer, TwoBuffersOfOneKeyShareTheServerAccesssMappingAndHandItBack) {
  TestSegment seg(GetParam(), 4096);
  ASSERT_TRUE(seg.made());
  zn_stream_buffer* first = zn_stream_buffer_create_shared(access(), seg.key(), GetParam(), 4096);
  // Shorter than the first buffer: each has its own length over the shared mapping.
  zn_stream_buffer* second = zn_stream_buffer_create_shared(access(), seg.key(), GetParam(), 1024);
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(zn_stream_buffer_get_data(first, &a), 0u);
  ASSERT_EQ(zn_stream_buffer_get_data(second, &b), 0u);
  // Both offsets are 0, so one mapping means one address.
  EXPECT_EQ(a, b);
  EXPECT_EQ(zn_stream_buffer_get_shared_memory(first), zn_stream_buffer_get_shared_memory(second));

  const std::string busy =
      std::string("10019: The shared memory segment \"") + seg.key() + "\" is currently in use.";
  zn_stream_buffer_destroy(first, nullptr);
  // The second buffer still holds a reference, so the drop is refused and the mapping has to
  // survive the attempt.
  EXPECT_EQ(text_of(zn_server_access_drop_segment(access(), seg.key())), busy);
  EXPECT_TRUE(mapped(seg));
  zn_stream_buffer_destroy(second, nullptr);
  // Both references are back; the mapping stayed with the server access.
  EXPECT_TRUE(mapped(seg));
  // With no reference left, the same call now succeeds and unmaps.
  EXPECT_EQ(zn_server_access_drop_segment(access(), seg.key()), 0u);
  EXPECT_FALSE(mapped(seg));
}

TEST_P(SharedStreamBuffer, DestroyedUnaccessedItTouchesNoSegment) {
  TestSegment seg(GetParam(), 4096);
  ASSERT_TRUE(seg.made());
  for (zn_server_access* via : {static_cast<zn_server_access*>(nullptr), access()}) {
    // No get_data call comes between create and destroy, so the destroy has to cope with a buffer
    // that never attached.
    zn_stream_buffer_destroy(zn_stream_buffer_create_shared(via, seg.key(), GetParam(), 4096),
                             nullptr);
    EXPECT_FALSE(mapped(seg));
  }
  // Not found, rather than in use or dropped: the server access never heard of the key, so
  // creating a buffer does not register it.
  EXPECT_EQ(
      text_of(zn_server_access_drop_segment(access(), seg.key())),
      std::string("50005: The shared memory segment \"") + seg.key() + "\" can not be found.");
}

// Runs every TEST_P above once per segment type, under names such as
// "Types/SharedStreamBuffer.DestroyedUnaccessedItTouchesNoSegment/Posix".
INSTANTIATE_TEST_SUITE_P(Types, SharedStreamBuffer,
                         ::testing::Values(u32{HX_SHARED_MEMORY_POSIX}, u32{HX_SHARED_MEMORY_XSI}),
                         type_name);

}  // namespace zn_stream_buffer_test
}  // namespace
