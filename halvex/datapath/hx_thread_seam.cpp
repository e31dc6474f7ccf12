#include "halvex/datapath/hx_thread_seam.h"

#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_error.h"

namespace {

u64 constructor_failure(const char *reference, const char *what) {
  u64 es = es_create(ES_OUT_OF_RESOURCES, "%s", reference);
  es_add(es, "Out of memory or other system resources.");
  es_add(es, "%s", what);
  return es;
}

}  // namespace

u64 hx_seam_create_thread(hx_thread_fn fn, void *arg, const char *name, hx_thread **out) {
  *out = hx_thread_create_with_stack(HX_THREAD_DEFAULT_STACK, fn, arg, "%s", name);
  if (*out != nullptr) return 0;
  return constructor_failure("Internal reference #A417BACD.", "Error launching thread.");
}

u64 hx_seam_create_mutex_variable(u64 initial, const char *name, mutex_variable **out) {
  *out = mutex_variable_create(initial, name);
  if (*out != nullptr) return 0;
  return constructor_failure("Internal reference #2B5CD5A1.", "Error creating mutex variable.");
}

u64 hx_seam_write_file(iostat *, file_object *f, const void *buffer, u64 n) {
  u64 written = 0;
  return file_write(f, buffer, n, &written);
}

u64 hx_seam_read_file(iostat *, file_object *f, void *buffer, u64 n, u64 *got) {
  return file_read(f, static_cast<u8 *>(buffer), n, got);
}
