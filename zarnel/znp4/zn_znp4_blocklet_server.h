// The blocklet server: the source side of a ZNP4 transfer of a BLOB that
// is already stored (replication). It reads the target's blocklet
// requests (channel 5), cuts them into jobs on the engine's parsed
// retrieval of the BLOB, lets the retrieval run ahead into one slab
// buffer, and writes one blocklet reply per requested blocklet, in
// request order.
//
// Jobs hold at most a quarter of the buffer, so that four can be in
// flight; the buffer holds at least four of the longest blocklets. A
// requested blocklet longer than the whole buffer could never be read
// into it: it is refused (10031), never waited for.
//
// After a failure (a retrieval, or a request that cannot be read) the
// jobs queued before it are served, the next job's first blocklet is
// answered with the failure (so the target learns it), and every other job
// is dropped; a failed server reads and drops further requests.
//
// Thread safety: poll, start and send run on the transfer's thread; the
// engine may fill the buffer from its own threads, so a piece of it is
// reused only after its job was waited for.
#ifndef ZARNEL_ZNP4_ZN_ZNP4_BLOCKLET_SERVER_H
#define ZARNEL_ZNP4_ZN_ZNP4_BLOCKLET_SERVER_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/engine/zn_engine_parsed.h"

struct log_object;
struct transact_t;
struct zn_statistics;

inline constexpr u32 ZN_ZNP4_BLOCKLET_SERVER_MAG1 = 0x4B646985;
inline constexpr u32 ZN_ZNP4_BLOCKLET_SERVER_MAG2 = 0x136B50DA;
inline constexpr u32 ZN_ZNP4_BLOCKLET_SERVER_DEAD1 = 0xB49B967A;
inline constexpr u32 ZN_ZNP4_BLOCKLET_SERVER_DEAD2 = 0xEC94AF25;
// The most jobs taken in before retrievals are started.
inline constexpr u64 ZN_ZNP4_BLOCKLET_SERVER_JOBS = 100;

struct zn_znp4_blocklet_server;

// A new server reading requests from channel ch of t. compression_set: the
// compression ids the target accepts (all ones: none). retrieval: the
// BLOB's parsed retrieval, borrowed (it outlives the server). The buffer is
// max(4 * max_blocklet_length, buffer_size) bytes, 4096-aligned.
// statistics may be NULL. Asserts "Blocklet server NULL check." unless
// *out is NULL.
u64 zn_znp4_blocklet_server_create(transact_t* t, u16 ch, log_object* log, u32 version,
                                   u64 compression_set, zn::parsed_retrieval_port* retrieval,
                                   u64 buffer_size, u64 max_blocklet_length,
                                   zn_statistics* statistics, zn_znp4_blocklet_server** out);
void zn_znp4_blocklet_server_check(const zn_znp4_blocklet_server* server);

// Reads the requests waiting on the channel and starts retrievals. A
// failure is reported to the target as described above, then returned.
u64 zn_znp4_blocklet_server_poll(zn_znp4_blocklet_server* server);
// Completes the oldest job (waits for its retrieval, writes its replies)
// and removes it; a failure is reported and returned.
u64 zn_znp4_blocklet_server_send_next(zn_znp4_blocklet_server* server);

u64 zn_znp4_blocklet_server_get_job_count(const zn_znp4_blocklet_server* server);
u64 zn_znp4_blocklet_server_get_started_count(const zn_znp4_blocklet_server* server);
u64 zn_znp4_blocklet_server_get_unstarted_count(const zn_znp4_blocklet_server* server);
u64 zn_znp4_blocklet_server_get_replies_sent(const zn_znp4_blocklet_server* server);

// Keeps a copy of the first error given; later starts return it.
void zn_znp4_blocklet_server_set_error(zn_znp4_blocklet_server* server, u64 es);

// Marks the server failed, waits for started retrievals, frees everything.
void zn_znp4_blocklet_server_destroy(zn_znp4_blocklet_server* server);

#endif
