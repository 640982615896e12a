// Front matter: splitting never fails, the body is the tail of the text (line ends
// normalised), and every header value is non-empty.
#include "frontmatter/frontmatter.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using penlark::fuzz::Check;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = penlark::frontmatter::Split(text);
  std::string normalized;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized += text[i];
  }
  Check(std::string_view(normalized).ends_with(doc.Body), "the body is the end of the text");
  if (doc.Header.empty()) Check(doc.Body.size() <= normalized.size(), "no header, no growth");
  for (const auto& [key, value] : doc.Header) Check(!value.empty(), "header values are not empty");
  return 0;
}
