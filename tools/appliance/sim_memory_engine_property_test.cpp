// The in-memory engine against the local store, through the one seam both
// stand behind (zn::session_port): the same generated stream, written in
// the same random writes to each engine's store-stream port, is cut into
// the same blocklets (offsets, lengths, hashes, meta-data or not) and gets
// the same tag under BLOBTag Hash and HashOfHashes, with and without the
// tar filter; both retrieve-stream ports give the stream back. The
// simulator stands in for an appliance, so a difference here is a
// difference a client would meet between the two.
//
// The local store runs over the rig (zarnel/store/zn_local_engine_testing.h):
// the real cluster cache, views, index, matcher and journals, a counting
// deletion and quarantine; its
// blocklets are read with the parsed retrieval of the local store, the
// engine's through the seam's parsed retrieval.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_error.h"
#include "testsupport/test_size.h"
#include "tools/appliance/blockstore_sim_testing.h"
#include "tools/appliance/sim_memory_engine.h"
#include "tools/appliance/sim_memory_engine_testing.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/engine/zn_engine_parsed.h"
#include "zarnel/engine/zn_engine_testing.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_delete_seam_testing.h"
#include "zarnel/store/zn_local_stream_testing.h"
#include "zarnel/view/zn_store_rig_testing.h"
#include "zarnel/store/zn_local_engine_testing.h"
#include "zarnel/store/zn_retrieve_parsed.h"

