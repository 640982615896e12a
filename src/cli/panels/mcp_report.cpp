#include "cli/panels/mcp_report.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/term.h"
#include "cli/render/textfit.h"
#include "cli/render/theme.h"
#include "cli/render/view.h"

namespace penlark::cli {
namespace {

constexpr int kListLimit = 6;

std::string safe(std::string_view text) { return base::SanitizeTerminal(text); }

std::string countOf(size_t n, std::string_view unit) {
  std::string out = std::to_string(n) + " " + std::string(unit);
  if (n != 1) out += "s";
  return out;
}

std::string trimmed(std::string_view text) {
  const char* ws = " \t\r\n\f\v";
  size_t b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = text.find_last_not_of(ws);
  return std::string(text.substr(b, e - b + 1));
}

void writeMCPItem(std::string& out, int width, std::string_view indent, std::string_view label_in,
                  std::string_view desc_in) {
  std::string label = OneLineText(label_in);
  std::string desc = OneLineText(desc_in);
  int room = std::max(width - VisibleWidth(indent), 1);
  out += indent;
  if (desc.empty() || room < 30) {
    out += CompactMiddle(label, room);
    out += "\n";
    return;
  }
  int desc_w = std::min(room / 2, 40);
  int label_w = room - desc_w - 2;
  if (label_w < 16) {
    label_w = 16;
    desc_w = room - 18;
  }
  out += CompactMiddle(label, label_w);
  if (desc_w >= 12) out += "  " + ViewMeta(ViewCompactText(desc, desc_w));
  out += "\n";
}

void writeMCPPromptList(std::string& out, int width, const std::vector<const plugin::Prompt*>& prompts) {
  out += ViewSubhead("    prompts") + "\n";
  for (size_t i = 0; i < prompts.size() && i < kListLimit; ++i) {
    writeMCPItem(out, width, "      ", "/" + safe(prompts[i]->Name), safe(prompts[i]->Description));
  }
  if (prompts.size() > kListLimit) {
    out += "    " + ViewMore(static_cast<int>(prompts.size()) - kListLimit, "prompts") + "\n";
  }
}

void writeMCPResourceList(std::string& out, int width,
                          const std::vector<const plugin::Resource*>& resources) {
  out += ViewSubhead("    resources") + "\n";
  for (size_t i = 0; i < resources.size() && i < kListLimit; ++i) {
    const plugin::Resource& r = *resources[i];
    std::string desc = trimmed(r.Name);
    if (desc.empty()) desc = trimmed(r.Description);
    if (!r.MimeType.empty()) desc = desc.empty() ? r.MimeType : desc + " [" + r.MimeType + "]";
    writeMCPItem(out, width, "      ", "@" + safe(r.Server) + ":" + safe(r.URI), safe(desc));
  }
  if (resources.size() > kListLimit) {
    out += "    " + ViewMore(static_cast<int>(resources.size()) - kListLimit, "resources") + "\n";
  }
}

void writeMCPServer(std::string& out, int width, std::string_view name, std::string_view transport, int tools,
                    const std::vector<const plugin::Prompt*>& prompts,
                    const std::vector<const plugin::Resource*>& resources) {
  std::string meta = "(" + (transport.empty() ? std::string("unknown") : safe(transport)) + ")  " +
                     countOf(static_cast<size_t>(std::max(tools, 0)), "tool") + " · " +
                     countOf(prompts.size(), "prompt") + " · " + countOf(resources.size(), "resource");
  std::string cut = ViewCompactText(safe(name), std::max(width - VisibleWidth(meta) - 7, 1));
  out += "    " + Accent("✓") + " " + Bold(cut) + " " + ViewMeta(meta) + "\n";
  if (!prompts.empty()) writeMCPPromptList(out, width, prompts);
  if (!resources.empty()) writeMCPResourceList(out, width, resources);
}

void writeMCPFailure(std::string& out, int width, const plugin::Failure& f) {
  std::string meta = "(" + (f.Transport.empty() ? std::string("unknown") : safe(f.Transport)) + ")  " +
                     OneLineText(safe(f.Error));
  std::string name = ViewCompactText(safe(f.Name), std::max(width - VisibleWidth(meta) - 7, 1));
  std::string shown = ViewCompactText(meta, std::max(width - VisibleWidth(name) - 10, 1));
  out += "    " + Yellow("!") + " " + Bold(name) + " " + ViewMeta(shown) + "\n";
}

}  // namespace

std::string RenderMCPStatus(int width, const std::vector<plugin::ServerStatus>& servers,
                            const std::vector<plugin::Prompt>& prompts,
                            const std::vector<plugin::Resource>& resources,
                            const std::vector<plugin::Failure>& failures) {
  int w = width <= 0 ? 80 : width;
  std::string out = ViewHeader("MCP servers (" + std::to_string(servers.size()) + ")") + "\n";
  std::map<std::string, std::vector<const plugin::Prompt*>> prompts_by;
  std::map<std::string, std::vector<const plugin::Resource*>> resources_by;
  for (const auto& p : prompts) prompts_by[p.Server].push_back(&p);
  for (const auto& r : resources) resources_by[r.Server].push_back(&r);
  static const std::vector<const plugin::Prompt*> kNoPrompts;
  static const std::vector<const plugin::Resource*> kNoResources;
  auto prompts_of = [&](const std::string& n) -> const auto& {
    auto it = prompts_by.find(n);
    return it == prompts_by.end() ? kNoPrompts : it->second;
  };
  auto resources_of = [&](const std::string& n) -> const auto& {
    auto it = resources_by.find(n);
    return it == resources_by.end() ? kNoResources : it->second;
  };
  std::set<std::string> known;
  for (const auto& s : servers) {
    known.insert(s.Name);
    writeMCPServer(out, w, s.Name, s.Transport, s.Tools, prompts_of(s.Name), resources_of(s.Name));
  }
  // Servers that own prompts or resources but are not among the connected ones, in name order.
  std::set<std::string> extra;
  for (const auto& [n, _] : prompts_by) {
    if (!known.contains(n)) extra.insert(n);
  }
  for (const auto& [n, _] : resources_by) {
    if (!known.contains(n)) extra.insert(n);
  }
  for (const auto& n : extra) writeMCPServer(out, w, n, "", 0, prompts_of(n), resources_of(n));
  for (const auto& f : failures) writeMCPFailure(out, w, f);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return ViewProtectLines(out, w);
}

std::optional<std::function<std::string(int width)>> MCPStatusDraw(const plugin::Host* host) {
  if (host == nullptr) return std::nullopt;
  auto servers = host->Servers();
  auto failures = host->Failures();
  if (servers.empty() && failures.empty()) return std::nullopt;
  return [servers = std::move(servers), prompts = host->Prompts(), resources = host->Resources(),
          failures = std::move(failures)](int width) {
    return RenderMCPStatus(width, servers, prompts, resources, failures);
  };
}

std::string displayURL(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::string(url);
  for (size_t i = 0; i < scheme_end; ++i) {
    char c = url[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::string(url);
  }
  size_t auth_begin = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth_begin);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_begin, auth_end - auth_begin);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string out(url.substr(0, auth_begin));
  out += authority;
  std::string_view rest = url.substr(auth_end);
  size_t hash = rest.find('#');
  std::string_view path = rest.substr(0, hash);
  size_t q = path.find('?');
  out += path.substr(0, q);
  if (q != std::string_view::npos) out += "?…";
  if (hash != std::string_view::npos) out += "#…";
  return out;
}

}  // namespace penlark::cli
