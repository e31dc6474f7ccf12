// What the image operations share: the image flags and transports, the
// choices made at create and open, the data-mover session of a server
// handle, the block-store set-up of an image and its caches, the messages
// that close and delete an image, and the date fix-up every by-name
// operation applies.
//
// The workers themselves (create, open, write, read, close, delete, lists,
// properties) are declared in pgn_workers.h. Every function returns 0 or a
// plug-in code unless it says otherwise.
//
// Thread safety: an image is used by one host thread at a time; images of
// one server handle may run on several threads (the handle's shared words
// are atomic and its data-mover client is made under its mutex).
#ifndef KORVANE_PLUGIN_STSPI_PGN_IMAGE_H_
#define KORVANE_PLUGIN_STSPI_PGN_IMAGE_H_

#include <cstddef>
#include <cstdint>

#include "plugin/common/pgn_error.h"
#include "plugin/messages/ost_xdr.h"
#include "plugin/messages/pgn_image_flags.h"
#include "plugin/stspi/pgn_handles.h"
#include "stspi.h"

// pgn_image_t::copy_flags, partner_type, open_mode (the transports, image
// flags and local flags are in messages/pgn_image_flags.h).
enum : uint32_t {
  IMG_COPY_BE_FILE = 0x1,
  IMG_COPY_FAILED = 0x2,
  OPDUP_SRCIMG = 1,
  OPDUP_TGTIMG = 2,
  IMG_OPEN_CREATED = 193,  // O_WRONLY | O_CREAT | O_EXCL
  IMG_OPEN_WRITE = 1,
  IMG_OPEN_READ = 0,
};

enum {
  PGN_IMAGE_PATH_SIZE = 2048,
  PGN_DM_CHECK_INTERVAL = 30,  // seconds between data-mover health checks
  PGN_PROGRESS_INTERVAL = 300,
  STS_BLOCK_SIZE = 512,
};

// Renders a flag set into `buffer` (1024 bytes): "NONE", or the names of
// the set bits joined by " | ", then "UNKNOWN (0x..)" for unnamed bits.
const char* pgn_image_flags_text(uint32_t flags, char* buffer);

// The choices of create and open for MI protocol version `v` and IO_PATH
// `io_path`: the message version (3, 2 or 1) and request flags sent, the
// reply flags kept, and the transport chosen from them.
struct pgn_image_request_t {
  int message_version;
  uint32_t flags;
};
pgn_image_request_t pgn_create_request(uint32_t v, int io_path, int server_encryption);
pgn_image_request_t pgn_open_request(uint32_t v, int io_path, int server_encryption);
// Reply flags as the image keeps them: 0 below version 3, the admin-alert
// set added at version 6.
uint32_t pgn_reply_flags_kept(uint32_t v, uint32_t reply_flags);
uint32_t pgn_transport_at_create(uint32_t v, int io_path, uint32_t reply_flags);
// `ingest`: the server handle created an image; `read`: opened for reading.
uint32_t pgn_transport_at_open(uint32_t v, int io_path, uint32_t reply_flags, bool ingest,
                               bool read);

// The image's file on the data mover: "<server>_<host>/<lsu>/<basename>_<date>.img".
// 2060001 (buffer emptied) when the path would not fit `size` (a cut path
// would name another file) or is longer than the data mover's names
// (DM_NAME_MAX, 254).
pgn_error_t pgn_image_path(const server_handle_t* sh, const char* lsu, const char* basename,
                           const char* date, char* out, size_t size);

// Makes sure the server handle has a data-mover client (made once, under the
// handle's mutex; TLS files from pgn_tls_directory()).
pgn_error_t ostDmSession(server_handle_t* sh, int port, int encryption_required,
                         uint32_t transport);
