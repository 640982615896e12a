/*
 * Fetches a provider's wallet balance and renders it for display. FetchWithClient sends one GET
 * with a JSON Accept header and an optional bearer key, reads at most kMaxReply bytes and refuses
 * any status but 200. It then decodes the object member by member, checking each type and wrapping
 * every decoding failure in "balance: decode: ". Balance::Display chooses the entry, and symbol
 * and trim shape its text.
 */
#include "billing/billing.h"

#include <cctype>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

namespace penlark::billing {

namespace {

// Byte limit handed to ReadAll for the reply body (64 KiB).
constexpr size_t kMaxReply = 64 * 1024;

std::string trim(std::string_view s) { return std::string(base::strings::TrimSpace(s)); }

// Each char is cast to unsigned char first, because passing a negative value to std::toupper is
// undefined.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Compares the code in upper case but prefixes it as given. For example, usd gives $, EUR gives
// "EUR ", and an empty code gives no prefix.
std::string symbol(const std::string& currency) {
  std::string u = upper(currency);
  if (u == "CNY" || u == "RMB") return "¥";
  if (u == "USD") return "$";
  if (u.empty()) return "";
  return currency + " ";
}

// A string member: "" when absent or null; any other type is a decoding error.
base::Result<std::string> str(const base::json::Value& obj, const char* key) {
  auto it = obj.find(key);
  // A key present with JSON null counts the same as an absent one.
  if (it == obj.end() || it->is_null()) return std::string();
  // The message names only the key; the caller adds the "balance: decode: " prefix.
  if (!it->is_string()) return base::Fail(base::Sprintf("%s: not a string", key));
  return it->get<std::string>();
}

}  // namespace

std::string Balance::Display() const {
  if (Infos.empty()) return "";
  // The first entry is the fallback. The loop replaces it only with the first CNY entry in any
  // case, so [USD, CNY] shows the CNY total. RMB is not matched here, even though symbol maps it
  // to ¥.
  const Info* pick = &Infos.front();
  for (const Info& i : Infos) {
    if (upper(i.Currency) == "CNY") {
      pick = &i;
      break;
    }
  }
  return symbol(pick->Currency) + trim(pick->TotalBalance);
}

std::string Display(const std::optional<Balance>& b) { return b ? b->Display() : ""; }

base::Result<std::optional<Balance>> FetchWithClient(const base::Context& ctx,
                                                     std::shared_ptr<netclient::HTTPClient> client,
                                                     const std::string& url, const std::string& api_key) {
  // Trimming first makes a blank url mean no balance. It returns before any client is chosen or
  // any request is sent.
  std::string target = trim(url);
  if (target.empty()) return std::optional<Balance>();
  // client is taken by value, so substituting the default does not touch the caller's pointer.
  if (!client) client = netclient::DefaultClient();
  netclient::Request req;
  req.URL = target;
  req.Header.Add("Accept", "application/json");
  // An empty key sends no Authorization header at all.
  if (!api_key.empty()) req.Header.Add("Authorization", "Bearer " + api_key);
  PL_ASSIGN_OR_RETURN(auto resp, client->Do(ctx, req));
  // The body is read before the status check so that an error reply's trimmed text can go into the
  // message.
  PL_ASSIGN_OR_RETURN(std::string body, resp->ReadAll(kMaxReply));
  if (resp->Status != 200)
    return base::Fail(base::Sprintf("balance: status %d: %s", resp->Status, trim(body)));
  auto doc = base::json::Parse(body);
  if (!doc) return base::Fail(base::Errorf("balance: decode: %w", doc.error()));
  // Parse accepts any JSON value, so a top-level array or string is refused here.
  if (!doc->is_object())
    return base::Fail(base::Errorf("balance: decode: %w", base::Error("reply is not an object")));
  Balance b;
  // Absent or null leaves Available false.
  if (auto it = doc->find("is_available"); it != doc->end() && !it->is_null()) {
    if (!it->is_boolean())
      return base::Fail(base::Errorf("balance: decode: %w", base::Error("is_available: not a boolean")));
    b.Available = it->get<bool>();
  }
  if (auto it = doc->find("balance_infos"); it != doc->end() && !it->is_null()) {
    if (!it->is_array())
      return base::Fail(base::Errorf("balance: decode: %w", base::Error("balance_infos: not a list")));
    for (const auto& e : *it) {
      if (!e.is_object())
        return base::Fail(base::Errorf("balance: decode: %w", base::Error("balance entry: not an object")));
      Info info;
      auto cur = str(e, "currency");
      auto total = str(e, "total_balance");
      auto granted = str(e, "granted_balance");
      auto topped = str(e, "topped_up_balance");
      // All four members are looked up first, then checked in currency, total, granted, topped
      // order, and the first failure is returned. One bad entry fails the whole fetch, so a
      // partial balance is never returned.
      for (auto* r : {&cur, &total, &granted, &topped}) {
        if (!*r) return base::Fail(base::Errorf("balance: decode: %w", r->error()));
      }
      // Entries keep the reply's order, on which Display's fallback to the first entry depends.
      b.Infos.push_back(Info{*cur, *total, *granted, *topped});
    }
  }
  return std::optional<Balance>(std::move(b));
}

}  // namespace penlark::billing
