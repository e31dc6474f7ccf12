// Image operations through the host entries, against an appliance played in
// memory (FakeAppliance for the session, an image service layered on its
// wire table), an in-memory data-mover service and a recording bridge.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugin/common/pgn_config.h"
#include "plugin/common/pgn_log_capture.h"
#include "plugin/common/pgn_time.h"
#include "plugin/datamover/dm_file.h"
#include "plugin/stspi/pgn_dm.h"
#include "plugin/stspi/pgn_image.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/stspi/pgn_server.h"
#include "plugin/stspi/pgn_workers.h"
#include "plugin/stspi/stspi_entry.h"
#include "plugin/testing/pgn_wire_fake.h"
#include "plugin/xcomm/dm_error.h"

namespace {

// ---- The appliance's image service, on top of FakeAppliance's wire.
struct ImageService {
  // One catalogue entry. `open` counts opens not yet closed: a create starts it at 1, each later
  // open adds one and each successful close takes one off. `complete` is set by a close that asks
  // for it and is not cleared afterwards.
  struct Image {
    uint64_t id;
    std::string lsu, base, date;
    bool complete = false;
    int open = 0;
  };
  uint32_t grant = 0xFFFFFFFF;  // reply flags = request flags & grant
  // Keyed by id, and ids only grow, so walking the map gives creation order. The listing test
  // relies on this to see "one" before "two".
  std::map<uint64_t, Image> images;
  // Ids start well above 0 because a refused create or open reports id 0.
  uint64_t next_id = 100;
  uint64_t next_list = 7;
  // Ids the current listing has still to hand out. There is a single cursor, so opening another
  // list restarts it.
  std::vector<uint64_t> list_left;
  // A status placed here is returned for that message until the test clears it, and the create,
  // open, close or delete it refuses changes no image. OST_LIST_IMAGE does not consult it.
  std::map<uint32_t, int32_t> status;  // by message
  // What the plug-in sent.
  std::vector<uint32_t> sent;
  // Overwritten by each create or open. It becomes 0 for the version 1 and 2 messages, because
  // flags are read from version 3 requests alone.
  uint32_t last_request_flags = 0;
  // The `complete` field of each close request in arrival order, so a test can tell a rollback or
  // failed close (0) from a finished backup (1).
  std::vector<int32_t> close_flags;
  std::vector<uint64_t> write_image_bytes;

  // The wire table that was in force before this service was layered on it. It must be set before
  // a message reaches Send's default case, and TearDown puts it back.
  const pgn_wire_t* below = nullptr;
  // The wire table holds plain function pointers with no context argument, so Send finds its
  // instance through this pointer. SetUp aims it at the current test's service.
  static ImageService*& Self() {
    static ImageService* s = nullptr;
    return s;
  }
  // An image is identified by LSU, base name and date together. The pointer stays good until that
  // image is erased, since map nodes do not move; both names in the definition must be non-null.
  Image* Find(const char* lsu, const ost_image_def& d) {
    for (auto& [id, im] : images) {
      if (im.lsu == lsu && im.base == d.basename && im.date == d.img_date) return &im;
    }
    return nullptr;
  }
  int Count(uint32_t msg) const {
    int n = 0;
    for (uint32_t m : sent) n += m == msg;
    return n;
  }

  // Plays the appliance for image messages. The return value says whether the exchange worked,
  // while the appliance's verdict travels in the reply's status. Replies live in statics so that
  // they outlast the call, but the next reply of the same type overwrites them. Property and list
  // replies also share the name buffers, so a caller must copy the strings before sending again.
  static ostLibError_t Send(void* conn, ost_message msg, ost_sts_error err, void* request,
                            void** reply) {
    ImageService& s = *Self();
    static ost_image_v3_rep v3;
    static ost_image_v2_rep v2;
    static ost_value_reply v1;
    static ost_status_reply st;
    static ost_image_info_rep info;
    static ost_list_image_rep list;
    static char base[1024], date[32], empty[4];
    // Looking with count first keeps operator[] from adding an empty entry for each message that
    // passes through.
    const int32_t forced = s.status.count(msg) ? s.status[msg] : 0;
    // Shared by the three create versions. A forced status wins over the duplicate check, and a
    // null result leaves the catalogue unchanged.
    auto create = [&](const char* lsu, const ost_image_def& d, int32_t* status) -> Image* {
      *status = forced;
      if (forced != 0) return nullptr;
      if (s.Find(lsu, d) != nullptr) {
        *status = static_cast<int32_t>(0x21E00006u);
        return nullptr;
      }
      // The id is consumed only once the name is known to be new. The returned pointer refers to
      // the copy stored in the map, not to this local.
      Image im{s.next_id++, lsu, d.basename, d.img_date};
      im.open = 1;
      return &(s.images[im.id] = im);
    };
    // Opens an unfinished image without complaint. The 2060005 expected for an incomplete image in
    // OpenEdgeCases therefore has to come from the plug-in, which learns the state from the
    // property reply.
    auto open = [&](const char* lsu, const ost_image_def& d, int32_t* status) -> Image* {
      *status = forced;
      if (forced != 0) return nullptr;
      Image* im = s.Find(lsu, d);
      if (im == nullptr) *status = static_cast<int32_t>(0x21E0000Du);
      if (im != nullptr) im->open++;
      return im;
    };
    switch (msg) {
      case OST_CREATE_IMAGE:
      case OST_CREATE_IMAGE_V2:
      case OST_CREATE_IMAGE_V3:
      case OST_OPEN_IMAGE:
      case OST_OPEN_IMAGE_V2:
      case OST_OPEN_IMAGE_V3: {
        s.sent.push_back(msg);
        const bool is_open =
            msg == OST_OPEN_IMAGE || msg == OST_OPEN_IMAGE_V2 || msg == OST_OPEN_IMAGE_V3;
        int32_t status = 0;
        Image* im = nullptr;
        uint32_t flags = 0;
        // Only the version 3 requests are read for flags. Versions 1 and 2 share one request type
        // for create and another for open, so their flags stay 0.
        if (msg == OST_CREATE_IMAGE_V3) {
          auto* q = static_cast<ost_create_image_v3_req*>(request);
          flags = static_cast<uint32_t>(q->request_flags);
          im = create(q->lsu_name, q->def, &status);
        } else if (msg == OST_OPEN_IMAGE_V3) {
          auto* q = static_cast<ost_open_image_v3_req*>(request);
          flags = static_cast<uint32_t>(q->request_flags);
          im = open(q->lsu_name, q->def, &status);
        } else if (is_open) {
          auto* q = static_cast<ost_open_image_req*>(request);
          im = open(q->lsu_name, q->def, &status);
        } else {
          auto* q = static_cast<ost_create_image_req*>(request);
          im = create(q->lsu_name, q->def, &status);
        }
        s.last_request_flags = flags;
        const uint64_t id = im == nullptr ? 0 : im->id;
        if (msg == OST_CREATE_IMAGE_V3 || msg == OST_OPEN_IMAGE_V3) {
          // The grant can only remove bits from what was asked. For example, a request of 0x182
          // with a grant of ~0x100 is answered with 0x82. The 3095 is the port that the data-mover
          // session is later expected to use.
          v3 = {status, id, 3095, static_cast<int32_t>(flags & s.grant)};
          *reply = &v3;
        } else if (msg == OST_CREATE_IMAGE_V2 || msg == OST_OPEN_IMAGE_V2) {
          v2 = {status, id, 3095};
          *reply = &v2;
        } else {
          // The version 1 reply has room for a status and an id, but neither a port nor flags.
          v1 = {status, id};
          *reply = &v1;
        }
        return OST_LIB_OK;
      }
      case OST_CLOSE_IMAGE: {
        s.sent.push_back(msg);
        auto* q = static_cast<ost_close_image_req*>(request);
        s.close_flags.push_back(q->complete);
        auto it = s.images.find(q->image_id);
        st.status = forced;
        // An unknown id is answered with success and changes nothing. A forced status also leaves
        // the image as it was, still open.
        if (forced == 0 && it != s.images.end()) {
          it->second.open--;
          if (q->complete != 0) it->second.complete = true;
        }
        *reply = &st;
        return OST_LIB_OK;
      }
      case OST_DELETE_IMAGE: {
        s.sent.push_back(msg);
        auto* q = static_cast<ost_delete_image_req*>(request);
        Image* im = s.Find(q->lsu_name, q->def);
        // Status 0 implies that the image was found, which is what makes the dereference in the
        // erase below valid. The number of opens is not considered.
        st.status = forced != 0 ? forced : im == nullptr ? static_cast<int32_t>(0x21E0000Du) : 0;
        if (st.status == 0) s.images.erase(im->id);
        *reply = &st;
        return OST_LIB_OK;
      }
      case OST_WRITE_IMAGE: {
        s.sent.push_back(msg);
        // Records the byte count the plug-in reports. The test of short bridge writes reads it
        // back to see how many bytes were accounted for this way.
        s.write_image_bytes.push_back(static_cast<ost_image_bytes_req*>(request)->bytes);
        st.status = forced;
        *reply = &st;
        return OST_LIB_OK;
      }
      case OST_GET_IMAGE_PROP_BYNAME:
      case OST_GET_IMAGE_PROP: {
        s.sent.push_back(msg);
        Image* im = nullptr;
        // Lookup by id and lookup by name differ only in how the image is found; both build the
        // same reply below.
        if (msg == OST_GET_IMAGE_PROP) {
          auto it = s.images.find(static_cast<ost_image_id_req*>(request)->image_id);
          if (it != s.images.end()) im = &it->second;
        } else {
          auto* q = static_cast<ost_image_byname_req*>(request);
          im = s.Find(q->lsu_name, q->def);
        }
        // Clears what the previous reply left in the static, so a failed lookup cannot show an
        // earlier image's names, size or flags.
        memset(&info, 0, sizeof(info));
        info.status = forced != 0 ? forced : im == nullptr ? static_cast<int32_t>(0x21E0000Du) : 0;
        if (im != nullptr) {
          snprintf(base, sizeof(base), "%s", im->base.c_str());
          snprintf(date, sizeof(date), "%s", im->date.c_str());
          // Fields the tests do not care about point at a static buffer rather than being null, so
          // they can be copied as strings.
          info.info.def = {base, date, empty, empty, 0, 0, empty};
          info.info.info_text512 = empty;
          info.info.info_text1024 = empty;
          // A constant, unrelated to the data written. The restore test expects an image_size of
          // 300000, so that figure cannot have come from this reply.
          info.info.size = 4096;
          // Bit 0x4 is how this service reports that an image was closed complete.
          info.info.info_flags = im->complete ? 0x4u : 0u;
        }
        *reply = &info;
        return OST_LIB_OK;
      }
      case OST_OPEN_IMAGE_LIST: {
        s.sent.push_back(msg);
        s.list_left.clear();
        // Takes a snapshot of the ids, so an image created after the list was opened does not
        // appear in it.
        for (auto& [id, im] : s.images) s.list_left.push_back(id);
        v1 = {forced, s.next_list};
        *reply = &v1;
        return OST_LIB_OK;
      }
      case OST_LIST_IMAGE: {
        s.sent.push_back(msg);
        memset(&list, 0, sizeof(list));
        // The end of a list carries the same status as a missing image, 0x21E0000D, and the
        // plug-in is expected to hand it on as 2060013.
        if (s.list_left.empty()) {
          list.status = static_cast<int32_t>(0x21E0000Du);
        } else {
          const Image& im = s.images[s.list_left.front()];
          s.list_left.erase(s.list_left.begin());
          snprintf(base, sizeof(base), "%s", im.base.c_str());
          snprintf(date, sizeof(date), "%s", im.date.c_str());
          list.def = {base, date, empty, empty, 0, 0, empty};
        }
        *reply = &list;
        return OST_LIB_OK;
      }
      case OST_CLOSE_IMAGE_LIST:
        s.sent.push_back(msg);
        st.status = forced;
        *reply = &st;
        return OST_LIB_OK;
      case OST_GET_STATUS_INFO:
        return static_cast<ostLibError_t>(14);  // no detailed status here
      default:
        // Everything that is not about images, such as opening a server, goes on to FakeAppliance.
        return s.below->ost_send(conn, msg, err, request, reply);
    }
  }
};

// ---- The data-mover service, in memory.
struct FakeDm {
  // An open handle. `data` points at the value inside `files`; map values stay put when other
  // files are added, so several handles can share one file's contents.
  struct File {
    std::string name;
    std::string* data;
  };
  // Contents by path, such as "srv1_host1/lsu1/full_1700000000.img". They outlive the handles,
  // which is what lets a restore read what a backup wrote.
  std::map<std::string, std::string> files;
  // Owns the handles for the whole test. Close does not remove them, so a handle the plug-in still
  // holds never points at freed memory.
  std::vector<std::unique_ptr<File>> open_files;
  // Counts sessions ever created, not those still alive, since Destroy does not lower it.
  int clients = 0;
  // Starts at -1, here and in the fields like it, so a value never passed to Create differs from a
  // real 0 or 1.
  int small_cache = -1;
  std::string tls_dir;
  int encryption_required = -1;
  std::string address;
  int port = -1;
  int create_rc = 0, open_rc = 0, check_rc = 0, sync_rc = 0, close_rc = 0;
  int write_rc = 0;  // non-zero: every write returns it and stores nothing
  int checks = 0, reads = 0;

