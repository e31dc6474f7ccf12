/*
 * Builds a server configuration from name, value and line-number triples and counts client
 * connections against its virtual servers. Text reaches set_field, which validates it, stores it
 * with any parsed number and marks the field's bit in set_mask; the defaults record goes through
 * the same path. zn_config_add_vserver then fills unmarked fields from the defaults, checks the
 * required ones and links the record, and zn_config_finish must follow the last addition, because
 * only it checks the membership chains. Connecting and disconnecting walk those chains from member
 * to parent, each count changing under its own server's mutex. Functions returning u64 give 0 for
 * success, otherwise an error object.
 */
#include "zarnel/config/zn_config.h"

#include <grp.h>
#include <openssl/crypto.h>
#include <pwd.h>

#include <cstring>

#include "halvex/datapath/hx_cryptmisc.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_string.h"
#include "halvex/net/hx_secure_socket.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/client/zn_security_method.h"

namespace {

// The virtual-server fields in the order a missing one is reported.
enum Field : u32 {
  // Each value doubles as an index into kFieldNames and as a bit position in set_mask and
  // defaults_given, so the values must stay contiguous from 0 and below 32.
  F_ID,
  F_ENABLED,
  F_DESC,
  F_MEMBER_OF,
  F_DOMAIN,
  F_DOMAIN_ALIAS,
  F_SERVER_IP,
  F_CLIENT_IP,
  F_SECURITY,
  F_COMPRESSION,
  F_ZNROOTDIR,
  F_USER,
  F_GROUP,
  F_TIMEOUT,
  F_ADMIN_EMAIL,
  F_FILE_WRITE_ROOT,
  F_MAX_CLIENTS,
  F_STORE_NETWORK_THREADS,
  F_TUNNEL_SOCKETS,
  F_COUNT,
};

// Matched to Field by position. A new field needs its name here at the same place and a case in
// field_text; a list that is too short still compiles and leaves null names at the end.
const char* const kFieldNames[F_COUNT] = {
    "ID",
    "Enabled",
    "Desc",
    "MemberOf",
    "Domain",
    "DomainAlias",
    "ServerIP",
    "ClientIP",
    "Security",
    "Compression",
    "ZNRootDir",
    "User",
    "Group",
    "TimeoutMillisecs",
    "AdminEmail",
    "FileWriteRoot",
    "MaxClients",
    "StoreNetworkThreads",
    "TunnelSockets",
};

// Required at the end of a record, in this order (MemberOf is optional).
const Field kRequired[] = {F_ID,
                           F_ENABLED,
                           F_DESC,
                           F_DOMAIN,
                           F_DOMAIN_ALIAS,
                           F_SERVER_IP,
                           F_CLIENT_IP,
                           F_SECURITY,
                           F_COMPRESSION,
                           F_ZNROOTDIR,
                           F_USER,
                           F_GROUP,
                           F_TIMEOUT,
                           F_ADMIN_EMAIL,
                           F_FILE_WRITE_ROOT,
                           F_MAX_CLIENTS,
                           F_STORE_NETWORK_THREADS};

bool equal_nocase(const char* a, const char* b) {
  return hx_string_equal(a, b, HX_CASE_INSENSITIVE);
}

// OPENSSL_cleanse is used because a plain memset just before the string is dropped may be
// optimised away. It covers the current buffer only, not one the string outgrew earlier.
void wipe(std::string* s) {
  if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
  s->clear();
}

// Releases what a method holds: the key bytes and the TLS context. Setting the context to null
// makes a second call on the same method harmless.
void wipe_method(zn_config_security_method* m) {
  OPENSSL_cleanse(m->key, sizeof m->key);
  m->key_length = 0;
  if (m->context != nullptr) hx_secure_socket_destroy_context(m->context);
  m->context = nullptr;
}

// Gives null only for F_COUNT, and set_field uses the result unchecked, so each real field needs a
// case. With no default label, a compiler can warn about a forgotten one.
std::string* field_text(zn_config_vserver* v, Field f) {
  switch (f) {
    case F_ID:
      return &v->id;
    case F_ENABLED:
      return &v->enabled;
    case F_DESC:
      return &v->desc;
    case F_MEMBER_OF:
      return &v->member_of;
    case F_DOMAIN:
      return &v->domain;
    case F_DOMAIN_ALIAS:
      return &v->domain_alias;
    case F_SERVER_IP:
      return &v->server_ip;
    case F_CLIENT_IP:
      return &v->client_ip;
    case F_SECURITY:
      return &v->security;
    case F_COMPRESSION:
      return &v->compression;
    case F_ZNROOTDIR:
      return &v->znrootdir;
    case F_USER:
      return &v->user;
    case F_GROUP:
      return &v->group;
    case F_TIMEOUT:
      return &v->timeout_millisecs;
    case F_ADMIN_EMAIL:
      return &v->admin_email;
    case F_FILE_WRITE_ROOT:
      return &v->file_write_root;
    case F_MAX_CLIENTS:
      return &v->max_clients;
    case F_STORE_NETWORK_THREADS:
      return &v->store_network_threads;
    case F_TUNNEL_SOCKETS:
      return &v->tunnel_sockets;
    case F_COUNT:
      break;
  }
  return nullptr;
}

// Case does not matter. On any other text *out keeps its value, which zn_config_add_vserver relies
// on when it parses into a flag first.
bool yes_no(const char* value, u8* out) {
  if (equal_nocase(value, "Yes")) {
    *out = 1;
    return true;
  }
  if (equal_nocase(value, "No")) {
    *out = 0;
    return true;
  }
  return false;
}

// Looks at the text only, not at the file system. "/" passes, since its one character is both
// first and last; "/srv" fails for want of the trailing slash.
bool legal_directory(const char* value) {
  const u64 n = std::strlen(value);
  return n > 0 && value[0] == '/' && value[n - 1] == '/';
}

// ":"-separated absolute paths, each short enough for a Unix socket's
// address; empty (or "None") lists none.
bool legal_socket_list(const char* value) {
  if (value[0] == '\0' || !zn_config_is_set(value)) return true;
  // An empty element is refused too, so "/a::/b" and "/a:" both fail.
  for (const std::string& path : zn_config_tunnel_socket_paths(value))
    if (path.empty() || path[0] != '/' || path.size() > ZN_CONFIG_SOCKET_PATH_MAX) return false;
  return true;
}

// Only the null test is used: getpwnam and getgrnam may return static storage that a later call
// overwrites. A look-up that fails for another reason also reads as unknown.
bool known_user(const char* name) { return getpwnam(name) != nullptr; }

bool known_group(const char* value) {
  if (std::strcmp(value, "*") == 0) return true;
  // "#" and a number is taken as a numeric group without looking it up, so the group need not
  // exist in the database.
  if (value[0] == '#') {
    u32 n = 0;
    return hx_string_to_u32(value + 1, &n) == nullptr;
  }
  return getgrnam(value) != nullptr;
}

// "group(" user ")": the user must be known.
bool group_of_user(const char* value, bool* known) {
  const u64 n = std::strlen(value);
  // The return value says whether the text has this form, and *known says whether the user exists.
  // For "group(bob)" n is 10, so n - 7 = 3 characters are taken from offset 6. "group()" has the
  // minimum length of 7 and gives an empty user name.
  if (n < 7 || std::strncmp(value, "group(", 6) != 0 || value[n - 1] != ')') return false;
  const std::string user(value + 6, n - 7);
  *known = known_user(user.c_str());
  return true;
}

// The format must contain exactly one %lu, which takes the line number.
u64 field_error(const char* format, u64 line) {
  return es_create(ZN_CONFIG_NO_ERROR_CODE, format, static_cast<unsigned long>(line));
}

// ---------------------------------------------------------------- security

const char* second_word(u32 method) {
  // Used only to build the method's name in the messages of derive_key.
  switch (method) {
    case ZN_SECURITY_METHOD_SHA_AES:
      return "AES";
    case ZN_SECURITY_METHOD_SHA256_AES256:
      return "AES256";
    default:
      return "None";
  }
}

// The key of a password method: hexadecimal after the prefix, else the
// pass phrase's double digest.
u64 derive_key(u32 method, const std::string& password, zn_config_security_method* m) {
  // The digest family sets the key length in bytes, 20 for SHA-1 and 32 for SHA-256, and also the
  // prefix that marks a ready-made hexadecimal key.
  const bool sha1 = method == ZN_SECURITY_METHOD_SHA_AES || method == ZN_SECURITY_METHOD_SHA_NONE;
  const u64 n = sha1 ? 20 : 32;
  const char* prefix = sha1 ? "SHA-" : "SHA256-";
  if (password.empty()) return es_create(ZN_ERROR_SECURITY_METHOD, "Missing password.");
  if (hx_string_is_prefix(prefix, password.c_str(), HX_CASE_INSENSITIVE)) {
    const char* hex = password.c_str() + std::strlen(prefix);
    // Two digits make one byte, so "SHA-" must be followed by exactly 40 digits and "SHA256-" by
    // 64. Text with the prefix is never treated as a pass phrase, even when it is malformed.
    if (std::strlen(hex) != 2 * n)
      return es_create(ZN_ERROR_SECURITY_METHOD, "%s%s:%sXX... argument is of the wrong length.",
                       prefix, second_word(method), prefix);
    const char* message = misc_hextobin_buffer(hex, 2 * n, m->key, sizeof m->key);
    if (message != nullptr) {
      const std::string xs(2 * n, 'X');
      return es_create(ZN_ERROR_SECURITY_METHOD, "%s Format is \"%s%s:%s%s\".", message, prefix,
                       second_word(method), prefix, xs.c_str());
    }
  } else if (sha1) {
    cryptmisc_sha1_repeated(password.data(), password.size(), 2, m->key);
  } else {
    cryptmisc_sha256_repeated(password.data(), password.size(), 2, m->key);
  }
  // Set only on success; after a failure the caller wipes whatever reached m->key.
  m->key_length = u32(n);
  return 0;
}

u64 make_context(const std::string& files, hx_secure_context_t** out) {
  zn_credential* credential = nullptr;
  const u64 es = zn_credential_parse(ZN_SECURITY_METHOD_TLS_SHA256_AES256,
                                     ZN_CERTIFICATE_FORMAT_PEM, files.c_str(), &credential);
  if (es) return es;
  // The credential built the context; the method keeps it.
  *out = credential->context;
  // Detached before the destroy, so that the credential no longer reaches a context that now
  // belongs to the caller.
  credential->context = nullptr;
  zn_credential_destroy(credential);
  return 0;
}

// One item, blanks removed; `item` is wiped by the caller.
u64 parse_item(std::string& item, std::vector<zn_config_security_method>* out, std::string* shown) {
  // Only the first colon separates, so a password may contain colons: "name:a:b" gives the
  // password "a:b". Without a colon, substr with npos takes the whole item as the name.
  const size_t colon = item.find(':');
  const bool has_password = colon != std::string::npos;
  std::string name = item.substr(0, colon);
  std::string password = has_password ? item.substr(colon + 1) : std::string();
  u64 es = 0;
  zn_config_security_method m{};
  const u32 method = zn_security_method_parse(name.c_str());
  // A colon with nothing after it is refused whatever the method. An item with no colon passes
  // here, and a password method is then refused by derive_key.
  if (has_password && password.empty()) {
    es = es_create(ZN_ERROR_SECURITY_METHOD, "Missing password.");
  } else if (method == ZN_SECURITY_METHOD_UNKNOWN) {
    es = es_create(ZN_ERROR_SECURITY_METHOD, "Security method \"%s\" is not known.", name.c_str());
  } else {
    // Each method may appear once in a list. The comparison is on the parsed method, so different
    // spellings of one method would still collide.
    for (const auto& other : *out) {
      if (other.method == method) {
        es = es_create(ZN_ERROR_SECURITY_METHOD,
                       "Security method \"%s\" has been defined more than once.", name.c_str());
        break;
      }
    }
  }
  if (es == 0) {
    m.method = method;
    switch (method) {
      case ZN_SECURITY_METHOD_NONE:
        if (has_password)
          es = es_create(ZN_ERROR_SECURITY_METHOD, "Security credential set when none expected.");
        break;
      case ZN_SECURITY_METHOD_SHA_AES:
      case ZN_SECURITY_METHOD_SHA_NONE:
      case ZN_SECURITY_METHOD_SHA256_AES256:
      case ZN_SECURITY_METHOD_SHA256_NONE:
        es = derive_key(method, password, &m);
        break;
      case ZN_SECURITY_METHOD_TLS_SHA256_AES256:
        m.files = password;
        es = make_context(m.files, &m.context);
        break;
      default:
        // Reached only if zn_security_method_parse returns a method this switch does not list. The
        // error is set as well, so the item is still refused if HX_FAIL returns.
        HX_FAIL("Invalid security mode.");
        es = es_create(ZN_ERROR_SECURITY_METHOD, "Invalid security mode.");
        break;
    }
  }
  if (es == 0) {
    // The displayable form is built beside the methods: names joined by commas, with a password
    // shown as ":*". The TLS argument is written out, because it names files and is not itself a
    // key.
    if (!shown->empty()) shown->push_back(',');
    shown->append(zn_security_method_name(method));
    if (method == ZN_SECURITY_METHOD_TLS_SHA256_AES256) {
      shown->append(":").append(m.files);
    } else if (has_password) {
      shown->append(":*");
    }
    // The vector's copy now holds the context pointer. wipe_method must not run on m here, as it
    // would destroy the context that the stored entry uses.
    out->push_back(m);
  } else {
    // A failed item may have left part of a key in m, so it is wiped before the error goes back.
    wipe_method(&m);
  }
  wipe(&password);
  wipe(&name);
  return es;
}

// ---------------------------------------------------------------- records

void vserver_init(zn_config_vserver* v) {
  // The numbers, links and mutex are set here, while the text fields start as empty strings. A
  // clear set_mask, not empty text, is what marks a field as not given.
  v->mag1 = ZN_CONFIG_VSERVER_MAG1;
  v->enabled_value = 0;
  v->timeout_millisecs_value = 0;
  v->max_clients_value = 0;
  v->store_network_threads_value = 0;
  hx_mutex_init(&v->mutex, "virtual server access", HX_MUTEX_NO_LEVEL);
  v->high_watermark = 0;
  v->connections = 0;
  v->set_mask = 0;
  v->id_line = 0;
  v->next = nullptr;
  v->mag2 = ZN_CONFIG_VSERVER_MAG2;
}

void vserver_check(const zn_config_vserver* v) {
  HX_GUARD_CHECK(v, ZN_CONFIG_VSERVER_MAG1, ZN_CONFIG_VSERVER_MAG2, "NULL virtual server.", "MAG1.",
                 "MAG2.");
}

bool is_set(const zn_config_vserver* v, Field f) { return (v->set_mask >> f) & 1u; }

u64 set_field(zn_config_vserver* v, Field f, const char* value, u64 line) {
  // A record whose ID is "*" skips the checks on ZNRootDir, User and Group. This works only if the
  // ID was set before those fields, so the order of lines in a record matters.
  const bool id_star = is_set(v, F_ID) && v->id == "*";
  switch (f) {
    case F_ID:
      // "<" is outside the permitted characters anyway; testing it first gives the more helpful
      // message about an unedited template.
      if (value[0] == '<')
        return field_error(
            "Invalid ID on line %lu, ID starts with \"<\" . Have you edited the server "
            "configuration template?",
            line);
      if (std::strcmp(value, "*") != 0 &&
          (value[0] == '\0' ||
           !hx_string_consists_of(value,
                                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                  "0123456789-. _")))
        return field_error(
            "Invalid ID on line %lu, ID must consist only of letters, digits, hyphen, dot, space "
            "and underscore.",
            line);
      // Kept because a duplicate ID is found only later, in zn_config_add_vserver, which reports
      // this line.
      v->id_line = line;
      break;
    case F_ENABLED:
      if (!yes_no(value, &v->enabled_value))
        return field_error("On line %lu, this field must have a value of \"Yes\" or \"No\".", line);
      break;
    case F_STORE_NETWORK_THREADS:
      if (!yes_no(value, &v->store_network_threads_value))
        return field_error("On line %lu, this field must have a value of \"Yes\" or \"No\".", line);
      break;
    case F_COMPRESSION: {
      static const char* const kNames[] = {"None", "RLC", "BZip2", "GZip", "FastGZip", "LZJB", "*"};
      bool known = false;
      // Case is ignored in the comparison, and the text is stored as it was written, so readers of
      // the field must ignore case as well.
      for (const char* name : kNames) known = known || equal_nocase(value, name);
      if (!known)
        return field_error(
            "On line %lu, compression field must be one of [None,BZip2,FastGZip,GZip,LZJB,RLC,*].",
            line);
      break;
    }
    case F_ZNROOTDIR:
      if (value[0] == '<')
        return field_error(
            "On line %lu, ZNRootDir starts with \"<\". Have you edited the server configuration "
            "template?",
            line);
      if (!id_star && std::strcmp(value, "*") != 0 && !legal_directory(value))
        return field_error(
            "On line %lu, ZNRootDir must be a legal absolute directory path with trailing "
            "delimiter.",
            line);
      break;
    case F_USER:
      if (!id_star && std::strcmp(value, "*") != 0 && !known_user(value))
        return field_error("Unknown user on line %lu.", line);
      break;
    case F_GROUP: {
      if (id_star) break;
      bool user_known = false;
      // The group(...) form is tried first, so that an unknown user inside it gets its own
      // message; anything else must be "*", "#" and a number, or an existing group name.
      if (group_of_user(value, &user_known)) {
        if (!user_known)
          return field_error("Argument to group(...) on line %lu is not a known user.", line);
      } else if (!known_group(value)) {
        return field_error("Unknown group on line %lu.", line);
      }
      break;
    }
    case F_TIMEOUT: {
      u32 n = 0;
      // Parsed into a local, so a refused value leaves the earlier timeout in place. Both ends are
      // allowed: 0 and 10000000 pass, 10000001 does not.
      if (hx_string_to_u32(value, &n) != nullptr || n > 10000000)
        return field_error("TimeoutMillisecs (on line %lu), must be in the range [0,10000000].",
                           line);
      v->timeout_millisecs_value = n;
      break;
    }
    case F_FILE_WRITE_ROOT:
      if (value[0] == '<')
        return field_error(
            "FileWriteRoot (on line %lu) starts with \"<\". Have you edited the server "
            "configuration template?",
            line);
      if (!legal_directory(value))
        return field_error(
            "FileWriteRoot (on line %lu) must be a legal absolute  directory path with trailing "
            "delimiter.",
            line);
      break;
    case F_TUNNEL_SOCKETS:
      if (!legal_socket_list(value))
        return field_error(
            "TunnelSockets (on line %lu) must be a \":\"-separated list of absolute Unix socket "
            "paths.",
            line);
      break;
    case F_MAX_CLIENTS: {
      u32 n = 0;
      if (equal_nocase(value, "Unlimited")) {
        n = ZN_CONFIG_UNLIMITED;
      } else if (hx_string_to_u32(value, &n) != nullptr) {
        return field_error("On line %lu, MaxClients must be a number or \"Unlimited\".", line);
      }
      v->max_clients_value = n;
      break;
    }
    case F_SECURITY: {
      // Parsed into a local list, so that a bad value leaves the record's present methods
      // untouched.
      std::vector<zn_config_security_method> methods;
      std::string shown;
      u64 es = zn_config_security_parse(value, &methods, &shown);
      // Text made only of commas and blanks parses without error but yields no method, and is
      // refused here.
      if (es == 0 && methods.empty())
        es = field_error("Unrecognized security syntax on line %lu.", line);
      else if (es)
        es_add(es, "Error occurred on line number %lu.", static_cast<unsigned long>(line));
      if (es) {
        zn_config_security_clear(&methods);
        return es;
      }
      // The old methods are cleared explicitly, so that their keys are wiped and their contexts
      // destroyed before the new list replaces them.
      zn_config_security_clear(&v->methods);
      v->methods = std::move(methods);
      // The masked form is stored, not the value. This case returns by itself because the common
      // ending below would write the raw text, passwords included, into the record.
      v->security = shown;
      v->set_mask |= 1u << f;
      return 0;
    }
    // The remaining fields, such as Desc, MemberOf, Domain and the addresses, are stored without a
    // check.
    default:
      break;
  }
  *field_text(v, f) = value;
  // Every refusal returns earlier, so a set bit means that the text was accepted.
  v->set_mask |= 1u << f;
  return 0;
}

u64 set_by_name(zn_config_vserver* v, const char* name, const char* value, u64 line,
                bool defaults) {
  // Finds the field by name, ignoring case, and refuses a second appearance in the same record.
  // With defaults true, ID and Desc are refused, as they have to come from each record.
  for (u32 f = 0; f < F_COUNT; f++) {
    if (!equal_nocase(name, kFieldNames[f])) continue;
    if (defaults && f == F_ID)
      return field_error("On line %lu, IDs must be unique, so you cannot set a default ID.", line);
    if (defaults && f == F_DESC)
      return field_error("On line %lu, you cannot set a default description.", line);
    if (is_set(v, Field(f)))
      return field_error("Error on line %lu, field has already appeared in this record.", line);
    return set_field(v, Field(f), value, line);
  }
  return field_error("Unknown Virtual Server field name at start of line %lu.", line);
}

void config_check_quick(const zn_config* config) {
  HX_GUARD_CHECK(config, ZN_CONFIG_MAG1, ZN_CONFIG_MAG2, "Configuration is NULL.", "MAG1.",
                 "MAG2.");
}

bool has_parent(const zn_config_vserver* v) { return !v->member_of.empty(); }

// Appends "; ID: count" for every member (and their members) with
// connections; each count read under its own server's mutex.
void collect_members(zn_config* config, const zn_config_vserver* parent, std::string* tail,
                     u32 depth) {
  if (depth > 1024) return;  // chains were checked; a bound all the same
  for (zn_config_vserver* v = config->vservers; v != nullptr; v = v->next) {
    // Only direct members are matched here; the recursion reaches theirs.
    if (v == parent || !has_parent(v) || v->member_of != parent->id) continue;
    // One mutex is held at a time and is released before the recursion, so this walk cannot
    // deadlock on the order of servers.
    hx_mutex_lock(&v->mutex);
    const u32 count = v->connections;
    hx_mutex_unlock(&v->mutex);
    // A connection to a member is also counted in its parents, so a member at zero is skipped
    // together with everything below it.
    if (count == 0) continue;
    tail->append("; ").append(v->id).append(": ").append(std::to_string(count));
    collect_members(config, v, tail, depth + 1);
  }
}

u64 connect_one(zn_config* config, zn_config_vserver* v, log_object* log, u32 depth) {
  if (depth > 1024)
    return es_create(ZN_ERROR_BUSY, "VServer \"%s\" membership is too deep.", v->id.c_str());
  hx_mutex_lock(&v->mutex);
  // With a limit of 16 the 16th client is admitted and the 17th refused; a limit of 0 refuses
  // everyone.
  if (v->connections >= v->max_clients_value) {
    // Released before collect_members, which takes the mutexes of other servers and can take a
    // long walk.
    hx_mutex_unlock(&v->mutex);
    std::string limit = v->max_clients;
    // The cast is needed because tolower is undefined for negative char values. "Unlimited"
    // appears as "unlimited" in the message.
    for (char& c : limit) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string tail;
    collect_members(config, v, &tail, 0);
    if (!tail.empty() && log != nullptr)
      log_printf(log, LOG_INFORMATION, __FILE__, __func__, __LINE__,
                 "VServer \"%s\" limit reached (limit %s)%s.", v->id.c_str(), limit.c_str(),
                 tail.c_str());
    return es_create(ZN_ERROR_BUSY, "VServer \"%s\" limit reached (limit %s).", v->id.c_str(),
                     limit.c_str());
  }
  // The count is taken here before the parent is asked, and given back below if the parent
  // refuses. With 2 clients here and a full parent, the count goes to 3 and returns to 2.
  v->connections++;
  if (v->connections > v->high_watermark) {
    v->high_watermark = v->connections;
    if (log != nullptr)
      log_printf(log, LOG_INFORMATION, __FILE__, __func__, __LINE__,
                 "VServer \"%s\" new high watermark reached at %i (of %s).", v->id.c_str(),
                 int(v->high_watermark), v->max_clients.c_str());
  }
  // Unlocked before moving to the parent, so no thread holds two servers' mutexes at once.
  hx_mutex_unlock(&v->mutex);
  if (!has_parent(v)) return 0;
  zn_config_vserver* parent = zn_config_find_vserver(config, v->member_of.c_str());
  u64 es = 0;
  // zn_config_finish refuses a configuration with a missing parent, so this arises only if that
  // check was skipped or the records changed afterwards.
  if (parent == nullptr) {
    es = es_create(ZN_ERROR_CORRUPTION, "VServer \"%s\" was not found.", v->member_of.c_str());
  } else {
    // The parent checks its own limit and then its own parent in the same way. On failure each
    // level on the way back adds its line to the error and undoes its own count.
    es = connect_one(config, parent, log, depth + 1);
    if (es)
      es_add(es, "VServer \"%s\" connection limit failed due to VServer \"%s\".", v->id.c_str(),
             parent->id.c_str());
  }
  if (es) {
    hx_mutex_lock(&v->mutex);
    v->connections--;
    hx_mutex_unlock(&v->mutex);
  }
  return es;
}

}  // namespace

