// The price table of a provider, apart from the rest of the provider interface so that the
// configuration can hold one without bringing in the client interfaces.
#pragma once

#include <string>

namespace penlark::provider {

struct Usage;

// Prices per one million tokens (the provider's `price` table in the configuration).
struct Pricing {
  double CacheHit = 0;     // "cache_hit"
  double Input = 0;        // "input": cache-miss prompt tokens
  double Output = 0;       // "output"
  std::string Currency{};  // "currency"

  // What a response cost: cache hits at CacheHit, the other prompt tokens at Input (the whole
  // prompt when the reply gave no cache split), completion tokens at Output.
  double Cost(const provider::Usage& u) const;
  // The currency, or "¥" when none is set.
  std::string Symbol() const;
};

}  // namespace penlark::provider
