// vexa-sim's block-store service: its keys, the configuration file it
// writes and reads back, and the server thread. See sim_blockstore.h.
#include "tools/appliance/sim_blockstore.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "halvex/containers/hx_linemac.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/disk/hx_log.h"
#include "tools/appliance/sim_help.h"
#include "tools/appliance/sim_local_engine.h"
#include "tools/appliance/sim_memory_engine.h"
#include "tools/appliance/vexa_sim.h"
#include "zarnel/api/mivo2.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/client/zn_security_method.h"
#include "zarnel/config/zn_config.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/local/zn_local_engine.h"
#include "zarnel/server/zn_config_file.h"
#include "zarnel/server/zn_server.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_profile.h"

namespace vexa {

namespace {

// Turns the simulator's Config into a Zarnel server configuration, writes it to disk, has the
// server's own reader parse it back and runs the server on a thread of its own. Settings arrive
// one key at a time with only their shape checked; prepare() then makes the directory, the text,
// the file, the withheld features and the store engine, in that order. start() launches the thread
// and sleeps until bound() or run() reports through the fields behind Impl's mutex. wait() joins
// the thread, close_pools() sums up the pools, and the destructor undoes the rest in an order that
// matters.
constexpr const char* kAdminEmail = "vexa-sim@localhost";
constexpr const char* kConfigName = "zarnel_config.txt";
constexpr const char* kPoolsLogName = "zarnel_pools.log";

// The IDs the plug-in's bridge selects; they share the first server's
// store.
const char* const kBridgeIds[] = {"ost", "hybrid-dedupe", "ost-no-encrypt",
                                  "hybrid-dedupe-no-encrypt"};

// Takes plain decimal digits only: a sign, a blank or an empty text fails. The limit of ten digits
// keeps stoull from overflowing, since 9999999999 still fits 64 bits, and the comparison with max
// then refuses a value such as 4294967296 for a 32-bit field. On failure *v is left as it was.
bool parse_u32(const std::string& t, uint64_t max, uint32_t* v) {
  if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos || t.size() > 10) {
    return false;
  }
  uint64_t x = std::stoull(t);
  if (x > max) return false;
  *v = static_cast<uint32_t>(x);
  return true;
}

bool equal_nocase(const std::string& a, const std::string& b) {
  // The sizes are compared first because this form of std::equal reads as many characters of b as
  // a has. The casts matter too: tolower is undefined for a negative char.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return tolower(static_cast<unsigned char>(x)) == tolower(static_cast<unsigned char>(y));
         });
}

// A virtual-server ID the reader takes, that is also safe as one directory
// name below zn_dir/stores/.
bool valid_id(const std::string& id) {
  // The empty test has to come first, as front() and back() need a character. "." and ".." are
  // made of allowed characters but would name stores/ itself or its parent; a slash is refused by
  // the loop below.
  if (id.empty() || id == "." || id == ".." || id.front() == ' ' || id.back() == ' ') return false;
  for (char c : id) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != ' ' && c != '_') {
      return false;
    }
  }
  return true;
}

// A line value of the file: one line, every '$' doubled so that no text
// of the simulator's expands as a macro. False for a text a line cannot
// hold.
bool line_value(const std::string& text, std::string* out) {
  // The result is built aside, so a refused text leaves *out alone and a caller may pass the same
  // string as input and output, as zarnel_config_text does for a field's value.
  std::string v;
  for (char c : text) {
    // A newline would end the line and start another field. The cast lets bytes from 0x80 up pass,
    // where a signed char would compare as below 0x20.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    // For example "a$b" is written as "a$$b".
    if (c == '$') v += '$';
    v += c;
  }
  *out = v;
  return true;
}

std::string hex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    // High half first, so the byte 0x2F gives "2F"; the text is twice as long as the input.
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

// The storage servers the simulator models, in order: its server, then the
// extra names.
std::vector<std::string> storage_servers(const Config& cfg) {
  std::vector<std::string> names = {cfg.server_name};
  names.insert(names.end(), cfg.extra_servers.begin(), cfg.extra_servers.end());
  return names;
}

// The modelled servers that become virtual servers; why the others do not.
std::vector<std::string> served_servers(const Config& cfg, std::vector<std::string>* warnings) {
  std::vector<std::string> ids;
  for (const std::string& name : storage_servers(cfg)) {
    // Names are compared without letter case against those accepted so far, so the first spelling
    // wins: with "srv1" accepted, a later "SRV1" gets a warning and no block. The bridge's IDs
    // count as taken from the start, because zarnel_config_text adds a block for each of them
    // itself.
    bool taken = false;
    for (const std::string& other : ids) taken = taken || equal_nocase(other, name);
    for (const char* b : kBridgeIds) taken = taken || equal_nocase(b, name);
    if (!valid_id(name)) {
      if (warnings != nullptr) {
        warnings->push_back("storage server \"" + name +
                            "\" has no virtual server: an ID takes only letters, digits, '-', "
                            "'.', '_' and inner blanks");
      }
    } else if (taken) {
      if (warnings != nullptr) {
        warnings->push_back("storage server \"" + name +
                            "\" has no virtual server of its own: its ID is taken");
      }
    } else {
      ids.push_back(name);
    }
  }
  return ids;
}

