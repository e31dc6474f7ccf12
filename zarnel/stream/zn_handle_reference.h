// Adding references to a stored BLOB through a session handle, whatever
// stands behind it: the engine's parsed-store increment (local) or the
// StoreParsedTag transaction (remote). Neither has reached this client
// yet, so both answer code 7 for now; the API's checks around the call
// (count range, store states, tag length) do not depend on it.
//
// Errors: u64 error stacks the caller owns. Thread safety: one caller per
// session handle; on a remote session no other transaction may be open on
// the connection.
#ifndef ZARNEL_STREAM_ZN_HANDLE_REFERENCE_H
#define ZARNEL_STREAM_ZN_HANDLE_REFERENCE_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct zn_operation_statistics;
struct zn_session_handle;

// Adds `count` references to the BLOB of `tag` (`tag_length` bytes).
// `allow_corrupt` lets a BLOB marked corrupt gain them; `log_increment`
// asks a local store to log the increment; `keep_flag` is kept by a local
// parsed store. *statistics (an initialised record) receives what the
// increment reports. Code 7, reference "6E2A0B94", "Adding references to a
// stored BLOB is not available in this client." on both kinds of session
// until their back ends join.
u64 zn_handle_increment_reference_count(zn_session_handle* session, log_object* log, const u8* tag,
                                        u64 tag_length, u32 count, bool allow_corrupt,
                                        bool log_increment, bool keep_flag,
                                        zn_operation_statistics* statistics);

#endif
