// SHA-256 digests as lowercase hex.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace penlark::base {

// The lowercase hex (64 characters) of the SHA-256 digest of data.
std::string Sha256Hex(std::string_view data);
// The lowercase hex of data's SHA-1 digest: for short stable names, never for security.
std::string Sha1Hex(std::string_view data);

// A digest fed in pieces, for data too large to hold at once (a download, a file read in blocks).
// Update any number of times, then Hex once; after Hex the hasher starts over empty.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void Update(std::string_view data);
  // The lowercase hex of the digest of everything fed since the start (or the last Hex).
  std::string Hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace penlark::base
