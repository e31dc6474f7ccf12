/*
 * Puts a thin layer between callers and the file, memory and threading modules, turning each
 * request into one or a few calls below. File and constructor calls report failure through a u64:
 * 0 is success, and another value is an error object, to which some wrappers add messages before
 * returning it. Functions that use their iostat argument also record the operation; whether a
 * failed one is counted differs between them, so compare neighbours before changing one. The
 * constructors turn a null pointer from below into an error, and a file-wide switch can force that
 * path.
 */
#include "halvex/disk/hx_io.h"

#include <cstring>

#include "halvex/disk/hx_array_file.h"
#include "halvex/disk/hx_dirpath.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_file_parallel.h"
#include "halvex/disk/hx_file_path.h"
#include "halvex/disk/hx_file_query.h"
#include "halvex/disk/hx_file_tree.h"
#include "halvex/disk/hx_iostat.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex_shared.h"
#include "halvex/foundation/hx_rope.h"

namespace {

constexpr u32 kMutexSharedLevel = 0x7FFFFFFF;
// Read by the constructors below without a lock, so set it only while no other thread is creating
// objects.
bool creators_fail = false;

// Builds one error with three messages in fixed order: the reference, the general cause and what
// was being made. The texts pass through "%s", so a percent sign in them stays a character.
u64 constructor_failure(const char* reference, const char* what) {
  u64 es = es_create(ES_OUT_OF_RESOURCES, "%s", reference);
  es_add(es, "Out of memory or other system resources.");
  es_add(es, "%s", what);
  return es;
}

// Returns the es it was given, so callers can wrap their result directly; 0 passes through
// untouched.
u64 read_failure(u64 es, const char* name) {
  if (es != 0) es_add(es, "Error reading from file \"%s\".", name);
  return es;
}

}  // namespace

// ------------------------------------------------------------ files

u64 hx_io_open_file(iostat* s, log_object*, u64, const char* path, u64 flags, file_object** out) {
  *out = nullptr;
  u64 es = file_open(out, path, flags);
  // Only a successful open is counted.
  if (es == 0) iostat_add_open(s, 1);
  return es;
}

u64 hx_io_open_parallel_file(iostat* s, log_object* lg, u64, const char* path, u64 flags,
                             file_parallel** out) {
  *out = nullptr;
  u64 es = hx_file_parallel_open(lg, out, path, flags);
  if (es == 0) iostat_add_open(s, 1);
  return es;
}

u64 hx_io_close_file(log_object*, u64, file_object* f) { return file_close(f); }
u64 hx_io_close_parallel_file(log_object*, u64, file_parallel* p) {
  return hx_file_parallel_close(p);
}

u64 hx_io_read_file(iostat* s, log_object*, u64, file_object* f, u8* buf, u64 n, u64* got) {
  *got = 0;
  u64 es = file_read(f, buf, n, got);
  // Counted even when the read failed, with whatever got holds; that is why got is zeroed before
  // the call.
  iostat_add_read(s, 1, static_cast<i64>(*got));
  return read_failure(es, file_get_name(f));
}

u64 hx_io_read_parallel_file(iostat* s, log_object*, u64, file_parallel* p, u8* buf, u64 offset,
                             u64 n, u64* got) {
  *got = 0;
  u64 es = hx_file_parallel_read_at(p, buf, offset, n, got);
  iostat_add_read(s, 1, static_cast<i64>(*got));
  // The read carries its own offset, so each one is also counted as a seek.
  iostat_add_seek(s, 1);
  return read_failure(es, hx_file_parallel_get_name(p));
}

u64 hx_io_write_file(iostat* s, log_object*, u64, file_object* f, const u8* buf, u64 n) {
  u64 written = 0;
  u64 es = file_write(f, buf, n, &written);
  // A failed write still counts as one operation, but with 0 bytes, whatever written says.
  iostat_add_write(s, 1, es == 0 ? static_cast<i64>(written) : 0);
  return es;
}

