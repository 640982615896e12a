// Rules of the `bash` tool matched against a parsed command line (internal to the permission
// module): deny and ask rules against the canonical form of every simple command, and glob
// allow rules command by command.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "permission/permission.h"
#include "permission/shell_parse.h"

namespace penlark::permission::internal {

// Where relative paths, "~" and "$HOME" of a line point, and where its reads may go.
struct ShellPlace {
  std::string WorkDir;  // absolute and clean; empty when unknown
  std::string Home;     // empty when unknown
  // Given the real path of a file or folder a command reads, that path as the read tools see it
  // when it lies outside the workspace and no rule grants reading it, else empty. Unset: reads
  // are not confined.
  std::function<std::string(const std::string& real)> Outside;
  // Given the real path of a file or folder whose content git may print from a repository's
  // history, a place of secrets at or below it as the read tools see it, unless a rule grants
  // reading that place; else empty. Unset: none counts.
  std::function<std::string(const std::string& real)> SecretBelow{};
};

// Each simple command of a line in the forms a rule is compared with.
class ShellView {
 public:
  ShellView(const Line& line, const ShellPlace& place);

  // A deny or ask rule of the `bash` tool (with a subject) matches some simple command at any
  // depth, in any of its canonical forms. With `deny`, a part of the line that cannot be read
  // before it runs matches too when the rule's program could be what runs there.
  bool Matches(const Rule& rule, bool deny) const;

  struct Form {
    std::string Text;                  // program and words, one space apart
    std::string CanonText;             // the same with sub-commands in their one spelling
    std::vector<std::string> Options;  // option words, short groups split, long names mapped
    std::string Operands;              // the other words, one space apart
    bool Unknown = false;              // "*" stands for parts known only when the line runs
    bool Abbrev = false;               // the program may take a long option shortened
  };
  struct Cmd {
    std::string Program;          // bare name
    bool ProgramUnknown = false;  // an expansion as the program
    std::string ProgramPattern;   // a glob as the program (bare part)
    bool ArgsUnknown = false;     // an argument bash expands at run time, or arguments added then
    bool Opaque = false;
    std::vector<Form> Forms;
  };

 private:
  bool understood_ = true;
  ShellPlace place_;
  std::vector<Cmd> cmds_;
};

// Whether the allow rules of the `bash` tool allow a line command by command: every simple
// command is allowed by a glob or literal rule, or is read-only, and the line holds no
// redirection to a file and no substitution.
bool ShellAllowed(const std::vector<Rule>& allow, const Line& line, const ShellPlace& place);

// The read-only verdict on each simple command of a line, with what it reads (bash_readonly.cpp):
// the files and folders it names (operands, files named by options or by a sed or awk program,
// "<" inputs, the folders its globs list), taken from every folder a "cd" earlier in the line
// may have moved to, and resolved for real.
class LineReads {
 public:
  // Only the place's folders count here; where reads may go is asked in Outside. Without a
  // working directory nothing is looked up on the file system: paths are read as written.
  LineReads(const Line& line, const ShellPlace& place);
  // Its program and options are read-only, whatever it reads.
  bool ReadingProgram(const Command& c) const;
  // ...and it reads no process's environment (/proc/<pid>/environ in any spelling, or a folder
  // above one for a program that descends).
  bool ReadOnly(const Command& c) const;
  // What a command of a reading program reads outside the workspace, each once: a process's
  // environment, wherever the roots are; and where reads are confined (place.Outside), every word
  // as written whose path is known only when the line runs and every real path outside. Empty
  // when it reads nothing there.
  std::vector<std::string> Outside(const Command& c, const ShellPlace& place) const;

 private:
  friend const LineReads& ReadsOf(const Line& line, const ShellPlace& place);
  struct Verdict {
    bool Program = false;                // the program and its options are read-only
    std::string Environ;                 // the environment it reads, when it does
    std::vector<std::string> Reals;      // the real paths it reads
    std::vector<std::string> Listings;   // the real paths of the folders its globs list
    std::vector<std::string> Unchecked;  // the reads whose paths are known only when the line runs
    std::vector<std::string> Histories;  // the real paths git may print from a repository's history
  };
  const Line* line_;
  std::string work_dir_, home_;
  std::unordered_map<const Command*, Verdict> verdicts_;
};

// The reads of a line from a place, worked out once and kept with the line.
const LineReads& ReadsOf(const Line& line, const ShellPlace& place);

// The whole line is read-only: understood, with no substitution, background job or redirection
// to a file, and every simple command read-only.
bool IsReadOnlyLine(const Line& line, const ShellPlace& place);

// For a line that would be read-only but for what it reads: everything it reads outside the
// workspace (LineReads::Outside of each command), each once, in the order of the line. Empty
// for every other line.
std::vector<std::string> OutsideRead(const Line& line, const ShellPlace& place);

}  // namespace penlark::permission::internal
