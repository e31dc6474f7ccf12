// The BLOB tag calculator: computes the tag of a BLOB while it is stored in
// a local pool, so that the tag is ready as soon as the last byte is in.
// One calculator per BLOB being stored; the pool's BLOBTag picks the
// algorithm, its HashFunction the signature function:
//
//   0 "Hash"          the digest of all the BLOB's bytes in offset order,
//                     hashed on a "hash_thread" while the caller goes on;
//   1 "HashOfHashes"  the digest of the blocklet hashes (meta-data blocklets
//                     included, each hash without its width byte) in offset
//                     order;
//   2 "Sequence"      the 16-byte tag the BLOB's header holds.
//
//   zn_tag_calculator* c = nullptr;
//   u64 es = zn_tag_calculator_create(settings, log, &c);
//   ... per buffer:   zn_tag_calculator_add_data(c, data, n, offset);
//   ... per blocklet: zn_tag_calculator_add_blocklet(c, &hash, n, offset);
//   es = zn_tag_calculator_add_blocklets(c, blob, log, tag);
//   zn_tag_calculator_destroy(c);
//
// Out-of-order stores ("HashOfHashes"). A blocklet that arrives at the
// position (the end of the in-order run so far) is hashed at once; one that
// arrives elsewhere clears the linear flag and is left for completion,
// which reads the stored blocklets back in offset order from the position
// on (zn_blob_find_blocklet_at_offset: meta-data blocklets of an offset
// before its data blocklet). The tag is the same either way. The BLOB
// finds a meta-data blocklet only in the run of the blocklets added with
// it, so a store adds meta-data blocklets next to the data they go with,
// as the parser hands them over. "Hash" takes no seeks: its data must
// come in order.
//
// Sequence tags. A new BLOB carries the all-zero tag until something names
// it: completing a "Sequence" tag of a BLOB whose header tag is all zeros
// takes the sub-tree's next sequence tag (zn_blob_next_sequence_tag), sets
// it on the BLOB (the next header write moves the BLOB to it) and returns
// it. A BLOB that already has a tag keeps it.
//
// Errors. Creation returns an error stack: code 10009 when the hash thread
// cannot be started (nothing is left allocated). Completion returns the
// error of reading a stored blocklet back, unchanged, with no tag written.
// Every other inconsistency is the caller's fault and asserts: a NULL or
// damaged calculator ("Tag calculator is NULL.", "MAG1.", "MAG2."), a
// non-NULL output on create ("NULL context required."), a "Hash" input
// not at the position ("BLOB tag algorithm Hash does support seeks."),
// completion before every byte was reported ("Not all bytes have been
// tagged."), an in-order store whose blocklets the BLOB does not match
// ("Blocklets missed when tagging a linear store."), a post-store pass
// over a BLOB whose stored hashes are narrower than the pool's ("Post store
// tagging needs full blocklet hashes."), stored blocklets the pass cannot
// order ("Can't have more than one data blocklet.", "Hashing blocklets out
// of order.", "Hash of blocklet hashes did not hash every blocklet. ..."),
// a blocklet hash of another width ("Blocklet hash width mismatch."), a
// "Sequence" BLOB whose tags are not 16 bytes ("Sequence tag width
// mismatch."), a NULL tag output ("NULL tag output.").
//
// Ownership: create returns a calculator the caller destroys. The settings
// and log are read at creation only. Data given to add_data is borrowed
// until the next add_data, wait or add_blocklets (or destroy) returns.
//
// Thread safety: one thread at a time uses a calculator; "Hash" hashes on
// its own thread, met only through add_data and wait.
#ifndef ZARNEL_STORE_ZN_TAG_CALCULATOR_H
#define ZARNEL_STORE_ZN_TAG_CALCULATOR_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct zn_blob;
struct zn_blocklet_hash;
struct zn_settings;
struct zn_tag_calculator;

inline constexpr u32 ZN_TAG_CALCULATOR_MAG1 = 0x0265AC43;
inline constexpr u32 ZN_TAG_CALCULATOR_MAG2 = 0x0AFA8449;

// BLOBTag values.
inline constexpr u64 ZN_TAG_ALGORITHM_HASH = 0;
inline constexpr u64 ZN_TAG_ALGORITHM_HASH_OF_HASHES = 1;
inline constexpr u64 ZN_TAG_ALGORITHM_SEQUENCE = 2;

// A calculator for the pool of `settings` (BLOBTag, HashFunction). *out
// must be NULL on entry; it gets the calculator, or stays NULL on error.
// `log` may be NULL.
u64 zn_tag_calculator_create(const zn_settings* settings, log_object* log, zn_tag_calculator** out);

// Guard words and the algorithm's invariants ("Signature needed for hash of
// hashes tag algorithm.", "Hash thread needed for hash tag algorithm.",
// "Unknown BLOB tag algorithm.").
void zn_tag_calculator_check(const zn_tag_calculator* calculator);

// Stops and joins the hash thread (after it hashed what it holds) or drops
// the signature, then frees the calculator. NULL does nothing.
void zn_tag_calculator_destroy(zn_tag_calculator* calculator);

// "Hash": hands `length` bytes at `offset` (which must be the position) to
// the hash thread and returns once it has them; the bytes must stay
// unchanged until the next add_data, wait or add_blocklets. Other
// algorithms: nothing.
void zn_tag_calculator_add_data(zn_tag_calculator* calculator, const void* data, u64 length,
                                u64 offset);

// "Hash": returns once the hash thread is idle (the caller may then reuse
// the last buffer). Other algorithms: nothing.
void zn_tag_calculator_wait(zn_tag_calculator* calculator);

// "HashOfHashes": one blocklet of `length` BLOB bytes (0 for meta-data) at
// `offset`, hashed now when the offset is the position, else left for the
// post-store pass. The hash's width must be the pool's ("Blocklet hash
// width mismatch."). Other algorithms: nothing.
void zn_tag_calculator_add_blocklet(zn_tag_calculator* calculator, const zn_blocklet_hash* hash,
                                    u64 length, u64 offset);

// Completes the tag of `blob` (the BLOB this calculator was fed for) and
// writes its tag-width bytes to `tag` (at most 32). Called once, when the
// whole BLOB is in. Errors: those of reading the BLOB's blocklets back
// (post-store pass), `tag` then untouched.
u64 zn_tag_calculator_add_blocklets(zn_tag_calculator* calculator, zn_blob* blob, log_object* log,
                                    u8* tag);

// The BLOBTag value the calculator runs.
u64 zn_tag_calculator_get_algorithm(const zn_tag_calculator* calculator);
// Bytes of the tag it completes: the hash width, or 16 for "Sequence".
u64 zn_tag_calculator_get_tag_width(const zn_tag_calculator* calculator);

#endif