// ------------------------------------------------------------------ create, check, destroy

zn_config* zn_config_create() {
  zn_config* c = new zn_config();
  c->mag1 = ZN_CONFIG_MAG1;
  zn_config_master& m = c->master;
  m.arguments = "Password/I";
  m.listen_ip = m.server_ip = m.client_ip = "*";
  // Each setting is kept as text and, where numeric, also as a value; the two are written by hand
  // here and must be changed together.
  m.port = "1062";
  m.port_value = 1062;
  m.port_retry_timeout_secs = "0";
  m.port_retry_timeout_secs_value = 0;
  m.max_clients = "16";
  m.max_clients_value = 16;
  m.memory_limit = "None";
  m.memory_limit_value = 0;
  m.huge_page_memory_limit = "0";
  m.huge_page_memory_limit_value = 0;
  m.server_dir = "/";
  m.log_file_severity = m.log_stream_severity = m.log_system_severity = m.network_log_severity =
      "Information";
  m.user = m.group = "*";
  m.timeout_millisecs = "30000";
  m.timeout_millisecs_value = 30000;
  m.hard_termination_timeout = "30";
  m.hard_termination_timeout_value = 30;
  m.idle_timeout_secs = "300";
  m.idle_timeout_secs_value = 300;
  m.znp4_verify_threads = "0";
  m.znp4_verify_threads_value = 0;
  m.needs_super = "No";
  m.needs_super_value = 0;
  // The defaults are an ordinary virtual-server record that is never linked into the vservers
  // list.
  c->defaults = zn_config_vserver_create();
  // ID, Desc, Security, ZNRootDir, User, Group, AdminEmail and FileWriteRoot have no value here
  // although they are required. The first two must come from each record, the others from the
  // record or from a defaults line.
  static const struct {
    Field field;
    const char* value;
  } kDefaults[] = {
      {F_ENABLED, "Yes"},      {F_SERVER_IP, "*"},           {F_CLIENT_IP, "*"},
      {F_TIMEOUT, "30000"},    {F_DOMAIN, "None"},           {F_DOMAIN_ALIAS, "None"},
      {F_COMPRESSION, "None"}, {F_MAX_CLIENTS, "Unlimited"}, {F_STORE_NETWORK_THREADS, "No"},
  };
  for (const auto& d : kDefaults) {
    const u64 es = set_field(c->defaults, d.field, d.value, 0);
    HX_ASSERT(es == 0, "Default field refused.");
    if (es) es_free(es);
  }
  c->vservers = nullptr;
  // Kept apart from set_mask: the built-in defaults are already set there, but a configuration
  // line may still replace each of them once.
  c->defaults_given = 0;
  c->mag2 = ZN_CONFIG_MAG2;
  return c;
}

