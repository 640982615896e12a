/*
 * Turns the text given to mcp add into words, and the words into a plugin entry. TokenizeArgs
 * splits on spaces and tabs, with single or double quotes grouping. ParseMCPAdd reads those words
 * in order: the server name, then flags, then a stdio command with its arguments. It fails when a
 * flag lacks a value, when both a command and a URL are given, or when neither is.
 */
#include "cli/commands/args.h"

#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace penlark::cli {

std::vector<std::string> TokenizeArgs(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool started = false;
  // Holds the open quote character, or 0 outside quotes; inside one quote kind the other kind is
  // kept as a literal character.
  char32_t quote = 0;
  while (!text.empty()) {
    const base::utf8::Decoded d = base::utf8::Decode(text);
    text.remove_prefix(d.Width);
    const char32_t r = d.Rune;
    if (quote != 0) {
      if (r == quote) {
        quote = 0;
      } else {
        base::utf8::AppendRune(cur, r);
      }
      continue;
    }
    if (r == U'"' || r == U'\'') {
      quote = r;
      // Setting started here lets an empty quoted pair produce an empty word.
      started = true;
    } else if (r == U' ' || r == U'\t') {
      if (started) out.push_back(std::move(cur));
      cur.clear();
      started = false;
    } else {
      base::utf8::AppendRune(cur, r);
      started = true;
    }
  }
  // An unclosed quote still yields a final word holding everything after it.
  if (started) out.push_back(std::move(cur));
  return out;
}

base::Result<config::PluginEntry> ParseMCPAdd(const std::vector<std::string>& words) {
  if (words.empty()) return base::Fail("mcp add: missing server name");
  config::PluginEntry e;
  e.Name = std::string(base::strings::TrimSpace(words[0]));
  if (e.Name.empty() || e.Name.starts_with("-")) {
    return base::Fail(base::Errorf("mcp add: first argument must be the server name, got %q", words[0]));
  }
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    // The first word not starting with a dash, an empty one included, is the command, and every
    // later word goes to Args untouched; ["fs","--env","A=1","npx","-y"] gives Command npx and
    // Args ["-y"].
    if (w.empty() || !w.starts_with("-")) {
      e.Command = w;
      e.Args.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    }
    const size_t eq = w.find('=');
    const std::string flag = w.substr(0, eq);
    std::string value;
    if (eq != std::string::npos) {
      value = w.substr(eq + 1);
    } else if (i + 1 < words.size()) {
      // Without '=', the flag takes the next word as its value, even when that word starts with a
      // dash.
      value = words[++i];
    } else {
      return base::Fail(base::Errorf("mcp add: %s needs a value", flag));
    }
    if (flag == "--http" || flag == "--streamable-http") {
      // A later --http or --sse overwrites the Type and Url of an earlier one.
      e.Type = "http";
      e.Url = value;
    } else if (flag == "--sse") {
      e.Type = "sse";
      e.Url = value;
    } else if (flag == "--env" || flag == "--header") {
      const size_t keq = value.find('=');
      if (keq == std::string::npos || base::strings::TrimSpace(std::string_view(value).substr(0, keq)).empty()) {
        return base::Fail(base::Errorf("mcp add: %s expects KEY=VALUE, got %q", flag, value));
      }
      config::StringMap& m = flag == "--env" ? e.Env : e.Headers;
      // The key is checked after trimming but stored as written; a repeated key keeps the last
      // value.
      m[value.substr(0, keq)] = value.substr(keq + 1);
    } else {
      return base::Fail(base::Errorf("mcp add: unknown flag %q", w));
    }
  }
  if (!e.Url.empty() && !e.Command.empty()) {
    return base::Fail("mcp add: specify a command OR a --http/--sse URL, not both");
  }
  if (e.Url.empty() && e.Command.empty()) return base::Fail("mcp add: need a command (stdio) or a --http/--sse URL");
  return e;
}

}  // namespace penlark::cli
