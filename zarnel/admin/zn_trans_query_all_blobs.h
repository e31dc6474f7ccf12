// QueryAllBLOBs, client half: one batch of a server's BLOBs in tag order,
// each with its attributes (zn::blob_attributes), from a start tag
// (inclusive) or from the first BLOB.
//
// The answer: the store's tag width on channel 2 (exactly 4 bytes, else
// 10021 "Error querying BLOB tag width."), the count N on channel 3
// (exactly 4 bytes, else 10021 "Error querying BLOB counts."), then one
// entry per BLOB spread over channels 4 to 11: the tag (N x width bytes),
// the reference count (u32), the length (u64), the flags (u32), the unique
// cluster count, lowest and highest cluster (u32 each) and the 64-bit
// value. Channels 4 to 6 must hold N entries (a shorter answer is 10021
// "Error querying BLOB attributes."); channels 7 to 10 are read only when
// they hold N entries (older servers send fewer; the field stays 0), the
// value only when channel 11 holds 8N bytes (else -1). A width of 0 or
// above ZN_MAINTENANCE_TAG_MAX is 10021 too.
//
// Errors: the server's status; 10021 for any transaction-package failure.
//
// Thread safety: one thread uses a transaction at a time.
#ifndef ZARNEL_ADMIN_ZN_TRANS_QUERY_ALL_BLOBS_H
#define ZARNEL_ADMIN_ZN_TRANS_QUERY_ALL_BLOBS_H

#include <vector>

#include "halvex/foundation/hx_types.h"
#include "zarnel/engine/zn_engine_maintenance.h"

struct transact_t;

// `start_tag` NULL (or `start_length` 0): from the first BLOB. At most
// `maximum` records are appended to *out, in order; on an error nothing is
// appended. `tag_width` (may be NULL) gets the server's tag width.
u64 zn_trans_query_all_blobs_client(transact_t* t, const u8* start_tag, u32 start_length,
                                    u32 maximum, std::vector<zn::blob_attributes>* out,
                                    u32* tag_width = nullptr);

#endif
