// The store and retrieve stream handles over both back ends: a local
// session over the fake engine, and a remote one over the in-process
// session server running the StreamBLOB server half on the same fake
// store. Each behaviour runs on both; what only one back end has is
// tested on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/server/zn_handle_stream_testing.h"
#include "zarnel/stream/zn_handle_retrieve_stream.h"
#include "zarnel/stream/zn_handle_store_stream.h"

namespace {

using zn_session_testing::text_of;
using zn_stream_handle_testing::Backend;
using zn_stream_handle_testing::bytes_of;
using zn_stream_handle_testing::pattern;

// A session over one back end, and the store behind it; at the end every
// stream the engine made was destroyed and every session ended.
class Streams {
 protected:
  // backend_ is null until this runs, and session(), engine() and remote() dereference it without
  // a check, so each fixture's SetUp calls it before the test body starts. gtest builds a fresh
  // fixture for each test, so no test sees BLOBs or corrupt marks that another one left.
  void start(bool remote) { backend_ = zn_stream_handle_testing::start_backend(remote); }
  void stop() { zn_stream_handle_testing::end_backend(&backend_); }

  zn_session_handle* session() { return backend_->session(); }
  zn::fake_store_engine& engine() { return backend_->engine(); }
  bool remote() const { return backend_->remote(); }

  // EXPECT rather than ASSERT, because ASSERT returns from the function without a value and so
  // cannot be used in one that returns a pointer. The caller owns the handle and has to destroy it
  // before TearDown, where the engine's streams are expected to be gone.
  zn_handle_store_stream* create_store(zn::store_stream_options options = {}) {
    zn_handle_store_stream* s = nullptr;
    EXPECT_EQ(
        text_of(zn_handle_store_stream_create(session(), nullptr, options, false, nullptr, &s)),
        "");
    return s;
  }
  // With error_out the result is handed over unjudged, for a test that wants the open to fail;
  // without it a failure is recorded here. r starts as null, so a create that leaves its output
  // alone gives null, which is why callers assert on the result before using it.
  zn_handle_retrieve_stream* open(const std::string& tag, u64* error_out = nullptr) {
    zn_handle_retrieve_stream* r = nullptr;
    const u64 es = zn_handle_retrieve_stream_create(session(), nullptr,
                                                    reinterpret_cast<const u8*>(tag.data()),
                                                    tag.size(), 1, false, nullptr, &r);
    if (error_out) {
      *error_out = es;
    } else {
      EXPECT_EQ(text_of(es), "");
    }
    return r;
  }
  // Stores `data` in pieces of the given sizes, cycling; its tag.
  std::string store(const std::string& data, const std::vector<u64>& pieces) {
    zn_handle_store_stream* s = create_store();
    u64 at = 0;
    // Each write takes the next size in the cycle, cut to what is left: 70000 bytes with {333,
    // 70000} go out as 333 and then 69667. Pieces must hold at least one nonzero size, since an
    // empty list divides by zero and a list of zeros never advances. Empty data skips the loop and
    // finishes a store with no writes.
    for (size_t i = 0; at < data.size(); i++) {
      const u64 n = std::min<u64>(pieces[i % pieces.size()], data.size() - at);
      EXPECT_EQ(text_of(zn_handle_store_stream_write(s, nullptr, data.data() + at, n)), "");
      at += n;
      // For a store written from its start, the position equals the running total after each
      // write, whatever the back end has gathered but not yet passed on.
      EXPECT_EQ(zn_handle_store_stream_tell(s), at);
    }
    // The length is asked for while the store is still open, so it has to count all the bytes
    // accepted so far and not wait for finish.
    EXPECT_EQ(zn_handle_store_stream_get_length(s), data.size());
    zn_blob_tag tag;
    EXPECT_EQ(text_of(zn_handle_store_stream_finish(s, nullptr, &tag)), "");
    EXPECT_TRUE(zn_handle_store_stream_is_finished(s));
    EXPECT_EQ(text_of(zn_handle_store_stream_destroy(s, nullptr)), "");
    // The tag is read after the stream is gone, so it must not depend on the handle that filled it
    // in.
    return bytes_of(tag);
  }