// The password of the user zn_user names, or of the first user by name.
bool user_password(const Config& cfg, std::string* password, std::string* error) {
  if (!cfg.zn.user.empty()) {
    auto it = cfg.users.find(cfg.zn.user);
    // A named user who does not exist is an error and does not fall back to the first user;
    // otherwise the stores would quietly take a different password from the one asked for.
    if (it == cfg.users.end()) {
      *error = "zn_user " + cfg.zn.user + " is not a user of the simulator (add --user " +
               cfg.zn.user + ":PASSWORD or a users file)";
      return false;
    }
    *password = it->second;
    return true;
  }
  if (cfg.users.empty()) {
    *error =
        "the block store has no password to offer: add a user (--user NAME:PASSWORD or a users "
        "file) or --zn-security";
    return false;
  }
  *password = cfg.users.begin()->second;
  return true;
}

// TLS-SHA256-AES256's credential from a certificate directory: the file
// list "CA:cert:key[:crl]" the Security syntax reads.
bool tls_files(const std::string& dir, std::string* out, std::string* error) {
  // The Security syntax splits items at commas and the list at colons and
  // drops blanks: a path holding one of them would name another file.
  if (dir.find_first_of(",: \t") != std::string::npos) {
    *error = "tls_dir " + dir +
             ": a Security item cannot hold a path with a comma, colon or blank; use another "
             "directory for the block store's TLS";
    return false;
  }
  std::string d = dir;
  // back() needs a non-empty path, which security_item checks before it calls. "/etc/tls" gives
  // "/etc/tls/cacert.pem:/etc/tls/cert.pem:/etc/tls/key.pem".
  if (d.back() != '/') d += '/';
  *out = d + "cacert.pem:" + d + "cert.pem:" + d + "key.pem";
  // The revocation list is the one optional part: it is named only when the file is there. The
  // other three are named without a look at the disk.
  if (access((d + "crl.pem").c_str(), F_OK) == 0) *out += ":" + d + "crl.pem";
  return true;
}

// One Security item for METHOD[:PASSWORD], the password turned into its key.
bool security_item(const Config& cfg, const std::string& item, std::string* out,
                   std::string* error) {
  // Only the first colon splits, so a password may hold colons and a TLS file list stays whole:
  // "SHA-AES:a:b" gives the method "SHA-AES" and the password "a:b". "SHA-AES:" carries an empty
  // password, which is not the same as none, so the user's password is not put in its place.
  size_t colon = item.find(':');
  std::string name = item.substr(0, colon);
  bool has_password = colon != std::string::npos;
  std::string password = has_password ? item.substr(colon + 1) : "";
  uint32_t method = zn_security_method_parse(name.c_str());
  if (method == ZN_SECURITY_METHOD_UNKNOWN) {
    *error = "zn_security " + item +
             ": unknown method (None, SHA-AES, SHA-None, SHA256-AES256, SHA256-None, "
             "TLS-SHA256-AES256)";
    return false;
  }
  std::string method_name = zn_security_method_name(method);
  if (method == ZN_SECURITY_METHOD_NONE) {
    if (has_password) {
      *error = "zn_security " + item + ": None takes no password";
      return false;
    }
    *out = method_name;
    return true;
  }
  // For TLS the part after the colon is a list of files and not a secret, so it is written as it
  // stands and never goes through zarnel_key_text.
  if (method == ZN_SECURITY_METHOD_TLS_SHA256_AES256) {
    if (!has_password) {
      if (cfg.tls_dir.empty()) {
        *error = "zn_security " + item + ": wants CA:CERT:KEY[:CRL] files, or tls_dir set";
        return false;
      }
      if (!tls_files(cfg.tls_dir, &password, error)) return false;
    }
    *out = method_name + ":" + password;
    return true;
  }
  // The methods left here work with a shared key. Without a password of its own the item takes the
  // simulator user's, and only the key made from it reaches the file.
  if (!has_password && !user_password(cfg, &password, error)) return false;
  *out = method_name + ":" + zarnel_key_text(method, password);
  return true;
}

bool security_text(const Config& cfg, const std::vector<std::string>& items, std::string* out,
                   std::string* error) {
  std::vector<std::string> list = items;
  // The default list leaves out None, so a store open without a password has to be asked for by
  // name. TLS joins only when tls_dir is set, because one item that fails makes the whole list
  // fail.
  if (list.empty()) {
    list = {"SHA256-AES256", "SHA-AES", "SHA256-None", "SHA-None"};
    if (!cfg.tls_dir.empty()) list.push_back("TLS-SHA256-AES256");
  }
  std::string text;
  for (const std::string& item : list) {
    std::string one;
    if (!security_item(cfg, item, &one, error)) return false;
    if (!text.empty()) text += ",";
    text += one;
  }
  *out = text;
  return true;
}

struct FieldLine {
  std::string name;
  std::string value;
};

// Sets a field of one virtual server's block, replacing a line of the same
// name (letter case ignored).
void set_field(std::vector<FieldLine>* block, const std::string& name, const std::string& value) {
  // A replaced field keeps its place and the spelling of its name; only the value changes. So
  // "desc" given by the user overwrites the value of the generated "Desc" line, and the block does
  // not end up with two lines for one field. New names go to the end, after ID.
  for (FieldLine& f : *block) {
    if (equal_nocase(f.name, name)) {
      f.value = value;
      return;
    }
  }
  block->push_back({name, value});
}

