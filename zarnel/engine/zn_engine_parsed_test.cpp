// The parsed side of the seam: its base answers, and the fake engine's
// scriptable parsed side that the ZNP4 tests drive.
#include "zarnel/engine/zn_engine_parsed.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "halvex/runtime/hx_lib.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/engine/zn_engine_parsed_testing.h"

namespace {

// Each test gets its own engine with one open pool and one session, but no parsed side. A test
// that wants one declares a fake_parsed_side in its body, so the side is gone again before
// TearDown ends the session.
class EngineParsed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Initialisation is shared by the whole process, so it is skipped when something else in the
    // test binary has done it already.
    if (!hxlib_is_initialised()) {
      ASSERT_TRUE(hxlib_initialise());
    }
  }
  void SetUp() override {
    ASSERT_EQ(engine_.create_pool("/p", nullptr, &pool_), 0u);
    ASSERT_EQ(pool_->open(0, 0, nullptr), 0u);
    ASSERT_EQ(pool_->begin_session(nullptr, &session_), 0u);
  }
  void TearDown() override {
    // Teardown mirrors SetUp: the session ends before the pool it came from closes, and destroy
    // comes last because pool_ can't be used afterwards.
    EXPECT_EQ(session_->end(), 0u);
    EXPECT_EQ(pool_->close(false, nullptr), 0u);
    pool_->destroy();
  }
  // A data blocklet of `bytes` (which outlive it) whose hash is its first
  // byte repeated.
  static zn_parsed_blocklet blocklet(const std::string& bytes) {
    u8 hash[16];
    // The fake files a blocklet under its hash and length, so test strings need to differ in first
    // byte or in size. "aaaa" becomes sixteen 'a' bytes plus length 4.
    for (u8& h : hash) h = static_cast<u8>(bytes[0]);
    zn_parsed_blocklet b;
    zn_parsed_blocklet_initialise_checked(&b, reinterpret_cast<const u8*>(bytes.data()),
                                          bytes.size(), 0, bytes.size(), bytes.size(), 0, 0, 0,
                                          hash, 16);
    return b;
  }
  // Takes over the error: the code is read before es_free, and the caller must not use es again.
  // Success stays 0.
  static u32 code_of(u64 es) {
    if (es == 0) return 0;
    const u32 code = es_code(es);
    es_free(es);
    return code;
  }

  zn::fake_store_engine engine_;
  zn::pool_port* pool_ = nullptr;
  zn::session_port* session_ = nullptr;
};

TEST_F(EngineParsed, WithoutAParsedSideEveryPortIsNotSupported) {
  zn::parsed_store_port* store = nullptr;
  zn::match_port* match = nullptr;
  zn::parsed_retrieval_port* retrieval = nullptr;
  const std::string tag(engine_.tag_width(), 'x');
  const u8* t = reinterpret_cast<const u8*>(tag.data());
  EXPECT_EQ(code_of(session_->create_parsed_store(zn::parsed_store_options{}, &store)),
            u32{ZN_ERROR_NOT_SUPPORTED});
  EXPECT_EQ(code_of(session_->create_match(&match)), u32{ZN_ERROR_NOT_SUPPORTED});
  EXPECT_EQ(code_of(session_->increment_reference_count(t, 1, false, false, false, nullptr)),
            u32{ZN_ERROR_NOT_SUPPORTED});
  EXPECT_EQ(code_of(session_->create_parsed_retrieval(t, ~0ull, true, &retrieval)),
            u32{ZN_ERROR_NOT_SUPPORTED});
}