  std::unique_ptr<Backend> backend_;
};

// Behaviour both back ends share.
class HandleStream : public Streams, public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { start(GetParam()); }
  void TearDown() override { stop(); }
};
// What one back end has alone.
class LocalStream : public Streams, public ::testing::Test {
 protected:
  void SetUp() override { start(false); }
  void TearDown() override { stop(); }
};
class RemoteStream : public Streams, public ::testing::Test {
 protected:
  void SetUp() override { start(true); }
  void TearDown() override { stop(); }
};

// The parameter is the value given to start(): false runs a test on the local session and true on
// the remote one. The lambda puts that in the test's name, which then ends in /Local or /Remote
// instead of an index.
INSTANTIATE_TEST_SUITE_P(Backends, HandleStream, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Remote" : "Local";
                         });

// ------------------------------------------------------------------ store and retrieve

TEST_P(HandleStream, UnevenPiecesComeBackByteForByte) {
  // Past the server's 1 MiB gathering, with an odd tail.
  const std::string data = pattern(3 * 1048576 + 4099, 1);
  // The sizes add up to 1418224, so the 3149827 bytes take two full cycles and part of a third,
  // whose fifth piece is cut from 1048579 to the 243738 bytes left. That size is 3 bytes over 1
  // MiB, so a single write also crosses the gathering limit, besides the small ones that add up to
  // it.
  const std::string tag = store(data, {1, 7, 65537, 4096, 1048579, 3, 300001});
  // tag_of works the expected tag out from the bytes alone, so equality shows that the way the
  // data was split did not reach the tag.
  EXPECT_EQ(tag, zn::fake_store_engine::tag_of(data));
  zn::fake_blob stored;
  ASSERT_TRUE(engine().get_blob(tag, &stored));
  EXPECT_TRUE(stored.data == data);

  zn_handle_retrieve_stream* r = open(tag);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(zn_handle_retrieve_stream_get_length(r), data.size());
  std::string back;
  // As large as the largest entry in reads, so no request can run over it. That entry is 17 bytes
  // over 1 MiB, to have one read span more than 1 MiB.
  std::vector<char> buffer(1048576 + 17);
  const u64 reads[] = {5, 1048576 + 17, 999, 65536, 1};
  for (size_t i = 0; !zn_handle_retrieve_stream_at_end(r); i++) {
    const u64 want = reads[i % 5];
    u64 count = 0;
    ASSERT_EQ(text_of(zn_handle_retrieve_stream_read(r, nullptr, buffer.data(), want, &count)), "");
    // The loop ends only when the stream reports its end, so a read that succeeds with 0 bytes
    // before that would spin for ever; this stops the test instead.
    ASSERT_GT(count, 0u);
    back.append(buffer.data(), count);
    EXPECT_EQ(zn_handle_retrieve_stream_tell(r), back.size());
  }
  EXPECT_TRUE(back == data);
  EXPECT_EQ(text_of(zn_handle_retrieve_stream_destroy(r, nullptr)), "");
}

TEST_P(HandleStream, ReadsPastTheEndReturnTheSmallerCount) {
  const std::string data = pattern(1000, 2);
  const std::string tag = engine().put_blob(data);
  zn_handle_retrieve_stream* r = open(tag);
  ASSERT_NE(r, nullptr);
  // The BLOB has 1000 bytes, so a read of 64 at 990 gives 10. A seek to 1000, the end itself, is
  // allowed and the read there gives 0 bytes without an error, while 1 byte at 999 ends exactly at
  // the end. The rows run on one handle, so the second also seeks backwards.
  const struct {
    u64 seek;
    u64 want;
    u64 count;
  } cases[] = {{990, 64, 10}, {0, 4096, 1000}, {1000, 10, 0}, {999, 1, 1}};
  std::vector<char> buffer(4096);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seek);
    ASSERT_EQ(text_of(zn_handle_retrieve_stream_seek(r, nullptr, c.seek)), "");
    // 99 is the right answer for none of the rows, so a read that leaves the count untouched is
    // noticed, above all in the row that expects 0.
    u64 count = 99;
    ASSERT_EQ(text_of(zn_handle_retrieve_stream_read(r, nullptr, buffer.data(), c.want, &count)),
              "");
    EXPECT_EQ(count, c.count);
    // For the row at 1000 this is substr(1000, 0), which is still valid because the position may
    // equal the size; one further would throw.
    EXPECT_EQ(std::string(buffer.data(), count), data.substr(c.seek, count));
    EXPECT_TRUE(zn_handle_retrieve_stream_at_end(r));
  }
  EXPECT_EQ(text_of(zn_handle_retrieve_stream_destroy(r, nullptr)), "");
}

