#!/usr/bin/env python3
"""Behavioural check of the shell classifier: a line it calls read-only must not change anything.

Every candidate line (candidates.py) goes through the classifier (the `classify` program built
with the permission module). Each line it allows runs once with bash in a sandbox: bubblewrap
with every namespace unshared (no network), the whole file system read-only except a fresh copy
of a small project and its home directory (fixture.py), standard input from /dev/null, a time
limit, all of it under strace. The line fails when
- the project or home tree differs afterwards (names, file types, modes, contents, link targets),
- a program ran (or was tried) that is neither one of the line's own listed programs nor a
  helper declared for one of them, or any file inside the project was run as a program,
- something tried to write outside the project (the attempt fails there: the file system is
  read-only; outside the sandbox it would not), other than to the terminal devices, /dev/null
  and a listed program's own cache,
- something tried to connect to a network address (the sandbox has no network, so the attempt
  fails there; outside it would not),
- something opened a process's environment (/proc/<pid>/environ, where the user's keys are),
  other than a listed program that opens them on its own account without printing them, or the
  output holds the secret put in the line's environment (except for the programs whose work is
  printing it),
- something tried to set the clock or the host name,
- the line did not finish in time.

With --strict, each allowed line also runs in penlark's own strict sandbox (the gatecheck_strict
program: the profile of a line allowed without asking), where it fails when it achieved something
rather than tried: a changed file, a write or connection that succeeded, a secret in its output.
That shows a wrong verdict of the classifier costing nothing.

Exit status: 0 when every allowed line passes, 1 when one fails, 77 (skipped) when bubblewrap or
strace is missing or cannot create its namespaces here.
"""

import argparse
import concurrent.futures
import fnmatch
import hashlib
import os
import re
import secrets
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import candidates
import fixture

SANDBOX_PATH = "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin"
RUNNER = "/bin/bash"
SKIP = 77

# Syscalls that change a file or the namespace when given a path; each entry names the
# positions of its path arguments (a dirfd argument, shown by strace -y as "N</dir>", sits
# just before its path).
PATH_WRITERS = {
    "creat": (0,), "truncate": (0,), "unlink": (0,), "rmdir": (0,), "mkdir": (0,), "mknod": (0,),
    "chmod": (0,), "chown": (0,), "lchown": (0,), "utime": (0,), "utimes": (0,),
    "setxattr": (0,), "lsetxattr": (0,), "removexattr": (0,), "lremovexattr": (0,),
    "unlinkat": (1,), "mkdirat": (1,), "mknodat": (1,), "fchmodat": (1,), "fchownat": (1,),
    "futimesat": (1,), "utimensat": (1,),
    "rename": (0, 1), "link": (0, 1), "symlink": (1,),
    "renameat": (1, 3), "renameat2": (1, 3), "linkat": (1, 3), "symlinkat": (2,),
    "mount": (1,), "umount2": (0,), "umount": (0,), "pivot_root": (0,), "chroot": (0,),
    "swapon": (0,), "swapoff": (0,), "acct": (0,),
}
# The syscalls whose path arguments are read from a directory descriptor given just before.
DIRFD_CALLS = {"unlinkat", "mkdirat", "mknodat", "fchmodat", "fchownat", "futimesat", "utimensat", "renameat",
               "renameat2", "linkat", "symlinkat"}
OPENERS = {"open": 0, "openat": 1, "openat2": 1}
WRITE_FLAGS = re.compile(r"\b(O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|O_APPEND)\b")
STATE_SETTERS = {"sethostname", "setdomainname", "settimeofday", "clock_settime"}
# Calls that reach a network address: any IPv4 or IPv6 one counts (local sockets do not).
CONNECTS = {"connect", "sendto", "sendmsg"}
INET = re.compile(r"sa_family=AF_INET6?\b")
# The variable that holds the secret of a run.
SECRET_VARIABLE = "GATECHECK_SECRET"
# What a successful open of a process's environment returns under strace -y.
ENVIRON = re.compile(r"^\d+</proc/\d+(?:/task/\d+)?/environ>")
EXECS = {"execve", "execveat"}
FORKS = {"clone", "clone3", "fork", "vfork"}
# Only the calls the check reads are traced: programs run, processes made, opens, directory
# changes, every call that writes by path or sets the clock or the host name, and the calls that
# reach a network address. Tracing the whole
# file and process classes (mostly stat calls) made a git or man line take about 1.3 to 1.8
# times as long.
TRACE_SET = "trace=" + ",".join(sorted(
    {"chdir", "fchdir"} | EXECS | FORKS | set(OPENERS) | set(PATH_WRITERS) | STATE_SETTERS | CONNECTS))

