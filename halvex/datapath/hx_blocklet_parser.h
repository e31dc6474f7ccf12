// Blocklet parsers: the registry of the library's parser implementations,
// the parser object that drives one of them, and the mean-distance solver.
//
// A blocklet parser cuts a byte stream into blocklets, the units that the
// block store deduplicates. Each implementation is one entry function that
// answers numbered operations (the protocol below), so implementations can
// be added without touching their callers. A parser is chosen by its
// numeric id (the block store's BlockletParser setting) or by name:
//
//   blocklet_parser_fn fn = blocklet_parser_find_by_id(BLOCKLET_PARSER_FLEX5);
//   blocklet_parser *p = blocklet_parser_create(fn);
//   u64 es = blocklet_parser_set_lengths(p, 512, 2048, 8192);  // refuses bad sets
//   u64 n = blocklet_parser_parse(p, data, available);         // next blocklet
//   blocklet_parser_destroy(p);
//
// Lengths from outside (settings, a server's reply) go through
// blocklet_parser_check_lengths or blocklet_parser_set_lengths, which
// refuse a set the implementation cannot work with by an error stack. The
// single setters are for lengths the program itself chose: a set they leave
// behind that the implementation cannot work with is a programming error and
// asserts at the next parse.
//
// Thread safety: the table and the lookups hold no state but the
// processor's feature mask; any thread may use them. A parser object
// belongs to one thread at a time.
//
// Errors: apart from the two length functions above, every misuse is a
// fatal assertion (hx_assert.h) with the texts given below and in the
// implementations' headers.
#ifndef HALVEX_DATAPATH_HX_BLOCKLET_PARSER_H
#define HALVEX_DATAPATH_HX_BLOCKLET_PARSER_H

#include "halvex/foundation/hx_types.h"

// ------------------------------------------------------------ the protocol

// An implementation's entry: operation code, the parser's context (may be
// NULL where the table says so) and two arguments. Setters take their value
// in the last argument and leave the first at 0.
typedef u64 (*blocklet_parser_fn)(u32 op, void* context, u64 a, u64 b);

enum : u32 {
  PARSER_OP_IDENTITY = 691,         // NULL ok -> PARSER_IDENTITY
  PARSER_OP_NAME = 1166,            // NULL ok -> family name ("Flex5")
  PARSER_OP_VERSIONED_NAME = 1503,  // NULL ok -> implementation name ("Flex5-03")
  PARSER_OP_DESCRIPTION = 2188,     // NULL ok -> one-line description
  PARSER_OP_SUPPORTED = 2436,       // NULL ok -> nonzero when this processor runs it
  PARSER_OP_CONTEXT_SIZE = 2695,    // NULL ok -> context bytes
  PARSER_OP_INIT = 3019,            // defaults into a zeroed context -> 0
  PARSER_OP_FINALISE = 3554,        // frees what init took -> 0
  PARSER_OP_GET_MIN = 4017,
  PARSER_OP_GET_MEAN = 4437,
  PARSER_OP_GET_MAX = 5362,
  PARSER_OP_PARSE = 5691,     // a = data, b = available n -> next length (<= n)
  PARSER_OP_SET_MIN = 7489,   // b = value -> 0
  PARSER_OP_SET_MEAN = 8718,  // b = value -> 0
  PARSER_OP_SET_MAX = 9328,   // b = value -> 0
  // Extensions of this library: a = pointer to u64[3] {min, mean, max}.
  // The answer is 0 when the implementation can work with the set, else a
  // pointer to a static sentence saying why not. CHECK may take a NULL
  // context; SET stores the lengths the family uses, and only when valid.
  PARSER_OP_CHECK_LENGTHS = 9871,
  PARSER_OP_SET_LENGTHS = 9872,
};

inline constexpr u64 PARSER_IDENTITY = 0xF59C711D;

// Parser ids (the block store's BlockletParser setting). Ids 1 to 4 have no
// parser; 8 stands for none.
enum : u32 {
  BLOCKLET_PARSER_FIXED = 0,
  BLOCKLET_PARSER_FLEX5 = 5,
  BLOCKLET_PARSER_MD5 = 6,
  BLOCKLET_PARSER_PLAYBACK_FLEX5 = 7,  // test streams of mock blocklets only
  BLOCKLET_PARSER_NONE = 8,
};

