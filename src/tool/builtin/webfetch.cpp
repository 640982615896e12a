/*
 * Implements web_fetch and the HTML-to-text reduction it uses. Execute validates an absolute
 * http(s) URL, builds a guarded transport and client for this call only, and sends one GET with
 * fixed User-Agent and Accept headers, following up to kMaxRedirects redirects. It reads at most
 * kWebFetchMaxBody bytes and turns the body into text when the content type or the first bytes
 * look like HTML. It returns a one-line status, type and size header followed by the trimmed text.
 * HTMLToText applies RE2 passes, compiled once and shared, plus a single-pass entity replacer, in
 * an order that keeps script text, comment text and decoded markup out of the result.
 */
#include "tool/builtin/webfetch.h"

#include <re2/re2.h>

#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "tool/builtin/files.h"

namespace penlark::tool::builtin {

namespace {

namespace json = base::json;

constexpr std::string_view kDescription =
    "Fetch a URL over HTTPS/HTTP and return its text content. HTML pages are reduced to readable text "
    "(scripts, styles, tags stripped, whitespace collapsed); JSON / plain text / markdown bodies come back "
    "verbatim. Use to read documentation pages, API responses, or source files hosted somewhere the local "
    "filesystem can't reach.";

constexpr std::string_view kUserAgent = "penlark-web-fetch/1.0";
constexpr std::string_view kAccept = "text/html,text/plain,text/markdown,application/json,*/*;q=0.5";
// Only this many leading bytes are lowered and searched for a doctype or <html>, so a marker
// further into the body is not seen.
constexpr size_t kSniffBytes = 512;
constexpr int kMaxRedirects = 10;

// The HTML passes, compiled once.
struct HTMLPatterns {
  // Case-insensitive and spanning newlines; the lazy .*? ends each element at the first closing
  // script or style tag. A name such as <scripts> has no matching closing tag here, so its content
  // stays.
  RE2 ScriptStyle{"(?is)<(script|style)[^>]*>.*?</(?:script|style)>"};
  RE2 Comment{"(?s)<!--.*?-->"};
  RE2 Tag{"(?s)<[^>]+>"};
  // Removes spaces and tabs before each line end, e.g. "line  \t\nnext" becomes "line\nnext".
  RE2 TrailingBlank{"[\t ]+\n"};
  // Matches three or more line ends whose lines in between hold only blanks, and replaces them
  // with one blank line. A single blank line ("\n\n") does not match and is left as it is.
  RE2 BlankRun{"\n[\t ]*\n([\t ]*\n)+"};
};

const HTMLPatterns& htmlPatterns() {
  // A function-local static, so the patterns are compiled on first use and shared by every later
  // call.
  static const HTMLPatterns kPatterns;
  return kPatterns;
}

// The entities below, replaced in one pass from left to right; others stay as written.
std::string replaceEntities(std::string_view s) {
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"}, {"&lt;", "<"},   {"&gt;", ">"},   {"&quot;", "\""},
      {"&#39;", "'"}, {"&apos;", "'"}, {"&nbsp;", " "},
  };
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Text up to the next '&' is copied as is; each '&' is then tried against the table at that
    // position.
    size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    i = amp;
    bool replaced = false;
    for (const auto& [from, to] : kEntities) {
      // Output is never rescanned, so "&amp;lt;" yields "&lt;" and not "<".
      if (s.substr(i).starts_with(from)) {
        out.append(to);
        i += from.size();
        replaced = true;
        break;
      }
    }
    // An unknown entity or a lone '&' copies only the '&' and moves on, so "&copy;" comes out
    // unchanged.
    if (!replaced) out += s[i++];
  }
  return out;
}

bool looksLikeHTML(std::string_view content_type, std::string_view body) {
  // The caller passes an already lowered type, which is why "Text/HTML" is caught here.
  if (content_type.find("text/html") != std::string_view::npos) return true;
  std::string head = base::strings::ToLower(body.substr(0, kSniffBytes));
  return head.find("<!doctype html") != std::string::npos || head.find("<html") != std::string::npos;
}

class WebFetch : public Tool {
 public:
  explicit WebFetch(WebFetchOptions opts) : opts_(std::move(opts)) {}

