// The ZNP4 client store: the write path of a remote store made with
// client-side deduplication. It runs one `ZNP4Server` transaction on the
// connection's transaction package, cuts the data handed in into blocklets
// with the BLOB parser, offers their descriptions to the server in menus,
// sends the data only of the blocklets the server asks for, and ends with
// the BLOB tag that the server (or the stream's own signature) settles. It
// also stitches ranges of stored BLOBs into the new one and cancels.
//
// Flow of one store:
//   open:   402 on channel 6 (flushed), "ZNP4Server" on channel 0, the
//           greeting "ZNP4Server_V<n>" read back, then 401 (menu size and
//           compressed-block header version);
//   writes: each call parses what it can, 1 MiB at a time (the slice),
//           and sends it in menus of at most the menu size, the last one
//           holding what remained when the write's last slice ran dry (so
//           small writes make small menus, and slices make none); up to
//           the window of menus stay outstanding (the server's pending
//           menu count, see zn_znp4_client_window, and at most
//           ZN_ZNP4_CLIENT_WINDOW_BYTES of their blocklets), across data
//           writes too: the client answers blocklet requests and reads
//           replies (in order, oldest first) while it sends, and a flush,
//           tag or finish write returns only when every menu is answered.
//           A slice is parsed where the caller's bytes lie once the
//           bytes the last parse left are there too (from a write's second
//           slice, or its first when nothing is carried into it); else,
//           and always for a stream that shifts words, it is copied into
//           the parse buffer behind them. Either way the parses end at the
//           same places, so the wire does not show which.
//           Menus outstanding after a write keep their blocklets' data:
//           the parse buffer they point into is set aside, blocklets from
//           the parser's own memory or the caller's bytes are copied (the
//           caller's bytes are never read once the write has returned);
//           that memory comes in
//           chunks a stream reuses, and a destroyed stream leaves up to
//           ZN_ZNP4_CLIENT_WINDOW_BYTES of them to the next one (of any
//           thread), so a backup's BLOBs do not each fault in fresh pages;
//   end:    a finish write (or a cancel, or a failure) ends the transaction
//           with both EOTs, so the connection serves the next request.
//
// Trust: nothing the server sends is believed beyond its bounds. A menu
// size outside 1..32768 or a header version of 0 or 1 in 401 is 10031
// (versions of 4 or more are taken as 2); a reply tag that changes is
// 10031; "Cancelled" as greeting is 10017 (no cancel is sent: the server
// has already ended its half). Every wait for the server ends after
// ZN_ZNP4_CLIENT_WAIT_MS with 10032; a server that ends the transaction
// early is 10031; failures of the transaction package are 10021.
//
// Failures: a failed write, stitch or cancel leaves the stream failed (it
// answers only the accessors and destroy). Unless the package itself failed
// or the code is 10021 or 10022, the server is told by a cancel request
// carrying the error. Errors a server reports in a menu or stitch reply are
// returned as received. A failed open has destroyed its stream.
//
// Misuse asserts: writes out of order (see zn_znp4_client_store), a NULL
// stream or damaged guard words, get_tag before a tag is settled.
//
// Compression: with the link's compress workers above 0, the blocklets a
// request names are compressed on that many threads of the stream's own
// (zn_znp4_compress_pool.h) while the caller's thread writes the replies
// before them, in the request's order; the bytes sent are those of the
// serial path, whatever the number of workers.
//
// Sending: with compress workers above 0 (the multi-threaded library), the
// stream has the package send behind for its life (tr_send_behind_start):
// the package's thread encrypts and writes the parcels while the caller's
// thread parses, hashes and answers; the bytes on the wire are the same.
// With 0 every parcel is written on the caller's thread.
//
// Thread safety: one caller thread drives a stream; the transaction package
// belongs to it for the stream's life (one transaction at a time on a
// connection). The compress workers only read blocklet data and write
// their own slots.
#ifndef ZARNEL_ZNP4_ZN_ZNP4_CLIENT_H
#define ZARNEL_ZNP4_ZN_ZNP4_CLIENT_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct transact_t;
struct zn_client;
struct zn_operation_statistics;
struct zn_settings;
struct zn_znp4_client_stream;

