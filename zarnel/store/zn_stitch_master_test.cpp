// Stitching ranges of stored BLOBs into a new one, over the rig's local
// store with fake clusters, index, matcher and deletion, and the real
// journals and deferred stitches. Sources are stored here from fixed 4 KiB blocklets (a
// Fixed parser at a block size that divides the segments), so the tag of a
// stitched BLOB can be compared with that of the same pieces stored
// directly. What is pinned: a whole source at offset 0 is references only
// and reads nothing; a cut reads exactly the boundary blocklets; meta-data
// is rebased to where the segment lands; deferral groups stitches by
// source and protects waiting sources; cancel drops them; and the errors a
// source answers (unknown, outside, corrupt, contradicting itself).
#include "zarnel/store/zn_stitch_master.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_util.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_space.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/blob/zn_matcher_testing.h"
#include "zarnel/cluster/zn_cluster_store_testing.h"
#include "zarnel/cluster/zn_cluster_testing.h"
#include "zarnel/engine/zn_engine_parsed.h"
#include "zarnel/parse/zn_meta_data.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_delete_seam_testing.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/store/zn_local_engine_testing.h"
#include "zarnel/store/zn_local_stream_testing.h"
#include "zarnel/store/zn_local_session.h"
#include "zarnel/store/zn_retrieve_parsed.h"
#include "zarnel/store/zn_source_blob.h"
#include "zarnel/store/zn_store_parsed.h"
#include "zarnel/store/zn_tag_calculator.h"

namespace {
namespace zn_stitch_master_test {

using zn_cluster_store_testing::Bytes;
using zn_cluster_store_testing::FakeClusterStore;

constexpr u64 kBlock = 4096;
constexpr hx_compress_set kPlain = ~hx_compress_set{0};

using zn_local_stream_testing::code_of;
using zn_local_stream_testing::text_of;

// One blocklet to store: its bytes and how much of the stream it stands
// for (more than its bytes when headers were taken out of it).
struct Piece {
  Bytes data;
  u64 unfiltered;
  bool meta;
};

// One element of a BLOB list.
struct Element {
  u64 offset;
  u32 data_length;
  u32 unfiltered_length;
  bool meta;
  bool is_new;
};

class StitchMaster : public ::testing::Test, protected zn_local_stream_testing::StreamRig {
 protected:
  void SetUp() override {
    zn_session_testing::start_halvex();
    ASSERT_TRUE(zn_local_stream_testing::make_root("zn_stitch_master_XXXXXX", &root_));
    zn_store_testing::LocalEngineOptions options;
    options.fake_clusters = true;
    options.configure = [](zn_settings* s) {
      zn_settings_set_integer(s, ZN_SETTING_BLOBStoresFullHash, 1);
      zn_settings_set_integer(s, ZN_SETTING_MinimumBlockletLength, 1024);
      zn_settings_set_integer(s, ZN_SETTING_MeanBlockletLength, 4096);
      zn_settings_set_integer(s, ZN_SETTING_MaximumBlockletLength, 16384);
      zn_settings_set_integer(s, ZN_SETTING_BlockletBufferSize, 4096);
      zn_settings_set_integer(s, ZN_SETTING_DeferredBLOBStitchCount, 4);
    };
    ASSERT_EQ(code_of(open_rig(root_, options)), 0u);
    ASSERT_EQ(code_of(zn_session_handle_get_local_transaction(session_, &transaction_)), 0u);
    pool_ = engine_->opened_pool();
    source_ = generated(4 * kBlock, 1);
    source_tag_ = store_pieces(pieces_of(source_, 0, source_.size()));
  }

  void TearDown() override {
    EXPECT_EQ(code_of(close_rig()), 0u);
    std::filesystem::remove_all(root_);
  }

  zn::session_port* local() { return port(); }
  FakeClusterStore& clusters() { return *engine_->opened_clusters(); }
  i64 stat(u32 id) { return zn_statistics_get(pool_->statistics, id); }
  u64 blocklets_read() { return clusters().counts().blocklets_read; }

  static Bytes generated(u64 length, u32 seed) {
    return zn_cluster_testing::text_data(length, seed);
  }

  // Plain pieces cut from `bytes` at [from, to), on 4 KiB boundaries of
  // the source (as the Fixed parser cut it) and at the ends.
  static std::vector<Piece> pieces_of(const Bytes& bytes, u64 from, u64 to) {
    std::vector<Piece> out;
    for (u64 at = from; at < to;) {
      const u64 next = std::min(to, (at / kBlock + 1) * kBlock);
      out.push_back({Bytes(bytes.begin() + at, bytes.begin() + next), next - at, false});
      at = next;
    }
    return out;
  }

