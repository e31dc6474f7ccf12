// The compression pool of the ZNP4 client store: requested blocklets
// compressed on a few worker threads while the caller's thread writes the
// replies of the ones before them. Blocklets are independent, so each is
// compressed alone, exactly as the caller would (same algorithm, header
// version and the same "does it pay" rule): the bytes a reply carries do
// not depend on the number of workers or on which worker took a blocklet.
//
// Order: results are taken in the order the blocklets were submitted (a
// ring of slots). A slot holds its blocklet's compressed copy until the
// next take; a blocklet's data must stay valid until its result was taken
// or drain returned.
//
// Failures: a compressor failure leaves the copy plain (flagged neither
// compressed nor incompressible), as the serial path sends it. Creation
// returns the thread package's error stack (50010); nothing else fails.
//
// Thread safety: one owner thread calls everything; the workers meet it
// only under the pool's mutex. Destroy drains first.
#ifndef ZARNEL_ZNP4_ZN_ZNP4_COMPRESS_POOL_H
#define ZARNEL_ZNP4_ZN_ZNP4_COMPRESS_POOL_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/parse/zn_parsed_blocklet.h"

struct zn_znp4_compress_pool;

// The most workers a pool runs; more are taken as this.
inline constexpr u32 ZN_ZNP4_COMPRESS_WORKERS_MAX = 64;

// A copy of *b compressed with `algorithm` at header `version` when that
// pays, else flagged incompressible; the copy's data then lives in
// `output`. Blocklets already compressed, patterns and empty ones come
// back as they are; a compressor failure returns the copy plain. The one
// rule of the serial path and of the workers. REQUIRES: work and output
// hold the blocklet with its prefix (and header).
zn_parsed_blocklet zn_znp4_compress_copy(const zn_parsed_blocklet* b, u32 algorithm, u32 version,
                                         u8* work, u64 work_size, u8* output, u64 output_size);

// The workers used by default: the cores, at most 4 (the caller's thread
// also parses, encrypts and sends; more workers would only queue for it).
u32 zn_znp4_compress_default_workers();

// Starts `workers` (1..ZN_ZNP4_COMPRESS_WORKERS_MAX) threads compressing
// with `algorithm` at header `version` blocklets of at most `longest`
// bytes. On failure *out is NULL and nothing is left running.
u64 zn_znp4_compress_pool_create(u32 workers, u32 algorithm, u32 version, u64 longest,
                                 zn_znp4_compress_pool** out);
// Asserts on a NULL pool or damaged guard words.
void zn_znp4_compress_pool_check(const zn_znp4_compress_pool* pool);

// True when every slot holds a blocklet not yet taken: take one first.
bool zn_znp4_compress_pool_full(const zn_znp4_compress_pool* pool);
// Blocklets submitted and not yet taken.
u32 zn_znp4_compress_pool_pending(const zn_znp4_compress_pool* pool);
// Queues a copy of *b (its data is read, not copied, by a worker).
// REQUIRES: !zn_znp4_compress_pool_full(pool).
void zn_znp4_compress_pool_submit(zn_znp4_compress_pool* pool, const zn_parsed_blocklet* b);
// Returns the oldest submitted blocklet's copy: compressed into the slot's
// memory when that paid, else flagged incompressible. When no worker has
// begun it, the caller compresses it itself, so a take never waits for a
// worker that has not started; it sleeps only while a worker compresses
// it. The copy's data stays valid until the next take, drain or destroy.
// REQUIRES: zn_znp4_compress_pool_pending(pool) > 0.
zn_parsed_blocklet zn_znp4_compress_pool_take(zn_znp4_compress_pool* pool);
// Waits until no worker reads a submitted blocklet, and drops every result
// not taken (a failed reply ends the request: its data may then go).
void zn_znp4_compress_pool_drain(zn_znp4_compress_pool* pool);

// Who compressed the blocklets so far (diagnostics and tests).
struct zn_znp4_compress_pool_runs {
  u64 workers;  // the worker threads
  u64 owner;    // the caller's thread, inside take
};
zn_znp4_compress_pool_runs zn_znp4_compress_pool_get_runs(const zn_znp4_compress_pool* pool);
// Tests: while paused the workers take no blocklet, as workers the
// scheduler never runs; takes then compress everything themselves.
void zn_znp4_compress_pool_pause(zn_znp4_compress_pool* pool, bool paused);

// Drains, stops the workers, frees the pool. NULL is ignored.
void zn_znp4_compress_pool_destroy(zn_znp4_compress_pool* pool);

#endif
