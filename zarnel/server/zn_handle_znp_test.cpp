// ZNP stores through the store stream handle, reference increments and the
// store parsed handle. The remote session runs over the in-process session
// server, whose ZNP4Server is the real target and whose StoreParsedTag is
// the real server half, both over the fake engine's parsed side; the local
// session reaches the same fake directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/client/zn_znp.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/server/zn_handle_stream_testing.h"
#include "zarnel/stream/zn_handle_reference.h"
#include "zarnel/stream/zn_handle_store_parsed.h"
#include "zarnel/stream/zn_handle_store_stream.h"

namespace {

using zn_session_testing::text_of;
using zn_stream_handle_testing::Backend;
using zn_stream_handle_testing::bytes_of;
using zn_stream_handle_testing::pattern;

std::string tag_of(const std::string& data) { return zn::fake_store_engine::tag_of(data); }

class Znp : public ::testing::Test {
 protected:
  void use(bool remote) { backend_ = zn_stream_handle_testing::start_backend(remote); }
  void TearDown() override {
    if (!backend_) return;
    if (HasFailure() && backend_->remote())
      std::cerr
          << static_cast<zn_stream_handle_testing::RemoteBackend*>(backend_.get())->server_log();
    zn_stream_handle_testing::end_backend(&backend_);
  }

  zn_session_handle* session() { return backend_->session(); }
  zn::fake_store_engine& engine() { return backend_->engine(); }
  zn::fake_parsed_side& parsed() { return backend_->parsed(); }

  zn_handle_store_stream* create_znp(zn::store_stream_options options = {}) {
    zn_handle_store_stream* s = nullptr;
    EXPECT_EQ(text_of(zn_handle_store_stream_create_znp(session(), nullptr, options, false, false,
                                                        nullptr, &s)),
              "");
    return s;
  }
  void write(zn_handle_store_stream* s, const std::string& data, u64 piece = 65536) {
    for (u64 at = 0; at < data.size(); at += piece) {
      const u64 n = std::min<u64>(piece, data.size() - at);
      ASSERT_EQ(text_of(zn_handle_store_stream_write(s, nullptr, data.data() + at, n)), "");
    }
  }
  std::string finish(zn_handle_store_stream* s) {
    zn_blob_tag tag;
    EXPECT_EQ(text_of(zn_handle_store_stream_finish(s, nullptr, &tag)), "");
    return bytes_of(tag);
  }
  // A ZNP store of `data` in pieces of `piece` bytes: its tag, the link
  // statistics and operation statistics at the end.
  std::string store_znp(const std::string& data, u64 piece, zn_store_link_statistics* link,
                        zn_operation_statistics* stats = nullptr) {
    zn_handle_store_stream* s = create_znp();
    if (s == nullptr) return "";
    EXPECT_EQ(zn_handle_store_stream_get_znp_version(s), ZN_ZNP_VERSION_4);
    write(s, data, piece);
    EXPECT_EQ(zn_handle_store_stream_get_length(s), data.size());
    const std::string tag = finish(s);
    EXPECT_TRUE(zn_handle_store_stream_is_finished(s));
    zn_handle_store_stream_get_link_statistics(s, link);
    if (stats != nullptr) {
      EXPECT_EQ(text_of(zn_handle_store_stream_get_operation_statistics(s, stats)), "");
    }
    EXPECT_EQ(text_of(zn_handle_store_stream_destroy(s, nullptr)), "");
    return tag;
  }
  // The data the store holds under `tag`, or "<absent>".
  std::string stored(const std::string& tag) {
    zn::fake_blob b;
    return engine().get_blob(tag, &b) ? b.data : "<absent>";
  }

