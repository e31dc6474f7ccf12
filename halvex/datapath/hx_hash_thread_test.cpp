// Hash threads: pieces accumulate into one signature (checked against
// OpenSSL's MD5), the answer for no data, destroy when idle and when busy.
#include "halvex/datapath/hx_hash_thread.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <cstring>

#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_assert.h"

namespace {

std::string hex(const u8* d, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

std::string openssl_md5(const char* text) {
  u8 d[MD5_DIGEST_LENGTH];
  EVP_Digest(text, std::strlen(text), d, nullptr, EVP_md5(), nullptr);
  return hex(d, sizeof d);
}

TEST(HashThreadTest, PiecesMakeOneRunningSignature) {
  hash_thread* ht = nullptr;
  ASSERT_EQ(hash_thread_create(&ht, nullptr, SG_MD5), 0u);
  u8 answer[16];
  hash_thread_get_answer(ht, answer);  // at once: the answer for no data
  EXPECT_EQ(hex(answer, 16), openssl_md5(""));
  hash_thread_submit(ht, "ab", 2);
  hash_thread_submit(ht, "c", 1);
  hash_thread_get_answer(ht, answer);
  EXPECT_EQ(hex(answer, 16), openssl_md5("abc"));
  hash_thread_destroy(ht);  // idle
}

TEST(HashThreadTest, DestroyWhileBusyAndChecks) {
  static const char big[1 << 16] = {};
  hash_thread* ht = nullptr;
  ASSERT_EQ(hash_thread_create(&ht, nullptr, SG_MD5), 0u);
  hash_thread_submit(ht, big, sizeof big);
  hash_thread_destroy(ht);  // the piece is hashed, then the thread ends
  EXPECT_EQ(hx::assertion_message([] { hash_thread_check(nullptr); }),
            "hash_thread_check: Thread is NULL.");
}

}  // namespace
