#!/bin/bash
# Instructions executed at start-up (callgrind's total Ir), which unlike wall time repeat
# from run to run: perl itself against the executables `ferrule pack` makes of a
# hello-world, a program that loads 20 core modules, and perltidy formatting a small file,
# and of the packed programs' the instructions spent unpacking archive entries
# (bfs_iter_get_file, inclusive: inflating compressed ones). Each executable runs once first
# (its cache is warm), then under callgrind with a fixed hash seed. Pack options for every
# program may follow the build directory (e.g. --compress, --no-prebind, --static-perl).
# Compare two builds by running it on each.
# Usage: bench/startup_instructions.sh [BIN_DIR [PACK_OPTION...]]   (needs valgrind, perltidy)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$root/build/bin}" && pwd)
shift $(( $# > 0 ? 1 : 0 ))
launcher=$bin/ferrule-launcher
for option in "$@"; do
  [ "$option" = --static-perl ] && launcher=$bin/ferrule-launcher-static
done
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
cp /usr/bin/perltidy perltidy.pl
printf 'use strict;\nmy %%h=(a=>1,b=>[1,2,3]);\nfor my $k(sort keys %%h){print "$k\\n" if $h{$k}}\n' > small.pl

instructions() {
  valgrind --tool=callgrind --callgrind-out-file=callgrind.out "$@" > /dev/null 2> log
  sed -n 's/^==[0-9]*== Collected : //p' log
}
printf '%-9s %14s %14s %7s %12s\n' program perl packed ratio unpacking
for program in hello modules perltidy; do
  args=()
  [ "$program" = perltidy ] && args=(-st small.pl)
  "$bin/ferrule" pack --launcher "$launcher" "$@" -o "$program" "$program.pl" > /dev/null 2>&1
  ./"$program" "${args[@]}" > /dev/null
  perl_count=$(instructions perl "$program.pl" "${args[@]}")
  packed_count=$(instructions ./"$program" "${args[@]}")
  unpacking=$(callgrind_annotate --inclusive=yes --threshold=100 callgrind.out 2> /dev/null |
              sed -n 's/^ *\([0-9,]*\) .*:bfs_iter_get_file .*$/\1/p' | head -1)
  printf '%-9s %14s %14s %7s %12s\n' "$program" "$perl_count" "$packed_count" \
    "$(awk -v a="$packed_count" -v b="$perl_count" 'BEGIN { printf "%.3f", a / b }')" "${unpacking:-0}"
done