TEST_P(HandleStream, SeekThenReadAtScatteredOffsets) {
  const std::string data = pattern(200000, 3);
  const std::string tag = engine().put_blob(data);
  zn_handle_retrieve_stream* r = open(tag);
  ASSERT_NE(r, nullptr);
  std::vector<char> buffer(5000);
  u32 x = 77;
  for (int i = 0; i < 40; i++) {
    // A fixed seed and u32 arithmetic that wraps give the same offsets in each run, so a failure
    // can be repeated. The shifts below drop the low bits, which repeat quickly in a generator of
    // this kind. The first round gives offset 149639 and a length of 4225.
    x = x * 1103515245u + 12345u;
    const u64 offset = (x >> 8) % data.size();
    const u64 want = 1 + (x >> 4) % buffer.size();
    ASSERT_EQ(text_of(zn_handle_retrieve_stream_seek(r, nullptr, offset)), "");
    EXPECT_EQ(zn_handle_retrieve_stream_tell(r), offset);
    u64 count = 0;
    ASSERT_EQ(text_of(zn_handle_retrieve_stream_read(r, nullptr, buffer.data(), want, &count)), "");
    // The offset is below 200000 and the length at least 1, so each read returns something. It is
    // cut short only near the end: 5000 bytes wanted at 197000 would give 3000.
    ASSERT_EQ(count, std::min<u64>(want, data.size() - offset));
    ASSERT_EQ(std::string(buffer.data(), count), data.substr(offset, count)) << offset;
  }
  EXPECT_EQ(text_of(zn_handle_retrieve_stream_destroy(r, nullptr)), "");
}

// Asynchronous requests come back with their bytes in the caller's
// buffers, the last one cut short at the end of the BLOB.
TEST_P(HandleStream, AsynchronousRequestsFillTheCallersBuffers) {
  const std::string data = pattern(10000, 10);
  const std::string tag = engine().put_blob(data);
  zn_handle_retrieve_stream* r = open(tag);
  ASSERT_NE(r, nullptr);
  const struct {
    u64 blob_offset;
    u32 length;
    u32 delivered;
  } cases[] = {{0, 4096, 4096}, {5000, 100, 100}, {9000, 4096, 1000}};
  std::vector<std::vector<u8>> buffers;
  // Sized once, before any address is taken, because pointers and the later index arithmetic refer
  // to its elements. The buffers vector may grow meanwhile: moving an inner vector keeps its
  // storage, so the data pointers already put into requests stay valid.
  std::vector<zn::retrieve_request> requests(3);
  std::vector<zn::retrieve_request*> pointers;
  for (size_t i = 0; i < 3; i++) {
    buffers.emplace_back(4096, 0xEE);
    requests[i].blob_offset = cases[i].blob_offset;
    requests[i].length = cases[i].length;
    requests[i].buffer = zn::stream_buffer{buffers[i].data(), 4096, 0};
    pointers.push_back(&requests[i]);
  }
  // The handle works on the caller's request objects and buffers, so both have to outlive the
  // requests, until next_request has handed each one back.
  ASSERT_EQ(text_of(zn_handle_retrieve_stream_issue_request(r, pointers.data(), 3)), "");
  for (const zn::retrieve_request& q : requests) EXPECT_NE(q.token, 0u);
  for (int n = 0; n < 3; n++) {
    zn::retrieve_request* done = nullptr;
    ASSERT_EQ(text_of(zn_handle_retrieve_stream_next_request(r, 10000, nullptr, &done)), "");
    ASSERT_NE(done, nullptr);
    // Completions are not assumed to come in the order of issue, so the row is found from the
    // returned pointer's place in requests. A pointer before the array turns into a huge unsigned
    // value, so the one check below covers both sides.
    const size_t i = static_cast<size_t>(done - requests.data());
    ASSERT_LT(i, 3u);
    SCOPED_TRACE(i);
    EXPECT_EQ(text_of(done->error), "");
    done->error = 0;
    // data_length is what was delivered, not what was asked: 4096 bytes at 9000 of a 10000 byte
    // BLOB give 1000. Only that much of the buffer is compared.
    EXPECT_EQ(done->data_length, cases[i].delivered);
    EXPECT_TRUE(std::string(reinterpret_cast<char*>(buffers[i].data()), done->data_length) ==
                data.substr(cases[i].blob_offset, cases[i].delivered));
  }
  EXPECT_EQ(text_of(zn_handle_retrieve_stream_destroy(r, nullptr)), "");
}