  std::unique_ptr<Backend> backend_;
};

// ------------------------------------------------------------------ ZNP4 stores

// Stored twice, a stream sends its blocklet data once: the second store's
// bytes on the wire are under 2% of the first's. Both settle the tag the
// StreamBLOB store of the same bytes gets.
TEST_F(Znp, StoredTwiceSendsItsDataOnce) {
  use(true);
  const std::string data = pattern((1 << 20) + 4321, 3);
  zn_store_link_statistics first{}, second{};
  zn_operation_statistics stats1, stats2;
  zn_operation_statistics_initialise(&stats1);
  zn_operation_statistics_initialise(&stats2);
  const std::string tag = store_znp(data, 65536, &first, &stats1);
  EXPECT_EQ(tag, tag_of(data));
  EXPECT_TRUE(stored(tag) == data);
  EXPECT_EQ(first.bytes_written, data.size());
  EXPECT_EQ(first.second_counter, 0u);
  EXPECT_GT(first.bytes_sent, data.size() / 2);
  EXPECT_GT(first.bytes_received, 0u);

  EXPECT_EQ(store_znp(data, 4099, &second, &stats2), tag);
  EXPECT_EQ(second.bytes_written, data.size());
  EXPECT_EQ(second.second_counter, 0u);
  EXPECT_LT(second.bytes_sent * 50, first.bytes_sent)
      << second.bytes_sent << " of " << first.bytes_sent;
  EXPECT_EQ(stats1.input, data.size());
  EXPECT_EQ(stats2.input, data.size());
  EXPECT_EQ(stats2.unique_before, 0u);

  // The StreamBLOB store of the same bytes gives the same tag.
  zn_handle_store_stream* s = nullptr;
  ASSERT_EQ(text_of(zn_handle_store_stream_create(session(), nullptr, {}, false, nullptr, &s)), "");
  EXPECT_EQ(zn_handle_store_stream_get_znp_version(s), ZN_ZNP_VERSION_NONE);
  write(s, data);
  EXPECT_EQ(finish(s), tag);
  EXPECT_EQ(text_of(zn_handle_store_stream_destroy(s, nullptr)), "");
  zn::fake_blob b;
  ASSERT_TRUE(engine().get_blob(tag, &b));
  EXPECT_EQ(b.references, 3u);
}

// What a ZNP4 store cannot do answers code 7 with its reference and text;
// the store goes on afterwards.
TEST_F(Znp, RefusedOperationsAnswerCodeSeven) {
  use(true);
  zn_handle_store_stream* s = create_znp();
  ASSERT_NE(s, nullptr);
  const std::string data = pattern(10000, 5);
  write(s, data);
  rope* key = rope_create("segment");
  u64 offset = 99;
  const struct {
    const char* name;
    std::function<u64()> call;
    const char* reference;
    const char* text;
  } rows[] = {
      {"seek", [&] { return zn_handle_store_stream_seek(s, nullptr, data.size()); }, "46BB6CEF",
       "Seeking in a ZNP store is not supported."},
      {"tell", [&] { return zn_handle_store_stream_tell(s, &offset); }, "2A511D20",
       "The tell operation is not supported in a ZNP store."},
      {"write_shared", [&] { return zn_handle_store_stream_write_shared(s, key, 1, 0, 10); },
       "0012AE66", "The shared memory interface is not supported in a ZNP store."},
      {"set_shared_memory", [&] { return zn_handle_store_stream_set_shared_memory(s, key); },
       "7CE3658A", "The shared memory interface is not supported in a ZNP store."},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(text_of(row.call()), std::string("7: Internal reference #") + row.reference + ". | " +
                                       row.text + " | This operation is not supported.")
        << row.name;
  }
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(zn_handle_store_stream_tell(s), 0u);
  rope_destroy(key);
  EXPECT_FALSE(zn_handle_store_stream_is_finished(s));
  EXPECT_FALSE(zn_handle_store_stream_is_colocated(s));
  EXPECT_EQ(zn_handle_store_stream_get_length(s), data.size());
  EXPECT_EQ(finish(s), tag_of(data));
  EXPECT_EQ(text_of(zn_handle_store_stream_destroy(s, nullptr)), "");
}

// The options a ZNP store cannot carry are refused before anything is
// opened, on either kind of session; a local session stores without ZNP.
TEST_F(Znp, CreateRefusesWhatZnpCannotCarry) {
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote" : "local");
    use(remote);
    const struct {
      std::function<void(zn::store_stream_options*)> set;
      const char* text;
    } rows[] = {
        {[](zn::store_stream_options* o) { o->check_data = true; },
         "8: Cannot specify both ZNP and check data."},
        {[](zn::store_stream_options* o) { o->initial_reference_count = 2; },
         "8: ZNP currently does not support this feature."},
        {[](zn::store_stream_options* o) { o->skip_deduplication = true; },
         "8: Cannot specify both ZNP and skip de-dupe."},
    };
    for (const auto& row : rows) {
      zn::store_stream_options options;
      row.set(&options);
      zn_handle_store_stream* s = reinterpret_cast<zn_handle_store_stream*>(1);
      EXPECT_EQ(text_of(zn_handle_store_stream_create_znp(session(), nullptr, options, false, false,
                                                          nullptr, &s)),
                row.text);
      EXPECT_EQ(s, nullptr);
    }
    EXPECT_EQ(engine().counts().streams, 0);
    EXPECT_EQ(parsed().counts().stores, 0);
    if (!remote) {
      zn_handle_store_stream* s = create_znp();
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(zn_handle_store_stream_get_znp_version(s), ZN_ZNP_VERSION_NONE);
      const std::string data = pattern(5000, 2);
      write(s, data);
      EXPECT_EQ(finish(s), tag_of(data));
      EXPECT_EQ(text_of(zn_handle_store_stream_destroy(s, nullptr)), "");
    }
    TearDown();
  }
}

