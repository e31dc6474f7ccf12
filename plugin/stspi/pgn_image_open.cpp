// Image creation and opening, the choices they make (message version,
// request flags, transport), the server handle's data-mover session, the
// reopen of an image's file and the lazy block-store set-up of an image.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "plugin/bridge/pgn_mivo.h"
#include "plugin/common/pgn_base.h"
#include "plugin/common/pgn_config.h"
#include "plugin/common/pgn_identity.h"
#include "plugin/common/pgn_log.h"
#include "plugin/datamover/dm_file.h"
#include "plugin/messages/ost_defcopy.h"
#include "plugin/messages/pgn_wire.h"
#include "plugin/stspi/pgn_dm.h"
#include "plugin/stspi/pgn_entry.h"
#include "plugin/stspi/pgn_helpers.h"
#include "plugin/stspi/pgn_image.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/stspi/pgn_reply.h"
#include "plugin/stspi/pgn_server.h"
#include "plugin/stspi/pgn_workers.h"

namespace {

// Names for the log text of pgn_image_flags_text, printed in the order of this table. A bit
// without an entry is still shown, as part of the UNKNOWN value.
const struct {
  uint32_t bit;
  const char* name;
} kFlagNames[] = {
    {OST_IMG_FLAG_HYBRID, "OST_IMG_FLAG_HYBRID"},
    {OST_IMG_FLAG_ENCRYPTION, "OST_IMG_FLAG_ENCRYPTION"},
    {OST_IMG_FLAG_ENCRYPTION_AES_128_BIT, "OST_IMG_FLAG_ENCRYPTION_AES_128_BIT"},
    {OST_IMG_FLAG_ENCRYPTION_AES_256_BIT, "OST_IMG_FLAG_ENCRYPTION_AES_256_BIT"},
    {OST_IMG_FLAG_ENCRYPTION_TLS_AES_256_BIT, "OST_IMG_FLAG_ENCRYPTION_TLS_AES_256_BIT"},
    {OST_IMG_FLAG_CHARGEBACK, "OST_IMG_FLAG_CHARGEBACK"},
    {OST_IMG_FLAG_DM_ENCRYPTION, "OST_IMG_FLAG_DM_ENCRYPTION"},
    {OST_IMG_FLAG_DM_FALLBACK, "OST_IMG_FLAG_DM_FALLBACK"},
    {OST_IMG_FLAG_ACCELERATOR, "OST_IMG_FLAG_ACCELERATOR"},
    {OST_IMG_FLAG_MODERN_MIVO, "OST_IMG_FLAG_MODERN_MIVO"},
    {OST_IMG_FLAG_ADMIN_ALERTS, "OST_IMG_FLAG_ADMIN_ALERTS"},
    {OST_IMG_FLAG_HYBRID_AND_ACCEL, "OST_IMG_FLAG_HYBRID_AND_ACCEL"},
};

// Bits that pgn_reply_flags_kept adds for server version 6, whatever the reply itself carried.
constexpr uint32_t kAdminAlertSet =
    OST_IMG_FLAG_ACCELERATOR | OST_IMG_FLAG_MODERN_MIVO | OST_IMG_FLAG_ADMIN_ALERTS;

// Wall-clock time with fractions, kept as the image's open time: 10 s and 500000000 ns give 10.5.
// Durations in the read and write paths use the monotonic clock instead, so the two kinds of value
// must not be subtracted from each other.
double RealtimeSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

const char* IoPathName() {
  return pgn_io_path_name(static_cast<uint32_t>(pgn_config.io_path), PGN_FEATURE_NAME);
}

// Status logger for opens. A missing image is logged at DEBUG because it is an ordinary answer to
// an open; other codes are errors.
bool OpenStatusLine(void* log_handle, const char*, pgn_error_t code, uint32_t,
                    const pgn_reply_words&) {
  if (code == PGN_EFNOTFOUND || code == PGN_ENOENT) {
    PGN_LOG(PGN_LOG_DEBUG, log_handle, "Received file-not-found (%d) from server\n", code);
  } else {
    PGN_LOG(PGN_LOG_ERROR, log_handle, "Received error(%d) from server\n", code);
  }
  return true;
}

// What the create and open replies of every version carry.
struct ImageReply {
  // The zeros are what callers see for fields an older reply lacks: version 1 brings neither port
  // nor flags, version 2 brings no flags.
  uint64_t image_id = 0;
  int dm_port = 0;
  uint32_t flags = 0;
};

// Sends the create or open in `version` and normalises its reply. A status
// failure also writes the server's detailed status (at DEBUG for a missing
// image of an open).
template <typename V1, typename V2, typename V3>
pgn_error_t SendImageMessage(server_handle_t* sh, void* lh, int version, ost_message m1,
                             ost_message m2, ost_message m3, void* request, bool open,
                             ImageReply* out) {
  const pgn_reply_words words = {open ? " Send Failed:" : " Send Failed: ", "", "", nullptr,
                                 open ? OpenStatusLine : pgn_error_status_line};
  const char* name = open ? "OST_OPEN_IMAGE" : "OST_CREATE_IMAGE";
  void* raw = nullptr;
  // A version other than 2 or 3 falls back to the first message. The request must have the layout
  // that belongs to the chosen message, since it is passed on as an untyped pointer.
  ost_message msg = version == 3 ? m3 : version == 2 ? m2 : m1;
  const ostLibError_t sent = pgn_sh_send(sh, msg, request, &raw);
  // After a failed send there is no reply to trust, so the pointer is cleared. That skips the
  // decoding below and makes the check see a missing status instead of a status of 0.
  if (sent != OST_LIB_OK) raw = nullptr;
  uint32_t status = 0;
  if (raw != nullptr) {
    if (version == 3) {
      const V3* r = static_cast<const V3*>(raw);
      status = static_cast<uint32_t>(r->status);
      *out = {r->image_id, r->dm_port, static_cast<uint32_t>(r->reply_flags)};
    } else if (version == 2) {
      const V2* r = static_cast<const V2*>(raw);
      status = static_cast<uint32_t>(r->status);
      *out = {r->image_id, r->dm_port, 0};
    } else {
      const V1* r = static_cast<const V1*>(raw);
      status = static_cast<uint32_t>(r->status);
      *out = {r->value, 0, 0};
    }
  }
  pgn_error_t rc = PGN_CHECK_REPLY(lh, name, sent, raw == nullptr ? nullptr : &status, words);
  // The detailed status is asked for only when the server itself answered with a failure. After a
  // failed send there was no such answer.
  if (rc != 0 && raw != nullptr && status != 0) {
    const bool quiet = open && (rc == PGN_EFNOTFOUND || rc == PGN_ENOENT);
    ostLogServerStatusInfo(sh, msg, quiet ? 3 : 4);
  }
  return rc;
}

// The message form of a definition; false when memory ran out.
bool MessageDef(sts_image_def_v9_t* local, ost_image_def* out) {
  // On success the definition owns allocated strings, and the caller must release them with
  // ostFreeImageDef once the message has been sent.
  memset(out, 0, sizeof(*out));
  if (ostAllocImageDef(out) != 0) return false;
  ostCopyImageDef(local, out, OST_COPY_TO_MSG);
  return true;
}

// Gives the file name behind the last slash, for example "b_1.img" for "s_h/l/b_1.img", or the
// whole text if there is no slash. The result points into path and lives as long as it does.
const char* LastComponent(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

// Fills what create and open share and counts the new handle.
void FillHandle(pgn_image_t* ih, server_handle_t* sh, const stsp_lsu_t* lsu, const char* path,
                const ImageReply& reply, uint32_t flags, uint32_t transport, dmc_file_t* df,
                double start) {
  // Open mode, image size and local flags are left to the callers, because create and open set
  // them differently. ih comes from calloc, so whatever neither of them sets stays 0.
  ih->server_image_id = reply.image_id;
  ih->log_handle = sh->log_handle;
  ih->sh = sh;
  ih->dm_file = df;
  ih->img_flags = flags;
  ih->transport = transport;
  ih->open_time = start;
  pgn_strlcpy(ih->lsu_name, lsu->sl_lsu_name, sizeof(ih->lsu_name));
  // The stored name is the whole file name with date and ".img". ost_dm_reopen and the uncached
  // read in pgn_read_image_ex put it into the path as it is and must not add the suffix again.
  pgn_strlcpy(ih->image_name, LastComponent(path), sizeof(ih->image_name));
}

// The image flags of a create or open reply as the image keeps them, after
// the lines both log about them.
uint32_t KeptReplyFlags(void* lh, const char* message, uint32_t v, int io_path,
                        uint32_t reply_flags) {
  // Older servers send no flags, so there is nothing to print for them.
  if (v > 2) {
    char text[1024];
    PGN_LOG(PGN_LOG_DEBUG, lh, "%s reply flags = %s\n", message,
            pgn_image_flags_text(reply_flags, text));
    // Reports that hybrid mode was asked for but not granted. This is the log line alone; the
    // actual choice is made later by the pgn_transport_at functions.
    if (io_path == 4 && (reply_flags & OST_IMG_FLAG_HYBRID) == 0) {
      PGN_LOG(PGN_LOG_DEBUG, lh, "Dropping back to non %s mode\n", PGN_FEATURE_NAME);
    }
  }
  const uint32_t kept = pgn_reply_flags_kept(v, reply_flags);
  if (v == 6) PGN_LOG(PGN_LOG_INFO, lh, "Admin alerts enabled: ver=%d\n", static_cast<int>(v));
  return kept;
}

// Accepts a BLOB size from 1 up to and including PGNMIVO_MAX_BLOB_SIZE. It runs before the
// block-store path is used, so a bad server setting ends in a clear error and not in a broken
// write later on.
pgn_error_t BlobSizeOk(server_handle_t* sh, void* lh) {
  const uint64_t size = sh->server_config;
  if (size != 0 && size <= PGNMIVO_MAX_BLOB_SIZE) return 0;
  PGN_LOG(PGN_LOG_ERROR, lh,
          "Server configuration word %llu is not a usable BLOB size (1 to %llu bytes)\n",
          static_cast<unsigned long long>(size),
          static_cast<unsigned long long>(PGNMIVO_MAX_BLOB_SIZE));
  return PGN_EINTERNAL;
}

// Rolls a create back once the appliance made the image: close it
// incomplete, then delete it.
void RollBackCreate(server_handle_t* sh, void* lh, uint64_t image_id, const char* lsu,
                    const sts_image_def_v9_t* def) {
  // A failure of either step is only logged, and the delete is tried even if the close failed. The
  // caller then returns the error that caused the rollback, not one from the clean-up.
  pgn_error_t rc = pgn_close_image_mi(sh, image_id, 0);
  if (rc != 0) PGN_LOG(PGN_LOG_WARNING, lh, "pgn_close_image_mi() returned error: %d\n", rc);
  rc = pgn_delete_image_mi(sh, lsu, def);
  if (rc != 0) PGN_LOG(PGN_LOG_WARNING, lh, "pgn_delete_image_mi() returned error: %d\n", rc);
}

// Common end of a failed create: frees the unfinished handle, logs and returns rc. ih may be null,
// since free accepts that. It does not undo anything on the appliance; where an image already
// exists there, RollBackCreate has to run first.
int CreateFailed(void* lh, const stsp_lsu_t* lsu, const sts_image_def_v9_t* def, pgn_image_t* ih,
                 int rc) {
  free(ih);
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh,
          "EXIT %s: (%s:%d) lsu=%s, sh=%p, basename=%s, date=%s\n", "pgn_create_image",
          getStsErrStr(rc), rc, lsu->sl_lsu_name, static_cast<void*>(lsu->sl_server_handle),
          def->img_basename, def->img_date);
  return rc;
}

// The same for a failed open. Closing the image on the appliance is up to the fail lambda in
// pgn_open_image.
int OpenFailed(void* lh, const stsp_lsu_t* lsu, const sts_image_def_v9_t* def, int mode,
               pgn_image_t* ih, int rc) {
  free(ih);
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh,
          "EXIT %s: (%s:%d) lsu=%s, sh=%p, basename=%s, date=%s, mode=%d\n", "pgn_open_image",
          getStsErrStr(rc), rc, lsu->sl_lsu_name, static_cast<void*>(lsu->sl_server_handle),
          def->img_basename, def->img_date, mode);
  return rc;
}

}  // namespace

