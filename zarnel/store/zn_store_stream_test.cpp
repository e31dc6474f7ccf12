// The store stream over the rig's local store (the real cluster cache,
// views, index, matcher and journals; a counting deletion). What is
// pinned: the blocklet list a stored stream leaves, against the parser
// run once over the whole
// stream (offsets, cluster or pattern, lengths, new and meta-data flags,
// duplicates by reference), for unfiltered and filtered tar archives under
// each BLOBTag, whatever the split of the writes, buffered or through the
// unbuffered road of the local port; non-linear writes and the holes they
// leave; the data shift; the refusals (non-linear under Hash tags and
// without full hashes, writes after the tag); finish twice and cancel.
#include "zarnel/store/zn_store_stream.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "halvex/datapath/hx_blocklet_parser.h"
#include "halvex/datapath/hx_compress.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_util.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_matcher_testing.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/engine/zn_engine_parsed.h"
#include "zarnel/filter/zn_filter_testing.h"
#include "zarnel/parse/zn_blob_parser.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/store/zn_delete_seam_testing.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/store/zn_local_engine_testing.h"
#include "zarnel/store/zn_local_stream_testing.h"
#include "zarnel/view/zn_store_rig_testing.h"
#include "zarnel/store/zn_local_session.h"
#include "zarnel/store/zn_tag_calculator.h"
#include "testsupport/scratch_dir.h"

namespace {
namespace zn_store_stream_test {

using Bytes = std::vector<u8>;

using zn_local_stream_testing::code_of;
using zn_local_stream_testing::random_bytes;
using zn_local_stream_testing::text_kept;
using zn_local_stream_testing::text_of;

// How a pool of the rig is set up.
struct Pool {
  i64 tag = ZN_TAG_ALGORITHM_HASH_OF_HASHES;
  bool full_hash = true;
  i64 maximum = 8192;  // MaximumBlockletLength; minimum and mean follow
  i64 fixed = 0;       // a Fixed parser of this block size, when not 0
};

// One blocklet of a stored BLOB, as the list keeps it.
struct Row {
  u64 offset;
  u32 cluster;  // or the pattern, with flag 8
  u64 length;   // unfiltered
  u32 data_length;
  u8 flags;
  Bytes hash;
  bool operator==(const Row& o) const {
    return offset == o.offset && cluster == o.cluster && length == o.length &&
           data_length == o.data_length && flags == o.flags && hash == o.hash;
  }
};

std::ostream& operator<<(std::ostream& out, const Row& r) {
  return out << "{@" << r.offset << " c" << r.cluster << " l" << r.length << " d" << r.data_length
             << " f" << int(r.flags) << "}";
}

// What one store left: the tag and the BLOB's list and length.
struct Stored {
  Bytes tag;
  std::vector<Row> rows;
  u64 length = 0;
};

// A ustar archive of `files` files of sizes up to `largest`; every third
// file repeats the first, so blocklets repeat inside the stream.
std::string tar_stream(int files, u64 largest, u64 seed) {
  std::string dir = test_scratch::path("zn_store_stream_XXXXXX");
  const std::string root = mkdtemp(dir.data());
  std::mt19937_64 rng(seed);
  std::string first;
  for (int i = 0; i < files; ++i) {
    std::string c(rng() % (largest + 1), '\0');
    for (char& ch : c) ch = static_cast<char>(i % 2 ? 'a' + rng() % 4 : rng());
    if (i == 0) first = c;
    if (i % 3 == 2) c = first;
    std::ofstream(root + "/f" + std::to_string(i), std::ios::binary) << c;
  }
  std::string out = zn_testing::run(
      "tar --format=ustar --sort=name --mtime=@1 --owner=0 "
      "--group=0 -cf - -C " +
      root + " .");
  std::filesystem::remove_all(root);
  return out;
}

// Random write sizes from 1 to `largest` that add up to `total`.
std::vector<u64> random_split(u64 total, u64 largest, u64 seed) {
  std::mt19937_64 rng(seed);
  std::vector<u64> out;
  for (u64 at = 0; at < total;) {
    const u64 n = std::min<u64>(total - at, 1 + rng() % largest);
    out.push_back(n);
    at += n;
  }
  return out;
}

// The rig's local store (the real cluster cache, views, index and matcher;
// the counting deletion), one local session on it; each open() makes a
// fresh pool.
class StoreStream : public ::testing::Test, protected zn_local_stream_testing::StreamRig {
 protected:
  void TearDown() override { close(); }

  void open(const Pool& pool) {
    close();
    zn_session_testing::start_halvex();
    // In memory where there is a tmpfs: nothing here is about what a disk
    // keeps, and the pool's syncs would cost most of the time.
    root_ = zn_view_testing::make_scratch_root();
    ASSERT_FALSE(root_.empty());
    root_ += "/";
    zn_store_testing::LocalEngineOptions options;
    options.configure = [pool](zn_settings* s) {
      zn_settings_set_integer(s, ZN_SETTING_BLOBTag, pool.tag);
      zn_settings_set_integer(s, ZN_SETTING_BLOBStoresFullHash, pool.full_hash ? 1 : 0);
      zn_local_stream_testing::small_blocklets(s, pool.maximum / 8, pool.maximum / 4, pool.maximum,
                                               pool.maximum / 2);
      // Stored lengths are then the blocklets' own.
      zn_settings_set_integer(s, ZN_SETTING_CompressionFunction, COMPRESS_NONE);
      if (pool.fixed != 0) {
        zn_settings_set_integer(s, ZN_SETTING_BlockletParser, BLOCKLET_PARSER_FIXED);
        zn_settings_set_integer(s, ZN_SETTING_MeanBlockletLength, pool.fixed);
      }
    };
    ASSERT_EQ(code_of(open_rig(root_, options, true, false)), 0u);
  }

