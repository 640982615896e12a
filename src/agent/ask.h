// The ask tool: the model puts one or more multiple-choice questions to the user and gets the
// chosen labels back as its output. It reaches the user through the asker of its call context;
// without one it tells the model to go on by its own judgement.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "tool/tool.h"

namespace penlark::agent {

class AskTool : public tool::Tool {
 public:
  std::string Description() const override;
  tool::ExecResult Execute(const base::Context& ctx, std::string_view args) override;
  std::string Name() const override { return "ask"; }
  // Read-only, so it may run in plan mode and in parallel batches.
  bool ReadOnly() const override { return true; }
  std::string Schema() const override;
};

}  // namespace penlark::agent