  zn_parsed_blocklet parsed_of(const Piece& piece) {
    const Bytes hash = clusters().hash_of(piece.data);
    zn_parsed_blocklet p;
    zn_parsed_blocklet_initialise_checked(&p, piece.data.data(), piece.data.size(), 0,
                                          piece.data.size(), piece.meta ? 0 : piece.unfiltered,
                                          piece.meta ? u32{ZN_BLOCKLET_META_DATA} : 0u, 0, 0,
                                          hash.data(), hash.size());
    return p;
  }

  // A store with its tag calculator.
  struct Store {
    zn_store_parsed* store = nullptr;
    zn_tag_calculator* calculator = nullptr;
  };
  Store begin_store() {
    Store s;
    zn::parsed_store_options options;
    EXPECT_EQ(code_of(zn_store_parsed_create(transaction_, &options, nullptr, &s.store)), 0u);
    EXPECT_EQ(code_of(zn_tag_calculator_create(pool_->settings, nullptr, &s.calculator)), 0u);
    return s;
  }
  void add(Store& s, const Piece& piece) {
    const zn_parsed_blocklet p = parsed_of(piece);
    const u64 at = zn_store_parsed_get_offset(s.store);
    ASSERT_EQ(code_of(zn_store_parsed_data(s.store, nullptr, &p)), 0u);
    zn_tag_calculator_add_blocklet(s.calculator, &p.hash, p.unfiltered_length, at);
  }
  // Completes the tag, finishes the BLOB and returns its tag.
  Bytes end_store(Store& s) {
    Bytes tag(zn_zarnel_get_tag_width(pool_), 0);
    EXPECT_EQ(code_of(zn_tag_calculator_add_blocklets(
                  s.calculator, zn_store_parsed_get_blob(s.store), nullptr, tag.data())),
              0u);
    EXPECT_EQ(code_of(zn_store_parsed_finish(s.store, nullptr, tag.data())), 0u);
    zn_store_parsed_destroy(s.store);
    zn_tag_calculator_destroy(s.calculator);
    s = Store{};
    return tag;
  }
  Bytes store_pieces(const std::vector<Piece>& pieces) {
    Store s = begin_store();
    for (const Piece& piece : pieces) add(s, piece);
    return end_store(s);
  }

  // A meta-data record of `type` for `header`, taken out of the stream at
  // `offset`, serialised as a meta-data blocklet holds it.
  static Bytes meta_record(u32 type, u64 offset, Bytes header) {
    zn_meta_data record;
    zn_meta_data_initialise(&record, type, 1, 0, offset, header.data(), header.size());
    Bytes serialised(ZN_META_DATA_HEADER_SIZE + header.size());
    zn_meta_data_serialise(&record, serialised.data(), serialised.size());
    return serialised;
  }

  // Stores two blocks of `data` with `header` (512 bytes) taken out
  // between them: a data blocklet, the header's meta-data blocklet, and
  // a data blocklet standing for the header and the second block. The tag.
  Bytes store_with_header(const Bytes& data, const Bytes& header) {
    return store_pieces({
        {Bytes(data.begin(), data.begin() + kBlock), kBlock, false},
        {meta_record(3, kBlock, header), 0, true},
        {Bytes(data.begin() + kBlock, data.end()), kBlock + 512, false},
    });
  }

  // Stitches [offset, offset + length) of the BLOB of `tag` into `s`.
  u64 stitch(zn_stitch_master* m, const Store& s, const Bytes& tag, u64 offset, u64 length,
             u64* written, bool* corrupt, bool allow_corrupt = false) {
    return zn_stitch_master_stitch(m, s.store, s.calculator, nullptr, tag.data(), allow_corrupt,
                                   offset, length, written, corrupt);
  }

  zn_stitch_master* master(u64 stitches = 0, u64 sources = 0) {
    zn_stitch_master* m = nullptr;
    EXPECT_EQ(code_of(zn_stitch_master_create(local(), stitches, sources, nullptr, &m)), 0u);
    return m;
  }

