// The BLOB tree's repair job: a corrupt sub-tree comes back by itself on
// the work queue while stores go on elsewhere; the job's states and
// attempts (a failed start or finish retried, a cancel ending it); the
// epoch fail-mode iterators watch; corruptions that are only logged; jobs
// the queue ends before they complete.
//
// A repair is held at a step by a gate in its calls, never by waiting for
// time: the test knows the job is inside its batches while it stores.
#include "zarnel/blob/zn_blob_tree_repair.h"

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_bplus_tree.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_iterator.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/blob/zn_blob_tree_testing.h"
#include "zarnel/pool/zn_work_queue.h"

namespace {
namespace zn_blob_tree_repair_test {

using zn_blob_tree_testing::Bytes;
using zn_blob_tree_testing::code_of;
using zn_blob_tree_testing::Instance;
using zn_blob_tree_testing::tag_of;
using zn_blob_tree_testing::text_of;

// Holds every thread that reaches it while closed; tells the test when
// one is held.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool closed = false;
  int held = 0;

  void pass() {
    std::unique_lock<std::mutex> l(m);
    if (!closed) return;
    held++;
    cv.notify_all();
    cv.wait(l, [&] { return !closed; });
    held--;
  }
  void wait_until_held() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return held > 0; });
  }
  void open() {
    std::lock_guard<std::mutex> l(m);
    closed = false;
    cv.notify_all();
  }
};

// The sub-tree repair calls a test gives the job: the real ones (or, with
// `real` NULL, a stand-in that clears the corruption at finish), with
// starts and finishes failed on demand and batches held at a gate.
struct Script {
  const zn_blob_tree_repair_ops* real = &zn_blob_tree_repair_default_ops;
  u32 start_errors[2] = {0, 0};   // codes of the first starts to fail (0: none)
  u32 finish_errors[2] = {0, 0};  // codes of the first finishes to fail
  int starts = 0, finishes = 0;   // calls made (the job's mutex orders them)
  Gate gate;
  zn_blob_tree_repair_ops ops{};
};

struct Attempt {
  Script* script;
  zn_blob_bplus_tree* sub_tree;
  void* real;  // the real repair, or NULL
};

void* script_create(void* arg, zn_blob_bplus_tree* sub_tree) {
  auto* s = static_cast<Script*>(arg);
  void* real = s->real != nullptr ? s->real->create(s->real->arg, sub_tree) : nullptr;
  return new Attempt{s, sub_tree, real};
}

u64 script_start(void* repair, log_object* log) {
  auto* a = static_cast<Attempt*>(repair);
  const int n = a->script->starts++;
  if (n < 2 && a->script->start_errors[n] != 0) {
    return es_create(a->script->start_errors[n], "start failed by the test");
  }
  return a->real != nullptr ? a->script->real->start(a->real, log) : 0;
}

bool script_batch(void* repair, log_object* log, bool* wait) {
  auto* a = static_cast<Attempt*>(repair);
  a->script->gate.pass();
  if (a->real != nullptr) return a->script->real->batch(a->real, log, wait);
  *wait = false;
  return true;
}

void script_progress(void* repair, u64* done, u64* remaining) {
  auto* a = static_cast<Attempt*>(repair);
  *done = 0;
  *remaining = 0;
  if (a->real != nullptr) a->script->real->progress(a->real, done, remaining);
}

u64 script_finish(void* repair, log_object* log) {
  auto* a = static_cast<Attempt*>(repair);
  const int n = a->script->finishes++;
  if (n < 2 && a->script->finish_errors[n] != 0) {
    return es_create(a->script->finish_errors[n], "finish failed by the test");
  }
  if (a->real != nullptr) return a->script->real->finish(a->real, log);
  a->sub_tree->corruption_code = ZN_BLOB_CORRUPTION_NONE;
  a->sub_tree->corruption_reported = false;
  return 0;
}

void script_destroy(void* repair) {
  auto* a = static_cast<Attempt*>(repair);
  if (a->real != nullptr) a->script->real->destroy(a->real);
  delete a;
}

class BlobTreeRepair : public zn_blob_tree_testing::TreeFixture {
 protected:
  // Puts the script's calls into the tree.
  void use(Script* s) {
    s->ops = {script_create,
              script_start,
              script_batch,
              script_progress,
              script_finish,
              script_destroy,
              s};
    zn_blob_tree_set_repair_ops(tree_, &s->ops);
  }

