// The account balance of a provider that publishes a wallet-balance endpoint, and its one-line
// form for the chat's status line.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netclient/netclient.h"

namespace penlark::billing {

// One currency's balance, all values as the service sends them.
struct Info {
  std::string Currency;
  std::string TotalBalance;
  std::string GrantedBalance;
  std::string ToppedUpBalance;
};

struct Balance {
  bool Available = false;
  std::vector<Info> Infos;

  // The CNY entry (any letter case), else the first: its currency symbol and its total with
  // surrounding white space removed. Empty without entries.
  std::string Display() const;
};

// Display of a balance that may be absent: empty when it is.
std::string Display(const std::optional<Balance>& b);

// Fetches the balance at url. An empty url (after trimming) gives no balance and no error; a
// null client means the process-wide default client. Errors: the request's own failures
// unchanged, "balance: status %d: %s" and "balance: decode: %w".
base::Result<std::optional<Balance>> FetchWithClient(const base::Context& ctx,
                                                     std::shared_ptr<netclient::HTTPClient> client,
                                                     const std::string& url, const std::string& api_key);

}  // namespace penlark::billing
