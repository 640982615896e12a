/*
 * Implements three tools over background jobs. Each one decodes its JSON arguments and finds the
 * job manager through the call's context, failing with kNoJobs when there is none. It then turns
 * the manager's reply into text. bash_output asks for a job's new output and can keep only the
 * lines that match an RE2 pattern. kill_shell stops a job and says whether one was stopped. wait
 * blocks on the given ids, or on none to mean every running job, with an optional timeout. Every
 * failure returns empty text beside the error.
 */
#include "tool/builtin/jobs_tools.h"

#include <re2/re2.h>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "jobs/jobs.h"
#include "tool/args.h"
#include "tool/tool.h"

namespace penlark::tool::builtin {

namespace {

namespace json = base::json;

// Every Execute returns this when the context carries no job manager.
const base::Error kNoJobs("background jobs are not available in this context");

// Whitespace-only text counts as blank, both for "(no new output)" and for wait's raw arguments.
bool blank(std::string_view s) { return base::strings::TrimSpace(s).empty(); }

// For example, id "bash-1" gives "[bash-1] " followed by the status text.
std::string header(std::string_view name, jobs::Status status) {
  return base::Sprintf("[%s] %s", name, jobs::StatusText(status));
}

base::Error invalidArgs(const base::Error& err) { return base::Errorf("invalid args: %w", err); }

// The "required" key is added only when the list is non-empty, so wait's schema has none.
json::Value schema(json::Value props, std::vector<std::string> required) {
  json::Value s = {{"type", "object"}, {"properties", std::move(props)}};
  if (!required.empty()) s["required"] = required;
  return s;
}

// Reads the job_id argument; an error for undecodable arguments or an empty id.
base::Result<std::string> jobID(std::string_view raw, std::string* filter = nullptr) {
  auto obj = tool::args::Object(raw);
  if (!obj) return base::Fail(invalidArgs(obj.error()));
  std::string id;
  if (auto st = tool::args::String(*obj, "job_id", id); !st) return base::Fail(invalidArgs(st.error()));
  // The filter is decoded only when the caller passes somewhere to put it, so kill_shell never
  // reads one.
  if (filter) {
    if (auto st = tool::args::String(*obj, "filter", *filter); !st) return base::Fail(invalidArgs(st.error()));
  }
  // Runs after all decoding, so a malformed filter is reported ahead of an empty id.
  if (id.empty()) return base::Fail(base::Error("job_id is required"));
  return id;
}

class BashOutputTool : public tool::Tool {
 public:
  std::string Name() const override { return "bash_output"; }
  bool ReadOnly() const override { return true; }
  std::string Description() const override {
    return "Read new output from a background job started with bash(run_in_background=true) or "
           "task(run_in_background=true). Returns the output produced since the last bash_output call for that "
           "job, plus its status (running/done/failed/killed). Does not block.";
  }
  std::string Schema() const override {
    json::Value props = {
        {"job_id",
         {{"type", "string"},
          {"description", "The background job id (e.g. \"bash-1\") returned when it was started."}}},
        {"filter",
         {{"type", "string"},
          {"description", "Optional regular expression; only matching lines of the new output are returned."}}}};
    return json::Marshal(schema(props, {"job_id"}));
  }
  tool::ExecResult Execute(const base::Context& ctx, std::string_view raw) override {
    std::string filter;
    auto id = jobID(raw, &filter);
    if (!id) return {{}, id.error()};
    auto manager = jobs::FromContext(ctx);
    if (!manager) return {{}, kNoJobs};
    jobs::NewOutput out = manager->Output(*id);
    // Found false means the manager knows no job by this id, and the error quotes it.
    if (!out.Found) return {{}, base::Error(base::Sprintf("no background job %q", *id))};
    std::string text = std::move(out.Text);
    // The pattern is compiled only when there is text to filter, so a bad regexp goes unreported
    // while a job is silent.
    if (!filter.empty() && !text.empty()) {
      RE2::Options opts;
      // The compile error goes back in the result rather than to RE2's log.
      opts.set_log_errors(false);
      RE2 re(filter, opts);
      if (!re.ok()) return {{}, base::Errorf("invalid filter regexp: %w", base::Error(re.error()))};
      std::string kept;
      size_t start = 0;
      bool first = true;
      // The <= bound lets the final line be visited even without a trailing newline. For "a\nb"
      // (size 3), it visits "a", then "b" at start 2, and stops at start 4. Text ending in "\n"
      // yields one last empty line, which is kept only if the pattern matches empty.
      while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (RE2::PartialMatch(line, re)) {
          // Kept lines are joined by single newlines with none trailing.
          if (!first) kept += '\n';
          kept += line;
          first = false;
        }
        start = end + 1;
      }
      text = std::move(kept);
    }
    std::string result = header(*id, out.Status);
    // If filtering kept nothing, the reply also says "(no new output)".
    result += blank(text) ? "\n(no new output)" : "\n" + text;
    return {std::move(result), std::nullopt};
  }
};

class KillShellTool : public tool::Tool {
 public:
  std::string Name() const override { return "kill_shell"; }
  bool ReadOnly() const override { return false; }
  std::string Description() const override {
    return "Terminate a running background job (bash or task) started with run_in_background. A no-op if the job "
           "has already finished or the id is unknown.";
  }
  std::string Schema() const override {
    json::Value props = {
        {"job_id", {{"type", "string"}, {"description", "The background job id to terminate (e.g. \"bash-1\")."}}}};
    return json::Marshal(schema(props, {"job_id"}));
  }
  tool::ExecResult Execute(const base::Context& ctx, std::string_view raw) override {
    auto id = jobID(raw);
    if (!id) return {{}, id.error()};
    auto manager = jobs::FromContext(ctx);
    if (!manager) return {{}, kNoJobs};
    // An id that is not running is a normal result, not an error.
    if (manager->Kill(*id)) return {base::Sprintf("Killed background job %q.", *id), std::nullopt};
    return {base::Sprintf("Background job %q was not running (already finished or unknown).", *id), std::nullopt};
  }
};

class WaitTool : public tool::Tool {
 public:
  std::string Name() const override { return "wait"; }
  bool ReadOnly() const override { return true; }
  std::string Description() const override {
    return "Block until background jobs finish, then return each job's status and final output/answer. Use to "
           "collect the result of a task(run_in_background) or bash(run_in_background) before continuing. Omit "
           "job_ids to wait for every running job.";
  }
  std::string Schema() const override {
    json::Value props = {
        {"job_ids",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"description", "Background job ids to wait for. Omit to wait for every currently-running job."}}},
        {"timeout_seconds",
         {{"type", "integer"},
          {"minimum", 1},
          {"description",
           "Optional maximum seconds to block before returning current progress. "
           "Omit to wait until the jobs finish."}}}};
    return json::Marshal(schema(props, {}));
  }
  tool::ExecResult Execute(const base::Context& ctx, std::string_view raw) override {
    std::vector<std::string> ids;
    int64_t seconds = 0;
    // Blank arguments skip decoding entirely, leaving ids empty and seconds at 0.
    if (!blank(raw)) {
      // A lambda lets the PL_ macros return the first decoding error into decoded, which is then
      // wrapped by invalidArgs.
      auto decoded = [&]() -> base::Status {
        PL_ASSIGN_OR_RETURN(auto obj, tool::args::Object(raw));
        PL_RETURN_IF_ERROR(tool::args::StringList(obj, "job_ids", ids));
        return tool::args::Int(obj, "timeout_seconds", seconds);
      }();
      if (!decoded) return {{}, invalidArgs(decoded.error())};
    }
    auto manager = jobs::FromContext(ctx);
    if (!manager) return {{}, kNoJobs};
    auto results = manager->Wait(ctx, ids, seconds);
    if (results.empty()) return {"No background jobs to wait for.", std::nullopt};
    std::string text;
    for (const auto& r : results) {
      // Jobs are separated by a blank line.
      if (!text.empty()) text += "\n\n";
      // A label is shown beside the id, so id "bash-1" with label "build" heads as "[bash-1
      // (build)] ...".
      text += header(r.Label.empty() ? r.ID : base::Sprintf("%s (%s)", r.ID, r.Label), r.Status);
      if (!blank(r.Output)) text += "\n" + r.Output;
    }
    return {std::move(text), std::nullopt};
  }
};

}  // namespace

// Each call makes a new tool instance.
std::shared_ptr<tool::Tool> NewBashOutput() { return std::make_shared<BashOutputTool>(); }
std::shared_ptr<tool::Tool> NewKillShell() { return std::make_shared<KillShellTool>(); }
std::shared_ptr<tool::Tool> NewWait() { return std::make_shared<WaitTool>(); }

}  // namespace penlark::tool::builtin
