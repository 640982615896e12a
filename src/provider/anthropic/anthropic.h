// The provider of kind "anthropic": any service with an Anthropic-style messages endpoint
// streamed as server-sent events.
#pragma once

#include <memory>

#include "base/error.h"
#include "provider/provider.h"

namespace penlark::provider::anthropic {

// The public endpoint used when no base URL is configured.
inline constexpr const char* kDefaultBaseURL = "https://api.anthropic.com";

// Builds a client from cfg. Errors: a missing model, or the HTTP client's proxy settings
// ("anthropic: network: ...").
base::Result<std::shared_ptr<Provider>> New(const Config& cfg);

// Registers New as the factory of kind "anthropic"; called once at program start.
void Register();

}  // namespace penlark::provider::anthropic
