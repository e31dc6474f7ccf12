/*
 * Keeps socket addresses as heap objects with guard marks at both ends, and turns them into text,
 * compares them and matches them against filters. Resolving text and wrapping a socket address
 * both end in one constructor that copies the bytes, so an object depends on no resolver or caller
 * memory and is released with hx_net_addr_destroy. Filter matching runs in stages: split the list
 * at commas, keep the entries of the address's family, write IPv6 shorthand out in full, then
 * parse each entry and compare it under its own mask. Failures come back as error stacks, 0
 * meaning success.
 */
#include "halvex/net/hx_net_addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_istream.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_parse.h"

namespace {

constexpr u64 kHostSize = 1025;

hx_net_addr_t* make(i32 family, const void* sockaddr, u32 length) {
  hx_net_addr_t* a = static_cast<hx_net_addr_t*>(mb_allocate(sizeof(hx_net_addr_t)));
  std::memset(a, 0, sizeof(*a));
  hx_guard_set(a, HX_NET_ADDR_MAG1, HX_NET_ADDR_MAG2);
  a->family = family;
  // A socket address longer than the storage is cut, and length holds what was really copied,
  // since getnameinfo is later given that length.
  a->length = length > sizeof(a->address) ? sizeof(a->address) : length;
  std::memcpy(a->address, sockaddr, a->length);
  return a;
}

// The address bytes of an IPv4 or IPv6 socket address (NULL for others).
const u8* address_bytes(const hx_net_addr_t* a, u64* n) {
  // Only the address itself is exposed, in network byte order; port and IPv6 scope stay out of
  // comparisons and filters.
  if (a->family == AF_INET) {
    *n = 4;
    return reinterpret_cast<const u8*>(&reinterpret_cast<const sockaddr_in*>(a->address)->sin_addr);
  }
  if (a->family == AF_INET6) {
    *n = 16;
    return reinterpret_cast<const u8*>(
        &reinterpret_cast<const sockaddr_in6*>(a->address)->sin6_addr);
  }
  *n = 0;
  return nullptr;
}

// The buffer must hold kHostSize bytes. gethostname may leave a truncated name without its
// terminator, hence the forced final zero.
void local_host_name(char* buffer) {
  if (gethostname(buffer, kHostSize) != 0) HX_FAIL("gethostname() failed (errno=%d).", errno);
  buffer[kHostSize - 1] = 0;
}

// ------------------------------------------------------------ filters

bool contains(const std::string& s, char c) { return s.find(c) != std::string::npos; }

// Each search restarts at the front of the string, so `to` must not contain `from`, or the loop
// would never end.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from))
    s.replace(at, from.size(), to);
}

// Writes the shorthand "::" of each entry out to eight groups.
u64 expand_ipv6(std::string& joined) {
  // A "::" at the edge of an entry gets a zero beside it, so that the gap stands between two
  // groups: "::1" becomes "0::1", and "fe80::/10" becomes "fe80::0/10". The replacements below do
  // the same before a mask and around commas.
  if (!joined.empty() && joined.front() == ':') joined.insert(0, "0");
  if (!joined.empty() && joined.back() == ':') joined += "0";
  replace_all(joined, ":/", ":0/");
  replace_all(joined, ",:", ",0:");
  replace_all(joined, ":,", ":0,");
  std::string out;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t end = joined.find(',', start);
    if (end == std::string::npos) end = joined.size();
    std::string entry = joined.substr(start, end - start);
    u64 groups = 0;
    size_t g = 0;
    while (g <= entry.size()) {
      size_t colon = entry.find(':', g);
      if (colon == std::string::npos) colon = entry.size();
      // Empty parts are not counted, so "0::1" has 2 groups, and a mask counts as part of the last
      // group.
      if (colon > g) groups++;
      g = colon + 1;
    }
    if (groups >= 2 && groups < 8) {
      size_t gap = entry.find("::");
      if (gap == std::string::npos)
        return es_create(ES_SYNTAX,
                         "Error Parsing address: Missing :: from shorthand IPv6 address");
      // The fill brings its own colons at both ends because it replaces both colons of the gap.
      // With 2 groups present it is ":" plus six "0:", turning "0::1" into "0:0:0:0:0:0:0:1".
      std::string fill = ":";
      for (u64 i = 0; i < 8 - groups; i++) fill += "0:";
      entry.replace(gap, 2, fill);
    }
    if (!out.empty() || start > 0) out += ',';
    out += entry;
    start = end + 1;
  }
  joined = out;
  return 0;
}

