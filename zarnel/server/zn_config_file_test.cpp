// The configuration file reader over files written into a temporary
// directory: grammar and checks, macros and start-up arguments, the
// permission warning, and a simulator-style file whose virtual server
// authenticates a client over a loopback pair.
#include "zarnel/server/zn_config_file.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halvex/containers/hx_linemac.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_socket.h"
#include "halvex/net/hx_transact.h"
#include "halvex/net/hx_transact_test_support.h"
#include "zarnel/client/zn_client_testing.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/config/zn_config.h"
#include "zarnel/session/zn_trans_auth.h"
#include "zarnel/session/zn_trans_auth_server.h"
#include "testsupport/scratch_dir.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace zn_config_file_test {

// Collects the log's messages for later searching. The mutex is needed because the loopback test
// hands the same log to a server thread.
struct Lines {
  std::mutex mutex;
  std::vector<std::pair<u32, std::string>> lines;
  // Static so that it can be registered as a callback; arg is the Lines object SetUp passes to
  // log_set_callback. Level and text are kept, the other arguments are dropped.
  static void keep(void* arg, u32 level, const char*, const char*, const char*, const char*, u32,
                   const char* message) {
    auto* self = static_cast<Lines*>(arg);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->lines.emplace_back(level, message);
  }
  // Substring search over the messages kept so far, whatever their level. It takes the mutex
  // itself, so the caller must not already hold it.
  bool mentions(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& l : lines)
      if (l.second.find(part) != std::string::npos) return true;
    return false;
  }
};

// The parts of a file; the tests change one part at a time.
struct File {
  std::string head = "=====(BeginZarnelServerConfigV1)=====\n";
  std::vector<std::string> master = {"Arguments None",
                                     "ListenIP *",
                                     "ServerIP *",
                                     "ClientIP *",
                                     "Port 1062",
                                     "MemoryLimit None",
                                     "ServerDir /srv/zarnel/",
                                     "LogFile $D.zarnel_master.log",
                                     "PIDFile $D.zarnel.pid",
                                     "User *",
                                     "Group *",
                                     "TimeoutMillisecs 30000",
                                     "NeedsSuper No",
                                     "AdminEmail root@localhost"};
  // Tests search the log for the word "secret", so the password here must be a word that no
  // ordinary message contains.
  std::vector<std::string> defaults = {"Security SHA256-AES256:secret", "Compression *"};
  // Tests also change this record by index, from 0 for ID and 1 for Desc up to 5 for AdminEmail
  // and 6 for FileWriteRoot, so the order matters.
  std::vector<std::vector<std::string>> vservers = {
      {"ID main", "Desc Main store", "ZNRootDir /srv/zarnel/main/", "User *", "Group *",
       "AdminEmail a@b", "FileWriteRoot /srv/files/"}};
  std::string tail = "=====(EndZarnelServerConfigV1)=====\n";

  // Unchanged, the parts make 31 lines: 1 for the head, 16 for the master section, 4 for the
  // defaults, 9 for the virtual server and 1 for the tail.
  std::string text() const {
    std::string t = head + "-----(BeginMasterServer)-----\n";
    for (const auto& l : master) t += l + "\n";
    t += "-----(EndMasterServer)-----\n-----(BeginDefaultSettings)-----\n";
    for (const auto& l : defaults) t += l + "\n";
    t += "-----(EndDefaultSettings)-----\n";
    for (const auto& v : vservers) {
      t += "-----(BeginVirtualServer)-----\n";
      for (const auto& l : v) t += l + "\n";
      t += "-----(EndVirtualServer)-----\n";
    }
    return t + tail;
  }
};

