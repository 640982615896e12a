// sed and awk, whose scripts are read to tell what they do besides reading and printing.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "permission/bash_programs.h"

namespace penlark::permission::internal {
namespace {

// ---- sed ----

// Scans one sed script; true when a command or flag writes a file or runs a command, or when
// the script cannot be read (then it is treated the same way).
bool sedScriptWrites(std::string_view s, bool brackets, std::vector<std::string>* reads = nullptr) {
  size_t i = 0;
  auto skip_blank = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  auto to_line_end = [&] {
    while (i < s.size() && s[i] != '\n') ++i;
  };
  // Skips a delimited part (regex or replacement) starting after its opening delimiter.
  auto skip_delimited = [&](char delim) -> bool {
    while (i < s.size() && s[i] != delim) {
      if (brackets && s[i] == '[') {
        // A bracket expression: "]" first (or after "^") is a member, "[:name:]" a class.
        size_t j = i + 1;
        if (j < s.size() && s[j] == '^') ++j;
        if (j < s.size() && s[j] == ']') ++j;
        while (j < s.size() && s[j] != ']') {
          if (s[j] == '[' && j + 1 < s.size() && (s[j + 1] == ':' || s[j + 1] == '.' || s[j + 1] == '=')) {
            size_t close = s.find(std::string{s[j + 1], ']'}, j + 2);
            if (close == std::string_view::npos) return false;
            j = close + 2;
            continue;
          }
          ++j;
        }
        if (j >= s.size()) return false;
        i = j + 1;
        continue;
      }
      if (s[i] == '\\') ++i;
      ++i;
    }
    if (i >= s.size()) return false;
    ++i;  // the closing delimiter
    return true;
  };
  auto skip_address = [&]() -> bool {
    if (i >= s.size()) return true;
    if (std::isdigit(static_cast<unsigned char>(s[i]))) {
      while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '~')) ++i;
    } else if (s[i] == '$') {
      ++i;
    } else if (s[i] == '/') {
      ++i;
      if (!skip_delimited('/')) return false;
      while (i < s.size() && (s[i] == 'I' || s[i] == 'M')) ++i;
    } else if (s[i] == '\\' && i + 1 < s.size()) {
      char d = s[i + 1];
      i += 2;
      if (!skip_delimited(d)) return false;
      while (i < s.size() && (s[i] == 'I' || s[i] == 'M')) ++i;
    }
    return true;
  };
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == ';')) ++i;
    if (i >= s.size()) break;
    if (!skip_address()) return true;
    skip_blank();
    if (i < s.size() && s[i] == ',') {
      ++i;
      skip_blank();
      if (i < s.size() && (s[i] == '+' || s[i] == '~')) ++i;
      if (!skip_address()) return true;
    }
    skip_blank();
    while (i < s.size() && s[i] == '!') {
      ++i;
      skip_blank();
    }
    if (i >= s.size()) return true;  // an address without a command
    char cmd = s[i++];
    switch (cmd) {
      case '{':
      case '}':
      case '=':
      case 'd':
      case 'D':
      case 'g':
      case 'G':
      case 'h':
      case 'H':
      case 'n':
      case 'N':
      case 'p':
      case 'P':
      case 'x':
      case 'z':
      case 'F':
        break;
      case 'l':
      case 'L':
      case 'q':
      case 'Q':
        skip_blank();
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        break;
      case '#':
        to_line_end();
        break;
      case ':':
      case 'b':
      case 't':
      case 'T':
      case 'v':
        while (i < s.size() && s[i] != '\n' && s[i] != ';') ++i;
        break;
      case 'a':
      case 'i':
      case 'c':
        to_line_end();  // text
        break;
      case 'r':
      case 'R': {
        // A file that is only read: its name runs to the end of the line.
        skip_blank();
        size_t start = i;
        to_line_end();
        if (reads != nullptr && i > start) reads->emplace_back(s.substr(start, i - start));
        break;
      }
      case 'w':
      case 'W':
      case 'e':
        return true;
      case 'y': {
        if (i >= s.size()) return true;
        char d = s[i++];
        if (!skip_delimited(d) || !skip_delimited(d)) return true;
        break;
      }
      case 's': {
        if (i >= s.size()) return true;
        char d = s[i++];
        if (d == '\n' || d == '\\') return true;
        if (!skip_delimited(d) || !skip_delimited(d)) return true;
        while (i < s.size() && s[i] != ';' && s[i] != '\n' && s[i] != '}') {
          char f = s[i++];
          if (f == 'w' || f == 'W' || f == 'e') return true;
          if (!(f == 'g' || f == 'p' || f == 'i' || f == 'I' || f == 'm' || f == 'M' || f == ' ' ||
                f == '\t' || std::isdigit(static_cast<unsigned char>(f)))) {
            return true;
          }
        }
        break;
      }
      default:
        return true;  // unknown command: do not guess
    }
  }
  return false;
}

