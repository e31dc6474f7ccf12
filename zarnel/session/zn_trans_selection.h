// SelectCompression and SelectDifference, client halves: the server offers
// a list, the client picks one entry (its own order of preference for
// compression; the requested ZNP version, else ZNP4, for differencing) or
// gives up with "Bye". Back and forth: channel 0 is closed at once and each
// side waits for the channel it reads.
//
// Errors: 10022 when no offered compression method is known, 7 when the
// differencing protocol needed is not offered (both write "Bye" and leave
// the transaction open: the caller drops the connection); an offer beyond
// 64 KiB is 10022; the server's status; 10021 for package failures (a
// refused pick shows as a missing status).
#ifndef ZARNEL_SESSION_ZN_TRANS_SELECTION_H
#define ZARNEL_SESSION_ZN_TRANS_SELECTION_H

#include "halvex/foundation/hx_types.h"

struct rope;
struct transact_t;

// The full compression offer.
inline constexpr const char* ZN_TRANS_COMPRESSION_OFFER = "None,RLC,BZip2,FastGZip,GZip,LZJB";

// *method is set to the pick (11 when none fits).
u64 zn_trans_select_compression_client(transact_t* t, rope* offer, u32* method);
// `requested` is 0, 4 or the unknown marker 0x7fffffff.
u64 zn_trans_select_difference_client(transact_t* t, rope* offer, u32* chosen, u32 requested);

#endif
