/*
 * Validates a settings object one id at a time and returns 0 or an error stack carrying
 * ZN_ERROR_BAD_SETTINGS. Expanding the settings table at compile time fills kRules with one entry
 * per row; zn_settings_verify indexes it by id, reads the value and hands it to the rule, and
 * zn_settings_verify_all repeats that in ascending id order up to the first failure. Rules keep no
 * state, but many read neighbouring settings from the same object. Such a neighbour may not have
 * passed its own rule yet, so these rules use saturating arithmetic or repeat the neighbour's
 * range check before dividing by it.
 */
#include "zarnel/settings/zn_settings_verify.h"

#include <cstdarg>
#include <cstddef>
#include <iterator>
#include <limits>

#include "halvex/datapath/hx_blocklet_parser.h"
#include "halvex/datapath/hx_compress.h"
#include "halvex/disk/hx_pathname.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/settings/zn_budget_mask.h"
#include "zarnel/settings/zn_scrub_types.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

constexpr i64 kI64Max = std::numeric_limits<i64>::max();
constexpr i64 kI64Min = std::numeric_limits<i64>::min();
// Typed i64 rather than u32 so that it compares with a setting's value without a sign conversion
// and can be passed directly to a %ld in a message.
constexpr i64 kU32Max = 4294967295;

// ------------------------------------------------------------ arithmetic
// A rule may run before the rules that bound its operands, so sums,
// differences and multiples saturate: an absurd operand then fails the
// rule's comparison instead of wrapping past it. For every operand a valid
// object can hold the result is exact.

i64 add_saturating(i64 a, i64 b) {
  i64 sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // A sum overflows only when both operands have the same sign, so the sign of b alone tells the
  // direction. Adding 64 to kI64Max gives kI64Max, where a wrapped sum would be a large negative
  // number and let almost any value pass a "less than" test.
  return b > 0 ? kI64Max : kI64Min;
}

i64 subtract_saturating(i64 a, i64 b) {
  i64 difference;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  // Subtracting overflows upwards only when b is negative and downwards only when b is positive.
  // With a at kI64Min and b at 64 the result stays at kI64Min instead of wrapping round to a huge
  // positive limit.
  return b < 0 ? kI64Max : kI64Min;
}

i64 multiply_saturating(i64 a, i64 factor) {
  i64 product;
  if (!__builtin_mul_overflow(a, factor, &product)) return product;
  // Neither operand can be zero here, since a product with zero does not overflow, so unequal
  // signs mean the true product lies below the range and equal signs that it lies above. kI64Max
  // times 2 therefore gives kI64Max.
  return (a < 0) != (factor < 0) ? kI64Min : kI64Max;
}

// "unsigned lo..hi": a negative value lies above every bound.
bool in_unsigned_range(i64 value, u64 low, u64 high) {
  // The cast turns -1 into 18446744073709551615, so the test against high also rejects negatives.
  // That depends on high staying below 2^63, which callers must keep to when they pass a new
  // bound.
  u64 u = static_cast<u64>(value);
  return u >= low && u <= high;
}

// ------------------------------------------------------------ failures

// A rule's failure: code 9 and the formatted message.
u64 fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Variadic arguments are not converted to suit the format, so callers write literals as 16L or 1L
// to match %ld; a plain int there would be undefined behaviour. The printf attribute on the
// declaration lets the compiler check each call. Rules rely on the result being nonzero, because 0
// means the value passed.
u64 fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  u64 es = es_vcreate(ZN_ERROR_BAD_SETTINGS, format, args);
  va_end(args);
  return es;
}

// A failure with a site reference first and the user's sentence second.
u64 fail_referenced(const char* reference, const char* text) {
  u64 es = es_create(ZN_ERROR_BAD_SETTINGS, "Internal reference #%s.", reference);
  // The text goes through "%s" instead of being the format itself, so a percent sign in the
  // sentence is printed as it stands.
  es_add(es, "%s", text);
  return es;
}

// The size text of a value for a "%s" of a message; lives until the end of
// the full expression that made it.
struct Size {
  explicit Size(i64 v) { misc_size_to_text(v, text); }
  const char* c_str() const { return text; }
  // Each temporary carries its own buffer, so one message can print two sizes without the second
  // overwriting the first. The pointer from c_str() must not be kept past the statement, because
  // the buffer goes with the object.
  char text[MISC_TEXT_SIZE];
};

// A rule is handed its own value as an argument and uses this for the other settings it compares
// with, which may still hold values that their own rules would refuse.
i64 get(const zn_settings* s, u32 id) { return zn_settings_get_integer(s, id); }

// ------------------------------------------------------------ shared rules

// Every length rule holds only for the parsers whose lengths it describes.
u64 check_length_parser(const zn_settings* s) {
  // This list is narrower than the lookup in rule_blocklet_parser, which accepts whatever id
  // blocklet_parser_find_by_id knows. A parser added there also has to be added here, with a
  // suitable maximum in rule_maximum_blocklet_length, before the three length settings can pass
  // with it.
  i64 parser = get(s, ZN_SETTING_BlockletParser);
  if (parser == BLOCKLET_PARSER_FLEX5 || parser == BLOCKLET_PARSER_MD5) return 0;
  // The sentence is the same as in rule_blocklet_parser; the reference number tells which of the
  // two checks refused the parser.
  return fail_referenced("E76FAF86", "Unknown blocklet parser.");
}

// IndexMaxSize's first row, which IndexMinSize's rule also runs before it
// divides by the cycle size.
u64 check_index_cycle_size_range(const zn_settings* s) {
  // Tests the bounds only; that the size is a multiple of 524288 is left to rule_index_cycle_size.
  // Passing here guarantees a positive divisor for the "%" in both index size rules.
  i64 cycle = get(s, ZN_SETTING_IndexCycleSize_);
  if (cycle >= 524288 && cycle <= 536870912) return 0;
  return fail("The index cycle size must be at least %s and no more than %s.", Size(524288).c_str(),
              Size(536870912).c_str());
}

// BLOBIndexDataBlockSize_'s rule, which BLOBTreeRepairBatchBlocks's rule
// also runs before it divides by the block size.
u64 check_blob_index_data_block_size(const zn_settings* s) {
  i64 size = get(s, ZN_SETTING_BLOBIndexDataBlockSize_);
  // The range test comes first and removes zero and negatives, so a caller may divide by the size
  // afterwards. 256 and 260 pass, while 258 is in range but leaves a remainder of 2.
  if (in_unsigned_range(size, 256, 1073741824) && size % 4 == 0) return 0;
  return fail("The %s strand data block size must be between %ld and %s, and a multiple of 4.",
              "BLOB index", 256L, Size(1073741824).c_str());
}

// The larger of three maximum blocklet lengths and 102400, plus the optimum
// block transfer size.
i64 min_store_buffer_size(const zn_settings* s) {
  // With a maximum length of 30720 the product is 92160, which is raised to 102400; an optimum
  // transfer size of 4096 then gives a minimum of 106496. With a maximum length of 65536 the
  // product 196608 stands and the minimum is 200704.
  i64 blocklets = multiply_saturating(get(s, ZN_SETTING_MaximumBlockletLength), 3);
  if (blocklets < 102400) blocklets = 102400;
  return add_saturating(blocklets, get(s, ZN_SETTING_OptimumBlockTransferSize));
}