// The tag may come before finish; asking again gives the same tag, and
// finish keeps it.
TEST_F(Znp, TagBeforeFinish) {
  use(true);
  const std::string data = pattern(300000, 8);
  zn_handle_store_stream* s = create_znp();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(zn_handle_store_stream_can_tag_before_finish(s));
  write(s, data, 7777);
  for (int round = 0; round < 2; round++) {
    zn_blob_tag tag;
    ASSERT_EQ(text_of(zn_handle_store_stream_get_tag(s, nullptr, &tag)), "");
    EXPECT_EQ(bytes_of(tag), tag_of(data));
  }
  EXPECT_FALSE(zn_handle_store_stream_is_finished(s));
  EXPECT_EQ(finish(s), tag_of(data));
  EXPECT_EQ(text_of(zn_handle_store_stream_destroy(s, nullptr)), "");
  EXPECT_TRUE(stored(tag_of(data)) == data);
}

// A final partial write finishes the ZNP4 store; finish then hands out the
// tag.
TEST_F(Znp, FinalPartialWriteFinishes) {
  use(true);
  const std::string data = pattern(70001, 4);
  zn_handle_store_stream* s = create_znp();
  ASSERT_NE(s, nullptr);
  u64 consumed = 0;
  ASSERT_EQ(text_of(zn_handle_store_stream_write_partial(s, nullptr, data.data(), 0, 40000, false,
                                                         &consumed)),
            "");
  EXPECT_EQ(consumed, 40000u);
  ASSERT_EQ(text_of(zn_handle_store_stream_write_partial(s, nullptr, data.data() + 40000, 0,
                                                         data.size() - 40000, true, &consumed)),
            "");
  EXPECT_EQ(consumed, data.size() - 40000);
  EXPECT_TRUE(zn_handle_store_stream_is_finished(s));
  EXPECT_EQ(finish(s), tag_of(data));
  EXPECT_EQ(text_of(zn_handle_store_stream_destroy(s, nullptr)), "");
  EXPECT_TRUE(stored(tag_of(data)) == data);
}

// An unfinished ZNP4 store, tagged or not, cancelled or dropped: the
// server's parsed store is cancelled, nothing is stored, and the
// connection serves the next store.
TEST_F(Znp, CancelOrDestroyOfAnUnfinishedStore) {
  use(true);
  const struct {
    const char* name;
    bool tag;
    bool cancel;
  } rows[] = {
      {"cancel", false, true},
      {"destroy", false, false},
      {"tag, cancel", true, true},
      {"tag, destroy", true, false},
  };
  u32 seed = 20;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string data = pattern(200000, seed++);
    const int cancels = parsed().counts().cancels;
    zn_handle_store_stream* s = create_znp();
    ASSERT_NE(s, nullptr);
    write(s, data);
    if (row.tag) {
      zn_blob_tag tag;
      ASSERT_EQ(text_of(zn_handle_store_stream_get_tag(s, nullptr, &tag)), "");
    }
    if (row.cancel) {
      EXPECT_EQ(text_of(zn_handle_store_stream_cancel(s, nullptr)), "");
      EXPECT_TRUE(zn_handle_store_stream_is_finished(s));
      zn_store_link_statistics link{};
      zn_handle_store_stream_get_link_statistics(s, &link);
      EXPECT_EQ(link.bytes_written, 0u);
      EXPECT_GT(link.bytes_sent, 0u);
    }
    EXPECT_EQ(text_of(zn_handle_store_stream_destroy(s, nullptr)), "");
    // Untagged, the data (less than a menu) still waited in the client's
    // part menu: the server had opened no parsed store to cancel.
    EXPECT_EQ(parsed().counts().cancels, cancels + (row.tag ? 1 : 0));
    EXPECT_EQ(stored(tag_of(data)), "<absent>");
    zn_store_link_statistics link{};
    EXPECT_EQ(store_znp(data, 65536, &link), tag_of(data));
  }
  EXPECT_EQ(parsed().counts().finishes, 4);
}

