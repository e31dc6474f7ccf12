/*
 * Restores a BLOB blocklet by blocklet: the caller reads the descriptions in order, then starts
 * jobs that fill its buffers and waits for each by number. The create function opens the
 * description inside an operation of the session, and the retrieval object holds both until it is
 * destroyed. Starting a job finds each blocklet's cluster on the calling thread and leaves the
 * fetching to the pool's retrieve queue. Buffers and blocklet arrays given to a job must stay
 * alive until that job is waited for or the retrieval is destroyed.
 */
#include "zarnel/store/zn_local_parsed_retrieval.h"

#include <map>
#include <vector>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/engine/zn_engine_parsed.h"
#include "zarnel/parse/zn_blocklet_hash.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/store/zn_local_session.h"
#include "zarnel/store/zn_retrieve_blocklet.h"
#include "zarnel/store/zn_retrieve_parsed.h"
#include "zarnel/store/zn_retrieve_queue.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/view/zn_blocklet_matcher.h"
#include "zarnel/view/zn_cluster_view.h"

namespace {

// Candidate clusters the cluster cache lists for one hash key.
constexpr u64 kCandidates = 16;

class local_parsed_retrieval final : public zn::parsed_retrieval_port {
 public:
  local_parsed_retrieval(zn_transaction* transaction, zn_retrieve_parsed* parsed, bool own,
                         log_object* log)
      : transaction_(transaction),
        parsed_(parsed),
        own_operation_(own),
        log_(log),
        count_(zn_retrieve_parsed_get_blocklet_count(parsed)),
        length_(zn_retrieve_parsed_get_length(parsed)),
        described_(array_create(sizeof(zn_parsed_blocklet))),
        scratch_(array_create_with_capacity(sizeof(u32), kCandidates)) {}

  u64 blocklet_count() override { return count_; }
  u64 length() override { return length_; }

  u64 get_blocklets(u64 count, zn_parsed_blocklet* out, u64* got) override {
    *got = 0;
    // The describing object takes nothing after an error: its error is
    // answered again instead.
    if (failed_ != 0) return es_copy(failed_);
    // The request is cut to what the description has left: with 10 blocklets, position 8 and a
    // count of 5, n is 2. At the end n is 0 and the call succeeds with *got at 0. The subtraction
    // is unsigned, so it relies on the position never passing count_.
    const u64 left = count_ - zn_retrieve_parsed_get_hash_position(parsed_);
    const u64 n = count < left ? count : left;
    if (n == 0) return 0;
    u64 es = zn_retrieve_parsed_get_blocklets(parsed_, n, described_, log_);
    if (es != 0) {
      // The caller frees the stack it is given, so a separate copy is kept for later calls and
      // freed by the destructor.
      failed_ = es_copy(es);
      return es;
    }
    const u64 described = array_get_length(described_);
    for (u64 i = 0; i < described; i++)
      out[i] = *static_cast<const zn_parsed_blocklet*>(array_get_element(described_, i));
    *got = described;
    return 0;
  }

  u64 start_job(u8* buffer, u64 size, zn_parsed_blocklet* blocklets, u64 count, u64 compression_set,
                u64* job) override {
    pending p;
    p.jobs.resize(count);
    // A placing error does not fail this call. It is stored with the job and handed out by
    // wait_job, so the caller has to wait for every number it receives to learn the outcome.
    p.error = place(buffer, size, blocklets, count, &p.jobs);
    // An empty job is never queued but still gets a number, and waiting for it gives 0 with a
    // count of 0.
    if (p.error == 0 && count > 0) {
      p.number = zn_retrieve_queue_add_local(zn_zarnel_get_retrieve_queue(pool()), transaction_,
                                             compression_set, p.jobs.data(), count);
      p.queued = true;
    }
    p.blocklets = blocklets;
    p.count = count;
    *job = ++jobs_;
    // The queue already holds a pointer to the job array. Moving the vector hands over its heap
    // block, so that pointer stays valid; a copy would leave the queue with freed memory.
    pending_.emplace(*job, std::move(p));
    return 0;
  }

  u64 wait_job(u64 job, u64* count) override {
    *count = 0;
    auto it = pending_.find(job);
    if (it == pending_.end())
      return es_create(ZN_ERROR_INVALID_ARGUMENT, "Unknown retrieval job %llu.",
                       static_cast<unsigned long long>(job));
    pending p = std::move(it->second);
    // The entry goes before the wait, so each number can be waited for once and a second try gets
    // the unknown job error. The local p keeps the job array alive until the queue is done with
    // it.
    pending_.erase(it);
    u64 es = p.error;
    if (p.queued)
      es = es_merge(es, zn_retrieve_queue_wait(zn_zarnel_get_retrieve_queue(pool()), p.number));
    if (es != 0) return es;
    *count = p.count;
    return 0;
  }

  void destroy() override { delete this; }

 private:
  // A started job: its retrieve jobs (alive until the queue's wait), the
  // caller's blocklets and an error found before anything was queued.
  struct pending {
    std::vector<zn_retrieve_job> jobs;
    zn_parsed_blocklet* blocklets = nullptr;
    u64 count = 0;
    u64 number = 0;  // the queue's job number when queued
    bool queued = false;
    u64 error = 0;  // owned until waited for
  };

  ~local_parsed_retrieval() override {
    // Jobs nobody waited for are waited for first, because the queue still uses their arrays, the
    // caller's buffers and the transaction. Their errors have no one left to receive them and are
    // freed.
    for (auto& [number, p] : pending_) {
      if (p.queued)
        es_free_if(zn_retrieve_queue_wait(zn_zarnel_get_retrieve_queue(pool()), p.number));
      es_free_if(p.error);
    }
    array_destroy(scratch_);
    array_destroy(described_);
    zn_retrieve_parsed_destroy(parsed_);
    // Finished only after the queued jobs and the description are gone, since both were working
    // under this operation.
    if (own_operation_) zn_transaction_finish_operation(transaction_);
    es_free_if(failed_);
  }