// Writes the names of the set flags into buffer, joined by " | ", and returns buffer for use
// directly in a log call. The buffer must have room for 1024 bytes, as the size is assumed and not
// passed. No flags at all give "NONE".
const char* pgn_image_flags_text(uint32_t flags, char* buffer) {
  const size_t size = 1024;
  buffer[0] = '\0';
  if (flags == 0) {
    pgn_strlcpy(buffer, "NONE", size);
    return buffer;
  }
  uint32_t left = flags;
  bool first = true;
  for (const auto& f : kFlagNames) {
    if ((flags & f.bit) == 0) continue;
    // Named bits are struck off, so what remains in left has no entry in the table. It is printed
    // in hex at the end and does not vanish from the log.
    left &= ~f.bit;
    const size_t used = strlen(buffer);
    // Each name is appended at the current end with the room that is left, so a text that is too
    // long is cut and stays terminated.
    snprintf(buffer + used, size - used, "%s%s", first ? "" : " | ", f.name);
    first = false;
  }
  if (left != 0) {
    const size_t used = strlen(buffer);
    snprintf(buffer + used, size - used, "%sUNKNOWN (0x%x)", first ? "" : " | ", left);
  }
  return buffer;
}

// Chooses message version and request flags from server version and IO path. Server 6 on path 1
// gets version 3 with fallback, data-mover encryption and encryption. Server 3 on path 1 gets
// version 3 without flags. Server 2 gets version 2 on path 1, and version 1 otherwise.
pgn_image_request_t pgn_create_request(uint32_t v, int io_path, int server_encryption) {
  pgn_image_request_t r = {1, 0};
  if (v > 5) r.flags |= OST_IMG_FLAG_DM_FALLBACK;
  if (v > 2) {
    r.message_version = 3;
    if (io_path == 4) {
      r.flags |= OST_IMG_FLAG_HYBRID;
      if (server_encryption != 0) r.flags |= OST_IMG_FLAG_ENCRYPTION;
    } else if (io_path == 1 && v > 5) {
      r.flags |= OST_IMG_FLAG_DM_ENCRYPTION | OST_IMG_FLAG_ENCRYPTION;
    }
  } else if (v == 2 && io_path == 1) {
    r.message_version = 2;
  }
  return r;
}