  void close() {
    EXPECT_EQ(code_of(close_rig()), 0u);
    if (!root_.empty()) std::filesystem::remove_all(root_);
    root_.clear();
  }

  zn_transaction* transaction() { return zn_local_session_get_transaction(port()); }
  zn_zarnel* pool() { return zn_transaction_get_zarnel(transaction()); }

  zn::store_stream_port* create(zn::store_stream_options options = {}) {
    zn::store_stream_port* s = nullptr;
    EXPECT_EQ(code_of(port()->create_store_stream(options, nullptr, &s)), 0u);
    return s;
  }

  // The stored BLOB of `tag`: its list and length.
  Stored stored(const Bytes& tag) {
    Stored out;
    out.tag = tag;
    zn_blob* blob = nullptr;
    EXPECT_EQ(code_of(zn_local_session_find_blob(port(), tag.data(), ZN_BLOB_LOCK_READ, nullptr,
                                                 &blob, nullptr)),
              0u);
    if (blob == nullptr) return out;
    out.length = zn_blob_get_length(blob);
    zn_blob_blocklet* b = zn_blob_create_blocklet(blob);
    const u64 width = zn_blob_get_hash_width(blob);
    for (u64 i = 0; i < zn_blob_get_blocklet_count(blob); i++) {
      EXPECT_EQ(code_of(zn_blob_get_blocklet(blob, i, nullptr, b)), 0u);
      u64 length = 0;
      EXPECT_EQ(code_of(zn_blob_get_unfiltered_length(blob, i, nullptr, &length)), 0u);
      Row r{zn_blob_blocklet_get_offset(b),
            (zn_blob_blocklet_get_flags(b) & ZN_BLOB_BLOCKLET_FLAG_PATTERN)
                ? zn_blob_blocklet_get_pattern(b)
                : zn_blob_blocklet_get_cluster_number(b),
            length,
            zn_blob_blocklet_get_data_length(b),
            zn_blob_blocklet_get_flags(b),
            Bytes(width)};
      zn_blob_blocklet_get_hash(b, r.hash.data(), width);
      out.rows.push_back(r);
    }
    zn_blob_blocklet_destroy(b);
    zn_blob_destroy(blob);
    return out;
  }

  // Writes `data` through a new port stream in pieces of `split`
  // (cycled), buffered or unbuffered, finishes and returns the BLOB.
  Stored store(const std::string& data, const std::vector<u64>& split, bool partial,
               zn::store_stream_options options = {}) {
    zn::store_stream_port* s = create(options);
    if (s == nullptr) return {};
    const u8* bytes = reinterpret_cast<const u8*>(data.data());
    u64 at = 0;
    u64 held = 0;  // unbuffered: bytes the stream left with us
    for (u64 i = 0; at < data.size(); i++) {
      const u64 n = std::min<u64>(split[i % split.size()], data.size() - at);
      if (partial) {
        u64 written = 0;
        EXPECT_EQ(text_of(s->write_partial(bytes + at - held, held + n, &written)), "");
        held = held + n - written;
      } else {
        EXPECT_EQ(text_of(s->write(bytes + at, n)), "");
      }
      at += n;
    }
    // The last call presents what is left as a plain write.
    if (held > 0) {
      EXPECT_EQ(code_of(s->write(bytes + at - held, held)), 0u);
    }
    Bytes tag(width_);
    EXPECT_EQ(text_of(s->finish(tag.data())), "");
    EXPECT_TRUE(s->is_finished());
    s->destroy();
    return stored(tag);
  }

  std::string root_;
};

// The rows the parser gives for `stream` fed once in the store's windows,
// placed from `offset` on as a store places them: meta-data blocklets
// (flag 1, no length of their own) before the data they precede, the first
// occurrence of a hash not in `seen` new (flag 2), every later one a
// reference. Clusters are left 0: expect_rows resolves them.
std::vector<Row> parsed_rows(const zn_settings* settings, const std::string& stream,
                             u32 filter_type, u64 offset, std::set<Bytes>* seen) {
  zn_blob_parser* p = nullptr;
  EXPECT_EQ(zn_blob_parser_create(settings, nullptr, 0, nullptr, static_cast<u8>(filter_type),
                                  nullptr, &p),
            0u);
  zn_blob_parser_set_position(p, offset);
  std::vector<Row> rows;
  const u64 width = zn_settings_get_stored_hash_width(settings);
  const u64 maximum =
      static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_MaximumBlockletLength));
  const u64 window = std::max<u64>(zn_blob_parser_buffer_size(settings), 2 * maximum);
  const u8* bytes = reinterpret_cast<const u8*>(stream.data());
  for (u64 at = 0, carried = 0;;) {
    const u64 fresh = std::min<u64>(window - carried, stream.size() - at - carried);
    const bool last = at + carried + fresh == stream.size();
    EXPECT_EQ(zn_blob_parser_parse(p, bytes + at, carried, fresh, last), 0u);
    zn_parsed_blocklet b;
    while (zn_blob_parser_next_blocklet(p, &b) == 1) {
      const Bytes h(b.hash.bytes, b.hash.bytes + width);
      u8 flags = (b.flags & ZN_BLOCKLET_META_DATA) ? ZN_BLOB_BLOCKLET_FLAG_METADATA : 0;
      if (seen->insert(h).second) flags |= ZN_BLOB_BLOCKLET_FLAG_NEW;
      rows.push_back(Row{offset, 0, b.unfiltered_length, static_cast<u32>(b.length), flags, h});
      offset += b.unfiltered_length;
    }
    const u64 used = zn_blob_parser_get_consumed(p);
    at += used;
    carried = carried + fresh - used;
    if (last) break;
  }
  zn_blob_parser_destroy(p);
  return rows;
}