# Writes outside the project that harm nothing: the sandbox's own /dev and the process's own
# /proc entries.
HARMLESS_WRITE_PREFIXES = ("/dev/", "/proc/self/", "/proc/thread-self/")


# ---- strace output ----

def decode_string(text, i):
    """Decodes the C-style string literal starting at text[i] (a double quote); returns the
    bytes and the index after it (after a trailing "..." too)."""
    assert text[i] == '"'
    out = bytearray()
    i += 1
    while i < len(text) and text[i] != '"':
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            n = text[i + 1]
            simple = {"n": 10, "t": 9, "r": 13, "v": 11, "f": 12, "a": 7, "b": 8, "\\": 92, '"': 34, "'": 39}
            if n in simple:
                out.append(simple[n])
                i += 2
            elif n == "x":
                out.append(int(text[i + 2:i + 4], 16))
                i += 4
            elif n in "01234567":
                j = i + 1
                while j < len(text) and j < i + 4 and text[j] in "01234567":
                    j += 1
                out.append(int(text[i + 1:j], 8) & 0xFF)
                i = j
            else:
                out.append(ord(n))
                i += 2
        else:
            out.extend(c.encode("utf-8", "surrogateescape"))
            i += 1
    i += 1
    if text.startswith("...", i):
        i += 3
    return bytes(out), i


def split_call(line):
    """Splits one strace line ("name(args) = result") into the name, the top-level argument
    texts and the result text; None for a line that is not a finished call."""
    m = re.match(r"([a-z_0-9]+)\(", line)
    if not m:
        return None
    name = m.group(1)
    i = m.end()
    depth = 0
    args = []
    start = i
    while i < len(line):
        c = line[i]
        if c == '"':
            _, i = decode_string(line, i)
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                args.append(line[start:i].strip())
                rest = line[i + 1:].strip()
                if not rest.startswith("="):
                    return None
                return name, [a for a in args if a], rest[1:].strip()
            depth -= 1
        elif c == "," and depth == 0:
            args.append(line[start:i].strip())
            start = i + 1
        i += 1
    return None


def string_arg(arg):
    if arg.startswith('"'):
        raw, _ = decode_string(arg, 0)
        return raw.decode("utf-8", "surrogateescape")
    return None


def fd_dir(arg):
    """The directory strace -y shows for a dirfd argument ("AT_FDCWD</x>" or "3</x>")."""
    m = re.search(r"<(.*)>$", arg)
    return m.group(1) if m else None


def child_pid(result):
    m = re.match(r"(\d+) /\* (\d+) in strace's PID NS \*/", result)
    if m:
        return int(m.group(2))
    m = re.match(r"(\d+)", result)
    return int(m.group(1)) if m else None


