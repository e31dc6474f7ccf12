// The store-engine seam: how the server side reaches a store kept in a
// local root directory. A store engine makes pool objects; a pool object
// (its port) opens, closes and describes one store. The server side holds
// pools only through these ports, so the store they reach is whatever
// engine the process registered: the local store engine once it is built,
// an in-memory engine in the appliance simulator, a fake in tests.
//
// Registration: one engine per process, registered with
// zn_set_store_engine before any server starts and kept for the rest of the
// process. Nothing registered means the default engine: it makes pool
// objects, and every open answers code 7 "Zarnel feature is not supported."
// (the deliverables carry no local store).
//
// Errors: every port returning u64 returns an error stack the caller owns
// (0 on success).
//
// Ownership: a pool object belongs to whoever created it and is freed by
// its destroy port, after a close when it was opened. The settings object
// and the root-directory text a pool hands out stay valid until the pool is
// destroyed; the caller never frees them.
//
// Thread safety: an engine's create_pool may run on any thread. One pool
// object is used by one thread at a time for open and close (the server
// serialises them); sessions of one opened pool run on several threads at
// once, so the pool guards what its sessions share. One session, and one
// stream, is used by one thread at a time.
//
// Sessions and streams: an opened pool begins sessions (a client's local
// transaction); a session creates store streams (a new BLOB) and retrieve
// streams (an existing BLOB by tag). Tags cross the seam as raw bytes of
// the store's tag width (zn_settings_get_tag_width of the pool's settings).
// Every port below has a base answer of code 7 "Zarnel feature is not
// supported.", so an engine implements only what it has; the default
// engine implements none of them.
#ifndef ZARNEL_ENGINE_ZN_ENGINE_H
#define ZARNEL_ENGINE_ZN_ENGINE_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/engine/zn_access_mode.h"

struct hx_observe_t;
struct log_object;
struct zn_operation_statistics;
struct zn_settings;
struct zn_settings_array;

namespace zn {

// The parsed side of the seam (zn_engine_parsed.h).
class maintenance_port;  // zn_engine_maintenance.h
class match_port;
class parsed_retrieval_port;
class parsed_store_port;
struct parsed_store_options;

// ------------------------------------------------------------ records

// What a session knows of a stored BLOB.
struct blob_properties {
  u64 reference_count = 0;
  u64 length = 0;
  u32 header_flags = 0;  // ZN_BLOB_FLAG_* of the BLOB's header
  u32 lookup_flags = 0;  // how the look-up found it (engine-defined; 0 plain)
};

// What a query of one BLOB gives. A tag the store does not hold is no
// error: every figure stays 0 and the last value all ones. The cluster
// figures are 0 where the store does not know them.
struct blob_query {
  u32 reference_count = 0;  // saturating at u32's maximum
  u64 length = 0;
  u32 flags = 0;             // ZN_BLOB_FLAG_* of the BLOB's header
  u32 unique_clusters = 0;   // clusters holding the BLOB's blocklets
  u32 lowest_cluster = 0;    // the smallest of their numbers
  u32 highest_cluster = 0;   // the largest of their numbers
  u64 last_value = ~u64{0};  // kept for the wire; all ones
};

// Header flags of a BLOB.
enum : u32 {
  ZN_BLOB_FLAG_CORRUPT = 0x1,  // data of the BLOB is known to be damaged
};

// How a store stream is made: the filter request and the store options.
struct store_stream_options {
  u32 filter_type = 1;  // 1 no filtering, 3 metadata, 4 metadata with random data
  u32 filter_argument = 0;
  bool non_blocking_stitch = false;
  bool check_data = false;
  bool skip_compaction = false;
  bool skip_compression = false;
  bool skip_deduplication = false;
  bool skipped_filter = true;
  bool budget_from_settings = true;
  u32 initial_reference_count = 1;
};

// A plain stream buffer of an asynchronous retrieve: `data` holds `end`
// bytes; the delivered bytes go from `offset` on. Owned by whoever made
// the request.
struct stream_buffer {
  u8* data = nullptr;
  u32 end = 0;     // the buffer's length
  u32 offset = 0;  // where delivered bytes start
};

// One asynchronous retrieve request. The caller fills blob_offset, length
// and buffer; issue sets token; a completed request comes back from next
// with data_length (bytes delivered at buffer.offset) and error (the
// request's own error stack, now the caller's; 0 on success).
struct retrieve_request {
  u64 token = 0;
  u64 blob_offset = 0;
  u32 length = 0;
  stream_buffer buffer;
  u32 data_length = 0;
  u64 error = 0;
};

// ------------------------------------------------------------ streams

// A new BLOB being written. Writes go at the current offset, which only
// moves forward (seek is accepted to the current end only where the engine
// says so). Finish settles the tag; cancel drops what was written.
class store_stream_port {
 public:
  store_stream_port(const store_stream_port&) = delete;
  store_stream_port& operator=(const store_stream_port&) = delete;