// Close to pgn_create_request, but not the same. Version 3 is used only for IO paths 1 and 4;
// another path gets version 1 even on a new server. Above server version 5 the encryption flags
// are set on both paths, so with path 4 encryption is requested even if server_encryption is 0.
pgn_image_request_t pgn_open_request(uint32_t v, int io_path, int server_encryption) {
  pgn_image_request_t r = {1, 0};
  if (v > 2 && (io_path == 1 || io_path == 4)) {
    r.message_version = 3;
    if (io_path == 4) {
      r.flags |= OST_IMG_FLAG_HYBRID;
      if (server_encryption != 0) r.flags |= OST_IMG_FLAG_ENCRYPTION;
    }
    if (v > 5) {
      r.flags |= OST_IMG_FLAG_DM_FALLBACK | OST_IMG_FLAG_DM_ENCRYPTION | OST_IMG_FLAG_ENCRYPTION;
    }
  } else if (v == 2 && io_path == 1) {
    r.message_version = 2;
  }
  return r;
}

// Flags of servers up to version 2 are dropped. The admin-alert bits are added for version 6
// exactly; for version 7 the reply passes through unchanged.
uint32_t pgn_reply_flags_kept(uint32_t v, uint32_t reply_flags) {
  if (v <= 2) return 0;
  return v == 6 ? reply_flags | kAdminAlertSet : reply_flags;
}

// Path 4 gives the hybrid transport only if the reply granted it. A server above version 5 that
// grants neither hybrid nor fallback leads to the block-store server transport; with fallback
// granted, or on versions 3 to 5, the data mover is used. The tests run in this order, so a
// granted hybrid wins over the fallback bit.
uint32_t pgn_transport_at_create(uint32_t v, int io_path, uint32_t reply_flags) {
  if (io_path == 4 && v > 2 && (reply_flags & OST_IMG_FLAG_HYBRID)) return IMG_TRANSPORT_AVRIN;
  if (io_path == 4 && v <= 2) return IMG_TRANSPORT_DM;
  if (v > 5 && (reply_flags & OST_IMG_FLAG_DM_FALLBACK) == 0) return IMG_TRANSPORT_MIVO_SERVER;
  return IMG_TRANSPORT_DM;
}

// Opening also depends on direction and on ingest, which says whether this server handle has been
// used for a create. With hybrid granted on server 6, a read open uses the data mover if nothing
// was created on the handle, and the hybrid transport if something was. Up to version 5, hybrid
// applies to reads in both cases.
uint32_t pgn_transport_at_open(uint32_t v, int io_path, uint32_t reply_flags, bool ingest,
                               bool read) {
  const bool hybrid = io_path == 4 && (reply_flags & OST_IMG_FLAG_HYBRID);
  if (hybrid && (ingest || !read)) return IMG_TRANSPORT_AVRIN;
  if (hybrid && v <= 5) return IMG_TRANSPORT_AVRIN;
  if (read && !ingest) return IMG_TRANSPORT_DM;
  if (v > 5 && (reply_flags & OST_IMG_FLAG_DM_FALLBACK) == 0) return IMG_TRANSPORT_MIVO_SERVER;
  return IMG_TRANSPORT_DM;
}