// A range write stitches a range of a stored BLOB on the server: the new
// BLOB reads back exactly, and the range counts as written.
TEST_F(Znp, RangeWriteStitches) {
  use(true);
  const std::string source = pattern(300000, 11);
  zn_store_link_statistics link{};
  const std::string source_tag = store_znp(source, 65536, &link);
  ASSERT_EQ(source_tag, tag_of(source));
  const std::string head = pattern(5000, 12), tail = pattern(3001, 13);
  zn_handle_store_stream* s = create_znp();
  ASSERT_NE(s, nullptr);
  write(s, head);
  zn_blob_tag src;
  zn_blob_tag_initialise(&src, reinterpret_cast<const u8*>(source_tag.data()), source_tag.size());
  u64 written = 0;
  bool corrupt = true;
  ASSERT_EQ(text_of(zn_handle_store_stream_write_blob_range(s, nullptr, &src, false, 1000, 70000,
                                                            &written, &corrupt)),
            "");
  EXPECT_EQ(written, 70000u);
  EXPECT_FALSE(corrupt);
  write(s, tail);
  const std::string expected = head + source.substr(1000, 70000) + tail;
  EXPECT_EQ(zn_handle_store_stream_get_length(s), expected.size());
  const std::string tag = finish(s);
  zn_handle_store_stream_get_link_statistics(s, &link);
  EXPECT_EQ(link.bytes_written, expected.size());
  EXPECT_EQ(text_of(zn_handle_store_stream_destroy(s, nullptr)), "");
  EXPECT_TRUE(stored(tag) == expected) << "the stitched range reads back exactly";
  zn_blob_tag_finalise(&src);
}

// A refused range write fails the store and cancels it on the server;
// destroy then has nothing to do, and the next store runs.
TEST_F(Znp, RefusedRangeWriteFailsAndCancels) {
  use(true);
  const std::string unknown(tag_of("").size(), '\x5A');
  zn_handle_store_stream* s = create_znp();
  ASSERT_NE(s, nullptr);
  write(s, pattern(9000, 14));
  zn_blob_tag src;
  zn_blob_tag_initialise(&src, reinterpret_cast<const u8*>(unknown.data()), unknown.size());
  u64 written = 1;
  bool corrupt = true;
  const std::string error = text_of(
      zn_handle_store_stream_write_blob_range(s, nullptr, &src, false, 0, 100, &written, &corrupt));
  EXPECT_EQ(error.substr(0, 2), "5:") << error;
  EXPECT_EQ(written, 0u);
  EXPECT_FALSE(corrupt);
  EXPECT_TRUE(zn_handle_store_stream_is_finished(s));
  EXPECT_EQ(text_of(zn_handle_store_stream_destroy(s, nullptr)), "");
  zn_blob_tag_finalise(&src);
  EXPECT_EQ(parsed().counts().cancels, 1);
  EXPECT_EQ(parsed().counts().finishes, 0);
  const std::string data = pattern(50000, 15);
  zn_store_link_statistics link{};
  EXPECT_EQ(store_znp(data, 65536, &link), tag_of(data));
}

// ------------------------------------------------------------------ references

// Increments over either session: 1 then 4 after adding 3 (the length as
// input), an unknown tag 5, a corrupt BLOB 6 unless corrupt BLOBs are
// allowed, a store of sequence tags 7.
TEST_F(Znp, ReferenceIncrements) {
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote" : "local");
    use(remote);
    const std::string data = pattern(12345, 30);
    const std::string tag = engine().put_blob(data);
    const std::string unknown(tag.size(), '\x33');
    auto increment = [&](const std::string& t, u32 count, bool allow_corrupt,
                         zn_operation_statistics* stats) {
      return text_of(zn_handle_increment_reference_count(
          session(), nullptr, reinterpret_cast<const u8*>(t.data()), t.size(), count, allow_corrupt,
          true, false, stats));
    };
    auto references = [&] {
      zn::fake_blob b;
      return engine().get_blob(tag, &b) ? b.references : 0;
    };
    zn_operation_statistics stats;
    zn_operation_statistics_initialise(&stats);
    EXPECT_EQ(references(), 1u);
    EXPECT_EQ(increment(tag, 3, false, &stats), "");
    EXPECT_EQ(references(), 4u);
    EXPECT_EQ(stats.input, 3 * data.size());
    EXPECT_EQ(increment(unknown, 1, false, &stats).substr(0, 2), "5:");
    engine().change_blob(tag, false,
                         [](zn::fake_blob* b) { b->flags |= zn::ZN_BLOB_FLAG_CORRUPT; });
    EXPECT_EQ(increment(tag, 1, false, &stats).substr(0, 2), "6:");
    EXPECT_EQ(references(), 4u);
    EXPECT_EQ(increment(tag, 1, true, &stats), "");
    EXPECT_EQ(references(), 5u);
    zn::fake_parsed_script script;
    script.sequence_tags = true;
    parsed().set_script(script);
    EXPECT_EQ(increment(tag, 1, true, &stats).substr(0, 2), "7:");
    EXPECT_EQ(references(), 5u);
    TearDown();
  }
}