// sed's arguments: its scripts (every -e/--expression, else the first operand) and the index of
// the first operand that names an input file.
struct SedArgs {
  ReadArgs R;
  std::vector<std::string> Scripts;
  size_t FirstFile = 0;
};

SedArgs sedArgs(const ReadArgs& r) {
  SedArgs out;
  out.R = r;
  for (const auto& o : out.R.Opts) {
    if (o.Name == "-e" || o.Name == "--expression") out.Scripts.push_back(o.Value);
  }
  if (out.Scripts.empty() && !out.R.Operands.empty()) {
    out.Scripts.push_back(out.R.Operands[0]);
    out.FirstFile = 1;
  }
  return out;
}

// ---- awk ----

// What an awk program does besides reading its input and printing.
struct AwkScan {
  bool Unsafe = false;
  std::vector<std::string> Reads;  // files it names after "<" (getline reads them)
};

// Reads an awk program as gawk's lexer does. Unsafe: an output redirection (">", ">>") or a
// pipe of a print or printf statement, a pipe into getline ("cmd" | getline), system(), gawk's
// "@" forms (indirect calls that may reach system, @include, @load), a change of ARGV (which
// adds input files), a "/inet" special file (a network connection), and, in a program that uses
// getline, a "<" followed by anything but one plain string (the file getline reads). Strings,
// regular expressions and comments are skipped, and ">" elsewhere is a comparison. A "/" is a
// division after an operand and opens a regular expression elsewhere: after getline (which is
// an operand), ")" and "]" it divides, except after the ")" of the condition of if, while, for
// or switch, where a statement (and so a regular expression) begins, and after "case". A
// program that cannot be read to its end counts as unsafe.
AwkScan scanAwk(std::string_view p) {
  AwkScan out;
  enum class Last { None, Operand, Operator };
  Last last = Last::None;
  // Open brackets, each marked when it holds the condition of a control statement.
  std::vector<bool> open;
  bool control_next = false;  // the last word was if, while, for or switch
  int print_parens = -1;      // the bracket depth of the print statement being read, or -1
  bool continued = false;     // the last token lets the statement go on past a line break
  const bool uses_getline = p.find("getline") != std::string_view::npos;
  size_t i = 0;
  auto is_ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  auto unsafe = [&] {
    out.Unsafe = true;
    return out;
  };
  // Reads a string starting at its opening quote; false when it does not end.
  auto read_string = [&](std::string& text) {
    for (++i; i < p.size() && p[i] != '"'; ++i) {
      if (p[i] == '\\') text.push_back(p[i++]);
      if (i < p.size()) text.push_back(p[i]);
    }
    if (i >= p.size()) return false;
    ++i;
    return true;
  };
  while (i < p.size()) {
    char c = p[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '\\' && i + 1 < p.size() && p[i + 1] == '\n') {
      i += 2;
      continue;
    }
    if (c == '\n' || c == ';' || c == '{' || c == '}') {
      if (c != '\n' || !continued) print_parens = -1;
      if (c != '\n') continued = false;
      last = c == '}' ? Last::None : Last::Operator;
      control_next = false;
      ++i;
      continue;
    }
    if (c == '#') {
      while (i < p.size() && p[i] != '\n') ++i;
      continue;
    }
    continued = false;
    const bool control = control_next;
    control_next = false;
    if (c == '"') {
      std::string text;
      if (!read_string(text) || text.find("/inet") != std::string::npos) return unsafe();
      last = Last::Operand;
      continue;
    }
    if (c == '/' && last != Last::Operand) {
      // A regular expression: "/" inside a bracket expression does not end it.
      bool bracket = false;
      for (++i; i < p.size() && (bracket || p[i] != '/'); ++i) {
        if (p[i] == '\\') {
          ++i;
        } else if (p[i] == '[' && !bracket) {
          bracket = true;
          if (i + 1 < p.size() && p[i + 1] == '^') ++i;
          if (i + 1 < p.size() && p[i + 1] == ']') ++i;
        } else if (p[i] == ']') {
          bracket = false;
        } else if (p[i] == '\n') {
          return unsafe();
        }
      }
      if (i >= p.size()) return unsafe();
      ++i;
      last = Last::Operand;
      continue;
    }
    if (is_ident(c)) {
      size_t start = i;
      while (i < p.size() && is_ident(p[i])) ++i;
      std::string_view word = p.substr(start, i - start);
      if (word == "system" || word == "ARGV") return unsafe();
      if (word == "print" || word == "printf") {
        print_parens = static_cast<int>(open.size());
        last = Last::Operator;
        continue;
      }
      static const std::unordered_set<std::string_view> kControl = {"if", "while", "for", "switch"};
      static const std::unordered_set<std::string_view> kKeywords = {
          "in", "else", "do", "return", "delete", "next", "nextfile", "exit", "case"};
      control_next = kControl.contains(word);
      last = control_next || kKeywords.contains(word) ? Last::Operator : Last::Operand;
      continue;
    }
    if (c == '@') return unsafe();
    if (c == '|') {
      if (i + 1 < p.size() && p[i + 1] == '|') {
        i += 2;
        last = Last::Operator;
        continued = true;
        continue;
      }
      return unsafe();  // a pipe to a command, or from one into getline
    }
    if (c == '>') {
      bool compare = i + 1 < p.size() && p[i + 1] == '=';
      if (!compare &&
          (print_parens == static_cast<int>(open.size()) || (i + 1 < p.size() && p[i + 1] == '>')))
        return unsafe();
      i += compare ? 2 : 1;
      last = Last::Operator;
      continue;
    }
    if (c == '<' && uses_getline && !(i + 1 < p.size() && p[i + 1] == '=')) {
      // The file getline reads: one plain string, not an expression that builds a name.
      ++i;
      while (i < p.size() && (p[i] == ' ' || p[i] == '\t')) ++i;
      std::string name;
      if (i >= p.size() || p[i] != '"' || !read_string(name) || name.empty() ||
          name.find('\\') != std::string::npos || name.find("/inet") != std::string::npos)
        return unsafe();
      size_t k = i;
      while (k < p.size() && (p[k] == ' ' || p[k] == '\t')) ++k;
      if (k < p.size() && std::string_view(");}\n>,|&?:=!<").find(p[k]) == std::string_view::npos)
        return unsafe();
      out.Reads.push_back(std::move(name));
      last = Last::Operand;
      continue;
    }
    if (c == '(' || c == '[') {
      open.push_back(c == '(' && control);
      last = Last::Operator;
    } else if (c == ')' || c == ']') {
      bool was_control = !open.empty() && open.back();
      if (!open.empty()) open.pop_back();
      last = was_control ? Last::Operator : Last::Operand;
    } else if (c == '$') {
      last = Last::Operator;
    } else if ((c == '+' || c == '-') && i + 1 < p.size() && p[i + 1] == c) {
      // "++" and "--" leave an operand before them as one.
      i += 2;
      continue;
    } else {
      last = Last::Operator;
      continued = c == ',' || c == '&';
    }
    ++i;
  }
  return out;
}