  virtual u64 write(const void* data, u64 length);
  // As write, taking what the engine can take now: *written of length.
  virtual u64 write_partial(const void* data, u64 length, u64* written);
  // Copies [source_offset, source_offset + length) of the stored BLOB
  // `source_tag`. A source marked corrupt is code 6 "Source BLOB is
  // corrupt." unless store_corrupt, when it is copied and *source_corrupt
  // set. *written is the bytes copied.
  virtual u64 write_blob_range(const u8* source_tag, u64 source_offset, u64 length,
                               bool store_corrupt, u64* written, bool* source_corrupt);
  virtual u64 seek(u64 offset);
  virtual u64 tell();
  virtual u64 length();
  // Hands pending blocklet batches to the store.
  virtual u64 flush();
  // The tag of what was written so far, without finishing (tag-width bytes).
  virtual u64 get_tag(u8* tag);
  // Ends the BLOB and gives its tag (tag-width bytes). A tag already
  // stored gains a reference instead of a second copy.
  virtual u64 finish(u8* tag);
  virtual u64 cancel();
  virtual bool is_finished();
  // The operation's statistics (input bytes, unique bytes before and after
  // compression); the record is initialised by the caller.
  virtual u64 operation_statistics(zn_operation_statistics* out);
  // Frees the stream; a stream neither finished nor cancelled is cancelled.
  virtual void destroy() = 0;

 protected:
  store_stream_port() = default;
  virtual ~store_stream_port() = default;
};

// An existing BLOB being read.
class retrieve_stream_port {
 public:
  retrieve_stream_port(const retrieve_stream_port&) = delete;
  retrieve_stream_port& operator=(const retrieve_stream_port&) = delete;

  // Reads up to length bytes at the current offset; *count may be smaller
  // at the end (0 there).
  virtual u64 read(void* buffer, u64 length, u64* count);
  virtual u64 seek(u64 offset);
  virtual u64 tell();
  virtual u64 length();
  virtual bool at_end();
  // True when the BLOB's header has every bit of `flag` (ZN_BLOB_FLAG_*).
  virtual bool test_blob_flag(u32 flag);
  // The final hash check of a whole read: `digest` is the caller's hash
  // of every byte it read (tag-width bytes, the store's hash function),
  // compared with the BLOB's tag; code 6 when they differ. NULL when the
  // caller hashed nothing: the engine then rehashes the BLOB itself, which
  // reads it a second time.
  virtual u64 check_hash(const u8* digest);
  // Asynchronous retrieve with plain stream buffers: issue hands over
  // `count` requests (the caller keeps ownership and keeps them alive until
  // next returns them) and gives each a token; next returns a completed one
  // (code 10032 "Timeout occurred waiting for a retrieve stream request."
  // when none completes within timeout_ms; code 8 when none is
  // outstanding); cancel makes an outstanding one complete with code 10017.
  virtual u64 issue(retrieve_request* const* requests, u64 count);
  virtual u64 next(u32 timeout_ms, retrieve_request** out);
  virtual u64 cancel(u64 token);
  virtual void destroy() = 0;