// Furcation to the power depth, in 64 bits as a tree of that shape counts
// its leaves: a product that, read as signed, falls below the one before it
// has overflowed and the tree counts as large enough (true); otherwise the
// final product is compared, signed, with the cluster count.
bool tree_holds_clusters(u64 furcation, i64 depth, i64 clusters, i64* power) {
  // The product starts at the furcation itself, so the loop runs depth - 1 times and a depth of 1
  // skips it. Furcation 256 at depth 3 goes 256, 65536, 16777216. A furcation of 1 stays at 1 and
  // holds a single cluster at whatever depth.
  u64 product = furcation;
  for (i64 level = 1; level < depth; level++) {
    // Unsigned multiplication wraps in a defined way, whereas signed overflow would be undefined,
    // so the product is kept in u64 and read as signed just for the comparisons.
    u64 next = product * furcation;
    // Furcation 65536 at depth 4 runs 2^16, 2^32, 2^48 and then wraps to 0, which is below 2^48,
    // so the tree counts as large enough. This return leaves *power unwritten, so the caller has
    // to initialise it and must not rely on it after a true result.
    if (static_cast<i64>(next) < static_cast<i64>(product)) return true;
    product = next;
  }
  *power = static_cast<i64>(product);
  return *power >= clusters;
}

// ------------------------------------------------------------ the rules
// One function a rule, named in the table's rule column (several settings
// may share one). A rule's checks run top to bottom; the first that fails
// decides.

u64 rule_blocklet_parser(const zn_settings*, u32, i64 v) {
  // The range is tested before the cast because narrowing drops the high bits: 4294967297 would
  // become 1 and be looked up as parser 1.
  if (in_unsigned_range(v, 0, 0xFFFFFFFFu) &&
      blocklet_parser_find_by_id(static_cast<u32>(v)) != nullptr) {
    return 0;
  }
  return fail_referenced("C46A19EC", "Unknown blocklet parser.");
}

u64 rule_minimum_blocklet_length(const zn_settings* s, u32, i64 v) {
  // The parser is checked before the number, so with an unknown parser all three length settings
  // report the parser, whatever their values are.
  if (u64 es = check_length_parser(s)) return es;
  // There is no upper bound here. rule_mean_blocklet_length supplies it by requiring the mean to
  // be at least 64 above the minimum.
  if (v < 64) return fail("The minimum blocklet length must be at least %s.", Size(64).c_str());
  return 0;
}

u64 rule_mean_blocklet_length(const zn_settings* s, u32, i64 v) {
  if (u64 es = check_length_parser(s)) return es;
  // With a minimum of 64 and a maximum of 1024 the mean may run from 128 to 960 inclusive. The
  // maximum is tested first, so when the two ends lie too close together, as with 1000 and 1100, a
  // mean of 1040 is reported against the maximum because it exceeds 1036.
  if (v > subtract_saturating(get(s, ZN_SETTING_MaximumBlockletLength), 64)) {
    return fail(
        "The maximum blocklet length must be at least %s bytes greater than the mean\n"
        "blocklet length.",
        Size(64).c_str());
  }
  if (v < add_saturating(get(s, ZN_SETTING_MinimumBlockletLength), 64)) {
    return fail(
        "The mean blocklet length must be between the minimum and the maximum\n"
        "blocklet lengths, and the minimum distance between the mean and the minimum\n"
        "blocklet lengths must be %s bytes.",
        Size(64).c_str());
  }
  return 0;
}

u64 rule_maximum_blocklet_length(const zn_settings* s, u32, i64 v) {
  if (u64 es = check_length_parser(s)) return es;
  // check_length_parser has already passed, so the other branch can only be BLOCKLET_PARSER_MD5.
  // The lower end is not tested here; the mean's rule keeps the maximum at least 64 above the
  // mean.
  i64 limit = get(s, ZN_SETTING_BlockletParser) == BLOCKLET_PARSER_FLEX5 ? 1048576 : 102400;
  if (v > limit) {
    return fail("The maximum blocklet length must be less than or equal to %s.",
                Size(limit).c_str());
  }
  return 0;
}

u64 rule_compression_function(const zn_settings*, u32, i64 v) {
  u32 algorithm = static_cast<u32>(v);
  if (!compress_is_unsupported(algorithm)) return 0;
  return fail("Unsupported compression function \"%s\".", compress_get_description(algorithm));
}

u64 rule_hash_function(const zn_settings*, u32, i64 v) {
  // The range test comes first so that the mapping is asked only about 0 to 11. A number inside
  // that range is still refused if it maps to ZN_HASH_FUNCTION_NONE.
  if (in_unsigned_range(v, 0, 11) && zn_settings_map_hash_function(v) != ZN_HASH_FUNCTION_NONE) {
    return 0;
  }
  return fail("Unknown hash function.");
}

u64 rule_blob_tag(const zn_settings*, u32, i64 v) {
  return in_unsigned_range(v, 0, 2) ? 0 : fail("Unknown BLOB tag algorithm.");
}

u64 rule_reference_counting(const zn_settings*, u32, i64 v) {
  return in_unsigned_range(v, 0, 1) ? 0 : fail("Unknown reference counting mode.");
}

u64 rule_bitmap_runs_per_cycle(const zn_settings* s, u32, i64 v) {
  if (!in_unsigned_range(v, 1, 16)) {
    return fail("Bitmap runs per cycle must be between 1 and %ld.", 16L);
  }
  // One run per cycle is valid with or without compression. From two runs up, a
  // BitmapCompressionFunction_ of 0 is refused, so switching compression off later makes this
  // setting fail although its own value did not change.
  if (v != 1 && get(s, ZN_SETTING_BitmapCompressionFunction_) == 0) {
    return fail("Multiple bitmap runs per cycle is only supported for compressed bitmaps.");
  }
  return 0;
}

u64 rule_bitmap_set_bit_count(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 1, 10)) return 0;
  return fail("Bitmap set bit count must be between 1 and %ld.", 10L);
}

u64 rule_bitmap_compression_function(const zn_settings*, u32, i64 v) {
  return v != 11 ? 0 : fail("Unknown bitmap compression function.");
}

u64 rule_index_cache_mode(const zn_settings*, u32, i64 v) {
  return in_unsigned_range(v, 0, 4) ? 0 : fail("Unknown index cache mode.");
}

u64 rule_index_cycle_min_split_threshold(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 5, 95)) return 0;
  return fail("The minimum index cycle split threshold must be betweeen %ld and %ld.", 5L, 95L);
}

u64 rule_index_cycle_max_split_threshold(const zn_settings* s, u32, i64 v) {
  // Equal thresholds are allowed. The comparison precedes the range test, so a maximum of 3 with a
  // minimum of 40 is reported as being out of order and not as out of range.
  if (v < get(s, ZN_SETTING_IndexCycleMinSplitThreshold_)) {
    return fail(
        "The maximum index cycle split threshold must be greater or equal to the\n"
        "minimum split threshold.");
  }
  if (!in_unsigned_range(v, 5, 95)) {
    return fail("The maximum index cycle split threshold must be between %ld and %ld.", 5L, 95L);
  }
  return 0;
}

u64 rule_index_cycle_write_cache_size(const zn_settings*, u32, i64 v) {
  if (v < 1024) {
    return fail("The index cycle write cache must be at least %s.", Size(1024).c_str());
  }
  if (v > 524288) {
    return fail("The index cycle write cache must be less than or equal to %s.",
                Size(524288).c_str());
  }
  return 0;
}

