#include "zarnel/store/zn_blocklet_extractor.h"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "halvex/foundation/hx_array.h"
#include "halvex/containers/hx_kvparam.h"
#include "halvex/containers/hx_metrics.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/foundation/hx_thread_wrap.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/cluster/zn_cluster_context.h"
#include "zarnel/cluster/zn_cluster_header.h"

namespace zn {
namespace blocklet_extractor_detail {
namespace {

constexpr u32 kThreadsLevel = 47;
constexpr u32 kQueueLevel = 48;
constexpr u32 kJobLevel = 49;
constexpr u64 kWorkerStack = 0x80000;

u64 real_extract(void*, zn_cluster_header* header, log_object* log, hx_compress_set set,
                 zn_cluster_context* context, const u8* data, u64 data_offset, u64 data_length,
                 zn_cluster_blocklet_request* requests, u32 count) {
  return zn_cluster_header_get_blocklets_data(header, log, set, context, data, data_offset,
                                              data_length, requests, count);
}

u64 hardware_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

// One call of get_data. Lives in the caller's frame, which outlives every
// reference to it: the caller waits for `finished`.
struct Job {
  Job(log_object* log_, zn_cluster_header* header_, hx_compress_set set_, const u8* data_,
      u64 data_offset_, u64 data_length_, zn_cluster_blocklet_request* requests_, u64 first_,
      u64 count_, const zn_blocklet_extractor_hooks& hooks_)
      : log(log_),
        header(header_),
        set(set_),
        data(data_),
        data_offset(data_offset_),
        data_length(data_length_),
        requests(requests_),
        first(first_),
        count(count_),
        hooks(hooks_) {
    condition_init(&finished_condition, lock.get());
  }
  ~Job() {
    condition_finalise(&finished_condition);
    if (error != 0) es_free(error);
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Extracts element first + index with `context`; the error stack or 0.
  u64 extract(u64 index, zn_cluster_context* context) {
    return hooks.extract(hooks.arg, header, log, set, context, data, data_offset, data_length,
                         requests + first + index, 1);
  }

  // Keeps the first error and stops handing out elements; later errors are
  // dropped. The job's elements already in workers' hands finish.
  void record_error(u64 es) {
    lock.lock();
    if (error == 0) {
      error = es;
      next.store(count);
    } else {
      es_free(es);
    }
    HX_ASSERT(next.load() >= count, "Don't present more work to workers after recording an error.");
    lock.unlock();
  }

  log_object* log;                                      // the caller's
  zn_cluster_header* header;                            // read by every worker
  hx_compress_set set;                                  // what may stay compressed
  const u8* data;                                       // body bytes from body offset data_offset
  u64 data_offset;                                      // body offset of data[0]
  u64 data_length;                                      // bytes at data
  zn_cluster_blocklet_request* requests;                // the caller's array
  u64 first;                                            // first element to do
  u64 count;                                            // elements to do
  zn_blocklet_extractor_hooks hooks;                    // the extraction to run
  std::atomic<u64> next{0};                             // next element to hand out, from 0
  std::atomic<u64> done{0};                             // elements extracted
  hx::Mutex lock{kJobLevel, "blocklet extractor job"};  // guards error, finished
  condition finished_condition;                         // bound to lock; broadcast once finished
  u64 error = 0;                                        // first error stack, owned; 0 while none
  bool finished = false;                                // every reference is gone
};

// What the job list and the workers share of a job. The last reference to
// go finishes the job and wakes its caller.
class JobReference {
 public:
  explicit JobReference(Job* job) : job_(job) {}
  ~JobReference() {
    Job* j = job_;
    j->lock.lock();
    HX_ASSERT(j->error != 0 || j->done.load() == j->count,
              "Job must either be in error or complete.");
    HX_ASSERT(!j->finished, "Job must not already have been finished.");
    j->finished = true;
    condition_broadcast(&j->finished_condition);
    // Nothing of the job may be touched past this unlock: its caller may
    // wake, return and take the frame away.
    j->lock.unlock();
  }
  JobReference(const JobReference&) = delete;
  JobReference& operator=(const JobReference&) = delete;

