/*
 * Opens and tears down an image's connection to the block store, and starts and ends the session,
 * store and retrieve that run over it. The state hangs on ih->mivo_info, which is allocated by
 * initialize, filled by connect, emptied by disconnect and freed by finalize, in that order.
 * Connect creates the session but does not start it; a store or retrieve needs a started session
 * and must be gone before the session is finished. A null pointer in that state means "not there",
 * which is how disconnect can also clean up after a connect that stopped halfway.
 */
#include "plugin/bridge/pgn_mivo.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "plugin/bridge/pgn_mivo_io.h"
#include "plugin/bridge/pgn_mivo_timed.h"
#include "plugin/common/pgn_assert.h"
#include "plugin/common/pgn_base.h"
#include "plugin/common/pgn_config.h"
#include "plugin/common/pgn_log.h"
#include "plugin/common/pgn_secret.h"
#include "plugin/common/pgn_time.h"
#include "plugin/messages/pgn_wire.h"

namespace {

// Also the fallback when pgnmivo_set_block_store_port is given zero or a negative number.
constexpr int kBlockStorePort = 1062;
std::atomic<int> g_block_store_port{kBlockStorePort};

// Seconds between attempts while the server is at its client limit.
constexpr double kBusyRetrySeconds = 10.0;

// Logs a failed connection-time call and frees its message.
void log_failed(const std::source_location& where, mivo2_error_t rc, char*& message,
                const char* text) {
  // The text has to be logged before it is freed. Setting the caller's pointer to null through the
  // reference lets the same variable serve the next library call, and turns a following
  // free_message into a no-op instead of a double free.
  log_mivo_error(&where, rc, message, "%s", text);
  if (message != nullptr) mivo2_free_error_message(message);
  message = nullptr;
}

// Drops a message that was not logged. It does nothing on null, so it can follow a call whether
// that call succeeded or went through log_failed.
void free_message(char*& message) {
  if (message != nullptr) mivo2_free_error_message(message);
  message = nullptr;
}

// The credential of the image's method. Passwords come from the secret
// file; the certificate files from the configuration file's directory.
mivo2_error_t create_credential(image_handle_t* ih, bool* secret_missing) {
  // On success the credential is left in mi->credential, for pgnmivo_disconnect_gp to destroy. A
  // method without encryption still needs a password: whatever is neither TLS nor SHA256-AES256
  // reads MIVO_SHA_PASSWORD.
  pgnmivo_info_t* mi = ih->mivo_info;
  char* message = nullptr;
  mivo2_error_t rc;
  if (mi->security_method == MIVO2_SECURITY_METHOD_TLS_SHA256_AES256) {
    const std::string dir = pgn_config_dir();
    const std::string ca = dir + "/cacert.pem", cert = dir + "/cert.pem", key = dir + "/key.pem",
                      crl = dir + "/crl.pem";
    // The revocation list is optional: without a crl.pem the library is given null. The other
    // three paths are passed on unchecked, so a missing file shows up as an error from the create
    // call.
    const bool has_crl = access(crl.c_str(), F_OK) == 0;
    rc = mivo2_credential_create_certificate_files(
        mi->security_method, MIVO2_CERTIFICATE_FORMAT_PEM, ca.c_str(), cert.c_str(), key.c_str(),
        has_crl ? crl.c_str() : nullptr, 0, &mi->credential, &message);
    if (rc != 0) {
      const std::source_location here = std::source_location::current();
      // This first log must leave the message alive, because log_failed below prints it again and
      // then frees it.
      log_mivo_error(&here, rc, message, "MIVO Invalid certificate material is provided.");
      log_failed(here, rc, message, "MIVO connection create failed.");
    }
    return rc;
  }
  char passbuf[256];
  const char* key = mi->security_method == MIVO2_SECURITY_METHOD_SHA256_AES256
                        ? "MIVO_SHA256_PASSWORD"
                        : "MIVO_SHA_PASSWORD";
  // The flag lets pgnmivo_connect_new_session_gp answer MI_STS_EAUTH for a secret that could not
  // be read, apart from whatever the library's own errors map to.
  if (pgn_read_secret(key, passbuf, sizeof passbuf) != 0) {
    *secret_missing = true;
    return MIVO2_ERROR_PASSWORD;
  }
  rc = mivo2_credential_create_password(mi->security_method, passbuf, 0, &mi->credential, &message);
  // Wiped before the status is looked at, so the password leaves the stack buffer on failure as
  // well as on success.
  pgn_wipe(passbuf, sizeof passbuf);
  if (rc != 0) {
    const std::source_location here = std::source_location::current();
    log_mivo_error(&here, rc, message, "MIVO credential object creation failed.");
    log_failed(here, rc, message, "MIVO connection create failed.");
  }
  return rc;
}

// mivo2_connect, retrying busy answers every 10 seconds until
// DATA_CONNECTION_BUSY_TIMEOUT has passed.
mivo2_error_t handle_mivo_connect_retry(image_handle_t* ih) {
  pgnmivo_info_t* mi = ih->mivo_info;
  const uint64_t flags = ih->transport == IMG_TRANSPORT_AVRIN ? 0x10000 : 0;
  const double start = pgn_monotonic_seconds();
  const int timeout = pgn_config.data_connection_busy_timeout;
  double elapsed = 0;
  int attempts = 0;
  for (;;) {
    char* message = nullptr;
    const mivo2_error_t rc = mivo2_connect(mi->handle, flags, &message);
    const std::source_location here = std::source_location::current();
    // Only the two busy answers are retried; any other error returns at once.
    if (rc == MIVO2_ERROR_NETWORK_BUSY || rc == MIVO2_ERROR_BUSY) {
      log_failed(here, rc, message,
                 rc == MIVO2_ERROR_NETWORK_BUSY
                     ? "MIVO connect exceeded the server's maximum client connections - retrying."
                     : "MIVO connect exceeded the virtual server's maximum client connections - "
                       "retrying.");
      pgn_sleep(kBusyRetrySeconds);
      attempts++;
      elapsed = pgn_monotonic_seconds() - start;
      // The limit is tested after the sleep, so the wait can overrun it. With a timeout of 25 and
      // immediate busy answers, connects happen at about 0, 10 and 20 seconds, and the call gives
      // up at about 30 with 3 attempts. A timeout of 0 still costs one 10-second sleep.
      if (elapsed <= static_cast<double>(timeout)) continue;
      PGN_LOG(PGN_LOG_ERROR, nullptr,
              "MIVO connect timeout of %d seconds reached after %d attempts; giving up.\n", timeout,
              attempts);
      return rc;
    }
    if (rc != 0) {
      log_failed(here, rc, message, "MIVO connect failed.");
      if (elapsed > static_cast<double>(timeout)) {
        PGN_LOG(PGN_LOG_ERROR, nullptr,
                "MIVO connect timeout of %d seconds reached after %d attempts; giving up.\n",
                timeout, attempts);
      }
      return rc;
    }
    free_message(message);
    if (attempts > 0) {
      PGN_LOG(PGN_LOG_INFO, nullptr, "MIVO connect success after %d retries.\n", attempts);
    }
    return 0;
  }
}

}  // namespace