// One entry: fields, optional "/width". The stream stands after it.
u64 parse_entry(i_stream* is, bool v4, const u64* own, u64* fields, u64* width) {
  const u64 n = v4 ? 4 : 8;
  for (u64 i = 0; i < n; i++) {
    if (i > 0) {
      u64 es = pa_expect_string(is, v4 ? "." : ":", false);
      if (es) return es;
    }
    // A wildcard field takes the address's own value, so it compares equal under whatever mask
    // follows: "10.*.0.1" accepts any second field.
    if (is_peek_or_end(is) == '*') {
      is_advance(is);
      fields[i] = own[i];
      continue;
    }
    u64 es = v4 ? pa_decimal(is, 0, false, &fields[i])
                : pa_hexadecimal(is, 0, PA_CASE_MIXED, false, &fields[i]);
    if (es) return es;
    if (v4 && fields[i] > 255)
      return es_create(ES_NO_CODE, "IPv4 field value is greater than 255.");
    if (!v4 && fields[i] > 0xFFFF)
      return es_create(ES_NO_CODE, "IPv6 field value is greater than 0xFFFF.");
  }
  *width = v4 ? 32 : 128;
  // Without a mask the full width stands, so the entry must match in every bit. A width of 0 is
  // accepted and matches every address of the family.
  if (is_peek_or_end(is) == '/') {
    is_advance(is);
    u64 es = pa_decimal(is, 0, false, width);
    if (es) return es;
    if (v4 && *width > 32) return es_create(ES_NO_CODE, "Mask /width value is greater than 32.");
    if (!v4 && *width > 128) return es_create(ES_NO_CODE, "Mask /width value is greater than 128.");
  }
  return 0;
}

}  // namespace

// ------------------------------------------------------------ object

u64 hx_net_addr_resolve(const char* text, i32 family, bool allow_lookup, hx_net_addr_t** out) {
  *out = nullptr;
  addrinfo hints{};
  // Without lookup only numeric text is accepted and a host name fails, so the call never waits
  // for a name server.
  hints.ai_flags = allow_lookup ? AI_CANONNAME : AI_NUMERICHOST;
  hints.ai_family = family;
  addrinfo* list = nullptr;
  // Cleared first, so that a value left by an earlier call cannot be reported as the resolver's.
  errno = 0;
  int rc = getaddrinfo(text, nullptr, &hints, &list);
  if (rc != 0) {
    // errno means something only when the resolver says it does.
    u64 es = rc == EAI_SYSTEM && errno
                 ? es_create(hx_errno_to_code(errno), "%s.", hx_errno_text(errno))
                 : es_create(static_cast<u32>(rc), "%s.", gai_strerror(rc));
    es_add(es, "Error resolving address \"%s\".", text);
    return es;
  }
  *out = make(list->ai_family, list->ai_addr, list->ai_addrlen);
  // Only the first result was taken, and make copied it, so the whole list can go.
  freeaddrinfo(list);
  return 0;
}

// The family is read from the structure's own header; length must not exceed the bytes readable
// there.
hx_net_addr_t* hx_net_addr_from_sockaddr(const void* sockaddr, u32 length) {
  return make(static_cast<const struct sockaddr*>(sockaddr)->sa_family, sockaddr, length);
}