void zn_config_check(const zn_config* config) { config_check_quick(config); }

void zn_config_destroy(zn_config* config) {
  if (config == nullptr) return;
  config_check_quick(config);
  zn_config_vserver* v = config->vservers;
  while (v != nullptr) {
    // The link is read before the record that contains it is deleted.
    zn_config_vserver* next = v->next;
    zn_config_vserver_destroy(v);
    v = next;
  }
  zn_config_vserver_destroy(config->defaults);
  config->mag1 = config->mag2 = 0;
  delete config;
}

zn_config_vserver* zn_config_vserver_create() {
  zn_config_vserver* v = new zn_config_vserver();
  vserver_init(v);
  return v;
}

void zn_config_vserver_destroy(zn_config_vserver* vserver) {
  if (vserver == nullptr) return;
  vserver_check(vserver);
  // Every successful connect must have been matched by a disconnect before the record goes.
  HX_ASSERT(vserver->connections == 0, "Connection count not zero.");
  for (auto& m : vserver->methods)
    HX_ASSERT(m.context == nullptr || m.method == ZN_SECURITY_METHOD_TLS_SHA256_AES256,
              "Incorrect security mode.");
  zn_config_security_clear(&vserver->methods);
  hx_mutex_finalise(&vserver->mutex);
  vserver->mag1 = vserver->mag2 = 0;
  delete vserver;
}