u64 hx_io_write_file_buffer(iostat* s, log_object* lg, u64 res, file_object* f, const u8* buf,
                            u64 n) {
  return hx_io_write_file(s, lg, res, f, buf, n);
}

u64 hx_io_write_parallel_file(iostat* s, log_object*, u64, file_parallel* p, const u8* buf,
                              u64 offset, u64 n) {
  u64 written = 0;
  // hx_file_parallel_write_at takes the length before the offset, the reverse of this function and
  // of hx_file_parallel_read_at. Both are plain integers, so the compiler would not catch a swap.
  // Unlike in hx_io_write_file, a failure here is not counted at all.
  u64 es = hx_file_parallel_write_at(p, buf, n, offset, &written);
  if (es == 0) {
    iostat_add_write(s, 1, static_cast<i64>(written));
    iostat_add_seek(s, 1);
  }
  return es;
}

u64 hx_io_zero_parallel_span(iostat* s, log_object*, u64, file_parallel* p, u64 offset, u64 length,
                             bool extend, u64* new_length) {
  u64 zeroed = 0;
  u64 es = hx_file_parallel_zero_span(p, offset, length, extend, &zeroed, new_length);
  if (es == 0) {
    iostat_add_write(s, 1, static_cast<i64>(zeroed));
    iostat_add_seek(s, 1);
  }
  return es;
}

u64 hx_io_seek_file(iostat* s, log_object*, u64, file_object* f, i64 offset, u32 whence) {
  u64 es = file_seek(f, offset, whence);
  iostat_add_seek(s, 1);
  return es;
}

u64 hx_io_set_parallel_file_length(iostat* s, log_object*, u64, file_parallel* p, u64 length,
                                   u64 bytes_added) {
  u64 es = hx_file_parallel_set_length(p, length);
  if (es == 0) {
    // bytes_added is the caller's own figure, used only for the statistics and not compared with
    // length.
    iostat_add_extend(s, 1, bytes_added);
    iostat_add_seek(s, 1);
  }
  return es;
}

u64 hx_io_extend_parallel_file(iostat* s, log_object*, u64, file_parallel* p, u64 new_allocation,
                               u64 old_allocation) {
  u64 es = hx_file_parallel_extend_allocation(p, new_allocation);
  // The difference is unsigned, so new_allocation must not be below old_allocation: growing from
  // 4096 to 12288 records 8192. It is recorded whether or not the call succeeded.
  iostat_add_alloc_existing(s, 1, new_allocation - old_allocation);
  return es;
}

u64 hx_io_shrink_parallel_file(iostat* s, log_object*, u64, file_parallel* p, u64 new_allocation,
                               u64 old_allocation) {
  u64 es = hx_file_parallel_shrink_allocation(p, new_allocation);
  // The mirror of the extend case: here old_allocation must not be the smaller, or the difference
  // wraps.
  iostat_add_unalloc(s, 1, old_allocation - new_allocation);
  return es;
}

u64 hx_io_allocate_file(iostat* s, log_object*, u64, const char* path, u64 size, u8 type,
                        bool expand, u32 option, bool zero_data) {
  u64 es = file_create_allocated(path, size, type, expand, option, zero_data);
  if (es == 0) {
    // With expand the same size is recorded twice, as extension and as new allocation.
    if (expand) iostat_add_extend(s, 1, size);
    iostat_add_alloc_new(s, 1, size);
  }
  return es;
}

u64 hx_io_get_file_size(iostat* s, log_object*, u64, const char* path, u64 len, bool follow,
                        u64* size) {
  // A query by name counts as an open, recorded before the call and so whatever its result.
  iostat_add_open(s, 1);
  return file_get_size_by_name(path, len, follow, size);
}

u64 hx_io_get_file_allocation(iostat* s, log_object*, u64, const char* path, u64* allocated) {
  iostat_add_open(s, 1);
  u64 size = 0;
  return file_get_allocation(path, allocated, &size);
}