  Job* job() const { return job_; }

 private:
  Job* job_;  // the caller's; outlives this
};

using JobList =
    std::deque<std::shared_ptr<JobReference>, hx::Allocator<std::shared_ptr<JobReference>>>;

// The part of the extractor the workers see.
struct Owner {
  Owner() { condition_init(&queue_condition, queue_lock.get()); }
  ~Owner() { condition_finalise(&queue_condition); }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // Read first without the lock by get_data (the fast way to the caller's
  // own path) while a resize writes it under the queue lock: atomic. Clear
  // until the first worker starts: an extractor created with no workers
  // would otherwise list requests that nobody serves.
  std::atomic<bool> accepting{false};
  hx::Mutex queue_lock{kQueueLevel, "blocklet extractor queue"};
  condition queue_condition;  // bound to queue_lock
  JobList jobs;               // queued jobs, oldest first
  zn_blocklet_extractor_hooks hooks{};
};

class Thread : public hx::IRunnable, public hx::Object {
 public:
  Thread(Owner* owner, const zn_settings* settings)
      : owner_(owner),
        context_(zn_cluster_context_create(settings)),
        thread_(this, "blocklet_extractor", kWorkerStack) {}

  // Stops the worker (it finishes the element in its hands) and joins it.
  ~Thread() override {
    if (thread_.running()) {
      stop_.store(true, std::memory_order_seq_cst);
      owner_->queue_lock.lock();
      condition_broadcast(&owner_->queue_condition);
      owner_->queue_lock.unlock();
      thread_.join();
    }
    zn_cluster_context_destroy(context_);
  }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Throws hx::ErrorStack 50010 when the system refuses a thread.
  void start() { thread_.start(); }

  void run() override {
    JobList spent;  // references dropped outside the queue lock
    while (!stop_.load()) {
      std::shared_ptr<JobReference> current;
      owner_->queue_lock.lock();
      if (owner_->jobs.empty() && !stop_.load()) condition_wait(&owner_->queue_condition);
      while (!owner_->jobs.empty() && !stop_.load()) {
        std::shared_ptr<JobReference>& head = owner_->jobs.front();
        Job* job = head->job();
        if (job->next.load() < job->count) {
          current = head;
          break;
        }
        // Every element of the head job is handed out: the list lets go.
        spent.push_back(std::move(head));
        owner_->jobs.pop_front();
      }
      owner_->queue_lock.unlock();
      // Dropping may finish a job, which takes its lock: never under the
      // queue lock.
      spent.clear();
      if (!current) continue;
      Job* job = current->job();
      const u64 index = job->next.fetch_add(1);
      if (index < job->count) {
        const u64 es = job->extract(index, context_);
        if (es == 0) {
          job->done.fetch_add(1);
        } else {
          job->record_error(es);
        }
      }
    }
  }

 private:
  Owner* owner_;                   // the extractor's shared part
  zn_cluster_context* context_;    // owned; this worker's read working set
  std::atomic<bool> stop_{false};  // set once, by the destructor
  hx::ThreadWrap thread_;          // runs run()
};

}  // namespace blocklet_extractor_detail

using blocklet_extractor_detail::Job;
using blocklet_extractor_detail::JobList;
using blocklet_extractor_detail::JobReference;
using blocklet_extractor_detail::Owner;
using blocklet_extractor_detail::Thread;

class BlockletExtractor::Private : public hx::kvparam::INotify {
 public:
  Private(log_object* log, const zn_settings* settings, const zn_blocklet_extractor_hooks* hooks)
      : log_(log), settings_(settings) {
    if (hooks != nullptr) owner_.hooks = *hooks;
    if (owner_.hooks.extract == nullptr)
      owner_.hooks.extract = blocklet_extractor_detail::real_extract;
  }

