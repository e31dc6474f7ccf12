/*
 * Forwards thread creation, mutex variable creation and file transfers to the hx_io functions,
 * filling their log arguments with null and 0, casting untyped file buffers to byte pointers and
 * handing each u64 result back unchanged.
 */
#include "halvex/datapath/hx_thread_seam.h"

#include "halvex/disk/hx_io.h"

// The transfer threads log nothing of their own: no log object, no
// reserved word.
u64 hx_seam_create_thread(hx_thread_fn fn, void* arg, const char* name, hx_thread** out) {
  return hx_io_create_thread(nullptr, 0, fn, arg, name, out);
}

u64 hx_seam_create_mutex_variable(u64 initial, const char* name, mutex_variable** out) {
  return hx_io_create_mutex_variable(nullptr, 0, initial, name, out);
}

u64 hx_seam_write_file(iostat* stats, file_object* f, const void* buffer, u64 n) {
  return hx_io_write_file(stats, nullptr, 0, f, static_cast<const u8*>(buffer), n);
}

u64 hx_seam_read_file(iostat* stats, file_object* f, void* buffer, u64 n, u64* got) {
  return hx_io_read_file(stats, nullptr, 0, f, static_cast<u8*>(buffer), n, got);
}