// The reader's messages name a line of a file that may be gone by the
// time they are read (a private zn_dir): show that line.
std::string quoted_line(const std::string& text, const std::string& message) {
  size_t at = message.find("line ");
  if (at == std::string::npos) return "";
  // The number starts five characters on, past "line ". When no digits follow, strtoul gives 0,
  // which matches no line since the count below starts at 1, and the result is empty.
  size_t n = strtoul(message.c_str() + at + 5, nullptr, 10);
  std::istringstream in(text);
  std::string line;
  for (size_t i = 1; std::getline(in, line); i++) {
    if (i != n) continue;
    // Keys authenticate as passwords do: never shown.
    if (equal_nocase(line.substr(0, 8), "Security")) line = "Security ...";
    return " (line " + std::to_string(n) + ": " + line + ")";
  }
  return "";
}

}  // namespace

// ---- Keys.

bool apply_block_store_setting(const std::string& key, const std::string& value,
                               BlockStoreConfig* zn, std::string* error) {
  // Returns false so that a branch can report and leave in one statement.
  auto bad = [&](const std::string& why) {
    *error = "bad value for " + key + ": " + value + (why.empty() ? "" : " (" + why + ")");
    return false;
  };
  uint32_t n = 0;
  if (key == "block_store") {
    if (!parse_bool(value, &zn->enabled)) return bad("want yes or no, true or false, 1 or 0");
  } else if (key == "zn_port") {
    if (!parse_u32(value, 65535, &n)) return bad("0..65535");
    zn->port = static_cast<int>(n);
    // Keys take effect in the order they are given: block_store=no after zn_port turns the store
    // off again, while before it the port wins.
    zn->enabled = true;
  } else if (key == "zn_port_file") {
    zn->port_file = value;
  } else if (key == "zn_dir") {
    if (value.empty()) return bad("a directory");
    zn->dir = value;
  } else if (key == "zn_security") {
    if (value.empty() || value.front() == ':') return bad("METHOD[:PASSWORD]");
    // The method's name is not looked up yet; security_item does that when the configuration text
    // is built, once the users and tls_dir are known as well.
    zn->security.push_back(value);
  } else if (key == "zn_setting") {
    // Only the shape is checked here: "Name=" with an empty value passes, "=5" does not. The
    // setting itself is judged later, by build_store_settings in prepare().
    size_t eq = value.find('=');
    if (eq == std::string::npos || eq == 0) return bad("Name=Value");
    zn->settings.push_back(value);
  } else if (key == "zn_vserver_field") {
    size_t a = value.find(':');
    // When there is no first colon, b is left at npos; searching from a + 1 would wrap round to 0.
    // For "ost:MaxClients:2", a is 3 and b is 14, so the field is the ten characters from 4. The
    // value is whatever follows b, further colons included.
    size_t b = a == std::string::npos ? a : value.find(':', a + 1);
    if (a == 0 || b == std::string::npos || b == a + 1) return bad("ID:Field:Value");
    std::string field = value.substr(a + 1, b - a - 1);
    // Every field of the file but ID, which names the server.
    const std::vector<std::string> fields = zn_config_vserver_field_names();
    // The field is checked here but the ID is not: which virtual servers exist depends on the
    // server names, so zarnel_config_text looks the ID up.
    bool known = false;
    for (const std::string& f : fields) known = known || equal_nocase(f, field);
    if (!known) {
      std::string list;
      for (const std::string& f : fields) list += std::string(list.empty() ? "" : ", ") + f;
      return bad("no virtual-server field " + field + "; fields: " + list);
    }
    zn->vserver_fields.push_back(value);
  } else if (key == "zn_max_clients") {
    if (!parse_u32(value, 1500, &n)) return bad("0..1500");
    zn->max_clients = n;
  } else if (key == "zn_engine") {
    if (value != "local" && value != "memory" && value != "none")
      return bad("local, memory or none");
    zn->engine = value;
  } else if (key == "zn_operation_logging") {
    if (!parse_bool(value, &zn->operation_logging))
      return bad("want yes or no, true or false, 1 or 0");
  } else if (key == "zn_profile") {
    if (value != "default" && value != "small") return bad("default or small");
    zn->profile = value;
  } else if (key == "zn_user") {
    if (value.empty()) return bad("a user name");
    zn->user = value;
  } else if (key == "zn_file_root") {
    if (value.empty() || value.find('\n') != std::string::npos) return bad("a directory");
    zn->file_root = value;
  } else if (key == "zn_feature_off") {
    u32 bit = 0;
    // The bit is worked out only to refuse an unknown name early. The text is what is kept, and
    // prepare() turns it into a bit again.
    if (!zn_server_features_bit_of(value.c_str(), &bit))
      return bad("a feature name, with or without ZN_SERVER_FEATURES_, or its bit 0..23");
    zn->features_off.push_back(value);
  } else if (key == "zn_master_timeout_ms") {
    if (!parse_u32(value, 0xFFFFFFFFu, &n)) return bad("milliseconds");
    zn->master_timeout_ms = n;
  } else if (key == "zn_master_idle_timeout_secs") {
    if (!parse_u32(value, 0xFFFFFFFFu, &n) || n == 0) return bad("seconds, at least 1");
    zn->master_idle_timeout_secs = n;
  } else {
    *error = "unknown setting: " + key;
    return false;
  }
  return true;
}