TEST_P(HandleStream, UnknownTagFailsAtCreateWithoutAHandle) {
  const std::string tag = zn::fake_store_engine::tag_of("never stored");
  u64 es = 0;
  EXPECT_EQ(open(tag, &es), nullptr);
  // The failure has to come from create itself, with no handle to destroy, rather than from the
  // first read.
  EXPECT_EQ(es_code(es), ZN_ERROR_BLOB_NOT_FOUND);
  EXPECT_NE(text_of(es).find("is not in the zarnel."), std::string::npos);
  // The connection (remote) serves the next stream.
  const std::string stored = engine().put_blob("x");
  zn_handle_retrieve_stream* r = open(stored);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(zn_handle_retrieve_stream_get_length(r), 1u);
  EXPECT_EQ(text_of(zn_handle_retrieve_stream_destroy(r, nullptr)), "");
}

TEST_P(HandleStream, StoringTheSameBytesAgainAddsAReference) {
  const std::string data = pattern(70000, 4);
  const std::string first = store(data, {4096});
  // The first store writes 4096 bytes at a time and this one 333 and then 69667. The tags must
  // still agree, since the second store can only find the first BLOB by its content.
  const std::string second = store(data, {333, 70000});
  EXPECT_EQ(first, second);
  zn::fake_blob stored;
  ASSERT_TRUE(engine().get_blob(first, &stored));
  // One reference for each finished store; the second finish raises the count on the BLOB already
  // there.
  EXPECT_EQ(stored.references, 2u);
}

// ------------------------------------------------------------------ seeking a store

// A store may be sought to its current end only. Locally the engine says
// so at once; remotely a seek is not acknowledged, so the server's refusal
// ends the transaction and shows at the next exchange.
TEST_P(HandleStream, StoreSeeksOnlyToItsCurrentEnd) {
  zn_handle_store_stream* s = create_store();
  ASSERT_EQ(text_of(zn_handle_store_stream_write(s, nullptr, "abcdef", 6)), "");
  // 6 is the current end after "abcdef", so this seek moves nothing and the next write carries on
  // to 8.
  EXPECT_EQ(text_of(zn_handle_store_stream_seek(s, nullptr, 6)), "");
  EXPECT_EQ(text_of(zn_handle_store_stream_write(s, nullptr, "gh", 2)), "");
  EXPECT_EQ(zn_handle_store_stream_tell(s), 8u);

  // The end is now 8, so this goes backwards and must be refused. A result of 0 is accepted only
  // from the remote session, where finish is the exchange that brings the refusal back; both paths
  // then check the same error code.
  u64 es = zn_handle_store_stream_seek(s, nullptr, 2);
  if (!es) {
    ASSERT_TRUE(remote());
    zn_blob_tag tag;
    es = zn_handle_store_stream_finish(s, nullptr, &tag);
  }
  EXPECT_EQ(es_code(es), ZN_ERROR_NOT_SUPPORTED);
  // es_code only looks at the error, so it still has to be released here.
  es_free(es);
  // The refusal can leave the store open, as when the seek itself reports it and finish is never
  // called. Cancelling is therefore conditional, and the destroy below works for either state.
  if (!zn_handle_store_stream_is_finished(s)) {
    EXPECT_EQ(text_of(zn_handle_store_stream_cancel(s, nullptr)), "");
  }
  EXPECT_EQ(text_of(zn_handle_store_stream_destroy(s, nullptr)), "");
  // Nothing of the refused store was kept.
  zn::fake_blob none;
  EXPECT_FALSE(engine().get_blob(zn::fake_store_engine::tag_of("abcdefgh"), &none));
}

// ------------------------------------------------------------------ tags, ranges, cancel

