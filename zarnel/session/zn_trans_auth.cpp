/*
 * Runs the client half of the authentication transaction. The client picks a method from the
 * server's default and list, announces it on channel 5, then ends plainly, switches to TLS or runs
 * a password exchange. In that exchange both sides prove on channels 2 to 4 that they know the
 * password hash, and the two random numbers yield the key that may then encrypt the connection.
 * The steps follow a fixed channel order, since each waits for the peer's answer to the one
 * before. Helpers ending in _x may raise, so they run inside the client frame opened at the
 * bottom.
 */
#include "zarnel/session/zn_trans_auth.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>

#include "halvex/foundation/hx_encrypt.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_string.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/client/zn_security_method.h"
#include "zarnel/session/zn_trans.h"

namespace {

// The sites of the exchange's failures, each with its internal reference
// for the SHA-1 and the SHA-256 methods.
enum Site : u32 {
  NO_PASSWORD,
  WRONG_PASSWORD,
  BAD_CHANNEL_2,
  BAD_CHANNEL_3,
  REPLAYED_RANDOM,
  SERVER_UNPROVEN,
  PROOF_REJECTED,
  BAD_CHANNEL_4,
};

// Rows are indexed by Site, so both must keep the same order. For example SERVER_UNPROVEN is 5,
// and with a SHA-256 method gives row 5, column 1: "F7AD2B56".
const char* const kReferences[][2] = {
    {"77468D7D", "AFCF5D0"},  {"AD286E52", "3B8C2E19"}, {"50C8C140", "D3F70C8E"},
    {"CC9829D4", "B8C7A8AC"}, {"7FB5A33D", "B2E77352"}, {"BA543092", "F7AD2B56"},
    {"54502071", "F548076D"}, {"44C83DE9", "B2D58CC7"},
};

u64 site_error(const zn_auth_widths& w, Site site, u32 code, const char* message) {
  const u64 es = es_create(code, "Internal reference #%s.", kReferences[site][w.sha256 ? 1 : 0]);
  es_add(es, "%s", message);
  return es;
}

u64 bad_answer(const zn_auth_widths& w, Site site, const char* channel) {
  const u64 es =
      es_create(ZN_ERROR_NETWORK, "Internal reference #%s.", kReferences[site][w.sha256 ? 1 : 0]);
  es_add(es, "The server returned an incorrect response in %s.", channel);
  return es;
}

// Every secret of one exchange, wiped when the exchange ends however it
// ends (a raise unwinds through the destructor).
struct Secrets {
  u8 hp[32];        // H(P)
  u8 k[32];         // K = H(H(P))
  u8 s[32];         // S = H(K | X | Y)
  u8 x[32];         // X
  u8 y[32];         // Y as the server proved it
  // 64 bytes is the larger of the two block sizes, 48 and 64.
  u8 buffer[64];    // challenge, answer and proof, plain or encrypted
  // Sized for the SHA-256 widths, 32 + 32 + 32; the SHA-1 widths fill 20 + 28 + 28 = 76 bytes.
  u8 material[96];  // K | X | Y
  Secrets() { std::memset(this, 0, sizeof *this); }
  // A plain memset on a dying object may be optimized away; OPENSSL_cleanse is not.
  ~Secrets() { OPENSSL_cleanse(this, sizeof *this); }
  Secrets(const Secrets&) = delete;
  Secrets& operator=(const Secrets&) = delete;
};

bool is_word(const char* text, const char* word) { return std::strcmp(text, word) == 0; }

// True when the name stands in the comma list, blanks ignored, case ignored.
bool in_list(const char* list, const char* name) {
  std::string item;
  for (const char* p = list;; p++) {
    // The terminator is handled like a comma, so the last item is compared before the search gives
    // up. In "A, b" the name "B" matches at the terminator, after the blank was dropped.
    if (*p == ',' || *p == '\0') {
      if (!item.empty() && hx_string_equal(item.c_str(), name, HX_CASE_INSENSITIVE)) return true;
      item.clear();
      if (*p == '\0') return false;
    } else if (*p != ' ' && *p != '\t') {
      item.push_back(*p);
    }
  }
}

void bye_x(transact_t* t) {
  tr_write_string_x(t, 1, "Bye");
  tr_send_eot_x(t);
}

void close_with_bye_x(transact_t* t, u16 ch) {
  tr_write_string_x(t, ch, "Bye");
  tr_send_eot_x(t);
}

// Ends a successful transaction. w is null when no hash method was run; s is then unused.
void end_switching_x(transact_t* t, const zn_auth_widths* w, const u8* s) {
  tr_wait_eot_x(t);
  tr_send_eot_x(t);
  // Encryption starts after both EOTs, so the exchange itself travels without it. The cipher takes
  // the first cipher_key bytes of s: 16 of the 20 for SHA-1, all 32 for SHA-256. Methods that only
  // authenticate skip this.
  if (w != nullptr && w->encrypts) tr_enable_encryption_x(t, w->cipher, s, w->cipher_key);
  tr_end_x(t);
}

void exchange_x(transact_t* t, u32 method, const zn_auth_widths& w, const rope* password, u64* es) {
  if (password == nullptr || rope_length(password) == 0) {
    // The Bye goes out before any error is stored. If sending raises, *es is still 0 and the frame
    // reports the transport's error instead of this one.
    bye_x(t);
    const u64 e = es_create(ZN_ERROR_NETWORK_PASSWORD, "Internal reference #%s.",
                            kReferences[NO_PASSWORD][w.sha256 ? 1 : 0]);
    es_add(e,
           "The server uses the %s security method, which requires\na password. However, you did "
           "not provide a password, so the\ncommunication failed.",
           zn_security_method_name(method));
    *es = e;
    return;
  }
  tr_write_string_eoc_x(t, 1, "OK");
  Secrets z;
  encrypt_random_bytes(z.x, w.random);
  // Only the hash chain of the password is used from here on: H(P) becomes the proof on channel 4,
  // and its hash K is the key for channels 2 and 3.
  zn_auth_hash(w, rope_cstr(password), rope_length(password), z.hp);
  zn_auth_hash(w, z.hp, w.digest, z.k);
  // The challenge is X | H(X), 28 + 20 = 48 or 32 + 32 = 64 bytes. Both are multiples of the
  // 16-byte AES block, so no padding is needed.
  std::memcpy(z.buffer, z.x, w.random);
  zn_auth_hash(w, z.x, w.random, z.buffer + w.random);
  if (!zn_auth_crypt(w, true, z.k, z.buffer, w.block)) {
    *es = es_create(ZN_ERROR_NETWORK, "Encryption of the challenge failed.");
    return;
  }
  tr_write_eoc_x(t, 2, z.buffer, w.block);

  char word[ZN_TRANS_WORD_SIZE];
  tr_wait_eoc_x(t, 2);
  zn_trans_read_word_x(t, 2, word);
  if (is_word(word, "Bye")) {
    *es = site_error(w, WRONG_PASSWORD, ZN_ERROR_NETWORK_PASSWORD,
                     "The server identified the password you provided as incorrect.\n(Note: The "
                     "password was not disclosed to the server).");
    return;
  }
  if (!is_word(word, "OK")) {
    *es = bad_answer(w, BAD_CHANNEL_2, "Auth.Chan2");
    return;
  }

  tr_wait_eoc_x(t, 3);
  // The answer must be exactly one block; a shorter or longer one is refused before anything is
  // read.
  if (tr_bytes_available(t, 3) != w.block) {
    *es = bad_answer(w, BAD_CHANNEL_3, "Auth.Chan3");
    return;
  }
  bool complete = false;
  u64 count = 0;
  const u64 read_es = tr_read_exact(t, 3, z.buffer, w.block, &complete, &count);
  if (read_es || !complete) {
    // The read's own stack is dropped because the caller gets the channel error instead.
    if (read_es) es_free(read_es);
    *es = bad_answer(w, BAD_CHANNEL_3, "Auth.Chan3");
    return;
  }
  if (!zn_auth_crypt(w, false, z.k, z.buffer, w.block)) {
    *es = bad_answer(w, BAD_CHANNEL_3, "Auth.Chan3");
    return;
  }
  std::memcpy(z.y, z.buffer, w.random);
  // A peer that merely echoed the channel 2 block would pass the hash check below without knowing
  // K, so equal numbers are refused first.
  if (CRYPTO_memcmp(z.y, z.x, w.random) == 0) {
    close_with_bye_x(t, 3);
    *es = site_error(w, REPLAYED_RANDOM, ZN_ERROR_NETWORK,
                     "The server returned a random number identical to that provided\nby this "
                     "client. This suggests that the server is a spoof server\nthat is attempting "
                     "a replay attack.\n(Note: The password was not disclosed to the server "
                     "during all this).");
    return;
  }
  u8 hy[32];
  zn_auth_hash(w, z.y, w.random, hy);
  // The decrypted block must have the form Y | H(Y), which a peer encrypting under a different K
  // would not produce.
  const bool proven = CRYPTO_memcmp(hy, z.buffer + w.random, w.digest) == 0;
  // hy lies outside Secrets, so it is wiped here by hand.
  OPENSSL_cleanse(hy, sizeof hy);
  if (!proven) {
    close_with_bye_x(t, 3);
    *es = site_error(
        w, SERVER_UNPROVEN, ZN_ERROR_NETWORK,
        "The server could not prove that it was configured using the password\nyou provided, "
        "despite its claim of having just authenticated your\npassword. In theory, this means "
        "that the server to which you connected\ncould be a spoof server. Consequently, the "
        "connection was aborted.\n(Note: The password was not disclosed to the server during all "
        "this).");
    return;
  }
  tr_write_string_eoc_x(t, 3, "OK");

  // The order K, X, Y is part of the protocol: the server must hash the same bytes to reach the
  // same S. Both random numbers enter, so S differs between exchanges even with one password.
  std::memcpy(z.material, z.k, w.digest);
  std::memcpy(z.material + w.digest, z.x, w.random);
  std::memcpy(z.material + w.digest + w.random, z.y, w.random);
  zn_auth_hash(w, z.material, w.digest + 2 * w.random, z.s);

  // The buffer still holds the decrypted answer. Without the clearing, a 20-byte H(P) would be
  // followed by 12 bytes of it instead of zeros.
  std::memset(z.buffer, 0, sizeof z.buffer);
  std::memcpy(z.buffer, z.hp, w.digest);  // H(P) and zero fill to 32 bytes
  if (!zn_auth_crypt(w, true, z.s, z.buffer, 32)) {
    *es = es_create(ZN_ERROR_NETWORK, "Encryption of the proof failed.");
    return;
  }
  tr_write_eoc_x(t, 4, z.buffer, 32);
  tr_wait_eoc_x(t, 4);
  zn_trans_read_word_x(t, 4, word);
  if (is_word(word, "OK")) {
    end_switching_x(t, &w, z.s);
    return;
  }
  if (is_word(word, "Bye")) {
    *es = site_error(w, PROOF_REJECTED, ZN_ERROR_NETWORK,
                     "The server rejected the hashed password in Auth.Chan4.\nThis implies an "
                     "error in the client or server software.\n(Note: The password was not "
                     "disclosed to the server).");
    return;
  }
  *es = bad_answer(w, BAD_CHANNEL_4, "Auth.Chan4");
}

void authenticate_x(transact_t* t, const zn_credential* credential, u64* es) {
  tr_write_string_eoc_x(t, 0, "Authenticate");
  tr_wait_eoc_x(t, 1);
  char default_name[ZN_TRANS_WORD_SIZE];
  char list[ZN_TRANS_WORD_SIZE];
  zn_trans_read_word_x(t, 1, default_name);
  zn_trans_read_word_x(t, 5, list);

  const u32 own = credential->security_method;
  const char* own_name = own == ZN_SECURITY_METHOD_UNKNOWN ? "" : zn_security_method_name(own);
  u32 method = ZN_SECURITY_METHOD_UNKNOWN;
  // With no method of its own the client follows the server's default; otherwise its method must
  // be the default or stand in the list.
  if (own_name[0] == '\0') {
    method = zn_security_method_parse(default_name);
  } else if (hx_string_equal(own_name, default_name, HX_CASE_INSENSITIVE) ||
             in_list(list, own_name)) {
    method = own;
  }
  // A server's default may name a number no client method has.
  if (method == 2 || method == 3) method = ZN_SECURITY_METHOD_UNKNOWN;
  // TLS needs a context for the handshake; without one the method counts as unavailable and ends
  // in the mismatch error below.
  if (method == ZN_SECURITY_METHOD_TLS_SHA256_AES256 && credential->context == nullptr)
    method = ZN_SECURITY_METHOD_UNKNOWN;
  if (method != ZN_SECURITY_METHOD_UNKNOWN)
    tr_write_string_x(t, 5, zn_security_method_name(method));
  // Sent even when no method was chosen, so channel 5 then ends empty.
  tr_send_eoc_x(t, 5);

  if (method == ZN_SECURITY_METHOD_UNKNOWN) {
    bye_x(t);
    *es = es_create(ZN_ERROR_SECURITY_METHOD,
                    "You specified the \"%s\" security method for this connection.\nHowever, the "
                    "server uses security method(s) \"%s\".",
                    own_name, list[0] != '\0' ? list : default_name);
    return;
  }
  const rope* password = credential->password;
  zn_auth_widths w{};
  switch (method) {
    case ZN_SECURITY_METHOD_NONE:
      // A password signals that the caller expects authentication, so the None method is refused
      // rather than silently accepted.
      if (password != nullptr && rope_length(password) != 0) {
        bye_x(t);
        *es = es_create(ZN_ERROR_NETWORK_PASSWORD, "Internal reference #C802D089.");
        es_add(*es,
               "You provided a password, but the server is using the None security\nmethod and "
               "does not perform any authentication or channel encryption.\nAborting, in case "
               "you were relying on getting a secure connection.\nTo connect to this server, do "
               "not provide a password.");
        return;
      }
      tr_write_string_eoc_x(t, 1, "OK");
      end_switching_x(t, nullptr, nullptr);
      return;
    case ZN_SECURITY_METHOD_TLS_SHA256_AES256: {
      tr_write_string_x(t, 1, "OK");
      tr_send_eot_x(t);
      // Both directions reach EOT before the handshake starts, and the transaction ends only once
      // it has succeeded.
      tr_wait_eot_x(t);
      const u64 e = tr_secure_client(t, credential->context);
      if (e) {
        *es = e;
        return;
      }
      tr_end_x(t);
      return;
    }
    default:
      zn_auth_widths_of(method, &w);
      exchange_x(t, method, w, password, es);
      return;
  }
}

}  // namespace

