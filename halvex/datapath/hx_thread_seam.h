// The one place where the background transfer threads (write, read and
// hash threads) reach the file layer's creation and counting I/O wrappers
// (halvex/disk/hx_io.h): creation failures are error stacks of code 50010
// ("Out of memory or other system resources." and "Error launching
// thread." / "Error creating mutex variable."); file transfers return the
// file object's error stacks and count into the statistics when given.
#ifndef HALVEX_DATAPATH_HX_THREAD_SEAM_H
#define HALVEX_DATAPATH_HX_THREAD_SEAM_H

#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_thread.h"
#include "halvex/foundation/hx_types.h"

struct file_object;
struct iostat;

// hx_thread_create with the default stack; `name` is text, never a format.
u64 hx_seam_create_thread(hx_thread_fn fn, void* arg, const char* name, hx_thread** out);
// The name must outlive the variable.
u64 hx_seam_create_mutex_variable(u64 initial, const char* name, mutex_variable** out);
// Writes all n bytes.
u64 hx_seam_write_file(iostat* stats, file_object* f, const void* buffer, u64 n);
// Reads up to n bytes; *got is 0 at the end of the file.
u64 hx_seam_read_file(iostat* stats, file_object* f, void* buffer, u64 n, u64* got);

#endif