TEST_P(HandleStream, TagBeforeFinishMatchesTheFinishedTag) {
  zn_handle_store_stream* s = create_store();
  EXPECT_TRUE(zn_handle_store_stream_can_tag_before_finish(s));
  const std::string data = pattern(5000, 5);
  ASSERT_EQ(text_of(zn_handle_store_stream_write(s, nullptr, data.data(), data.size())), "");
  zn_blob_tag early;
  zn_blob_tag late;
  // Asking for the tag must not close the store: the finish that follows still has to succeed and
  // give the same tag.
  ASSERT_EQ(text_of(zn_handle_store_stream_get_tag(s, nullptr, &early)), "");
  ASSERT_EQ(text_of(zn_handle_store_stream_finish(s, nullptr, &late)), "");
  EXPECT_EQ(bytes_of(early), bytes_of(late));
  EXPECT_EQ(bytes_of(late), zn::fake_store_engine::tag_of(data));
  EXPECT_EQ(text_of(zn_handle_store_stream_destroy(s, nullptr)), "");
}

TEST_P(HandleStream, RangeWriteCopiesAndCarriesTheCorruptMark) {
  const std::string source = pattern(10000, 6);
  const std::string source_tag = engine().put_blob(source);
  zn_blob_tag named;
  // Paired with the finalise at the end of the test, because named is the source for the range
  // writes in both halves.
  zn_blob_tag_initialise(&named, reinterpret_cast<const u8*>(source_tag.data()), source_tag.size());

  zn_handle_store_stream* s = create_store();
  ASSERT_EQ(text_of(zn_handle_store_stream_write(s, nullptr, "head", 4)), "");
  u64 written = 0;
  // Starts as true, the opposite of what a sound source should report, so a call that never sets
  // the flag fails the check below.
  bool corrupt = true;
  ASSERT_EQ(text_of(zn_handle_store_stream_write_blob_range(s, nullptr, &named, false, 100, 2000,
                                                            &written, &corrupt)),
            "");
  EXPECT_EQ(written, 2000u);
  EXPECT_FALSE(corrupt);
  // 4 bytes of "head" and the 2000 copied: a range counts towards the length like written data.
  // The tag below then shows that the range began at offset 100 and was appended after the head.
  EXPECT_EQ(zn_handle_store_stream_get_length(s), 2004u);
  zn_blob_tag tag;
  ASSERT_EQ(text_of(zn_handle_store_stream_finish(s, nullptr, &tag)), "");
  EXPECT_EQ(bytes_of(tag), zn::fake_store_engine::tag_of("head" + source.substr(100, 2000)));
  EXPECT_EQ(text_of(zn_handle_store_stream_destroy(s, nullptr)), "");

  // A refused range fails at the range write itself on both back ends;
  // remotely the server's reply words (0 bytes, "No") come before its error.
  engine().mark_corrupt(source_tag);
  // The corrupt flag tells whether corrupt data was copied, not why a call failed. The refused row
  // reports false and 0 bytes with its error; the allowed row copies 10 bytes, succeeds and
  // reports true.
  const struct {
    bool allow;
    std::string result;
    bool corrupt;
    u64 written;
  } cases[] = {{false, "6: Source BLOB is corrupt.", false, 0}, {true, "", true, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allow);
    s = create_store();
    // Both outputs start with values the row does not expect, so they have to be written on the
    // failing path too.
    corrupt = !c.corrupt;
    written = 99;
    EXPECT_EQ(text_of(zn_handle_store_stream_write_blob_range(s, nullptr, &named, c.allow, 0, 10,
                                                              &written, &corrupt)),
              c.result);
    EXPECT_EQ(corrupt, c.corrupt);
    EXPECT_EQ(written, c.written);
    // The refused store is never finished; destroying it unfinished drops it, and the store after
    // the loop shows that the session still works.
    if (c.result.empty()) {
      EXPECT_EQ(text_of(zn_handle_store_stream_finish(s, nullptr, &tag)), "");
    }
    EXPECT_EQ(text_of(zn_handle_store_stream_destroy(s, nullptr)), "");
  }
  // The connection serves the next store after the refusal.
  EXPECT_EQ(store("after", {5}), zn::fake_store_engine::tag_of("after"));
  zn_blob_tag_finalise(&named);
}

TEST_P(HandleStream, CancelDropsTheStore) {
  zn_handle_store_stream* s = create_store();
  ASSERT_EQ(text_of(zn_handle_store_stream_write(s, nullptr, "dropped", 7)), "");
  EXPECT_FALSE(zn_handle_store_stream_is_finished(s));
  EXPECT_EQ(text_of(zn_handle_store_stream_cancel(s, nullptr)), "");
  // Finished here means no longer open: it turns true after a cancel as it does after a finish, so
  // it does not show that a BLOB was stored.
  EXPECT_TRUE(zn_handle_store_stream_is_finished(s));
  EXPECT_EQ(text_of(zn_handle_store_stream_destroy(s, nullptr)), "");
  zn::fake_blob none;
  EXPECT_FALSE(engine().get_blob(zn::fake_store_engine::tag_of("dropped"), &none));
  // The next store on the session (remote: the connection) goes through.
  EXPECT_EQ(store("kept", {1}), zn::fake_store_engine::tag_of("kept"));
}

