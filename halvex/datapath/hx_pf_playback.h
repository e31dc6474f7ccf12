// Blocklet parser Playback_Flex5-01 (id 7, family "Playback_Flex5"), for
// tests only: cuts streams of mock blocklets (hx_mocklet.h) at their
// headers while spending the time a Flex5 parse of the same data would.
// Nothing selects it unless asked for by its id or name.
//
// It wraps the Flex5 implementation that blocklet_parser_find_by_id(5)
// returns: context, defaults, lengths, identity and support are that
// parser's. A parse runs the Flex5 parse first; then a mock blocklet header
// at the data (whose length is at most the maximum) gives the blocklet's
// length, else a header magic found after the minimum ends the blocklet
// where the next mock blocklet starts, else Flex5's answer stands. Unknown
// operations assert "Unknown operation argument.".
#ifndef HALVEX_DATAPATH_HX_PF_PLAYBACK_H
#define HALVEX_DATAPATH_HX_PF_PLAYBACK_H

#include "halvex/foundation/hx_types.h"

// The entry function (see hx_blocklet_parser.h for the protocol).
u64 pf_playback_flex5(u32 op, void* context, u64 a, u64 b);

#endif