// ------------------------------------------------------------------ building

u64 zn_config_vserver_set(zn_config_vserver* vserver, const char* name, const char* value,
                          u64 line) {
  vserver_check(vserver);
  return set_by_name(vserver, name, value, line, false);
}

u64 zn_config_defaults_set(zn_config* config, const char* name, const char* value, u64 line) {
  config_check_quick(config);
  zn_config_vserver* d = config->defaults;
  for (u32 f = 0; f < F_COUNT; f++) {
    // ID and Desc are skipped so that they fall through to set_by_name at the end, which holds
    // their refusals. Unknown names end there too.
    if (!equal_nocase(name, kFieldNames[f]) || f == F_ID || f == F_DESC) continue;
    // The defaults start from the template's values: a line replaces one,
    // once.
    if ((config->defaults_given >> f) & 1u)
      return field_error("Error on line %lu, field has already appeared in this record.", line);
    const u32 bit = 1u << f;
    // The mask is restored when set_field refuses the value, since the earlier default is then
    // still in place and must still be inherited.
    const u32 was = d->set_mask;
    d->set_mask &= ~bit;
    const u64 es = set_field(d, Field(f), value, line);
    if (es) {
      d->set_mask = was;
      return es;
    }
    // Marked only after success, so a refused line does not count as the field's one appearance.
    config->defaults_given |= bit;
    return 0;
  }
  return set_by_name(d, name, value, line, true);
}

