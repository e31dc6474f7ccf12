// Reading stored BLOBs back as byte streams, over the rig's local store
// with its own fake cluster store: BLOBs are built here from blocklets added
// to the fake clusters (data, patterns, meta-data runs of a filtered
// stream), then read through the retrieve stream on a local session. What
// is pinned: whole reads and random windows in both buffer modes, seek and
// the end, the blocklet buffers' reuse counted in cluster reads, the
// read-ahead, meta-data put back in place, corruption with and without
// another copy of the tag, stored lists that contradict themselves, the
// final hash check, and the local port the session makes.
#include "zarnel/store/zn_retrieve_stream.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "halvex/datapath/hx_signature.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/blob/zn_blob_bplus_tree.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_iterator.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_store.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/cluster/zn_cluster_store_testing.h"
#include "zarnel/cluster/zn_cluster_testing.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/parse/zn_meta_data.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/store/zn_local_engine_testing.h"
#include "zarnel/store/zn_local_stream_testing.h"
#include "zarnel/store/zn_retrieve_blocklets.h"

namespace {
namespace zn_retrieve_stream_test {

using zn_cluster_store_testing::Bytes;

constexpr u64 kMaximumBlocklet = 16384;
constexpr u64 kReadAhead = 128 * 1024;
constexpr u32 kRecordFilter = 3;  // any filter type: the stream only puts bytes back

using zn_local_stream_testing::code_of;
using zn_local_stream_testing::text_of;

Bytes random_bytes(u64 length, u32 seed) {
  std::mt19937 rng(seed);
  Bytes out(length);
  for (auto& b : out) b = static_cast<u8>(rng());
  return out;
}

// One blocklet of a BLOB being built: stored data in a cluster, a pattern
// (cluster 0) of `length` bytes, or a meta-data blocklet. `span`: the
// unfiltered length when it differs from the stored one.
struct Piece {
  u32 cluster = 0;
  Bytes data;
  u32 pattern = 0;
  u64 length = 0;
  u8 flags = 0;
  u64 span = 0;
};

Piece data_piece(u32 cluster, const Bytes& data) { return {cluster, data, 0, 0, 0, 0}; }
Piece pattern_piece(u32 pattern, u64 length) { return {0, {}, pattern, length, 0, 0}; }

// A header taken out of the stream: [offset, offset + length).
struct Record {
  u64 offset;
  u64 length;
};

// The rig's local store with fake clusters (LZJB), one session on it.
class RetrieveStream : public ::testing::Test, protected zn_local_stream_testing::StreamRig {
 public:
  // The pieces of `stream` stored filtered: cut at `cuts` (span ends), the
  // records' bytes taken out of each span and kept in a meta-data
  // blocklet before the data blocklet of the span where they start.
  static std::vector<Piece> filtered(const Bytes& stream, const std::vector<u64>& cuts,
                                     const std::vector<Record>& records, u32 cluster);

 protected:
  void SetUp() override { open(1); }
  void TearDown() override { close(); }

  void open(i64 tag_type, i64 pool_type = 0) {
    zn_session_testing::start_halvex();
    ASSERT_TRUE(zn_local_stream_testing::make_root("zn_retrieve_stream_XXXXXX", &root_));
    zn_store_testing::LocalEngineOptions options;
    options.fake_clusters = true;
    options.configure = [tag_type, pool_type](zn_settings* s) {
      zn_settings_set_integer(s, ZN_SETTING_PoolType_, pool_type);
      zn_settings_set_integer(s, ZN_SETTING_CompressionFunction, COMPRESS_LZ_JB);
      zn_settings_set_integer(s, ZN_SETTING_BLOBStoresFullHash, 1);
      zn_settings_set_integer(s, ZN_SETTING_BLOBTag, tag_type);
      zn_settings_set_integer(s, ZN_SETTING_MaximumBlockletLength, kMaximumBlocklet);
      zn_settings_set_integer(s, ZN_SETTING_RetrieveStreamBufferSize, kReadAhead);
      // Lists of a few dozen blocklets span several records.
      zn_settings_set_integer(s, ZN_SETTING_BlockletBufferSize, 4096);
    };
    // Only the engine and the session: BLOBs are built here by hand.
    ASSERT_EQ(code_of(open_rig(root_, options, false)), 0u);
  }

  void close() {
    EXPECT_EQ(code_of(close_rig()), 0u);
    std::filesystem::remove_all(root_);
  }

  void reopen(i64 tag_type, i64 pool_type = 0) {
    close();
    open(tag_type, pool_type);
  }

  zn_cluster_store_testing::FakeClusterStore& clusters() { return *engine_->opened_clusters(); }
  u64 reads() { return clusters().counts().blocklets_read; }

  Bytes tag_bytes(u8 tag) const {
    Bytes t(width_, 0);
    t[0] = 0x5B;
    t[1] = tag;
    return t;
  }

