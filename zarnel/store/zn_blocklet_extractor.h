// The blocklet extractor: a pool of worker threads that takes the CPU work
// out of cluster reads. Once a cluster body (or a segment of it) is in
// memory, each wanted blocklet must be located, checked and, when stored
// compressed, expanded into its request's buffer
// (zn_cluster_header_get_blocklets_data). get_data spreads the elements of
// one request over the workers, one element at a time, and returns when all
// are done.
//
// Size: the key/value parameter "blocklet_extractor.thread_count"
// (halvex/containers/hx_kvparam.h; default, and on a bad value, the number
// of hardware threads; 0: no workers). The extractor subscribes to the
// parameter store and resizes on every load, while requests run: a growth
// logs nothing until created, then "Blocklet extractor thread count changed
// from %lu to %lu." (Notice); a worker that cannot be started ends the
// growth with "Failed to increase blocklet extractor thread count from %zu
// to %zu." (Error) and keeps the workers it has; a shrink lets each surplus
// worker finish the element in its hands.
//
// With no workers, or when a resize to 0 catches a request queued (its
// workers answer code 17 "The thread pool working on this job has been
// shut down."), the caller does the whole request itself with its own
// cluster context: a request always completes with correct data or with
// the extraction's own error.
//
// Errors: the class interface throws hx::ErrorStack: the first failing
// element's error (code 6 for corrupt data); once an element failed no
// further element is handed out, and those already in a worker's hands
// finish. The zn_wrap_blocklet_extractor_* entries return that stack
// instead (the caller owns it). Misuse is an assertion: a request beyond
// its array ("Expect at least %zu + %zu copy blocklets, have %zu."), a
// wrapped array of another element size ("Element size mismatch."), a NULL
// or destroyed extractor ("Blocklet extractor is nullptr.", "Blocklet
// extractor MAG1.", "Blocklet extractor MAG2.").
//
// Ownership and lifetimes: the extractor borrows the log and the settings
// (each worker's cluster context is made from them at its start); both
// must outlive it. get_data borrows everything it is given until it
// returns; the caller's context is used only when the caller does the
// work itself.
//
// Thread safety: get_data may run from any number of threads at once, and
// concurrently with a resize (a parameter load on any thread). Locks, in
// the order they nest: threads (level 47: the worker list, every resize),
// queue (48: the job list and accepting), one lock per request (49: its
// first error and its end). destroy runs once, when no get_data runs.
//
// Elements of one request are extracted concurrently: they must name
// distinct buffers, and the cluster header is read by several workers at
// once. A blocklet that fails its check is marked in the header's table
// while others are read; the header locks its flag changes itself, so two
// failures in flight in one request (two damaged blocklets, or one asked
// for twice) are safe.
#ifndef ZARNEL_STORE_ZN_BLOCKLET_EXTRACTOR_H
#define ZARNEL_STORE_ZN_BLOCKLET_EXTRACTOR_H

#include "halvex/datapath/hx_compress.h"
#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct array_t;
struct log_object;
struct o_stream;
struct zn_cluster_blocklet_request;
struct zn_cluster_context;
struct zn_cluster_header;
struct zn_settings;

inline constexpr u32 ZN_BLOCKLET_EXTRACTOR_MAG1 = ZN_KIND_BLOCKLET_EXTRACTOR;  // 0x5BBCD410
inline constexpr u32 ZN_BLOCKLET_EXTRACTOR_MAG2 = 0x51CB0E21;

// The parameter, and the heading of its documentation record.
inline constexpr const char* ZN_BLOCKLET_EXTRACTOR_THREAD_COUNT = "blocklet_extractor.thread_count";

// What one extraction runs: zn_cluster_header_get_blocklets_data's
// arguments after `arg`. Tests put another in its place to hold a worker.
typedef u64 (*zn_blocklet_extract_fn)(void* arg, zn_cluster_header* header, log_object* log,
                                      hx_compress_set set, zn_cluster_context* context,
                                      const u8* data, u64 data_offset, u64 data_length,
                                      zn_cluster_blocklet_request* requests, u32 count);

