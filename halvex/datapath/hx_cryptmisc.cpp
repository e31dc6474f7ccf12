// Repeated digests and file digests. See hx_cryptmisc.h.
#include "halvex/datapath/hx_cryptmisc.h"

#include "halvex/datapath/hx_signature.h"
#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"

namespace {

constexpr u64 kFileChunk = 0x200000;  // 2 MiB per read

}  // namespace

void cryptmisc_hash_repeated(u32 id, const void* data, u64 length, u64 times, void* out) {
  HX_ASSERT(times > 0, "\"times\" parameter must be greater than 0.");
  // Covers an assertion that returns: going on would write one digest although no round was asked
  // for.
  if (times == 0) return;
  signature* s = sg_create(id);
  const u64 width = sg_get_width(s);
  sg_whole(s, data, length, out);
  u8 round[SG_MAX_WIDTH];
  // Starts at 1 because the call above was the first round: times = 3 gives two more passes here.
  // The digest is copied to round first, so that sg_whole never reads its input from the buffer it
  // writes.
  for (u64 i = 1; i < times; ++i) {
    for (u64 k = 0; k < width; ++k) round[k] = static_cast<const u8*>(out)[k];
    sg_whole(s, round, width, out);
  }
  sg_destroy(s);
}

void cryptmisc_sha1_repeated(const void* data, u64 length, u64 times, u8 out[20]) {
  cryptmisc_hash_repeated(SG_SHA1, data, length, times, out);
}

void cryptmisc_sha256_repeated(const void* data, u64 length, u64 times, u8 out[32]) {
  cryptmisc_hash_repeated(SG_SHA256, data, length, times, out);
}

u64 cryptmisc_hash_file(const char* path, u32 id, void* out) {
  file_object* file = nullptr;
  u64 es = file_open(&file, path, FILE_RDONLY | FILE_BINARY);
  if (es != 0) return es;
  signature* s = sg_create(id);
  u8* chunk = static_cast<u8*>(mb_allocate(kFileChunk));
  for (;;) {
    u64 got = 0;
    es = file_read(file, chunk, kFileChunk, &got);
    // Only a read of 0 bytes without an error means the end of the file; a short read is hashed
    // and the loop goes on.
    if (es != 0 || got == 0) break;
    sg_add_block(s, chunk, got);
  }
  // Closes after a failed read too, and a close error alone is enough to leave out unwritten.
  const u64 close_es = file_close(file);
  es = es_merge(es, close_es);  // the read error, when there was one, comes first
  if (es == 0) sg_retrieve(s, out);
  mb_free(chunk);
  sg_destroy(s);
  return es;
}