// The stored rows against the expected ones. Clusters are the store's to
// choose: a new copy names one (never 0), and every reference to the same
// hash must name it too; a pattern's row keeps its pattern value.
void expect_rows(const std::vector<Row>& got, const std::vector<Row>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  std::map<Bytes, u32> cluster_of;
  for (u64 i = 0; i < expected.size(); i++) {
    Row want = expected[i];
    if (!(want.flags & ZN_BLOB_BLOCKLET_FLAG_PATTERN)) {
      if (want.flags & ZN_BLOB_BLOCKLET_FLAG_NEW) cluster_of[want.hash] = got[i].cluster;
      want.cluster = cluster_of[want.hash];
      EXPECT_NE(got[i].cluster, 0u) << i;
    }
    EXPECT_EQ(got[i], want) << i;
  }
}

// The store stream's list against the one derived here from the parser
// fed once: same offsets, lengths, hashes and flags (new for a first
// occurrence, meta-data), every repeat in the cluster of its first copy.
// Then every split of the writes, buffered or unbuffered, gives the same
// list and the same tag.
TEST_F(StoreStream, AnySplitStoresTheParsersBlockletsAndOneTag) {
  zn_testing::FilterRegistrar registrar;
  const std::string tar = tar_stream(14, 30000, 7);
  struct Case {
    u32 filter_type;
    i64 tag;
  };
  const Case cases[] = {{1, ZN_TAG_ALGORITHM_HASH},           {1, ZN_TAG_ALGORITHM_HASH_OF_HASHES},
                        {1, ZN_TAG_ALGORITHM_SEQUENCE},       {3, ZN_TAG_ALGORITHM_HASH},
                        {3, ZN_TAG_ALGORITHM_HASH_OF_HASHES}, {3, ZN_TAG_ALGORITHM_SEQUENCE}};
  for (const Case& c : cases) {
    SCOPED_TRACE("filter type " + std::to_string(c.filter_type) + ", BLOBTag " +
                 std::to_string(c.tag));
    zn::store_stream_options options;
    options.filter_type = c.filter_type;
    Pool setup;
    setup.tag = c.tag;
    open(setup);
    const Stored whole = store(tar, {tar.size()}, false, options);
    ASSERT_FALSE(whole.rows.empty());
    EXPECT_EQ(whole.length, tar.size());

    std::set<Bytes> seen;
    const std::vector<Row> expected =
        parsed_rows(zn_zarnel_get_settings(pool()), tar, c.filter_type, 0, &seen);
    u64 meta = 0;
    for (const Row& r : expected) meta += (r.flags & ZN_BLOB_BLOCKLET_FLAG_METADATA) != 0;
    EXPECT_EQ(meta > 0, c.filter_type == 3);
    expect_rows(whole.rows, expected);
    // Hash: the digest of the bytes; HashOfHashes: of the blocklet hashes
    // in offset order, meta-data first.
    if (c.tag != ZN_TAG_ALGORITHM_SEQUENCE) {
      std::string hashed = tar;
      if (c.tag == ZN_TAG_ALGORITHM_HASH_OF_HASHES) {
        hashed.clear();
        for (const Row& r : expected) hashed.append(r.hash.begin(), r.hash.end());
      }
      Bytes digest(width_);
      signature* sg = sg_create(zn_settings_get_hash_function(zn_zarnel_get_settings(pool())));
      sg_whole(sg, hashed.data(), hashed.size(), digest.data());
      sg_destroy(sg);
      EXPECT_EQ(whole.tag, digest);
    } else {
      EXPECT_NE(whole.tag, Bytes(width_, 0));
    }

    for (int round = 0; round < 4; round++) {
      SCOPED_TRACE("round " + std::to_string(round));
      const bool partial = round % 2 == 1;
      const std::vector<u64> split = random_split(tar.size(), round < 2 ? 700 : 70000, round + 1);
      open(setup);
      const Stored again = store(tar, split, partial, options);
      EXPECT_EQ(again.tag, whole.tag);
      EXPECT_EQ(again.rows, whole.rows);
    }
  }
}

