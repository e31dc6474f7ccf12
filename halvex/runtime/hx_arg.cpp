/*
 * Turns command-line values into memory limits, network nodes, bounded numbers and credentials.
 * The limit and node checks print their complaint to the given stream and return false, while the
 * number parsers print nothing and return an error stack for the caller to report and free. For a
 * node, hx_arg_process_network_combo decides whether it stands in the first argument or in N,
 * hx_arg_process_network checks the sign, and hx_arg_parse_node splits the text into the caller's
 * ropes. Those ropes must be empty on entry and may be partly filled after a failure. The prompt
 * flag set on the way is meant for hx_arg_get_credential, which runs last.
 */
#include "halvex/runtime/hx_arg.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_counter.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_param.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/foundation/hx_string.h"
#include "halvex/runtime/hx_comline.h"

namespace {

// Compared without regard to case. The error text in hx_arg_parse_node spells the same list out by
// hand, so a change here needs one there.
const char* const kMethods[] = {"None",          "SHA-AES",     "SHA-None",
                                "SHA256-AES256", "SHA256-None", "TLS-SHA256-AES256"};

void line(o_stream* out, const char* text) { os_put_line(out, text); }

// Counts one fatal error however many lines are printed.
void fatal(o_stream* out, dg_record* record, std::initializer_list<const char*> lines) {
  for (const char* l : lines) line(out, l);
  record->fatal++;
}

// One failed check of a node: "S: <label><text>", the further lines, the
// severe count and the usage of the mode.
bool node_failure(o_stream* out, dg_record* record, const char* label, u32 mode, char p,
                  const std::string& text, std::initializer_list<std::string> more = {}) {
  // No space is put between label and text: each text brings its own, or starts with an apostrophe
  // as in the ID message.
  os_printf(out, "S: %s%s\n", label, text.c_str());
  for (const std::string& l : more) line(out, l.c_str());
  record->severe++;
  hx_arg_print_network_usage(out, mode, p);
  return false;
}

bool is_domain_char(char c) {
  // The cast is needed because isalnum is undefined for negative values, which a plain char can
  // hold for bytes above 127.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
}

bool is_id_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
         c == ' ';
}

// The sign decides: off without a value gives off_value, neutral gives default_value, otherwise
// the value is parsed as a size. The limit is written only on success. `given` tells the caller
// whether a limit is in force that is worth checking against a minimum.
bool size_argument(o_stream* out, const comline* cl, dg_record* record, char p, u64 off_value,
                   u64 default_value, u64* limit, bool* given) {
  const char sign = cl_g_b(cl, p);
  const char* value = cl_g_s(cl, p);
  *given = false;
  if (sign == CL_OFF) {
    // Switching the limit off takes no amount, so -M alone is fine while -M5000 is fatal.
    if (*value == '\0') {
      *limit = off_value;
      return true;
    }
    char first[96];
    std::snprintf(first, sizeof first,
                  "F: Arguments to (-%c) are not permitted (use (+%c) instead).", p, p);
    fatal(out, record, {first, "   Aborting..."});
    return false;
  }
  // The default counts as given, so the M argument's minimum applies to it as well. A value typed
  // after a neutral sign is not looked at here.
  if (sign == CL_NEUTRAL) {
    *limit = default_value;
    *given = true;
    return true;
  }
  u64 size = 0;
  // A null error means success. A missing value is turned into an empty but non-null error, which
  // leads to the help text below. The 1 makes a bare number count bytes, so +M5000 is 5000.
  const char* error = *value == '\0' ? "" : misc_parse_size_with_default(value, 1, &size);
  if (error != nullptr) {
    // Only a huge page limit that was typed but not understood shows the parser's own reason. A
    // missing amount, and any bad M value, gets the general help with examples.
    if (p == 'H' && *value != '\0') {
      line(out, "F: Failed to parse the huge page memory limit argument (+H).");
      os_printf(out, "   %s\n", error);
      record->fatal++;
      return false;
    }
    char first[96];
    std::snprintf(
        first, sizeof first,
        p == 'M' ? "F: The memory limit argument (%c) requires a memory limit amount."
                 : "F: The huge page memory limit argument (%c) requires a memory limit amount.",
        p);
    // Named strings, because fatal() takes plain pointers and these must stay alive until it has
    // printed them.
    std::string e1 = std::string("      +") + p + "5000 for 5000 bytes";
    std::string e2 = std::string("      +") + p + "100M for 100MB";
    std::string e3 = std::string("      +") + p + "2G   for 2GB";
    fatal(out, record,
          {first, "   For example:", e1.c_str(), e2.c_str(), e3.c_str(), "   Aborting..."});
    return false;
  }
  *limit = size;
  *given = true;
  return true;
}

}  // namespace