// A handle destroyed without finish or cancel drops its store; remotely the
// transaction is aborted, so the connection serves the next one.
TEST_P(HandleStream, DestroyingAnUnfinishedStoreCancelsIt) {
  zn_handle_store_stream* s = create_store();
  ASSERT_EQ(text_of(zn_handle_store_stream_write(s, nullptr, "left open", 9)), "");
  EXPECT_EQ(text_of(zn_handle_store_stream_destroy(s, nullptr)), "");
  zn::fake_blob none;
  EXPECT_FALSE(engine().get_blob(zn::fake_store_engine::tag_of("left open"), &none));
  EXPECT_EQ(store("next", {4}), zn::fake_store_engine::tag_of("next"));
}

TEST_P(HandleStream, PartialWritesConsumeWhatTheBackEndTakes) {
  zn_handle_store_stream* s = create_store();
  // 99 is more than either call offers, so the checks below can pass only if the call sets
  // consumed.
  u64 consumed = 99;
  ASSERT_EQ(
      text_of(zn_handle_store_stream_write_partial(s, nullptr, "abcde", 0, 5, false, &consumed)),
      "");
  EXPECT_EQ(consumed, 5u);
  ASSERT_EQ(text_of(zn_handle_store_stream_write_partial(s, nullptr, "fg", 0, 2, true, &consumed)),
            "");
  EXPECT_EQ(consumed, 2u);
  zn_blob_tag tag;
  ASSERT_EQ(text_of(zn_handle_store_stream_finish(s, nullptr, &tag)), "");
  // Two partial writes, the last with its flag set, must join into one run of bytes with nothing
  // lost or repeated at the seam.
  EXPECT_EQ(bytes_of(tag), zn::fake_store_engine::tag_of("abcdefg"));
  if (remote()) {
    // The remote handle answers this call with an assertion rather than an error value, so a
    // caller cannot handle it as a failed write. Unlike the calls above, it passes 1 where they
    // pass 0.
    EXPECT_EQ(hx::assertion_message([&] {
                zn_handle_store_stream_write_partial(s, nullptr, "xy", 1, 1, false, &consumed);
              }),
              "Not supported.");
  }
  EXPECT_EQ(text_of(zn_handle_store_stream_destroy(s, nullptr)), "");
}

TEST_P(HandleStream, OperationStatisticsOfAStore) {
  zn_handle_store_stream* s = create_store();
  const std::string data = pattern(3000, 7);
  ASSERT_EQ(text_of(zn_handle_store_stream_write(s, nullptr, data.data(), data.size())), "");
  zn_blob_tag tag;
  ASSERT_EQ(text_of(zn_handle_store_stream_finish(s, nullptr, &tag)), "");
  zn_operation_statistics stats;
  zn_operation_statistics_initialise(&stats);
  // Read between finish and destroy: the figures belong to the finished store, and the handle must
  // still exist to supply them. Input is the 3000 bytes written.
  ASSERT_EQ(text_of(zn_handle_store_stream_get_operation_statistics(s, &stats)), "");
  EXPECT_TRUE(stats.valid);
  EXPECT_EQ(stats.input, 3000u);
  EXPECT_EQ(text_of(zn_handle_store_stream_destroy(s, nullptr)), "");
}

// ------------------------------------------------------------------ what one back end lacks

