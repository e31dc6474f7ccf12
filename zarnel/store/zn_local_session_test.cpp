// The local session through the landed handle code: a local handle opened
// over the rig's engine runs its operations, statistics and finds on a
// zn_local_session over a real BLOB tree; another engine's session answers
// code 7 to the local accessors.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/cluster/zn_cluster_view_seam_testing.h"
#include "zarnel/cluster/zn_cluster_store_testing.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/engine/zn_engine_testing.h"
#include "zarnel/journal/zn_master_journal.h"
#include "zarnel/journal/zn_session_journal.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/store/zn_local_engine_testing.h"
#include "zarnel/store/zn_local_session.h"
#include "zarnel/view/zn_cluster_view.h"
#include "zarnel/store/zn_retrieve_blocklet.h"
#include "zarnel/store/zn_retrieve_queue.h"
#include "testsupport/scratch_dir.h"

namespace zn_local_session_test {

using zn_session_testing::text_of;

// A fresh root directory, removed at the end.
class Root {
 public:
  Root() {
    std::string name = test_scratch::path("zn_local_session_XXXXXX");
    EXPECT_NE(mkdtemp(name.data()), nullptr);
    path_ = std::string(name) + "/";
  }
  ~Root() { std::filesystem::remove_all(path_); }
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A local handle over the registered engine, connected and opened.
zn_handle* open_local(const std::string& root) {
  zn_handle* h = nullptr;
  EXPECT_EQ(text_of(zn_store_testing::open_local_handle(root, &h)), "");
  return h;
}

void close_local(zn_handle* h) { EXPECT_EQ(text_of(zn_store_testing::close_local_handle(h)), ""); }

std::string hex(const u8* bytes, u64 width) {
  std::string out;
  char two[3];
  for (u64 i = 0; i < width; i++) {
    snprintf(two, sizeof two, "%02X", bytes[i]);
    out += two;
  }
  return out;
}

// Stores a one-blocklet BLOB of `length` bytes under `tag` straight into
// the pool's BLOB tree, as a finished store leaves it.
void store_blob(zn_zarnel* pool, const u8* tag, u32 length) {
  zn_blob_tree* tree = zn_zarnel_get_blob_tree(pool);
  zn_blob* blob = nullptr;
  ASSERT_EQ(text_of(zn_blob_tree_new_blob(tree, nullptr, 8, false, &blob)), "");
  const u8 hash[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(
      text_of(zn_blob_add_blocklet(blob, 0, 1, 0, hash, sizeof hash, length, length, 0, nullptr)),
      "");
  zn_blob_set_tag(blob, tag);
  zn_blob_set_flag(blob, nullptr, ZN_BLOB_FLAG_PARTIAL, false);
  ASSERT_EQ(
      text_of(zn_blob_tree_insert_blob(tree, nullptr, false, blob, ZN_BLOB_LOCK_WRITE, nullptr)),
      "");
  zn_blob_destroy(blob);
}

TEST(ZnLocalSession, ALocalHandleOverTheRigRunsOnALocalSession) {
  zn_session_testing::start_halvex();
  Root root;
  zn_store_testing::LocalStoreEngine engine;
  zn::scoped_store_engine registered(&engine);
  zn_handle* h = open_local(root.path());
  zn_zarnel* pool = engine.opened_pool();
  ASSERT_NE(pool, nullptr);
  // The pool was made now: its BLOB tree has one sub-tree on disk.
  EXPECT_TRUE(std::filesystem::is_directory(root.path() + "blob/00000000"));

  zn_session_handle* s = nullptr;
  ASSERT_EQ(text_of(zn_session_handle_create(h, nullptr, &s)), "");
  zn_transaction* t = nullptr;
  ASSERT_EQ(text_of(zn_session_handle_get_local_transaction(s, &t)), "");
  EXPECT_EQ(t, zn_local_session_get_transaction(zn_session_handle_get_transaction(s)));
  zn_zarnel* found_pool = nullptr;
  ASSERT_EQ(text_of(zn_session_handle_get_local_zarnel(s, &found_pool)), "");
  EXPECT_EQ(found_pool, pool);
  zn_retrieve_queue* queue = nullptr;
  ASSERT_EQ(text_of(zn_session_handle_get_retrieve_queue(s, &queue)), "");
  EXPECT_NE(queue, nullptr);
  EXPECT_EQ(queue, pool->retrieve_queue);

  // Operations run on the session's transaction, under the grant the
  // caller asked for: an exclusive compaction holds the pool's access
  // object, and another session trying once for a shared read is refused
  // at once instead of waiting.
  EXPECT_EQ(text_of(zn_session_handle_start_operation(s, nullptr, ZN_ACCESS_EXCLUSIVE,
                                                      ZN_OPERATION_COMPACT, ZN_ACCESS_WAIT)),
            "");
  EXPECT_TRUE(zn_transaction_in_operation(t));
  EXPECT_EQ(pool->access->exclusive_write, 1u);
  EXPECT_EQ(pool->access->compact_running, 1u);
  zn_session_handle* other = nullptr;
  ASSERT_EQ(text_of(zn_session_handle_create(h, nullptr, &other)), "");
  const std::string refused = text_of(zn_session_handle_start_operation(
      other, nullptr, ZN_ACCESS_SHARED_READ, ZN_OPERATION_NONE, ZN_ACCESS_TRY_ONCE));
  EXPECT_EQ(refused.rfind("10019: ", 0), 0u) << refused;
  EXPECT_FALSE(zn_session_handle_in_operation(other));
  EXPECT_EQ(text_of(zn_session_handle_destroy(other, nullptr)), "");
  EXPECT_EQ(text_of(zn_session_handle_start_operation(s, nullptr, ZN_ACCESS_SHARED_WRITE,
                                                      ZN_OPERATION_NONE, ZN_ACCESS_WAIT)),
            "10010: Already in operation.");
  EXPECT_EQ(text_of(zn_session_handle_finish_operation(s)), "");
  EXPECT_FALSE(zn_session_handle_in_operation(s));
  EXPECT_EQ(pool->access->active_grants, 0u);

  // Statistics go to the pool's.
  const i64 before = zn_statistics_get(pool->statistics, ZN_STAT_DATA_BLOBS);
  EXPECT_EQ(text_of(zn_session_handle_add_statistics(s, nullptr, ZN_STAT_DATA_BLOBS, 3)), "");
  EXPECT_EQ(zn_statistics_get(pool->statistics, ZN_STAT_DATA_BLOBS), before + 3);

  // Finds answer from the BLOB tree.
  const u64 width = zn_session_handle_get_tag_length(s);
  u8 stored[32] = {0x5A, 0x01};
  u8 absent[32] = {0x5A, 0x02};
  store_blob(pool, stored, 4096);
  zn_blob_tag* tag = zn_blob_tag_create(stored, width);
  zn::blob_properties properties;
  EXPECT_EQ(text_of(zn_session_handle_find_blob(s, tag, nullptr, &properties)), "");
  EXPECT_EQ(properties.reference_count, 1u);
  EXPECT_EQ(properties.length, 4096u);
  zn_blob_tag_destroy(tag);
  tag = zn_blob_tag_create(absent, width);
  EXPECT_EQ(
      text_of(zn_session_handle_find_blob(s, tag, nullptr, &properties)),
      "5: Internal reference #0896D5CD. | BLOB " + hex(absent, width) + " is not in the zarnel.");
  zn_blob_tag_destroy(tag);

  // The locked BLOB of the retrieve side comes from the same look-up.
  zn_blob* blob = nullptr;
  zn_zarnel* owner = nullptr;
  ASSERT_EQ(text_of(zn_session_handle_find_local_blob(s, stored, ZN_BLOB_LOCK_READ, nullptr, &blob,
                                                      &owner)),
            "");
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(owner, pool);
  EXPECT_EQ(zn_blob_get_length(blob), 4096u);
  zn_blob_destroy(blob);

  EXPECT_EQ(text_of(zn_session_handle_destroy(s, nullptr)), "");
  close_local(h);
  EXPECT_EQ(engine.opened_pool(), nullptr);

  // Reopened, the pool keeps its tree: the BLOB is still there.
  h = open_local(root.path());
  ASSERT_EQ(text_of(zn_session_handle_create(h, nullptr, &s)), "");
  tag = zn_blob_tag_create(stored, width);
  EXPECT_EQ(text_of(zn_session_handle_find_blob(s, tag, nullptr, &properties)), "");
  EXPECT_EQ(properties.length, 4096u);
  zn_blob_tag_destroy(tag);
  EXPECT_EQ(text_of(zn_session_handle_destroy(s, nullptr)), "");
  close_local(h);
}

// Each session borrows a journal of the pool's master journal for its
// life: with one journal file allowed, a second session is refused with
// 10009 while the first lives, and gets the file once it ended. Ending a
// session destroys its transaction, which flushes: a cluster it closed is
// written and leaves the journal, so the reopened pool lists nothing.
TEST(ZnLocalSession, EachSessionBorrowsAJournalAndItsEndFlushesWhatItClosed) {
  zn_session_testing::start_halvex();
  Root root;
  zn_store_testing::LocalStoreEngine engine;
  zn::scoped_store_engine registered(&engine);
  zn_handle* h = open_local(root.path());
  zn_master_journal* master = engine.opened_master_journal();
  ASSERT_NE(master, nullptr);
  zn_master_journal_set_file_limit(master, 1);

  zn_session_handle* first = nullptr;
  ASSERT_EQ(text_of(zn_session_handle_create(h, nullptr, &first)), "");
  zn_session_handle* second = nullptr;
  const u64 refused = zn_session_handle_create(h, nullptr, &second);
  EXPECT_EQ(refused == 0 ? 0u : es_code(refused), ZN_ERROR_OUT_OF_SYSTEM_RESOURCES);
  EXPECT_NE(text_of(refused).find("Every journal file number is in use."), std::string::npos);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(text_of(zn_session_handle_destroy(first, nullptr)), "");

  ASSERT_EQ(text_of(zn_session_handle_create(h, nullptr, &second)), "");
  zn_transaction* t = nullptr;
  ASSERT_EQ(text_of(zn_session_handle_get_local_transaction(second, &t)), "");
  zn_session_journal* journal = zn_transaction_get_session_journal(t);
  ASSERT_NE(journal, nullptr);
  // Its own view over the pool's cache, the one the sessions share.
  zn_cluster_view* view = zn_transaction_get_cluster_view(t);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(zn_cluster_view_get_cache(view), zn_zarnel_get_cluster_cache(engine.opened_pool()));
  array_t* numbers = array_create(sizeof(u32));
  const u32 seven = 7;
  array_append(numbers, &seven);
  ASSERT_EQ(text_of(zn_session_journal_open_clusters(journal, nullptr, numbers)), "");
  ASSERT_EQ(text_of(zn_session_journal_close_clusters(journal, nullptr, numbers)), "");
  array_destroy(numbers);
  EXPECT_EQ(text_of(zn_session_handle_destroy(second, nullptr)), "");
  close_local(h);

  h = open_local(root.path());
  master = engine.opened_master_journal();
  ASSERT_NE(master, nullptr);
  array_t* listed = zn_master_journal_get_cluster_numbers(master);
  EXPECT_EQ(array_get_length(listed), 0u);
  array_destroy(listed);
  close_local(h);
}

// Fails the view flushes while told to, without writing.
class FailingFlush final : public zn::cluster_view_fake {
 public:
  u64 flush(zn_cluster_view* view, log_object* log) override {
    if (fail) return es_create(ZN_ERROR_STORE_IO, "Injected view flush failure.");
    return cluster_view_fake::flush(view, log);
  }
  bool fail = false;
};

// The session's end makes its work durable: a flush that fails there is
// the end's answer (the work may not be on disk), through the session
// handle's destroy; the session is gone all the same, and the next one
// ends cleanly.
TEST(ZnLocalSession, AFlushThatFailsAtTheEndIsTheEndsAnswer) {
  zn_session_testing::start_halvex();
  Root root;
  zn_store_testing::LocalStoreEngine engine;
  zn::scoped_store_engine registered(&engine);
  FailingFlush flush;
  zn::scoped_seam_fake<zn::cluster_view_fake> on(&flush);
  zn_handle* h = open_local(root.path());
  zn_session_handle* s = nullptr;
  ASSERT_EQ(text_of(zn_session_handle_create(h, nullptr, &s)), "");
  ASSERT_EQ(text_of(zn_session_handle_start_operation(s, nullptr, ZN_ACCESS_SHARED_WRITE,
                                                      ZN_OPERATION_NONE, ZN_ACCESS_WAIT)),
            "");
  EXPECT_EQ(text_of(zn_session_handle_finish_operation(s)), "");
  flush.fail = true;
  const std::string ended = text_of(zn_session_handle_destroy(s, nullptr));
  flush.fail = false;
  EXPECT_NE(ended.find("Injected view flush failure."), std::string::npos) << ended;
  EXPECT_NE(ended.find("Error ending the local session."), std::string::npos) << ended;
  ASSERT_EQ(text_of(zn_session_handle_create(h, nullptr, &s)), "");
  EXPECT_EQ(text_of(zn_session_handle_destroy(s, nullptr)), "");
  close_local(h);
}

// With its own fake cluster store a rig pool keeps the clusters a view
// flush mirrored: a reopened pool loads them back, and its retrieve queue
// reads them through a local session.
TEST(ZnLocalSession, RigPoolKeepsItsFakeClustersAndReadsThemThroughItsQueue) {
  zn_session_testing::start_halvex();
  Root root;
  zn_store_testing::LocalEngineOptions options;
  options.fake_clusters = true;
  zn_store_testing::LocalStoreEngine engine(options);
  zn::scoped_store_engine registered(&engine);
  zn_handle* h = open_local(root.path());
  zn_cluster_store_testing::FakeClusterStore* clusters = engine.opened_clusters();
  ASSERT_NE(clusters, nullptr);
  const zn_cluster_store_testing::Bytes data(5000, 0x3C);
  const zn_cluster_store_testing::StoredBlocklet b =
      clusters->add_blocklet(clusters->add_cluster(), data, 0, 4);
  zn_transaction* t = nullptr;
  zn_session_handle* s = nullptr;
  ASSERT_EQ(text_of(zn_session_handle_create(h, nullptr, &s)), "");
  ASSERT_EQ(text_of(zn_session_handle_get_local_transaction(s, &t)), "");
  EXPECT_EQ(text_of(zn_cluster_view_flush(zn_transaction_get_cluster_view(t), nullptr)), "");
  EXPECT_EQ(text_of(zn_session_handle_destroy(s, nullptr)), "");
  close_local(h);
  EXPECT_EQ(engine.opened_clusters(), nullptr);

  h = open_local(root.path());
  clusters = engine.opened_clusters();
  ASSERT_NE(clusters, nullptr);
  EXPECT_EQ(zn_cluster_view_get_highest_cluster_number(nullptr), 1u);
  zn_cluster_blocklet_entry entry;
  ASSERT_TRUE(clusters->find(b, &entry));
  EXPECT_EQ(entry.reference_count, 4u);
  EXPECT_EQ(entry.length, data.size());

  // The pool's retrieve queue reads it through the session's transaction.
  ASSERT_EQ(text_of(zn_session_handle_create(h, nullptr, &s)), "");
  zn_retrieve_queue* queue = nullptr;
  ASSERT_EQ(text_of(zn_session_handle_get_retrieve_queue(s, &queue)), "");
  zn_cluster_store_testing::Bytes read(data.size(), 0);
  zn_retrieve_job job;
  zn_retrieve_job_init(&job, nullptr, read.data(), b.key, b.cluster, 0, read.size(), nullptr);
  const u64 number = zn_retrieve_queue_add(queue, s, ~hx_compress_set{0}, &job, 1);
  EXPECT_EQ(text_of(zn_retrieve_queue_wait(queue, number)), "");
  EXPECT_EQ(read, data);
  EXPECT_EQ(text_of(zn_session_handle_destroy(s, nullptr)), "");
  close_local(h);
}

TEST(ZnLocalSession, AnotherEnginesSessionAnswersNotSupported) {
  zn_session_testing::start_halvex();
  zn::fake_store_engine engine;
  zn::scoped_store_engine registered(&engine);
  zn_handle* h = open_local("/stores/fake/");
  zn_session_handle* s = nullptr;
  ASSERT_EQ(text_of(zn_session_handle_create(h, nullptr, &s)), "");
  EXPECT_EQ(zn_local_session_get_transaction(zn_session_handle_get_transaction(s)), nullptr);

  const u8 tag[32] = {};
  zn_transaction* t = reinterpret_cast<zn_transaction*>(0x1);
  zn_zarnel* pool = reinterpret_cast<zn_zarnel*>(0x1);
  zn_retrieve_queue* queue = reinterpret_cast<zn_retrieve_queue*>(0x1);
  zn_blob* blob = reinterpret_cast<zn_blob*>(0x1);
  const std::pair<const char*, u64> answers[] = {
      {"zn_session_handle_get_local_transaction", zn_session_handle_get_local_transaction(s, &t)},
      {"zn_session_handle_get_local_zarnel", zn_session_handle_get_local_zarnel(s, &pool)},
      {"zn_session_handle_get_retrieve_queue", zn_session_handle_get_retrieve_queue(s, &queue)},
      {"zn_session_handle_find_local_blob",
       zn_session_handle_find_local_blob(s, tag, ZN_BLOB_LOCK_READ, nullptr, &blob, &pool)},
  };
  for (const auto& [name, es] : answers)
    EXPECT_EQ(text_of(es), std::string("7: Internal reference #3C7A91E2. | ") + name +
                               " | This operation is not supported.");
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(pool, nullptr);
  EXPECT_EQ(queue, nullptr);
  EXPECT_EQ(blob, nullptr);

  EXPECT_EQ(text_of(zn_session_handle_destroy(s, nullptr)), "");
  close_local(h);
}

}  // namespace zn_local_session_test
