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

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "permission/shell_word_reader.h"

namespace penlark::permission::internal {

struct Command {
  std::vector<Word> Words;  // the program first; assignments before it are counted, not kept
  size_t Assignments = 0;
  bool Opaque =
      false;  // runs text that cannot be read before it runs (eval $x, sh -c "$x", sh reading input)
  bool OpenTail = false;            // receives further arguments when it runs (xargs, find -exec)
  bool Wrapper = false;             // runs the first nested command as its real work (env, nice, sudo...)
  std::vector<std::string> Inputs;  // files it reads through "<" (after quote removal)
  std::vector<Command> Nested;
};

struct Redirect {
  std::string Op;      // ">", ">>", "<", "&>", ">&", "<&", "<<", "<<<" ...
  std::string Target;  // the destination word after quote removal
  bool Safe = false;   // /dev/null, a descriptor, or an input file
};

class LineReads;

struct Line {
  bool Ok = true;             // parsed in full, no error or missing node, every word understood
  bool Control = false;       // more than lists, pipelines and groups: if, for, case, functions, [[ ]]...
  bool Background = false;    // a command is put in the background with "&"
  bool ProcessSubst = false;  // <(...) or >(...)
  size_t ProcessSubsts = 0;   // how many, anywhere (0 where not counted: then not known)
  bool Substitution = false;  // $(...) or `...`, anywhere
  bool InlineInput = false;   // a here-document or here-string
  // The parse was given up before it ended (Ok is false): the line was too complex to read within
  // ParseLimits::HardMicros, or the caller's context ended first (Canceled).
  bool TooComplex = false;
  bool Canceled = false;
  std::vector<Redirect> Redirects;
  std::vector<Command> Commands;
  // What the commands read, worked out once for the line (ReadsOf, shell_rules.h).
  mutable std::shared_ptr<const LineReads> Reads;

  bool FileRedirect() const;  // a redirection that is not Safe
};

// What the parser is given at most. A line past a bound is not understood (Ok is false)
// without being parsed.
struct ParseLimits {
  size_t MaxBytes = 64 * 1024;  // length of the line
  int MaxNesting = 128;         // brackets open at once: ( { [ of any kind, quoted or not
  // Time of one parse: a backstop only. Within the bounds above a line parses far faster, so the
  // answer does not depend on how busy the machine is.
  uint64_t BudgetMicros = 1000000;
  // Wall time after which a line is given up as too complex to read, whatever the parser does.
  // The parser checks its budget only where the parse advances, and some lines make it work for
  // minutes between two such points; a line that may do so is parsed in a child process (a
  // parse worker: the program itself, started again) that is killed at this bound.
  uint64_t HardMicros = 2000000;
};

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

// How many parses this process has given up, for tests that must tell a decision made on the
// time bound from one made on the line.
uint64_t AbandonedParses();

// Every command of the line at every depth, in source order, each before its nested ones.
std::vector<const Command*> Flatten(const Line& line);

// The bare program name of a word: leading backslashes and the directory part removed.
std::string BareName(std::string_view word);

// The words of a rule or a command as white space separates them (no shell quoting).
std::vector<std::string> SplitBlank(std::string_view text);

}  // namespace penlark::permission::internal
