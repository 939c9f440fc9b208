#!/bin/bash
# Instructions executed at start-up (callgrind's total Ir) by two packed programs: a
# hello-world and a program that loads 20 core modules, and of those the instructions spent
# unpacking archive entries (bfs_iter_get_file, inclusive: inflating compressed ones). Each
# is packed with `ferrule pack` from BIN_DIR and the given pack options (for instance
# --compress), run once to extract the Perl library, then run under callgrind with a fixed
# hash seed so that the counts repeat. Compare two builds by running it on each.
# Usage: bench/startup_instructions.sh [BIN_DIR [PACK_OPTION...]]   (needs valgrind)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$root/build/bin}" && pwd)
shift $(( $# > 0 ? 1 : 0 ))
work=$(mktemp -d /tmp/ferrule-instructions-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir tmp
export TMPDIR=$work/tmp PERL_HASH_SEED=0

printf 'print "hello, world\\n";\n' > hello.pl
{
  printf 'use %s;\n' strict warnings
  printf 'use %s ();\n' Carp List::Util Scalar::Util File::Spec File::Basename File::Temp \
    POSIX Data::Dumper Getopt::Long Time::Local Text::Wrap JSON::PP Storable Digest::MD5 \
    MIME::Base64 Cwd Time::HiRes Encode
  printf 'print "modules loaded\\n";\n'
} > modules.pl

for program in hello modules; do
  "$bin/ferrule" pack --launcher "$bin/ferrule-launcher" "$@" -o "$program" "$program.pl" > /dev/null
  ./"$program" > /dev/null
  valgrind --tool=callgrind --callgrind-out-file=callgrind.out ./"$program" > /dev/null 2> log
  unpacking=$(callgrind_annotate --inclusive=yes --threshold=100 callgrind.out 2> /dev/null |
              sed -n 's/^ *\([0-9,]*\) .*:bfs_iter_get_file .*$/\1/p' | head -1)
  printf '%-8s %s instructions, %s of them unpacking entries\n' "$program" \
    "$(sed -n 's/^==[0-9]*== Collected : //p' log)" "${unpacking:-0}"
done