 protected:
  retrieve_stream_port() = default;
  virtual ~retrieve_stream_port() = default;
};

// ------------------------------------------------------------ session

// One client's local transaction on an opened pool: the place its streams
// are made. An operation (a store or retrieve) runs between operation_start
// and operation_finish; a second start while one runs is code 10010
// "Already in operation.".
class session_port {
 public:
  session_port(const session_port&) = delete;
  session_port& operator=(const session_port&) = delete;

  // Takes the pool's access grant for one operation: `mode` the access
  // mode (ZN_ACCESS_*), `operation` the operation kind (ZN_OPERATION_*),
  // `wait_style` whether a refusal waits or comes back at once (ZN_ACCESS_WAIT,
  // ZN_ACCESS_TRY_ONCE), all of zn_access_mode.h. An engine without access
  // control accepts any of them.
  virtual u64 operation_start(u32 mode, u32 operation, u32 wait_style);
  virtual bool in_operation();
  virtual u64 operation_finish();
  // Code 5 "BLOB %s is not in the zarnel." (the tag in hex) when absent.
  virtual u64 find_blob(const u8* tag, blob_properties* out);
  // The BLOB of a tag as the store's query sees it (blob_query); counts one
  // ZN_STAT_OP_QUERY_BLOB_COUNT.
  virtual u64 query_blob(const u8* tag, blob_query* out);
  // Whether the store holds the tag, and the BLOB's length (0 when not);
  // counts one ZN_STAT_OP_QUERY_BLOB_COUNT. Only a failure of the look-up
  // itself is an error.
  virtual u64 query_blob_length(const u8* tag, bool* exists, u64* length);
  // Adds to one of the pool's statistics (zn_statistics ids).
  virtual u64 add_statistic(u32 id, i64 amount);
  // The store's tag width in bytes.
  virtual u64 tag_width();
  virtual u64 create_store_stream(const store_stream_options& options, hx_observe_t* observe,
                                  store_stream_port** out);
  // Code 5 as find_blob for an unknown tag. buffer_mode 1 lets the engine
  // read ahead.
  virtual u64 create_retrieve_stream(const u8* tag, u32 buffer_mode, hx_observe_t* observe,
                                     retrieve_stream_port** out);

  // The parsed side (zn_engine_parsed.h). A parsed store for a new BLOB
  // stored from parsed blocklets.
  virtual u64 create_parsed_store(const parsed_store_options& options, parsed_store_port** out);
  // A match object: which blocklets the store holds.
  virtual u64 create_match(match_port** out);
  // Adds `count` references to the BLOB of `tag` (tag-width bytes): code 5
  // "BLOB %s is not in the zarnel." when absent, code 6 "Blob corrupt
  // flag set." for a BLOB marked corrupt unless allow_corrupt, code 7
  // "This operation is not supported for Zarnels using BLOB sequence
  // tags." under BLOBTag 2. Count 0 only checks. *out (initialised by the
  // caller, may be NULL) gets the BLOB's length times `count` as input (what
  // storing it `count` times would count; a deletion takes off as much) and
  // 0 unique.
  // log_increment asks for the store's "Incrementing" line when the pool's
  // operation logging is on; keep defers the BLOB tree's flush to the
  // store's own bookkeeping (a replication target's
  // ReplicateDeferBlobTreeFlush). An engine without either ignores it.
  virtual u64 increment_reference_count(const u8* tag, u64 count, bool allow_corrupt,
                                        bool log_increment, bool keep,
                                        zn_operation_statistics* out);
  // A stored BLOB read back as parsed blocklets; code 5 as find_blob for
  // an unknown tag. compression_set as parsed_retrieval_port::start_job;
  // with `patterns` pattern blocklets come back flagged as such, without
  // it as plain data.
  virtual u64 create_parsed_retrieval(const u8* tag, u64 compression_set, bool patterns,
                                      parsed_retrieval_port** out);

  // The session's maintenance port (zn_engine_maintenance.h); *out is the
  // caller's, destroyed before the session ends. Base: code 7, *out NULL.
  virtual u64 create_maintenance(maintenance_port** out);