u64 zn_config_add_vserver(zn_config* config, zn_config_vserver* vserver, log_object* log) {
  config_check_quick(config);
  vserver_check(vserver);
  const zn_config_vserver* d = config->defaults;
  // The record's own fields win; only unset ones are inherited. On success the list owns the
  // record, while on any error it has not been linked and stays with the caller, possibly with
  // some defaults already copied in.
  for (u32 f = 0; f < F_COUNT; f++) {
    if (is_set(vserver, Field(f)) || !is_set(d, Field(f))) continue;
    if (f == F_SECURITY) {
      // Derived once: the defaults' keys are copied, not derived again.
      const u64 es = zn_config_security_copy(d->methods, &vserver->methods);
      if (es) return es;
      vserver->security = d->security;
    } else {
      *field_text(vserver, Field(f)) = *field_text(const_cast<zn_config_vserver*>(d), Field(f));
    }
    vserver->set_mask |= 1u << f;
  }
  // Inheritance copies text only, so the parsed values are worked out again here from the final
  // text, whether it came from the record or from the defaults.
  vserver->enabled_value =
      is_set(vserver, F_ENABLED) && equal_nocase(vserver->enabled.c_str(), "Yes");
  u8 flag = 0;
  if (yes_no(vserver->store_network_threads.c_str(), &flag))
    vserver->store_network_threads_value = flag;
  // The conversion results are ignored because set_field has already accepted the same text, here
  // or in the defaults.
  if (equal_nocase(vserver->max_clients.c_str(), "Unlimited"))
    vserver->max_clients_value = ZN_CONFIG_UNLIMITED;
  else if (!vserver->max_clients.empty())
    (void)hx_string_to_u32(vserver->max_clients.c_str(), &vserver->max_clients_value);
  if (!vserver->timeout_millisecs.empty())
    (void)hx_string_to_u32(vserver->timeout_millisecs.c_str(), &vserver->timeout_millisecs_value);
  // Checked after inheritance, so a default satisfies a requirement. The first gap in the order of
  // kRequired is the one reported.
  for (Field f : kRequired)
    if (!is_set(vserver, f))
      return es_create(ZN_CONFIG_NO_ERROR_CODE, "The field \"%s\" is missing from this record.",
                       kFieldNames[f]);
  // Points at the link to fill: the list head when the list is empty, otherwise the last record's
  // next. One pass thus finds the end, keeps the order of addition and looks for duplicates.
  zn_config_vserver** tail = &config->vservers;
  for (zn_config_vserver* v = config->vservers; v != nullptr; v = v->next) {
    // IDs that differ only in case clash here, whereas zn_config_find_vserver compares exactly, so
    // MemberOf must repeat the parent's ID in the same case.
    if (equal_nocase(v->id.c_str(), vserver->id.c_str()))
      return field_error("Duplicate ID on line %lu. Each virtual server must have a unique ID.",
                         vserver->id_line);
    tail = &v->next;
  }
  for (const auto& m : vserver->methods)
    if (m.method == ZN_SECURITY_METHOD_NONE && log != nullptr)
      log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__,
                 "Virtual server \"%s\" offers the None security method: its clients are not "
                 "authenticated and their traffic is not encrypted.",
                 vserver->id.c_str());
  vserver->next = nullptr;
  *tail = vserver;
  return 0;
}