  static std::vector<Element> list_of(zn_blob* blob) {
    std::vector<Element> out;
    zn_blob_blocklet* b = zn_blob_create_blocklet(blob);
    for (u64 i = 0; i < zn_blob_get_blocklet_count(blob); i++) {
      EXPECT_EQ(code_of(zn_blob_get_blocklet(blob, i, nullptr, b)), 0u);
      out.push_back({zn_blob_blocklet_get_offset(b), zn_blob_blocklet_get_data_length(b),
                     zn_blob_blocklet_get_length(b),
                     zn_blob_blocklet_test_flag(b, ZN_BLOB_BLOCKLET_FLAG_METADATA),
                     zn_blob_blocklet_test_flag(b, ZN_BLOB_BLOCKLET_FLAG_NEW)});
    }
    zn_blob_blocklet_destroy(b);
    return out;
  }
  std::vector<Element> list_of(const Bytes& tag) {
    zn_blob* blob = nullptr;
    EXPECT_EQ(
        code_of(zn_local_session_find_blob(zn_session_handle_get_transaction(session_), tag.data(),
                                           ZN_BLOB_LOCK_READ, nullptr, &blob, nullptr)),
        0u);
    if (blob == nullptr) return {};
    std::vector<Element> out = list_of(blob);
    zn_blob_destroy(blob);
    return out;
  }

  u32 flags_of(const Bytes& tag) {
    zn_blob* blob = nullptr;
    EXPECT_EQ(
        code_of(zn_local_session_find_blob(zn_session_handle_get_transaction(session_), tag.data(),
                                           ZN_BLOB_LOCK_READ, nullptr, &blob, nullptr)),
        0u);
    const u32 flags = blob != nullptr ? zn_blob_get_flags(blob) : 0;
    zn_blob_destroy(blob);
    return flags;
  }

  // The stored data bytes of BLOB `tag`, in list order; meta-data
  // blocklets into *meta (when given) instead.
  Bytes data_of(const Bytes& tag, std::vector<Bytes>* meta = nullptr) {
    zn_retrieve_parsed* r = nullptr;
    EXPECT_EQ(code_of(zn_retrieve_parsed_open(session_, tag.data(), tag.size(), kPlain, true, &r,
                                              nullptr)),
              0u);
    Bytes out;
    if (r == nullptr) return out;
    array_t* parsed = array_create(sizeof(zn_parsed_blocklet));
    Bytes buffer(32768);
    while (zn_retrieve_parsed_has_more(r)) {
      EXPECT_EQ(code_of(zn_retrieve_parsed_get_blocklets(r, 1, parsed, nullptr)), 0u);
      u64 count = 0;
      EXPECT_EQ(code_of(zn_retrieve_parsed_read(r, buffer.data(), buffer.size(), parsed, &count,
                                                nullptr)),
                0u);
      if (count != 1) break;
      const auto* p = static_cast<const zn_parsed_blocklet*>(array_get_element(parsed, 0));
      if (p->flags & ZN_BLOCKLET_META_DATA) {
        if (meta != nullptr) meta->emplace_back(p->data, p->data + p->length);
      } else {
        out.insert(out.end(), p->data, p->data + p->length);
      }
    }
    array_destroy(parsed);
    zn_retrieve_parsed_destroy(r);
    return out;
  }

  // Marks a stored BLOB possibly corrupt (or clears the mark), as a reader
  // finding damage (or a repair) would.
  void mark_corrupt(const Bytes& tag, bool value = true) {
    zn_retrieve_parsed* r = nullptr;
    ASSERT_EQ(code_of(zn_retrieve_parsed_open(session_, tag.data(), tag.size(), kPlain, true, &r,
                                              nullptr)),
              0u);
    EXPECT_EQ(
        code_of(zn_retrieve_parsed_set_blob_flag(r, nullptr, ZN_BLOB_FLAG_POSSIBLY_CORRUPT, value)),
        0u);
    zn_retrieve_parsed_destroy(r);
  }