// The log and keep flags reach a local store as the caller gave them; a
// client's increment served by StoreParsedTag is logged and kept
// whatever the client asked (neither flag travels on the wire).
TEST_F(Znp, IncrementFlagsReachTheStore) {
  struct Row {
    bool log_increment, keep;
  };
  const Row rows[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote" : "local");
    use(remote);
    const std::string tag = engine().put_blob(pattern(4096, 7));
    for (const Row& r : rows) {
      SCOPED_TRACE(std::to_string(r.log_increment) + std::to_string(r.keep));
      zn_operation_statistics stats;
      zn_operation_statistics_initialise(&stats);
      EXPECT_EQ(text_of(zn_handle_increment_reference_count(
                    session(), nullptr, reinterpret_cast<const u8*>(tag.data()), tag.size(), 1,
                    false, r.log_increment, r.keep, &stats)),
                "");
      EXPECT_EQ(parsed().counts().last_log_increment, remote || r.log_increment);
      EXPECT_EQ(parsed().counts().last_keep, remote || r.keep);
    }
    TearDown();
  }
}

// ------------------------------------------------------------------ store parsed handle

// One blocklet of `bytes` with its MD5 hash.
zn_parsed_blocklet blocklet_of(const std::string& bytes) {
  u8 hash[16];
  signature* sg = sg_create(SG_MD5);
  sg_whole(sg, bytes.data(), bytes.size(), hash);
  sg_destroy(sg);
  zn_parsed_blocklet b;
  zn_parsed_blocklet_initialise_checked(&b, reinterpret_cast<const u8*>(bytes.data()), bytes.size(),
                                        0, bytes.size(), bytes.size(), 0, 0, 0, hash, sizeof hash);
  return b;
}

// The handle forwards to the engine's parsed store: blocklets added with
// data, then by hash (stopping at one the store does not hold), the
// offset, the tag and the finished BLOB.
TEST_F(Znp, StoreParsedHandleForwardsToTheParsedStore) {
  use(false);
  const std::string a = pattern(4096, 40), b = pattern(5000, 41), c = pattern(3000, 42);
  zn_handle_store_parsed* h = nullptr;
  zn::parsed_store_options options;
  ASSERT_EQ(text_of(zn_handle_store_parsed_create(session(), options, nullptr, &h)), "");
  EXPECT_EQ(zn_handle_store_parsed_get_session_handle(h), session());
  const zn_parsed_blocklet two[] = {blocklet_of(a), blocklet_of(b)};
  ASSERT_EQ(text_of(zn_handle_store_parsed_add_blocklets(h, nullptr, two, 2)), "");
  const zn_parsed_blocklet one = blocklet_of(c);
  ASSERT_EQ(text_of(zn_handle_store_parsed_add_blocklet_matched(h, nullptr, &one, false)), "");
  // By hash: a and b are held, c is "not found" where the script says so.
  zn::fake_parsed_script script;
  script.not_found = [&](const zn_parsed_blocklet& x) { return x.length == c.size(); };
  parsed().set_script(script);
  zn_parsed_blocklet by_hash[] = {blocklet_of(a), blocklet_of(b), blocklet_of(c)};
  for (zn_parsed_blocklet& x : by_hash) x.data = nullptr;
  u64 added = 9;
  ASSERT_EQ(text_of(zn_znp_parse_hashes(h, nullptr, by_hash, 3, &added)), "");
  EXPECT_EQ(added, 2u);
  const std::string expected = a + b + c + a + b;
  EXPECT_EQ(zn_handle_store_parsed_get_offset(h), expected.size());
  EXPECT_EQ(zn_handle_store_parsed_get_length(h), expected.size());
  EXPECT_EQ(text_of(zn_handle_store_parsed_flush(h, nullptr)), "");
  zn::parsed_store_summary summary{};
  ASSERT_EQ(text_of(zn_handle_store_parsed_get_summary(h, &summary)), "");
  EXPECT_EQ(summary.b, 5u);
  EXPECT_EQ(summary.n, 3u);
  u8 tag[ZN_BLOB_TAG_MAX_WIDTH] = {};
  ASSERT_EQ(text_of(zn_handle_store_parsed_get_tag(h, tag)), "");
  const std::string t(reinterpret_cast<const char*>(tag), tag_of("").size());
  EXPECT_EQ(t, tag_of(expected));
  EXPECT_FALSE(zn_handle_store_parsed_is_done(h));
  ASSERT_EQ(text_of(zn_handle_store_parsed_finish(h, nullptr, tag)), "");
  EXPECT_TRUE(zn_handle_store_parsed_is_done(h));
  zn_operation_statistics stats;
  zn_operation_statistics_initialise(&stats);
  EXPECT_EQ(text_of(zn_handle_store_parsed_get_operation_statistics(h, &stats)), "");
  EXPECT_EQ(stats.input, expected.size());
  zn_handle_store_parsed_destroy(h, nullptr);
  EXPECT_TRUE(stored(t) == expected);

  // Dropped unfinished, a parsed store is cancelled; cancel after an end
  // is the store's refusal.
  ASSERT_EQ(text_of(zn_handle_store_parsed_create(session(), options, nullptr, &h)), "");
  ASSERT_EQ(text_of(zn_handle_store_parsed_add_blocklets_unmatched(h, nullptr, two, 2)), "");
  EXPECT_EQ(text_of(zn_handle_store_parsed_cancel(h, nullptr)), "");
  EXPECT_EQ(text_of(zn_handle_store_parsed_cancel(h, nullptr)).substr(0, 6), "10010:");
  zn_handle_store_parsed_destroy(h, nullptr);
  ASSERT_EQ(text_of(zn_handle_store_parsed_create(session(), options, nullptr, &h)), "");
  zn_handle_store_parsed_destroy(h, nullptr);
  EXPECT_EQ(parsed().counts().cancels, 2);
  EXPECT_EQ(parsed().counts().stores, 3);
}