u64 hx_io_file_exists(iostat* s, log_object*, u64, const char* path, bool* exists) {
  iostat_add_open(s, 1);
  return file_exists(path, exists);
}

u64 hx_io_load_file(iostat* s, log_object*, u64, const char* path, u64 flags, u8* buf, u64 n,
                    u64* size) {
  *size = 0;
  u64 es = file_read_path(path, n, flags, buf, size);
  iostat_add_open(s, 1);
  // One read is counted per whole MiB plus one: 0 bytes count 1, 2.5 MiB count 3, and exactly 1
  // MiB counts 2.
  iostat_add_read(s, static_cast<i64>((*size >> 20) + 1), static_cast<i64>(*size));
  if (es != 0) es_add(es, "Error loading from file \"%s\".", path);
  return es;
}

u64 hx_io_directory_exists(iostat*, log_object*, u64, const char* path, bool* exists) {
  return file_directory_exists(path, exists);
}

// ------------------------------------------------------------ uncounted

u64 hx_io_get_file_length(log_object*, u64, file_object* f, u64* length) {
  return file_get_length(f, length);
}
u64 hx_io_get_parallel_file_length(log_object*, u64, file_parallel* p, u64* length) {
  return hx_file_parallel_get_length(p, length);
}
u64 hx_io_flush_file(log_object*, u64, file_object* f) { return file_flush(f); }
u64 hx_io_flush_parallel_file(log_object*, u64, file_parallel* p) {
  return hx_file_parallel_flush(p);
}
u64 hx_io_sync_file(log_object*, u64, file_object* f) { return file_sync(f); }
u64 hx_io_sync_parallel_file(log_object*, u64, file_parallel* p) {
  return hx_file_parallel_sync(p);
}

u64 hx_io_lock_file(log_object*, u64, file_object* f, u32* status) {
  *status = 2;
  // status has a defined value even if file_lock returns without setting it.
  return file_lock(f, status);
}

u64 hx_io_unlock_file(log_object*, u64, file_object* f) { return file_unlock(f); }

u64 hx_io_truncate_and_close_file(file_object* f, u64 length) {
  return file_truncate_and_close(f, length);
}

u64 hx_io_save_file(log_object*, u64, const char* path, u64 flags, const u8* buf, u64 n) {
  return file_write_path(path, flags, true, buf, n, nullptr);
}

u64 hx_io_delete_file(log_object*, u64, const char* path, u64 len, u8 type) {
  u64 es = file_delete_object(path, len, type);
  if (es != 0) {
    // path comes with a length and need not end in a zero byte, so a rope supplies the terminated
    // text "%s" needs. It must live until es_add has formatted it.
    rope* p = rope_create_bytes(path, len);
    es_add(es, "Internal reference #D41231BA.");
    es_add(es, "Error deleting file \"%s\".", rope_cstr(p));
    rope_destroy(p);
  }
  return es;
}

u64 hx_io_rename(log_object*, u64, const char* old_path, const char* new_path, u8 type) {
  return file_rename(old_path, std::strlen(old_path), new_path, std::strlen(new_path), type);
}

u64 hx_io_rename_parallel_file(log_object*, u64, file_parallel* p, const char* new_path) {
  return hx_file_parallel_rename(p, new_path);
}

u64 hx_io_rename_array_file(log_object* lg, u64 res, hx_array_file* af, const char* new_path) {
  hx_array_file_check(af, HX_CHECK_LIGHT);
  // An array file with an open handle is renamed through it; without one, the rename goes by the
  // stored path.
  u64 es = af->file != nullptr ? hx_io_rename_parallel_file(lg, res, af->file, new_path)
                               : hx_io_rename(lg, res, rope_cstr(af->path), new_path, FT_FILE);
  // Changed only on success, so after a failed rename the stored path is still the old one, and a
  // later rename without a handle starts from it.
  if (es == 0) rope_set_cstr(af->path, new_path);
  return es;
}

