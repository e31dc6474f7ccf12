// Network addresses: one resolved IPv4 or IPv6 host address (no port), its
// text, family, equality, and the address filters that servers and
// configuration files use to admit peers.
//
// Filters: "*" admits everything; otherwise comma-separated entries of one
// family each. IPv4 entries are four fields "a.b.c.d", IPv6 entries eight
// ":"-separated fields (with "::" shorthand); a field is a number or "*"
// (the peer's own field), and an entry may end in "/width". An entry of the
// other family is ignored. Each entry's width is its own: an entry without
// "/" compares every bit, whatever an earlier entry gave.
//
// Errors are error stacks; filter syntax errors carry ES_NO_CODE, family
// and comma errors 50008, shorthand errors 50002. The filter is outside
// input: any bytes give an answer or an error, never an assertion.
// Programming errors (NULL or damaged objects, an unknown conversion kind,
// a failing gethostname) assert.
//
// Ownership: objects come from the library allocator and are freed by
// hx_net_addr_destroy. Thread safety: none inside; the resolver is
// thread-safe, an object is used by one thread at a time.
#ifndef HALVEX_NET_HX_NET_ADDR_H
#define HALVEX_NET_HX_NET_ADDR_H

#include "halvex/foundation/hx_types.h"

struct rope;

inline constexpr u32 HX_NET_ADDR_MAG1 = 0x9a9bb875;
inline constexpr u32 HX_NET_ADDR_MAG2 = 0x9210c0fd;

inline constexpr u32 HX_NET_ADDR_NUMERIC = 0;  // conversion kinds of hx_net_addr_to_text
inline constexpr u32 HX_NET_ADDR_NAME = 1;

struct hx_net_addr_t {
  u32 mag1;         // HX_NET_ADDR_MAG1 while alive
  i32 family;       // AF_INET or AF_INET6
  u8 address[128];  // the resolver's socket address, byte for byte
  u32 length;       // valid bytes of address
  u32 mag2;         // HX_NET_ADDR_MAG2 while alive
};

// Resolves a host name or numeric text (family 0 any, AF_INET, AF_INET6);
// with allow_lookup false only numeric text is accepted. *out is NULL on
// failure ("Error resolving address \"%s\".").
u64 hx_net_addr_resolve(const char* text, i32 family, bool allow_lookup, hx_net_addr_t** out);
// An address from a system socket address of `length` bytes (at most 128).
hx_net_addr_t* hx_net_addr_from_sockaddr(const void* sockaddr, u32 length);
// Asserts "NULL network address object!", "Invalid header magic", "Invalid
// footer magic".
bool hx_net_addr_check(const hx_net_addr_t* a);
void hx_net_addr_destroy(hx_net_addr_t* a);

i32 hx_net_addr_get_family(const hx_net_addr_t* a);
// Replaces the rope with the numeric text (kind 0) or the name, falling back
// to the numeric text (kind 1). Another kind asserts "Invalid resolve type
// requested.". Failure: code 50011, "Error converting network address.".
u64 hx_net_addr_to_text(const hx_net_addr_t* a, u32 kind, rope* text);
// Numeric form and family of a numeric text; false (rope empty) otherwise.
bool hx_net_addr_normalise_text(const char* text, rope* normal, i32* family);
// The host's own address in a family (gethostname, then a lookup).
u64 hx_net_addr_local(i32 family, hx_net_addr_t** out);
// The host's name as the resolver knows it. When resolution fails the rope
// holds the plain host name and the error is returned; callers use a
// non-empty rope either way.
u64 hx_net_addr_local_name(rope* name);
// Same family and address bytes (ports and scope ignored).
bool hx_net_addr_equal(const hx_net_addr_t* a, const hx_net_addr_t* b);

// Whether the address passes the filter (see above). A later entry's syntax
// error is returned even when an earlier one matched; *matched then holds
// what was found so far.
u64 hx_net_addr_match_filter(const hx_net_addr_t* a, const char* filter, bool* matched);
// The same over n bytes, which may hold any value (NUL included).
u64 hx_net_addr_match_filter_bytes(const hx_net_addr_t* a, const u8* filter, u64 n, bool* matched);
// Masked field comparison: b bits a field (8 or 16), n fields (4 or 8); a
// width above n * b asserts "Mask exceeds field width!".
bool hx_net_addr_fields_match(i32 family, const u64* address_fields, const u64* entry_fields,
                              u64 width);

#endif