// ------------------------------------------------------------------ the rest of the family

// The store parsed handle's operations beyond adds and the end: data
// segments, adds in a named cluster, the offset moved, the BLOB map's
// lookup, the blocklet at an offset, the blocklet count and the BLOB with
// its header flags, each forwarded to the fake engine's parsed store; and
// the checks every one of them makes of its handle.
class StoreParsedHandle : public ::testing::Test {
 protected:
  void SetUp() override { backend_ = zn_stream_handle_testing::start_backend(false); }
  void TearDown() override { zn_stream_handle_testing::end_backend(&backend_); }
  zn_handle_store_parsed* create(u32 references = 1) {
    zn::parsed_store_options options;
    options.initial_reference_count = references;
    zn_handle_store_parsed* h = nullptr;
    EXPECT_EQ(text_of(zn_handle_store_parsed_create(backend_->session(), options, nullptr, &h)),
              "");
    return h;
  }
  zn::fake_parsed_side& parsed() { return backend_->parsed(); }
  zn::fake_store_engine& engine() { return backend_->engine(); }

  std::unique_ptr<zn_stream_handle_testing::Backend> backend_;
};

// A data segment, then blocklets in a named cluster: the BLOB map finds
// each byte's blocklet, the blocklet at each start is found (an offset
// inside one is an error, not a crash), and a header flag set while
// storing stays with the finished BLOB.
TEST_F(StoreParsedHandle, RemainingOperationsForwardToTheParsedStore) {
  const std::string seg = pattern(3000, 50), a = pattern(1000, 51), b = pattern(2000, 52);
  zn_handle_store_parsed* h = create(3);
  u64 added = 9;
  ASSERT_EQ(text_of(zn_handle_store_parsed_store_data(h, nullptr, seg.data(), seg.size(), &added)),
            "");
  EXPECT_EQ(added, 1u);
  // The fake holds a and b's bytes once stored with data elsewhere.
  zn_handle_store_parsed* other = create();
  const zn_parsed_blocklet with_data[] = {blocklet_of(a), blocklet_of(b)};
  ASSERT_EQ(text_of(zn_handle_store_parsed_add_blocklets(other, nullptr, with_data, 2)), "");
  zn_handle_store_parsed_destroy(other, nullptr);
  zn_parsed_blocklet by_hash[] = {blocklet_of(a), blocklet_of(b)};
  for (zn_parsed_blocklet& x : by_hash) x.data = nullptr;
  ASSERT_EQ(text_of(zn_handle_store_parsed_add_cluster_blocklets(h, nullptr, by_hash, 2, 7, false,
                                                                 &added)),
            "");
  EXPECT_EQ(added, 2u);
  const std::vector<zn::fake_parsed_add> adds = parsed().adds();
  ASSERT_EQ(adds.size(), 5u);
  EXPECT_EQ(adds[0].kind, zn::fake_parsed_add::segment);
  EXPECT_EQ(adds[0].data, seg);
  EXPECT_EQ(adds[3].kind, zn::fake_parsed_add::in_cluster);
  EXPECT_EQ(adds[3].cluster, 7u);
  EXPECT_EQ(zn_handle_store_parsed_get_blocklet_count(h), 3u);
  EXPECT_EQ(zn_handle_store_parsed_get_offset(h), 6000u);

  // The BLOB map: first, middle and last byte, and past the end.
  struct Lookup {
    u64 position;
    bool found;
    u64 number, start;
  } lookups[] = {{0, true, 0, 0},       {2999, true, 0, 0},    {3000, true, 1, 3000},
                 {4500, true, 2, 4000}, {5999, true, 2, 4000}, {6000, false, 0, 0}};
  for (const Lookup& l : lookups) {
    u64 number = 9, start = 9;
    EXPECT_EQ(zn_handle_store_parsed_lookup(h, l.position, &number, &start), l.found) << l.position;
    EXPECT_EQ(number, l.number) << l.position;
    EXPECT_EQ(start, l.start) << l.position;
  }

  bool found = false, more = true;
  zn_parsed_blocklet got{};
  ASSERT_EQ(
      text_of(zn_handle_store_parsed_find_blocklet(h, nullptr, 3000, 1000, &found, &more, &got)),
      "");
  EXPECT_TRUE(found);
  EXPECT_FALSE(more);
  EXPECT_EQ(std::memcmp(got.hash.bytes, by_hash[0].hash.bytes, 16), 0);
  EXPECT_EQ(got.data, nullptr);
  EXPECT_EQ(
      text_of(zn_handle_store_parsed_find_blocklet(h, nullptr, 3500, 1000, &found, &more, &got)),
      "8: Blocklet does not start at given offset.");
  EXPECT_FALSE(found);
  ASSERT_EQ(text_of(zn_handle_store_parsed_find_blocklet(h, nullptr, 6000, 0, &found, &more, &got)),
            "");
  EXPECT_FALSE(found);

  // Header flags, and the BLOB being stored.
  ASSERT_EQ(text_of(zn_handle_store_parsed_set_blob_flag(h, nullptr, 0x8, true)), "");
  ASSERT_EQ(text_of(zn_handle_store_parsed_set_blob_flag(h, nullptr, 0x40, true)), "");
  ASSERT_EQ(text_of(zn_handle_store_parsed_set_blob_flag(h, nullptr, 0x40, false)), "");
  EXPECT_EQ(zn_handle_store_parsed_get_blob_flags(h), 0x8u);
  zn::blob_properties blob;
  ASSERT_EQ(text_of(zn_handle_store_parsed_get_blob(h, &blob)), "");
  EXPECT_EQ(blob.reference_count, 3u);
  EXPECT_EQ(blob.length, 6000u);
  EXPECT_EQ(blob.header_flags, 0x8u);

  // The offset moved back: the length stays the highest offset reached.
  ASSERT_EQ(text_of(zn_handle_store_parsed_set_offset(h, nullptr, 1000)), "");
  EXPECT_EQ(zn_handle_store_parsed_get_offset(h), 1000u);
  EXPECT_EQ(zn_handle_store_parsed_get_length(h), 6000u);
  ASSERT_EQ(text_of(zn_handle_store_parsed_set_offset(h, nullptr, 6000)), "");

  u8 tag[ZN_BLOB_TAG_MAX_WIDTH] = {};
  ASSERT_EQ(text_of(zn_handle_store_parsed_get_tag(h, tag)), "");
  ASSERT_EQ(text_of(zn_handle_store_parsed_finish(h, nullptr, tag)), "");
  zn_handle_store_parsed_destroy(h, nullptr);
  const std::string t(reinterpret_cast<const char*>(tag), zn::fake_store_engine::tag_width());
  zn::fake_blob stored;
  ASSERT_TRUE(engine().get_blob(t, &stored));
  EXPECT_TRUE(stored.data == seg + a + b);
  EXPECT_EQ(stored.flags, 0x8u);
  EXPECT_EQ(stored.references, 3u);
}

