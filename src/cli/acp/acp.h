// `penlark acp`: the editor server on standard input and output, and the factory that builds
// each editor session's reduced Controller straight from the configuration.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "acp/acp.h"
#include "config/config.h"

namespace penlark::cli {

// Runs the editor server with the arguments after "acp"; returns the exit code (0 success,
// 1 failure, 2 usage error).
int acpCommand(std::span<const std::string> args, std::string_view version);

// Builds every editor session from one configuration, loaded once for the process.
class ACPFactory : public acp::Factory {
 public:
  // cfg as loaded under the trust decision project_trusted, which every session takes.
  ACPFactory(config::Config cfg, std::string model, bool project_trusted)
      : cfg_(std::move(cfg)), model_(std::move(model)), project_trusted_(project_trusted) {}
  base::Result<std::shared_ptr<control::Controller>> NewSession(const base::Context& ctx,
                                                                const acp::SessionParams& params) override;

 private:
  const config::Config cfg_;
  const std::string model_;
  const bool project_trusted_;
};

}  // namespace penlark::cli
