/*
 * Implements the read_file tool, which returns a numbered page of lines from a regular file.
 * readPage opens the file and sniffs its first bytes to pick an encoding: a UTF-8 BOM, UTF-16 with
 * or without a BOM, a NUL byte for binary, or GB18030 by detection on a larger sample. The bytes
 * already read plus the open descriptor go into a TextStream, which hands text to LineReader; scan
 * pulls lines from that reader, skipping offset lines and collecting up to limit. Fd owns the
 * descriptor that TextStream reads lazily, so the stream must be fully used before readPage
 * returns.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/eintr.h"
#include "base/format.h"
#include "base/fs.h"
#include "fileutil/encoding/encoding.h"
#include "tool/builtin/files.h"

namespace penlark::tool::builtin {

namespace json = base::json;
namespace encoding = fileutil::encoding;

namespace {

// kHeadBytes is what is read for sniffing, kSampleBytes caps the encoding sample, and kChunkBytes
// is the size of each read call.
constexpr size_t kHeadBytes = 8192;
constexpr size_t kSampleBytes = 262144;
constexpr size_t kChunkBytes = 65536;

// Closes the descriptor when readPage returns on any path; copying is deleted so it is never
// closed twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads up to n more bytes into out; fewer only at end of file. A read error is returned after
// the bytes read before it have been appended.
base::Status readUpTo(int fd, size_t n, std::string& out) {
  while (n > 0) {
    size_t want = std::min(n, kChunkBytes);
    size_t at = out.size();
    // The buffer is grown by the full request before reading and then shrunk to what read
    // returned.
    out.resize(at + want);
    ssize_t got = base::internal::RetryEintr([&] { return ::read(fd, out.data() + at, want); });
    // A result of 0 is end of file and is not an error.
    if (got <= 0) {
      // errno is saved before the resize, so a later call cannot change the reported error.
      int err = errno;
      out.resize(at);
      if (got < 0) return base::Fail(base::ErrnoError("read", err));
      return base::Ok();
    }
    out.resize(at + static_cast<size_t>(got));
    n -= static_cast<size_t>(got);
  }
  return base::Ok();
}

base::Status readRest(int fd, std::string& out) {
  for (;;) {
    size_t before = out.size();
    // Reads 1 MiB (16 × 64 KiB) at a time; a batch that comes back short means end of file.
    PL_RETURN_IF_ERROR(readUpTo(fd, kChunkBytes * 16, out));
    if (out.size() - before < kChunkBytes * 16) return base::Ok();
  }
}

// The text of a file as it streams: what was read already, then the rest of the file, through a
// GB18030 decoder when one is given.
class TextStream {
 public:
  TextStream(std::string first, int fd, bool gb18030) : fd_(fd), pending_(std::move(first)) {
    if (gb18030) dec_.emplace();
    if (dec_) {
      // With a decoder, the bytes already read are decoded at once, so pending_ always holds text.
      std::string raw = std::move(pending_);
      pending_.clear();
      err_ = dec_->Write(raw, pending_);
    }
  }

  // Appends the next piece of text to out; false at the end (or after an error, see Err).
  bool Next(std::string& out) {
    // An error sticks: every later call returns false, and Err reports it.
    if (!err_) return false;
    if (!pending_.empty()) {
      out.append(pending_);
      pending_.clear();
      return true;
    }
    // An fd_ of -1 means first already held the whole file.
    if (fd_ < 0 || done_) return false;
    std::string raw;
    err_ = readUpTo(fd_, kChunkBytes, raw);
    if (!err_) return false;
    if (raw.empty()) {
      done_ = true;
      if (!dec_) return false;
      size_t before = out.size();
      // Finish gets one last chance to add text at the end; the call returns true only when it
      // added some.
      err_ = dec_->Finish(out);
      return err_ && out.size() > before;
    }
    if (!dec_) {
      out.append(raw);
      return true;
    }
    err_ = dec_->Write(raw, out);
    // Write can add nothing and still return true; LineReader loops until a line feed or the end.
    return static_cast<bool>(err_);
  }
  const base::Status& Err() const { return err_; }

 private:
  int fd_;
  std::string pending_;
  std::optional<encoding::GB18030Decoder> dec_;
  base::Status err_ = base::Ok();
  bool done_ = false;
};

// Splits a text stream into lines at line feeds (a CR before the LF dropped), at most
// kMaxLineBytes per line with its line feed.
class LineReader {
 public:
  explicit LineReader(TextStream& in) : in_(in) {}

  // The next line; nullopt at the end or on an error (then Err is set). The view lasts until the
  // next call.
  std::optional<std::string_view> Next() {
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        // The limit counts the line feed: a line of exactly kMaxLineBytes bytes including LF
        // passes.
        if (nl - pos_ + 1 > kMaxLineBytes) return tooLong();
        std::string_view line = std::string_view(buf_).substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
      }
      // Without a line feed yet, a remainder already at the limit fails now instead of growing the
      // buffer without bound.
      if (buf_.size() - pos_ >= kMaxLineBytes) return tooLong();
      // Dropping consumed text moves the buffer, which is why a returned view lasts only until the
      // next call.
      buf_.erase(0, pos_);
      pos_ = 0;
      if (!in_.Next(buf_)) {
        // False from the stream with an error status is a failure; with an ok status it is the
        // end.
        if (!in_.Err()) {
          err_ = in_.Err();
          return std::nullopt;
        }
        if (buf_.empty()) return std::nullopt;
        std::string_view line = buf_;
        // The last line may lack a line feed; pos_ at the end makes the next call report the end.
        pos_ = buf_.size();
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
      }
    }
  }
  const base::Status& Err() const { return err_; }

 private:
  std::optional<std::string_view> tooLong() {
    err_ = base::Fail(
        base::Error(base::Sprintf("line longer than %d bytes", static_cast<int64_t>(kMaxLineBytes))));
    return std::nullopt;
  }
  TextStream& in_;
  std::string buf_;
  size_t pos_ = 0;
  base::Status err_ = base::Ok();
};

// Counts decimal digits of n: 105 gives 3, and anything below 10 (including 0) gives 1.
int digits(int64_t n) {
  int d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

// The numbered page of read_file.
base::Result<std::string> scan(TextStream& in, int64_t offset, int64_t limit) {
  // Reads at most offset + limit + 1 lines; the extra one only shows that more lines follow.
  LineReader lines(in);
  int64_t count = 0;
  std::vector<std::string> page;
  bool more = false;
  while (auto line = lines.Next()) {
    ++count;
    if (count <= offset) continue;
    // A line beyond a full page sets more and stops reading, so count is then not the file's
    // total.
    if (static_cast<int64_t>(page.size()) >= limit) {
      more = true;
      break;
    }
    page.emplace_back(*line);
  }
  if (!lines.Err()) return base::Fail(base::Errorf("scan: %w", lines.Err().error()));
  if (count == 0) return std::string("(empty file)");
  // Here the loop ran to the end, so count is the file's total; offset 50 on a 40-line file
  // reports both.
  if (page.empty()) return base::Sprintf("(offset %d is past EOF — file has %d lines)", offset, count);
  const int64_t last = offset + static_cast<int64_t>(page.size());
  const int width = digits(last);
  std::string out;
  for (size_t i = 0; i < page.size(); ++i) {
    std::string num = std::to_string(offset + static_cast<int64_t>(i) + 1);
    out.append(static_cast<size_t>(width) - std::min(num.size(), static_cast<size_t>(width)), ' ');
    out += num;
    out += "→";
    out += page[i];
    out += '\n';
  }
  // The trailer's offset is last, so the next call starts at the first line not shown.
  if (more) out += base::Sprintf("\n[more lines below; pass offset=%d to continue]\n", last);
  return out;
}

base::Result<std::string> readPage(const std::string& path, int64_t offset, int64_t limit) {
  // Non-blocking, so a FIFO named by the model cannot hang the call; only regular files are read.
  int raw = base::internal::RetryEintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
  if (raw < 0) return base::Fail(base::Errorf("read %s: %w", path, base::ErrnoError("open " + path, errno)));
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return base::Fail(base::Errorf("read %s: %w", path, base::ErrnoError("stat " + path, errno)));
  }
  if (!S_ISREG(st.st_mode))
    return base::Fail(base::Error(base::Sprintf("read %s: not a regular file", path)));
  // O_NONBLOCK is only needed for open; clearing it gives later reads ordinary semantics, and a
  // failing fcntl is ignored.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);

  std::string head;
  (void)readUpTo(fd.get(), kHeadBytes, head);  // an error here leaves the bytes read so far
  auto starts = [&](std::string_view p) {
    // Both the compare and the length check are needed for head to really begin with all of p.
    return head.compare(0, p.size(), p) == 0 && head.size() >= p.size();
  };

  // UTF-16 is read and decoded as a whole, then streamed from memory with fd -1.
  auto whole = [&](encoding::Kind kind) -> base::Result<std::string> {
    std::string all = std::move(head);
    if (auto rs = readRest(fd.get(), all); !rs)
      return base::Fail(base::Errorf("read %s: %w", path, rs.error()));
    TextStream text(encoding::Decode(all, kind), -1, false);
    return scan(text, offset, limit);
  };

  // After a UTF-8 BOM, the rest is passed through undecoded, without the three BOM bytes.
  if (starts("\xEF\xBB\xBF")) {
    TextStream text(head.substr(3), fd.get(), false);
    return scan(text, offset, limit);
  }
  if (starts("\xFF\xFE")) return whole(encoding::Kind::UTF16LEBOM);
  if (starts("\xFE\xFF")) return whole(encoding::Kind::UTF16BEBOM);
  if (auto k = encoding::DetectUTF16NoBOM(head)) return whole(*k);
  // The NUL test comes after the UTF-16 checks, because UTF-16 text is full of NUL bytes.
  if (head.find('\0') != std::string::npos) {
    return base::Fail(base::Error(
        base::Sprintf("binary file %s (NUL byte detected); use `bash hexdump` or another tool", path)));
  }
  std::string read = std::move(head);
  std::string_view sample = read;
  // The sample grows to 256 KiB only when the head filled completely; a shorter file was already
  // read whole.
  if (read.size() >= kHeadBytes) {
    (void)readUpTo(fd.get(), kSampleBytes - read.size(), read);
    sample = read;
    if (read.size() == kSampleBytes) {
      size_t nl = read.rfind('\n');
      // When the cap was reached, the sample is cut at its last line feed so it ends on a whole
      // line.
      if (nl != std::string::npos) sample = std::string_view(read).substr(0, nl + 1);
    }
  }
  const bool gb = encoding::Detect(sample) == encoding::Kind::GB18030;
  // Everything read so far goes to the stream first, so no byte is lost between sniffing and
  // scanning.
  TextStream text(std::move(read), fd.get(), gb);
  return scan(text, offset, limit);
}

class ReadFile : public Tool, public PathReader {
 public:
  explicit ReadFile(std::string work_dir) : work_dir_(std::move(work_dir)) {}

  std::string Name() const override { return "read_file"; }
  bool ReadOnly() const override { return true; }
  // Form::Path tells OutsideRead to resolve the argument against the working directory, as Execute
  // does with ResolveIn.
  ReadPath ReadsFrom() const override { return {.Arg = "path", .Default = "", .How = ReadPath::Form::Path}; }
  std::string Description() const override {
    return "Read a text file with optional line offset/limit. "
           "Output prefixes each line with its 1-based number (e.g. `   42→...`) so subsequent edit_file calls can target exact lines. "
           "Use `offset` and `limit` to page through large files; the tool reports total length and pagination hints in a trailer.";
  }
  std::string Schema() const override {
    json::Value props = json::Value::object();
    props["path"] = StringProp("File path");
    json::Value off = json::Value::object();
    off["type"] = "integer";
    off["description"] = "0-based line offset to start reading from (default 0)";
    off["minimum"] = 0;
    props["offset"] = off;
    json::Value lim = json::Value::object();
    lim["type"] = "integer";
    lim["description"] = "Maximum lines to return (default 2000)";
    lim["minimum"] = 1;
    props["limit"] = lim;
    return ObjectSchema(props, {"path"});
  }

  ExecResult Execute(const base::Context& /*ctx*/, std::string_view raw) override {
    auto a = Args::Parse(raw);
    if (!a) return Failed(InvalidArgs(a.error()));
    auto path = a->String("path");
    if (!path) return Failed(InvalidArgs(path.error()));
    auto offset = a->Int("offset");
    if (!offset) return Failed(InvalidArgs(offset.error()));
    auto limit = a->Int("limit");
    if (!limit) return Failed(InvalidArgs(limit.error()));
    if (path->empty()) return Failed(base::Error("path is required"));
    const std::string p = ResolveIn(work_dir_, *path);
    // A negative offset reads from the start; a limit of zero or less, including an absent one,
    // becomes kDefaultReadLimit.
    const int64_t off = std::max<int64_t>(*offset, 0);
    const int64_t lim = *limit <= 0 ? kDefaultReadLimit : *limit;
    // Directories are caught before opening, so the model is pointed to ls instead of seeing a
    // "not a regular file" error.
    if (base::fs::IsDir(p)) {
      return Failed(base::Error(base::Sprintf(
          "%s is a directory, not a file — use the ls tool to list it, or read a specific file inside it",
          p)));
    }
    auto page = readPage(p, off, lim);
    if (!page) return Failed(page.error());
    return {std::move(*page), std::nullopt};
  }

 private:
  const std::string work_dir_;
};

}  // namespace

// Each tool keeps its own copy of the working directory that relative paths resolve against.
std::shared_ptr<Tool> NewReadFile(std::string work_dir) {
  return std::make_shared<ReadFile>(std::move(work_dir));
}

}  // namespace penlark::tool::builtin
