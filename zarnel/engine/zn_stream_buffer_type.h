// The type words of a stream buffer, the destination of an asynchronous
// retrieve request: the words the stream protocol's records carry
// (stream/zn_trans_stream.h) and the local store's buffers hold
// (store/zn_stream_buffer.h). One definition below both, so that a
// program seeing both sees one pair.
#ifndef ZARNEL_ENGINE_ZN_STREAM_BUFFER_TYPE_H
#define ZARNEL_ENGINE_ZN_STREAM_BUFFER_TYPE_H

#include "halvex/foundation/hx_types.h"

// Ordinary memory of the process that serves the request.
inline constexpr u32 ZN_STREAM_BUFFER_PLAIN = 0x7356DDCD;
// A shared-memory segment a client on the same host names by a key.
inline constexpr u32 ZN_STREAM_BUFFER_SHARED = 0x43E5D61C;

#endif
