/*
 * Converts settings between stored numbers and text, reads settings sections, applies predefined
 * sets and logs what changed between two settings objects. The text form in a setting's table row
 * selects the case in both zn_settings_parse_value and zn_settings_format_value, so a form's two
 * cases must agree. Reading runs from TextReader through zn_settings_parse_lines, which hands
 * values to setter callbacks as it goes, so a failed read can leave its target partly changed.
 * Zero means success, and a nonzero error stack is passed up until the whole-text readers give it
 * their code.
 */
#include "zarnel/settings/zn_settings_text.h"

#include <strings.h>

#include <cstring>
#include <memory>

#include "halvex/containers/hx_cache.h"
#include "halvex/datapath/hx_blocklet_parser.h"
#include "halvex/datapath/hx_compress.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_pathname.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_istream.h"
#include "halvex/foundation/hx_param.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stdstring.h"
#include "halvex/foundation/hx_string.h"
#include "halvex/net/hx_parse.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_filter_hooks.h"
#include "zarnel/settings/zn_budget_mask.h"
#include "zarnel/settings/zn_scrub_types.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

// These words are used for both reading and writing, so a value written as one of them can be read
// back.
constexpr const char* kUnlimited = "Unlimited";
constexpr const char* kDisabled = "Disabled";

// A conversion failure without a code of its own: the whole-text readers
// give it theirs.
u64 failure(const char* text) { return es_create(ES_NO_CODE, "%s", text); }

// Ignores case, so setting words, hash names and predefined names match in any case. Neither
// argument may be null.
bool same(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// The index of the first word equal to the text (any case), or -1.
template <size_t N>
i64 word_index(const char* text, const char* const (&words)[N]) {
  for (size_t i = 0; i < N; i++)
    if (same(text, words[i])) return static_cast<i64>(i);
  return -1;
}

u64 parse_integer(const char* text, i64* value) {
  // The converter reports failure by returning a message and success by returning null, which is
  // turned here into the error stack convention of zero for success.
  const char* error = hx_string_to_i64(text, value);
  return error == nullptr ? 0 : failure(error);
}

u64 parse_size(const char* text, i64* value) {
  const char* error = misc_parse_size(text, value);
  return error == nullptr ? 0 : failure(error);
}

// A word that stands for one value, else the number by `number`.
u64 word_or(const char* text, const char* word, i64 word_value, i64* value,
            u64 (*number)(const char*, i64*)) {
  // The word is tested before the number reader runs, so that reader never sees it and cannot
  // reject it as a malformed number.
  if (same(text, word)) {
    *value = word_value;
    return 0;
  }
  return number(text, value);
}

std::string size_text(i64 value) {
  char buffer[MISC_TEXT_SIZE];
  // The result becomes a std::string before the local buffer goes out of scope, so callers never
  // hold a pointer into it.
  return misc_size_to_text(value, buffer);
}

// Takes over the rope: the text is copied first and the rope destroyed after, so the caller must
// not use or destroy it again.
std::string rope_text(rope* r) {
  std::string text = rope_cstr(r);
  rope_destroy(r);
  return text;
}

const char* parser_name(i64 value) {
  // The range is checked before the cast to 32 bits. Without it 4294967297 would be cut to 1 and
  // get the name of parser 1.
  if (value < 0 || value > UINT32_MAX) return "Unknown";
  const blocklet_parser_fn fn = blocklet_parser_find_by_id(static_cast<u32>(value));
  if (fn == nullptr) return "Unknown";
  // A parser is asked for its own name through its ordinary entry point with the operation
  // PARSER_OP_NAME. The integer it returns is then a pointer to the name, hence the cast.
  return reinterpret_cast<const char*>(fn(PARSER_OP_NAME, nullptr, 0, 0));
}

// In these tables the position of a word determines the stored value, so reordering or inserting
// words changes the meaning of numbers already stored. "Sequence" at position 2 is stored as 2.
constexpr const char* kBlobTags[] = {"Hash", "HashOfHashes", "Sequence"};
constexpr const char* kBitmapCompressions[] = {"None", "RLC", "Verdel", "Null"};
constexpr const char* kIndexCacheModes[] = {"Disk", "Hybrid", "Memory", "Compact", "Extended"};
// Unlike the other tables this one is stored as position plus one: "Even" at 0 becomes 1 and "LRU"
// at 5 becomes 6.
constexpr const char* kSiftMethods[] = {"Even", "Random", "FIFO", "Empty", "ClusterAge", "LRU"};
constexpr const char* kPoolTypes[] = {"Normal", "Analysis"};

void warn_deprecated(u64 id) {
  low_log_printf(LOW_LOG_WARNING, nullptr,
                 "The %s setting has been deprecated. The setting no longer has an effect.",
                 zn_settings_get_name(id));
}

}  // namespace