  ~Private() override {
    hx_guard_clear(this, ZN_BLOCKLET_EXTRACTOR_MAG1, ZN_BLOCKLET_EXTRACTOR_MAG2);
    // A listed request is let go as a resize to 0 would: its caller does
    // the rest itself instead of waiting on workers that are gone.
    threads_lock_.lock();
    shut_down_queue();
    threads_.clear();
    threads_lock_.unlock();
  }
  Private(const Private&) = delete;
  Private& operator=(const Private&) = delete;

  void start() {
    hx::kvparam::subscribe(this);
    constructed_ = true;
  }
  void stop() { hx::kvparam::unsubscribe(this); }

  void check() const {
    HX_GUARD_CHECK(this, ZN_BLOCKLET_EXTRACTOR_MAG1, ZN_BLOCKLET_EXTRACTOR_MAG2,
                   "Blocklet extractor is nullptr.", "Blocklet extractor MAG1.",
                   "Blocklet extractor MAG2.");
  }

  // The parameter store's call: resize to the parameter's value.
  void notify() override {
    check();
    threads_lock_.lock();
    resize(wanted_count());
    threads_lock_.unlock();
  }

  u64 thread_count() {
    threads_lock_.lock();
    const u64 n = threads_.size();
    threads_lock_.unlock();
    return n;
  }

  void get_data(log_object* log, zn_cluster_header* header, hx_compress_set set,
                zn_cluster_context* context, const u8* data, u64 data_offset, u64 data_length,
                zn_cluster_blocklet_request* requests, u64 request_count, u64 first, u64 count) {
    hx::metrics::Timed timed("blocklet extractor get data");
    HX_ASSERT(first + count <= request_count && first + count >= first,
              "Expect at least %zu + %zu copy blocklets, have %zu.", static_cast<size_t>(first),
              static_cast<size_t>(count), static_cast<size_t>(request_count));
    HX_ASSERT(count <= 0xFFFFFFFFu, "Too many blocklets in one request.");
    if (count == 0) return;
    // Copied: once a request came back shut down, the caller's own path
    // reads nothing of the extractor.
    const zn_blocklet_extractor_hooks hooks = owner_.hooks;
    if (owner_.accepting.load() &&
        queue_and_wait(log, header, set, data, data_offset, data_length, requests, first, count)) {
      return;
    }
    const u64 es = hooks.extract(hooks.arg, header, log, set, context, data, data_offset,
                                 data_length, requests + first, static_cast<u32>(count));
    if (es != 0) throw hx::ErrorStack(es);
  }

 private:
  // Hands the request to the workers and waits. False when the caller is
  // to do it itself (not accepting, or shut down under the request);
  // throws the request's first error.
  bool queue_and_wait(log_object* log, zn_cluster_header* header, hx_compress_set set,
                      const u8* data, u64 data_offset, u64 data_length,
                      zn_cluster_blocklet_request* requests, u64 first, u64 count) {
    Job job(log, header, set, data, data_offset, data_length, requests, first, count, owner_.hooks);
    owner_.queue_lock.lock();
    if (!owner_.accepting.load()) {
      owner_.queue_lock.unlock();
      return false;
    }
    // The caller keeps no reference: the job finishes when the list and
    // the workers are done with it.
    owner_.jobs.push_back(std::allocate_shared<JobReference>(hx::Allocator<JobReference>(), &job));
    if (owner_.hooks.queued != nullptr) owner_.hooks.queued(owner_.hooks.arg, owner_.jobs.size());
    if (count == 1) {
      condition_signal(&owner_.queue_condition);
    } else {
      condition_broadcast(&owner_.queue_condition);
    }
    owner_.queue_lock.unlock();

    job.lock.lock();
    while (!job.finished) condition_wait(&job.finished_condition);
    job.lock.unlock();
    if (job.error == 0) return true;
    if (es_code(job.error) == ZN_ERROR_TEMPORARILY_UNAVAILABLE) return false;
    const u64 es = job.error;
    job.error = 0;
    throw hx::ErrorStack(es);
  }