  static FakeDm*& Self() {
    static FakeDm* s = nullptr;
    return s;
  }
  // Records the session's arguments for the tests. A forced failure returns before anything is
  // recorded, so `clients` counts successes. The opaque client handed back is the fake itself,
  // which is why Destroy has nothing to free.
  static dm_client_t* Create(const char* host, int port, void*, int small, const char* tls, int enc,
                             int* err) {
    FakeDm& d = *Self();
    if (d.create_rc != 0) {
      *err = d.create_rc;
      return nullptr;
    }
    d.clients++;
    d.small_cache = small;
    d.tls_dir = tls;
    d.encryption_required = enc;
    d.address = host;
    d.port = port;
    return reinterpret_cast<dm_client_t*>(&d);
  }
  static void Destroy(dm_client_t*) {}
  // Follows open(2): exclusive creation of an existing name gives 17 (EEXIST on Linux), and
  // opening a missing name without O_CREAT gives 2 (ENOENT). A forced open_rc is returned before
  // either check and creates no file.
  static dmc_file_t* Open(dm_client_t*, const char* name, int flags, int* err) {
    FakeDm& d = *Self();
    if (d.open_rc != 0) {
      *err = d.open_rc;
      return nullptr;
    }
    const bool exists = d.files.count(name) != 0;
    if ((flags & O_CREAT) && (flags & O_EXCL) && exists) {
      *err = 17;
      return nullptr;
    }
    if (!(flags & O_CREAT) && !exists) {
      *err = 2;
      return nullptr;
    }
    // operator[] makes the empty file on creation and finds the existing one otherwise, so opening
    // never truncates.
    d.open_files.push_back(std::make_unique<File>(File{name, &d.files[name]}));
    *err = 0;
    return reinterpret_cast<dmc_file_t*>(d.open_files.back().get());
  }
  static File* F(dmc_file_t* df) { return reinterpret_cast<File*>(df); }
  // Fills in the size and leaves the other fields of the struct as the caller had them.
  static void Stat(dmc_file_t* df, struct stat* out) {
    out->st_size = static_cast<off_t>(F(df)->data->size());
  }
  // Returns the length on success, or write_rc unchanged, even when that is a positive number that
  // could be mistaken for a count.
  static int Write(dmc_file_t* df, const char* data, int64_t off, int len) {
    if (Self()->write_rc != 0) return Self()->write_rc;
    std::string& s = *F(df)->data;
    // Growing the string fills any gap with zero bytes: 512 bytes written at offset 1024 of a
    // 512-byte file leave 512 zeros between.
    if (s.size() < static_cast<size_t>(off + len)) s.resize(static_cast<size_t>(off + len));
    memcpy(&s[static_cast<size_t>(off)], data, static_cast<size_t>(len));
    return len;
  }
  static int Read(dmc_file_t* df, char* buf, int64_t off, int len, unsigned char*) {
    Self()->reads++;
    const std::string& s = *F(df)->data;
    // Must come before the subtraction below, which would wrap for an offset beyond the end.
    // Reading at the end gives 0 bytes, not an error.
    if (static_cast<size_t>(off) >= s.size()) return 0;
    // Cuts the request at the end of the file: 300000 bytes asked at offset 100000 of a
    // 300000-byte file give 200000.
    const size_t n = std::min(static_cast<size_t>(len), s.size() - static_cast<size_t>(off));
    memcpy(buf, s.data() + off, n);
    return static_cast<int>(n);
  }
  static int Sync(dmc_file_t*) { return Self()->sync_rc; }
  static int Check(dmc_file_t*) {
    // Counted before the result is returned, so a failed check counts as a check made.
    Self()->checks++;
    return Self()->check_rc;
  }
  static int Close(dmc_file_t*) { return Self()->close_rc; }
};

// ---- The bridge and caches, recording.
struct FakeBridge {
  // Keyed by handle address, not by image name. Data written through one handle is therefore
  // invisible to a later one, and a restore test has to copy it across.
  std::map<const pgn_image_t*, std::string> stored;
  // The lengths asked for, noted before any forced failure or shortening is applied.
  std::vector<uint64_t> write_lengths;
  int connects = 0, disconnects = 0, finalizes = 0, reserves = 0;
  int disconnect_rc = 0, flush_rc = 0, write_rc = 0, read_rc = 0;
  uint64_t short_by = 0;         // a direct write takes this many bytes fewer
  uint64_t read_answer = ~0ull;  // bytes a read reports (~0: what was asked)
  std::vector<uint64_t> blob_sizes;
  // One write cache: buffered runs, handed to the callback at flush.
  struct Cache {
    write_cache_flush_cb_t cb;
    void* ctx;
    std::string data;
    uint64_t offset = 0;
  };
  std::vector<std::unique_ptr<Cache>> caches;
  static FakeBridge*& Self() {
    static FakeBridge* s = nullptr;
    return s;
  }
  // Gives the image a non-null mivo_info. Each image gets the same pointer, so comparing two of
  // them shows that both were initialised, not that they share anything real.
  static void Initialize(pgn_image_t* ih, uint64_t blob) {
    Self()->blob_sizes.push_back(blob);
    ih->mivo_info = reinterpret_cast<pgnmivo_info_t*>(Self());
  }
  static void Finalize(pgn_image_t*) { Self()->finalizes++; }
  static int FinishBlob(pgn_image_t*) { return 0; }
  static int Connect(pgn_image_t*) {
    Self()->connects++;
    return 0;
  }
  static int Disconnect(pgn_image_t*) {
    Self()->disconnects++;
    return Self()->disconnect_rc;
  }
  // A forced error comes first, then a forced count, and only then stored data. With a forced
  // count the buffer is not touched, so a test may ask for 2 GiB into an eight-byte array.
  static int Read(pgn_image_t* ih, void*, void* buf, uint64_t len, uint64_t off, uint64_t* got) {
    FakeBridge& b = *Self();
    if (b.read_rc != 0) return b.read_rc;
    if (b.read_answer != ~0ull) {
      *got = b.read_answer;
      return 0;
    }
    const std::string& s = b.stored[ih];
    const uint64_t n = off >= s.size() ? 0 : std::min<uint64_t>(len, s.size() - off);
    memcpy(buf, s.data() + off, n);
    *got = n;
    return 0;
  }
  static int Write(pgn_image_t* ih, const void* buf, uint64_t len, uint64_t off, uint64_t* wrote) {
    FakeBridge& b = *Self();
    b.write_lengths.push_back(len);
    if (b.write_rc != 0) return b.write_rc;
    // Taking the smaller of the two keeps the subtraction from wrapping when short_by exceeds the
    // length. With a length of 100 and short_by 40, 60 bytes are stored and reported.
    const uint64_t n = len - std::min(len, b.short_by);
    std::string& s = b.stored[ih];
    if (s.size() < off + n) s.resize(off + n);
    memcpy(&s[off], buf, n);
    *wrote = n;
    return 0;
  }
  static int Reserve(pgn_image_t*, uint64_t, int) {
    Self()->reserves++;
    return Self()->reserve_rc;
  }
  // Includes by reference: recorded as {source offset, length, target offset}.
  int reserve_rc = 0, include_rc = 0;
  std::vector<std::vector<uint64_t>> includes;
  static int Include(pgn_image_t*, uint64_t so, uint64_t len, pgn_image_t*, uint64_t to,
                     uint64_t* included) {
    // Recorded before the result is known, so a refused include still adds an entry. An unchanged
    // size therefore proves that the bridge was never asked.
    Self()->includes.push_back({so, len, to});
    *included = Self()->include_rc == 0 ? len : 0;
    return Self()->include_rc;
  }
  static int WcCreate(uint64_t, write_cache_flush_cb_t cb, void* ctx, write_cache_t** out) {
    Self()->caches.push_back(std::make_unique<Cache>(Cache{cb, ctx, "", 0}));
    *out = reinterpret_cast<write_cache_t*>(Self()->caches.back().get());
    return 0;
  }
  // The context is released with free, so the plug-in must allocate it with malloc or its kin. The
  // Cache record itself stays in `caches` until the test ends.
  static int WcDestroy(write_cache_t* c) {
    free(reinterpret_cast<Cache*>(c)->ctx);  // the cache owns its context
    return 0;
  }
  static int WcWrite(write_cache_t* c, const void* data, uint64_t off, uint64_t len) {
    Cache* k = reinterpret_cast<Cache*>(c);
    // The offset is taken from the first run after a flush, and later runs are appended whatever
    // their offset. Tests using the cache must write contiguously between flushes.
    if (k->data.empty()) k->offset = off;
    k->data.append(static_cast<const char*>(data), len);
    return 0;
  }
  // A forced failure returns before the callback, so nothing reaches the bridge and the data stays
  // buffered. Otherwise the whole buffer goes out in one callback, which leaves any splitting into
  // BLOBs to the plug-in.
  static int WcFlush(write_cache_t* c) {
    if (Self()->flush_rc != 0) return Self()->flush_rc;
    Cache* k = reinterpret_cast<Cache*>(c);
    int rc = k->cb(k->data.data(), k->offset, k->data.size(), k->ctx);
    k->data.clear();
    return rc;
  }
  static int WcDirect(write_cache_t*, uint64_t) { return 0; }
  // The read-ahead cache reads through its callback.
  struct ReadCache {
    read_ahead_fill_cb_t cb;
    void* ctx;
  };
  std::vector<std::unique_ptr<ReadCache>> read_caches;
  int read_cache_reads = 0;
  static int RcCreate(uint64_t, read_ahead_fill_cb_t cb, void* ctx, read_ahead_cache_t** out) {
    Self()->read_caches.push_back(std::make_unique<ReadCache>(ReadCache{cb, ctx}));
    *out = reinterpret_cast<read_ahead_cache_t*>(Self()->read_caches.back().get());
    return 0;
  }
  static int RcDestroy(read_ahead_cache_t* c) {
    free(reinterpret_cast<ReadCache*>(c)->ctx);
    return 0;
  }
  // Holds no data: each read goes straight to the fill callback, and from there to the bridge's
  // Read. An error set in read_rc thus travels the whole way back to the caller.
  static int RcRead(read_ahead_cache_t* c, void* dst, uint64_t off, uint64_t len, uint64_t* got) {
    Self()->read_cache_reads++;
    ReadCache* k = reinterpret_cast<ReadCache*>(c);
    return k->cb(dst, off, len, k->ctx, got);
  }
};

// Time in seconds, moved by hand, so the 30-second health-check interval can be crossed without
// waiting.
double g_now = 1000;
double FakeClock() { return g_now; }
// The waits that were asked for, in order. FakeSleep returns at once and does not advance g_now.
std::vector<double> g_slept;
void FakeSleep(double s) { g_slept.push_back(s); }

sts_cred_t Cred() {
  sts_cred_t c;
  memset(&c, 0, sizeof(c));
  c.cr_len = 1;
  memcpy(c.cr_data, "admin", 5);
  // The zeros from memset terminate both strings. The first has five characters and a terminator,
  // which puts the second at offset 6.
  memcpy(c.cr_data + 6, "secret", 6);
  return c;
}

// Fixture that replaces the wire, the data mover, the bridge, the clock and sleep with the fakes
// above, and drives the plug-in through its stspi entries. The hooks and counters are
// process-wide, so whatever SetUp changes has to be undone in TearDown or it would leak into the
// next test.
class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library's counters are set by hand here, standing in for an initialisation call the
    // tests do not make.
    pgnInitCount = 1;
    OSTHandleCount = 0;
    pgnApiVersion = 12;
    saved_config_ = pgn_config;
    pgn_config.io_path = 1;
    pgn_config.legacy_backup_opt = 0;
    pgn_config.write_cache_size = 0;
    pgn_config.read_cache_size = 0;
    pgn_config.encryption_required = 0;
    pgn_config.server_encryption = 0;
    fake_.Use();
    ImageService::Self() = &svc_;
    // Read after fake_.Use(), so that the table underneath is FakeAppliance's. The copy then
    // differs from it in ost_send alone.
    svc_.below = pgn_wire();
    wire_ = *svc_.below;
    wire_.ost_send = ImageService::Send;
    pgn_wire_set(&wire_);
    FakeDm::Self() = &dm_;
    previous_dm_ = pgn_dm_set(&kDm);
    FakeBridge::Self() = &bridge_;
    previous_bridge_ = pgn_bridge_set(&kBridge);
    // Lambdas without captures convert to plain function pointers; these two simply report
    // success.
    pgn_set_mivo_api([](const char*) { return 0; }, [] { return 0; });
    g_now = 1000;
    g_slept.clear();
    pgn_set_clock_hook(FakeClock);
    pgn_set_sleep_hook(FakeSleep);
  }
  void TearDown() override {
    for (auto* sh : servers_) {
      // A test that stopped early may leave images open. Forcing the count to 0 lets the server be
      // closed regardless, and this is done while the fakes are still installed.
      sh->refcnt = 0;
      pgn_close_server(sh);
    }
    pgn_wire_set(svc_.below);
    pgn_dm_set(previous_dm_);
    pgn_bridge_set(previous_bridge_);
    pgn_set_mivo_api(nullptr, nullptr);
    pgnMivoInitialized = 0;
    pgn_set_clock_hook(nullptr);
    pgn_set_sleep_hook(nullptr);
    pgn_config = saved_config_;
    pgnInitCount = 0;
    OSTHandleCount = 0;
  }
  // Opens a server that speaks the given MI protocol version; the version must be set first
  // because it is the fake appliance that reports it. The handle is remembered for TearDown.
  // EXPECT is used because gtest's ASSERT macros cannot return a value, so callers check for null
  // themselves.
  server_handle_t* Server(uint32_t mi) {
    fake_.mi_protocol = mi;
    server_handle_t* sh = nullptr;
    sts_cred_t cred = Cred();
    EXPECT_EQ(pgn_open_server(&session_, "Korvane:srv1:host1", &cred, 0, &sh, nullptr), 0);
    if (sh != nullptr) servers_.push_back(sh);
    return sh;
  }
  stsp_lsu_t Lsu(server_handle_t* sh, const char* name = "lsu1") {
    stsp_lsu_t l;
    memset(&l, 0, sizeof(l));
    l.sl_server_handle = sh;
    snprintf(l.sl_lsu_name, sizeof(l.sl_lsu_name), "%s", name);
    return l;
  }
  // The default date is part of the data-mover file name, and DmFile spells it out. A test that
  // passes another date has to build the path itself.
  static sts_image_def_v10_t Def(const char* base, const char* date = "1700000000") {
    sts_image_def_v10_t d;
    memset(&d, 0, sizeof(d));
    d.img_version = 7;
    snprintf(d.img_basename, sizeof(d.img_basename), "%s", base);
    snprintf(d.img_date, sizeof(d.img_date), "%s", date);
    return d;
  }
  // Goes through the public create entry and checks its code. On an expected refusal the result is
  // the null that `ih` started with, unless the entry stored something.
  pgn_image_t* Create(const stsp_lsu_t& lsu, const char* base, int expect = 0) {
    sts_image_def_v10_t d = Def(base);
    pgn_image_t* ih = nullptr;
    EXPECT_EQ(stspi_create_image_v10(&lsu, &d, 0, &ih), expect) << base;
    return ih;
  }
  // Mode 1 is the one the restore tests read with. The date is the default of Def, so this finds
  // images made by Create.
  pgn_image_t* Open(const stsp_lsu_t& lsu, const char* base, int mode, int expect = 0) {
    sts_image_def_v10_t d = Def(base);
    pgn_image_t* ih = nullptr;
    EXPECT_EQ(stspi_open_image_v10(&lsu, &d, mode, &ih), expect) << base;
    return ih;
  }
  // The reported count is checked only on success and must be the full length. Tests of short
  // writes call the entry directly instead.
  int Write(pgn_image_t* ih, const std::string& data, uint64_t off) {
    sts_uint64_t n = 0;
    int rc = stspi_write_image(ih, nullptr, const_cast<char*>(data.data()), data.size(), off, &n);
    if (rc == 0) {
      EXPECT_EQ(n, data.size());
    }
    return rc;
  }
  // operator[] yields an empty string for a file that was never made, so a missing file and an
  // empty one look alike here. Tests that care use count.
  std::string DmFile(const char* base) {
    return dm_.files["srv1_host1/lsu1/" + std::string(base) + "_1700000000.img"];
  }

  // A member rather than a local of SetUp, so the address given to pgn_wire_set stays good for the
  // whole test.
  pgn_wire_t wire_{};
  static const pgn_dm_t kDm;
  static const pgn_bridge_t kBridge;

  LogCapture log_;
  FakeAppliance fake_;
  ImageService svc_;
  FakeDm dm_;
  FakeBridge bridge_;
  const pgn_dm_t* previous_dm_ = nullptr;
  const pgn_bridge_t* previous_bridge_ = nullptr;
  pgn_config_t saved_config_;
  sts_session_t session_{};
  std::vector<server_handle_t*> servers_;
};