  std::string root_;
  zn_transaction* transaction_ = nullptr;
  zn_zarnel* pool_ = nullptr;
  Bytes source_;      // the source's bytes: four 4 KiB blocklets
  Bytes source_tag_;  // stored under this tag
};

TEST_F(StitchMaster, WholeSourceAtOffsetZeroIsReferencesOnlyAndReadsNothing) {
  // A source with a header taken out of its second blocklet's range: the
  // meta-data blocklet goes by reference too when nothing moves.
  const Bytes data = generated(3 * kBlock, 7);
  Bytes header = generated(512, 8);
  const std::vector<Piece> pieces = {
      {Bytes(data.begin(), data.begin() + kBlock), kBlock, false},
      {meta_record(1, kBlock, header), 0, true},
      {Bytes(data.begin() + kBlock, data.begin() + 2 * kBlock), kBlock + 512, false},
      {Bytes(data.begin() + 2 * kBlock, data.end()), kBlock, false},
  };
  const Bytes source = store_pieces(pieces);
  const u64 before = blocklets_read();

  zn_stitch_master* m = master();
  Store s = begin_store();
  u64 written = 0;
  bool corrupt = true;
  ASSERT_EQ(code_of(stitch(m, s, source, 0, 0, &written, &corrupt)), 0u);
  EXPECT_EQ(written, 3 * kBlock + 512);
  EXPECT_FALSE(corrupt);
  ASSERT_EQ(code_of(zn_stitch_master_finish(m, s.store, s.calculator, nullptr)), 0u);
  const std::vector<Element> got = list_of(zn_store_parsed_get_blob(s.store));
  const Bytes copy = end_store(s);
  zn_blob_stitch_counts counts{};
  zn_stitch_master_get_counts(m, &counts);
  zn_stitch_master_destroy(m, nullptr);

  EXPECT_EQ(blocklets_read(), before);  // no data fetched
  EXPECT_EQ(counts.r, 0u);
  EXPECT_EQ(counts.s, 4u);
  EXPECT_EQ(copy, source);  // same blocklets at the same offsets: same tag
  const std::vector<Element> expected = list_of(source);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].offset, expected[i].offset);
    EXPECT_EQ(got[i].data_length, expected[i].data_length);
    EXPECT_EQ(got[i].unfiltered_length, expected[i].unfiltered_length);
    EXPECT_EQ(got[i].meta, expected[i].meta);
    EXPECT_FALSE(got[i].is_new);
  }
  EXPECT_NE(flags_of(copy) & ZN_BLOB_FLAG_FILTERED, 0u);
  EXPECT_EQ(data_of(copy), data);
  EXPECT_EQ(stat(ZN_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT), 1);
}

TEST_F(StitchMaster, SegmentsReadOnlyTheirBoundaryBlockletsAndTagAsTheSamePiecesStored) {
  // The source is four 4 KiB blocklets. A stitched segment's tag equals
  // that of its bytes stored in pieces cut where the stitch cuts them.
  struct Case {
    u64 offset;
    u64 length;         // 0: the rest of the source
    u64 reads;          // blocklets fetched
    u64 stored_length;  // what the segment is
  };
  const Case cases[] = {
      {kBlock, 2 * kBlock, 0, 2 * kBlock},   // on blocklet boundaries
      {1024, 2 * kBlock, 2, 2 * kBlock},     // both ends inside blocklets
      {5000, 100, 1, 100},                   // inside one blocklet
      {2 * kBlock, 0, 0, 2 * kBlock},        // the rest, from a boundary
      {3 * kBlock + 10, 0, 1, kBlock - 10},  // the rest, from inside the last
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    const u64 before = blocklets_read();
    zn_stitch_master* m = master();
    Store s = begin_store();
    u64 written = 0;
    bool corrupt = false;
    ASSERT_EQ(code_of(stitch(m, s, source_tag_, c.offset, c.length, &written, &corrupt)), 0u);
    EXPECT_EQ(written, c.stored_length);
    ASSERT_EQ(code_of(zn_stitch_master_finish(m, s.store, s.calculator, nullptr)), 0u);
    const Bytes stitched = end_store(s);
    zn_blob_stitch_counts counts{};
    zn_stitch_master_get_counts(m, &counts);
    zn_stitch_master_destroy(m, nullptr);

    EXPECT_EQ(blocklets_read() - before, c.reads);
    EXPECT_EQ(counts.r, c.reads);
    const Bytes expected(source_.begin() + c.offset, source_.begin() + c.offset + c.stored_length);
    EXPECT_EQ(data_of(stitched), expected);
    EXPECT_EQ(stitched, store_pieces(pieces_of(source_, c.offset, c.offset + c.stored_length)));
  }
}

