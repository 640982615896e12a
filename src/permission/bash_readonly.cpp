// The read-only classifier for shell commands: a command counts as read-only only when it is
// one plain command (no pipes, lists, redirections or substitutions) whose program only reads,
// and whose arguments hold none of the flags that make that program write or run something.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/strings.h"
#include "permission/permission.h"
#include "permission/shell_words.h"

namespace penlark::permission {
namespace {

using Args = std::vector<std::string>;

const std::unordered_set<std::string_view>& readOnlyCommands() {
  static const std::unordered_set<std::string_view> kSet = {
      "cat",     "head",   "tail",  "less",  "more",     "ls",       "find",    "locate",   "which",
      "whereis", "type",   "grep",  "egrep", "fgrep",    "rg",       "echo",    "printf",   "pwd",
      "cd",      "whoami", "id",    "uname", "hostname", "date",     "env",     "printenv", "wc",
      "sort",    "uniq",   "cut",   "tr",    "stat",     "file",     "du",      "df",       "ps",
      "top",     "htop",   "diff",  "cmp",   "comm",     "awk",      "sed",     "man",      "info",
      "help",    "true",   "false", "test",  "[",        "basename", "dirname", "realpath", "readlink",
  };
  return kSet;
}

const std::unordered_map<std::string_view, std::unordered_set<std::string_view>>& readOnlySubcommands() {
  static const std::unordered_map<std::string_view, std::unordered_set<std::string_view>> kTable = {
      {"git",
       {"log", "status", "diff", "show", "tag", "blame", "grep", "ls-files", "ls-tree", "rev-parse",
        "rev-list", "describe", "reflog", "shortlog", "whatchanged", "cherry", "cat-file", "for-each-ref",
        "name-rev"}},
      {"go", {"vet", "doc", "list", "version", "env"}},
      {"npm", {"ls", "list", "view", "info", "outdated", "audit"}},
      // "check" and "doc" are left out: they run the project's build scripts and procedural
      // macros (code from the folder) and write target/.
      {"cargo", {"search"}},
      {"docker", {"ps", "images", "inspect", "logs", "stats", "info", "version"}},
      {"kubectl", {"get", "describe", "logs", "explain", "api-resources", "api-versions"}},
  };
  return kTable;
}

using base::strings::ToLower;

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool anyArg(const Args& args, auto pred) { return std::any_of(args.begin(), args.end(), pred); }

// A long option given as "--name" or "--name=value".
bool isLongOpt(std::string_view arg, std::string_view name) {
  return arg == name || (startsWith(arg, name) && arg.size() > name.size() && arg[name.size()] == '=');
}

// A long option that names `name` the way getopt_long and git's option parser also accept:
// in full or shortened to a prefix ("--open" for "--open-files-in-pager"), with or without
// "=value". An ambiguous prefix is refused by the program, so counting it costs nothing.
bool abbreviates(std::string_view arg, std::string_view name) {
  std::string_view opt = arg.substr(0, arg.find('='));
  return startsWith(opt, "--") && opt.size() > 2 && startsWith(name, opt);
}

bool sedWrites(const Args& args);

bool findWrites(const Args& args) {
  static const std::unordered_set<std::string_view> kActions = {
      "-exec", "-execdir", "-ok", "-okdir", "-delete", "-fprint", "-fprint0", "-fprintf", "-fls"};
  return anyArg(args, [](const std::string& a) { return kActions.contains(a); });
}

bool sortWrites(const Args& args) {
  return anyArg(args, [](const std::string& a) {
    return startsWith(a, "-o") || abbreviates(a, "--output") || abbreviates(a, "--compress-program");
  });
}

// env and printenv only print; with a command or an assignment they run or set something.
bool envRunsOrSets(const Args& args) {
  return anyArg(args, [](const std::string& a) { return a != "-0" && a != "--null"; });
}
bool printenvSets(const Args& args) {
  return anyArg(args, [](const std::string& a) { return a.find('=') != std::string::npos; });
}

// awk programs that can run commands or write files, and options that load code or write.
// "@include" and "@load" in a program pull in another program file or a shared library, as
// -f, -i and -l do.
bool awkRunsOrWrites(const Args& args) {
  static const std::vector<std::string_view> kOpts = {
      "-f", "--file",         "-i", "--include", "-l", "--load",          "-E", "--exec",
      "-o", "--pretty-print", "-p", "--profile", "-d", "--dump-variables"};
  return anyArg(args, [](const std::string& a) {
    for (std::string_view word : {"system", "getline", "@include", "@load"}) {
      if (a.find(word) != std::string::npos) return true;
    }
    return std::any_of(kOpts.begin(), kOpts.end(),
                       [&](std::string_view o) { return startsWith(a, o) || abbreviates(a, o); });
  });
}

// date prints unless asked to set the clock: -s/--set, or an operand that is not "+FORMAT".
bool dateSets(const Args& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-d" || a == "-f" || a == "-r" || a == "--date" || a == "--file" || a == "--reference") {
      ++i;  // the option's value
      continue;
    }
    if (startsWith(a, "--")) {
      if (abbreviates(a, "--set")) return true;
      continue;
    }
    if (startsWith(a, "-") && a.size() > 1) {
      if (a.find('s') != std::string::npos) return true;
      continue;
    }
    if (!startsWith(a, "+")) return true;
  }
  return false;
}

