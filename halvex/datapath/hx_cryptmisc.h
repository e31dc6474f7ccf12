// Digests built on the signature functions: a digest repeated n times (the
// block store derives authentication values with it) and the digest of a
// whole file.
//
// Thread safety: reentrant. Errors: cryptmisc_hash_file returns an error
// stack (hx_error.h); misuse is a fatal assertion.
#ifndef HALVEX_DATAPATH_HX_CRYPTMISC_H
#define HALVEX_DATAPATH_HX_CRYPTMISC_H

#include "halvex/foundation/hx_types.h"

// out = H(data), then `times` - 1 more rounds out = H(out), each over the
// digest's width, with signature function `id` (hx_signature.h). `out`
// holds the function's width. times 0 asserts "\"times\" parameter must be
// greater than 0.".
void cryptmisc_hash_repeated(u32 id, const void* data, u64 length, u64 times, void* out);
// The same with SHA-1 (20 bytes) and SHA-256 (32 bytes).
void cryptmisc_sha1_repeated(const void* data, u64 length, u64 times, u8 out[20]);
void cryptmisc_sha256_repeated(const void* data, u64 length, u64 times, u8 out[32]);

// Feeds the whole file at `path`, read in 2 MiB chunks, to signature
// function `id` and on success writes its answer (the function's width)
// into `out`. Open, read and close errors come back as one error stack (the
// first kept); `out` is then unwritten.
u64 cryptmisc_hash_file(const char* path, u32 id, void* out);

#endif
