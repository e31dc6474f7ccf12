// Block encryption: AES in CBC mode through OpenSSL's EVP interface, with a
// zero initialisation vector and no padding, so output and input have the
// same length. It protects the block store's authentication exchange and
// the parcels; the peer expects exactly this form (no MAC, zero IV), so it
// is kept as it is.
//
// An encryption object holds one cipher context in one direction; the CBC
// chain carries over from one encrypt_process call to the next until
// encrypt_reset starts it again from the zero vector.
//
// Errors: encrypt_process returns an error stack (0 on success). Unknown
// cipher ids, a key shorter than the cipher's and a damaged object are
// programming errors and assert. Key copies and temporary areas are wiped
// before they are freed.
//
// Thread safety: an object belongs to one thread at a time; the free
// functions keep no state.
#ifndef HALVEX_FOUNDATION_HX_ENCRYPT_H
#define HALVEX_FOUNDATION_HX_ENCRYPT_H

#include "halvex/foundation/hx_types.h"

inline constexpr u32 ENCRYPT_AES128_CBC = 0x093CC888;  // key 16, block 16
inline constexpr u32 ENCRYPT_AES256_CBC = 0x09E92FCC;  // key 32, block 16

inline constexpr u8 ENCRYPT_DIRECTION_ENCRYPT = 27;  // any other value decrypts
inline constexpr u8 ENCRYPT_DIRECTION_DECRYPT = 43;

inline constexpr u32 ENCRYPT_MAG1 = 0xB6D10BDC;
inline constexpr u32 ENCRYPT_MAG2 = 0x11C3D86B;
inline constexpr u32 ENCRYPT_MAG1_DESTROYED = 0x492EF423;
inline constexpr u32 ENCRYPT_MAG2_DESTROYED = 0xEE3C2794;

// The OpenSSL layer: a cipher and its EVP context.
struct ef_openssl_context {
  const void* cipher;  // const EVP_CIPHER *
  void* ctx;           // EVP_CIPHER_CTX *, NULL until ef_openssl_init
};

struct encryption {
  u32 mag1;  // ENCRYPT_MAG1 while alive
  ef_openssl_context cipher;
  u8 encrypting;  // direction was 27
  u32 cipher_id;
  u8 key[32];  // the cipher's key length of it used; wiped on destroy
  u32 mag2;    // ENCRYPT_MAG2 while alive
};

// A new object for the cipher and direction with the first key-length bytes
// of `key`. Asserts "Failed switch statement." for an unknown id and "Key is
// too short." when key_length is below the cipher's key length (then NULL).
encryption* encrypt_create(u32 cipher_id, u8 direction, const void* key, u64 key_length);
// Asserts "NULL.", "NULL encryption context", "Mag1.", "Mag2.".
bool encrypt_check(const encryption* enc);
// Frees the cipher context and wipes the key. NULL is ignored.
void encrypt_destroy(encryption* enc);

// Encrypts or decrypts `length` bytes into `output` (which may be `input`)
// and stores the bytes written in *written (0 on failure). Errors (code
// 50003): "Input length (%lu) is not a multiple of block length (%lu).",
// "Output buffer too small."; an OpenSSL failure gives 50000 with its text.
u64 encrypt_process(encryption* enc, const void* input, u64 length, void* output, u64 output_size,
                    u64* written);
// Starts the chain again from the zero vector with the same key and
// direction.
void encrypt_reset(encryption* enc);

// Encrypts or decrypts `length` bytes of `buffer` in place (error stack as
// encrypt_process; the buffer is unchanged on failure).
u64 encrypt_buffer(u32 cipher_id, u8 direction, const void* key, u64 key_length, void* buffer,
                   u64 length);
// Fills the buffer from the system's cryptographic generator (RAND_bytes).
// A failing generator asserts "Random number generator failure." rather
// than hand out predictable bytes.
void encrypt_random_bytes(void* buffer, u64 length);

u64 encrypt_block_length(const encryption* enc);
u64 encrypt_key_length(u32 cipher_id);
bool encrypt_is_encrypting(const encryption* enc);

// The OpenSSL layer underneath. ef_openssl_cipher asserts "Failed switch
// statement." for an unknown id and answers NULL.
const void* ef_openssl_cipher(u32 cipher_id);
// Creates (or re-initialises) the EVP context; false on an OpenSSL failure.
bool ef_openssl_init(ef_openssl_context* context, u32 cipher_id, const u8* key, bool encrypting);
// One EVP update; false on failure (*written is then 0).
bool ef_openssl_update(ef_openssl_context* context, const void* input, u64 length, void* output,
                       u64 output_size, u64* written);
u64 ef_openssl_block_length(const ef_openssl_context* context);
u64 ef_openssl_key_length(u32 cipher_id);
// Frees the EVP context.
void ef_openssl_finalise(ef_openssl_context* context);

#endif