u64 rule_index_max_size(const zn_settings* s, u32, i64 v) {
  // Runs even when no maximum is set, so a cycle size out of bounds is reported for this setting
  // too. It must stay ahead of the "%" below, which would otherwise divide by a cycle size of
  // zero.
  if (u64 es = check_index_cycle_size_range(s)) return es;
  // Zero stands for no maximum, which is also how rule_index_min_size reads it, so the remaining
  // checks do not apply.
  if (v == 0) return 0;
  if (v < 524288) {
    return fail("The maximum index size must be at least %s.", Size(524288).c_str());
  }
  // The exclusion is tested from this side alone. Setting DuplicateThreshold while a maximum index
  // size exists therefore shows up as a failure of the maximum index size.
  if (get(s, ZN_SETTING_DuplicateThreshold) != 0) {
    return fail("You cannot use both a maximum index size and enable blocklet duplication.");
  }
  i64 cycle = get(s, ZN_SETTING_IndexCycleSize_);
  // With a cycle size of 1048576 a maximum of 3145728 passes, while 1572864 leaves a remainder of
  // 524288 and fails.
  if (v % cycle != 0) {
    return fail("The maximum index size must be a multiple of %s.", Size(cycle).c_str());
  }
  return 0;
}

u64 rule_index_sift_method(const zn_settings*, u32, i64 v) {
  return in_unsigned_range(v, 1, 6) ? 0 : fail("Unknown index sift method.");
}

u64 rule_index_sift_strength(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 1, 100)) return 0;
  return fail("The index sift strength must be between %ld and %ld.", 1L, 100L);
}

u64 rule_cluster_body_size(const zn_settings* s, u32, i64 v) {
  // A maximum blocklet length of 51200 asks for a body of at least 102400. Raising the maximum
  // length can thus make this setting fail while the length's own rule still passes.
  if (v < multiply_saturating(get(s, ZN_SETTING_MaximumBlockletLength), 2)) {
    return fail("Average cluster body size must be at least twice the maximum blocklet length.");
  }
  if (v > 104857600) {
    return fail("Cluster body size must be less than or equal to %s.", Size(104857600).c_str());
  }
  return 0;
}

u64 rule_cluster_fat_blocklet_percent(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 50, 100)) return 0;
  return fail("Cluster fat blocklet percent must be between %ld and %ld.", 50L, 100L);
}

u64 rule_cluster_header_cache_size(const zn_settings*, u32, i64 v) {
  if (v >= 1048576) return 0;
  return fail("The cluster header cache size must be at least %s.", Size(1048576).c_str());
}

u64 rule_cluster_body_cache_size(const zn_settings* s, u32, i64 v) {
  // The minimum follows ClusterBodySize, and rule_cluster_queue_size uses the same doubling. A
  // larger body size may therefore require both the cache and the queue to grow; a body of 4194304
  // needs 8388608 in each.
  i64 twice = multiply_saturating(get(s, ZN_SETTING_ClusterBodySize), 2);
  if (v >= twice) return 0;
  return fail("The cluster body cache size must be at least %s.", Size(twice).c_str());
}

u64 rule_cluster_queue_size(const zn_settings* s, u32, i64 v) {
  i64 twice = multiply_saturating(get(s, ZN_SETTING_ClusterBodySize), 2);
  if (v >= twice) return 0;
  return fail("The cluster queue size must be at least %s.", Size(twice).c_str());
}

u64 rule_queue_thread_count(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 1, 128)) return 0;
  return fail("The number of cluster queue write threads must be between 1 and %ld.", 128L);
}

u64 rule_cluster_tree_furcation(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 1, 65536)) return 0;
  return fail("Cluster tree furcation must be between 1 and %ld.", 65536L);
}

u64 rule_cluster_tree_depth(const zn_settings* s, u32, i64 v) {
  // The range comes first because the depth is the loop count in tree_holds_clusters; an unchecked
  // huge depth could keep that loop running for a very long time.
  if (!in_unsigned_range(v, 1, 10)) {
    return fail("Cluster tree depth must be between 1 and %ld.", 10L);
  }
  // The relation between depth, furcation and cluster count is checked in this rule alone, so
  // raising MaxClusterCount or lowering the furcation appears as a failure of the depth. Furcation
  // 256 at depth 3 gives 16777216 leaves: 16000000 clusters fit and 20000000 do not.
  i64 clusters = get(s, ZN_SETTING_MaxClusterCount);
  // Stays 0 when the helper returns early on overflow, but the rule has passed in that case. The
  // message below is reached only after a real product has been stored.
  i64 power = 0;
  if (tree_holds_clusters(static_cast<u64>(get(s, ZN_SETTING_ClusterTreeFurcation)), v, clusters,
                          &power)) {
    return 0;
  }
  return fail(
      "The cluster tree depth and furcation do not create a large enough tree (%ld) to\n"
      "hold the maximum number of clusters (%ld).",
      power, clusters);
}

u64 rule_retrieve_max_gap_size(const zn_settings* s, u32, i64 v) {
  i64 transfer = get(s, ZN_SETTING_OptimumBlockTransferSize);
  i64 body = get(s, ZN_SETTING_ClusterBodySize);
  // Both ends are inclusive. If the transfer size exceeds the body size the interval is empty and
  // no gap size can pass until one of those two settings changes.
  if (v >= transfer && v <= body) return 0;
  return fail(
      "The retrieve maximum gap size must have a minimum value of the\n"
      "OptimumBlockTransferSize (%ld), and a maximum value of ClusterBodySize (%s).",
      transfer, Size(body).c_str());
}

u64 rule_delete_buffer_size(const zn_settings*, u32, i64 v) {
  if (v > 0) return 0;
  return fail("The delete buffer size must be at least %s.", Size(1).c_str());
}

u64 rule_retrieve_buffer_size(const zn_settings* s, u32, i64 v) {
  // The minimum is computed from the other settings by the settings module and shared with
  // rule_retrieve_stream_buffer_size, so a change to that calculation moves both limits.
  i64 minimum = zn_settings_min_retrieve_buffer_size(s);
  if (v >= minimum) return 0;
  return fail("The retrieve buffer size must be at least %s.", Size(minimum).c_str());
}

u64 rule_store_buffer_size(const zn_settings* s, u32, i64 v) {
  i64 minimum = min_store_buffer_size(s);
  if (v >= minimum) return 0;
  return fail("The store buffer size must be at least %s.", Size(minimum).c_str());
}

u64 rule_verify_buffer_size(const zn_settings*, u32, i64 v) {
  if (v > 0) return 0;
  return fail("The verify buffer size must be at least %s.", Size(1).c_str());
}

u64 rule_max_disk(const zn_settings*, u32, i64 v) {
  return v >= 0 ? 0 : fail("Max disk parameter must be non-negative.");
}

u64 rule_index_mutex_count(const zn_settings*, u32, i64 v) {
  return v > 0 ? 0 : fail("Index mutex count must be at least 1.");
}

u64 rule_index_sweep_count(const zn_settings*, u32, i64 v) {
  return v >= 0 ? 0 : fail("Index sweep count must be non-negative (zero disables).");
}

u64 rule_index_sweep_delay(const zn_settings*, u32, i64 v) {
  return v >= 0 ? 0 : fail("Index sweep delay must be non-negative.");
}

