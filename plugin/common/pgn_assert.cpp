#include "plugin/common/pgn_assert.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

void pgn_assert_fail(const char* cond, const char* file, unsigned line, const char* function) {
  // The C library's wording, so that logs and death tests read the same.
  fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name, file,
          line, function, cond);
  fflush(stderr);
  abort();
}
