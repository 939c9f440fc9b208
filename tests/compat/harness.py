"""Shared parts of the compatibility suite: running a process in a clean environment with a
time limit and a process-count limit on its whole process group, hiding the system's Perl
from a process, reading the TAP a test prints, and evenly rewriting the text that
legitimately differs between a perl run and a packed run (paths, the script's name)."""

import dataclasses
import os
import re
import shutil
import signal
import subprocess
import time

# What the reference runs of the suites used: no variables but these.
CLEAN_PATH = "/usr/local/bin:/usr/bin:/bin"

# A process group with more processes than this at once is taken for a program that keeps
# starting itself (a `$^X` that runs the packed program instead of a perl) and is killed.
MAX_PROCESSES = 64

# The system's Perl, as a machine without Perl would lack it: the module directories (those
# of @INC are added at run time), the Perl library and the perl executables. /usr/bin stays,
# so that /bin/sh and the other base tools a program may run are still there.
PERL_DIRECTORIES = [
    "/etc/perl", "/usr/local/lib/x86_64-linux-gnu/perl", "/usr/local/share/perl",
    "/usr/lib/x86_64-linux-gnu/perl5", "/usr/share/perl5", "/usr/lib/x86_64-linux-gnu/perl-base",
    "/usr/lib/x86_64-linux-gnu/perl", "/usr/share/perl", "/usr/local/lib/site_perl",
]
PERL_FILE_GLOBS = ["/usr/lib/x86_64-linux-gnu/libperl.so*", "/usr/bin/perl", "/usr/bin/perl5*"]

# Run inside a private mount namespace (`unshare --mount --propagation private`): empty
# read-only tmpfs over each directory, /dev/null over each file, then the program itself
# (exec: it keeps the process id the runner watches).
_HIDE_SCRIPT = r"""
dirs=$1; files=$2; shift 2
for d in $dirs; do
  [ -d "$d" ] || continue
  mount -t tmpfs -o ro,mode=755 none "$d" || { echo "hide-perl: cannot hide $d" >&2; exit 125; }
done
for f in $files; do
  [ -e "$f" ] || continue
  mount --bind /dev/null "$f" || { echo "hide-perl: cannot hide $f" >&2; exit 125; }
done
exec "$@"
"""


def perl_inc_directories(perl="perl"):
    """The absolute directories of the system perl's @INC (empty when perl cannot run)."""
    try:
        out = subprocess.run([perl, "-e", 'print "$_\\n" for @INC'], capture_output=True,
                             env={"PATH": CLEAN_PATH}, timeout=30).stdout.decode()
    except (OSError, subprocess.SubprocessError):
        return []
    return [d for d in out.splitlines() if d.startswith("/")]


def hide_perl_prefix(extra_directories=()):
    """The command prefix that runs a program with the system's Perl hidden."""
    import glob
    dirs = []
    for d in list(PERL_DIRECTORIES) + list(extra_directories):
        if d not in dirs and " " not in d:
            dirs.append(d)
    files = sorted({f for g in PERL_FILE_GLOBS for f in glob.glob(g)})
    return ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", _HIDE_SCRIPT,
            "hide-perl", " ".join(dirs), " ".join(files)]


def clean_env(home, tmpdir, extra=None):
    # One fixed hash order for perl and the packed program alike: tests that print a hash in
    # its own order (`each`, `keys`) then print the same lines under both.
    env = {"PATH": CLEAN_PATH, "HOME": home, "TMPDIR": tmpdir,
           "PERL_HASH_SEED": "0", "PERL_PERTURB_KEYS": "0"}
    env.update(extra or {})
    return env


@dataclasses.dataclass
class Result:
    status: int            # exit status, or -SIGNAL
    stdout: bytes
    stderr: bytes
    elapsed: float
    timed_out: bool = False
    runaway: bool = False
    error: str = ""        # the program could not be started
    pid: int = 0

    def how_it_ended(self, timeout=None):
        if self.error:
            return "could not start: " + self.error
        if self.timed_out:
            return "killed after the %s s time limit" % (timeout if timeout else "?")
        if self.runaway:
            return "killed: more than %d processes at once (a program that starts itself again?)" % MAX_PROCESSES
        if self.status < 0:
            try:
                name = signal.Signals(-self.status).name
            except ValueError:
                name = "signal %d" % -self.status
            return "killed by " + name
        return "exit %d" % self.status


def _group_size(pgid):
    n = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(b")") + 2:].split()
        if len(fields) > 2 and int(fields[2]) == pgid and fields[0] != b"Z":
            n += 1
    return n


def _kill_group(pgid):
    try:
        os.killpg(pgid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def run(argv, cwd, env, out_dir, stdin=None, timeout=60, max_processes=MAX_PROCESSES, name="run"):
    """Runs argv in its own process group (session), standard output and error to files in
    out_dir, standard input from the bytes `stdin` (or /dev/null). Kills the whole group when
    the time limit passes, when it holds more than max_processes processes, and after the
    program ends (so that nothing it left behind runs on)."""
    os.makedirs(out_dir, exist_ok=True)
    out_path = os.path.join(out_dir, name + ".stdout")
    err_path = os.path.join(out_dir, name + ".stderr")
    in_path = os.devnull
    if stdin is not None:
        in_path = os.path.join(out_dir, name + ".stdin")
        with open(in_path, "wb") as f:
            f.write(stdin)
    start = time.monotonic()
    timed_out = runaway = False
    with open(in_path, "rb") as fin, open(out_path, "wb") as fout, open(err_path, "wb") as ferr:
        try:
            proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=fin, stdout=fout, stderr=ferr,
                                    start_new_session=True, close_fds=True)
        except OSError as e:
            return Result(127, b"", b"", 0.0, error=str(e))
        pid = proc.pid
        next_count = start + 0.2
        while True:
            try:
                proc.wait(timeout=0.1)
                break
            except subprocess.TimeoutExpired:
                pass
            now = time.monotonic()
            if now - start > timeout:
                timed_out = True
            elif now >= next_count:
                next_count = now + 0.2
                runaway = _group_size(proc.pid) > max_processes
            if timed_out or runaway:
                _kill_group(proc.pid)
                proc.wait()
                break
        _kill_group(proc.pid)
    elapsed = time.monotonic() - start
    with open(out_path, "rb") as f:
        stdout = f.read()
    with open(err_path, "rb") as f:
        stderr = f.read()
    return Result(proc.returncode, stdout, stderr, elapsed, timed_out, runaway, pid=pid)


