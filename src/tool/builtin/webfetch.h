// web_fetch: one web resource read on the model's behalf through a client of its own that never
// uses a proxy and refuses internal addresses for the first request and every redirect; HTML is
// reduced to plain text.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "netclient/netclient.h"
#include "tool/tool.h"

namespace penlark::tool::builtin {

struct WebFetchOptions {
  // Resolves the host of every hop; empty is the system resolver.
  netclient::ResolveFunc Resolve{};
  // The limit of the whole call and of each connection set-up.
  base::Duration Timeout = std::chrono::seconds(15);
};

std::shared_ptr<Tool> NewWebFetch(WebFetchOptions opts = {});

// The body read is cut here; the rest is dropped.
inline constexpr size_t kWebFetchMaxBody = size_t{1} << 20;

// html without script and style elements, comments and tags, with the common entities
// replaced and runs of blank lines collapsed.
std::string HTMLToText(std::string_view html);


}  // namespace penlark::tool::builtin
