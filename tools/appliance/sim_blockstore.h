// vexa-sim's block-store service: Zarnel's own block-store server, run in
// the simulator's process over the local store engine (pools on disk below
// zn_dir/stores/, zarnel/local/zn_local_engine.h) or the in-memory one
// (sim_memory_engine.h), so that the block-store API and the plug-in's
// bridge have a server to talk to.
//
// Pools (zn_engine local, the default): before the server listens, each
// virtual server's root that is no pool yet is made one (the settings'
// defaults, or the small profile with zn_profile small, then the zn_setting
// values); an existing pool keeps what it was made with, and takes the
// zn_setting values through the local update, whose rules refuse a
// create-time value that differs. The simulator holds every pool open for
// its run (sim_local_engine.h); at a clean stop close_pools closes them
// with save and says what each holds.
//
// At start the service writes "zarnel_config.txt" into its directory
// (zn_dir) from the simulator's configuration, reads it back with the
// configuration reader exactly as a block-store server reads its own, and
// runs the server loop on a thread of its own:
//   - master: the bind address and zn_port, zn_max_clients,
//     zn_master_timeout_ms, zn_master_idle_timeout_secs, the log file in zn_dir, no PID file, no
//     change of user or group;
//   - one virtual server per modelled storage server (its name as ID, its
//     store under zn_dir/stores/NAME/), plus "ost", "hybrid-dedupe",
//     "ost-no-encrypt" and "hybrid-dedupe-no-encrypt" (the IDs the
//     plug-in's bridge names), which share the first server's store;
//   - security: SHA256-AES256, SHA-AES, SHA256-None and SHA-None with the
//     password of the simulator user zn_user, and TLS-SHA256-AES256 over
//     the certificates of tls_dir when it is set; zn_security replaces the
//     list. The file holds keys only ("SHA-"/"SHA256-" and the hexadecimal
//     K = H(H(P))), never a password, and is mode 0600 in a 0700 directory.
//
// Stopping: the server loop watches the process's termination flags
// (SIGINT soft, SIGTERM hard, raised by Halvex's signal thread, which the
// program starts before any other thread); once it returns, the program
// stops the other services.
//
// Thread safety: one BlockStore is driven by one thread (the program's
// main); the server runs on the service's own thread.
#ifndef KORVANE_TOOLS_APPLIANCE_SIM_BLOCKSTORE_H_
#define KORVANE_TOOLS_APPLIANCE_SIM_BLOCKSTORE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vexa {

struct Config;
class SimEngine;

// The block-store keys of the simulator's configuration (zn_*, block_store).
struct BlockStoreConfig {
  bool enabled = false;   // block_store; setting zn_port turns it on too
  int port = 1062;        // zn_port; 0: any free port
  std::string port_file;  // zn_port_file: the bound port is written there
  std::string dir;        // zn_dir; "": a private temporary directory
                          // removed at exit
  // zn_security, METHOD[:PASSWORD] each; empty: the default list. A
  // password method without a password takes zn_user's; TLS-SHA256-AES256
  // without one takes tls_dir's certificates.
  std::vector<std::string> security;
  std::vector<std::string> settings;        // zn_setting, Name=Value each
  std::vector<std::string> vserver_fields;  // zn_vserver_field, ID:Field:Value
  uint32_t max_clients = 16;                // zn_max_clients, 0..1500
  std::string engine = "local";             // zn_engine: local, memory or none
  bool operation_logging = false;           // zn_operation_logging: the pools' flag
  std::string profile = "default";          // zn_profile: default or small (new pools)
  std::string user;                         // zn_user; "": first by name
  uint32_t master_timeout_ms = 30000;       // zn_master_timeout_ms
  uint32_t master_idle_timeout_secs = 300;  // zn_master_idle_timeout_secs, at least 1
  // zn_file_root: the FileWriteRoot of the virtual servers (the local
  // store and retrieve transactions open files only beneath it); "":
  // zn_dir/files/. Made absolute and created 0700 at start.
  std::string file_root;
  // zn_feature_off, each a feature's name, its name without the
  // "ZN_SERVER_FEATURES_" prefix or its bit: left out of the Hello reply.
  std::vector<std::string> features_off;
};

