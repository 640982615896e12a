// The watch reads git's layout by itself instead of through gitrepo.
#include <string>

namespace penlark::tool::builtin {

std::string commonOf(const std::string& git) { return git + "/" + "commondir"; }

// A comment may say "gitdir:" freely.
bool isGitFile(const std::string& line) { return line.rfind("gitdir:", 0) == 0; }

}  // namespace penlark::tool::builtin
