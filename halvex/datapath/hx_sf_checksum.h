// The checksum family of signature functions: adler, crc32, crc32c, fle,
// ipc, len, chkqd1, sum1/sum2/sum4, and the test function random.
//
// The entries are reached through hx_signature_lookup (hx_signature.h);
// they are declared here for the registry and for tests. crc32 and crc32c
// each have two entries that give equal answers, a processor-specific one
// and a portable one; the lookup picks one from the processor's features:
//   crc32:  ISA-L's crc32_gzip_refl (PCLMULQDQ folding) when the processor
//           has SSE and PCLMULQDQ, zlib's crc32 otherwise;
//   crc32c: the SSE4.2 crc32 instruction when present, the table otherwise
//           (both from hx_lowlevel.h).
//
// Thread safety: all functions are reentrant except random's retrieve,
// which draws from one library-wide generator under its own mutex.
#ifndef HALVEX_DATAPATH_HX_SF_CHECKSUM_H
#define HALVEX_DATAPATH_HX_SF_CHECKSUM_H

#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_types.h"

extern const sg_entry sf_adler_entry;
extern const sg_entry sf_crc32_isal_entry;  // requires SSE and PCLMULQDQ
extern const sg_entry sf_crc32_zlib_entry;
extern const sg_entry sf_crc32c_sse42_entry;  // requires SSE4.2
extern const sg_entry sf_crc32c_table_entry;
extern const sg_entry sf_fle_entry;
extern const sg_entry sf_ipc_entry;
extern const sg_entry sf_len_entry;
extern const sg_entry sf_random_entry;
extern const sg_entry sf_chkqd1_entry;
extern const sg_entry sf_sum1_entry;
extern const sg_entry sf_sum2_entry;
extern const sg_entry sf_sum4_entry;

// The entry of a sum id (SG_SUM1, SG_SUM2, SG_SUM4); asserts "Invalid case
// %d." for any other id.
const sg_entry* sf_sum_entry_of(u32 id);

// The CRC-32 of the buffer (ISO 3309 / ITU-T V.42, zlib's crc32:
// 0xCBF43926 for "123456789"), through the crc32 entry the lookup selects.
u32 sf_crc32_buffer(const void* data, u64 length);
// The bitwise complement of the CRC-32C (Castagnoli) of the buffer:
// 0x1CF96D7C for "123456789", 0xFFFFFFFF for no bytes.
u32 sf_crc32c_buffer(const void* data, u64 length);

// Sets up the random function's generator (seeded from the time-stamp
// counter) and its mutex "sf_random". Library initialisation calls it; a
// retrieve before it sets it up itself. sf_random_finalise releases both;
// it must not run while another thread retrieves from a random object.
void sf_random_initialise();
void sf_random_finalise();

#endif
