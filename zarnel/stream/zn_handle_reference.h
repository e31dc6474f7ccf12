// Adding references to a stored BLOB through a session handle, whatever
// stands behind it: the engine's reference increment (local) or the
// StoreParsedTag transaction (remote).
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

// Adds `count` references to the BLOB of `tag` (`tag_length` bytes; a
// local store asserts that it is the store's tag width, "Inconsistent BLOB
// tag width."). `allow_corrupt` lets a BLOB marked corrupt gain them.
// *statistics (an initialised record) receives what the increment reports:
// the BLOB's length times `count` as input, nothing unique. Errors, from either back
// end: code 5 "BLOB %s is not in the zarnel." for an unknown tag, code 6
// "Blob corrupt flag set." for a corrupt BLOB without `allow_corrupt`,
// code 7 under BLOBTag Sequence; count 0 only checks. `log_increment` and
// `keep_flag` go to a local store's engine (zn::session_port::
// increment_reference_count: its operation-log line, its deferred BLOB tree
// flush); neither travels to a server.
u64 zn_handle_increment_reference_count(zn_session_handle* session, log_object* log, const u8* tag,
                                        u64 tag_length, u32 count, bool allow_corrupt,
                                        bool log_increment, bool keep_flag,
                                        zn_operation_statistics* statistics);

#endif