// Filled by position: the order must follow the members of pgn_dm_t. Read and Write differ in
// signature, but Sync, Check and Close do not, so swapping those would still compile.
const pgn_dm_t ImageTest::kDm = {FakeDm::Create, FakeDm::Destroy, FakeDm::Open,
                                 FakeDm::Stat,   FakeDm::Write,   FakeDm::Read,
                                 FakeDm::Sync,   FakeDm::Check,   FakeDm::Close};
const pgn_bridge_t ImageTest::kBridge = {
    FakeBridge::Initialize, FakeBridge::Finalize,  FakeBridge::FinishBlob, FakeBridge::Connect,
    FakeBridge::Disconnect, FakeBridge::Read,      FakeBridge::Write,      FakeBridge::Reserve,
    FakeBridge::WcCreate,   FakeBridge::WcDestroy, FakeBridge::WcWrite,    FakeBridge::WcFlush,
    FakeBridge::WcDirect,   FakeBridge::RcCreate,  FakeBridge::RcDestroy,  FakeBridge::RcRead,
    FakeBridge::Include};

// Message version sent, request flags, transport chosen and flags kept, per
// MI protocol version, IO_PATH and what the appliance grants.
TEST_F(ImageTest, CreateAcrossVersionsPathsAndGrants) {
  // kNoFallback removes bit 0x100 alone, which turns a requested 0x182 into 0x82 and 0x101 into
  // 0x1.
  constexpr uint32_t kAll = 0xFFFFFFFF, kNone = 0, kNoFallback = ~OST_IMG_FLAG_DM_FALLBACK;
  // At version 6 the flags kept are the granted ones plus 0xE00: 0x182 becomes 0xF82, and a grant
  // of nothing still leaves 0xE00. At version 10 the granted flags are kept as they are. Above
  // version 5, losing the fallback bit moves IO_PATH 1 to the server-side block store, while
  // IO_PATH 4 stays on AVRIN as long as 0x1 is granted.
  const struct {
    uint32_t mi;
    int io_path;
    uint32_t grant;
    uint32_t msg, request, transport, img_flags;
  } cases[] = {
      {3, 1, kAll, OST_CREATE_IMAGE_V3, 0, IMG_TRANSPORT_DM, 0},
      {3, 4, kAll, OST_CREATE_IMAGE_V3, 0x1, IMG_TRANSPORT_AVRIN, 0x1},
      {3, 4, kNone, OST_CREATE_IMAGE_V3, 0x1, IMG_TRANSPORT_DM, 0},
      {4, 1, kAll, OST_CREATE_IMAGE_V3, 0, IMG_TRANSPORT_DM, 0},
      {4, 4, kAll, OST_CREATE_IMAGE_V3, 0x1, IMG_TRANSPORT_AVRIN, 0x1},
      {5, 1, kNone, OST_CREATE_IMAGE_V3, 0, IMG_TRANSPORT_DM, 0},
      {5, 4, kAll, OST_CREATE_IMAGE_V3, 0x1, IMG_TRANSPORT_AVRIN, 0x1},
      {5, 4, kNone, OST_CREATE_IMAGE_V3, 0x1, IMG_TRANSPORT_DM, 0},
      {6, 1, kAll, OST_CREATE_IMAGE_V3, 0x182, IMG_TRANSPORT_DM, 0xF82},
      {6, 1, kNone, OST_CREATE_IMAGE_V3, 0x182, IMG_TRANSPORT_MIVO_SERVER, 0xE00},
      {6, 1, kNoFallback, OST_CREATE_IMAGE_V3, 0x182, IMG_TRANSPORT_MIVO_SERVER, 0xE82},
      {6, 4, kAll, OST_CREATE_IMAGE_V3, 0x101, IMG_TRANSPORT_AVRIN, 0xF01},
      {6, 4, kNone, OST_CREATE_IMAGE_V3, 0x101, IMG_TRANSPORT_MIVO_SERVER, 0xE00},
      {10, 1, kAll, OST_CREATE_IMAGE_V3, 0x182, IMG_TRANSPORT_DM, 0x182},
      {10, 1, kNone, OST_CREATE_IMAGE_V3, 0x182, IMG_TRANSPORT_MIVO_SERVER, 0},
      {10, 1, kNoFallback, OST_CREATE_IMAGE_V3, 0x182, IMG_TRANSPORT_MIVO_SERVER, 0x82},
      {10, 4, kAll, OST_CREATE_IMAGE_V3, 0x101, IMG_TRANSPORT_AVRIN, 0x101},
      {10, 4, kNone, OST_CREATE_IMAGE_V3, 0x101, IMG_TRANSPORT_MIVO_SERVER, 0},
      {10, 4, kNoFallback, OST_CREATE_IMAGE_V3, 0x101, IMG_TRANSPORT_AVRIN, 0x1},
  };
  // Makes each image name new, since the appliance would refuse a repeated one. It also varies the
  // letter written, so one case's data cannot pass for another's.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "mi " << c.mi << " io " << c.io_path << " grant 0x" << std::hex << c.grant);
    pgn_config.io_path = c.io_path;
    svc_.grant = c.grant;
    server_handle_t* sh = Server(c.mi);
    ASSERT_NE(sh, nullptr);
    stsp_lsu_t lsu = Lsu(sh);
    const std::string base = "img" + std::to_string(n++);
    svc_.sent.clear();
    pgn_image_t* ih = Create(lsu, base.c_str());
    ASSERT_NE(ih, nullptr);
    EXPECT_EQ(svc_.Count(c.msg), 1);
    EXPECT_EQ(svc_.last_request_flags, c.request);
    EXPECT_EQ(ih->transport, c.transport);
    EXPECT_EQ(ih->img_flags, c.img_flags);
    // 193 is O_WRONLY | O_CREAT | O_EXCL on Linux (1 + 64 + 128): the file is made new, never
    // reused.
    EXPECT_EQ(ih->open_mode, 193u);
    // Mask 0x30 picks out the two block-store transports in this table. A fresh server per case
    // means a fresh data-mover session, so small_cache belongs to this case.
    EXPECT_EQ(dm_.small_cache, (c.transport & 0x30) != 0 ? 1 : 0);
    // Every image has its data-mover file, whichever road its data takes.
    EXPECT_TRUE(dm_.files.count("srv1_host1/lsu1/" + base + "_1700000000.img"));
    const std::string data(5000, static_cast<char>('a' + n));
    EXPECT_EQ(Write(ih, data, 0), 0);
    EXPECT_EQ(stspi_close_image(ih, 1), 0);
    if ((c.transport & 0x30) != 0) {
      EXPECT_EQ(bridge_.blob_sizes.back(), fake_.server_config);
      // Both counters run on across the cases, so this holds only if each block-store image so far
      // was disconnected as often as it was connected.
      EXPECT_EQ(bridge_.disconnects, bridge_.connects);
    } else {
      EXPECT_EQ(DmFile(base.c_str()), data);
    }
    EXPECT_EQ(svc_.close_flags.back(), 1);
    EXPECT_EQ(sh->refcnt, 0);
  }
  // Closing an image gives back its handle, so only the servers, which stay open until TearDown,
  // are still counted.
  EXPECT_EQ(OSTHandleCount, static_cast<int32_t>(servers_.size()));
}

