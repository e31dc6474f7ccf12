// Standard arguments: the meaning of the library's standard comline
// parameters: the memory limit (M), the huge-page memory limit (H) and the
// network node (N), whose value names a remote server as
//
//   [<serverID>][/<securitymethod>][:<credential>]@<domain/IP>[:<port>]
//
// ("server" is the identity's server name). Each function prints what is
// wrong to `out`, one line at a time ("S: " severe, "F: " fatal; further
// lines begin with three blanks), counts it in `record` (the severe or
// fatal counter, once per failed check) and returns false; true means
// accepted. The two value parsers return error stacks instead.
//
// A credential is never printed: no message of this module quotes the
// credential part of a node.
//
// No state; a comline and the ropes belong to the calling thread.
#ifndef HALVEX_RUNTIME_HX_ARG_H
#define HALVEX_RUNTIME_HX_ARG_H

#include "halvex/foundation/hx_types.h"

struct comline;
struct dg_record;
struct o_stream;
struct rope;

// -M: all ones (no limit); neutral: default_value; +M<size>: the size
// (suffixes B K M G T P). Below `minimum` is refused.
bool hx_arg_process_memory_limit(o_stream* out, const comline* cl, dg_record* record, u64 minimum,
                                 u64 default_value, u64* limit);
// -H: 0; neutral: default_value; +H<size>: the size.
bool hx_arg_process_huge_page_limit(o_stream* out, const comline* cl, dg_record* record,
                                    u64 default_value, u64* limit);
// The node in parameter p. Mode 0 requires +p<node> (neutral or off without
// a value: true, nothing parsed); modes 1-3 parse the value as the first
// argument, which may end in a path (1 file, 2 directory, 3 either).
bool hx_arg_process_network(o_stream* out, const comline* cl, dg_record* record, rope* id,
                            rope* method, rope* domain, u16* port, rope* credential, rope* path,
                            bool* prompt, u32 mode, char p);
// Parameter '1' (the first argument) may itself hold a node in the user@host
// form; otherwise N does.
bool hx_arg_process_network_combo(o_stream* out, comline* cl, dg_record* record, rope* id,
                                  rope* method, rope* domain, u16* port, rope* credential,
                                  rope* path, bool* network_on, bool* prompt, u32 mode);
// Parses one node text. The output ropes must be empty (asserts "serv_id",
// "serv_secm", "serv_dom", "credential", "path"); a mode above 3 asserts
// "mode". The port keeps its preset value when the node has none. An empty
// credential (":@") sets *prompt.
bool hx_arg_parse_node(o_stream* out, dg_record* record, const char* label, rope* id, rope* method,
                       rope* domain, u16* port, rope* credential, rope* path, bool* prompt,
                       u32 mode, char p, const char* node);
// The syntax and examples of mode 0-4 (another asserts "Illegal mode").
void hx_arg_print_network_usage(o_stream* out, u32 mode, char p);
// When prompt is set and the credential is empty, asks "<label> <server>
// credential: " on the controlling terminal without echo; still empty, the
// environment variable fills it when set. True.
bool hx_arg_get_credential(rope* credential, bool prompt, const char* label,
                           const char* environment_name);
// The parameter's value as a u32 / double within [minimum, maximum]; code
// 50003 with the converter's text or the range text, and "Error parsing %s
// argument (%c%c).".
u64 hx_arg_parse_u32(const comline* cl, const char* label, char p, u32 minimum, u32 maximum,
                     u32* value);
u64 hx_arg_parse_double(const comline* cl, const char* label, char p, double* value, double minimum,
                        double maximum);

#endif
