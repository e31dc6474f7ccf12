// Test support (not in the deliverables): rebuilds a stream, or a window of
// it, from the blocklets a BLOB parser handed out, as a retrieve does: the
// data blocklets concatenated, the metadata blocklets read in order into
// one meta-data array, the headers put back.
#ifndef ZARNEL_PARSE_ZN_BLOB_REASSEMBLE_TESTING_H
#define ZARNEL_PARSE_ZN_BLOB_REASSEMBLE_TESTING_H

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/foundation/hx_error.h"
#include "zarnel/parse/zn_blob_parser.h"
#include "zarnel/parse/zn_meta_data.h"

namespace zn_testing {

// What a store keeps of the blocklets: copies of their bytes and kinds.
struct StoredBlob {
  std::string data;                   // data blocklets, concatenated
  std::vector<std::string> metadata;  // metadata blocklets, in order
  u64 unfiltered = 0;                 // sum of the data blocklets' unfiltered lengths
  u64 input = 0;                      // sum of every blocklet's input length
  std::vector<u64> lengths;           // of the data blocklets, in order
  u64 largest_metadata = 0;           // longest metadata blocklet
  bool metadata_sound = true;         // every metadata blocklet passed check_buffer

  // Copied once, straight into place: test code builds unoptimised, and
  // under AddressSanitizer the copies were most of a round trip's time.
  void keep(const zn_parsed_blocklet& b) {
    const char* bytes = reinterpret_cast<const char*>(b.data);
    if (b.flags & ZN_BLOCKLET_META_DATA) {
      metadata.emplace_back(bytes, b.length);
      largest_metadata = std::max<u64>(largest_metadata, b.length);
      metadata_sound &= zn_meta_data_array_check_buffer(b.data, b.length);
    } else {
      data.append(bytes, b.length);
      unfiltered += b.unfiltered_length;
      if (b.length > 0) lengths.push_back(b.length);
    }
    input += b.input_length;
  }

  // The window [from, from + n) of the stream as stored; "" when the
  // metadata does not fit.
  std::string window(u64 from, u64 n) const {
    zn_meta_data_array* a = zn_meta_data_array_create();
    for (const std::string& m : metadata) {
      u64 es = zn_meta_data_array_deserialise(a, reinterpret_cast<const u8*>(m.data()), m.size());
      if (es != 0) {
        es_free(es);
        zn_meta_data_array_destroy(a);
        return "";
      }
    }
    // The stripped bytes of the window: the data bytes before `from` are
    // `from` minus the headers before it.
    u64 headers_before = zn_meta_data_array_overlap(a, 0, from);
    u64 inside = zn_meta_data_array_overlap(a, from, n);
    std::string out;
    out.reserve(n);
    out.append(data, from - headers_before, n - inside);
    out.resize(n);
    u64 es = zn_meta_data_array_reinsert(a, 0, reinterpret_cast<u8*>(out.data()), from, n);
    zn_meta_data_array_destroy(a);
    if (es != 0) {
      es_free(es);
      return "";
    }
    return out;
  }
};

// Stores `stream` through `parser` as a store does: writes of the given
// sizes (cycled), each handed over in pieces that fit the buffer.
inline StoredBlob store(zn_blob_parser* parser, const std::string& stream,
                        const std::vector<u64>& writes, u64 buffer_size) {
  StoredBlob blob;
  // The data blocklets never hold more than the stream: one allocation
  // instead of a string grown blocklet by blocklet.
  blob.data.reserve(stream.size());
  std::string buffer;  // carried bytes, then new ones
  u64 at = 0;
  u64 w = 0;
  u64 stuck = 0;  // parses in a row that neither took nor gave a byte
  while (stuck < 2) {
    u64 write = std::min<u64>(writes[w++ % writes.size()], stream.size() - at);
    u64 done = 0;
    do {
      u64 carried = buffer.size();
      u64 n = std::min<u64>(write - done, buffer_size - carried);
      buffer.append(stream, at + done, n);
      done += n;
      bool final = at + done == stream.size();
      zn_blob_parser_parse(parser, reinterpret_cast<const u8*>(buffer.data()), carried, n, final);
      zn_parsed_blocklet b;
      while (zn_blob_parser_next_blocklet(parser, &b) == 1) blob.keep(b);
      u64 consumed = zn_blob_parser_get_consumed(parser);
      buffer.erase(0, consumed);
      // What a parse keeps back always fits the store's buffer.
      EXPECT_LE(buffer.size(), buffer_size);
      if (buffer.size() > buffer_size) return blob;
      stuck = n == 0 && consumed == 0 ? stuck + 1 : 0;
      if (stuck >= 2) break;
    } while (done < write);
    at += write;
    if (at == stream.size()) break;
  }
  return blob;
}

}  // namespace zn_testing

#endif