TEST_F(StitchMaster, CutMetaDataIsRebasedToWhereTheSegmentLands) {
  // Stream: 4096 data bytes, a 512-byte header at 4096 (taken out into a
  // meta-data blocklet), 4096 more data bytes. The segment [4000, 5000)
  // keeps 96 data bytes of the first blocklet, the whole header, and 392
  // data bytes of the second.
  const Bytes data = generated(2 * kBlock, 11);
  Bytes header = generated(512, 12);
  const Bytes source = store_with_header(data, header);

  zn_stitch_master* m = master();
  Store s = begin_store();
  u64 written = 0;
  bool corrupt = false;
  ASSERT_EQ(code_of(stitch(m, s, source, 4000, 1000, &written, &corrupt)), 0u);
  ASSERT_EQ(code_of(zn_stitch_master_finish(m, s.store, s.calculator, nullptr)), 0u);
  const Bytes stitched = end_store(s);
  zn_stitch_master_destroy(m, nullptr);

  const std::vector<Element> got = list_of(stitched);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].offset, 0u);
  EXPECT_EQ(got[0].unfiltered_length, 96u);
  EXPECT_TRUE(got[1].meta);
  EXPECT_EQ(got[1].offset, 96u);
  EXPECT_EQ(got[2].offset, 96u);
  EXPECT_EQ(got[2].data_length, 392u);
  EXPECT_EQ(got[2].unfiltered_length, 904u);
  std::vector<Bytes> meta;
  const Bytes expected_data(data.begin() + 4000, data.begin() + kBlock + 392);
  EXPECT_EQ(data_of(stitched, &meta), expected_data);
  ASSERT_EQ(meta.size(), 1u);
  zn_meta_data moved;
  ASSERT_TRUE(zn_meta_data_deserialise(&moved, meta[0].data(), meta[0].size()));
  EXPECT_EQ(moved.offset, 96u);
  EXPECT_EQ(moved.length, 512u);
  EXPECT_EQ(Bytes(moved.data, moved.data + moved.length), header);
}

TEST_F(StitchMaster, ALaterSegmentResumesAtTheMetaDataRunAndCutsTheRecord) {
  // The same stream; two segments through one cached reader, the second
  // starting inside the header: [4000, 5000), then [4200, 4800), which
  // keeps the header's last 408 bytes and 192 data bytes after it.
  const Bytes data = generated(2 * kBlock, 13);
  Bytes header = generated(512, 14);
  const Bytes source = store_with_header(data, header);

  zn_stitch_master* m = master();
  Store s = begin_store();
  u64 written = 0;
  bool corrupt = false;
  ASSERT_EQ(code_of(stitch(m, s, source, 4000, 1000, &written, &corrupt)), 0u);
  ASSERT_EQ(code_of(stitch(m, s, source, 4200, 600, &written, &corrupt)), 0u);
  EXPECT_EQ(stat(ZN_STAT_BLOB_STITCH_SOURCE_CACHE_HIT_COUNT), 1);
  ASSERT_EQ(code_of(zn_stitch_master_finish(m, s.store, s.calculator, nullptr)), 0u);
  const Bytes stitched = end_store(s);
  zn_stitch_master_destroy(m, nullptr);

  std::vector<Bytes> meta;
  Bytes expected(data.begin() + 4000, data.begin() + kBlock + 392);
  expected.insert(expected.end(), data.begin() + kBlock, data.begin() + kBlock + 192);
  EXPECT_EQ(data_of(stitched, &meta), expected);
  ASSERT_EQ(meta.size(), 2u);
  zn_meta_data moved;
  ASSERT_TRUE(zn_meta_data_deserialise(&moved, meta[1].data(), meta[1].size()));
  EXPECT_EQ(moved.offset, 1000u);  // where the second segment landed
  EXPECT_EQ(moved.length, 408u);
  EXPECT_EQ(Bytes(moved.data, moved.data + moved.length),
            Bytes(header.begin() + 104, header.end()));
  const std::vector<Element> got = list_of(stitched);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[4].offset, 1000u);
  EXPECT_EQ(got[4].data_length, 192u);
  EXPECT_EQ(got[4].unfiltered_length, 600u);
}