// An engine that implements nothing of a parsed store still answers.
TEST_F(EngineParsed, BaseAnswersOfAParsedStore) {
  // Overrides destroy alone, so every other answer below comes from the base class. As destroy
  // deletes the object, it has to be created with new.
  class bare final : public zn::parsed_store_port {
   public:
    void destroy() override { delete this; }
  };
  zn::parsed_store_port* store = new bare;
  // The out values start at 7 or true so that the checks show the base call resets them even when
  // it returns an error.
  u64 added = 7;
  EXPECT_EQ(code_of(store->add_hashes(nullptr, 0, &added)), u32{ZN_ERROR_NOT_SUPPORTED});
  EXPECT_EQ(added, 0u);
  u64 stitched = 7;
  bool corrupt = true;
  EXPECT_EQ(code_of(store->stitch(nullptr, 0, 0, false, &stitched, &corrupt)),
            u32{ZN_ERROR_NOT_SUPPORTED});
  EXPECT_EQ(stitched, 0u);
  EXPECT_FALSE(corrupt);
  EXPECT_FALSE(store->is_done());
  EXPECT_EQ(store->get_offset(), 0u);
  added = 7;
  EXPECT_EQ(code_of(store->store_data("x", 1, &added)), u32{ZN_ERROR_NOT_SUPPORTED});
  EXPECT_EQ(added, 0u);
  added = 7;
  EXPECT_EQ(code_of(store->add_cluster_blocklets(nullptr, 0, 1, false, &added)),
            u32{ZN_ERROR_NOT_SUPPORTED});
  EXPECT_EQ(added, 0u);
  EXPECT_EQ(code_of(store->set_offset(5)), u32{ZN_ERROR_NOT_SUPPORTED});
  u64 number = 7, start = 7;
  EXPECT_FALSE(store->lookup(0, &number, &start));
  EXPECT_EQ(number + start, 0u);
  bool found = true, more = true;
  zn_parsed_blocklet out{};
  EXPECT_EQ(code_of(store->find_blocklet(0, 0, &found, &more, &out)), u32{ZN_ERROR_NOT_SUPPORTED});
  EXPECT_FALSE(found || more);
  EXPECT_EQ(store->get_blocklet_count(), 0u);
  zn::blob_properties blob;
  EXPECT_EQ(code_of(store->get_blob(&blob)), u32{ZN_ERROR_NOT_SUPPORTED});
  EXPECT_EQ(store->get_blob_flags(), 0u);
  EXPECT_EQ(code_of(store->set_blob_flag(1, true)), u32{ZN_ERROR_NOT_SUPPORTED});
  store->destroy();
}

