// Texts of the transport and data-mover modules: the bounded copy with its
// length-plus-one answer, and errno texts. Reentrant.
#ifndef KORVANE_PLUGIN_XCOMM_OST_STRING_H_
#define KORVANE_PLUGIN_XCOMM_OST_STRING_H_

#include <stddef.h>

// Copies at most size - 1 characters of src and always terminates dst at or
// before index size - 1; with size 0 nothing is written. Returns the length
// of src plus one (not the length itself), so a result above size means the
// copy was cut.
size_t ost_strlcpy(char* dst, const char* src, size_t size);

// The text of errnum (of the current errno when errnum is 0) copied into buf,
// cut to size - 1 characters and always terminated; returns the errno used.
// With a NULL buf (or size 0) only the errno is returned.
int ost_errstr(int errnum, char* buf, size_t size);

#endif  // KORVANE_PLUGIN_XCOMM_OST_STRING_H_