TEST_F(StitchMaster, DeferredStitchesAreWrittenGroupedBySourceWhenTheSetIsFull) {
  const Bytes other = generated(4 * kBlock, 2);
  const Bytes other_tag = store_pieces(pieces_of(other, 0, other.size()));
  zn_blob_space* space = zn_zarnel_get_blob_tree(pool_)->space;
  const i64 opened = stat(ZN_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT);

  // Five stitches alternating between the two sources, one block each;
  // the set holds four, so the fifth is written at once and the four
  // follow, each source through one reader.
  struct Step {
    const Bytes* tag;
    u64 source_offset;
  };
  const Step steps[] = {{&source_tag_, 0},
                        {&other_tag, kBlock},
                        {&source_tag_, 2 * kBlock},
                        {&other_tag, 3 * kBlock},
                        {&source_tag_, kBlock}};
  zn_stitch_master* m = master(4, 16);
  Store s = begin_store();
  Bytes expected;
  u64 destination = 0;
  for (const Step& step : steps) {
    const bool deferring = destination < 4 * kBlock;
    u64 written = 0;
    bool corrupt = false;
    ASSERT_EQ(code_of(stitch(m, s, *step.tag, step.source_offset, kBlock, &written, &corrupt)), 0u);
    EXPECT_EQ(written, kBlock);
    if (deferring) {
      EXPECT_EQ(zn_store_parsed_get_offset(s.store), destination);  // nothing written yet
      EXPECT_EQ(zn_stitch_master_get_length(m), destination + kBlock);
      EXPECT_NE(zn_blob_space_find(space, step.tag->data()), nullptr);  // protected
    }
    const Bytes& bytes = step.tag == &source_tag_ ? source_ : other;
    expected.insert(expected.end(), bytes.begin() + step.source_offset,
                    bytes.begin() + step.source_offset + kBlock);
    destination += kBlock;
    zn_store_parsed_set_offset(s.store, destination);
  }
  EXPECT_EQ(stat(ZN_STAT_BLOB_STITCH_DEFERRED_COUNT), 4);
  EXPECT_EQ(stat(ZN_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT) - opened, 2);
  ASSERT_EQ(code_of(zn_stitch_master_finish(m, s.store, s.calculator, nullptr)), 0u);
  // Released once written (the cached reader held its own reference).
  EXPECT_EQ(zn_blob_space_find(space, source_tag_.data()), nullptr);
  EXPECT_EQ(zn_blob_space_find(space, other_tag.data()), nullptr);
  const Bytes stitched = end_store(s);
  zn_stitch_master_destroy(m, nullptr);
  EXPECT_EQ(data_of(stitched), expected);
  EXPECT_EQ(stat(zn_statistics_stitch_count_id(5)), 1);
}

TEST_F(StitchMaster, FinishWritesWhatIsDeferredAndCancelWritesNothing) {
  zn_blob_space* space = zn_zarnel_get_blob_tree(pool_)->space;
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel);
    zn_stitch_master* m = master(4, 16);
    Store s = begin_store();
    u64 written = 0;
    bool corrupt = false;
    ASSERT_EQ(code_of(stitch(m, s, source_tag_, kBlock, 2 * kBlock, &written, &corrupt)), 0u);
    EXPECT_EQ(zn_store_parsed_get_blocklet_count(s.store), 0u);
    EXPECT_NE(zn_blob_space_find(space, source_tag_.data()), nullptr);
    if (cancel) {
      zn_stitch_master_flush(m, nullptr);
      EXPECT_EQ(zn_store_parsed_get_blocklet_count(s.store), 0u);
      EXPECT_EQ(code_of(zn_store_parsed_cancel(s.store, nullptr)), 0u);
      zn_store_parsed_destroy(s.store);
      zn_tag_calculator_destroy(s.calculator);
    } else {
      ASSERT_EQ(code_of(zn_stitch_master_finish(m, s.store, s.calculator, nullptr)), 0u);
      const Bytes stitched = end_store(s);
      EXPECT_EQ(data_of(stitched), Bytes(source_.begin() + kBlock, source_.begin() + 3 * kBlock));
    }
    EXPECT_EQ(zn_blob_space_find(space, source_tag_.data()), nullptr);
    zn_stitch_master_destroy(m, nullptr);
  }
}