// Forms the data-mover name of an image: server "s", host "h", LSU "l", base name "b" and date "1"
// give "s_h/l/b_1.img".
pgn_error_t pgn_image_path(const server_handle_t* sh, const char* lsu, const char* basename,
                           const char* date, char* out, size_t size) {
  // The data mover refuses longer names; refusing them here keeps the
  // appliance from creating an image whose file can never be opened.
  if (dm_format_path(out, size, "%s_%s/%s/%s_%s.img", sh->server_name, sh->host, lsu, basename,
                     date) != 0 ||
      strlen(out) > DM_NAME_MAX) {
    // The text may have been cut by then. Emptying it keeps a caller from using a shortened path
    // that could name a different image.
    out[0] = '\0';
    PGN_LOG(PGN_LOG_ERROR, pgn_sh_log_handle(sh),
            "Image path of %s_%s in LSU %s is longer than %d bytes\n", basename, date, lsu,
            static_cast<int>(std::min<size_t>(size - 1, DM_NAME_MAX)));
    return PGN_EINVAL;
  }
  return 0;
}

// Makes sure the server handle has its data-mover session, which all images on the handle share.
// The first caller's port, encryption and transport shape the session; later callers get the
// existing one whatever they pass.
pgn_error_t ostDmSession(server_handle_t* sh, int port, int encryption_required,
                         uint32_t transport) {
  void* lh = pgn_sh_log_handle(sh);
  // The lock is held across the whole connect, not just around the test. Otherwise two threads
  // opening their first images could both find no session and create one each, and one of the two
  // would be lost.
  pthread_mutex_lock(&sh->dm_mutex);
  if (sh->dm_client != nullptr) {
    pthread_mutex_unlock(&sh->dm_mutex);
    PGN_LOG(PGN_LOG_DEBUG, lh, "%s:%d connection already established to host %s\n", "ostDmSession",
            __LINE__, sh->host);
    return 0;
  }
  const unsigned shown_port = static_cast<unsigned>(port);
  PGN_LOG(PGN_LOG_DEBUG, lh, "%s:%d Establishing new connection to host %s:%u\n", "ostDmSession",
          __LINE__, sh->host, shown_port);
  // The address the message session actually reached: path optimisation
  // may have moved it off the host's name.
  std::string address;
  // Either pointer may be missing, and the address may come back empty. The host name of the
  // handle is then used instead.
  if (sh->ssh_connection != nullptr && sh->ssh_connection->client != nullptr) {
    address = pgn_wire()->remote_addr(sh->ssh_connection->client);
  }
  if (address.empty()) address = sh->host;
  const std::string tls_dir = pgn_tls_directory();
  int err = 0;
  dm_client_t* dc = pgn_dm()->client_create(address.c_str(), port, lh,
                                            (transport & IMG_TRANSPORT_MIVO_MASK) != 0 ? 1 : 0,
                                            tls_dir.c_str(), encryption_required, &err);
  if (dc == nullptr) {
    pthread_mutex_unlock(&sh->dm_mutex);
    PGN_LOG(PGN_LOG_ERROR, lh, "Could not open DM session to server %s:%u\n", sh->host, shown_port);
    // If the code translates to 0, PGN_ECONNECT is returned, so that no caller goes on with a null
    // dm_client.
    pgn_error_t rc = dmErrToStsErr(err);
    return rc != 0 ? rc : PGN_ECONNECT;
  }
  sh->dm_client = dc;
  pthread_mutex_unlock(&sh->dm_mutex);
  PGN_LOG(PGN_LOG_DEBUG, lh, "%s:%d Successfully created connection to host %s:%u\n",
          "ostDmSession", __LINE__, sh->host, shown_port);
  return 0;
}

// Opens the file of an existing image again and puts the new file into ih->dm_file. The previous
// file is not closed here; that is for the caller to settle beforehand, since the old pointer is
// overwritten. After a failure dm_file is null.
pgn_error_t ost_dm_reopen(server_handle_t* sh, pgn_image_t* ih) {
  void* lh = pgn_image_log_handle(ih);
  char path[PGN_IMAGE_PATH_SIZE];
  if (dm_format_path(path, sizeof(path), "%s_%s/%s/%s", sh->server_name, sh->host, ih->lsu_name,
                     ih->image_name) != 0) {
    PGN_LOG(PGN_LOG_ERROR, lh, "EXIT %s: (%s:%d) \n", "ost_dm_reopen", getStsErrStr(PGN_EINVAL),
            PGN_EINVAL);
    return PGN_EINVAL;
  }
  // Windows read ahead came from the file being replaced, through it.
  if (ih->read_cache != nullptr && ih->transport == IMG_TRANSPORT_DM) {
    // Dropping the cache is enough: pgn_read_image_ex makes a new one on the next read, once a
    // file is open.
    pgn_bridge()->read_cache_destroy(ih->read_cache);
    ih->read_cache = nullptr;
  }
  int err = 0;
  // No O_CREAT, so a file that has gone missing is an error and is not replaced by an empty one.
  // O_DSYNC is added to the flags that pgn_open_image uses.
  ih->dm_file = pgn_dm()->open(sh->dm_client, path, O_RDWR | O_DSYNC, &err);
  if (ih->dm_file != nullptr) return 0;
  PGN_LOG(PGN_LOG_ERROR, lh, "Failed to open DM file (%s) [%d]\n", path, err);
  pgn_error_t rc = dmErrToStsErr(err);
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh, "EXIT %s: (%s:%d) \n", "ost_dm_reopen",
          getStsErrStr(rc), rc);
  return rc != 0 ? rc : PGN_EINTERNAL;
}

namespace {

// Creates one cache with a context of its own; the context stays ours when
// the create fails.
template <typename Create>
pgn_error_t CacheInit(pgn_image_t* ih, Create create) {
  auto* ctx = static_cast<pgn_cache_context_t*>(malloc(sizeof(pgn_cache_context_t)));
  if (ctx == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, pgn_image_log_handle(ih), "Memory Allocation Failure\n");
    return PGN_EMALLOC;
  }
  // The context leads the cache callbacks back to the image, so the image has to outlive the
  // cache. After a successful create the cache side holds the context; it is freed here only if no
  // cache came into being.
  ctx->ih = ih;
  pgn_error_t rc = create(ctx);
  if (rc != 0) free(ctx);
  return rc;
}

}  // namespace