// ------------------------------------------------------------ one value

u64 zn_settings_parse_integer_text(const char* text, i64* value) {
  return parse_integer(text, value);
}

u64 zn_settings_parse_size_text(const char* text, i64* value) { return parse_size(text, value); }

// Returns 12 when no name matches, and zn_settings_parse_value tests for exactly that number. Zero
// is a valid answer here, for "md5", and must not be taken as a failure.
u64 zn_settings_parse_hash_name(const char* text) {
  if (same(text, "sha1")) return 1;
  if (same(text, "sha256")) return 11;
  if (same(text, "md5")) return 0;
  return 12;
}

// There are three outcomes. An error leaves *value alone; zero with *produced true means *value
// was stored; zero with *produced false means there was nothing to store, as for an id that is not
// an integer setting or for a deprecated one. A caller that passes null for produced cannot tell
// the last two apart, so it should set *value beforehand.
u64 zn_settings_parse_value(u64 id, const char* text, i64* value, bool* produced) {
  if (produced != nullptr) *produced = false;
  if (!zn_settings_check_integer_id(id)) return 0;
  const zn_setting_row* row = zn_settings_get_row(id);
  i64 parsed = 0;
  u64 es = 0;
  i64 index = -1;
  switch (row->text_form) {
    case ZN_FORM_INTEGER:
    // This deprecated form is still parsed and stored like a live one and logs no warning, unlike
    // the deprecated forms near the end of the switch.
    case ZN_FORM_DEPRECATED_PARSED_INTEGER:
      es = parse_integer(text, &parsed);
      break;
    case ZN_FORM_SIZE:
    case ZN_FORM_DEPRECATED_PARSED_SIZE:
      es = parse_size(text, &parsed);
      break;
    case ZN_FORM_SWITCH:
      // Just the two words are accepted, in any case; a number such as "1" is an error.
      if (same(text, "Enabled")) {
        parsed = 1;
      } else if (same(text, kDisabled)) {
        parsed = 0;
      } else {
        es = es_create(ES_NO_CODE,
                       "Expecting either \"Enabled\" or \"Disabled\" for setting \"%s\".",
                       row->name);
      }
      break;
    case ZN_FORM_SIZE_OR_UNLIMITED_ZERO:
      // Here "Unlimited" is stored as 0, while the next form stores it as -1, so the two cannot
      // share a case.
      es = word_or(text, kUnlimited, 0, &parsed, parse_size);
      break;
    case ZN_FORM_SIZE_OR_UNLIMITED_NEGATIVE:
      es = word_or(text, kUnlimited, -1, &parsed, parse_size);
      break;
    // Both forms read alike and differ only when written: -7 is written as "Unlimited" by the
    // first and as "-7" by the second.
    case ZN_FORM_INTEGER_OR_UNLIMITED_NEGATIVE:
    case ZN_FORM_INTEGER_OR_UNLIMITED_MINUS_ONE:
      es = word_or(text, kUnlimited, -1, &parsed, parse_integer);
      break;
    case ZN_FORM_INTEGER_OR_DISABLED:
      es = word_or(text, kDisabled, 0, &parsed, parse_integer);
      break;
    case ZN_FORM_SIZE_OR_DISABLED:
      es = word_or(text, kDisabled, 0, &parsed, parse_size);
      break;
    case ZN_FORM_INTEGER_OR_INFINITE:
      es = word_or(text, "Infinite", -1, &parsed, parse_integer);
      break;
    case ZN_FORM_PARSER_NAME: {
      const u32 parser = blocklet_parser_id_of_name(text);
      if (parser == BLOCKLET_PARSER_NONE) {
        es = failure("Unknown blocklet parser.");
      } else {
        parsed = parser;
      }
      break;
    }
    case ZN_FORM_COMPRESSION_NAME: {
      const u32 algorithm = compress_name_to_id(text);
      // A name that is not found and a known algorithm that is not supported are refused
      // separately, so the second message can quote the name given.
      if (algorithm == 11) {
        es = failure("Unknown compression function.");
      } else if (compress_is_unsupported(algorithm)) {
        es = es_create(ES_NO_CODE, "Unsupported compression function \"%s\".", text);
      } else {
        parsed = algorithm;
      }
      break;
    }
    case ZN_FORM_HASH_NAME:
      parsed = static_cast<i64>(zn_settings_parse_hash_name(text));
      // The 12 is the no-match result of zn_settings_parse_hash_name.
      if (parsed == 12) es = failure("Unknown hash function.");
      break;
    case ZN_FORM_BLOB_TAG_NAME:
      index = word_index(text, kBlobTags);
      if (index < 0)
        es = failure("Blob tag must be one of \"Hash\", \"HashOfHashes\" or \"Sequence\".");
      // On no match this is -1, which never reaches the caller because the error is returned
      // before *value is written. The other word tables rely on the same order.
      parsed = index;
      break;
    case ZN_FORM_BITMAP_COMPRESSION_NAME:
      index = word_index(text, kBitmapCompressions);
      if (index < 0) es = failure("Unknown bitmap compression function.");
      parsed = index;
      break;
    case ZN_FORM_INDEX_CACHE_MODE:
      index = word_index(text, kIndexCacheModes);
      if (index < 0) es = failure("Unknown index cache mode.");
      parsed = index;
      break;
    case ZN_FORM_SIFT_METHOD:
      index = word_index(text, kSiftMethods);
      if (index < 0) es = failure("Unknown index sift method.");
      // The added one matches how this setting is stored: "FIFO" at position 2 gives 3. A missing
      // word gives 0, but the error set above keeps it from being stored.
      parsed = index + 1;
      break;
    case ZN_FORM_POOL_TYPE:
      index = word_index(text, kPoolTypes);
      if (index < 0) es = failure("Pool type must be one of \"Normal\" or \"Analysis\".");
      parsed = index;
      break;
    case ZN_FORM_AGING_ALGORITHM: {
      const u32 aging = hx_cache_aging_from_text(text);
      // Accepted results are 0 to 2. This error and the one for durations carry their code from
      // the start, where most others here are made without one.
      if (aging > 2) es = es_create(ZN_ERROR_BAD_SETTINGS, "Invalid cluster cache aging algorithm");
      parsed = aging;
      break;
    }
    case ZN_FORM_FILTER_LIST: {
      u64 mask = 0;
      es = zn_filter_option_parse(&mask, text);
      // The mask keeps its bits through the signed cast, and zn_settings_format_value casts back
      // before writing it. A mask with the top bit set is therefore a negative number in between,
      // not a lost value.
      parsed = static_cast<i64>(mask);
      break;
    }
    case ZN_FORM_BUDGET_OPERATION_LIST: {
      u64 mask = 0;
      es = zn_blob_budget_mask_from_text(text, &mask);
      parsed = static_cast<i64>(mask);
      break;
    }
    case ZN_FORM_SCRUB_TYPE_LIST: {
      u64 mask = 0;
      es = zn_verify_scrub_parse_types(text, &mask);
      parsed = static_cast<i64>(mask);
      break;
    }
    case ZN_FORM_DURATION: {
      const char* error = misc_parse_time(text, &parsed);
      if (error != nullptr) es = es_create(ZN_ERROR_BAD_SETTINGS, "%s", error);
      break;
    }
    case ZN_FORM_NONE:
      // Such a setting cannot be set from text at all, so naming it is an error instead of being
      // ignored like a deprecated one.
      return es_create(ES_NO_CODE, "%s is not a run time setting.", row->name);
    case ZN_FORM_DEPRECATED:
    case ZN_FORM_DEPRECATED_WRITTEN_AS_SWITCH:
    case ZN_FORM_DEPRECATED_WRITTEN_AS_INTEGER:
      // Succeeds with *produced still false, so a text that names an old setting is accepted with
      // a warning and its value is dropped.
      warn_deprecated(id);
      return 0;
    case ZN_FORM_STRING:
      HX_FAIL("Unknown setting field.");
      return 0;
  }
  // Errors leave before the store, so the caller's *value changes only on success.
  if (es != 0) return es;
  *value = parsed;
  if (produced != nullptr) *produced = true;
  return 0;
}