// Switching M off yields the largest u64, meaning no limit, and skips the minimum. With a minimum
// of 1,000,000, +M5000 is parsed and then refused, and so is a default below the minimum. In that
// case *limit already holds the low value, so it counts only when true is returned.
bool hx_arg_process_memory_limit(o_stream* out, const comline* cl, dg_record* record, u64 minimum,
                                 u64 default_value, u64* limit) {
  bool given = false;
  if (!size_argument(out, cl, record, 'M', ~u64{0}, default_value, limit, &given)) return false;
  if (given && *limit < minimum) {
    char text[MISC_TEXT_SIZE];
    os_printf(out,
              "F: The memory limit argument (M) is too low. The minimum memory limit   is %s.\n",
              misc_size_to_approx_text(minimum, text));
    return false;
  }
  return true;
}

// Here off means 0 bytes, where for M it means no limit. There is no minimum, so `given` goes
// unused.
bool hx_arg_process_huge_page_limit(o_stream* out, const comline* cl, dg_record* record,
                                    u64 default_value, u64* limit) {
  bool given = false;
  return size_argument(out, cl, record, 'H', 0, default_value, limit, &given);
}

// Modes 0 to 3 differ in what may follow the host: nothing, a file, a directory or either. Mode 4
// is the form with certificate files. The switch runs before anything is printed, so an illegal
// mode leaves no half-written help behind. The letter p appears only in mode 0, where the node is
// the value of an option.
void hx_arg_print_network_usage(o_stream* out, u32 mode, char p) {
  const char* server = hx_identity_server_name();
  const char* tail;
  switch (mode) {
    case 0:
      tail = "";
      break;
    case 1:
      tail = "[/file]";
      break;
    case 2:
      tail = "[/dir]";
      break;
    case 3:
      tail = "[/file_or_directory]";
      break;
    case 4:
      tail = nullptr;
      break;
    default:
      HX_FAIL("Illegal mode");
      return;
  }
  os_put_string(out, "   Note that if you specify an IPv6 address, then it must be enclosed in\n");
  os_put_string(out, "   square brackets.\n");
  os_put_string(out, "   Syntax:\n");
  // Returns before the code that prints tail, which is null in this mode.
  if (mode == 4) {
    os_printf(out,
              "     [<%sID>][/<securitymethod>]:<ca_filename>:<certificate_filename>:"
              "<private_key_filename>[:crl_filename]@<domain/IP>[:<port>][/file_or_directory]\n",
              server);
    return;
  }
  if (mode == 0) {
    os_printf(out, "     +%c[<%sID>][/<securitymethod>][:<credential>]@<domain/IP>[:<port>]\n", p,
              server);
    os_put_string(out, "   Examples:\n");
    os_printf(out, "     +%cstore1/TLS-SHA256-AES256:cred@store.example.com:1062\n", p);
    os_printf(out, "     +%cstore1:cred@192.0.2.10:1062\n", p);
    os_printf(out, "     +%cstore1@[2001:db8::10]\n", p);
    os_printf(out, "     +%cstore1@store.example.com\n", p);
    return;
  }
  os_printf(out, "     [<%sID>][/<securitymethod>][:<credential>]@<domain/IP>[:<port>]%s\n", server,
            tail);
  os_put_string(out, "   Examples:\n");
  const char* what = mode == 1 ? "/file.dat" : mode == 2 ? "/dir" : "/dir/file.dat";
  os_printf(out, "     store1/TLS-SHA256-AES256:cred@store.example.com:1062%s\n", what);
  os_printf(out, "     store1:cred@192.0.2.10%s\n", what);
  os_printf(out, "     store1@[2001:db8::10]:1062%s\n", what);
}