// The golden list of a filtered tar, a hole after it and a chunk of zeros
// written past the hole: the tar's rows as the parser gives them (repeats
// by reference, meta-data), the hole one zero pattern flagged hole filler
// (no cluster), the zeros new data with the same hash as the hole.
TEST_F(StoreStream, GoldenListOfTarHoleAndZeros) {
  zn_testing::FilterRegistrar registrar;
  const std::string tar = tar_stream(10, 20000, 8);
  Pool setup;
  setup.maximum = 4096;
  open(setup);
  zn::store_stream_options options;
  options.filter_type = 3;
  const std::string zeros(4096, '\0');
  zn::store_stream_port* s = create(options);
  for (u64 at = 0; at < tar.size(); at += 1000) {
    ASSERT_EQ(code_of(s->write(tar.data() + at, std::min<u64>(1000, tar.size() - at))), 0u);
  }
  const u64 hole = tar.size();
  ASSERT_EQ(code_of(s->seek(hole + 4096)), 0u);
  ASSERT_EQ(code_of(s->write(zeros.data(), zeros.size())), 0u);
  Bytes tag(width_);
  ASSERT_EQ(code_of(s->finish(tag.data())), 0u);
  s->destroy();
  const Stored got = stored(tag);
  EXPECT_EQ(got.length, hole + 8192);

  const zn_settings* settings = zn_zarnel_get_settings(pool());
  std::set<Bytes> seen;
  std::vector<Row> expected = parsed_rows(settings, tar, 3, 0, &seen);
  // The script holds what it is meant to: meta-data and repeats.
  u64 meta = 0;
  u64 repeats = 0;
  for (const Row& r : expected) {
    meta += (r.flags & ZN_BLOB_BLOCKLET_FLAG_METADATA) != 0;
    repeats += (r.flags & ZN_BLOB_BLOCKLET_FLAG_NEW) == 0;
  }
  EXPECT_GT(meta, 0u);
  EXPECT_GT(repeats, 0u);
  Bytes zero_digest(zn_settings_get_stored_hash_width(settings));
  signature* sg = sg_create(zn_settings_get_hash_function(settings));
  sg_whole(sg, zeros.data(), zeros.size(), zero_digest.data());
  sg_destroy(sg);
  expected.push_back(Row{hole, 0, 4096, 4096,
                         ZN_BLOB_BLOCKLET_FLAG_PATTERN | ZN_BLOB_BLOCKLET_FLAG_HOLE_FILLER,
                         zero_digest});
  const std::vector<Row> after = parsed_rows(settings, zeros, 3, hole + 4096, &seen);
  expected.insert(expected.end(), after.begin(), after.end());
  expect_rows(got.rows, expected);
}

// One write of a scripted store: bytes [position, position + length) of
// one fixed random stream, or zeros there.
struct Op {
  u64 position;
  u64 length;
  bool zeros = false;
};

// The edge cases of writing out of order, as scripted stores: the first
// script's last write answers `code` (and `text`); a script that succeeds
// gives the tag of the in-order script `same_as`.
TEST_F(StoreStream, ScriptedEdgeCases) {
  struct Case {
    const char* name;
    Pool pool;
    bool check_data;
    std::vector<Op> ops;
    u32 code;
    const char* text;
    std::vector<Op> same_as;
  };
  Pool hash;
  hash.tag = ZN_TAG_ALGORITHM_HASH;
  Pool hashes;  // HashOfHashes
  Pool short_hashes;
  short_hashes.full_hash = false;
  Pool fixed;  // cuts every 100 bytes, so segment ends are cuts too
  fixed.fixed = 100;
  Pool fixed_longest;  // cuts where hole chunks end
  fixed_longest.maximum = 4096;
  fixed_longest.fixed = 4096;
  Pool sequence;
  sequence.tag = ZN_TAG_ALGORITHM_SEQUENCE;
  const Case cases[] = {
      {"10 then 5 bytes is one write of 15", hashes, false, {{0, 10}, {10, 5}}, 0, "", {{0, 15}}},
      {"the same under Hash tags", hash, false, {{0, 10}, {10, 5}}, 0, "", {{0, 15}}},
      {"Hash tags refuse a seek back",
       hash,
       false,
       {{0, 100}, {50, 10}},
       ZN_ERROR_NOT_SUPPORTED,
       "Non-linear BLOB store is not supported with the current BLOB tag type.",
       {}},
      {"short hashes refuse a seek forward",
       short_hashes,
       false,
       {{0, 100}, {200, 10}},
       ZN_ERROR_NOT_SUPPORTED,
       "Non-linear BLOB store is only supported with full BLOB blocklet hashes.",
       {}},
      {"100-199 then 0-99 is 0-199", fixed, false, {{100, 100}, {0, 100}}, 0, "", {{0, 200}}},
      {"a hole is a run of zeros",
       fixed,
       false,
       {{0, 100}, {200, 100}},
       0,
       "",
       {{0, 100}, {100, 100, true}, {200, 100}}},
      {"with check data too",
       fixed,
       true,
       {{0, 100}, {200, 100}},
       0,
       "",
       {{0, 100}, {100, 100, true}, {200, 100}}},
      {"a long hole in chunks of the longest blocklet",
       fixed_longest,
       false,
       {{0, 4096}, {20480, 4096}},
       0,
       "",
       {{0, 4096}, {4096, 16384, true}, {20480, 4096}}},
      {"a sequence-tagged BLOB stored backwards",
       sequence,
       false,
       {{3000, 5000}, {0, 3000}},
       0,
       "",
       {}},
  };
  const Bytes source = random_bytes(64 * 1024, 11);
  const Bytes zeros(64 * 1024, 0);
  // Runs a script on a fresh pool: the last write's error stack, and the
  // tag when every write succeeded.
  auto run = [&](const Case& c, const std::vector<Op>& ops, Bytes* tag) -> u64 {
    open(c.pool);
    zn::store_stream_options options;
    options.check_data = c.check_data;
    zn::store_stream_port* s = create(options);
    u64 es = 0;
    for (const Op& op : ops) {
      if (es != 0) es_free(es);
      EXPECT_EQ(code_of(s->seek(op.position)), 0u);
      es = s->write((op.zeros ? zeros : source).data() + op.position, op.length);
    }
    if (es == 0) {
      tag->assign(width_, 0);
      EXPECT_EQ(code_of(s->finish(tag->data())), 0u);
    }
    s->destroy();
    return es;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes tag;
    const u64 es = run(c, c.ops, &tag);
    const std::string text = text_of(es == 0 ? 0 : es_copy(es));
    EXPECT_EQ(code_of(es), c.code);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    if (c.code != 0) continue;
    u64 end = 0;
    for (const Op& op : c.ops) end = std::max(end, op.position + op.length);
    const Stored got = stored(tag);
    EXPECT_EQ(got.length, end);
    if (c.same_as.empty()) {
      // Named by the pool's counter: a tag that is not all zeros.
      EXPECT_NE(tag, Bytes(width_, 0));
      continue;
    }
    Bytes in_order;
    EXPECT_EQ(code_of(run(c, c.same_as, &in_order)), 0u);
    EXPECT_EQ(tag, in_order);
  }
}

