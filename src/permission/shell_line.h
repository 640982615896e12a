// A command line as the parser leaves it (internal to the permission module): the simple commands
// that would run, their redirections, what kind of line it is, and the bounds a parse is held to.
// The parser (shell_parse.h) fills it; the parse worker carries it between processes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

  // A redirection that is not Safe.
  bool FileRedirect() const {
    return std::any_of(Redirects.begin(), Redirects.end(), [](const Redirect& r) { return !r.Safe; });
  }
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

}  // namespace penlark::permission::internal
