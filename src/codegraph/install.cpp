/*
 * Downloads, verifies and unpacks the codegraph runtime into a cache directory. InstallWithClient
 * fetches SHA256SUMS, picks the asset's digest, fetches the archive and compares its hex SHA-256,
 * unpacks it into a fresh ".dl-" directory beside the install directory, requires exactly one
 * top-level directory, then renames that directory into place, accepting a runtime another process
 * finished first. Unpack reads the archive from memory through libarchive, whose functions are
 * bound on first use and kept for the process, and creates every directory with openat and
 * O_NOFOLLOW relative to the destination, rejecting entry paths and symlink targets that leave it.
 */
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/dynlib.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/sha256.h"
#include "codegraph/codegraph.h"

namespace penlark::codegraph {

namespace {

// libarchive, loaded when a release is first unpacked: it and the libraries it needs are mapped
// only by the one command that installs the runtime, never at process start.
#define PENLARK_ARCHIVE_FUNCTIONS(X)                         \
  X(ReadNew, archive_read_new)                               \
  X(ReadFree, archive_read_free)                             \
  X(ErrorString, archive_error_string)                       \
  X(ReadDataBlock, archive_read_data_block)                  \
  X(ReadSupportFormatZip, archive_read_support_format_zip)   \
  X(ReadSupportFilterGzip, archive_read_support_filter_gzip) \
  X(ReadSupportFormatTar, archive_read_support_format_tar)   \
  X(ReadOpenMemory, archive_read_open_memory)                \
  X(ReadNextHeader, archive_read_next_header)                \
  X(EntryPathname, archive_entry_pathname)                   \
  X(EntryFiletype, archive_entry_filetype)                   \
  X(EntryHardlink, archive_entry_hardlink)                   \
  X(EntrySymlink, archive_entry_symlink)                     \
  X(EntryPerm, archive_entry_perm)

// One function pointer per symbol in the list above, each typed as the address of the libarchive
// declaration, so a signature mismatch fails to compile; all are null until bound.
struct ArchiveAPI {
#define PENLARK_ARCHIVE_MEMBER(member, symbol) decltype(&::symbol) member = nullptr;
  PENLARK_ARCHIVE_FUNCTIONS(PENLARK_ARCHIVE_MEMBER)
#undef PENLARK_ARCHIVE_MEMBER
};

// Every symbol is bound from the opened library; any bind failure recorded in err makes the whole
// load fail, so a returned ArchiveAPI has no null member.
base::Result<ArchiveAPI> loadArchiveAPI(const std::string& library) {
  PL_ASSIGN_OR_RETURN(base::SharedLibrary lib, base::SharedLibrary::Open(library, "unpacking archives"));
  ArchiveAPI api;
  std::optional<base::Error> err;
#define PENLARK_ARCHIVE_BIND(member, symbol) lib.Bind(api.member, #symbol, err);
  PENLARK_ARCHIVE_FUNCTIONS(PENLARK_ARCHIVE_BIND)
#undef PENLARK_ARCHIVE_BIND
  if (err) return base::Fail(*err);
  return api;
}

// The process's libarchive (loaded by the first caller) or the error of that load.
base::Result<const ArchiveAPI*> archiveAPI() {
  // The load is tried once per process: a failure is kept and returned to every later caller
  // without a retry.
  static std::once_flag once;
  static std::optional<ArchiveAPI> api;
  static std::optional<base::Error> err;
  std::call_once(once, [] {
    auto loaded = loadArchiveAPI(kArchiveLibrary);
    if (loaded) {
      api = *loaded;
    } else {
      err = loaded.error();
    }
  });
  if (err) return base::Fail(*err);
  return &*api;
}

// Dereferences without checking, so callers must have had archiveAPI() succeed first; Unpack
// checks it before its first ar() call.
const ArchiveAPI& ar() { return **archiveAPI(); }

base::Error errnoError(std::string_view what, int err) {
  return base::Error(base::Sprintf("%s: %s", what, std::string(std::strerror(err))));
}

// Owns one descriptor, -1 meaning none. Move assignment swaps, so the descriptor previously held
// is closed when the moved-from object is destroyed.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Splits a cleaned relative path on '/': "rt/bin/codegraph" gives {"rt", "bin", "codegraph"} and
// "" gives an empty vector.
std::vector<std::string> split(const std::string& rel) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    out.push_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The directory dest/elems[0..n), each element opened without following a link and created
// (0755) when missing, so nothing below can be reached through a symbolic link on disk.
base::Result<Fd> openDirs(int dest_fd, const std::vector<std::string>& elems, size_t n) {
  // The descriptor is duplicated so the result can be closed on its own; with n == 0 the result
  // refers to the destination itself.
  Fd cur(::fcntl(dest_fd, F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return base::Fail(errnoError("dup", errno));
  for (size_t k = 0; k < n; ++k) {
    const char* e = elems[k].c_str();
    int fd = ::openat(cur.get(), e, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A missing element is created and reopened; EEXIST is tolerated so that another creator
    // winning the race is not an error.
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(cur.get(), e, 0755) != 0 && errno != EEXIST)
        return base::Fail(errnoError(elems[k], errno));
      fd = ::openat(cur.get(), e, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      // O_NOFOLLOW on a symbolic link yields ELOOP, reported as ENOTDIR so that writing through a
      // link in the archive reads "Not a directory".
      const int err = errno == ELOOP ? ENOTDIR : errno;
      return base::Fail(errnoError(base::Sprintf("%s: not a directory of the archive", elems[k]), err));
    }
    cur = Fd(fd);
  }
  return cur;
}

struct ArchiveDeleter {
  void operator()(struct archive* a) const { ar().ReadFree(a); }
};

base::Error archiveError(struct archive* a) {
  const char* s = ar().ErrorString(a);
  return base::Error(s != nullptr ? s : "archive read failed");
}

// O_NOFOLLOW keeps an existing link at the name from being followed. fchmod is needed because
// open's mode applies only to a newly created file and is reduced by the umask; this sets perm
// exactly even when the file already existed.
base::Status writeFile(struct archive* a, int parent, const std::string& name, mode_t perm) {
  Fd f(::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm));
  if (f.get() < 0) return base::Fail(errnoError(name, errno));
  if (::fchmod(f.get(), perm) != 0) return base::Fail(errnoError(name, errno));
  for (;;) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t off = 0;
    const int rc = ar().ReadDataBlock(a, &buf, &size, &off);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return base::Fail(archiveError(a));
    // Each data block carries its offset in the entry; seeking there before writing leaves holes
    // where the archive stores sparse regions.
    if (::lseek(f.get(), off, SEEK_SET) < 0) return base::Fail(errnoError(name, errno));
    const char* p = static_cast<const char*>(buf);
    while (size > 0) {
      const ssize_t w = ::write(f.get(), p, size);
      if (w < 0) {
        // A write interrupted by a signal is retried with the same pointer and size.
        if (errno == EINTR) continue;
        return base::Fail(errnoError(name, errno));
      }
      p += w;
      size -= static_cast<size_t>(w);
    }
  }
  return base::Ok();
}

// GET of url through client; any status but 200 fails with "GET %s: %s". At most limit bytes.
base::Result<std::string> fetch(const base::Context& ctx, const netclient::HTTPClient& client,
                                const std::string& url, size_t limit) {
  netclient::Request req;
  req.URL = url;
  PL_ASSIGN_OR_RETURN(auto resp, netclient::DoFollowingRedirects(client, ctx, req));
  if (resp->Status != 200) {
    return base::Fail(base::Error(base::Sprintf("GET %s: %s", url, netclient::StatusText(resp->Status))));
  }
  // Reading one byte past limit tells an oversized body from one of exactly limit bytes: with
  // limit 10, an 11-byte read means too large.
  PL_ASSIGN_OR_RETURN(std::string body, resp->ReadAll(limit + 1));
  if (body.size() > limit) {
    return base::Fail(base::Error(
        base::Sprintf("GET %s: response larger than %d bytes", url, static_cast<int64_t>(limit))));
  }
  return body;
}

// The names in dir (without "." and ".."), and whether the only one is a directory.
base::Result<std::vector<std::string>> listDir(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  if (ec) return base::Fail(base::Error(base::Sprintf("open %s: %s", dir, ec.message())));
  return out;
}

}  // namespace

// Loads the named library on its own, separate from the per-process copy archiveAPI keeps, and
// discards it; it only reports whether the library opens and all symbols bind.
base::Status CheckArchiveLibrary(const std::string& library) {
  PL_ASSIGN_OR_RETURN(ArchiveAPI api, loadArchiveAPI(library));
  (void)api;
  return base::Ok();
}

base::Status Unpack(std::string_view data, const std::string& dest_in, bool zip) {
  // dest is made absolute and clean so that Within and the prefix strip below compare like with
  // like.
  const std::string dest = base::path::Clean(base::fs::AbsClean(dest_in));
  Fd dest_fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dest_fd.get() < 0) return base::Fail(errnoError(dest, errno));
  // This check guarantees that the ar() calls below dereference a loaded API.
  if (auto api = archiveAPI(); !api) return base::Fail(api.error());
  std::unique_ptr<struct archive, ArchiveDeleter> a(ar().ReadNew());
  if (zip) {
    ar().ReadSupportFormatZip(a.get());
  } else {
    ar().ReadSupportFilterGzip(a.get());
    ar().ReadSupportFormatTar(a.get());
  }
  // The archive is read straight from data, which must stay alive until the loop ends.
  if (ar().ReadOpenMemory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return base::Fail(archiveError(a.get()));
  }
  for (;;) {
    struct archive_entry* e = nullptr;
    const int rc = ar().ReadNextHeader(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still yields a usable header, so only other codes stop the unpack.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::Fail(archiveError(a.get()));
    const char* raw = ar().EntryPathname(e);
    const std::string name = raw != nullptr ? raw : "";
    // Cleaning resolves "..": "rt/../../evil" becomes "evil" in dest's parent, which Within
    // rejects.
    const std::string target = base::path::Clean(dest + "/" + name);
    if (!base::path::Within(dest, target))
      return base::Fail(base::Error(base::Sprintf("unsafe path %q in archive", name)));
    // rel is target with "dest/" stripped; an entry naming dest itself gives "" and so no
    // elements.
    const std::string rel = target == dest ? "" : target.substr(dest.size() + 1);
    const std::vector<std::string> elems = split(rel);
    const mode_t type = ar().EntryFiletype(e);
    const bool hardlink = ar().EntryHardlink(e) != nullptr;
    if (type == AE_IFDIR) {
      // All elements are created, so a directory entry leaves its whole chain in place; for dest
      // itself nothing is created.
      PL_RETURN_IF_ERROR(openDirs(dest_fd.get(), elems, elems.size()));
      continue;
    }
    // Non-directory entries naming dest itself, and hard links, produce nothing on disk.
    if (elems.empty() || hardlink) continue;
    if (type == AE_IFLNK && !zip) {
      const char* lt = ar().EntrySymlink(e);
      const std::string link = lt != nullptr ? lt : "";
      // A relative target is resolved against the link's own directory: "rt/lib/link" ->
      // "../bin/codegraph" gives dest/rt/bin/codegraph, inside; an absolute target is checked as
      // it stands.
      const std::string to =
          base::path::Clean(link.starts_with('/') ? link : target.substr(0, target.rfind('/')) + "/" + link);
      if (!base::path::Within(dest, to)) {
        return base::Fail(base::Error(base::Sprintf("unsafe symlink %q -> %q in archive", target, link)));
      }
      PL_ASSIGN_OR_RETURN(Fd parent, openDirs(dest_fd.get(), elems, elems.size() - 1));
      // An existing entry at the name is removed first so symlinkat does not fail with EEXIST;
      // with flags 0, unlinkat does not remove a directory.
      if (::unlinkat(parent.get(), elems.back().c_str(), 0) != 0 && errno != ENOENT) {
        return base::Fail(errnoError(rel, errno));
      }
      if (::symlinkat(link.c_str(), parent.get(), elems.back().c_str()) != 0) {
        return base::Fail(errnoError(rel, errno));
      }
      continue;
    }
    // In tar archives, entry types other than directories, symbolic links and regular files are
    // skipped; zip entries that reach here are written as files.
    if (type != AE_IFREG && !zip) continue;
    PL_ASSIGN_OR_RETURN(Fd parent, openDirs(dest_fd.get(), elems, elems.size() - 1));
    // Masking with 0777 drops setuid, setgid and sticky bits from the archive's permissions.
    PL_RETURN_IF_ERROR(writeFile(a.get(), parent.get(), elems.back(), ar().EntryPerm(e) & 0777));
  }
  return base::Ok();
}

base::Result<std::string> InstallWithClient(const base::Context& ctx,
                                            std::shared_ptr<netclient::HTTPClient> client,
                                            const Progress& progress, const InstallOptions& opts) {
  const std::string& dir = opts.InstallDir;
  // An executable launcher already present is returned before any check of the release address or
  // any request, so an installed runtime serves even without a URL.
  if (!dir.empty() && IsExecutableFile(LauncherIn(dir))) return LauncherIn(dir);
  if (dir.empty()) return base::Fail(base::Error("codegraph: no cache directory available"));
  // An address that is empty or made only of spaces and tabs counts as none.
  if (opts.ReleaseURL.find_first_not_of(" \t") == std::string::npos) return base::Fail(ErrNoReleaseURL);
  if (!client) client = netclient::DefaultClient();
  const std::string& asset = opts.Asset;
  auto report = [&](const std::string& line) {
    if (progress) progress(line);
  };
  report(base::Sprintf("codegraph: downloading %s (%s, one-time)\u2026", asset, std::string(kReleaseTag)));

  auto sums = fetch(ctx, *client, opts.ReleaseURL + "/SHA256SUMS", kMaxChecksumsBytes);
  if (!sums) return base::Fail(base::Errorf("codegraph: fetch checksums: %w", sums.error()));
  std::optional<std::string> want;
  // Each line is split on whitespace and matches only with exactly two fields, the second equal to
  // the asset name; the first match wins. pos may equal the size, so a last line without a newline
  // is still read.
  for (size_t pos = 0; pos <= sums->size() && !want;) {
    size_t nl = sums->find('\n', pos);
    if (nl == std::string::npos) nl = sums->size();
    std::vector<std::string> fields;
    const std::string line = sums->substr(pos, nl - pos);
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])) != 0) ++i;
      size_t j = i;
      while (j < line.size() && std::isspace(static_cast<unsigned char>(line[j])) == 0) ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.size() == 2 && fields[1] == asset) want = fields[0];
    pos = nl + 1;
  }
  if (!want) return base::Fail(base::Error(base::Sprintf("codegraph: %s not listed in SHA256SUMS", asset)));

  auto archive = fetch(ctx, *client, opts.ReleaseURL + "/" + asset, kMaxArchiveBytes);
  if (!archive) return base::Fail(base::Errorf("codegraph: download %s: %w", asset, archive.error()));
  // The comparison is exact, so a digest written in upper case does not match.
  if (base::Sha256Hex(*archive) != *want) {
    return base::Fail(base::Error(base::Sprintf("codegraph: checksum mismatch for %s", asset)));
  }

  // The temporary directory sits beside dir so the final rename stays within one filesystem.
  const std::string parent = base::path::DirOf(dir);
  PL_RETURN_IF_ERROR(base::fs::MkdirAll(parent, 0755));
  std::string tmpl = parent + "/.dl-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr)
    return base::Fail(errnoError(base::Sprintf("mkdtemp %s", tmpl), errno));
  const std::string tmp = tmpl;
  // Removes the temporary directory on every return; after a successful rename only the empty
  // temporary directory is left for it to remove.
  struct Cleanup {
    std::string Dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(Dir, ec);
    }
  } cleanup{tmp};

  if (auto st = Unpack(*archive, tmp, asset.ends_with(".zip")); !st) {
    return base::Fail(base::Errorf("codegraph: extract: %w", st.error()));
  }
  PL_ASSIGN_OR_RETURN(auto entries, listDir(tmp));
  const std::string runtime = entries.size() == 1 ? tmp + "/" + entries[0] : "";
  struct stat st {};
  // lstat, not stat, so a top-level symbolic link to a directory is not accepted as the runtime.
  if (entries.size() != 1 || ::lstat(runtime.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail(
        base::Error(base::Sprintf("codegraph: expected one top-level dir in archive, got %d entries",
                                  static_cast<int64_t>(entries.size()))));
  }
  // Another process may have finished an install while this one downloaded; its launcher is used
  // and the unpacked copy is discarded.
  if (IsExecutableFile(LauncherIn(dir))) return LauncherIn(dir);

  // The rename is tried first: it fails on an existing directory, which is then either another
  // process's finished runtime (kept and used) or a runtime without its launcher (replaced).
  int last_err = 0;
  bool moved = false;
  // Up to five attempts: an existing target with a launcher is used, one without is removed and
  // the rename retried at once, and any other error waits 200 ms before the next try.
  for (int attempt = 0; attempt < 5 && !moved; ++attempt) {
    if (::rename(runtime.c_str(), dir.c_str()) == 0) {
      moved = true;
      break;
    }
    last_err = errno;
    if (last_err == EEXIST || last_err == ENOTEMPTY) {
      if (IsExecutableFile(LauncherIn(dir))) return LauncherIn(dir);
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (!moved) {
    // A last look for a launcher, since another process may have installed while every rename here
    // failed.
    if (IsExecutableFile(LauncherIn(dir))) return LauncherIn(dir);
    return base::Fail(
        base::Errorf("codegraph: install to %s failed: %w \u2014 the cache directory may be read-only or "
                     "locked by antivirus; "
                     "set PENLARK_CACHE_DIR to a writable location to relocate it",
                     dir, errnoError("rename", last_err)));
  }
  // The runtime has been moved into dir by now, so a bundle without bin/codegraph stays in place
  // while the call fails.
  if (!IsExecutableFile(LauncherIn(dir))) {
    return base::Fail(base::Error("codegraph: launcher not found after install (unexpected bundle layout)"));
  }
  report(base::Sprintf("codegraph: installed to %s", dir));
  return LauncherIn(dir);
}

}  // namespace penlark::codegraph