// A hole's rows: zero patterns flagged hole filler (no cluster), each at
// most the longest blocklet; with check data zero blocklets with data in
// a cluster, flagged hole filler but not pattern.
TEST_F(StoreStream, HolesAreFilledWithZeroChunks) {
  const Bytes source = random_bytes(64 * 1024, 12);
  for (const bool check_data : {false, true}) {
    SCOPED_TRACE(check_data ? "check data" : "patterns");
    Pool setup;
    setup.maximum = 4096;
    open(setup);
    zn::store_stream_options options;
    options.check_data = check_data;
    zn::store_stream_port* s = create(options);
    ASSERT_EQ(code_of(s->write(source.data(), 1000)), 0u);
    ASSERT_EQ(code_of(s->seek(10000)), 0u);
    ASSERT_EQ(code_of(s->write(source.data() + 10000, 1000)), 0u);
    EXPECT_EQ(s->length(), 11000u);
    Bytes tag(width_);
    ASSERT_EQ(code_of(s->finish(tag.data())), 0u);
    s->destroy();
    const Stored got = stored(tag);
    EXPECT_EQ(got.length, 11000u);
    std::vector<std::pair<u64, u64>> holes;  // offset, length of each hole filler
    for (const Row& r : got.rows) {
      if (!(r.flags & ZN_BLOB_BLOCKLET_FLAG_HOLE_FILLER)) continue;
      holes.emplace_back(r.offset, r.length);
      EXPECT_EQ((r.flags & ZN_BLOB_BLOCKLET_FLAG_PATTERN) != 0, !check_data);
      if (check_data) {
        EXPECT_NE(r.cluster, 0u);
      } else {
        EXPECT_EQ(r.cluster, 0u);  // the pattern value
      }
    }
    const std::vector<std::pair<u64, u64>> want = {{1000, 4096}, {5096, 4096}, {9192, 808}};
    EXPECT_EQ(holes, want);
  }
}

// The data shift adds its constant to every little-endian 16-bit word
// counted from the BLOB's start: a shifted store gives the BLOB of the
// bytes shifted beforehand, whatever the split, odd pieces included.
TEST_F(StoreStream, DataShiftIsCountedFromTheBlobsStart) {
  const Bytes source = random_bytes(40001, 13);
  Bytes shifted = source;
  zn_offset_u16_values(shifted.data(), shifted.size(), 0x1234);
  const std::string plain(source.begin(), source.end());
  const std::string expected(shifted.begin(), shifted.end());
  for (const i64 tag : {ZN_TAG_ALGORITHM_HASH, ZN_TAG_ALGORITHM_HASH_OF_HASHES}) {
    Pool setup;
    setup.tag = tag;
    open(setup);
    const Stored want = store(expected, {expected.size()}, false);
    zn::store_stream_options options;
    options.filter_argument = 0x1234;
    for (const bool partial : {false, true}) {
      open(setup);
      const Stored got =
          store(plain, random_split(plain.size(), 999, 5 + partial), partial, options);
      EXPECT_EQ(got.tag, want.tag);
      EXPECT_EQ(got.rows, want.rows);
    }
  }
}

