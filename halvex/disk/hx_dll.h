// Dynamic libraries as objects over dlopen, dlsym and dlclose, with error
// stacks (code 50001 and the loader's text).
//
// Thread safety: the loader's error text is per thread; a library object
// belongs to one thread at a time.
#ifndef HALVEX_DISK_HX_DLL_H
#define HALVEX_DISK_HX_DLL_H

#include "halvex/foundation/hx_types.h"

struct hx_dll;

inline constexpr u32 HX_DLL_MAG1 = 0xef43e963;
inline constexpr u32 HX_DLL_MAG2 = 0xbac18691;

// dlopen with RTLD_NOW | RTLD_DEEPBIND. On failure *out is NULL and nothing
// is allocated.
u64 hx_dll_open(const char* file_name, hx_dll** out);
// The symbol's address (NULL for a symbol whose value is NULL).
u64 hx_dll_symbol(hx_dll* library, const char* symbol, void** address);
// dlclose; the object is freed whatever the outcome.
u64 hx_dll_close(hx_dll* library);
// Asserts "DLL is NULL.", "DLL MAG1.", "DLL MAG2.".
void hx_dll_check(const hx_dll* library);

#endif