u64 zn_config_finish(zn_config* config) {
  config_check_quick(config);
  if (config->vservers == nullptr)
    return es_create(ZN_CONFIG_NO_ERROR_CODE,
                     "You must provide at least one virtual server record.");
  // Run after all additions because a record may name a parent that is added later.
  for (zn_config_vserver* v = config->vservers; v != nullptr; v = v->next) {
    std::vector<const zn_config_vserver*> chain{v};
    const zn_config_vserver* at = v;
    while (has_parent(at)) {
      const zn_config_vserver* parent = zn_config_find_vserver(config, at->member_of.c_str());
      if (parent == nullptr)
        return es_create(ZN_CONFIG_NO_ERROR_CODE, "VServer \"%s\" was not found.",
                         at->member_of.c_str());
      // The whole path is compared, not just its start, so a loop further up is caught as well.
      // For A in B, B in C and C in B, the walk from A holds A, B, C when B comes up again. A
      // server that names itself fails at the first step.
      for (const auto* seen : chain)
        if (seen == parent)
          return es_create(ZN_CONFIG_NO_ERROR_CODE,
                           "Circular reference in virtual server membership for \"%s\".",
                           v->id.c_str());
      chain.push_back(parent);
      at = parent;
    }
  }
  return 0;
}

// ------------------------------------------------------------------ security

