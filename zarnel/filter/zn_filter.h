// Format filters: the records a filter describes itself with, and the filter
// object that runs the filters over one stream.
//
// A backup application's stream interleaves file data with record headers,
// counters and padding that change between backups. A format filter
// recognises those headers; the filter object scans the stream buffer by
// buffer for the filters' magics (zn_filter_scanner, built at library start
// by zn_filter_scanner_initialise), lets the recognising filter examine each
// header and appends what it says as filter locations to the caller's array.
//
// Positions handed to and from the filters are relative to the current
// buffer; a header that began in an earlier buffer has a negative position
// and its first bytes wait in the object's partial-header buffer.
//
// Faults of the data never fail a stream: a header a filter rejects or
// reports inconsistently only costs deduplication (a Debug line on the
// stream's log, when there is one). Faults of the program (bad
// registrations, impossible states) are assertions.
//
// Thread safety: the registrar and scanner are read-only after library
// start; a filter object belongs to one thread at a time.
#ifndef ZARNEL_FILTER_ZN_FILTER_H
#define ZARNEL_FILTER_ZN_FILTER_H

#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"

struct array_t;
struct log_object;
struct rope;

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

// Filter types (the reference list, zn_filter_registrar.h, names them).
enum : u8 {
  ZN_FILTER_TYPE_NONE = 1,  // filtering off for the stream
  ZN_FILTER_TYPE_NULL = 2,
  ZN_FILTER_TYPE_UNKNOWN = 3,  // auto detection
  ZN_FILTER_TYPE_RANDOM = 4,
  ZN_FILTER_TYPE_PLAYBACK = 5,
  ZN_FILTER_TYPE_TAR = 10,
  ZN_FILTER_TYPE_COMMVAULT = 11,
  ZN_FILTER_TYPE_NETWORKER = 12,
  ZN_FILTER_TYPE_TSM = 13,
  ZN_FILTER_TYPE_HPDP = 14,
  ZN_FILTER_TYPE_RMAN2K = 15,
  ZN_FILTER_TYPE_RMAN4K = 16,
  ZN_FILTER_TYPE_RMAN8K = 17,
  ZN_FILTER_TYPE_RMAN16K = 18,
  ZN_FILTER_TYPE_RMAN32K = 19,
  ZN_FILTER_TYPE_CPIO_NEWC = 20,
  ZN_FILTER_TYPE_NETAPPDUMP = 21,
  ZN_FILTER_TYPE_MTF = 22,
  ZN_FILTER_TYPE_LUMINEX = 26,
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

// How a filter describes itself; the registrar keeps a copy.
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

// ------------------------------------------------------------ filter object

inline constexpr u32 ZN_FILTER_MAG1 = 0xC977C1AE;
inline constexpr u32 ZN_FILTER_MAG2 = 0x9CFBCB28;

// What zn_filter_process returns.
enum : u32 {
  ZN_FILTER_PROCESS_IDLE = 0,       // no scanner, no data or length 0
  ZN_FILTER_PROCESS_SCANNING = 1,   // buffer done, scan window not used up
  ZN_FILTER_PROCESS_IN_HEADER = 2,  // buffer done while following headers
  ZN_FILTER_PROCESS_WINDOW = 3,     // scan window used up (or 0)
};

// The largest buffer zn_filter_process takes: the filters' positions and
// counts are u32, so longer buffers are handed over in pieces (the master
// filter does).
inline constexpr u64 ZN_FILTER_BUFFER_MAX = 0x7FFFFFFF;

struct zn_filter;

// A new filter object for a stream of filter `type` (ZN_FILTER_TYPE_UNKNOWN:
// auto detection; a type with no registration also falls back to it, with a
// Debug line). options may be NULL; the object keeps a pointer to its text,
// which must outlive it. log may be NULL. The enabled mask starts all ones.
zn_filter* zn_filter_create(const rope* options, u8 type, u32 scan_window, u32 skip_length,
                            log_object* log);
void zn_filter_set_mask(zn_filter* filter, u64 mask);
u64 zn_filter_get_mask(const zn_filter* filter);
// Scans one buffer and appends locations (offsets relative to data) to the
// array of zn_filter_location. REQUIRES: length <= ZN_FILTER_BUFFER_MAX.
// Returns one of ZN_FILTER_PROCESS_*.
u32 zn_filter_process(zn_filter* filter, const u8* data, u64 length, array_t* locations);
// Stops following a header (a seek): 0 when it did, 1 when there was none.
u32 zn_filter_reset(zn_filter* filter);
// Headers accepted so far in this stream (tests and statistics).
u64 zn_filter_headers_accepted(const zn_filter* filter);
// Bytes the magic search has looked at so far (tests and statistics).
u64 zn_filter_bytes_scanned(const zn_filter* filter);
void zn_filter_destroy(zn_filter* filter);
// Asserts "Filter is NULL.", "Filter MAG1.", "Filter MAG2.".
void zn_filter_check(const zn_filter* filter, hx_check_strength strength);

// "unfiltered" for type 1, else the registered name of the type, else
// "unknown".
const char* zn_filter_type_name(u8 type);
// The filters are linked in: "<non DLL build>".
const char* zn_filter_library_path();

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
