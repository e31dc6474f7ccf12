// The secure-hash family of signature functions. See hx_sf_sha.h.
#include "halvex/datapath/hx_sf_sha.h"

#include <openssl/evp.h>

#include <cstring>

#include "halvex/foundation/hx_assert.h"

namespace {

// ------------------------------------------------------------------ answers
// Expected answers of the standard tests 0-16, 100 and 101 (hx_signature.h).

constexpr const char* kSha0Answers[SG_STANDARD_TEST_COUNT] = {
    "F96CEA198AD1DD5617AC084A3D92C6107708C0EF", "D78D6E346BE7B68FCC980F043B9AEFA85396BA62",
    "ADE7322C24533C72F4A96D4630D7E5583897F442", "4F797C608CAB4A00501447DF8EE8833F363EA7D3",
    "52B63A32B607C307FC3E742E9418AB35FE6EA2F6", "F7E507BE49C187214406FD2556302BA47D535780",
    "E93A909C4A17D27AB179C1BD323A4A51241E3903", "92D7887BEFAA94B4902B5C1CE4820ABC38AA3544",
    "31B9338C0956B451B8E801313458A3155C7B498C", "F0360779D2AF6615F306BB534223CF762A92E988",
    "37F297772FAE4CB1BA39B6CF9CF0381180BD62F2", "0164B8A914CD2A5E74C4F7FF082C4D97F1EDF880",
    "B40CE07A430CFD3C033039B9FE9AFEC95DC1BDCD", "C1B0F222D150EBB9AA36A40CAFDC8BCBED830B14",
    "D2516EE1ACFA5BAF33DFC1C471E438449EF134C8", "79E966F7A3A990DF33E40E3D7F8F18D2CAEBADFA",
    "4AA29D14D171522ECE47BEE8957E35A41F3E9CFF", "2E2EF77CD677A10FA6D4C991F9513F9C40702D07",
    "3232AFFA48628A26653B5AAA44541FD90D690603",
};

// Forty digits each, matching the width of 20 in sf_sha1_entry. As in the other tables, the order
// of the strings decides which test each one answers.
constexpr const char* kSha1Answers[SG_STANDARD_TEST_COUNT] = {
    "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709", "356A192B7913B04C54574D18C28D46E6395428AB",
    "7B52009B64FD0A2A49E6D8A939753077792B0554", "40BD001563085FC35165329EA1FF5C5ECBDBBEEF",
    "7110EDA4D09E062AA5E4A390B0A572AC0D2C0220", "8CB2237D0679CA88DB6464EAC60DA96345513964",
    "7C4A8D09CA3762AF61E59520943DC26494F8941B", "20EABE5D64B0E216796E834F52D61FD0B70332FC",
    "7C222FB2927D828AF22F592134E8932480637C0D", "F7C3BC1D808E04732ADF679965CCC34CA7AE3441",
    "86F7E437FAA5A7FCE15D1DDCB9EAEAEA377667B8", "A9993E364706816ABA3E25717850C26C9CD0D89D",
    "32D10C7B8CF96570CA04CE37F2A19D84240D3A89", "C12252CEDA8BE8994D5FA0290A47231C1D16AAE3",
    "84983E441C3BD26EBAAE4AA1F95129E5E54670F1", "761C457BF73B14D27E9E9265C46F4B4DDA11F940",
    "50ABF5706A150990A08B2C5EA40FA0E585554732", "CA05F7358CFFC08FAC2E883F2F0F0FBAD5D8F8FE",
    "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F",
};

// Sixty-four digits each, for the 32-byte width of sf_sha256_entry.
constexpr const char* kSha256Answers[SG_STANDARD_TEST_COUNT] = {
    "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
    "6B86B273FF34FCE19D6B804EFF5A3F5747ADA4EAA22F1D49C01E52DDB7875B4B",
    "6B51D431DF5D7F141CBECECCF79EDF3DD861C3B4069F0B11661A3EEFACBBA918",
    "A665A45920422F9D417E4867EFDC4FB8A04A1F3FFF1FA07E998E86F7F7A27AE3",
    "03AC674216F3E15C761EE1A5E255F067953623C8B388B4459E13F978D7C846F4",
    "5994471ABB01112AFCC18159F6CC74B4F511B99806DA59B3CAF5A9C173CACFC5",
    "8D969EEF6ECAD3C29A3A629280E686CF0C3F5D5A86AFF3CA12020C923ADC6C92",
    "8BB0CF6EB9B17D0F7D22B456F121257DC1254E1F01665370476383EA776DF414",
    "EF797C8118F02DFB649607DD5D3F8C7623048C9C063D532CC95C5ED7A898A64F",
    "15E2B0D3C33891EBB0F1EF609EC419420C20E320CE94C65FBC8C3312448EB225",
    "CA978112CA1BBDCAFAC231B39A23DC4DA786EFF8147C4E72B9807785AFEE48BB",
    "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
    "71C480DF93D6AE2F1EFAD1447C66C9525E316218CF51FC8D9ED832F2DAF18B73",
    "F7846F55CF23E14EEBEAB5B4E1550CAD5B509E3348FBC4EFA3A1413D393CB650",
    "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1",
    "DB4BFCBD4DA0CD85A60C3C37D3FBD8805C77F15FC6B1FDFE614EE0A7C8FDB4C0",
    "F371BC4A311F2B009EEF952DD83CA80E2B60026C8E935592D0F9C308453C813E",
    "DB80516AC81B80B17B00EF636A5551639175B69DE512BE80753916DD048A2E16",
    "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0",
};

const char* sha0_answer(u64 test) { return sg_answer_from_table(kSha0Answers, test); }
const char* sha1_answer(u64 test) { return sg_answer_from_table(kSha1Answers, test); }
const char* sha256_answer(u64 test) { return sg_answer_from_table(kSha256Answers, test); }

// ------------------------------------------------------------------ OpenSSL digests

// The algorithms are fetched once: an implicit fetch on every init costs
// more than hashing a small blocklet.
const EVP_MD* fetched(const char* name) {
  // The first null selects OpenSSL's default library context, the last one puts no condition on
  // the provider. The returned reference belongs to the caller, here the static variable that
  // keeps it.
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  HX_ASSERT(md != nullptr, "OpenSSL offers no %s digest.", name);
  return md;
}

// The static is initialised once, on the first call, even when several threads arrive together;
// later calls just return the pointer.
const EVP_MD* sha1_md() {
  static const EVP_MD* md = fetched("SHA1");
  return md;
}

const EVP_MD* sha256_md() {
  static const EVP_MD* md = fetched("SHA256");
  return md;
}

// Both contexts belong to this state and must be null before the first evp_init, which takes any
// other value for a live context. Copying the struct as bytes would give two states the same
// contexts to free, so evp_copy is needed.
struct evp_state {
  EVP_MD_CTX* ctx;      // the running digest
  EVP_MD_CTX* scratch;  // a retrieve finishes a copy here, leaving ctx running
};

// Also restarts a state already in use: contexts are allocated only where absent, and the digest
// initialisation discards what ctx had taken in.
void evp_init(void* state, const EVP_MD* md) {
  evp_state* s = static_cast<evp_state*>(state);
  if (s->ctx == nullptr) s->ctx = EVP_MD_CTX_new();
  if (s->scratch == nullptr) s->scratch = EVP_MD_CTX_new();
  HX_ASSERT(s->ctx != nullptr && s->scratch != nullptr, "Out of memory.");
  // scratch needs no initialisation of its own, because evp_retrieve overwrites it with a copy of
  // ctx, algorithm included.
  const int ok = EVP_DigestInit_ex2(s->ctx, md, nullptr);
  HX_ASSERT(ok == 1, "Digest initialisation failed.");
}

// The algorithm chosen here stays in the context, which is why SHA-1 and SHA-256 can share the
// block, copy, retrieve and finalise functions.
void sha1_init(void* state) { evp_init(state, sha1_md()); }
void sha256_init(void* state) { evp_init(state, sha256_md()); }

void evp_block(void* state, const void* data, u64 length) {
  if (length == 0) return;
  const int ok = EVP_DigestUpdate(static_cast<evp_state*>(state)->ctx, data, length);
  HX_ASSERT(ok == 1, "Digest update failed.");
}

// The state is const, yet the context behind scratch is written, so two threads must not retrieve
// from one object at the same time.
void evp_retrieve(const void* state, void* answer) {
  const evp_state* s = static_cast<const evp_state*>(state);
  int ok = EVP_MD_CTX_copy_ex(s->scratch, s->ctx);
  // Finishing ends a context for further updates, hence the copy. It is skipped if the copy
  // failed. answer must have room for the whole digest, 20 or 32 bytes, as no size is passed.
  if (ok == 1) ok = EVP_DigestFinal_ex(s->scratch, static_cast<unsigned char*>(answer), nullptr);
  HX_ASSERT(ok == 1, "Digest retrieval failed.");
}

// The destination must have been through evp_init, since its ctx has to exist. Its scratch stays
// its own; it holds nothing that outlives a retrieve.
void evp_copy(const void* source, void* destination) {
  const int ok = EVP_MD_CTX_copy_ex(static_cast<evp_state*>(destination)->ctx,
                                    static_cast<const evp_state*>(source)->ctx);
  HX_ASSERT(ok == 1, "Digest copy failed.");
}

void evp_finalise(void* state) {
  evp_state* s = static_cast<evp_state*>(state);
  EVP_MD_CTX_free(s->ctx);
  EVP_MD_CTX_free(s->scratch);
  // Nulling the pointers lets a later evp_init allocate afresh and makes a second finalise
  // harmless, as EVP_MD_CTX_free accepts null.
  s->ctx = nullptr;
  s->scratch = nullptr;
}

// ------------------------------------------------------------------ sha0

struct sha0_state {
  u32 h[5];       // chaining value
  u32 bits_low;   // bit count, low half
  u32 bits_high;  // bit count, high half
  u32 buffered;   // bytes waiting in `buffer` (< 64)
  u8 buffer[64];
};

// s must lie in 1..31, since a shift by 32 is undefined here; SHA-0 uses 5 and 30.
u32 rotl(u32 x, int s) { return (x << s) | (x >> (32 - s)); }

// SHA words are big-endian. Building them from bytes gives the same value on any processor and
// needs no alignment of p.
u32 get_be32(const u8* p) {
  return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | p[3];
}

// The SHA-0 compression: SHA-1's, without the one-bit rotation in the
// message schedule.
void sha0_transform(u32 h[5], const u8* block) {
  u32 w[80];
  for (int t = 0; t < 16; ++t) w[t] = get_be32(block + 4 * t);
  for (int t = 16; t < 80; ++t) {
    // With XOR alone, bit n of a schedule word depends only on bit n of the block's words; a
    // rotation would mix the positions.
    const u32 x = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];
    w[t] = x;
  }
  u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int t = 0; t < 80; ++t) {
    u32 f, k;
    if (t < 20) {
      // Takes c where b has a 1 and d where b has a 0. Steps 40 to 59 use the majority of b, c and
      // d, and the other two groups their XOR.
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    // temp must be computed before the words move along, because it uses the old a and e. The
    // moves then run from e up to a so that each word is read before it is overwritten.
    const u32 temp = rotl(a, 5) + f + e + k + w[t];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = temp;
  }
  // Adding the old chaining value keeps the 80 steps from being run backwards from the result.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

void sha0_init(void* state) {
  sha0_state* s = static_cast<sha0_state*>(state);
  // These are SHA-1's starting words as well; the two algorithms differ in the message schedule
  // alone.
  static const u32 kInitial[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  std::memcpy(s->h, kInitial, sizeof kInitial);
  s->bits_low = 0;
  s->bits_high = 0;
  // The buffer itself can stay unset, since no more than its first buffered bytes are ever read.
  s->buffered = 0;
}

void sha0_count(sha0_state* s, u64 length) {
  // The count is in bits and carries across both halves: 2^29 bytes are 2^32 bits, which gives
  // bits_high 1 and bits_low 0.
  const u64 bits = (u64{s->bits_high} << 32 | s->bits_low) + (length << 3);
  // The first condition guards the shift by 3: a length of 2^61 would become 2^64 bits and be
  // counted as 0.
  HX_ASSERT(length >> 61 == 0 && (bits >> 32) >= s->bits_high, "Message is too large.");
  s->bits_low = static_cast<u32>(bits);
  s->bits_high = static_cast<u32>(bits >> 32);
}

void sha0_block(void* state, const void* data, u64 length) {
  sha0_state* s = static_cast<sha0_state*>(state);
  const u8* p = static_cast<const u8*>(data);
  if (length == 0) return;
  // Counted before any buffering, so bytes that merely wait in the buffer are already part of the
  // length that sha0_retrieve appends.
  sha0_count(s, length);
  if (s->buffered != 0) {
    // With 60 bytes buffered and 100 arriving, take is 4; after that block one more goes straight
    // from the input and 32 bytes stay in the buffer.
    const u64 take = length < 64 - s->buffered ? length : 64 - s->buffered;
    std::memcpy(s->buffer + s->buffered, p, take);
    s->buffered += static_cast<u32>(take);
    p += take;
    length -= take;
    // Without this return an incomplete block would be transformed.
    if (s->buffered < 64) return;
    sha0_transform(s->h, s->buffer);
    s->buffered = 0;
  }
  for (; length >= 64; p += 64, length -= 64) sha0_transform(s->h, p);
  std::memcpy(s->buffer, p, length);
  s->buffered = static_cast<u32>(length);
}

// Pads in a local block and works on a copy of h, so the object can take more data afterwards and
// be retrieved again.
void sha0_retrieve(const void* state, void* answer) {
  const sha0_state* s = static_cast<const sha0_state*>(state);
  u32 h[5];
  std::memcpy(h, s->h, sizeof h);
  u8 block[128];
  const u32 n = s->buffered;
  std::memcpy(block, s->buffer, n);
  block[n] = 0x80;
  // The 0x80 byte and the 8 length bytes must fit behind the data: 55 buffered bytes make 55 + 1 +
  // 8 = 64, one block, while 56 need a second.
  const u32 blocks = n < 56 ? 1 : 2;
  // Zeroes from behind the 0x80 byte up to the length field. For n = 55 that is 64 - 8 - 56 = 0
  // bytes, for n = 56 it is 128 - 8 - 57 = 63.
  std::memset(block + n + 1, 0, 64 * blocks - 8 - (n + 1));
  u8* length = block + 64 * blocks - 8;
  for (int i = 0; i < 4; ++i) {
    // The bit count goes in big-endian, high half first; for a 3-byte message the last byte is 24
    // and the seven before it are 0.
    length[i] = static_cast<u8>(s->bits_high >> (24 - 8 * i));
    length[4 + i] = static_cast<u8>(s->bits_low >> (24 - 8 * i));
  }
  for (u32 b = 0; b < blocks; ++b) sha0_transform(h, block + 64 * b);
  u8* out = static_cast<u8*>(answer);
  for (int i = 0; i < 5; ++i) {
    out[4 * i] = static_cast<u8>(h[i] >> 24);
    out[4 * i + 1] = static_cast<u8>(h[i] >> 16);
    out[4 * i + 2] = static_cast<u8>(h[i] >> 8);
    out[4 * i + 3] = static_cast<u8>(h[i]);
  }
}

}  // namespace

// ------------------------------------------------------------------ entries

const sg_entry sf_sha0_entry = {SG_ENTRY_MAG1,
                                20,
                                sizeof(sha0_state),
                                "sha0",
                                "sha0: NIST's Secure Hash Algorithm V0 (SHA-0).",
                                sha0_init,
                                nullptr,
                                sha0_block,
                                sha0_retrieve,
                                sha0_answer,
                                nullptr,
                                nullptr,
                                nullptr,
                                SG_ENTRY_MAG2};
// Needs evp_copy and evp_finalise because evp_state owns contexts; sha0_state is plain bytes, and
// its entry has null in both places.
const sg_entry sf_sha1_entry = {SG_ENTRY_MAG1,
                                20,
                                sizeof(evp_state),
                                "sha1",
                                "sha1: NIST's Secure Hash Algorithm V1 (SHA-1).",
                                sha1_init,
                                evp_copy,
                                evp_block,
                                evp_retrieve,
                                sha1_answer,
                                nullptr,
                                nullptr,
                                evp_finalise,
                                SG_ENTRY_MAG2};
// Differs from the SHA-1 entry in width, names, init and answers; the init selects the algorithm,
// and the width has to match its digest size.
const sg_entry sf_sha256_entry = {SG_ENTRY_MAG1,
                                  32,
                                  sizeof(evp_state),
                                  "sha256",
                                  "sha256: NIST's Secure Hash Algorithm V2 (SHA-256).",
                                  sha256_init,
                                  evp_copy,
                                  evp_block,
                                  evp_retrieve,
                                  sha256_answer,
                                  nullptr,
                                  nullptr,
                                  evp_finalise,
                                  SG_ENTRY_MAG2};

const sg_entry* sf_sha_entry_of(u32 id) {
  switch (id) {
    case SG_SHA0:
      return &sf_sha0_entry;
    case SG_SHA1:
      return &sf_sha1_entry;
    case SG_SHA256:
      return &sf_sha256_entry;
    default:
      HX_FAIL("Signature %d is not a SHA variant.", static_cast<int>(id));
      // Gives callers a usable, non-null entry should HX_FAIL return.
      return &sf_sha1_entry;
  }
}
