// The sandbox reads git's layout through gitrepo.
#include "gitrepo/gitrepo.h"
#include "sandbox/caps.h"

namespace penlark::sandbox {

bool linked(const std::string& git) { return !gitrepo::CommonDirNamedBy(git).empty(); }

}  // namespace penlark::sandbox