// Holds one configuration at a time: read() replaces config_ and TearDown frees the last one. A
// virtual server pointer taken from config_ must therefore not be used after another read().
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    zn_client_testing::start_halvex();
    log_ = log_create_console("zn_config_file_test");
    // The log gets a bare pointer to lines_. That holds because TearDown destroys the log before
    // the fixture's members go away.
    log_set_callback(log_, Lines::keep, &lines_);
    std::string dir = test_scratch::path("zn_config_file_XXXXXX");
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and path_ can be
    // built only from the finished name.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    path_ = dir_ + "/zarnel_config.txt";
    macros_ = lm_create();
  }
  void TearDown() override {
    zn_config_destroy(config_);
    lm_destroy(macros_);
    log_destroy(log_);
    // rmdir removes only an empty directory, so the file has to go first.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
    // The terminal path is not part of a configuration and would outlast this test, leaving later
    // ones with a path into a removed directory.
    zn_config_set_terminal_path(nullptr);
  }
  void write(const std::string& text, mode_t mode = 0600) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the reader opens it.
    std::ofstream(path_, std::ios::trunc) << text;
    // Set explicitly because the umask cuts the mode at creation, and truncating an existing file
    // keeps the mode of the previous case.
    chmod(path_.c_str(), mode);
  }
  // Reads the file; "" on success, else the error's messages on one line.
  std::string read(const File& f, mode_t mode = 0600) {
    write(f.text(), mode);
    // Freed and cleared before the new read, so that config_ does not keep a pointer to the old
    // configuration when the read fails.
    zn_config_destroy(config_);
    config_ = nullptr;
    const u64 es = zn_config_read(path_.c_str(), macros_, &config_, log_);
    if (es == 0) return "";
    EXPECT_EQ(config_, nullptr);
    // Written on failure only; after a successful read code_ still holds the code of an earlier
    // failure. A code of -1 shows up here as 4294967295.
    code_ = es_code(es);
    // The text is copied into a string before es_free releases the stack it was made from.
    std::string t = es_text(es, ES_LAYOUT_LINE);
    es_free(es);
    return t;
  }

  log_object* log_ = nullptr;
  Lines lines_;
  std::string dir_, path_;
  linemac* macros_ = nullptr;
  zn_config* config_ = nullptr;
  u32 code_ = 0;
};

TEST_F(ConfigFile, ReadsRecordsWithDefaultsCopied) {
  File f;
  f.master.push_back("HardTerminationTimeout 45");
  f.master.push_back("IdleTimeoutSecs 60");
  f.master.push_back("ZNP4VerifyThreads 2");
  f.master.push_back("# a comment inside the master section");
  // Neither virtual server has a Security or Compression line, so both must come from the defaults
  // section. LogFile and MasterLog are accepted here without an error.
  f.vservers.push_back({"ID child", "Desc Child", "MemberOf main", "ZNRootDir /srv/zarnel/child/",
                        "User *", "Group *", "AdminEmail c@d", "FileWriteRoot /srv/files/",
                        "MaxClients 3", "LogFile ignored", "MasterLog ignored"});
  // Comments and blank lines may follow the end marker; other text there is an error, as the last
  // case of ChecksAndMessages shows.
  f.tail += "# trailing comment\n\n";
  ASSERT_EQ(read(f), "");
  EXPECT_EQ(config_->master.port_value, 1062u);
  EXPECT_EQ(config_->master.hard_termination_timeout_value, 45u);
  EXPECT_EQ(config_->master.idle_timeout_secs_value, 60u);
  EXPECT_EQ(config_->master.znp4_verify_threads_value, 2u);
  // MaxClients is left out of both record kinds and gets a different default in each: 16 for the
  // master, ZN_CONFIG_UNLIMITED for a virtual server.
  EXPECT_EQ(config_->master.max_clients_value, 16u);
  EXPECT_EQ(config_->master.log_file_severity, "Information");
  zn_config_vserver* main = zn_config_find_vserver(config_, "main");
  zn_config_vserver* child = zn_config_find_vserver(config_, "child");
  ASSERT_NE(main, nullptr);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(main->next, child);
  // The stored text has "*" in place of the password; what authentication needs is in methods.
  EXPECT_EQ(main->security, "SHA256-AES256:*");
  ASSERT_EQ(main->methods.size(), 1u);
  EXPECT_EQ(main->methods[0].method, 6u);
  EXPECT_EQ(main->compression, "*");
  EXPECT_EQ(main->max_clients_value, ZN_CONFIG_UNLIMITED);
  EXPECT_EQ(child->max_clients_value, 3u);
  EXPECT_EQ(child->member_of, "main");
  // $D depends on the user running the test, so only the last character of ".log" is compared.
  EXPECT_EQ(std::string(config_->master.log_file).back(), 'g');
  EXPECT_FALSE(lines_.mentions("secret"));
}

