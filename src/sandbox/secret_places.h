// The places that hold secrets or reach the user's agents, which every sandboxed command is kept
// from, and penlark's own folders among them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace penlark::sandbox {

// The places that hold secrets or reach the user's agents, as written (links not resolved):
// penlark's own folders (ProtectedUserPaths, its configuration and credentials among them) and its
// credentials file by itself (hidden also where a root holds its folder), the secret files and
// folders of the home (kSecretHomePaths, also under $XDG_CONFIG_HOME, $XDG_DATA_HOME and
// $XDG_CACHE_HOME where those move them), the places the environment names for them
// (kSecretPlaceVariables), the system's secrets this user can read (kSecretSystemPaths and the ssh
// host keys), the socket places (the user's runtime folder with its agent and bus sockets, the
// container daemons' sockets), and the places the user's settings add (extra: absolute, or "~"
// and "~/..." for the home; an entry of neither form is left out). The one list that the sandbox
// hides and that reads are asked about.
std::vector<std::string> SecretPlaces(const std::vector<std::string>& extra = {});

// penlark's configuration folder (UserConfigDir/penlark), its cache folder (base::fs::AppCacheDir)
// and ~/.penlark (the user's hook settings, the trust file, the older configuration): what
// penlark, hooks and tool servers start programs from or read settings that start programs from.
// Read-only inside the sandbox wherever a write directory holds them.
std::vector<std::string> ProtectedUserPaths();

// What of penlark's own folders a command may run, shown read-only to an approved command although
// the folders are hidden: the user's skills (~/.penlark/skills), whose scripts the model is told to
// run. Never the credentials.
std::vector<std::string> SharedUserPaths();

// A place that holds secrets, and why it does.
struct SecretPlace {
  std::string_view Path;
  std::string_view Why;
};