std::string block_store_settings_help() {
  // A default-constructed configuration supplies the defaults shown from d, so a changed default
  // shows in the help without an edit here.
  const BlockStoreConfig d;
  const HelpRow rows[] = {
      {"block_store", d.enabled ? "yes" : "no",
       "run the block store (Zarnel's server over pools on disk, or stores kept in memory)"},
      {"zn_port", std::to_string(d.port),
       "block-store port; setting it runs the block store (0: any free port, printed as "
       "\"block store listening on HOST:PORT\")"},
      {"zn_port_file", "(none)", "file the block store's port is written to once it listens"},
      {"zn_dir", "(a private temporary directory, removed at exit)",
       "directory of zarnel_config.txt, the server's and the pools' logs, stores/ (the pools, "
       "kept over a restart on the same zn_dir) and files/ (mode 700)"},
      {"zn_security",
       "SHA256-AES256,SHA-AES,SHA256-None,SHA-None (+TLS-SHA256-AES256 with tls_dir)",
       "METHOD[:PASSWORD] a virtual server offers (repeatable; replaces the default list; "
       "the only way to offer None); no password: zn_user's (TLS: tls_dir's certificates)"},
      {"zn_setting", "(the settings' defaults)",
       "Name=Value of a store setting, for every store (repeatable; checked by its rule); an "
       "existing pool takes it through the local update, which refuses a different "
       "create-time value"},
      {"zn_vserver_field", "(none)",
       "ID:Field:Value of one virtual server's configuration (repeatable; e.g. "
       "ost:MaxClients:2, srv1:Enabled:No, ost:TunnelSockets:/run/a.sock:/run/b.sock)"},
      {"zn_max_clients", std::to_string(d.max_clients),
       "connections the block store serves at once, 0..1500"},
      {"zn_engine", d.engine,
       "local (pools on disk below zn_dir/stores/), memory (stores kept in memory, with the "
       "match and lose hooks) or none (every open refused)"},
      {"zn_operation_logging", d.operation_logging ? "yes" : "no",
       "the pools log each BLOB operation (zn_engine local)"},
      {"zn_profile", d.profile,
       "settings of a new pool: default, or small (the smallest sizes the rules accept: cheap "
       "to make and open, for tests); printed at start; an existing pool keeps its own"},
      {"zn_user", "(the first user by name)", "simulator user whose password the stores take"},
      {"zn_file_root", "(zn_dir/files/)",
       "FileWriteRoot of the virtual servers: local store and retrieve reach files only "
       "beneath it (created, mode 700)"},
      {"zn_feature_off", "(none)",
       "NAME: a feature left out of the Hello reply (its name, without ZN_SERVER_FEATURES_, "
       "or its bit); repeatable"},
      {"zn_master_timeout_ms", std::to_string(d.master_timeout_ms),
       "master TimeoutMillisecs: how long a connection may take to authenticate"},
      {"zn_master_idle_timeout_secs", std::to_string(d.master_idle_timeout_secs),
       "master IdleTimeoutSecs: how long a logged-in connection may wait between requests "
       "before the block store drops it"},
  };
  return render_help(rows);
}

// ---- The configuration file.

std::string zarnel_key_text(uint32_t method, const std::string& password) {
  // The key is the hash of the password's hash, and the second round runs over the raw digest
  // bytes, not their hex form. SHA-1 gives 20 bytes, so "SHA-" and 40 digits; SHA-256 gives
  // "SHA256-" and 64. A client must derive its key in the same way or its login fails.
  const auto* p = reinterpret_cast<const unsigned char*>(password.data());
  if (method == ZN_SECURITY_METHOD_SHA_AES || method == ZN_SECURITY_METHOD_SHA_NONE) {
    unsigned char h[SHA_DIGEST_LENGTH];
    unsigned char k[SHA_DIGEST_LENGTH];
    SHA1(p, password.size(), h);
    SHA1(h, sizeof(h), k);
    return "SHA-" + hex(k, sizeof(k));
  }
  // Methods other than the two SHA-1 ones end up here. None and TLS do not come this way from
  // security_item, which deals with them before it asks for a key.
  unsigned char h[SHA256_DIGEST_LENGTH];
  unsigned char k[SHA256_DIGEST_LENGTH];
  SHA256(p, password.size(), h);
  SHA256(h, sizeof(h), k);
  return "SHA256-" + hex(k, sizeof(k));
}

std::vector<std::string> zarnel_vserver_ids(const Config& cfg) {
  // The same order as the blocks of the file: the served servers, then the bridge's IDs. Passing
  // null drops the warnings, which prepare() gets from its own call.
  std::vector<std::string> ids = served_servers(cfg, nullptr);
  ids.insert(ids.end(), std::begin(kBridgeIds), std::end(kBridgeIds));
  return ids;
}

