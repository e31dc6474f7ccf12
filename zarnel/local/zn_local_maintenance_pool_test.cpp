// The local maintenance port on whole pools: what a client's maintenance
// request reaches through a local session (delete, compaction, flush,
// defrag, liberation, the three verifies, the BLOB report cursor, the
// query iterator, the store's description, dumps), each answer the
// store's own, and a session without the port's factory answering 7 as an
// engine without maintenance does.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_counter.h"
#include "halvex/foundation/hx_stream.h"
#include "zarnel/base/zn_dump_context.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/base/zn_progress.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/engine/zn_access_mode.h"
#include "zarnel/engine/zn_engine_maintenance.h"
#include "zarnel/engine/zn_report.h"
#include "zarnel/local/zn_local_maintenance.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/maint/zn_liberate.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_flush.h"

namespace {
namespace zn_local_maintenance_pool_test {

using zn_pool_testing::Bytes;
using zn_pool_testing::code_of;
using zn_pool_testing::has;
using zn_pool_testing::random_bytes;
using zn_pool_testing::text_of;

// A pool on the small profile (`configure` on top), a session on it and the
// session's port.
class MaintenancePool : public ::testing::Test {
 protected:
  void open(const std::function<void(zn_settings*)>& configure = {}) {
    ASSERT_TRUE(zn_pool_testing::start_halvex());
    ASSERT_TRUE(scratch_.ok());
    root_ = scratch_.pool_root("p");
    ASSERT_EQ(zn_pool_testing::create_and_open(root_, log_.get(), configure, &pool_), "");
    session_ = std::make_unique<zn_pool_testing::Session>(pool_->get(), log_.get());
    ASSERT_EQ(text_of(session_->begin()), "");
    ASSERT_EQ(text_of(session_->port()->create_maintenance(&port_)), "");
    ASSERT_NE(port_, nullptr);
  }
  void TearDown() override {
    zn_progress_set_step_hook(nullptr, nullptr);
    if (port_ != nullptr) port_->destroy();
    session_.reset();
    if (pool_) {
      EXPECT_EQ(text_of(pool_->close(true, log_.get())), "");
    }
  }

  zn_zarnel* pool() { return pool_->get(); }
  log_object* log() { return log_.get(); }
  zn::maintenance_port* port() { return port_; }

  Bytes store(const Bytes& data) {
    Bytes tag;
    EXPECT_EQ(text_of(zn_pool_testing::store_blob(pool(), data, &tag, log())), "");
    return tag;
  }
  // The tag's BLOB reference count through the session; 0 when not stored.
  u32 references(const Bytes& tag) {
    zn::blob_properties p;
    const u64 es = session_->port()->find_blob(tag.data(), &p);
    if (es != 0) {
      EXPECT_EQ(code_of(es), ZN_ERROR_BLOB_NOT_FOUND);
      return 0;
    }
    return p.reference_count;
  }
  u64 remove(const Bytes& tag, u32 amount, bool no_compaction = false,
             zn_operation_statistics* statistics = nullptr) {
    zn::delete_options options;
    options.amount = amount;
    options.no_compaction = no_compaction;
    options.wait = true;
    return port()->delete_blob(log(), tag.data(), options, statistics);
  }
  // Every row of a BLOB report from `start` (NULL: the first).
  std::vector<zn::blob_report_row> report_rows(const u8* start) {
    std::vector<zn::blob_report_row> rows;
    zn::blob_report_port* cursor = nullptr;
    EXPECT_EQ(text_of(port()->create_blob_report(log(), start, &cursor)), "");
    for (bool end = false; cursor != nullptr;) {
      zn::blob_report_row row;
      const u64 es = cursor->next(&row, &end);
      EXPECT_EQ(text_of(es), "");
      if (es != 0 || end) break;
      rows.push_back(row);
    }
    if (cursor != nullptr) cursor->destroy();
    return rows;
  }