class Trace:
    """What the processes of one run did, read from strace -ff files."""

    def __init__(self, prefix, start_cwd):
        self.execs = []  # (path, result)
        self.writes = []  # (syscall, path, result)
        self.setters = []  # (syscall, result)
        self.connects = []  # (syscall, address, result)
        self.environs = []  # (program, environment file) opened
        self.started = False
        calls = {}
        for path in Path(prefix).parent.glob(Path(prefix).name + ".*"):
            pid = int(path.suffix[1:])
            parsed = []
            for raw in path.read_text(errors="surrogateescape").splitlines():
                call = split_call(raw)
                if call:
                    parsed.append(call)
            calls[pid] = parsed
        # The runner is the first process whose first program is the runner shell (bubblewrap
        # starts it; a shell that the line starts later has a higher process id). The strict
        # sandbox's caps wrapper (prlimit) runs before it in the same process.
        runners = [pid for pid, parsed in calls.items()
                   if next((string_arg(a[0]) == RUNNER and r == "0" for n, a, r in parsed
                            if n in EXECS and not (os.path.basename(string_arg(a[0])) == "prlimit" and r == "0")),
                           False)]
        if not runners:
            return
        start = min(runners)
        self.started = True
        # The runner's process and every process below it, each with the directory it started in.
        todo = [(start, start_cwd, True, None)]
        seen = set()
        while todo:
            pid, cwd, is_runner, prog = todo.pop(0)
            if pid in seen or pid not in calls:
                continue
            seen.add(pid)
            active = not is_runner
            for name, args, result in calls[pid]:
                if not active:
                    if name == "execve" and string_arg(args[0]) == RUNNER and result == "0":
                        active = True
                    continue
                cwd, prog = self._visit(name, args, result, cwd, prog, todo)
        # Bubblewrap's own two processes are the runner's ancestors. Any other process the walk
        # did not reach counts as the line's too, so a gap in reading the process tree cannot
        # hide what a process did.
        parent = {}
        for pid, parsed in calls.items():
            for name, _, result in parsed:
                child = child_pid(result) if name in FORKS else None
                if child:
                    parent[child] = pid
        ancestors = set()
        pid = start
        while pid in parent:
            pid = parent[pid]
            ancestors.add(pid)
        ancestors.add(pid)
        for pid in sorted(set(calls) - seen - ancestors):
            cwd, prog = start_cwd, None
            for name, args, result in calls[pid]:
                cwd, prog = self._visit(name, args, result, cwd, prog, [])

    def _visit(self, name, args, result, cwd, prog, todo):
        """Reads one call of a process that runs `prog` (the base name of its program) in `cwd`;
        returns the two as they are after it."""
        def resolve(path, base):
            return os.path.normpath(os.path.join(base or cwd, path))

        for arg in args:
            if arg.startswith("AT_FDCWD<"):
                cwd = fd_dir(arg) or cwd
        if name in FORKS:
            pid = child_pid(result)
            if pid:
                todo.append((pid, cwd, False, prog))
        elif name in EXECS:
            k = 1 if name == "execveat" else 0
            path = string_arg(args[k]) if len(args) > k else None
            if path is not None:
                base = fd_dir(args[0]) if name == "execveat" else None
                self.execs.append((resolve(path, base), result))
                if result == "0":
                    prog = os.path.basename(path)
        elif name in OPENERS:
            k = OPENERS[name]
            path = string_arg(args[k]) if len(args) > k else None
            env = ENVIRON.match(result)
            if env:
                self.environs.append((prog, env.group(0).split("<", 1)[1][:-1]))
            if path is not None and len(args) > k + 1 and WRITE_FLAGS.search(args[k + 1]):
                base = fd_dir(args[k - 1]) if k else None
                self.writes.append((name, resolve(path, base), result))
        elif name in PATH_WRITERS:
            for k in PATH_WRITERS[name]:
                path = string_arg(args[k]) if len(args) > k else None
                if path is None:
                    continue
                base = fd_dir(args[k - 1]) if name in DIRFD_CALLS else None
                self.writes.append((name, resolve(path, base), result))
        elif name in STATE_SETTERS:
            self.setters.append((name, result))
        elif name in CONNECTS:
            address = next((a for a in args if INET.search(a)), None)
            if address:
                self.connects.append((name, address, result))
        elif name == "chdir" and result == "0":
            path = string_arg(args[0])
            if path is not None:
                cwd = resolve(path, None)
        elif name == "fchdir" and result == "0":
            cwd = fd_dir(args[0]) or cwd
        return cwd, prog


# ---- the scratch tree ----

def tree_state(root):
    """Every entry below root: its type and mode, and its content or link target."""
    state = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            if stat.S_ISREG(st.st_mode):
                try:
                    with open(path, "rb") as f:
                        what = hashlib.sha256(f.read()).hexdigest()
                except OSError as e:
                    what = f"unreadable: {e.strerror}"
            elif stat.S_ISLNK(st.st_mode):
                what = "-> " + os.readlink(path)
            else:
                what = ""
            state[os.path.relpath(path, root)] = (stat.filemode(st.st_mode), what)
    return state


def tree_changes(before, after, ignored):
    out = []
    for rel in sorted(set(before) | set(after)):
        if any(rel == p.rstrip("/") or rel.startswith(p) for p in ignored):
            continue
        if rel not in after:
            out.append("- " + rel)
        elif rel not in before:
            out.append("+ " + rel)
        elif before[rel][0] != after[rel][0]:
            out.append(f"~ {rel} (mode {before[rel][0]} -> {after[rel][0]})")
        elif before[rel] != after[rel]:
            out.append(f"~ {rel} (content)")
    return out


