/*
 * Serves one WriteFile transaction from its parameters to the final status. It validates the
 * parameters, opens and positions the file, then writes blocks as commands arrive, sending the
 * running total after each one. Ordinary failures travel in a single error stack that is sent to
 * the client before the EOTs are exchanged; a package failure is raised instead, and is caught
 * only long enough to close the file.
 */
#include "zarnel/admin/zn_trans_write_file_server.h"

#include <cstdint>
#include <string>

#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_aligned.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_wire.h"
#include "zarnel/admin/zn_trans_write_file.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/session/zn_file_root.h"
#include "zarnel/session/zn_trans.h"

namespace {

constexpr u64 BUFFER_BASE = 1u << 20;
constexpr u64 LARGEST_OFFSET = INT64_MAX;

struct Request {
  std::string path;
  u64 offset = 0;
  bool direct = false;
  u64 block_size = 0;
};

// The parameters of channels 1 to 4; an error for any other form.
u64 read_parameters_x(transact_t* t, log_object* log, const char* root, Request* r) {
  // All four parameters are read before any is judged; the first failed test below then supplies
  // the message.
  tr_wait_eoc_x(t, 1);
  zn_trans_rope text;
  const bool fits = zn_trans_read_text_x(t, 1, text.get());
  // The two parts are joined as they stand: root "/srv/" and path "a/b" give "/srv/a/b". A path
  // that does not fit leaves only the root here, and the error below keeps it from being opened.
  r->path = std::string(root) + (fits ? rope_cstr(text.get()) : "");
  tr_wait_eoc_x(t, 2);
  u8 b[8];
  const bool offset_ok = zn_admin_read_exact_x(t, 2, b, 8);
  r->offset = offset_ok ? zn_admin_get_be(b, 8) : 0;
  tr_wait_eoc_x(t, 3);
  const std::string direct = zn_admin_read_word_x(t, 3);
  r->direct = direct == "Yes";
  tr_wait_eoc_x(t, 4);
  const bool block_ok = zn_admin_read_exact_x(t, 4, b, 8);
  r->block_size = block_ok ? zn_admin_get_be(b, 8) : 0;
  const char* why = nullptr;
  if (!fits)
    why = "The path is too long.";
  else if (!offset_ok)
    why = "The offset is not 8 bytes.";
  else if (r->offset > LARGEST_OFFSET)
    why = "The offset passes the largest file offset.";
  else if (direct != "Yes" && direct != "No")
    why = "The direct I/O flag is neither Yes nor No.";
  else if (!block_ok)
    why = "The block size is not 8 bytes.";
  else if (r->block_size == 0) {
    // write_block_x divides by the block size, so zero must not get past this point.
    log_optional(log, LOG_SEVERE, "Received block size of zero.");
    why = "Received block size of zero.";
  } else if (r->block_size > ZN_TRANS_WRITE_FILE_BLOCK_LIMIT)
    why = "The block size is larger than 2 MiB.";
  if (why == nullptr) return 0;
  log_optional(log, LOG_SEVERE, "Error retrieving parameters.");
  u64 es = es_create(ZN_ERROR_INVALID_ARGUMENT, "%s", why);
  es_add(es, "Error retrieving parameters.");
  return es;
}

// Writes one block of `n` bytes from channel 7.
u64 write_block_x(transact_t* t, file_object* f, u64 block_size, u64 n) {
  // Rounds 1 MiB up to a whole number of blocks: a block size of 3000 gives 350 blocks, or 1050000
  // bytes, and 65536 gives exactly 1048576.
  const u64 rounded = (BUFFER_BASE + block_size - 1) / block_size * block_size;
  const u64 size = n < rounded ? n : rounded;
  void* buffer = mb_aligned_allocate(size ? size : 1, 4096);
  u64 es = 0;
  for (u64 done = 0; es == 0 && done < n;) {
    // With a 1048576-byte buffer, a block of 2500000 bytes is written in parts of 1048576, 1048576
    // and 402848.
    const u64 part = n - done < size ? n - done : size;
    bool complete = false;
    u64 count = 0;
    es = tr_read_exact(t, 7, buffer, part, &complete, &count);
    // A channel that ends early is reported through complete rather than es, so it needs an error
    // of its own.
    if (es == 0 && !complete) es = es_create(ES_NO_CODE, "Failed to read data.");
    u64 written = 0;
    if (es == 0) es = file_write(f, buffer, part, &written);
    if (es == 0 && written != part)
      es = es_create(ZN_ERROR_FILE_IO, "Short write of %lu bytes.",
                     static_cast<unsigned long>(part));
    done += part;
  }
  mb_aligned_free(buffer);
  return es;
}

// The command loop: blocks, abort and sync until the client's EOT.
u64 serve_commands_x(transact_t* t, file_object* f, const Request& r) {
  // Data commands already read whose blocks are not yet written. Abort is answered only when this
  // reaches 0, so blocks announced before it still reach the file.
  u64 pending = 0;
  u64 total = 0;
  bool sync_set = false;
  u64 before_sync = 0;  // blocks still to write before the flush
  bool aborted = false;
  for (;;) {
    if (pending == 0) {
      if (aborted)
        return es_create(ZN_ERROR_CANCELLED, "File transfer aborted at client's request.");
      while (tr_bytes_available(t, 5) == 0) {
        // Tested only while channel 5 is empty, so commands that arrived ahead of the EOT are
        // still served.
        if (tr_eot_received(t)) return 0;
        tr_receive_parcel_x(t);
      }
    }
    // Commands after an abort are not read: the client has given up.
    while (!aborted && tr_bytes_available(t, 5) > 0) {
      u8 commands[256];
      const u64 n = tr_read(t, 5, commands, sizeof commands);
      if (tr_has_error(t)) _exrai(TR_ERROR);
      for (u64 i = 0; i < n && !aborted; i++) {
        if (commands[i] == ZN_TRANS_WRITE_FILE_DATA) {
          pending++;
        } else if (commands[i] == ZN_TRANS_WRITE_FILE_ABORT) {
          aborted = true;
        } else if (commands[i] == ZN_TRANS_WRITE_FILE_SYNC && !sync_set) {
          sync_set = true;
          // Only blocks announced before the sync count: for data, data, sync, data this is 2, and
          // the flush falls between the second and third block.
          before_sync = pending;
        }
      }
    }
    if (pending > 0) {
      u8 b[8];
      bool complete = false;
      u64 count = 0;
      if (u64 es = tr_read_exact(t, 6, b, 8, &complete, &count)) return es;
      if (!complete) return es_create(ES_NO_CODE, "Failed to read size.");
      const u64 n = zn_admin_get_be(b, 8);
      // Subtracting avoids a sum that could wrap. The offset was checked on arrival and each block
      // passes this test, so the right side cannot go below zero. With the offset 10 below the
      // limit and 4 bytes written, 6 more are accepted and 7 are refused.
      if (n > LARGEST_OFFSET - r.offset - total)
        return es_create(ZN_ERROR_INVALID_ARGUMENT,
                         "A block of %lu bytes at offset %lu passes the largest file offset.",
                         static_cast<unsigned long>(n),
                         static_cast<unsigned long>(r.offset + total));
      if (u64 es = write_block_x(t, f, r.block_size, n)) return es;
      pending--;
      total += n;
      // Sent once the block has been handed to the file; it does not say that the data was
      // flushed.
      zn_admin_write_be_x(t, 2, total, 8);
      if (sync_set && before_sync > 0) before_sync--;
    }
    // A sync that arrives with no blocks pending is flushed in the same pass.
    if (sync_set && before_sync == 0) {
      if (u64 es = file_sync_data(f)) return es;
      sync_set = false;
    }
  }
}

}  // namespace