// The rows below version 3 are never reached through a server (one below 3
// is never opened); the choice itself keeps them.
TEST(ImageChoice, OldVersionsAndTheOpenTable) {
  EXPECT_EQ(pgn_create_request(2, 1, 0).message_version, 2);
  // At version 2 with IO_PATH 4 the message drops to version 1, which has no flags to carry, hence
  // the 0 on the next line.
  EXPECT_EQ(pgn_create_request(2, 4, 1).message_version, 1);
  EXPECT_EQ(pgn_create_request(2, 4, 1).flags, 0u);
  EXPECT_EQ(pgn_open_request(2, 1, 0).message_version, 2);
  EXPECT_EQ(pgn_open_request(10, 4, 1).flags, 0x183u);
  EXPECT_EQ(pgn_reply_flags_kept(2, 0x101), 0u);
  EXPECT_EQ(pgn_transport_at_create(2, 4, 0x1), IMG_TRANSPORT_DM);
  EXPECT_EQ(pgn_transport_at_create(2, 1, 0), IMG_TRANSPORT_DM);
  // The fourth row is the subtle one. Above version 5, a read with IO_PATH 4 and 0x101 granted
  // still takes the data mover when `ingest` is false, while the third row shows version 5 using
  // AVRIN in that case. With IO_PATH 1 and `ingest` true, the fallback bit decides: 0x182 gives
  // the data mover and 0 the server-side block store.
  const struct {
    uint32_t v;
    int io;
    uint32_t reply;
    bool ingest, read;
    uint32_t want;
  } open_cases[] = {
      {10, 4, 0x101, true, true, IMG_TRANSPORT_AVRIN},
      {10, 4, 0x101, false, false, IMG_TRANSPORT_AVRIN},
      {5, 4, 0x1, false, true, IMG_TRANSPORT_AVRIN},
      {10, 4, 0x101, false, true, IMG_TRANSPORT_DM},
      {10, 1, 0x0, false, true, IMG_TRANSPORT_DM},
      {10, 1, 0x0, true, true, IMG_TRANSPORT_MIVO_SERVER},
      {10, 1, 0x182, true, true, IMG_TRANSPORT_DM},
      {5, 1, 0x0, true, false, IMG_TRANSPORT_DM},
  };
  for (const auto& c : open_cases) {
    EXPECT_EQ(pgn_transport_at_open(c.v, c.io, c.reply, c.ingest, c.read), c.want)
        << c.v << " " << c.io << " " << c.reply << " " << c.ingest << c.read;
  }
  char text[1024];
  // Bits with no name are printed in hex rather than dropped: 0x111 less the two named bits 0x1
  // and 0x100 leaves 0x10.
  EXPECT_STREQ(pgn_image_flags_text(0, text), "NONE");
  EXPECT_STREQ(pgn_image_flags_text(0x111, text),
               "OST_IMG_FLAG_HYBRID | OST_IMG_FLAG_DM_FALLBACK | UNKNOWN (0x10)");
}

