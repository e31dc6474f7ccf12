// The BLOB parser: cuts the byte stream of a BLOB being stored into parsed
// blocklets. Without filtering (filter type 1) it hands the stream to the
// store's content-defined chunker (Halvex's blocklets object in its caller
// mode: parse and hash on this thread, batches of 64, the store's hash
// function). With filtering it runs the master filter first, takes the
// backup-format headers it reports out of the stream as meta-data records,
// packs them into metadata blocklets, cuts only the remaining data and
// records for every data blocklet how many stream bytes it stands for
// (its unfiltered length), so that a retrieve can put the headers back.
//
// Driving it (the local store stream and the ZNP4 client do the same):
//   keep a buffer holding the bytes the last parse did not consume, then the
//   new bytes; zn_blob_parser_parse; take blocklets until next_blocklet
//   answers 0; zn_blob_parser_get_consumed; keep the rest for the next call.
// When filtering, the caller's buffer holds at most zn_blob_parser_buffer_size
// bytes; unfiltered, any number (cuts depend on the bytes alone, and a parse
// of many blocklets keeps the hash's lanes busy).
//
// Lifetimes: blocklets point into the caller's buffer, the parser's
// stripped buffer or its metadata blocklets; all stay valid until the next
// parse or destroy.
//
// Failures: creating the chunker (its code becomes 10009) and allocating the
// stripped buffer (10008) are the only error returns. Bad locations from a
// filter never fail a store: each is dropped with a Debug line and its
// bytes stay in the data. Misuse (a parse while blocklets are pending, a
// caller that does not carry exactly what was not consumed) asserts.
//
// Thread safety: a parser belongs to one store and one thread.
#ifndef ZARNEL_PARSE_ZN_BLOB_PARSER_H
#define ZARNEL_PARSE_ZN_BLOB_PARSER_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/parse/zn_parsed_blocklet.h"

struct log_object;
struct rope;
struct zn_settings;
struct zn_blob_parser;

inline constexpr u32 ZN_BLOB_PARSER_MAG1 = 0xE4761C9A;
inline constexpr u32 ZN_BLOB_PARSER_MAG2 = 0x88D534BA;

// A parser for a BLOB of the settings' store. matcher (may be NULL) is the
// store's pattern matcher and outlives the parser; options (may be NULL) is
// copied. With MaximumBlockletLength below 20 no meta-data record fits a
// blocklet: such a parser does not filter (one Warning line).
u64 zn_blob_parser_create(const zn_settings* settings, const zn_pattern_blocklet_matcher* matcher,
                          u8 check_data, log_object* log, u8 filter_type, const rope* options,
                          zn_blob_parser** out);
// buffer holds `carried` bytes the last parse did not consume, then `fresh`
// new bytes. final: no more data follows.
u64 zn_blob_parser_parse(zn_blob_parser* parser, const u8* buffer, u64 carried, u64 fresh,
                         bool final);
// 1 with the next blocklet, 0 when the parse is exhausted (record zeroed).
u32 zn_blob_parser_next_blocklet(zn_blob_parser* parser, zn_parsed_blocklet* out);
// Lends the parser a buffer that the next parses write the data without
// its meta-data into, when it holds their input (else the parser's own
// buffer serves): data blocklets then point into memory the caller keeps
// for as long as it needs them, rather than into a buffer the next parse
// overwrites. NULL ends the loan. Not while a parse is being handed out.
void zn_blob_parser_lend_strip_buffer(zn_blob_parser* parser, u8* buffer, u64 capacity);
// Input bytes (headers included) the last parse handed out.
u64 zn_blob_parser_get_consumed(zn_blob_parser* parser);
u64 zn_blob_parser_get_highest_position(zn_blob_parser* parser);
// A seek: the filter stops following a header; position and the repeat
// threshold move to `offset`.
void zn_blob_parser_set_position(zn_blob_parser* parser, u64 offset);
u64 zn_blob_parser_get_position(const zn_blob_parser* parser);
// 1 until the first meta-data record, then that record's filter type.
u8 zn_blob_parser_get_filter_type(const zn_blob_parser* parser);
void zn_blob_parser_wait(zn_blob_parser* parser);
void zn_blob_parser_destroy(zn_blob_parser* parser);
// The input buffer a store needs: MaximumBlockletLength below 20, else
// 3 x MaximumBlockletLength - 38.
u64 zn_blob_parser_buffer_size(const zn_settings* settings);

#endif
