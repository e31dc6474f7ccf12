// What a format filter is to the framework: the answers of its callbacks,
// the records it describes itself with and fills, its six callbacks, the
// filter types and the byte readers its examine functions use. Every
// filter includes this and nothing else of the framework, so the framework,
// the catalogue, the registrar and the library all stand above the filters
// (zarnel/filter/README.md shows the order).
//
// A backup application's stream interleaves file data with record headers,
// counters and padding that change between backups. A format filter
// recognises those headers: given a position where its magic was found, it
// says how long the header is, where the next one begins and where a cut
// would help (zn_filter_result). Positions handed to and from a filter are
// relative to the current buffer; a header that began in an earlier buffer
// has a negative position.
//
// Faults of the data never fail a stream: a header a filter rejects or
// reports inconsistently only costs deduplication. Faults of the program
// (bad registrations, impossible states) are assertions.
#ifndef ZARNEL_FILTER_ZN_FILTER_INTERFACE_H
#define ZARNEL_FILTER_ZN_FILTER_INTERFACE_H

#include "halvex/foundation/hx_types.h"

struct log_object;

// ------------------------------------------------------------ result codes

// What process_header found (zn_filter_result::type).
inline constexpr u32 MIVO_FILTER_NONE = 0x092F4D50;     // no header of this format here
inline constexpr u32 MIVO_FILTER_HEADER = 0x0BF68050;   // a header was recognised
inline constexpr u32 MIVO_FILTER_PARTIAL = 0x096D8889;  // more bytes are needed
inline constexpr u32 MIVO_FILTER_SKIP = 0x03B910A9;     // no meta-data; keep following
// The callbacks' answer when they cannot work at all.
inline constexpr u32 MIVO_FILTER_ERROR = 0x03E4CAB2;

// Extra regions a header tells of (zn_filter_result::marker_type).
inline constexpr u32 MIVO_MARKER_NONE = 0x0C6F0C38;
inline constexpr u32 MIVO_MARKER_BOUNDARY = 0x0B5604B6;
inline constexpr u32 MIVO_MARKER_METADATA = 0x0AEC17CE;
inline constexpr u32 MIVO_MARKER_PADDING = 0x0C9F3E94;
inline constexpr u32 MIVO_MARKER_INVALID = 0x0267E4D3;

// Filter types, one per row of zn_filter_table.inc.
enum : u8 {
#define ZN_FILTER_PSEUDO(enumerator, name, type) ZN_FILTER_TYPE_##enumerator = type,
#define ZN_FILTER(enumerator, name, type, registration) ZN_FILTER_TYPE_##enumerator = type,
#include "zarnel/filter/zn_filter_table.inc"
#undef ZN_FILTER
#undef ZN_FILTER_PSEUDO
};

// Kinds of filter location.
enum : u32 {
  ZN_FILTER_LOCATION_BOUNDARY = 0,  // a cut point, length 0
  ZN_FILTER_LOCATION_METADATA = 1,  // a header to take out of the data
  ZN_FILTER_LOCATION_PARTIAL = 2,   // an unfinished header at the buffer end
  ZN_FILTER_LOCATION_OTHER = 3,
};

// ------------------------------------------------------------ records

// Filled by process_header; the framework resets it before each call.
struct zn_filter_result {
  u32 type;                // MIVO_FILTER_NONE, _HEADER, _PARTIAL or _SKIP
  u32 header_length;       // bytes from the position that are meta-data
  i64 next_header_offset;  // where the next header of this format begins
  u8 boundary;             // 1: a cut is wanted at boundary_offset
  i64 boundary_offset;
  u32 marker_type;  // MIVO_MARKER_*
  i64 marker_offset;
  u32 marker_length;
};

// One extra marker of additional_information.
struct zn_filter_marker {
  u32 type;  // MIVO_MARKER_*
  i64 offset;
  u64 length;
};

// One element of a caller's location array.
struct zn_filter_location {
  u32 kind;         // ZN_FILTER_LOCATION_*
  u32 filter_type;  // the registration's type
  i64 offset;       // relative to the buffer passed in
  u64 length;       // 0 for a boundary
  u8 metadata_format;
};

// The stream's options text as the filters see it (text NULL when none).
struct zn_filter_options {
  const char* text;
  u32 length;
};

// The six callbacks. `word` is the stream's filter word: zero at creation,
// the filter's own, never read by the framework. Logs may be NULL.
typedef u32 (*zn_filter_create_fn)(log_object* log, const zn_filter_options* options, u64* word,
                                   void** context);
typedef u32 (*zn_filter_process_header_fn)(void* context, log_object* log, zn_filter_result* result,
                                           u64* word, i64 position, const u8* data, u32 available);
typedef u32 (*zn_filter_additional_information_fn)(void* context, log_object* log, u64* word,
                                                   u32 start, u32 length, zn_filter_marker* marker);
typedef u32 (*zn_filter_advance_offsets_fn)(void* context, log_object* log, u64* word,
                                            u32 consumed);
// The distance from the header start back from the magic at magic_position
// of data (the buffer start), or negative when that magic is not usable.
typedef i64 (*zn_filter_get_magic_offset_fn)(void* context, log_object* log, u64* word,
                                             u64 magic_position, const u8* data, u32 scan_end);
typedef u32 (*zn_filter_destroy_fn)(void* context, log_object* log, u64* word);

inline constexpr u64 ZN_FILTER_TEXT_SIZE = 256;

// How a filter describes itself; the catalogue keeps a copy.
struct zn_filter_registration {
  char name[ZN_FILTER_TEXT_SIZE];  // 1-255 characters, unique (exact)
  u8 type;
  char version[ZN_FILTER_TEXT_SIZE];  // informational
  u8 metadata_format;                 // copied into every location
  u8 magic[ZN_FILTER_TEXT_SIZE];      // first magic_length bytes count
  u8 magic_length;                    // 0: never found by scanning
  u32 header_length;                  // most bytes one examination needs
  zn_filter_create_fn create;
  zn_filter_process_header_fn process_header;
  zn_filter_additional_information_fn additional_information;
  zn_filter_advance_offsets_fn advance_offsets;
  zn_filter_get_magic_offset_fn get_magic_offset;
  zn_filter_destroy_fn destroy;
};

// ------------------------------------------------------------ byte readers
// For the examine functions: fields of stream headers, any alignment.

inline u16 zn_filter_be16(const u8* p) { return static_cast<u16>((p[0] << 8) | p[1]); }
inline u32 zn_filter_be32(const u8* p) {
  return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) |
         (static_cast<u32>(p[2]) << 8) | p[3];
}
inline u64 zn_filter_be64(const u8* p) {
  return (static_cast<u64>(zn_filter_be32(p)) << 32) | zn_filter_be32(p + 4);
}
inline u16 zn_filter_le16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
inline u32 zn_filter_le32(const u8* p) {
  return p[0] | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
         (static_cast<u32>(p[3]) << 24);
}
inline u64 zn_filter_le64(const u8* p) {
  return zn_filter_le32(p) | (static_cast<u64>(zn_filter_le32(p + 4)) << 32);
}

#endif