int pgnmivo_set_block_store_port(int port) {
  // Returns the port that was set before, so a caller can put it back later. The port is shared by
  // the whole process and read when a handle is created; existing connections keep theirs.
  return g_block_store_port.exchange(port > 0 ? port : kBlockStorePort);
}

// Cipher bits count only when OST_IMG_FLAG_ENCRYPTION is set too. If several are set, the first
// test wins: AES-128 together with AES-256 gives MIVO2_SECURITY_METHOD_SHA_AES.
uint32_t pgnmivo_security_method(uint32_t img_flags) {
  if ((img_flags & OST_IMG_FLAG_ENCRYPTION) == 0) return MIVO2_SECURITY_METHOD_SHA_NONE;
  if ((img_flags & OST_IMG_FLAG_ENCRYPTION_AES_128_BIT) != 0) {
    return MIVO2_SECURITY_METHOD_SHA_AES;
  }
  if ((img_flags & OST_IMG_FLAG_ENCRYPTION_AES_256_BIT) != 0) {
    return MIVO2_SECURITY_METHOD_SHA256_AES256;
  }
  if ((img_flags & OST_IMG_FLAG_ENCRYPTION_TLS_AES_256_BIT) != 0) {
    return MIVO2_SECURITY_METHOD_TLS_SHA256_AES256;
  }
  // Encryption was asked for without a known cipher, so the fallback is an encrypting method and
  // not SHA_NONE.
  PGN_LOG(PGN_LOG_WARNING, nullptr,
          "Invalid encryption type, setting it to default SHA256-AES256\n");
  return MIVO2_SECURITY_METHOD_SHA256_AES256;
}