// Write types: what one zn_znp4_client_store call asks for.
enum : u32 {
  ZN_ZNP4_WRITE_DATA = 0x0B932817,    // more data; an unfinished last blocklet stays buffered
  ZN_ZNP4_WRITE_FLUSH = 0x0EBBA8B1,   // parse and send everything buffered (before a stitch)
  ZN_ZNP4_WRITE_TAG = 0x0DBA0B05,     // send everything, then settle the tag without finishing
  ZN_ZNP4_WRITE_FINISH = 0x093B863D,  // send everything and finish the BLOB
};

// Stream states.
enum : u32 {
  ZN_ZNP4_CLIENT_CREATED = 0,
  ZN_ZNP4_CLIENT_ACTIVE = 1,     // the transaction name was sent
  ZN_ZNP4_CLIENT_CANCELLED = 2,  // a cancel the server answered
  ZN_ZNP4_CLIENT_FAILED = 3,     // any failure of a write, stitch or cancel
  ZN_ZNP4_CLIENT_TAGGED = 4,     // a completed tag write; only a finish without data follows
  ZN_ZNP4_CLIENT_FINISHED = 5,   // a completed finish write
};

// The connection time-out: the longest the client waits for the server.
inline constexpr u64 ZN_ZNP4_CLIENT_WAIT_MS = 180000;
// The data buffer the store stream handle opens with.
inline constexpr u64 ZN_ZNP4_CLIENT_BUFFER_SIZE = 0xC00000;
// The most menus a client keeps outstanding, whatever the server queues.
inline constexpr u32 ZN_ZNP4_CLIENT_PENDING_MAX = 64;
// The most blocklet bytes (the data the server may still ask for) of the
// outstanding menus; one menu may always be outstanding.
inline constexpr u64 ZN_ZNP4_CLIENT_WINDOW_BYTES = u64{64} << 20;

// The menus a client keeps outstanding for the pending menu count of 401:
// 0 (or no 401) is one, more than ZN_ZNP4_CLIENT_PENDING_MAX that maximum.
// The server queues pending + 1, so the last place is left for a cancel or
// a stitch.
u32 zn_znp4_client_window(u32 pending);

// The connected client a stream runs on: not owned, outliving the stream.
struct zn_znp4_link {
  transact_t* transaction;      // the connection's transaction package
  const zn_settings* settings;  // the pool's settings as Open received them
  u64 compression_set;          // Open's negotiated set: bit k - 1 for compression id k
  u64 wait_limit_ms;            // longest wait for the server; 0: ZN_ZNP4_CLIENT_WAIT_MS
  u32 compress_workers;         // threads compressing requested blocklets; 0: the caller's
};

// The link of a connected client (session/zn_client.h), waiting for the
// server as long as the client's reads and writes do (its connect's
// time-out), compressing on the client's compress workers.
zn_znp4_link zn_znp4_link_of(const zn_client* client);

// Opens the flow. filter_type is the store's filter type (1 unfiltered, 3
// or 4 meta-data filtering); skip_compression travels as bit 1 of the 402
// options and, like skip_source_compression, keeps blocklets plain;
// `option` (the store options' skip-compaction byte) is bit 0 of the 402
// options; `shift` is added to the BLOB's little-endian 16-bit words counted
// from its start (0: none). buffer_size is the data buffer's first capacity,
// at most a slice and two of the longest blocklets (it grows when more is
// carried). log may be NULL.
// Errors: the version checks of the greeting ("Incompatible ZNP4 version."
// and "ZNP4 store unsupported by remote server.", 10031), "Cancelled"
// (10017), 401 out of bounds (10031), the package's failures (10021). On
// failure *out is NULL and the transaction has been ended or cancelled.
u64 zn_znp4_client_store_open(const zn_znp4_link* link, u8 filter_type, u8 skip_compression,
                              u8 skip_source_compression, u8 option, u16 shift, log_object* log,
                              u64 buffer_size, zn_znp4_client_stream** out);

// Hands `length` bytes in. Write orders, asserted: data, flush and tag only
// on an active stream; finish on an active stream, or on a tagged one
// without data ("Invalid store ZNP4 state."); data NULL with a length
// ("Missing data to store."); an unknown type ("Unexpected write type.").
// A data write of no bytes sends nothing. A finish ends the transaction.
u64 zn_znp4_client_store(zn_znp4_client_stream* stream, const void* data, u64 length,
                         u32 write_type);
