// The target's checks of received blocklets spread over worker threads:
// each compressed blocklet of a batch is decompressed into its own slot of
// the caller's buffer, then the batch's hashes are checked (the multi-lane
// MD5 kernels for MD5 pools) and its meta-data records verified, exactly
// as zn_znp4_received_check does one blocklet at a time. Decompression and
// hashing were most of the target's time on its connection's one thread;
// the blocklets of a batch are independent, so their checks run side by
// side while storing stays in menu order on the connection's thread.
//
// The shares are claimed, not assigned: the calling thread and the workers
// take the next unclaimed one until none is left, and the caller then waits
// only for shares a worker has begun, never for a worker the scheduler has
// not run yet. A pool of one worker starts no thread; a pool of n > 1
// starts n, and the caller has a lane of its own besides: verify() cuts a
// batch for all of them, while start() cuts it for the threads alone (the
// caller is storing meanwhile, and its thread is the one a store cannot
// spread), so the caller checks only what no thread has begun by finish().
// The threads start at the first batch large enough to split, so a store
// that receives nothing costs none.
//
// Thread safety: verify(), start() and finish() are for one thread at a
// time (the connection's); verify() and finish() return only after every
// share is finished, and whoever runs a share touches only its blocklets
// and slots, with its own lane's checker.
#ifndef ZARNEL_ZNP4_ZN_ZNP4_VERIFY_POOL_H
#define ZARNEL_ZNP4_ZN_ZNP4_VERIFY_POOL_H

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "halvex/foundation/hx_types.h"
#include "zarnel/znp4/zn_znp4_received.h"

class zn_znp4_verify_pool {
 public:
  // The most workers a pool takes when left to the cores.
  static constexpr u32 kDefaultMaxWorkers = 4;
  // The pool size for `requested`: itself when not 0, else the cores, at
  // most kDefaultMaxWorkers.
  static u32 workers_for(u32 requested);

  // hash_function and max_length as for zn_znp4_received_check; workers as
  // workers_for() takes it.
  zn_znp4_verify_pool(u32 hash_function, u64 max_length, u32 workers);
  // Stops and joins the threads.
  ~zn_znp4_verify_pool();
  zn_znp4_verify_pool(const zn_znp4_verify_pool&) = delete;
  zn_znp4_verify_pool& operator=(const zn_znp4_verify_pool&) = delete;

  u32 workers() const { return workers_; }

  // Checks blocklets[0..count) (each valid, its data as received) against
  // blob_length as zn_znp4_received_check::check does. REQUIRES: `plain`
  // holds count slots of `slot` bytes, slot >= max_length + 4. errors[k]
  // gets 0 or a new error stack (10021, or 10031 for a length beyond
  // max_length). A compressed blocklet that passes is made plain with its
  // bytes in slot k, valid while the caller leaves that slot alone.
  void verify(zn_parsed_blocklet* const* blocklets, u64 count, u64 blob_length, u8* plain, u64 slot,
              u64* errors);

  // verify() in two halves, so the caller works on something else while
  // the workers check: start() hands the batch to the workers and returns
  // at once (a pool of one worker starts nothing: finish() runs it), finish()
  // runs what no worker has claimed on the caller's thread and returns once
  // every share is done, with the results verify() gives. Between the two
  // the batch's blocklets, plain slots and errors belong to the pool: the
  // caller neither reads nor frees them. REQUIRES: start() with no batch
  // started, finish() only after start(); verify() and meta_data_end() not
  // between them.
  void start(zn_parsed_blocklet* const* blocklets, u64 count, u64 blob_length, u8* plain, u64 slot,
             u64* errors);
  void finish();
  // A batch was started and not finished.
  bool started() const { return started_; }

  // The highest end of the meta-data records checked so far.
  u64 meta_data_end() const;

 private:
  struct job {
    zn_parsed_blocklet* const* blocklets = nullptr;
    u64 blob_length = 0;
    u8* plain = nullptr;
    u64 slot = 0;
    u64* errors = nullptr;
    bool* checked = nullptr;
    u64 lanes = 0;  // shares of this job
    u64 count = 0;
  };
  // A job of at most `shares` shares.
  job make_job(zn_parsed_blocklet* const* blocklets, u64 count, u64 blob_length, u8* plain,
               u64 slot, u64* errors, u64 shares);
  // Hands j's shares to the threads (mutex not held).
  void publish(const job& j);
  void run_share(u64 lane, u64 share, const job& j);
  // The next unclaimed share of the current job (mutex held); false when
  // every share is taken.
  bool claim(job* j, u64* share);
  void worker(u64 lane);
  void start_threads();

  u32 workers_ = 1;                                             // threads, or 1: none
  std::vector<std::unique_ptr<zn_znp4_received_check>> lanes_;  // one checker per lane
  std::vector<std::thread> threads_;                            // lanes 1.. (lane 0 is the caller)
  std::unique_ptr<bool[]> checked_;                             // check_plain's flags, per entry
  u64 checked_capacity_ = 0;                                    // entries checked_ holds
  std::mutex mutex_;                                            // guards what follows
  std::condition_variable work_;                                // a new job, or stop
  std::condition_variable done_;                                // a share finished
  job job_;                                                     // the current job
  u64 generation_ = 0;  // bumped for each job handed to the threads
  u64 next_share_ = 0;  // the current job's first share nobody has claimed
  u64 pending_ = 0;     // shares of the current job not finished
  bool stop_ = false;
  bool started_ = false;    // start() without its finish() (the owner's only)
  bool published_ = false;  // the started batch went to the threads
  job deferred_;            // the started batch, when it did not
};

#endif
