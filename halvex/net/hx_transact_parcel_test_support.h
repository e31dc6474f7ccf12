// Test support for parcels: a fixed random source, an independent parcel
// encoder (zlib's crc32, EVP in one call) that crafts any header, valid or
// not, and a receive half over recorded bytes. Header-only, for tests and
// the fuzz target.
#ifndef HALVEX_NET_HX_TRANSACT_PARCEL_TEST_SUPPORT_H
#define HALVEX_NET_HX_TRANSACT_PARCEL_TEST_SUPPORT_H

#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_transact_receive.h"
#include "halvex/net/hx_transact_send.h"

namespace hx_test {

using Bytes = std::vector<u8>;

// Prefix and padding bytes are 0xA5, so parcels are byte-exact.
inline void fixed_random(void* buffer, u64 length) { std::memset(buffer, 0xA5, length); }

struct FixedRandom {
  FixedRandom() { transact_send_set_random_source(fixed_random); }
  ~FixedRandom() { transact_send_set_random_source(nullptr); }
};

inline void put32(u8* p, u32 v) {
  p[0] = u8(v >> 24);
  p[1] = u8(v >> 16);
  p[2] = u8(v >> 8);
  p[3] = u8(v);
}
inline u32 get32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

// One parcel as the fields say; `length` is what the header states (data
// may be shorter, for refusals before the data is read). B = 8 or 16.
struct Craft {
  u32 number = 1;
  u32 transaction = 1;
  u16 channel = 0;
  u16 flags = 0;
  Bytes data;
  i64 length = -1;  // -1: data.size()
  u64 block = 8;
  bool bad_header_crc = false;
  bool bad_trailer_crc = false;

  Bytes build() const {
    u64 l = length < 0 ? data.size() : u64(length);
    u64 p = parcel_pad(20, block);
    u64 q = parcel_pad(data.size() + 4, block);
    Bytes out(p + 20, 0xA5);
    put32(&out[p], number);
    put32(&out[p + 4], transaction);
    out[p + 8] = u8(channel >> 8);
    out[p + 9] = u8(channel);
    out[p + 10] = u8(flags >> 8);
    out[p + 11] = u8(flags);
    put32(&out[p + 12], u32(l));
    uLong crc = crc32(0, out.data(), uInt(p + 16));
    put32(&out[p + 16], u32(crc) ^ (bad_header_crc ? 1 : 0));
    crc = crc32(crc, &out[p + 16], 4);
    out.insert(out.end(), data.begin(), data.end());
    out.insert(out.end(), q, 0xA5);
    if (!(flags & PARCEL_FLAG_NO_DATA_CRC))
      crc = crc32(crc, out.data() + p + 20, uInt(data.size() + q));
    out.resize(out.size() + 4);
    put32(&out[out.size() - 4], u32(crc) ^ (bad_trailer_crc ? 1 : 0));
    return out;
  }
};

// AES-CBC with a zero IV over the whole stream in one EVP call.
inline Bytes evp_cbc(const Bytes& in, const u8* key, bool aes256, bool encrypt) {
  Bytes out(in.size() + 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  u8 iv[16] = {};
  EVP_CipherInit_ex(ctx, aes256 ? EVP_aes_256_cbc() : EVP_aes_128_cbc(), nullptr, key, iv,
                    encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(u64(n));
  return out;
}

// A receive half over a copy of the bytes.
class ByteReceiver {
 public:
  explicit ByteReceiver(Bytes bytes) : bytes_(std::move(bytes)) {
    source_ = {bytes_.data(), bytes_.size(), 0};
    u64 es = transact_receive_create_over_bytes(&source_, &r_);
    if (es) es_free(es);
  }
  ~ByteReceiver() { transact_receive_destroy(r_); }
  ByteReceiver(const ByteReceiver&) = delete;
  ByteReceiver& operator=(const ByteReceiver&) = delete;
  transact_receive_t* get() { return r_; }
  u64 position() const { return source_.position; }
  // The first message of the parcel's error, "" when it was accepted.
  std::string next(u32* code = nullptr) {
    u32 txn = 0;
    bool eot = false;
    u64 es = transact_receive_read_parcel(r_, &txn, &eot);
    if (code) *code = es ? es_code(es) : 0;
    if (!es) return "";
    std::string m = es_message(es, 0);
    es_free(es);
    return m;
  }

 private:
  Bytes bytes_;
  transact_byte_source source_{};
  transact_receive_t* r_ = nullptr;
};

// How a recorded stream is received: plain, with channel 1 decompressed,
// or decrypted with FUZZ_KEY (AES-128).
enum class StreamMode { plain, compressed, encrypted };
inline const u8 FUZZ_KEY[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// Serialises parcels (CRCs computed; L as each says) and encrypts the whole
// stream in one chain when asked.
inline Bytes serialise(const std::vector<Craft>& parcels, StreamMode mode) {
  Bytes out;
  for (Craft c : parcels) {
    c.block = mode == StreamMode::encrypted ? 16 : 8;
    Bytes b = c.build();
    out.insert(out.end(), b.begin(), b.end());
  }
  if (mode == StreamMode::encrypted) out = evp_cbc(out, FUZZ_KEY, false, true);
  return out;
}

// Receives every parcel of the stream, reading some channels on the way,
// and checks the invariants: every failure is 50004, 50010, a compression
// code, or "Channel has EOC set." (all ones); parcel memory never passes
// the limit and is back to 0 once the input is discarded. Returns "" or
// what broke.
inline std::string receive_all_checked(const Bytes& stream, StreamMode mode,
                                       std::string* failure = nullptr) {
  ByteReceiver rx(stream);
  transact_receive_t* r = rx.get();
  transact_receive_set_memory_limit(r, PARCEL_MEMORY_MINIMUM);
  if (mode == StreamMode::compressed) transact_receive_enable_decompression(r, 1);
  if (mode == StreamMode::encrypted) transact_receive_decrypt(r, 0x093CC888, FUZZ_KEY, 16);
  std::string broke;
  for (u32 i = 0; rx.position() < stream.size(); i++) {
    u32 code = 0;
    std::string m = rx.next(&code);
    if (transact_receive_memory_in_use(r) > PARCEL_MEMORY_MINIMUM) broke = "memory past the limit";
    if (!m.empty()) {
      if (failure) *failure = m;
      bool allowed = code == 50004 || code == 50010 || (code >= 1 && code <= 5) ||
                     (code == 0xFFFFFFFFu && m == "Channel has EOC set.");
      if (!allowed) broke = "unexpected failure " + std::to_string(code) + " " + m;
      break;
    }
    if (i % 3 == 0) {
      u8 buf[300];
      for (u16 ch = 0; ch < 32; ch++) transact_receive_read(r, ch, buf, sizeof buf);
    }
  }
  transact_receive_discard_all(r);
  if (transact_receive_memory_in_use(r) != 0) broke = "memory not back to 0";
  return broke;
}

}  // namespace hx_test

#endif
