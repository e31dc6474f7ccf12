#include "zarnel/znp4/zn_znp4_verify_pool.h"

#include <algorithm>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"

#include "zarnel/parse/zn_parsed_blocklet.h"

namespace {

// The fewest blocklets worth a share of their own: below that, waking a
// thread costs more than the share's hashing (the multi-lane MD5 hashes
// eight at a time).
constexpr u64 kShareMin = 8;

}  // namespace

u32 zn_znp4_verify_pool::workers_for(u32 requested) {
  if (requested != 0) return requested;
  const u32 cores = std::thread::hardware_concurrency();
  return std::clamp<u32>(cores, 1, kDefaultMaxWorkers);
}

zn_znp4_verify_pool::zn_znp4_verify_pool(u32 hash_function, u64 max_length, u32 workers)
    : workers_(workers_for(workers)) {
  // Lane 0 is the caller's; with more than one worker each has a lane and a
  // thread of its own besides.
  const u32 lanes = workers_ == 1 ? 1 : workers_ + 1;
  for (u32 i = 0; i < lanes; i++) {
    lanes_.push_back(std::make_unique<zn_znp4_received_check>(hash_function, max_length));
  }
}

zn_znp4_verify_pool::~zn_znp4_verify_pool() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
}

u64 zn_znp4_verify_pool::meta_data_end() const {
  HX_ASSERT(!started_, "Verify pool: a batch is started.");
  u64 end = 0;
  for (const auto& lane : lanes_) end = std::max(end, lane->meta_data_end());
  return end;
}

void zn_znp4_verify_pool::start_threads() {
  for (u64 lane = 1; lane < lanes_.size(); lane++)
    threads_.emplace_back([this, lane] { worker(lane); });
}

// Share `share` of j, checked with `lane`'s checker: a contiguous run, so
// each share's batch hash gets neighbours of about one size.
void zn_znp4_verify_pool::run_share(u64 lane, u64 share, const job& j) {
  const u64 first = j.count * share / j.lanes;
  const u64 end = j.count * (share + 1) / j.lanes;
  zn_znp4_received_check& checker = *lanes_[lane];
  for (u64 k = first; k < end; k++) {
    j.errors[k] = zn_parsed_blocklet_decompress(j.blocklets[k], j.plain + k * j.slot, j.slot);
  }
  // An entry that failed to decompress keeps that error; it is still
  // compressed, so check_plain leaves it alone.
  std::vector<u64> errors(end - first);
  checker.check_plain(j.blocklets + first, end - first, j.blob_length, errors.data(),
                      j.checked + first);
  for (u64 k = first; k < end; k++) {
    u64& found = errors[k - first];
    if (j.errors[k] == 0) {
      j.errors[k] = found;
    } else if (found != 0) {
      es_free(found);
    }
  }
}

bool zn_znp4_verify_pool::claim(job* j, u64* share) {
  if (next_share_ >= job_.lanes) return false;
  *j = job_;
  *share = next_share_++;
  return true;
}

void zn_znp4_verify_pool::worker(u64 lane) {
  u64 seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || generation_ != seen; });
    if (stop_) return;
    seen = generation_;
    job j;
    u64 share = 0;
    while (claim(&j, &share)) {
      lock.unlock();
      run_share(lane, share, j);
      lock.lock();
      if (--pending_ == 0) done_.notify_one();
    }
  }
}

zn_znp4_verify_pool::job zn_znp4_verify_pool::make_job(zn_parsed_blocklet* const* blocklets,
                                                       u64 count, u64 blob_length, u8* plain,
                                                       u64 slot, u64* errors, u64 shares) {
  if (checked_capacity_ < count) {
    checked_.reset(new bool[count]);
    checked_capacity_ = count;
  }
  job j;
  j.blocklets = blocklets;
  j.blob_length = blob_length;
  j.plain = plain;
  j.slot = slot;
  j.errors = errors;
  j.checked = checked_.get();
  j.count = count;
  j.lanes = std::clamp<u64>(count / kShareMin, 1, shares);
  return j;
}

void zn_znp4_verify_pool::publish(const job& j) {
  if (threads_.empty()) start_threads();
  std::lock_guard<std::mutex> lock(mutex_);
  job_ = j;
  next_share_ = 0;
  pending_ = j.lanes;
  generation_++;
  work_.notify_all();
}

void zn_znp4_verify_pool::verify(zn_parsed_blocklet* const* blocklets, u64 count, u64 blob_length,
                                 u8* plain, u64 slot, u64* errors) {
  HX_ASSERT(!started_, "Verify pool: a batch is started.");
  if (count == 0) return;
  // The caller waits anyway: it takes a share like the threads.
  const job j = make_job(blocklets, count, blob_length, plain, slot, errors, lanes_.size());
  if (j.lanes == 1) {
    run_share(0, 0, j);
    return;
  }
  publish(j);
  published_ = true;
  started_ = true;
  finish();
}

void zn_znp4_verify_pool::start(zn_parsed_blocklet* const* blocklets, u64 count, u64 blob_length,
                                u8* plain, u64 slot, u64* errors) {
  HX_ASSERT(!started_, "Verify pool: a batch is started.");
  started_ = true;
  published_ = false;
  deferred_ = job{};
  if (count == 0) return;
  // Cut for the threads alone: the caller is busy until finish(). Without
  // threads it checks the batch then; with them even a batch of one share
  // goes to a thread.
  const job j = make_job(blocklets, count, blob_length, plain, slot, errors, workers_);
  if (lanes_.size() == 1) {
    deferred_ = j;
    return;
  }
  publish(j);
  published_ = true;
}

void zn_znp4_verify_pool::finish() {
  HX_ASSERT(started_, "Verify pool: no batch is started.");
  started_ = false;
  if (!published_) {
    if (deferred_.count > 0) run_share(0, 0, deferred_);
    deferred_ = job{};
    return;
  }
  published_ = false;
  std::unique_lock<std::mutex> lock(mutex_);
  // The caller takes shares too, until none is left unclaimed, and then
  // waits only for those a worker has begun: on a busy machine a worker
  // the scheduler has not run yet held the whole batch (a quarter of a
  // first backup's connection thread went to that wait).
  job mine;
  u64 share = 0;
  while (claim(&mine, &share)) {
    lock.unlock();
    run_share(0, share, mine);
    lock.lock();
    --pending_;
  }
  done_.wait(lock, [&] { return pending_ == 0; });
}