  // Stores the pieces as an instance of `tag` and gives the stream they
  // stand for (meta-data adds nothing to it). A piece at index `lie` is
  // listed with a hash its cluster does not hold.
  Bytes store(const Bytes& tag, const std::vector<Piece>& pieces, u64 lie = ~u64{0},
              bool support_non_linear = false, const std::vector<u64>& offsets = {}) {
    zn_blob_tree* tree = zn_zarnel_get_blob_tree(engine_->opened_pool());
    zn_blob* blob = nullptr;
    EXPECT_EQ(code_of(zn_blob_tree_new_blob(tree, nullptr, 0, support_non_linear, &blob)), 0u);
    if (blob == nullptr) return {};
    Bytes stream;
    u64 offset = 0;
    for (u64 i = 0; i < pieces.size(); i++) {
      const Piece& p = pieces[i];
      const bool meta = p.flags & ZN_BLOB_BLOCKLET_FLAG_METADATA;
      Bytes hash;
      u64 length = p.length;
      if (p.cluster != 0) {
        while (clusters().cluster_count() < p.cluster) clusters().add_cluster();
        hash = clusters()
                   .add_blocklet(p.cluster, p.data, meta ? u32{ZN_BLOCKLET_FLAG_META_DATA} : 0u)
                   .hash;
        length = p.data.size();
        if (i == lie) hash[0] ^= 0xFF;
        if (!meta) stream.insert(stream.end(), p.data.begin(), p.data.end());
      } else {
        const Bytes fill = pattern_fill(p.pattern, length);
        hash = clusters().hash_of(fill);
        stream.insert(stream.end(), fill.begin(), fill.end());
      }
      if (meta) zn_blob_set_flag(blob, nullptr, ZN_BLOB_FLAG_FILTERED, true);
      if (i < offsets.size()) offset = offsets[i];
      const u64 span = meta ? 0 : (p.span != 0 ? p.span : length);
      const u8 flags =
          static_cast<u8>(p.flags | (p.cluster == 0 ? ZN_BLOB_BLOCKLET_FLAG_PATTERN : 0));
      EXPECT_EQ(code_of(zn_blob_add_blocklet(blob, offset, p.cluster, p.pattern, hash.data(),
                                             hash.size(), static_cast<u32>(length),
                                             static_cast<u32>(span), flags, nullptr)),
                0u);
      offset += span;
    }
    zn_blob_set_tag(blob, tag.data());
    zn_blob_set_flag(blob, nullptr, ZN_BLOB_FLAG_PARTIAL, false);
    EXPECT_EQ(
        code_of(zn_blob_tree_insert_blob(tree, nullptr, false, blob, ZN_BLOB_LOCK_WRITE, nullptr)),
        0u);
    zn_blob_destroy(blob);
    return stream;
  }

  static Bytes pattern_fill(u32 pattern, u64 length) {
    Bytes out(length);
    for (u64 i = 0; i < length; i++) out[i] = static_cast<u8>(pattern >> (8 * (i % 4)));
    return out;
  }

  u64 open_stream(const Bytes& tag, u32 mode, zn_retrieve_stream** out,
                  hx_observe_t* observe = nullptr) {
    return zn_retrieve_stream_create(port(), log_.get(), tag.data(), tag.size(), mode, observe,
                                     out);
  }

  // Whether the stored header of the instance found first carries
  // "Possibly Corrupt".
  bool marked_corrupt(const Bytes& tag) {
    zn_blob* blob = nullptr;
    EXPECT_EQ(code_of(zn_local_session_find_blob(port(), tag.data(), ZN_BLOB_LOCK_READ, nullptr,
                                                 &blob, nullptr)),
              0u);
    if (blob == nullptr) return false;
    const bool corrupt = zn_blob_test_flag(blob, ZN_BLOB_FLAG_POSSIBLY_CORRUPT);
    zn_blob_destroy(blob);
    return corrupt;
  }

  // (instances of the tag, those marked "Possibly Corrupt").
  std::pair<u64, u64> marked_instances(const Bytes& tag) {
    zn_blob_iterator* it =
        zn_blob_iterator_create_for_tag(zn_zarnel_get_blob_tree(engine_->opened_pool()), tag.data(),
                                        ZN_BLOB_LOCK_READ, ZN_BLOB_ITERATOR_FORWARD);
    std::pair<u64, u64> out{0, 0};
    for (;;) {
      zn_blob* blob = nullptr;
      EXPECT_EQ(code_of(zn_blob_iterator_next(it, nullptr, &blob)), 0u);
      if (blob == nullptr) break;
      out.first++;
      if (zn_blob_test_flag(blob, ZN_BLOB_FLAG_POSSIBLY_CORRUPT)) out.second++;
      zn_blob_destroy(blob);
    }
    zn_blob_iterator_destroy(it);
    return out;
  }

