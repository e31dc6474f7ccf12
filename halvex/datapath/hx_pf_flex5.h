// Blocklet parser Flex5 (id 5, family "Flex5"): content-defined boundaries,
// so that an insertion in the stream moves only the boundaries near it. The
// block store's parser for image data.
//
// A position q after the minimum is a boundary when the rolling value h(q)
// of the 16 bytes before it (h <- 2h + byte, mod 65536) satisfies
// h mod d1 = 1 (stage 1) and, when the mean distance needs a second stage
// (s2 > 1), the CRC-32 of those 16 bytes satisfies crc mod s2 = 1. d1 and
// s2 split the mean distance of blocklet_parser_mean_distance so that
// d1 <= 4095 and d1 x s2 is about that distance. Without a boundary before
// min(maximum, n) the blocklet ends there.
//
// Four implementations give identical results; they differ only in the
// stage-1 scan: Flex5-01 one byte per step (table lookup), Flex5-02 a
// 4-byte word per step, Flex5-03 eight positions per step with SSE2 (a
// multiply by the inverse of d1 modulo 65536 replaces the table), or 32
// with AVX-512BW where the processor and the system support it (chosen at
// run time), and Flex5-CK, which runs all and asserts when they differ.
//
// Defaults 512 / 2048 / 8192. The lengths may change between parses; the
// divisors, table and lanes are rebuilt at the next parse. A set the
// implementation cannot use asserts there ("Min.", "Min2.", "Max.", "MM.",
// "Mean.", "Stage 1 mean.", "Stage 2 mean."); lengths from outside go
// through blocklet_parser_set_lengths first, which refuses such a set with
// an error stack. Other assertions: "p_context can not be NULL for
// operation %d", "%s: Unknown operation argument.", and the scans' own
// consistency checks.
#ifndef HALVEX_DATAPATH_HX_PF_FLEX5_H
#define HALVEX_DATAPATH_HX_PF_FLEX5_H

#include "halvex/foundation/hx_types.h"

inline constexpr u64 PF_FLEX5_CONTEXT_SIZE = 128;
inline constexpr u64 PF_FLEX5_MAX_LENGTH = 0x1400000;  // 20 MiB
inline constexpr u64 PF_FLEX5_MAX_D1 = 4095;

// The entry functions (see hx_blocklet_parser.h for the protocol).
u64 pf_flex5_01(u32 op, void* context, u64 a, u64 b);
u64 pf_flex5_02(u32 op, void* context, u64 a, u64 b);
u64 pf_flex5_03(u32 op, void* context, u64 a, u64 b);
u64 pf_flex5_ck(u32 op, void* context, u64 a, u64 b);

// The reason a Flex5 parser cannot use the lengths, or NULL when it can.
// {min, mean, max}.
const char* pf_flex5_lengths_refusal(const u64 lengths[3]);

// ------------------------------------------------------------ for tests

// The split of a mean distance d (>= 5) into the stage-1 mean s1, its
// divisor d1 (the nearest prime, capped at 4095) and the stage-2 divisor
// s2, as the preparation makes it.
void pf_flex5_split(u64 d, u64* s1, u64* d1, u64* s2);
// The lane constants of the vector test for a divisor d1 (odd, 3..4095):
// a position is a candidate when (i16)(h x multiplier + addend) >
// (i16)threshold, which equals h mod d1 = 1.
void pf_flex5_lanes(u64 d1, u16* multiplier, u16* addend, u16* threshold);
inline bool pf_flex5_lane_test(u16 h, u16 multiplier, u16 addend, u16 threshold) {
  return static_cast<i16>(static_cast<u16>(h * multiplier + addend)) > static_cast<i16>(threshold);
}
// "avx512bw" or "sse2": the scan Flex5-03 runs on this machine.
const char* pf_flex5_03_scan_name();
// The prepared divisors and boundary table of a Flex5 context (any of the
// four); false before the first parse after init or a length change.
bool pf_flex5_prepared(const void* context, u64* d1, u64* s2, const u8** table);

#endif
