// The Store API end to end against the simulator's block store: vexa-sim
// runs Zarnel's server over its in-memory engine in its own process, on a
// pool whose tags are the hash of the data (so every whole retrieve into a
// file is verified), with a FileWriteRoot for the colocated paths. Two
// inputs (a 64 MiB random stream with an odd tail, and a tar stream made
// with tar from a generated tree) are stored in each mode through each
// store path; every BLOB comes back byte for byte, and the first BLOB of
// each input and mode comes back through every retrieve path.
//
// Combinations the API refuses by design are not rows: a colocated store
// (a colocated mivo2_store_file, a shared-memory buffer) with
// MIVO2_FLAG_ZNP, which the flag check of mivo2_store_start and
// mivo2_store_file refuses, and a shared-memory buffer on a store that is
// not colocated.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testsupport/sim_process_testing.h"
#include "tests/support/blockstore_sim_fixture.h"
#include "testsupport/test_size.h"
#include "zarnel/api/mivo2.h"
#include "testsupport/scratch_dir.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace blockstore_end_to_end_test {

using blockstore_sim::random_bytes;
using blockstore_sim::read_file;
using blockstore_sim::write_file;

constexpr uint64_t kMiB = 1 << 20;

// The random stream is 64 MiB with an odd tail, 6 MiB under a sanitizer
// (testsupport/test_size.h). The tar stream's files are up to 700 KiB
// each, 250 KiB under a sanitizer: more than 6 MiB of archive still, so
// every range of the table (the longest starts at 5 MiB) lies inside it.
constexpr uint64_t kRandomStreamMiB = test_size::Pick(64, 6);
constexpr uint64_t kTarFileKiB = test_size::Pick(700, 250);
constexpr uint64_t kTarLeastMiB = test_size::Pick(10, 6);

// The store modes: the plug-in's flags, ZNP without the metadata filter,
// and the streaming store.
struct Mode {
  const char* name;
  uint64_t flags;
  bool znp() const { return (flags & MIVO2_FLAG_ZNP) != 0; }
};
constexpr Mode kModes[] = {
    {"ZNP filtered", MIVO2_FLAG_ZNP | MIVO2_FLAG_FILTER_METADATA},
    {"ZNP", MIVO2_FLAG_ZNP},
    {"StreamBLOB", 0},
};