bool hx_net_addr_check(const hx_net_addr_t* a) {
  return HX_GUARD_CHECK(a, HX_NET_ADDR_MAG1, HX_NET_ADDR_MAG2, "NULL network address object!",
                        "Invalid header magic", "Invalid footer magic");
}

void hx_net_addr_destroy(hx_net_addr_t* a) {
  hx_net_addr_check(a);
  hx_guard_clear(a, HX_NET_ADDR_MAG1, HX_NET_ADDR_MAG2);
  a->family = 0;
  a->length = 0;
  mb_free(a);
}

i32 hx_net_addr_get_family(const hx_net_addr_t* a) {
  hx_net_addr_check(a);
  return a->family;
}

u64 hx_net_addr_to_text(const hx_net_addr_t* a, u32 kind, rope* text) {
  hx_net_addr_check(a);
  int flags;
  if (kind == HX_NET_ADDR_NUMERIC) {
    flags = NI_NUMERICHOST;
  } else if (kind == HX_NET_ADDR_NAME) {
    // With no flags getnameinfo tries a reverse lookup, which may block, and gives the numeric
    // form when no name is found.
    flags = 0;
  } else {
    HX_FAIL("Invalid resolve type requested.");
    flags = NI_NUMERICHOST;
  }
  char host[kHostSize];
  int rc = getnameinfo(reinterpret_cast<const sockaddr*>(a->address), a->length, host, sizeof(host),
                       nullptr, 0, flags);
  if (rc != 0) {
    u64 es = es_create(ES_SYSTEM_REFUSED, "%s.", gai_strerror(rc));
    es_add(es, "Error converting network address.");
    return es;
  }
  rope_set_cstr(text, host);
  return 0;
}

// Accepts numeric addresses only, as lookup is off. On false, normal is empty and the error is
// dropped; family should be used only after true.
bool hx_net_addr_normalise_text(const char* text, rope* normal, i32* family) {
  rope_clear(normal);
  hx_net_addr_t* a = nullptr;
  u64 es = hx_net_addr_resolve(text, 0, false, &a);
  if (!es) {
    *family = a->family;
    es = hx_net_addr_to_text(a, HX_NET_ADDR_NUMERIC, normal);
    hx_net_addr_destroy(a);
  }
  if (es) {
    es_free(es);
    rope_clear(normal);
    return false;
  }
  return true;
}

u64 hx_net_addr_local(i32 family, hx_net_addr_t** out) {
  char host[kHostSize];
  local_host_name(host);
  return hx_net_addr_resolve(host, family, true, out);
}

u64 hx_net_addr_local_name(rope* name) {
  char host[kHostSize];
  local_host_name(host);
  hx_net_addr_t* a = nullptr;
  u64 es = hx_net_addr_resolve(host, 0, true, &a);
  if (es) {
    // The bare host name is still handed over beside the error, so a caller may use it even when
    // resolving fails.
    rope_set_cstr(name, host);
    return es;
  }
  es = hx_net_addr_to_text(a, HX_NET_ADDR_NAME, name);
  hx_net_addr_destroy(a);
  if (es) {
    es_set_code(es, ES_SYSTEM_REFUSED);
    es_add(es, "Error converting local network address.");
  }
  return es;
}

// Addresses of different families are unequal, even an IPv4 address and its IPv6-mapped form.
// Families other than these two have no address bytes here and never compare equal.
bool hx_net_addr_equal(const hx_net_addr_t* a, const hx_net_addr_t* b) {
  hx_net_addr_check(a);
  hx_net_addr_check(b);
  if (a->family != b->family) return false;
  u64 na = 0, nb = 0;
  const u8* pa = address_bytes(a, &na);
  const u8* pb = address_bytes(b, &nb);
  return pa && na == nb && std::memcmp(pa, pb, na) == 0;
}