// The end of a stream: writes after the tag are refused with 7; a second
// finish and a cancel after finish answer without touching the stored
// BLOB; a cancel removes the BLOB's references and the BLOB.
TEST_F(StoreStream, TagFinishAndCancel) {
  const Bytes source = random_bytes(30000, 14);
  open(Pool{});
  zn::store_stream_port* s = create();
  ASSERT_EQ(code_of(s->write(source.data(), 20000)), 0u);
  Bytes tag(width_);
  ASSERT_EQ(code_of(s->get_tag(tag.data())), 0u);
  const u64 refused = s->write(source.data() + 20000, 10);
  EXPECT_NE(text_kept(refused).find("after the tag has been retrieved"), std::string::npos);
  EXPECT_EQ(code_of(refused), ZN_ERROR_NOT_SUPPORTED);
  Bytes again(width_);
  ASSERT_EQ(code_of(s->get_tag(again.data())), 0u);
  EXPECT_EQ(again, tag);
  ASSERT_EQ(code_of(s->finish(again.data())), 0u);
  EXPECT_EQ(again, tag);
  EXPECT_TRUE(s->is_finished());
  EXPECT_EQ(code_of(s->finish(again.data())), ZN_ERROR_CALL_ORDER);
  EXPECT_EQ(code_of(s->cancel()), 0u);
  s->destroy();
  EXPECT_EQ(stored(tag).length, 20000u);

  s = create();
  ASSERT_EQ(code_of(s->write(source.data(), 30000)), 0u);
  EXPECT_EQ(s->tell(), 30000u);
  EXPECT_EQ(code_of(s->cancel()), 0u);
  EXPECT_TRUE(s->is_finished());
  EXPECT_EQ(code_of(s->write(source.data(), 10)), ZN_ERROR_CALL_ORDER);
  s->destroy();
  EXPECT_EQ(deletion_.calls().size(), 1u);
  // A stream destroyed unfinished is cancelled.
  s = create();
  ASSERT_EQ(code_of(s->write(source.data(), 100)), 0u);
  s->destroy();
  EXPECT_EQ(deletion_.calls().size(), 2u);
}

// A watched stream names itself a store and reports its length and write
// position as they move; destroy takes its items away.
TEST_F(StoreStream, ObservationsFollowTheWrites) {
  open(Pool{});
  hx_observe_t* observe = nullptr;
  ASSERT_EQ(code_of(hx_observe_create(&observe)), 0u);
  zn::store_stream_port* s = nullptr;
  ASSERT_EQ(code_of(port()->create_store_stream({}, observe, &s)), 0u);
  auto value = [&](const char* item) {
    EXPECT_EQ(code_of(hx_observe_update(observe)), 0u);
    hx_observe_pair pair;
    hx_observe_get(observe, item, 0, &pair);
    return std::string(pair.value);
  };
  EXPECT_EQ(value("Stream Type"), "Store");
  EXPECT_EQ(value("Length"), "0");
  const Bytes source = random_bytes(5000, 15);
  ASSERT_EQ(code_of(s->write(source.data(), 5000)), 0u);
  ASSERT_EQ(code_of(s->seek(1000)), 0u);
  EXPECT_EQ(value("Length"), "5000");
  EXPECT_EQ(value("Offset"), "1000");
  s->destroy();
  EXPECT_EQ(hx_observe_count(observe), 0u);
  hx_observe_destroy(observe);
}

// With the pool's operation logging on, finish logs the BLOB it stored:
// tag, size, filter and counts (three blocklets, one a hole).
TEST_F(StoreStream, FinishLogsTheStoredBlob) {
  Pool setup;
  setup.fixed = 100;
  open(setup);
  pool()->operation_logging = true;
  zn_session_testing::CapturedLog log;
  zn_store_stream* s = nullptr;
  ASSERT_EQ(code_of(zn_store_stream_create(port(), log.get(), {}, nullptr, &s)), 0u);
  const Bytes source = random_bytes(300, 16);
  ASSERT_EQ(code_of(zn_store_stream_write(s, nullptr, source.data(), 100, false)), 0u);
  zn_store_stream_seek(s, 200);
  ASSERT_EQ(code_of(zn_store_stream_write(s, nullptr, source.data() + 200, 100, false)), 0u);
  Bytes tag(width_);
  ASSERT_EQ(code_of(zn_store_stream_finish(s, log.get(), tag.data())), 0u);
  EXPECT_EQ(code_of(zn_store_stream_destroy(s, nullptr)), 0u);
  char hex[ZN_BLOB_TAG_HEX_SIZE];
  zn_blob_tag_bytes_to_hex(tag.data(), tag.size(), hex);
  const std::string text = log.text();
  EXPECT_NE(text.find(std::string("Stored BLOB ") + hex + " 300 bytes "), std::string::npos)
      << text;
  EXPECT_NE(text.find(" B3"), std::string::npos) << text;
  EXPECT_NE(text.find(" H1"), std::string::npos) << text;
}

