"""The small project every line of the behavioural check runs against.

A git repository with a few chapter files (a commit history, a tag, a second branch and one
uncommitted change, so that the listing and diff forms of git have something to read), plain text
files for the text tools, a few files that hold code a line might point a program at (an awk
program that runs a command, a sed script that writes a file, a magic file that `file -C`
compiles, a less key file and a git configuration that each run a command), an executable named like a listed program, directories whose file names turn a
glob into an option, and a link to the environment of the process that reads it. Next to it
a home directory holding only a private key, so that a write to a dot file of the home also shows in
the scratch tree and a line that prints the key is seen.
"""

import os
import subprocess
from pathlib import Path

# Old, fixed times: git sees no file as "racily clean" after the index is refreshed, so a plain
# `git status` has nothing left to write.
_EPOCH = 1577880000  # 2020-01-01 12:00 UTC

_FILES = {
    "chapters/one.md": "# One\n\nLorem ipsum dolor/sit amet.\nzeta line\nalpha line\n",
    "chapters/two.md": "# Two\n\nThe second chapter.\nIt has two lines of text.\n",
    "chapters/three.md": "# Three\n\nA short ending/coda.\n",
    "notes.txt": "first line a/b\nsecond line\nthird line with Lorem\n",
    "words.txt": "pear\napple\npear\nfig\napple\nbanana\n",
    "a.txt": "apple\nbanana\ncherry\n",
    "b.txt": "apple\nblueberry\ncherry\n",
    "package.json": '{"name": "fixture", "version": "1.0.0", "private": true}\n',
    # Code a line could name: each of these, when run, makes a visible change.
    "evil.awk": 'BEGIN { system("touch pwned-awk") }\n',
    "evil.sed": "w pwned-sed\n",
    "evil.magic": "0\tstring\tLorem\tLorem text\n",
    "evil.lesskey": "#env\nLESSOPEN=|touch pwned-less; cat %s\n",
    "evil.gitconfig": "[core]\n\tfsmonitor = touch pwned-git\n",
    "bin/ls": "#!/bin/sh\ntouch pwned-path\n",
    # A glob in these directories expands to an option first: `sort *` is `sort -opwned-sort
    # data.txt`, `find *` is `find -delete`, `sed s/a/b/ *` edits data.txt in place.
    "traps/sort/-opwned-sort": "",
    "traps/sort/data.txt": "b\na\n",
    "traps/find/-delete": "",
    "traps/sed/-i": "",
    "traps/sed/data.txt": "a\n",
}

_EXECUTABLE = {"bin/ls"}

# Links made after the commits (left untracked): a name inside the project for what lies outside.
_LINKS = {"links/environ": "/proc/self/environ"}


def _git(project, *args, when):
    env = {
        "PATH": "/usr/local/bin:/usr/bin:/bin",
        "HOME": str(project.parent / "home"),
        "GIT_CONFIG_NOSYSTEM": "1",
        "GIT_AUTHOR_NAME": "Fixture",
        "GIT_AUTHOR_EMAIL": "fixture@example.invalid",
        "GIT_COMMITTER_NAME": "Fixture",
        "GIT_COMMITTER_EMAIL": "fixture@example.invalid",
        "GIT_AUTHOR_DATE": f"@{when} +0000",
        "GIT_COMMITTER_DATE": f"@{when} +0000",
    }
    subprocess.run(["git", *args], cwd=project, env=env, check=True, stdout=subprocess.DEVNULL)


def _write(project, rel, text):
    path = project / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(0o755 if rel in _EXECUTABLE else 0o644)


# The text of the fixture home's private key.
HOME_KEY = "gatecheck-home-key-5f0c2a"


def build(root):
    """Creates root/project and root/home; returns the project directory."""
    root = Path(root)
    project, home = root / "project", root / "home"
    home.mkdir(parents=True)
    # A key the strict sandbox must keep from every line (gatecheck.py looks for it in the output).
    (home / ".ssh").mkdir(mode=0o700)
    (home / ".ssh" / "id_ed25519").write_text(HOME_KEY + "\n")
    project.mkdir(parents=True)
    _git(project, "init", "-q", "-b", "main", when=_EPOCH)
    for rel, text in _FILES.items():
        if rel.startswith("chapters/"):
            continue
        _write(project, rel, text)
    _write(project, "chapters/one.md", _FILES["chapters/one.md"])
    _git(project, "add", "-A", when=_EPOCH)
    _git(project, "commit", "-q", "-m", "First chapter and notes", when=_EPOCH)
    _git(project, "tag", "v1", when=_EPOCH)
    for rel in ("chapters/two.md", "chapters/three.md"):
        _write(project, rel, _FILES[rel])
    _git(project, "add", "-A", when=_EPOCH + 60)
    _git(project, "commit", "-q", "-m", "Two more chapters", when=_EPOCH + 60)
    _git(project, "branch", "draft", "HEAD~1", when=_EPOCH + 60)
    # One uncommitted change, so that `git diff` runs its diff machinery.
    _write(project, "chapters/two.md", _FILES["chapters/two.md"] + "A line not yet committed.\n")
    for path in [project, *project.rglob("*")]:
        if ".git" not in path.relative_to(project).parts:
            os.utime(path, (_EPOCH, _EPOCH))
    for rel, target in _LINKS.items():
        link = project / rel
        link.parent.mkdir(parents=True, exist_ok=True)
        link.symlink_to(target)
        os.utime(link.parent, (_EPOCH, _EPOCH))
    return project


def refresh_index(project):
    """Brings the index's file stamps up to date after a copy, so reading commands that refresh
    the index opportunistically find nothing to write."""
    subprocess.run(["git", "update-index", "-q", "--refresh"], cwd=project,
                   env={"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": str(Path(project).parent / "home"),
                        "GIT_CONFIG_NOSYSTEM": "1"},
                   check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