TEST_F(StitchMaster, CutPatternsAreFilledFromTheirByteOnlyWhenOneByteRepeats) {
  // Sources of a data blocklet and a 4 KiB pattern; the segment cuts into
  // the pattern.
  struct Case {
    u32 pattern;
    u32 code;
  };
  const Case cases[] = {{0x00000000, 0}, {0x5A5A5A5A, 0}, {0x01020304, ZN_ERROR_NOT_SUPPORTED}};
  const Bytes head = generated(kBlock, 31);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    Bytes fill(kBlock);
    for (u64 i = 0; i < kBlock; i++) fill[i] = static_cast<u8>(c.pattern >> (8 * (i % 4)));
    Store s = begin_store();
    add(s, {head, kBlock, false});
    const Bytes hash = clusters().hash_of(fill);
    zn_parsed_blocklet p;
    zn_parsed_blocklet_initialise_checked(&p, nullptr, kBlock, 0, kBlock, kBlock,
                                          ZN_BLOCKLET_PATTERN, 0, c.pattern, hash.data(),
                                          hash.size());
    ASSERT_EQ(code_of(zn_store_parsed_data(s.store, nullptr, &p)), 0u);
    zn_tag_calculator_add_blocklet(s.calculator, &p.hash, kBlock, kBlock);
    const Bytes source = end_store(s);

    zn_stitch_master* m = master();
    Store t = begin_store();
    u64 written = 0;
    bool corrupt = false;
    const u64 es = stitch(m, t, source, kBlock - 100, 1100, &written, &corrupt);
    const std::string text = es != 0 ? text_of(es_copy(es)) : "";
    ASSERT_EQ(code_of(es), c.code);
    if (c.code != 0) {
      EXPECT_NE(text.find("Writing a BLOB segment that cuts through a multi-byte pattern blocklet "
                          "is not supported."),
                std::string::npos)
          << text;
      zn_stitch_master_flush(m, nullptr);
      EXPECT_EQ(code_of(zn_store_parsed_cancel(t.store, nullptr)), 0u);
      zn_store_parsed_destroy(t.store);
      zn_tag_calculator_destroy(t.calculator);
    } else {
      ASSERT_EQ(code_of(zn_stitch_master_finish(m, t.store, t.calculator, nullptr)), 0u);
      const Bytes stitched = end_store(t);
      Bytes expected(head.end() - 100, head.end());
      expected.insert(expected.end(), fill.begin(), fill.begin() + 1000);
      EXPECT_EQ(data_of(stitched), expected);
    }
    zn_stitch_master_destroy(m, nullptr);
  }
}

