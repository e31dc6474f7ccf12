// The tag server: the target's answer to a source that asks, before it
// sends a BLOB, whether the target already holds a BLOB of that tag
// (channel 3). A held BLOB gains the source's references (when the pool's
// UpdateReplicatedBlobReferenceCounts is 1) and the transfer is settled by
// tag; otherwise the source is told to send the BLOB in full.
//
// Results (u16 of the tag reply): 1 matched (version 3 or below), 2 not
// present, 3 matched a corrupt BLOB, 4 failed (the reply's error says why),
// 5 matched and references added, 6 matched without adding (version 4 on).
//
// An empty BLOB asked for by tag is stored outright, but only under the
// pool's tag of empty data: stored under any other tag it would later
// "match" the real data of that tag, which would be lost. A request
// without a tag is refused (result 4, 10031).
//
// Thread safety: runs on the thread of its transaction.
#ifndef ZARNEL_ZNP4_ZN_ZNP4_TAG_SERVER_H
#define ZARNEL_ZNP4_ZN_ZNP4_TAG_SERVER_H

#include <string>

#include "halvex/foundation/hx_types.h"
#include "zarnel/znp4/zn_znp4_server_link.h"

struct hx_observe_t;
struct log_object;
struct transact_t;

struct zn_znp4_tag_outcome {
  u64 served = 0;        // requests that settled a BLOB by tag
  bool corrupt = false;  // the last request's source declared its BLOB possibly corrupt
  std::string tag;       // the last request's tag
};

// Answers every tag request waiting on `ch`. Returns the first failure
// (which was also sent in its reply, result 4), or the transport's error.
// observe (may be NULL) gets "Update Reference Counts on Target": "Yes"
// when the last request asked for references, else "No".
u64 zn_znp4_tag_server_run(const zn_znp4_server_link& link, transact_t* t, u16 ch, log_object* log,
                           u32 version, zn_znp4_tag_outcome* out, hx_observe_t* observe);

#endif
