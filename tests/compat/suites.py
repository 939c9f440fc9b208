"""The CPAN test suites: each `pass:` test file of a distribution's MANIFEST runs under perl
and as a packed executable (system Perl hidden), and the two runs must agree on the exit
status and the TAP they print."""

import dataclasses
import os
import re
import shlex
import shutil

import harness


@dataclasses.dataclass
class Manifest:
    dist: str
    run: str
    packages: list
    passing: list
    notes: list

    def perl_switches(self):
        """The perl switches of the `run:` line (e.g. ['-It/lib']); a ValueError for a run
        line this runner cannot translate into packer options."""
        words = shlex.split(self.run)
        if len(words) < 2 or words[0] != "perl" or words[-1] != "t/FILE.t":
            raise ValueError("unexpected run line: %r" % self.run)
        switches = words[1:-1]
        for s in switches:
            if not re.fullmatch(r"-I\S+", s):
                raise ValueError("run line switch %r has no packer equivalent here" % s)
        return switches


def read_manifest(path):
    single, repeated = {}, {"pass": [], "note": []}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition(":")
            if not sep:
                continue
            value = value.strip()
            if key in repeated:
                repeated[key].append(value)
            elif key not in single:
                single[key] = value
    packages = (single.get("package", "") + " " + single.get("test-deps", "")).split()
    return Manifest(single.get("dist", os.path.basename(os.path.dirname(path))),
                    single.get("run", "perl t/FILE.t"), packages, repeated["pass"], repeated["note"])


def pack_switches(perl_switches):
    """The packer options that give a packed test what the perl switches give the perl run:
    `-It/lib` becomes `-I t/lib`."""
    out = []
    for s in perl_switches:
        out += ["-I", s[2:]]
    return out


def executable_for(test, tree=None):
    """Where the packed test goes: beside the test file, without `.t` (t/foo.t -> t/foo), or
    t/foo.packed when the tree already has a t/foo (Mojolicious has t/mojo/exception/)."""
    exe = test[:-2] if test.endswith(".t") else test + ".packed"
    if tree is not None and os.path.lexists(os.path.join(tree, exe)):
        exe = test[:-2] + ".packed"
    return exe


@dataclasses.dataclass
class Outcome:
    name: str               # e.g. "URI t/abs.t"
    verdict: str            # "pass", "fail" or "skip"
    reason: str = ""
    details: dict = dataclasses.field(default_factory=dict)


