// The secure-hash family of signature functions: sha0, sha1 and sha256.
//
// sha1 and sha256 run OpenSSL's digests (EVP), which use the processor's
// SHA instructions where present; their state holds two OpenSSL contexts,
// released through the entry's finalise function. Retrieves finish a copy
// of the context, so an object goes on after a retrieve (a menu tag can be
// taken in the middle of a stream). sha0, the first FIPS 180 algorithm
// (without the rotation in the message schedule), is computed here: current
// OpenSSL no longer offers it.
//
// The entries are reached through hx_signature_lookup (hx_signature.h);
// they are declared here for the registry and for tests.
//
// Thread safety: reentrant.
#ifndef HALVEX_DATAPATH_HX_SF_SHA_H
#define HALVEX_DATAPATH_HX_SF_SHA_H

#include "halvex/datapath/hx_signature.h"

extern const sg_entry sf_sha0_entry;
extern const sg_entry sf_sha1_entry;
extern const sg_entry sf_sha256_entry;

// The entry of a SHA id (SG_SHA0, SG_SHA1, SG_SHA256); asserts "Signature
// %d is not a SHA variant." for any other id.
const sg_entry* sf_sha_entry_of(u32 id);

#endif
