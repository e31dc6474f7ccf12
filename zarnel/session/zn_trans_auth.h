// Authenticate, the client half, and the password exchange's arithmetic
// both halves share.
//
// Client and server agree on one security method of the virtual server;
// for the password methods each proves to the other that it holds the same
// password without sending it (only E_K(X | H(X)) and E_S(H(P) | fill)
// cross, K = H(H(P)), S = H(K | X | Y)), and the encrypting methods switch
// the transaction package to encrypt every later parcel with S; the TLS
// method switches the socket to TLS. The wire is the peer's: CBC with a
// zero IV and no padding, no MAC, an unsalted K.
//
// Every step closes its channel with EOC and waits for the peer's; the
// switch to encryption or TLS comes after both EOTs, before the
// transaction ends.
//
// Secrets: H(P), K, S, X, Y and every decrypted buffer are wiped before
// this half returns; digests are compared in constant time; no password or
// key is logged or put in an error.
//
// Errors (the half's error stack): 10027 for password problems the user
// can mend, 10028 for a method mismatch, 10021 for protocol violations and
// spoofing signs and for transaction-package failures. The password
// exchange's failures start with an internal reference naming the site.
//
// Thread safety: one thread uses a transaction at a time.
#ifndef ZARNEL_SESSION_ZN_TRANS_AUTH_H
#define ZARNEL_SESSION_ZN_TRANS_AUTH_H

#include "halvex/foundation/hx_types.h"

struct transact_t;
struct zn_credential;

// The widths of a password method (4 to 7).
struct zn_auth_widths {
  bool sha256;     // SHA-256 and AES-256 (methods 6, 7), else SHA-1 and AES-128
  bool encrypts;   // later parcels are encrypted (methods 4, 6)
  u32 digest;      // D: 20 or 32
  u32 random;      // W: 28 or 32
  u32 block;       // B = W + D: 48 or 64
  u32 cipher;      // ENCRYPT_AES128_CBC or ENCRYPT_AES256_CBC
  u32 cipher_key;  // 16 or 32
};

// False (and *w untouched) for a method that is no password method.
bool zn_auth_widths_of(u32 method, zn_auth_widths* w);
// out = H(data) (w.digest bytes).
void zn_auth_hash(const zn_auth_widths& w, const void* data, u64 length, u8* out);
// Encrypts or decrypts whole cipher blocks in place with the first
// cipher_key bytes of key; false on a cipher failure.
bool zn_auth_crypt(const zn_auth_widths& w, bool encrypt, const u8* key, u8* buffer, u64 length);

// Runs the client half with the connection's credential (method name, and
// password or TLS context). Returns the error stack, 0 when the
// transaction ended authenticated.
u64 zn_trans_authenticate_client(transact_t* t, const zn_credential* credential);

#endif