bool zarnel_config_text(const Config& cfg, const std::string& dir, std::string* text,
                        std::vector<std::string>* warnings, std::string* error) {
  std::string d;
  // Both slashes are required because names are appended directly. d is the copy with its '$'
  // doubled and belongs in the text only; file operations have to use the plain path.
  if (dir.empty() || dir.front() != '/' || dir.back() != '/' || !line_value(dir, &d)) {
    *error = "zn_dir " + dir + ": wants an absolute path on one line";
    return false;
  }
  // The default below zn_dir stays unless zn_file_root is set, in which case line_value overwrites
  // it. That path must already be absolute and end in '/', the form make_dir leaves it in.
  std::string file_root = d + "files/";
  if (!cfg.zn.file_root.empty() &&
      (cfg.zn.file_root.front() != '/' || cfg.zn.file_root.back() != '/' ||
       !line_value(cfg.zn.file_root, &file_root))) {
    *error = "zn_file_root " + cfg.zn.file_root + ": wants an absolute path on one line";
    return false;
  }
  std::string security;
  if (!security_text(cfg, cfg.zn.security, &security, error)) return false;
  std::string bind;
  if (!line_value(cfg.bind_host, &bind)) {
    *error = "bind " + cfg.bind_host + ": not an address";
    return false;
  }

  // The virtual servers, each a block of fields in order.
  std::vector<std::string> served = served_servers(cfg, warnings);
  std::vector<std::pair<std::string, std::vector<FieldLine>>> blocks;
  std::string shared_root;
  for (const std::string& id : served) {
    std::string root = d + "stores/" + id + "/";
    // The first served server fixes the store the bridge shares: with "srv1" and "srv2" served,
    // "ost" and the other bridge IDs get the root stores/srv1/, while srv2 has its own.
    if (shared_root.empty()) shared_root = root;
    blocks.push_back({id,
                      {{"ID", id},
                       {"Desc", "vexa-sim storage server " + id},
                       {"ZNRootDir", root},
                       {"Security", security}}});
  }
  // With no modelled server to serve, the bridge's IDs keep a store of
  // their own.
  if (shared_root.empty()) shared_root = d + "stores/ost/";
  for (const char* id : kBridgeIds) {
    blocks.push_back({id,
                      {{"ID", id},
                       {"Desc", std::string("vexa-sim store of the plug-in's bridge (") + id + ")"},
                       {"ZNRootDir", shared_root},
                       {"Security", security}}});
  }
  for (const std::string& f : cfg.zn.vserver_fields) {
    // Relies on the two colons that apply_block_store_setting insists on; the results are not
    // tested again.
    size_t a = f.find(':');
    size_t b = f.find(':', a + 1);
    std::string id = f.substr(0, a);
    std::string field = f.substr(a + 1, b - a - 1);
    std::string value = f.substr(b + 1);
    // The ID has to match in letter case, unlike the field's name, which set_field compares
    // without it.
    auto it = std::find_if(blocks.begin(), blocks.end(),
                           [&](const auto& blk) { return blk.first == id; });
    if (it == blocks.end()) {
      std::string list;
      for (const auto& blk : blocks) list += (list.empty() ? "" : ", ") + blk.first;
      *error = "zn_vserver_field " + f + ": no virtual server \"" + id +
               "\" (virtual servers: " + list + ")";
      return false;
    }
    if (equal_nocase(field, "Security")) {
      // Items as zn_security takes them: passwords become keys.
      std::vector<std::string> items;
      size_t start = 0;
      // Splits at commas and drops empty pieces: "None,,SHA-AES" gives two items. The last piece
      // takes the end of the text as its comma, which moves start past the size and ends the loop.
      while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        if (comma > start) items.push_back(value.substr(start, comma - start));
        start = comma + 1;
      }
      if (items.empty()) {
        *error = "zn_vserver_field " + f + ": wants METHOD[:PASSWORD] items";
        return false;
      }
      // The items were copied out of value above, so it can take the finished list here.
      if (!security_text(cfg, items, &value, error)) return false;
    } else if (!line_value(value, &value)) {
      *error = "zn_vserver_field " + f + ": the value must be one line";
      return false;
    }
    // Overrides are applied in the order given, once the blocks are complete, so the last one for
    // a field wins, over the generated value as well.
    set_field(&it->second, field, value);
  }

  std::string t = "=====(BeginZarnelServerConfigV1)=====\n";
  t += "# Written by vexa-sim at its start for its block store; rewritten each time.\n";
  t += "-----(BeginMasterServer)-----\n";
  t += "Arguments None\n";
  t += "ListenIP " + bind + "\n";
  t += "ServerIP *\nClientIP *\n";
  // Port 0 is passed on as it is; the port really taken becomes known only when the server calls
  // bound().
  t += "Port " + std::to_string(cfg.zn.port) + "\n";
  t += "MaxClients " + std::to_string(cfg.zn.max_clients) + "\n";
  t += "MemoryLimit None\n";
  t += "ServerDir " + d + "\n";
  t += "LogFile " + d + "zarnel_master.log\n";
  t += "PIDFile None\n";
  t += "User *\nGroup *\n";
  t += "TimeoutMillisecs " + std::to_string(cfg.zn.master_timeout_ms) + "\n";
  t += "IdleTimeoutSecs " + std::to_string(cfg.zn.master_idle_timeout_secs) + "\n";
  t += "HardTerminationTimeout 10\n";
  t += "NeedsSuper No\n";
  t += std::string("AdminEmail ") + kAdminEmail + "\n";
  t += "-----(EndMasterServer)-----\n";
  t += "-----(BeginDefaultSettings)-----\n";
  t += "Enabled Yes\nServerIP *\nClientIP *\nDomain None\nDomainAlias None\n";
  t += "Compression None\nUser *\nGroup *\nTimeoutMillisecs 600000\n";
  t += std::string("AdminEmail ") + kAdminEmail + "\n";
  t += "FileWriteRoot " + file_root + "\n";
  t += "MaxClients Unlimited\nStoreNetworkThreads No\n";
  t += "-----(EndDefaultSettings)-----\n";
  for (const auto& blk : blocks) {
    t += "-----(BeginVirtualServer)-----\n";
    for (const FieldLine& f : blk.second) t += f.name + " " + f.value + "\n";
    t += "-----(EndVirtualServer)-----\n";
  }
  t += "=====(EndZarnelServerConfigV1)=====\n";
  *text = t;
  return true;
}