// Returns no text for an id that is not an integer setting and for ZN_FORM_DEPRECATED, so callers
// need a fallback; value_text uses the plain number. Not every value survives a round trip: with
// ZN_FORM_SIZE_OR_UNLIMITED_ZERO, -5 is written as "Unlimited" and read back as 0.
std::optional<std::string> zn_settings_format_value(u64 id, i64 value) {
  if (!zn_settings_check_integer_id(id)) return std::nullopt;
  const zn_setting_row* row = zn_settings_get_row(id);
  switch (row->text_form) {
    case ZN_FORM_INTEGER:
    case ZN_FORM_DEPRECATED_PARSED_INTEGER:
    case ZN_FORM_DEPRECATED_WRITTEN_AS_INTEGER:
      return std::to_string(value);
    case ZN_FORM_SIZE:
    case ZN_FORM_DEPRECATED_PARSED_SIZE:
      return size_text(value);
    case ZN_FORM_SWITCH:
    case ZN_FORM_DEPRECATED_WRITTEN_AS_SWITCH:
      // Only 1 counts as enabled; any other number, 2 included, is written as "Disabled".
      return value == 1 ? "Enabled" : kDisabled;
    case ZN_FORM_SIZE_OR_UNLIMITED_ZERO:
      return value <= 0 ? kUnlimited : size_text(value);
    case ZN_FORM_SIZE_OR_UNLIMITED_NEGATIVE:
      return value < 0 ? kUnlimited : size_text(value);
    case ZN_FORM_INTEGER_OR_UNLIMITED_NEGATIVE:
      return value < 0 ? kUnlimited : std::to_string(value);
    case ZN_FORM_INTEGER_OR_UNLIMITED_MINUS_ONE:
      return value == -1 ? kUnlimited : std::to_string(value);
    case ZN_FORM_INTEGER_OR_DISABLED:
      return value == 0 ? kDisabled : std::to_string(value);
    case ZN_FORM_SIZE_OR_DISABLED:
      return value == 0 ? kDisabled : size_text(value);
    case ZN_FORM_INTEGER_OR_INFINITE:
      return value == -1 ? "Infinite" : std::to_string(value);
    case ZN_FORM_PARSER_NAME:
      return parser_name(value);
    case ZN_FORM_COMPRESSION_NAME: {
      // The range test comes before the cast, so a negative or oversized number is not cut down to
      // some other algorithm's id.
      const char* name =
          value >= 0 && value <= UINT32_MAX ? compress_get_name(static_cast<u32>(value)) : nullptr;
      return name != nullptr ? name : "Unknown";
    }
    case ZN_FORM_HASH_NAME: {
      const u32 function = zn_settings_map_hash_function(value);
      return function == ZN_HASH_FUNCTION_NONE ? "Unknown" : sg_nickname_of(function);
    }
    case ZN_FORM_BLOB_TAG_NAME:
      // The bounds here and in the next case are the last positions of their tables and must be
      // raised when a word is added.
      return value >= 0 && value <= 2 ? kBlobTags[value] : "Unknown";
    case ZN_FORM_BITMAP_COMPRESSION_NAME:
      // An unlisted number is written as "None", not as "Unknown" like the blob tag above.
      return value >= 0 && value <= 3 ? kBitmapCompressions[value] : "None";
    case ZN_FORM_INDEX_CACHE_MODE:
      return zn_settings_index_cache_mode_name(value);
    case ZN_FORM_SIFT_METHOD:
      return zn_settings_sift_method_name(value);
    case ZN_FORM_POOL_TYPE:
      return zn_settings_pool_type_name(value);
    case ZN_FORM_AGING_ALGORITHM:
      return hx_cache_aging_to_text(static_cast<u32>(value));
    case ZN_FORM_FILTER_LIST:
      return rope_text(zn_filter_option_format(static_cast<u64>(value)));
    case ZN_FORM_BUDGET_OPERATION_LIST:
      return rope_text(zn_blob_budget_mask_to_text(static_cast<u64>(value)));
    case ZN_FORM_SCRUB_TYPE_LIST:
      return zn_verify_scrub_format_types(static_cast<u64>(value));
    case ZN_FORM_DURATION: {
      char buffer[MISC_TEXT_SIZE];
      return misc_time_to_text(value, buffer);
    }
    case ZN_FORM_DEPRECATED:
      return std::nullopt;
    case ZN_FORM_NONE:
    case ZN_FORM_STRING:
      break;
  }
  HX_FAIL("Unknown setting field.");
  return std::nullopt;
}