// Creates the write cache with pgn_write_cache_flush_cb as its way out and, where sizes allow,
// lets whole-unit writes bypass the copy into the cache.
pgn_error_t pgn_write_cache_init(pgn_image_t* ih) {
  const uint64_t size = static_cast<uint32_t>(pgn_config.write_cache_size);
  pgn_error_t rc = CacheInit(ih, [&](pgn_cache_context_t* ctx) {
    return pgn_bridge()->write_cache_create(size, pgn_write_cache_flush_cb, ctx, &ih->write_cache);
  });
  // The host's writes of whole units reach the bridge uncopied when they
  // begin every BLOB and cache run on the unit grid too: the block store
  // then cuts them where it would cut the cache's runs (see
  // PGNMIVO_DIRECT_WRITE_UNIT), and the host's memory is copied once
  // instead of twice.
  const uint64_t unit = PGNMIVO_DIRECT_WRITE_UNIT;
  const uint64_t blob = ih->sh->server_config;
  // Both sizes must be multiples of the unit. A cache of 4 units with a BLOB of 2 units qualifies;
  // with a BLOB of 2.5 units the cache still works, but all writes are copied. A failure to set
  // the unit is returned like a failed create.
  if (rc == 0 && size % unit == 0 && blob != 0 && blob % unit == 0)
    rc = pgn_bridge()->write_cache_set_direct_unit(ih->write_cache, unit);
  return rc;
}

// Read-ahead for the block-store transports, filled through the bridge. The data-mover transport
// has its own version below with a different fill callback, though both store the cache in
// ih->read_cache.
pgn_error_t pgn_read_ahead_cache_init(pgn_image_t* ih) {
  const uint64_t size = static_cast<uint32_t>(pgn_config.read_cache_size);
  PGN_LOG(PGN_LOG_DEBUG, pgn_image_log_handle(ih), "%s: initialize using cache size %llu\n",
          "pgn_read_ahead_cache_init", static_cast<unsigned long long>(size));
  return CacheInit(ih, [&](pgn_cache_context_t* ctx) {
    return pgn_bridge()->read_cache_create(size, pgn_read_ahead_fill_cb, ctx, &ih->read_cache);
  });
}

pgn_error_t pgn_dm_read_ahead_cache_init(pgn_image_t* ih) {
  // The single-threaded library, and the key at 0, read on the host's
  // thread straight from the data mover, as always.
  if (!KORVANE_MT || pgn_config.read_ahead_windows <= 0 || pgn_config.read_cache_size <= 0) {
    // Returns success although no cache was made, since reading without one is a valid mode.
    // Callers have to look at ih->read_cache and not at this code.
    return 0;
  }
  const uint64_t size = static_cast<uint32_t>(pgn_config.read_cache_size);
  PGN_LOG(PGN_LOG_DEBUG, pgn_image_log_handle(ih), "%s: %d windows of %llu bytes ahead\n",
          "pgn_dm_read_ahead_cache_init", pgn_config.read_ahead_windows,
          static_cast<unsigned long long>(size));
  return CacheInit(ih, [&](pgn_cache_context_t* ctx) {
    return pgn_bridge()->read_cache_create(size, pgn_dm_read_ahead_fill_cb, ctx, &ih->read_cache);
  });
}

// Prepares an image for block-store reads and writes, called on the first one that finds mivo_info
// null. The steps depend on each other: library, BLOB size check, image state, connection, then
// the caches, whose callbacks need a connected bridge.
pgn_error_t ost_init_mivo_iopath(pgn_image_t* ih) {
  pgn_error_t rc = pgn_initmivo();
  if (rc != 0) return rc;
  rc = BlobSizeOk(ih->sh, pgn_image_log_handle(ih));
  if (rc != 0) return rc;
  const pgn_bridge_t* b = pgn_bridge();
  // The call returns nothing, so the only sign of success is that mivo_info has been set.
  b->initialize(ih, ih->sh->server_config);
  if (ih->mivo_info == nullptr) {
    // A bridge that could not make its state leaves nothing to connect.
    PGN_LOG(PGN_LOG_ERROR, pgn_image_log_handle(ih), "Failed to initialize MIVO state for %s\n",
            ih->image_name);
    return PGN_EMALLOC;
  }
  rc = b->connect(ih);
  // A size of 0 means no cache; reads and writes then call the bridge directly. Each step runs
  // only if the one before it succeeded, and the first error is returned.
  if (rc == 0 && pgn_config.write_cache_size != 0) rc = pgn_write_cache_init(ih);
  if (rc == 0 && pgn_config.read_cache_size != 0) rc = pgn_read_ahead_cache_init(ih);
  return rc;
}

