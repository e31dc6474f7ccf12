// QueryBLOB, QueryBLOBLength, RetrieveLocalBLOB, StoreLocalBLOB and
// StoreParsedTag, server halves, over the connection's session on its
// store (the store-engine seam's session port).
//
// The two local-file transactions open a file the client names: they are
// served only when the connection's remote address equals its local
// address (else 10024 "Transaction %s from %s is not allowed." and the
// connection closes), and the path must lie beneath the virtual server's
// FileWriteRoot (zn_file_root.h; refusals are code 11 in the status).
// Direct I/O is on unless the request says "No", and is used as the
// client's file operations use it: when the file offset and the byte count
// are whole sectors, through buffers aligned for it, in whole blocks but
// the tail; a file system that refuses it gets ordinary I/O, never an error.
// A read thread (store) or write thread (retrieve) moves the file's bytes
// while the store takes or fills the other of two buffers.
//
// Peer input is never an assertion: paths are read whole up to 4096 bytes,
// words up to 255 bytes, and anything longer, a tag of the wrong width, a
// number that does not parse or a block size that fails
// zn_check_block_size makes the request malformed. A malformed local or
// parsed-tag request is logged and answered with EOT only (the client
// reads a malformed status) and the connection closes; a query with a tag
// of the wrong width is refused in its status and the connection goes on.
//
// Results: the dispatcher's (0 done, 2 close). Errors of the store are sent
// as the status, logged and freed; a transaction-package failure passes on
// as the package's raise (after a local store's observation items are
// cleared).
//
// Thread safety: a half runs on its connection's thread.
#ifndef ZARNEL_SESSION_ZN_TRANS_QUERY_SERVER_H
#define ZARNEL_SESSION_ZN_TRANS_QUERY_SERVER_H

#include "zarnel/engine/zn_engine.h"

struct log_object;
struct transact_t;
struct zn_settings;

int zn_trans_query_blob_server(transact_t* t, log_object* log, zn::session_port* session);
int zn_trans_query_blob_length_server(transact_t* t, log_object* log, zn::session_port* session);

// `file_root`: the virtual server's FileWriteRoot (NULL or "": none).
// `settings`: the store's (for verification when its tag is the hash of
// the data; NULL: the engine's own check).
int zn_trans_retrieve_local_blob_server(transact_t* t, log_object* log, zn::session_port* session,
                                        const zn_settings* settings, const char* file_root);
int zn_trans_store_local_blob_server(transact_t* t, log_object* log, zn::session_port* session,
                                     const char* file_root);

// Adds the references a client asks for to a stored BLOB (the engine's
// reference increment; a corrupt BLOB only when the client allows it).
int zn_trans_store_parsed_tag_server(transact_t* t, log_object* log, zn::session_port* session);

#endif