namespace {
namespace sim_memory_engine_property_test {

using Bytes = std::vector<u8>;

std::string text_of(u64 es) {
  if (es == 0) return "";
  std::string out = es_text(es, 3);
  es_free(es);
  return out;
}

// The store settings both engines get: small blocklets so that short
// streams make many, full hashes kept (the parsed retrieval of the local
// store needs them for patterns).
struct Setting {
  u32 id;
  i64 value;
  const char* assignment;  // the same as the simulator's settings take it
};
const Setting kSettings[] = {
    {ZN_SETTING_BLOBStoresFullHash, 1, "BLOBStoresFullHash=Enabled"},
    {ZN_SETTING_MinimumBlockletLength, 1024, "MinimumBlockletLength=1024"},
    {ZN_SETTING_MeanBlockletLength, 2048, "MeanBlockletLength=2048"},
    {ZN_SETTING_MaximumBlockletLength, 8192, "MaximumBlockletLength=8192"},
    {ZN_SETTING_MinimumFilterBlockletLength, 4096, "MinimumFilterBlockletLength=4096"},
    {ZN_SETTING_BlockletBufferSize, 4096, "BlockletBufferSize=4096"},
    {ZN_SETTING_RetrieveStreamBufferSize, 128 * 1024, "RetrieveStreamBufferSize=131072"},
};

Bytes random_bytes(u64 n, u64 seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (u8& b : out) b = static_cast<u8>(rng());
  return out;
}

// Text-like bytes: words of a small alphabet, which compress well.
Bytes compressible_bytes(u64 n, u64 seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (u64 i = 0; i < n; i++) out[i] = (rng() % 7 == 0) ? ' ' : static_cast<u8>('a' + rng() % 6);
  return out;
}

// The generated streams, one of each kind the parser treats differently.
std::vector<std::pair<std::string, Bytes>> streams() {
  std::vector<std::pair<std::string, Bytes>> out;
  out.emplace_back("random", random_bytes(150001, 1));
  out.emplace_back("compressible", compressible_bytes(120000, 2));
  const Bytes block = random_bytes(8192, 3);
  Bytes repeated;
  for (int i = 0; i < 16; i++) repeated.insert(repeated.end(), block.begin(), block.end());
  out.emplace_back("all duplicate", repeated);
  Bytes zeros = random_bytes(100000, 4);
  std::fill(zeros.begin() + 10000, zeros.begin() + 45000, 0);
  std::fill(zeros.begin() + 70001, zeros.end(), 0);
  out.emplace_back("zero runs", zeros);
  const std::string tar = vexa_test::tar_stream(30, 60000, 5);
  out.emplace_back("tar", Bytes(tar.begin(), tar.end()));
  return out;
}

// What the two engines must agree on of one stored blocklet.
struct Described {
  u64 offset;  // in the stream (the stream bytes before it)
  u64 length;
  bool meta_data;
  Bytes hash;
  bool operator==(const Described& o) const {
    return offset == o.offset && length == o.length && meta_data == o.meta_data && hash == o.hash;
  }
};

std::vector<Described> describe(const zn_parsed_blocklet* b, u64 n) {
  std::vector<Described> out;
  u64 offset = 0;
  for (u64 i = 0; i < n; i++) {
    const bool meta = (b[i].flags & ZN_BLOCKLET_META_DATA) != 0;
    out.push_back(
        {offset, b[i].length, meta, Bytes(b[i].hash.bytes, b[i].hash.bytes + b[i].hash.width)});
    // A meta-data blocklet stands for the headers it holds, which the
    // read puts back; its serialised length is not stream bytes.
    offset += meta ? 0 : b[i].length;
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, const Described& d) {
  return os << "{" << d.offset << ", " << d.length << (d.meta_data ? ", meta" : "") << "}";
}

// Both engines, with the same settings and BLOBTag: the in-memory engine
// with one session, and the rig's local store with a local handle and
// session handle (whose session is the local store's).
class MemoryEngineAgainstLocalStore : public ::testing::Test {
 protected:
  void TearDown() override { close(); }

  void open(i64 tag) {
    close();
    std::vector<std::string> assignments{tag == 0 ? "BLOBTag=Hash" : "BLOBTag=HashOfHashes"};
    for (const Setting& s : kSettings) assignments.push_back(s.assignment);
    memory_ = std::make_unique<vexa_test::EngineSession>(assignments, "/sim/property/");

    root_ = zn_view_testing::make_scratch_root();  // in memory where there is a tmpfs
    ASSERT_FALSE(root_.empty());
    root_ += "/";
    zn_session_testing::start_halvex();
    zn_store_testing::LocalEngineOptions options;
    options.configure = [tag](zn_settings* s) {
      zn_settings_set_integer(s, ZN_SETTING_BLOBTag, tag);
      for (const Setting& one : kSettings) zn_settings_set_integer(s, one.id, one.value);
    };
    engine_ = std::make_unique<zn_store_testing::LocalStoreEngine>(options);
    registered_ = std::make_unique<zn::scoped_store_engine>(engine_.get());
    ASSERT_EQ(text_of(zn_store_testing::open_local_handle(root_, &handle_)), "");
    ASSERT_EQ(text_of(zn_session_handle_create(handle_, nullptr, &session_)), "");
    width_ = zn_session_handle_get_tag_length(session_);
    ASSERT_EQ(width_, memory_->width());
  }

  void close() {
    if (session_ != nullptr) {
      EXPECT_EQ(text_of(zn_session_handle_destroy(session_, nullptr)), "");
    }
    if (handle_ != nullptr) {
      EXPECT_EQ(text_of(zn_store_testing::close_local_handle(handle_)), "");
    }
    session_ = nullptr;
    handle_ = nullptr;
    registered_.reset();
    engine_.reset();
    memory_.reset();
    if (!root_.empty()) std::filesystem::remove_all(root_);
    root_.clear();
  }

  zn::session_port* local() { return zn_session_handle_get_transaction(session_); }
  zn::session_port* memory() { return memory_->session(); }

  // Stores `data` through the session's store-stream port in the writes
  // `splits` gives; the tag.
  Bytes store(zn::session_port* port, const Bytes& data, u32 filter_type,
              const std::vector<u64>& splits) {
    zn::store_stream_options options;
    options.filter_type = filter_type;
    zn::store_stream_port* s = nullptr;
    EXPECT_EQ(text_of(port->create_store_stream(options, nullptr, &s)), "");
    if (s == nullptr) return {};
    u64 at = 0;
    for (const u64 n : splits) {
      EXPECT_EQ(text_of(s->write(data.data() + at, n)), "");
      at += n;
    }
    Bytes tag(width_);
    EXPECT_EQ(text_of(s->finish(tag.data())), "");
    s->destroy();
    return tag;
  }

  // The BLOB of `tag` read whole through the session's retrieve-stream
  // port, in reads of up to 50000 bytes.
  Bytes retrieve(zn::session_port* port, const Bytes& tag) {
    zn::retrieve_stream_port* r = nullptr;
    EXPECT_EQ(text_of(port->create_retrieve_stream(tag.data(), 0, nullptr, &r)), "");
    if (r == nullptr) return {};
    Bytes out;
    while (!r->at_end()) {
      Bytes chunk(50000);
      u64 got = 0;
      const std::string error = text_of(r->read(chunk.data(), chunk.size(), &got));
      EXPECT_EQ(error, "");
      if (!error.empty() || got == 0) break;
      out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<i64>(got));
    }
    r->destroy();
    return out;
  }

  std::vector<Described> memory_blocklets(const Bytes& tag) {
    zn::parsed_retrieval_port* pr = nullptr;
    EXPECT_EQ(text_of(memory()->create_parsed_retrieval(tag.data(), ~0ull, true, &pr)), "");
    if (pr == nullptr) return {};
    std::vector<zn_parsed_blocklet> got(pr->blocklet_count());
    u64 n = 0;
    EXPECT_EQ(text_of(pr->get_blocklets(got.size(), got.data(), &n)), "");
    pr->destroy();
    return describe(got.data(), n);
  }

  std::vector<Described> local_blocklets(const Bytes& tag) {
    zn_retrieve_parsed* r = nullptr;
    EXPECT_EQ(text_of(zn_retrieve_parsed_open(session_, tag.data(), tag.size(), ~hx_compress_set{0},
                                              true, &r, nullptr)),
              "");
    if (r == nullptr) return {};
    array_t* parsed = array_create(sizeof(zn_parsed_blocklet));
    EXPECT_EQ(text_of(zn_retrieve_parsed_get_blocklets(r, zn_retrieve_parsed_get_blocklet_count(r),
                                                       parsed, nullptr)),
              "");
    std::vector<Described> out = describe(
        static_cast<const zn_parsed_blocklet*>(array_get_data(parsed)), array_get_length(parsed));
    array_destroy(parsed);
    zn_retrieve_parsed_destroy(r);
    return out;
  }

  // The library started as a program does: its filters registered.
  vexa_test::Library library_{"sim_memory_engine_property_test"};
  std::unique_ptr<vexa_test::EngineSession> memory_;
  std::string root_;
  std::unique_ptr<zn_store_testing::LocalStoreEngine> engine_;
  std::unique_ptr<zn::scoped_store_engine> registered_;
  zn_handle* handle_ = nullptr;
  zn_session_handle* session_ = nullptr;
  u64 width_ = 0;
  zn_delete_seam_testing::CountingDeletion deletion_;
  zn_delete_seam_testing::Registered on_deletion_{&deletion_};
};

// Every stream, both BLOBTags that hash, without filter and with the tar
// filter, in one random split of writes (the same for both engines): the
// same blocklets, the same tag, and both read the stream back. Under a
// sanitizer each stream goes through both filters with one BLOBTag
// algorithm, the two in turn from stream to stream (the tar stream's
// meta-data blocklets under the tar filter among them): every stream,
// filter and algorithm still meets both engines there, at half the
// stores (5.8 CPU seconds under AddressSanitizer for all twenty, 0.9 in
// the normal tree, which stores every cell).
TEST_F(MemoryEngineAgainstLocalStore, OneStreamGivesTheSameBlockletsAndTag) {
  const auto all = streams();
  for (const i64 tag_algorithm : {i64{0}, i64{1}}) {
    for (const u32 filter_type : {1u, 3u}) {
      for (size_t i = 0; i < all.size(); i++) {
        if (test_size::kSanitized && (static_cast<size_t>(tag_algorithm) + i) % 2 != 0) continue;
        const auto& [name, data] = all[i];
        SCOPED_TRACE(name + ", BLOBTag " + std::to_string(tag_algorithm) + ", filter type " +
                     std::to_string(filter_type));
        open(tag_algorithm);
        std::mt19937_64 rng(100 * i + 10 * filter_type + static_cast<u64>(tag_algorithm));
        std::vector<u64> splits;
        for (u64 at = 0; at < data.size();) {
          splits.push_back(std::min<u64>(data.size() - at, 1 + rng() % 20000));
          at += splits.back();
        }
        const Bytes memory_tag = store(memory(), data, filter_type, splits);
        const Bytes local_tag = store(local(), data, filter_type, splits);
        EXPECT_TRUE(memory_tag == local_tag) << "the tags differ";
        const std::vector<Described> expected = memory_blocklets(memory_tag);
        const std::vector<Described> got = local_blocklets(local_tag);
        ASSERT_FALSE(expected.empty());
        // The tar filter found the archive's headers: the comparison
        // covers meta-data blocklets too.
        const bool meta = std::any_of(expected.begin(), expected.end(),
                                      [](const Described& d) { return d.meta_data; });
        EXPECT_EQ(meta, filter_type == 3 && name == "tar");
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_EQ(got, expected);
        EXPECT_TRUE(retrieve(memory(), memory_tag) == data) << "in-memory engine";
        EXPECT_TRUE(retrieve(local(), local_tag) == data) << "local store";
      }
    }
  }
}

}  // namespace sim_memory_engine_property_test
}  // namespace
