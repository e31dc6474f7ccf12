// MD5 digests (RFC 1321) of page and image data, with their lower-case
// hexadecimal text form.
//
// The digest itself is OpenSSL's (EVP); this module gives it the small
// streaming interface its callers use.
//
// Ownership: md5_init acquires a digest context that md5_final releases;
// every successful md5_init must be followed by md5_final (also on error
// paths). A context is used by one thread at a time.
#pragma once

#include <stddef.h>

typedef struct evp_md_ctx_st EVP_MD_CTX;

struct md5_ctx_t {
  EVP_MD_CTX* evp;  // OpenSSL digest state; NULL when not initialised
};

enum { MD5_DIGEST_SIZE = 16, MD5_HEX_SIZE = 33 };

// 0, or -1 when the digest cannot be set up (no memory, MD5 unavailable).
int md5_init(md5_ctx_t* ctx);
// Adds len bytes; a length of 0 or less does nothing. 0 or -1.
int md5_update(md5_ctx_t* ctx, const void* data, int len);
// Writes the 16-byte digest and releases the context. 0 or -1 (the context
// is released either way).
int md5_final(md5_ctx_t* ctx, unsigned char digest[MD5_DIGEST_SIZE]);

// init, update and final in one call. 0 or -1.
int md5_digest(const unsigned char* data, unsigned len, unsigned char digest[MD5_DIGEST_SIZE]);

// 32 lower-case hexadecimal characters and a NUL. 0, or -1 when either
// pointer is NULL.
int md5_to_hex(const unsigned char digest[MD5_DIGEST_SIZE], char out[MD5_HEX_SIZE]);
