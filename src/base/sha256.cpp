#include "base/sha256.h"

// The digest functions alone, not the library's algorithm providers: a program linked against
// libcrypto's archive then carries only the SHA code, not the providers' tables, which every start
// would otherwise have to relocate. They are marked deprecated in OpenSSL 3 in favour of the
// provider interface and remain supported.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstdlib>
#include <utility>

namespace penlark::base {

namespace {

std::string hexOf(const unsigned char* digest, size_t len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// The digest cannot fail short of a broken library; a wrong
// checksum would be worse than stopping, so either ends the process.
void check(int ok) {
  if (ok != 1) std::abort();
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  // Not the one-shot SHA256(), which goes through the providers.
  SHA256_CTX ctx;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  check(SHA256_Init(&ctx));
  check(SHA256_Update(&ctx, data.data(), data.size()));
  check(SHA256_Final(digest, &ctx));
  return hexOf(digest, sizeof digest);
}

std::string Sha1Hex(std::string_view data) {
  SHA_CTX ctx;
  unsigned char digest[SHA_DIGEST_LENGTH];
  check(SHA1_Init(&ctx));
  check(SHA1_Update(&ctx, data.data(), data.size()));
  check(SHA1_Final(digest, &ctx));
  return hexOf(digest, sizeof digest);
}

struct Sha256::State {
  SHA256_CTX Ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) { check(SHA256_Init(&state_->Ctx)); }

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::string_view data) {
  check(SHA256_Update(&state_->Ctx, data.data(), data.size()));
}

std::string Sha256::Hex() {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  check(SHA256_Final(digest, &state_->Ctx));
  check(SHA256_Init(&state_->Ctx));
  return hexOf(digest, sizeof digest);
}

}  // namespace penlark::base
