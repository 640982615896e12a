#include "clipboard/clipboard.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/env.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"

namespace penlark::clipboard {

const base::Error ErrUnavailable = base::Error::Sentinel("no clipboard tool available");
const base::Error ErrNoImage = base::Error::Sentinel("clipboard holds no PNG or JPEG image");

namespace {

enum class ToolKind { WlClipboard, Xclip, Xsel };

std::string env(const char* name) { return base::env::Getenv(name); }

struct Found {
  ToolKind Tool;
  std::string Paste;  // the reading program (wl-paste, xclip, xsel)
  std::string Copy;   // the writing program (wl-copy, xclip, xsel)
};

base::Result<Found> findTool() {
  const bool wayland = !env("WAYLAND_DISPLAY").empty();
  const bool x11 = !env("DISPLAY").empty();
  if (!wayland && !x11) {
    return base::Fail(base::Errorf("%w: neither WAYLAND_DISPLAY nor DISPLAY is set", ErrUnavailable));
  }
  if (wayland) {
    auto paste = base::LookPath("wl-paste");
    auto copy = base::LookPath("wl-copy");
    if (paste && copy) return Found{ToolKind::WlClipboard, *paste, *copy};
  }
  if (x11) {
    if (auto xclip = base::LookPath("xclip")) return Found{ToolKind::Xclip, *xclip, *xclip};
    if (auto xsel = base::LookPath("xsel")) return Found{ToolKind::Xsel, *xsel, *xsel};
  }
  return base::Fail(base::Errorf("%w: install %s", ErrUnavailable,
                                 wayland && !x11 ? "wl-clipboard (wl-copy, wl-paste)"
                                 : wayland       ? "wl-clipboard (wl-copy, wl-paste), xclip or xsel"
                                                 : "xclip or xsel"));
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

base::Result<base::RunResult> run(const base::Context& ctx, std::vector<std::string> argv,
                                  std::string_view input = {}, bool want_input = false) {
  auto [tctx, cancel] = ctx.WithTimeout(kTimeout);
  base::ProcessOptions opts;
  opts.Argv = std::move(argv);
  opts.PipeStdin = want_input;
  opts.StdinNull = !want_input;
  auto res = base::RunProcess(tctx, opts, input);
  cancel();
  if (!res) {
    std::string tool =
        opts.Argv.empty() ? "" : base::path::BaseOf(opts.Argv[0] == "/bin/sh" ? opts.Argv[3] : opts.Argv[0]);
    if (res.error().Is(base::ErrDeadlineExceeded)) {
      return base::Fail(
          base::Errorf("clipboard: %s did not answer within %v: %w", tool, kTimeout, res.error()));
    }
    return base::Fail(base::Errorf("clipboard: %s: %w", tool, res.error()));
  }
  return res;
}

// Whether a failed read only means that the clipboard holds nothing of the asked type.
bool nothingToRead(const base::RunResult& r) {
  return r.StderrText.find("not available") != std::string::npos ||
         r.StderrText.find("Nothing is copied") != std::string::npos ||
         r.StderrText.find("No selection") != std::string::npos;
}

base::Error exitError(const std::string& tool, const base::RunResult& r) {
  std::string detail = trimmed(r.StderrText);
  if (detail.empty()) return base::Errorf("clipboard: %s exited with status %d", tool, r.ExitCode);
  return base::Errorf("clipboard: %s exited with status %d: %s", tool, r.ExitCode, detail);
}

// Reads the clipboard as the given type (empty = text).
base::Result<std::string> readAs(const base::Context& ctx, const Found& f, const std::string& type) {
  std::vector<std::string> argv;
  switch (f.Tool) {
    case ToolKind::WlClipboard:
      argv = {f.Paste, "--no-newline"};
      if (!type.empty()) argv.insert(argv.end(), {"--type", type});
      break;
    case ToolKind::Xclip:
      argv = {f.Paste, "-selection", "clipboard", "-o"};
      if (!type.empty()) argv.insert(argv.end(), {"-t", type});
      break;
    case ToolKind::Xsel:
      argv = {f.Paste, "--clipboard", "--output"};
      break;
  }
  PL_ASSIGN_OR_RETURN(auto r, run(ctx, std::move(argv)));
  if (r.ExitCode != 0) {
    if (nothingToRead(r)) return std::string();
    return base::Fail(exitError(base::path::BaseOf(f.Paste), r));
  }
  return std::move(r.StdoutText);
}

}  // namespace

base::Result<std::string> ReadText(const base::Context& ctx) {
  PL_ASSIGN_OR_RETURN(auto f, findTool());
  return readAs(ctx, f, "");
}

base::Status WriteText(const base::Context& ctx, std::string_view text) {
  PL_ASSIGN_OR_RETURN(auto f, findTool());
  std::vector<std::string> args;
  switch (f.Tool) {
    case ToolKind::WlClipboard:
      args = {f.Copy};
      break;
    case ToolKind::Xclip:
      args = {f.Copy, "-selection", "clipboard", "-in"};
      break;
    case ToolKind::Xsel:
      args = {f.Copy, "--clipboard", "--input"};
      break;
  }
  // Each of these tools leaves a process behind that serves the clipboard until another
  // program takes it. That process must not hold our output pipes open (the run would wait for
  // it), so its standard output and error go to /dev/null; the shell passes the arguments on
  // as they are, without interpreting them.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/null 2>&1"};
  argv.insert(argv.end(), args.begin(), args.end());
  PL_ASSIGN_OR_RETURN(auto r, run(ctx, std::move(argv), text, true));
  if (r.ExitCode != 0) return base::Fail(exitError(base::path::BaseOf(f.Copy), r));
  // The tools return before their background process serves the clipboard (xsel takes the
  // selection only after it forked; xclip's request may still sit unflushed), so a paste right
  // after would still see the old content. Wait briefly until the clipboard shows the new text.
  for (int i = 0; i < 40; ++i) {
    auto now = readAs(ctx, f, "");
    if (!now || *now == text) break;
    PL_RETURN_IF_ERROR(base::Sleep(ctx, std::chrono::milliseconds(25)));
  }
  return base::Ok();
}

base::Result<Image> ReadImage(const base::Context& ctx) {
  PL_ASSIGN_OR_RETURN(auto f, findTool());
  std::vector<std::string> argv;
  switch (f.Tool) {
    case ToolKind::WlClipboard:
      argv = {f.Paste, "--list-types"};
      break;
    case ToolKind::Xclip:
      argv = {f.Paste, "-selection", "clipboard", "-t", "TARGETS", "-o"};
      break;
    case ToolKind::Xsel:
      return base::Fail(base::Errorf("%w: reading an image needs xclip or wl-paste (xsel reads text only)",
                                     ErrUnavailable));
  }
  PL_ASSIGN_OR_RETURN(auto list, run(ctx, std::move(argv)));
  if (list.ExitCode != 0 && !nothingToRead(list))
    return base::Fail(exitError(base::path::BaseOf(f.Paste), list));
  std::vector<std::string> types;
  size_t pos = 0;
  const std::string& out = list.StdoutText;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    types.push_back(trimmed(out.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  for (const char* mime : {"image/png", "image/jpeg"}) {
    if (std::find(types.begin(), types.end(), mime) == types.end()) continue;
    PL_ASSIGN_OR_RETURN(auto data, readAs(ctx, f, mime));
    if (data.empty()) continue;
    return Image{mime, std::move(data)};
  }
  return base::Fail(ErrNoImage);
}

}  // namespace penlark::clipboard