int64_t pgnmivo_compress_workers() {
#if KORVANE_MT
  // pgnmivo_connect_new_session_gp sets this on each new handle; a build without KORVANE_MT passes
  // 0 there.
  return pgn_config.compress_workers;
#else
  return 0;
#endif
}

void pgnmivo_initialize_gp(image_handle_t* ih, uint64_t blob_size) {
  PGN_ASSERT(ih != nullptr && ih->mivo_info == nullptr);
  // The braces zero the plain members, so the handle, session, store and retrieve pointers start
  // as null, as the later checks and assertions need.
  pgnmivo_info_t* mi = new pgnmivo_info_t{};
  // The method is fixed here from the flags of this moment; changing img_flags afterwards does not
  // change it. The BLOB size is stored as given and checked only when connecting.
  mi->security_method = pgnmivo_security_method(ih->img_flags);
  mi->blob_size = blob_size;
#if KORVANE_MT
  compat_mutex_init(&mi->mivo_retrieve_lock);
#endif
  ih->mivo_info = mi;
}

void pgnmivo_finalize_gp(image_handle_t* ih) {
  PGN_ASSERT(ih != nullptr && ih->mivo_info != nullptr);
  pgnmivo_info_t* mi = ih->mivo_info;
  // Disconnect must have run first. Deleting the record with a store or session still open would
  // lose the only pointers kept here for closing them.
  PGN_ASSERT(mi->store == nullptr);
  PGN_ASSERT(mi->session == nullptr);
#if KORVANE_MT
  PGN_ASSERT(pthread_mutex_destroy(&(mi->mivo_retrieve_lock)) == 0);
#endif
  delete mi;
  ih->mivo_info = nullptr;
}