// Applies one block-store key (block_store or a zn_ key); false with
// *error set for a bad value or an unknown zn_ key. The values of
// zn_setting and zn_vserver_field are checked for their form here and for
// their meaning at start (the settings' validity rules, the configuration
// reader), where a refusal names the value.
bool apply_block_store_setting(const std::string& key, const std::string& value,
                               BlockStoreConfig* zn, std::string* error);
// The block-store rows of --help, in settings_help()'s layout.
std::string block_store_settings_help();

// ------------------------------------------------------------ configuration file

// The text of "zarnel_config.txt" for the simulator's configuration, with
// `dir` (absolute, ending in '/') as zn_dir. Storage-server names that are
// not valid IDs, or that repeat one in another letter case, are left out
// with a line in *warnings. False with *error set when the security list
// cannot be made (unknown method, no user to take a password from, TLS
// without certificates, a certificate path the Security syntax cannot
// hold) or a zn_vserver_field names no virtual server, an unknown field or
// the ID. Values are written with '$' doubled, so that no text of the
// simulator's configuration expands as a macro.
bool zarnel_config_text(const Config& cfg, const std::string& dir, std::string* text,
                        std::vector<std::string>* warnings, std::string* error);

// The virtual-server IDs the file lists for the configuration, in file
// order (for tests and messages).
std::vector<std::string> zarnel_vserver_ids(const Config& cfg);

// K = H(H(P)) of a password for a password method, as the file and a
// client's Authenticate expect it: "SHA-" and 40 hexadecimal digits for
// SHA-AES and SHA-None, "SHA256-" and 64 for SHA256-AES256 and
// SHA256-None.
std::string zarnel_key_text(uint32_t method, const std::string& password);

// ------------------------------------------------------------ the service

// Writes "PORT\n" to a new file beside `path` and renames it there, so that
// a reader never sees a part of it. False when it could not.
bool write_port_file(const std::string& path, uint16_t port);

class BlockStore {
 public:
  explicit BlockStore(const Config& cfg);
  ~BlockStore();  // stops (hard termination) and removes a private zn_dir
  BlockStore(const BlockStore&) = delete;
  BlockStore& operator=(const BlockStore&) = delete;

  // Makes zn_dir (0700; a given one must not be open to group or others),
  // writes and reads back the configuration file, builds the stores'
  // settings (zn_setting, checked by the validity rules) and registers the
  // engine. False with *error set; nothing runs then.
  bool prepare(std::string* error);
  // Runs the server on its own thread and waits until it listens (the
  // port is known) or has failed. False with *error set.
  bool start(std::string* error);
  // After a failed start(): the server returned before it listened (most
  // often a port it could not bind), rather than failing to be set up.
  bool bind_failed() const;
  // The listening port (after start()).
  uint16_t port() const;
  // The simulator's view of the registered engine (after prepare()); NULL
  // with zn_engine none. It lives as long as the BlockStore.
  SimEngine* engine() const;
  // The configuration file's path (after prepare()).
  const std::string& config_path() const;
  // At a clean stop, after the server returned and the services reading
  // the engine stopped: closes every pool with save (zn_engine local) and
  // gives one line per pool, "pool ROOT: blobs=N input_bytes=N
  // stored_bytes=N disk_bytes=N". False with *error set when a close
  // failed. Nothing to do for the other engines.
  bool close_pools(std::vector<std::string>* lines, std::string* error);
  // Waits for the server to return, which it does once a termination flag
  // is raised. 0, or -1 when it failed (*error set).
  int wait(std::string* error);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexa

#endif  // KORVANE_TOOLS_APPLIANCE_SIM_BLOCKSTORE_H_