  u64 wanted_count() {
    try {
      return static_cast<u64>(
          hx::kvparam::get_integer(ZN_BLOCKLET_EXTRACTOR_THREAD_COUNT, 0, 0x7fffffffffffffff));
    } catch (hx::ErrorStack& e) {
      if (e.code() != ES_NOT_FOUND && log_ != nullptr) {
        log_printf_errstack(log_, LOG_WARNING, e.es(), __FILE__, __func__, __LINE__,
                            "Unable to determine new blocklet extractor thread count.");
      }
      return blocklet_extractor_detail::hardware_threads();
    }
  }

  // REQUIRES: the threads lock held.
  void resize(u64 wanted) {
    const u64 old = threads_.size();
    if (wanted == old) return;
    if (wanted > old) {
      owner_.queue_lock.lock();
      owner_.accepting.store(true);
      owner_.queue_lock.unlock();
      grow(old, wanted);
    } else {
      if (wanted == 0) shut_down_queue();
      while (threads_.size() > wanted) threads_.pop_back();
    }
    if (constructed_ && threads_.size() != old && log_ != nullptr) {
      log_printf(log_, LOG_NOTICE, __FILE__, __func__, __LINE__,
                 "Blocklet extractor thread count changed from %lu to %lu.", old, threads_.size());
    }
  }

  void grow(u64 old, u64 wanted) {
    try {
      while (threads_.size() < wanted) {
        auto worker = std::allocate_shared<Thread>(hx::Allocator<Thread>(), &owner_, settings_);
        worker->start();
        threads_.push_back(std::move(worker));
      }
    } catch (hx::ErrorStack& e) {
      if (log_ != nullptr) {
        log_printf_errstack(log_, LOG_ERROR, e.es(), __FILE__, __func__, __LINE__,
                            "Failed to increase blocklet extractor thread count from %zu to %zu.",
                            static_cast<size_t>(old), static_cast<size_t>(wanted));
      }
    }
  }

  // No more requests for the workers; every listed one fails with 17, so
  // that its caller does it itself. REQUIRES: the threads lock held.
  void shut_down_queue() {
    JobList spent;
    owner_.queue_lock.lock();
    owner_.accepting.store(false);
    for (const auto& reference : owner_.jobs) {
      const u64 es = es_create(ZN_ERROR_TEMPORARILY_UNAVAILABLE,
                               "The thread pool working on this job has been shut down.");
      reference->job()->record_error(es);
    }
    spent.swap(owner_.jobs);
    owner_.queue_lock.unlock();
  }

 public:
  u32 mag1 = ZN_BLOCKLET_EXTRACTOR_MAG1;

 private:
  log_object* log_;              // where resizes log; may be NULL
  const zn_settings* settings_;  // the pool's; each worker's context is made from them
  hx::Mutex threads_lock_{blocklet_extractor_detail::kThreadsLevel,
                          "blocklet extractor threads mutex"};  // the list, every resize
  Owner owner_;  // accepting, the queue and its condition; outlives the workers
  std::vector<std::shared_ptr<Thread>, hx::Allocator<std::shared_ptr<Thread>>>
      threads_;  // the workers, in creation order
  // Set by the creating thread after its first sizing, read by a resize
  // that a load on another thread may run at the same time.
  std::atomic<bool> constructed_{false};

