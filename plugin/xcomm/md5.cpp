/*
 * Wraps OpenSSL's EVP digest calls in functions that return 0 or -1. A stream runs from md5_init
 * through md5_update calls to md5_final, which leaves ctx->evp null, so a second md5_final fails
 * instead of using freed memory.
 */
#include "plugin/xcomm/md5.h"

#include <openssl/evp.h>

int md5_init(md5_ctx_t* ctx) {
  ctx->evp = EVP_MD_CTX_new();
  if (ctx->evp == nullptr) return -1;
  if (EVP_DigestInit_ex(ctx->evp, EVP_md5(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx->evp);
    ctx->evp = nullptr;
    return -1;
  }
  return 0;
}

int md5_update(md5_ctx_t* ctx, const void* data, int len) {
  // Keeps a negative length from becoming a huge size_t in the cast below.
  if (len <= 0) return 0;
  if (ctx->evp == nullptr) return -1;
  return EVP_DigestUpdate(ctx->evp, data, static_cast<size_t>(len)) == 1 ? 0 : -1;
}

int md5_final(md5_ctx_t* ctx, unsigned char digest[MD5_DIGEST_SIZE]) {
  if (ctx->evp == nullptr) return -1;
  unsigned int n = 0;
  int ok = EVP_DigestFinal_ex(ctx->evp, digest, &n);
  // Freed before the result is judged, so a failed digest does not leak the context.
  EVP_MD_CTX_free(ctx->evp);
  ctx->evp = nullptr;
  return ok == 1 && n == MD5_DIGEST_SIZE ? 0 : -1;
}

int md5_digest(const unsigned char* data, unsigned len, unsigned char digest[MD5_DIGEST_SIZE]) {
  unsigned int n = 0;
  if (EVP_Digest(data, len, digest, &n, EVP_md5(), nullptr) != 1) return -1;
  return n == MD5_DIGEST_SIZE ? 0 : -1;
}

int md5_to_hex(const unsigned char digest[MD5_DIGEST_SIZE], char out[MD5_HEX_SIZE]) {
  if (digest == nullptr || out == nullptr) return -1;
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < MD5_DIGEST_SIZE; i++) {
    // High half first: byte 0xd4 gives 'd', then '4'.
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xf];
  }
  out[2 * MD5_DIGEST_SIZE] = '\0';
  return 0;
}
