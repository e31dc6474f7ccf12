// Flush, client half: asks the server to flush (or, with `empty`, empty)
// the structures of the store behind the session that a flush mask names.
//
// Wire: "Flush" on channel 0, the u32 mask on channel 1, "Yes" or "No"
// (empty) on channel 2; the answer is the code and text on channels 0/1.
//
// Errors: the server's error, or 10021 "Network connection lost." when the
// transaction fails. A mask above ZN_TRANS_FLUSH_MASK_LIMIT is the
// caller's misuse (assertion "Unknown flush type: %u.").
#ifndef ZARNEL_ADMIN_ZN_TRANS_FLUSH_H
#define ZARNEL_ADMIN_ZN_TRANS_FLUSH_H

#include "halvex/foundation/hx_types.h"

struct transact_t;

// The highest valid flush mask (every structure's bit); any bit above is
// unknown to the store.
inline constexpr u32 ZN_TRANS_FLUSH_MASK_LIMIT = 0x7FF;

u64 zn_trans_flush_client(transact_t* t, u32 mask, bool empty);

#endif