// Returns 0 or a plug-in error code. After a failure the handle, session and credential are
// released again but mivo_info stays, so the caller still has to finalize it. Call it only while
// no connection is open, since those pointers are overwritten.
pgn_error_t pgnmivo_connect_new_session_gp(image_handle_t* ih) {
  PGN_ASSERT(ih != nullptr && ih->mivo_info != nullptr);
  pgnmivo_info_t* mi = ih->mivo_info;
  if (!pgnmivo_blob_size_usable(mi->blob_size)) {
    // The server's configuration word is our BLOB size and reservation
    // granule: 0 would store nothing, and a huge one cannot be buffered.
    PGN_LOG(PGN_LOG_ERROR, nullptr,
            "MIVO BLOB size %llu from the server's configuration is not usable: it must be 1 to "
            "%llu bytes\n",
            static_cast<unsigned long long>(mi->blob_size),
            static_cast<unsigned long long>(PGNMIVO_MAX_BLOB_SIZE));
    // Nothing has been created yet, so this can return without the cleanup at the end.
    return MI_STS_EINTERNAL;
  }
  const std::string server =
      ih->mi_client == nullptr ? std::string() : pgn_wire()->remote_addr(ih->mi_client);
  const bool modern = (ih->img_flags & OST_IMG_FLAG_MODERN_MIVO) != 0;
  // Two choices make the id: the modern flag picks the family, and a method without encryption
  // picks the suffixed form. Modern without encryption gives "ost-no-encrypt"; not modern with
  // AES-128 gives "hybrid-dedupe".
  const char* server_id = mi->security_method == MIVO2_SECURITY_METHOD_SHA_NONE
                              ? (modern ? "ost-no-encrypt" : "hybrid-dedupe-no-encrypt")
                              : (modern ? "ost" : "hybrid-dedupe");
  char* message = nullptr;
  bool secret_missing = false;
  mivo2_error_t rc = create_credential(ih, &secret_missing);
  // From here each step runs only while rc is 0, so the first failure skips the rest and its code
  // is the one reported at the end.
  if (rc == 0) {
    rc = mivo2_handle_create_remote_with_credential(
        server.c_str(), static_cast<uint32_t>(g_block_store_port.load()), 60, server_id,
        mi->credential, 0, &mi->handle, &message);
    if (rc != 0) {
      // Cleared so that the cleanup does not disconnect or destroy a handle that was not created.
      mi->handle = nullptr;
      log_failed(std::source_location::current(), rc, message, "MIVO connection create failed.");
    }
  }
  if (rc == 0) {
    // A block store that stops answering fails the call after this long,
    // instead of holding the backup for ever.
    rc = mivo2_handle_set_socket_option(mi->handle, MIVO2_SOCKET_OPTION_STALL_LIMIT_MS,
                                        int64_t{pgn_config.stall_timeout} * 1000, 0, &message);
    if (rc != 0)
      log_failed(std::source_location::current(), rc, message, "MIVO stall limit failed.");
  }
  if (rc == 0) {
    rc = mivo2_handle_set_socket_option(mi->handle, MIVO2_SOCKET_OPTION_COMPRESS_WORKERS,
                                        pgnmivo_compress_workers(), 0, &message);
    if (rc != 0)
      log_failed(std::source_location::current(), rc, message, "MIVO compress workers failed.");
  }
  if (rc == 0) rc = handle_mivo_connect_retry(ih);
  if (rc == 0) {
    rc = mivo2_open(mi->handle, 0, &message);
    if (rc != 0) log_failed(std::source_location::current(), rc, message, "MIVO open failed.");
    free_message(message);
  }
  if (rc == 0) {
    std::string text;
    // The timed calls hand their error text back as a std::string, so unlike `message` it needs no
    // freeing.
    std::tie(rc, text) =
        PGNMIVO_TIMED(ih, MM_SESSION_CREATE, mivo2_session_create, mi->handle, 0, &mi->session);
    if (rc != 0) {
      mi->session = nullptr;
      const std::source_location here = std::source_location::current();
      log_mivo_error(&here, rc, text.c_str(), "MIVO session create failed.");
    }
  }
  if (rc == 0) {
    rc = mivo2_get_tag_length(mi->handle, &mi->tag_length, &message);
    if (rc != 0) {
      log_failed(std::source_location::current(), rc, message, "MIVO get tag length failed.");
    }
    free_message(message);
  }
  if (rc != 0) {
    // Undoes whichever steps succeeded. Its own result is dropped, so the caller gets the error
    // that stopped the connect.
    pgnmivo_disconnect_gp(ih);
    return secret_missing ? MI_STS_EAUTH : mivo_error_to_pgn_error(rc);
  }
  PGN_LOG(PGN_LOG_DEBUG, nullptr, "Connected to MIVO %s\n", server.c_str());
  return 0;
}

