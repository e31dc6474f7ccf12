// WriteFile, server half: writes the client's blocks to a file beneath the
// FileWriteRoot of the connection's virtual server, acknowledging each
// written block with the running total, and answers at the end.
//
// The file's path is the root followed by the client's text, opened only
// through session/zn_file_root (absolute, beneath the root, no empty, "."
// or ".." component, no link on the way, a regular file only; code 11); a
// socket is never opened. A server without a root answers 11. The offset
// (at most 2^63 - 1), the direct I/O word ("Yes" or "No") and the block
// size (1 to 2 MiB: a larger one would make every block's buffer that
// large) are checked before anything is opened; any other form answers 8
// "Error retrieving parameters.". A block that would pass the largest file
// offset answers 8. Command 2 answers 10017 "File transfer aborted at
// client's request." once the blocks sent before it are written; the file
// keeps them. Command 3 flushes the file to disk once every block sent
// before it is written (at once when none waits).
//
// Every failure is answered with its code and text on channels 0/1 and
// closes the connection (ZN_TRANS_CLOSE); success is ZN_TRANS_DONE. A
// package failure is raised on to the server loop.
#ifndef ZARNEL_ADMIN_ZN_TRANS_WRITE_FILE_SERVER_H
#define ZARNEL_ADMIN_ZN_TRANS_WRITE_FILE_SERVER_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct transact_t;

// The largest block size a client may ask for.
inline constexpr u64 ZN_TRANS_WRITE_FILE_BLOCK_LIMIT = 2u << 20;

// `root` is the virtual server's FileWriteRoot ("" or NULL: none);
// `compression` the connection's compression id (0: none).
int zn_trans_write_file_server(transact_t* t, log_object* log, const char* root, u32 compression);

#endif