  static void es_free_if(u64 es) {
    if (es != 0) es_free(es);
  }

  zn_zarnel* pool() const { return zn_transaction_get_zarnel(transaction_); }

  // Lays the blocklets out in the buffer and makes a retrieve job of each:
  // a pattern's fill, or the cluster the matcher finds the hash in.
  u64 place(u8* buffer, u64 size, zn_parsed_blocklet* blocklets, u64 count,
            std::vector<zn_retrieve_job>* jobs) {
    zn_cluster_view* view = zn_transaction_get_cluster_view(transaction_);
    zn_cluster* current = nullptr;
    u64 at = 0;
    u64 es = 0;
    for (u64 i = 0; es == 0 && i < count; i++) {
      zn_parsed_blocklet& b = blocklets[i];
      // Since at never exceeds size, the subtraction cannot wrap, whereas at + b.length could
      // overflow. With size 100 and at 60, a length of 40 just fits and 41 is refused.
      if (b.length > size - at) {
        es = es_create(ZN_ERROR_INVALID_ARGUMENT, "The job's buffer of %llu bytes is too small.",
                       static_cast<unsigned long long>(size));
        break;
      }
      b.data = buffer + at;
      // A pattern job carries the fill value with a zero hash and cluster 0, and skips the
      // matcher, as there is no stored data to find.
      if ((b.flags & ZN_BLOCKLET_PATTERN) != 0) {
        zn_retrieve_job_init(&(*jobs)[i], &b, buffer + at, 0, 0, b.pattern, b.length, nullptr);
        at += b.length;
        continue;
      }
      u32 index = ZN_MATCH_NO_BLOCKLET;
      bool found = false;
      bool collision = false;
      es = zn_blocklet_matcher_match(pool(), view, log_, nullptr, scratch_, b.hash.bytes, b.length,
                                     ZN_MATCH_ALL, false, &current, &index, &found, &collision,
                                     nullptr);
      // The BLOB's own description names this blocklet, so a miss means damaged data, unlike in a
      // match, where missing is an ordinary answer. One miss fails the whole job before anything
      // is queued.
      if (es == 0 && !found) {
        es = es_create(ZN_ERROR_CORRUPTION, "Internal reference #5A30C7E1.");
        es_add(es, "Blocklet %llu of the job is not held.", static_cast<unsigned long long>(i));
        es_add(es, "BLOB or blocklet data is missing or corrupt.");
      }
      if (es != 0) break;
      // The job records the cluster's number, not the checked out cluster, so current can move on
      // or be checked in before the queue gets to the job.
      zn_retrieve_job_init(&(*jobs)[i], &b, buffer + at, zn_blocklet_hash_get_partial_hash(&b.hash),
                           zn_cluster_get_number(current), 0, b.length, nullptr);
      at += b.length;
    }
    // The cluster is shared by neighbouring blocklets and given back once, on success and on
    // failure alike.
    if (current != nullptr) es = es_merge(es, zn_cluster_view_check_in(view, current, 0));
    return es;
  }

  zn_transaction* transaction_;     // the session's; outlives this
  zn_retrieve_parsed* parsed_;      // owned: the BLOB's description
  const bool own_operation_;        // the operation is this retrieval's
  log_object* log_;                 // may be NULL
  const u64 count_;                 // the BLOB's blocklets
  const u64 length_;                // the BLOB's bytes
  array_t* described_;              // scratch of get_blocklets
  array_t* scratch_;                // the matcher's candidate clusters (u32)
  u64 failed_ = 0;                  // a copy of the first description error
  // Raised before use, so the first job is number 1. These numbers are separate from the queue's
  // own, which exist only for queued jobs.
  u64 jobs_ = 0;                    // the last job number given
  std::map<u64, pending> pending_;  // started, not waited for
};

}  // namespace

u64 zn_local_parsed_retrieval_create(zn::session_port* session, const u8* tag, u64 compression_set,
                                     bool patterns, log_object* log,
                                     zn::parsed_retrieval_port** out) {
  *out = nullptr;
  zn_transaction* transaction = zn_local_session_get_transaction(session);
  if (transaction == nullptr)
    return zn_error_create_not_supported("2E94B7A0", "Parsed retrieval needs a local session.");
  zn_zarnel* pool = zn_transaction_get_zarnel(transaction);
  // The operation stays open for the retrieval's whole life, across all its jobs, so the clusters
  // found while placing are still covered when the queue fetches from them.
  const bool own = !zn_transaction_in_operation(transaction);
  if (own) {
    if (u64 es = zn_transaction_start_operation(transaction, log, ZN_LOCAL_SESSION_ACCESS_MODE,
                                                ZN_OPERATION_NONE, ZN_ACCESS_WAIT))
      return es;
  }
  zn_retrieve_parsed* parsed = nullptr;
  u64 es = zn_retrieve_parsed_open_local(session, tag, zn_zarnel_get_tag_width(pool),
                                         compression_set, patterns, &parsed, log);
  // No object exists yet to take over the operation, so it is ended here; after a successful open
  // the destructor does that.
  if (es != 0) {
    if (own) zn_transaction_finish_operation(transaction);
    return es;
  }
  // Counts one per opened BLOB, however many jobs follow; a failed open is not counted.
  zn_statistics_add(zn_zarnel_get_statistics(pool), log, ZN_STAT_OP_RETRIEVE_BLOB_COUNT, 1);
  *out = new local_parsed_retrieval(transaction, parsed, own, log);
  return 0;
}