bool hostnameSets(const Args& args) {
  return anyArg(args, [](const std::string& a) {
    return !startsWith(a, "-") || a == "-F" || a == "-b" || abbreviates(a, "--file") ||
           abbreviates(a, "--boot");
  });
}

// uniq [OPTION]... [INPUT [OUTPUT]]: a second operand is an output file.
bool uniqWrites(const Args& args) {
  int operands = 0;
  bool only_operands = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!only_operands && a == "--") {
      only_operands = true;
    } else if (!only_operands && (a == "-f" || a == "-s" || a == "-w")) {
      ++i;
    } else if (!only_operands && startsWith(a, "-") && a.size() > 1) {
      continue;
    } else {
      ++operands;
    }
  }
  return operands >= 2;
}

bool rgRuns(const Args& args) {
  return anyArg(args,
                [](const std::string& a) { return isLongOpt(a, "--pre") || isLongOpt(a, "--hostname-bin"); });
}

// git tag lists only without operands, or with patterns after -l/--list, and with no option
// that creates, deletes, signs or edits a tag.
bool gitTagWrites(const Args& args) {
  static const std::unordered_set<std::string_view> kFlags = {
      "-l",          "--list",       "-i",      "--ignore-case", "--column",
      "--no-column", "--omit-empty", "--color", "--no-color"};
  static const std::unordered_set<std::string_view> kValued = {
      "--contains", "--no-contains", "--points-at", "--merged", "--no-merged", "--sort", "--format"};
  bool list =
      std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "-l" || a == "--list"; });
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (kFlags.contains(a) || startsWith(a, "--color=") || startsWith(a, "--column=") ||
        (startsWith(a, "-n") && std::all_of(a.begin() + 2, a.end(), [](char c) {
           return std::isdigit(static_cast<unsigned char>(c)) != 0;
         }))) {
      continue;
    }
    if (kValued.contains(a)) {
      ++i;
      continue;
    }
    auto eq = a.find('=');
    if (eq != std::string::npos && kValued.contains(std::string_view(a).substr(0, eq))) continue;
    if (startsWith(a, "-")) return true;
    if (!list) return true;
  }
  return false;
}

bool gitDiffWrites(const Args& args) {
  return anyArg(args, [](const std::string& a) {
    return isLongOpt(a, "--output") || isLongOpt(a, "--ext-diff") || isLongOpt(a, "--textconv");
  });
}

bool gitGrepRuns(const Args& args) {
  return anyArg(args, [](const std::string& a) {
    return startsWith(a, "-O") || abbreviates(a, "--open-files-in-pager");
  });
}

// ---- sed scripts ----