  // Stores a small BLOB as a store does (new, blocklets, tag, insert
  // under its Write lock): 0 and the sub-tree it went to, or the error.
  u32 store(u64 n, u32* sub_tree, std::string* text = nullptr) {
    zn_blob* blob = nullptr;
    u64 es = zn_blob_tree_new_blob(tree_, nullptr, 8, true, &blob);
    if (es != 0) {
      const u32 code = es_code_or_zero(es);
      if (text != nullptr)
        *text = text_of(es);
      else
        es_free(es);
      return code;
    }
    u8 hash[8];
    for (int b = 0; b < 8; b++) hash[b] = static_cast<u8>(n * 8 + b);
    EXPECT_EQ(code_of(zn_blob_add_blocklet(blob, 0, 1, 0, hash, 8, 4096, 4096, 0, nullptr)), 0u);
    const Bytes tag = tag_of(1000 + n);
    zn_blob_set_flag(blob, nullptr, ZN_BLOB_FLAG_PARTIAL, false);
    zn_blob_set_tag(blob, tag.data());
    zn_blob_record* r = zn_blob_tree_protect_tag(tree_, tag.data(), ZN_BLOB_LOCK_WRITE);
    es = zn_blob_tree_insert_blob(tree_, nullptr, false, blob, ZN_BLOB_LOCK_WRITE, log_.get());
    zn_blob_tree_unprotect_tag(tree_, r, tag.data(), ZN_BLOB_LOCK_WRITE);
    *sub_tree = zn_blob_get_sub_tree_id(blob);
    zn_blob_destroy(blob);
    return code_of(es);
  }

  // `count` BLOBs written straight into sub-tree `sub`, tags from `first`.
  void populate(u32 sub, u64 first, u64 count) {
    for (u64 i = 0; i < count; i++) {
      Instance in;
      in.tag = tag_of(first + i);
      in.seed = static_cast<u8>(i);
      put(sub, in);
    }
  }

  // The sub-tree holding `tag` (fail mode), or -1 when it is not stored.
  int where(u64 tag) {
    const Bytes t = tag_of(tag);
    zn_blob_header* h = nullptr;
    u32 sub = 0;
    const u64 es = zn_blob_tree_find_header(tree_, t.data(), 0, ZN_BLOB_TREE_FAIL_UNAVAILABLE,
                                            nullptr, nullptr, &sub, &h);
    EXPECT_EQ(code_of(es), 0u);
    if (h == nullptr) return -1;
    zn_blob_header_destroy(h);
    return static_cast<int>(sub);
  }

  // The first step of a fail-mode iterator over every BLOB.
  static u32 first_step(zn_blob_iterator* it) {
    zn_blob_header* h = nullptr;
    const u64 es = zn_blob_iterator_next_header(it, nullptr, &h, nullptr);
    if (h != nullptr) zn_blob_header_destroy(h);
    return code_of(es);
  }

