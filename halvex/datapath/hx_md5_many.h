// Batch MD5: the md5 signature function's batch, hashing many buffers in
// one call (blocklets, in rounds of up to 256).
//
// MD5 is a serial chain inside one message, so a single buffer cannot use
// the vector units; many independent buffers can. The vector kernels run
// one message per 32-bit lane, in two interleaved groups so that one
// group's chain of dependent steps runs while the other's waits: 32 lanes
// (2 x 16) with AVX-512, 16 lanes (2 x 8) with AVX2, 8 lanes (2 x 4) with
// SSE2. A lane whose message ends takes the next record at once (the
// longest left first), so records of any mix of lengths keep the lanes
// busy; the last two lanes of a batch are finished with the scalar
// transform. Every kernel gives exactly the digests of sf_md5_buffer.
//
// sf_md5_many_isal is the entry's batch function (the name the system has
// always used for it): it runs the widest kernel the processor offers,
// chosen once from the processor's features.
//
// Thread safety: reentrant; nothing is allocated and no state is shared.
#ifndef HALVEX_DATAPATH_HX_MD5_MANY_H
#define HALVEX_DATAPATH_HX_MD5_MANY_H

#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_types.h"

typedef void (*sf_md5_many_fn)(sg_many_record* records, u64 count);

// Writes the 16-byte MD5 digest of every record into its answer. count 0
// does nothing; records of length 0 get the digest of the empty string.
void sf_md5_many_isal(sg_many_record* records, u64 count);

// The kernels, for tests and benchmarks. sf_md5_many_avx2 REQUIRES
// sf_md5_many_avx2_usable(), sf_md5_many_avx512 sf_md5_many_avx512_usable().
void sf_md5_many_scalar(sg_many_record* records, u64 count);
void sf_md5_many_sse2(sg_many_record* records, u64 count);
void sf_md5_many_avx2(sg_many_record* records, u64 count);
void sf_md5_many_avx512(sg_many_record* records, u64 count);
// True when the processor has AVX2 (feature mask) and the system saves its
// registers.
bool sf_md5_many_avx2_usable();
// True when the processor has AVX-512F (feature mask) and the system saves
// the ZMM and mask registers.
bool sf_md5_many_avx512_usable();
// "avx512", "avx2", "sse2": the kernel sf_md5_many_isal runs.
const char* sf_md5_many_kernel_name();

// The md5 entry's self-check: sixteen records of lengths 21, 447, 449, 448,
// 512, 513, 512, 513, 513, 518, 512, 513, 512, 513, 513 and 523 bytes, cut
// in order from pseudo-random bytes (generator seed 1182), hashed by
// `batch` on the first 1, 2, ... 16 records, each answer compared with
// sf_md5_buffer. A difference asserts "Vector hash %lu (%s) does not match
// serial hash (%s).".
void sf_md5_vector_test(sf_md5_many_fn batch);

#endif
