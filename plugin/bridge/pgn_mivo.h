// The block-store bridge's per-image state and record, and the life of an
// image's block-store connection: credential, remote handle, connect with
// busy retry, open, session, and the start and end of the session's
// transaction, of a store and of a retrieve.
//
// Every bridge operation takes an image_handle_t: a record of one open
// image that the image layer's wrappers (plugin/stspi/ost_mivo.h) fill from
// the image handle before each call and copy back after it; the bridge
// never sees the image handle itself. Operations return 0 or an appliance
// status (MI_STS_*, pgn_mivo_api.h); API codes are turned into statuses
// with mivo_error_to_pgn_error.
//
// Threads: one image is used by one host thread at a time; different
// images have separate states, handles and sessions. The only lock is the
// per-image retrieve lock a read holds (multi-threaded build).
#ifndef KORVANE_PLUGIN_BRIDGE_PGN_MIVO_H_
#define KORVANE_PLUGIN_BRIDGE_PGN_MIVO_H_

#include <pthread.h>

#include <cstdint>

#include "plugin/bridge/pgn_mivo_api.h"
#include "plugin/bridge/pgn_tag_holder.h"
#include "plugin/common/pgn_error.h"
#include "plugin/messages/pgn_image_flags.h"
#include "zarnel/api/mivo2.h"

struct ost_mi_client_t;
struct write_cache_t;       // pgnracache.h
struct read_ahead_cache_t;  // pgnracache.h

// Statuses beyond those of pgn_mivo_api.h.
enum : uint32_t {
  MI_STS_EINVAL = MI_STS_BASE + 1,
  MI_STS_ESOCKET = MI_STS_BASE + 19,
  MI_STS_EADMINALERTDISABLED = MI_STS_BASE + 61,
};

// The largest BLOB the bridge accepts as the server's BLOB size (the server
// configuration word; the image layer refuses a larger one at create): a
// BLOB is held by the API while it is written and read back in one
// retrieve, so a size beyond this cannot be buffered (the appliance's own
// default is 64 MiB).
inline constexpr uint64_t PGNMIVO_MAX_BLOB_SIZE = uint64_t{1} << 30;

// The block store parses a write a MiB at a time from the write's start,
// and where a parse ends decides the meta-data blocklets it sends. Writes
// of whole MiB that begin on a BLOB's MiB grid are therefore cut where one
// larger write over the same bytes is: the image layer hands the host's
// writes of whole units straight to the bridge (the write cache's direct
// unit) when the BLOB size and the cache size are whole units too.
inline constexpr uint64_t PGNMIVO_DIRECT_WRITE_UNIT = uint64_t{1} << 20;

// Per-call timing totals of one kind of API call.
struct mivo_api_profile_metric {
  double total;    // seconds spent in all calls of this kind
  uint32_t count;  // calls made
};

// The timed call kinds, in the order their totals are kept and printed.
enum mivo_metric_kind : int {
  MM_SESSION_CREATE,
  MM_SESSION_START,
  MM_SESSION_FINISH,
  MM_SESSION_DESTROY,
  MM_STORE_CREATE,
  MM_STORE_START,
  MM_STORE_TAG,
  MM_STORE_FINISH,
  MM_STORE_DESTROY,
  MM_RETRIEVE_CREATE,
  MM_RETRIEVE_START,
  MM_RETRIEVE_SEEK,
  MM_RETRIEVE_FINISH,
  MM_RETRIEVE_DESTROY,
  MM_BUFFER_CREATE,
  MM_BUFFER_ATTACH_MEMORY,
  MM_RETRIEVE_BUFFER,
  MM_STORE_BUFFER,
  MM_BUFFER_DESTROY,
  MM_BUFFER_ATTACH_TAG,
  MM_BUFFER_SEEK,
  MM_BUFFER_DETACH,
  MM_ASCII_TO_TAG,
  MM_TAG_TO_ASCII,
  MM_STORE_GET_LINK_STATISTICS,
  MM_STORE_GET_OPERATION_STATISTICS,
  MM_COUNT,  // 26
};
// The API call's name of each kind ("mivo2_session_create", ...).
extern const char* const kMivoMetricNames[MM_COUNT];

// The last extent looked up on the appliance.
struct mivo_extent_cache {
  uint64_t image_offset;  // where the extent starts in the image
  uint64_t tag_offset;    // where it starts in its BLOB
  uint64_t length;        // 0: nothing cached
  tag_holder tag;         // empty: sparse (or nothing cached)
};

