// The XDR items the message records are built of, with the typing and the
// bounds that the records need. Internal to the message modules.
#ifndef KORVANE_PLUGIN_MESSAGES_OST_XDR_PRIM_H_
#define KORVANE_PLUGIN_MESSAGES_OST_XDR_PRIM_H_

#include <rpc/types.h>
#include <rpc/xdr.h>

#include <cstdint>

#include "plugin/messages/ost_xdr.h"

namespace ost_xdr_prim {

inline bool_t u64(XDR* x, uint64_t* v) { return xdr_u_hyper(x, reinterpret_cast<u_quad_t*>(v)); }
inline bool_t i64(XDR* x, int64_t* v) { return xdr_hyper(x, reinterpret_cast<quad_t*>(v)); }
inline bool_t u32(XDR* x, uint32_t* v) { return xdr_u_int(x, reinterpret_cast<u_int*>(v)); }
inline bool_t i32(XDR* x, int32_t* v) { return xdr_int(x, reinterpret_cast<int*>(v)); }
inline bool_t en(XDR* x, int32_t* v) { return xdr_enum(x, reinterpret_cast<enum_t*>(v)); }
inline bool_t bl(XDR* x, int32_t* v) { return xdr_bool(x, reinterpret_cast<bool_t*>(v)); }

// A 32-bit enum kept in a typed field.
template <class E>
inline bool_t en32(XDR* x, E* v) {
  static_assert(sizeof(E) == 4);
  return xdr_enum(x, reinterpret_cast<enum_t*>(v));
}

// A text. Without a bound of its own it is bounded by the message size,
// which refuses a hostile length before anything is allocated for it.
inline bool_t str(XDR* x, char** p, u_int bound = OST_XDR_MAX) {
  if (x->x_op == XDR_ENCODE && *p == nullptr) return FALSE;
  return xdr_string(x, p, bound < OST_XDR_MAX ? bound : OST_XDR_MAX);
}

inline bool_t opaque(XDR* x, unsigned char* p, u_int n) {
  return xdr_opaque(x, reinterpret_cast<char*>(p), n);
}

// A variable array of at most `max` elements.
inline bool_t array(XDR* x, char** val, u_int* len, u_int max, u_int elsize, ost_xdrproc_t proc) {
  return xdr_array(x, val, len, max, elsize, reinterpret_cast<xdrproc_t>(proc));
}

// Variable bytes (u_char<>), bounded by the message size.
inline bool_t bytes(XDR* x, char** val, u_int* len) { return xdr_bytes(x, val, len, OST_XDR_MAX); }

// A union discriminant without an arm fails encoding and decoding; the
// freeing pass has nothing to release for it.
inline bool_t no_arm(XDR* x) { return x->x_op == XDR_FREE ? TRUE : FALSE; }

}  // namespace ost_xdr_prim

#endif  // KORVANE_PLUGIN_MESSAGES_OST_XDR_PRIM_H_
