// Socket addresses: the candidate endpoints (address, port, socket type,
// protocol) that a host and port resolve to, as sockets connect to and
// listen on them. The list is the resolver's; `current` is the entry the
// accessors read, moved on by hx_socket_addr_next when a candidate fails.
//
// Errors are error stacks; NULL or damaged objects and families other than
// IPv4 and IPv6 assert. Ownership: the object owns its list. Thread safety:
// an object is used by one thread at a time.
#ifndef HALVEX_NET_HX_SOCKET_ADDR_H
#define HALVEX_NET_HX_SOCKET_ADDR_H

#include "halvex/foundation/hx_types.h"

struct addrinfo;
struct rope;

inline constexpr u32 HX_SOCKET_ADDR_MAG1 = 0xb706e8f5;
inline constexpr u32 HX_SOCKET_ADDR_MAG2 = 0xa2a0d12f;

struct hx_socket_addr_t {
  u32 mag1;           // HX_SOCKET_ADDR_MAG1 while alive
  addrinfo* list;     // the whole resolver result; owned
  addrinfo* current;  // the entry the accessors read
  u32 mag2;           // HX_SOCKET_ADDR_MAG2 while alive
};

// Candidates for connecting to host:port (first entry current).
u64 hx_socket_addr_create_client(const char* host, u64 port, hx_socket_addr_t** out);
// Candidates for listening; "*" is the wildcard address. The first IPv6
// entry is current where the system offers one.
u64 hx_socket_addr_create_server(const char* host, u64 port, hx_socket_addr_t** out);
// From a system socket address (a peer or a local endpoint); an IPv6
// address mapped from IPv4 becomes the plain IPv4 address.
u64 hx_socket_addr_create_from_sockaddr(const void* sockaddr, u32 length, hx_socket_addr_t** out);
// Asserts "NULL socket address object!", "Invalid header magic", "Invalid
// footer magic".
bool hx_socket_addr_check(const hx_socket_addr_t* a);
void hx_socket_addr_destroy(hx_socket_addr_t* a);

// Anything but AF_INET or AF_INET6 asserts "Invalid socket address family.".
i32 hx_socket_addr_get_family(const hx_socket_addr_t* a);
i32 hx_socket_addr_get_socktype(const hx_socket_addr_t* a);
i32 hx_socket_addr_get_protocol(const hx_socket_addr_t* a);
const void* hx_socket_addr_get_sockaddr(const hx_socket_addr_t* a);
u32 hx_socket_addr_get_length(const hx_socket_addr_t* a);
// Numeric host text of the current entry, replacing the rope's contents.
u64 hx_socket_addr_get_host(const hx_socket_addr_t* a, rope* host);
u64 hx_socket_addr_get_port(const hx_socket_addr_t* a, u16* port);
// Moves to the next entry; false (current unchanged) at the last.
bool hx_socket_addr_next(hx_socket_addr_t* a);
// The first `prefix` bits of the two addresses agree (IPv4 against an IPv4
// mapped IPv6 address compares the IPv4 part); prefix 0 is always true.
bool hx_socket_addr_prefix_equal(const hx_socket_addr_t* a, const hx_socket_addr_t* b, u8 prefix);
bool hx_socket_addr_equal(const hx_socket_addr_t* a, const hx_socket_addr_t* b);

// Test seam: the resolver behind the constructors (getaddrinfo's
// signature); NULL restores getaddrinfo. The list it returns is released
// with freeaddrinfo. Not for concurrent use with lookups.
typedef int (*hx_socket_addr_resolver_fn)(const char* host, const char* service,
                                          const addrinfo* hints, addrinfo** result);
void hx_socket_addr_set_resolver(hx_socket_addr_resolver_fn resolver);

#endif
