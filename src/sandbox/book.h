// The placeholders a sandboxed command holds (Lease): the empty read-only stand-ins for protected
// paths that are missing, recorded in a book that every penlark process of the user shares.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace penlark::sandbox {

// The placeholders a sandboxed command needs: each an empty folder or file made where a
// protected path is missing, bound read-only so that the command cannot create the path. Every
// penlark process of the user keeps the same book of them (in penlark's cache folder, which no
// sandboxed command can change): a placeholder is recognised as one by any process, shared by
// all the commands that hold it at once (a shared lock on its record for the command's life), and
// removed only by the last of them to end (an exclusive lock that succeeds at once), and only
// while it is still exactly as it was made.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& o) noexcept : holds_(std::move(o.holds_)) { o.holds_.clear(); }
  Lease& operator=(Lease&& o) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  // The placeholders held, in the order they were taken.
  std::vector<std::string> Paths() const;

 private:
  friend class Book;
  struct Hold {
    std::string Path;
    int Fd = -1;  // the record, locked shared
  };
  void release();
  std::vector<Hold> holds_;
};

// How long a set-up waits for the placeholder book that another set-up holds (10 s by default).
void TestingSetBookWait(std::chrono::milliseconds wait);

}  // namespace penlark::sandbox
