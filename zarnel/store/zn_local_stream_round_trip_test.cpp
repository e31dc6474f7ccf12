// Round trips through the local session's two stream ports: generated
// streams stored through the store-stream port and read back through the
// retrieve-stream port, over the rig's local store (the real cluster
// cache, view, index, matcher and journals; the real deletion, counted). What is pinned: every
// stream, under every filter type, BLOBTag, hash function and data shift, split into random writes
// (buffered or through the unbuffered road), reads back byte for byte, whole and in random windows,
// direct and buffered, also after the pool was closed and opened again; streams written out of
// order read back in order; under BLOBTag "Hash" the final hash check passes with the reader's
// digest and with the engine's own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_error.h"
#include "testsupport/test_size.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/cluster/zn_cluster_testing.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/filter/zn_filter_testing.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_delete_seam_testing.h"
#include "zarnel/store/zn_local_engine_testing.h"
#include "zarnel/store/zn_local_stream_testing.h"
#include "zarnel/view/zn_store_rig_testing.h"
#include "zarnel/store/zn_tag_calculator.h"
#include "testsupport/scratch_dir.h"

namespace {
namespace zn_local_stream_round_trip_test {

using Bytes = std::vector<u8>;

constexpr i64 kMd5 = 0;      // HashFunction values
constexpr i64 kSha256 = 11;  //
constexpr u32 kShift = 0x1234;

using zn_local_stream_testing::code_of;
using zn_local_stream_testing::random_bytes;
using zn_local_stream_testing::text_of;

// A ustar archive of the files (name, contents), made by tar.
Bytes tar_of(const std::vector<std::pair<std::string, Bytes>>& files) {
  std::string dir = test_scratch::path("zn_round_trip_XXXXXX");
  const std::string root = mkdtemp(dir.data());
  for (const auto& [name, contents] : files) {
    std::ofstream(root + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(contents.data()),
               static_cast<std::streamsize>(contents.size()));
  }
  const std::string out = zn_testing::run(
      "tar --format=ustar --sort=name --mtime=@1 --owner=0 --group=0 -cf - -C " + root + " .");
  std::filesystem::remove_all(root);
  return Bytes(out.begin(), out.end());
}

// The generated streams: random, compressible text, one block repeated,
// zero runs, a tar archive with repeated files, the archive nested in
// another, and the archive with bits flipped in its headers.
std::vector<std::pair<std::string, Bytes>> streams() {
  std::vector<std::pair<std::string, Bytes>> out;
  out.emplace_back("random", random_bytes(150001, 1));
  out.emplace_back("text", zn_cluster_testing::text_data(120000, 2));
  Bytes block = random_bytes(8192, 3);
  Bytes repeated;
  for (int i = 0; i < 16; i++) repeated.insert(repeated.end(), block.begin(), block.end());
  out.emplace_back("all duplicate", repeated);
  Bytes zeros = random_bytes(100000, 4);
  std::fill(zeros.begin() + 10000, zeros.begin() + 45000, 0);
  std::fill(zeros.begin() + 70001, zeros.end(), 0);
  out.emplace_back("zero runs", zeros);
  const Bytes file = random_bytes(30000, 5);
  const Bytes tar = tar_of({{"a", file},
                            {"b", zn_cluster_testing::text_data(20000, 6)},
                            {"c", file},
                            {"d", random_bytes(777, 7)}});
  out.emplace_back("tar", tar);
  out.emplace_back("nested tar", tar_of({{"inner.tar", tar}, {"e", random_bytes(5000, 8)}}));
  Bytes flipped = tar;
  for (u64 at = 100; at < flipped.size(); at += 4096) flipped[at] ^= 0x10;
  out.emplace_back("bit-flipped tar", flipped);
  return out;
}

// The stored form of a shifted stream: `shift` added to each
// little-endian 16-bit word counted from the start; an odd last byte
// stays as it is.
Bytes shifted(const Bytes& data, u32 shift) {
  Bytes out = data;
  for (u64 i = 0; i + 1 < out.size(); i += 2) {
    const u16 word = static_cast<u16>((out[i] | (out[i + 1] << 8)) + shift);
    out[i] = static_cast<u8>(word);
    out[i + 1] = static_cast<u8>(word >> 8);
  }
  return out;
}

// The rig with the fakes a parsed store runs on, one local session on it.
class LocalStreamRoundTrip : public ::testing::Test, protected zn_local_stream_testing::StreamRig {
 protected:
  void TearDown() override {
    close();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // A fresh pool of `tag` and `hash`.
  void create(i64 tag, i64 hash) {
    close();
    if (!root_.empty()) std::filesystem::remove_all(root_);
    // In memory where there is a tmpfs: nothing here is about what a disk
    // keeps, and the pool's syncs would cost most of the time.
    root_ = zn_view_testing::make_scratch_root();
    ASSERT_FALSE(root_.empty());
    root_ += "/";
    tag_ = tag;
    hash_ = hash;
    open();
  }

  // Opens the pool at root_ (again).
  void open() {
    zn_session_testing::start_halvex();
    zn_store_testing::LocalEngineOptions options;
    const i64 tag = tag_;
    const i64 hash = hash_;
    options.configure = [tag, hash](zn_settings* s) {
      zn_settings_set_integer(s, ZN_SETTING_BLOBTag, tag);
      zn_settings_set_integer(s, ZN_SETTING_HashFunction, hash);
      zn_settings_set_integer(s, ZN_SETTING_BLOBStoresFullHash, 1);
      zn_local_stream_testing::small_blocklets(s, 1024, 2048, 8192, 4096);
      zn_settings_set_integer(s, ZN_SETTING_DeferredBLOBStitchCount, 4);
    };
    ASSERT_EQ(code_of(open_rig(root_, options, true, false)), 0u);
  }

  void close() { EXPECT_EQ(code_of(close_rig()), 0u); }

  // Stores `data` in random writes of up to `largest` bytes, buffered or
  // through the unbuffered road; the tag.
  Bytes store(const Bytes& data, const zn::store_stream_options& options, u64 seed) {
    zn::store_stream_port* s = nullptr;
    EXPECT_EQ(text_of(port()->create_store_stream(options, nullptr, &s)), "");
    if (s == nullptr) return {};
    std::mt19937_64 rng(seed);
    const bool partial = rng() % 2 == 0;
    u64 at = 0;
    u64 held = 0;  // unbuffered: bytes the stream left with us
    while (at < data.size()) {
      const u64 n = std::min<u64>(data.size() - at, 1 + rng() % 20000);
      if (partial) {
        u64 written = 0;
        EXPECT_EQ(text_of(s->write_partial(data.data() + at - held, held + n, &written)), "");
        held = held + n - written;
      } else {
        EXPECT_EQ(text_of(s->write(data.data() + at, n)), "");
      }
      at += n;
    }
    if (held > 0) {
      EXPECT_EQ(text_of(s->write(data.data() + at - held, held)), "");
    }
    Bytes tag(width_);
    EXPECT_EQ(text_of(s->finish(tag.data())), "");
    s->destroy();
    return tag;
  }

  // Reads the BLOB of `tag` whole in random reads and in random windows,
  // in both buffer modes, against `expected`; under BLOBTag "Hash" checks
  // the final hash with the digest of what was read and with NULL.
  void check(const Bytes& tag, const Bytes& expected, u64 seed) {
    for (const u32 mode : {0u, 1u}) {
      SCOPED_TRACE(mode == 0 ? "direct" : "buffered");
      zn::retrieve_stream_port* r = nullptr;
      ASSERT_EQ(text_of(port()->create_retrieve_stream(tag.data(), mode, nullptr, &r)), "");
      EXPECT_EQ(r->length(), expected.size());
      if (r->test_blob_flag(ZN_BLOB_FLAG_FILTERED)) filtered_reads_++;
      std::mt19937_64 rng(seed + mode);
      Bytes out;
      while (!r->at_end()) {
        Bytes chunk(1 + rng() % 70000);
        u64 got = 0;
        ASSERT_EQ(text_of(r->read(chunk.data(), chunk.size(), &got)), "");
        ASSERT_GT(got, 0u);
        out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<i64>(got));
      }
      ASSERT_EQ(out.size(), expected.size());
      EXPECT_TRUE(out == expected) << "whole";
      if (tag_ == ZN_TAG_ALGORITHM_HASH) {
        signature* s = sg_create(zn_settings_map_hash_function(hash_));
        Bytes digest(sg_get_width(s));
        sg_whole(s, out.data(), out.size(), digest.data());
        sg_destroy(s);
        EXPECT_EQ(text_of(r->check_hash(digest.data())), "");
        EXPECT_EQ(text_of(r->check_hash(nullptr)), "");
      }
      for (int i = 0; i < 8 && !expected.empty(); i++) {
        const u64 at = rng() % expected.size();
        Bytes window(1 + rng() % 40000);
        ASSERT_EQ(text_of(r->seek(at)), "");
        u64 got = 0;
        ASSERT_EQ(text_of(r->read(window.data(), window.size(), &got)), "");
        ASSERT_EQ(got, std::min<u64>(window.size(), expected.size() - at));
        EXPECT_TRUE(std::equal(window.begin(), window.begin() + static_cast<i64>(got),
                               expected.begin() + static_cast<i64>(at)))
            << "window " << at;
      }
      r->destroy();
    }
  }

