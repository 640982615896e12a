#include "base/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <utility>

namespace penlark::base {

namespace {

std::string hexOf(const unsigned char* digest, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size_t{len} * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// The digest cannot fail for SHA-256 short of memory exhaustion or a broken library; a wrong
// checksum would be worse than stopping, so either ends the process.
void check(int ok) {
  if (ok != 1) std::abort();
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  check(EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr));
  return hexOf(digest, len);
}

struct Sha256::State {
  EVP_MD_CTX* Ctx = nullptr;
  ~State() { EVP_MD_CTX_free(Ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->Ctx = EVP_MD_CTX_new();
  if (state_->Ctx == nullptr) std::abort();
  check(EVP_DigestInit_ex(state_->Ctx, EVP_sha256(), nullptr));
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::string_view data) {
  check(EVP_DigestUpdate(state_->Ctx, data.data(), data.size()));
}

std::string Sha256::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(state_->Ctx, digest, &len));
  check(EVP_DigestInit_ex(state_->Ctx, EVP_sha256(), nullptr));
  return hexOf(digest, len);
}

}  // namespace penlark::base