u64 rule_duplicate_threshold(const zn_settings*, u32, i64 v) {
  // Zero is accepted separately as the disabled state. 1 falls between the two conditions and is
  // refused.
  if (v == 0 || in_unsigned_range(v, 2, 1000000000)) return 0;
  return fail("Duplicate threshold must be between 2 and %ld.", 1000000000L);
}

u64 rule_deduplicate_threshold(const zn_settings* s, u32, i64 v) {
  // Disabled is valid whatever the duplicate threshold is, so this has to come before the tests
  // that compare the two.
  if (v == 0) return 0;
  i64 duplicate = get(s, ZN_SETTING_DuplicateThreshold);
  if (duplicate == 0) {
    return fail("Deduplicate threshold must be disabled if duplicate threshold is.");
  }
  // With a duplicate threshold of 10, values 1 to 9 pass and 10 fails. Negatives get past this
  // comparison and are caught by the next test.
  if (v >= duplicate) {
    return fail("Deduplicate threshold must be less than duplicate threshold.");
  }
  if (v < 0) return fail("Deduplicate threshold must be at least 1.");
  return 0;
}

u64 rule_blocklet_tenure_threshold(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 1, kU32Max)) return 0;
  return fail("Blocklet tenure threshold must be between 1 and %ld.", kU32Max);
}

u64 rule_pool_type(const zn_settings*, u32, i64 v) {
  return in_unsigned_range(v, 0, 1) ? 0 : fail("Unknown pool type.");
}

u64 rule_direct_io(const zn_settings*, u32, i64 v) {
  return in_unsigned_range(v, 0, 1) ? 0 : fail("Unknown Direct I/O mode.");
}

u64 rule_optimum_block_transfer_size(const zn_settings*, u32, i64 v) {
  // The block size check belongs to another module and returns its own error stack. That stack is
  // kept and extended with a sentence for this setting, so the specific reason is not lost.
  u64 es = zn_check_block_size(v);
  if (es == 0) return 0;
  es_add(es, "Optimum block transfer size is not valid.");
  return es;
}

u64 rule_blocklet_buffer_size(const zn_settings*, u32, i64 v) {
  if (v > 0) return 0;
  return fail("The blocklet buffer size must be at least %s.", Size(1).c_str());
}

u64 rule_cluster_table_reuse_clusters(const zn_settings*, u32, i64 v) {
  return in_unsigned_range(v, 0, 1) ? 0 : fail("Unknown cluster reuse setting.");
}

u64 rule_blob_tenure_threshold(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 1, kU32Max)) return 0;
  return fail("BLOB tenure threshold must be between 1 and %ld.", kU32Max);
}

u64 rule_max_cluster_count(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 1, kU32Max)) return 0;
  return fail("Max cluster count must be between 1 and %ld.", kU32Max);
}

u64 rule_cluster_allocate_low_threshold(const zn_settings*, u32, i64 v) {
  if (v == 0) return 0;
  return fail_referenced("67EEC50D", "Cluster allocation is not supported by this build.");
}

u64 rule_cluster_allocate_high_threshold(const zn_settings*, u32, i64 v) {
  if (v == 0) return 0;
  return fail_referenced("AC90DAA6", "Cluster allocation is not supported by this build.");
}

u64 rule_automatic_repopulate_index(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 0, 1)) return 0;
  return fail("Automatic repopulate index must be either 0 (disabled) or 1 (enabled).");
}

u64 rule_replicate_source_buffer_size(const zn_settings* s, u32, i64 v) {
  i64 retrieve = get(s, ZN_SETTING_RetrieveStreamBufferSize);
  // The sum saturates because the retrieve stream buffer size may be unchecked at this point; a
  // wrapped sum would turn into a negative minimum that almost any value meets.
  if (v < add_saturating(retrieve, 10485760)) {
    return fail(
        "The replicate source buffer size must be at least %s greater than the retrieve "
        "stream buffer size which is %s.",
        Size(10485760).c_str(), Size(retrieve).c_str());
  }
  // This floor is 10485760 plus 102400, so it decides only when the retrieve stream buffer is
  // below 102400. With a stream buffer of 65536 the first test asks for 10551296 and this one
  // raises that to 10588160.
  if (v < 10588160) {
    return fail("The replicate source buffer size must be at least %s.", Size(10588160).c_str());
  }
  return 0;
}

u64 rule_replicate_target_buffer_size(const zn_settings*, u32, i64 v) {
  if (v >= 10485760) return 0;
  return fail("The replicate target buffer size must be at least %s.", Size(10485760).c_str());
}

u64 rule_cluster_cache_aging_algorithm(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 0, 1)) return 0;
  return fail("Invalid cache algorithm, must be \"%s\" or \"%s\".", "LRU", "LFU");
}

u64 rule_cluster_runs(const zn_settings*, u32, i64 v) {
  if (v == 0) return 0;
  return fail(
      "Cluster blocklet runs are not supported. Cannot open a zarnel that has the "
      "ClusterRunSize setting enabled or MaxClusterRunSize greater than zero.");
}

u64 rule_verify_thread_count(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 1, 32)) return 0;
  return fail("Verify thread count must be between 1 and %ld.", 32L);
}

u64 rule_blob_index_bplus_node_size(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 1024, 1073741824)) return 0;
  return fail("The %s B+ node size must be between %ld and %s.", "BLOB index", 1024L,
              Size(1073741824).c_str());
}

u64 rule_blob_index_bplus_internal_cache_size(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 10, kU32Max)) return 0;
  return fail("The %s B+ tree internal node cache size must be at least %ld and no more than %ld.",
              "BLOB index", 10L, kU32Max);
}

u64 rule_blob_index_bplus_leaf_cache_size(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 3, kU32Max)) return 0;
  return fail("The %s B+ tree leaf node cache size must be at least %ld and no more than %ld.",
              "BLOB index", 3L, kU32Max);
}

u64 rule_blob_index_data_block_size(const zn_settings* s, u32, i64) {
  // The value is read again from the object and the argument is left unnamed, so that the same
  // check can serve rule_blob_tree_repair_batch_blocks, whose own argument is a different setting.
  return check_blob_index_data_block_size(s);
}

u64 rule_index_compact_target(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 85, 95)) return 0;
  return fail("The compact index target size must be at least %ld and no more than %ld.", 85L, 95L);
}

u64 rule_index_compact_tolerance(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 5, 10)) return 0;
  return fail("The compact index tolerance must be at least %ld and no more than %ld.", 5L, 10L);
}

u64 rule_index_min_size(const zn_settings* s, u32, i64 v) {
  // Alone, this rule may meet a cycle size no rule has checked yet.
  if (u64 es = check_index_cycle_size_range(s)) return es;
  if (v < 524288) {
    return fail("The minimum index size must be at least %s.", Size(524288).c_str());
  }
  i64 maximum = get(s, ZN_SETTING_IndexMaxSize);
  // A maximum of 0 means there is no limit and must be excluded, or else every minimum would
  // exceed it. A minimum equal to the maximum is allowed.
  if (maximum != 0 && v > maximum) {
    return fail(
        "The minimum index size must be less than or equal to the maximum index\n"
        "size.");
  }
  i64 cycle = get(s, ZN_SETTING_IndexCycleSize_);
  // The divisor is nonzero because the cycle size range was checked at the top of this rule. With
  // a cycle size of 524288, a minimum of 1048576 passes and 786432 leaves 262144 and fails.
  if (v % cycle != 0) {
    return fail("The minimum index size must be a multiple of %s.", Size(cycle).c_str());
  }
  return 0;
}