// One case per check: a line replaced (or added) in one part of the file.
TEST_F(ConfigFile, ChecksAndMessages) {
  struct Case {
    std::function<void(File*)> change;
    std::string message;  // part of the error's text
  };
  // These helpers return a closure that runs later, in the loop below. They capture the text by
  // value, because the reference parameter may name a temporary that is gone by then.
  auto master = [](const std::string& l) { return [l](File* f) { f->master.push_back(l); }; };
  auto set_master = [](size_t i, const std::string& l) {
    return [i, l](File* f) { f->master[i] = l; };
  };
  auto vs = [](const std::string& l) { return [l](File* f) { f->vservers[0].push_back(l); }; };
  auto dflt = [](const std::string& l) { return [l](File* f) { f->defaults.push_back(l); }; };
  const std::vector<Case> cases = {
      {master("Bogus 1"), "Unknown Master Server field name \"Bogus\" at start of line 17."},
      {master("hardterminationtimeout 30"),
       "Unknown Master Server field name \"hardterminationtimeout\""},
      {master("HardTerminationTimeout 9"),
       "On line 17, field HardTerminationTimeout must be in the range [10,10000000]."},
      {master("IdleTimeoutSecs 0"), "On line 17, field IdleTimeoutSecs must be at least 1."},
      {master("ZNP4VerifyThreads 65"),
       "On line 17, field ZNP4VerifyThreads must be in the range [0,64]."},
      {set_master(4, "Port 65536"), "On line 7, port must be in the range [0,65535]."},
      {master("PortRetryTimeoutSecs 10000001"), "port timeout is greater than 10000000."},
      {master("MaxClients 1501"), "maximum number of clients must not be greater than 1500."},
      {master("MaxMemK 100"),
       "the \"MaxMemK\" field has been replaced by the \"MemoryLimit\" field. The default unit "
       "has also changed from kilobytes to bytes."},
      {set_master(5, "MemoryLimit 256M"),
       "Invalid MemoryLimit on line 8, the  minimum memory limit is"},
      {set_master(5, "MemoryLimit lots"), "Invalid MemoryLimit on line 8."},
      {master("HugePageMemoryLimit x"), "Invalid HugePageMemoryLimit on line 17."},
      {set_master(6, "ServerDir /srv"),
       "ServerDir must consist of a legal absolute directory path. Note: Include the trailing "
       "delimiter (e.g. \"/home/vserver/\")."},
      {master("LogFileSeverity Loud"),
       "this field must have a value of \"Debug\", \"Information\""},
      {set_master(9, "User no_such_user_zn"), "On line 12, unknown user."},
      {set_master(10, "Group group(no_such_user_zn)"),
       "On line 13, argument to group(...) is not a known user."},
      {set_master(10, "Group no_such_group_zn"), "On line 13, unknown group."},
      {set_master(0, "Arguments a/I b/I c/I d/I e/I f/I g/I h/I"),
       "Arguments template (on line 3) can contain no more than seven arguments."},
      {set_master(0, "Arguments Password/X"),
       "Unexpected argument value \"Password/X\"on line 3. "},
      {master("Port 1"), "Error on line 17, field has already appeared in this record."},
      {[](File* f) { f->master.erase(f->master.begin() + 12); },
       "The field \"NeedsSuper\" is missing from this record."},
      {master("HugePageMemoryLimit $#"),
       "Incorrect $ macro invocation syntax (e.g. \"$#\") on line 17."},
      {dflt("ID x"), "IDs must be unique, so you cannot set a default ID."},
      {dflt("Desc x"), "you cannot set a default description."},
      {vs("Compression Zip"),
       "compression field must be one of [None,BZip2,FastGZip,GZip,LZJB,RLC,*]."},
      {vs("TimeoutMillisecs 10000001"), "must be in the range [0,10000000]."},
      {vs("Bogus 1"), "Unknown Virtual Server field name at start of line"},
      {vs("Security SHA-AES:SHA-0011"), "argument is of the wrong length."},
      {[](File* f) { f->vservers[0][0] = "ID <your id>"; }, "ID starts with \"<\" ."},
      {[](File* f) { f->vservers[0][0] = "ID a/b"; },
       "ID must consist only of letters, digits, hyphen, dot, space and underscore."},
      {[](File* f) { f->vservers[0][2] = "ZNRootDir <dir>"; }, "ZNRootDir starts with \"<\"."},
      {[](File* f) { f->vservers[0][2] = "ZNRootDir relative/"; },
       "ZNRootDir must be a legal absolute directory path with trailing delimiter."},
      {[](File* f) { f->vservers[0][3] = "User no_such_user_zn"; }, "Unknown user on line"},
      {[](File* f) { f->vservers[0][4] = "Group no_such_group_zn"; }, "Unknown group on line"},
      {[](File* f) { f->vservers[0][6] = "FileWriteRoot <x>"; }, "starts with \"<\"."},
      {[](File* f) { f->vservers[0][6] = "FileWriteRoot x"; },
       "must be a legal absolute  directory path with trailing delimiter."},
      {[](File* f) { f->vservers[0].erase(f->vservers[0].begin() + 5); },
       "The field \"AdminEmail\" is missing from this record."},
      {[](File* f) {
         f->vservers.push_back(f->vservers[0]);
         f->vservers[1][0] = "ID MAIN";
       },
       "Duplicate ID on line"},
      {vs("MemberOf main"), "Circular reference in virtual server membership for \"main\"."},
      {vs("MemberOf nowhere"), "VServer \"nowhere\" was not found."},
      {[](File* f) { f->vservers.clear(); },
       "You must provide at least one virtual server record."},
      {[](File* f) { f->tail += "\nleft over\n"; }, "Expecting EOF on line 33."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A fresh File for each case, so that one change cannot cause the error expected of the next.
    File f;
    c.change(&f);
    const std::string got = read(f);
    EXPECT_NE(got.find(c.message), std::string::npos) << got;
    EXPECT_NE(got.find("Error in configuration file \"" + path_ + "\"."), std::string::npos);
  }
  File f;
  f.tail += "x\n";
  // Called for its effect on code_: text after the end marker gives 1, where a field check gives
  // -1.
  read(f);
  EXPECT_EQ(code_, 1u);
}

TEST_F(ConfigFile, MissingFileAndEdgeCases) {
  zn_config* c = nullptr;
  // Calls the reader directly, because read() writes the file first and so cannot test a missing
  // one.
  const u64 es = zn_config_read((dir_ + "/absent.txt").c_str(), macros_, &c, log_);
  ASSERT_NE(es, 0u);
  EXPECT_NE(std::string(es_text(es, ES_LAYOUT_LINE)).find("Error loading configuration file"),
            std::string::npos);
  es_free(es);
  // An ID "*" first leaves ZNRootDir, User and Group unchecked; after them
  // they are checked.
  File star;
  star.vservers[0] = {"ID *",
                      "Desc any",
                      "ZNRootDir *",
                      "User no_such_user_zn",
                      "Group no_such_group_zn",
                      "AdminEmail a@b",
                      "FileWriteRoot /f/"};
  EXPECT_EQ(read(star), "");
  // Puts the User line first and the ID in its old place. The reader now meets the unknown user
  // before it knows that the ID is "*", so the same lines fail.
  std::swap(star.vservers[0][0], star.vservers[0][3]);
  EXPECT_NE(read(star).find("Unknown user on line"), std::string::npos);
  // Field names other than HardTerminationTimeout ignore letter case.
  File lower;
  lower.master[4] = "pORT 9";
  EXPECT_EQ(read(lower), "");
  EXPECT_EQ(config_->master.port_value, 9u);
}

TEST_F(ConfigFile, MacrosAndArgumentsFromTheCallersTable) {
  // With $1 and $2 already set, neither Password/I nor Other/P is asked, and the test needs no
  // terminal. The words are numbered in order: Password is $1, Other is $2.
  lm_set(macros_, '1', "pw-one");
  lm_set(macros_, '2', "two");
  lm_set(macros_, '9', "nine");
  File f;
  f.master[0] = "Arguments Password/I Other/P";
  // A macro name is one character, so "$Zdir" is $Z followed by "dir", and the whole value becomes
  // "/" "." "dir" "/".
  f.master[6] = "ServerDir $S$Zdir$S";
  f.master[13] = "AdminEmail $2@$A $Z";
  f.defaults[0] = "Security SHA-AES:$1";
  ASSERT_EQ(read(f), "");
  EXPECT_EQ(config_->master.server_dir, "/.dir/");
  ms_user_record user{};
  ASSERT_NE(ms_get_user_record(getpwuid(geteuid())->pw_name, &user), nullptr);
  EXPECT_EQ(config_->master.admin_email, std::string("two@") + user.name + " .");
  std::string home = user.home;
  // $D ends in a slash even when the user record's home does not: "/home/u" gives
  // "/home/u/.zarnel_master.log".
  if (home.back() != '/') home += '/';
  EXPECT_EQ(config_->master.log_file, home + ".zarnel_master.log");
  const zn_config_vserver* v = zn_config_find_vserver(config_, "main");
  ASSERT_EQ(v->methods.size(), 1u);
  u8 h[20], k[20];
  // The SHA-AES key is SHA-1 applied twice, first to the 6 bytes of "pw-one", then to the 20-byte
  // digest. A match proves that $1 was expanded before the key was derived.
  SHA1(reinterpret_cast<const u8*>("pw-one"), 6, h);
  SHA1(h, 20, k);
  EXPECT_EQ(std::vector<u8>(v->methods[0].key, v->methods[0].key + 20), std::vector<u8>(k, k + 20));
  EXPECT_STREQ(lm_get(macros_, '1'), "pw-one");
  EXPECT_STREQ(lm_get(macros_, '9'), "nine");
  // $A is set in the reader's own copy of the table and must not reach the caller's. EXPECT_STREQ
  // tells NULL from "", so an unset macro is mapped to "" first.
  EXPECT_STREQ(lm_get(macros_, 'A') ? lm_get(macros_, 'A') : "", "");
}

TEST_F(ConfigFile, ArgumentThatCannotBeAnsweredIsAnError) {
  // Names a file that is never created, so opening it fails at once and the test does not wait at
  // a real terminal.
  zn_config_set_terminal_path((dir_ + "/no-terminal").c_str());
  File f;
  f.master[0] = "Arguments Password/I";
  std::string got = read(f);
  EXPECT_NE(got.find("Cannot open the terminal"), std::string::npos) << got;

  // "/P" from standard input: a piped answer is read; at its end, an error.
  const int saved = dup(STDIN_FILENO);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The 11 bytes are an empty line and then "from-pipe" with its newline. As the answer read below
  // is "from-pipe", an empty line does not count as an answer. So few bytes fit in the pipe's
  // buffer, and the write does not wait for a reader.
  ASSERT_EQ(::write(fds[1], "\nfrom-pipe\n", 11), 11);
  // With no write end left open, the emptied pipe reports its end; otherwise the second read would
  // wait forever.
  close(fds[1]);
  dup2(fds[0], STDIN_FILENO);
  close(fds[0]);
  f.master[0] = "Arguments Password/P";
  EXPECT_EQ(read(f), "");
  EXPECT_STREQ(lm_get(macros_, '1'), "from-pipe");
  // The successful read copied the answer back into $1. Unless it is emptied, $1 would answer the
  // question and standard input would not be consulted.
  lm_set(macros_, '1', "");
  got = read(f);
  EXPECT_NE(got.find("Standard input ended before \"Password\" was answered."), std::string::npos)
      << got;
  dup2(saved, STDIN_FILENO);
  close(saved);
}

TEST_F(ConfigFile, PermissionWarningForPasswordsInTheFile) {
  const std::string warning = "Configuration file \"" + path_ +
                              "\" holds passwords and should be accessible by its owner "
                              "only.";
  // A warning takes both a password written in the file and a mode open to others: 0620 warns for
  // its group write bit alone, while "$1" at 0644 and "None" at 0666 stay silent.
  const struct {
    const char* security;
    mode_t mode;
    bool warns;
  } cases[] = {
      {"SHA256-AES256:secret", 0644, true},
      {"SHA256-AES256:secret", 0600, false},
      {"SHA256-AES256:secret", 0620, true},
      {"SHA256-AES256:$1", 0644, false},
      {"None", 0666, false},
  };
  // The file says "Arguments None", so the value of $1 can come only from the caller's table.
  lm_set(macros_, '1', "given");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.security);
    {
      // Drops the messages of the previous case. The inner block releases the mutex before read(),
      // whose log messages go through Lines::keep and lock it again.
      std::lock_guard<std::mutex> lock(lines_.mutex);
      lines_.lines.clear();
    }
    File f;
    f.defaults[0] = std::string("Security ") + c.security;
    ASSERT_EQ(read(f, c.mode), "");
    EXPECT_EQ(lines_.mentions(warning), c.warns);
    EXPECT_FALSE(lines_.mentions("secret"));
  }
}