void zn_settings_write_text(const zn_settings*, bool, rope*) {}

// ------------------------------------------------------------ reading text

void zn_settings_text_set_integer(void* target, u64 id, i64 value) {
  // The target is untyped so that the line reader can fill objects other than a zn_settings. With
  // this setter it must point to a zn_settings.
  zn_settings_set_integer(static_cast<zn_settings*>(target), id, value);
}

// Unlike the integer setter this one returns an error, so a refused string stops the reading at
// its line.
u64 zn_settings_text_set_string(void* target, u64 id, const char* text) {
  return zn_settings_set_string(static_cast<zn_settings*>(target), id, text);
}

namespace {

// A negative index from the lookup turns into a huge unsigned id: -1 becomes 18446744073709551615.
// The check against ZN_SETTINGS_COUNT in zn_settings_parse_lines then rejects it as unknown.
u64 find_setting(const char* name) { return static_cast<u64>(zn_settings_find_by_name(name)); }

// The reader and the name/value parser over one text, released together.
struct TextReader {
  explicit TextReader(const char* text) : stream(is_create()) {
    // The stream gets its text before the parser is created over it. The parser then splits a line
    // into name and value at a space.
    is_attach_string(stream, text);
    parser = parse_name_value_create(stream, find_setting, ZN_SETTINGS_COUNT);
    parse_name_value_set_separator(parser, ' ');
  }
  ~TextReader() {
    // The parser was made over the stream, so it goes first and never outlives what it reads from.
    parse_name_value_destroy(parser);
    is_destroy(stream);
  }
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // The begin marker, the lines, the end marker and only blanks and
  // comments after it; `eof_message` is the reader's own wording.
  u64 read_section(void* target, zn_settings_integer_setter integer,
                   zn_settings_string_setter string, const char* eof_message) {
    // Each step runs only if the one before succeeded, so the first error is the one reported.
    // Lines already handed to the setters are not undone.
    u64 es = parse_name_value_expect(stream, ZN_SETTINGS_BEGIN_MARKER, false);
    if (es == 0) es = zn_settings_parse_lines(parser, target, integer, string);
    if (es == 0) es = parse_name_value_expect(stream, ZN_SETTINGS_END_MARKER, false);
    if (es != 0) return es;
    parse_name_value_skip_comments(stream);
    // The message is used as a format and must hold exactly one %lu, for the line number.
    if (!is_at_end(stream))
      return es_create(ZN_ERROR_BAD_SETTINGS, eof_message, is_line_number(stream));
    return 0;
  }

