// Rules of the `bash` tool matched against a parsed command line (internal to the permission
// module): deny and ask rules against the canonical form of every simple command, and glob
// allow rules command by command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "permission/permission.h"
#include "permission/shell_parse.h"

namespace penlark::permission::internal {

// Where relative paths, "~" and "$HOME" of a line point.
struct ShellPlace {
  std::string WorkDir;  // absolute and clean; empty when unknown
  std::string Home;     // empty when unknown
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

// The read-only verdict on one simple command and on a whole parsed line (bash_readonly.cpp).
bool IsReadOnlySimple(const Command& c);
bool IsReadOnlyLine(const Line& line);

}  // namespace penlark::permission::internal