  // Rewrites the stored header of the first instance of `tag` with another
  // length, below the BLOB object (the layer writes it with its digest):
  // stored data no BLOB would write, as a damaged or foreign store leaves.
  void restate_length(const Bytes& tag, u64 length) {
    zn_blob* blob = nullptr;
    ASSERT_EQ(code_of(zn_local_session_find_blob(port(), tag.data(), ZN_BLOB_LOCK_READ, nullptr,
                                                 &blob, nullptr)),
              0u);
    ASSERT_NE(blob, nullptr);
    zn_blob_bplus_tree* sub = zn_blob_get_sub_tree(blob);
    zn_blob_destroy(blob);
    zn_blob_bplus_tree_iterator* it = nullptr;
    ASSERT_EQ(code_of(zn_blob_bplus_tree_iterator_create(sub, ZN_BLOB_ITERATE_TAG, ZN_BLOB_FORWARD,
                                                         tag.data(), nullptr, &it)),
              0u);
    zn_blob_store* store = nullptr;
    EXPECT_EQ(code_of(zn_blob_bplus_tree_open_blob_store(it, nullptr, &store)), 0u);
    if (store != nullptr) {
      zn_blob_header* header = zn_blob_bplus_tree_store_get_header(store);
      zn_blob_header_set_length(header, length);
      EXPECT_EQ(text_of(zn_blob_bplus_tree_write_header(store, header, false, nullptr)), "");
      zn_blob_header_destroy(header);
      zn_blob_bplus_tree_free_blob_store(store);
    }
    zn_blob_bplus_tree_iterator_destroy(it);
  }

  u64 warnings(const std::string& part) const {
    u64 n = 0;
    for (const auto& [level, line] : log_.lines())
      if (level == LOG_WARNING && line.find(part) != std::string::npos) n++;
    return n;
  }