  i_stream* stream;
  parse_name_value* parser;
};

// Gives a failure the code for bad settings and leaves 0 alone, since there is no error stack to
// mark on success.
u64 with_code_nine(u64 es) {
  if (es != 0) es_set_code(es, ZN_ERROR_BAD_SETTINGS);
  return es;
}

}  // namespace

// Reads lines until a '=' starts the next one, applying each value through the setters as soon as
// it is parsed. An error at the third line therefore leaves the first two applied. The setters
// must accept the target as given, since it is passed on unchecked.
u64 zn_settings_parse_lines(parse_name_value* parser, void* target,
                            zn_settings_integer_setter integer, zn_settings_string_setter string) {
  i_stream* stream = parse_name_value_get_reader(parser);
  rope* name = rope_create(nullptr);
  rope* value = rope_create(nullptr);
  u64 es = 0;
  for (;;) {
    parse_name_value_skip_comments(stream);
    // This only peeks: the '=' must stay in the stream, because read_section reads the whole end
    // marker afterwards.
    if (is_peek_or_end(stream) == '=') break;
    // The two ropes are reused for all lines, so they are emptied to keep the previous line's text
    // out of this one.
    rope_set_length(name, 0);
    rope_set_length(value, 0);
    u64 id = 0;
    es = parse_name_value_read_field(parser, name, value, &id);
    if (es != 0) break;
    if (id >= ZN_SETTINGS_COUNT) {
      es = es_create(ES_NO_CODE, "Unknown setting \"%s\" on line %lu.", rope_cstr(name),
                     is_line_number(stream));
      break;
    }
    if (zn_settings_is_string(id)) {
      // The unquoted text is kept in a named variable so that the pointer passed to the setter
      // stays valid during the call.
      const hx::String text = hx::string::unquote(rope_cstr(value));
      es = string(target, id, text.c_str());
    } else {
      i64 parsed = 0;
      bool produced = false;
      es = zn_settings_parse_value(id, rope_cstr(value), &parsed, &produced);
      // A deprecated setting succeeds without a value; the setter is skipped and the target keeps
      // what it had.
      if (es == 0 && produced) integer(target, id, parsed);
    }
    if (es != 0) break;
  }
  // Every way out of the loop is a break, so both ropes are released on success and on error.
  rope_destroy(name);
  rope_destroy(value);
  return es;
}

