/*
 * Runs the answering side of the Authenticate transaction over channels 1 to 5. authenticate_x
 * sends the method list and a default, reads the client's verdict and choice, then ends plainly,
 * turns the socket to TLS, or calls exchange_x for the password methods. exchange_x checks the
 * client's challenge with the stored K, proves K in return, derives S and checks H(P) under it. S
 * or TLS takes effect only after both sides have sent EOT. A refusal is logged and becomes
 * ZN_TRANS_CLOSE.
 */
#include "zarnel/session/zn_trans_auth_server.h"

#include <openssl/crypto.h>

#include <cstring>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_encrypt.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/client/zn_security_method.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/session/zn_trans_auth.h"

#define AUTH_LOG(log, level, ...) log_printf(log, level, __FILE__, __func__, __LINE__, __VA_ARGS__)

namespace {

void (*g_random_source)(void* buffer, u64 length) = nullptr;

// Holds what exchange_x must not leave behind, so that each early return wipes it through the
// destructor. Sizes fit the SHA-256 methods; SHA-1 uses 28 bytes of x and y and 20 of s.
struct Secrets {
  u8 x[32];         // X' as the client's challenge gave it
  u8 y[32];         // Y
  u8 hy[32];        // H(Y), then H(X') while checking
  u8 s[32];         // S
  u8 buffer[64];    // challenge, answer and proof
  u8 material[96];  // K | X | Y
  Secrets() { std::memset(this, 0, sizeof *this); }
  // An optimizer may drop a plain memset on a dying object; OPENSSL_cleanse stays.
  ~Secrets() { OPENSSL_cleanse(this, sizeof *this); }
  Secrets(const Secrets&) = delete;
  Secrets& operator=(const Secrets&) = delete;
};

bool is_word(const char* text, const char* word) { return std::strcmp(text, word) == 0; }

// Refuses on the given channel. The EOT follows without an EOC, and nothing waits for the client's
// EOT because the callers give up the transaction at once.
void bye_x(transact_t* t, u16 ch) {
  tr_write_string_x(t, ch, "Bye");
  tr_send_eot_x(t);
}

// True when the client authenticated; the transaction has then ended.
bool exchange_x(transact_t* t, log_object* log, const zn_config_security_method& entry,
                const zn_auth_widths& w) {
  const char* name = zn_security_method_name(entry.method);
  Secrets z;
  if (g_random_source != nullptr)
    g_random_source(z.y, w.random);
  else
    encrypt_random_bytes(z.y, w.random);
  zn_auth_hash(w, z.y, w.random, z.hy);

  tr_wait_eoc_x(t, 2);
  bool complete = false;
  u64 count = 0;
  u64 es = 0;
  // Only the exact block size is read, 48 bytes for SHA-1 or 64 for SHA-256, so 47 and 49 both
  // leave complete false. A read error is freed and ends in the same refusal.
  if (tr_bytes_available(t, 2) == w.block) {
    es = tr_read_exact(t, 2, z.buffer, w.block, &complete, &count);
    if (es) es_free(es);
  }
  if (!complete) {
    AUTH_LOG(log, LOG_SEVERE, "In %s authentication, client provided wrong length %s.", name,
             w.sha256 ? "AES256(X;H(X))" : "AES(X;H(X))");
    bye_x(t, 2);
    return false;
  }
  u8 hx[32];
  // Decryption is in place: buffer now holds X in its first w.random bytes and the claimed H(X)
  // right behind, for SHA-1 at offset 28.
  const bool decrypted = zn_auth_crypt(w, false, entry.key, z.buffer, w.block);
  std::memcpy(z.x, z.buffer, w.random);
  zn_auth_hash(w, z.x, w.random, hx);
  const bool consistent = decrypted && CRYPTO_memcmp(hx, z.buffer + w.random, w.digest) == 0;
  OPENSSL_cleanse(hx, sizeof hx);
  if (decrypted && CRYPTO_memcmp(z.x, z.y, w.random) == 0) {
    // A replay or a broken generator: refuse and close, the server goes on.
    AUTH_LOG(log, LOG_FATAL,
             "In a coincidence that defies the imagination, two %u-bit random numbers generated "
             "by the client and the %s are identical. This suggests very bad random number "
             "generation or some form of stored-replay attack.",
             w.random * 8, "server");
    bye_x(t, 2);
    return false;
  }
  // A wrong password shows here, because another K decrypts to noise whose tail does not match the
  // digest of its head. A cipher failure takes the same path.
  if (!consistent) {
    AUTH_LOG(log, LOG_SEVERE,
             "In %s authentication, client provided incorrect password (X vs H(X) error).", name);
    bye_x(t, 2);
    return false;
  }
  tr_write_string_eoc_x(t, 2, "OK");
  std::memcpy(z.buffer, z.y, w.random);
  std::memcpy(z.buffer + w.random, z.hy, w.digest);
  if (!zn_auth_crypt(w, true, entry.key, z.buffer, w.block)) {
    AUTH_LOG(log, LOG_SEVERE, "In %s authentication, the answer could not be encrypted.", name);
    bye_x(t, 3);
    return false;
  }
  tr_write_eoc_x(t, 3, z.buffer, w.block);

  // K | X | Y takes 20 + 28 + 28 = 76 bytes for SHA-1 and 96, the whole array, for SHA-256. The
  // client must join them in the same order or S differs.
  std::memcpy(z.material, entry.key, w.digest);
  std::memcpy(z.material + w.digest, z.x, w.random);
  std::memcpy(z.material + w.digest + w.random, z.y, w.random);
  zn_auth_hash(w, z.material, w.digest + 2 * w.random, z.s);

  char word[ZN_TRANS_WORD_SIZE];
  tr_wait_eoc_x(t, 3);
  zn_trans_read_word_x(t, 3, word);
  if (is_word(word, "Bye")) {
    const char* challenge = w.sha256 ? "AES256(X,H(X))" : "AES(X,H(X))";
    AUTH_LOG(log, LOG_SEVERE,
             "In %s authentication, the client identified the %s's Y;H(Y) as invalid. As the "
             "client had already provided a valid %s, this is unexpected and suggests an attack "
             "or a bug in the %s or client.",
             name, "server", challenge, "server");
    return false;
  }
  if (!is_word(word, "OK")) {
    AUTH_LOG(log, LOG_SEVERE, "In %s authentication, the client returned an incorrect response.",
             name);
    return false;
  }

  tr_wait_eoc_x(t, 4);
  complete = false;
  // The proof is 32 bytes for either hash: H(P) alone for SHA-256, 20 digest bytes and 12 of fill
  // for SHA-1, since the cipher takes whole 16-byte blocks.
  if (tr_bytes_available(t, 4) == 32) {
    es = tr_read_exact(t, 4, z.buffer, 32, &complete, &count);
    if (es) es_free(es);
  }
  if (!complete) {
    AUTH_LOG(log, LOG_SEVERE, "In %s authentication, client provided wrong length %s.", name,
             w.sha256 ? "AES256(H(P))" : "AES(H(P))");
    bye_x(t, 4);
    return false;
  }
  u8 k[32];
  const bool proof_decrypted = zn_auth_crypt(w, false, z.s, z.buffer, 32);
  // Hashing the received H(P) once more must give the stored K. This asks for more than the
  // challenge did: K alone suffices there, but H(P) cannot be worked out from K. The fill is not
  // hashed.
  zn_auth_hash(w, z.buffer, w.digest, k);
  const bool proven = proof_decrypted && CRYPTO_memcmp(k, entry.key, w.digest) == 0;
  OPENSSL_cleanse(k, sizeof k);
  if (!proven) {
    AUTH_LOG(log, LOG_SEVERE, "In %s authentication, client provided an incorrect H(P).", name);
    bye_x(t, 4);
    return false;
  }
  tr_write_string_eoc_x(t, 4, "OK");
  tr_send_eot_x(t);
  tr_wait_eot_x(t);
  // The EOTs above still travel in the clear. For SHA-1 only the first 16 of S's 20 bytes serve as
  // the key.
  if (w.encrypts) tr_enable_encryption_x(t, w.cipher, z.s, w.cipher_key);
  tr_end_x(t);
  return true;
}

// Needs a non-empty list, which zn_trans_authenticate_server ensures, as methods[0] is the default
// offer.
int authenticate_x(transact_t* t, log_object* log,
                   const std::vector<zn_config_security_method>& methods) {
  std::string list;
  zn_security_methods_text(methods, &list);
  AUTH_LOG(log, LOG_DEBUG, "Virtual %s's security method(s) \"%s\".", "server", list.c_str());
  u64 es = tr_write_string_eoc(t, 5, list.c_str());
  if (es == 0) es = tr_write_string_eoc(t, 1, zn_security_method_name(methods[0].method));
  if (es) {
    AUTH_LOG(log, LOG_SEVERE, "%s", es_text(es, ES_LAYOUT_LINE));
    es_free(es);
    return ZN_TRANS_CLOSE;
  }

  char word[ZN_TRANS_WORD_SIZE];
  tr_wait_eoc_x(t, 1);
  zn_trans_read_word_x(t, 1, word);
  if (is_word(word, "Bye")) {
    AUTH_LOG(log, LOG_SEVERE, "The client rejected the security method.");
    return ZN_TRANS_CLOSE;
  }
  if (!is_word(word, "OK")) {
    AUTH_LOG(log, LOG_SEVERE,
             "An error occurred in the client/%s transaction. In Auth.chan1, %s was expecting "
             "\"OK\" or \"Bye\", received \"%s\".",
             "server", "server", word);
    return ZN_TRANS_CLOSE;
  }

  const zn_config_security_method* entry = &methods[0];
  // An empty channel 5 means the client accepts the default. Nothing waits for this channel, so
  // the client has to write its choice before it closes channel 1.
  if (tr_bytes_available(t, 5) != 0) {
    zn_trans_read_word_x(t, 5, word);
    const u32 method = zn_security_method_parse(word);
    entry = nullptr;
    // Only a listed method can be picked, whatever else the parser knows. If the list holds one
    // twice, the last entry wins.
    for (const auto& m : methods)
      if (method != ZN_SECURITY_METHOD_UNKNOWN && m.method == method) entry = &m;
    if (entry == nullptr) {
      AUTH_LOG(log, LOG_SEVERE,
               "An error occurred in the client/%s transaction. In Auth.chan2, %s was expecting "
               "an authentication method, received \"%s\".",
               "server", "server", word);
      return ZN_TRANS_CLOSE;
    }
  }

  zn_auth_widths w{};
  switch (entry->method) {
    case ZN_SECURITY_METHOD_NONE:
      tr_send_eot_x(t);
      tr_wait_eot_x(t);
      tr_end_x(t);
      return ZN_TRANS_DONE;
    case ZN_SECURITY_METHOD_TLS_SHA256_AES256: {
      tr_wait_eot_x(t);
      tr_send_eot_x(t);
      es = tr_secure_server(t, entry->context);
      if (es) {
        log_errstack(log, LOG_ERROR, __FILE__, __func__, __LINE__, es);
        es_free(es);
        return ZN_TRANS_CLOSE;
      }
      tr_end_x(t);
      AUTH_LOG(log, LOG_INFORMATION, "The connection will be encrypted using %s from now on.",
               "TLS-AES256");
      return ZN_TRANS_DONE;
    }
    default:
      // The first test fills w before the second reads w.digest. exchange_x copies and compares
      // w.digest bytes of the key, so a shorter key must stop here.
      if (!zn_auth_widths_of(entry->method, &w) || entry->key_length < w.digest) {
        AUTH_LOG(log, LOG_SEVERE, "The security method has no key.");
        return ZN_TRANS_CLOSE;
      }
      if (!exchange_x(t, log, *entry, w)) return ZN_TRANS_CLOSE;
      if (w.encrypts)
        AUTH_LOG(log, LOG_INFORMATION, "The connection will be encrypted using %s from now on.",
                 w.sha256 ? "AES256-CBC" : "AES-CBC");
      return ZN_TRANS_DONE;
  }
}

}  // namespace

void zn_trans_auth_server_set_random_source(void (*source)(void* buffer, u64 length)) {
  g_random_source = source;
}

void zn_security_methods_text(const std::vector<zn_config_security_method>& methods,
                              std::string* out) {
  HX_ASSERT(out != nullptr && out->empty(), "zn_security_methods_text: Rope is not empty.");
  if (out == nullptr) return;
  out->clear();
  for (const auto& m : methods) {
    if (!out->empty()) out->append(", ");
    out->append(zn_security_method_name(m.method));
  }
}

int zn_trans_authenticate_server(transact_t* t, log_object* log,
                                 const std::vector<zn_config_security_method>& methods) {
  HX_ASSERT(!methods.empty(), "No security methods specified.");
  if (methods.empty()) return ZN_TRANS_CLOSE;
  return zn_trans_server_frame(log, [&](u64*) { return authenticate_x(t, log, methods); });
}
