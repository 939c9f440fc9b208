#!/bin/bash
# Start-up of packed programs, side by side in one hyperfine run per program: the system
# perl, `ferrule pack` executables (default: only shared objects compressed; stored;
# compressed; enveloped; static launcher) and `pp` executables
# (PAR::Packer, warm cache and empty cache); then sizes and packing times. The static
# launcher (--static-perl) needs libperl.a at build time.
# Usage: bench/pack_startup.sh [BUILD_DIR]   (needs hyperfine, pp, perltidy: scripts/install-deps)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
ferrule=$build/bin/ferrule
work=$(mktemp -d /tmp/ferrule-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work/tmp PAR_GLOBAL_TEMP=$work/par
mkdir -p "$TMPDIR"
cd "$work"

printf 'print "hello, world\\n";\n' > hello.pl
cp "$root/examples/core_modules.pl" modules.pl
cp /usr/bin/perltidy perltidy.pl
printf 'use strict;\nmy %%h=(a=>1,b=>[1,2,3]);\nfor my $k(sort keys %%h){print "$k\\n" if $h{$k}}\n' > small.pl

now() { date +%s.%N; }
declare -A pack_time
for prog in hello modules perltidy; do
  "$ferrule" pack "$prog.pl" -o "$prog.default" > /dev/null
  t0=$(now); "$ferrule" pack --no-compress "$prog.pl" -o "$prog.stored" > /dev/null
  t1=$(now); "$ferrule" pack --compress "$prog.pl" -o "$prog.z" > /dev/null
  "$ferrule" pack --envelope "$prog.pl" -o "$prog.env" > /dev/null
  "$ferrule" pack --static-perl "$prog.pl" -o "$prog.static" > /dev/null
  t2=$(now); pp -o "$prog.pp" "$prog.pl"
  t3=$(now)
  pack_time[$prog]=$(awk -v a="$t0" -v b="$t1" -v c="$t2" -v d="$t3" 'BEGIN { printf "ferrule %.2f s, pp %.2f s", b - a, d - c }')
done

args_for() { case $1 in perltidy) echo "-st small.pl";; *) echo "";; esac; }
# One table row per command: median and fastest run (the machine may be shared: the median
# is the number to read), and the median relative to perl's.
table() {
  perl -MJSON::PP -e '
    my ($base, @rows);
    for my $file (@ARGV) {
      open my $fh, "<", $file or die "$file: $!";
      my $json = decode_json(do { local $/; <$fh> });
      for my $r (@{ $json->{results} }) {
        my @t = sort { $a <=> $b } @{ $r->{times} };
        my $median = @t % 2 ? $t[$#t / 2] : ($t[@t / 2 - 1] + $t[@t / 2]) / 2;
        $base //= $median;
        push @rows, sprintf "| %s | %.1f | %.1f | %.2f |", $r->{command}, 1000 * $median, 1000 * $t[0], $median / $base;
      }
    }
    print "| Command | Median [ms] | Fastest [ms] | Median / perl |\n|:---|---:|---:|---:|\n", map { "$_\n" } @rows;
  ' "$@"
}
for prog in hello modules perltidy; do
  a=$(args_for "$prog")
  echo "## $prog"
  hyperfine -N --warmup 5 --min-runs 40 --export-json "$work/$prog.json" \
    -n "perl" "perl $prog.pl $a" \
    -n "ferrule default" "./$prog.default $a" \
    -n "ferrule stored" "./$prog.stored $a" \
    -n "ferrule compressed" "./$prog.z $a" \
    -n "ferrule enveloped" "./$prog.env $a" \
    -n "ferrule static" "./$prog.static $a" \
    -n "pp warm" "./$prog.pp $a" > /dev/null 2>&1
  hyperfine --runs 10 --prepare "rm -rf $PAR_GLOBAL_TEMP" --export-json "$work/$prog.cold.json" \
    -n "pp empty cache" "./$prog.pp $a" > /dev/null 2>&1
  table "$work/$prog.json" "$work/$prog.cold.json"
  echo
  echo "sizes: ferrule default $(stat -c %s $prog.default), stored $(stat -c %s $prog.stored), compressed $(stat -c %s $prog.z), static $(stat -c %s $prog.static), pp $(stat -c %s $prog.pp); packing: ${pack_time[$prog]}"
  echo
done

# Nothing left on disk after a --clean run.
"$ferrule" pack --clean modules.pl -o modules.clean > /dev/null
rm -rf "$TMPDIR"/*
./modules.clean --quiet
echo "files left in TMPDIR after a --clean run: $(find "$TMPDIR" -mindepth 1 | wc -l)"
