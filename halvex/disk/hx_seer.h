// The Seer: named string values served by an extension library loaded at
// run time ("libznwExt.so.0"), which exports
//   int zw_ext_initialize(void);                     0 for success
//   int zw_ext_get_string(const char *name, int size, char *buffer);
//       -1 for an unknown name, else the bytes written including the NUL
//       (at most size).
// Nothing in the deliverables creates a Seer; the key/value store keeps no
// slot for one.
//
// Failures throw hx::ErrorStack: 50005 for an unknown name, 50001 from the
// loader, 50000 for anything else (a failing initialise, a result of 0, a
// count beyond the 1024-byte buffer, which is never read past).
//
// A Seer is asked from several threads only as far as its library allows.
#ifndef HALVEX_DISK_HX_SEER_H
#define HALVEX_DISK_HX_SEER_H

#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_types.h"

struct hx_seer;

inline constexpr u32 HX_SEER_MAG1 = 0xba331dc5;
inline constexpr u32 HX_SEER_MAG2 = 0x81594ad2;
inline constexpr u32 HX_SEER_MAG1_DESTROYED = 0x45cce23a;
inline constexpr const char* HX_SEER_LIBRARY = "libznwExt.so.0";
inline constexpr int HX_SEER_BUFFER_SIZE = 1024;

namespace hx {

// Owns one Seer: move-only; assigning or destroying closes the library held
// before (a close failure is dropped).
class Seer {
 public:
  Seer() = default;
  explicit Seer(hx_seer* seer) : seer_(seer) {}
  Seer(Seer&& other) noexcept : seer_(other.seer_) { other.seer_ = nullptr; }
  Seer& operator=(Seer&& other) noexcept;
  Seer(const Seer&) = delete;
  Seer& operator=(const Seer&) = delete;
  ~Seer();
  hx_seer* get() const { return seer_; }

 private:
  hx_seer* seer_ = nullptr;  // owned, or NULL
};

}  // namespace hx

// Loads the library, calls zw_ext_initialize, resolves zw_ext_get_string.
// A failure adds "Unable to initialize Seer." and throws.
void hx_seer_create(hx::Seer* out);
hx::String hx_seer_get_string(const hx::Seer& holder, const char* name);
hx::String hx_seer_lookup(hx_seer* seer, const char* name);
// Asserts "Seer is nullptr.", "Seer MAG1.", "Seer MAG2.".
void hx_seer_check(const hx::Seer& holder);
// Test seam: the library file loaded (NULL restores HX_SEER_LIBRARY). Not
// copied.
void hx_seer_set_library_name(const char* name);

#endif
