// Data-mover files: remote files of the appliance's data-mover service,
// each open in one slot of a data-mover client (dm.h) and backed in the
// client's page cache by a local shadow file (file_io.h) that is unlinked
// as soon as it is made.
//
// Writes are copied into cache pages and sent page by page without waiting
// for their replies (when the service asks for it through pref_reserve_mb,
// one write in every pref_reserve_mb MiB of a created file waits). An
// asynchronous write's failure is kept in the shadow file's error word and
// reported by the next write, sync, check or close of the file (a read
// clears it). Reads are served from the cache with read-ahead; with data
// checks on (ost_set_digest_check), every page carries the MD5 digest of its
// contents from the moment its data arrives or is written, and a read whose
// page no longer matches its digest fails with DM_ERR_BADMSG instead of
// returning the data.
//
// Names sent to the service are at most 254 characters; a longer name is
// refused (DM_ERR_INVALID_ARGS), never cut to another file's name.
//
// Results: 0 or a byte count; a negative code of dm_error.h; or a positive
// status of the service, passed on unchanged (34: an extended attribute does
// not fit the caller's buffer).
//
// Thread safety: one file is used by one thread at a time; different files
// of one client may be used from different threads.
#pragma once

#include <stddef.h>
#include <sys/stat.h>

#include "plugin/datamover/dm.h"

enum {
  DM_READ_MAX = 8323071,  // largest read
};
static const unsigned long long DM_WRITE_END_MAX = 0x400000000000ull;  // 64 TiB

// Opens (flags: O_RDWR, O_CREAT, O_TRUNC, O_DSYNC/O_SYNC; 0 = read only) the
// remote file `name` in a free slot. Returns the file (valid until dm_close,
// or a failed dm_synchronize), *err = 0; or NULL with *err: DM_ERR_INVALID_ARGS,
// DM_ERR_NOFILES (all 32 slots open), a file, transport or message code, or
// the service's status.
dmc_file_t* dm_open(dm_client_t* dc, const char* name, int flags, int* err);

// The shadow file's stat record, whose size is the remote file's size at
// open. Nothing is copied for a missing file.
void dm_stat(dmc_file_t* df, struct stat* out);

// Writes len bytes at off; returns len or a negative code, never another
// positive number: a failed status of the service comes back as
// dm_read_status_code gives it. A write ending past 64 TiB (or a negative
// offset or length) gives DM_ERR_INVALID_LEN and sends nothing.
int dm_write(dmc_file_t* df, const char* data, dmoff_t off, int len);
// As dm_write, every request waiting for its reply, without the 64 TiB limit.
int dm_write_sync(dmc_file_t* df, const char* data, dmoff_t off, int len);

// Reads up to len (at most 8323071) bytes at off into buf. Returns the bytes
// copied: 0 at or past the remote size known at open, fewer than asked when
// the range crosses that size or the service returns less (a file shortened
// behind the client's back); never bytes that did not come from the service
// or from this client's writes. digest (16 bytes, may be NULL) receives the
// MD5 of the bytes copied when data checks are on. A read the service
// answers with a failed status is a failure, never a short read: its status
// comes back as a negative code (dm_read_status_code), because a positive
// result here is a byte count.
int dm_read(dmc_file_t* df, char* buf, dmoff_t off, int len, unsigned char* digest);
// The code dm_read gives for a failed status of the service (an errno of
// its host): DM_ERR_NOSPC for ENOSPC, DM_ERR_PERM for EPERM and EACCES,
// DM_ERR_UNKNOWN for any other.
int dm_read_status_code(int status);

// Asks the service to make the file durable. 0 leaves the file open; any
// other result releases it as dm_close does.
int dm_synchronize(dmc_file_t* df);
// Asks the service to check the file; 0, a status or a code.
int dm_check(dmc_file_t* df);
// Waits for the file's outstanding requests, closes it on the service and
// releases the slot, its pages and its shadow file in every case.
int dm_close(dmc_file_t* df);
// Deletes the remote file `name` (and any local leftover of it, only ever
// inside the private shadow directory).
int dm_delete(dm_client_t* dc, const char* name);

// Extended attributes of a file named one way only: an open file (df) or a
// remote name (fname, at most 254 characters). The get form takes the
// buffer's capacity in *len and returns the value's length there; status 34
// means it does not fit, and *len is then the length needed. A value is
// never copied beyond the caller's buffer.
int dm_set_xattr(dm_client_t* dc, dmc_file_t* df, const char* fname, const char* attr,
                 const void* value, size_t len);
int dm_get_xattr(dm_client_t* dc, dmc_file_t* df, const char* fname, const char* attr, void* value,
                 size_t* len);

// Formats a remote file path into buf (size bytes). 0, or DM_ERR_INVALID_ARGS
// (buf emptied) when the text would not fit: a cut path would name another
// file. For the callers that build image paths.
int dm_format_path(char* buf, size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// ---- The remote operations of the client's table (dm.h).
int dm_rmt_open(dm_client_t* dc, const char* name, dmc_file_t* df, int flags);
int dm_rmt_close(dm_client_t* dc, dmc_file_t* df);
int dm_rmt_sync(dm_client_t* dc, dmc_file_t* df);
int dm_rmt_check(dm_client_t* dc, dmc_file_t* df);
int dm_rmt_delete(dm_client_t* dc, const char* name);
int dm_rmt_read(dm_client_t* dc, dmc_file_t* df, dmoff_t off, int len);
// Sends one write piece whose data lies in `page`; the page reference passes
// to the request (released when its reply is processed, or on failure).
int dm_rmt_write(dm_client_t* dc, dmc_file_t* df, dmoff_t off, char* data, int len, int sync,
                 pcache_ent_t* page);
int dm_rmt_set_xattr(dm_client_t* dc, dmc_file_t* df, const char* fname, const char* attr,
                     const void* value, size_t len);
int dm_rmt_get_xattr(dm_client_t* dc, dmc_file_t* df, const char* fname, const char* attr,
                     void* value, size_t* len);