// Takes things down in the reverse of the order they were built and carries on past failures,
// which are logged. Each pointer is cleared on the way, so it suits a half-built connection and
// can be called again.
pgn_error_t pgnmivo_disconnect_gp(image_handle_t* ih) {
  PGN_ASSERT(ih != nullptr && ih->mivo_info != nullptr);
  pgnmivo_info_t* mi = ih->mivo_info;
  pgn_error_t result = 0;
  // The only result the caller gets back: a failure here concerns image data, while the later
  // steps only release resources. The store and retrieve must be closed first, because
  // finish_mivo_session asserts that both are null.
  if (mi->store != nullptr) result = finish_blob_in_image_gp(ih);
  if (mi->retrieve != nullptr) finish_mivo_retrieve(ih);
  if (mi->session != nullptr) {
    // A session that was created but not started is just destroyed; finishing it would trip the
    // assertion in finish_mivo_session.
    if (mi->session_started != 0) finish_mivo_session(ih);
    auto [rc, text] = PGNMIVO_TIMED(ih, MM_SESSION_DESTROY, mivo2_session_destroy, mi->session, 0);
    if (rc != 0) {
      const std::source_location here = std::source_location::current();
      log_mivo_error(&here, rc, text.c_str(), "MIVO session destroy failed.");
    }
    // Cleared even if the destroy failed, so it is not destroyed twice and pgnmivo_finalize_gp can
    // pass its assertion.
    mi->session = nullptr;
  }
  char* message = nullptr;
  if (mi->handle != nullptr) {
    mivo2_error_t rc = mivo2_disconnect(mi->handle, 0, &message);
    if (rc != 0) {
      log_failed(std::source_location::current(), rc, message,
                 "MIVO connection disconnect failed.");
    }
    free_message(message);
    rc = mivo2_handle_destroy(mi->handle, 0, &message);
    if (rc != 0) {
      log_failed(std::source_location::current(), rc, message, "MIVO connection destroy failed.");
    }
    free_message(message);
    mi->handle = nullptr;
  }
  // Released after the handle, which was created with it.
  if (mi->credential != nullptr) {
    const mivo2_error_t rc = mivo2_credential_destroy(mi->credential, 0, &message);
    if (rc != 0) {
      log_failed(std::source_location::current(), rc, message,
                 "MIVO credential object destroy failed.");
    }
    free_message(message);
    mi->credential = nullptr;
  }
  PGN_LOG(PGN_LOG_DEBUG, nullptr, "Disconnected from MIVO\n");
  return result;
}

// Needs a session from connect that is not already started. On failure session_started stays 0, so
// disconnect will destroy the session without trying to finish it.
mivo2_error_t start_mivo_session(image_handle_t* ih) {
  pgnmivo_info_t* mi = ih->mivo_info;
  PGN_ASSERT(mi->session_started == 0);
  auto [rc, text] = PGNMIVO_TIMED(ih, MM_SESSION_START, mivo2_session_start, mi->session, 0);
  if (rc == 0) {
    mi->session_started = 1;
  } else {
    const std::source_location here = std::source_location::current();
    log_mivo_error(&here, rc, text.c_str(), "MIVO session start failed.");
  }
  return rc;
}

mivo2_error_t finish_mivo_session(image_handle_t* ih) {
  pgnmivo_info_t* mi = ih->mivo_info;
  PGN_ASSERT(mi->store == nullptr && mi->retrieve == nullptr);
  PGN_ASSERT(mi->session != nullptr && mi->session_started != 0);
  auto [rc, text] = PGNMIVO_TIMED(ih, MM_SESSION_FINISH, mivo2_session_finish, mi->session, 0);
  if (rc != 0) {
    const std::source_location here = std::source_location::current();
    log_mivo_error(&here, rc, text.c_str(), "MIVO session finish failed.");
  }
  // Cleared whatever the outcome, so a failed finish is not repeated by disconnect.
  mi->session_started = 0;
  return rc;
}

// Creates and starts a store as one step: on return mi->store is either running or null, and the
// session is left started in both cases.
mivo2_error_t start_mivo_store(image_handle_t* ih) {
  pgnmivo_info_t* mi = ih->mivo_info;
  PGN_ASSERT(mi->store == nullptr && mi->session_started == 1);
  auto [rc, text] =
      PGNMIVO_TIMED(ih, MM_STORE_CREATE, mivo2_store_create, mi->session, 0, &mi->store);
  if (rc != 0) {
    mi->store = nullptr;
    const std::source_location here = std::source_location::current();
    log_mivo_error(&here, rc, text.c_str(), "MIVO store create failed.");
  } else {
    const uint64_t flags =
        MIVO2_FLAG_FILTER_METADATA | 0x200 | (ih->transport == IMG_TRANSPORT_AVRIN ? 0x1 : 0);
    std::tie(rc, text) = PGNMIVO_TIMED(ih, MM_STORE_START, mivo2_store_start, mi->store, flags);
    if (rc != 0) {
      const std::source_location here = std::source_location::current();
      log_mivo_error(&here, rc, text.c_str(), "MIVO store start failed.");
      // The destroy has its own status, so the caller still gets the error from the start.
      auto [drc, dtext] = PGNMIVO_TIMED(ih, MM_STORE_DESTROY, mivo2_store_destroy, mi->store, 0);
      if (drc != 0) {
        const std::source_location there = std::source_location::current();
        log_mivo_error(&there, drc, dtext.c_str(), "MIVO store destroy failed.");
      }
      mi->store = nullptr;
    }
  }
  // Each new store begins with plugin_time at 0, and a failed one resets it as well.
  ih->plugin_time = 0;
  return rc;
}

