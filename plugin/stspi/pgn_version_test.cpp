/*
 * Checks the version exchange, the announcement and the release-file lookup without a real
 * appliance or the machine's own release files, except where a test compares just a prefix.
 * VersionTest scripts a fake appliance and reads back what it received. OsIdentityTest builds a
 * scratch directory tree and points the release-file root at it for the length of a test.
 */
#include "plugin/stspi/pgn_version.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "plugin/common/pgn_log_capture.h"
#include "plugin/testing/pgn_wire_fake.h"
#include "plugin/xcomm/resolver_testing.h"
#include "testsupport/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

class VersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because the session below is taken from whatever table pgn_wire() returns at
    // that moment.
    fake_.Use();
    int err = 0;
    client_ = pgn_wire()->session("host1", 10002, nullptr, nullptr, "", false, &err);
  }
  LogCapture log_;
  FakeAppliance fake_;
  ost_mi_client_t* client_ = nullptr;
};

TEST_F(VersionTest, SplitsTheVersionWord) {
  fake_.mi_protocol = 5;
  fake_.ost_version = 9;
  pgn_version_result_t v = pgn_request_server_version(client_, 11);
  EXPECT_EQ(v.mi_protocol, 5u);
  EXPECT_EQ(v.ost_version, 9u);
  EXPECT_EQ(v.error, 0u);
  // Interface version 11 fills the low half, next to the fixed 11 in the high half.
  EXPECT_EQ(fake_.last_operating_version, 0xb000b);
  pgn_mi_protocol_t p = pgn_get_mi_protocol(client_);
  EXPECT_EQ(p.mi_protocol, 5u);
  EXPECT_EQ(fake_.last_operating_version, 0xb000c);
}

TEST_F(VersionTest, ErrorsComeBackWithZeroVersions) {
  fake_.version_rc = 5;
  pgn_version_result_t v = pgn_request_server_version(client_, 12);
  EXPECT_EQ(v.mi_protocol, 0u);
  EXPECT_EQ(v.ost_version, 0u);
  EXPECT_EQ(v.error, 5u);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "Error 5 attempting to execute MI_GET_VERSION"), 1);
  // The send result is checked before the reply status, so it must be 0 for the status branch to
  // run.
  fake_.version_rc = 0;
  fake_.version_status = 7;
  v = pgn_request_server_version(client_, 12);
  EXPECT_EQ(v.error, 7u);
  EXPECT_EQ(v.mi_protocol, 0u);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "MI_GET_VERSION request returned error 7."), 1);
}

class OsIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = test_scratch::path("korvane-osrel-XXXXXX");
    // mkdtemp replaces the X characters in place and therefore needs the string's writable buffer.
    root_ = mkdtemp(tmpl.data());
    fs::create_directories(root_ + "/etc");
    fs::create_directories(root_ + "/usr/lib");
    previous_ = pgn_set_os_release_root(root_.c_str());
  }
  void TearDown() override {
    // The root is global to the process; leaving it set would send later tests to a deleted
    // directory.
    pgn_set_os_release_root(previous_.c_str());
    fs::remove_all(root_);
  }
  void Write(const std::string& path, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on file before it is
    // read.
    std::ofstream(root_ + path) << text;
  }
  std::string root_, previous_;
};

TEST_F(OsIdentityTest, ReleaseFilesInOrder) {
  // A null entry means the file is absent, while "" creates an empty file.
  const struct {
    const char* etc_os;
    const char* lib_os;
    const char* redhat;
    const char* suse;
    const char* want;
  } cases[] = {
      {"NAME=x\nID=\"rhel\"\nVERSION_ID=\"7.9\"\n", nullptr, nullptr, nullptr, " (rhel 7.9)"},
      {"VERSION_ID=20.04\nID=ubuntu\n", nullptr, nullptr, nullptr, " (ubuntu 20.04)"},
      // ID alone: the next source is tried.
      {"ID=rhel\n", "ID=sles\nVERSION_ID=15\n", nullptr, nullptr, " (sles 15)"},
      // Keys count exactly: " ID" is another key.
      {" ID=x\nVERSION_ID=1\n", nullptr, "Red Hat (Maipo)\nsecond\n", nullptr,
       " (Red Hat (Maipo))"},
      {nullptr, nullptr, "", "SUSE 12\n", " (SUSE 12)"},
      {nullptr, nullptr, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    // Files left from the previous case could win over the source this case is about.
    fs::remove_all(root_ + "/etc");
    fs::remove_all(root_ + "/usr/lib");
    fs::create_directories(root_ + "/etc");
    fs::create_directories(root_ + "/usr/lib");
    if (c.etc_os) Write("/etc/os-release", c.etc_os);
    if (c.lib_os) Write("/usr/lib/os-release", c.lib_os);
    if (c.redhat) Write("/etc/redhat-release", c.redhat);
    if (c.suse) Write("/etc/SuSE-release", c.suse);
    // Starting from "x" shows that the identity is appended and does not replace the text.
    std::string text = "x";
    pgn_append_os_identity(text);
    EXPECT_EQ(text, std::string("x") + c.want) << c.want;
  }
}

TEST_F(OsIdentityTest, AgentText) {
  // The file holds an escaped quote inside a quoted value, which must come out as 7."9.
  Write("/etc/os-release", "ID=rhel\nVERSION_ID=\"7.\\\"9\"\n");
  EXPECT_EQ(pgn_user_agent_text("Korvane OST plugin 1.2", true, "prog"),
            "Korvane OST plugin 1.2 (via prog), Redhat (rhel 7.\"9)");
  EXPECT_EQ(pgn_user_agent_text("B", true, ""), "B, Redhat (rhel 7.\"9)");
  EXPECT_EQ(pgn_user_agent_text("B", false, "prog"), "B, Redhat (rhel 7.\"9)");
  fs::remove(root_ + "/etc/os-release");
  EXPECT_EQ(pgn_user_agent_text("B", false, nullptr), "B, Redhat");
}

TEST_F(VersionTest, AnnouncementCarriesAgentAndServer) {
  EXPECT_EQ(pgn_send_user_agent(client_, "Base", false, "srv1"), 0);
  // Only the prefix is compared, because this fixture leaves the root alone and the rest depends
  // on the machine.
  EXPECT_EQ(fake_.last_agent.rfind("Base, Redhat", 0), 0u) << fake_.last_agent;
  EXPECT_EQ(fake_.last_agent_server, "srv1");
  fake_.user_agent_rc = 5;
  EXPECT_EQ(pgn_send_user_agent(client_, "Base", false, "srv1"), 5);
}

}  // namespace
