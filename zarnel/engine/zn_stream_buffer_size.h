// The staging-buffer sizes of a store and a retrieve: how much of a
// configured memory budget one intermediate buffer takes. Pure arithmetic
// with no state, so the API, which sizes its file-backed buffers with them,
// and the local store use one definition.
//
// Both round the share down to whole blocks (a buffer never ends inside a
// block), then up to whole 2 MiB huge pages, so the result may exceed the
// share by less than a page and is 0 when the share holds no whole block.
//
// Each has two names, the store engine's and the stream handles'; they are
// the same function.
#ifndef ZARNEL_ENGINE_ZN_STREAM_BUFFER_SIZE_H
#define ZARNEL_ENGINE_ZN_STREAM_BUFFER_SIZE_H

#include "halvex/foundation/hx_types.h"

// One store buffer out of `memory` (StoreBufferSize): half of it for
// stream (filter) type 1, a third for any other type.
// REQUIRES: block_size > 0.
u64 zn_store_buffer_size(u64 memory, u64 block_size, u32 stream_type);
u64 zn_store_stream_buffer_size(u64 write_size, u64 block_size, u32 filter_type);

// One half of a retrieve's double buffer out of `size` (RetrieveBufferSize).
// REQUIRES: unit > 0.
u64 zn_retrieve_half_buffer_size(u64 size, u64 unit);
u64 zn_retrieve_stream_buffer_size(u64 read_size, u64 block_size);

#endif