TEST_F(ImageTest, BackupAndRestoreOverTheDataMover) {
  pgn_config.io_path = 4;
  server_handle_t* writer = Server(10);
  stsp_lsu_t lsu = Lsu(writer);
  svc_.grant = 0;  // no hybrid: the appliance deduplicates
  pgn_config.io_path = 1;
  svc_.grant = 0xFFFFFFFF;
  pgn_image_t* ih = Create(lsu, "full");
  ASSERT_NE(ih, nullptr);
  ASSERT_EQ(ih->transport, IMG_TRANSPORT_DM);
  std::string data;
  // The i / 251 term matters. The product i * 7 repeats every 256 bytes, so without it the
  // 65536-byte pieces would be identical and one written at the wrong offset would go unnoticed.
  for (int i = 0; i < 300000; ++i) data.push_back(static_cast<char>(i * 7 + i / 251));
  // Four full pieces and a last one of 37856 bytes, which substr cuts at the end of the data.
  for (size_t off = 0; off < data.size(); off += 65536) {
    ASSERT_EQ(Write(ih, data.substr(off, 65536), off), 0);
  }
  ASSERT_EQ(stspi_close_image(ih, 1), 0);
  // 300000 / 1024 is 292.97, and the log line rounds down.
  EXPECT_EQ(LogCapture::Count(PGN_LOG_INFO, "Image Name: full_1700000000.img, KB written=292"), 1);

  // A fresh handle that never created an image reads over the data mover,
  // even with IO_PATH 4 on a version above 5.
  pgn_config.io_path = 4;
  server_handle_t* reader = Server(10);
  stsp_lsu_t rlsu = Lsu(reader);
  pgn_image_t* rh = Open(rlsu, "full", 1);
  ASSERT_NE(rh, nullptr);
  EXPECT_EQ(rh->transport, IMG_TRANSPORT_DM);
  EXPECT_EQ(rh->image_size, data.size());
  EXPECT_EQ(LogCapture::Count(PGN_LOG_INFO, "Reads using DM transport."), 1);
  std::string back(data.size(), '\0');
  sts_uint64_t got = 0;
  ASSERT_EQ(stspi_read_image(rh, &back[0], 100000, 0, &got), 0);
  ASSERT_EQ(got, 100000u);
  // Asks for more than remains, and more than `back` has room for. That works because the read
  // must stop at the image's end after 200000 bytes.
  ASSERT_EQ(stspi_read_image(rh, &back[100000], 300000, 100000, &got), 0);
  EXPECT_EQ(got, 200000u);
  EXPECT_EQ(back, data);
  // At the end: nothing asked of the data mover.
  const int reads = dm_.reads;
  // An offset equal to the image size is a success with 0 bytes. The unchanged read counter shows
  // the plug-in settles this by itself.
  EXPECT_EQ(stspi_read_image(rh, &back[0], 512, data.size(), &got), 0);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(dm_.reads, reads);
  EXPECT_EQ(stspi_close_image(rh, 0), 0);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_INFO, "Image Name: full_1700000000.img, KB read=292"), 1);
  // Only the backup wrote: the read-only close adds no write line.
  EXPECT_EQ(LogCapture::Count(PGN_LOG_INFO, "KB written="), 1);
}

TEST_F(ImageTest, TlsDirectoryFollowsTheConfigurationFile) {
  // The directory is the configuration file's path without its last part. The environment is
  // process-wide, so the variable is removed again as soon as both images exist.
  setenv("KORVANE_PLUGIN_CONFIG", "/etc/korvane-test/KorvanePlugin.conf", 1);
  EXPECT_EQ(pgn_tls_directory(), "/etc/korvane-test");
  server_handle_t* sh = Server(10);
  stsp_lsu_t lsu = Lsu(sh);
  pgn_image_t* a = Create(lsu, "a");
  pgn_image_t* b = Create(lsu, "b");
  unsetenv("KORVANE_PLUGIN_CONFIG");
  EXPECT_EQ(dm_.tls_dir, "/etc/korvane-test");
  // The reply granted encryption on the data mover at version 10.
  EXPECT_EQ(dm_.encryption_required, 1);
  EXPECT_EQ(dm_.port, 3095);
  // Two images on one server share one session: the second create finds the first one's connection
  // and logs that instead of making another.
  EXPECT_EQ(dm_.clients, 1);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "connection already established to host host1"), 1);
  EXPECT_EQ(stspi_close_image(a, 1), 0);
  EXPECT_EQ(stspi_close_image(b, 1), 0);
  EXPECT_EQ(pgn_tls_directory(), "/usr/Korvane");
}

