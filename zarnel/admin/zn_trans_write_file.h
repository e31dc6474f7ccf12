// WriteFile, client half: streams bytes to a file the server writes
// beneath its virtual server's FileWriteRoot, inside one open transaction.
//
// Wire: "WriteFile" on channel 0, the target path (relative to the root)
// on 1, the u64 offset on 2, "Yes" or "No" (direct I/O) on 3, four zero
// bytes and the u32 block size on 4, each with EOC. Then commands, one
// byte on channel 5: 1 a block follows (its u64 length on 6, its bytes on
// 7, compressed with the link's compression when it has one), 2 abort, 3
// sync. The server acknowledges each written block with its running total
// (u64 on 2) and answers at the end with the code and text on 0/1.
//
// The client never waits for acknowledgements: it takes the newest one as
// it writes. A server error ends the server's loop; the client learns of it
// at the next check for the server's EOT or at close.
//
// Errors: error stacks the caller owns; a transaction-package failure marks
// the object closed and becomes 10021 "Network connection lost.".
//
// Thread safety: one caller per object (the transaction's thread).
#ifndef ZARNEL_ADMIN_ZN_TRANS_WRITE_FILE_H
#define ZARNEL_ADMIN_ZN_TRANS_WRITE_FILE_H

#include "halvex/foundation/hx_types.h"

struct transact_t;
struct zn_client;
struct zn_write_file_target;

// Object-table kind "transaction write file".
inline constexpr u32 ZN_TRANS_WRITE_FILE_MAG1 = 0xd16252b1u;
inline constexpr u32 ZN_TRANS_WRITE_FILE_MAG2 = 0xe342b253u;

// The commands of channel 5.
enum : u8 {
  ZN_TRANS_WRITE_FILE_DATA = 1,
  ZN_TRANS_WRITE_FILE_ABORT = 2,
  ZN_TRANS_WRITE_FILE_SYNC = 3,
};

struct zn_trans_write_file;

// Opens the transaction on the client's connection with its link
// compression. On failure *out is NULL.
u64 zn_trans_write_file_create(zn_client* client, const zn_write_file_target& target,
                               zn_trans_write_file** out);
// The same on a transaction package; `compression` 0 leaves channel 7 plain.
u64 zn_trans_write_file_open(transact_t* t, u32 compression, const zn_write_file_target& target,
                             zn_trans_write_file** out);

// Sends one command byte (1 to 3, else assertion "Unknown command byte."),
// then checks for the server's end.
u64 zn_trans_write_file_send_command(zn_trans_write_file* w, u8 command);
// When the server has ended the transaction (its EOT arrived): ends it here
// too and returns the server's answer.
u64 zn_trans_write_file_check_end(zn_trans_write_file* w);
// Takes whatever parcels arrived without waiting; *total is the newest
// acknowledged byte total.
u64 zn_trans_write_file_poll_ack(zn_trans_write_file* w, u64* total);
// One block: its length, its bytes, command 1.
u64 zn_trans_write_file_write(zn_trans_write_file* w, const void* bytes, u64 count);
// Ends the transaction (unless ended) and returns the server's answer.
u64 zn_trans_write_file_close(zn_trans_write_file* w);
// Command 2 (the server answers 10017, keeping what it wrote), then close.
u64 zn_trans_write_file_abort(zn_trans_write_file* w);
// Command 3 (the server flushes the file once every block before it is
// written), then close.
u64 zn_trans_write_file_sync_close(zn_trans_write_file* w);
// Frees a closed object (assertion "Write file transaction must be
// closed."); NULL does nothing.
void zn_trans_write_file_destroy(zn_trans_write_file* w);
// Asserts "Write file transaction is NULL.", "... MAG1.", "... MAG2.".
bool zn_trans_write_file_check(const zn_trans_write_file* w);
// True once the transaction has ended (or failed).
bool zn_trans_write_file_closed(const zn_trans_write_file* w);

#endif