// A blocklet the named cluster lacks is the engine's code 6 and leaves the
// store usable; tolerated, it is stored and the BLOB marked corrupt.
TEST_F(StoreParsedHandle, AClusterLackingABlocklet) {
  const std::string a = pattern(1000, 60);
  zn::fake_parsed_script script;
  script.not_found = [](const zn_parsed_blocklet&) { return true; };
  parsed().set_script(script);
  zn_handle_store_parsed* h = create();
  zn_parsed_blocklet one = blocklet_of(a);
  one.data = nullptr;
  u64 added = 9;
  const std::string refused =
      text_of(zn_handle_store_parsed_add_cluster_blocklets(h, nullptr, &one, 1, 4, false, &added));
  EXPECT_EQ(refused.substr(0, 2), "6:") << refused;
  EXPECT_NE(refused.find("BLOB or blocklet data is missing or corrupt."), std::string::npos);
  EXPECT_EQ(added, 0u);
  EXPECT_FALSE(zn_handle_store_parsed_is_done(h));
  EXPECT_EQ(zn_handle_store_parsed_get_blob_flags(h), 0u);
  ASSERT_EQ(
      text_of(zn_handle_store_parsed_add_cluster_blocklets(h, nullptr, &one, 1, 4, true, &added)),
      "");
  EXPECT_EQ(added, 1u);
  EXPECT_EQ(zn_handle_store_parsed_get_blob_flags(h), u32{zn::ZN_BLOB_FLAG_CORRUPT});
  EXPECT_EQ(text_of(zn_handle_store_parsed_cancel(h, nullptr)), "");
  zn_handle_store_parsed_destroy(h, nullptr);
}

