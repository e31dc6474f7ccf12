/*
 * Turns a host and port, or a raw system address, into an owned resolver list with a cursor on one
 * entry, and answers questions about that entry. Constructors pass through lookup, which calls
 * getaddrinfo or an installed replacement and turns failures into error stacks; wrap then takes
 * over the list. Accessors and comparisons read only the cursor's entry, so their answers change
 * once hx_socket_addr_next has moved it. The resolver pointer is the one piece of state shared
 * between objects.
 */
#include "halvex/net/hx_socket_addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_string.h"

namespace {

std::atomic<hx_socket_addr_resolver_fn> g_resolver{nullptr};

int resolve(const char* host, const char* service, const addrinfo* hints, addrinfo** result) {
  // Loaded once into a local, so the null test and the call see the same pointer even if the
  // resolver is replaced in between.
  hx_socket_addr_resolver_fn r = g_resolver.load();
  return r ? r(host, service, hints, result) : getaddrinfo(host, service, hints, result);
}

// EAI_SYSTEM means the cause is in errno, so that is reported instead. Other codes keep their own
// number and gai_strerror text; glibc's are negative, so -2 is stored as 4294967294.
u64 resolver_error(int rc) {
  if (rc == EAI_SYSTEM && errno) return es_create_os_reference(errno, "#F537B4C2");
  u64 es = es_create(static_cast<u32>(rc), "Internal reference #F537B4C2.");
  es_add(es, "%s.", gai_strerror(rc));
  return es;
}

// getaddrinfo as an error stack.
u64 lookup(const char* host, const char* service, const addrinfo* hints, addrinfo** list) {
  *list = nullptr;
  // Cleared so that resolver_error can't pick up a value left by an earlier call when the resolver
  // reports EAI_SYSTEM.
  errno = 0;
  int rc = resolve(host, service, hints, list);
  if (rc == 0) return 0;
  u64 es = resolver_error(rc);
  es_add(es, "Error creating socket address \"%s\".", host ? host : "*");
  return es;
}

// Takes ownership of the list. `current` must point into it, as it is never freed separately.
hx_socket_addr_t* wrap(addrinfo* list, addrinfo* current) {
  hx_socket_addr_t* a = static_cast<hx_socket_addr_t*>(mb_allocate(sizeof(hx_socket_addr_t)));
  hx_guard_set(a, HX_SOCKET_ADDR_MAG1, HX_SOCKET_ADDR_MAG2);
  a->list = list;
  a->current = current;
  return a;
}

u64 create(const char* host, u64 port, bool passive, hx_socket_addr_t** out) {
  *out = nullptr;
  // Room for the longest u64, 18446744073709551615 (20 digits), and the terminator.
  char service[21];
  std::snprintf(service, sizeof(service), "%lu", static_cast<unsigned long>(port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_ADDRCONFIG | AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* list = nullptr;
  u64 es = lookup(host, service, &hints, &list);
  if (es) {
    // The literal attempt's error is dropped whatever its cause; the caller sees only the error of
    // the second attempt, which allows names.
    es_free(es);
    hints.ai_flags &= ~AI_NUMERICHOST;
    es = lookup(host, service, &hints, &list);
    if (es) return es;
  }
  if (!list) {
    HX_FAIL("NULL addrinfo.");
    return es_create(ES_GENERAL, "NULL addrinfo.");
  }
  // Only the cursor moves to the IPv6 entry; `list` stays at the head, which freeaddrinfo needs.
  // Entries before the cursor are then out of reach of hx_socket_addr_next, which goes forward
  // only.
  addrinfo* current = list;
  if (passive) {
    for (addrinfo* p = list; p; p = p->ai_next) {
      if (p->ai_family == AF_INET6) {
        current = p;
        break;
      }
    }
  }
  *out = wrap(list, current);
  return 0;
}

const u8 kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Address bytes in network order, so the leading bits of a prefix come first. Everything but
// AF_INET is read as IPv6, so the family must be checked beforehand.
const u8* bytes_of(const addrinfo* p, u64* n) {
  if (p->ai_family == AF_INET) {
    *n = 4;
    return reinterpret_cast<const u8*>(&reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr);
  }
  *n = 16;
  return reinterpret_cast<const u8*>(&reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr);
}

}  // namespace

void hx_socket_addr_set_resolver(hx_socket_addr_resolver_fn resolver) {
  g_resolver.store(resolver);
}

u64 hx_socket_addr_create_client(const char* host, u64 port, hx_socket_addr_t** out) {
  return create(host, port, false, out);
}

u64 hx_socket_addr_create_server(const char* host, u64 port, hx_socket_addr_t** out) {
  // A null host together with AI_PASSIVE is how getaddrinfo is asked for the wildcard address.
  return create(host && std::strcmp(host, "*") == 0 ? nullptr : host, port, true, out);
}

// Converts the address to numeric text and resolves that again, so the object holds a resolver
// list like the others and is destroyed the same way.
u64 hx_socket_addr_create_from_sockaddr(const void* sockaddr, u32 length, hx_socket_addr_t** out) {
  *out = nullptr;
  char host[1025], service[32];
  int rc = getnameinfo(static_cast<const struct sockaddr*>(sockaddr), length, host, sizeof(host),
                       service, sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV);
  if (rc != 0) {
    u64 es = es_create(static_cast<u32>(rc), "Internal reference #FB4A9173.");
    es_add(es, "%s.", gai_strerror(rc));
    es_add(es, "Error creating socket address.");
    return es;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  const sockaddr_in6* v6 = static_cast<const sockaddr_in6*>(sockaddr);
  // The length is tested first, so a shorter IPv4 address is never read as a sockaddr_in6.
  if (length >= sizeof(sockaddr_in6) && v6->sin6_family == AF_INET6 &&
      std::memcmp(&v6->sin6_addr, kMappedPrefix, 12) == 0) {
    // A v4 client of a dual-stack listener is a v4 peer.
    hints.ai_family = AF_INET;
    hints.ai_flags |= AI_V4MAPPED;
    inet_ntop(AF_INET, reinterpret_cast<const u8*>(&v6->sin6_addr) + 12, host, sizeof(host));
  }
  addrinfo* list = nullptr;
  u64 es = lookup(host, service, &hints, &list);
  if (es) return es;
  *out = wrap(list, list);
  return 0;
}

bool hx_socket_addr_check(const hx_socket_addr_t* a) {
  return HX_GUARD_CHECK(a, HX_SOCKET_ADDR_MAG1, HX_SOCKET_ADDR_MAG2, "NULL socket address object!",
                        "Invalid header magic", "Invalid footer magic");
}

void hx_socket_addr_destroy(hx_socket_addr_t* a) {
  hx_socket_addr_check(a);
  if (a->list) freeaddrinfo(a->list);
  hx_guard_clear(a, HX_SOCKET_ADDR_MAG1, HX_SOCKET_ADDR_MAG2);
  mb_free(a);
}

i32 hx_socket_addr_get_family(const hx_socket_addr_t* a) {
  hx_socket_addr_check(a);
  i32 f = a->current->ai_family;
  HX_ASSERT(f == AF_INET || f == AF_INET6, "Invalid socket address family.");
  return f;
}

i32 hx_socket_addr_get_socktype(const hx_socket_addr_t* a) { return a->current->ai_socktype; }
i32 hx_socket_addr_get_protocol(const hx_socket_addr_t* a) { return a->current->ai_protocol; }
// Points into the object's list: not to be freed by the caller, and invalid after
// hx_socket_addr_destroy.
const void* hx_socket_addr_get_sockaddr(const hx_socket_addr_t* a) { return a->current->ai_addr; }
u32 hx_socket_addr_get_length(const hx_socket_addr_t* a) { return a->current->ai_addrlen; }

u64 hx_socket_addr_get_host(const hx_socket_addr_t* a, rope* host) {
  hx_socket_addr_check(a);
  HX_ASSERT(host != nullptr, "NULL host rope.");
  char text[1025];
  int rc = getnameinfo(a->current->ai_addr, a->current->ai_addrlen, text, sizeof(text), nullptr, 0,
                       NI_NUMERICHOST);
  if (rc != 0) {
    u64 es = es_create(static_cast<u32>(rc), "%s.", gai_strerror(rc));
    es_add(es, "Error getting socket address host.");
    return es;
  }
  // Reached only on success, so a failed call leaves the rope as it was.
  rope_set_cstr(host, text);
  return 0;
}

u64 hx_socket_addr_get_port(const hx_socket_addr_t* a, u16* port) {
  hx_socket_addr_check(a);
  HX_ASSERT(port != nullptr, "NULL port argument.");
  char service[32];
  int rc = getnameinfo(a->current->ai_addr, a->current->ai_addrlen, nullptr, 0, service,
                       sizeof(service), NI_NUMERICSERV);
  if (rc != 0) {
    u64 es = es_create(static_cast<u32>(rc), "%s.", gai_strerror(rc));
    es_add(es, "Error determining socket address port.");
    return es;
  }
  // The port is taken from its decimal text, which spares a case for each family; a non-null
  // result is the reason the text was refused.
  const char* why = hx_string_to_u16(service, port);
  return why ? es_create(ES_INVALID_ARGUMENT, "%s", why) : 0;
}

bool hx_socket_addr_next(hx_socket_addr_t* a) {
  hx_socket_addr_check(a);
  if (!a->current->ai_next) return false;
  a->current = a->current->ai_next;
  return true;
}

bool hx_socket_addr_prefix_equal(const hx_socket_addr_t* a, const hx_socket_addr_t* b, u8 prefix) {
  hx_socket_addr_check(a);
  hx_socket_addr_check(b);
  const addrinfo *pa = a->current, *pb = b->current;
  // Must come before bytes_of, which would read an unknown family as IPv6.
  for (const addrinfo* p : {pa, pb}) {
    if (p->ai_family != AF_INET && p->ai_family != AF_INET6) {
      HX_FAIL("Invalid protocol");
      return false;
    }
  }
  u64 na = 0, nb = 0;
  const u8* ba = bytes_of(pa, &na);
  const u8* bb = bytes_of(pb, &nb);
  if (na != nb) {
    // Mixed families: the IPv6 side must be a mapped IPv4 address.
    const u8*& v6 = na == 16 ? ba : bb;
    if (std::memcmp(v6, kMappedPrefix, 12) != 0) return false;
    v6 += 12;
    na = nb = 4;
  }
  if (prefix == 0) return true;
  // Longer prefixes mean the whole address. This also keeps the index prefix / 8 below inside the
  // address.
  if (prefix >= 8 * na) return std::memcmp(ba, bb, na) == 0;
  for (u64 i = 0; i < prefix / 8u; i++)
    if (ba[i] != bb[i]) return false;
  if (prefix % 8) {
    // Masks the bits left after the whole bytes: prefix 20 compares two bytes, then the top four
    // bits of the third with 0xF0.
    u8 top = static_cast<u8>(0xFF << (8 - prefix % 8));
    if ((ba[prefix / 8] ^ bb[prefix / 8]) & top) return false;
  }
  return true;
}

bool hx_socket_addr_equal(const hx_socket_addr_t* a, const hx_socket_addr_t* b) {
  // 255 exceeds the 128 bits of an IPv6 address, so the whole address is compared; ports are not.
  return hx_socket_addr_prefix_equal(a, b, 255);
}