// awk's arguments: the program texts (every -e/--source, else the first operand) and the
// operands that name input files ("name=value" operands are assignments).
struct AwkArgs {
  ReadArgs R;
  std::vector<std::string> Programs;
  std::vector<size_t> Files;  // indices into R.Operands
};

AwkArgs awkArgs(const ReadArgs& r) {
  AwkArgs out;
  out.R = r;
  for (const auto& o : out.R.Opts) {
    if (o.Name == "-e" || o.Name == "--source") out.Programs.push_back(o.Value);
  }
  size_t first_file = 0;
  if (out.Programs.empty() && !out.R.Operands.empty()) {
    out.Programs.push_back(out.R.Operands[0]);
    first_file = 1;
  }
  for (size_t k = first_file; k < out.R.Operands.size(); ++k) {
    const std::string& a = out.R.Operands[k];
    size_t eq = a.find('=');
    bool assignment = eq != std::string::npos && eq > 0 && !std::isdigit(static_cast<unsigned char>(a[0])) &&
                      std::all_of(a.begin(), a.begin() + static_cast<long>(eq), [](char c) {
                        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
                      });
    if (!assignment) out.Files.push_back(k);
  }
  return out;
}

}  // namespace

// sed: a script file it cannot inspect (-f), and in-place editing (-i, GNU; -I, BSD).
const OptSpec& sedOptions() {
  static const OptSpec kSpec = {
      .ShortValued = "efl",
      .ShortOptional = "iI",
      .ShortDanger = "iIf",
      .LongFlags = {"quiet", "silent", "debug", "posix", "regexp-extended", "separate", "sandbox",
                    "unbuffered", "null-data", "zero-terminated", "follow-symlinks", "binary", "help",
                    "version"},
      .LongValued = {"expression", "file", "line-length"},
      .LongOptional = {"in-place"},
      .LongDanger = {"in-place", "file"}};
  return kSpec;
}

