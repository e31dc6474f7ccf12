// Reading a caller's node string ("[id][/method][:credential]@host[:port]")
// into the parts a remote handle is made from. Internal to zarnel/api/.
//
// The node goes through the general library's command-line reader as the
// argument "+N" followed by the node, so it keeps the syntax (and the
// refusals) of every other node the library reads. That reader splits at
// blanks outside double quotes and ends a quoted argument at the next
// double quote: a node holding a blank is handed over with the whole
// argument quoted, one holding a double quote unquoted, and one holding
// both cannot be handed over intact and is refused (MIVO2_NODE_UNUSABLE)
// before anything is parsed. After the parse the reader's value must equal
// the node exactly, so no other node is ever used in its place.
//
// Credentials: the reader's report of a bad command line echoes the
// argument; every character of the node's credential field (from its first
// ':' to its last '@', when the ':' comes first) is shown as '*' there,
// whatever the reader itself masks, so the report can go into a message
// that callers log. An empty credential (":@") is an empty password: this
// module never asks for one (no terminal, no environment variable).
#ifndef ZARNEL_API_MIVO2_NODE_H
#define ZARNEL_API_MIVO2_NODE_H

#include "halvex/foundation/hx_types.h"

struct rope;

inline constexpr u16 MIVO2_NODE_DEFAULT_PORT = 1062;

enum mivo2_node_outcome : u32 {
  MIVO2_NODE_PARSED = 0,        // the fields are filled
  MIVO2_NODE_PARSER_ERROR = 1,  // *report holds the reader's (redacted) report
  MIVO2_NODE_UNUSABLE = 2,      // the node cannot be used as a network argument
};

// The parts of a node. Ropes are created by mivo2_node_read and destroyed
// (the credential wiped first) by mivo2_node_fields_clear.
struct mivo2_node_fields {
  rope* server_name;  // host name or address (an IPv6 literal without brackets)
  rope* server_id;    // virtual server, may be empty
  rope* method;       // security-method name as written, may be empty
  rope* credential;   // password or certificate file list, may be empty
  u16 port;           // MIVO2_NODE_DEFAULT_PORT when the node names none
};

// Reads `node`. On MIVO2_NODE_PARSED the fields belong to the caller, who
// clears them; on MIVO2_NODE_PARSER_ERROR *report is a rope the caller
// destroys (it holds no credential); on every other outcome nothing is
// handed out. `fields` is overwritten.
mivo2_node_outcome mivo2_node_read(const char* node, mivo2_node_fields* fields, rope** report);
void mivo2_node_fields_clear(mivo2_node_fields* fields);

// The argument handed to the reader ("+N" + node, quoted when the node holds
// a blank); NULL when the node holds both a blank and a double quote. The
// caller destroys it (wiped: it holds the credential).
rope* mivo2_node_argument(const char* node);

#endif