TEST_F(LocalStream, SharedMemoryAndLinkStatisticsAreRefused) {
  rope* key = rope_create("segment");
  zn_handle_store_stream* s = create_store();
  // The refusal comes back as an error, not an assertion, and the stream stays usable for the
  // calls after it. Each entry point has its own reference number in the text, so the expected
  // strings tell which call refused.
  EXPECT_EQ(text_of(zn_handle_store_stream_write_shared(s, key, 1, 0, 10)),
            "7: Internal reference #7EA3F829. | The shared memory interface is not supported in "
            "local mode. | This operation is not supported.");
  EXPECT_EQ(text_of(zn_handle_store_stream_set_shared_memory(s, key)),
            "7: Internal reference #D3F35864. | The shared memory interface is not supported in "
            "local mode. | This operation is not supported.");
  // Link statistics, unlike shared memory, are refused by an assertion, so code that may run on a
  // local session has to know the kind of store before it asks.
  EXPECT_EQ(hx::assertion_message([&] {
              zn_store_link_statistics l;
              zn_handle_store_stream_get_link_statistics(s, &l);
            }),
            "Link statistics are only available on remote stores.");
  EXPECT_EQ(text_of(zn_handle_store_stream_destroy(s, nullptr)), "");

  const std::string tag = engine().put_blob("shared");
  zn_handle_retrieve_stream* r = open(tag);
  u64 count = 5;
  EXPECT_EQ(text_of(zn_handle_retrieve_stream_read_shared(r, key, 1, 0, 6, &count)),
            "7: Internal reference #84E041AC. | The shared memory interface is not supported in "
            "local mode. | This operation is not supported.");
  // It was 5 before the call, so a refused read must also clear the count; a caller looking only
  // at the count sees no bytes.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(text_of(zn_handle_retrieve_stream_destroy(r, nullptr)), "");
  rope_destroy(key);
}

TEST_P(HandleStream, BlobFlagsAndTheHashCheck) {
  const std::string tag = engine().put_blob("flagged");
  engine().mark_corrupt(tag);
  // The corrupt mark does not stop the BLOB from being opened; it shows only through the flag or
  // the hash check below.
  zn_handle_retrieve_stream* r = open(tag);
  ASSERT_NE(r, nullptr);
  const u8 computed[4] = {1, 2, 3, 4};
  const u8 same[4] = {1, 2, 3, 4};
  // Differs from computed in its last byte only, so a comparison that stopped early would take the
  // two as equal.
  const u8 last_differs[4] = {1, 2, 3, 5};
  if (remote()) {
    EXPECT_EQ(hx::assertion_message([&] { zn_handle_retrieve_stream_test_blob_flag(r, 1); }),
              "Invalid handle type.");
    // The remote handle compares the two digests it is given and nothing else: equal ones pass
    // even though this BLOB is marked corrupt, and the difference in the last byte fails.
    EXPECT_EQ(text_of(zn_handle_retrieve_stream_check_hash(r, nullptr, computed, same, 4)), "");
    EXPECT_EQ(text_of(zn_handle_retrieve_stream_check_hash(r, nullptr, computed, last_differs, 4)),
              "6: Internal reference #F134D537. | Final hash check failed. | BLOB or blocklet "
              "data is missing or corrupt.");
  } else {
    EXPECT_TRUE(zn_handle_retrieve_stream_test_blob_flag(r, zn::ZN_BLOB_FLAG_CORRUPT));
    // The engine judges the BLOB itself (the one marked corrupt fails), but
    // with the caller's digest, which the local store compares with its
    // tag instead of reading the BLOB a second time.
    const std::string digest(engine().tag_width(), '\x5d');
    EXPECT_EQ(es_code(zn_handle_retrieve_stream_check_hash(
                  r, nullptr, reinterpret_cast<const u8*>(digest.data()), same, 4)),
              ZN_ERROR_CORRUPTION);
    // The engine keeps the digest it was last handed, which shows that the caller's own bytes went
    // through the handle unchanged.
    EXPECT_EQ(engine().counts().last_check_digest, digest);
  }
  EXPECT_EQ(text_of(zn_handle_retrieve_stream_destroy(r, nullptr)), "");
}

// ------------------------------------------------------------------ link statistics