class BlockStoreEndToEnd : public blockstore_sim::SimApiTest {
 protected:
  void SetUp() override {
    std::string pattern = test_scratch::path("blockstore_end_to_end_XXXXXX");
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    root_ = dir_ + "/root";
  }
  void TearDown() override {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The simulator, on a pool whose tags are the data's hash or on the
  // default one, and the API open on it with a session and a buffer. The
  // in-memory engine: the table stores tens of MiB a pool (cheap only
  // there).
  void start(bool hash_pool) {
    std::vector<std::string> args = {"--zn-security", "None",        "--zn-file-root",
                                     root_,           "--zn-engine", "memory"};
    if (hash_pool) args.insert(args.end(), {"--zn-setting", "BLOBTag=Hash"});
    launch_sim(args);
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(root_);
    initialize("blockstore_end_to_end_test");
    if (HasFatalFailure()) return;
    open_api();
    if (HasFatalFailure()) return;
    ASSERT_EQ(call([&](char** m) { return mivo2_get_tag_length(handle_, &tag_length_, m); }), 0u);
  }
  void stop() {
    close_api();
    finalize();
    sim_.reset();
  }

  void detach() {
    call([&](char** m) { return mivo2_buffer_detach(buffer_, 0, m); });
  }

  std::vector<_mivo2_tag_t> tag_of(const std::string& bytes) const {
    std::vector<_mivo2_tag_t> tag(1 + bytes.size());
    tag[0] = static_cast<_mivo2_tag_t>(bytes.size());
    std::memcpy(tag.data() + 1, bytes.data(), bytes.size());
    return tag;
  }

  // The tag bytes of the store's last BLOB.
  std::string store_tag(_mivo2_store_t* s) {
    std::vector<_mivo2_tag_t> t(1 + tag_length_);
    t[0] = static_cast<_mivo2_tag_t>(tag_length_);
    EXPECT_EQ(call([&](char** m) { return mivo2_store_tag(s, 0, t.data(), m); }), 0u)
        << call.message;
    return std::string(reinterpret_cast<const char*>(t.data() + 1), tag_length_);
  }

  // One stored BLOB: its tag bytes and the store's statistics.
  struct Stored {
    std::string tag;
    _mivo2_operation_statistics_t operation{};
    _mivo2_link_stat_t link{};
  };

  // Runs `feed` in a store context of its own: started with `flags` when
  // `start` (a whole-file store starts and finishes itself).
  Stored store(uint64_t flags, bool start, const std::function<void(_mivo2_store_t*)>& feed) {
    Stored out;
    _mivo2_store_t* s = nullptr;
    EXPECT_EQ(call([&](char** m) { return mivo2_store_create(session_, 0, &s, m); }), 0u)
        << call.message;
    if (s == nullptr) return out;
    if (start) {
      EXPECT_EQ(call([&](char** m) { return mivo2_store_start(s, flags, m); }), 0u) << call.message;
    }
    feed(s);
    detach();
    if (start) {
      EXPECT_EQ(call([&](char** m) { return mivo2_store_finish(s, 0, m); }), 0u) << call.message;
    }
    out.tag = store_tag(s);
    EXPECT_EQ(call([&](char** m) {
                return mivo2_store_get_operation_statistics(s, 0, &out.operation, m);
              }),
              0u)
        << call.message;
    EXPECT_EQ(call([&](char** m) { return mivo2_store_get_link_statistics(s, 0, &out.link, m); }),
              0u)
        << call.message;
    EXPECT_EQ(call([&](char** m) { return mivo2_store_destroy(s, 0, m); }), 0u) << call.message;
    return out;
  }

  void store_buffer(_mivo2_store_t* s, uint64_t length) {
    EXPECT_EQ(call([&](char** m) { return mivo2_store_buffer(s, buffer_, length, 0, m); }), 0u)
        << call.message;
  }

  // From memory in uneven pieces, the same pieces every time.
  Stored store_pieces(const Mode& mode, const std::string& data) {
    return store(mode.flags, true, [&](_mivo2_store_t* s) {
      const uint64_t pieces[] = {777777, 1, 4095, 3 * kMiB + 1, 65537, 12345};
      uint64_t at = 0;
      for (size_t i = 0; at < data.size(); i++) {
        const uint64_t n = std::min<uint64_t>(pieces[i % 6], data.size() - at);
        detach();
        ASSERT_EQ(call([&](char** m) {
                    return mivo2_buffer_attach_memory(buffer_, data.data() + at, n, 0, m);
                  }),
                  0u);
        store_buffer(s, 0);
        at += n;
      }
    });
  }

  _mivo2_retrieve_t* retrieve_start(const std::string& tag) {
    _mivo2_retrieve_t* r = nullptr;
    EXPECT_EQ(call([&](char** m) { return mivo2_retrieve_create(session_, 0, &r, m); }), 0u);
    const std::vector<_mivo2_tag_t> t = tag_of(tag);
    EXPECT_EQ(call([&](char** m) { return mivo2_retrieve_start(r, t.data(), 0, m); }), 0u)
        << call.message;
    return r;
  }
  void retrieve_end(_mivo2_retrieve_t* r) {
    EXPECT_EQ(call([&](char** m) { return mivo2_retrieve_finish(r, 0, m); }), 0u) << call.message;
    EXPECT_EQ(call([&](char** m) { return mivo2_retrieve_destroy(r, 0, m); }), 0u);
  }

  // mivo2_retrieve_buffer into memory in uneven reads.
  std::string into_memory(const std::string& tag, uint64_t length) {
    std::string out(length, '\0');
    _mivo2_retrieve_t* r = retrieve_start(tag);
    detach();
    EXPECT_EQ(call([&](char** m) {
                return mivo2_buffer_attach_memory(buffer_, out.data(), out.size(), 0, m);
              }),
              0u);
    const uint64_t reads[] = {999999, 3, 2 * kMiB + 17, 4096};
    uint64_t at = 0, left = length;
    for (size_t i = 0; left > 0 && at < length; i++) {
      uint64_t got = 0;
      const uint64_t want = std::min<uint64_t>(reads[i % 4], length - at);
      EXPECT_EQ(call([&](char** m) {
                  return mivo2_retrieve_buffer(r, buffer_, want, 0, &got, &left, m);
                }),
                0u)
          << call.message;
      if (call.code != 0 || got == 0) break;
      at += got;
    }
    EXPECT_EQ(left, 0u);
    detach();
    retrieve_end(r);
    out.resize(at);
    return out;
  }

  // mivo2_retrieve_buffer into a file buffer: the rest of the BLOB.
  std::string into_file_buffer(const std::string& tag) {
    const std::string path = dir_ + "/file-buffer";
    std::filesystem::remove(path);
    _mivo2_retrieve_t* r = retrieve_start(tag);
    detach();
    EXPECT_EQ(call([&](char** m) {
                return mivo2_buffer_attach_file(buffer_, path.c_str(), MIVO2_BUFFER_MODE_WRITE, 0,
                                                0, m);
              }),
              0u)
        << call.message;
    uint64_t got = 0, left = 1;
    EXPECT_EQ(
        call([&](char** m) { return mivo2_retrieve_buffer(r, buffer_, 0, 0, &got, &left, m); }), 0u)
        << call.message;
    EXPECT_EQ(left, 0u);
    retrieve_end(r);
    detach();  // closes the file
    return read_file(path);
  }

  // mivo2_retrieve_file in a fresh context; its code.
  mivo2_error_t retrieve_file(const std::string& tag, const uint64_t* range,
                              const std::string& file, uint64_t* position, uint64_t flags) {
    _mivo2_retrieve_t* r = nullptr;
    EXPECT_EQ(call([&](char** m) { return mivo2_retrieve_create(session_, 0, &r, m); }), 0u);
    const std::vector<_mivo2_tag_t> t = tag_of(tag);
    const mivo2_error_t rc = call([&](char** m) {
      return mivo2_retrieve_file(r, t.data(), range, file.c_str(), position, 512, flags, m);
    });
    const std::string message = call.message;
    EXPECT_EQ(call([&](char** m) { return mivo2_retrieve_destroy(r, 0, m); }), 0u);
    call.code = rc;
    call.message = message;
    return rc;
  }

  // Every retrieve path on one BLOB holding `data`.
  void every_retrieve(const std::string& tag, const std::string& data) {
    {
      SCOPED_TRACE("retrieve buffer into memory");
      EXPECT_TRUE(into_memory(tag, data.size()) == data);
    }
    {
      SCOPED_TRACE("retrieve buffer into a file buffer");
      EXPECT_TRUE(into_file_buffer(tag) == data);
    }
    const std::string filler(data.size() + 3 * kMiB, 'f');
    for (const uint64_t colocated : {uint64_t{0}, uint64_t{MIVO2_FLAG_COLOCATED}}) {
      SCOPED_TRACE(colocated ? "retrieve file colocated" : "retrieve file");
      const std::string out = root_ + "/out";
      // Whole, over a longer file, which it cuts; verified against the tag.
      write_file(out, filler);
      ASSERT_EQ(retrieve_file(tag, nullptr, out, nullptr, colocated), 0u) << call.message;
      EXPECT_TRUE(read_file(out) == data);

      // A range into a new file.
      std::filesystem::remove(out);
      const uint64_t range[2] = {kMiB + 7, data.size() / 3};
      uint64_t position[2] = {0, 0};
      ASSERT_EQ(retrieve_file(tag, range, out, position, colocated), 0u) << call.message;
      EXPECT_EQ(position[1], range[1]);
      EXPECT_TRUE(read_file(out) == data.substr(range[0], range[1]));

      // A range at a file position, past the BLOB's end: cut there.
      write_file(out, filler);
      const uint64_t tail[2] = {data.size() - 4321, kMiB};
      position[0] = 4096;
      ASSERT_EQ(retrieve_file(tag, tail, out, position, colocated), 0u) << call.message;
      EXPECT_EQ(position[1], 4321u);
      EXPECT_TRUE(read_file(out) ==
                  filler.substr(0, 4096) + data.substr(tail[0]) + filler.substr(4096 + 4321));
    }
  }

  // The whole table for one input: on a pool whose tags are the data's
  // hash, then the tag ranges, which such a pool refuses by design
  // ("Writing another BLOB's data is not supported with the current BLOB
  // tag type."), on the default pool.
  void table(const std::string& data) {
    for (const bool hash_pool : {true, false}) {
      SCOPED_TRACE(hash_pool ? "hash pool" : "default pool");
      start(hash_pool);
      if (HasFatalFailure()) return;
      table_on_pool(data, hash_pool);
      stop();
      if (HasFatalFailure()) return;
    }
  }
  void table_on_pool(const std::string& data, bool hash_pool) {
    const std::string input = root_ + "/input";
    write_file(input, data);
    uint64_t first_sent = 0;
    Stored source;
    for (const Mode& mode : kModes) {
      SCOPED_TRACE(mode.name);
      // The first BLOB: every retrieve path on it on the hash pool; on the
      // other, the plug-in's mode stores the one source of every mode's
      // tag range.
      const Stored first = hash_pool || source.tag.empty() ? store_pieces(mode, data) : source;
      if (source.tag.empty()) source = first;
      ASSERT_EQ(first.tag.size(), tag_length_);
      EXPECT_EQ(first.operation.input_bytes, data.size());
      if (hash_pool) every_retrieve(first.tag, data);

      // The same pieces again: the same BLOB, nothing unique; a ZNP
      // re-store sends only what the server lacks.
      const Stored again = hash_pool ? store_pieces(mode, data) : first;
      EXPECT_EQ(again.tag, first.tag);
      EXPECT_EQ(again.operation.input_bytes, data.size());
      if (hash_pool) {
        EXPECT_EQ(again.operation.unique_bytes_before_compression, 0u);
      }
      // The plug-in's mode stores the bytes first: what it sent is the
      // measure for every ZNP re-store.
      if (&mode == &kModes[0]) first_sent = first.link.bytes_sent;
      if (hash_pool && mode.znp()) {
        EXPECT_GE(first_sent, data.size() / 2);
        EXPECT_LT(again.link.bytes_sent * 50, first_sent)
            << again.link.bytes_sent << " of " << first_sent;
      }

      // The other store paths, each read back through memory.
      struct Row {
        const char* name;
        bool streaming_only;  // colocated: refused with ZNP
        bool by_tag;          // copies another BLOB's data
        uint64_t offset, length;
        std::function<Stored()> run;
      };
      const uint64_t range[2] = {4097, 5 * kMiB + 3};
      const uint64_t tag_offset = 1000, tag_pieces[2] = {2 * kMiB + 3, 4321};
      const std::vector<Row> rows = {
          {"file buffer", false, false, 0, data.size(),
           [&] {
             return store(mode.flags, true, [&](_mivo2_store_t* s) {
               detach();
               ASSERT_EQ(call([&](char** m) {
                           return mivo2_buffer_attach_file(buffer_, input.c_str(),
                                                           MIVO2_BUFFER_MODE_READ, 0, 0, m);
                         }),
                         0u)
                   << call.message;
               store_buffer(s, 1000);
               store_buffer(s, 0);
             });
           }},
          {"store file whole", false, false, 0, data.size(),
           [&] {
             return store(0, false, [&](_mivo2_store_t* s) {
               EXPECT_EQ(call([&](char** m) {
                           return mivo2_store_file(s, input.c_str(), nullptr, 0, mode.flags, m);
                         }),
                         0u)
                   << call.message;
             });
           }},
          {"store file range", false, false, range[0], range[1],
           [&] {
             return store(0, false, [&](_mivo2_store_t* s) {
               EXPECT_EQ(call([&](char** m) {
                           return mivo2_store_file(s, input.c_str(), range, 0, mode.flags, m);
                         }),
                         0u)
                   << call.message;
             });
           }},
          {"store file colocated", true, false, 0, data.size(),
           [&] {
             return store(0, false, [&](_mivo2_store_t* s) {
               EXPECT_EQ(call([&](char** m) {
                           return mivo2_store_file(s, input.c_str(), nullptr, 0,
                                                   mode.flags | MIVO2_FLAG_COLOCATED, m);
                         }),
                         0u)
                   << call.message;
             });
           }},
          {"shared memory colocated", true, false, 0, data.size(),
           [&] {
             const std::string key = "/blockstore_e2e_" + std::to_string(getpid());
             const int fd = shm_open(key.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
             EXPECT_GE(fd, 0);
             if (fd < 0) return Stored{};
             EXPECT_EQ(ftruncate(fd, static_cast<off_t>(data.size())), 0);
             void* segment = mmap(nullptr, data.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
             EXPECT_NE(segment, MAP_FAILED);
             Stored out;
             if (segment != MAP_FAILED) {
               std::memcpy(segment, data.data(), data.size());
               out = store(mode.flags | MIVO2_FLAG_COLOCATED, true, [&](_mivo2_store_t* s) {
                 detach();
                 ASSERT_EQ(call([&](char** m) {
                             return mivo2_buffer_attach_shared_memory(buffer_, key.c_str(),
                                                                      data.size(), 0, m);
                           }),
                           0u)
                     << call.message;
                 store_buffer(s, 3 * kMiB + 5);
                 store_buffer(s, 0);
               });
               munmap(segment, data.size());
             }
             close(fd);
             shm_unlink(key.c_str());
             return out;
           }},
          {"tag range", false, true, tag_offset, tag_pieces[0] + tag_pieces[1],
           [&] {
             const std::vector<_mivo2_tag_t> t = tag_of(first.tag);
             return store(mode.flags, true, [&](_mivo2_store_t* s) {
               detach();
               ASSERT_EQ(
                   call([&](char** m) { return mivo2_buffer_attach_tag(buffer_, t.data(), 0, m); }),
                   0u)
                   << call.message;
               ASSERT_EQ(
                   call([&](char** m) { return mivo2_buffer_seek(buffer_, tag_offset, 0, m); }), 0u)
                   << call.message;
               store_buffer(s, tag_pieces[0]);
               store_buffer(s, tag_pieces[1]);
             });
           }},
      };
      for (const Row& row : rows) {
        if ((row.streaming_only && mode.znp()) || row.by_tag == hash_pool) continue;
        SCOPED_TRACE(row.name);
        const Stored stored = row.run();
        ASSERT_EQ(stored.tag.size(), tag_length_);
        EXPECT_EQ(stored.operation.input_bytes, row.length);
        EXPECT_TRUE(into_memory(stored.tag, row.length) == data.substr(row.offset, row.length));
      }
    }
  }

  std::string dir_, root_;
  uint32_t tag_length_ = 0;
};

TEST_F(BlockStoreEndToEnd, RandomStreamWithAnOddTail) {
  table(random_bytes(kRandomStreamMiB * kMiB + 12345, 31));
}

// A tree of files of many sizes, some of them copies, archived with tar.
TEST_F(BlockStoreEndToEnd, TarStream) {
  const std::string tree = dir_ + "/tree";
  std::mt19937_64 generator(32);
  std::vector<std::string> contents;
  for (int i = 0; i < 60; i++) {
    const std::string folder = tree + "/d" + std::to_string(i % 7);
    std::filesystem::create_directories(folder);
    std::string content;
    if (i % 5 == 4 && !contents.empty()) {
      content = contents[generator() % contents.size()];
    } else {
      content =
          random_bytes(generator() % (kTarFileKiB * 1024) + (i % 3 == 0 ? 0 : 1), generator());
    }
    write_file(folder + "/f" + std::to_string(i), content);
    contents.push_back(std::move(content));
  }
  const std::string archive = dir_ + "/tree.tar";
  const std::string command = "tar -cf '" + archive + "' -C '" + dir_ + "' tree";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string data = read_file(archive);
  ASSERT_GT(data.size(), kTarLeastMiB * kMiB);
  table(data);
}

}  // namespace blockstore_end_to_end_test
}  // namespace
