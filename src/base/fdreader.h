// A buffered reader over a file descriptor for line- and length-framed protocols (tool servers,
// language servers). Every read waits in poll together with a wake-up descriptor, so a reader
// blocked on a silent peer returns as soon as its context ends.
#pragma once

#include <cstddef>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace penlark::base {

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

  // Exactly n bytes, or an error: ErrEOF when the input ends before any of them, "unexpected EOF"
  // when it ends part-way.
  Result<std::string> ReadFull(size_t n);

 private:
  // Appends whatever one read gives to buf_; ErrEOF at end of input.
  Status fill();

  int fd_;
  Context ctx_;
  int wake_[2] = {-1, -1};
  DoneRegistration done_;
  std::string buf_;
  size_t pos_ = 0;  // start of unread bytes in buf_
};

}  // namespace penlark::base