  zn_pool_testing::ScratchRoot scratch_;
  zn_pool_testing::Log log_;
  std::string root_;
  std::unique_ptr<zn_pool_testing::Pool> pool_;
  std::unique_ptr<zn_pool_testing::Session> session_;
  zn::maintenance_port* port_ = nullptr;
};

// The cases whose point is a thread of the store's meeting the port's
// owner: the liberation's thread beside its status, cancel and destroy.
class MaintenancePoolThreads : public MaintenancePool {};

// Without reference counts (ReferenceCounting_ 0): the pools liberation
// runs on.
void no_reference_counts(zn_settings* s) {
  zn_settings_set_integer(s, ZN_SETTING_ReferenceCounting_, 0);
  zn_settings_set_integer(s, ZN_SETTING_VerifyBlockletsThreadCount, 1);
}

// An amount takes that many references; 0 takes every one, whatever the
// count; the operation's figures come back; an unknown tag is 5.
TEST_F(MaintenancePool, DeleteTakesAnAmountOrEveryReference) {
  open();
  const Bytes data = random_bytes(96 * 1024, 1);
  const Bytes tag = store(data);
  ASSERT_EQ(text_of(session_->port()->increment_reference_count(tag.data(), 3, false, false, false,
                                                                nullptr)),
            "");
  ASSERT_EQ(references(tag), 4u);

  zn_operation_statistics figures;
  zn_operation_statistics_initialise(&figures);
  EXPECT_EQ(text_of(remove(tag, 2, false, &figures)), "");
  EXPECT_EQ(references(tag), 2u);

  zn_operation_statistics_initialise(&figures);
  EXPECT_EQ(text_of(remove(tag, 0, false, &figures)), "");
  EXPECT_EQ(references(tag), 0u);
  EXPECT_TRUE(figures.valid);
  EXPECT_GE(figures.input, data.size());

  EXPECT_EQ(code_of(remove(tag, 1)), ZN_ERROR_BLOB_NOT_FOUND);
  EXPECT_EQ(code_of(remove(tag, 0)), ZN_ERROR_BLOB_NOT_FOUND);
}

// A deletion that left its space for later; a compaction a client's cancel
// stops after its first batch; then one run batch by batch to its end:
// the figures count every flagged cluster and, with what the cancelled run
// took, at least the deleted BLOB's bytes, and stay readable after the
// stop; the kept BLOB reads back whole. One compaction at a time; a run
// without a start is 8; a destroy stops a compaction left running.
TEST_F(MaintenancePool, CompactionReclaimsWhatADeletionLeft) {
  open();
  const Bytes gone = random_bytes(256 * 1024, 2);
  const Bytes kept = random_bytes(128 * 1024, 3);
  const Bytes gone_tag = store(gone);
  const Bytes kept_tag = store(kept);
  ASSERT_EQ(text_of(remove(gone_tag, 1, /*no_compaction=*/true)), "");

  bool finished = false;
  EXPECT_EQ(code_of(port()->compact_run(1, &finished)), ZN_ERROR_INVALID_ARGUMENT);
  u32 batch = 0;

  // A client's "Cancel Transaction" on the observe object the port was
  // given reaches the compaction between batches.
  hx_observe_t* observe = nullptr;
  ASSERT_EQ(hx_observe_create(&observe), 0u);
  hx_observe_set_value(observe, ZN_PROGRESS_CANCEL_KEY, ZN_PROGRESS_CANCEL_VALUE, 0);
  port()->set_observe(observe);
  ASSERT_EQ(text_of(port()->compact_start(0, log(), &batch)), "");
  EXPECT_EQ(code_of(port()->compact_run(1, &finished)), ZN_ERROR_CANCELLED);
  EXPECT_FALSE(finished);
  EXPECT_EQ(text_of(port()->compact_stop()), "");
  zn::compact_figures cancelled;  // kept after the stop
  ASSERT_EQ(text_of(port()->compact_figures(&cancelled)), "");
  // The port's end gives the session's transaction back without it, so
  // the object may go with its transaction package.
  port_->destroy();
  EXPECT_EQ(zn_transaction_get_observe(session_->transaction()), nullptr);
  hx_observe_destroy(observe);
  port_ = nullptr;
  ASSERT_EQ(text_of(session_->port()->create_maintenance(&port_)), "");

  ASSERT_EQ(text_of(port()->compact_start(0, log(), &batch)), "");
  EXPECT_GE(batch, 1u);
  u32 again = 0;
  EXPECT_EQ(code_of(port()->compact_start(0, log(), &again)), ZN_ERROR_CALL_ORDER);

  zn::compact_figures figures;
  ASSERT_EQ(text_of(port()->compact_figures(&figures)), "");
  const u32 flagged = figures.remaining;
  EXPECT_GE(flagged, 1u);
  EXPECT_EQ(flagged, cancelled.remaining);
  EXPECT_EQ(figures.compacted, 0u);
  for (u32 runs = 0; !finished && runs <= flagged; ++runs)
    ASSERT_EQ(text_of(port()->compact_run(1, &finished)), "");
  EXPECT_TRUE(finished);
  ASSERT_EQ(text_of(port()->compact_stop()), "");

  ASSERT_EQ(text_of(port()->compact_figures(&figures)), "");
  EXPECT_EQ(figures.compacted, flagged);
  EXPECT_EQ(figures.remaining, 0u);
  EXPECT_GE(cancelled.reclaimed + figures.reclaimed, gone.size());
  Bytes back;
  EXPECT_EQ(text_of(zn_pool_testing::retrieve_blob(pool(), kept_tag, &back, log())), "");
  EXPECT_TRUE(back == kept);

  // Stopped: a new compaction finds nothing left.
  ASSERT_EQ(text_of(port()->compact_start(1, log(), &batch)), "");
  ASSERT_EQ(text_of(port()->compact_figures(&figures)), "");
  EXPECT_EQ(figures.remaining, 0u);
  EXPECT_EQ(figures.reclaimed, 0u);
  // A port destroyed with its compaction started stops it: the session's
  // transaction holds no operation afterwards.
  port_->destroy();
  port_ = nullptr;
  EXPECT_FALSE(zn_transaction_in_operation(session_->transaction()));
  EXPECT_FALSE(has(log_.text(), "Stopping the compaction failed."));
}

// Flush inside the session's operation: a mask of every structure this
// store flushes, emptied or not; a structure it does not have is the
// store's 7 with the flush's own line; a session in operation is 10010.
TEST_F(MaintenancePool, FlushRunsInsideAnOperationOfTheSession) {
  open();
  store(random_bytes(32 * 1024, 4));
  EXPECT_EQ(text_of(port()->flush(log(), ZN_FLUSH_ALL, false)), "");
  EXPECT_EQ(text_of(port()->flush(log(), ZN_FLUSH_ALL, true)), "");
  EXPECT_EQ(text_of(port()->flush(log(), 0, false)), "");
  const u64 unsupported = port()->flush(log(), ZN_FLUSH_REFERENCE_COUNT_JOURNAL, false);
  EXPECT_EQ(unsupported == 0 ? 0u : es_code(unsupported), ZN_ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(has(text_of(unsupported), "Error flushing the Zarnel."));

  ASSERT_EQ(text_of(session_->port()->operation_start(ZN_ACCESS_SHARED_WRITE, ZN_OPERATION_NONE,
                                                      ZN_ACCESS_WAIT)),
            "");
  EXPECT_EQ(code_of(port()->flush(log(), ZN_FLUSH_STATES, false)), ZN_ERROR_CALL_ORDER);
  EXPECT_EQ(text_of(session_->port()->operation_finish()), "");
}

// A sub-tree defragmented keeps every BLOB readable; a sub-tree past the
// tree's count is 8.
TEST_F(MaintenancePool, DefragOfASubTree) {
  open();
  std::vector<std::pair<Bytes, Bytes>> blobs;
  for (u64 i = 0; i < 4; ++i) {
    const Bytes data = random_bytes(16 * 1024, 10 + i);
    blobs.emplace_back(store(data), data);
  }
  EXPECT_EQ(text_of(port()->defrag_sub_tree(log(), 0)), "");
  for (const auto& [tag, data] : blobs) {
    Bytes back;
    EXPECT_EQ(text_of(zn_pool_testing::retrieve_blob(pool(), tag, &back, log())), "");
    EXPECT_TRUE(back == data);
  }
  const u64 missing = port()->defrag_sub_tree(log(), 40);
  EXPECT_EQ(missing == 0 ? 0u : es_code(missing), ZN_ERROR_INVALID_ARGUMENT);
  EXPECT_TRUE(has(text_of(missing), "does not exist.")) << log_.text();
}

// Liberation without reference counts: started, refused a second time while
// it runs, an observe object set meanwhile held back until the wait,
// waited for, its status then the finished pass's; a cancel makes
// the wait answer 10017; calls out of order answer instead of asserting.
TEST_F(MaintenancePoolThreads, LiberationStartStatusWaitAndCancel) {
  open(no_reference_counts);
  const Bytes kept = random_bytes(64 * 1024, 20);
  const Bytes kept_tag = store(kept);
  ASSERT_EQ(text_of(remove(store(random_bytes(64 * 1024, 21)), 1)), "");

  zn::liberation_status status;
  ASSERT_EQ(text_of(port()->liberate_status(&status)), "");
  EXPECT_EQ(status.state, ZN_LIBERATE_IDLE);
  EXPECT_EQ(code_of(port()->liberate_wait(log())), ZN_ERROR_INVALID_ARGUMENT);

  ASSERT_EQ(text_of(port()->liberate_start(log(), nullptr, 0, false)), "");
  EXPECT_EQ(code_of(port()->liberate_start(log(), nullptr, 0, false)), ZN_ERROR_CALL_ORDER);
  // The liberation's thread reads the transaction's observe object: a new
  // one reaches the transaction once the liberation is waited for.
  hx_observe_t* observe = nullptr;
  ASSERT_EQ(hx_observe_create(&observe), 0u);
  port()->set_observe(observe);
  EXPECT_EQ(zn_transaction_get_observe(session_->transaction()), nullptr);
  ASSERT_EQ(text_of(port()->liberate_wait(log())), "");
  EXPECT_EQ(zn_transaction_get_observe(session_->transaction()), observe);
  port()->set_observe(nullptr);
  hx_observe_destroy(observe);
  ASSERT_EQ(text_of(port()->liberate_status(&status)), "");
  EXPECT_EQ(status.state, ZN_LIBERATE_IDLE);
  EXPECT_GE(status.passes, 1u);
  EXPECT_GE(status.clusters_total, 1u);
  EXPECT_EQ(status.clusters_visited, status.clusters_total);
  EXPECT_EQ(status.blobs_processed, 1u);
  Bytes back;
  EXPECT_EQ(text_of(zn_pool_testing::retrieve_blob(pool(), kept_tag, &back, log())), "");
  EXPECT_TRUE(back == kept);

  // A list, cancelled at its first step.
  u32 highest = 0;
  ASSERT_EQ(text_of(port()->highest_cluster(&highest)), "");
  ASSERT_GE(highest, 1u);
  zn_progress_set_step_hook(
      [](u64, void* port) {
        EXPECT_EQ(text_of(static_cast<zn::maintenance_port*>(port)->liberate_cancel()), "");
      },
      port());
  const u32 list[] = {highest, 1};
  ASSERT_EQ(text_of(port()->liberate_start(log(), list, 2, true)), "");
  const u64 cancelled = port()->liberate_wait(log());
  zn_progress_set_step_hook(nullptr, nullptr);
  EXPECT_EQ(cancelled == 0 ? 0u : es_code(cancelled), ZN_ERROR_CANCELLED);
  EXPECT_TRUE(has(text_of(cancelled), "Liberate cancelled by user."));

  // The engine's own checks of a list.
  const u32 beyond[] = {highest + 1};
  EXPECT_EQ(code_of(port()->liberate_start(log(), beyond, 1, false)), ZN_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(text_of(port()->liberate_start(log(), list, 2, false)), "");
  EXPECT_EQ(text_of(port()->liberate_wait(log())), "");
}

// A pool that counts references refuses before anything starts.
TEST_F(MaintenancePool, LiberationIsRefusedWhileReferencesAreCounted) {
  open();
  EXPECT_EQ(text_of(port()->liberate_start(log(), nullptr, 0, false)),
            "Liberate is only supported when reference counts are disabled.");
  zn::liberation_status status;
  ASSERT_EQ(text_of(port()->liberate_status(&status)), "");
  EXPECT_EQ(status.state, ZN_LIBERATE_IDLE);
  EXPECT_EQ(status.passes, 0u);
  // Nothing was taken: the session's operations go on.
  EXPECT_EQ(text_of(port()->flush(log(), ZN_FLUSH_STATES, false)), "");
}

// A port destroyed while its liberation runs cancels it and waits: the
// session's transaction is free again at once, nothing is logged as a
// failure, and a new port liberates. (Whether the cancel lands mid-pass
// or just after the pass ended is the scheduler's: both must end joined.)
TEST_F(MaintenancePoolThreads, DestroyEndsARunningLiberation) {
  open(no_reference_counts);
  ASSERT_EQ(text_of(remove(store(random_bytes(64 * 1024, 22)), 1)), "");
  // The liberation is held at its first step until the test is about to
  // destroy the port, so the destroy meets it started.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool open = false;
  } gate;
  zn_progress_set_step_hook(
      [](u64, void* context) {
        auto* g = static_cast<Gate*>(context);
        std::unique_lock<std::mutex> held(g->mutex);
        g->reached = true;
        g->changed.notify_all();
        g->changed.wait(held, [g] { return g->open; });
      },
      &gate);
  ASSERT_EQ(text_of(port()->liberate_start(log(), nullptr, 0, false)), "");
  {
    std::unique_lock<std::mutex> held(gate.mutex);
    gate.changed.wait(held, [&] { return gate.reached; });
    gate.open = true;
    gate.changed.notify_all();
  }
  port_->destroy();
  port_ = nullptr;
  zn_progress_set_step_hook(nullptr, nullptr);
  EXPECT_FALSE(zn_transaction_in_operation(session_->transaction()));
  EXPECT_FALSE(has(log_.text(), "The liberation failed.")) << log_.text();

  ASSERT_EQ(text_of(session_->port()->create_maintenance(&port_)), "");
  EXPECT_EQ(text_of(port()->liberate_start(log(), nullptr, 0, false)), "");
  EXPECT_EQ(text_of(port()->liberate_wait(log())), "");
}

// The three verifies answer as the store's verification does.
TEST_F(MaintenancePool, VerifyAnswers) {
  open();
  const Bytes tag = store(random_bytes(48 * 1024, 30));
  u32 highest = 0;
  ASSERT_EQ(text_of(port()->highest_cluster(&highest)), "");
  ASSERT_GE(highest, 1u);

  struct Case {
    const char* name;
    std::function<u64(u32*)> run;
    u32 code;
    u32 status;
  };
  const Bytes unknown(tag.size(), 0x5A);
  const u32 clusters[] = {1};
  const Case cases[] = {
      {"repository, BLOB stages",
       [&](u32* s) { return port()->verify_repository(log(), 0x2 | 0x4, false, nullptr, 0, s); }, 0,
       0},
      {"repository, a list",
       [&](u32* s) { return port()->verify_repository(log(), 0x2, true, clusters, 1, s); }, 0, 0},
      {"repository, both reference bits",
       [&](u32* s) {
         return port()->verify_repository(log(), 0x4000 | 0x10000, false, nullptr, 0, s);
       },
       ZN_ERROR_INVALID_ARGUMENT, 2},
      {"BLOB", [&](u32* s) { return port()->verify_blob(log(), tag.data(), s); }, 0, 1},
      {"unknown BLOB", [&](u32* s) { return port()->verify_blob(log(), unknown.data(), s); },
       ZN_ERROR_BLOB_NOT_FOUND, 0},
      {"cluster, waited for",
       [&](u32* s) { return port()->verify_cluster(log(), 0x1000, 1, true, s); }, 0, 0},
      {"cluster, queued",
       [&](u32* s) { return port()->verify_cluster(log(), 0x1000, 1, false, s); }, 0, 3},
      {"cluster past the highest",
       [&](u32* s) { return port()->verify_cluster(log(), 0x1000, highest + 1, true, s); },
       ZN_ERROR_INVALID_ARGUMENT, 2},
  };
  for (const Case& c : cases) {
    u32 status = 99;
    EXPECT_EQ(code_of(c.run(&status)), c.code) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
  }
}

// Every live instance in tag order: positions from 1, each BLOB's own
// figures, the cluster fields 0; from a tag the rows start at its
// instances (one per store of the same bytes: tags come from the content)
// and go on.
TEST_F(MaintenancePool, BlobReportRowsInTagOrder) {
  open([](zn_settings* s) { zn_settings_set_integer(s, ZN_SETTING_BLOBTag, 1); });  // HashOfHashes
  std::vector<std::pair<Bytes, Bytes>> blobs;                                       // tag, data
  for (u64 i = 0; i < 5; ++i) {
    const Bytes data = random_bytes(8 * 1024 * (i + 1), 40 + i);
    blobs.emplace_back(store(data), data);
  }
  std::sort(blobs.begin(), blobs.end());

  const std::vector<zn::blob_report_row> all = report_rows(nullptr);
  ASSERT_EQ(all.size(), blobs.size());
  u64 last_sequence = 0;
  for (u64 i = 0; i < all.size(); ++i) {
    const zn::blob_report_row& r = all[i];
    EXPECT_EQ(r.position, i + 1);
    ASSERT_EQ(r.tag_width, blobs[i].first.size());
    EXPECT_EQ(Bytes(r.tag, r.tag + r.tag_width), blobs[i].first);
    EXPECT_EQ(r.length, blobs[i].second.size());
    EXPECT_EQ(r.blob_references, 1u);
    EXPECT_EQ(r.blocklet_references, 1u);
    EXPECT_GE(r.blocklets, 1u);
    EXPECT_NE(r.sequence, last_sequence);
    last_sequence = r.sequence;
    EXPECT_EQ(r.unique_clusters + r.start_cluster + r.end_cluster, 0u);
  }

  // The same bytes stored twice more: the tag has three instances.
  const Bytes& middle = blobs[2].first;
  EXPECT_EQ(store(blobs[2].second), middle);
  EXPECT_EQ(store(blobs[2].second), middle);
  const std::vector<zn::blob_report_row> from = report_rows(middle.data());
  ASSERT_GE(from.size(), 3u);
  u64 instances = 0;
  while (instances < from.size() &&
         Bytes(from[instances].tag, from[instances].tag + from[instances].tag_width) == middle)
    ++instances;
  EXPECT_EQ(from.size() - instances, 2u);  // the two tags after it
  EXPECT_EQ(from[0].position, 1u);
  EXPECT_EQ(from.back().position, from.size());
  EXPECT_EQ(report_rows(nullptr).size(), blobs.size() - 1 + instances);
}

// The query iterator: each tag once in tag order with its summed figures,
// from the first (counted as a query of all BLOBs) or from a tag
// (inclusive, not counted); the end is an empty tag with zero figures; the
// session is out of operation between two calls.
TEST_F(MaintenancePool, QueryIteratorListsEachTagOnce) {
  open([](zn_settings* s) { zn_settings_set_integer(s, ZN_SETTING_BLOBTag, 1); });
  std::vector<std::pair<Bytes, Bytes>> blobs;  // tag, data
  for (u64 i = 0; i < 4; ++i) {
    const Bytes data = random_bytes(6 * 1024 * (i + 1), 70 + i);
    blobs.emplace_back(store(data), data);
  }
  std::sort(blobs.begin(), blobs.end());
  EXPECT_EQ(store(blobs[1].second), blobs[1].first);  // two instances of one tag
  zn_statistics* stats = zn_zarnel_get_statistics(pool());
  const i64 queries = zn_statistics_get(stats, ZN_STAT_OP_QUERY_ALL_BLOB_COUNT);

  auto list = [&](const u8* start) {
    std::vector<zn::blob_attributes> out;
    zn::query_iterator_port* q = nullptr;
    EXPECT_EQ(text_of(port()->create_query_iterator(log(), start, &q)), "");
    for (; q != nullptr;) {
      zn::blob_attributes a;
      const u64 es = q->next(log(), &a);
      EXPECT_EQ(text_of(es), "");
      EXPECT_FALSE(session_->port()->in_operation());
      if (es != 0 || a.tag_length == 0) {
        EXPECT_EQ(a.reference_count + a.length + a.unique_clusters, 0u);
        EXPECT_EQ(a.value, -1);
        break;
      }
      out.push_back(a);
    }
    if (q != nullptr) q->destroy();
    return out;
  };
  const std::vector<zn::blob_attributes> all = list(nullptr);
  EXPECT_EQ(zn_statistics_get(stats, ZN_STAT_OP_QUERY_ALL_BLOB_COUNT), queries + 1);
  ASSERT_EQ(all.size(), blobs.size());
  for (u64 i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(all[i].tag_length, blobs[i].first.size());
    EXPECT_EQ(Bytes(all[i].tag, all[i].tag + all[i].tag_length), blobs[i].first);
    EXPECT_EQ(all[i].length, blobs[i].second.size());
    EXPECT_EQ(all[i].reference_count, i == 1 ? 2u : 1u);
    EXPECT_EQ(all[i].value, -1);
  }

  const std::vector<zn::blob_attributes> from = list(blobs[2].first.data());
  EXPECT_EQ(zn_statistics_get(stats, ZN_STAT_OP_QUERY_ALL_BLOB_COUNT), queries + 1);
  ASSERT_EQ(from.size(), 2u);
  EXPECT_EQ(Bytes(from[0].tag, from[0].tag + from[0].tag_length), blobs[2].first);
}

// The store's root and times; the open time is this open's.
TEST_F(MaintenancePool, DescribeTheStore) {
  open();
  zn::store_description d;
  ASSERT_EQ(text_of(port()->describe(&d)), "");
  EXPECT_EQ(d.root_directory, root_);
  EXPECT_NE(d.created, 0u);
  EXPECT_EQ(d.upgraded, 0u);
  EXPECT_EQ(d.opened, zn_zarnel_get_open_time(pool()));
  EXPECT_NE(d.opened, 0u);
}

// Reports are generated on the session's transaction, which is free again
// afterwards; a kind the generation does not make is its 7.
TEST_F(MaintenancePool, ReportGeneratedOnTheSession) {
  open();
  zn_report* report = zn_report_create();
  EXPECT_EQ(text_of(port()->generate_report(log(), ZN_REPORT_KIND_QUICK, report)), "");
  EXPECT_FALSE(zn_transaction_in_operation(session_->transaction()));
  const u64 es = port()->generate_report(log(), ZN_REPORT_KIND_BLOBS, report);
  EXPECT_EQ(es == 0 ? 0u : es_code(es), ZN_ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(has(text_of(es), "Unknown report type.")) << log_.text();
  zn_report_destroy(report);
}

// Dumps: each type reaches its entry point (which writes nothing), a Tag
// needs the store's width, an unknown type is 8.
TEST_F(MaintenancePool, DumpByType) {
  open();
  const Bytes tag = store(random_bytes(8 * 1024, 50));
  rope* text = rope_create("");
  o_stream* stream = os_create();
  os_attach_rope(stream, text);
  dg_record* diagnostics = dg_create();
  zn_dump_context* context = zn_dump_context_create(stream, diagnostics, log());

  for (u32 type = zn::ZN_DUMP_TAG; type <= zn::ZN_DUMP_WORK_QUEUE; ++type) {
    zn::dump_request r;
    r.type = type;
    r.data = tag.data();
    r.data_length = tag.size();
    r.number = 1;
    EXPECT_EQ(text_of(port()->dump(context, r)), "") << type;
  }
  EXPECT_EQ(rope_length(text), 0u);
  zn::dump_request short_tag;
  short_tag.type = zn::ZN_DUMP_TAG;
  short_tag.data = tag.data();
  short_tag.data_length = tag.size() - 1;
  EXPECT_EQ(code_of(port()->dump(context, short_tag)), ZN_ERROR_TAG_LENGTH);
  zn::dump_request unknown;
  unknown.type = zn::ZN_DUMP_WORK_QUEUE + 1;
  EXPECT_EQ(code_of(port()->dump(context, unknown)), ZN_ERROR_INVALID_ARGUMENT);
  EXPECT_FALSE(zn_transaction_in_operation(session_->transaction()));

  zn_dump_context_destroy(context);
  dg_destroy(diagnostics);
  os_destroy(stream);
  rope_destroy(text);
}

// Without the factory a local session answers as an engine without
// maintenance; installed again, it hands out a port.
TEST_F(MaintenancePool, WithoutTheFactoryTheSessionAnswers7) {
  open();
  zn_local_session_set_maintenance_factory(nullptr);
  zn::maintenance_port* none = nullptr;
  const u64 es = session_->port()->create_maintenance(&none);
  zn_local_maintenance_install();
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(text_of(es), "Zarnel feature is not supported.");

  zn::maintenance_port* again = nullptr;
  EXPECT_EQ(text_of(session_->port()->create_maintenance(&again)), "");
  ASSERT_NE(again, nullptr);
  again->destroy();
}

}  // namespace zn_local_maintenance_pool_test
}  // namespace
