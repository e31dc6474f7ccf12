#include "plugin/xcomm/ost_string.h"

#include <errno.h>
#include <string.h>

#include "plugin/common/pgn_base.h"

size_t ost_strlcpy(char* dst, const char* src, size_t size) {
  return pgn_strlcpy(dst, src, size) + 1;
}

int ost_errstr(int errnum, char* buf, size_t size) {
  int e = errnum != 0 ? errnum : errno;
  if (buf == nullptr || size == 0) return e;
  char tmp[256];
  // GNU strerror_r may return a static text instead of filling tmp.
  const char* text = strerror_r(e, tmp, sizeof(tmp));
  ost_strlcpy(buf, text, size);
  return e;
}