u64 zn_config_security_parse(const char* text, std::vector<zn_config_security_method>* out,
                             std::string* shown) {
  std::string copy = text != nullptr ? text : "";
  std::string kept;
  u64 es = 0;
  size_t start = 0;
  // The <= lets the walk reach an empty last item, which is then ignored. For text of length 3
  // with its comma at 1, start goes 0, 2, 4 and the loop ends.
  while (es == 0 && start <= copy.size()) {
    size_t comma = copy.find(',', start);
    if (comma == std::string::npos) comma = copy.size();
    std::string item;
    // Reserving the full length keeps push_back from reallocating, which would leave a part of a
    // password in a freed buffer that wipe cannot reach.
    item.reserve(comma - start);
    for (size_t i = start; i < comma; i++)
      if (copy[i] != ' ' && copy[i] != '\t') item.push_back(copy[i]);
    // Blanks are removed inside an item too, so the pass phrase "a b" is used as "ab". Empty
    // items, as in "x,,y", are skipped.
    if (!item.empty()) es = parse_item(item, out, &kept);
    wipe(&item);
    start = comma + 1;
  }
  wipe(&copy);
  if (es) {
    // Clears the whole vector, including any entries the caller had in it before the call.
    zn_config_security_clear(out);
    return es;
  }
  if (shown != nullptr) *shown = kept;
  return 0;
}

u64 zn_config_security_copy(const std::vector<zn_config_security_method>& from,
                            std::vector<zn_config_security_method>* out) {
  for (const auto& m : from) {
    zn_config_security_method c = m;
    // The plain copy shares the source's context pointer. It is dropped and a new context is
    // loaded from the same files, because each record destroys its own; sharing one would destroy
    // it twice.
    c.context = nullptr;
    if (m.method == ZN_SECURITY_METHOD_TLS_SHA256_AES256) {
      const u64 es = make_context(m.files, &c.context);
      if (es) {
        // As in zn_config_security_parse, a failure leaves the output empty, not half filled.
        zn_config_security_clear(out);
        return es;
      }
    }
    out->push_back(c);
  }
  return 0;
}

void zn_config_security_clear(std::vector<zn_config_security_method>* methods) {
  // The contexts have to be destroyed one by one here, before the vector forgets the pointers.
  for (auto& m : *methods) wipe_method(&m);
  methods->clear();
}

