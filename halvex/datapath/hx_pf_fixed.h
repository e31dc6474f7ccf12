// Blocklet parser Fixed-01 (id 0, family "Fixed"): cuts blocklets of one
// settable length (default 2048); the last blocklet of a buffer is the
// remainder. Its minimum, mean and maximum are all that one length; only
// the mean can be set.
//
// Assertions (programming errors): "pf_fixed: Cannot set minimum length.",
// "pf_fixed: Cannot set maximum length.", "pf_fixed: Blocklet size too
// small." for a mean below 64, "pf_fixed: Unknown operation argument.".
// Lengths from outside go through blocklet_parser_set_lengths, which
// refuses a mean below 64 without asserting.
#ifndef HALVEX_DATAPATH_HX_PF_FIXED_H
#define HALVEX_DATAPATH_HX_PF_FIXED_H

#include "halvex/foundation/hx_types.h"

inline constexpr u64 PF_FIXED_MIN_LENGTH = 64;

// The entry function (see hx_blocklet_parser.h for the protocol).
u64 pf_fixed(u32 op, void* context, u64 a, u64 b);

#endif
