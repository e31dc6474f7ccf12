// QueryBLOB, QueryBLOBLength, RetrieveLocalBLOB, StoreLocalBLOB and
// StoreParsedTag, client halves: asking a server for a stored BLOB's
// attributes by its tag, having the server itself write a BLOB into a file
// or store a file as a BLOB (the file lies where the server can reach it
// under the path the client names: the colocated case), and adding
// references to a BLOB already stored. All run while a session is open on
// the connection; a tag travels as its raw bytes.
//
// A server serves the two local-file transactions only to a client on its
// own address, and opens only paths beneath its virtual server's
// FileWriteRoot (zn_file_root.h); a refused request gives the server's
// error.
//
// Errors: the server's status; 10021 for replies of the wrong size (as
// each function says) and for any transaction-package failure. A half
// never lets the package's raise escape.
//
// Thread safety: one thread uses a transaction at a time.
#ifndef ZARNEL_SESSION_ZN_TRANS_QUERY_H
#define ZARNEL_SESSION_ZN_TRANS_QUERY_H

#include "halvex/foundation/hx_types.h"

struct hx_observe_t;
struct transact_t;
struct zn_client;
struct zn_operation_statistics;
struct zn_server_features;

// The file a local store reads or a local retrieve writes.
struct zn_trans_file_request {
  const char* path = nullptr;  // NUL-terminated, as the server sees it
  u64 file_offset = 0;         // where in the file the data starts
  u64 length = 0;              // store: bytes to read, 0 to the end of the file
  u32 block_size = 512;        // a multiple of 512 from 512 to 256 KiB
  bool direct_io = true;
  bool socket_allowed = false;
  bool truncate = false;  // retrieve: cut the file after the data written
};

// How a local store filters its data.
struct zn_trans_filter_request {
  u32 type = 1;      // only the low byte travels
  u16 argument = 0;  // the data shift
};

// The store options that travel.
struct zn_trans_store_options {
  bool check_data = false;
  bool skip_compaction = false;
  bool skip_compression = false;
  bool skip_deduplication = false;
};

// The flag word of a BLOB travels unchanged: both return their argument.
u32 zn_trans_blob_flags_to_wire(u32 flags);
u32 zn_trans_blob_flags_from_wire(u32 flags);

// Removes the observation items a local store published ("Filename", "Use
// Direct IO", "Filter"); every item is tried, the first error (an item
// that was not there) is the result.
u64 zn_trans_store_observation_clear(hx_observe_t* observe);

// QueryBLOB. Every out value is set before the exchange (0; the last value
// all ones) and written only when the whole reply was good: a reference
// count of other than 4 bytes is 10021 "Error retrieving BLOB reference
// count.", a length of other than 8 bytes 10021 "Error retrieving BLOB
// length."; the later figures of a wrong size are 0 (last value all ones).
u64 zn_trans_query_blob_client(transact_t* t, const u8* tag, u64 tag_length, u32* reference_count,
                               u64* length, u32* flags, u32* unique_clusters, u32* lowest_cluster,
                               u32* highest_cluster, u64* last_value);

// QueryBLOBLength: *exists and *length (0 when the BLOB is absent). A word
// other than "Yes" or "No", or "Yes" without an 8-byte length, is 10021
// "Error retrieving BLOB length.". Used only on a server with
// ZN_SERVER_FEATURES_QUERY_BLOB_LENGTH.
u64 zn_trans_query_blob_length_client(transact_t* t, const u8* tag, u64 tag_length, bool* exists,
                                      u64* length);

// RetrieveLocalBLOB: the server writes the BLOB of `tag` (with `range`,
// `length` bytes from `blob_offset`, cut at the BLOB's end) into the file
// at its file offset, checking the data against the tag when `verify`.
u64 zn_trans_retrieve_local_blob_client(transact_t* t, const zn_trans_file_request* file,
                                        const u8* tag, u64 tag_length, bool range, u64 blob_offset,
                                        u64 length, bool verify);

// StoreLocalBLOB: the server stores the file as a BLOB. `tag` (`capacity`
// bytes) receives the BLOB's tag, of `tag_width` bytes (the session's
// store's; at most `capacity`). A success with fewer tag bytes is 10021
// "The server sent a BLOB tag of %lu bytes, %lu expected."; after any
// failure the tag buffer holds zeros. *statistics is initialised, and valid
// when `features` has ZN_SERVER_FEATURES_STORE_OPERATION_STATISTICS and the
// server sent the counters. `features` NULL: none.
u64 zn_trans_store_local_blob_client(transact_t* t, const zn_server_features* features,
                                     const zn_trans_file_request* file,
                                     const zn_trans_filter_request* filter,
                                     const zn_trans_store_options* options, u8* tag, u64 capacity,
                                     u64 tag_width, zn_operation_statistics* statistics);
// The same over a connected client's transaction, features and the tag
// width of its settings.
u64 zn_trans_store_local_blob(zn_client* client, const zn_trans_file_request* file,
                              const zn_trans_filter_request* filter,
                              const zn_trans_store_options* options, u8* tag, u64 capacity,
                              zn_operation_statistics* statistics);

// StoreParsedTag: adds `count` references to the stored BLOB of `tag`;
// `allow_corrupt` lets a BLOB marked corrupt gain them. *statistics as for
// StoreLocalBLOB. The transaction is ended whatever the server answered,
// so the connection serves its next request.
u64 zn_trans_store_parsed_tag_client(transact_t* t, const zn_server_features* features,
                                     const u8* tag, u64 tag_length, u32 count, bool allow_corrupt,
                                     zn_operation_statistics* statistics);
u64 zn_trans_store_parsed_tag(zn_client* client, const u8* tag, u64 tag_length, u32 count,
                              bool allow_corrupt, zn_operation_statistics* statistics);

#endif
