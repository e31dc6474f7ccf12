// The in-memory engine's blocklet bytes once a store has grown past the
// chunks it maps on demand: later chunks are mapped and written ahead on a
// thread of their own, and what is stored in them comes back byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testsupport/test_size.h"
#include "tools/appliance/blockstore_sim_testing.h"
#include "tools/appliance/sim_memory_engine.h"
#include "tools/appliance/sim_memory_engine_testing.h"
#include "zarnel/engine/zn_engine.h"

namespace {
// The file's own names stay in a namespace of their own (unity batches).
namespace sim_memory_engine_arena_test {

struct Library : vexa_test::Library {
  Library() : vexa_test::Library("sim_memory_engine_arena_test") {}
};

class Engine : public vexa_test::EngineSession {
 public:
  Engine() : EngineSession({"BLOBTag=HashOfHashes"}, "/sim/stores/arena/") {}

  std::string store(const std::string& data) {
    zn::store_stream_options options;
    zn::store_stream_port* st = nullptr;
    EXPECT_EQ(session_->create_store_stream(options, nullptr, &st), 0u);
    if (st == nullptr) return "";
    for (size_t at = 0; at < data.size(); at += 1 << 20) {
      EXPECT_EQ(st->write(data.data() + at, std::min<size_t>(1 << 20, data.size() - at)), 0u);
    }
    std::string tag(width(), '\0');
    EXPECT_EQ(st->finish(reinterpret_cast<u8*>(tag.data())), 0u);
    st->destroy();
    return tag;
  }

  std::string retrieve(const std::string& tag) {
    zn::retrieve_stream_port* rs = nullptr;
    EXPECT_EQ(
        session_->create_retrieve_stream(reinterpret_cast<const u8*>(tag.data()), 1, nullptr, &rs),
        0u);
    if (rs == nullptr) return "";
    std::string out;
    std::string piece(1 << 22, '\0');
    while (!rs->at_end()) {
      u64 got = 0;
      EXPECT_EQ(rs->read(piece.data(), piece.size(), &got), 0u);
      out.append(piece, 0, got);
      if (got == 0) break;
    }
    rs->destroy();
    return out;
  }
};

// The arena's chunks are 2, 2, 4 and 8 MiB, then 16, 32 and 64 MiB written
// ahead. 40 and 24 MiB in the normal tree; under a sanitizer
// (testsupport/test_size.h) 20 and 16: the first store still ends in the
// first chunk written ahead and the second fills it and moves on into the
// next, the same kinds of chunk over less.
constexpr size_t kFirstMiB = test_size::Pick(40, 20);
constexpr size_t kSecondMiB = test_size::Pick(24, 16);

TEST(MemoryEngineArena, BlockletBytesInChunksWrittenAheadComeBack) {
  Library library;
  Engine e;
  const std::string first = vexa_test::xorshift64_data(kFirstMiB << 20, 7);
  const std::string second = vexa_test::xorshift64_data((kSecondMiB << 20) + 5, 8);
  const std::string a = e.store(first);
  const std::string b = e.store(second);
  EXPECT_TRUE(e.retrieve(a) == first);
  EXPECT_TRUE(e.retrieve(b) == second);
}

}  // namespace sim_memory_engine_arena_test
}  // namespace