// One image's block-store state (pgnmivo_initialize_gp to
// pgnmivo_finalize_gp).
struct pgnmivo_info_t {
  uint32_t security_method;  // the API's security-method value
  uint64_t blob_size;        // largest BLOB; LSU reservation granule
  _mivo2_handle_t* handle;   // NULL when not connected
  uint32_t tag_length;       // the server's BLOB tag length, from connect
  uint32_t session_started;  // 1 while the transaction is started
  _mivo2_session_t* session;
  _mivo2_store_t* store;        // the BLOB being written
  _mivo2_retrieve_t* retrieve;  // the BLOB being read
  tag_holder retrieve_tag;      // tag `retrieve` reads; empty when none
#if KORVANE_MT
  pthread_mutex_t mivo_retrieve_lock;  // held by a read for its whole run
#endif
  mivo_extent_cache extent_cache;
  uint64_t blob_length;  // bytes stored in the current BLOB
  uint64_t next_offset;  // image offset where the next write must continue
  _mivo2_credential_t* credential;
  mivo_api_profile_metric metrics[MM_COUNT];
};

// The bridge's record of one open image, private to one call.
struct image_handle_t {
  uint64_t server_image_id;
  ost_mi_client_t* mi_client;  // the image's server connection's MI client
  char image_name[1096];
  uint32_t local_flags;        // IMG_LOCAL_INCLUDE_MODE is read
  double write_plugin_time;    // read only
  double synth_plugin_time;    // read only
  uint64_t bytes_written;      // read only
  uint64_t bytes_synthesized;  // read only
  double plugin_time;          // seconds of the current BLOB; 0 at store start
  uint64_t virtual_tx, virtual_rx, actual_tx, actual_rx;
  uint64_t bytes_input, unique_precompressed, unique_compressed;
  uint64_t IngestDataBytes;
  uint64_t IngestSynthBytes;
  uint64_t SynthExtents;
  uint64_t DataExtents;
  uint64_t CloseLatencyMS;
  uint64_t reserved_bytes;
  uint32_t admin_alert_count;  // the server handle's, copied in and back
  write_cache_t* write_cache;
  read_ahead_cache_t* read_cache;
  pgnmivo_info_t* mivo_info;
  uint32_t img_flags;
  uint32_t transport;
};

// The API security method for `img_flags` (ENCRYPTION clear: SHA-None;
// then AES-128: SHA-AES, AES-256: SHA256-AES256, TLS: the certificate
// method, tested in that order; ENCRYPTION alone: SHA256-AES256 after a
// WARNING).
uint32_t pgnmivo_security_method(uint32_t img_flags);

// The threads a block-store connection compresses requested blocklets on,
// as the API's option takes them: COMPRESS_WORKERS when set, else -1 (the
// API's default: the cores, at most 4). The single-threaded library answers
// 0 (its one thread compresses), whatever the key says.
int64_t pgnmivo_compress_workers();

// Creates the state (blob_size, the method of img_flags) into mivo_info.
// REQUIRES: ih->mivo_info NULL.
void pgnmivo_initialize_gp(image_handle_t* ih, uint64_t blob_size);
// Destroys the state and clears mivo_info. REQUIRES: mivo_info set, no
// store and no session.
void pgnmivo_finalize_gp(image_handle_t* ih);

// Connects the image to the appliance's block store: credential, handle,
// connect (busy answers retried every 10 seconds until
// DATA_CONNECTION_BUSY_TIMEOUT), open, session, tag length. On failure
// everything made is released and the status answered (MI_STS_ECONNECT
// after the busy timeout, MI_STS_EAUTH for a refused credential or a
// missing or unsafe secret file). REQUIRES: mivo_info set.
pgn_error_t pgnmivo_connect_new_session_gp(image_handle_t* ih);
// Finishes an open BLOB (its status is the answer), the retrieve and the
// session, and releases session, handle and credential; never stops at a
// failed step. REQUIRES: mivo_info set.
pgn_error_t pgnmivo_disconnect_gp(image_handle_t* ih);

// Transaction, store and retrieve steps (API codes; callers map them).
mivo2_error_t start_mivo_session(image_handle_t* ih);
mivo2_error_t finish_mivo_session(image_handle_t* ih);
mivo2_error_t start_mivo_store(image_handle_t* ih);
mivo2_error_t start_mivo_retrieve(image_handle_t* ih, const uint8_t* tag);
void finish_mivo_retrieve(image_handle_t* ih);

// Test seam: the block-store port new connections use (1062; 0 or less
// restores it). Returns the previous port. Set before images connect.
int pgnmivo_set_block_store_port(int port);

#endif  // KORVANE_PLUGIN_BRIDGE_PGN_MIVO_H_