TEST_F(RemoteStream, LinkStatisticsCountWritesAndTheConnection) {
  const std::string source_tag = engine().put_blob(pattern(500, 8));
  zn_blob_tag named;
  zn_blob_tag_initialise(&named, reinterpret_cast<const u8*>(source_tag.data()), source_tag.size());
  zn_handle_store_stream* s = create_store();
  // Filled with ones, so the zeros checked below must come from the call and not from the initial
  // values.
  zn_store_link_statistics l{1, 1, 1, 1};
  zn_handle_store_stream_get_link_statistics(s, &l);
  EXPECT_EQ(l.bytes_written, 0u);
  EXPECT_EQ(l.second_counter, 0u);

  const std::string data = pattern(100000, 9);
  ASSERT_EQ(text_of(zn_handle_store_stream_write(s, nullptr, data.data(), data.size())), "");
  zn_handle_store_stream_get_link_statistics(s, &l);
  EXPECT_EQ(l.bytes_written, 100000u);
  EXPECT_EQ(l.second_counter, 0u);
  // A lower bound only, because the link carries the protocol's own bytes besides the 100000 of
  // data.
  EXPECT_GE(l.bytes_sent, 100000u);
  const u64 sent = l.bytes_sent;

  u64 written = 0;
  bool corrupt = false;
  ASSERT_EQ(text_of(zn_handle_store_stream_write_blob_range(s, nullptr, &named, false, 0, 300,
                                                            &written, &corrupt)),
            "");
  zn_handle_store_stream_get_link_statistics(s, &l);
  // 100000 written and 300 copied from the named BLOB: a range counts as bytes written although
  // the caller supplied only a tag, an offset and a length.
  EXPECT_EQ(l.bytes_written, 100300u);
  EXPECT_EQ(l.second_counter, 0u);
  EXPECT_GT(l.bytes_sent, sent);
  EXPECT_GT(l.bytes_received, 0u);
  const u64 received = l.bytes_received;

  // Cancel forgets the bytes written, not the traffic.
  ASSERT_EQ(text_of(zn_handle_store_stream_cancel(s, nullptr)), "");
  zn_handle_store_stream_get_link_statistics(s, &l);
  EXPECT_EQ(l.bytes_written, 0u);
  EXPECT_EQ(l.second_counter, 0u);
  EXPECT_GT(l.bytes_sent, sent);
  // received was noted after the range write, so any growth comes from the cancel, which the
  // server therefore answers. The sent figure is older, from before the range write.
  EXPECT_GT(l.bytes_received, received);
  EXPECT_EQ(text_of(zn_handle_store_stream_destroy(s, nullptr)), "");
  zn_blob_tag_finalise(&named);
}

TEST_F(RemoteStream, ReadsAndColocationMustAgree) {
  const std::string tag = engine().put_blob("colocated");
  zn_handle_retrieve_stream* r = nullptr;
  // Created directly because open() passes false where this passes true, the argument that makes
  // the retrieve colocated.
  ASSERT_EQ(text_of(zn_handle_retrieve_stream_create(session(), nullptr,
                                                     reinterpret_cast<const u8*>(tag.data()),
                                                     tag.size(), 0, true, nullptr, &r)),
            "");
  char buffer[16];
  u64 count = 0;
  EXPECT_EQ(hx::assertion_message(
                [&] { zn_handle_retrieve_stream_read(r, nullptr, buffer, sizeof buffer, &count); }),
            "Calling non-colocated retrieve for colocated retrieve.");
  EXPECT_EQ(text_of(zn_handle_retrieve_stream_destroy(r, nullptr)), "");
  r = open(tag);
  // The check on the kind of retrieve comes before the key is used, so a null key is enough here.
  // The handle can still be destroyed normally after the assertion, as in the case above.
  EXPECT_EQ(hx::assertion_message(
                [&] { zn_handle_retrieve_stream_read_shared(r, nullptr, 1, 0, 4, &count); }),
            "Calling colocated retrieve for non-colocated retrieve.");
  EXPECT_EQ(text_of(zn_handle_retrieve_stream_destroy(r, nullptr)), "");
}

// ------------------------------------------------------------------ misuse

TEST_P(HandleStream, DamagedHandlesAssert) {
  EXPECT_EQ(hx::assertion_message([] { zn_handle_store_stream_check(nullptr); }),
            "Store stream handle is NULL.");
  EXPECT_EQ(hx::assertion_message([] { zn_handle_retrieve_stream_check(nullptr); }),
            "Retrieve stream is NULL.");
  const std::string short_tag = "short";
  zn_handle_retrieve_stream* r = nullptr;
  // Five bytes do not match the width of the store's tags. The assertion comes before a handle is
  // handed out, so r stays null and there is nothing to destroy; an unknown tag of the right width
  // gives an error instead.
  EXPECT_EQ(hx::assertion_message([&] {
              zn_handle_retrieve_stream_create(session(), nullptr,
                                               reinterpret_cast<const u8*>(short_tag.data()),
                                               short_tag.size(), 0, false, nullptr, &r);
            }),
            "Inconsistent BLOB tag width.");
  EXPECT_EQ(r, nullptr);
}

}  // namespace