TEST_F(ConfigFile, TemplateKeepsItsMacros) {
  zn_config* t = zn_config_create_template();
  // This argument supplies the $1 that the template's Security text refers to, so the two belong
  // together.
  EXPECT_EQ(t->master.arguments, "Password/I");
  EXPECT_EQ(t->master.port_value, 1062u);
  EXPECT_EQ(t->master.log_file, "$D.zarnel_master.log");
  EXPECT_EQ(t->master.admin_email, "$A@$C");
  ASSERT_NE(t->vservers, nullptr);
  EXPECT_EQ(t->vservers->desc, "The $V Server for $A ($D) on $C");
  EXPECT_EQ(t->vservers->security, "SHA-AES:$1");
  EXPECT_EQ(t->vservers->group, "$B");
  EXPECT_EQ(zn_config_get_defaults(t)->max_clients_value, ZN_CONFIG_UNLIMITED);
  zn_config_destroy(t);
}

TEST_F(ConfigFile, ConnectionReportListsOwnConnections) {
  File f;
  // An empty Desc replaces the original one, which is erased because a field may appear only once
  // in a record.
  f.vservers[0].push_back("Desc ");
  f.vservers[0].erase(f.vservers[0].begin() + 1);
  f.vservers.push_back({"ID child", "Desc Child store", "MemberOf main", "ZNRootDir /c/", "User *",
                        "Group *", "AdminEmail a@b", "FileWriteRoot /f/"});
  f.vservers.push_back({"ID idle", "Desc Idle", "ZNRootDir /i/", "User *", "Group *",
                        "AdminEmail a@b", "FileWriteRoot /f/"});
  ASSERT_EQ(read(f), "");
  zn_config_vserver* main = zn_config_find_vserver(config_, "main");
  zn_config_vserver* child = zn_config_find_vserver(config_, "child");
  EXPECT_TRUE(zn_config_connection_report(config_).empty());
  // After the three connects child counts 2 and main counts 3, its own and child's two. The report
  // gives main 3 - 2 = 1 and child 2; idle has none and is left out.
  ASSERT_EQ(zn_config_vserver_connect(config_, child, log_), 0u);  // main counts it too
  ASSERT_EQ(zn_config_vserver_connect(config_, child, log_), 0u);
  ASSERT_EQ(zn_config_vserver_connect(config_, main, log_), 0u);
  auto report = zn_config_connection_report(config_);
  ASSERT_EQ(report.size(), 2u);
  EXPECT_EQ(report[0].id, "main");
  EXPECT_EQ(report[0].desc, "main");  // no Desc: the ID
  EXPECT_EQ(report[0].connections, 1u);
  EXPECT_EQ(report[1].desc, "Child store");
  EXPECT_EQ(report[1].connections, 2u);
  zn_config_report_entry_clear(&report[1]);
  EXPECT_EQ(report[1].id, "");
  // One disconnect for each connect above, so the counts are back down before TearDown destroys
  // the configuration.
  zn_config_vserver_disconnect(config_, main);
  zn_config_vserver_disconnect(config_, child);
  zn_config_vserver_disconnect(config_, child);
}