// The handle as its operations find it: the guarded object's layout.
struct HandleLayout {
  u32 mag1;
  void* session;
  void* store;
  u32 mag2;
};

// Every operation checks its handle first: NULL, either guard word
// damaged, or without its parsed store; then its session, which has no
// parsed store when remote (nor may a handle be made on one).
TEST_F(StoreParsedHandle, EveryOperationChecksItsHandle) {
  std::unique_ptr<zn_stream_handle_testing::Backend> remote =
      zn_stream_handle_testing::start_backend(true);
  zn_handle_store_parsed* refused = nullptr;
  EXPECT_EQ(hx::assertion_message([&] {
              zn_handle_store_parsed_create(remote->session(), zn::parsed_store_options{}, nullptr,
                                            &refused);
            }),
            "Remote handle is not supported.");
  EXPECT_EQ(refused, nullptr);
  zn_handle_store_parsed* h = create();
  std::string seg = "segment";
  zn_parsed_blocklet one = blocklet_of(seg);
  u64 n = 0, m = 0;
  bool found = false, more = false;
  zn_parsed_blocklet out{};
  zn::blob_properties blob;
  const std::vector<std::pair<const char*, std::function<void(zn_handle_store_parsed*)>>> ops = {
      {"store_data",
       [&](zn_handle_store_parsed* x) {
         zn_handle_store_parsed_store_data(x, nullptr, seg.data(), seg.size(), &n);
       }},
      {"add_cluster_blocklets",
       [&](zn_handle_store_parsed* x) {
         zn_handle_store_parsed_add_cluster_blocklets(x, nullptr, &one, 1, 1, false, &n);
       }},
      {"set_offset",
       [&](zn_handle_store_parsed* x) { zn_handle_store_parsed_set_offset(x, nullptr, 0); }},
      {"lookup", [&](zn_handle_store_parsed* x) { zn_handle_store_parsed_lookup(x, 0, &n, &m); }},
      {"find_blocklet",
       [&](zn_handle_store_parsed* x) {
         zn_handle_store_parsed_find_blocklet(x, nullptr, 0, 0, &found, &more, &out);
       }},
      {"get_blocklet_count",
       [&](zn_handle_store_parsed* x) { zn_handle_store_parsed_get_blocklet_count(x); }},
      {"get_blob", [&](zn_handle_store_parsed* x) { zn_handle_store_parsed_get_blob(x, &blob); }},
      {"get_blob_flags",
       [&](zn_handle_store_parsed* x) { zn_handle_store_parsed_get_blob_flags(x); }},
      {"set_blob_flag",
       [&](zn_handle_store_parsed* x) {
         zn_handle_store_parsed_set_blob_flag(x, nullptr, 8, true);
       }},
  };
  HandleLayout* layout = reinterpret_cast<HandleLayout*>(h);
  for (const auto& op : ops) {
    EXPECT_EQ(hx::assertion_message([&] { op.second(nullptr); }), "Store parsed handle Is NULL.")
        << op.first;
    layout->mag1 = ~layout->mag1;
    EXPECT_EQ(hx::assertion_message([&] { op.second(h); }), "Store parsed handle mag1.")
        << op.first;
    layout->mag1 = ~layout->mag1;
    layout->mag2 = ~layout->mag2;
    EXPECT_EQ(hx::assertion_message([&] { op.second(h); }), "Store parsed handle mag2.")
        << op.first;
    layout->mag2 = ~layout->mag2;
    void* store = layout->store;
    layout->store = nullptr;
    EXPECT_EQ(hx::assertion_message([&] { op.second(h); }), "Store parsed handle is NULL.")
        << op.first;
    layout->store = store;
    void* session = layout->session;
    layout->session = remote->session();
    EXPECT_EQ(hx::assertion_message([&] { op.second(h); }), "Remote handle is not supported.")
        << op.first;
    layout->session = session;
    EXPECT_EQ(hx::assertion_message([&] { op.second(h); }), "") << op.first;
  }
  zn_handle_store_parsed_destroy(h, nullptr);
  zn_stream_handle_testing::end_backend(&remote);
}

}  // namespace
