// The "/mcp list" report: the session's MCP servers with their counts, the prompts and resources
// they offer, and the servers that failed to start; and the one way a server URL is shown.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/plugin.h"

namespace penlark::cli {

// The report at width (80 when width <= 0), without a trailing newline. Outside text (names,
// descriptions, URIs, error texts) is made safe for the terminal before it is styled.
std::string RenderMCPStatus(int width, const std::vector<plugin::ServerStatus>& servers,
                            const std::vector<plugin::Prompt>& prompts,
                            const std::vector<plugin::Resource>& resources,
                            const std::vector<plugin::Failure>& failures);

// The report of a host as it stands now, drawn at a given width (again at each new width of the
// transcript); nullopt when there is no host or it has neither servers nor failures (the caller
// then shows its "no servers" notice).
std::optional<std::function<std::string(int width)>> MCPStatusDraw(const plugin::Host* host);

// A URL as penlark shows it: user information dropped and a query shown as "?…", since either
// may carry a credential (a fragment likewise becomes "#…"); text that is not an absolute URL is
// returned unchanged.
std::string displayURL(std::string_view url);

}  // namespace penlark::cli