// Opens the stream for one tag, with the same rule as the store: after an error mi->retrieve is
// null. One retrieve can be open at a time, so the previous one must be finished first.
mivo2_error_t start_mivo_retrieve(image_handle_t* ih, const uint8_t* tag) {
  pgnmivo_info_t* mi = ih->mivo_info;
  PGN_ASSERT(mi->retrieve == nullptr && mi->session_started == 1);
  auto [rc, text] =
      PGNMIVO_TIMED(ih, MM_RETRIEVE_CREATE, mivo2_retrieve_create, mi->session, 0, &mi->retrieve);
  if (rc != 0) {
    mi->retrieve = nullptr;
    const std::source_location here = std::source_location::current();
    log_mivo_error(&here, rc, text.c_str(), "MIVO retrieve create failed.");
    return rc;
  }
  // The flag is left out only when server_read_buffered is 0 or less and the read cache has a
  // size. With 0 and a cache of 4096 the flags are 0; with a cache of 0 they are 0x40000.
  const uint64_t flags =
      (pgn_config.server_read_buffered > 0 || pgn_config.read_cache_size == 0) ? 0x40000 : 0;
  std::tie(rc, text) =
      PGNMIVO_TIMED(ih, MM_RETRIEVE_START, mivo2_retrieve_start, mi->retrieve, tag, flags);
  if (rc == 0) {
    // Recorded only once the start has succeeded, so the tag goes with the retrieve that is open.
    mi->retrieve_tag = tag_holder::from_api(tag);
    return 0;
  }
  const std::source_location here = std::source_location::current();
  log_mivo_error(&here, rc, text.c_str(), "MIVO retrieve start failed.");
  auto [drc, dtext] =
      PGNMIVO_TIMED(ih, MM_RETRIEVE_DESTROY, mivo2_retrieve_destroy, mi->retrieve, 0);
  if (drc != 0) {
    const std::source_location there = std::source_location::current();
    log_mivo_error(&there, drc, dtext.c_str(), "MIVO retrieve destroy failed.");
  }
  mi->retrieve = nullptr;
  return rc;
}

// Errors are logged but not returned. The destroy runs even when the finish failed, and the
// pointer is cleared either way so that another retrieve can start.
void finish_mivo_retrieve(image_handle_t* ih) {
  pgnmivo_info_t* mi = ih->mivo_info;
  PGN_ASSERT(mi->retrieve != nullptr);
  auto [rc, text] = PGNMIVO_TIMED(ih, MM_RETRIEVE_FINISH, mivo2_retrieve_finish, mi->retrieve, 0);
  if (rc != 0) {
    const std::source_location here = std::source_location::current();
    log_mivo_error(&here, rc, text.c_str(), "MIVO retrieve finish failed.");
  }
  std::tie(rc, text) =
      PGNMIVO_TIMED(ih, MM_RETRIEVE_DESTROY, mivo2_retrieve_destroy, mi->retrieve, 0);
  if (rc != 0) {
    const std::source_location here = std::source_location::current();
    log_mivo_error(&here, rc, text.c_str(), "MIVO retrieve destroy failed.");
  }
  mi->retrieve = nullptr;
  // Emptied together with the pointer, so no tag is left behind for a stream that is closed.
  mi->retrieve_tag.resize(0);
}