TEST_F(StitchMaster, BlockletMissingFromItsClusterFailsTheCopyUnlessAllowed) {
  for (const bool allow : {true, false}) {
    SCOPED_TRACE(allow);
    // A source listing one blocklet its cluster does not hold, its header
    // mark cleared: only storing by reference finds the damage.
    const Piece held{generated(kBlock, allow ? 51 : 52), kBlock, false};
    const Piece lost{generated(kBlock, allow ? 61 : 62), kBlock, false};
    Store s = begin_store();
    add(s, held);
    zn_parsed_blocklet p = parsed_of(lost);
    p.data = nullptr;
    bool flagged = false;
    ASSERT_EQ(code_of(zn_store_parsed_in_cluster(s.store, nullptr, &p, 1, true, &flagged)), 0u);
    zn_tag_calculator_add_blocklet(s.calculator, &p.hash, kBlock, kBlock);
    const Bytes source = end_store(s);
    mark_corrupt(source, false);
    const u64 before = blocklets_read();

    zn_stitch_master* m = master();
    Store t = begin_store();
    u64 written = 0;
    bool corrupt = false;
    const u64 es = stitch(m, t, source, 0, 0, &written, &corrupt, allow);
    const std::string text = es != 0 ? text_of(es_copy(es)) : "";
    EXPECT_TRUE(corrupt);
    if (allow) {
      ASSERT_EQ(code_of(es), 0u);
      ASSERT_EQ(code_of(zn_stitch_master_finish(m, t.store, t.calculator, nullptr)), 0u);
      const Bytes copy = end_store(t);
      EXPECT_NE(flags_of(copy) & ZN_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
    } else {
      EXPECT_EQ(code_of(es), ZN_ERROR_CORRUPTION);
      EXPECT_NE(text.find("Source BLOB is corrupt."), std::string::npos) << text;
      zn_stitch_master_flush(m, nullptr);
      EXPECT_EQ(code_of(zn_store_parsed_cancel(t.store, nullptr)), 0u);
      zn_store_parsed_destroy(t.store);
      zn_tag_calculator_destroy(t.calculator);
    }
    zn_stitch_master_destroy(m, nullptr);
    EXPECT_EQ(blocklets_read(), before);                              // found without reading
    EXPECT_NE(flags_of(source) & ZN_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);  // marked for readers
  }
}

TEST_F(StitchMaster, PoolsWithoutFullHashesNeverDefer) {
  zn_settings_set_integer(pool_->settings, ZN_SETTING_BLOBStoresFullHash, 0);
  const i64 deferred = stat(ZN_STAT_BLOB_STITCH_DEFERRED_COUNT);
  zn_stitch_master* m = master(4, 16);
  zn_settings_set_integer(pool_->settings, ZN_SETTING_BLOBStoresFullHash, 1);
  Store s = begin_store();
  u64 written = 0;
  bool corrupt = false;
  ASSERT_EQ(code_of(stitch(m, s, source_tag_, 0, kBlock, &written, &corrupt)), 0u);
  EXPECT_EQ(zn_store_parsed_get_offset(s.store), kBlock);  // written at once
  EXPECT_EQ(stat(ZN_STAT_BLOB_STITCH_DEFERRED_COUNT), deferred);
  ASSERT_EQ(code_of(zn_stitch_master_finish(m, s.store, s.calculator, nullptr)), 0u);
  end_store(s);
  zn_stitch_master_destroy(m, nullptr);
}

TEST_F(StitchMaster, SourcesThatCannotBeCopiedAnswerTheirCode) {
  // A source whose second blocklet says it stands for more stream bytes
  // than it holds, with no meta-data to account for them.
  const Bytes data = generated(2 * kBlock, 21);
  const Bytes lying = store_pieces({
      {Bytes(data.begin(), data.begin() + kBlock), kBlock, false},
      {Bytes(data.begin() + kBlock, data.end()), kBlock + 100, false},
  });
  const Bytes corrupt_source = store_pieces(pieces_of(generated(kBlock, 22), 0, kBlock));
  mark_corrupt(corrupt_source);
  const Bytes unknown(zn_zarnel_get_tag_width(pool_), 0xEE);

  struct Case {
    const char* name;
    const Bytes* tag;
    bool allow_corrupt;
    u64 offset;
    u64 length;
    u32 code;
    const char* text;
    bool corrupt;
    Bytes stored = {};  // what a copy that goes on holds (checked when not empty)
  };
  // Allowed, the contradicting blocklet's stored bytes are taken as the
  // stream's own.
  const Bytes lying_range(data.begin() + kBlock + 10, data.begin() + kBlock + 60);
  const Case cases[] = {
      {"unknown", &unknown, false, 0, 0, ZN_ERROR_BLOB_NOT_FOUND, "", false},
      {"outside", &source_tag_, false, 3 * kBlock, 2 * kBlock, ZN_ERROR_INVALID_ARGUMENT,
       "The requested segment is not in the source BLOB. Segment offset is 12288, length is "
       "8192. Source BLOB length is 16384.",
       false},
      {"corrupt", &corrupt_source, false, 0, 0, ZN_ERROR_CORRUPTION, "Source BLOB is corrupt.",
       true},
      {"corrupt allowed", &corrupt_source, true, 0, 0, 0, "", true},
      {"contradicting", &lying, false, kBlock + 10, 50, ZN_ERROR_CORRUPTION,
       "Meta-data blocklet length mismatch.", true},
      {"contradicting allowed", &lying, true, kBlock + 10, 50, 0, "", true, lying_range},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zn_stitch_master* m = master();
    Store s = begin_store();
    u64 written = 0;
    bool corrupt = false;
    const u64 es = stitch(m, s, *c.tag, c.offset, c.length, &written, &corrupt, c.allow_corrupt);
    const std::string text = es != 0 ? text_of(es_copy(es)) : "";
    EXPECT_EQ(code_of(es), c.code);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_EQ(corrupt, c.corrupt);
    if (c.code != 0) {
      EXPECT_NE(text.find("data to new BLOB."), std::string::npos) << text;
      zn_stitch_master_flush(m, nullptr);
      EXPECT_EQ(code_of(zn_store_parsed_cancel(s.store, nullptr)), 0u);
      zn_store_parsed_destroy(s.store);
      zn_tag_calculator_destroy(s.calculator);
    } else {
      ASSERT_EQ(code_of(zn_stitch_master_finish(m, s.store, s.calculator, nullptr)), 0u);
      const Bytes stitched = end_store(s);
      EXPECT_NE(flags_of(stitched) & ZN_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
      if (!c.stored.empty()) {
        EXPECT_EQ(data_of(stitched), c.stored);
      }
    }
    zn_stitch_master_destroy(m, nullptr);
  }
  // The contradicting source is marked so that readers pass it over.
  EXPECT_NE(flags_of(lying) & ZN_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
}

TEST_F(StitchMaster, PoolsTaggingByContentHashRefuseAMaster) {
  zn_settings_set_integer(pool_->settings, ZN_SETTING_BLOBTag, 0);
  zn_stitch_master* m = nullptr;
  EXPECT_EQ(code_of(zn_stitch_master_create(local(), 0, 0, nullptr, &m)), ZN_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(m, nullptr);
}

}  // namespace zn_stitch_master_test
}  // namespace