u64 rule_index_load_background(const zn_settings*, u32, i64 v) {
  return in_unsigned_range(v, 0, 1) ? 0 : fail("Unknown index load background setting.");
}

u64 rule_file_count(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 1, 255)) return 0;
  return fail("The cluster header and index file count must be at least %ld and no more than %ld.",
              1L, 255L);
}

u64 rule_file_growth(const zn_settings*, u32, i64 v) {
  // The upper end named in the message is the largest i64, which no value can exceed, so one
  // comparison is enough. Other rules that print kI64Max as their limit work the same way.
  if (v >= 0) return 0;
  return fail("The cluster header and index file growth must be at least %ld and no more than %ld.",
              0L, kI64Max);
}

u64 rule_index_disk_cache(const zn_settings*, u32, i64 v) {
  return in_unsigned_range(v, 0, 1) ? 0 : fail("Unknown index disk cache setting.");
}

u64 rule_journal_file_size(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 10240, 1048576)) return 0;
  return fail("The journal file size must be at least %ld and no more than %ld.", 10240L, 1048576L);
}

u64 rule_bitmap_size(const zn_settings*, u32, i64 v) {
  // Zero is the disabled state and is let through separately, since it lies below the smallest
  // bitmap size of 1024.
  if (v == 0 || in_unsigned_range(v, 1024, 536870912)) return 0;
  return fail(
      "The index cycle bitmap size must be at least %ld and no more than %ld, or "
      "\"Disabled\".",
      1024L, 536870912L);
}

u64 rule_minimum_filter_blocklet_length(const zn_settings* s, u32, i64 v) {
  if (v < 0) return fail("The minimum filter blocklet length must be at least 1.");
  i64 maximum = get(s, ZN_SETTING_MaximumBlockletLength);
  if (v > maximum) {
    return fail(
        "The minimum filter blocklet length must be less than or equal to the\n"
        "maximum blocklet length (%s).",
        Size(maximum).c_str());
  }
  return 0;
}

u64 rule_cluster_allocate_batch_count(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 1, 128)) return 0;
  return fail("The cluster allocate batch count must be at least %ld and no more than %ld.", 1L,
              128L);
}

u64 rule_index_cycle_size(const zn_settings*, u32, i64 v) {
  // Tests the multiple and not the bounds; those come from check_index_cycle_size_range, which
  // runs under both index size settings. 1048576 passes here and 786432 leaves 262144.
  if (v % 524288 == 0) return 0;
  return fail("The index cycle size must be a multiple of %s.", Size(524288).c_str());
}

u64 rule_cluster_table_block_size(const zn_settings*, u32, i64 v) {
  // The lowest size, 17, is one byte more than the 16-byte header that
  // rule_cluster_table_reuse_threshold subtracts, so the smallest block still has 8 bits for
  // clusters. The highest, 262144, is also the cap used in that rule.
  if (in_unsigned_range(v, 17, 262144)) return 0;
  return fail("The cluster table block size must be at least %ld bytes and less than %s.", 17L,
              Size(262145).c_str());
}

u64 rule_cluster_table_flush_percent(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 1, 100)) return 0;
  return fail(
      "The cluster table flush percentage must be at least %ld%% and less than or equal to "
      "%ld%%.",
      1L, 100L);
}

u64 rule_cluster_table_cache_size(const zn_settings* s, u32, i64 v) {
  if (v < 1024) {
    // The upper end, 2^63, is past every i64: only the unsigned text names it.
    char limit[MISC_TEXT_SIZE];
    return fail("The cluster table cache size must be at least %ld bytes and less than %s.", 1024L,
                misc_usize_to_text(u64{1} << 63, limit));
  }
  i64 block = get(s, ZN_SETTING_ClusterTableBlockSize);
  // The block size may not have been checked yet, so the doubling saturates and an absurd block
  // size fails here instead of wrapping. A block of 32768 needs a cache of at least 65536.
  if (v < multiply_saturating(block, 2)) {
    return fail(
        "The cluster table cache size must be at least twice the cluster table block size, "
        "which is %s.",
        Size(block).c_str());
  }
  return 0;
}

u64 rule_cluster_table_reuse_threshold(const zn_settings* s, u32, i64 v) {
  // 2097024 is the bit count of the largest block, (262144 - 16) * 8, so this bound and the block
  // size limit have to change together. The test also establishes that the value is positive
  // before it is cast to unsigned below.
  if (!in_unsigned_range(v, 1, 2097024)) {
    return fail(
        "The cluster table reuse threshold must be at least %ld and less than or equal to "
        "%ld.",
        1L, 2097024L);
  }
  // The bits of one cluster-table run: its block less the 16-byte header.
  i64 block = get(s, ZN_SETTING_ClusterTableBlockSize);
  // The block size may not have been checked by its own rule yet. Capping it keeps the
  // multiplication by 8 within range and the limit no higher than 2097024.
  if (block > 262144) block = 262144;
  // A block of 4096 gives 4080 * 8 = 32640 clusters. Below 16 the subtraction would go negative
  // and turn into a huge unsigned count, so such a block counts as 0 bits and no threshold passes.
  u64 bits = block < 16 ? 0 : static_cast<u64>(block - 16) * 8;
  if (static_cast<u64>(v) <= bits) return 0;
  return fail(
      "The cluster table reuse threshold must be less than or equal to the cluster table "
      "block size (in clusters), which is %lu.",
      bits);
}

u64 rule_per_run(const zn_settings* s, u32, i64 v) {
  // Looks at the header pair and the index pair whichever setting is being verified, so a conflict
  // in one pair also fails the setting of the other. Four blocks per run need a header file count
  // other than 1. The test is "!= 1", so 0 per run with a single file gets this message and not
  // the range one below.
  if ((get(s, ZN_SETTING_ClusterHeaderFileBlocksPerRun) != 1 &&
       get(s, ZN_SETTING_ClusterHeaderFileCount) == 1) ||
      (get(s, ZN_SETTING_IndexFileCyclesPerRun) != 1 && get(s, ZN_SETTING_IndexFileCount) == 1)) {
    return fail(
        "The cluster header file blocks per run and index file cycles per run settings may "
        "only be larger than one if the corresponding file count is also larger than one.");
  }
  if (v > 0) return 0;
  return fail(
      "The cluster header file blocks per run and index file cycles per run settings  must be "
      "at least %ld and no more than %ld.",
      1L, kI64Max);
}

u64 rule_blocklet_index_frequency(const zn_settings*, u32, i64 v) {
  if (!in_unsigned_range(v, 1, 256)) {
    return fail("The blocklet index frequency must be at least %ld and less than or equal to %ld.",
                1L, 256L);
  }
  // v & (v - 1) clears the lowest set bit, so it is zero for a power of 2: 64 & 63 is 0, while 96
  // & 95 is 64. Zero would pass this test too, which is why the range check has to come first.
  if ((v & (v - 1)) != 0) return fail("The blocklet index frequency must be a power of 2.");
  return 0;
}

u64 rule_blob_stores_full_hash(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 0, 1)) return 0;
  return fail("Expecting either \"Enabled\" or \"Disabled\" for BLOB stores full hash.");
}

u64 rule_blob_budget_operations(const zn_settings*, u32, i64 v) {
  // The value is a set of bits, so it is passed on as unsigned. The budget mask module decides
  // which masks are valid, and its error stack is returned as it is.
  return zn_blob_budget_mask_verify(static_cast<u64>(v));
}

