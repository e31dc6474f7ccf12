/* A stand-in extension library for the Seer's tests, with scripted
 * answers by name. HX_SEER_EXT_FAIL_INIT in the environment makes its
 * initialise fail. */
#include <stdlib.h>
#include <string.h>

__attribute__((visibility("default"))) int zw_ext_initialize(void) {
  return getenv("HX_SEER_EXT_FAIL_INIT") != NULL ? 3 : 0;
}

__attribute__((visibility("default"))) int zw_ext_get_string(const char* name, int size,
                                                             char* buffer) {
  if (strcmp(name, "missing") == 0) return -1;
  if (strcmp(name, "zero") == 0) return 0;
  if (strcmp(name, "empty") == 0) {
    buffer[0] = '\0';
    return 1;
  }
  if (strcmp(name, "too long") == 0) return 1025; /* claims more than the buffer */
  if (strcmp(name, "full") == 0) {                /* exactly the buffer */
    memset(buffer, 'f', (size_t)size - 1);
    buffer[size - 1] = '\0';
    return size;
  }
  if (strcmp(name, "greeting") == 0) {
    strcpy(buffer, "hello");
    return 6;
  }
  return -1;
}
