/*
 * Checks the multiple-choice questions the model sends, passes them to the asker of the call
 * context, and turns the chosen labels into the tool's text output. decode reads the JSON
 * arguments loosely: a missing or null field is left empty, and only a value of the wrong type
 * fails. Execute then trims every question and option, enforces a prompt, at least two options and
 * unique non-empty labels, and gives each question the ID "q1", "q2" and so on. Answers are
 * matched back to questions by that ID, and the result lists one line per question.
 */
#include "agent/ask.h"

#include <vector>

#include "agent/interfaces.h"
#include "tool/args.h"
#include "base/format.h"
#include "base/strings.h"

namespace penlark::agent {

namespace {

using base::strings::TrimSpace;

constexpr std::string_view kNoUser =
    "No interactive user is available to answer; proceed with your best judgment and state the assumption you made.";

// An error result whose Output is empty.
tool::ExecResult fail(base::Error err) { return tool::ExecResult{.Output = "", .Err = std::move(err)}; }

// Decodes the questions; a value of the wrong type anywhere is an error.
base::Result<std::vector<event::AskQuestion>> decode(std::string_view text) {
  // Rejects argument text that is not a JSON object, before any field is looked at.
  PL_ASSIGN_OR_RETURN(auto obj, tool::args::Object(text));
  std::vector<event::AskQuestion> out;
  auto it = obj.find("questions");
  // A missing or null "questions" gives an empty list here, and Execute then rejects it as having
  // no question.
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) return base::Fail("cannot read \"questions\" as a list");
  for (const auto& q : *it) {
    // A null entry passes this check but never reaches the options branch, so it has no options
    // and Execute refuses it at the two-option check.
    if (!q.is_object() && !q.is_null()) return base::Fail("cannot read a question as an object");
    event::AskQuestion aq;
    PL_RETURN_IF_ERROR(tool::args::String(q, "question", aq.Prompt));
    PL_RETURN_IF_ERROR(tool::args::String(q, "header", aq.Header));
    PL_RETURN_IF_ERROR(tool::args::Bool(q, "multiSelect", aq.Multi));
    if (q.is_object()) {
      auto opts = q.find("options");
      if (opts != q.end() && !opts->is_null()) {
        if (!opts->is_array()) return base::Fail("cannot read \"options\" as a list");
        for (const auto& o : *opts) {
          // A null option is still pushed, so it counts toward the two-option minimum; Execute
          // then checks its label like any other.
          if (!o.is_object() && !o.is_null()) return base::Fail("cannot read an option as an object");
          event::AskOption ao;
          PL_RETURN_IF_ERROR(tool::args::String(o, "label", ao.Label));
          PL_RETURN_IF_ERROR(tool::args::String(o, "description", ao.Description));
          aq.Options.push_back(std::move(ao));
        }
      }
    }
    out.push_back(std::move(aq));
  }
  return out;
}

}  // namespace

std::string AskTool::Description() const {
  return "Ask the user one or more multiple-choice questions when you hit a decision that is genuinely theirs to make — one you can't resolve from the request, the code, or sensible defaults. "
         "The frontend shows the options for the user to pick; their choices are returned to you. "
         "Prefer this over asking in prose for any real fork (which approach, which library, scope). "
         "Don't use it for decisions with an obvious default — pick the sensible option and proceed. "
         "Each question has a short `header` (a tab label), the `question` text, 2-4 `options` (each a `label` and optional `description`), and `multiSelect` when more than one may apply.";
}

std::string AskTool::Schema() const {
  return R"({"type":"object","properties":{"questions":{"type":"array","description":"1-4 questions to ask together.","minItems":1,"maxItems":4,"items":{"type":"object","properties":{"header":{"type":"string","description":"Very short label for the question (a tab title), e.g. \"Library\"."},"question":{"type":"string","description":"The full question to ask."},"options":{"type":"array","description":"The choices. Put any recommended option first.","minItems":2,"maxItems":4,"items":{"type":"object","properties":{"label":{"type":"string","description":"The choice text (concise)."},"description":{"type":"string","description":"Optional one-line explanation of the choice."}},"required":["label"]}},"multiSelect":{"type":"boolean","description":"Allow selecting more than one option."}},"required":["question","header","options"]}}},"required":["questions"]})";
}

tool::ExecResult AskTool::Execute(const base::Context& ctx, std::string_view args) {
  auto decoded = decode(args);
  // Decode errors are wrapped as "invalid args: <cause>".
  if (!decoded) return fail(base::Errorf("invalid args: %w", decoded.error()));
  std::vector<event::AskQuestion> questions = std::move(*decoded);
  if (questions.empty()) return fail(base::Error("at least one question is required"));

  // qn numbers questions from 1, both in error messages and in the IDs.
  for (size_t qi = 0; qi < questions.size(); ++qi) {
    auto& q = questions[qi];
    const size_t qn = qi + 1;
    q.Prompt = std::string(TrimSpace(q.Prompt));
    q.Header = std::string(TrimSpace(q.Header));
    // The header may be empty after trimming; only the prompt and the option count are required.
    if (q.Prompt.empty() || q.Options.size() < 2) {
      return fail(
          base::Error(base::Sprintf("question %d: a question and at least two options are required", qn)));
    }
    for (size_t oi = 0; oi < q.Options.size(); ++oi) {
      auto& o = q.Options[oi];
      o.Label = std::string(TrimSpace(o.Label));
      o.Description = std::string(TrimSpace(o.Description));
      // Options are numbered from 1 in messages, so the third option of the second question is
      // "question 2 option 3".
      if (o.Label.empty()) {
        return fail(base::Error(base::Sprintf("question %d option %d: label is required", qn, oi + 1)));
      }
      // Labels are compared after trimming, so " A" and "A" count as duplicates. The message names
      // the later option and the first earlier option that uses the same label.
      for (size_t earlier = 0; earlier < oi; ++earlier) {
        if (q.Options[earlier].Label == o.Label) {
          return fail(
              base::Error(base::Sprintf("question %d option %d: duplicate label %q also used by option %d",
                                        qn, oi + 1, o.Label, earlier + 1)));
        }
      }
    }
    // The asker's answers must carry these IDs; the output loop below finds the answer for each
    // question by this ID.
    q.ID = base::Sprintf("q%d", qn);
  }

  auto info = CallContext(ctx);
  // With no context or no asker, the tool succeeds with kNoUser as its output rather than failing,
  // so the model goes on by itself.
  if (!info || !info->Asker) return tool::ExecResult{.Output = std::string(kNoUser)};
  auto answers = info->Asker->Ask(ctx, questions);
  if (!answers) return fail(base::Errorf("ask: %w", answers.error()));

  std::string out = "The user answered:\n";
  for (const auto& q : questions) {
    // Each line is labelled by the header, or by the prompt when the header is empty.
    const std::string& name = q.Header.empty() ? q.Prompt : q.Header;
    std::string picked;
    // Only the first answer with a matching ID is used; other answers, and answers for unknown
    // IDs, are ignored. Selected {"A","B"} becomes "A, B".
    for (const auto& a : *answers) {
      if (a.QuestionID != q.ID) continue;
      for (size_t i = 0; i < a.Selected.size(); ++i) {
        if (i > 0) picked += ", ";
        picked += a.Selected[i];
      }
      break;
    }
    // A question with no matching answer, or with an empty selection, shows "(no answer)".
    out += base::Sprintf("- %s: %s\n", name, picked.empty() ? std::string("(no answer)") : picked);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return tool::ExecResult{.Output = std::move(out)};
}

}  // namespace penlark::agent