u64 rule_blob_budget_window(const zn_settings*, u32, i64 v) {
  if (v >= 16384) return 0;
  return fail("The BLOB budget window size must be at least %ld and less than or equal to %ld.",
              16384L, kI64Max);
}

u64 rule_budget_count(const zn_settings*, u32, i64 v) {
  // -1 is the stored form of "Unlimited" and 0 is a valid count, so the comparison starts at -1
  // while the message gives 0 as the lowest number.
  if (v >= -1) return 0;
  return fail(
      "The BLOB budget read and write counts must either be \"Unlimited\", or be at least %ld "
      "and less than or equal to %ld.",
      0L, kI64Max);
}

u64 rule_znp4_menu_count(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 1, 32768)) return 0;
  return fail("The menu count must be between %ld and %ld.", 1L, 32768L);
}

u64 rule_znp4_pending_menu_count(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 1, 32)) return 0;
  return fail("The pending menu count must be between %ld and %ld.", 1L, 32L);
}

u64 rule_blob_index_data_growth_blocks(const zn_settings*, u32, i64 v) {
  if (v < 0) {
    return fail("BLOB index data growth blocks must not be less than zero, value is %ld.", v);
  }
  if (v > kU32Max) {
    return fail("BLOB index data growth blocks must be no more than %ld, value is %ld.", kU32Max,
                v);
  }
  return 0;
}

u64 rule_blob_index_data_free_list_pref_blocks(const zn_settings*, u32, i64 v) {
  if (v < 0) {
    return fail(
        "BLOB index data free list preferred blocks must not be less than zero, value is %ld.", v);
  }
  if (v > kU32Max) {
    return fail(
        "BLOB index data free list preferred blocks must be no more than %ld, value is %ld.",
        kU32Max, v);
  }
  return 0;
}

u64 rule_cluster_header_version(const zn_settings*, u32, i64 v) {
  return in_unsigned_range(v, 1, 2) ? 0 : fail("Unsupported cluster header version.");
}

u64 rule_cluster_header_buffer_size(const zn_settings* s, u32, i64 v) {
  if (!in_unsigned_range(v, 1048576, 1073741824)) {
    return fail("Cluster header buffer size must be between %ld and %ld.", 1048576L, 1073741824L);
  }
  // One link in a chain across several rules: the minimum read size is at most this buffer, the
  // buffer at most the critical threshold, and the critical threshold is below both the low
  // threshold and the minimum capacity. Lowering the critical threshold can therefore make this
  // setting fail.
  if (v > get(s, ZN_SETTING_ClusterHeaderCriticalSpaceThreshold)) {
    return fail(
        "ClusterHeaderBuffer settings must be not larger than ClusterHeaderCriticalSpace "
        "settings.");
  }
  return 0;
}

u64 rule_cluster_header_ratio(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 105, 500)) return 0;
  return fail("Cluster header ratio must be between %ld and %ld.", 105L, 500L);
}

// The rule of both thresholds: each also checks the other and the log
// round-up size they are counted in.
u64 rule_cluster_header_space_thresholds(const zn_settings* s, u32, i64) {
  i64 low = get(s, ZN_SETTING_ClusterHeaderLowSpaceThreshold);
  i64 critical = get(s, ZN_SETTING_ClusterHeaderCriticalSpaceThreshold);
  u64 es = 0;
  // The value argument is unused and everything is read from the object, so both thresholds get
  // the same result. The checks form one chain because es can hold a single failure; the two
  // ranges are settled before the thresholds are compared with each other.
  if (!in_unsigned_range(get(s, ZN_SETTING_ClusterHeaderRoundUpSize_), 512, 2048)) {
    es = fail("Cluster header log round up size must be between %ld and %ld.", 512L, 2048L);
  } else if (!in_unsigned_range(low, 1048576, 107374182400)) {
    es = fail("Cluster header low space threshold must be between %ld and %ld.", 1048576L,
              107374182400L);
  } else if (!in_unsigned_range(critical, 1048576, 107374182400)) {
    es = fail("Cluster header critical space threshold must be between %ld and %ld.", 1048576L,
              107374182400L);
  } else if (low <= critical) {
    // The low threshold has to be strictly above the critical one: 2097152 with 1048576 passes,
    // and two equal values fail.
    es = fail(
        "Cluster header critical space threshold must be lower than the cluster header low space "
        "threshold.");
  }
  if (es != 0) {
    // Added after whichever check failed, so the reader learns that the fault may lie in the other
    // threshold or the round-up size and not in the setting being verified.
    es_add(es,
           "The combination of ClusterHeaderLowSpaceThreshold and "
           "ClusterHeaderCriticalSpaceThreshold settings is invalid.");
  }
  return es;
}

u64 rule_cluster_header_index_buffer_size(const zn_settings* s, u32, i64 v) {
  // The lower limit follows the transfer size setting while the upper one is fixed, so raising
  // OptimumBlockTransferSize can make an unchanged buffer size fail here.
  if (v < get(s, ZN_SETTING_OptimumBlockTransferSize)) {
    return fail(
        "Cluster header index buffer size must not be smaller than the optimum block size.");
  }
  if (v > 104857600) {
    return fail("Cluster header index buffer size must not be greater than %ld.", 104857600L);
  }
  return 0;
}

u64 rule_cluster_header_minimum_capacity(const zn_settings* s, u32, i64 v) {
  if (!in_unsigned_range(v, 1048576, 107374182400)) {
    return fail("Cluster header minimum capacity must be between %ld and %ld.", 1048576L,
                107374182400L);
  }
  // Strictly greater: a capacity equal to the critical threshold is refused, unlike the buffer
  // size, which may equal it.
  if (v <= get(s, ZN_SETTING_ClusterHeaderCriticalSpaceThreshold)) {
    return fail(
        "ClusterHeaderMinimumCapacity settings must be larger than "
        "ClusterHeaderCriticalSpaceThreshold settings.");
  }
  return 0;
}

u64 rule_cluster_header_round_up_size(const zn_settings*, u32, i64 v) {
  // These bounds are repeated in rule_cluster_header_space_thresholds and must be changed in both
  // places. A value outside them fails under this setting and under both thresholds; a full
  // verification reports whichever has the lowest id.
  if (in_unsigned_range(v, 512, 2048)) return 0;
  return fail("Cluster header log round up size must be between %ld and %ld.", 512L, 2048L);
}

u64 rule_cluster_header_extra_checking(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 0, 1)) return 0;
  return fail("Expecting either \"Enabled\" or \"Disabled\" for ClusterHeaderExtraChecking.");
}

u64 rule_cluster_header_min_read_size(const zn_settings* s, u32, i64 v) {
  // Zero is allowed, and so is a read as large as the whole buffer. The buffer size may be
  // unchecked here, but it is only compared with, so no guard is needed.
  if (v >= 0 && v <= get(s, ZN_SETTING_ClusterHeaderBufferSize)) return 0;
  return fail("Cluster header min read size must be between 0 and cluster header buffer size.");
}

u64 rule_cluster_header_log_roll_over_dump(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 0, 1)) return 0;
  return fail(
      "Cluster header log roll over dump setting must be either \"Disabled\" or \"Enabled\".");
}

u64 rule_store_maximum_blobs_to_examine(const zn_settings*, u32, i64 v) {
  if (v >= -1) return 0;
  return fail("StoreMaximumBLOBsToExamine is invalid. The value must be >= 0 or \"Unlimited\"");
}