// ------------------------------------------------------------ lookups

// The first table entry with this id that this processor supports, or NULL
// (ids 1-4, 8 and above). Id 5 gives Flex5-03 where SSE2 is present.
blocklet_parser_fn blocklet_parser_find_by_id(u32 id);
bool blocklet_parser_is_supported(blocklet_parser_fn fn);
// The id of the first entry whose family name equals `name` without regard
// to case; BLOCKLET_PARSER_NONE when none.
u32 blocklet_parser_id_of_name(const char* name);
// A family name as blocklet_parser_find_by_id(id_of_name); otherwise the
// entry whose versioned name equals `name` (case ignored), without a
// support check; NULL when none.
blocklet_parser_fn blocklet_parser_find_by_name(const char* name);

// ------------------------------------------------------------ the object

inline constexpr u32 BLOCKLET_PARSER_MAG1 = 0xB2471FC2;
inline constexpr u32 BLOCKLET_PARSER_MAG2 = 0xC8542932;

// Object-table kind "blocklet_parser"; owns its context.
struct blocklet_parser {
  u32 mag1;               // BLOCKLET_PARSER_MAG1
  blocklet_parser_fn fn;  // the implementation
  void* context;          // context-size bytes, 512-byte aligned, owned
  u32 mag2;               // BLOCKLET_PARSER_MAG2
};

// Asserts "Not a blocklet parser function." unless fn answers the identity;
// the context starts zeroed and then takes the implementation's defaults.
blocklet_parser* blocklet_parser_create(blocklet_parser_fn fn);
// Asserts "Parser is NULL.", "Mag1.", "Function." (identity) or "Mag2.".
void blocklet_parser_check(const blocklet_parser* p);
// Both guard words are left complemented: a later use asserts "Mag1.".
void blocklet_parser_destroy(blocklet_parser* p);

const char* blocklet_parser_get_name(const blocklet_parser* p);
const char* blocklet_parser_get_versioned_name(const blocklet_parser* p);
const char* blocklet_parser_get_description(const blocklet_parser* p);
u64 blocklet_parser_get_min_length(const blocklet_parser* p);
u64 blocklet_parser_get_mean_length(const blocklet_parser* p);
u64 blocklet_parser_get_max_length(const blocklet_parser* p);
void blocklet_parser_set_min_length(blocklet_parser* p, u64 length);
void blocklet_parser_set_mean_length(blocklet_parser* p, u64 length);
void blocklet_parser_set_max_length(blocklet_parser* p, u64 length);

// 0 when the implementation `fn` can work with the lengths; otherwise an
// error stack (code ES_INVALID_ARGUMENT) naming the parser and the reason.
u64 blocklet_parser_check_lengths(blocklet_parser_fn fn, u64 min, u64 mean, u64 max);
// Checks as above and, only when the set is valid, stores it (Fixed keeps
// just the mean: its one length). The caller owns a returned error stack.
u64 blocklet_parser_set_lengths(blocklet_parser* p, u64 min, u64 mean, u64 max);
// The same check of the lengths the object holds now.
u64 blocklet_parser_verify_lengths(const blocklet_parser* p);

// Length of the next blocklet at `data`, at most `available`. With no
// boundary before the end of the data the answer is min(max, available):
// the caller treats what it hands over as complete. Runs once per blocklet,
// so it does not check the object.
inline u64 blocklet_parser_parse(blocklet_parser* p, const void* data, u64 available) {
  return p->fn(PARSER_OP_PARSE, p->context, reinterpret_cast<u64>(data), available);
}

// ------------------------------------------------------------ the solver

// A content-defined parser accepts each position after the minimum with
// probability q and cuts at the maximum when none is accepted. This finds
// the q that makes the expected length equal the mean (Newton's method on
// b = 1 - q) and returns the mean distance 1/q as the nearest prime; the
// prime nearest the mean when the solution is out of range (0 or above the
// maximum).
u64 blocklet_parser_mean_distance(u64 min, u64 mean, u64 max);

#endif