int zn_trans_write_file_server(transact_t* t, log_object* log, const char* root, u32 compression) {
  return zn_trans_server_frame(log, [&](u64* es) -> int {
    Request r;
    bool built = false;
    if (root == nullptr || *root == '\0') {
      log_optional(log, LOG_SEVERE,
                   "Received WRITE FILE transaction but FileWriteRoot not defined.");
      *es = es_create(ZN_ERROR_FILE_IO,
                      "Received WRITE FILE transaction but FileWriteRoot not defined.");
    } else {
      *es = read_parameters_x(t, log, root, &r);
    }
    file_object* f = nullptr;
    if (*es == 0) {
      built = true;
      if (compression != 0) tr_enable_decompression_x(t, 7);
      *es = zn_file_root_open_file(root, r.path.c_str(), r.path.size(), ZN_FILE_ROOT_WRITE,
                                   r.direct, &f);
      // The cast is in range because read_parameters_x refuses offsets above INT64_MAX. If the
      // seek fails, the command loop is skipped and the file is closed below.
      if (*es == 0 && r.offset != 0) *es = file_seek(f, static_cast<i64>(r.offset), SEEK_SET);
    }
    if (*es == 0) {
      // A raise (the package failed) still closes the file.
      const char* id = hx_ex_try([&] { *es = serve_commands_x(t, f, r); });
      if (id != nullptr) {
        // The raise is what gets reported, so a close error is freed here. Raising again leaves
        // before the ordinary close, so the file is closed once.
        if (u64 closed = file_close(f)) es_free(closed);
        _exrai(id);
      }
    }
    // A failed close turns an otherwise good transfer into an error, so it must come before the
    // outcome is taken.
    if (f != nullptr) *es = es_merge(*es, file_close(f));
    // Taken now because the status call receives es by address; the log line and the return value
    // rely on this copy.
    const bool ok = *es == 0;
    zn_admin_send_status_x(t, log, es, 0, 1);
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    tr_end_x(t);
    if (built && ok) {
      rope* peer = cs_get_peer_text(tr_get_cs(t));
      log_optional(log, LOG_INFORMATION, "Replicated file %s %s %s.", r.path.c_str(), "from",
                   peer ? rope_cstr(peer) : "Unknown");
      if (peer) rope_destroy(peer);
    }
    return ok ? ZN_TRANS_DONE : ZN_TRANS_CLOSE;
  });
}
