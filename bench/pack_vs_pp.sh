#!/bin/bash
# Packing, side by side with PAR::Packer's `pp -c` (which also compiles the script to find
# what it loads): CPU time (user + system, the packer and every process it starts), wall time
# and peak memory (the largest resident set of the packer or any process it starts, as
# /usr/bin/time reports it) for perltidy and a Mojolicious::Lite web app. The two packers run
# alternately, RUNS times each, with a warm scan cache (one pack of each program first);
# medians and the ratio ferrule / pp are printed.
# Usage: bench/pack_vs_pp.sh [BUILD_DIR [RUNS]]   (needs pp, perltidy, Mojolicious:
# bash scripts/install-deps --bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-5}
ferrule=$build/bin/ferrule
work=$(mktemp -d /tmp/ferrule-packbench-XXXXXX)
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work/tmp PAR_GLOBAL_TEMP=$work/par XDG_CACHE_HOME=$work/cache
mkdir -p "$TMPDIR"
cd "$work"

cp /usr/bin/perltidy perltidy.pl
cat > webapp.pl <<'APP'
use Mojolicious::Lite -signatures;
get '/' => sub ($c) { $c->render(text => 'Hello World!') };
app->start;
APP

measure() {  # measure OUT COMMAND...: appends "cpu wall maxrss_kb" to OUT
  local out=$1
  shift
  /usr/bin/time -f '%U %S %e %M' -o "$work/time" "$@" > /dev/null 2>&1
  awk '{ printf "%.2f %.2f %d\n", $1 + $2, $3, $4 }' "$work/time" >> "$out"
}
median() {  # median COLUMN FILE
  cut -d' ' -f"$1" "$2" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

printf '%-9s %-8s %9s %9s %11s\n' program packer 'cpu s' 'wall s' 'peak MB'
for prog in perltidy webapp; do
  "$ferrule" pack "$prog.pl" -o "$prog.ferrule" > /dev/null 2>&1
  pp -c -o "$prog.pp" "$prog.pl" > /dev/null 2>&1
  : > "$prog.f.times"
  : > "$prog.p.times"
  for _ in $(seq "$runs"); do
    measure "$prog.f.times" "$ferrule" pack "$prog.pl" -o "$prog.ferrule"
    measure "$prog.p.times" pp -c -o "$prog.pp" "$prog.pl"
  done
  for packer in ferrule pp; do
    file=$prog.${packer:0:1}.times
    printf '%-9s %-8s %9s %9s %11.1f\n' "$prog" "$packer" "$(median 1 "$file")" "$(median 2 "$file")" \
      "$(awk -v k="$(median 3 "$file")" 'BEGIN { print k / 1024 }')"
  done
  printf '%-9s %-8s %9.2f %9.2f %11.2f\n' "$prog" 'ratio' \
    "$(awk -v a="$(median 1 "$prog.f.times")" -v b="$(median 1 "$prog.p.times")" 'BEGIN { print a / b }')" \
    "$(awk -v a="$(median 2 "$prog.f.times")" -v b="$(median 2 "$prog.p.times")" 'BEGIN { print a / b }')" \
    "$(awk -v a="$(median 3 "$prog.f.times")" -v b="$(median 3 "$prog.p.times")" 'BEGIN { print a / b }')"
done
echo "sizes: perltidy ferrule $(stat -c %s perltidy.ferrule) pp $(stat -c %s perltidy.pp);" \
     "webapp ferrule $(stat -c %s webapp.ferrule) pp $(stat -c %s webapp.pp)"