// Seams for tests and benchmarks; every member may be NULL (the real
// extraction, no call). `queued` runs under the queue lock each time a
// request is listed for the workers, with the number listed; it must not
// call the extractor.
struct zn_blocklet_extractor_hooks {
  zn_blocklet_extract_fn extract;
  void (*queued)(void* arg, u64 listed);
  void* arg;
};

namespace zn {

class BlockletExtractor {
 public:
  class Private;

  // Builds the extractor and subscribes it to the parameter store, which
  // sizes it at once. A failure ends the process. REQUIRES: the parameter
  // store is initialised, and stays so until the extractor is destroyed.
  BlockletExtractor(log_object* log, const zn_settings* settings,
                    const zn_blocklet_extractor_hooks* hooks = nullptr);
  // Unsubscribes, stops and joins every worker. REQUIRES: no get_data runs.
  ~BlockletExtractor();
  BlockletExtractor(const BlockletExtractor&) = delete;
  BlockletExtractor& operator=(const BlockletExtractor&) = delete;

  // Extracts requests[first .. first + count - 1] out of `data`, which
  // holds data_length bytes of the body from body offset data_offset.
  // `context` is the caller's, for the work it does itself. Throws the
  // first failing element's hx::ErrorStack. Timed as the metric "blocklet
  // extractor get data". REQUIRES: first + count <= request_count.
  void get_data(log_object* log, zn_cluster_header* header, hx_compress_set set,
                zn_cluster_context* context, const u8* data, u64 data_offset, u64 data_length,
                zn_cluster_blocklet_request* requests, u64 request_count, u64 first, u64 count);

  // The number of workers now.
  u64 thread_count() const;

  void check() const;

 private:
  Private* private_;  // owned; the guarded object
};

// Writes the parameter's documentation lines.
void blocklet_extractor_print_documentation(o_stream* out);

}  // namespace zn

// ------------------------------------------------------------ procedural entries
// An extractor reference is the address of a zn_blocklet_extractor: the
// class above under the name the pool's record declares.

struct zn_blocklet_extractor : zn::BlockletExtractor {
  using zn::BlockletExtractor::BlockletExtractor;
};

void zn_blocklet_extractor_create(zn_blocklet_extractor** out, log_object* log,
                                  const zn_settings* settings);
// With seams (hooks copied; NULL as zn_blocklet_extractor_create).
void zn_blocklet_extractor_create_with_hooks(zn_blocklet_extractor** out, log_object* log,
                                             const zn_settings* settings,
                                             const zn_blocklet_extractor_hooks* hooks);
// Throws as zn::BlockletExtractor::get_data.
void zn_blocklet_extractor_get_data(zn_blocklet_extractor* extractor, log_object* log,
                                    zn_cluster_header* header, hx_compress_set set,
                                    zn_cluster_context* context, const u8* data, u64 data_offset,
                                    u64 data_length, zn_cluster_blocklet_request* requests,
                                    u64 request_count, u64 first, u64 count);
u64 zn_blocklet_extractor_get_thread_count(const zn_blocklet_extractor* extractor);
// NULL is ignored.
void zn_blocklet_extractor_destroy(zn_blocklet_extractor* extractor);
void zn_blocklet_extractor_check(const zn_blocklet_extractor* extractor);

// ------------------------------------------------------------ error-stack entries
// The entries the cluster cache calls: a thrown hx::ErrorStack comes back
// as the returned stack; other exceptions pass on.

// Creates the extractor (*out; the settings stay the caller's). Always 0.
u64 zn_wrap_blocklet_extractor_create(zn_blocklet_extractor** out, log_object* log,
                                      const zn_settings* settings);
// NULL is ignored.
void zn_wrap_blocklet_extractor_destroy(zn_blocklet_extractor* extractor);
// `requests` is an array of zn_cluster_blocklet_request.
u64 zn_wrap_blocklet_extractor_get_data(zn_blocklet_extractor* extractor, log_object* log,
                                        zn_cluster_header* header, hx_compress_set set,
                                        zn_cluster_context* context, const u8* data,
                                        u64 data_offset, u64 data_length, array_t* requests,
                                        u64 first, u64 count);
u64 zn_wrap_blocklet_extractor_get_thread_count(const zn_blocklet_extractor* extractor);

#endif