def run_test(ctx, manifest, tree, test, work):
    """Runs one test file under perl and packed, each in its own copy of the tree, and
    compares. `work` is this test's own directory (removed by the caller)."""
    name = "%s %s" % (manifest.dist, test)
    switches = manifest.perl_switches()
    exe = executable_for(test, tree)
    timeout = ctx.timeout

    # The perl run, as the suites' reference runs were made.
    perl_root = os.path.join(work, "perl", manifest.dist)
    harness.copy_tree(tree, perl_root)
    perl_env = harness.clean_env(_mkdir(work, "perl-home"), _mkdir(work, "perl-tmp"))
    perl_argv = ["perl"] + switches + [test]
    perl = harness.run(perl_argv, perl_root, perl_env, os.path.join(work, "out"), timeout=timeout,
                       name="perl")
    if perl.status != 0:
        return Outcome(name, "skip", "fails under perl here (%s): %s" % (
            perl.how_it_ended(timeout), harness.tail(perl.stderr, 2)))

    # Packed from the root of a second copy, with the system perl visible; run there, from
    # the root, with it hidden.
    packed_root = os.path.join(work, "packed", manifest.dist)
    harness.copy_tree(tree, packed_root)
    pack_env = harness.clean_env(_mkdir(work, "pack-home"), _mkdir(work, "pack-tmp"))
    pack_argv = ([ctx.ferrule, "pack"] + pack_switches(switches) + list(getattr(ctx, "pack_options", []))
                 + list(getattr(ctx, "case_options", {}).get(name, []))
                 + [test, "-o", exe])
    pack = harness.run(pack_argv, packed_root, pack_env, os.path.join(work, "out"),
                       timeout=ctx.pack_timeout, name="pack")
    repro = _reproduce(ctx, manifest, tree, test, pack_argv, exe)
    if pack.status != 0 or not os.path.isfile(os.path.join(packed_root, exe)):
        return Outcome(name, "fail", "pack fails (%s): %s" % (
            pack.how_it_ended(ctx.pack_timeout), harness.tail(pack.stderr, 3)),
            {"pack_failed": True, "pack_stderr": harness.text(pack.stderr)[-4000:], "repro": repro})
    packed_env = harness.clean_env(_mkdir(work, "packed-home"), _mkdir(work, "packed-tmp"))
    packed = harness.run(ctx.hide_prefix + [exe], packed_root, packed_env,
                         os.path.join(work, "out"), timeout=timeout, name="packed")

    rewrite_perl = harness.Rewriter([(perl_root, "<TREE>"), (perl_env["HOME"], "<HOME>"),
                                     (perl_env["TMPDIR"], "<TMP>")],
                                    harness.program_names(test, exe), ctx.inc_rewrites, perl.pid)
    rewrite_packed = harness.Rewriter([(packed_root, "<TREE>"), (packed_env["HOME"], "<HOME>"),
                                       (packed_env["TMPDIR"], "<TMP>")],
                                      harness.program_names(test, exe), ctx.inc_rewrites, packed.pid)
    want = harness.tap_lines(perl.stdout, rewrite_perl)
    got = harness.tap_lines(packed.stdout, rewrite_packed)
    details = {"perl_status": perl.how_it_ended(timeout), "packed_status": packed.how_it_ended(timeout),
               "packed_stderr": harness.text(packed.stderr)[:4000],
               "perl_stderr": harness.text(perl.stderr)[:2000], "repro": repro,
               "perl_seconds": round(perl.elapsed, 2), "packed_seconds": round(packed.elapsed, 2),
               "pack_seconds": round(pack.elapsed, 2)}
    difference = harness.first_difference(
        want, got, harness.tap_lines(perl.stdout, rewrite_perl.without_pid()),
        harness.tap_lines(packed.stdout, rewrite_packed.without_pid()))
    if difference is None and packed.status == perl.status and not (packed.timed_out or packed.runaway):
        return Outcome(name, "pass", "", details)
    reasons = []
    if packed.status != perl.status or packed.timed_out or packed.runaway:
        reasons.append("packed %s, perl %s" % (packed.how_it_ended(timeout), perl.how_it_ended(timeout)))
    if difference is not None:
        i, w, g = difference
        reasons.append("TAP line %d: perl %r, packed %r" % (
            i + 1, w if w is not None else "(end)", g if g is not None else "(end)"))
        details["tap_index"] = i
        details["tap_perl"] = w
        details["tap_packed"] = g
    stderr_head = harness.head(packed.stderr, 3)
    if stderr_head:
        reasons.append("stderr: " + stderr_head)
    return Outcome(name, "fail", "; ".join(reasons), details)


def _mkdir(base, name):
    path = os.path.join(base, name)
    os.makedirs(path, exist_ok=True)
    return path


def _reproduce(ctx, manifest, tree, test, pack_argv, exe):
    """Shell commands that redo the packed run by hand."""
    q = shlex.quote
    return "\n".join([
        "d=$(mktemp -d) && cp -a %s \"$d/%s\" && cd \"$d/%s\"" % (q(tree), manifest.dist, manifest.dist),
        "env -i PATH=%s HOME=\"$d\" %s" % (harness.CLEAN_PATH, harness.shell_quote(pack_argv)),
        "env -i PATH=%s HOME=\"$d\" TMPDIR=\"$d\" %s --hide-perl %s </dev/null" % (
            harness.CLEAN_PATH, q(ctx.runner), q(exe)),
        "# perl: env -i PATH=%s HOME=\"$d\" %s </dev/null" % (
            harness.CLEAN_PATH, harness.shell_quote(["perl"] + manifest.perl_switches() + [test])),
    ])


def remove(path):
    shutil.rmtree(path, ignore_errors=True)