  std::string root_;
  zn_cluster_testing::Log log_;
};

// The pieces of `stream` stored filtered: cut at `cuts` (span ends), the
// records' bytes taken out of each span and kept in a meta-data
// blocklet before the data blocklet of the span where they start.
std::vector<Piece> RetrieveStream::filtered(const Bytes& stream, const std::vector<u64>& cuts,
                                            const std::vector<Record>& records, u32 cluster) {
  std::vector<Piece> out;
  u64 start = 0;
  for (u64 end : cuts) {
    Bytes meta;
    std::vector<bool> removed(end - start, false);
    for (const Record& r : records) {
      if (r.offset >= start && r.offset < end) {
        zn_meta_data m;
        zn_meta_data_initialise(&m, kRecordFilter, 0, 0, r.offset,
                                const_cast<u8*>(stream.data() + r.offset), r.length);
        const u64 at = meta.size();
        meta.resize(at + r.length + 19);
        zn_meta_data_serialise(&m, meta.data() + at, r.length + 19);
      }
      for (u64 b = std::max(r.offset, start); b < std::min(r.offset + r.length, end); b++)
        removed[b - start] = true;
    }
    if (!meta.empty()) out.push_back({cluster, meta, 0, 0, ZN_BLOB_BLOCKLET_FLAG_METADATA, 0});
    Bytes data;
    for (u64 b = start; b < end; b++)
      if (!removed[b - start]) data.push_back(stream[b]);
    Piece p = data_piece(cluster, data);
    p.span = end - start;
    out.push_back(p);
    start = end;
  }
  return out;
}

// The stream of a test, destroyed at the end of the scope.
struct Stream {
  ~Stream() {
    if (s != nullptr) {
      EXPECT_EQ(code_of(zn_retrieve_stream_destroy(s)), 0u);
    }
  }
  zn_retrieve_stream* s = nullptr;
};

// Reads the whole stream in reads of the sizes given (cycled).
Bytes read_all(zn_retrieve_stream* s, const std::vector<u64>& sizes, log_object* log = nullptr) {
  Bytes out;
  for (u64 i = 0;; i++) {
    Bytes chunk(sizes[i % sizes.size()]);
    u64 got = 0;
    EXPECT_EQ(text_of(zn_retrieve_stream_read(s, log, chunk.data(), chunk.size(), &got)), "");
    if (got == 0) break;
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<i64>(got));
  }
  return out;
}

// A multi-cluster BLOB of data, patterns and a zero run; every blocklet
// length differs so a misplaced one shows.
std::vector<Piece> mixed_pieces() {
  return {data_piece(1, random_bytes(5000, 1)),
          data_piece(1, random_bytes(16384, 2)),
          pattern_piece(0x41424344, 3001),
          data_piece(2, random_bytes(777, 3)),
          pattern_piece(0, 9000),
          data_piece(2, random_bytes(12000, 4)),
          data_piece(3, random_bytes(1, 5)),
          data_piece(3, random_bytes(15999, 6)),
          pattern_piece(0x5A5A5A5A, 100)};
}

// A filtered stream: headers at a span's start, inside, at its end, one
// crossing into the next span, and back to back.
std::vector<Piece> filtered_pieces(Bytes* stream) {
  *stream = random_bytes(40000, 7);
  return RetrieveStream::filtered(*stream, {6000, 13000, 13500, 25000, 32000, 40000},
                                  {{0, 40},
                                   {3000, 17},
                                   {5990, 20},
                                   {13000, 100},
                                   {13100, 50},
                                   {20000, 300},
                                   {31990, 10},
                                   {39000, 1000}},
                                  1);
}

// Whole, in uneven sequential reads, and in random windows read at
// offsets, in both buffer modes: byte for byte the stored stream, for a
// plain BLOB across three clusters with patterns and for a filtered one
// whose headers are put back.
TEST_F(RetrieveStream, ReadsBackWholeAndInRandomWindows) {
  struct Case {
    const char* name;
    u32 kind;  // 0 mixed, 1 filtered, 2 many small blocklets
  };
  for (const Case c : {Case{"plain", 0}, Case{"filtered", 1}, Case{"many small", 2}}) {
    for (const u32 mode : {ZN_RETRIEVE_STREAM_DIRECT, ZN_RETRIEVE_STREAM_BUFFERED}) {
      SCOPED_TRACE(std::string(c.name) +
                   (mode == ZN_RETRIEVE_STREAM_DIRECT ? " direct" : " buffered"));
      reopen(1);
      Bytes expected;
      const Bytes tag = tag_bytes(1);
      if (c.kind == 1) {
        const std::vector<Piece> pieces = filtered_pieces(&expected);
        store(tag, pieces);
      } else if (c.kind == 2) {
        std::vector<Piece> pieces;
        std::mt19937 sizes(3);
        for (u32 i = 0; i < 400; i++)
          pieces.push_back(i % 7 == 3
                               ? pattern_piece(i, 1 + sizes() % 300)
                               : data_piece(1 + i / 100, random_bytes(1 + sizes() % 600, i)));
        expected = store(tag, pieces);
      } else {
        expected = store(tag, mixed_pieces());
      }
      Stream st;
      ASSERT_EQ(text_of(open_stream(tag, mode, &st.s)), "");
      ASSERT_EQ(zn_retrieve_stream_get_length(st.s), expected.size());
      EXPECT_EQ(zn_retrieve_stream_test_blob_flag(st.s, ZN_BLOB_FLAG_FILTERED), c.kind == 1);

      EXPECT_EQ(read_all(st.s, {expected.size() + 10}), expected);
      EXPECT_TRUE(zn_retrieve_stream_is_finished(st.s));
      ASSERT_EQ(text_of(zn_retrieve_stream_seek(st.s, nullptr, 0)), "");
      EXPECT_EQ(read_all(st.s, {1, 4095, 333, 20000, 7, 65536}), expected);

      // Random windows, and for the filtered stream windows that start
      // at, inside and right after each removed header.
      std::vector<std::pair<u64, u64>> windows;
      if (c.kind == 1) {
        for (const u64 at : {0, 20, 40, 3000, 3008, 3017, 5990, 6000, 6005, 13000, 13120, 13150,
                             20299, 20300, 31995, 32000, 39000, 39999})
          windows.emplace_back(at, 700);
      }
      std::mt19937 rng(11);
      for (int i = 0; i < 60; i++) windows.emplace_back(rng() % expected.size(), 1 + rng() % 30000);
      for (const auto& [at, n] : windows) {
        Bytes window(n);
        u64 got = 0;
        ASSERT_EQ(text_of(zn_retrieve_stream_read_at(st.s, nullptr, window.data(), n, at, &got)),
                  "");
        ASSERT_EQ(got, std::min<u64>(n, expected.size() - at));
        ASSERT_TRUE(std::equal(window.begin(), window.begin() + static_cast<i64>(got),
                               expected.begin() + static_cast<i64>(at)))
            << "window " << at << "+" << n;
      }
      EXPECT_EQ(zn_retrieve_stream_tell(st.s), expected.size()) << "read_at leaves tell";
    }
  }
}

// Blocklets of 64 bytes read 100 at a time: the first read fetches
// blocklets 0 and 1 (1 cut into the second buffer), the second takes 1
// from that buffer and fetches only 2 and 3. A read starting inside a
// blocklet gives the bytes from there; a seek to where the reader is
// reads nothing; a read at the length gives 0 bytes.
TEST_F(RetrieveStream, BlockletBufferServesTheCutBlockletOnce) {
  std::vector<Piece> pieces;
  for (u32 i = 0; i < 8; i++) pieces.push_back(data_piece(1, random_bytes(64, 20 + i)));
  const Bytes tag = tag_bytes(2);
  const Bytes expected = store(tag, pieces);
  Stream st;
  ASSERT_EQ(text_of(open_stream(tag, ZN_RETRIEVE_STREAM_DIRECT, &st.s)), "");

  struct Step {
    u64 at;  // read_at offset, or ~0 for a read at the reader's offset
    u64 length;
    u64 fetched;  // cluster reads it costs
  };
  const Step steps[] = {
      {~u64{0}, 100, 2},  // blocklets 0, 1
      {~u64{0}, 100, 2},  // 1 from the buffer, 2, 3
      {~u64{0}, 56, 0},   // the rest of 3, kept in the buffer
      {300, 10, 1},       // inside blocklet 4
      {512, 10, 0},       // at the length
  };
  u64 reader = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at == ~u64{0} ? reader : s.at);
    const u64 before = reads();
    Bytes out(s.length);
    u64 got = 0;
    const u64 from = s.at == ~u64{0} ? reader : s.at;
    const u64 es =
        s.at == ~u64{0}
            ? zn_retrieve_stream_read(st.s, nullptr, out.data(), s.length, &got)
            : zn_retrieve_stream_read_at(st.s, nullptr, out.data(), s.length, s.at, &got);
    ASSERT_EQ(text_of(es), "");
    const u64 want =
        std::min<u64>(s.length, expected.size() - std::min<u64>(from, expected.size()));
    ASSERT_EQ(got, want);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<i64>(got),
                           expected.begin() + static_cast<i64>(from)));
    EXPECT_EQ(reads() - before, s.fetched);
    if (s.at == ~u64{0}) reader += got;
  }
  const u64 before = reads();
  ASSERT_EQ(text_of(zn_retrieve_stream_seek(st.s, nullptr, reader)), "");
  EXPECT_EQ(reads(), before) << "a seek to the reader's offset does nothing";
  EXPECT_EQ(zn_retrieve_stream_tell(st.s), 256u);
}

