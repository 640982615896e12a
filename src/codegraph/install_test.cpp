/*
 * Tests the download-and-unpack path end to end against a loopback HTTP server. tarGz builds
 * gzip-compressed tar archives in memory from Entry lists; Release serves files placed with Put or
 * Publish under /rel/ and counts requests; InstallTest builds an HTTP client and InstallOptions
 * pointing at that server and at a cache directory under dir_. The tests cover a good install and
 * its reuse, each failure message, concurrent installs, and runtimes that already exist;
 * leftovers() confirms that no temporary directory survives.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "base/fs.h"
#include "base/sha256.h"
#include "codegraph/codegraph.h"
#include "tests/support/temp_dir.h"

namespace penlark::codegraph {
namespace {

namespace stdfs = std::filesystem;

struct Entry {
  std::string Name;
  char Type = 'f';   // 'f' file, 'd' directory, 'l' symbolic link
  std::string Data;  // content, or the link text
  // Permission bits given to the entry.
  int Mode = 0644;
};

// The write callback appends each compressed block to out, so the archive exists only in memory.
// Directories and links get a header but no data; libarchive's return codes are not checked.
std::string tarGz(const std::vector<Entry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* p, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(p)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.Name.c_str());
    archive_entry_set_perm(en, static_cast<mode_t>(e.Mode));
    if (e.Type == 'd') {
      archive_entry_set_filetype(en, AE_IFDIR);
    } else if (e.Type == 'l') {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_symlink(en, e.Data.c_str());
    } else {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_size(en, static_cast<la_int64_t>(e.Data.size()));
    }
    archive_write_header(a, en);
    if (e.Type == 'f') archive_write_data(a, e.Data.data(), e.Data.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// One top-level directory "rt" holding bin/codegraph, the layout InstallWithClient requires, plus
// a plain file and a relative link.
const std::vector<Entry> kGood = {
    {"rt/", 'd', "", 0755},
    {"rt/bin/codegraph", 'f', "#!/bin/sh\necho ok\n", 0755},
    {"rt/lib/a.txt", 'f', "a", 0644},
    {"rt/lib/link", 'l', "../bin/codegraph", 0777},  // climbs with ".." but stays inside
};

// A release folder on a loopback server.
class Release {
 public:
  Release() {
    // The part of the path after /rel/ is the file key; unknown keys get 404. The counter is
    // bumped before the lookup, so 404 replies count as requests too.
    server_.Get(R"(/rel/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      std::lock_guard<std::mutex> lock(mu_);
      auto it = files_.find(req.matches[1]);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // Bound to a free loopback port before listening, so URL() is valid as soon as the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A bounded spin waits for the listening thread to start serving.
    for (int i = 0; i < 100000 && !server_.is_running(); ++i) std::this_thread::yield();
  }
  ~Release() {
    // stop ends listen_after_bind so the thread can be joined.
    server_.stop();
    thread_.join();
  }
  void Put(const std::string& name, std::string data) {
    std::lock_guard<std::mutex> lock(mu_);
    files_[name] = std::move(data);
  }
  void Remove(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    files_.erase(name);
  }
  // The archive under the asset name, listed with its digest.
  void Publish(const std::string& asset, const std::string& archive) {
    Put(asset, archive);
    // A line for another asset comes first, so the checksum parser must pick the line whose name
    // matches.
    Put("SHA256SUMS", "0000  other.tar.gz\n" + base::Sha256Hex(archive) + "  " + asset + "\n");
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/rel"; }
  int Requests() const { return requests_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::atomic<int> requests_{0};
};

class InstallTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto c =
        netclient::NewHTTPClient(std::chrono::seconds(5), std::chrono::seconds(0), std::chrono::seconds(0),
                                 std::chrono::seconds(10), netclient::ProxySpec{.Mode = "off"});
    ASSERT_TRUE(c);
    client_ = *c;
    // InstallDir lies under dir_/cache/codegraph, the directory leftovers() scans.
    opts_ = InstallOptions{.ReleaseURL = rel_.URL(),
                           .InstallDir = dir_ + "/cache/codegraph/v0.9.7",
                           .Asset = "codegraph-linux-x64.tar.gz"};
  }
  // With no vector given, progress lines are dropped.
  base::Result<std::string> install(std::vector<std::string>* lines = nullptr) {
    return InstallWithClient(
        base::Context::Background(), client_,
        [lines](std::string_view l) {
          if (lines != nullptr) lines->emplace_back(l);
        },
        opts_);
  }
  // Whatever is left beside the install directory (temporary directories must be gone).
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    // An error_code is used so a missing cache directory gives an empty list rather than an
    // exception.
    for (const auto& e : stdfs::directory_iterator(dir_ + "/cache/codegraph", ec)) {
      if (e.path().filename() != "v0.9.7") out.push_back(e.path().filename());
    }
    return out;
  }

  Release rel_;
  std::shared_ptr<netclient::HTTPClient> client_;
  InstallOptions opts_;
};

// The archive library is loaded when a release is first unpacked; when it cannot be, the error
// names it.
TEST(ArchiveLibrary, MissingLibraryIsNamed) {
  // A name that no system provides; the message must name it and the purpose given to
  // SharedLibrary::Open.
  auto st = CheckArchiveLibrary("libarchive-penlark-absent.so.13");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("cannot load libarchive-penlark-absent.so.13 (needed for unpacking archives)"),
            std::string::npos)
      << st.error().Message();
  // The library the installer really uses must load.
  auto present = CheckArchiveLibrary(kArchiveLibrary);
  EXPECT_TRUE(present.has_value()) << present.error().Message();
}

TEST_F(InstallTest, GoodArchive) {
  rel_.Publish(opts_.Asset, tarGz(kGood));
  std::vector<std::string> lines;
  auto r = install(&lines);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, opts_.InstallDir + "/bin/codegraph");
  EXPECT_TRUE(IsExecutableFile(*r));
  EXPECT_EQ(*base::fs::ReadFile(opts_.InstallDir + "/lib/a.txt"), "a");
  // The link text is kept as written, "..", not resolved.
  EXPECT_EQ(stdfs::read_symlink(opts_.InstallDir + "/lib/link"), "../bin/codegraph");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "codegraph: downloading codegraph-linux-x64.tar.gz (v0.9.7, one-time)\u2026",
                       "codegraph: installed to " + opts_.InstallDir}));
  EXPECT_TRUE(leftovers().empty());

  // Installed: nothing is downloaded again.
  const int before = rel_.Requests();
  // The second call returns at the launcher check, before any request.
  EXPECT_EQ(*install(), *r);
  EXPECT_EQ(rel_.Requests(), before);
}

// Without a release address nothing is downloaded; a runtime installed already still serves.
TEST_F(InstallTest, NoReleaseAddressDownloadsNothing) {
  rel_.Publish(opts_.Asset, tarGz(kGood));
  const InstallOptions configured = opts_;
  // Both an empty address and one of spaces are treated as missing.
  for (const std::string url : {"", "  "}) {
    opts_.ReleaseURL = url;
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrNoReleaseURL)) << r.error().Message();
  }
  EXPECT_EQ(rel_.Requests(), 0);
  // Nothing was downloaded and not even the install directory was created.
  EXPECT_FALSE(base::fs::Exists(opts_.InstallDir));
  opts_ = configured;
  auto installed = install();
  ASSERT_TRUE(installed) << installed.error().Message();
  // Once installed, clearing the address still returns the launcher, because the launcher check
  // comes before the address check.
  opts_.ReleaseURL.clear();
  EXPECT_EQ(install().value_or(""), *installed);
}

TEST_F(InstallTest, Failures) {
  const std::string good = tarGz(kGood);
  const std::string sum = base::Sha256Hex(good);
  struct Case {
    std::string Name;
    std::string Sums;     // SHA256SUMS; "-" for none (404)
    std::string Archive;  // "-" for none (404)
    std::string Want;
  };
  const std::string asset = "codegraph-linux-x64.tar.gz";
  const std::vector<Case> cases = {
      {"checksums 404", "-", good,
       "codegraph: fetch checksums: GET " + rel_.URL() + "/SHA256SUMS: 404 Not Found"},
      {"asset 404", sum + "  " + asset + "\n", "-",
       "codegraph: download " + asset + ": GET " + rel_.URL() + "/" + asset + ": 404 Not Found"},
      {"not listed", sum + "  codegraph-linux-arm64.tar.gz\n", good,
       "codegraph: " + asset + " not listed in SHA256SUMS"},
      {"third field is no match", sum + "  " + asset + " extra\n", good,
       "codegraph: " + asset + " not listed in SHA256SUMS"},
      {"upper-case digest",
       [&] {
         std::string u = sum;
         for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return u + "  " + asset + "\n";
       }(),
       good, "codegraph: checksum mismatch for " + asset},
      {"wrong checksum", std::string(64, 'a') + "  " + asset + "\n", good,
       "codegraph: checksum mismatch for " + asset},
      {"traversal", "", tarGz({{"rt/bin/codegraph", 'f', "x", 0755}, {"rt/../../evil", 'f', "x", 0644}}),
       "codegraph: extract: unsafe path \"rt/../../evil\" in archive"},
      {"absolute link outside", "",
       tarGz({{"rt/bin/codegraph", 'f', "x", 0755}, {"rt/passwd", 'l', "/etc/passwd", 0777}}),
       "codegraph: extract: unsafe symlink \"" + std::string("%TMP%") +
           "/rt/passwd\" -> \"/etc/passwd\" in archive"},
      {"relative link outside", "",
       tarGz({{"rt/bin/codegraph", 'f', "x", 0755}, {"rt/up", 'l', "../../outside", 0777}}),
       "codegraph: extract: unsafe symlink \"%TMP%/rt/up\" -> \"../../outside\" in archive"},
      {"written through a link inside", "",
       tarGz({{"rt/bin/codegraph", 'f', "x", 0755},
              {"rt/sub/", 'd', "", 0755},
              {"rt/ln", 'l', "sub", 0777},
              {"rt/ln/x", 'f', "x", 0644}}),
       "codegraph: extract: ln: not a directory of the archive: Not a directory"},
      {"two top-level entries", "", tarGz({{"rt/bin/codegraph", 'f', "x", 0755}, {"README", 'f', "x", 0644}}),
       "codegraph: expected one top-level dir in archive, got 2 entries"},
      {"a single file", "", tarGz({{"codegraph", 'f', "x", 0755}}),
       "codegraph: expected one top-level dir in archive, got 1 entries"},
      {"no launcher", "", tarGz({{"rt/lib/a", 'f', "x", 0644}}),
       "codegraph: launcher not found after install (unexpected bundle layout)"},
      {"not an archive", "", "this is not gzip", "codegraph: extract: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    stdfs::remove_all(dir_ + "/cache");
    rel_.Remove("SHA256SUMS");
    rel_.Remove(asset);
    if (c.Archive != "-") rel_.Put(asset, c.Archive);
    if (c.Sums != "-") {
      // An empty Sums means "list the case's own archive correctly", so the failure must come from
      // unpacking or from the layout.
      rel_.Put("SHA256SUMS", c.Sums.empty() ? base::Sha256Hex(c.Archive) + "  " + asset + "\n" : c.Sums);
    }
    auto r = install();
    ASSERT_FALSE(r);
    std::string msg = r.error().Message();
    // The temporary directory's name is random: shown as %TMP%.
    if (auto at = msg.find(dir_ + "/cache/codegraph/.dl-"); at != std::string::npos) {
      // mkdtemp replaces the six X with six characters, so the template length spans exactly the
      // random name.
      msg.replace(at, dir_.size() + std::string("/cache/codegraph/.dl-XXXXXX").size(), "%TMP%");
    }
    // Only a prefix is compared: "not an archive" continues with libarchive's own text.
    EXPECT_EQ(msg.substr(0, c.Want.size()), c.Want);
    EXPECT_TRUE(leftovers().empty());
    // In the "no launcher" case the rename succeeded, so the install directory exists.
    if (c.Name != "no launcher") {
      EXPECT_FALSE(base::fs::Exists(opts_.InstallDir));
    }
    // No traversal case may have written outside the cache directory.
    EXPECT_FALSE(base::fs::Exists(dir_ + "/evil"));
    EXPECT_FALSE(base::fs::Exists(dir_ + "/outside"));
  }
}

TEST_F(InstallTest, ConcurrentInstallsShareOneRuntime) {
  rel_.Publish(opts_.Asset, tarGz(kGood));
  std::vector<base::Result<std::string>> results(4, base::Fail(base::Error("not run")));
  std::vector<std::thread> threads;
  // Four installs race: each downloads and unpacks on its own, and all but one end up finding the
  // runtime another thread moved into place.
  for (size_t i = 0; i < results.size(); ++i) threads.emplace_back([&, i] { results[i] = install(); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, opts_.InstallDir + "/bin/codegraph");
  }
  EXPECT_TRUE(IsExecutableFile(opts_.InstallDir + "/bin/codegraph"));
  // Every thread's temporary directory is gone, the losers' included.
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(InstallTest, ExistingRuntimeKeptAndBrokenOneReplaced) {
  // A working runtime is used as it is, even when the release would fail.
  stdfs::create_directories(opts_.InstallDir + "/bin");
  ASSERT_TRUE(base::fs::WriteFile(opts_.InstallDir + "/bin/codegraph", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(base::fs::WriteFile(opts_.InstallDir + "/mine", "kept"));
  // A wrong checksum would make any download fail, so success here shows that no download
  // happened.
  rel_.Put("SHA256SUMS", std::string(64, 'a') + "  " + opts_.Asset + "\n");
  rel_.Put(opts_.Asset, tarGz(kGood));
  ASSERT_TRUE(install());
  EXPECT_EQ(*base::fs::ReadFile(opts_.InstallDir + "/mine"), "kept");
  EXPECT_EQ(rel_.Requests(), 0);

  // A failed install leaves a runtime without its launcher as it was.
  stdfs::remove(opts_.InstallDir + "/bin/codegraph");
  // Without its launcher the runtime triggers a download, which fails at the checksum before the
  // rename, so the directory is untouched.
  ASSERT_FALSE(install());
  EXPECT_EQ(*base::fs::ReadFile(opts_.InstallDir + "/mine"), "kept");

  // A good one replaces it.
  rel_.Publish(opts_.Asset, tarGz(kGood));
  ASSERT_TRUE(install());
  EXPECT_FALSE(base::fs::Exists(opts_.InstallDir + "/mine"));
  EXPECT_TRUE(IsExecutableFile(opts_.InstallDir + "/bin/codegraph"));
}

}  // namespace
}  // namespace penlark::codegraph