// Neither sets defaults nor verifies, unlike zn_settings_parse_text: what the text does not name
// stays as it was in the target, and checking the result as a whole is up to the caller.
u64 zn_settings_parse_section(const char* text, void* target, zn_settings_integer_setter integer,
                              zn_settings_string_setter string) {
  TextReader reader(text);
  return with_code_nine(reader.read_section(target, integer, string, "Expecting EOF on line %lu."));
}

// Resets the settings to their defaults, reads the text over them, then verifies the whole. On
// failure the settings keep the defaults and whatever lines were applied, so the caller should not
// go on using them. *line is 0 unless verification failed at a setting with a known line.
u64 zn_settings_parse_text(const char* text, zn_settings* settings, u32* first, u64* line) {
  if (line != nullptr) *line = 0;
  if (!zn_settings_check(settings)) return 0;
  // Defaults come first so that a setting the text leaves out does not keep an earlier value.
  zn_settings_set_defaults(settings);
  TextReader reader(text);
  u64 es = reader.read_section(settings, zn_settings_text_set_integer, zn_settings_text_set_string,
                               "Expecting EOF at line %lu.");
  if (es == 0) {
    // Starts as ZN_SETTINGS_COUNT, which is no valid id, so *first can be told from a real setting
    // if verification names none. When the reading itself fails, *first is not written.
    u32 failed = ZN_SETTINGS_COUNT;
    es = zn_settings_verify_all(settings, &failed);
    if (first != nullptr) *first = failed;
    if (es != 0) {
      // The parser is asked for the line of the failing setting, so the reader must still be alive
      // here. At 0 there is no line to report and the message is left out.
      const u64 at = parse_name_value_get_field_line(reader.parser, failed);
      if (at != 0) {
        if (line != nullptr) *line = at;
        es_add(es, "Error at line %lu.", at);
      }
    }
  }
  return with_code_nine(es);
}

u64 zn_settings_load_text_file(zn_settings* settings, const char* path) {
  rope* text = rope_create(nullptr);
  // A file that cannot be read ends up with the same code as bad text, because both pass through
  // with_code_nine below.
  u64 es = file_read_into_rope(path, FILE_TEXT, text);
  if (es == 0) es = zn_settings_parse_text(rope_cstr(text), settings, nullptr, nullptr);
  rope_destroy(text);
  return with_code_nine(es);
}

// ------------------------------------------------------------ predefined settings