// Creates the image on the appliance, then its file through the data mover. Until the create
// message succeeds, a failure only frees the handle; after that it must also run RollBackCreate,
// or an empty image would stay behind. Any new failure exit has to respect that line.
int pgn_create_image(const stsp_lsu_t* lsu, const sts_image_def_v9_t* image_def, sts_uint32_t flags,
                     pgn_image_t** handle) {
  static const char kFn[] = "pgn_create_image";
  const double start = RealtimeSeconds();
  server_handle_t* sh = lsu->sl_server_handle;
  void* lh = pgn_sh_log_handle(sh);
  if (PGN_ENTER(PGN_LOG_DEBUG, lh, kFn, "lsu=%s, sh=%p, basename=%s, date=%s", lsu->sl_lsu_name,
                static_cast<void*>(sh), image_def->img_basename, image_def->img_date) != 0) {
    return PGN_EINIT;
  }
  sts_image_def_v9_t def;
  // The corrected copy is used from here on for probe, path, message and rollback alike, so that
  // all of them name the same image.
  BackupExecImageDateFixup(lh, &def, image_def);
  *handle = nullptr;
  pgn_image_t* ih = static_cast<pgn_image_t*>(calloc(1, sizeof(pgn_image_t)));
  if (ih == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Failed to allocate memory for image handle\n");
    return CreateFailed(lh, lsu, &def, nullptr, PGN_EMALLOC);
  }
  const uint32_t v = pgn_server_version(sh);
  // For servers below version 4 the plugin itself checks whether the image already exists.
  if (v < 4) {
    sts_image_info_v9_t info;
    pgn_error_t rc = pgn_get_image_prop_byname(lsu, &def, &info);
    if (rc == 0) {
      PGN_LOG(PGN_LOG_ERROR, lh, "pgn_get_image_prop_byname() succeeded, failing create call: %d\n",
              rc);
      return CreateFailed(lh, lsu, &def, ih, PGN_EEXIST);
    }
    // Each of these three codes means that the image is not there, which is what a create needs.
    // Another error leaves the question open, so the create stops instead of risking an existing
    // image.
    if (rc != PGN_ENOENT && rc != PGN_EFNOTFOUND && rc != PGN_ENXIO) {
      PGN_LOG(PGN_LOG_ERROR, lh, "pgn_get_image_prop_byname() returned unexpected error: %d\n", rc);
      return CreateFailed(lh, lsu, &def, ih, rc);
    }
  }
  // The path is formed before anything is asked of the appliance, so a
  // name that would be cut creates nothing.
  char path[PGN_IMAGE_PATH_SIZE];
  pgn_error_t rc =
      pgn_image_path(sh, lsu->sl_lsu_name, def.img_basename, def.img_date, path, sizeof(path));
  if (rc != 0) return CreateFailed(lh, lsu, &def, ih, rc);

  ost_image_def mdef;
  if (!MessageDef(&def, &mdef)) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Memory allocation failure\n");
    return CreateFailed(lh, lsu, &def, ih, PGN_EMALLOC);
  }
  const int io_path = pgn_config.io_path;
  PGN_LOG(PGN_LOG_DEBUG, lh, "sh->ssh_connection->server_version = %d, ostIOPath = %s\n",
          static_cast<int>(v), IoPathName());
  const pgn_image_request_t req = pgn_create_request(v, io_path, pgn_config.server_encryption);
  char text[1024];
  char lsu_name[STS_MAX_LSUNAME];
  pgn_strlcpy(lsu_name, lsu->sl_lsu_name, sizeof(lsu_name));
  ImageReply reply;
  if (req.message_version == 3) {
    PGN_LOG(PGN_LOG_INFO, lh,
            "Requesting OST_CREATE_IMAGE_V3 with %s transport and request_flags = %s\n",
            IoPathName(), pgn_image_flags_text(req.flags, text));
    ost_create_image_v3_req q = {lsu_name, mdef, static_cast<int32_t>(flags),
                                 static_cast<int32_t>(req.flags)};
    rc = SendImageMessage<ost_value_reply, ost_image_v2_rep, ost_image_v3_rep>(
        sh, lh, 3, OST_CREATE_IMAGE, OST_CREATE_IMAGE_V2, OST_CREATE_IMAGE_V3, &q, false, &reply);
  } else {
    PGN_LOG(PGN_LOG_INFO, lh,
            req.message_version == 2 ? "Requesting OST_CREATE_IMAGE_V2 with %s transport.\n"
                                     : "Requesting OST_CREATE_IMAGE with %s transport.\n",
            IoPathName());
    ost_create_image_req q = {lsu_name, mdef, static_cast<int32_t>(flags)};
    rc = SendImageMessage<ost_value_reply, ost_image_v2_rep, ost_image_v3_rep>(
        sh, lh, req.message_version, OST_CREATE_IMAGE, OST_CREATE_IMAGE_V2, OST_CREATE_IMAGE_V3, &q,
        false, &reply);
  }
  // Freed before the result is tested, so the failure exit below has nothing left to release.
  ostFreeImageDef(&mdef);
  if (rc != 0) return CreateFailed(lh, lsu, &def, ih, rc);

  const uint32_t kept = KeptReplyFlags(lh, "OST_CREATE_IMAGE_V3", v, io_path, reply.flags);
  // Decided from the flags the server granted, not from the ones requested, so the transport may
  // differ from the configured path.
  const uint32_t transport = pgn_transport_at_create(v, io_path, kept);
  if (transport == IMG_TRANSPORT_AVRIN) {
    PGN_LOG(PGN_LOG_INFO, lh, "Ingest using %s transport.\n", PGN_FEATURE_NAME);
  } else if (transport == IMG_TRANSPORT_MIVO_SERVER) {
    PGN_LOG(PGN_LOG_INFO, lh, "Ingest using MIVO server transport.\n");
  } else {
    PGN_LOG(PGN_LOG_INFO, lh, "Ingest using DM transport.\n");
  }
  int encryption_required = pgn_config.encryption_required;
  // A nonzero setting is binding. With the setting at 0, a server above version 5 decides through
  // the encryption flag of its reply, but for the data-mover transport only.
  if (transport == IMG_TRANSPORT_DM && encryption_required == 0 && v > 5) {
    encryption_required = (kept & OST_IMG_FLAG_ENCRYPTION) != 0 ? 1 : 0;
  }
  // Checked now although ost_init_mivo_iopath checks again: at this point the image can still be
  // rolled back, whereas the later check runs during the first read or write.
  if ((transport & IMG_TRANSPORT_MIVO_MASK) != 0) rc = BlobSizeOk(sh, lh);
  if (rc != 0) {
    RollBackCreate(sh, lh, reply.image_id, lsu->sl_lsu_name, &def);
    return CreateFailed(lh, lsu, &def, ih, rc);
  }

  // pgn_open_image reads this flag as ingest, so a create changes the transport that later read
  // opens on the same server handle may choose.
  sh->flags |= SH_DM_INGEST;
  PGN_LOG(PGN_LOG_DEBUG, lh, "call ostDmSession() for %s, encryption_required=%d\n", path,
          encryption_required);
  // Without a port in the reply, 0 is passed on. Servers from version 3 on supply one, and version
  // 2 counts only for the data-mover transport.
  const int port = (v >= 3 || (v == 2 && transport == IMG_TRANSPORT_DM)) ? reply.dm_port : 0;
  rc = ostDmSession(sh, port, encryption_required, transport);
  if (rc != 0) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Failed to open DM session for %s, rc=%d\n", path, rc);
    RollBackCreate(sh, lh, reply.image_id, lsu->sl_lsu_name, &def);
    return CreateFailed(lh, lsu, &def, ih, rc);
  }
  PGN_LOG(PGN_LOG_DEBUG, lh, "call dm_open(%s)\n", path);
  int err = 0;
  // O_EXCL makes an already existing file of that name an error, so a create cannot write into
  // another image's data.
  dmc_file_t* df = pgn_dm()->open(sh->dm_client, path, O_RDWR | O_CREAT | O_EXCL, &err);
  if (df == nullptr) {
    PGN_LOG(strstr(path, "/BEOST_S") != nullptr ? PGN_LOG_DEBUG : PGN_LOG_ERROR, lh,
            "Failed to create DM file (%s) [%d]\n", path, err);
    rc = dmErrToStsErr(err);
    // Without this a data-mover code that maps to 0 would roll the image back and still report
    // success with a null handle.
    if (rc == 0) rc = PGN_EINTERNAL;
    RollBackCreate(sh, lh, reply.image_id, lsu->sl_lsu_name, &def);
    return CreateFailed(lh, lsu, &def, ih, rc);
  }
  ih->local_flags = IMG_LOCAL_CREATED;
  if (strcmp(lsu->sl_lsu_name, "_PhysicalLSU") != 0) ih->local_flags |= IMG_LOCAL_NOT_PHYSICAL_LSU;
  PGN_LOG(PGN_LOG_DEBUG, lh, "Successfully created image file (%s), flags=0x%x\n", path,
          ih->local_flags);
  // Matches a path component that begins with "BEOST_" and marks the image, so later code can
  // recognise it by the flag without the path.
  if (strstr(path, "/BEOST_") != nullptr) {
    PGN_LOG(PGN_LOG_DEBUG, lh, "Remember BE file %s with rmtfd=%p\n", path, static_cast<void*>(df));
    ih->copy_flags |= IMG_COPY_BE_FILE;
  }
  FillHandle(ih, sh, lsu, path, reply, kept, transport, df, start);
  ih->open_mode = IMG_OPEN_CREATED;
  PGN_LOG(PGN_LOG_DEBUG, lh, "stspi_create_image(%s) with rmtfd=%p\n", path,
          static_cast<void*>(df));
  *handle = ih;
  // Both counts rise after the last failure exit, so no error path above has to take them back.
  inc_OSTHandleCount();
  sh->refcnt++;
  PGN_LOG(PGN_LOG_DEBUG, lh,
          "EXIT %s: (%s:%d) lsu=%s, sh=%p, basename=%s, date=%s, imageHandle=%p\n", kFn,
          getStsErrStr(0), 0, lsu->sl_lsu_name, static_cast<void*>(sh), def.img_basename,
          def.img_date, static_cast<void*>(ih));
  return 0;
}

