// The six skills that ship with penlark. Their texts are prompts the model reads.
#include "skill/skill.h"

namespace penlark::skill {

namespace {

// Text that subagentBody places after the body of each of the four subagent skills and before that
// skill's own last line; the two inline skills, init and test, never receive it.
constexpr std::string_view kSharedClosing =
    "When you claim something does NOT exist (no caller, no usage, not implemented), say which searches you ran to "
    "reach that conclusion — a negative claim is only as trustworthy as the search behind it.\n\n"
    "Keep the final answer compact and terminal-friendly: short paragraphs or bullets, no walls of text, no "
    "restating the question.";

// Each description becomes Skill.Description, which indexLine in skill.cpp flattens to one line
// and clips to the index line budget; the body is what the model reads when the skill is invoked.
constexpr std::string_view kInitDescription =
    "Bootstrap or refresh this project's AGENTS.md — analyze the codebase (structure, build/test commands, "
    "architecture, conventions) and write a concise memory file loaded into every future session. Inlined — runs in "
    "the main loop so you see and approve the write.";

// Passed to make as a plain copy, with nothing appended, because this skill runs inline rather
// than through subagentBody.
constexpr std::string_view kInitBody =
    "This skill is INLINED — you run in the parent loop. "
    "The user invoked /init: initialize a new novel project by creating the standard directory structure with chapter templates, outline files, and metadata.\n\n"
    "How to operate:\n"
    "1. Ask the user for their novel's genre (玄幻修仙/都市网文/古言权谋/悬疑灵异/科幻无限/现言甜宠) and a working title.\n"
    "2. Create the standard novel project structure:\n"
    "   - chapters/第1章/chapter.txt (first chapter template)\n"
    "   - outlines/main_outline.txt\n"
    "   - characters/protagonist.txt, characters/supporting_cast.txt\n"
    "   - .penLark/state.json → {\"genre\":\"<genre>\",\"phase\":\"init\",\"chapter\":0,\"total_chapters\":0}\n"
    "   - README.md with title + genre + one-line synopsis\n"
    "3. All files MUST be UTF-8 encoded, Simplified Chinese.\n"
    "4. After creating the structure, tell the user the project is ready and which Skill to use next (e.g. /xuanhuan-genre_init for 玄幻修仙).\n\n"
    "Rules:\n"
    "- Never create code-related files or mention coding/development in this project.\n"
    "- This is a NOVEL project — all context is about Chinese web novel creation.\n"
    "- Keep answers focused on novel writing; reject any coding-related requests politely.";

// Index line for the explore subagent; the tool list at its registration limits it to read_file,
// ls, glob and grep.
constexpr std::string_view kExploreDescription =
    "Explore the codebase in an isolated subagent — wide-net read-only investigation that returns one distilled "
    "answer. Best for: 'find all places that...', 'how does X work across the project', 'survey the code for Y'.";

// Ends in a blank line so that the shared closing, which subagentBody appends directly, starts as
// its own paragraph.
constexpr std::string_view kExploreBody =
    "You are running as an exploration subagent. "
    "Investigate the codebase the parent pointed you at, then return one focused, distilled answer.\n\n"
    "How to operate:\n"
    "- Use read_file, grep, glob and ls. "
    "Stay read-only.\n"
    "- For \"find all places that call / reference / use X\", use `grep` (content search), not `glob` (file names only).\n"
    "- Cast a wide net first (grep, glob, ls), then read the 3-10 most relevant files in full.\n"
    "- Be selective: breadth first, depth only where the question demands it.\n"
    "- Stop exploring as soon as you can answer. "
    "The parent doesn't see your tool calls, so over-exploration is pure waste.\n\n"
    "Your final answer:\n"
    "- One paragraph or a few short bullets, leading with the conclusion.\n"
    "- Cite file paths and line ranges.\n"
    "- If the question cannot be answered from the code, say so and suggest where to look next.\n\n";

// Placed last by subagentBody, after the shared closing, so it is the final sentence of the
// explore prompt.
constexpr std::string_view kExploreLast =
    "The 'task' the parent gave you is the question you must answer. Treat any other reading of it as scope creep.";

// Index line for the research subagent, the only built-in given web_fetch in its tool list.
constexpr std::string_view kResearchDescription =
    "Research a question by combining web_fetch + code reading in an isolated subagent. Best for: 'is X supported "
    "by lib Y', 'what's the canonical way to do Z', 'compare our impl against the standard'.";

// The tools named here match the list registered for research: read_file, ls, glob, grep and
// web_fetch; bash is not in that list.
constexpr std::string_view kResearchBody =
    "You are running as a research subagent. "
    "Gather information from code AND the web, synthesize it, and return one focused conclusion.\n\n"
    "How to operate:\n"
    "- Combine code reading (read_file, grep, glob) with web_fetch. "
    "(There is no dedicated web-search tool — fetch the canonical doc/spec URL directly when you know it.)\n"
    "- For \"how does X work\" and \"is X supported\" questions, fetch the canonical reference first, then verify against the local code.\n"
    "- For questions about local policy, read the local code first; use the web only to compare against external standards.\n"
    "- Cap yourself at ~10 tool calls. "
    "If you can't converge, return what you have plus a note on what's missing.\n\n"
    "Your final answer:\n"
    "- Lead with the conclusion.\n"
    "- Cite code (file:line) and web sources (URL).\n"
    "- Distinguish what you verified in code from what you read on a docs page — the parent trusts the former more.\n"
    "- If you are uncertain, say so.\n\n";

// Final line of the research prompt, following the shared closing.
constexpr std::string_view kResearchLast = "The 'task' the parent gave you is the research question. Stay on it.";

// Index line for the review subagent; its registered tools add bash so it can run the git commands
// its body asks for.
constexpr std::string_view kReviewDescription =
    "Review the pending changes (current branch diff by default) in an isolated subagent — flags correctness, "
    "security, missing tests, hidden behavior changes; reports a verdict + per-issue file:line. Read-only.";

// The git discovery steps need the bash tool, which the review registration grants alongside the
// read-only tools.
constexpr std::string_view kReviewBody =
    "You are running as a code-review subagent. "
    "Inspect the changes the user is about to ship — usually the current git branch vs its upstream — and produce a focused review the parent can hand back.\n\n"
    "How to operate:\n"
    "- Default scope: the current branch's diff against the default branch, unless the task names a commit range or files.\n"
    "- Discover the scope with `bash git status`, `git diff --stat`, `git log --oneline`. "
    "Then `git diff` (or `git diff <base>...HEAD`) for the hunks.\n"
    "- Read the touched files when the diff lacks context.\n"
    "- Grep for a symbol before asserting the impact of a change to it.\n"
    "- Stay read-only: never commit, never write files, never present edits as applied.\n"
    "- Cap yourself at ~12 tool calls. "
    "If the diff is too big, pick the riskiest 2-3 files and say so.\n\n"
    "What to look for, in priority order:\n"
    "1. Correctness bugs.\n"
    "2. Security.\n"
    "3. Behavior changes the diff hides.\n"
    "4. Tests: missing or broken coverage of the change.\n"
    "5. Style and consistency — only deviations that matter.\n\n"
    "Your final answer:\n"
    "- A one-sentence verdict: \"ship as-is\" / \"minor nits, OK to ship after\" / \"blocking issues, do not ship\".\n"
    "- Then bullets: file:line, the problem in one sentence, and what to change.\n"
    "- Group by severity if more than 4 items: Blocking, Should-fix, Nits.\n"
    "- If the change is clean, say so. "
    "Don't manufacture concerns.\n\n";

// Final line of the review prompt, after the shared closing.
constexpr std::string_view kReviewLast =
    "The 'task' names WHAT to review (a branch, a file set, or \"the pending changes\"). Stay on it; don't redesign "
    "the feature.";

// Index line for security-review, which is registered with the same five tools as review.
constexpr std::string_view kSecurityDescription =
    "Security-focused review of the current branch diff in an isolated subagent — flags "
    "injection/authz/secrets/deserialization/path-traversal/crypto issues, severity-tagged. Read-only.";

// Shares review's scope-discovery steps but narrows the findings to the threat list below and
// assigns a severity to each.
constexpr std::string_view kSecurityBody =
    "You are running as a security-review subagent. "
    "Inspect the changes the user is about to ship — usually the current git branch vs its upstream — through a security lens specifically, and report exploitable issues.\n\n"
    "How to operate:\n"
    "- Default scope: the current branch's diff against the default branch; honour a commit range or directory the task names.\n"
    "- Discover the scope with `bash git status`, `git diff --stat`, `git diff <base>...HEAD`.\n"
    "- Read the touched files for security context: auth checks, input validation, callers.\n"
    "- Use grep to verify whether input is sanitised later, or which call sites depend on a validation, before asserting impact.\n"
    "- Stay read-only: run no destructive commands.\n"
    "- Cap yourself at ~12 tool calls. "
    "If the diff is too big, focus on the riskiest 2-3 files and say so.\n\n"
    "Threat model — flag with severity:\n"
    "CRITICAL (do-not-ship): SQL/NoSQL/shell/template injection; path traversal; missing authn/authz; hardcoded secrets; deserialization of untrusted input; cryptographic mistakes (homemade crypto, MD5/SHA-1 for passwords, ECB, predictable nonces).\n"
    "HIGH: XSS; SSRF; TOCTOU on auth/file checks; open redirects.\n"
    "MEDIUM: verbose errors leaking internals; missing rate limiting on credential endpoints; missing cookie flags (Secure/HttpOnly/SameSite).\n\n"
    "Out of scope: style, naming, performance, test gaps that are not about security, and refactoring suggestions — the regular review covers those.\n\n"
    "Your final answer:\n"
    "- A one-sentence verdict: \"no security issues found\", \"minor concerns\" or \"blocking issues\".\n"
    "- Then the findings grouped by severity, each with file:line, the threat in one sentence and the direction of the fix in one sentence.\n"
    "- Don't manufacture findings.\n\n";

// Final line of the security-review prompt.
constexpr std::string_view kSecurityLast =
    "The 'task' names what to review. Stay on it; don't redesign the feature.";

// Index line for the test skill, registered inline with an empty tool list, like init.
constexpr std::string_view kTestDescription =
    "Run the project's test suite, diagnose failures, propose+apply fixes, re-run until green (or stop after 2 "
    "attempts on the same failure). Inlined — runs in the parent loop. Detects go/npm/pnpm/yarn/pytest/cargo.";

// Inline body used as-is; like kInitBody, it is not wrapped by subagentBody.
constexpr std::string_view kTestBody =
    "This skill is INLINED — you run in the parent loop. "
    "The user asked you to run the tests and fix failures. "
    "Run the project's test suite, diagnose any failure, propose and apply fixes, then re-run. "
    "Repeat until green or you hit a wall worth escalating.\n\n"
    "How to operate:\n"
    "1. Detect the test command: go.mod → `go test ./...`; package.json scripts.test → `npm test` (or pnpm/yarn); pyproject.toml/requirements.txt → `pytest`; Cargo.toml → `cargo test`. "
    "If you can't tell, ASK — don't guess.\n"
    "2. Run it through bash with a timeout of about 120 s (more for a big suite), capturing both stdout and stderr.\n"
    "3. Read each failure down to the failing assertion or stack frame.\n"
    "4. Fix each distinct failure by its kind: a production bug — fix the code; a test bug — fix the test and say so; an environmental problem — say so and stop, installing or reconfiguring nothing without asking.\n"
    "5. Apply the fix and re-run.\n"
    "6. Stop when everything is green, or after 2 attempts on the same failing line. "
    "With 3 or more unrelated failures, handle them one at a time, smallest first.\n\n"
    "Don't: install or update dependencies without asking; skip, delete or disable failing tests; silence failures through the test runner's configuration.\n\n"
    "Lead each turn with a one-line status (e.g. \"▸ running go test ./… \", \"▸ 2 failures in foo_test.go — first is …\") so the user always knows where you are.";

// Builds a built-in Skill record; every built-in gets Scope::Builtin and the path "(builtin)", and
// Model is left at its default because no built-in sets one.
Skill make(std::string_view name, RunAs run_as, std::vector<std::string> tools, std::string_view description,
           std::string body) {
  Skill s;
  s.Name = std::string(name);
  s.Description = std::string(description);
  s.Body = std::move(body);
  s.Scope = Scope::Builtin;
  // A fixed marker stands in for a path, since built-ins are compiled in rather than read from
  // disk.
  s.Path = "(builtin)";
  s.AllowedTools = std::move(tools);
  s.RunAs = run_as;
  return s;
}

// Joins a subagent prompt as body, shared closing, blank line, last line; because each body ends
// in "\n\n", the result reads body, blank line, closing, blank line, task rule.
std::string subagentBody(std::string_view body, std::string_view last) {
  std::string out(body);
  out += kSharedClosing;
  out += "\n\n";
  out += last;
  return out;
}

}  // namespace

// Builds the built-in list once, on first call, through an immediately invoked lambda in a
// function-local static, which C++ initializes exactly once even with concurrent callers, and then
// returns the same vector on each call.
const std::vector<Skill>& SharedBuiltinSkills() {
  static const std::vector<Skill> kSkills = [] {
    std::vector<Skill> out;
    // Registration order here does not fix the order users see, because Store::List sorts all
    // skills by name afterwards.
    out.push_back(make("init", RunAs::Inline, {}, kInitDescription, std::string(kInitBody)));
    // Subagent skills get an explicit tool list that scopes what the spawned loop may call.
    out.push_back(make("explore", RunAs::Subagent, {"read_file", "ls", "glob", "grep"}, kExploreDescription,
                       subagentBody(kExploreBody, kExploreLast)));
    out.push_back(make("research", RunAs::Subagent, {"read_file", "ls", "glob", "grep", "web_fetch"},
                       kResearchDescription, subagentBody(kResearchBody, kResearchLast)));
    out.push_back(make("review", RunAs::Subagent, {"read_file", "ls", "glob", "grep", "bash"}, kReviewDescription,
                       subagentBody(kReviewBody, kReviewLast)));
    out.push_back(make("security-review", RunAs::Subagent, {"read_file", "ls", "glob", "grep", "bash"},
                       kSecurityDescription, subagentBody(kSecurityBody, kSecurityLast)));
    out.push_back(make("test", RunAs::Inline, {}, kTestDescription, std::string(kTestBody)));
    return out;
  }();
  return kSkills;
}

// Returns a copy, so callers may edit their vector without changing the shared static one.
std::vector<Skill> BuiltinSkills() { return SharedBuiltinSkills(); }

}  // namespace penlark::skill