TEST_F(ImageTest, CreateRefusalsAndRollbacks) {
  server_handle_t* old = Server(3);
  stsp_lsu_t lsu = Lsu(old);
  pgn_image_t* ih = Create(lsu, "dup");
  ASSERT_NE(ih, nullptr);
  // Version 3 looks the name up first: no create message for an existing one.
  svc_.sent.clear();
  Create(lsu, "dup", 2060006);
  EXPECT_EQ(svc_.Count(OST_CREATE_IMAGE_V3), 0);
  EXPECT_EQ(stspi_close_image(ih, 1), 0);

  // A name the path would cut names another file: refused, nothing created.
  server_handle_t* sh = Server(10);
  stsp_lsu_t l10 = Lsu(sh);
  const std::string long_lsu(1020, 'l');
  stsp_lsu_t far = Lsu(sh, long_lsu.c_str());
  svc_.sent.clear();
  const std::string base(1020, 'x');
  // Expecting no message at all shows that the length is judged before the appliance is involved,
  // so there is nothing to roll back.
  Create(far, base.c_str(), 2060001);
  EXPECT_TRUE(svc_.sent.empty());
  // So is one the data mover could never open (its names end at 254).
  const std::string at_limit(254 - strlen("srv1_host1/lsu1/_1700000000.img"), 'y');
  // The fixed parts of the path take 31 characters, so 223 letters fill it to exactly 254 and must
  // be accepted. The extra letter tried below makes 255.
  pgn_image_t* fits = Create(l10, at_limit.c_str());
  ASSERT_NE(fits, nullptr);
  EXPECT_EQ(stspi_close_image(fits, 1), 0);
  svc_.sent.clear();
  Create(l10, (at_limit + "y").c_str(), 2060001);
  EXPECT_TRUE(svc_.sent.empty());

  // The file cannot be made: the created image is closed incomplete and deleted.
  dm_.open_rc = DM_ERR_NOFILES;
  svc_.sent.clear();
  pgn_image_t* none = Create(l10, "nofile", static_cast<int>(dmErrToStsErr(DM_ERR_NOFILES)));
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(svc_.Count(OST_CLOSE_IMAGE), 1);
  EXPECT_EQ(svc_.close_flags.back(), 0);
  EXPECT_EQ(svc_.Count(OST_DELETE_IMAGE), 1);
  // A failed create must also give back its reference on the server, or the server could not be
  // closed later.
  EXPECT_EQ(sh->refcnt, 0);

  // No data-mover session: the created image is rolled back the same way.
  server_handle_t* fresh = Server(10);
  stsp_lsu_t lf = Lsu(fresh);
  dm_.open_rc = 0;
  // This needs the new server handle: `sh` already has a data-mover session, so a refused
  // connection would not be noticed there. open_rc is cleared first so that the session is the
  // only thing that can fail.
  dm_.create_rc = XCOMM_ERR_CONN_REFUSED;
  svc_.sent.clear();
  Create(lf, "nosession", static_cast<int>(dmErrToStsErr(XCOMM_ERR_CONN_REFUSED)));
  EXPECT_EQ(svc_.Count(OST_CLOSE_IMAGE), 1);
  EXPECT_EQ(svc_.Count(OST_DELETE_IMAGE), 1);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "Could not open DM session to server host1"), 1);
  EXPECT_EQ(fresh->dm_client, nullptr);
  dm_.create_rc = 0;
  svc_.sent.clear();

  // An unusable BLOB size on the block-store road is refused at create.
  dm_.open_rc = 0;
  pgn_config.io_path = 4;
  // The BLOB size comes from server_config. Zero and the largest 64-bit value are both refused
  // with 2060022, and the delete counted below shows the image had already been created by then.
  sh->server_config = 0;
  Create(l10, "noblob", 2060022);
  EXPECT_EQ(svc_.Count(OST_DELETE_IMAGE), 1);
  sh->server_config = ~0ull;
  Create(l10, "hugeblob", 2060022);
}

TEST_F(ImageTest, OpenEdgeCases) {
  server_handle_t* sh = Server(10);
  stsp_lsu_t lsu = Lsu(sh);
  // A Backup Exec image without a date lives under "0000000000".
  sts_image_def_v10_t be = Def("BEOST_SDISK", "");
  pgn_image_t* ih = nullptr;
  ASSERT_EQ(stspi_create_image_v10(&lsu, &be, 0, &ih), 0);
  EXPECT_TRUE(dm_.files.count("srv1_host1/lsu1/BEOST_SDISK_0000000000.img"));
  // The name marks the handle as a Backup Exec file when it is created; the read-only open further
  // down leaves copy_flags at 0.
  EXPECT_EQ(ih->copy_flags & IMG_COPY_BE_FILE, IMG_COPY_BE_FILE);
  EXPECT_EQ(Write(ih, "abc", 0), 0);
  EXPECT_EQ(stspi_close_image(ih, 1), 0);
  pgn_image_t* rh = nullptr;
  // The service matches dates exactly, so this succeeds only if open puts the same date in the
  // message as create did.
  ASSERT_EQ(stspi_open_image_v10(&lsu, &be, 1, &rh), 0);
  EXPECT_EQ(rh->copy_flags, 0u);
  EXPECT_EQ(stspi_close_image(rh, 0), 0);

  // An image not yet complete cannot be read.
  pgn_image_t* open_one = Create(lsu, "busy");
  Open(lsu, "busy", 1, 2060005);
  // Mode 3: the appliance opens, then is told to close, and 2060001 comes back.
  svc_.sent.clear();
  Open(lsu, "busy", 3, 2060001);
  EXPECT_EQ(svc_.Count(OST_OPEN_IMAGE_V3), 1);
  EXPECT_EQ(svc_.Count(OST_CLOSE_IMAGE), 1);
  EXPECT_EQ(svc_.close_flags.back(), 0);
  // The refused opens must not have disturbed the handle that is still writing: it closes
  // normally.
  EXPECT_EQ(stspi_close_image(open_one, 1), 0);
  // A missing image.
  Open(lsu, "absent", 2, 2060013);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "Received file-not-found (2060013) from server"), 1);
  EXPECT_EQ(sh->refcnt, 0);
}

TEST_F(ImageTest, WriteAndReadRefusalsAndTheHealthCheck) {
  server_handle_t* sh = Server(5);
  stsp_lsu_t lsu = Lsu(sh);
  pgn_image_t* ih = Create(lsu, "w");
  ASSERT_NE(ih, nullptr);
  // A value that is neither 0 nor a likely count, so the 0 checked below must have been written by
  // the call.
  sts_uint64_t n = 7;
  char buf[600] = {};
  EXPECT_EQ(stspi_write_image(ih, nullptr, buf, 0, 0, &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(dm_.checks, 0);
  // A handle from create is for writing; reading it is refused, just as writing to a read-only
  // handle is further down.
  EXPECT_EQ(stspi_read_image(ih, buf, 512, 0, &n), 2060001);
  // The first write checks the data mover; the next check waits 30 seconds.
  EXPECT_EQ(Write(ih, std::string(512, 'q'), 0), 0);
  EXPECT_EQ(dm_.checks, 1);
  // The first check was at 1000, so at 1029 none is due. One more second makes exactly 30, and the
  // check runs again.
  g_now += 29;
  EXPECT_EQ(Write(ih, std::string(512, 'q'), 512), 0);
  EXPECT_EQ(dm_.checks, 1);
  g_now += 1;
  dm_.check_rc = DM_ERR_BADMSG;
  const int mapped = dmErrToStsErr(DM_ERR_BADMSG);
  EXPECT_EQ(Write(ih, std::string(512, 'q'), 1024), mapped);
  EXPECT_EQ(dm_.checks, 2);
  dm_.check_rc = 0;
  g_now += 100;
  // A failed health check sticks to the handle. Although the data mover answers again and 100
  // seconds have passed, the write returns the old error and no new check is made.
  EXPECT_EQ(Write(ih, std::string(512, 'q'), 1024), mapped);
  EXPECT_EQ(dm_.checks, 2);
  EXPECT_EQ(stspi_close_image(ih, 1), 0);

  pgn_image_t* rh = Open(lsu, "w", 1);
  ASSERT_NE(rh, nullptr);
  EXPECT_EQ(Write(rh, "x", 0), 2060001);
  // Bytes 3 to 514 lie inside the 1024 that were stored. An unaligned offset is logged as a
  // warning, but the read is served in full.
  EXPECT_EQ(stspi_read_image(rh, buf, 512, 3, &n), 0);
  EXPECT_EQ(n, 512u);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_WARNING, "offset=3 unaligned to STS_BLOCK_SIZE, len=512"), 1);
  EXPECT_EQ(stspi_close_image(rh, 0), 0);
}

// What the data mover answers for a write is the length or a failure: a
// status (28 for a full disk) is never counted as bytes written.
TEST_F(ImageTest, ADataMoverStatusIsAnErrorNeverACount) {
  server_handle_t* sh = Server(5);
  stsp_lsu_t lsu = Lsu(sh);
  pgn_image_t* ih = Create(lsu, "full");
  ASSERT_NE(ih, nullptr);
  // Only DM_ERR_NOSPC maps to PGN_ENOSPC. The plain numbers 28 and 100 are both smaller than the
  // 512 bytes asked, and either one counts as a failure rather than a partial write.
  const struct {
    int dm_result;
    int expected;
  } cases[] = {{DM_ERR_NOSPC, PGN_ENOSPC}, {28, PGN_ESYS}, {100, PGN_ESYS}};
  std::string data(512, 'f');
  for (const auto& c : cases) {
    dm_.write_rc = c.dm_result;
    sts_uint64_t n = 7;
    EXPECT_EQ(stspi_write_image(ih, nullptr, &data[0], data.size(), 0, &n), c.expected)
        << c.dm_result;
    EXPECT_EQ(n, 0u) << c.dm_result;
  }
  // Unlike a failed health check, these errors do not stick: the same handle writes normally once
  // the data mover does.
  dm_.write_rc = 0;
  EXPECT_EQ(Write(ih, data, 0), 0);
  EXPECT_EQ(stspi_close_image(ih, 1), 0);
}

