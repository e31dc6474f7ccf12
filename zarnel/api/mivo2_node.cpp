// Node strings through the command-line reader and the network-argument
// reader, with the quoting the reader needs and the credential kept out of
// every report.
#include "zarnel/api/mivo2_node.h"

#include <cstring>

#include "halvex/foundation/hx_counter.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/runtime/hx_arg.h"
#include "halvex/runtime/hx_comline.h"

namespace {

void destroy_wiped(rope* r) {
  if (r == nullptr) return;
  rope_wipe(r);
  rope_destroy(r);
}

// Shows the node's credential field as '*' in the report's first line,
// which is the argument character for character (`offset`: where the node
// starts in it). Positions only: the report keeps its carets.
void redact_report(rope* report, const char* node, u64 offset) {
  const char* colon = std::strchr(node, ':');
  const char* at = std::strrchr(node, '@');
  if (colon == nullptr || at == nullptr || colon > at) return;
  const u64 first = offset + static_cast<u64>(colon - node) + 1;
  const u64 end = offset + static_cast<u64>(at - node);
  char* text = rope_cstr(report);
  const u64 length = rope_length(report);
  for (u64 i = first; i < end && i < length && text[i] != '\n'; i++) text[i] = '*';
}

}  // namespace

rope* mivo2_node_argument(const char* node) {
  const bool blank = std::strchr(node, ' ') != nullptr;
  const bool quote = std::strchr(node, '"') != nullptr;
  if (blank && quote) return nullptr;
  rope* argument = rope_create(blank ? "\"+N" : "+N");
  rope_append_cstr(argument, node);
  if (blank) rope_append_char(argument, '"');
  return argument;
}

mivo2_node_outcome mivo2_node_read(const char* node, mivo2_node_fields* fields, rope** report) {
  *fields = mivo2_node_fields{nullptr, nullptr, nullptr, nullptr, MIVO2_NODE_DEFAULT_PORT};
  *report = nullptr;
  rope* argument = mivo2_node_argument(node);
  if (argument == nullptr) return MIVO2_NODE_UNUSABLE;
  const u64 offset = rope_cstr(argument)[0] == '"' ? 3 : 2;

  comline* cl = cl_create();
  rope* parsed = cl_par(cl, rope_cstr(argument), 0, 0, true);
  destroy_wiped(argument);
  if (parsed != nullptr) {
    redact_report(parsed, node, offset);
    cl_destroy(cl);
    *report = parsed;
    return MIVO2_NODE_PARSER_ERROR;
  }

  // The reader's complaints would go to the user of a command line; here
  // the caller gets one fixed text instead, so they are dropped.
  o_stream* complaints = os_create();
  dg_record* record = dg_create();
  mivo2_node_fields out{rope_create(""), rope_create(""), rope_create(""), rope_create(""),
                        MIVO2_NODE_DEFAULT_PORT};
  bool prompt = false;  // never acted on: an empty credential is an empty password
  const bool same_node = std::strcmp(cl_g_s(cl, 'N'), node) == 0;
  const bool usable = same_node && hx_arg_process_network(complaints, cl, record, out.server_id,
                                                          out.method, out.server_name, &out.port,
                                                          out.credential, nullptr, &prompt, 0, 'N');
  dg_destroy(record);
  os_destroy(complaints);
  cl_destroy(cl);
  if (!usable) {
    mivo2_node_fields_clear(&out);
    return MIVO2_NODE_UNUSABLE;
  }
  *fields = out;
  return MIVO2_NODE_PARSED;
}

void mivo2_node_fields_clear(mivo2_node_fields* fields) {
  if (fields->server_name != nullptr) rope_destroy(fields->server_name);
  if (fields->server_id != nullptr) rope_destroy(fields->server_id);
  if (fields->method != nullptr) rope_destroy(fields->method);
  destroy_wiped(fields->credential);
  *fields = mivo2_node_fields{nullptr, nullptr, nullptr, nullptr, MIVO2_NODE_DEFAULT_PORT};
}
