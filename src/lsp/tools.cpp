/*
 * Builds the language-server tools the agent can call: three position tools that take a file, a
 * 1-based line and the symbol text, and one diagnostics tool that takes only a file. Each tool
 * parses its JSON arguments, checks the required ones, and forwards to a method of the shared
 * Manager. It then turns the Manager's result into a tool result that has an empty output on
 * failure. The position tools differ only in name, description and the Manager method they hold,
 * so one class serves all three.
 */
#include "lsp/tools.h"

#include <functional>

#include "base/format.h"
#include "tool/args.h"

namespace penlark::lsp {

namespace {

using base::Result;

// Shared by both schemas so the "file" property reads the same in each; it is a fragment, not a
// whole object, and is only valid spliced inside a "properties" object.
constexpr std::string_view kFileProperty =
    R"("file":{"type":"string","description":"Path to the source file, relative to the workspace root or absolute."})";

// All three properties are listed as required, matching the checks Execute makes before it calls
// the Manager.
std::string posSchema() {
  return std::string(R"({"type":"object","properties":{)") + std::string(kFileProperty) +
         R"(,"line":{"type":"integer","description":"1-based line number the symbol appears on."})"
         R"(,"symbol":{"type":"string","description":"The exact symbol text on that line, e.g. \"executeBatch\". Used to locate the column."}})"
         R"(,"required":["file","line","symbol"]})";
}

// Only "file" is required here, matching the single check in DiagTool::Execute.
std::string diagSchema() {
  return std::string(R"({"type":"object","properties":{)") + std::string(kFileProperty) +
         R"(},"required":["file"]})";
}

// The tools read the file they are given; an absolute path is cleaned by its text before the
// server opens it.
constexpr tool::ReadPath kFileRead{.Arg = "file", .Default = "", .How = tool::ReadPath::Form::CleanedPath};

// Success carries the text and no error; failure carries an empty output and the Manager's error
// unchanged.
tool::ExecResult toExec(Result<std::string> r) {
  if (!r) return {"", r.error()};
  return {std::move(*r), std::nullopt};
}

// Prefixes a parsing error with "invalid args", so the caller can tell a malformed request from a
// server failure.
tool::ExecResult invalidArgs(const base::Error& err) { return {"", base::Errorf("invalid args: %w", err)}; }

using PosFunc = std::function<Result<std::string>(Manager&, const base::Context&, const std::string&, int64_t,
                                                  const std::string&)>;

class PosTool : public tool::Tool, public tool::PathReader {
 public:
  PosTool(std::shared_ptr<Manager> m, std::string name, std::string desc, PosFunc fn)
      : m_(std::move(m)), name_(std::move(name)), desc_(std::move(desc)), fn_(std::move(fn)) {}
  std::string Description() const override { return desc_; }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return true; }
  tool::ReadPath ReadsFrom() const override { return kFileRead; }
  std::string Schema() const override { return posSchema(); }
  tool::ExecResult Execute(const base::Context& ctx, std::string_view args) override {
    std::string file, symbol;
    int64_t line = 0;
    auto obj = tool::args::Object(args);
    if (!obj) return invalidArgs(obj.error());
    // All three reads run before the loop, left to right as a braced list guarantees; the loop
    // then reports the first failure in file, line, symbol order.
    for (auto st : {tool::args::String(*obj, "file", file), tool::args::Int(*obj, "line", line),
                    tool::args::String(*obj, "symbol", symbol)}) {
      if (!st) return invalidArgs(st.error());
    }
    // Rejects empty text and a line of 0 or below before any server work is done.
    if (file.empty() || symbol.empty() || line < 1) {
      return {"", base::Error("file, line (>=1) and symbol are required")};
    }
    // Calls the Manager method bound at construction, such as Manager::Hover for lsp_hover, with
    // the validated values.
    return toExec(fn_(*m_, ctx, file, line, symbol));
  }

 private:
  std::shared_ptr<Manager> m_;
  std::string name_;
  std::string desc_;
  PosFunc fn_;
};

// Needs only a file and calls Manager::Diagnostics directly rather than through a bound function.
class DiagTool : public tool::Tool, public tool::PathReader {
 public:
  explicit DiagTool(std::shared_ptr<Manager> m) : m_(std::move(m)) {}
  std::string Description() const override {
    return "Report compiler/linter diagnostics (errors, warnings) for a file from its language server. Use after "
           "editing to check the change compiles.";
  }
  std::string Name() const override { return "lsp_diagnostics"; }
  bool ReadOnly() const override { return true; }
  tool::ReadPath ReadsFrom() const override { return kFileRead; }
  std::string Schema() const override { return diagSchema(); }
  tool::ExecResult Execute(const base::Context& ctx, std::string_view args) override {
    std::string file;
    auto obj = tool::args::Object(args);
    if (!obj) return invalidArgs(obj.error());
    if (auto st = tool::args::String(*obj, "file", file); !st) return invalidArgs(st.error());
    if (file.empty()) return {"", base::Error("file is required")};
    return toExec(m_->Diagnostics(ctx, file));
  }

 private:
  std::shared_ptr<Manager> m_;
};

}  // namespace

// All four tools hold the same Manager pointer, and the vector keeps the order the header
// documents.
std::vector<std::shared_ptr<tool::Tool>> Tools(std::shared_ptr<Manager> m) {
  return {
      std::make_shared<PosTool>(m, "lsp_definition",
                                "Jump to where a symbol is defined. Give the file, the 1-based line the symbol "
                                "appears on, and the symbol text itself.",
                                &Manager::Definition),
      std::make_shared<PosTool>(m, "lsp_references",
                                "List every reference to a symbol across the workspace. Give the file, the 1-based "
                                "line, and the symbol text.",
                                &Manager::References),
      std::make_shared<PosTool>(m, "lsp_hover",
                                "Show the type signature and documentation for a symbol. Give the file, the 1-based "
                                "line, and the symbol text.",
                                &Manager::Hover),
      std::make_shared<DiagTool>(m),
  };
}

}  // namespace penlark::lsp
