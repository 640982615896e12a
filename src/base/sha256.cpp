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

// The digest cannot fail short of a broken library; a wrong checksum would be worse than
// stopping, so a failure ends the process.
void check(int ok) {
  if (ok != 1) std::abort();
}

// One digest of data through the library's init, update and final functions (not its one-shot
// functions, which go through the providers).
template <typename Ctx, size_t N>
std::string digestHex(std::string_view data, int (*init)(Ctx*), int (*update)(Ctx*, const void*, size_t),
                      int (*final)(unsigned char*, Ctx*)) {
  Ctx ctx;
  unsigned char digest[N];
  check(init(&ctx));
  check(update(&ctx, data.data(), data.size()));
  check(final(digest, &ctx));
  return hexOf(digest, N);
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  return digestHex<SHA256_CTX, SHA256_DIGEST_LENGTH>(data, SHA256_Init, SHA256_Update, SHA256_Final);
}

std::string Sha1Hex(std::string_view data) {
  return digestHex<SHA_CTX, SHA_DIGEST_LENGTH>(data, SHA1_Init, SHA1_Update, SHA1_Final);
}

struct Sha256::State {
  SHA256_CTX Ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) { check(SHA256_Init(&state_->Ctx)); }

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::string_view data) { check(SHA256_Update(&state_->Ctx, data.data(), data.size())); }

std::string Sha256::Hex() {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  check(SHA256_Final(digest, &state_->Ctx));
  check(SHA256_Init(&state_->Ctx));
  return hexOf(digest, sizeof digest);
}

}  // namespace penlark::base