// Splits [id][/method][:credential]@host[:port][/path] from left to right and stores each part
// once it has passed. Without an @ the whole text is host, port and path. The port keeps the
// caller's preset when none is written, and prompt is only ever raised here, so the caller has to
// clear it first.
bool hx_arg_parse_node(o_stream* out, dg_record* record, const char* label, rope* id, rope* method,
                       rope* domain, u16* port, rope* credential, rope* path, bool* prompt,
                       u32 mode, char p, const char* node) {
  HX_ASSERT(rope_is_empty(id), "serv_id");
  HX_ASSERT(rope_is_empty(method), "serv_secm");
  HX_ASSERT(rope_is_empty(domain), "serv_dom");
  HX_ASSERT(rope_is_empty(credential), "credential");
  HX_ASSERT(path == nullptr || rope_is_empty(path), "path");
  HX_ASSERT(mode <= 3, "mode");
  const char* server = hx_identity_server_name();
  const std::string text = node;
  const size_t ats = std::count(text.begin(), text.end(), '@');
  if (ats > 1)
    return node_failure(out, record, label, mode, p, " contains more than one @ character.");

  size_t host = 0;
  if (ats == 1) {
    const size_t at = text.find('@');
    // An @ is known to exist, so this search cannot fail and i never lies beyond it. In
    // store1/SHA-AES:cred@h:1062 the ID ends at 6, the method at 14 and the @ is at 19. An empty
    // ID, as in @host, passes.
    size_t i = text.find_first_of("/:@");
    const std::string ident = text.substr(0, i);
    for (char c : ident) {
      if (!is_id_char(c)) {
        return node_failure(
            out, record, label, mode, p,
            std::string("'s ") + server + "id field contains an invalid character.",
            {std::string("   The ") + server + " ID must consist only of letters, decimal digits,",
             "   dot, hyphen and underscore."});
      }
    }
    if (text[i] == '/') {
      // The @ again bounds the search. The method ends at the colon before a credential or at the
      // @ itself.
      const size_t end = text.find_first_of(":@", i + 1);
      const std::string m = text.substr(i + 1, end - i - 1);
      if (m.empty())
        return node_failure(out, record, label, mode, p,
                            " has an empty protocol field following \"/\".");
      bool known = false;
      for (const char* k : kMethods) known = known || strcasecmp(k, m.c_str()) == 0;
      if (!known) {
        return node_failure(
            out, record, label, mode, p, " contains an unknown security method of \"" + m + "\".",
            {"   Known methods are "
             "[None,SHA-AES,SHA-None,SHA256-AES256,SHA256-None,TLS-SHA256-AES256]."});
      }
      // Stored as typed, not in the spelling of the table, so later comparisons must ignore case
      // too.
      rope_set_cstr(method, m.c_str());
      i = end;
    }
    if (text[i] == ':') {
      // The credential runs up to the @, so it may itself contain slashes and colons:
      // id:a/b:c@host gives a/b:c.
      rope_set_bytes(credential, text.data() + i + 1, at - i - 1);
      // A colon with nothing behind it asks for a prompt. With no colon at all there is neither a
      // credential nor a prompt.
      if (at == i + 1) *prompt = true;
    }
    rope_set_bytes(id, ident.data(), ident.size());
    host = at + 1;
  }

  size_t after;  // where the port or path begins
  // An IPv6 address needs the brackets because its colons would otherwise be taken for the one
  // before the port.
  if (host < text.size() && text[host] == '[') {
    const size_t close = text.find(']', host);
    if (close == std::string::npos) {
      os_printf(out, "S: %s has a missing ']' for a literal IPv6 address.\n", label);
      record->severe++;
      hx_arg_print_network_usage(out, mode, p);
      return false;
    }
    const std::string literal = text.substr(host + 1, close - host - 1);
    // Checks the shape only: at least two colons, and nothing but hex digits and colons. So ::1
    // passes, while a zone suffix or an embedded dotted IPv4 part is refused.
    bool valid = std::count(literal.begin(), literal.end(), ':') >= 2;
    for (char c : literal)
      valid = valid && (std::isxdigit(static_cast<unsigned char>(c)) || c == ':');
    if (!valid) {
      os_printf(out, "S: %s contains an invalid literal IPv6 address.\n", label);
      record->severe++;
      hx_arg_print_network_usage(out, mode, p);
      return false;
    }
    after = close + 1;
    // Anything but a port or a path after the bracket was once ignored, so
    // 'id@[::1]7000' silently used the preset port: refused now.
    if (after < text.size() && text[after] != ':' && text[after] != '/') {
      return node_failure(out, record, label, mode, p,
                          " has a domain component that contains an invalid character.",
                          {"   The domain argument must consist only of letters, decimal digits,",
                           "   dot, and hyphen."});
    }
    // Stored without the brackets.
    rope_set_cstr(domain, literal.c_str());
  } else {
    after = text.find_first_of(":/", host);
    if (after == std::string::npos) after = text.size();
    const std::string name = text.substr(host, after - host);
    // Reached by id@ and by id@:1062, where the host would start right at the end or at the port's
    // colon.
    if (name.empty()) {
      return node_failure(
          out, record, label, mode, p, " has a domain name component that is empty.",
          {"   If you specify networking syntax you must specify a domain or IP address."});
    }
    for (char c : name) {
      if (!is_domain_char(c)) {
        return node_failure(out, record, label, mode, p,
                            " has a domain component that contains an invalid character.",
                            {"   The domain argument must consist only of letters, decimal digits,",
                             "   dot, and hyphen."});
      }
    }
    rope_set_cstr(domain, name.c_str());
  }

  if (after < text.size() && text[after] == ':') {
    size_t end = text.find('/', after + 1);
    if (end == std::string::npos) end = text.size();
    const std::string digits = text.substr(after + 1, end - after - 1);
    // This is where an IPv6 address without brackets ends up: 2001:db8::10 gives the name 2001 and
    // the port text db8::10, which still has colons in it.
    if (digits.find(':') != std::string::npos)
      return node_failure(out, record, label, mode, p,
                          " has two colons to the right of the @ character.");
    // Converted into a local first, so a bad port leaves the caller's preset as it was.
    u16 value = 0;
    const char* error = hx_string_to_u16(digits.c_str(), &value);
    if (error != nullptr)
      return node_failure(out, record, label, mode, p, " has an error in its port component.",
                          {std::string("   ") + error});
    *port = value;
    after = end;
  }

  if (after < text.size()) {  // a '/': the path
    // A lone slash after the host is refused here too.
    if (mode == 0) {
      os_printf(out, "S: You cannot specify a file or a directory in the %s.\n", label);
      record->severe++;
      hx_arg_print_network_usage(out, mode, p);
      return false;
    }
    // The slash that separates host and path is dropped or kept by what follows: /file.dat gives
    // file.dat, /dir/file.dat stays absolute, //x gives /x, and a single / stays as it is.
    std::string rest = text.substr(after);
    if (rest.size() > 1) {
      const std::string tail = rest.substr(1);
      if (tail.find('/') == std::string::npos)
        rest = tail;  // a bare name is relative
      else if (tail[0] == '/')
        rest = tail;  // '//x' gives '/x'
    }
    // A null path means the caller does not want it. The path has then been accepted but is lost.
    if (path != nullptr) rope_set_cstr(path, rest.c_str());
  }
  return true;
}

