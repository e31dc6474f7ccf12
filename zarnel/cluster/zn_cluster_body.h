// The cluster body: the memory buffer of one cluster's body, aligned to 512
// bytes for direct I/O, and the layout of the elements that lie in it.
//
// A body holds blocklets one after another, in the order of the cluster's
// blocklet table, the first at offset 0. Each blocklet is an element:
//
//   plain       u32 little-endian length L, then the L data bytes: L + 4
//   compressed  u32 0xFFFFFFFF, then a compressed block (header version 2)
//               whose expansion is the plain element: 4 + block size
//
// A plain length word never holds 0xFFFFFFFF: L is at most the pool's
// MaximumBlockletLength. Before a body is written it is filled up to the
// next multiple of the transfer size with 0xFE bytes; compaction fills the
// bytes it frees with 0xFD. Offsets are never stored: they follow from the
// serialised lengths in table order.
//
// Ownership: a body belongs to one cluster (zn_cluster.h) or to whoever
// detached it; zn_cluster_body_destroy frees the body and gives its buffer
// back (to the pool below, or to the allocator). The buffer returned by
// zn_cluster_body_get_data stays valid until the next size change, the
// next zn_cluster_body_prepare_write, or the destruction.
//
// Buffers come from a pool kept for the open stores: a store reserves the
// buffers its body cache and queue may hold at once, a destroyed body's
// buffer is kept while its size's bound has room, and a store's release
// frees what exceeds the new bound (the last store's, everything kept). A
// buffer from the pool holds whatever its last body left: only the bytes a
// body wrote are its own (the cluster reads nothing else).
//
// Sharing: zn_cluster_body_share gives a second body over the same buffer
// (the cache keeps a cluster's body while the queue writes it). Neither
// holder may change the bytes either had when shared: a writer calls
// zn_cluster_body_prepare_write first, which copies them into a buffer of
// its own unless it writes only beyond them; a resize that needs a new
// buffer never moves the shared one; the last holder gives it back.
//
// Failures: the sized operations return error stacks (code 10008 "Out of
// memory." with the caller's site code) and leave the body as it was; the
// unsized zn_cluster_body_set_size leaves exhaustion to the allocator's
// assertion. Misuse is an assertion: a NULL or destroyed body ("Cluster
// body is NULL.", "Cluster body MAG1.", "Cluster body MAG2.").
//
// Thread safety: a body is used by the holder of its cluster. Two bodies
// sharing a buffer may be used and destroyed on two threads at once; the
// pool's functions may be called from any thread.
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_BODY_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_BODY_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct log_object;
struct zn_settings;
struct zn_cluster_body_holders;

inline constexpr u32 ZN_CLUSTER_BODY_MAG2 = 0x61C3E933;
inline constexpr u64 ZN_CLUSTER_BODY_ALIGNMENT = 512;

// ------------------------------------------------------------ elements

inline constexpr u32 ZN_CLUSTER_ELEMENT_MARKER = 0xFFFFFFFF;  // a compressed element
inline constexpr u32 ZN_CLUSTER_ELEMENT_HEADER_SIZE = 4;      // the length word or marker
inline constexpr u8 ZN_CLUSTER_PAD_BYTE = 0xFE;               // after the last element
inline constexpr u8 ZN_CLUSTER_COMPACT_FILL = 0xFD;           // bytes compaction freed

// Writes the plain element of `length` data bytes at `element` (room for
// length + 4 bytes). `data` may already lie at element + 4.
void zn_cluster_element_write_plain(u8* element, const void* data, u32 length);
// Writes the compressed marker; the block goes at element + 4.
void zn_cluster_element_write_marker(u8* element);
// The element's first word (a plain length or the marker).
u32 zn_cluster_element_get_word(const u8* element);

// The end of the data in a body of `size` bytes: `size` less the run of
// pad bytes (0xFE) at its end; 0 for a body of nothing but padding.
u64 zn_cluster_body_find_data_end(const u8* data, u64 size);

// ------------------------------------------------------------ the body

struct zn_cluster_body {
  u32 mag1;                        // ZN_KIND_CLUSTER_BODY while alive
  u64 size;                        // bytes of the buffer that belong to the body
  u8* data;                        // 512-aligned buffer of `size` bytes, NULL when none
  u32 mag2;                        // ZN_CLUSTER_BODY_MAG2 while alive
  zn_cluster_body_holders* share;  // the buffer's holders when shared, else NULL
};

// ------------------------------------------------------------ the pool

// A store opens: up to `count` more freed buffers of `size` bytes are kept.
// Bodies of more than half of `size` bytes, and at most `size`, get a
// buffer of `size` bytes, from the pool when it has one.
void zn_cluster_body_pool_reserve(u64 size, u64 count);
// A store closes: the bound falls by `count` and kept buffers above it are
// freed. Releasing more than was reserved is an assertion.
void zn_cluster_body_pool_release(u64 size, u64 count);
// Buffers of `size` bytes kept now, and their bound.
u64 zn_cluster_body_pool_get_kept(u64 size);
u64 zn_cluster_body_pool_get_bound(u64 size);

// The allocation size of a body: ClusterBodySize rounded down to a multiple
// of OptimumBlockTransferSize, or the transfer size when that gives 0.
u64 zn_cluster_body_get_allocation_size(const zn_settings* settings);

// An empty body: size 0, no buffer.
zn_cluster_body* zn_cluster_body_create();
// A body with a zeroed buffer of `size` bytes; on failure *out is NULL.
u64 zn_cluster_body_create_sized(log_object* log, const char* site, u64 size,
                                 zn_cluster_body** out);
void zn_cluster_body_check(const zn_cluster_body* body);
// A new body of the same size holding a copy of the bytes (an empty body
// gives an empty body); on failure *out is NULL.
u64 zn_cluster_body_duplicate(const zn_cluster_body* body, log_object* log, const char* site,
                              zn_cluster_body** out);
// A second body over `body`'s buffer and size, nothing copied (an empty
// body gives an empty body). See Sharing above.
zn_cluster_body* zn_cluster_body_share(zn_cluster_body* body);
// True while another body holds the buffer.
bool zn_cluster_body_is_shared(const zn_cluster_body* body);
// Called before the body's bytes from offset `from` on change: a shared
// buffer whose shared bytes reach `from` is replaced by a copy the body
// holds alone. Exhaustion is the allocator's assertion, as for set_size.
void zn_cluster_body_prepare_write(zn_cluster_body* body, u64 from);
// Gives the buffer back (or leaves it to the other holders), spoils the
// guard words (their complements), frees the body. NULL is ignored.
void zn_cluster_body_destroy(zn_cluster_body* body);

u8* zn_cluster_body_get_data(const zn_cluster_body* body);
u64 zn_cluster_body_get_size(const zn_cluster_body* body);

// Allocates a buffer when there is none, or reallocates it when the size
// differs and the buffer does not serve it (a buffer at most half empty,
// or any pool buffer large enough, does); bytes beyond the old size are
// undefined. No error result.
void zn_cluster_body_set_size(zn_cluster_body* body, u64 size);
// As set_size with an error result: a body whose buffer already has `size`
// bytes is left alone; the size changes only on success.
u64 zn_cluster_body_resize(zn_cluster_body* body, log_object* log, const char* site, u64 size);
// Resizes to `length`, then copies the data in.
u64 zn_cluster_body_set_content(zn_cluster_body* body, log_object* log, const char* site,
                                const void* data, u64 length);

#endif