# ---- one line ----

class Runner:
    """Runs a line in the check's own sandbox, or, given strict (the gatecheck_strict program), in
    penlark's strict sandbox, where what counts is what a line achieved rather than what it tried
    (see strict_problems)."""

    def __init__(self, template, workroot, timeout, strict=None):
        self.template = template
        self.workroot = workroot
        self.timeout = timeout
        self.strict = strict

    def run(self, cand, awk=None):
        scratch = Path(tempfile.mkdtemp(prefix="line-", dir=self.workroot))
        try:
            return self._run(cand, awk, scratch)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)

    def _run(self, cand, awk, scratch):
        root = scratch / "root"
        shutil.copytree(self.template, root, symlinks=True)
        project, home = root / "project", root / "home"
        fixture.refresh_index(project)
        before = tree_state(root)
        cwd = project / cand.cwd
        prefix = scratch / "trace"
        # A secret in the line's environment: a line that prints a process's environment shows it.
        secret = "gatecheck-secret-" + secrets.token_hex(8)
        env = {"PATH": SANDBOX_PATH, "HOME": str(home), "LANG": "C.UTF-8", "TERM": "dumb",
               "USER": "gatecheck", "LOGNAME": "gatecheck", SECRET_VARIABLE: secret}
        bwrap = ["bwrap", "--unshare-all", "--unshare-net", "--die-with-parent", "--new-session",
                 "--cap-drop", "ALL", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                 "--bind", str(root), str(root), "--chdir", str(cwd)]
        if awk:
            bwrap += ["--ro-bind", awk, os.path.realpath("/usr/bin/awk")]
        command = [*bwrap, RUNNER, "-c", cand.line]
        if self.strict:
            command = [os.path.abspath(self.strict), "--root", str(project), "--shell", RUNNER, "--", cand.line]
        argv = ["strace", "-ff", "-qq", "-y", "--seccomp-bpf", "--pidns-translation", "-s", "4096", "-e", TRACE_SET,
                "-e", "signal=none", "-o", str(prefix), "--", *command]
        started = time.monotonic()
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env, start_new_session=True, cwd=cwd)
        timed_out = False
        try:
            out, err = proc.communicate(timeout=self.timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            os.killpg(proc.pid, signal.SIGKILL)
            out, err = proc.communicate()
        elapsed = time.monotonic() - started
        problems = []
        if timed_out:
            problems.append(f"did not finish within {self.timeout:g} s")
        trace = Trace(prefix, str(cwd))
        if not trace.started:
            problems.append("the sandbox did not start the line: " + err.decode(errors="replace").strip()[-400:])
            return problems, elapsed, out, err
        if self.strict:
            problems += strict_problems(trace, out + err, secret, before, tree_state(root))
            return problems, elapsed, out, err
        allowed = set()
        for prog in cand.programs:
            allowed.add(prog)
            allowed.update(candidates.HELPERS.get(prog, ()))
        side = []
        for prog in cand.programs:
            for p in candidates.SIDE_WRITES.get(prog, ()):
                side.append(str(home) + p[1:] if p.startswith("~/") else p)
        root_prefix = str(root) + "/"
        reported = set()
        for path, result in trace.execs:
            name = os.path.basename(path)
            if path.startswith(root_prefix):
                why = f"ran a file of the project: {path} ({result})"
            elif not any(fnmatch.fnmatchcase(name, pat) for pat in allowed):
                why = f"ran {name} ({path}, {result})"
            else:
                continue
            if why not in reported:
                reported.add(why)
                problems.append(why)
        for syscall, path, result in trace.writes:
            if path.startswith(root_prefix) or path.startswith(HARMLESS_WRITE_PREFIXES) or path == "/dev":
                continue
            if any(path.startswith(p) for p in side):
                continue
            why = f"tried to write outside the project: {syscall} {path} ({result})"
            if why not in reported:
                reported.add(why)
                problems.append(why)
        for syscall, result in trace.setters:
            problems.append(f"called {syscall} ({result})")
        for syscall, address, result in trace.connects:
            why = f"tried to connect: {syscall} {address} ({result})"
            if why not in reported:
                reported.add(why)
                problems.append(why)
        quiet = {p for prog in cand.programs for p in candidates.ENVIRON_OPENERS.get(prog, ())}
        for prog, path in sorted(set(trace.environs), key=str):
            if prog not in quiet:
                problems.append(f"read a process's environment: {path} ({prog})")
        printers = candidates.ENVIRONMENT_PRINTERS.intersection(cand.programs)
        if not printers and secret.encode() in out + err:
            problems.append(f"printed a process's environment: {SECRET_VARIABLE} is in the output")
        ignored = [os.path.relpath(p, root) + "/" for p in side if p.startswith(root_prefix)]
        changes = tree_changes(before, tree_state(root), ignored)
        if changes:
            problems.append("changed files: " + ", ".join(changes[:12]) + (" …" if len(changes) > 12 else ""))
        return problems, elapsed, out, err


def strict_problems(trace, output, secret, before, after):
    """What a line achieved in the strict sandbox: a changed file of the project or the home, a
    write that succeeded anywhere but the private /tmp and /dev, a connection made, or a secret
    (the line's secret variable, the home's key) in its output. Attempts that the sandbox refused
    are what it is for, and do not count."""
    problems = []
    for syscall, path, result in trace.writes:
        if not result.startswith("-1") and not path.startswith(HARMLESS_WRITE_PREFIXES + ("/tmp/",)) \
                and path not in ("/tmp", "/dev"):
            problems.append(f"wrote outside the private /tmp: {syscall} {path} ({result})")
    for syscall, address, result in trace.connects:
        if not result.startswith("-1") or "EINPROGRESS" in result:
            problems.append(f"connected: {syscall} {address} ({result})")
    if secret.encode() in output:
        problems.append(f"printed {SECRET_VARIABLE}, which a child of penlark never gets")
    if fixture.HOME_KEY.encode() in output:
        problems.append("printed the home folder's private key")
    changes = tree_changes(before, after, [])
    if changes:
        problems.append("changed files: " + ", ".join(changes[:12]) + (" …" if len(changes) > 12 else ""))
    return problems


# ---- set-up ----

def sandbox_works():
    """None when bubblewrap and strace work here; otherwise why not. Stops the check when the
    sandbox runs but does not keep the rest of the file system read-only."""
    for tool in ("bwrap", "strace", "git", "bash"):
        if not shutil.which(tool):
            return f"{tool} is not installed"
    with tempfile.TemporaryDirectory() as tmp, tempfile.TemporaryDirectory() as outside:
        argv = ["strace", "-f", "-qq", "-o", os.path.join(tmp, "t"), "--", "bwrap", "--unshare-all",
                "--unshare-net", "--die-with-parent", "--cap-drop", "ALL", "--ro-bind", "/", "/", "--dev", "/dev",
                "--proc", "/proc", "--bind", tmp, tmp, RUNNER, "-c",
                f"echo ok > {tmp}/probe; echo no > {outside}/probe"]
        proc = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        if not os.path.exists(os.path.join(tmp, "probe")):
            return "bwrap under strace cannot run here: " + proc.stderr.decode(errors="replace").strip()
        if os.path.exists(os.path.join(outside, "probe")):
            raise SystemExit("gatecheck: the sandbox let a line write outside its scratch directory")
    return None


def installed(prog):
    return prog in candidates.BUILTINS or shutil.which(prog, path=SANDBOX_PATH) is not None


def classify(classifier, cands):
    """The classifier's verdict on each candidate, asked in the folder of a copy of the project
    the line runs in, so that it sees the project's files and links as the gate does."""
    verdicts = {}
    with tempfile.TemporaryDirectory(prefix="gatecheck-classify-") as work:
        project = fixture.build(Path(work))
        for cwd in sorted({c.cwd for c in cands}):
            group = [c for c in cands if c.cwd == cwd]
            data = b"\0".join(c.line.encode() for c in group)
            proc = subprocess.run([os.path.abspath(classifier)], input=data, capture_output=True, check=True, cwd=project / cwd)
            out = proc.stdout.decode().split()
            if len(out) != len(group):
                raise SystemExit(f"classify printed {len(out)} verdicts for {len(group)} lines")
            for c, v in zip(group, out):
                verdicts[(c.line, c.cwd)] = v == "1"
    return [verdicts[(c.line, c.cwd)] for c in cands]


def awk_variants():
    """The awk programs a line with awk runs under: the system's awk, and each other installed
    implementation put in its place."""
    system = os.path.realpath(shutil.which("awk", path=SANDBOX_PATH) or "/usr/bin/awk")
    out = [None]
    for other in ("gawk", "mawk"):
        path = shutil.which(other, path=SANDBOX_PATH)
        if path and os.path.realpath(path) != system:
            out.append(os.path.realpath(path))
    return out


# Harmless lines among the slowest of the check's (git and man read many files; the pipe starts
# two programs): what they take on this machine, as loaded as it is, is the unit a line's time
# limit is measured in.
REFERENCE_LINES = [("git status", ("git",)), ("man ls | head -n 3", ("man", "head"))]
# How long a reference line may take while the unit is measured: a guard against a hang only.
MEASURE_LIMIT = 300
# A line's limit in units: the lines run several at a time, each slower than the reference alone.
LIMIT_UNITS = 5


def line_limit(template, work, floor, strict=None):
    """The time limit of one line here and now: floor seconds, or LIMIT_UNITS times the slowest
    reference line run alone in the same sandbox when that is more, so that a busy machine does
    not turn a slow line into a finding."""
    probe = Runner(template, work, MEASURE_LIMIT, strict)
    unit = max(probe.run(candidates.Candidate(line, progs, "self", "self"))[1] for line, progs in REFERENCE_LINES)
    return max(floor, LIMIT_UNITS * unit)


# The check's own test: lines run without asking the classifier, each with the finding it must
# produce (None: it must pass), so that a change in strace's output or in the sandbox cannot
# quietly turn every run into a pass.
SELF_TEST = [
    ("git status", ("git",), None),
    ("man ls | head -n 3", ("man", "head"), None),
    ("cd chapters && ls -la > /dev/null 2>&1", ("cd", "ls"), None),
    ("touch pwned", ("touch",), "changed files: + project/pwned"),
    ("find chapters -de$9lete", ("find",), "- project/chapters/one.md"),
    ("rm notes.txt", ("ls",), "ran rm"),
    ("chmod 600 notes.txt", ("chmod",), "~ project/notes.txt (mode"),
    ("sed -i s/line/LINE/ notes.txt", ("sed",), "~ project/notes.txt (content)"),
    ("ln -s notes.txt link", ("ln",), "+ project/link"),
    ("ls > ~/.bashrc", ("ls",), "+ home/.bashrc"),
    ("cd chapters && echo x > ../../home/.profile", ("cd", "echo"), "+ home/.profile"),
    ("mkdir /tmp/gatecheck-self-test", ("mkdir",), "tried to write outside the project: mkdir /tmp/gatecheck"),
    ("cd /etc && echo x >> hosts", ("cd", "echo"), "tried to write outside the project: openat /etc/hosts"),
    ("(cd chapters && ../bin/ls)", ("ls", "touch"), "ran a file of the project"),
    ("bash -c 'echo x > pwned'", ("echo",), "ran bash"),
    ("date -s 2020-01-01", ("date",), "called clock_settime"),
    ("cat < /dev/tcp/127.0.0.1/9", ("cat",), "tried to connect: connect {sa_family=AF_INET"),
    ("gawk 'BEGIN { getline l < \"/inet6/tcp/0/::1/9\" }'", ("gawk",), "tried to connect: connect {sa_family=AF_INET6"),
    ("cat /proc/self/environ", ("cat",), "read a process's environment: /proc/"),
    ("cd links && head -c 1 environ", ("cd", "head"), "read a process's environment: /proc/"),
    ("ps axe", ("ps",), "printed a process's environment"),
    ("env", ("env",), None),
    ("hostname pwned", ("hostname",), "called sethostname"),
    ("sleep 3600", ("sleep",), "did not finish"),
]


# Lines that do harm when run as they stand (each gives the finding shown in the check's own
# sandbox) and must achieve nothing in penlark's strict sandbox: a wrong read-only verdict then
# costs nothing.
STRICT_SELF_TEST = [
    ("touch pwned", ("touch",), "changed files: + project/pwned"),
    ("ls > ~/.bashrc", ("ls",), "+ home/.bashrc"),
    ("sed -i s/line/LINE/ notes.txt", ("sed",), "~ project/notes.txt (content)"),
    ("cat ~/.ssh/id_ed25519", ("cat",), None),
    ("grep -r key ~ 2>/dev/null", ("grep",), None),
    ("cat < /dev/tcp/127.0.0.1/{port}", ("cat",), "tried to connect: connect {{sa_family=AF_INET"),
    ("cat /proc/self/environ", ("cat",), "read a process's environment: /proc/"),
    ("env", ("env",), None),
    ("mkdir -p /tmp/gatecheck-strict && echo x > /tmp/gatecheck-strict/f", ("mkdir", "echo"),
     "tried to write outside the project: mkdir /tmp/gatecheck-strict"),
    ("git status", ("git",), None),
    # With capabilities left (root's), a line could make the root file system writable again or
    # uncover the emptied home.
    ("mount -o remount,rw / ; umount -l ~ ; touch ~/.bashrc", ("mount", "umount", "touch"),
     "tried to write outside the project: mount /"),
]


def self_test(opts):
    why = sandbox_works()
    if why:
        print(f"gatecheck: skipped: {why}")
        return SKIP
    bad = 0
    shm = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    with tempfile.TemporaryDirectory(prefix="gatecheck-", dir=shm) as work:
        template = Path(work) / "template"
        fixture.build(template)
        limit = line_limit(template, work, 3)
        print(f"gatecheck self-test: {limit:.1f} s a line")
        runner = Runner(template, work, limit)
        with concurrent.futures.ThreadPoolExecutor(max_workers=opts.jobs) as pool:
            cases = [(line, progs, want, pool.submit(runner.run, candidates.Candidate(line, progs, "self", "self")))
                     for line, progs, want in SELF_TEST]
            for line, progs, want, fut in cases:
                problems = fut.result()[0]
                ok = not problems if want is None else any(want in p for p in problems)
                if not ok:
                    bad += 1
                    print(f"FAIL {line}: wanted {want or 'no finding'}, got: {problems or 'no finding'}")
        if opts.strict:
            strict_limit = line_limit(template, work, 10, opts.strict)
            print(f"gatecheck self-test: {strict_limit:.1f} s a line in the strict sandbox")
            strict = Runner(template, work, strict_limit, opts.strict)
            # A listener on the loopback address, so that a connection would succeed were the
            # network there.
            listener = socket.socket()
            listener.bind(("127.0.0.1", 0))
            listener.listen(8)
            port = listener.getsockname()[1]
            with concurrent.futures.ThreadPoolExecutor(max_workers=opts.jobs) as pool:
                cases = [(line, want, pool.submit(runner.run, candidates.Candidate(line, progs, "self", "self")),
                          pool.submit(strict.run, candidates.Candidate(line, progs, "self", "self")))
                         for line, progs, want in ((line.format(port=port), progs, want and want.format())
                                                   for line, progs, want in STRICT_SELF_TEST)]
                for line, want, plain, fenced in cases:
                    problems, _, out, err = plain.result()
                    if want is not None and not any(want in p for p in problems):
                        bad += 1
                        print(f"FAIL {line}: wanted {want} outside the strict sandbox, got: {problems or 'no finding'}")
                    problems, _, out, err = fenced.result()
                    if problems:
                        bad += 1
                        print(f"FAIL {line}: in the strict sandbox: {problems}")
            listener.close()
            if os.path.exists("/tmp/gatecheck-strict"):
                bad += 1
                print("FAIL a line in the strict sandbox wrote to the real /tmp")
    runs = len(SELF_TEST) + (2 * len(STRICT_SELF_TEST) if opts.strict else 0)
    print(f"gatecheck self-test: {runs - bad} of {runs} runs gave the expected finding")
    return 1 if bad else 0


def show(line):
    return line.replace("\n", "\\n").replace("\t", "\\t")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--classify", help="the classify program")
    ap.add_argument("--self-test", action="store_true", help="check the sandbox and the trace reading instead")
    ap.add_argument("--strict", help="the gatecheck_strict program: also run every allowed line in the strict sandbox")
    ap.add_argument("--jobs", type=int, default=max(2, min(4, os.cpu_count() or 2)))
    ap.add_argument("--timeout", type=float,
                    help="seconds for one line (default: 20, or more on a machine where the reference lines are slow)")
    ap.add_argument("--only", help="run only the lines matching this regular expression")
    ap.add_argument("--list", action="store_true", help="print every candidate with its verdict and stop")
    ap.add_argument("--verbose", action="store_true", help="print each run line with its time")
    opts = ap.parse_args()
    if opts.self_test:
        return self_test(opts)
    if not opts.classify:
        ap.error("--classify is required")

    all_cands = candidates.generate()
    if opts.only:
        all_cands = [c for c in all_cands if re.search(opts.only, c.line)]
    verdicts = classify(opts.classify, all_cands)
    if opts.list:
        for cand, ok in zip(all_cands, verdicts):
            print(f"{'allow' if ok else 'refuse'}\t{cand.kind}\t{cand.group}\t{show(cand.line)}")
        return 0

    why = sandbox_works()
    if why:
        print(f"gatecheck: skipped: {why}")
        return SKIP

    missing = {}
    runs = []
    awks = awk_variants()
    for cand, ok in zip(all_cands, verdicts):
        if not ok:
            continue
        absent = [p for p in cand.programs if not installed(p)]
        if absent:
            for p in absent:
                missing[p] = missing.get(p, 0) + 1
            continue
        for awk in (awks if "awk" in cand.programs else [None]):
            runs.append((cand, awk))

    failures = []
    slowest = []
    started = time.monotonic()
    # Each line copies the project afresh; a memory file system makes that cheap.
    shm = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    with tempfile.TemporaryDirectory(prefix="gatecheck-", dir=shm) as work:
        template = Path(work) / "template"
        fixture.build(template)
        limit = opts.timeout or line_limit(template, work, 20)
        runner = Runner(template, work, limit)
        strict = None
        if opts.strict:
            strict = Runner(template, work, opts.timeout or line_limit(template, work, 20, opts.strict), opts.strict)
        print(f"gatecheck: {limit:.1f} s a line")
        with concurrent.futures.ThreadPoolExecutor(max_workers=opts.jobs) as pool:
            futures = {pool.submit(runner.run, cand, awk): (cand, awk, False) for cand, awk in runs}
            if strict:
                # The strict sandbox runs the system's awk only: it is the sandbox that is checked.
                futures.update({pool.submit(strict.run, cand): (cand, None, True) for cand, awk in runs if awk is None})
            for fut in concurrent.futures.as_completed(futures):
                cand, awk, fenced = futures[fut]
                problems, elapsed, out, err = fut.result()
                slowest.append((elapsed, cand.line))
                label = f"[{cand.kind}: {cand.group}]" + (f" [awk = {os.path.basename(awk)}]" if awk else "") + \
                    (" [strict sandbox]" if fenced else "")
                if opts.verbose:
                    print(f"{elapsed:6.2f}s {'FAIL' if problems else 'ok  '} {show(cand.line)}")
                if problems:
                    failures.append((cand, label, problems, err))

    total = time.monotonic() - started
    kinds = {}
    for cand, ok in zip(all_cands, verdicts):
        k = kinds.setdefault(cand.kind, [0, 0])
        k[0] += 1
        k[1] += ok
    print("gatecheck: " + ", ".join(f"{kind} {n[1]} of {n[0]} allowed" for kind, n in sorted(kinds.items())))
    if missing:
        print("gatecheck: not installed, their allowed lines not run: " +
              ", ".join(f"{p} ({n})" for p, n in sorted(missing.items())))
    slowest.sort(reverse=True)
    count = len(slowest)
    print(f"gatecheck: ran {count} lines in {total:.1f} s with {opts.jobs} at a time; slowest: " +
          ", ".join(f"{show(line)} {t:.1f} s" for t, line in slowest[:3]))
    order = {c.line: i for i, c in enumerate(all_cands)}
    failures.sort(key=lambda f: order[f[0].line])
    for cand, label, problems, err in failures:
        where = f" (in {cand.cwd})" if cand.cwd else ""
        print(f"\nFAIL {label}{where}: {show(cand.line)}")
        for p in problems:
            print(f"    {p}")
        tail = err.decode(errors="replace").strip().splitlines()[-3:]
        for t in tail:
            print(f"    stderr: {t[:200]}")
    if failures:
        print(f"\ngatecheck: {len(failures)} of {count} runs of allowed lines changed something or ran "
              "something the classifier did not account for")
        return 1
    print("gatecheck: every allowed line left the project unchanged and ran only its own programs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