// Scans one sed script; true when a command or flag writes a file or runs a command, or when
// the script cannot be read (then it is treated the same way).
bool sedScriptWrites(std::string_view s) {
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
      case 'r':
      case 'R':
        to_line_end();  // text or a file that is only read
        break;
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

// sed writes with -i/--in-place, with a script file it cannot inspect, or with a script that
// holds w, W, e or the w and e flags of s.
bool sedWrites(const Args& args) {
  std::vector<std::string_view> scripts;
  bool explicit_script = false;
  std::string_view first_operand;
  bool have_operand = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (startsWith(a, "-i") || startsWith(a, "--in-place")) return true;
    if (isLongOpt(a, "--file")) return true;
    if (a == "--expression" || a == "-e") {
      if (i + 1 >= args.size()) return true;
      scripts.push_back(args[++i]);
      explicit_script = true;
      continue;
    }
    // Long options may be shortened to any prefix ("--in", "--expr=…"); an ambiguous prefix is
    // refused by sed itself, so counting it here costs nothing.
    if (abbreviates(a, "--in-place") || abbreviates(a, "--file")) return true;
    if (abbreviates(a, "--expression")) {
      const size_t eq = a.find('=');
      if (eq != std::string_view::npos) {
        scripts.push_back(a.substr(eq + 1));
      } else {
        if (i + 1 >= args.size()) return true;
        scripts.push_back(args[++i]);
      }
      explicit_script = true;
      continue;
    }
    if (a == "-l" || (abbreviates(a, "--line-length") && a.find('=') == std::string_view::npos)) {
      ++i;
      continue;
    }
    if (startsWith(a, "--")) continue;
    if (startsWith(a, "-") && a.size() > 1) {
      // A cluster of short options; "e" and "f" take the rest or the next argument.
      for (size_t k = 1; k < a.size(); ++k) {
        char c = a[k];
        if (c == 'f') return true;
        if (c == 'i') return true;
        if (c == 'e' || c == 'l') {
          std::string_view value = a.substr(k + 1);
          if (value.empty()) {
            if (i + 1 >= args.size()) return true;
            value = args[++i];
          }
          if (c == 'e') {
            scripts.push_back(value);
            explicit_script = true;
          }
          break;
        }
      }
      continue;
    }
    if (!have_operand) {
      first_operand = a;
      have_operand = true;
    }
  }
  if (!explicit_script) {
    if (!have_operand) return false;  // sed without a script only reports a usage error
    scripts.push_back(first_operand);
  }
  return std::any_of(scripts.begin(), scripts.end(), sedScriptWrites);
}

// The argument check for a program of the read-only set; true makes the command not read-only.
bool commandWrites(std::string_view name, const Args& args) {
  if (name == "sed") return sedWrites(args);
  if (name == "find") return findWrites(args);
  if (name == "sort") return sortWrites(args);
  if (name == "env") return envRunsOrSets(args);
  if (name == "printenv") return printenvSets(args);
  if (name == "awk") return awkRunsOrWrites(args);
  if (name == "date") return dateSets(args);
  if (name == "hostname") return hostnameSets(args);
  if (name == "uniq") return uniqWrites(args);
  if (name == "rg") return rgRuns(args);
  return false;
}

bool subcommandWrites(std::string_view prog, std::string_view sub, const Args& rest) {
  if (prog == "go") {
    // Go's flag parser takes one or two dashes and "=value": "--w", "-w=true" are -w.
    auto flag_name = [](std::string_view a) -> std::string_view {
      if (!startsWith(a, "-")) return {};
      a.remove_prefix(startsWith(a, "--") ? 2 : 1);
      return a.substr(0, a.find('='));
    };
    if (sub == "env") {
      return anyArg(rest, [&](const std::string& a) { return flag_name(a) == "w" || flag_name(a) == "u"; });
    }
    if (sub == "vet" || sub == "list") {
      // -vettool and -toolexec run a program of the caller's choosing.
      return anyArg(rest, [&](const std::string& a) {
        return flag_name(a) == "vettool" || flag_name(a) == "toolexec";
      });
    }
  }
  if (prog == "git") {
    if (sub == "log" || sub == "diff" || sub == "show") return gitDiffWrites(rest);
    if (sub == "tag") return gitTagWrites(rest);
    if (sub == "grep") return gitGrepRuns(rest);
  }
  if (prog == "npm" && sub == "audit") {
    return anyArg(rest, [](const std::string& a) { return a == "fix"; });
  }
  return false;
}

}  // namespace

bool IsReadOnlyCommand(std::string_view command) {
  auto cmd = internal::TrimSpace(command);
  if (cmd.empty()) return false;
  if (cmd.find_first_of(";|&<>\n\r`") != std::string_view::npos || cmd.find("$(") != std::string_view::npos) {
    return false;
  }
  auto fields = internal::Fields(cmd);
  if (fields.empty()) return false;
  std::string name = ToLower(fields[0]);
  // Argument checks read the words as the shell passes them, so quoting cannot hide a flag.
  auto words = internal::ShellWords(cmd);
  if (readOnlyCommands().contains(name)) {
    if (!words) return false;
    Args args(words->begin() + std::min<size_t>(1, words->size()), words->end());
    return !commandWrites(name, args);
  }
  if (fields.size() < 2) return false;
  auto it = readOnlySubcommands().find(name);
  if (it == readOnlySubcommands().end()) return false;
  std::string sub = ToLower(fields[1]);
  if (!it->second.contains(sub)) return false;
  if (!words || words->size() < 2) return false;
  Args rest(words->begin() + 2, words->end());
  return !subcommandWrites(name, sub, rest);
}

}  // namespace penlark::permission
