// Shared memory segments: named segments that other processes find by a key
// text. Two kinds exist here: POSIX realtime segments (shm_open, mmap) and
// XSI segments (shmget, shmat); the Windows type number is refused.
//
// A creator makes a segment and gets back its key; every user (the creator
// too) attaches by key, reads or writes through the address, unmaps, and one
// of them removes the segment. The segment outlives the objects: closing an
// object never removes it.
//
// Keys: POSIX keys are "/" + the caller's name + six base-62 digits; XSI
// keys are the decimal text of a 64-bit value whose low 32 bits are the XSI
// key.
//
// Permissions are the caller's bits, passed through as given (XSI modes
// ignore the umask; POSIX modes go through it).
//
// Errors: system-call failures are error stacks with the errno's code;
// misuse (bad type, bad mode, a name with "/", a non-empty out rope, reading
// the fields of an unmapped segment) asserts.
//
// Thread safety: a segment object belongs to one thread; processes share a
// segment by key.
#ifndef HALVEX_NET_HX_SHARED_MEMORY_H
#define HALVEX_NET_HX_SHARED_MEMORY_H

#include <sys/types.h>

#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_types.h"

inline constexpr u32 HX_SHARED_MEMORY_MAG1 = 0xd68690f4;
inline constexpr u32 HX_SHARED_MEMORY_MAG2 = 0xcfbed88e;

// Segment types; 0 and 4 are invalid.
enum : u32 {
  HX_SHARED_MEMORY_POSIX = 1,
  HX_SHARED_MEMORY_WINDOWS = 2,  // refused on this build
  HX_SHARED_MEMORY_XSI = 3,
};

// Attach modes.
enum : u32 {
  HX_SHARED_MEMORY_READ = 1,
  HX_SHARED_MEMORY_READ_WRITE = 3,
};

// Attempts before creation gives up: POSIX names (62^3), XSI random keys.
inline constexpr u64 HX_SHARED_MEMORY_POSIX_ATTEMPTS = 238328;
inline constexpr u64 HX_SHARED_MEMORY_XSI_ATTEMPTS = 1000;

struct hx_shared_memory_t {
  u32 mag1;        // HX_SHARED_MEMORY_MAG1; its complement once closed
  i32 handle;      // POSIX descriptor or XSI id; -1 when none
  u64 size;        // bytes mapped
  rope key;        // the key text
  void* address;   // where mapped; NULL when not mapped
  u32 open_flags;  // O_RDONLY or O_RDWR of the attach
  u32 type;        // HX_SHARED_MEMORY_POSIX or HX_SHARED_MEMORY_XSI
  u32 mag2;        // HX_SHARED_MEMORY_MAG2; its complement once closed
};

// Creates a new segment of `size` bytes with the permission bits `mode` and
// stores its key in `key` (which must be empty). Nothing stays mapped or
// open. POSIX: the next name is tried only when the name exists; any other
// failure (the size included) removes what was made and is returned. XSI:
// at most HX_SHARED_MEMORY_XSI_ATTEMPTS random keys.
u64 hx_shared_memory_create(const char* name, u64 size, u32 mode, u32 type, rope* key);

// Opens and maps an existing segment; *out receives the segment, which the
// caller unmaps and closes. On failure *out is left alone.
u64 hx_shared_memory_attach(const rope* key, u32 type, u32 mode, hx_shared_memory_t** out);

// The fields; each asserts "Shared memory segment is not mapped." when the
// segment is not mapped.
void* hx_shared_memory_get_address(const hx_shared_memory_t* segment);
u64 hx_shared_memory_get_size(const hx_shared_memory_t* segment);
u32 hx_shared_memory_get_type(const hx_shared_memory_t* segment);
const rope* hx_shared_memory_get_key(const hx_shared_memory_t* segment);

// The type's name ("Posix Realtime shared memory", "XSI shared memory"...).
const char* hx_shared_memory_type_name(const hx_shared_memory_t* segment);
const char* hx_shared_memory_type_text(u32 type);

// Unmaps; address and size are cleared even on failure.
u64 hx_shared_memory_unmap(hx_shared_memory_t* segment);
// Removes the segment from the system (attached users keep their mapping).
u64 hx_shared_memory_remove(hx_shared_memory_t* segment);
// Frees the object (closing a POSIX descriptor); the segment stays.
void hx_shared_memory_close(hx_shared_memory_t* segment);
bool hx_shared_memory_check(const hx_shared_memory_t* segment);

// The POSIX name for `counter`: "/" + name + six base-62 digits of the
// counter, least significant first (A-Z, a-z, 0-9).
void hx_shared_memory_posix_name(const char* name, u64 counter, rope* out);

// Test seam: replaces ftruncate in creation (NULL restores it). Not for use
// while another thread creates segments.
typedef int (*hx_shared_memory_ftruncate_fn)(int fd, off_t length);
void hx_shared_memory_set_ftruncate(hx_shared_memory_ftruncate_fn fn);

#endif
