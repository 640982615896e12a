// The two bubblewrap profiles as option lists: the options every run starts with, the strict
// profile of a line allowed without asking, and the approved profile with what it keeps read-only
// in the places a command may write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sandbox/book.h"
#include "sandbox/spec.h"

namespace penlark::sandbox {

// The options every bubblewrap run of penlark starts with, whatever the profile: the root file
// system read-only, fresh /dev and /proc, every capability dropped (root's too: a command must not
// remount, unmount or leave a namespace), a session of its own (no terminal to push input into)
// and the end of the sandbox when penlark ends.
std::vector<std::string> BaseOptions();

// The options of a fresh tmpfs at place that holds at most bytes (zero: the kernel's default, half
// the memory).
std::vector<std::string> SizedTmpfs(const std::string& place, uint64_t bytes);

// The options that give a command a /dev/shm of its own that holds at most bytes (the cap of its
// /tmp, each on its own), open to all as the machine's is, and turn the rest of the fresh /dev
// read-only (it is a tmpfs of the kernel's default size, which its owner could fill); the devices
// stay writable. After BaseOptions, in both profiles.
std::vector<std::string> PrivateShm(uint64_t bytes);

// The bubblewrap options of the strict profile: the root file system read-only with fresh /dev
// and /proc in process-ID and IPC namespaces of their own, a private empty /tmp and /dev/shm (the
// only writable places, each capped at Caps::TmpBytes), no network, the home folder replaced by an empty
// read-only one in which the write roots and read roots that lie there are bound back read-only, and,
// wherever they would still show, the secret folders and files (kSecretHomePaths, penlark's own folders, the
// user's runtime folder with its agent sockets, container daemon sockets) hidden behind empty ones.
std::vector<std::string> StrictOptions(const Spec& spec);

// The folders git reads for the repository that holds dir (gitrepo::FindRepository) as read roots
// for the strict profile (empty outside a repository): a line that runs git in a folder of a larger
// repository, or in a linked worktree, sees the repository.
std::vector<std::string> RepositoryReadRoots(const std::string& dir);

// The bubblewrap options (without the program and without the command) for these settings; a
// strict spec gets StrictOptions. Otherwise (the approved profile): BaseOptions, the user's
// process IDs in view (ps, kill), /tmp the session's own folder (Spec::Tmp) or a fresh empty one,
// each existing write directory writable (the user's temporary folders aside), the network cut off
// unless allowed, the system's runtime folders (/run, /var/run) hidden but for what name
// resolution reads there, /dev/shm a private one capped as /tmp, the secret places hidden as from
// a strict command (SecretPlaces, the
// credentials file always; SharedUserPaths bound back read-only), and, where a write directory
// holds them, these bound read-only: penlark's own folders (ProtectedUserPaths, made for real,
// empty and 0700, when missing), the tool caches' bin folders and the files the tools source or
// read settings from (kToolConfigFiles, kToolConfigFolders), and the files of a write root that
// make penlark or git run programs later (kProtectedProjectPaths, and in every git folder of the
// project, its modules and its worktrees the configuration, attributes, hooks and links to another
// repository: gitrepo::kGitFolderFiles). A protected path that is missing gets a placeholder at its
// first missing component (see Lease): in a project, outside its git folder, an empty folder even
// where a file is protected, since git neither shows nor commits an empty folder; elsewhere an
// empty folder or file, a missing "commondir" one that names its own folder. A mount cannot be put
// on a symbolic link: a protected path that is one, or lies below one, gets what the link points to
// protected instead, and the link's folder, when writable and outside the write roots (~/.cargo),
// is bound read-only with what it holds bound back writable, so that the link can be neither
// replaced nor removed.
struct BwrapSetup {
  std::vector<std::string> Options{};
  Lease Placeholders{};
};
base::Result<BwrapSetup> BwrapOptions(const Spec& spec);
// Whether an approved command would not find real_path at its place: it lies in the user's
// temporary folders, which the session's own /tmp stands in for, and no write directory or home
// folder shown there holds it.
bool ApprovedTmpHides(const Spec& spec, std::string_view real_path);

// The directories a sandboxed command may write to: the write roots, "/dev", "/tmp",
// "/private/tmp", "/private/var/folders", the temporary directory, then the tool caches under the
// home directory; each made absolute, links resolved where they can be, duplicates dropped.
std::vector<std::string> WriteAllowDirs(const Spec& spec);

// The sandbox profile text for those directories: everything allowed except writes outside
// them and, unless network is true, network use.
std::string Profile(const std::vector<std::string>& dirs, bool network);
// A profile string literal: backslashes doubled, double quotes escaped, in double quotes.
std::string ProfileString(std::string_view s);

// The files name resolution reads; where one links into a hidden runtime folder (/run), the approved
// profile binds it back read-only.
inline constexpr std::string_view kNameResolutionFiles[] = {
    "/etc/resolv.conf", "/etc/hosts", "/etc/nsswitch.conf", "/etc/host.conf", "/etc/gai.conf"};

// The files and folders of a project root that stay read-only inside the sandbox.
inline constexpr std::string_view kProtectedProjectPaths[] = {".penlark/settings.json", "penlark.toml",
                                                              ".mcp.json"};
// The executable folders under the home directory that the user's PATH finds programs in (the
// tool caches' and the user's own), kept read-only.
inline constexpr std::string_view kToolBinFolders[] = {".cargo/bin", "go/bin", ".npm/bin", ".local/bin",
                                                       "bin"};
// Files and folders under the home directory that the tools, a shell, git and the desktop session
// source, run or read settings from (a registry, a build wrapper, a program run before every
// build, a start file, git's fsmonitor or pager, a program started at login), kept read-only: a
// command may not leave something for them to run later anywhere.
inline constexpr std::string_view kToolConfigFiles[] = {
    // The tools' own.
    ".cargo/env", ".cargo/env.fish", ".cargo/config.toml", ".cargo/config", ".npmrc", ".config/go/env",
    // The shells' start files.
    ".profile", ".bashrc", ".bash_profile", ".bash_login", ".bash_logout", ".zshenv", ".zprofile", ".zshrc",
    ".zlogin", ".zlogout", ".pam_environment",
    // git's settings, read by every git the user runs.
    ".gitconfig",
    // The graphical session's start files.
    ".xprofile", ".xinitrc", ".xsession", ".xsessionrc"};
inline constexpr std::string_view kToolConfigFolders[] = {".config/pip",
                                                          ".pip",
                                                          ".bashrc.d",
                                                          ".config/fish",
                                                          ".config/git",
                                                          ".config/autostart",
                                                          ".config/autostart-scripts",
                                                          ".config/plasma-workspace/env",
                                                          ".config/systemd/user",
                                                          ".config/environment.d"};

}  // namespace penlark::sandbox
