/*
 * Encrypts and decrypts whole blocks with AES in CBC mode through OpenSSL's EVP interface. The
 * ef_openssl_ functions wrap one cipher context; the encryption object adds guard marks and its
 * own copy of the key. After encrypt_create, successive encrypt_process calls continue one chained
 * stream until encrypt_reset starts it over, and encrypt_destroy wipes the key. encrypt_buffer
 * runs that whole sequence for a single buffer.
 */
#include "halvex/foundation/hx_encrypt.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"

namespace {

// EVP takes int lengths; a block multiple keeps every piece but the last
// whole, so no partial block is left inside the context between pieces.
constexpr u64 kPiece = 0x7FFFFFF0;

}  // namespace

// ------------------------------------------------------------ OpenSSL layer

const void* ef_openssl_cipher(u32 cipher_id) {
  switch (cipher_id) {
    case ENCRYPT_AES128_CBC:
      return EVP_aes_128_cbc();
    case ENCRYPT_AES256_CBC:
      return EVP_aes_256_cbc();
    default:
      // An unknown id yields a null pointer, which becomes length 0 in ef_openssl_key_length and
      // false in ef_openssl_init.
      HX_FAIL("Failed switch statement.");
      return nullptr;
  }
}

u64 ef_openssl_key_length(u32 cipher_id) {
  const void* c = ef_openssl_cipher(cipher_id);
  return c ? static_cast<u64>(EVP_CIPHER_get_key_length(static_cast<const EVP_CIPHER*>(c))) : 0;
}

bool ef_openssl_init(ef_openssl_context* context, u32 cipher_id, const u8* key, bool encrypting) {
  context->cipher = ef_openssl_cipher(cipher_id);
  if (!context->cipher) return false;
  // An existing context is reused, which lets encrypt_reset call this again without leaking. The
  // caller must therefore have ctx either null or valid on entry.
  if (!context->ctx) context->ctx = EVP_CIPHER_CTX_new();
  if (!context->ctx) return false;
  EVP_CIPHER_CTX* ctx = static_cast<EVP_CIPHER_CTX*>(context->ctx);
  const u8 iv[EVP_MAX_IV_LENGTH] = {};
  if (EVP_CipherInit_ex(ctx, static_cast<const EVP_CIPHER*>(context->cipher), nullptr, key, iv,
                        encrypting ? 1 : 0) != 1)
    return false;
  // With padding on, decryption would hold back the last block until a final call, and none is
  // made here. Turning it off makes every whole block come out of the update itself.
  return EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
}

bool ef_openssl_update(ef_openssl_context* context, const void* input, u64 length, void* output,
                       u64 output_size, u64* written) {
  *written = 0;
  // EVP takes an int length, so anything larger would be mangled by the cast below.
  if (length > INT_MAX || output_size < length) return false;
  int out = 0;
  if (EVP_CipherUpdate(static_cast<EVP_CIPHER_CTX*>(context->ctx), static_cast<u8*>(output), &out,
                       static_cast<const u8*>(input), static_cast<int>(length)) != 1)
    return false;
  *written = static_cast<u64>(out);
  return true;
}

u64 ef_openssl_block_length(const ef_openssl_context* context) {
  return static_cast<u64>(
      EVP_CIPHER_get_block_size(static_cast<const EVP_CIPHER*>(context->cipher)));
}

void ef_openssl_finalise(ef_openssl_context* context) {
  if (context->ctx) EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(context->ctx));
  // Nulling the pointer makes a second call harmless and lets a later init allocate afresh.
  context->ctx = nullptr;
}

// ------------------------------------------------------------ object

encryption* encrypt_create(u32 cipher_id, u8 direction, const void* key, u64 key_length) {
  u64 need = ef_openssl_key_length(cipher_id);
  if (need == 0) return nullptr;
  // Longer keys are accepted and the excess ignored: a 32-byte key given for AES-128 contributes
  // its first 16 bytes.
  if (key_length < need) {
    HX_FAIL("Key is too short.");
    return nullptr;
  }
  encryption* enc = static_cast<encryption*>(mb_allocate(sizeof(encryption)));
  // The zeroing must come before ef_openssl_init, which allocates a context only when it finds ctx
  // null.
  std::memset(enc, 0, sizeof(*enc));
  hx_guard_set(enc, ENCRYPT_MAG1, ENCRYPT_MAG2);
  enc->cipher_id = cipher_id;
  // Any direction other than ENCRYPT_DIRECTION_ENCRYPT selects decryption.
  enc->encrypting = direction == ENCRYPT_DIRECTION_ENCRYPT;
  std::memcpy(enc->key, key, need);
  HX_ASSERT(ef_openssl_init(&enc->cipher, cipher_id, enc->key, enc->encrypting),
            "Failed to initialise the cipher.");
  return enc;
}