// Buffered mode: a 4 KiB read at 0 fills the read-ahead (the whole BLOB
// when shorter); a later read at 8 KiB costs no fetch; a read past the
// read-ahead runs the next pass.
TEST_F(RetrieveStream, BufferedModeServesLaterReadsFromTheReadAhead) {
  std::vector<Piece> pieces;
  for (u32 i = 0; i < 20; i++) pieces.push_back(data_piece(1 + i / 8, random_bytes(10000, 40 + i)));
  const Bytes tag = tag_bytes(3);
  const Bytes expected = store(tag, pieces);
  Stream st;
  ASSERT_EQ(text_of(open_stream(tag, ZN_RETRIEVE_STREAM_BUFFERED, &st.s)), "");
  Bytes out(4096);
  u64 got = 0;
  ASSERT_EQ(text_of(zn_retrieve_stream_read(st.s, nullptr, out.data(), 4096, &got)), "");
  EXPECT_EQ(reads(), 14u) << "128 KiB of 10000-byte blocklets";
  ASSERT_EQ(text_of(zn_retrieve_stream_read_at(st.s, nullptr, out.data(), 4096, 8192, &got)), "");
  EXPECT_EQ(reads(), 14u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin() + 8192));
  ASSERT_EQ(text_of(zn_retrieve_stream_read_at(st.s, nullptr, out.data(), 4096, 140000, &got)), "");
  EXPECT_GT(reads(), 14u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin() + 140000));
}

// A corrupt blocklet while another instance of the tag is whole: one
// warning, the right bytes, the damaged instance marked on disk. With no
// other instance: code 6, the stream failed ("Unavailable" observed),
// the instance marked.
TEST_F(RetrieveStream, CorruptionRetriesOnAnotherInstanceOrFails) {
  std::vector<Piece> pieces;
  for (u32 i = 0; i < 6; i++) pieces.push_back(data_piece(1, random_bytes(3000, 60 + i)));
  const Bytes alone = tag_bytes(4);
  const Bytes expected = store(alone, pieces, 3);
  {
    hx_observe_t* observe = nullptr;
    ASSERT_EQ(code_of(hx_observe_create(&observe)), 0u);
    Stream st;
    ASSERT_EQ(text_of(open_stream(alone, ZN_RETRIEVE_STREAM_DIRECT, &st.s, observe)), "");
    Bytes out(expected.size());
    u64 got = 0;
    const u64 es = zn_retrieve_stream_read(st.s, nullptr, out.data(), out.size(), &got);
    EXPECT_EQ(es_code(es), u32{ZN_ERROR_CORRUPTION});
    EXPECT_NE(text_of(es).find("Error retrieving BLOB"), std::string::npos);
    EXPECT_TRUE(zn_retrieve_stream_has_failed(st.s));
    ASSERT_EQ(code_of(hx_observe_update(observe)), 0u);
    hx_observe_pair pair;
    hx_observe_get(observe, "Offset", 0, &pair);
    EXPECT_STREQ(pair.value, "Unavailable");
    hx_observe_get(observe, "Length", 0, &pair);
    EXPECT_STREQ(pair.value, "Unavailable");
    hx_observe_get(observe, "Stream Type", 0, &pair);
    EXPECT_STREQ(pair.value, "Retrieve");
    EXPECT_EQ(code_of(zn_retrieve_stream_destroy(st.s)), 0u);
    st.s = nullptr;
    hx_observe_destroy(observe);
  }
  EXPECT_EQ(marked_instances(alone), std::make_pair(u64{1}, u64{1}));
  EXPECT_EQ(warnings("Re-trying retrieve"), 0u);

  // The damaged instance stored first, a whole one after it: the stream
  // opens the older one.
  const Bytes twice = tag_bytes(5);
  std::vector<Piece> whole = pieces;
  for (Piece& p : whole) p.cluster = 2;
  for (Piece& p : pieces) p.cluster = 3;
  store(twice, pieces, 3);
  store(twice, whole);
  Stream st;
  ASSERT_EQ(text_of(open_stream(twice, ZN_RETRIEVE_STREAM_DIRECT, &st.s)), "");
  EXPECT_EQ(read_all(st.s, {5000}, log_.get()), expected);
  EXPECT_FALSE(zn_retrieve_stream_has_failed(st.s));
  EXPECT_EQ(warnings("Retrieve flagged a BLOB as corrupt. Re-trying retrieve with BLOB copy..."),
            1u);
  EXPECT_EQ(marked_instances(twice), std::make_pair(u64{2}, u64{1}))
      << "the damaged instance carries the mark";
}

