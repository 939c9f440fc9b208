#!/bin/bash
# Start-up cost of the launcher: a packaged hello-world (the launcher, an archive with the
# script and a minimal set-up hook, run on the system libperl) against `perl hello.pl`,
# side by side in one hyperfine run. Prints hyperfine's table and the ratio of the medians
# (packaged / perl); the launcher should add next to nothing, a ratio of at most 1.15.
# A third contender, when a C compiler and the Perl headers are at hand, is a minimal
# program that embeds the same shared libperl (Debian's perl binary carries its own static
# copy of the interpreter): it shows what loading the shared library costs by itself.
# Usage: bench/startup.sh [BUILD_DIR]   (needs hyperfine and python3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
work=$(mktemp -d /tmp/ferrule-startup-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir tmp
export TMPDIR=$work/tmp
# The system's libperl, the library of the perl it is compared with.
export FERRULE_LIBPERL=${FERRULE_LIBPERL:-$(/sbin/ldconfig -p | awk '/libperl\.so\./ { print $NF; exit }')}

printf 'print "hello, world\\n";\n' > hello.pl
cp "$root/tests/e2e/fixtures/setup.pl" setup.pl
"$build/bin/ferrule" bundle --stub "$build/bin/ferrule-launcher" -o hello \
  '*SETUP=setup.pl' --entry '*SCRIPTNAME' hello.pl hello.pl=hello.pl > /dev/null
[ "$(./hello)" = "hello, world" ] || { echo "packaged hello-world does not run" >&2; exit 1; }

cat > embed.c <<'C'
#include <EXTERN.h>
#include <perl.h>
int main(int argc, char **argv, char **env) {
    PERL_SYS_INIT3(&argc, &argv, &env);
    PerlInterpreter *my_perl = perl_alloc();
    perl_construct(my_perl);
    int status = perl_parse(my_perl, NULL, argc, argv, NULL);
    if (status == 0) status = perl_run(my_perl);
    perl_destruct(my_perl);
    perl_free(my_perl);
    PERL_SYS_TERM();
    return status;
}
C
embedded=()
# shellcheck disable=SC2046
if cc -O2 $(perl -MExtUtils::Embed -e ccopts) embed.c -o embed "$FERRULE_LIBPERL" 2> /dev/null; then
  embedded=(-n "embedded libperl.so" "./embed hello.pl")
fi

hyperfine -N --warmup 20 --min-runs 200 --export-json startup.json --export-markdown startup.md \
  -n "perl hello.pl" "perl hello.pl" \
  -n "packaged hello" "./hello" "${embedded[@]}" > /dev/null
cat startup.md
python3 - <<'PY'
import json
results = {r["command"]: r for r in json.load(open("startup.json"))["results"]}
perl, packaged = results["perl hello.pl"]["median"], results["packaged hello"]["median"]
print(f"\nmedian: perl {perl * 1000:.2f} ms, packaged {packaged * 1000:.2f} ms, "
      f"ratio {packaged / perl:.3f} (target <= 1.15)")
if "embedded libperl.so" in results:
    embedded = results["embedded libperl.so"]["median"]
    print(f"median: embedded libperl.so {embedded * 1000:.2f} ms; "
          f"packaged / embedded {packaged / embedded:.3f}")
PY