TEST_F(ImageTest, BlockStoreWritesCountExtentsAndAccountShortWrites) {
  pgn_config.io_path = 4;
  server_handle_t* sh = Server(10);
  stsp_lsu_t lsu = Lsu(sh);
  pgn_image_t* ih = Create(lsu, "bs");
  ASSERT_NE(ih, nullptr);
  ASSERT_EQ(ih->transport, IMG_TRANSPORT_AVRIN);
  EXPECT_EQ(Write(ih, std::string(100, 'a'), 0), 0);
  EXPECT_EQ(ih->DataExtents, 1u);
  EXPECT_EQ(Write(ih, std::string(100, 'a'), 100), 0);
  EXPECT_EQ(ih->DataExtents, 1u);
  // The next write at 200 directly follows the previous one and would not start an extent by
  // position. The include mode forces a new one, and the write then clears the flag.
  ih->local_flags |= IMG_LOCAL_INCLUDE_MODE;
  EXPECT_EQ(Write(ih, std::string(100, 'a'), 200), 0);
  EXPECT_EQ(ih->DataExtents, 2u);
  EXPECT_EQ(ih->local_flags & IMG_LOCAL_INCLUDE_MODE, 0u);
  // Three writes, one connection: the bridge stays connected between writes.
  EXPECT_EQ(bridge_.connects, 1);
  // Without a write cache a short bridge write is accounted to the appliance.
  bridge_.short_by = 40;
  sts_uint64_t n = 0;
  std::string data(100, 'b');
  // Called directly because the Write helper insists on a full count. Of 100 bytes the bridge
  // takes 60; the caller is told 60, and the missing 40 go to the appliance in a single message.
  EXPECT_EQ(stspi_write_image(ih, nullptr, &data[0], 100, 300, &n), 0);
  EXPECT_EQ(n, 60u);
  ASSERT_EQ(svc_.write_image_bytes.size(), 1u);
  EXPECT_EQ(svc_.write_image_bytes[0], 40u);
  bridge_.short_by = 0;
  // Reads: the whole 64-bit count is compared with the length asked.
  EXPECT_EQ(stspi_close_image(ih, 1), 0);
  pgn_image_t* rh = Open(lsu, "bs", 1);
  ASSERT_NE(rh, nullptr);
  EXPECT_EQ(rh->transport, IMG_TRANSPORT_AVRIN);
  char one[8];
  // One more than a signed 32-bit count can hold. The fake leaves the buffer alone when the answer
  // is forced, so eight bytes are enough here.
  bridge_.read_answer = 0x80000000ull;
  EXPECT_EQ(stspi_read_image(rh, one, 0x80000000ull, 0, &n), 0);
  EXPECT_EQ(n, 0x80000000ull);
  // More bytes than were asked for cannot be right, so the read fails with 2060022 instead of
  // passing the count on.
  bridge_.read_answer = 9;
  EXPECT_EQ(stspi_read_image(rh, one, 8, 0, &n), 2060022);
  bridge_.read_answer = ~0ull;
  EXPECT_EQ(stspi_close_image(rh, 0), 0);
}

TEST_F(ImageTest, WriteCacheFlushHandsTheBridgeAtMostOneBlobPerCall) {
  pgn_config.io_path = 4;
  pgn_config.write_cache_size = 1 << 20;
  server_handle_t* sh = Server(10);
  // Set before the create, since the image is given its BLOB size then. The 2500 bytes should go
  // out as 1000, 1000 and 500.
  sh->server_config = 1000;
  stsp_lsu_t lsu = Lsu(sh);
  pgn_image_t* ih = Create(lsu, "cached");
  ASSERT_NE(ih, nullptr);
  std::string data;
  for (int i = 0; i < 2500; ++i) data.push_back(static_cast<char>(i));
  EXPECT_EQ(Write(ih, data, 0), 0);
  // The data fits in the 1 MiB cache, so nothing reaches the bridge until the close flushes it.
  EXPECT_TRUE(bridge_.write_lengths.empty());
  // The close frees the handle, but its address is still the key into the fake's store, so it is
  // saved first.
  const pgn_image_t* key = ih;
  EXPECT_EQ(stspi_close_image(ih, 1), 0);
  EXPECT_EQ(bridge_.write_lengths, (std::vector<uint64_t>{1000, 1000, 500}));
  EXPECT_EQ(bridge_.stored[key], data);
  // A bridge error comes back unchanged from the callback.
  bridge_.write_rc = 2060031;
  // Calls the callback without a cache. The context may live on the stack because no cache is
  // there to free it.
  pgn_image_t fake{};
  fake.sh = sh;
  pgn_cache_context_t ctx = {&fake};
  EXPECT_EQ(pgn_write_cache_flush_cb(data.data(), 0, 10, &ctx), 2060031);
}

// A failed flush or last BLOB closes the image incomplete and is returned;
// data-mover failures still come first.
TEST_F(ImageTest, CloseReturnsTheBlockStoreFailureAfterClosingIncomplete) {
  pgn_config.io_path = 4;
  pgn_config.write_cache_size = 1 << 20;
  server_handle_t* sh = Server(10);
  stsp_lsu_t lsu = Lsu(sh);
  // The rows fix the precedence: a data-mover sync error beats a failed flush, and a failed flush
  // beats a failed disconnect.
  const struct {
    int flush_rc, disconnect_rc, sync_rc;
    int want;
  } cases[] = {
      {2060031, 0, 0, 2060031},
      {0, 2060022, 0, 2060022},
      {2060031, 2060022, 0, 2060031},
      {2060031, 0, DM_ERR_BADMSG, dmErrToStsErr(DM_ERR_BADMSG)},
      {0, 0, 0, 0},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i);
    pgn_image_t* ih = Create(lsu, ("tail" + std::to_string(i++)).c_str());
    ASSERT_NE(ih, nullptr);
    EXPECT_EQ(Write(ih, "payload", 0), 0);
    // Set after the write, which only fills the cache, so the failure first shows at close.
    bridge_.flush_rc = c.flush_rc;
    bridge_.disconnect_rc = c.disconnect_rc;
    dm_.sync_rc = c.sync_rc;
    svc_.close_flags.clear();
    EXPECT_EQ(stspi_close_image(ih, 1), c.want);
    ASSERT_EQ(svc_.close_flags.size(), 1u);
    EXPECT_EQ(svc_.close_flags[0], c.want == 0 ? 1 : 0);
  }
  EXPECT_EQ(sh->refcnt, 0);
  // One per case: the bridge state is torn down when the close fails as well.
  EXPECT_EQ(bridge_.finalizes, 5);
}

TEST_F(ImageTest, CloseWaitsOnlyForFreshBackupsAndChecksTheCount) {
  // The option is the wait in seconds, as the recorded sleep of 10 shows. An image with "_HDR_" in
  // its name and a handle opened for reading are both closed without it.
  pgn_config.legacy_backup_opt = 10;
  server_handle_t* sh = Server(10);
  stsp_lsu_t lsu = Lsu(sh);
  pgn_image_t* a = Create(lsu, "fresh");
  pgn_image_t* b = Create(lsu, "x_HDR_y");
  EXPECT_EQ(stspi_close_image(a, 1), 0);
  EXPECT_EQ(g_slept, (std::vector<double>{10}));
  EXPECT_EQ(stspi_close_image(b, 1), 0);
  EXPECT_EQ(g_slept.size(), 1u);
  pgn_image_t* r = Open(lsu, "fresh", 1);
  EXPECT_EQ(stspi_close_image(r, 1), 0);
  EXPECT_EQ(g_slept.size(), 1u);
  // A count already at 0 fails the close after the handle was freed.
  pgn_image_t* c = Create(lsu, "count");
  // Simulates a count that is already wrong. The close must report 2060022 rather than go below 0,
  // yet still release the handle, which the drop in OSTHandleCount proves.
  sh->refcnt = 0;
  const int32_t handles = OSTHandleCount;
  EXPECT_EQ(stspi_close_image(c, 0), 2060022);
  EXPECT_EQ(OSTHandleCount, handles - 1);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "refcnt=0"), 1);
}

TEST_F(ImageTest, DeleteListAndProperties) {
  server_handle_t* sh = Server(3);
  stsp_lsu_t lsu = Lsu(sh);
  for (const char* name : {"one", "two"}) {
    pgn_image_t* ih = Create(lsu, name);
    EXPECT_EQ(stspi_close_image(ih, 1), 0);
  }
  const int32_t handles = OSTHandleCount;
  stsp_image_list* list = nullptr;
  ASSERT_EQ(stspi_open_image_list_v9(&lsu, 0, &list), 0);
  // An open list counts as a handle, just like a server or an image.
  EXPECT_EQ(OSTHandleCount, handles + 1);
  sts_image_def_v10_t d{};
  // Drops the lines logged while creating, so the check below covers the listing alone: reaching
  // the end must not log an error or a warning.
  LogCapture::lines().clear();
  EXPECT_EQ(stspi_list_image(list, &d), 0);
  EXPECT_STREQ(d.img_basename, "one");
  EXPECT_EQ(stspi_list_image(list, &d), 0);
  EXPECT_STREQ(d.img_basename, "two");
  EXPECT_EQ(stspi_list_image(list, &d), 2060013);
  EXPECT_EQ(LogCapture::CountLevel(PGN_LOG_ERROR) + LogCapture::CountLevel(PGN_LOG_WARNING), 0);
  // The low part of the status becomes the end of the returned code: 0x16 is 22, hence 2060022. A
  // refused close keeps the list and its handle count, so the second close can succeed.
  svc_.status[OST_CLOSE_IMAGE_LIST] = static_cast<int32_t>(0x21E00016u);
  EXPECT_EQ(stspi_close_image_list(list), 2060022);
  EXPECT_EQ(OSTHandleCount, handles + 1);
  svc_.status.clear();
  EXPECT_EQ(stspi_close_image_list(list), 0);
  EXPECT_EQ(OSTHandleCount, handles);

  sts_image_def_v10_t one = Def("one");
  sts_image_info_v10_t info{};
  EXPECT_EQ(stspi_get_image_prop_byname_v10(&lsu, &one, &info), 0);
  EXPECT_EQ(info.imo_size, 4096u);
  pgn_image_t* rh = Open(lsu, "one", 1);
  memset(&info, 0, sizeof(info));
  EXPECT_EQ(stspi_get_image_prop_v10(rh, &info), 0);
  EXPECT_STREQ(info.imo_def.img_basename, "one");
  EXPECT_EQ(stspi_close_image(rh, 0), 0);

  EXPECT_EQ(stspi_delete_image_v10(&lsu, &one, 0), 0);
  // Version 3: a missing image is found missing before any delete is sent.
  svc_.sent.clear();
  EXPECT_EQ(stspi_delete_image_v10(&lsu, &one, 0), 2060013);
  EXPECT_EQ(svc_.Count(OST_DELETE_IMAGE), 0);
  EXPECT_EQ(svc_.Count(OST_GET_IMAGE_PROP_BYNAME), 1);
}