// Where the tools of a user's machine keep credentials, sessions and what reaches their agents,
// under the home directory. What a command needs of them (a shell's history, a browser's profile)
// it does not need to read; a folder here hides every socket it holds too, since a read-only mount
// does not stop a connection.
inline constexpr SecretPlace kSecretHomePaths[] = {
    // Keys and agents.
    {".ssh", "private keys, the agent's socket, hosts reached"},
    {".gnupg", "private keys and the agent's sockets"},
    {".password-store", "a password manager's store"},
    {".local/share/keyrings", "the desktop's keyring"},
    {".local/share/kwalletd", "the desktop's wallet"},
    {".1password", "a password manager's ssh agent socket"},
    {".bitwarden-ssh-agent.sock", "a password manager's ssh agent socket"},
    {".config/op", "a password manager's command-line sessions"},
    {".op", "a password manager's command-line sessions"},
    {".config/Bitwarden CLI", "a password manager's command-line session"},
    {".config/Bitwarden", "a password manager's vault"},
    {".lpass", "a password manager's command-line session"},
    {".config/lpass", "a password manager's command-line session"},
    {".local/share/lpass", "a password manager's command-line session"},
    {".config/sops/age", "decryption keys"},
    // Clouds, clusters and registries.
    {".aws", "cloud access keys"},
    {".azure", "cloud tokens"},
    {".config/gcloud", "cloud tokens"},
    {".oci", "cloud keys"},
    {".config/doctl", "cloud token"},
    {".kube", "cluster credentials"},
    {".docker", "registry logins and the desktop daemon's socket"},
    {".config/containers/auth.json", "registry logins"},
    {".terraform.d/credentials.tfrc.json", "infrastructure service tokens"},
    {".terraformrc", "infrastructure service tokens"},
    {".vault-token", "a secrets service's token"},
    {".config/rclone", "cloud storage logins"},
    {".s3cfg", "storage access keys"},
    {".boto", "storage access keys"},
    {".config/boto", "storage access keys"},
    // Code hosts and package registries.
    {".netrc", "logins by host"},
    {".git-credentials", "git's stored passwords"},
    {".config/git/credentials", "git's stored passwords"},
    {".cache/git/credential", "git's password cache socket"},
    {".git-credential-cache", "git's password cache socket"},
    {".config/gh", "code host token"},
    {".config/hub", "code host token"},
    {".config/glab-cli", "code host token"},
    {".npmrc", "registry token"},
    {".pypirc", "registry password"},
    {".cargo/credentials", "registry token"},
    {".cargo/credentials.toml", "registry token"},
    {".m2/settings.xml", "repository passwords"},
    {".m2/settings-security.xml", "the key of the repository passwords"},
    {".gradle/gradle.properties", "repository passwords and signing keys"},
    // Databases.
    {".pgpass", "database passwords"},
    {".my.cnf", "database password"},
    {".mylogin.cnf", "database passwords"},
    // Container daemons kept in the home, with their sockets.
    {".colima", "a container daemon's socket"},
    {".lima", "virtual machines' sockets and keys"},
    {".rd", "a container daemon's socket"},
    // The desktop: who may use the display, and an editor's server.
    {".Xauthority", "the display's access cookie"},
    {".emacs.d/server", "an editor server's key, which lets a client run code"},
    // Browsers, mail and chat: cookies, saved logins and sessions.
    {".mozilla", "browser cookies and saved logins"},
    {".librewolf", "browser cookies and saved logins"},
    {".thunderbird", "mail passwords"},
    {".config/chromium", "browser cookies and saved logins"},
    {".config/google-chrome", "browser cookies and saved logins"},
    {".config/google-chrome-beta", "browser cookies and saved logins"},
    {".config/BraveSoftware", "browser cookies and saved logins"},
    {".config/microsoft-edge", "browser cookies and saved logins"},
    {".config/vivaldi", "browser cookies and saved logins"},
    {".config/opera", "browser cookies and saved logins"},
    {"snap/firefox", "browser cookies and saved logins"},
    {"snap/chromium", "browser cookies and saved logins"},
    {".var/app", "the desktop applications' own data: browser and mail profiles, chat sessions"},
    {".config/Slack", "chat session"},
    {".config/discord", "chat session"},
    {".config/Signal", "chat keys and messages"},
    {".local/share/TelegramDesktop", "chat session"},
    // Histories of shells and interpreters: passwords typed on a command line.
    {".bash_history", "commands typed, passwords among them"},
    {".zsh_history", "commands typed, passwords among them"},
    {".zhistory", "commands typed, passwords among them"},
    {".histfile", "commands typed, passwords among them"},
    {".local/share/fish/fish_history", "commands typed, passwords among them"},
    {".python_history", "lines typed, keys among them"},
    {".node_repl_history", "lines typed, keys among them"},
    {".ts_node_repl_history", "lines typed, keys among them"},
    {".irb_history", "lines typed, keys among them"},
    {".psql_history", "queries typed, passwords among them"},
    {".mysql_history", "queries typed, passwords among them"},
    {".sqlite_history", "queries typed"},
    {".rediscli_history", "commands typed, passwords among them"},
    {".dbshell", "commands typed, passwords among them"},
    {".mongodb/mongosh", "commands typed, passwords among them"},
    {".lesshst", "searches typed in the pager"},
};

// Variables that move a place of kSecretHomePaths, or name one of their own: the place they name
// is secret too (a list for those that hold several).
inline constexpr SecretPlace kSecretPlaceVariables[] = {
    {"XAUTHORITY", "the display's access cookie"},
    {"GNUPGHOME", "private keys and the agent's sockets"},
    {"PASSWORD_STORE_DIR", "a password manager's store"},
    {"DOCKER_CONFIG", "registry logins"},
    {"REGISTRY_AUTH_FILE", "registry logins"},
    {"KUBECONFIG", "cluster credentials"},
    {"AWS_SHARED_CREDENTIALS_FILE", "cloud access keys"},
    {"HISTFILE", "commands typed, passwords among them"},
    {"SSH_AUTH_SOCK", "the ssh agent's socket"},
};

// The system's secrets, hidden where this user can read them (root, or a workspace of "/").
inline constexpr SecretPlace kSecretSystemPaths[] = {
    {"/etc/shadow", "password hashes"},
    {"/etc/shadow-", "password hashes"},
    {"/etc/gshadow", "group password hashes"},
    {"/etc/gshadow-", "group password hashes"},
    {"/etc/security/opasswd", "old password hashes"},
    {"/etc/ssl/private", "the host's private keys"},
    {"/etc/krb5.keytab", "the host's network login keys"},
};

}  // namespace penlark::sandbox
