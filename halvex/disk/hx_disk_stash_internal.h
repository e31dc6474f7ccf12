// Shared between the two sources of the disk stash (the stash itself and
// its journal); nothing else includes it.
#ifndef HALVEX_DISK_HX_DISK_STASH_INTERNAL_H
#define HALVEX_DISK_HX_DISK_STASH_INTERNAL_H

#include "halvex/disk/hx_disk_stash.h"

// Gives an I/O failure the stash's code: 604 for no space, 605 for no
// memory, else `code` (602 or 603). Returns es.
u64 hx_disk_stash_io_code(u64 es, u32 code);
// Lays the primary header, the main free list and the extended digest around
// the user header already at byte 108 of `area` (hb·B bytes).
void hx_disk_stash_lay_header_area(const hx_disk_stash* stash, u8* area);
// Writes the digest of `length` - 16 bytes into the last 16.
void hx_disk_stash_seal(u8* bytes, u64 length);
// True when the last 16 of `length` bytes are the digest of the others.
bool hx_disk_stash_sealed(const u8* bytes, u64 length);
// Reads overflow lists until the cache target is met.
u64 hx_disk_stash_load_overflows(hx_disk_stash* stash, iostat* s);
// Frees every cached overflow record.
void hx_disk_stash_drop_overflows(hx_disk_stash* stash);
// Records with modified lists: a prefix of the record list.
u32 hx_disk_stash_modified_overflows(const hx_disk_stash* stash);
// Checks a primary header's digest and zero word (601).
u64 hx_disk_stash_check_primary(const u8* primary, const char* corrupt_text);
// Reads the journal file into the cache, checks it whole and takes its
// indexes (placeholders for overflow lists, slots for user blocks). A copy
// of its user header goes to *journal_header when that is not NULL.
u64 hx_disk_stash_read_journal(hx_disk_stash* stash, iostat* s, hx_block* journal_header);
// Rewrites the journal read last into the data file.
u64 hx_disk_stash_replay(hx_disk_stash* stash, iostat* s);

#endif
