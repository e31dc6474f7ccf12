// The block-store server's configuration: the master server, the defaults
// and the virtual servers clients select by ID or domain, each with its
// security methods (method, derived key, TLS context) and connection limit.
//
// Building: zn_config_create gives a configuration whose master holds the
// template's values and whose defaults are Enabled "Yes", ServerIP and
// ClientIP "*", TimeoutMillisecs 30000, Domain, DomainAlias and Compression
// "None", MaxClients "Unlimited", StoreNetworkThreads "No". Fields are set
// by name (letter case ignored) on the defaults or on a virtual server made
// with zn_config_vserver_create, which zn_config_add_vserver completes from
// the defaults, checks and appends (file order). zn_config_finish checks
// that there is at least one virtual server and the membership chains.
//
// Keys are derived once per Security text: a virtual server that takes its
// Security from the defaults gets a copy of the defaults' derived methods
// (the same keys; for TLS a context made from the same file list). Pass
// phrases are wiped once derived, and the kept Security texts show "*" in
// place of every password (certificate file lists stay).
//
// Ownership: the configuration owns its records; zn_config_destroy frees
// them (and wipes the keys). A virtual server not yet added is freed with
// zn_config_vserver_destroy. Texts returned stay valid while the
// configuration lives.
//
// Errors: error stacks (hx_error.h): code 10028 for security items, -1 for
// other field checks, 10019 and 6 from connecting. NULL arguments where a
// record is required are fatal assertions.
//
// Thread safety: build and destroy on one thread. Once finished, look-ups
// read only, and connect and disconnect may run on any thread: each virtual
// server's mutex guards its count and watermark, and connecting holds one
// server's mutex at a time while walking up the membership chain.
#ifndef ZARNEL_CONFIG_ZN_CONFIG_H
#define ZARNEL_CONFIG_ZN_CONFIG_H

#include <string>
#include <vector>

#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_types.h"

struct hx_secure_context_t;
struct log_object;

inline constexpr u32 ZN_CONFIG_MAG1 = 0x5a43464d;
inline constexpr u32 ZN_CONFIG_MAG2 = 0xa1c9e07b;
inline constexpr u32 ZN_CONFIG_VSERVER_MAG1 = 0x5a435653;
inline constexpr u32 ZN_CONFIG_VSERVER_MAG2 = 0x6e1b3d29;
inline constexpr u32 ZN_CONFIG_UNLIMITED = 0xFFFFFFFFu;
inline constexpr u32 ZN_CONFIG_NO_ERROR_CODE = 0xFFFFFFFFu;  // the reader's code -1
// The longest path a Unix socket's address holds (sun_path less its
// terminator).
inline constexpr u64 ZN_CONFIG_SOCKET_PATH_MAX = 107;

// One security method a virtual server offers.
struct zn_config_security_method {
  u32 method;                    // 1, 4 to 8 (zarnel/client/zn_security_method.h)
  std::string files;             // method 8: the certificate file list; else empty
  u8 key[32];                    // K = H(H(P)) or the key given in hexadecimal
  u32 key_length;                // 20 (SHA-1 methods), 32 (SHA-256 methods), else 0
  hx_secure_context_t* context;  // method 8 only; owned
};

struct zn_config_vserver {
  u32 mag1;
  std::string id;
  std::string enabled;
  u8 enabled_value;
  std::string desc;
  std::string member_of;
  std::string domain;
  std::string domain_alias;
  std::string server_ip;
  std::string client_ip;
  std::string security;  // passwords shown as "*"
  std::vector<zn_config_security_method> methods;
  std::string compression;
  std::string znrootdir;
  std::string user;
  std::string group;
  std::string timeout_millisecs;
  u32 timeout_millisecs_value;
  std::string admin_email;
  std::string file_write_root;
  std::string max_clients;
  u32 max_clients_value;
  std::string store_network_threads;
  u8 store_network_threads_value;
  // The Unix sockets of this host Tunnel may relay: ":"-separated absolute
  // paths, compared whole; empty (the default) or "None" lists none, so
  // Tunnel is off.
  std::string tunnel_sockets;
  hx_mutex mutex;  // "virtual server access": guards the two counts below
  u32 high_watermark;
  u32 connections;
  u32 set_mask;  // which fields were set (bit per field, internal)
  u64 id_line;   // the line that set the ID (the duplicate message names it)
  zn_config_vserver* next;
  u32 mag2;
};

struct zn_config_master {
  std::string arguments;
  std::string listen_ip;
  std::string server_ip;
  std::string client_ip;
  std::string port;
  u32 port_value;
  std::string port_retry_timeout_secs;
  u32 port_retry_timeout_secs_value;
  std::string max_clients;
  u32 max_clients_value;
  std::string memory_limit;
  u64 memory_limit_value;
  std::string huge_page_memory_limit;
  u64 huge_page_memory_limit_value;
  std::string server_dir;
  std::string log_file;
  std::string log_file_severity;
  std::string log_stream_severity;
  std::string log_system_severity;
  std::string network_log_severity;
  std::string pid_file;
  std::string user;
  std::string group;
  std::string timeout_millisecs;
  u32 timeout_millisecs_value;
  std::string hard_termination_timeout;
  u32 hard_termination_timeout_value;
  std::string idle_timeout_secs;  // how long a connection may wait between transactions
  u32 idle_timeout_secs_value;
  // Threads that check a ZNP4 store's received blocklets; 0 (the default)
  // sizes them from the cores, at most 4.
  std::string znp4_verify_threads;
  u32 znp4_verify_threads_value = 0;
  std::string needs_super;
  u8 needs_super_value;
  std::string admin_email;
};

