// The watch reads git's layout through gitrepo; its report may say "gitdir: " in its own words.
#include "gitrepo/gitrepo.h"

namespace penlark::tool::builtin {

std::string told(const std::string& git) { return "gitdir: " + git; }

}  // namespace penlark::tool::builtin
