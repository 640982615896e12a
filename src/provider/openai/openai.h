// The provider of kind "openai": any service with an OpenAI-style chat-completions endpoint
// streamed as server-sent events, and the model-list request.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "provider/provider.h"

namespace penlark::provider::openai {

// Builds a client from cfg. Errors: a missing base URL or model, an effort the endpoint does not
// accept, or the HTTP client's proxy settings ("openai: network: ...").
base::Result<std::shared_ptr<Provider>> New(const Config& cfg);

// Registers New as the factory of kind "openai"; called once at program start.
void Register();

// The model ids that url + "/models" lists, non-empty ones sorted in byte order. Uses the
// environment's proxy variables, with a 10 s limit.
base::Result<std::vector<std::string>> FetchModels(const base::Context& ctx, const std::string& url,
                                                   const std::string& api_key);

}  // namespace penlark::provider::openai