  // A line at `level` containing `text`, logged since the last case began.
  bool logged(u32 level, const std::string& text) {
    const auto& lines = log_.lines();
    for (size_t i = mark_; i < lines.size(); i++) {
      if (lines[i].first == level && lines[i].second.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // A new case: earlier cases' lines are no longer looked at.
  void next_case() {
    TearDown();
    SetUp();
    mark_ = log_.lines().size();
  }

  size_t mark_ = 0;
};

// The whole road with the real sub-tree repair: the only sub-tree of a
// tree that may grow is damaged; the job's first run adds sub-tree 1, so
// a store made while the repair is held inside its batches lands there;
// the damaged sub-tree comes back with its BLOBs, and the epoch has moved
// twice, which ends a fail-mode iterator made before the damage and one
// made while the repair ran.
TEST_F(BlobTreeRepair, ACorruptSubTreeComesBackByItselfWhileStoresGoOnInAnother) {
  for (const i64 threads : {1, 4}) {
    SCOPED_TRACE("work queue threads " + std::to_string(threads));
    next_case();
    make_with_queue(1, 4, threads);
    populate(0, 0, 40);
    Script script;
    script.gate.closed = true;
    use(&script);
    const i64 epoch = zn_blob_tree_get_epoch(tree_);
    zn_blob_iterator* before = zn_blob_iterator_create_from_tag(tree_, nullptr, 0);

    corrupt(0);
    script.gate.wait_until_held();
    EXPECT_TRUE(zn_blob_tree_any_sub_tree_unavailable(tree_));
    EXPECT_EQ(first_step(before), ZN_ERROR_TEMPORARILY_UNAVAILABLE);
    zn_blob_iterator* during = zn_blob_iterator_create_from_tag(tree_, nullptr, 0);
    u32 sub = 99;
    EXPECT_EQ(store(1, &sub), 0u);
    EXPECT_EQ(sub, 1u);
    EXPECT_EQ(zn_blob_tree_get_repair_jobs_outstanding(tree_), 1u);
    script.gate.open();

    ASSERT_TRUE(zn_blob_tree_wait_repairs(tree_, -1));
    EXPECT_FALSE(zn_blob_tree_any_sub_tree_unavailable(tree_));
    EXPECT_EQ(zn_blob_tree_get_sub_tree_count(tree_), 2u);
    EXPECT_EQ(zn_blob_tree_get_epoch(tree_), epoch + 2);
    EXPECT_EQ(zn_blob_tree_get_repair_jobs_total(tree_), 1u);
    EXPECT_EQ(first_step(during), ZN_ERROR_TEMPORARILY_UNAVAILABLE);
    zn_blob_iterator_destroy(before);
    zn_blob_iterator_destroy(during);
    for (u64 i = 0; i < 40; i++) EXPECT_EQ(where(i), 0) << "BLOB " << i;
    EXPECT_EQ(zn_blob_tree_get_blob_count(tree_), 41u);
    zn_blob_iterator* after = zn_blob_iterator_create_from_tag(tree_, nullptr, 0);
    EXPECT_EQ(first_step(after), 0u);
    zn_blob_iterator_destroy(after);
    EXPECT_TRUE(
        logged(LOG_INFORMATION, "BLOB tree registered repair job 1 for sub-tree 0x00000000."));
    EXPECT_TRUE(
        logged(LOG_INFORMATION, "BLOB tree successfully created new BLOB sub-tree 0x00000001."));
    EXPECT_TRUE(logged(LOG_INFORMATION, "Repairing BLOB sub-tree 0x00000000. Attempt 1 with " +
                                            std::to_string(threads) + " work queue threads."));
    EXPECT_TRUE(logged(LOG_INFORMATION, "Finalised BLOB sub-tree 0x00000000 repair on attempt 1."));
  }
}

// A store whose sub-tree 0 lost its index opens (the sub-tree is merely
// corrupt) and repairs it in the background. A sub-tree is added only
// when none is available once open has counted them all: with sub-tree 0
// alone the job adds sub-tree 1 (and open, which may still be inside
// sub-tree 0, does not open that one a second time); with two, sub-tree 1
// takes the stores and nothing is added, even when the job runs while
// sub-tree 1 is not yet open.
TEST_F(BlobTreeRepair, ASubTreeFoundCorruptAtOpenIsRepairedInTheBackground) {
  struct Case {
    u32 sub_trees;  // at creation
    u32 after;      // after the repair
  };
  for (const Case c : {Case{1, 2}, Case{2, 2}}) {
    for (const i64 threads : {1, 4}) {
      SCOPED_TRACE(std::to_string(c.sub_trees) + " sub-trees, work queue threads " +
                   std::to_string(threads));
      next_case();
      make_with_queue(c.sub_trees, 4, threads);
      populate(0, 0, 30);
      zn_blob_tree_destroy(tree_, log_.get());
      tree_ = nullptr;
      for (const char* f : {"blob_index.dat", "blob_index_journal.dat"}) {
        ASSERT_EQ(std::remove((blob_dir_ + "00000000/" + f).c_str()), 0) << f;
      }
      ASSERT_EQ(code_of(create_tree()), 0u);
      ASSERT_EQ(code_of(zn_blob_tree_open(tree_, log_.get())), 0u);
      ASSERT_TRUE(zn_blob_tree_wait_repairs(tree_, -1));
      EXPECT_FALSE(zn_blob_tree_any_sub_tree_unavailable(tree_));
      EXPECT_EQ(zn_blob_tree_get_sub_tree_count(tree_), c.after);
      EXPECT_EQ(tree_->available, c.after);
      EXPECT_EQ(zn_blob_tree_get_epoch(tree_), 2);
      for (u64 i = 0; i < 30; i++) EXPECT_EQ(where(i), 0) << "BLOB " << i;
      EXPECT_TRUE(
          logged(LOG_INFORMATION, "Finalised BLOB sub-tree 0x00000000 repair on attempt 1."));
    }
  }
}

// With one sub-tree at most nothing can be added: stores wait for the
// repair with 17, then go back to sub-tree 0.
TEST_F(BlobTreeRepair, WithOneSubTreeAtMostStoresAreRefusedUntilTheRepairEnds) {
  make_with_queue(1, 1, 1);
  populate(0, 0, 10);
  Script script;
  script.gate.closed = true;
  use(&script);
  corrupt(0);
  script.gate.wait_until_held();
  u32 sub = 99;
  std::string text;
  EXPECT_EQ(store(1, &sub, &text), ZN_ERROR_TEMPORARILY_UNAVAILABLE);
  EXPECT_NE(text.find("BLOB tree out of service."), std::string::npos) << text;
  script.gate.open();
  ASSERT_TRUE(zn_blob_tree_wait_repairs(tree_, -1));
  EXPECT_EQ(store(2, &sub), 0u);
  EXPECT_EQ(sub, 0u);
  EXPECT_EQ(zn_blob_tree_get_sub_tree_count(tree_), 1u);
  for (u64 i = 0; i < 10; i++) EXPECT_EQ(where(i), 0) << "BLOB " << i;
}

// The job's attempts, by what the sub-tree repair answers: a failed start
// or finish is a new attempt (the finish having moved the epoch once
// more); a cancel ends the job and leaves the sub-tree out.
TEST_F(BlobTreeRepair, AttemptsFollowWhatStartAndFinishAnswer) {
  struct Case {
    const char* name;
    u32 start_errors[2];
    u32 finish_errors[2];
    u32 attempts;      // the last "Attempt %u" logged
    i64 epoch_rise;    // from before the corruption
    bool back;         // the sub-tree is available at the end
    u32 finalised[2];  // attempts with a "Finalised" line (0: none)
  };
  const std::vector<Case> cases = {
      {"clean", {0, 0}, {0, 0}, 1, 2, true, {1, 0}},
      {"start fails once", {ZN_ERROR_CORRUPTION, 0}, {0, 0}, 2, 2, true, {2, 0}},
      {"finish fails once", {0, 0}, {ZN_ERROR_CORRUPTION, 0}, 2, 3, true, {1, 2}},
      {"start and finish fail", {ZN_ERROR_INTERNAL, 0}, {ZN_ERROR_INTERNAL, 0}, 3, 3, true, {2, 3}},
      {"start cancelled", {ZN_ERROR_CANCELLED, 0}, {0, 0}, 1, 1, false, {0, 0}},
      {"finish cancelled", {0, 0}, {ZN_ERROR_CANCELLED, 0}, 1, 2, false, {1, 0}},
  };
  for (const i64 threads : {1, 4}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      next_case();
      make_with_queue(2, 4, threads);
      Script script;
      script.real = nullptr;
      for (int i = 0; i < 2; i++) {
        script.start_errors[i] = c.start_errors[i];
        script.finish_errors[i] = c.finish_errors[i];
      }
      use(&script);
      const i64 epoch = zn_blob_tree_get_epoch(tree_);
      corrupt(1);
      ASSERT_TRUE(zn_blob_tree_wait_repairs(tree_, -1));
      EXPECT_EQ(zn_blob_tree_get_epoch(tree_), epoch + c.epoch_rise);
      EXPECT_EQ(zn_blob_tree_any_sub_tree_unavailable(tree_), !c.back);
      EXPECT_EQ(tree_->available, c.back ? 2u : 1u);
      const std::string prefix = "Repairing BLOB sub-tree 0x00000001. Attempt ";
      const std::string suffix = " with " + std::to_string(threads) + " work queue threads.";
      EXPECT_TRUE(logged(LOG_INFORMATION, prefix + std::to_string(c.attempts) + suffix));
      EXPECT_FALSE(logged(LOG_INFORMATION, prefix + std::to_string(c.attempts + 1) + suffix));
      for (u32 a : c.finalised) {
        if (a == 0) continue;
        EXPECT_TRUE(logged(
            LOG_INFORMATION,
            "Finalised BLOB sub-tree 0x00000001 repair on attempt " + std::to_string(a) + "."));
      }
      // Sub-tree 0 never stopped taking BLOBs.
      u32 sub = 99;
      EXPECT_EQ(store(1, &sub), 0u);
      EXPECT_EQ(sub, 0u);
    }
  }
}

// A process that is terminating starts no repair: the job's attempt is
// cancelled and completes, the sub-tree stays out. Termination is
// process-wide and never cleared: a child runs it, before it has threads.
TEST_F(BlobTreeRepair, ATerminatingProcessCancelsTheAttempt) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    make_with_queue(2, 4, 2);
    if (tree_ == nullptr) _exit(2);
    ms_request_soft_termination(15);
    corrupt(1);
    if (!zn_blob_tree_wait_repairs(tree_, -1)) _exit(3);
    const bool out = zn_blob_tree_any_sub_tree_unavailable(tree_) && tree_->available == 1;
    const bool lines =
        logged(LOG_INFORMATION, "Repairing BLOB sub-tree 0x00000001. Attempt 1 with 2 work") &&
        logged(LOG_WARNING, "BLOB sub-tree 0x00000001 repair cancelled.") &&
        !logged(LOG_INFORMATION, "Finalised BLOB sub-tree 0x00000001");
    _exit(!out ? 4 : !lines ? 5 : zn_blob_tree_get_epoch(tree_) != 1 ? 6 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A corruption that no job can follow is logged and the sub-tree stays
// out: the tree is being destroyed, the pool has no work queue, or the
// queue takes no more jobs (the job made for it is freed at once).
TEST_F(BlobTreeRepair, CorruptionsWithoutARepairAreOnlyLogged) {
  enum Setup { kShuttingDown, kNoQueue, kQueueTerminated };
  struct Case {
    Setup setup;
    std::string line;
    u64 jobs;  // counted in the total
  };
  const std::vector<Case> cases = {
      {kShuttingDown, "Corruption detected in BLOB sub-tree 0x00000001 was not queued for repair.",
       0},
      {kNoQueue, "Unable to repair BLOB sub-tree 0x00000001: no work queue.", 0},
      {kQueueTerminated, "Failed to register repair job for BLOB sub-tree 0x00000001", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    next_case();
    if (c.setup == kNoQueue) {
      make(2, false);
    } else {
      make_with_queue(2, 4, 1);
    }
    if (c.setup == kShuttingDown) tree_->repair_on_corruption = 0;
    if (c.setup == kQueueTerminated) zn_work_queue_terminate(queue_, log_.get());
    const i64 epoch = zn_blob_tree_get_epoch(tree_);
    corrupt(1);
    EXPECT_TRUE(logged(LOG_ERROR, c.line));
    EXPECT_EQ(zn_blob_tree_get_epoch(tree_), epoch + 1);
    EXPECT_TRUE(zn_blob_tree_any_sub_tree_unavailable(tree_));
    EXPECT_EQ(zn_blob_tree_get_repair_jobs_total(tree_), c.jobs);
    EXPECT_TRUE(zn_blob_tree_wait_repairs(tree_, 0));
  }
}

// A store opens its BLOB tree before its work queue exists: a sub-tree
// found corrupt then (its index lost, met by open) or by a caller before
// the queue came is reported once, with nowhere to queue its repair. Given
// the queue, the tree queues the repairs it owes, so the sub-tree comes
// back with its BLOBs instead of answering 17 until the store reopens; a
// sound sub-tree gets no job, and later damage is queued at once.
TEST_F(BlobTreeRepair, RepairsOwedBeforeTheQueueCameAreQueuedWhenItComes) {
  make(2, false);
  populate(0, 0, 20);
  populate(1, 100, 20);
  zn_blob_tree_destroy(tree_, log_.get());
  tree_ = nullptr;
  for (const char* f : {"blob_index.dat", "blob_index_journal.dat"})
    ASSERT_EQ(std::remove((blob_dir_ + "00000000/" + f).c_str()), 0) << f;
  ASSERT_EQ(code_of(create_tree()), 0u);
  ASSERT_EQ(code_of(zn_blob_tree_open(tree_, log_.get())), 0u);
  corrupt(1);
  EXPECT_TRUE(logged(LOG_ERROR, "Unable to repair BLOB sub-tree 0x00000001: no work queue."));
  EXPECT_EQ(tree_->available, 0u);

  ASSERT_EQ(code_of(zn_work_queue_create(settings_, statistics_, log_.get(), &queue_)), 0u);
  zn_blob_tree_start_repairs(tree_, queue_, log_.get());
  ASSERT_TRUE(zn_blob_tree_wait_repairs(tree_, -1));
  EXPECT_EQ(zn_blob_tree_get_repair_jobs_total(tree_), 2u);
  EXPECT_FALSE(zn_blob_tree_any_sub_tree_unavailable(tree_));
  for (u64 i = 0; i < 20; i++) {
    EXPECT_EQ(where(i), 0) << "BLOB " << i;
    EXPECT_EQ(where(100 + i), 1) << "BLOB " << 100 + i;
  }
  corrupt(0);
  ASSERT_TRUE(zn_blob_tree_wait_repairs(tree_, -1));
  EXPECT_EQ(zn_blob_tree_get_repair_jobs_total(tree_), 3u);
  EXPECT_FALSE(zn_blob_tree_any_sub_tree_unavailable(tree_));
}

// Wakes a waiter when a line containing `text` is logged: how a test
// learns that the queue has marked a job cancelled.
struct LineWatch {
  std::mutex m;
  std::condition_variable cv;
  std::string text;
  bool seen = false;

  static void on_line(void* arg, u32, const char*, const char*, const char*, const char*, u32,
                      const char* message) {
    auto* w = static_cast<LineWatch*>(arg);
    std::lock_guard<std::mutex> l(w->m);
    if (std::string(message).find(w->text) != std::string::npos) w->seen = true;
    w->cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return seen; });
  }
};

// Jobs that never complete: a second job for a sub-tree whose job is
// still queued is discarded by the queue before it runs, a job the queue
// cancels before it ran (as a pool's close may) is destroyed new, and
// one cancelled inside its batches has its scan finalised first, cut
// short. Each is freed and counted out; the sub-tree stays out.
TEST_F(BlobTreeRepair, JobsEndedBeforeTheyCompleteAreDestroyed) {
  // Throttled to 0 %: nothing runs.
  make_with_queue(3, 4, 2, 0);
  Script script;
  script.real = nullptr;
  use(&script);
  corrupt(0);
  zn_blob_tree_queue_repair(tree_, 0, log_.get());
  EXPECT_EQ(zn_blob_tree_get_repair_jobs_total(tree_), 2u);
  EXPECT_EQ(zn_blob_tree_get_repair_jobs_outstanding(tree_), 1u);
  zn_work_queue_cancel(queue_, 1, log_.get());
  EXPECT_TRUE(zn_blob_tree_wait_repairs(tree_, 0));
  EXPECT_TRUE(zn_blob_bplus_tree_is_corrupt(tree_->sub_trees[0]));
  EXPECT_TRUE(logged(LOG_INFORMATION,
                     "BLOB sub-tree 0x00000000 repair job ended before the repair completed."));

  // The real repair, held before its first batch of many, then cancelled.
  populate(2, 0, 60);
  Script real;
  real.gate.closed = true;
  use(&real);
  zn_settings_set_integer(settings_, ZN_SETTING_WorkQueueThrottlePercent, 100);
  zn_work_queue_settings_changed(queue_, log_.get());
  const i64 epoch = zn_blob_tree_get_epoch(tree_);
  corrupt(2);
  real.gate.wait_until_held();
  LineWatch watch;
  watch.text = "Work entry with job number 2 is cancelled.";
  log_object* watched = log_create(nullptr, nullptr, nullptr);
  log_set_callback(watched, &LineWatch::on_line, &watch);
  std::thread canceller([&] { zn_work_queue_cancel(queue_, 2, watched); });
  watch.wait();
  real.gate.open();
  canceller.join();
  log_destroy(watched);
  ASSERT_TRUE(zn_blob_tree_wait_repairs(tree_, -1));
  EXPECT_TRUE(zn_blob_bplus_tree_is_corrupt(tree_->sub_trees[2]));
  EXPECT_EQ(tree_->available, 1u);
  EXPECT_EQ(zn_blob_tree_get_epoch(tree_), epoch + 2);
  EXPECT_TRUE(logged(LOG_INFORMATION,
                     "BLOB sub-tree 0x00000002 repair job ended before the repair completed."));
  EXPECT_EQ(zn_blob_tree_get_repair_jobs_total(tree_), 3u);
}

}  // namespace zn_blob_tree_repair_test
}  // namespace
