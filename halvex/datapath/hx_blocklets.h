// The blocklets object: turns buffers of stream data into a numbered list
// of blocklets, each with its length and its hash.
//
// It drives one blocklet parser (hx_blocklet_parser.h) over each buffer it
// is given and hashes the blocklets in batches with one signature function
// through sg_many (hx_signature.h), so that md5 hashes many blocklets per
// call. Parsing and hashing each run on the caller's thread or on threads
// of their own; the four combinations are the modes:
//
//   mode  parsing                        hashing
//   0     on the submitting thread       on the parsing thread, in batches of B
//   1     on a "background_parser" thread on the parsing thread, in batches of B
//   2     on the submitting thread       on T "blocklets_hasher" threads
//   3     on a "background_parser" thread on T "blocklets_hasher" threads
//
// The block store's BLOB parser creates one object in mode 0 with B = 64
// and reuses it for every buffer:
//
//   blocklets_reset(b);
//   blocklets_submit(b, data, n, boundaries, gap);
//   for (u64 i = 0; blocklets_wait_blocklet(b, i); ++i)
//     blocklets_get_blocklet(b, i, &length, hash);
//
// Lifetimes: a submitted buffer (and its boundary array) must stay valid
// and unchanged until blocklets_wait_parser returns or the next reset,
// submit or destroy begins: the entries point into it. The parser must
// outlive the object and is not used by anybody else meanwhile.
//
// Readiness: blocklets_get_blocklet hands out a hash only once that
// blocklet's own hash is stored, in every mode (with hash threads the
// hashed count is a sum over threads and says nothing about one blocklet,
// so each thread's progress is tracked: hx_blocklets_hash_thread.h).
//
// Errors: creation returns an error stack for what may come from outside
// (a signature id that is unknown or narrower than 4 bytes, parser lengths
// the parser cannot work with) and for refusals of the system (threads);
// misuse (a NULL buffer, B = 0, no hash threads in modes 2 and 3) and
// internal faults are assertions.
//
// Thread safety: one owner calls reset, submit, parse_file and destroy;
// wait_parser, wait_blocklet, get_blocklet and get_parsed_count may be
// called from any thread while parsing goes on.
#ifndef HALVEX_DATAPATH_HX_BLOCKLETS_H
#define HALVEX_DATAPATH_HX_BLOCKLETS_H

#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"

struct array_t;
struct blocklet_parser;
struct log_object;
struct blocklets;

inline constexpr u32 BLOCKLETS_MAG1 = 0xB6F106D0;
inline constexpr u32 BLOCKLETS_MAG2 = 0xA115FB92;

enum : u32 {
  BLOCKLETS_MODE_CALLER = 0,      // parse and hash on the submitting thread
  BLOCKLETS_MODE_BACKGROUND = 1,  // parse and hash on the background parser
  BLOCKLETS_MODE_FPBH = 2,        // parse on the submitter, hash on threads
  BLOCKLETS_MODE_BPBH = 3,        // parse on the background parser, hash on threads
};

// Blocklets per hashing round: up to min(B, 256) records per sg_many call.
inline constexpr u64 BLOCKLETS_MAX_ROUND = 256;
// Bytes read per step by blocklets_parse_file.
inline constexpr u64 BLOCKLETS_FILE_STEP = 1048576;

// `log` is the caller's log (may be NULL). `parser` is checked and must
// outlive the object; `block_count` is B (> 0); `thread_count` is T, used
// in modes 2 and 3 (> 0 there). On failure *out is NULL and nothing is left
// behind.
u64 blocklets_create(log_object* log, blocklet_parser* parser, u32 signature_id, u32 mode,
                     u64 block_count, u64 thread_count, blocklets** out);
// Asserts "Blocklets is NULL.", "Blocklets MAG1.", "Blocklets MAG2."; with
// HX_CHECK_NORMAL also "Blocklets array is NULL.", "Blocklets counter is
// NULL.", "Blocklets parse data is NULL"; with HX_CHECK_FULL it checks the
// array, counter, parser and every hash thread too.
void blocklets_check(const blocklets* b, hx_check_strength strength);
// Waits for the parser, then ends every thread and frees everything.
void blocklets_destroy(blocklets* b);

// Waits for the parser, then forgets every blocklet: numbering starts at 0.
void blocklets_reset(blocklets* b);

// Waits for the previous buffer, then parses `length` bytes at `data` (in
// modes 1 and 3 on the background thread; this call returns at once). The
// blocklets continue the numbering since the reset; the buffer's last
// blocklet ends at its end. `boundaries` (may be NULL) is an array of u64
// increasing offsets into the buffer where a blocklet must end: one nearer
// than the parser's minimum ends the blocklet there, one farther cuts the
// parser's blocklet short. Offsets at the current position, or closer to it
// than `gap`, are passed over. A NULL data pointer asserts "NULL input
// block.".
void blocklets_submit(blocklets* b, const void* data, u64 length, const array_t* boundaries,
                      u64 gap);

// Waits until the parser is idle and every parsed blocklet is hashed.
void blocklets_wait_parser(blocklets* b);
// Waits until blocklet n (from 0) is parsed: true; false when the parser
// went idle without reaching it.
bool blocklets_wait_blocklet(blocklets* b, u64 n);
// Copies blocklet n's length and, when hash is not NULL, its hash (signature
// width bytes), waiting until it is parsed or hashed as needed. Asking for a
// blocklet that parsing never reached asserts "Blocklet %lu was not
// parsed.".
void blocklets_get_blocklet(blocklets* b, u64 n, u64* length, void* hash);
// Waits until the parser is idle (not for the hashing) and returns the
// number of blocklets since the reset.
u32 blocklets_get_parsed_count(blocklets* b);

// A snapshot of the parsed and hashed counts since the reset, without
// waiting (diagnostics and tests; in modes 2 and 3 the hashed count says
// nothing about any one blocklet).
void blocklets_get_counts(const blocklets* b, u32* parsed, u32* hashed);

// Parses a whole file through the object on the calling thread, reading it
// 1 MiB at a time (hashing as the mode says). Open, read and close errors
// come back as one error stack; the object is then idle with every parsed
// blocklet hashed. The entries' data pointers are stale afterwards (lengths
// and hashes stay readable).
u64 blocklets_parse_file(blocklets* b, const char* path);

#endif
