// The model list of a provider entry's endpoint, fetched through the model client's request.

#include "base/format.h"
#include "config/config.h"

namespace penlark::config {

base::Result<std::vector<std::string>> ProviderEntry::FetchModels(const base::Context& ctx,
                                                                  const ModelFetcher& fetch) const {
  if (BaseUrl.empty()) return base::Fail(base::Sprintf("fetch models: provider %q has no base_url", Name));
  std::string key = APIKey();
  if (key.empty()) {
    return base::Fail(
        base::Sprintf("fetch models: provider %q has no API key (set %s in .env)", Name, ApiKeyEnv));
  }
  if (!fetch) return base::Fail("fetch models: no model-list client available");
  std::string url = ModelsUrl.empty() ? BaseUrl + "/models" : ModelsUrl;
  return fetch(ctx, url, key);
}

}  // namespace penlark::config
