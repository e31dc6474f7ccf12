// Little-endian fields of the disk structures, read and written byte by
// byte so that a file means the same on every host, never through a struct
// overlay. The caller has checked that the bytes lie inside its buffer.
#ifndef HALVEX_DISK_HX_DISK_BYTES_H
#define HALVEX_DISK_HX_DISK_BYTES_H

#include "halvex/foundation/hx_types.h"

inline void hx_le_put16(u8* at, u16 v) {
  at[0] = static_cast<u8>(v);
  at[1] = static_cast<u8>(v >> 8);
}

inline void hx_le_put32(u8* at, u32 v) {
  for (int i = 0; i < 4; i++) at[i] = static_cast<u8>(v >> (8 * i));
}

inline void hx_le_put64(u8* at, u64 v) {
  for (int i = 0; i < 8; i++) at[i] = static_cast<u8>(v >> (8 * i));
}

inline u16 hx_le_get16(const u8* at) { return static_cast<u16>(at[0] | (at[1] << 8)); }

inline u32 hx_le_get32(const u8* at) {
  u32 v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | at[i];
  return v;
}

inline u64 hx_le_get64(const u8* at) {
  u64 v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | at[i];
  return v;
}

#endif