// Mode 0 treats p as an option and checks its sign. The other modes go straight to the parser with
// the value stored under p, where hx_arg_process_network_combo has put the first argument; an
// empty value then fails there for want of a host.
bool hx_arg_process_network(o_stream* out, const comline* cl, dg_record* record, rope* id,
                            rope* method, rope* domain, u16* port, rope* credential, rope* path,
                            bool* prompt, u32 mode, char p) {
  *prompt = false;
  char label[64];
  if (mode == 0)
    std::snprintf(label, sizeof label, "Network (%c) argument", p);
  else
    std::snprintf(label, sizeof label, "First argument");
  const char* value = cl_g_s(cl, p);
  if (mode == 0) {
    const char sign = cl_g_b(cl, p);
    if (sign == CL_ON && *value == '\0') {
      os_printf(out, "S: If you turn on the %s, you must specify\n   a network node.\n", label);
      record->severe++;
      hx_arg_print_network_usage(out, 0, p);
      return false;
    }
    // Off or neutral without a value is no error: nothing is parsed and the ropes stay empty. True
    // therefore does not mean that a node was found.
    if (sign != CL_ON && *value == '\0') return true;
    if (sign != CL_ON) {
      os_printf(out,
                "S: You can only provide a value for the network (%c) argument if you have\n"
                "   turned the argument on. Use the form +%c<node> rather than =%c<node>\n"
                "   or -%c<node>.\n",
                p, p, p, p);
      record->severe++;
      hx_arg_print_network_usage(out, 0, p);
      return false;
    }
  }
  return hx_arg_parse_node(out, record, label, id, method, domain, port, credential, path, prompt,
                           mode, p, value);
}