namespace {

struct Predefined {
  const char* name;
  const char* purpose;
};
// The purpose is put into the header after "optimized" and before a full stop, so it must read as
// the end of that sentence.
constexpr Predefined kDefault = {"default", "for best all round performance"};
constexpr Predefined kEmpty = {"empty", "for the empty zarnel"};

struct Value {
  u32 id;
  i64 value;
};
// The empty pool: one of everything, the smallest caches.
constexpr Value kEmptyValues[] = {
    {ZN_SETTING_MaxClusterCount, 1},
    {ZN_SETTING_ClusterAllocateBatchCount_, 1},
    {ZN_SETTING_ClusterHeaderCacheSize, 1048576},
    {ZN_SETTING_ClusterHeaderBufferSize, 1048576},
    {ZN_SETTING_ClusterHeaderIndexBufferSize, 512},
    {ZN_SETTING_ClusterHeaderMinReadSize_, 1},
    {ZN_SETTING_ClusterBodyCacheSize, 16777216},
    {ZN_SETTING_ClusterTableCacheSize_, 1024},
    {ZN_SETTING_ClusterQueueSize, 16777216},
    {ZN_SETTING_RetrieveQueueThreadCount, 1},
    {ZN_SETTING_ClusterQueueThreadCount, 1},
    {ZN_SETTING_ClusterHeaderFileCount, 1},
    {ZN_SETTING_IndexFileCount, 1},
    {ZN_SETTING_ClusterHeaderFileBlocksPerRun, 1},
    {ZN_SETTING_IndexFileCyclesPerRun, 1},
    {ZN_SETTING_IndexCacheMode, 0},
    {ZN_SETTING_IndexCycleWriteCacheSize_, 1024},
    {ZN_SETTING_ClusterBodyQuarantineQuota, 0},
};

// Uses the release date, not today's, so the header does not vary with the day it is written. It
// returns "unknown" when that date is not valid.
std::string release_date_text() {
  const hx_datetime date = hx_identity_release_date();
  if (!dt_is_valid(date)) return "unknown";
  char buffer[32];
  dt_date_text(date, buffer);
  return buffer;
}

// Appends to the rope without clearing it. Every line starts with '#' except the blank one at the
// end, which sets the header apart from what follows.
void write_header(rope* header, const Predefined& p) {
  const std::string date = release_date_text();
  const char* rule =
      "##############################################################################";
  rope_append_printf(header, "%s\n", rule);
  rope_append_cstr(header,
                   "#\n"
                   "# Zarnel Settings File\n"
                   "# -----------------------\n");
  rope_append_printf(header, "# Date       : %s\n", date.c_str());
  rope_append_cstr(header,
                   "# Purpose    : This file contains settings that can be used to tune the\n"
                   "#              behavior of the Zarnel.\n"
                   "# NoWarranty : To the extent permitted by law there is NO WARRANTY.\n"
                   "#\n"
                   "# Summary\n"
                   "# -------\n"
                   "# This settings file can be used to create a Zarnel which is optimized\n");
  rope_append_printf(header, "# %s.\n", p.purpose);
  rope_append_cstr(header,
                   "#\n"
                   "# Settings Types\n"
                   "# --------------\n"
                   "# There are three types of zarnel settings:\n"
                   "# - Create time settings: can only be set upon zarnel creation.\n"
                   "# - Restart settings: cannot be changed on a remote zarnel. You must stop\n"
                   "#   the zarnel server accessing the zarnel and change the settings\n"
                   "#   locally before restarting the server.\n"
                   "# - Run time settings: can be changed while a server is running, and take\n"
                   "#   effect immediately.\n"
                   "#\n"
                   "# Modification Log\n"
                   "# ----------------\n");
  rope_append_printf(header, "# %s Embedded in the Zarnel as the predefined \"%s\" settings.\n",
                     date.c_str(), p.name);
  rope_append_cstr(header, "#\n");
  rope_append_printf(header, "%s\n\n", rule);
}

}  // namespace

// Appends the header and changes the settings given. "default" replaces them as a whole, while
// "empty" sets only its listed values and leaves the others as the caller had them; start from
// fresh defaults for a result that depends on the name alone. An unknown name changes neither the
// header nor the settings.
u64 zn_save_apply_predefined(const char* name, rope* header, zn_settings* settings) {
  if (same(name, kDefault.name)) {
    write_header(header, kDefault);
    zn_settings* fresh = zn_settings_create();
    zn_settings_copy(fresh, settings);
    zn_settings_destroy(fresh);
    return 0;
  }
  if (same(name, kEmpty.name)) {
    write_header(header, kEmpty);
    for (const Value& v : kEmptyValues) zn_settings_set_integer(settings, v.id, v.value);
    return 0;
  }
  return es_create(ZN_ERROR_BAD_SETTINGS, "The predefined settings name \"%s\" is not recognized.",
                   name);
}

u64 zn_save_apply_predefined_settings(const char* name, zn_settings* settings) {
  // The header is written in any case, so it needs a rope even when the caller has no use for it.
  rope* scratch = rope_create(nullptr);
  const u64 es = zn_save_apply_predefined(name, scratch, settings);
  rope_destroy(scratch);
  return es;
}