u64 hx_io_create_entry(log_object*, u64, const char* path, u8 type) {
  return file_create_object(path, std::strlen(path), type);
}

u64 hx_io_make_directory_path(log_object*, u64, const rope* path) {
  return file_create_directory_path(path);
}

u64 hx_io_get_directory_usage(log_object* lg, u64, const char* path, u64* bytes) {
  *bytes = 0;
  hx_file_path abs;
  hx_file_path_init(&abs, path);
  hx_file_path_make_absolute(&abs);
  rope* text = rope_create(nullptr);
  u64 es = 0;
  u64 len = hx_file_path_get_length(&abs);
  const char* a = hx_file_path_get_string(&abs);
  // The len test keeps an empty path from reading before the string. A path that already ends in a
  // slash is taken as it is; others go through dirpath_text_of_directory, which returns null on
  // success and the text of a refusal otherwise.
  if (len > 0 && a[len - 1] == '/') {
    rope_set_bytes(text, a, len);
  } else {
    const char* refusal = dirpath_text_of_directory(a, len, text);
    if (refusal != nullptr) es = es_create(ES_NO_CODE, "%s", refusal);
  }
  // A refused path skips the walk but still reaches the clean-up below, and bytes stays 0.
  if (es == 0) {
    dirpath* d = dirpath_create();
    dirpath_set_root(d, rope_cstr(text), rope_length(text));
    es = file_tree_size(d, lg, bytes);
    dirpath_destroy(d);
  }
  rope_destroy(text);
  hx_file_path_finalise(&abs);
  return es;
}

// ------------------------------------------------------------ constructors

u64 hx_io_create_thread(log_object*, u64, hx_thread_fn fn, void* arg, const char* name,
                        hx_thread** out) {
  // The name is the caller's text: a '%' in it must reach the thread's
  // name check as a character, never be read as a conversion.
  *out = creators_fail ? nullptr
                       : hx_thread_create_with_stack(HX_THREAD_DEFAULT_STACK, fn, arg, "%s", name);
  // A null pointer is the only sign of failure, so the forced failure and a real one take the same
  // path from here.
  if (*out != nullptr) return 0;
  return constructor_failure("Internal reference #A417BACD.", "Error launching thread.");
}

u64 hx_io_create_condition(log_object*, u64, hx_mutex* m, condition** out) {
  *out = creators_fail ? nullptr : condition_create(m);
  if (*out != nullptr) return 0;
  return constructor_failure("Internal reference #AB5CD5BE",
                             "Error creating conditional variable.");
}

u64 hx_io_create_mutex_shared(log_object*, u64, const char* name, mutex_shared** out) {
  *out = creators_fail ? nullptr : mutex_shared_create(name, kMutexSharedLevel);
  if (*out != nullptr) return 0;
  return constructor_failure("Internal reference #AB5CD5AE", "Error creating shared mutex.");
}

u64 hx_io_create_mutex_variable(log_object*, u64, u64 initial, const char* name,
                                mutex_variable** out) {
  *out = creators_fail ? nullptr : mutex_variable_create(initial, name);
  if (*out != nullptr) return 0;
  return constructor_failure("Internal reference #2B5CD5A1.", "Error creating mutex variable.");
}

// ------------------------------------------------------------ others

bool hx_io_md5_matches(const void* buf, u64 length, const u8 digest[16]) {
  // digest is really a pointer, so its length is not checked: the caller must supply 16 readable
  // bytes.
  u8 computed[16];
  sf_md5_buffer(buf, length, computed);
  return std::memcmp(computed, digest, 16) == 0;
}

u64 hx_io_check_termination() { return ms_check_termination(); }
void* hx_io_allocate(u64 size) { return mb_allocate(size); }
void hx_io_free(void* memory) { mb_free(memory); }

// Stays in force for all four constructors until called again with false.
void hx_io_set_test_creators_fail(bool fail) { creators_fail = fail; }
