// Observation transfer (`hx_trans_observe`): moves observe objects'
// status items between peers over channels 2, 3 and 4 of a transaction, so
// that a client can show a server's status.
//
// Per object: channel 2 carries the byte length L (4 bytes, most
// significant first), channel 3 L bytes of 209-byte records (81-byte
// description, 128-byte value, NUL-padded), channel 4 one byte of value 1.
// The receiver ends when channel 4 ends without another byte.
//
// Records come from the peer: each description and value gets a NUL forced
// at its end. Length errors give code 4294967295.
#ifndef HALVEX_NET_HX_TRANS_OBSERVE_H
#define HALVEX_NET_HX_TRANS_OBSERVE_H

#include "halvex/foundation/hx_types.h"

struct array_t;
struct hx_observe_t;
struct rope;
struct transact_t;

// Channels 2, 3 and 4 unbuffered (regime 65, 1024 extra).
void hx_trans_observe_setup_channels(transact_t* t);
// *out must be NULL ("Argument rope must be NULL."); a new rope of count x
// 209 bytes, freed by the caller.
u64 hx_trans_observe_pack(hx_observe_t* o, u32* length, rope** out);
// *out must be NULL ("Argument observe must be NULL"); a new object, handed
// out even when the length is refused ("Error de-serialising observation
// data.").
u64 hx_trans_observe_unpack(u32 length, const void* bytes, hx_observe_t** out);
u64 hx_trans_observe_send(hx_observe_t* o, transact_t* t, u16 channel);
u64 hx_trans_observe_receive(hx_observe_t* o, transact_t* t, u16 channel);
// `objects` is an array of hx_observe_t pointers.
u64 hx_trans_observe_send_all(array_t* objects, transact_t* t);
// Raises TR_ERROR when channel 2 or 3 ends before its bytes arrive; appends
// the new objects (owned by the caller) to `objects`.
u64 hx_trans_observe_receive_all(array_t* objects, transact_t* t);

#endif