// ------------------------------------------------------------------ look-ups

zn_config_vserver* zn_config_get_defaults(zn_config* config) {
  HX_ASSERT(config != nullptr, "Master record is NULL.");
  // Repeats the assertion's condition, so that null is still answered if HX_ASSERT returns.
  if (config == nullptr) return nullptr;
  return config->defaults;
}

zn_config_vserver* zn_config_find_vserver(zn_config* config, const char* id) {
  config_check_quick(config);
  if (id == nullptr) return nullptr;
  for (zn_config_vserver* v = config->vservers; v != nullptr; v = v->next)
    if (v->id == id) return v;
  return nullptr;
}

zn_config_vserver* zn_config_find_vserver_by_domain(zn_config* config, const char* name) {
  config_check_quick(config);
  if (name == nullptr) return nullptr;
  zn_config_vserver* found = nullptr;
  // Matches are counted per server, so one whose domain and alias both fit counts once, while a
  // name claimed by two servers is ambiguous and finds none.
  u32 matches = 0;
  for (zn_config_vserver* v = config->vservers; v != nullptr; v = v->next) {
    bool match = zn_config_is_set(v->domain.c_str()) && equal_nocase(v->domain.c_str(), name);
    if (!match && zn_config_is_set(v->domain_alias.c_str())) {
      const std::string& a = v->domain_alias;
      size_t i = 0;
      // Splits the aliases at commas, blanks and tabs. In "a.com, b.com" the first turn compares
      // positions 0 to 4, then the separators at 5 and 6 are skipped and the second name starts at
      // 7. Trailing separators give an empty token, which is not compared.
      while (!match && i < a.size()) {
        while (i < a.size() && (a[i] == ',' || a[i] == ' ' || a[i] == '\t')) i++;
        size_t j = i;
        while (j < a.size() && a[j] != ',' && a[j] != ' ' && a[j] != '\t') j++;
        if (j > i) match = equal_nocase(a.substr(i, j - i).c_str(), name);
        i = j;
      }
    }
    if (match) {
      found = v;
      matches++;
    }
  }
  return matches == 1 ? found : nullptr;
}

std::string zn_config_create_from_znrootdir(const zn_config_vserver* vserver) {
  HX_ASSERT(vserver != nullptr, "zn_config_create_from_znrootdir: NULL configuration master.");
  if (vserver == nullptr) return std::string();
  return vserver->znrootdir;
}

// Null and "None" in any case mean not set, but an empty string counts as set, so callers for whom
// empty means nothing test for it themselves.
bool zn_config_is_set(const char* text) { return text != nullptr && !equal_nocase(text, "None"); }

std::vector<std::string> zn_config_vserver_field_names() {
  std::vector<std::string> names;
  for (u32 f = 0; f < F_COUNT; f++) {
    // ID is left out, so the position in the returned list is not the Field value.
    if (f != F_ID) names.push_back(kFieldNames[f]);
  }
  return names;
}

std::vector<std::string> zn_config_tunnel_socket_paths(const char* list) {
  std::vector<std::string> paths;
  if (list == nullptr || list[0] == '\0' || !zn_config_is_set(list)) return paths;
  const char* start = list;
  // Empty elements are kept: "/a:" gives "/a" and "". That lets legal_socket_list refuse them
  // instead of overlooking them.
  for (;;) {
    const char* colon = std::strchr(start, ':');
    if (colon == nullptr) {
      paths.emplace_back(start);
      return paths;
    }
    paths.emplace_back(start, colon);
    start = colon + 1;
  }
}

bool zn_config_tunnel_socket_listed(const zn_config_vserver* vserver, const char* path) {
  vserver_check(vserver);
  if (path == nullptr || path[0] == '\0') return false;
  for (const std::string& listed : zn_config_tunnel_socket_paths(vserver->tunnel_sockets.c_str()))
    if (listed == path) return true;
  return false;
}

// ------------------------------------------------------------------ connections

u64 zn_config_vserver_connect(zn_config* config, zn_config_vserver* vserver, log_object* log) {
  config_check_quick(config);
  HX_ASSERT(vserver != nullptr, "NULL virtual server.");
  if (vserver == nullptr) return es_create(ZN_ERROR_INTERNAL, "NULL virtual server.");
  vserver_check(vserver);
  // A success must be matched by one zn_config_vserver_disconnect on the same server. A failure
  // must not be, as connect_one has already given back the counts it took.
  return connect_one(config, vserver, log, 0);
}

void zn_config_vserver_disconnect(zn_config* config, zn_config_vserver* vserver) {
  config_check_quick(config);
  vserver_check(vserver);
  u32 depth = 0;
  // Follows the same chain as connect_one, with the same bound on depth, and holds one mutex at a
  // time.
  for (zn_config_vserver* v = vserver; v != nullptr && depth <= 1024; depth++) {
    hx_mutex_lock(&v->mutex);
    const bool zero = v->connections == 0;
    // A count already at zero stays there instead of wrapping round to a huge number that would
    // block every later client. The assertion waits until the mutex is released.
    if (!zero) v->connections--;
    hx_mutex_unlock(&v->mutex);
    HX_ASSERT(!zero, "Attempt to release virtual server with zero reference count.");
    if (!has_parent(v)) return;
    zn_config_vserver* parent = zn_config_find_vserver(config, v->member_of.c_str());
    // If the assertion returns, a missing parent ends the loop through its null test.
    HX_ASSERT(parent != nullptr, "Parent VServer is referred to, but cannot be found.");
    v = parent;
  }
}