TEST_F(ImageTest, BlockStoreRestoreThroughTheReadAheadCache) {
  pgn_config.io_path = 4;
  pgn_config.write_cache_size = 1 << 20;
  pgn_config.read_cache_size = 1 << 20;
  server_handle_t* sh = Server(5);
  stsp_lsu_t lsu = Lsu(sh);
  pgn_image_t* ih = Create(lsu, "ra");
  ASSERT_NE(ih, nullptr);
  const std::string data = std::string(3000, 'r') + std::string(3000, 's');
  EXPECT_EQ(Write(ih, data, 0), 0);
  const pgn_image_t* key = ih;
  EXPECT_EQ(stspi_close_image(ih, 1), 0);
  // A copy, not a reference: the new handle may be allocated at the freed one's address, and the
  // assignment below would then be to the same entry.
  const std::string stored = bridge_.stored[key];
  ASSERT_EQ(stored, data);
  // Reads of the same handle go through the bridge (it created the image).
  pgn_image_t* rh = Open(lsu, "ra", 1);
  ASSERT_NE(rh, nullptr);
  ASSERT_EQ(rh->transport, IMG_TRANSPORT_AVRIN);
  bridge_.stored[rh] = stored;
  std::string back(6000, '\0');
  sts_uint64_t got = 0;
  EXPECT_EQ(stspi_read_image(rh, &back[0], 6000, 0, &got), 0);
  EXPECT_EQ(got, 6000u);
  EXPECT_EQ(back, data);
  // One request is one call to the cache, and the whole 6000 bytes come back through its fill
  // callback.
  EXPECT_EQ(bridge_.read_cache_reads, 1);
  // A failed fill comes back unchanged.
  bridge_.read_rc = 2060021;
  EXPECT_EQ(stspi_read_image(rh, &back[0], 512, 0, &got), 2060021);
  EXPECT_EQ(
      LogCapture::Count(PGN_LOG_ERROR, "pgnmivo_read failed, offset=0, length=512, rc=2060021"), 1);
  bridge_.read_rc = 0;
  EXPECT_EQ(stspi_close_image(rh, 0), 0);
}

TEST_F(ImageTest, ReadsReopenAClosedFileAndReopenNamesTheSameFile) {
  server_handle_t* sh = Server(10);
  stsp_lsu_t lsu = Lsu(sh);
  pgn_image_t* ih = Create(lsu, "re");
  EXPECT_EQ(Write(ih, std::string(1024, 'z'), 0), 0);
  EXPECT_EQ(stspi_close_image(ih, 1), 0);
  pgn_image_t* rh = Open(lsu, "re", 1);
  ASSERT_NE(rh, nullptr);
  // The appliance's copy or include closed the file: a read opens it for
  // itself and closes it again.
  rh->dm_file = nullptr;
  char buf[1024];
  sts_uint64_t got = 0;
  EXPECT_EQ(stspi_read_image(rh, buf, 1024, 0, &got), 0);
  EXPECT_EQ(got, 1024u);
  EXPECT_EQ(rh->dm_file, nullptr);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "Opened DM file srv1_host1/lsu1/re_1700000000.img"),
            1);
  // Unlike the read above, which closes what it opened, this leaves the file on the handle.
  EXPECT_EQ(ost_dm_reopen(sh, rh), 0);
  ASSERT_NE(rh->dm_file, nullptr);
  dm_.open_rc = DM_ERR_NOFILES;
  rh->dm_file = nullptr;
  // The handle now has no file, yet the close at the end must still succeed.
  EXPECT_EQ(ost_dm_reopen(sh, rh), dmErrToStsErr(DM_ERR_NOFILES));
  dm_.open_rc = 0;
  EXPECT_EQ(stspi_close_image(rh, 0), 0);
}

// A failed copy or include range aborts the images that depend on it.
// Hybrid-accelerator targets stitch through the bridge: the target's write
// cache goes first, the space is reserved, the bridge includes. Only a
// failed stitch marks the pair; a failed reservation fails the call alone.
TEST_F(ImageTest, StitchingFlushesReservesAndMarksOnlyAFailedStitch) {
  pgn_config.io_path = 4;
  pgn_config.write_cache_size = 1 << 20;
  server_handle_t* sh = Server(10);
  stsp_lsu_t lsu = Lsu(sh);
  pgn_image_t* src = Create(lsu, "src");
  pgn_image_t* tgt = Create(lsu, "tgt");
  ASSERT_NE(src, nullptr);
  ASSERT_NE(tgt, nullptr);
  // Nothing was written to the source, so its size is set by hand to make the included ranges fall
  // inside it.
  src->image_size = 1 << 20;
  tgt->img_flags |= OST_IMG_FLAG_HYBRID_AND_ACCEL;
  ASSERT_EQ(Write(tgt, std::string(100, 'w'), 0), 0);
  ASSERT_TRUE(bridge_.write_lengths.empty());  // still in the write cache
  sts_uint64_t n = 0;
  // The range lands at 100, right behind the buffered bytes. The cache therefore has to reach the
  // bridge first, seen as the single write of 100.
  EXPECT_EQ(stspi_include_in_image(tgt, 100, src, 4096, 8192, &n), 0);
  EXPECT_EQ(n, 8192u);
  EXPECT_EQ(bridge_.write_lengths, std::vector<uint64_t>{100});
  ASSERT_EQ(bridge_.includes.size(), 1u);
  EXPECT_EQ(bridge_.includes[0], (std::vector<uint64_t>{4096, 8192, 100}));
  EXPECT_EQ(tgt->bytes_synthesized, 8192u);
  EXPECT_EQ(src->mivo_info, tgt->mivo_info);  // both set up (the fake's one state)

  bridge_.reserve_rc = 2060031;
  // Continues where the first range ended: 100 + 8192 = 8292 in the target and 4096 + 8192 = 12288
  // in the source. With no space reserved the bridge is not asked to include, so the pair stays
  // usable.
  EXPECT_EQ(stspi_include_in_image(tgt, 8292, src, 12288, 4096, &n), 2060031);
  EXPECT_EQ(bridge_.includes.size(), 1u);
  EXPECT_EQ(tgt->include_failed, 0u);
  bridge_.reserve_rc = 0;

  bridge_.include_rc = 2060017;
  EXPECT_EQ(stspi_include_in_image(tgt, 8292, src, 12288, 4096, &n), 2060017);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(src->include_failed, 1u);
  EXPECT_EQ(tgt->include_failed, 1u);
  // Once marked, the target refuses writes and further includes with 2060014, and both closes
  // return it too. The closes still release their references on the server.
  EXPECT_EQ(Write(tgt, "x", 8292), 2060014);
  EXPECT_EQ(stspi_include_in_image(tgt, 8292, src, 12288, 4096, &n), 2060014);
  EXPECT_EQ(stspi_close_image(tgt, 1), 2060014);
  EXPECT_EQ(stspi_close_image(src, 1), 2060014);
  EXPECT_EQ(sh->refcnt, 0);
}

TEST_F(ImageTest, FailedPairedRangesAbortWritesAndCloses) {
  server_handle_t* sh = Server(10);
  stsp_lsu_t lsu = Lsu(sh);
  pgn_image_t* src = Create(lsu, "src");
  pgn_image_t* tgt = Create(lsu, "tgt");
  ASSERT_NE(src, nullptr);
  ASSERT_NE(tgt, nullptr);
  // Sets up by hand the state a failed include leaves, without going through the bridge.
  tgt->include_failed = 1;
  tgt->include_partner = src;
  src->include_partner = tgt;
  EXPECT_EQ(Write(tgt, "x", 0), 2060014);
  // Refusing the write also unlinks the source, so it no longer points at a target that is being
  // abandoned.
  EXPECT_EQ(src->include_partner, nullptr);
  // A target whose source failed its copy flush.
  tgt->include_failed = 0;
  tgt->partner = src;
  tgt->partner_type = OPDUP_SRCIMG;
  src->partner = tgt;
  src->partner_type = OPDUP_TGTIMG;
  tgt->copy_flags |= IMG_COPY_FAILED;
  svc_.close_flags.clear();
  EXPECT_EQ(stspi_close_image(tgt, 1), 2060014);
  // The close frees the target, so the source's pointer to it must be cleared. The source itself
  // carries no failure mark and closes normally below.
  EXPECT_EQ(src->partner, nullptr);
  // The appliance was told of a complete close: the copy range, not the
  // data path, failed.
  EXPECT_EQ(svc_.close_flags.back(), 1);
  EXPECT_EQ(stspi_close_image(src, 1), 0);
  EXPECT_EQ(sh->refcnt, 0);
}

}  // namespace