// ---------------------------------------------------------------- authenticate over loopback

void leave(cs_t* cs) {
  hx_socket_shutdown(cs_get_socket(cs), 1);
  u8 sink[4096];
  while (raw_read(cs, sink, sizeof sink) > 0) {
  }
}

TEST_F(ConfigFile, SimulatorStyleFileAuthenticatesAClient) {
  File f;
  f.master = {"Arguments None",
              "ListenIP 127.0.0.1",
              "ServerIP 127.0.0.1",
              "ClientIP *",
              "Port 0",
              "MemoryLimit None",
              "ServerDir /srv/zarnel/",
              "LogFile /srv/zarnel/master.log",
              "PIDFile /srv/zarnel/zarnel.pid",
              "User *",
              "Group *",
              "TimeoutMillisecs 30000",
              "NeedsSuper No",
              "AdminEmail admin@localhost"};
  // There is no Compression line here or in the virtual server, and the file must still be
  // accepted.
  f.defaults = {"Security SHA256-AES256:right-password"};
  f.vservers = {{"ID appliance", "Desc Appliance store", "ZNRootDir /srv/zarnel/store/", "User *",
                 "Group *", "AdminEmail admin@localhost", "FileWriteRoot /srv/zarnel/files/"}};
  ASSERT_EQ(read(f), "");
  zn_config_vserver* v = zn_config_find_vserver(config_, "appliance");
  ASSERT_NE(v, nullptr);
  // Turns a failed assertion into an exception, which the threads below can catch and report as a
  // test failure.
  hx::ScopedAssertionHandler throwing{as_throwing_handler};
  for (const char* password : {"right-password", "wrong-password"}) {
    SCOPED_TRACE(password);
    zn_credential* cred = nullptr;
    ASSERT_EQ(zn_credential_create_from_string("SHA256-AES256", password, &cred), 0u);
    u64 es = 0;
    // Stays -2 if the server body never starts; -1 means it started but no result was stored.
    // Success is 0.
    int result = -2;
    std::string assertion;
    std::mutex m;
    hx_test::CsPair pair;
    // Runs one end of the exchange on its own thread. An exception leaving a thread function would
    // end the process, so assertion errors are caught here, and leave() runs on that path too.
    auto side = [&](cs_t* cs, const std::function<void(transact_t*)>& body) {
      transact_t* t = tr_create(cs);
      try {
        body(t);
      } catch (const hx::AssertionError& e) {
        // Both threads may store a message here, hence the lock. The test reads it after the
        // joins, when no lock is needed.
        std::lock_guard<std::mutex> lock(m);
        assertion = e.message();
      }
      tr_destroy(t);
      leave(cs);
    };
    std::thread s([&] {
      side(pair.server(), [&](transact_t* t) {
        result = -1;
        hx_ex_try([&] { result = zn_trans_authenticate_server(t, log_, v->methods); });
      });
    });
    std::thread c([&] {
      side(pair.client(), [&](transact_t* t) { es = zn_trans_authenticate_client(t, cred); });
    });
    c.join();
    s.join();
    // Freed only after both joins, since the client thread uses it until then.
    zn_credential_destroy(cred);
    EXPECT_EQ(assertion, "");
    if (std::string(password) == "right-password") {
      EXPECT_EQ(es, 0u);
      EXPECT_EQ(result, 0);
    } else {
      EXPECT_NE(es, 0u);
      if (es) es_free(es);
    }
  }
}

}  // namespace zn_config_file_test
}  // namespace