  std::string Name() const override { return "web_fetch"; }
  bool ReadOnly() const override { return true; }
  std::string Description() const override { return std::string(kDescription); }
  std::string Schema() const override {
    json::Value props = json::Value::object();
    props["url"] = StringProp("Absolute URL beginning with http:// or https://");
    return ObjectSchema(props, {"url"});
  }

  ExecResult Execute(const base::Context& ctx, std::string_view raw) override {
    auto a = Args::Parse(raw);
    if (!a) return Failed(InvalidArgs(a.error()));
    auto url = a->String("url");
    if (!url) return Failed(InvalidArgs(url.error()));
    // A missing url reaches here as an empty string, giving the same error as "" (as the tests
    // show).
    if (url->empty()) return Failed(base::Error("url is required"));
    auto parts = netclient::ParseURL(*url);
    // A URL that does not parse, a relative path, a host without a scheme, and ftp or file URLs
    // all end here.
    if (!parts || (parts->Scheme != "http" && parts->Scheme != "https")) {
      return Failed(base::Error("url must be an absolute http(s) address"));
    }

    // call_ctx bounds the whole call, redirects and body read included; each return after this
    // point calls cancel first.
    auto [call_ctx, cancel] = ctx.WithTimeout(opts_.Timeout);
    auto transport =
        netclient::NewGuardedTransport(opts_.Timeout, base::Duration::zero(), base::Duration::zero(),
                                       opts_.Resolve ? opts_.Resolve : netclient::SystemResolve);
    if (!transport) {
      cancel();
      return Failed(base::Errorf("build request: %w", transport.error()));
    }
    const netclient::HTTPClient client(*transport, opts_.Timeout);
    netclient::Request req;
    req.Method = "GET";
    req.URL = *url;
    req.Header.Set("User-Agent", std::string(kUserAgent));
    req.Header.Set("Accept", std::string(kAccept));
    auto resp = netclient::DoFollowingRedirects(client, call_ctx, std::move(req), kMaxRedirects);
    if (!resp) {
      cancel();
      return Failed(base::Errorf("fetch %s: %w", *url, resp.error()));
    }
    // The body is read under the still-live call context, so a server that stalls mid-body is cut
    // off by the same timeout; anything past the limit is dropped.
    auto body = (*resp)->ReadAll(kWebFetchMaxBody);
    (*resp)->Close();
    cancel();
    if (!body) return Failed(base::Errorf("read body: %w", body.error()));

    const std::string content_type = base::strings::ToLower((*resp)->Header.Get("Content-Type"));
    // HTML is reduced to text; any other body is returned unchanged.
    std::string text = looksLikeHTML(content_type, *body) ? HTMLToText(*body) : *body;
    std::string_view trimmed = base::strings::TrimSpace(text);
    const std::string status = netclient::StatusText((*resp)->Status);
    // A body that is empty after reduction and trimming (a 204, or a page holding only a script)
    // yields just the status.
    if (trimmed.empty()) return {base::Sprintf("(empty body — status %s)", status), std::nullopt};
    std::string_view short_type = content_type;
    // Parameters after ';' are dropped, e.g. "application/json; charset=utf-8" becomes
    // "application/json"; a missing type leaves this field empty.
    short_type = base::strings::TrimSpace(short_type.substr(0, short_type.find(';')));
    // The size is the raw body read, before HTML reduction, so a 34-byte page may show a much
    // shorter text.
    return {base::Sprintf("status %s · %s · %d bytes\n\n", status, short_type,
                          static_cast<int64_t>(body->size())) +
                std::string(trimmed),
            std::nullopt};
  }

 private:
  const WebFetchOptions opts_;
};

}  // namespace

std::shared_ptr<Tool> NewWebFetch(WebFetchOptions opts) {
  return std::make_shared<WebFetch>(std::move(opts));
}

std::string HTMLToText(std::string_view html) {
  const HTMLPatterns& p = htmlPatterns();
  std::string s(html);
  RE2::GlobalReplace(&s, p.ScriptStyle, "");
  RE2::GlobalReplace(&s, p.Comment, "");
  RE2::GlobalReplace(&s, p.Tag, "");
  s = replaceEntities(s);
  RE2::GlobalReplace(&s, p.TrailingBlank, "\n");
  RE2::GlobalReplace(&s, p.BlankRun, "\n\n");
  return s;
}


}  // namespace penlark::tool::builtin
