// The words of an image that both the image layer (stspi/) and the
// block-store bridge (bridge/) read: the flags the create and open
// messages carry, the transport chosen from them, and the image's local
// flags. The message flags' values are the appliance's.
#ifndef KORVANE_PLUGIN_MESSAGES_PGN_IMAGE_FLAGS_H_
#define KORVANE_PLUGIN_MESSAGES_PGN_IMAGE_FLAGS_H_

#include <cstdint>

// How an image's data travels (pgn_image_t::transport).
enum : uint32_t {
  IMG_TRANSPORT_DM = 2,            // data-mover files
  IMG_TRANSPORT_AVRIN = 16,        // block store, client-side deduplication
  IMG_TRANSPORT_MIVO_SERVER = 32,  // block store, the appliance deduplicating
  IMG_TRANSPORT_MIVO_MASK = 0x30,
};

// Image flags of the create and open messages.
enum : uint32_t {
  OST_IMG_FLAG_HYBRID = 0x1,
  OST_IMG_FLAG_ENCRYPTION = 0x2,
  OST_IMG_FLAG_ENCRYPTION_AES_128_BIT = 0x4,
  OST_IMG_FLAG_ENCRYPTION_AES_256_BIT = 0x8,
  OST_IMG_FLAG_ENCRYPTION_TLS_AES_256_BIT = 0x20,
  OST_IMG_FLAG_CHARGEBACK = 0x40,
  OST_IMG_FLAG_DM_ENCRYPTION = 0x80,
  OST_IMG_FLAG_DM_FALLBACK = 0x100,
  OST_IMG_FLAG_ACCELERATOR = 0x200,
  OST_IMG_FLAG_MODERN_MIVO = 0x400,
  OST_IMG_FLAG_ADMIN_ALERTS = 0x800,
  OST_IMG_FLAG_HYBRID_AND_ACCEL = 0x1000,
};

// pgn_image_t::local_flags: what the plug-in itself knows of an image.
enum : uint32_t {
  IMG_LOCAL_COPY_SOURCE_SENT = 0x1,
  IMG_LOCAL_COPY_TARGET_SENT = 0x2,
  IMG_LOCAL_CREATED = 0x4,
  IMG_LOCAL_NOT_PHYSICAL_LSU = 0x8,
  IMG_LOCAL_INCLUDE_MODE = 0x10,  // an include in image has run into it
};

#endif  // KORVANE_PLUGIN_MESSAGES_PGN_IMAGE_FLAGS_H_
