// libFuzzer target for the parcel receiver. The input describes parcels
// (fields and data) rather than raw bytes: they are serialised with both
// CRCs computed (and the stream encrypted with a fixed key in that mode),
// so the fuzzer reaches the flag, length and decompression checks behind
// the CRCs. Invariants as in the mutation test; a break aborts.
//
// Build (clang only): cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++
//        -DCMAKE_C_COMPILER=clang -DKORVANE_SANITIZE=address
//        && cmake --build build-fuzz --target hx_transact_receive_fuzz
#include <cstdio>
#include <cstdlib>

#include "halvex/datapath/hx_compress.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_transact_parcel_test_support.h"

namespace {

using hx_test::Bytes;
using hx_test::Craft;
using hx_test::StreamMode;

struct Input {
  const u8* p;
  size_t n;
  u8 byte() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  StreamMode mode = StreamMode(in.byte() % 3);
  std::vector<Craft> parcels;
  u32 number = 0, txn = 1;
  while (in.n > 0 && parcels.size() < 64) {
    Craft c;
    u8 control = in.byte();
    c.channel = u16(in.byte() % 34);
    c.flags = u16(in.byte() & 0x1F);
    c.number = (control & 1) ? number + 2 : number + 1;
    number = c.number;
    if (control & 2) txn++;
    c.transaction = txn;
    u32 length = in.byte();
    if (control & 4) length = length << 8 | in.byte();
    for (u32 i = 0; i < length && in.n > 0; i++) c.data.push_back(in.byte());
    if ((control & 8) && !c.data.empty()) {
      // A real compressed block around the data, for the decompression path.
      static const u32 codecs[] = {COMPRESS_FAST_GZIP, COMPRESS_LZ_JB, COMPRESS_TOOFAST,
                                   COMPRESS_NULL};
      Bytes block(c.data.size() + 32);
      u64 out = 0;
      u64 es = compress_compress_this(codecs[(control >> 4) & 3], 2, c.data.data(), c.data.size(),
                                      block.data(), block.size(), &out);
      if (es) es_free(es);
      block.resize(out);
      c.data = block;
      c.flags |= PARCEL_FLAG_COMPRESSED;
    }
    if (control & 0x40) c.length = i64(in.byte()) << 24 | i64(in.byte()) << 16;
    parcels.push_back(c);
  }
  std::string broke = hx_test::receive_all_checked(hx_test::serialise(parcels, mode), mode);
  if (!broke.empty()) {
    std::fprintf(stderr, "invariant broken: %s\n", broke.c_str());
    std::abort();
  }
  return 0;
}
