// Open, Close, End and Ping, client halves. Open opens the chosen virtual
// server's store on the server and brings its parameters into the
// connection's settings object, so that the client cuts, hashes and tags
// data exactly as the server does; Close closes that store, End ends the
// connection, Ping checks that the server answers.
//
// Open trusts nothing it receives: the parser, hash function, BLOB tag and
// compression must be known here, the blocklet lengths must pass their
// settings rules, and the buffer sizes their rules' minimums and at most
// 1 GiB (error 9, "The server sent settings that are not valid."). The
// fields before a failing one stay stored in the settings object.
//
// Errors: the server's status; 9 for a field that fails its check; 10021
// for a bad settings count (channels 10 and 13 are still read) and for any
// package failure; 10022 for a root directory beyond 64 KiB. End leaves
// its transaction open (the connection is dropped next); the others end
// theirs.
#ifndef ZARNEL_SESSION_ZN_TRANS_OPEN_H
#define ZARNEL_SESSION_ZN_TRANS_OPEN_H

#include "halvex/foundation/hx_types.h"

struct rope;
struct transact_t;
struct zn_settings;

inline constexpr u32 ZN_RECOVER_FOREGROUND = 0x53a48cea;
inline constexpr u32 ZN_RECOVER_BACKGROUND = 0x3a972922;

// The largest buffer size a server may ask this client to allocate.
inline constexpr i64 ZN_TRANS_BUFFER_SIZE_LIMIT = i64{1} << 30;
// A settings count the server did not send.
inline constexpr u32 ZN_TRANS_SETTINGS_COUNT_UNKNOWN = 0xFFFFFFFFu;

// "RecoverForeground" for ZN_RECOVER_FOREGROUND, else "RecoverBackground".
const char* zn_trans_recovery_word(u32 mode);

u64 zn_trans_open_client(transact_t* t, u32 recovery_mode, zn_settings* settings,
                         u32* settings_count, u64* compression_set, rope* root_directory);
u64 zn_trans_close_client(transact_t* t);
u64 zn_trans_end_client(transact_t* t);
u64 zn_trans_ping_client(transact_t* t);

#endif