  // Ends the session and frees it, whatever the answer. The answer is the
  // session's ending: a store makes the session's work durable here, and a
  // failure to (a flush that failed) comes back, so that whoever
  // acknowledges the session's work (TransactionFinish) can refuse to.
  // REQUIRES: its streams destroyed.
  virtual u64 end() = 0;

 protected:
  session_port() = default;
  virtual ~session_port() = default;
};

// ------------------------------------------------------------ pool

// One store in a root directory: the pool object of a local handle.
class pool_port {
 public:
  pool_port(const pool_port&) = delete;
  pool_port& operator=(const pool_port&) = delete;

  // Opens the store. recovery_mode is ZN_RECOVER_FOREGROUND or
  // ZN_RECOVER_BACKGROUND (the session's mode words); open_argument is the
  // caller's option word, passed through. A failed open leaves the pool
  // closed and destroyable.
  virtual u64 open(u32 recovery_mode, u32 open_argument, log_object* log) = 0;

  // Closes an opened store, writing its persistent state first when save
  // is set. Every close step runs even after one failed; the errors come
  // back merged. The pool object stays, to be destroyed.
  virtual u64 close(bool save, log_object* log) = 0;

  // The store's settings object: the pool's own, never NULL.
  virtual zn_settings* settings() = 0;

  // The root directory text exactly as given to create_pool.
  virtual const char* root_directory() const = 0;

  // Links the caller's observe object to the pool's, so that the pool's
  // published values reach the caller's transaction, and unlinks it. One
  // observe object at a time; detach without an attached one succeeds.
  virtual u64 attach_observe(hx_observe_t* observe) = 0;
  virtual u64 detach_observe() = 0;

  // The pool's operation logging: when true, its servers log each BLOB
  // operation at Information (a replication target's "Replicated" lines).
  // Base: false.
  virtual bool operation_logging() const;

  // Applies `settings` to the opened store at run time: only run-time
  // settings may change ("%s can only be changed locally." otherwise); the
  // store saves the new values and logs each change to `log` (may be
  // NULL). Base: code 7.
  virtual u64 update_settings(const zn_settings_array* settings, log_object* log);

  // Begins a session on the opened store; *out is the caller's until its
  // end port. The session keeps `log` (NULL: none) and writes to it until
  // its end returns: the log must outlive the session.
  virtual u64 begin_session(log_object* log, session_port** out);

  // Frees the pool object. REQUIRES: not open (never opened, failed to
  // open, or closed). The pointer is invalid afterwards.
  virtual void destroy() = 0;

 protected:
  pool_port() = default;
  virtual ~pool_port() = default;
};

// A store engine: makes pool objects. (The parsed store, match, reference
// increment and parsed retrieval are made by a session.)
class store_engine {
 public:
  store_engine(const store_engine&) = delete;
  store_engine& operator=(const store_engine&) = delete;
  virtual ~store_engine() = default;

  // A short name for log lines ("default", "memory").
  virtual const char* name() const = 0;

  // Makes the pool object of the store at root_directory, not opened: the
  // local connect of a handle. On success *out receives it (the caller
  // destroys it); on failure *out is left alone and the error returned.
  virtual u64 create_pool(const char* root_directory, log_object* log, pool_port** out) = 0;

 protected:
  store_engine() = default;
};

}  // namespace zn

// Registers the process's engine. Call before any server starts (before
// other threads read it); the engine must live until the process ends.
// Registering a second engine asserts "A store engine is already
// registered."; NULL goes back to the default engine (for tests, which
// register a fake for one test and take it back).
void zn_set_store_engine(zn::store_engine* engine);

// The registered engine, or the default one. Never NULL.
zn::store_engine* zn_get_store_engine();

// The default engine, whatever is registered: pools that hold their root
// directory and a settings object at its defaults, whose open answers code
// 7 "Zarnel feature is not supported.".
zn::store_engine* zn_default_store_engine();

#endif