// One @ in the first argument makes it the node, with the path after the host. Without one, the
// first argument is the path and the node, if any, comes from N. The two sources may not be mixed.
bool hx_arg_process_network_combo(o_stream* out, comline* cl, dg_record* record, rope* id,
                                  rope* method, rope* domain, u16* port, rope* credential,
                                  rope* path, bool* network_on, bool* prompt, u32 mode) {
  HX_ASSERT(mode <= 3, "hx_arg_process_network_combo: mode");
  *network_on = false;
  *prompt = false;
  // A copy, since cl is changed below while the text is still needed.
  const std::string first = cl_g_s(cl, '1');
  const size_t ats = std::count(first.begin(), first.end(), '@');
  if (ats >= 2) {
    const char* as_well = mode == 1   ? " (as well as a file path)"
                          : mode == 2 ? " (as well as a dir path)"
                          : mode == 3 ? " (as well as a dir or file path)"
                                      : "";
    line(out, "S: The first argument contains more than one occurrence of the @ character.");
    line(out, "   The @ character is optionally used in the first argument to specify");
    os_printf(out, "   a virtual %s%s, so there may only be one @.\n", hx_identity_server_name(),
              as_well);
    record->severe++;
    return false;
  }
  if (ats == 1) {
    // Any value on N conflicts, whatever its sign, and a bare -N is refused next. A bare +N, or no
    // N at all, passes and is overwritten below.
    if (!cl_value_is_empty(cl, 'N')) {
      line(out, "S: The first argument contains an occurence of the @ character which implies");
      line(out, "   that the network syntax is being invoked, but the Network (N) argument is");
      line(out, "   also given. Please specify network information in only one place.");
      record->severe++;
      return false;
    }
    if (cl_g_b(cl, 'N') == CL_OFF) {
      line(out, "S: The first argument contains an occurrence of the @ character which implies");
      line(out, "   that the network syntax is being invoked, but the Network (N) argument is");
      line(out, "   given as off (-N). Please specify network information in only one place.");
      record->severe++;
      return false;
    }
    // Moves the node to N, where hx_arg_process_network reads it. The change stays in cl, so code
    // that looks at N afterwards sees it switched on with this value.
    cl_set(cl, 'N', CL_ON, first.c_str());
    *network_on = true;
    return hx_arg_process_network(out, cl, record, id, method, domain, port, credential, path,
                                  prompt, mode, 'N');
  }
  *network_on = cl_g_b(cl, 'N') == CL_ON;
  // Mode 0 although the caller asked for another: a node given through N may not carry a path,
  // because the path is the first argument, stored just below.
  const bool ok = hx_arg_process_network(out, cl, record, id, method, domain, port, credential,
                                         path, prompt, 0, 'N');
  if (!ok) *network_on = false;
  if (path != nullptr) rope_set_cstr(path, first.c_str());
  return ok;
}

// Both bounds are allowed values. A number outside them has already been stored in *value, so it
// may be used only when 0 is returned. Either failure gets a second line naming the label, the
// sign and the letter.
u64 hx_arg_parse_u32(const comline* cl, const char* label, char p, u32 minimum, u32 maximum,
                     u32* value) {
  const char* error = hx_string_to_u32(cl_g_s(cl, p), value);
  u64 es = 0;
  if (error != nullptr)
    es = es_create(ES_INVALID_ARGUMENT, "%s", error);
  else if (*value < minimum || *value > maximum)
    es = es_create(ES_INVALID_ARGUMENT,
                   "Parsed value must be at least %u, but no greater than %u, not (%u).", minimum,
                   maximum, *value);
  if (es != 0)
    es_add(es, "Error parsing %s argument (%c%c).", label, cl_sign_char(cl_g_b(cl, p)), p);
  return es;
}

// Works as hx_arg_parse_u32 does, with inclusive bounds and the value stored before they are
// checked.
u64 hx_arg_parse_double(const comline* cl, const char* label, char p, double* value, double minimum,
                        double maximum) {
  const char* error = hx_string_to_double(cl_g_s(cl, p), value);
  u64 es = 0;
  if (error != nullptr)
    es = es_create(ES_INVALID_ARGUMENT, "%s", error);
  else if (*value < minimum || *value > maximum)
    es = es_create(ES_INVALID_ARGUMENT,
                   "Parsed value must be at least %g, but no greater than %g, not %g.", minimum,
                   maximum, *value);
  if (es != 0)
    es_add(es, "Error parsing %s argument (%c%c).", label, cl_sign_char(cl_g_b(cl, p)), p);
  return es;
}

// A credential from the node wins, then the prompt, then the environment variable. An empty answer
// at the prompt still falls through to the variable, and a null name switches that source off. The
// result is true in every case, so a caller that needs a credential must check the rope itself.
bool hx_arg_get_credential(rope* credential, bool prompt, const char* label,
                           const char* environment_name) {
  if (prompt && rope_is_empty(credential)) {
    rope* question = rope_create_printf("%s %s credential: ", label, hx_identity_server_name());
    // The answer is typed without echo, so it does not stay on the screen.
    ms_prompt_line(rope_cstr(question), credential, MS_PROMPT_NO_ECHO);
    rope_destroy(question);
  }
  if (rope_is_empty(credential) && environment_name != nullptr) {
    const char* v = std::getenv(environment_name);
    if (v != nullptr) rope_set_cstr(credential, v);
  }
  return true;
}