def copy_tree(src, dst):
    shutil.copytree(src, dst, symlinks=True)


def text(data):
    return data.decode("utf-8", "surrogateescape")


def head(data, lines=3, width=200):
    """The first non-empty lines of some output, each cut to `width` characters, joined by ' | '."""
    out = []
    for line in text(data).splitlines():
        line = line.rstrip()
        if not line:
            continue
        out.append(line if len(line) <= width else line[:width] + "...")
        if len(out) == lines:
            break
    return " | ".join(out)


def tail(data, lines=3, width=200):
    out = [l.rstrip() for l in text(data).splitlines() if l.strip()][-lines:]
    return " | ".join(l if len(l) <= width else l[:width] + "..." for l in out)


class Rewriter:
    """Rewrites the parts of a run's output that legitimately differ between the perl run and
    the packed run, the same way for both: the run's own directories become fixed words (and
    what the program names directly under <TMP>, e.g. File::Temp's random names, <TMP>/<NAME>),
    the run's process id <PID>, a reference's address (0x<ADDR>), a loopback server's port
    (127.0.0.1:<PORT>), and every form of the program's name (`t/foo.t`, `t/foo`,
    `./t/foo`, `foo.t`) <PROG>."""

    # A server the program starts on the loopback address gets a port of the kernel's
    # choosing, which differs between any two runs.
    _loopback_port = re.compile(r"\b(127\.0\.0\.1|localhost|\[::1\]):\d{2,5}\b")

    def __init__(self, places, names, extra=(), pid=0):
        self._args = (places, names, extra)
        # places: [(path, word)]; longer paths first so that a directory inside another wins.
        pairs = []
        for path, word in places:
            for p in {path, os.path.realpath(path)}:
                pairs.append((p.rstrip("/"), word))
        pairs.sort(key=lambda pw: -len(pw[0]))
        self._places = [(re.compile(re.escape(p) + r"(?![\w.-])"), w) for p, w in pairs if p]
        alternatives = sorted({re.escape(n) for n in names if n}, key=len, reverse=True)
        self._name = None
        if alternatives:
            self._name = re.compile(r"(?<![\w/.-])(?:\./)?(?:%s)(?![\w.-])" % "|".join(alternatives))
        self._extra = [(re.compile(p), r) for p, r in extra]
        # (never a TAP test number that happens to equal it: "ok 1875")
        self._pid = re.compile(r"(?<!\d)(?<!ok )%d(?!\d)" % pid) if pid >= 1000 else None

    def without_pid(self):
        """The same rewriting, but leaving the process id as it is: a number in the output that
        merely equals one run's process id must not make the two runs differ."""
        return Rewriter(*self._args)

    def __call__(self, s):
        for pattern, word in self._places:
            s = pattern.sub(lambda m, w=word: w, s)
        s = self._tmp_child.sub("<TMP>/<NAME>", s)
        s = self._address.sub("(0x<ADDR>)", s)
        s = self._loopback_port.sub(r"\1:<PORT>", s)
        if self._pid:
            s = self._pid.sub("<PID>", s)
        if self._name:
            s = self._name.sub("<PROG>", s)
        for pattern, replacement in self._extra:
            s = pattern.sub(replacement, s)
        return s


def program_names(relpath, exe_relpath):
    """Every form under which a program's name shows in its output, perl's and packed."""
    names = {relpath, exe_relpath, os.path.basename(relpath), os.path.basename(exe_relpath)}
    return sorted(names)


Rewriter._tmp_child = re.compile(r"<TMP>/[^/\s'\"]+")
Rewriter._address = re.compile(r"\(0x[0-9a-f]+\)")  # ARRAY(0x55e29a09fad0): differs from run to run

_TAP_LINE = re.compile(r"^\s*(?:not ok\b|ok\b|1\.\.\d+|Bail out!)")


def tap_lines(stdout, rewrite=lambda s: s):
    """The lines of TAP that the comparison looks at, in order: the plan (with a SKIP
    directive if any), every `ok`/`not ok` line with its number, description and directive
    (subtests keep their indentation), and `Bail out!`. Comment lines are left out: their
    content (paths, timings, diagnostics) may legitimately differ."""
    out = []
    for line in text(stdout).splitlines():
        line = line.rstrip()
        if _TAP_LINE.match(line):
            out.append(rewrite(line))
    return out


def first_difference(a, b, a_alt=None, b_alt=None):
    """Index and the two lines (None past the end) at which the lists a and b first differ,
    or None when they are equal. a_alt and b_alt, when given, are the same lines rewritten
    another way (without the process id): a line then differs only if it differs both ways."""
    def at(lines, i):
        return lines[i] if lines is not None and i < len(lines) else None
    for i in range(max(len(a), len(b))):
        x, y = at(a, i), at(b, i)
        if x != y and (a_alt is None or b_alt is None or at(a_alt, i) != at(b_alt, i)):
            return i, x, y
    return None


def shell_quote(args):
    import shlex
    return " ".join(shlex.quote(a) for a in args)