bool encrypt_check(const encryption* enc) {
  if (!HX_GUARD_CHECK(enc, ENCRYPT_MAG1, ENCRYPT_MAG2, "NULL.", "Mag1.", "Mag2.")) return false;
  if (!enc->cipher.ctx) {
    HX_FAIL("NULL encryption context");
    return false;
  }
  return true;
}

void encrypt_destroy(encryption* enc) {
  if (!enc) return;
  encrypt_check(enc);
  ef_openssl_finalise(&enc->cipher);
  // A plain memset just before the free could be dropped by the optimiser; OPENSSL_cleanse is not.
  OPENSSL_cleanse(enc->key, sizeof(enc->key));
  enc->mag1 = ENCRYPT_MAG1_DESTROYED;
  enc->mag2 = ENCRYPT_MAG2_DESTROYED;
  mb_free(enc);
}

u64 encrypt_process(encryption* enc, const void* input, u64 length, void* output, u64 output_size,
                    u64* written) {
  encrypt_check(enc);
  *written = 0;
  u64 block = ef_openssl_block_length(&enc->cipher);
  // With AES's 16-byte block, 40 bytes are refused because 8 would be left over. Length 0 passes,
  // skips the loop and reports 0 bytes written.
  if (length % block != 0)
    return es_create(ES_INVALID_ARGUMENT,
                     "Input length (%lu) is not a multiple of block length (%lu).",
                     static_cast<unsigned long>(length), static_cast<unsigned long>(block));
  if (length > output_size) return es_create(ES_INVALID_ARGUMENT, "Output buffer too small.");
  const u8* in = static_cast<const u8*>(input);
  u8* out = static_cast<u8*>(output);
  u64 done_in = 0, done_out = 0;
  while (done_in < length) {
    // For 0x80000000 bytes the loop runs twice, with pieces of 0x7FFFFFF0 and 0x10; chaining
    // carries across them inside the context.
    u64 piece = length - done_in < kPiece ? length - done_in : kPiece;
    u64 got = 0;
    if (!ef_openssl_update(&enc->cipher, in + done_in, piece, out + done_out,
                           output_size - done_out, &got)) {
      char text[256];
      // Takes the oldest entry from this thread's OpenSSL error queue. On this path *written stays
      // 0 even if earlier pieces have already reached the output.
      ERR_error_string_n(ERR_get_error(), text, sizeof(text));
      return es_create(ES_GENERAL, "%s", text);
    }
    done_in += piece;
    done_out += got;
  }
  *written = done_out;
  return 0;
}

// Initialises again from the stored id, key and direction, dropping the chaining state so that the
// next block is treated as the first of a new stream.
void encrypt_reset(encryption* enc) {
  encrypt_check(enc);
  HX_ASSERT(ef_openssl_init(&enc->cipher, enc->cipher_id, enc->key, enc->encrypting),
            "Failed to initialise the cipher.");
}

u64 encrypt_buffer(u32 cipher_id, u8 direction, const void* key, u64 key_length, void* buffer,
                   u64 length) {
  encryption* enc = encrypt_create(cipher_id, direction, key, key_length);
  if (!enc) return es_create(ES_INVALID_ARGUMENT, "Key is too short.");
  // Work goes to a temporary block so that the caller's buffer is replaced only on success. An
  // empty input still asks for one byte, avoiding a zero-sized allocation.
  u8* temp = static_cast<u8*>(mb_allocate(length ? length : 1));
  u64 written = 0;
  u64 es = encrypt_process(enc, buffer, length, temp, length, &written);
  if (!es) std::memcpy(buffer, temp, written);
  // After a decryption the temporary block holds plaintext, so it is wiped before being freed.
  OPENSSL_cleanse(temp, length);
  mb_free(temp);
  encrypt_destroy(enc);
  return es;
}

void encrypt_random_bytes(void* buffer, u64 length) {
  u8* p = static_cast<u8*>(buffer);
  while (length > 0) {
    // RAND_bytes takes an int count, so large requests go in pieces of at most 1 GiB; 3 GiB takes
    // three rounds.
    int piece = length > 0x40000000 ? 0x40000000 : static_cast<int>(length);
    HX_ASSERT(RAND_bytes(p, piece) == 1, "Random number generator failure.");
    p += piece;
    length -= static_cast<u64>(piece);
  }
}

u64 encrypt_block_length(const encryption* enc) {
  encrypt_check(enc);
  return ef_openssl_block_length(&enc->cipher);
}

// Needs no object, so a caller can size the key before encrypt_create.
u64 encrypt_key_length(u32 cipher_id) { return ef_openssl_key_length(cipher_id); }

bool encrypt_is_encrypting(const encryption* enc) {
  encrypt_check(enc);
  return enc->encrypting != 0;
}
