// What a ZNP4 target checks before it stores a blocklet a source sent: the
// data must be exactly what the menu declared. A compressed blocklet is
// always decompressed (a compressed block's own CRC only proves that the
// bytes crossed the wire unchanged, not that they are the blocklet the hash
// names), its length prefix and size must be the declared length, and the
// plain bytes must hash to the declared hash. A meta-data blocklet must
// also be well-formed records whose headers lie inside the BLOB, because
// the store puts them back into the BLOB on every retrieve.
//
// Every failure is code 10021 "Blocklet hash or CRC does not match
// contents.": the source's data is not what it claimed, and nothing of it
// may be stored.
//
// Thread safety: a checker belongs to one thread (it owns a signature
// object and a scratch buffer).
#ifndef ZARNEL_ZNP4_ZN_ZNP4_RECEIVED_H
#define ZARNEL_ZNP4_ZN_ZNP4_RECEIVED_H

#include <vector>

#include "halvex/foundation/hx_types.h"
#include "zarnel/parse/zn_parsed_blocklet.h"

struct signature;

inline constexpr const char* ZN_ZNP4_CONTENT_MISMATCH =
    "Blocklet hash or CRC does not match contents.";

class zn_znp4_received_check {
 public:
  // hash_function: the pool's signature function id (zn_settings_get_hash_function).
  // max_length: the longest blocklet accepted (the receive buffer's size).
  zn_znp4_received_check(u32 hash_function, u64 max_length);
  ~zn_znp4_received_check();
  zn_znp4_received_check(const zn_znp4_received_check&) = delete;
  zn_znp4_received_check& operator=(const zn_znp4_received_check&) = delete;

  // Checks `blocklet` (valid, data set: the compressed block when flag 4,
  // else length plain bytes) with zn_parsed_blocklet_expand, which also
  // makes it plain (its data then in this checker's buffer, valid until
  // the next check). blob_length bounds the meta-data records: each
  // record's offset + length must not exceed it. 0 when the data is what
  // the record declares, else a new error stack (10021; 10031 for a
  // length beyond max_length).
  u64 check(zn_parsed_blocklet* blocklet, u64 blob_length);

  // The same for the plain (uncompressed) blocklets among `count`, hashed
  // in one pass (for MD5 the multi-lane batch): errors[i] gets check()'s
  // answer for a plain blocklets[i] and checked[i] true; compressed ones are
  // left as they are (checked[i] false) for check().
  void check_plain(zn_parsed_blocklet* const* blocklets, u64 count, u64 blob_length, u64* errors,
                   bool* checked);

  // The highest end (offset + length) of the meta-data records checked so
  // far: a BLOB shorter than that would have headers put back past its end.
  u64 meta_data_end() const { return meta_data_end_; }

 private:
  u64 meta_data_end_ = 0;
  u32 hash_function_;
  signature* signature_;     // the pool's hash function
  std::vector<u8> answers_;  // check_plain's digests
  std::vector<u8> plain_;    // decompressed bytes of the last compressed blocklet, + 4
};

#endif
