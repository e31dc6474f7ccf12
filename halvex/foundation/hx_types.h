// Fixed-width integer names used throughout Halvex and the block store.
#ifndef HALVEX_FOUNDATION_HX_TYPES_H
#define HALVEX_FOUNDATION_HX_TYPES_H

#include <cstddef>
#include <cstdint>

typedef std::uint8_t u8;
typedef std::uint16_t u16;
typedef std::uint32_t u32;
typedef std::uint64_t u64;
typedef std::int8_t i8;
typedef std::int16_t i16;
typedef std::int32_t i32;
typedef std::int64_t i64;

// "None" / "not found" in the text, block and container modules.
inline constexpr u64 HX_NONE64 = ~u64{0};
inline constexpr u32 HX_NONE32 = ~u32{0};

#endif