struct zn_config {
  u32 mag1;
  zn_config_master master;
  zn_config_vserver* defaults;
  zn_config_vserver* vservers;  // file order
  u32 defaults_given;           // defaults fields set by a line (bit per field)
  u32 mag2;
};

// ------------------------------------------------------------------ create, check, destroy
zn_config* zn_config_create();
// Asserts "Configuration is NULL.", "MAG1.", "MAG2.".
void zn_config_check(const zn_config* config);
// Frees every record; a virtual server with connections asserts
// "Connection count not zero.". NULL is ignored.
void zn_config_destroy(zn_config* config);

// A new, empty virtual-server record (not yet in the configuration).
zn_config_vserver* zn_config_vserver_create();
void zn_config_vserver_destroy(zn_config_vserver* vserver);

// ------------------------------------------------------------------ building
// Sets one virtual-server field (the names of the file: "ID", "Enabled",
// "Desc", "MemberOf", "Domain", "DomainAlias", "ServerIP", "ClientIP",
// "Security", "Compression", "ZNRootDir", "User", "Group",
// "TimeoutMillisecs", "AdminEmail", "FileWriteRoot", "MaxClients",
// "StoreNetworkThreads", "TunnelSockets"). "Security" derives its methods
// at once. `line`
// is the number the messages name (the file's line; builders in code pass
// their own count).
u64 zn_config_vserver_set(zn_config_vserver* vserver, const char* name, const char* value,
                          u64 line);
// The same on the defaults record ("ID" and "Desc" refused).
u64 zn_config_defaults_set(zn_config* config, const char* name, const char* value, u64 line);
// Fills the fields the record lacks from the defaults, checks that none is
// missing and that the ID is unique (letter case ignored), and appends it;
// the configuration then owns it. On failure the caller still owns it. A
// server offering "None" logs a Warning (log may be NULL).
u64 zn_config_add_vserver(zn_config* config, zn_config_vserver* vserver, log_object* log);
// At least one virtual server; every MemberOf chain ends, without a circle.
u64 zn_config_finish(zn_config* config);

// ------------------------------------------------------------------ security
// Parses a Security value into methods (errors code 10028). On success the
// text's passwords are replaced by "*" in *shown (may be NULL).
u64 zn_config_security_parse(const char* text, std::vector<zn_config_security_method>* out,
                             std::string* shown);
// Copies derived methods (keys copied; TLS contexts made again from their
// file lists).
u64 zn_config_security_copy(const std::vector<zn_config_security_method>& from,
                            std::vector<zn_config_security_method>* out);
// Wipes the keys and frees the contexts; the vector is left empty.
void zn_config_security_clear(std::vector<zn_config_security_method>* methods);

// ------------------------------------------------------------------ look-ups
// Asserts "Master record is NULL." for a NULL configuration.
zn_config_vserver* zn_config_get_defaults(zn_config* config);
// Exact match of the ID; NULL when none.
zn_config_vserver* zn_config_find_vserver(zn_config* config, const char* id);
// The one server whose Domain or a DomainAlias word equals the name (case
// ignored); NULL when none or more than one matches.
zn_config_vserver* zn_config_find_vserver_by_domain(zn_config* config, const char* name);
// A copy of the server's ZNRootDir. Asserts "zn_config_create_from_znrootdir: NULL configuration
// master." for a NULL server.
std::string zn_config_create_from_znrootdir(const zn_config_vserver* vserver);
// True unless the text is "None" (case ignored). NULL is not set.
bool zn_config_is_set(const char* text);
// The names of a virtual server's fields in its record's order, all but
// ID (which names the server): what a caller may set on one.
std::vector<std::string> zn_config_vserver_field_names();
// The paths of a TunnelSockets text, in order (empty items kept, so that a
// check sees them); none for an empty text or "None".
std::vector<std::string> zn_config_tunnel_socket_paths(const char* list);
// True when `path` equals one of the server's TunnelSockets byte for byte
// (no normalising: "/a//b" is not "/a/b"). An empty path is never listed.
bool zn_config_tunnel_socket_listed(const zn_config_vserver* vserver, const char* path);

// ------------------------------------------------------------------ connections
// Counts one connection on the server and on each ancestor; refuses with
// 10019 at a limit (restoring the counts already raised). Asserts "NULL
// virtual server.". log may be NULL.
u64 zn_config_vserver_connect(zn_config* config, zn_config_vserver* vserver, log_object* log);
// Drops the count of the server and each ancestor. Asserts "Attempt to
// release virtual server with zero reference count." and "Parent VServer
// is referred to, but cannot be found.".
void zn_config_vserver_disconnect(zn_config* config, zn_config_vserver* vserver);

#endif