// A tag write without data; asserts an active stream ("Invalid ZNP4 stream
// state.").
u64 zn_znp4_client_tag(zn_znp4_client_stream* stream);
// A finish write without data; nothing (0) when the stream is already
// finished, cancelled or failed.
u64 zn_znp4_client_finish(zn_znp4_client_stream* stream);
// Appends `length` bytes of the stored BLOB `source_tag` (width bytes) from
// `offset`, after sending every buffered byte. *stitched and *flag get the
// server's answer (bytes stitched; bit 0 of its flags, the source's corrupt
// mark). Asserts an active stream. The server's refusal is returned as
// received and fails the stream (which cancels it).
u64 zn_znp4_client_stitch(zn_znp4_client_stream* stream, const u8* source_tag, u64 width, u8 flag,
                          u64 offset, u64 length, u64* stitched, u8* out_flag);
// Sends a cancel without reason and ends the transaction: cancelled on
// success, failed otherwise. Asserts an active or tagged stream ("Stream
// must be active.").
u64 zn_znp4_client_cancel(zn_znp4_client_stream* stream);

// Copies the settled tag (tag-width bytes) to `out`, which holds at least 32
// bytes; *width gets the width. Asserts that a tag is settled ("ZNP4 client
// stream is not tagged #3.").
void zn_znp4_client_get_tag(const zn_znp4_client_stream* stream, u8* out, u64* width);
// Bytes handed in plus bytes stitched.
u64 zn_znp4_client_get_length(const zn_znp4_client_stream* stream);
// The server's operation statistics of the last reply that carried them;
// code 7 "Zarnel feature is not supported." when none came.
u64 zn_znp4_client_get_operation_statistics(const zn_znp4_client_stream* stream,
                                            zn_operation_statistics* out);
// The blocklets the server asked for and this stream sent: what a
// deduplicating store saved is read from here (tests and benchmarks).
struct zn_znp4_client_sent {
  u64 blocklets;            // blocklet replies written, retries included
  u64 meta_data_blocklets;  // of them, meta-data blocklets
  u64 bytes;                // their uncompressed lengths
  u64 payload_bytes;        // their data as sent (compressed where it paid)
};
zn_znp4_client_sent zn_znp4_client_get_sent(const zn_znp4_client_stream* stream);
u32 zn_znp4_client_get_state(const zn_znp4_client_stream* stream);
// Sets the longest wait for the server from the next wait on (0:
// ZN_ZNP4_CLIENT_WAIT_MS). A test that means to exhaust one wait shortens
// it after the opening, so that no other wait depends on how soon a
// loaded machine runs the server's thread.
void zn_znp4_client_set_wait_limit(zn_znp4_client_stream* stream, u64 wait_limit_ms);
bool zn_znp4_client_is_active(const zn_znp4_client_stream* stream);
// Cancelled, failed or finished.
bool zn_znp4_client_is_done(const zn_znp4_client_stream* stream);

// What open negotiated (diagnostics and tests): the ZNP4 version in use,
// blocklets per menu, the compression id used on requested blocklets (0
// for none) and the compressed-block header version.
u32 zn_znp4_client_get_version(const zn_znp4_client_stream* stream);
u32 zn_znp4_client_get_menu_size(const zn_znp4_client_stream* stream);
u32 zn_znp4_client_get_blocklet_compression(const zn_znp4_client_stream* stream);
u32 zn_znp4_client_get_header_version(const zn_znp4_client_stream* stream);
// The most menus kept outstanding (zn_znp4_client_window of 401's count).
u32 zn_znp4_client_get_window(const zn_znp4_client_stream* stream);

// Frees the stream. An active or tagged stream is cancelled first (a
// destroyed store must not leave the server waiting); that cancel's error
// is dropped. NULL is ignored.
void zn_znp4_client_destroy(zn_znp4_client_stream* stream);

// Frees the chunks destroyed streams left for the next ones (the API's
// finalise, before the huge-page pool goes). Streams made later leave
// theirs again.
void zn_znp4_client_release_spares();
// Asserts on a NULL stream or damaged guard words.
void zn_znp4_client_check(const zn_znp4_client_stream* stream);

#endif
