/*
 * Helpers that mostly work only on their arguments; the one piece of state kept between calls is
 * the thread-creation pointer, which zn_threads_set_create replaces and zn_threads_start reads for
 * each thread it creates. The cluster list reader passes each line through trimming and then
 * parsing, gathers the numbers in an array, and hands that array over only if the whole file was
 * good. The thread starter blocks until its threads end. The rest format log text or do arithmetic
 * on ranges and integers that must not wrap unnoticed.
 */
#include "zarnel/base/zn_util.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/foundation/hx_string.h"
#include "zarnel/base/zn_error.h"

namespace {

// A cluster list line holds fewer than this many characters with its newline.
constexpr u64 kClusterLineLimit = 80;

// The name goes through "%s" so that a percent sign in it is not read as a format directive.
hx_thread* create_named(hx_thread_fn fn, void* arg, const char* name) {
  return hx_thread_create(fn, arg, "%s", name);
}

// A plain pointer without a lock, so it must not be changed while zn_threads_start may be running.
zn_thread_create_fn g_create = create_named;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The line without its line ends and the blanks around it.
std::string trimmed(const char* text) {
  std::string line(text);
  std::string kept;
  // Line ends go first, so that blanks before them become the tail and are trimmed too: "7 \r\n"
  // becomes "7".
  for (char c : line)
    if (c != '\n' && c != '\r') kept.push_back(c);
  u64 first = 0;
  while (first < kept.size() && is_blank(kept[first])) first++;
  u64 end = kept.size();
  while (end > first && is_blank(kept[end - 1])) end--;
  return kept.substr(first, end - first);
}

// NULL and the number, or the reason the line is refused.
const char* parse_cluster(const std::string& line, u32* number) {
  i64 value = 0;
  if (!hx_string_extract_i64(line.c_str(), &value)) {
    // A run of digits too long for 64 bits is a number out of range, not
    // text without a number.
    for (char c : line)
      if (c >= '0' && c <= '9') return "Out of range";
    return "Parse error";
  }
  // The range is checked in 64 bits, before the cast: 4294967296 would otherwise narrow to 0 and
  // -1 to 4294967295.
  if (value < 1 || value > 4294967295) return "Out of range";
  *number = static_cast<u32>(value);
  return nullptr;
}

}  // namespace

// ------------------------------------------------------------------ cluster list file

u64 zn_cluster_list_read(o_stream* stream, zn_report_counts* counts, const char* filename,
                         array_t** out) {
  if (filename == nullptr) {
    HX_FAIL("filename is NULL.");
    return 0;
  }
  if (out == nullptr) {
    HX_FAIL("pp_array is NULL.");
    return 0;
  }
  *out = nullptr;
  file_object* file = nullptr;
  u64 es = file_open(&file, filename, FILE_RDONLY | FILE_TEXT);
  if (es != 0) return es;

  array_t* numbers = array_create(sizeof(u32));
  rope* line = rope_create(nullptr);
  bool invalid = false;
  // The number advances on skipped and refused lines too, so messages match the position in the
  // file. A rope still empty after a read means the end of the file; a blank line is not empty
  // there because it holds its newline.
  for (u32 line_number = 1;; line_number++) {
    rope_clear(line);
    es = file_read_line(file, line, kClusterLineLimit);
    if (es != 0 || rope_length(line) == 0) break;
    const std::string text = trimmed(rope_cstr(line));
    if (text.empty()) continue;
    u32 number = 0;
    const char* reason = parse_cluster(text, &number);
    if (reason != nullptr) {
      os_printf(stream, "S: Error parsing cluster number (\"%s\") at line %u: %s.\n", text.c_str(),
                line_number, reason);
      if (counts != nullptr) counts->severe++;
      invalid = true;
      // Reading goes on after a bad line so that one run reports all of them.
      continue;
    }
    array_append(numbers, &number);
  }
  rope_destroy(line);
  // The file is closed after a failed read as well, and an error from either step reaches the
  // result.
  es = es_merge(es, file_close(file));

  if (invalid) {
    // The earlier error is released here because the next assignment drops the only reference to
    // it.
    if (es != 0) es_free(es);
    es = es_create(ZN_ERROR_NO_CODE, "Invalid entries in cluster list file.");
  }
  // Ownership of the array passes to the caller only here; on the other path it is destroyed
  // below.
  if (es == 0 && array_get_length(numbers) > 0) {
    *out = numbers;
    return 0;
  }
  array_destroy(numbers);
  return es;
}

// ------------------------------------------------------------------ threads

void zn_threads_set_create(zn_thread_create_fn create) {
  g_create = create != nullptr ? create : create_named;
}