// awk: options that load code, write a file or start a debugger.
const OptSpec& awkOptions() {
  static const OptSpec kSpec = {
      .ShortValued = "fvFilEWe",
      .ShortOptional = "opdDL",
      .ShortDanger = "filEWopdD",
      .LongFlags = {"sandbox", "posix", "traditional", "characters-as-bytes", "re-interval",
                    "non-decimal-data", "bignum", "optimize", "no-optimize", "use-lc-numeric", "copyright",
                    "version", "help", "lint", "csv", "gen-pot", "trace"},
      .LongValued = {"file", "assign", "field-separator", "include", "load", "exec", "source"},
      .LongOptional = {"pretty-print", "profile", "dump-variables", "debug"},
      .LongDanger = {"file", "include", "load", "exec", "pretty-print", "profile", "dump-variables",
                     "debug"}};
  return kSpec;
}

// sed writes with a script that holds w, W, e or the w and e flags of s. A script is read
// twice, with and without bracket expressions hiding the delimiter, and must be harmless both
// ways; --sandbox makes sed itself refuse those commands.
bool sedRefuses(const std::vector<Word>&, const ReadArgs& r) {
  SedArgs a = sedArgs(r);
  if (a.Scripts.empty()) return false;  // sed without a script only reports a usage error
  if (hasOpt(a.R, "--sandbox")) return false;
  return std::any_of(a.Scripts.begin(), a.Scripts.end(), [](const std::string& s) {
    return sedScriptWrites(s, false) || sedScriptWrites(s, true);
  });
}

// awk: a program that can run a command, write, reach the network or call a function by name
// ("@f()" may call system); an input file that is a network connection. --sandbox makes gawk
// refuse all of that in the program, not in its operands.
bool awkRefuses(const std::vector<Word>&, const ReadArgs& r) {
  AwkArgs a = awkArgs(r);
  if (std::any_of(a.Files.begin(), a.Files.end(),
                  [&](size_t k) { return a.R.Operands[k].find("/inet") != std::string::npos; }))
    return true;
  if (hasOpt(a.R, "--sandbox")) return false;
  return std::any_of(a.Programs.begin(), a.Programs.end(),
                     [](const std::string& p) { return scanAwk(p).Unsafe; });
}

// sed reads its input files and the files of its r and R commands.
std::vector<Read> sedReads(const std::vector<Word>& w, const ReadArgs& r, bool& cwd) {
  std::vector<Read> out;
  cwd = false;
  SedArgs a = sedArgs(r);
  for (size_t k = a.FirstFile; k < a.R.OperandAt.size(); ++k) addWord(out, w[a.R.OperandAt[k]]);
  for (const auto& script : a.Scripts) {
    std::vector<std::string> names;
    sedScriptWrites(script, false, &names);
    sedScriptWrites(script, true, &names);
    for (auto& n : names) out.push_back({n, "", n, false});
  }
  return out;
}

// awk reads its input files and the files getline reads.
std::vector<Read> awkReads(const std::vector<Word>& w, const ReadArgs& r, bool& cwd) {
  std::vector<Read> out;
  cwd = false;
  AwkArgs a = awkArgs(r);
  for (size_t k : a.Files) addWord(out, w[a.R.OperandAt[k]]);
  for (const auto& program : a.Programs) {
    for (auto& n : scanAwk(program).Reads) out.push_back({n, "", n, false});
  }
  return out;
}

}  // namespace penlark::permission::internal