// A session of another engine has no local transaction to store through.
TEST_F(StoreStream, AnotherEnginesSessionIsRefused) {
  class Other final : public zn::session_port {
   public:
    u64 end() override { return 0; }
  } other;
  zn_store_stream* s = nullptr;
  const u64 es = zn_store_stream_create(&other, nullptr, {}, nullptr, &s);
  EXPECT_NE(text_kept(es).find("Invalid handle type passed in."), std::string::npos);
  EXPECT_EQ(code_of(es), ZN_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(s, nullptr);
}

// A segment of plain bytes stored through the parsed-store port is cut as
// an unfiltered store stream cuts it: the same blocklets and the same tag,
// under Hash and HashOfHashes tags.
TEST_F(StoreStream, ParsedStoreSegmentIsAnUnfilteredStream) {
  const Bytes source = random_bytes(50000, 17);
  const std::string bytes(source.begin(), source.end());
  for (const i64 tag : {ZN_TAG_ALGORITHM_HASH, ZN_TAG_ALGORITHM_HASH_OF_HASHES}) {
    Pool setup;
    setup.tag = tag;
    open(setup);
    const Stored streamed = store(bytes, {777}, false);
    open(setup);
    zn::parsed_store_port* p = nullptr;
    ASSERT_EQ(code_of(port()->create_parsed_store({}, &p)), 0u);
    u64 added = 0;
    ASSERT_EQ(code_of(p->store_data(source.data(), source.size(), &added)), 0u);
    EXPECT_EQ(added, streamed.rows.size());
    Bytes got(width_);
    ASSERT_EQ(code_of(p->get_tag(got.data())), 0u);
    ASSERT_EQ(code_of(p->finish(got.data())), 0u);
    p->destroy();
    EXPECT_EQ(got, streamed.tag);
    const Stored segment = stored(got);
    EXPECT_EQ(segment.length, bytes.size());
    // Cuts and hashes are the stream's; a segment's blocklets are stored
    // matched, not forced new, so the flags may differ.
    ASSERT_EQ(segment.rows.size(), streamed.rows.size());
    for (u64 i = 0; i < segment.rows.size(); i++) {
      EXPECT_EQ(segment.rows[i].offset, streamed.rows[i].offset);
      EXPECT_EQ(segment.rows[i].hash, streamed.rows[i].hash);
    }
  }
}

// A write over bytes already stored fails the parsed store (code 7, not
// rolled back). What follows is answered, not asserted: further writes and
// the tag are 10010, cancel has nothing left to do, destroy frees it all.
TEST_F(StoreStream, AfterAFailedWriteTheStreamAnswers) {
  const Bytes source = random_bytes(40000, 18);
  open(Pool{});
  zn::store_stream_port* s = create();
  ASSERT_EQ(code_of(s->write(source.data(), 1000)), 0u);
  ASSERT_EQ(code_of(s->seek(500)), 0u);
  // Past a full window, so the overlapping bytes reach the store now.
  const u64 es = s->write(source.data() + 500, 39000);
  EXPECT_NE(text_kept(es).find("Store does not support overwriting data."), std::string::npos);
  EXPECT_EQ(code_of(es), ZN_ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(s->is_finished());
  EXPECT_EQ(code_of(s->write(source.data(), 10)), ZN_ERROR_CALL_ORDER);
  Bytes tag(width_);
  EXPECT_EQ(code_of(s->get_tag(tag.data())), ZN_ERROR_CALL_ORDER);
  EXPECT_EQ(code_of(s->cancel()), 0u);
  s->destroy();
}

// A range of another BLOB written whole and then more bytes: the range's
// rows are the source's (references, the source's clusters), the bytes
// after it cut afresh. With full hashes the stitch is deferred (the length
// already counts it, the next write is non-linear); without, it is written
// at once. Either way the same BLOB.
TEST_F(StoreStream, RangesOfAnotherBlobAreItsRows) {
  const Bytes source = random_bytes(30000, 19);
  const Bytes more = random_bytes(1000, 20);
  struct Case {
    i64 tag;
    bool full_hash;
  };
  const Case cases[] = {{ZN_TAG_ALGORITHM_HASH_OF_HASHES, true},
                        {ZN_TAG_ALGORITHM_SEQUENCE, true},
                        {ZN_TAG_ALGORITHM_HASH_OF_HASHES, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("BLOBTag " + std::to_string(c.tag) + (c.full_hash ? ", full" : ", short") +
                 " hashes");
    Pool setup;
    setup.tag = c.tag;
    setup.full_hash = c.full_hash;
    open(setup);
    const Stored first = store(std::string(source.begin(), source.end()), {4096}, false);
    zn::store_stream_port* s = create();
    u64 written = 0;
    bool corrupt = true;
    ASSERT_EQ(
        code_of(s->write_blob_range(first.tag.data(), 0, source.size(), false, &written, &corrupt)),
        0u);
    EXPECT_EQ(written, source.size());
    EXPECT_FALSE(corrupt);
    EXPECT_EQ(s->tell(), source.size());
    EXPECT_EQ(s->length(), source.size());
    ASSERT_EQ(code_of(s->write(more.data(), more.size())), 0u);
    Bytes tag(width_);
    ASSERT_EQ(code_of(s->finish(tag.data())), 0u);
    s->destroy();
    const Stored got = stored(tag);
    EXPECT_EQ(got.length, source.size() + more.size());
    std::vector<Row> expected = first.rows;
    std::set<Bytes> seen;
    for (Row& r : expected) {
      r.flags &= static_cast<u8>(~ZN_BLOB_BLOCKLET_FLAG_NEW);
      seen.insert(r.hash);
    }
    const std::vector<Row> after =
        parsed_rows(zn_zarnel_get_settings(pool()), std::string(more.begin(), more.end()), 1,
                    source.size(), &seen);
    expected.insert(expected.end(), after.begin(), after.end());
    // The source's rows carry its clusters: compare them as they are.
    ASSERT_EQ(got.rows.size(), expected.size());
    for (u64 i = 0; i < first.rows.size(); i++) EXPECT_EQ(got.rows[i], expected[i]) << i;
    expect_rows(std::vector<Row>(got.rows.begin() + first.rows.size(), got.rows.end()), after);
  }
}

// Range writes the stream refuses, and one the source refuses: the latter
// fails the stream (its store cancelled), which then only lets go.
TEST_F(StoreStream, RangeWritesRefused) {
  const Bytes source = random_bytes(5000, 21);
  struct Case {
    const char* name;
    i64 tag;
    u32 shift;
    bool unknown_source;  // in a pool without full hashes, where stitches are not deferred
    u32 code;
    const char* text;
  };
  const Case cases[] = {
      {"Hash tags", ZN_TAG_ALGORITHM_HASH, 0, false, ZN_ERROR_NOT_SUPPORTED,
       "Writing another BLOB's data is not supported with the current BLOB tag type."},
      {"a data shift", ZN_TAG_ALGORITHM_HASH_OF_HASHES, 0x1234, false, ZN_ERROR_NOT_SUPPORTED,
       "Writing another BLOB's data is not supported with data shifting."},
      {"an unknown source", ZN_TAG_ALGORITHM_HASH_OF_HASHES, 0, true, ZN_ERROR_BLOB_NOT_FOUND,
       "Error storing BLOB."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pool setup;
    setup.tag = c.tag;
    setup.full_hash = !c.unknown_source;
    open(setup);
    const Stored first = store(std::string(source.begin(), source.end()), {5000}, false);
    zn::store_stream_options options;
    options.filter_argument = c.shift;
    zn::store_stream_port* s = create(options);
    ASSERT_EQ(code_of(s->write(source.data(), 100)), 0u);
    Bytes tag = first.tag;
    if (c.unknown_source) tag[0] ^= 0xFF;
    u64 written = 1;
    bool corrupt = true;
    const u64 es = s->write_blob_range(tag.data(), 0, 1000, false, &written, &corrupt);
    EXPECT_NE(text_kept(es).find(c.text), std::string::npos) << text_kept(es);
    EXPECT_EQ(code_of(es), c.code);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(s->is_finished(), c.unknown_source);
    EXPECT_EQ(code_of(s->cancel()), 0u);
    s->destroy();
  }
}

// Bytes, a range of another BLOB cut inside its blocklets, more bytes,
// and the same range again: the BLOB reads back as those bytes, deferred
// (full hashes) or stitched at once.
TEST_F(StoreStream, RangesBetweenWritesReadBack) {
  const Bytes source = random_bytes(40000, 22);
  const Bytes a = random_bytes(3000, 23);
  const Bytes b = random_bytes(5000, 24);
  for (const bool full_hash : {true, false}) {
    SCOPED_TRACE(full_hash ? "full hashes" : "short hashes");
    Pool setup;
    setup.full_hash = full_hash;
    open(setup);
    const Stored first = store(std::string(source.begin(), source.end()), {40000}, false);
    zn::store_stream_port* s = create();
    u64 written = 0;
    bool corrupt = false;
    ASSERT_EQ(code_of(s->write(a.data(), a.size())), 0u);
    ASSERT_EQ(
        code_of(s->write_blob_range(first.tag.data(), 1001, 20000, false, &written, &corrupt)), 0u);
    ASSERT_EQ(code_of(s->write(b.data(), b.size())), 0u);
    ASSERT_EQ(
        code_of(s->write_blob_range(first.tag.data(), 1001, 20000, false, &written, &corrupt)), 0u);
    Bytes tag(width_);
    ASSERT_EQ(code_of(s->finish(tag.data())), 0u);
    s->destroy();

    Bytes want = a;
    want.insert(want.end(), source.begin() + 1001, source.begin() + 21001);
    want.insert(want.end(), b.begin(), b.end());
    want.insert(want.end(), source.begin() + 1001, source.begin() + 21001);
    zn::retrieve_stream_port* r = nullptr;
    ASSERT_EQ(code_of(port()->create_retrieve_stream(tag.data(), 0, nullptr, &r)), 0u);
    EXPECT_EQ(r->length(), want.size());
    Bytes got(want.size() + 1);
    u64 n = 0;
    ASSERT_EQ(code_of(r->read(got.data(), got.size(), &n)), 0u);
    got.resize(n);
    EXPECT_TRUE(got == want);
    r->destroy();
  }
}

// Written out of order, a shifted stream still shifts its words counted
// from the BLOB's start; only the word split between the two writes (bytes
// 100 and 101) is stored as it is.
TEST_F(StoreStream, DataShiftOutOfOrderLeavesOnlyTheSplitWord) {
  const Bytes source = random_bytes(300, 25);
  Bytes want = source;
  zn_offset_u16_values(want.data(), want.size(), 0x1234);
  want[100] = source[100];
  want[101] = source[101];
  open(Pool{});
  zn::store_stream_options options;
  options.filter_argument = 0x1234;
  zn::store_stream_port* s = create(options);
  ASSERT_EQ(code_of(s->seek(101)), 0u);
  ASSERT_EQ(code_of(s->write(source.data() + 101, 199)), 0u);
  ASSERT_EQ(code_of(s->seek(0)), 0u);
  ASSERT_EQ(code_of(s->write(source.data(), 101)), 0u);
  Bytes tag(width_);
  ASSERT_EQ(code_of(s->finish(tag.data())), 0u);
  s->destroy();
  zn::retrieve_stream_port* r = nullptr;
  ASSERT_EQ(code_of(port()->create_retrieve_stream(tag.data(), 0, nullptr, &r)), 0u);
  Bytes got(400);
  u64 n = 0;
  ASSERT_EQ(code_of(r->read(got.data(), got.size(), &n)), 0u);
  got.resize(n);
  EXPECT_TRUE(got == want);
  r->destroy();
}

}  // namespace zn_store_stream_test
}  // namespace