u64 rule_verify_blocklets_on_read(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 0, 1)) return 0;
  return fail("Verify blocklets on read setting must be either \"Disabled\" or \"Enabled\".");
}

u64 rule_compact_clusters_batch_count(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 1, kU32Max)) return 0;
  return fail(
      "CompactClustersBatchCount_ is invalid. The value must be greater than zero and less "
      "than %lu.",
      static_cast<u64>(kU32Max));
}

u64 rule_filter_skip_length(const zn_settings*, u32, i64 v) {
  if (v <= kU32Max) return 0;
  return fail("FilterSkipLength must be no more than %ld, value is %ld.", kU32Max, v);
}

u64 rule_reference_count_verify_cache_size(const zn_settings*, u32, i64 v) {
  if (v >= 1048576) return 0;
  return fail("The reference count verify buffer size must be between %ld and %ld.", 1048576L,
              kI64Max);
}

u64 rule_compact_thread_count(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 1, 32)) return 0;
  return fail("Compact thread count must be between 1 and %ld.", 32L);
}

u64 rule_retrieve_stream_buffer_size(const zn_settings* s, u32, i64 v) {
  i64 minimum = zn_settings_min_retrieve_buffer_size(s);
  if (v >= minimum) return 0;
  return fail("The retrieve stream buffer size must be at least %s.", Size(minimum).c_str());
}

u64 rule_switch(const zn_settings*, u32 id, i64 v) {
  if (in_unsigned_range(v, 0, 1)) return 0;
  // The name is looked up from the id, which lets any on/off setting share this rule without
  // wording of its own.
  return fail("Expecting either \"Enabled\" or \"Disabled\" for setting \"%s\".",
              zn_settings_get_name(id));
}

u64 rule_cluster_body_quarantine_quota(const zn_settings*, u32, i64 v) {
  // Zero lies inside the range and is the disabled state, so it needs no separate test here.
  if (in_unsigned_range(v, 0, 109951162777600)) return 0;
  return fail(
      "ClusterBodyQuarantineQuota must be a positive value no more than %s, or \"Disabled\".",
      Size(109951162777600).c_str());
}

u64 rule_store_compact_clusters(const zn_settings* s, u32, i64 v) {
  // The dependency is tested from this side alone. Turning ClusterTableReuseClusters_ off while
  // this setting is 1 passes that setting's own rule and fails here.
  if (v != 1 || get(s, ZN_SETTING_ClusterTableReuseClusters_) == 1) return 0;
  return fail("StoreCompactClusters cannot be enabled with cluster reuse disabled.");
}

u64 rule_work_queue_thread_count(const zn_settings*, u32, i64 v) {
  if (v > 0) return 0;
  return fail("The number of work queue threads must be between 1 and %ld.", kI64Max);
}

u64 rule_work_queue_throttle_percent(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 0, 100)) return 0;
  return fail("Work queue throttle percent must be between %ld and %ld.", 0L, 100L);
}

u64 rule_scrub_types(const zn_settings*, u32, i64 v) {
  // The scrub module decides which type bits are valid. The code on its error stack is replaced in
  // zn_settings_verify.
  return zn_verify_scrub_check_type(static_cast<u64>(v));
}

u64 rule_scrub_interval(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 1, kU32Max)) return 0;
  return fail("Verify scrub clusters interval must be between %ld and %ld.", 1L, kU32Max);
}

u64 rule_retrieve_stream_request_limit(const zn_settings*, u32, i64 v) {
  return v >= 0 ? 0 : fail("RetrieveStreamRequestLimit must be a non-negative value.");
}

u64 rule_verify_blobs_thread_count(const zn_settings*, u32, i64 v) {
  if (v >= 0) return 0;
  return fail("Verify BLOBs thread count must be between %ld and %ld.", 0L, kI64Max);
}

u64 rule_verify_blobs_batch_size(const zn_settings*, u32, i64 v) {
  if (v > 0) return 0;
  return fail("Verify BLOBs batch size must be between %ld and %ld.", 1L, kI64Max);
}

u64 rule_blob_tree_maximum_sub_trees(const zn_settings*, u32 id, i64 v) {
  if (in_unsigned_range(v, 1, kU32Max)) return 0;
  return fail("%s must be a value between %ld and %ld.", zn_settings_get_name(id), 1L, kU32Max);
}

u64 rule_retrieve_stream_network_buffer_size(const zn_settings*, u32, i64 v) {
  return v >= -1 ? 0 : fail("RetrieveStreamNetworkBufferSize must be a non-negative value.");
}

u64 rule_deferred_blob_stitch_count(const zn_settings*, u32, i64 v) {
  return v >= 0 ? 0 : fail("DeferredBLOBStitchCount must be a positive value or \"Disabled\".");
}

u64 rule_deferred_blob_stitch_sources(const zn_settings*, u32, i64 v) {
  if (v >= 0) return 0;
  return fail("DeferredBLOBStitchSources must be a positive value or \"Disabled\".");
}

u64 rule_verify_references_online_batch_size(const zn_settings*, u32, i64 v) {
  return v > 0 ? 0 : fail("Verify references online batch size must be greater than 0.");
}

u64 rule_verify_blocklets_thread_count(const zn_settings*, u32, i64 v) {
  if (v > 0) return 0;
  return fail("VerifyBlockletsThreadCount must be between %ld and %ld.", 1L, kI64Max);
}

u64 rule_cluster_queue_max_header_append_batch(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 1, kU32Max)) return 0;
  return fail("ClusterQueueMaxHeaderAppendBatch must be between %ld and %ld.", 1L, kU32Max);
}

u64 rule_cached_blob_stitch_sources(const zn_settings*, u32, i64 v) {
  return v >= 0 ? 0 : fail("CachedBLOBStitchSources must be a positive value or \"Disabled\".");
}

u64 rule_blob_tree_repair_batch_blocks(const zn_settings* s, u32 id, i64 v) {
  // Alone, this rule may meet a block size no rule has checked yet.
  if (u64 es = check_blob_index_data_block_size(s)) return es;
  // Narrowing loses nothing, because the check above has confined the size to 256 up to
  // 1073741824. It also rules out a zero divisor on the next line.
  u32 block = static_cast<u32>(get(s, ZN_SETTING_BLOBIndexDataBlockSize_));
  // The largest block count whose total size in bytes still fits in 32 bits. A block size of 4096
  // allows 1048575 blocks, and the largest size, 1073741824, allows 3.
  i64 most = static_cast<i64>(0xFFFFFFFFu / block);
  if (v >= 1 && v <= most) return 0;
  return fail("%s must be a value between %ld and %ld.", zn_settings_get_name(id), 1L, most);
}

u64 rule_s3_request_timeout(const zn_settings*, u32, i64 v) {
  return v > 0 ? 0 : fail("S3RequestTimeout value %ld, must be greater than 0.", v);
}

u64 rule_s3_request_retry_count(const zn_settings*, u32, i64 v) {
  // -1 is the stored form of "Infinite" and 0 is accepted as well, so the lowest valid number is
  // -1.
  if (v >= -1) return 0;
  return fail("S3RequestRetryCount must be at least -1 (\"Infinite\"), value is %ld.", v);
}

u64 rule_cluster_header_base_rewrite_ratio(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 1, 1000)) return 0;
  return fail("Cluster header log base rewrite ratio must be between %ld and %ld.", 1L, 1000L);
}

