// The Snefru family of signature functions: snefru44, snefru48, snefru84
// and snefru88 (Merkle's Snefru with 4 or 8 passes and 4 or 8 output
// words).
//
// Framing, the system's own: a message whose length is a multiple of the
// input block (the empty message included) gets one extra all-zero data
// block before the length block, where common libraries add none. Other
// lengths give the published digests.
//
// The entries are reached through hx_signature_lookup (hx_signature.h);
// they are declared here for the registry and for tests.
//
// Thread safety: reentrant.
#ifndef HALVEX_DATAPATH_HX_SF_SNEFRU_H
#define HALVEX_DATAPATH_HX_SF_SNEFRU_H

#include "halvex/datapath/hx_signature.h"

extern const sg_entry sf_snefru44_entry;
extern const sg_entry sf_snefru48_entry;
extern const sg_entry sf_snefru84_entry;
extern const sg_entry sf_snefru88_entry;

// The entry of a Snefru id (SG_SNEFRU44 .. SG_SNEFRU88); asserts "Invalid
// case %d." for any other id.
const sg_entry* sf_snefru_entry_of(u32 id);

#endif
