// Saving a tree: the whole file is rendered and replaced atomically (mode 0600); or only the keys
// a change altered, written into the file as it stands.

#include <toml++/toml.h>

#include <algorithm>
#include <optional>
#include <sstream>

#include "base/format.h"
#include "base/fs.h"
#include "config/config.h"
#include "config/internal.h"

namespace penlark::config {
namespace {

// Whether the file at path, when there is one, reads as a configuration. An edit that started
// from defaults because the file did not load must not replace the user's file with them.
base::Status existingFileLoads(const std::string& path) {
  auto text = base::fs::ReadRegularFile(path, base::fs::kConfigFileCap);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return base::Ok();
    return base::Fail(text.error());
  }
  Config scratch;
  return internal::DecodeLayer(*text, path, scratch, LayerKind::Default, nullptr);
}

base::Status writeRendered(const std::string& path, const std::string& text) {
  if (auto st = base::fs::MkdirAll(internal::DirOf(path), 0755); !st) {
    return base::Fail(base::Errorf("save: create dir: %w", st.error()));
  }
  if (auto st = base::fs::WriteFileAtomic(path, text, 0600); !st) {
    return base::Fail(base::Errorf("save: write: %w", st.error()));
  }
  return base::Ok();
}

// A node's TOML text, for comparing two nodes of any kind.
std::string nodeText(const toml::node& n) {
  toml::table t;
  n.visit([&](const auto& x) { t.insert_or_assign("v", x); });
  std::ostringstream os;
  os << toml::toml_formatter{t};
  return os.str();
}

bool sameNode(const toml::node* a, const toml::node* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->type() == b->type() && nodeText(*a) == nodeText(*b);
}

void put(toml::table& t, std::string_view key, const toml::node& v) {
  v.visit([&](const auto& x) { t.insert_or_assign(key, x); });
}

// The string "name" of a table in an array, or nullopt.
std::optional<std::string> entryName(const toml::node& n) {
  const toml::table* t = n.as_table();
  if (t == nullptr) return std::nullopt;
  return t->get("name") != nullptr ? t->get("name")->value<std::string>() : std::nullopt;
}

// An array of tables each with a string "name" (an empty array too).
bool namedArray(const toml::node* n) {
  const toml::array* a = n != nullptr ? n->as_array() : nullptr;
  if (a == nullptr) return false;
  return std::all_of(a->begin(), a->end(), [](const toml::node& e) { return entryName(e).has_value(); });
}

const toml::table* findNamed(const toml::array& a, const std::string& name) {
  const toml::table* found = nullptr;
  for (const auto& e : a) {
    if (entryName(e) == name) found = e.as_table();  // a later entry of the same name wins
  }
  return found;
}

const toml::table kEmptyTable;

void applyChanges(const toml::table& before, const toml::table& after, toml::table& target);

// Named entries: added ones appended, changed ones edited in place (or appended when the file
// does not hold them), removed ones dropped.
void applyNamed(const toml::array* before, const toml::array& after, toml::table& target, std::string_view key) {
  toml::array* out = target.get(key) != nullptr ? target.get(key)->as_array() : nullptr;
  if (out == nullptr) {
    target.insert_or_assign(key, toml::array{});
    out = target.get(key)->as_array();
  }
  for (const auto& e : after) {
    const std::string name = *entryName(e);
    const toml::table* was = before != nullptr ? findNamed(*before, name) : nullptr;
    if (was != nullptr && sameNode(was, &e)) continue;
    toml::table* own = nullptr;
    for (auto& o : *out) {
      if (entryName(o) == name) own = o.as_table();
    }
    if (own != nullptr && was != nullptr) {
      applyChanges(*was, *e.as_table(), *own);
    } else if (own != nullptr) {
      *own = *e.as_table();
    } else {
      out->push_back(*e.as_table());
    }
  }
  if (before == nullptr) return;
  for (const auto& e : *before) {
    const std::string name = *entryName(e);
    if (findNamed(after, name) != nullptr) continue;
    for (size_t i = out->size(); i-- > 0;) {
      if (entryName((*out)[i]) == name) out->erase(out->begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

// Writes into target what differs between before and after, key by key.
void applyChanges(const toml::table& before, const toml::table& after, toml::table& target) {
  for (const auto& [k, v] : after) {
    const toml::node* was = before.get(k.str());
    if (sameNode(was, &v)) continue;
    if (const toml::table* sub = v.as_table(); sub != nullptr && (was == nullptr || was->is_table())) {
      toml::node* own = target.get(k.str());
      if (own == nullptr || !own->is_table()) {
        target.insert_or_assign(k.str(), toml::table{});
        own = target.get(k.str());
      }
      applyChanges(was != nullptr ? *was->as_table() : kEmptyTable, *sub, *own->as_table());
      continue;
    }
    if (namedArray(&v) && (was == nullptr || namedArray(was))) {
      applyNamed(was != nullptr ? was->as_array() : nullptr, *v.as_array(), target, k.str());
      continue;
    }
    put(target, k.str(), v);
  }
  for (const auto& [k, v] : before) {
    if (after.get(k.str()) == nullptr) target.erase(k.str());
  }
}

base::Result<toml::table> parseRendered(const std::string& text, std::string_view source) {
  try {
    return toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    return base::Fail(base::Sprintf("%s: %s", source, std::string(e.description())));
  }
}

}  // namespace

base::Status EditFile(const std::string& path, const std::function<base::Status(Config&)>& change) {
  if (internal::TrimSpace(path).empty()) return base::Fail("save: empty config path");
  PL_ASSIGN_OR_RETURN(Config before, TryLoadForEdit(path));
  // The file as it stands is read before the change runs: a change made through one of the
  // setters that save themselves has written the whole tree by the time it returns.
  toml::table target;
  auto text = base::fs::ReadRegularFile(path, base::fs::kConfigFileCap);
  if (text) {
    PL_ASSIGN_OR_RETURN(target, parseRendered(*text, path));
  } else if (!text.error().Is(base::ErrNotExist)) {
    return base::Fail(text.error());
  }
  Config after = before;
  PL_RETURN_IF_ERROR(change(after));
  // Both trees rendered in full, so a key one of them lacks is one the change set or cleared.
  PL_ASSIGN_OR_RETURN(toml::table was, parseRendered(RenderTOMLForScope(&before, "full"), "before"));
  PL_ASSIGN_OR_RETURN(toml::table now, parseRendered(RenderTOMLForScope(&after, "full"), "after"));
  applyChanges(was, now, target);
  // Basic (double-quoted) strings, as the rendered files have them.
  std::ostringstream os;
  os << toml::toml_formatter{target, toml::toml_formatter::default_flags & ~toml::format_flags::allow_literal_strings}
     << "\n";
  return writeRendered(path, os.str());
}

base::Status Config::SaveTo(const std::string& path) const {
  return SaveToScope(path, internal::IsUserConfigPath(path) ? "user" : "project");
}

base::Status Config::SaveToScope(const std::string& path, std::string_view scope) const {
  if (internal::TrimSpace(path).empty()) return base::Fail("save: empty config path");
  if (auto st = existingFileLoads(path); !st) {
    return base::Fail(base::Errorf("save: %s does not load, refusing to replace it: %w", path, st.error()));
  }
  return writeRendered(path, RenderTOMLForScope(this, scope));
}

base::Status Config::Save() const {
  std::string path = SourcePath();
  return SaveTo(path.empty() ? "penlark.toml" : path);
}

base::Status Config::Overwrite(const std::string& path) const {
  if (internal::TrimSpace(path).empty()) return base::Fail("save: empty config path");
  if (auto st = existingFileLoads(path); !st) {
    // Keep the unreadable file beside the new one so nothing the user wrote is lost.
    auto old = base::fs::ReadRegularFile(path, base::fs::kConfigFileCap);
    if (!old) return base::Fail(base::Errorf("save: keep %s: %w", path, old.error()));
    if (auto bak = base::fs::WriteFileAtomic(path + ".bak", *old, 0600); !bak) {
      return base::Fail(base::Errorf("save: keep %s: %w", path, bak.error()));
    }
  }
  return writeRendered(path, RenderTOMLForScope(this, internal::IsUserConfigPath(path) ? "user" : "project"));
}

base::Status Config::WriteFile(const std::string& path) const {
  return writeRendered(path, RenderTOMLForScope(this, internal::IsUserConfigPath(path) ? "user" : "project"));
}

base::Result<std::string> SaveMinimalProjectAutoPlan(const std::string& path, std::string_view value) {
  Config c = Default();
  if (auto st = c.SetAutoPlan(value); !st) return base::Fail(st.error());
  if (internal::TrimSpace(path).empty()) return base::Fail("save: empty config path");
  std::string text = base::Sprintf(
      "# penlark project configuration.\n# Project-local overrides are merged over the user "
      "config.\n\n[agent]\n"
      "auto_plan = %q\n",
      c.Agent.AutoPlan);
  PL_RETURN_IF_ERROR(writeRendered(path, text));
  return c.Agent.AutoPlan;
}

}  // namespace penlark::config
