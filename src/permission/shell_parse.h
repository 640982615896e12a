// A command line read the way bash reads it (internal to the permission module): the parse tree
// of the bash grammar turned into the simple commands that would run, each with its words after
// quote and escape removal, and the commands nested in it (substitutions, the script of
// "sh -c", the command of "find -exec", the target of a wrapper such as "env" or "xargs").
//
// The grammar is not bash, so words are never taken from its node types: each word's own source
// text is read again here (quotes, escapes, expansions, brace forms, globs, tilde), and anything
// the grammar could not parse, or parsed into a shape bash would not give, marks the line as not
// understood.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "permission/shell_line.h"

namespace penlark::permission::internal {

// Whether a line is within the bounds, checked before parsing.
bool WithinLimits(std::string_view text, const ParseLimits& limits);

// The line with its line continuations removed as bash removes them before it splits words: a
// backslash before a line break goes with the break, except inside single quotes, $'...', a
// comment and the body of a here-document whose delimiter is quoted.
std::string JoinContinuations(std::string_view line);

// Reads a command line. `home` resolves "~" and "$HOME"; when empty they stay unresolved. The
// result depends on the line, `home` and the limits only, never on the lines read before, except
// that a parse given up (TooComplex, Canceled) depends on time. The parse stops waiting when ctx
// ends.
Line ParseLine(const base::Context& ctx, std::string_view line, std::string_view home = {},
               const ParseLimits& limits = {});
Line ParseLine(std::string_view line, std::string_view home = {}, const ParseLimits& limits = {});

// Reads a line in this process, held by the parser's own budget only (ParseLimits::BudgetMicros):
// what a parse worker runs, and what ParseLine runs for a line too short to need one.
Line ParseHere(std::string_view line, std::string_view home, const ParseLimits& limits);

// Every command of the line at every depth, in source order, each before its nested ones.
std::vector<const Command*> Flatten(const Line& line);

// The bare program name of a word: leading backslashes and the directory part removed.
std::string BareName(std::string_view word);

// The words of a rule or a command as white space separates them (no shell quoting).
std::vector<std::string> SplitBlank(std::string_view text);

}  // namespace penlark::permission::internal
