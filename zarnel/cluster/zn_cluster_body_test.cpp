/*
 * Checks the byte layout of cluster elements, the life of body buffers and the creation of cluster
 * contexts. Element cases compare raw bytes; body cases follow one buffer through creation,
 * resizing, duplication, sharing and destruction, recognising reuse by its address. The pool and
 * sharing cases work on process-wide pool state, so each reserves a bound for one private buffer
 * size and releases the same count before it ends; otherwise the kept counts expected by the next
 * case would be off. The last cases check guard words and derive context values from settings.
 */
#include "zarnel/cluster/zn_cluster_body.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "zarnel/cluster/zn_cluster_context.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_small_testing.h"

namespace {
namespace zn_cluster_body_test {

using zn_settings_small_testing::SmallSettings;

// The expected bytes are spelled out instead of computed, so a change of byte order or header size
// fails here. Length 5 must give 05 00 00 00 and then the five letters, 9 bytes in all.
TEST(ZnClusterElement, PlainElementIsLengthWordThenData) {
  u8 element[9] = {};
  zn_cluster_element_write_plain(element, "hello", 5);
  const u8 expected[9] = {0x05, 0x00, 0x00, 0x00, 'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(std::memcmp(element, expected, sizeof(expected)), 0);
  EXPECT_EQ(zn_cluster_element_get_word(element), 5u);

  // The data may already lie behind the word (the cluster compresses from a
  // work buffer built in place).
  u8 in_place[7] = {0, 0, 0, 0, 'a', 'b', 'c'};
  // Source and destination are the same address here, so the function has to cope with data that
  // is already in place; only the first four bytes may change, from zeros to 03 00 00 00.
  zn_cluster_element_write_plain(in_place, in_place + 4, 3);
  const u8 expected_in_place[7] = {0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c'};
  EXPECT_EQ(std::memcmp(in_place, expected_in_place, sizeof(expected_in_place)), 0);
}

// The marker shares its position with a plain length word, and reading that word back is how the
// two kinds of element are told apart.
TEST(ZnClusterElement, CompressedElementStartsWithTheMarker) {
  u8 element[4] = {};
  zn_cluster_element_write_marker(element);
  const u8 expected[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(std::memcmp(element, expected, 4), 0);
  EXPECT_EQ(zn_cluster_element_get_word(element), ZN_CLUSTER_ELEMENT_MARKER);
}

// The search runs from the end backwards: 1, 2, FE, FE ends at 2, while 1, FE, 2 ends at 3 because
// the last byte is data. The empty vector also covers size 0, where the data pointer may be null
// and must not be read.
TEST(ZnClusterElement, DataEndStopsAtTheLastByteThatIsNotPadding) {
  struct Case {
    std::vector<u8> body;
    u64 end;
  } cases[] = {
      {{}, 0},           {{0xFE, 0xFE}, 0}, {{1, 2, 0xFE, 0xFE}, 2},
      {{1, 0xFE, 2}, 3},  // padding only counts at the end
      {{0xFD, 0xFD}, 2},  // compaction's fill is not padding
  };
  for (const Case& c : cases)
    EXPECT_EQ(zn_cluster_body_find_data_end(c.body.data(), c.body.size()), c.end);
}

// Rounds down: 65636 bytes hold 128 whole transfers of 512, which is 65536. 300 bytes hold none,
// and the result is then one transfer instead of 0.
TEST(ZnClusterBody, AllocationSizeIsTheBodySizeInWholeTransfers) {
  struct Case {
    i64 body_size, transfer;
    u64 allocation;
  } cases[] = {
      {8388608, 512, 8388608},  // the defaults
      {65536 + 100, 512, 65536},
      {300, 512, 512},  // below one transfer: one transfer
      {4096, 4096, 4096},
  };
  for (const Case& c : cases) {
    SmallSettings settings;
    zn_settings_set_integer(settings, ZN_SETTING_ClusterBodySize, c.body_size);
    zn_settings_set_integer(settings, ZN_SETTING_OptimumBlockTransferSize, c.transfer);
    EXPECT_EQ(zn_cluster_body_get_allocation_size(settings), c.allocation) << c.body_size;
  }
}

// Follows one body from no buffer through growth, then a deep copy, then a zeroed body made at its
// final size.
TEST(ZnClusterBody, BuffersAreAlignedAndSizedOnDemand) {
  zn_cluster_body* body = zn_cluster_body_create();
  EXPECT_EQ(zn_cluster_body_get_size(body), 0u);
  EXPECT_EQ(zn_cluster_body_get_data(body), nullptr);

  zn_cluster_body_set_size(body, 4096);
  u8* data = zn_cluster_body_get_data(body);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 512, 0u);
  // Gives the first 4096 bytes a known value, so the check of byte 4095 after the growth to 8192
  // shows that the old content moved along up to its last byte.
  std::memset(data, 0x5A, 4096);

  // The same size keeps the buffer; another keeps the bytes it still holds.
  ASSERT_EQ(zn_cluster_body_resize(body, nullptr, "TEST", 4096), 0u);
  EXPECT_EQ(zn_cluster_body_get_data(body), data);
  ASSERT_EQ(zn_cluster_body_resize(body, nullptr, "TEST", 8192), 0u);
  EXPECT_EQ(zn_cluster_body_get_size(body), 8192u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(zn_cluster_body_get_data(body)) % 512, 0u);
  EXPECT_EQ(zn_cluster_body_get_data(body)[4095], 0x5A);

  zn_cluster_body* copy = nullptr;
  ASSERT_EQ(zn_cluster_body_duplicate(body, nullptr, "TEST", &copy), 0u);
  EXPECT_EQ(zn_cluster_body_get_size(copy), 8192u);
  EXPECT_NE(zn_cluster_body_get_data(copy), zn_cluster_body_get_data(body));
  // Only the first 4096 bytes are compared, because the upper half was never written and its
  // content is undefined after the growth.
  EXPECT_EQ(std::memcmp(zn_cluster_body_get_data(copy), zn_cluster_body_get_data(body), 4096), 0);

  // Replacing the content shrinks the copy from 8192 to 3 bytes; the size must be the new length,
  // not the capacity of whatever buffer serves it.
  ASSERT_EQ(zn_cluster_body_set_content(copy, nullptr, "TEST", "abc", 3), 0u);
  EXPECT_EQ(zn_cluster_body_get_size(copy), 3u);
  EXPECT_EQ(std::memcmp(zn_cluster_body_get_data(copy), "abc", 3), 0);
  zn_cluster_body_destroy(copy);
  zn_cluster_body_destroy(body);

  zn_cluster_body* sized = nullptr;
  ASSERT_EQ(zn_cluster_body_create_sized(nullptr, "TEST", 1024, &sized), 0u);
  EXPECT_EQ(zn_cluster_body_get_size(sized), 1024u);
  const std::vector<u8> zeros(1024, 0);
  EXPECT_EQ(std::memcmp(zn_cluster_body_get_data(sized), zeros.data(), 1024), 0);
  zn_cluster_body_destroy(sized);
}

// Both sized operations run under a memory limit they cannot meet. Each must come back with its
// own site code in the text, which is how a log tells the two places apart.
TEST(ZnClusterBody, ARefusedAllocationIsOutOfMemoryWithTheSiteCode) {
  zn_cluster_body* kept = zn_cluster_body_create();
  zn_cluster_body_set_size(kept, 512);
  // A non-null start value that is never dereferenced: the later check for null then proves that
  // the failing call itself cleared the output.
  zn_cluster_body* body = reinterpret_cast<zn_cluster_body*>(0x1);
  // The error-stack pool is made on first use: make it before the limit.
  es_free(es_create(1, "warm-up"));
  // Leaves 512 bytes above what is allocated now, so the 1 MiB requests are refused.
  mb_set_memory_limit(mb_get_allocated_bytes(nullptr) + 512);
  const u64 sized = zn_cluster_body_create_sized(nullptr, "07BD98C7", 1 << 20, &body);
  const u64 resized = zn_cluster_body_resize(kept, nullptr, "8FFB2F01", 1 << 20);
  // The limit is lifted before anything is checked, since reading error texts and building strings
  // need memory too.
  mb_set_memory_limit(~u64{0});
  ASSERT_NE(sized, 0u);
  EXPECT_EQ(es_code(sized), 10008u);
  EXPECT_NE(std::string(es_text(sized, ES_LAYOUT_LINE)).find("07BD98C7"), std::string::npos);
  es_free(sized);
  EXPECT_EQ(body, nullptr);
  ASSERT_NE(resized, 0u);
  EXPECT_NE(std::string(es_text(resized, ES_LAYOUT_LINE)).find("8FFB2F01"), std::string::npos);
  es_free(resized);
  EXPECT_EQ(zn_cluster_body_get_size(kept), 512u);  // unchanged on failure
  zn_cluster_body_destroy(kept);
}

// ---------------------------------------------------------------- the pool

// Buffers of a size no other case of the program uses: the pool is the
// process's.
constexpr u64 kPooled = 196 * 1024;

// With a bound of 2 and three bodies destroyed in the order they were made, the first two buffers
// are kept and the third is freed.
TEST(ZnClusterBodyPool, AFreedBufferServesTheNextBodyUpToTheBoundAndTheCloseFreesIt) {
  zn_cluster_body_pool_reserve(kPooled, 2);
  EXPECT_EQ(zn_cluster_body_pool_get_bound(kPooled), 2u);
  std::vector<zn_cluster_body*> bodies;
  std::vector<u8*> buffers;
  for (int i = 0; i < 3; i++) {
    bodies.push_back(zn_cluster_body_create());
    zn_cluster_body_set_size(bodies.back(), kPooled);
    buffers.push_back(zn_cluster_body_get_data(bodies.back()));
  }
  for (zn_cluster_body* b : bodies) zn_cluster_body_destroy(b);
  EXPECT_EQ(zn_cluster_body_pool_get_kept(kPooled), 2u);  // the third went to the allocator
  // The third buffer is gone, and the allocator may hand out its address again. Leaving it in the
  // list could make a fresh buffer look like a reused one.
  buffers.pop_back();

  struct Case {
    const char* what;
    u64 size;
    bool pooled;  // takes a kept buffer
  };
  // The window is more than half the buffer size and at most all of it. For buffers of 200704
  // bytes, a body of 196608 is served by the pool, while 100352, exactly half, and 201216 are not.
  const Case cases[] = {
      {"the buffers' size", kPooled, true},
      {"a body padded shorter", kPooled - 4096, true},
      {"half the size: a buffer of its own", kPooled / 2, false},
      {"larger: a buffer of its own", kPooled + 512, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const u64 kept = zn_cluster_body_pool_get_kept(kPooled);
    zn_cluster_body* b = zn_cluster_body_create();
    ASSERT_EQ(zn_cluster_body_resize(b, nullptr, "TEST", c.size), 0u);
    const bool reused =
        std::find(buffers.begin(), buffers.end(), zn_cluster_body_get_data(b)) != buffers.end();
    EXPECT_EQ(reused, c.pooled);
    // A pooled size takes the count from 2 to 1 and its destruction brings it back to 2. The other
    // sizes must leave it at 2 throughout, also when their own buffers are freed.
    EXPECT_EQ(zn_cluster_body_pool_get_kept(kPooled), c.pooled ? kept - 1 : kept);
    zn_cluster_body_destroy(b);
    EXPECT_EQ(zn_cluster_body_pool_get_kept(kPooled), kept);
  }

  // A pool buffer keeps serving its body however short it becomes, and
  // comes back whole.
  zn_cluster_body* b = zn_cluster_body_create();
  zn_cluster_body_set_size(b, kPooled);
  u8* data = zn_cluster_body_get_data(b);
  // 4096 bytes is far below half of the buffer, which would rule it out for a new body, yet a body
  // that already holds a pool buffer keeps it when it shrinks.
  zn_cluster_body_set_size(b, 4096);
  EXPECT_EQ(zn_cluster_body_get_data(b), data);
  zn_cluster_body_destroy(b);
  EXPECT_EQ(zn_cluster_body_pool_get_kept(kPooled), 2u);

  // Kept buffers still count as allocated memory, so each release must lower the total by at least
  // one buffer. The comparison allows for more, as an allocation may carry overhead.
  const u64 allocated = mb_get_allocated_bytes(nullptr);
  zn_cluster_body_pool_release(kPooled, 1);
  EXPECT_EQ(zn_cluster_body_pool_get_kept(kPooled), 1u);
  EXPECT_LE(mb_get_allocated_bytes(nullptr), allocated - kPooled);
  zn_cluster_body_pool_release(kPooled, 1);
  EXPECT_EQ(zn_cluster_body_pool_get_kept(kPooled), 0u);
  EXPECT_EQ(zn_cluster_body_pool_get_bound(kPooled), 0u);
  EXPECT_LE(mb_get_allocated_bytes(nullptr), allocated - 2 * kPooled);
  // With no store open nothing is kept.
  zn_cluster_body* late = zn_cluster_body_create();
  zn_cluster_body_set_size(late, kPooled);
  zn_cluster_body_destroy(late);
  EXPECT_EQ(zn_cluster_body_pool_get_kept(kPooled), 0u);
}

// ---------------------------------------------------------------- sharing

// The queue's body shares the cache's buffer: bytes either held when
// shared stay as they were for the other, whatever the first one does.
TEST(ZnClusterBodyShare, TheSharedBytesStayForTheOtherHolder) {
  // 104448 bytes: just over half of the pooled size, so the body gets a buffer of 200704 bytes and
  // has 96256 bytes free behind its data for the append case.
  constexpr u64 kHalf = kPooled / 2 + 4096;
  zn_cluster_body_pool_reserve(kPooled, 1);
  struct Case {
    const char* what;
    std::function<void(zn_cluster_body*)> change;  // on the cache's body
    bool copied;                                   // the cache's body has a buffer of its own
  };
  const Case cases[] = {
      {"appended beyond: no copy",
       [](zn_cluster_body* b) {
         // Growing first stays inside the buffer, and writing from the old end on touches nothing
         // the other holder had, so both bodies go on using one buffer.
         zn_cluster_body_set_size(b, kPooled);
         zn_cluster_body_prepare_write(b, kHalf);
         std::memset(zn_cluster_body_get_data(b) + kHalf, 0x77, kPooled - kHalf);
       },
       false},
      {"a byte below changed: a copy first",
       [](zn_cluster_body* b) {
         // Offset 10 lies within the shared 104448 bytes, so the copy has to be made before the
         // byte is flipped. The data pointer is fetched again afterwards, since the old one still
         // leads to the shared buffer.
         zn_cluster_body_prepare_write(b, 10);
         zn_cluster_body_get_data(b)[10] ^= 0xFF;
       },
       true},
      {"grown past its buffer: a new one, the shared one not moved",
       [](zn_cluster_body* b) { zn_cluster_body_set_size(b, 2 * kPooled); }, true},
      {"replaced whole",
       [](zn_cluster_body* b) {
         // 100 bytes would fit the old buffer easily, but writing them there would overwrite the
         // other holder's first bytes, so a separate buffer is expected.
         const std::vector<u8> other(100, 0x33);
         ASSERT_EQ(zn_cluster_body_set_content(b, nullptr, "TEST", other.data(), other.size()), 0u);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u8> bytes(kHalf);
    // A pattern that differs from byte to byte, so a changed or shifted byte in the shared range
    // shows up in the comparison.
    for (u64 i = 0; i < kHalf; i++) bytes[i] = static_cast<u8>(i * 7);
    zn_cluster_body* cache = zn_cluster_body_create();
    ASSERT_EQ(zn_cluster_body_set_content(cache, nullptr, "TEST", bytes.data(), kHalf), 0u);
    zn_cluster_body* queue = zn_cluster_body_share(cache);
    EXPECT_TRUE(zn_cluster_body_is_shared(cache));
    EXPECT_EQ(zn_cluster_body_get_data(queue), zn_cluster_body_get_data(cache));
    EXPECT_EQ(zn_cluster_body_get_size(queue), kHalf);
    u8* shared = zn_cluster_body_get_data(queue);
    c.change(cache);
    // The holder that changes is the one that moves away; the other keeps both its address and its
    // bytes in every case.
    EXPECT_EQ(zn_cluster_body_get_data(cache) != shared, c.copied);
    EXPECT_EQ(zn_cluster_body_get_data(queue), shared);
    EXPECT_EQ(std::memcmp(zn_cluster_body_get_data(queue), bytes.data(), kHalf), 0);
    if (c.copied) {
      EXPECT_FALSE(zn_cluster_body_is_shared(cache));
      EXPECT_FALSE(zn_cluster_body_is_shared(queue));
    }
    // Either may go first; the buffer outlives its first holder.
    zn_cluster_body_destroy(queue);
    // Holds in both kinds of case: after a copy the two were already separate, and otherwise the
    // last other holder has just gone.
    EXPECT_FALSE(zn_cluster_body_is_shared(cache));
    if (!c.copied) {
      EXPECT_EQ(std::memcmp(zn_cluster_body_get_data(cache), bytes.data(), kHalf), 0);
    }
    zn_cluster_body_destroy(cache);
  }
  // Sharing an empty body gives a second empty body: there is no buffer to hold jointly, so
  // neither counts as shared.
  zn_cluster_body* empty = zn_cluster_body_create();
  zn_cluster_body* other = zn_cluster_body_share(empty);
  EXPECT_EQ(zn_cluster_body_get_data(other), nullptr);
  EXPECT_FALSE(zn_cluster_body_is_shared(empty));
  zn_cluster_body_destroy(other);
  zn_cluster_body_destroy(empty);
  zn_cluster_body_pool_release(kPooled, 1);
}

// Two threads, each holding one body over the buffer, reading it and
// letting go at once: the last one out gives the buffer back once.
TEST(ZnClusterBodyShareThreads, HoldersOnTwoThreadsLetGoOnce) {
  zn_cluster_body_pool_reserve(kPooled, 1);
  for (int round = 0; round < 50; round++) {
    zn_cluster_body* cache = zn_cluster_body_create();
    zn_cluster_body_set_size(cache, kPooled);
    std::memset(zn_cluster_body_get_data(cache), round, kPooled);
    zn_cluster_body* queue = zn_cluster_body_share(cache);
    // The thread owns the second body from here on and destroys it itself; the main thread does
    // not touch that pointer again.
    std::thread writer([queue, round] {
      const u8* data = zn_cluster_body_get_data(queue);
      u64 same = 0;
      // Rounds run from 0 to 49 and so never equal the 0xEE written by the other thread. A write
      // that reached the shared buffer while it is being read would make the count fall short.
      for (u64 i = 0; i < kPooled; i++) same += data[i] == static_cast<u8>(round);
      EXPECT_EQ(same, kPooled);
      zn_cluster_body_destroy(queue);
    });
    // Two outcomes are right here: a private copy while the writer still holds the buffer, or the
    // buffer itself once the writer has let go.
    zn_cluster_body_prepare_write(cache, 0);
    std::memset(zn_cluster_body_get_data(cache), 0xEE, kPooled);
    writer.join();
    zn_cluster_body_destroy(cache);
    // Both bodies are gone by now. If a copy was made, two buffers came back and the bound of 1
    // let one stay.
    EXPECT_EQ(zn_cluster_body_pool_get_kept(kPooled), 1u);
  }
  zn_cluster_body_pool_release(kPooled, 1);
}

TEST(ZnClusterBody, ADestroyedBodyIsCaught) {
  EXPECT_EQ(hx::assertion_message([] { zn_cluster_body_check(nullptr); }), "Cluster body is NULL.");
  // A body built on the stack with the complement that destruction leaves in the first guard word,
  // so no freed memory is read. The second guard word is valid, which pins the message to the
  // first.
  zn_cluster_body fake = {~ZN_KIND_CLUSTER_BODY, 0, nullptr, ZN_CLUSTER_BODY_MAG2, nullptr};
  EXPECT_EQ(hx::assertion_message([&] { zn_cluster_body_check(&fake); }), "Cluster body MAG1.");
}

TEST(ZnClusterContext, HoldsOneExpandedElementAndThePoolsHash) {
  SmallSettings settings;
  zn_settings_set_integer(settings, ZN_SETTING_MaximumBlockletLength, 8192);
  zn_cluster_context* context = zn_cluster_context_create(settings);
  // 8192 data bytes plus the 4-byte length word: room for the plain form of the longest blocklet.
  EXPECT_EQ(zn_cluster_context_get_buffer_size(context), 8196u);
  EXPECT_NE(zn_cluster_context_get_buffer(context), nullptr);
  EXPECT_NE(zn_cluster_context_get_hash_object(context), nullptr);
  EXPECT_FALSE(zn_cluster_context_is_analysis_pool(context));
  zn_cluster_context_destroy(context);

  zn_settings_set_integer(settings, ZN_SETTING_PoolType_, 1);
  context = zn_cluster_context_create(settings);
  EXPECT_TRUE(zn_cluster_context_is_analysis_pool(context));
  zn_cluster_context_destroy(context);
  EXPECT_EQ(hx::assertion_message([] { zn_cluster_context_check(nullptr); }),
            "Cluster context is NULL.");
}

TEST(ZnClusterContext, CacheIndexIsKeptWhenTheIndexCanMissOrReadsTheDisk) {
  // The rows with cluster cache index mode 0 stay off even at frequency 5. With mode 1 the answer
  // depends on the other two settings: index cache modes 2 and 4 at frequency 1 turn it off.
  struct Case {
    i64 mode, index_cache_mode, frequency;
    bool enabled;
  } cases[] = {
      {1, 0, 1, true},  {1, 1, 1, true},  {1, 2, 1, false}, {1, 3, 2, true},
      {1, 4, 1, false}, {0, 0, 1, false}, {0, 2, 5, false},
  };
  for (const Case& c : cases) {
    SmallSettings settings;
    zn_settings_set_integer(settings, ZN_SETTING_ClusterCacheIndexMode, c.mode);
    zn_settings_set_integer(settings, ZN_SETTING_IndexCacheMode, c.index_cache_mode);
    zn_settings_set_integer(settings, ZN_SETTING_BlockletIndexFrequency, c.frequency);
    EXPECT_EQ(zn_cluster_cache_index_is_enabled(settings), c.enabled)
        << c.mode << " " << c.index_cache_mode << " " << c.frequency;
  }
}

}  // namespace zn_cluster_body_test
}  // namespace