u64 zn_threads_start(hx_thread_fn fn, void* arg, const char* name, u64 count) {
  if (count < 1 || count > ZN_THREADS_MAX) {
    HX_FAIL("Thread count boundary check.");
    return 0;
  }
  if (std::strlen(name) > ZN_THREADS_NAME_MAX) {
    HX_FAIL("Thread name length check.");
    return 0;
  }
  std::vector<hx_thread*> threads;
  threads.reserve(count);
  for (u64 i = 0; i < count; i++) {
    // The longest name takes 15 bytes: 10 characters, an underscore, up to three digits (index
    // 999) and the terminator.
    char thread_name[HX_THREAD_NAME_SIZE + 8];
    std::snprintf(thread_name, sizeof thread_name, "%s_%lu", name, static_cast<unsigned long>(i));
    hx_thread* t = g_create(fn, arg, thread_name);
    if (t == nullptr) break;
    threads.push_back(t);
  }
  if (threads.empty())
    return es_create(ZN_ERROR_OUT_OF_SYSTEM_RESOURCES, "Cannot start any \"%s\" threads.", name);
  // All threads share the same arg, which stays in use until the last join. Fewer than count may
  // be running, so fn must not wait for a fixed number of peers.
  for (hx_thread* t : threads) hx_thread_join(t);
  return 0;
}

// ------------------------------------------------------------------ store counts

void zn_format_blob_store_counts(char* message, const zn_blob_store_counts* counts,
                                 const zn_blob_stitch_counts* stitches) {
  const u64 size = ZN_BLOB_STORE_MESSAGE_SIZE;
  auto put = [&](const char* letters, u64 value) {
    return hx_string_append_format(message, size, " %s%lu", letters,
                                   static_cast<unsigned long>(value));
  };
  // B is written even when it is 0, unlike the others. With b 3, md 2 and r 1 the text gains " B3
  // MD2 R1".
  if (!put("B", counts->b)) return;
  const struct {
    const char* letters;
    u64 value;
  } optional[] = {{"N", counts->n}, {"MD", counts->md}, {"H", counts->h},
                  {"P", counts->p}, {"NL", counts->nl}, {"U", counts->u}};
  for (const auto& piece : optional)
    if (piece.value != 0 && !put(piece.letters, piece.value)) return;
  if (counts->c != 0 && !hx_string_append_format(message, size, " C")) return;
  if (stitches->s != 0 && !put("S", stitches->s)) return;
  if (stitches->r != 0) put("R", stitches->r);
}

// ------------------------------------------------------------------ index cache mode

void zn_index_cache_mode_text(o_stream* stream, u32 mode) {
  const char* text = nullptr;
  switch (mode) {
    case 0:
      text = "Accessing index directly on disk.";
      break;
    case 1:
      break;
    case 2:
    case 3:
      text = "Loading entire index into memory.";
      break;
    case 4:
      text = "Accessing index directly on ramdisk.";
      break;
    default:
      HX_FAIL("Unknown index cache mode.");
      return;
  }
  // Tested after the switch, so an unknown mode asserts even when output is quiet.
  if (zn_quiet != 0 || text == nullptr) return;
  os_put_line(stream, text);
}

// ------------------------------------------------------------------ numbers and ranges

namespace {
// Without the cap a range near the top of the address space would wrap to a small end and seem to
// lie far from its neighbour.
u64 add_capped(u64 a, u64 b) {
  u64 sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? ~u64{0} : sum;
}
}  // namespace

bool zn_merge_ranges(u64 start_a, u64 length_a, u64 start_b, u64 length_b, u64 gap, u64* start_out,
                     u64* length_out) {
  const u64 end_a = add_capped(start_a, length_a);
  const u64 end_b = add_capped(start_b, length_b);
  // The range that starts first is extended by the gap and compared with the other's start. For a
  // at 100 with length 50 and b at 160 with length 5, a gap of 10 merges them into start 100,
  // length 65; a gap of 9 keeps them apart.
  const bool apart =
      start_b >= start_a ? start_b > add_capped(end_a, gap) : start_a > add_capped(end_b, gap);
  if (apart) {
    *start_out = start_a;
    *length_out = length_a;
    return false;
  }
  const u64 start = start_a < start_b ? start_a : start_b;
  const u64 end = end_a > end_b ? end_a : end_b;
  *start_out = start;
  *length_out = end - start;
  return true;
}

u32 zn_add_saturating(u32 a, u32 b, u32 ceiling) {
  // Added in 64 bits, since 4294967295 + 1 would wrap to 0 in 32 and slip under the ceiling.
  const u64 sum = u64{a} + u64{b};
  if (sum > ceiling || sum > 0xFFFFFFFFu) return ceiling;
  return static_cast<u32>(sum);
}

int zn_compare_u32(const void* a, const void* b) {
  const u32 x = *static_cast<const u32*>(a);
  const u32 y = *static_cast<const u32*>(b);
  // Compared rather than subtracted, because a u32 difference can wrap and give the wrong sign.
  return x < y ? -1 : (x > y ? 1 : 0);
}

void zn_offset_u16_values(void* buffer, u64 length, u16 constant) {
  if (constant == 0 || length < 2) return;
  u8* bytes = static_cast<u8*>(buffer);
  // An odd last byte stays untouched: length 5 changes the values at offsets 0 and 2 only. Copying
  // through memcpy avoids unaligned access.
  for (u64 i = 0; i + 1 < length; i += 2) {
    u16 v;
    std::memcpy(&v, bytes + i, 2);
    v = static_cast<u16>(v + constant);
    std::memcpy(bytes + i, &v, 2);
  }
}

std::string zn_hex_text(const u8* bytes, u64 width, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(2 * width);
  for (u64 i = 0; i < width; i++) {
    // The high four bits come first, so 0x3A gives "3a".
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}