// Fills in the sizes for a hash method, where block is always random + digest. For any other
// method it returns false and leaves *w untouched.
bool zn_auth_widths_of(u32 method, zn_auth_widths* w) {
  switch (method) {
    case ZN_SECURITY_METHOD_SHA_AES:
    case ZN_SECURITY_METHOD_SHA_NONE:
      *w = {false, method == ZN_SECURITY_METHOD_SHA_AES, 20, 28, 48, ENCRYPT_AES128_CBC, 16};
      return true;
    case ZN_SECURITY_METHOD_SHA256_AES256:
    case ZN_SECURITY_METHOD_SHA256_NONE:
      *w = {true, method == ZN_SECURITY_METHOD_SHA256_AES256, 32, 32, 64, ENCRYPT_AES256_CBC, 32};
      return true;
    default:
      return false;
  }
}

// out must have room for the whole digest, 20 or 32 bytes.
void zn_auth_hash(const zn_auth_widths& w, const void* data, u64 length, u8* out) {
  if (w.sha256)
    SHA256(static_cast<const u8*>(data), length, out);
  else
    SHA1(static_cast<const u8*>(data), length, out);
}

// Works in place. The lengths passed here, 32, 48 and 64, are whole AES blocks. The failure's
// stack is freed, since callers report an error of their own.
bool zn_auth_crypt(const zn_auth_widths& w, bool encrypt, const u8* key, u8* buffer, u64 length) {
  const u64 es =
      encrypt_buffer(w.cipher, encrypt ? ENCRYPT_DIRECTION_ENCRYPT : ENCRYPT_DIRECTION_DECRYPT, key,
                     w.cipher_key, buffer, length);
  if (es == 0) return true;
  es_free(es);
  return false;
}

u64 zn_trans_authenticate_client(transact_t* t, const zn_credential* credential) {
  zn_credential_check(credential);
  return zn_trans_client_frame(t, [&](u64* es) { authenticate_x(t, credential, es); });
}
