// The client of one running language server: the process, the handshake, the server's copy of
// each document, the diagnostics it publishes, position queries with their retry, and shutdown.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "lsp/conn.h"

namespace penlark::lsp {

struct Position {
  int64_t Line = 0;
  int64_t Character = 0;  // in the connection's position encoding
};

struct Range {
  Position Start;
  Position End;
};

struct Diagnostic {
  lsp::Range Range;
  int64_t Severity = 0;
  std::string Message;
  std::string Source;
};

// The name of a diagnostic severity: "error", "warning", "info", "hint"; empty for any other.
std::string_view SeverityName(int64_t severity);

struct ClientOptions {
  std::string Executable;                  // the resolved path of the server program
  std::vector<std::string> Args;           // its arguments
  std::map<std::string, std::string> Env;  // added to the environment (these win)
  std::string LanguageID;                  // sent when a document is opened
  std::string Root;                        // absolute workspace root: working directory and root URI
};

class Client {
 public:
  // Starts the server bound to ctx (ending ctx kills it) and runs the handshake, for at most
  // 30 s. On a handshake failure the server is shut down and killed before the error returns.
  static base::Result<std::unique_ptr<Client>> Start(const base::Context& ctx, ClientOptions opts);
  // Ends the server as Close does, without asking it to shut down when Close was not called.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Makes the server's copy of the document match the file: the first time didOpen (version 1),
  // afterwards didChange with the whole text and the next version when the file's size or
  // modification time changed; nothing when neither did. Synchronisations of one document run
  // one at a time.
  base::Status EnsureSynced(const std::string& uri, const std::string& path);
  // The version last sent for the document; 0 when it was never opened.
  int64_t DocVersion(const std::string& uri);
  // The stored diagnostics once they belong to at least min_version, or whatever is stored when
  // limit passes or ctx ends.
  std::vector<Diagnostic> WaitDiagnostics(const base::Context& ctx, const std::string& uri, int64_t min_version,
                                          base::Duration limit);
  // A request, sent again after 400 ms while the server answers -32801 (at most five retries).
  base::Result<std::string> CallRetry(const base::Context& ctx, std::string_view method,
                                      const base::json::Value& params);
  // textDocument/definition or textDocument/hover at pos.
  base::Result<std::string> Query(const base::Context& ctx, std::string_view method, const std::string& uri,
                                  Position pos);
  // textDocument/references at pos, declaration included.
  base::Result<std::string> References(const base::Context& ctx, const std::string& uri, Position pos);
  // "shutdown" (2 s at most), "exit", then the process is killed and reaped. Reports nothing.
  void Close();

  // "utf-8" when the server chose byte columns, else the name it gave ("utf-16" when none).
  const std::string& PositionEncoding() const { return pos_enc_; }
  pid_t Pid() const;

 private:
  struct DocState {
    std::mutex Sync;  // held for a whole synchronisation of this document
    bool Open = false;
    int64_t Version = 0;
    int64_t Size = 0;
    int64_t ModNanos = 0;
  };
  Client() = default;
  base::Status initialize(const base::Context& ctx);
  void handleNotify(const std::string& method, std::string_view params);
  void handleRequest(const std::string& id, const std::string& method, std::string_view params);
  void end(bool ask_shutdown);

  std::shared_ptr<base::Process> proc_;
  base::DoneRegistration bound_;
  std::unique_ptr<Conn> conn_;
  std::string root_;
  std::string lang_id_;
  std::string pos_enc_ = "utf-16";
  std::mutex end_mu_;
  bool ended_ = false;
  std::mutex mu_;  // guards docs_, diags_ and diag_ver_ (and each DocState's fields but Sync)
  std::map<std::string, std::shared_ptr<DocState>> docs_;
  std::map<std::string, std::vector<Diagnostic>> diags_;
  std::map<std::string, int64_t> diag_ver_;
};

// The file URI of an absolute path: "file://" and the path with every byte but ASCII letters,
// digits and - _ . ~ $ & + , / : ; = @ percent-encoded.
std::string PathToURI(std::string_view path);
// The decoded path of a URI, whatever its scheme; a URI that does not parse comes back as given.
std::string URIToPath(std::string_view uri);

}  // namespace penlark::lsp