// ---- The service.

bool write_port_file(const std::string& path, uint16_t port) {
  // Written under another name and then renamed, so a program polling for the file finds either
  // nothing new or the whole number, never an empty file.
  std::string tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = fprintf(f, "%u\n", port) > 0;
  // The file is closed even after a failed print, and the result of closing counts, since buffered
  // output may fail only at that point.
  ok = fclose(f) == 0 && ok;
  return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

// The fields before the mutex are filled in by prepare() and start(), and the service thread reads
// them without a lock; changing them while the server runs would be a race. Those after the mutex
// pass between the threads and need it.
struct BlockStore::Impl {
  explicit Impl(const Config& c) : cfg(c) {}
  ~Impl();

  bool make_dir(std::string* error);
  bool write_file(const std::string& text, std::string* error);
  // The local engine over `settings` (the template, copied), its view, and
  // every virtual server's root made a pool if need be and held open.
  bool open_pools(const zn_settings* settings, std::string* error);
  void run();
  // Called once the server listens.
  void bound(uint16_t p);

  Config cfg;                   // a copy: the service reads it on its thread
  std::string dir;              // zn_dir, absolute, ending in '/'
  bool own_dir = false;         // a private directory, removed at the end
  std::string path;             // the configuration file
  zn_config* config = nullptr;  // read back from the file; owned
  // The registered engine and the simulator's view of it: the in-memory
  // engine is both; the local engine has a view of its own, and the pools'
  // log, which the pools keep from their first open to their last close.
  std::unique_ptr<MemoryEngine> memory;
  std::unique_ptr<zn::local_store_engine> local;
  log_object* pools_log = nullptr;  // owned
  std::unique_ptr<SimLocalEngine> local_view;
  // Borrowed from memory or local_view, so it must not outlive them. It stays null with the engine
  // "none" and until prepare() has set up an engine.
  SimEngine* view = nullptr;
  std::thread thread;

  std::mutex mu;               // guards the fields below
  std::condition_variable cv;  // signalled when they change
  // Never reset once set, which is how a server that ran and ended is told from one that never
  // came up.
  bool listening = false;      // the port is known
  bool returned = false;       // the server returned
  uint16_t port = 0;
  std::string failure;  // why the server returned with an error
};

BlockStore::Impl::~Impl() {
  // Not joinable when start() was never called or wait() has already joined; then there is nothing
  // to stop. Otherwise the request must come before the join, which would wait for a server nobody
  // told to end.
  if (thread.joinable()) {
    ms_request_hard_termination(SIGTERM);
    thread.join();
  }
  // The pools close (with save) after the server's last use of them, and
  // before their engine and log go.
  local_view.reset();
  // The registration goes before the engine does, so the library is not left with a pointer to a
  // destroyed object. The in-memory engine itself is released later, with Impl's members.
  if (memory || local) zn_set_store_engine(nullptr);
  local.reset();
  if (pools_log != nullptr) log_destroy(pools_log);
  // The mask is not part of this object: clearing it keeps features withheld here from being
  // missing in a later service of the same process.
  zn_server_features_withhold(0);
  zn_config_destroy(config);
  // Comes last because the pools and their log had files open in there. A directory the user named
  // is kept. The error code stops remove_all from throwing a file-system error out of a
  // destructor.
  if (own_dir && !dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

bool BlockStore::Impl::make_dir(std::string* error) {
  if (cfg.zn.dir.empty()) {
    // $TMPDIR as every program takes it: the tests point it at a file
    // system in memory, and a launcher that had to kill the program
    // removes what it left there.
    const char* env = getenv("TMPDIR");
    // A relative TMPDIR is ignored, since the configuration text demands an absolute path.
    std::string base = env != nullptr && env[0] == '/' ? env : "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string tmpl = base + "/vexa-sim-zn-XXXXXX";
    // mkdtemp replaces the X characters in tmpl itself and creates the directory with mode 700, so
    // the check on permissions below is needed only for a directory the user named.
    if (mkdtemp(tmpl.data()) == nullptr) {
      *error = "cannot make a directory in " + base + ": " + strerror(errno);
      return false;
    }
    dir = tmpl + "/";
    own_dir = true;
  } else {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(cfg.zn.dir, ec);
    // Dots are resolved in the text alone: "data/../zn" started from /work becomes "/work/zn/".
    // The final slash is what the later appends and zarnel_config_text count on.
    dir = p.lexically_normal().string();
    if (dir.empty() || dir.back() != '/') dir += '/';
    // An existing directory is welcome, as the pools are meant to survive a restart. Only the last
    // level is created, so a missing parent is an error.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = "zn_dir " + dir + ": " + strerror(errno);
      return false;
    }
    // EEXIST may also mean a plain file of that name, hence the look at its type.
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      *error = "zn_dir " + dir + ": not a directory";
      return false;
    }
    // The file holds the keys clients authenticate with.
    if ((st.st_mode & 077) != 0) {
      char mode[8];
      snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
      *error = "zn_dir " + dir + " may be entered by others (mode " + mode + "); chmod 700 it";
      return false;
    }
  }
  for (const char* sub : {"stores", "files"}) {
    std::string s = dir + sub;
    if (mkdir(s.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = "zn_dir " + s + ": " + strerror(errno);
      return false;
    }
  }
  if (!cfg.zn.file_root.empty()) {
    std::error_code ec;
    std::string root = std::filesystem::absolute(cfg.zn.file_root, ec).lexically_normal().string();
    if (root.empty() || root.back() != '/') root += '/';
    if (mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = "zn_file_root " + root + ": " + strerror(errno);
      return false;
    }
    // The normalised path goes back into the service's own copy of the configuration, where
    // zarnel_config_text reads it. This is why make_dir must run first.
    cfg.zn.file_root = root;
  }
  return true;
}

bool BlockStore::Impl::write_file(const std::string& text, std::string* error) {
  path = dir + kConfigName;
  std::string tmp = path + ".tmp";
  // A temporary file left by an interrupted run would make the O_EXCL below fail. Creating the
  // file anew also ensures that mode 0600 applies, as open does not change the mode of an existing
  // file.
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot write " + tmp + ": " + strerror(errno);
    return false;
  }
  size_t done = 0;
  // write may take only part of the text, so each round goes on from what is done; a call
  // interrupted by a signal is simply repeated.
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = "cannot write " + tmp + ": " + strerror(errno);
      close(fd);
      unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path + ": " + strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

void BlockStore::Impl::bound(uint16_t p) {
  // Runs on the server's thread. The port file and the printed line come before the flag, so both
  // have been dealt with when start() returns. The flush is needed because output to a pipe is
  // buffered and a waiting launcher would not see the line.
  if (!cfg.zn.port_file.empty()) write_port_file(cfg.zn.port_file, p);
  printf("vexa-sim: block store listening on %s:%u\n", cfg.bind_host.c_str(), p);
  fflush(stdout);
  std::lock_guard<std::mutex> g(mu);
  port = p;
  listening = true;
  cv.notify_all();
}

namespace {

// The operator's start and stop messages of the server go to stderr.
void write_stderr(void*, const void* bytes, u64 length) {
  fwrite(bytes, 1, static_cast<size_t>(length), stderr);
}
void flush_stderr(void*) { fflush(stderr); }

}  // namespace

void BlockStore::Impl::run() {
  o_stream* initerr = os_create();
  os_att(initerr, stderr, write_stderr, flush_stderr);
  // Blocks until the server ends. The callback holds this object's address, so Impl has to outlive
  // the thread, which the join in its destructor ensures.
  u64 es =
      zn_server_run(initerr, nullptr, nullptr, config, false, nullptr, [this](u16 p) { bound(p); });
  os_destroy(initerr);
  std::lock_guard<std::mutex> g(mu);
  if (es != 0) {
    failure.clear();
    for (u64 i = 0; i < es_count(es); i++) {
      failure += std::string(failure.empty() ? "" : " ") + es_message(es, i);
    }
    es_free(es);
  }
  // Set under the same lock as the failure text, so whoever wakes on it finds the reason already
  // in place.
  returned = true;
  cv.notify_all();
}

BlockStore::BlockStore(const Config& cfg) : impl_(new Impl(cfg)) {}

// Defined here, where Impl is a complete type and can be deleted.
BlockStore::~BlockStore() = default;

// Must succeed before start(), as the server's thread uses the configuration and the engine set up
// here. When a step fails, what earlier steps made stays in Impl and is cleaned up by its
// destructor.
bool BlockStore::prepare(std::string* error) {
  Impl* s = impl_.get();
  // A non-zero answer means the library is not initialised yet, so a second service in one process
  // skips this.
  if (mivo2_is_initialized() != 0) {
    char* message = nullptr;
    if (mivo2_initialize("vexa-sim", &message) != 0) {
      *error = std::string("cannot start the block-store library: ") +
               (message != nullptr ? message : "");
      mivo2_free_error_message(message);
      return false;
    }
  }
  if (!s->make_dir(error)) return false;
  std::string text;
  std::vector<std::string> warnings;
  if (!zarnel_config_text(s->cfg, s->dir, &text, &warnings, error)) return false;
  for (const std::string& w : warnings)
    fprintf(stderr, "vexa-sim: block store: warning: %s\n", w.c_str());
  if (!s->write_file(text, error)) return false;
  linemac* macros = lm_create();
  // Reading the file back with the server's own reader turns a bad field value into an error here,
  // with the line quoted, and not into a failure on the thread later.
  u64 es = zn_config_read(s->path.c_str(), macros, &s->config);
  lm_destroy(macros);
  if (es != 0) {
    std::string m;
    for (u64 i = 0; i < es_count(es); i++)
      m += std::string(m.empty() ? "" : " ") + es_message(es, i);
    es_free(es);
    *error = m + quoted_line(text, m);
    return false;
  }
  u32 withheld = 0;
  for (const std::string& name : s->cfg.zn.features_off) {
    u32 bit = 0;
    // Each name sets one bit: bits 3 and 5 together give 0x28. The call below is made even for 0,
    // so it also replaces a mask set earlier.
    if (zn_server_features_bit_of(name.c_str(), &bit)) withheld |= u32{1} << bit;
  }
  zn_server_features_withhold(withheld);
  zn_settings* settings = nullptr;
  // The profile concerns new pools on disk, so the other engines get the default settings whatever
  // it says. The choice makes a temporary string, which the reference keeps alive to the end of
  // the function.
  const std::string& profile = s->cfg.zn.engine == "local" ? s->cfg.zn.profile : "default";
  if (!build_store_settings(s->cfg.zn.settings, &settings, error, profile)) return false;
  if (s->cfg.zn.engine == "memory") {
    s->memory.reset(new MemoryEngine(settings));
    s->view = s->memory.get();
    zn_set_store_engine(s->memory.get());
  } else if (s->cfg.zn.engine == "local") {
    const bool ok = s->open_pools(settings, error);
    // The local engine works from its own copy, so the template goes whether or not the pools
    // opened.
    zn_settings_destroy(settings);
    if (!ok) return false;
    // Registered only once all the pools are held, and before start(), so the server does not meet
    // a half-opened set.
    zn_set_store_engine(s->local.get());
  } else {
    zn_settings_destroy(settings);
  }
  return true;
}

bool BlockStore::Impl::open_pools(const zn_settings* settings, std::string* error) {
  // Made before the engine's view, which takes it, and kept in the field even if attaching the
  // file fails, so that the destructor frees it.
  pools_log = log_create(nullptr, "vexa-sim", nullptr);
  const std::string log_path = dir + kPoolsLogName;
  if (u64 es = log_attach_file(pools_log, log_path.c_str())) {
    es_free(es);
    *error = "cannot write " + log_path;
    return false;
  }
  zn::local_engine_options options;
  options.operation_logging = cfg.zn.operation_logging;
  local.reset(new zn::local_store_engine(settings, options));
  local_view.reset(new SimLocalEngine(local.get(), pools_log));
  printf("vexa-sim: block store pools on disk, new ones with the %s profile\n",
         cfg.zn.profile.c_str());
  // Every root a virtual server names, once: the bridge's IDs share one.
  std::vector<std::string> roots;
  // The roots come from the parsed configuration and not from the names that generated it, so a
  // ZNRootDir changed through zn_vserver_field is followed too. With one served server there are
  // five virtual servers but normally a single root to open.
  for (const zn_config_vserver* v = config->vservers; v != nullptr; v = v->next) {
    if (std::find(roots.begin(), roots.end(), v->znrootdir) == roots.end())
      roots.push_back(v->znrootdir);
  }
  for (const std::string& root : roots) {
    bool created = false;
    // The first pool that fails ends the loop; those already held stay with local_view and close
    // when it is destroyed.
    if (!local_view->hold(root, cfg.zn.settings, &created, error)) return false;
    printf("vexa-sim: pool %s %s\n", root.c_str(), created ? "created" : "opened");
  }
  fflush(stdout);
  view = local_view.get();
  return true;
}

// Call it after wait(): the pools must not close while the server still uses them. Without the
// local engine there is nothing to close and the answer is true. The summaries are added even when
// closing fails, so the caller gets those lines along with the error.
bool BlockStore::close_pools(std::vector<std::string>* lines, std::string* error) {
  Impl* s = impl_.get();
  if (!s->local_view) return true;
  std::vector<SimLocalEngine::PoolSummary> pools;
  const bool ok = s->local_view->close_all(&pools, error);
  for (const SimLocalEngine::PoolSummary& p : pools) {
    lines->push_back("pool " + p.root + ": blobs=" + std::to_string(p.blobs) +
                     " input_bytes=" + std::to_string(p.input_bytes) +
                     " stored_bytes=" + std::to_string(p.stored_bytes) +
                     " disk_bytes=" + std::to_string(p.disk_bytes));
  }
  return ok;
}

bool BlockStore::start(std::string* error) {
  Impl* s = impl_.get();
  s->thread = std::thread([s] { s->run(); });
  std::unique_lock<std::mutex> g(s->mu);
  // The condition covers a server that reported before this thread began to wait, as well as
  // wake-ups without a cause. Waiting for listening alone would hang when the server fails at
  // once.
  s->cv.wait(g, [s] { return s->listening || s->returned; });
  // A server that listened and has already ended still counts as started; its error, if it had
  // one, is then left for wait() to give. After a failed start the thread still has to be joined,
  // by wait() or the destructor.
  if (!s->listening) {
    *error = s->failure;
    return false;
  }
  return true;
}

uint16_t BlockStore::port() const {
  // Gives 0 until the server listens, then the real port even if 0 was configured.
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->port;
}

bool BlockStore::bind_failed() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  // True once the server has ended without ever listening; false while it is still starting and
  // after a run that did listen.
  return impl_->returned && !impl_->listening;
}

SimEngine* BlockStore::engine() const { return impl_->view; }

const std::string& BlockStore::config_path() const { return impl_->path; }

int BlockStore::wait(std::string* error) {
  Impl* s = impl_.get();
  // Only waits and does not ask the server to stop. A second call finds nothing to join and
  // returns the same result again, as the failure text is kept.
  if (s->thread.joinable()) s->thread.join();
  std::lock_guard<std::mutex> g(s->mu);
  if (!s->failure.empty()) {
    *error = s->failure;
    return -1;
  }
  return 0;
}

}  // namespace vexa