// Reopens the image's data-mover file (after the appliance changed it).
pgn_error_t ost_dm_reopen(server_handle_t* sh, pgn_image_t* ih);
// Sets up the block-store road of an image: the API, its state, the
// session, then the caches the configuration asks for.
pgn_error_t ost_init_mivo_iopath(pgn_image_t* ih);
// What a cache hands its callback: malloc'd here, owned (and freed at
// destroy) by the cache once its create succeeded.
struct pgn_cache_context_t {
  pgn_image_t* ih;
};
pgn_error_t pgn_write_cache_init(pgn_image_t* ih);
pgn_error_t pgn_read_ahead_cache_init(pgn_image_t* ih);
// The data-mover road's read-ahead cache of an image open for reading:
// READ_AHEAD_WINDOWS windows of READ_CACHE_SIZE read ahead on the cache's
// thread (the data mover's replies received there), in the multi-threaded
// library with both keys above 0; otherwise 0 and no cache, reads going
// to the data mover on the host's thread.
pgn_error_t pgn_dm_read_ahead_cache_init(pgn_image_t* ih);
// The caches' callbacks; `context` is a pgn_cache_context_t.
int pgn_write_cache_flush_cb(const void* buf, uint64_t offset, uint64_t len, void* context);
int pgn_read_ahead_fill_cb(void* buf, uint64_t offset, uint64_t len, void* context,
                           uint64_t* bytes_read);
// A window through the data mover, answered with the code a read straight
// from the data mover gives; it runs on the cache's thread and only reads
// the image.
int pgn_dm_read_ahead_fill_cb(void* buf, uint64_t offset, uint64_t len, void* context,
                              uint64_t* bytes_read);

// The body of pgn_read_image, once the block-store road is set up.
int pgn_read_image_ex(pgn_image_t* ih, void* buf, sts_uint64_t len, sts_uint64_t offset,
                      sts_uint64_t* read);

// OST_WRITE_IMAGE {image, bytes}: tells the appliance about bytes reserved
// and not written.
pgn_error_t pgn_write_image_mi(server_handle_t* sh, ost_image_bytes_req* request);
// OST_CLOSE_IMAGE {image, flag} and OST_DELETE_IMAGE {lsu, definition}.
pgn_error_t pgn_close_image_mi(server_handle_t* sh, uint64_t server_image_id, uint32_t flag);
pgn_error_t pgn_delete_image_mi(server_handle_t* sh, const char* lsu,
                                const sts_image_def_v9_t* def);

// Copies `def` into `local` and gives an empty Backup Exec date the value
// "0000000000".
void BackupExecImageDateFixup(void* log_handle, sts_image_def_v9_t* local,
                              const sts_image_def_v9_t* def);

// The administrator alert about one image's problem (not the bridge's
// timed-call alert): `kind` 1 a slow call of `seconds` (counted against
// ADMIN_ALERT_LIMIT), 4 a failure. Sent only while the image takes alerts
// (OST_IMG_FLAG_ADMIN_ALERTS; an appliance that refuses them clears it),
// then logged; a failed alert fails nothing.
void process_admin_alert(uint32_t seconds, pgn_image_t* ih, const char* text, int kind);

// Sends the source image's pending copy-extent range to its partner, all
// but the last `remainder` bytes (0: all of it, ending the range): the
// target's LSU space reserved, then OST_COPY_EXTENT, retried every 5 seconds
// while the appliance has no free replication stream, up to OPDUP_TIMEOUT.
// 2060001 for a NULL source or one without a partner; 2060022 for a pair
// that is not one or a remainder above the range. After a failure the
// range stays, both images are marked IMG_COPY_FAILED and the reserved bytes
// not copied are given back (pgn_copy_extent.cpp).
pgn_error_t pgn_flush_accumulated_source(pgn_image_t* source, uint64_t remainder);
// Sends the source image's cached include range (pgn_include.cpp) except
// its last `remainder` bytes as one OST_INCLUDE_IN_IMAGE, both images'
// data-mover files closed around it and those that were open reopened.
// Remainder 0 also ends the pairing, whatever the outcome. A failure marks
// both images (`include_failed`): their writes, includes and closes then
// answer 2060014. 2060001 for a NULL source.
pgn_error_t opsynth_flush(pgn_image_t* source, uint64_t remainder);

#endif  // KORVANE_PLUGIN_STSPI_PGN_IMAGE_H_
