// Meta-data records and arrays: the headers the format filters found, taken
// out of a stored stream and put back on retrieve.
//
// A record names one header: the filter type and metadata format of the
// filter that found it, its BLOB offset, its length and its bytes (not
// owned). Records are serialised back to back into metadata blocklets, each
// as a 19-byte little-endian header and the bytes:
//
//   0  u32 magic 0x91391AE9 (E9 1A 39 91)   7  u64 BLOB offset
//   4  u8  filter type                      15 u32 length n
//   5  u8  metadata format                  19 n header bytes
//   6  u8  repeat (0 or 1)
//
// An array keeps records in order with all their bytes in one buffer of its
// own; it strips the records' bytes out of stream data (store) and puts
// them back (retrieve).
//
// Failures: metadata blocklets are read back from whatever a client stored,
// so reading one (deserialise) and putting its records back (reinsert)
// answer ZN_ERROR_CORRUPTION for anything that does not fit, never an
// assertion. Misuse by the program (NULLs, sizes, the parser's own strip)
// asserts.
//
// Thread safety: none; an array belongs to one thread at a time.
#ifndef ZARNEL_PARSE_ZN_META_DATA_H
#define ZARNEL_PARSE_ZN_META_DATA_H

#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"

struct array_t;

inline constexpr u32 ZN_META_DATA_MAGIC = 0x91391AE9;
inline constexpr u64 ZN_META_DATA_HEADER_SIZE = 19;
inline constexpr u32 ZN_META_DATA_ARRAY_MAG1 = 0xEAA10873;
inline constexpr u32 ZN_META_DATA_ARRAY_MAG2 = 0xD05ECD47;
inline constexpr u64 ZN_META_DATA_ARRAY_INITIAL = 10240;
inline constexpr u64 ZN_META_DATA_ARRAY_KEEP = 1048576;

struct zn_meta_data {
  u8 repeat;           // 1: the header was recorded before
  u8 filter_type;      // the filter that found it
  u8 metadata_format;  // that filter's format byte
  u64 offset;          // BLOB offset of the first header byte
  u64 length;          // header bytes
  u8* data;            // the header bytes, not owned
};

// ------------------------------------------------------------ records

// Asserts "zn_meta_data_initialise: NULL." for a NULL record.
void zn_meta_data_initialise(zn_meta_data* record, u8 filter_type, u8 metadata_format, u8 repeat,
                             u64 offset, u8* data, u64 length);
// Writes length + 19 bytes. Asserts "Meta data length too large." above
// 0xFFFFFFFF and "zn_meta_data_serialise: Buffer too small." for less room.
void zn_meta_data_serialise(const zn_meta_data* record, u8* destination, u64 room);
// False for fewer than 19 bytes, another magic, or a length beyond the
// bytes available. The record's data then points into source.
bool zn_meta_data_deserialise(zn_meta_data* record, u8* source, u64 available);
u8* zn_meta_data_get_data(const zn_meta_data* record);
void zn_meta_data_set_data(zn_meta_data* record, u8* data);
u64 zn_meta_data_get_length(const zn_meta_data* record);
void zn_meta_data_set_length(zn_meta_data* record, u64 length);
u64 zn_meta_data_get_offset(const zn_meta_data* record);
void zn_meta_data_set_offset(zn_meta_data* record, u64 offset);
bool zn_meta_data_is_repeat(const zn_meta_data* record);
u8 zn_meta_data_get_filter_type(const zn_meta_data* record);
u8 zn_meta_data_get_format(const zn_meta_data* record);
// Clears offset, length and data.
void zn_meta_data_finalise(zn_meta_data* record);

// ------------------------------------------------------------ arrays

struct zn_meta_data_array;

zn_meta_data_array* zn_meta_data_array_create();
void zn_meta_data_array_destroy(zn_meta_data_array* array);
// Asserts "Meta data array is NULL.", "Meta data array mag1.", "Meta data
// array mag2."; HX_CHECK_NORMAL also "Buffer length too small.".
void zn_meta_data_array_check(const zn_meta_data_array* array, hx_check_strength strength);
// Room for `records` more records and `bytes` more header bytes.
void zn_meta_data_array_reserve(zn_meta_data_array* array, u64 records, u64 bytes);
// Copies the record's bytes into the array; the caller's record is pointed
// at the copy too. REQUIRES: offsets are added in non-decreasing order.
void zn_meta_data_array_add(zn_meta_data_array* array, zn_meta_data* record);
// Valid until the array next changes.
const zn_meta_data* zn_meta_data_array_get(const zn_meta_data_array* array, u64 index);
u64 zn_meta_data_array_get_count(const zn_meta_data_array* array);
u64 zn_meta_data_array_get_used(const zn_meta_data_array* array);
void zn_meta_data_array_clear(zn_meta_data_array* array);

// True when the buffer is one or more serialised records back to back with
// non-decreasing offsets, ending exactly at the buffer end.
bool zn_meta_data_array_check_buffer(const u8* buffer, u64 length);
// Adds the records of one metadata blocklet; a record at or before an
// earlier one of the same blocklet (and the first of each blocklet) first
// removes every record at or above its offset. A blocklet that fails
// check_buffer, or a record whose offset + length overflows, answers
// ZN_ERROR_CORRUPTION "Failed to deserialise metadata blocklet." with the
// array as it was.
u64 zn_meta_data_array_deserialise(zn_meta_data_array* array, const u8* blocklet, u64 length);
// The records from index `start` that overlap [offset, offset + length):
// the first one's index, their number and the bytes they have inside.
void zn_meta_data_array_find_range(const zn_meta_data_array* array, u64 start, u64 offset,
                                   u64 length, u64* first, u64* count, u64* bytes);
// Removes the leading records that end at or before `offset`.
void zn_meta_data_array_drop_before(zn_meta_data_array* array, u64 offset);
// Copies `length` bytes of stream data at BLOB offset `data_offset` into out
// without the records' bytes. REQUIRES: the records lie inside the data, in
// order (assertions: the parser strips only what it recorded).
void zn_meta_data_array_strip(const zn_meta_data_array* array, const u8* data, u64 data_offset,
                              u64 length, u8* out, u64 capacity, u64* out_length);
// `buffer` holds the stripped data of [offset, offset + length) at its start
// and room for `length` bytes; afterwards it holds the range as it was
// stored. Records that overlap each other or end past 2^64 answer
// ZN_ERROR_CORRUPTION "Meta-data does not fit the BLOB." with the buffer
// untouched.
u64 zn_meta_data_array_reinsert(const zn_meta_data_array* array, u64 start, u8* buffer, u64 offset,
                                u64 length);
// The records' bytes inside [offset, offset + length).
u64 zn_meta_data_array_overlap(const zn_meta_data_array* array, u64 offset, u64 length);

#endif