u64 zn_save_predefined_text(const char* name, bool comments, rope* text) {
  if (text == nullptr) {
    HX_FAIL("Rope is not NULL.");
    return 0;
  }
  // The server's configuration template is written by the configuration
  // reader; as a predefined text it is empty.
  if (same(name, "server")) return 0;
  // Starting from a fresh object matters for "empty", which overrides only some values; the rest
  // are then the defaults.
  zn_settings* settings = zn_settings_create();
  rope* header = rope_create(nullptr);
  const u64 es = zn_save_apply_predefined(name, header, settings);
  if (es == 0) {
    // The caller must pass an empty rope. It is tested only after the name was accepted, so an
    // unknown name returns its error with the rope unchanged.
    if (rope_length(text) != 0) HX_FAIL("Rope should be empty.");
    rope_append_cstr(text, rope_cstr(header));
    zn_settings_write_text(settings, comments, text);
  }
  rope_destroy(header);
  zn_settings_destroy(settings);
  return es;
}

u64 zn_save_server_text(const char*, bool, const void*, rope*) { return 0; }

// The rope must exist and be empty, as the directory is written into it and the name appended
// after.
void zn_save_file_name(const char* name, rope* file_name) {
  if (file_name == nullptr) {
    HX_FAIL("Rope is NULL.");
    return;
  }
  if (rope_length(file_name) != 0) {
    HX_FAIL("File name is not empty.");
    return;
  }
  pn_get_cwd(file_name);
  // No separator is added here, so the join depends on how pn_get_cwd ends the directory. All
  // names but "server" share one file name.
  rope_append_cstr(file_name, same(name, "server") ? "zarnel_config.txt" : "zarnel_settings.txt");
}

// The names repeat those in kDefault and kEmpty as plain text, here and in the next list, so a new
// predefined set must be added in all these places.
const char* zn_save_predefined_list() {
  return "   The available predefined settings are:\n"
         "      default                       - balance between speed and reduction for\n"
         "                                      best performance.\n"
         "      empty                         - an empty zarnel that can contain no\n"
         "                                      data, but consumes little memory.\n";
}

const char* zn_save_predefined_list_with_server() {
  return "   The available predefined settings are:\n"
         "      default                       - balance between speed and reduction for\n"
         "                                      best performance.\n"
         "      empty                         - an empty zarnel that can contain no\n"
         "                                      data, but consumes little memory.\n"
         "   The available predefined server config is:\n"
         "      server                        - default server config template.";
}

// ------------------------------------------------------------ change log

namespace {

std::string value_text(const zn_setting* record) {
  // Strings are quoted so that an empty one or one with blanks is still visible in the message.
  // The form test below must come before zn_settings_format_value, which treats ZN_FORM_NONE as a
  // failure.
  if (record->kind == ZN_SETTING_STRING) return hx::string::quote(record->text.c_str()).c_str();
  // ClusterHeaderVersion_ has no text form; its number says what changed.
  if (zn_settings_get_row(record->id)->text_form == ZN_FORM_NONE)
    return std::to_string(record->value);
  std::optional<std::string> text = zn_settings_format_value(record->id, record->value);
  // A deprecated setting has no text, so its plain number is logged.
  return text ? *text : std::to_string(record->value);
}

}  // namespace

void zn_settings_log_changes(const zn_settings* before, const zn_settings* after, log_object* log) {
  if (!zn_settings_check(before) || !zn_settings_check(after) || log == nullptr) return;
  // The changes are counted in a pass of their own because the total is logged ahead of the
  // details. It is logged even when it is 0.
  u32 changed = 0;
  for (u32 id = 0; id < ZN_SETTINGS_COUNT; id++)
    if (!zn_setting_equal(&before->values[id], &after->values[id])) changed++;
  log_printf(log, LOG_NOTICE, __FILE__, "", __LINE__, "Changed %u repository settings.", changed);
  for (u32 id = 0; id < ZN_SETTINGS_COUNT; id++) {
    if (zn_setting_equal(&before->values[id], &after->values[id])) continue;
    // The strings made by value_text are temporaries that live until the end of this statement, so
    // their pointers stay valid for the call.
    log_printf(log, LOG_NOTICE, __FILE__, "", __LINE__, "%s has changed from %s to %s.",
               zn_settings_get_name(id), value_text(&before->values[id]).c_str(),
               value_text(&after->values[id]).c_str());
  }
}