// Stored lists that contradict themselves are corruption with their
// reason, never an assertion: the read fails with code 6 and marks the
// BLOB, so a whole copy would be tried.
TEST_F(RetrieveStream, SelfContradictingListsAreCorruption) {
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::vector<u64> offsets;  // list offsets where they differ from the spans
    bool support_non_linear;
    u64 read_at;
    const char* reason;
  };
  const Bytes a = random_bytes(500, 80);
  const Bytes b = random_bytes(500, 81);
  Piece wide = data_piece(1, b);
  wide.span = 900;  // stored 500 bytes for a span of 900, no meta-data
  Piece meta = {1, random_bytes(64, 82), 0, 0, ZN_BLOB_BLOCKLET_FLAG_METADATA, 0};
  const Bytes c = random_bytes(1000, 83);
  Piece narrow = data_piece(1, random_bytes(500, 84));
  narrow.span = 300;  // would write 200 bytes past its place in the caller's memory
  // A pattern needs no room in a cluster, so it can claim any length.
  const Piece huge = pattern_piece(0x11111111, kMaximumBlocklet + 4000);
  const std::vector<Case> cases = {
      {"a blocklet longer than its span",
       {narrow, data_piece(1, a)},
       {},
       false,
       0,
       "Blocklet longer than its span."},
      {"a blocklet longer than the blocklet buffer",
       {data_piece(1, a), huge},
       {},
       false,
       510,
       "Blocklet longer than any blocklet."},
      {"a stored length that misses its span",
       {data_piece(1, a), wide},
       {},
       false,
       0,
       "Meta-data does not fit the BLOB."},
      {"meta-data that is not records",
       {data_piece(1, a), meta, data_piece(1, b)},
       {},
       false,
       0,
       "Failed to deserialise metadata blocklet."},
      {"records that overlap",
       filtered(c, {1000}, {{100, 50}, {120, 50}}, 1),
       {},
       false,
       0,
       "Meta-data does not fit the BLOB."},
  };
  u8 n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reopen(1);
    const Bytes tag = tag_bytes(n++);
    store(tag, c.pieces, ~u64{0}, c.support_non_linear, c.offsets);
    Stream st;
    ASSERT_EQ(text_of(open_stream(tag, ZN_RETRIEVE_STREAM_DIRECT, &st.s)), "");
    Bytes out(zn_retrieve_stream_get_length(st.s));
    u64 got = 0;
    const u64 es =
        zn_retrieve_stream_read_at(st.s, nullptr, out.data(), out.size(), c.read_at, &got);
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), u32{ZN_ERROR_CORRUPTION});
    EXPECT_NE(text_of(es).find(c.reason), std::string::npos);
    EXPECT_TRUE(marked_corrupt(tag));
  }
}

// Stored data that contradicts itself past the BLOB layer's own checks: a
// header whose length the list never reaches (rewritten below the BLOB
// object), a blocklet that gives a pass nothing, a lookup into a hole (a
// list appended whole: its offsets are taken as they come). Each read
// answers 6 with its reason and marks the copy (a copy with a hole
// included); with a whole second instance of the tag the read, or the
// lookup before it, retries there and returns that instance's bytes.
TEST_F(RetrieveStream, SelfContradictingDataRetriesAnotherInstance) {
  // An element of a list appended as it is: stored bytes in cluster 1 or,
  // when empty, a pattern of no length, at `offset` with `span`.
  struct Element {
    u64 offset;
    Bytes data;
    u64 span;
  };
  struct Case {
    const char* name;
    std::vector<Element> elements;
    u64 restated;  // the header's length rewritten to this, or 0
    u64 at;        // the failing read's offset, to the end
    bool before;   // [0, at) read first, so the failing read needs no lookup
    const char* reason;
  };
  const Bytes whole = random_bytes(900, 95);
  const auto part = [&whole](u64 from, u64 to) {
    return Bytes(whole.begin() + static_cast<i64>(from), whole.begin() + static_cast<i64>(to));
  };
  const std::vector<Case> cases = {
      {"a list that ends before the length",
       {{0, part(0, 500), 500}},
       900,
       0,
       false,
       "BLOB blocklet list ends before the BLOB's length."},
      {"a blocklet that gives a pass nothing",
       {{0, part(0, 500), 500}, {500, {}, 0}},
       900,
       500,
       true,
       "Returned no data."},
      {"a lookup into a hole of the list",
       {{0, part(0, 100), 100}, {400, part(400, 900), 500}},
       0,
       300,
       false,
       "Requested offset is in a hole."},
  };
  u8 n = 40;
  for (const Case& c : cases) {
    for (const bool second : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (second ? ", with a whole copy" : ", alone"));
      reopen(1);
      const Bytes tag = tag_bytes(n++);
      zn_blob_tree* tree = zn_zarnel_get_blob_tree(engine_->opened_pool());
      zn_blob* blob = nullptr;
      ASSERT_EQ(code_of(zn_blob_tree_new_blob(tree, nullptr, 0, true, &blob)), 0u);
      zn_blob_blocklet_list* list = zn_blob_create_blocklet_list(blob);
      while (clusters().cluster_count() < 1) clusters().add_cluster();
      for (const Element& e : c.elements) {
        const bool pattern = e.data.empty();
        const Bytes hash =
            pattern ? clusters().hash_of({}) : clusters().add_blocklet(1, e.data).hash;
        zn_blob_blocklet_list_add(list, e.offset, hash.data(), hash.size(), pattern ? 0 : 1, 0,
                                  static_cast<u32>(e.data.size()), static_cast<u32>(e.span),
                                  pattern ? ZN_BLOB_BLOCKLET_FLAG_PATTERN : 0);
      }
      EXPECT_EQ(text_of(zn_blob_append_blocklet_list(blob, list, nullptr)), "");
      zn_blob_blocklet_list_destroy(list);
      zn_blob_set_tag(blob, tag.data());
      zn_blob_set_flag(blob, nullptr, ZN_BLOB_FLAG_PARTIAL, false);
      EXPECT_EQ(code_of(zn_blob_tree_insert_blob(tree, nullptr, false, blob, ZN_BLOB_LOCK_WRITE,
                                                 nullptr)),
                0u);
      zn_blob_destroy(blob);
      if (c.restated != 0) restate_length(tag, c.restated);
      if (second) {
        // As many blocklets as the damaged list: the insert takes a list of
        // another count beside it for a collision.
        std::vector<Piece> copy = {data_piece(2, whole)};
        if (c.elements.size() == 2)
          copy = {data_piece(2, part(0, 500)), data_piece(2, part(500, 900))};
        store(tag, copy);
      }

      Stream st;
      ASSERT_EQ(text_of(open_stream(tag, ZN_RETRIEVE_STREAM_DIRECT, &st.s)), "");
      ASSERT_EQ(zn_retrieve_stream_get_length(st.s), whole.size());
      Bytes out(whole.size());
      u64 got = 0;
      if (c.before) {
        ASSERT_EQ(text_of(zn_retrieve_stream_read_at(st.s, log_.get(), out.data(), c.at, 0, &got)),
                  "");
        EXPECT_EQ(got, c.at);
      } else {
        std::copy(whole.begin(), whole.begin() + static_cast<i64>(c.at), out.begin());
      }
      const u64 retried = warnings("Re-trying retrieve with BLOB copy");
      const u64 es = zn_retrieve_stream_read_at(st.s, log_.get(), out.data() + c.at,
                                                out.size() - c.at, c.at, &got);
      if (second) {
        EXPECT_EQ(text_of(es), "");
        EXPECT_EQ(got, out.size() - c.at);
        EXPECT_EQ(out, whole);
        EXPECT_EQ(warnings("Re-trying retrieve with BLOB copy"), retried + 1);
        EXPECT_EQ(marked_instances(tag), std::make_pair(u64{2}, u64{1}));
      } else {
        ASSERT_NE(es, 0u);
        EXPECT_EQ(es_code(es), u32{ZN_ERROR_CORRUPTION});
        EXPECT_NE(text_of(es).find(c.reason), std::string::npos);
        EXPECT_TRUE(marked_corrupt(tag));
      }
    }
  }
}