u64 rule_cluster_header_low_space_grades(const zn_settings*, u32, i64 v) {
  if (in_unsigned_range(v, 1, 10)) return 0;
  return fail("Cluster header log low space grades must be between %ld and %ld.", 1L, 10L);
}

u64 rule_cluster_body_quarantine_events_limit(const zn_settings*, u32, i64 v) {
  if (v >= -1) return 0;
  return fail("ClusterBodyQuarantineEventsLimit must be a non-negative value or \"Unlimited\".");
}

u64 rule_liberate_cluster_count(const zn_settings*, u32, i64 v) {
  return v > 0 ? 0 : fail("Liberate cluster count must be a positive integer.");
}

u64 rule_blob_tree_defrag_thread_count(const zn_settings*, u32, i64 v) {
  return v > 0 ? 0 : fail("BLOB tree defragmentation thread count must be a positive integer.");
}

u64 rule_liberate_flush_count(const zn_settings*, u32, i64 v) {
  return v > 0 ? 0 : fail("Liberate flush count must be a positive integer.");
}

u64 rule_liberate_blob_buffer_size(const zn_settings*, u32, i64 v) {
  if (v >= 0) return 0;
  return fail("Liberate BLOB buffer size must be a positive integer or \"Disabled\".");
}

u64 rule_s3(const zn_settings* s, u32, const char* value) {
  // An empty string counts as not set and passes with whatever pool type the object has.
  if (value[0] == '\0' || get(s, ZN_SETTING_PoolType_) == 2) return 0;
  return fail("S3 settings must not be set unless PoolType is set to \"S3\".");
}

u64 rule_ini_file_path(const zn_settings*, u32, const char* value) {
  // An empty path is accepted as not set. Otherwise only the form of the path is judged, as the
  // message says; nothing here opens the file.
  if (value[0] == '\0' || pn_has_file_name(value)) return 0;
  return fail("INIFilePath must be a syntactically valid path to a file.");
}

// ------------------------------------------------------------ the table

typedef u64 (*integer_rule)(const zn_settings* s, u32 id, i64 value);
// Both signatures carry the object, for rules that compare with other settings, and the id, for
// shared rules that print the setting's name. Most rules leave one or both unnamed.
typedef u64 (*string_rule)(const zn_settings* s, u32 id, const char* value);

// A setting's rule: the one that takes its kind of value, or neither when
// any value is valid.
struct setting_rule {
  integer_rule integer;
  string_rule string;
};
// Overload resolution sorts each table row by its function's signature, so the table needs no
// column saying which kind of rule it names. A function with neither signature does not compile.
constexpr setting_rule rule_of(integer_rule rule) { return {rule, nullptr}; }
constexpr setting_rule rule_of(string_rule rule) { return {nullptr, rule}; }
// Needed for rows with rule_any: a null pointer constant converts equally well to both function
// pointer types, so without an exact match the call would be ambiguous.
constexpr setting_rule rule_of(std::nullptr_t) { return {nullptr, nullptr}; }

// The rule column's word for a setting whose every value is valid: the
// deprecated settings, which have no effect (but the cluster runs, which
// would change how an old pool was written), and three that any value suits.
constexpr std::nullptr_t rule_any = nullptr;

// By id, from the table's rule column.
constexpr setting_rule kRules[] = {
#define ZN_SETTING(id, name, kind, deprecated, integer_default, string_default, form, rule) \
  rule_of(rule),
#include "zarnel/settings/zn_settings_table.inc"
#undef ZN_SETTING
};
// zn_settings_verify tests an id against ZN_SETTINGS_COUNT before indexing, so the array must have
// exactly that many entries. Each entry sits at its row's position and the id column is not used,
// so table rows have to stay in id order.
static_assert(std::size(kRules) == ZN_SETTINGS_COUNT);

// A string setting has no integer rule and an integer setting no string rule.
constexpr bool rules_take_their_rows_values() {
  // Expands the table a second time to learn each row's kind: a row with a non-null string default
  // is a string setting. An integer row must therefore give a null string default.
  constexpr bool kStringRow[] = {
#define ZN_SETTING(id, name, kind, deprecated, integer_default, string_default, form, rule) \
  (string_default) != nullptr,
#include "zarnel/settings/zn_settings_table.inc"
#undef ZN_SETTING
  };
  for (u32 id = 0; id < ZN_SETTINGS_COUNT; id++) {
    // A rule of the wrong kind would make zn_settings_verify read the setting with the wrong
    // getter, since it picks the getter from the rule. A row with neither rule passes for both
    // kinds.
    if (kStringRow[id] ? kRules[id].integer != nullptr : kRules[id].string != nullptr) return false;
  }
  return true;
}
static_assert(rules_take_their_rows_values(), "a setting's rule takes the other kind of value");

}  // namespace

// Returns 0 when the value is valid or has no rule, and otherwise the error stack built by the
// rule. The result covers this id against the current values of the settings its rule reads, so it
// can change when one of those changes.
u64 zn_settings_verify(const zn_settings* settings, u32 id) {
  zn_settings_check(settings);
  // ZN_SETTINGS_COUNT itself is out of range. zn_settings_verify_all stores that number in *first
  // when nothing failed, so a caller must not pass it back here without testing it.
  if (id >= ZN_SETTINGS_COUNT) {
    HX_FAIL("Settings field %lu out of range.", static_cast<u64>(id));
    return 0;
  }
  const setting_rule& rule = kRules[id];
  u64 es = 0;
  if (rule.integer != nullptr) {
    es = rule.integer(settings, id, get(settings, id));
  } else if (rule.string != nullptr) {
    // The text is read into a local buffer that lasts only for the rule's call, so a string rule
    // must not keep the pointer.
    char value[ZN_SETTING_STRING_BUFFER];
    zn_settings_get_string(settings, id, value);
    es = rule.string(settings, id, value);
  }
  // Rules that reuse another module's check (block size, budget mask, scrub
  // types) get its stack, made with that module's code.
  if (es != 0) es_set_code(es, ZN_ERROR_BAD_SETTINGS);
  return es;
}

// Stops at the lowest failing id and reports nothing about later ones, so several bad settings
// take several rounds to find. A conflict between two settings is reported under an id whose rule
// tests it, which need not be the setting that was changed last. first may be null when the caller
// wants just the error.
u64 zn_settings_verify_all(const zn_settings* settings, u32* first) {
  for (u32 id = 0; id < ZN_SETTINGS_COUNT; id++) {
    if (u64 es = zn_settings_verify(settings, id)) {
      if (first != nullptr) *first = id;
      return es;
    }
  }
  // One past the last id marks that no setting failed, so *first is written on both paths and
  // never left as the caller had it.
  if (first != nullptr) *first = ZN_SETTINGS_COUNT;
  return 0;
}

u64 zn_settings_check_blocklet_lengths(const zn_settings* settings, u64 id) {
  // Depends on the blocklet length ids being contiguous, from the minimum to the maximum; a
  // setting inserted between them would be accepted here. The test is made on the full u64, before
  // the id is narrowed to u32 for the call.
  HX_ASSERT(id >= ZN_SETTING_MinimumBlockletLength && id <= ZN_SETTING_MaximumBlockletLength,
            "Not a blocklet length setting: %lu.", id);
  // Verifies the one id given. The minimum and maximum rules do not compare the lengths with each
  // other; the mean's rule does, so the order of all three is established only by checking the
  // mean.
  return zn_settings_verify(settings, static_cast<u32>(id));
}
