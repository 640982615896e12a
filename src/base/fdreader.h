// A buffered reader over a file descriptor for line- and length-framed protocols (tool servers,
// language servers, the editor connection). Every read waits in poll together with a wake-up
// descriptor, so a reader blocked on a silent peer returns as soon as its context ends.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace penlark::base {

// A line handed out of the reader without a copy: it owns the reader's old buffer, so a
// consumer on another task can keep views into it for as long as it holds a copy of this.
class SharedLine {
 public:
  SharedLine() = default;
  SharedLine(std::shared_ptr<const char> data, size_t size) : data_(std::move(data)), size_(size) {}
  std::string_view View() const { return {data_.get(), size_}; }
  // Shares the owner; views into View() stay valid while any copy lives.
  std::shared_ptr<const char> Owner() const { return data_; }

 private:
  std::shared_ptr<const char> data_;
  size_t size_ = 0;
};

class FdReader {
 public:
  // Reads fd, which the caller keeps open (and closes) while the reader lives; fd may be blocking.
  // Reads end with the context's error once ctx is done.
  explicit FdReader(int fd, Context ctx = Context::Background());
  ~FdReader();
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;

  // The next line without its "\n" (a "\r" before it is kept). A last line without a line break
  // is returned whole; after it, ErrEOF. A line longer than max_bytes fails with "line exceeds N
  // bytes" (N as given); the reader should not be used after that.
  Result<std::string> ReadLine(size_t max_bytes);

  // ReadLine without copying a long line: the buffer that holds it is handed over and the reader
  // starts a new one. The buffer grows in place (its memory is remapped, not copied), so a line
  // costs about its own size in memory however long it is.
  Result<SharedLine> ReadSharedLine(size_t max_bytes);

  // Exactly n bytes, or an error: ErrEOF when the input ends before any of them, "unexpected EOF"
  // when it ends part-way.
  Result<std::string> ReadFull(size_t n);

 private:
  class Buffer;

  // Appends whatever one read gives to the buffer; ErrEOF at end of input.
  Status fill();
  // The offset of the next line's "\n" (or of the end of a last unterminated line, with
  // *eof_line set); an error as ReadLine gives.
  Result<size_t> findLine(size_t max_bytes, bool* eof_line);

  int fd_;
  Context ctx_;
  int wake_[2] = {-1, -1};
  DoneRegistration done_;
  std::unique_ptr<Buffer> buf_;
  size_t pos_ = 0;  // start of unread bytes in the buffer
};

}  // namespace penlark::base
