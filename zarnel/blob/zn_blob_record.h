// Blocklet-list records: how a BLOB's blocklet list is cut into the
// segments of its strand. After the tagged header (zn_blob_header.h) the
// strand holds records back to back, each one segment written whole:
//
//   offset 0          u32 little-endian: count, the number of elements
//   offset 4          count x element size bytes: the serialised elements
//                     (zn_blob_blocklet.h)
//   offset 4 + n      16 bytes: the MD5 of the elements alone (not of the
//                     count)
//
// The element size follows from the BLOB's header (hash width and the
// length flag), never from the record, so a record is checked against what
// the header promises: its length must be exactly 20 + count x element
// size, computed in 64 bits, and its digest must match. A record that does
// not check is error 6 ("BLOB blocklet list too small.", "BLOB blocklet
// list checksum failed."), never an assertion: the bytes come from disk.
//
// These functions hold no state and may run on any thread.
#ifndef ZARNEL_BLOB_ZN_BLOB_RECORD_H
#define ZARNEL_BLOB_ZN_BLOB_RECORD_H

#include <vector>

#include "halvex/foundation/hx_types.h"

// Bytes of a record around its elements: the count and the digest.
inline constexpr u64 ZN_BLOB_RECORD_OVERHEAD = 20;

// Bytes of a record of `count` elements of `element_size` bytes.
u64 zn_blob_record_length(u64 count, u64 element_size);

// Appends to *out the record of `count` serialised elements at `elements`
// (count x element_size bytes). REQUIRES: count fits in 32 bits.
void zn_blob_record_encode(const u8* elements, u64 count, u64 element_size, std::vector<u8>* out);

// Checks the record in [bytes, bytes + length) for elements of
// `element_size` bytes. On success *count is its count and *elements
// points at its first element inside `bytes`. On failure an error stack
// of code 6 and *count, *elements untouched.
u64 zn_blob_record_parse(const u8* bytes, u64 length, u64 element_size, u64* count,
                         const u8** elements);

#endif
