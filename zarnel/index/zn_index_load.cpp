#include "zarnel/index/zn_index_load.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "halvex/containers/hx_kvparam.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_progress.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/foundation/hx_thread_wrap.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_progress.h"
#include "zarnel/index/zn_cycle_lock.h"
#include "zarnel/index/zn_index.h"
#include "zarnel/settings/zn_settings.h"

const char* const zn_index_load_documentation_text =
    "Blocklet Index Configuration (blocklet_index section)\n"
    "-----------------------------------------------------\n"
    "load_threads\n"
    "  The number of threads to use when loading the index.\n";

namespace {

// One worker: takes the next cycle number until they run out or a load
// fails, keeping the failure for the joining thread.
class IndexLoadThread : public hx::Object, public hx::IRunnable {
 public:
  IndexLoadThread(zn_index* index, log_object* log, hx_progress* progress,
                  std::atomic<u32>* next_cycle, u32 cycle_count)
      : index_(index),
        log_(log),
        progress_(progress),
        next_cycle_(next_cycle),
        cycle_count_(cycle_count),
        thread_(this, "index_load", ZN_INDEX_LOAD_STACK_SIZE) {}
  ~IndexLoadThread() override {
    if (thread_.running()) thread_.join();
    if (failure_ != 0) es_free(failure_);
  }
  IndexLoadThread(const IndexLoadThread&) = delete;
  IndexLoadThread& operator=(const IndexLoadThread&) = delete;

  void run() override {
    for (;;) {
      const u32 c = next_cycle_->fetch_add(1);
      if (c >= cycle_count_) return;
      zn_cycle_lock lock{};
      zn_index_lock_cycle(index_, c, &lock);
      u64 es = zn_index_load_cycle(index_, log_, &lock);
      // The unlock comes before the error leaves, so no cycle stays locked.
      if (zn_cycle_lock_is_locked(&lock)) zn_index_delete_stale_entries(index_, log_, &lock);
      if (es == 0) {
        es = progress_ != nullptr ? hx_progress_add_done(progress_, 1)
                                  : zn_error_check_termination();
      }
      if (es != 0) {
        failure_ = es;
        return;
      }
    }
  }

  void start() { thread_.start(); }
  void join() { thread_.join(); }
  // The failure, handed to the caller.
  u64 take_failure() {
    const u64 es = failure_;
    failure_ = 0;
    return es;
  }

 private:
  zn_index* index_;               // the index being loaded
  log_object* log_;               // the store log
  hx_progress* progress_;         // the shared report
  std::atomic<u32>* next_cycle_;  // the shared counter of the next cycle
  u32 cycle_count_;               // cycles when the worker was made
  u64 failure_ = 0;               // the error the loop stopped with
  hx::ThreadWrap thread_;         // "index_load", 512 KiB stack
};

void print_documentation(o_stream* out) { os_printf(out, "%s", zn_index_load_documentation_text); }

hx::kvparam::Documentation documentation;

}  // namespace

u32 zn_index_load_thread_count(log_object* log, const zn_settings* settings) {
  const u32 fallback =
      4u * static_cast<u32>(zn_settings_get_integer(settings, ZN_SETTING_IndexFileCount));
  if (!hx::kvparam::is_initialised()) return fallback;
  i64 value = 0;
  try {
    value = hx::kvparam::get_integer(ZN_INDEX_LOAD_THREADS_KEY, 1, 4294967295);
  } catch (hx::ErrorStack& e) {
    if (e.code() != ES_NOT_FOUND && log != nullptr) {
      log_printf_errstack(log, LOG_WARNING, e.es(), __FILE__, __func__, __LINE__,
                          "Failed to parse a valid index load thread count. Defaulting to %u "
                          "threads.",
                          fallback);
    }
    return fallback;
  }
  // Each worker holds a 512 KiB stack: the parameter's range would let one
  // setting ask for terabytes of them.
  if (value > ZN_INDEX_LOAD_MAX_THREADS) {
    if (log != nullptr) {
      log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__,
                 "Index load thread count %ld is above %u. Using %u threads.", value,
                 ZN_INDEX_LOAD_MAX_THREADS, ZN_INDEX_LOAD_MAX_THREADS);
    }
    return ZN_INDEX_LOAD_MAX_THREADS;
  }
  return static_cast<u32>(value);
}

u64 zn_index_load_parallel(zn_index* x, log_object* log, hx_progress* parent,
                           const zn_settings* settings) {
  if (zn_index_is_loaded(x)) return 0;
  const u32 threads = zn_index_load_thread_count(log, settings);
  const u32 n = zn_index_get_cycle_count(x);
  // Without a log there is nothing to report to; the workers still check
  // for termination.
  hx_progress* progress = nullptr;
  if (log != nullptr) {
    progress = zn_progress_create_format(
        log, n, parent != nullptr ? hx_progress_get_observe(parent) : nullptr,
        "Loading blocklet index (with %u threads)", threads);
    zn_progress_start(progress);
  }

  std::atomic<u32> next_cycle{0};
  std::vector<std::unique_ptr<IndexLoadThread>> workers;
  const u32 started = threads < n ? threads : n;
  u64 es = 0;
  for (u32 i = 0; i < started; i++) {
    workers.push_back(std::make_unique<IndexLoadThread>(x, log, progress, &next_cycle, n));
    try {
      workers.back()->start();
    } catch (hx::ErrorStack& e) {
      workers.pop_back();
      es = e.take();
      break;
    }
  }
  // Joined in creation order; the first failure found is the answer, and
  // the rest are joined by their destructors.
  size_t joined = 0;
  for (; joined < workers.size() && es == 0; joined++) {
    workers[joined]->join();
    es = workers[joined]->take_failure();
  }
  workers.clear();

  if (progress != nullptr) {
    zn_progress_finish(progress, es);
    zn_progress_destroy(progress);
  }
  if (es != 0) return es;
  zn_index_set_loaded(x);
  return 0;
}

void zn_index_load_register_documentation() {
  static std::once_flag once;
  std::call_once(once, [] { hx::kvparam::add_documentation(&documentation, print_documentation); });
}

namespace {

// Listed from load time until exit, as the store's other parameters are;
// the registration is the idempotent call above, so a program that also
// calls it at start lists the text once.
struct DocumentationAtLoad {
  DocumentationAtLoad() { zn_index_load_register_documentation(); }
  ~DocumentationAtLoad() { hx::kvparam::remove_documentation(&documentation); }
};

DocumentationAtLoad documentation_at_load;

}  // namespace