// Fields wholly inside the width are compared in full, the one it ends in by its upper bits, and
// the rest not at all. For IPv4 with width 20, fields 0 and 1 use 0xFF, field 2 uses 0xF0 (20 % 8
// = 4 bits) and field 3 uses 0.
bool hx_net_addr_fields_match(i32 family, const u64* address_fields, const u64* entry_fields,
                              u64 width) {
  const u64 bits = family == AF_INET ? 8 : 16;
  const u64 n = family == AF_INET ? 4 : 8;
  if (width > n * bits) {
    HX_FAIL("Mask exceeds field width!");
    width = n * bits;
  }
  const u64 full = (u64{1} << bits) - 1;
  for (u64 i = 0; i < n; i++) {
    u64 mask;
    if (i < width / bits)
      mask = full;
    else if (i == width / bits && width % bits)
      mask = full & ~((u64{1} << (bits - width % bits)) - 1);
    else
      mask = 0;
    if (((address_fields[i] ^ entry_fields[i]) & mask) != 0) return false;
  }
  return true;
}

u64 hx_net_addr_match_filter(const hx_net_addr_t* a, const char* filter, bool* matched) {
  return hx_net_addr_match_filter_bytes(a, reinterpret_cast<const u8*>(filter), std::strlen(filter),
                                        matched);
}

u64 hx_net_addr_match_filter_bytes(const hx_net_addr_t* a, const u8* filter, u64 n, bool* matched) {
  hx_net_addr_check(a);
  std::string text(reinterpret_cast<const char*>(filter), n);
  // Tested before the family, so a lone "*" matches addresses of every family.
  if (text == "*") {
    *matched = true;
    return 0;
  }
  bool v4;
  if (a->family == AF_INET)
    v4 = true;
  else if (a->family == AF_INET6)
    v4 = false;
  else
    return es_create(ES_NOT_SUPPORTED, "Unsupported matching for address family");
  const char mark = v4 ? '.' : ':';

  std::string joined;
  size_t start = 0;
  while (true) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(start, end - start);
    // An empty filter, a leading or trailing comma and a double comma all end here.
    if (piece.empty())
      return es_create(ES_NOT_SUPPORTED, "Error parsing filters. \nCheck for double commas");
    if (contains(piece, mark)) {
      if (!joined.empty()) joined += ',';
      joined += piece;
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  // Having no entry for this family is a plain mismatch, not an error.
  if (joined.empty()) {
    *matched = false;
    return 0;
  }
  if (!v4) {
    u64 es = expand_ipv6(joined);
    if (es) return es;
  }

  u64 own[8] = {};
  u64 count = 0;
  const u8* bytes = address_bytes(a, &count);
  // The address is brought into the form parse_entry yields: one byte per IPv4 field, two bytes,
  // high one first, per IPv6 group, so 0x20 0x01 gives 0x2001.
  for (u64 i = 0; i < (v4 ? 4u : 8u); i++)
    own[i] = v4 ? bytes[i] : (static_cast<u64>(bytes[2 * i]) << 8 | bytes[2 * i + 1]);

  *matched = false;
  i_stream* is = is_create();
  is_attach_bytes(is, reinterpret_cast<const u8*>(joined.data()), joined.size());
  u64 es = 0;
  while (!es) {
    u64 fields[8] = {}, width = 0;
    // Each entry starts from the full width: a mask belongs to its entry.
    es = parse_entry(is, v4, own, fields, &width);
    if (es) break;
    // The loop goes on after a match, so a malformed later entry is still reported. matched may
    // then already be true, and callers must look at the error first.
    if (hx_net_addr_fields_match(a->family, own, fields, width)) *matched = true;
    if (is_at_end(is)) break;
    if (is_peek(is) != ',') {
      es = es_create(ES_NO_CODE, "Expecting EOS or comma.");
      break;
    }
    is_advance(is);
  }
  is_destroy(is);
  return es;
}