  u64 filtered_reads_ = 0;  // reads of BLOBs that kept meta-data blocklets
  std::string root_;
  i64 tag_ = ZN_TAG_ALGORITHM_HASH_OF_HASHES;
  i64 hash_ = kMd5;
};

// Every generated stream under filter types 1 and 3, each BLOBTag, MD5
// and SHA-256, without and with a data shift, in random writes: read back
// as stored, then again after the pool was closed and opened.
//
// Under a sanitizer (testsupport/test_size.h) four pools of the six: BLOBTag
// "Hash" with both hash functions (its final check hashes with the pool's
// function), the other two tags with one each (the hash function changes
// the digests, not the paths the stored and read bytes take), so each tag
// and each function still carries every stream, filter and shift there.
// The normal tree stores into all six.
TEST_F(LocalStreamRoundTrip, EveryStreamReadsBackAsStoredAlsoAfterReopening) {
  zn_testing::FilterRegistrar registrar;
  const auto inputs = streams();
  for (const i64 tag :
       {ZN_TAG_ALGORITHM_HASH, ZN_TAG_ALGORITHM_HASH_OF_HASHES, ZN_TAG_ALGORITHM_SEQUENCE}) {
    for (const i64 hash : {kMd5, kSha256}) {
      if (test_size::kSanitized && ((tag == ZN_TAG_ALGORITHM_HASH_OF_HASHES && hash == kMd5) ||
                                    (tag == ZN_TAG_ALGORITHM_SEQUENCE && hash == kSha256))) {
        continue;
      }
      SCOPED_TRACE("BLOBTag " + std::to_string(tag) + ", hash " + std::to_string(hash));
      create(tag, hash);
      struct Kept {
        Bytes tag;
        Bytes expected;
        std::string name;
      };
      std::vector<Kept> kept;
      u64 seed = 100;
      for (const auto& [name, data] : inputs) {
        for (const u32 filter : {1u, 3u}) {
          for (const u32 shift : {0u, kShift}) {
            SCOPED_TRACE(name + ", filter " + std::to_string(filter) + ", shift " +
                         std::to_string(shift));
            zn::store_stream_options options;
            options.filter_type = filter;
            options.filter_argument = shift;
            const Bytes stored = store(data, options, seed++);
            ASSERT_EQ(stored.size(), width_);
            const Bytes expected = shifted(data, shift);
            check(stored, expected, seed++);
            kept.push_back({stored, expected, name});
          }
        }
      }
      close();
      open();
      for (const Kept& k : kept) {
        SCOPED_TRACE("reopened: " + k.name);
        check(k.tag, k.expected, 7);
      }
    }
  }
  EXPECT_GT(filtered_reads_, 0u) << "the archives kept headers as meta-data";
}

// Written out of order (the second half first, then the first), a stream
// reads back in order, under the tags that allow it.
TEST_F(LocalStreamRoundTrip, NonLinearWritesReadBackInOrder) {
  zn_testing::FilterRegistrar registrar;
  const Bytes data = zn_cluster_testing::text_data(90000, 11);
  for (const i64 tag : {ZN_TAG_ALGORITHM_HASH_OF_HASHES, ZN_TAG_ALGORITHM_SEQUENCE}) {
    SCOPED_TRACE("BLOBTag " + std::to_string(tag));
    create(tag, kMd5);
    zn::store_stream_port* s = nullptr;
    ASSERT_EQ(text_of(port()->create_store_stream({}, nullptr, &s)), "");
    const u64 half = 40000;
    ASSERT_EQ(text_of(s->seek(half)), "");
    ASSERT_EQ(text_of(s->write(data.data() + half, data.size() - half)), "");
    ASSERT_EQ(text_of(s->seek(0)), "");
    ASSERT_EQ(text_of(s->write(data.data(), half)), "");
    Bytes stored(width_);
    ASSERT_EQ(text_of(s->finish(stored.data())), "");
    s->destroy();
    check(stored, data, 5);
  }
}

}  // namespace zn_local_stream_round_trip_test
}  // namespace
