// Blocklet parser MD5-02 (id 6, family "MD5"): content-defined boundaries
// from an MD5 window. A position i after the minimum is a boundary when the
// first eight bytes of the MD5 of data[i .. i+15], read big-endian, are 1
// modulo the mean distance (blocklet_parser_mean_distance). Slow (one MD5
// per position); kept for stores that were written with it.
//
// Defaults 128 / 2048 / 8192. Valid lengths: minimum >= 64, maximum <=
// 102400, minimum < maximum, minimum + 64 <= mean <= maximum - 64; parsing
// with others asserts "pf_md5: illegal blocklet length parameters." (lengths
// from outside go through blocklet_parser_set_lengths, which refuses them
// with an error stack). Unknown operations assert "pf_md5: Unknown operation
// argument.".
#ifndef HALVEX_DATAPATH_HX_PF_MD5_H
#define HALVEX_DATAPATH_HX_PF_MD5_H

#include "halvex/foundation/hx_types.h"

inline constexpr u64 PF_MD5_MAX_LENGTH = 102400;

// The entry function (see hx_blocklet_parser.h for the protocol).
u64 pf_md5(u32 op, void* context, u64 a, u64 b);

#endif