// The final hash check under BLOBTag "Hash": the caller's digest of the
// bytes matches (the mark cleared) or not (code 6, the mark set); the
// local port rehashes the BLOB itself when given NULL.
TEST_F(RetrieveStream, FinalHashCheckComparesTheDigestWithTheTag) {
  reopen(0);
  std::vector<Piece> pieces = {data_piece(1, random_bytes(7000, 90)), pattern_piece(0, 3000),
                               data_piece(1, random_bytes(9000, 91))};
  Bytes stream;
  for (const Piece& p : pieces) {
    const Bytes bytes = p.cluster != 0 ? p.data : pattern_fill(p.pattern, p.length);
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  Bytes tag = clusters().hash_of(stream);
  tag.resize(width_, 0);
  store(tag, pieces);
  Bytes wrong = tag;
  wrong[3] ^= 1;

  Stream st;
  ASSERT_EQ(text_of(open_stream(tag, ZN_RETRIEVE_STREAM_DIRECT, &st.s)), "");
  EXPECT_EQ(read_all(st.s, {4096}), stream);
  const u64 es = zn_retrieve_stream_check_final_hash(st.s, nullptr, wrong.data());
  EXPECT_EQ(es_code(es), u32{ZN_ERROR_CORRUPTION});
  EXPECT_NE(text_of(es).find("Final hash check failed."), std::string::npos);
  EXPECT_TRUE(marked_corrupt(tag));
  EXPECT_FALSE(zn_retrieve_stream_has_failed(st.s)) << "the check does not fail the stream";
  EXPECT_EQ(text_of(zn_retrieve_stream_check_final_hash(st.s, nullptr, tag.data())), "");
  EXPECT_FALSE(marked_corrupt(tag));
  EXPECT_EQ(code_of(zn_retrieve_stream_destroy(st.s)), 0u);
  st.s = nullptr;

  zn::retrieve_stream_port* local = nullptr;
  ASSERT_EQ(text_of(port()->create_retrieve_stream(tag.data(), 0, nullptr, &local)), "");
  EXPECT_EQ(text_of(local->check_hash(nullptr)), "") << "rehashed by the engine";
  EXPECT_EQ(local->tell(), 0u) << "the rehash leaves the reader where it was";
  EXPECT_EQ(code_of(local->check_hash(wrong.data())), u32{ZN_ERROR_CORRUPTION});
  local->destroy();
}

// The port the local session makes: reads, seek, tell, length and the end
// over the stream; an empty issue starts nothing, so next has nothing
// to give (8) and cancel nothing to find (7); a tag not
// stored is code 5; one operation at a time on the session.
TEST_F(RetrieveStream, LocalSessionMakesTheRetrievePort) {
  const Bytes tag = tag_bytes(30);
  const Bytes expected = store(tag, mixed_pieces());
  zn::retrieve_stream_port* local = nullptr;
  ASSERT_EQ(text_of(port()->create_retrieve_stream(tag.data(), 1, nullptr, &local)), "");
  zn::retrieve_stream_port* second = nullptr;
  EXPECT_EQ(code_of(port()->create_retrieve_stream(tag.data(), 0, nullptr, &second)),
            u32{ZN_ERROR_CALL_ORDER});
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(local->length(), expected.size());
  ASSERT_EQ(text_of(local->seek(1000)), "");
  Bytes out(expected.size());
  u64 got = 0;
  ASSERT_EQ(text_of(local->read(out.data(), out.size(), &got)), "");
  EXPECT_EQ(got, expected.size() - 1000);
  EXPECT_TRUE(
      std::equal(out.begin(), out.begin() + static_cast<i64>(got), expected.begin() + 1000));
  EXPECT_TRUE(local->at_end());
  EXPECT_EQ(local->tell(), expected.size());
  zn::retrieve_request* request = nullptr;
  EXPECT_EQ(code_of(local->issue(nullptr, 0)), 0u);
  EXPECT_EQ(code_of(local->next(0, &request)), u32{ZN_ERROR_INVALID_ARGUMENT});
  EXPECT_EQ(code_of(local->cancel(1)), u32{ZN_ERROR_NOT_SUPPORTED});
  local->destroy();

  EXPECT_EQ(code_of(port()->create_retrieve_stream(tag_bytes(31).data(), 0, nullptr, &local)),
            u32{ZN_ERROR_BLOB_NOT_FOUND});
  EXPECT_EQ(local, nullptr);
  EXPECT_FALSE(port()->in_operation()) << "a failed create leaves no operation running";

  // A failed stream answers its port's callers instead of asserting.
  const Bytes damaged = tag_bytes(32);
  store(damaged, {data_piece(4, random_bytes(3000, 95)), data_piece(4, random_bytes(3000, 96))}, 1);
  ASSERT_EQ(text_of(port()->create_retrieve_stream(damaged.data(), 0, nullptr, &local)), "");
  EXPECT_EQ(code_of(local->read(out.data(), 6000, &got)), u32{ZN_ERROR_CORRUPTION});
  const u64 es = local->seek(0);
  EXPECT_EQ(es_code(es), u32{ZN_ERROR_CALL_ORDER});
  EXPECT_NE(text_of(es).find("Attempt to continue on error."), std::string::npos);
  EXPECT_EQ(code_of(local->check_hash(nullptr)), u32{ZN_ERROR_CALL_ORDER});
  EXPECT_TRUE(local->at_end());
  EXPECT_EQ(local->length(), 0u);
  EXPECT_FALSE(local->test_blob_flag(ZN_BLOB_FLAG_POSSIBLY_CORRUPT));
  local->destroy();
  EXPECT_FALSE(port()->in_operation());
}

// What an observer sees of a working stream: its type, its tag in hex,
// its length and the reader's offset; an analysis pool refuses to
// retrieve with code 7 and leaves no operation running.
TEST_F(RetrieveStream, ObservedValuesAndTheAnalysisPoolRefusal) {
  const Bytes tag = tag_bytes(40);
  const Bytes expected = store(tag, mixed_pieces());
  hx_observe_t* observe = nullptr;
  ASSERT_EQ(code_of(hx_observe_create(&observe)), 0u);
  {
    Stream st;
    ASSERT_EQ(text_of(open_stream(tag, ZN_RETRIEVE_STREAM_DIRECT, &st.s, observe)), "");
    Bytes out(1000);
    u64 got = 0;
    ASSERT_EQ(text_of(zn_retrieve_stream_read(st.s, nullptr, out.data(), 1000, &got)), "");
    ASSERT_EQ(code_of(hx_observe_update(observe)), 0u);
    char hex[2 * 64 + 1];
    zn_blob_tag_bytes_to_hex(tag.data(), tag.size(), hex);
    const std::pair<const char*, std::string> values[] = {
        {"Stream Type", "Retrieve"},
        {"BLOB Tag", hex},
        {"Length", std::to_string(expected.size())},
        {"Offset", "1000"},
    };
    for (const auto& [item, value] : values) {
      hx_observe_pair pair;
      hx_observe_get(observe, item, 0, &pair);
      EXPECT_EQ(std::string(pair.value), value) << item;
    }
  }
  EXPECT_EQ(hx_observe_count(observe), 0u) << "destroy removes what create added";
  hx_observe_destroy(observe);

  reopen(1, 1);
  zn_retrieve_stream* s = nullptr;
  const u64 es = open_stream(tag, ZN_RETRIEVE_STREAM_DIRECT, &s);
  EXPECT_EQ(es_code(es), u32{ZN_ERROR_NOT_SUPPORTED});
  EXPECT_NE(text_of(es).find("Retrieve is unsupported on an analysis Zarnel."), std::string::npos);
  EXPECT_EQ(s, nullptr);
  EXPECT_FALSE(port()->in_operation());
}

}  // namespace zn_retrieve_stream_test
}  // namespace