 public:
  u32 mag2 = ZN_BLOCKLET_EXTRACTOR_MAG2;
};

BlockletExtractor::BlockletExtractor(log_object* log, const zn_settings* settings,
                                     const zn_blocklet_extractor_hooks* hooks)
    : private_(new Private(log, settings, hooks)) {
  private_->start();
}

BlockletExtractor::~BlockletExtractor() {
  private_->check();
  private_->stop();
  delete private_;
}

void BlockletExtractor::get_data(log_object* log, zn_cluster_header* header, hx_compress_set set,
                                 zn_cluster_context* context, const u8* data, u64 data_offset,
                                 u64 data_length, zn_cluster_blocklet_request* requests,
                                 u64 request_count, u64 first, u64 count) {
  private_->check();
  private_->get_data(log, header, set, context, data, data_offset, data_length, requests,
                     request_count, first, count);
}

u64 BlockletExtractor::thread_count() const {
  private_->check();
  return private_->thread_count();
}

void BlockletExtractor::check() const { private_->check(); }

void blocklet_extractor_print_documentation(o_stream* out) {
  static const char* const kLines[] = {
      "Blocklet Extractor Configuration (blocklet_extractor section)",
      "-------------------------------------------------------------",
      "thread_count",
      "  The number of threads to use when extracting blocklet data from cluster",
      "  body data after disk read I/O has taken place. By default, this is the",
      "  number of concurrently executing CPU threads supported on this system.",
      "  Pass zero to disable threads.",
  };
  for (const char* line : kLines) os_printf(out, "%s\n", line);
}

namespace {

// The parameter's documentation, listed from load time until exit.
struct DocumentationRecord {
  DocumentationRecord() {
    hx::kvparam::add_documentation(&record, blocklet_extractor_print_documentation);
  }
  ~DocumentationRecord() { hx::kvparam::remove_documentation(&record); }
  hx::kvparam::Documentation record;
};

DocumentationRecord g_documentation;

}  // namespace

}  // namespace zn

void zn_blocklet_extractor_create(zn_blocklet_extractor** out, log_object* log,
                                  const zn_settings* settings) {
  zn_blocklet_extractor_create_with_hooks(out, log, settings, nullptr);
}

void zn_blocklet_extractor_create_with_hooks(zn_blocklet_extractor** out, log_object* log,
                                             const zn_settings* settings,
                                             const zn_blocklet_extractor_hooks* hooks) {
  HX_ASSERT(out != nullptr, "NULL extractor out.");
  *out = new zn_blocklet_extractor(log, settings, hooks);
}

void zn_blocklet_extractor_get_data(zn_blocklet_extractor* extractor, log_object* log,
                                    zn_cluster_header* header, hx_compress_set set,
                                    zn_cluster_context* context, const u8* data, u64 data_offset,
                                    u64 data_length, zn_cluster_blocklet_request* requests,
                                    u64 request_count, u64 first, u64 count) {
  zn_blocklet_extractor_check(extractor);
  extractor->get_data(log, header, set, context, data, data_offset, data_length, requests,
                      request_count, first, count);
}

u64 zn_blocklet_extractor_get_thread_count(const zn_blocklet_extractor* extractor) {
  zn_blocklet_extractor_check(extractor);
  return extractor->thread_count();
}

void zn_blocklet_extractor_destroy(zn_blocklet_extractor* extractor) { delete extractor; }

void zn_blocklet_extractor_check(const zn_blocklet_extractor* extractor) {
  if (extractor == nullptr) {
    HX_FAIL("Blocklet extractor is nullptr.");
    return;
  }
  extractor->check();
}

u64 zn_wrap_blocklet_extractor_create(zn_blocklet_extractor** out, log_object* log,
                                      const zn_settings* settings) {
  zn_blocklet_extractor_create(out, log, settings);
  return 0;
}

void zn_wrap_blocklet_extractor_destroy(zn_blocklet_extractor* extractor) {
  zn_blocklet_extractor_destroy(extractor);
}

u64 zn_wrap_blocklet_extractor_get_data(zn_blocklet_extractor* extractor, log_object* log,
                                        zn_cluster_header* header, hx_compress_set set,
                                        zn_cluster_context* context, const u8* data,
                                        u64 data_offset, u64 data_length, array_t* requests,
                                        u64 first, u64 count) {
  HX_ASSERT(array_get_element_size(requests) == sizeof(zn_cluster_blocklet_request),
            "Element size mismatch.");
  try {
    zn_blocklet_extractor_get_data(
        extractor, log, header, set, context, data, data_offset, data_length,
        static_cast<zn_cluster_blocklet_request*>(array_get_data(requests)),
        array_get_length(requests), first, count);
  } catch (hx::ErrorStack& e) {
    return e.take();
  }
  return 0;
}

u64 zn_wrap_blocklet_extractor_get_thread_count(const zn_blocklet_extractor* extractor) {
  return zn_blocklet_extractor_get_thread_count(extractor);
}
