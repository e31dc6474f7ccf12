// ReplicateBLOB and ReplicateBLOBV2, client halves: a client asks the
// server it is connected to (the source) to copy one BLOB, or a file, to
// the target server that source holds a remote client and an open remote
// session on (RemoteConnect, OpenRemoteSession).
//
// ReplicateBLOB wire: "ReplicateBLOB" on channel 0, the source tag's bytes
// on channel 1, "RequestObservation" on channel 2 when observing,
// "DontUpdateRefcounts" on 3 and "DontCompress" on 4 when asked, "Yes" or
// "No" for the engine option on 5 and for pull on 6; the answer is the
// code and text on channels 0/1, the target tag on channel 2 and the
// observed values on channel 3.
//
// ReplicateBLOBV2 wire: channels 0 to 22 from the request record below;
// the answer is the code and text on channels 0/1, the new BLOB's tag on
// channel 3 (a file that became a BLOB) and the observed values on
// channel 4.
//
// Observed values: the client sets "Start Time", "Update Reference Counts
// on Target" and "Skip Compression" on its observe object, then reads the
// server's values into it.
//
// Errors: the server's error, or 10021 "Network connection lost." when the
// transaction fails; a lost target is the server's 10029.
//
// Thread safety: as the transaction's: one thread at a time.
#ifndef ZARNEL_ADMIN_ZN_TRANS_REPLICATE_H
#define ZARNEL_ADMIN_ZN_TRANS_REPLICATE_H

#include <string>

#include "halvex/foundation/hx_types.h"
#include "zarnel/admin/zn_write_file.h"

struct hx_observe_t;
struct transact_t;

// ReplicateBLOB's flag bits.
inline constexpr u32 ZN_REPLICATE_FLAG_NO_REFERENCES = 1;  // do not update references on the target
inline constexpr u32 ZN_REPLICATE_FLAG_NO_COMPRESS = 2;
inline constexpr u32 ZN_REPLICATE_FLAG_ENGINE_OPTION = 4;
inline constexpr u32 ZN_REPLICATE_FLAG_PULL = 8;  // the target fetches

// ReplicateBLOBV2's source and target kinds.
enum : u32 {
  ZN_REPLICATE_KIND_BLOB = 1,
  ZN_REPLICATE_KIND_FILE = 2,
};

// What ReplicateBLOBV2 asks. A BLOB source is named by `source_tag`, a
// file source by source.path; `has_target` false sends an empty target
// description (offset 0, no direct I/O, no sync, block size 0).
struct zn_replicate_v2_request {
  u32 source_kind = ZN_REPLICATE_KIND_FILE;
  std::string source_tag;  // tag bytes of a BLOB source
  zn_write_file_source source;
  u32 target_kind = ZN_REPLICATE_KIND_FILE;
  bool has_target = true;
  zn_write_file_target target;
  bool do_not_update_references = false;
  zn_write_file_store_options store;
};

// The observed values of a replication ("Start Time", the two options and
// the engine's values, the file counters) are removed from `observe` (may
// be NULL); the first error is returned, later ones freed.
u64 zn_replicate_observe_remove(hx_observe_t* observe);
// Sets "Start Time", "Update Reference Counts on Target" and "Skip
// Compression" ("Yes"/"No"). `observe` may be NULL.
void zn_replicate_observe_options(hx_observe_t* observe, bool update_references,
                                  bool skip_compression);

// ReplicateBLOB. flags: ZN_REPLICATE_FLAG_*; *target_tag (may be NULL)
// gets the target's tag bytes; observe may be NULL.
u64 zn_trans_replicate_blob_client(transact_t* t, u32 flags, const u8* tag, u32 tag_length,
                                   std::string* target_tag, hx_observe_t* observe);

// ReplicateBLOBV2. *result (may be NULL) gets the new BLOB's tag bytes
// when the target is a BLOB; observe may be NULL. A kind other than BLOB
// or File asserts "Unknown source replicate_blob_v2 type.".
u64 zn_trans_replicate_blob_v2_client(transact_t* t, const zn_replicate_v2_request& request,
                                      std::string* result, hx_observe_t* observe);

#endif