// Opens an image on the appliance and then its file. The stages mirror pgn_create_image, but a
// failure after the message closes the image and deletes nothing, because the image existed
// before.
int pgn_open_image(const stsp_lsu_t* lsu, const sts_image_def_v9_t* image_def, int mode,
                   pgn_image_t** handle) {
  static const char kFn[] = "pgn_open_image";
  const double start = RealtimeSeconds();
  server_handle_t* sh = lsu->sl_server_handle;
  void* lh = pgn_sh_log_handle(sh);
  if (PGN_ENTER(PGN_LOG_DEBUG, lh, kFn, "lsu=%s, sh=%p, basename=%s, date=%s, mode=%d",
                lsu->sl_lsu_name, static_cast<void*>(sh), image_def->img_basename,
                image_def->img_date, mode) != 0) {
    return PGN_EINIT;
  }
  sts_image_def_v9_t def;
  BackupExecImageDateFixup(lh, &def, image_def);
  *handle = nullptr;
  pgn_image_t* ih = static_cast<pgn_image_t*>(calloc(1, sizeof(pgn_image_t)));
  if (ih == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Failed to allocate memory for image handle\n");
    return OpenFailed(lh, lsu, &def, mode, nullptr, PGN_EMALLOC);
  }
  const bool read = mode == OST_MODE_READ;
  if (read) {
    sts_image_info_v9_t info;
    // Refuses a read of an image whose properties lack bit 0x4. If the lookup itself fails, the
    // open continues, and the open message reports what is wrong.
    if (pgn_get_image_prop_byname(lsu, &def, &info) == 0 && (info.imo_flags & 0x4) == 0) {
      PGN_LOG(PGN_LOG_ERROR, lh, "Attempting to open non-created image for read, failing EBUSY.\n");
      return OpenFailed(lh, lsu, &def, mode, ih, PGN_EBUSY);
    }
  }
  char path[PGN_IMAGE_PATH_SIZE];
  pgn_error_t rc =
      pgn_image_path(sh, lsu->sl_lsu_name, def.img_basename, def.img_date, path, sizeof(path));
  if (rc != 0) return OpenFailed(lh, lsu, &def, mode, ih, rc);
  ost_image_def mdef;
  if (!MessageDef(&def, &mdef)) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Memory allocation failure\n");
    return OpenFailed(lh, lsu, &def, mode, ih, PGN_EMALLOC);
  }
  const uint32_t v = pgn_server_version(sh);
  const int io_path = pgn_config.io_path;
  const pgn_image_request_t req = pgn_open_request(v, io_path, pgn_config.server_encryption);
  char text[1024];
  char lsu_name[STS_MAX_LSUNAME];
  pgn_strlcpy(lsu_name, lsu->sl_lsu_name, sizeof(lsu_name));
  ImageReply reply;
  if (req.message_version == 3) {
    PGN_LOG(PGN_LOG_INFO, lh,
            "Requesting OST_OPEN_IMAGE_V3 with %s transport, request_flags = %s and stsmode = %s\n",
            IoPathName(), pgn_image_flags_text(req.flags, text),
            read ? "STS_O_READ" : "STS_O_WRITE");
    ost_open_image_v3_req q = {lsu_name, mdef, mode, static_cast<int32_t>(req.flags)};
    rc = SendImageMessage<ost_value_reply, ost_image_v2_rep, ost_image_v3_rep>(
        sh, lh, 3, OST_OPEN_IMAGE, OST_OPEN_IMAGE_V2, OST_OPEN_IMAGE_V3, &q, true, &reply);
  } else {
    PGN_LOG(PGN_LOG_INFO, lh,
            req.message_version == 2 ? "Requesting OST_OPEN_IMAGE_V2 with %s transport.\n"
                                     : "Requesting OST_OPEN_IMAGE with %s transport.\n",
            IoPathName());
    ost_open_image_req q = {lsu_name, mdef, mode};
    rc = SendImageMessage<ost_value_reply, ost_image_v2_rep, ost_image_v3_rep>(
        sh, lh, req.message_version, OST_OPEN_IMAGE, OST_OPEN_IMAGE_V2, OST_OPEN_IMAGE_V3, &q, true,
        &reply);
  }
  ostFreeImageDef(&mdef);
  if (rc != 0) return OpenFailed(lh, lsu, &def, mode, ih, rc);

  // From here on the appliance holds the image open: every failure closes it.
  auto fail = [&](pgn_error_t code) {
    pgn_error_t crc = pgn_close_image_mi(sh, reply.image_id, 0);
    if (crc != 0) PGN_LOG(PGN_LOG_WARNING, lh, "pgn_close_image_mi() returned error: %d\n", crc);
    return OpenFailed(lh, lsu, &def, mode, ih, code);
  };
  const uint32_t kept = KeptReplyFlags(lh, "OST_OPEN_IMAGE_V3", v, io_path, reply.flags);
  // Set by an earlier create on this server handle, not by anything about the image being opened.
  const bool ingest = (sh->flags & SH_DM_INGEST) != 0;
  const uint32_t transport = pgn_transport_at_open(v, io_path, kept, ingest, read);
  if (transport == IMG_TRANSPORT_AVRIN) {
    PGN_LOG(PGN_LOG_INFO, lh, "Image opened using %s transport.\n", PGN_FEATURE_NAME);
  } else if (transport == IMG_TRANSPORT_MIVO_SERVER) {
    PGN_LOG(PGN_LOG_INFO, lh, "Image opened using MIVO server transport.\n");
  } else if (read && !ingest && v > 5) {
    PGN_LOG(PGN_LOG_INFO, lh, "Reads using DM transport.\n");
  } else {
    PGN_LOG(PGN_LOG_INFO, lh, "Image opened using DM transport.\n");
  }
  int encryption_required = pgn_config.encryption_required;
  if (transport == IMG_TRANSPORT_DM && encryption_required == 0 && v > 5) {
    encryption_required = (kept & OST_IMG_FLAG_ENCRYPTION) != 0 ? 1 : 0;
  }
  PGN_LOG(PGN_LOG_DEBUG, lh, "%s:%d Opening DM session to host %s, encryption_required=%d\n",
          "pgn_open_image", __LINE__, sh->host, encryption_required);
  const int port = (v >= 3 || (v == 2 && io_path == 1)) ? reply.dm_port : 0;
  rc = ostDmSession(sh, port, encryption_required, transport);
  if (rc != 0) return fail(rc);
  uint32_t open_mode;
  if (mode == OST_MODE_READ) {
    PGN_LOG(PGN_LOG_DEBUG, lh, "open image:%s in read mode, io_path=%d\n", path,
            static_cast<int>(transport));
    open_mode = IMG_OPEN_READ;
  } else if (mode == OST_MODE_WRITE) {
    PGN_LOG(PGN_LOG_DEBUG, lh, "open image:%s in write mode\n", path);
    open_mode = IMG_OPEN_WRITE;
  } else {
    // A mode that is neither read nor write leaves through fail, so the appliance does not keep
    // the image open.
    PGN_LOG(PGN_LOG_ERROR, lh, "open image:%s in undefined mode\n", path);
    return fail(PGN_EINVAL);
  }
  PGN_LOG(PGN_LOG_DEBUG, lh, "call dm_open(%s)\n", path);
  int err = 0;
  // The file is opened for both directions even in read mode. The direction is enforced by
  // open_mode, which the read and write entry points test.
  dmc_file_t* df = pgn_dm()->open(sh->dm_client, path, O_RDWR, &err);
  if (df == nullptr) {
    PGN_LOG(strstr(path, "/BEOST_S") != nullptr ? PGN_LOG_DEBUG : PGN_LOG_ERROR, lh,
            "Failed to open DM file (%s), mode=%d [%d]\n", path, mode, err);
    rc = dmErrToStsErr(err);
    return fail(rc != 0 ? rc : PGN_EINTERNAL);
  }
  PGN_LOG(PGN_LOG_DEBUG, lh, "Successfully opened image file %s\n", path);
  struct stat sb;
  memset(&sb, 0, sizeof(sb));
  pgn_dm()->stat(df, &sb);
  // The size as it was at open time. pgn_read_image_ex compares a data-mover read's offset with it
  // to recognise the end of the image.
  ih->image_size = static_cast<uint64_t>(sb.st_size);
  FillHandle(ih, sh, lsu, path, reply, kept, transport, df, start);
  ih->open_mode = open_mode;
  *handle = ih;
  inc_OSTHandleCount();
  sh->refcnt++;
  PGN_LOG(PGN_LOG_DEBUG, lh,
          "EXIT %s: (%s:%d) lsu=%s, sh=%p, basename=%s, date=%s, mode=%d, imageHandle=%p\n", kFn,
          getStsErrStr(0), 0, lsu->sl_lsu_name, static_cast<void*>(sh), def.img_basename,
          def.img_date, mode, static_cast<void*>(ih));
  return 0;
}