TEST_F(EngineParsed, AStoredBlobIsMatchedIncrementedAndRetrieved) {
  // Stores, matches and retrievals keep a plain pointer to this side, so each must be destroyed
  // before the body ends.
  zn::fake_parsed_side side(&engine_);
  const std::string a_bytes = "aaaa", b_bytes = "bbbbbb", c_bytes = "cc";
  const zn_parsed_blocklet a = blocklet(a_bytes);
  const zn_parsed_blocklet b = blocklet(b_bytes);

  zn::parsed_store_port* store = nullptr;
  ASSERT_EQ(session_->create_parsed_store(zn::parsed_store_options{}, &store), 0u);
  ASSERT_EQ(store->add_blocklet_matched(a, false), 0u);
  ASSERT_EQ(store->add_blocklet(b), 0u);
  // The offset advances by each blocklet's unfiltered length: 4 + 6 = 10.
  EXPECT_EQ(store->get_offset(), 10u);
  std::string tag(engine_.tag_width(), '\0');
  ASSERT_EQ(store->get_tag(reinterpret_cast<u8*>(tag.data())), 0u);
  EXPECT_EQ(tag, zn::fake_store_engine::tag_of("aaaabbbbbb"));
  ASSERT_EQ(store->finish(reinterpret_cast<const u8*>(tag.data())), 0u);
  EXPECT_TRUE(store->is_done());
  store->destroy();

  // A second store by hash; the script loses the second blocklet.
  zn::fake_parsed_script script;
  // This hook affects adds by hash or by cluster, not match, which is why b is still reported
  // present below. c is missing because no store was ever given its data.
  script.not_found = [](const zn_parsed_blocklet& x) { return x.hash.bytes[0] == 'b'; };
  side.set_script(script);
  zn::match_port* match = nullptr;
  ASSERT_EQ(session_->create_match(&match), 0u);
  const zn_parsed_blocklet both[] = {a, b, blocklet(c_bytes)};
  zn::match_entry entries[3];
  ASSERT_EQ(match->match(both, 3, entries), 0u);
  match->destroy();
  EXPECT_EQ(entries[0].answer, zn::match_answer::present);
  EXPECT_EQ(entries[1].answer, zn::match_answer::present);
  EXPECT_EQ(entries[2].answer, zn::match_answer::missing);
  ASSERT_EQ(session_->create_parsed_store(zn::parsed_store_options{}, &store), 0u);
  u64 added = 0;
  // Adding stops at the first blocklet not found: a is kept, b ends the call with success, and
  // added is left at 1.
  ASSERT_EQ(store->add_hashes(both, 2, &added), 0u);
  EXPECT_EQ(added, 1u);  // "not found" is no error
  store->destroy();
  // Only the second store counts: it was destroyed unfinished, while the first had already
  // finished.
  EXPECT_EQ(side.counts().cancels, 1);

  const u8* t = reinterpret_cast<const u8*>(tag.data());
  ASSERT_EQ(session_->increment_reference_count(t, 3, false, false, false, nullptr), 0u);
  zn::fake_blob held;
  ASSERT_TRUE(engine_.get_blob(tag, &held));
  // Finishing the store gave the BLOB one reference and the increment added three.
  EXPECT_EQ(held.references, 4u);
  engine_.mark_corrupt(tag);
  EXPECT_EQ(code_of(session_->increment_reference_count(t, 1, false, false, false, nullptr)),
            u32{ZN_ERROR_CORRUPTION});
  // The third argument allows a corrupt BLOB, so the call refused just above now succeeds.
  EXPECT_EQ(session_->increment_reference_count(t, 1, true, false, false, nullptr), 0u);
  const std::string unknown(engine_.tag_width(), 'u');
  EXPECT_EQ(code_of(session_->increment_reference_count(reinterpret_cast<const u8*>(unknown.data()),
                                                        1, false, false, false, nullptr)),
            u32{ZN_ERROR_BLOB_NOT_FOUND});

  // Parsed retrieval: the blocklets in order, then their data by job; the
  // second job fails as scripted.
  script = zn::fake_parsed_script{};
  // Jobs are numbered from 1 within each retrieval. The side holds its own copy of the script, so
  // the change takes effect only through set_script.
  script.failing_job = 2;
  side.set_script(script);
  zn::parsed_retrieval_port* retrieval = nullptr;
  // The BLOB is still marked corrupt here; the fake checks only that it exists before creating a
  // retrieval.
  ASSERT_EQ(session_->create_parsed_retrieval(t, ~0ull, true, &retrieval), 0u);
  EXPECT_EQ(retrieval->blocklet_count(), 2u);
  EXPECT_EQ(retrieval->length(), 10u);
  zn_parsed_blocklet got[4];
  u64 n = 0;
  ASSERT_EQ(retrieval->get_blocklets(4, got, &n), 0u);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(got[1].length, 6u);
  // Records carry no data pointer until a job has filled the buffer.
  EXPECT_EQ(got[1].data, nullptr);
  u8 buffer[16];
  u64 job1 = 0, job2 = 0;
  // Copies a to buffer + 0 and b to buffer + 4, and points the data of both records there, so
  // buffer must outlive their use.
  ASSERT_EQ(retrieval->start_job(buffer, sizeof buffer, got, 2, ~0ull, &job1), 0u);
  // The scripted failure is fixed at start but reported only by wait_job. This job copies nothing,
  // so the records filled by job1 stay intact.
  ASSERT_EQ(retrieval->start_job(buffer, sizeof buffer, got, 2, ~0ull, &job2), 0u);
  ASSERT_EQ(retrieval->wait_job(job1, &n), 0u);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got[1].data), 6), "bbbbbb");
  // Waiting removes the job, so each job number can be waited for once.
  EXPECT_EQ(code_of(retrieval->wait_job(job2, &n)), u32{ZN_ERROR_CORRUPTION});
  retrieval->destroy();
}

}  // namespace
