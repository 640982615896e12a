// A scripted language server for the tests.
//
//   lsp_fake_server raw FILE   once the first bytes of a request arrive, writes FILE's bytes to
//                              standard output as they stand, closes it, then reads standard
//                              input until it ends (an answer never comes before its request)
//   lsp_fake_server serve      answers requests; the environment sets its behaviour:
//     FAKE_LOG       file that gets "start" once, then every message body received, one a line
//     FAKE_ENC       positionEncoding named in the initialize result (none when unset)
//     FAKE_MODIFIED  how many queries (definition, hover, references) are answered -32801 first
//     FAKE_HANG      "shutdown": never answers shutdown; "initialize": never answers initialize;
//                    "read": stops reading its input after "initialized"
//     FAKE_PUBLISH   "version" or "noversion": publishes one diagnostic after each didOpen and
//                    didChange, with or without the document's version; unset: never publishes
//     FAKE_ASK       set: after "initialized", asks progress creation (id 7) and the
//                    configuration of three items (id 8)
//     FAKE_DEF, FAKE_REFS, FAKE_HOVER   raw JSON results of the three queries (null when unset)
//     FAKE_DETACH    set: the serving runs in a child of its own session, which outlives a kill of
//                    the server's process group until its input ends, so the log shows what
//                    reached the server after it was killed
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>

#include "base/env.h"
#include "base/fdreader.h"
#include "base/fs.h"
#include "base/json.h"
#include "lsp/conn.h"

namespace {

using penlark::base::env::Getenv;
namespace json = penlark::base::json;

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) std::exit(0);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void logLine(std::string_view line) {
  const std::string path = Getenv("FAKE_LOG");
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string l(line);
  l += '\n';
  writeAll(fd, l);
  ::close(fd);
}

void send(const std::string& body) { writeAll(STDOUT_FILENO, penlark::lsp::EncodeFrame(body)); }

std::string rawOr(const char* name) {
  const std::string v = Getenv(name);
  return v.empty() ? "null" : v;
}

int serve() {
  logLine("start");
  penlark::base::FdReader in(STDIN_FILENO);
  int modified_left = std::atoi(Getenv("FAKE_MODIFIED").c_str());
  const std::string hang = Getenv("FAKE_HANG");
  const std::string publish = Getenv("FAKE_PUBLISH");
  for (;;) {
    auto body = penlark::lsp::ReadFrame(in);
    if (!body) return 0;
    std::string one_line = *body;
    for (char& c : one_line) {
      if (c == '\n') c = ' ';
    }
    logLine(one_line);
    auto msg = json::Parse(*body);
    if (!msg || !msg->is_object()) continue;
    const std::string method = msg->value("method", "");
    const std::string id = msg->contains("id") ? json::Marshal((*msg)["id"]) : "";
    auto reply = [&](const std::string& result) {
      send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}");
    };
    if (method == "initialize") {
      if (hang == "initialize") continue;
      const std::string enc = Getenv("FAKE_ENC");
      reply(enc.empty() ? R"({"capabilities":{}})" : R"({"capabilities":{"positionEncoding":")" + enc + R"("}})");
    } else if (method == "initialized") {
      if (hang == "read") {
        for (;;) ::pause();
      }
      if (!Getenv("FAKE_ASK").empty()) {
        send(R"({"jsonrpc":"2.0","id":7,"method":"window/workDoneProgress/create","params":{"token":"t"}})");
        send(R"({"jsonrpc":"2.0","id":8,"method":"workspace/configuration","params":{"items":[{},{},{}]}})");
        // An answer to nobody: dropped by the client.
        send(R"({"jsonrpc":"2.0","id":999,"result":"stray"})");
      }
    } else if (method == "textDocument/definition" || method == "textDocument/hover" ||
               method == "textDocument/references") {
      if (modified_left > 0) {
        --modified_left;
        send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32801,"message":"content modified"}})");
        continue;
      }
      reply(method == "textDocument/definition" ? rawOr("FAKE_DEF")
            : method == "textDocument/hover"    ? rawOr("FAKE_HOVER")
                                                : rawOr("FAKE_REFS"));
    } else if (method == "textDocument/didOpen" || method == "textDocument/didChange") {
      if (publish.empty()) continue;
      const auto& td = (*msg)["params"]["textDocument"];
      std::string params = R"({"uri":)" + json::Marshal(td["uri"]);
      if (publish == "version") params += R"(,"version":)" + json::Marshal(td["version"]);
      params += R"(,"diagnostics":[{"range":{"start":{"line":3,"character":1},"end":{"line":3,"character":2}},)"
                R"("severity":0,"message":"  v)" + json::Marshal(td["version"]) + R"( \n","source":"vet"}]})";
      send(R"({"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":)" + params + "}");
    } else if (method == "shutdown") {
      if (hang == "shutdown") continue;
      reply("null");
    } else if (method == "exit") {
      return 0;
    } else if (!id.empty()) {
      reply("null");
    }
  }
}

int raw(const char* file) {
  auto data = penlark::base::fs::ReadFile(file);
  if (!data) return 2;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(STDIN_FILENO, buf, sizeof buf)) < 0 && errno == EINTR) {
  }
  writeAll(STDOUT_FILENO, *data);
  ::close(STDOUT_FILENO);
  while (n > 0) n = ::read(STDIN_FILENO, buf, sizeof buf);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "raw" && argc > 2) return raw(argv[2]);
  if (mode == "serve" && !Getenv("FAKE_DETACH").empty()) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::setsid();
      return serve();
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return 0;
  }
  if (mode == "serve") return serve();
  return 2;
}
