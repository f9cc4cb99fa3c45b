#!/usr/bin/env bash
# The catalogue's export and import with a password on a 500,000-file
# catalogue (about 250 MB, made by ombrisca-make-catalogue) against 7-Zip on
# the same file in the same run: `ombrisca-cli db-export` against
# `7z a -tzip -mem=AES256`, and `ombrisca-cli db-import` (extract, the full
# integrity check, the swap, the catalogue opened again) against `7z x` of
# the same archive. Rounds alternate ours / 7-Zip; medians are compared.
# Both imports read the same archive from the page cache and write to the
# same filesystem; ours also flushes the new catalogue to the disk (it is
# the user's catalogue from then on), which 7z does not.
# Target: 7-Zip time / our time at least 0.8, each.
#
# usage: bench_archive.sh OMBRISCA_CLI OMBRISCA_MAKE_CATALOGUE [FILES]
# BENCH_ROUNDS sets the number of rounds (5).
set -euo pipefail

readonly kRounds=${BENCH_ROUNDS:-5}
readonly kTarget=0.8
cli=$(realpath "$1")
make_catalogue=$(realpath "$2")
files=${3:-500000}
command -v 7z >/dev/null || { echo "bench_archive: 7z is needed (p7zip-full)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/bench_archive.XXXXXX")
trap 'rm -rf "$work"' EXIT
export OMBRISCA_DATA_DIR="$work/data" OMBRISCA_HOME="$work/home"
mkdir -p "$OMBRISCA_DATA_DIR" "$OMBRISCA_HOME" "$work/ref" "$work/out"
"$make_catalogue" "$OMBRISCA_DATA_DIR/ombrisca.db" "$files" >/dev/null
cp "$OMBRISCA_DATA_DIR/ombrisca.db" "$work/ref/ombrisca.db"
mb=$(( $(stat -c %s "$work/ref/ombrisca.db") / 1048576 ))
readonly password="Bench-Segreto-42"
printf '%s\n' "$password" >"$work/pw"

seconds() { python3 -c 'import sys; print("%.3f" % (float(sys.argv[2]) - float(sys.argv[1])))' "$@"; }
now() { date +%s.%N; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
path_of() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }

# The archive both imports read.
archive=$(path_of "$("$cli" db-export --password-file "$work/pw" 2>/dev/null)" path)
mv "$archive" "$work/archive.zip"

# The import's own steps, from its log lines: extraction, check (with the
# flush), the swap, and what is left of the run (the session, the new
# catalogue opened and read again, the exit).
log="$OMBRISCA_DATA_DIR/ombrisca.log"
import_steps() { # import_steps TOTAL_SECONDS
  python3 - "$log" "$1" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
extract, check = map(int, re.findall(r"estratto in (\d+) ms, controllato in (\d+) ms", text)[-1])
replaced = int(re.findall(r"catalogo sostituito dopo (\d+) ms", text)[-1])
total = round(float(sys.argv[2]) * 1000)
print(extract, check, replaced - extract - check, total - replaced)
PY
}
steps_extract=() steps_check=() steps_swap=() steps_rest=()
ours_export=() theirs_export=() ours_import=() theirs_import=()
for round in $(seq "$kRounds"); do
  t0=$(now); out=$("$cli" db-export --password-file "$work/pw" 2>/dev/null); t1=$(now)
  ours_export+=("$(seconds "$t0" "$t1")"); rm -f "$(path_of "$out" path)"

  rm -f "$work/out/7z.zip"
  t0=$(now); 7z a -tzip -mem=AES256 -p"$password" "$work/out/7z.zip" "$work/ref/ombrisca.db" >/dev/null; t1=$(now)
  theirs_export+=("$(seconds "$t0" "$t1")")

  t0=$(now); out=$("$cli" db-import "$work/archive.zip" --password-file "$work/pw"); t1=$(now)
  ours_import+=("$(seconds "$t0" "$t1")"); rm -f "$(path_of "$out" kept)"
  read -r e c s r <<<"$(import_steps "${ours_import[-1]}")"
  steps_extract+=("$e") steps_check+=("$c") steps_swap+=("$s") steps_rest+=("$r")

  rm -rf "$work/out/x"
  t0=$(now); 7z x -y -p"$password" -o"$work/out/x" "$work/archive.zip" >/dev/null; t1=$(now)
  theirs_import+=("$(seconds "$t0" "$t1")")
  echo "round $round: export ${ours_export[-1]} s / 7z a ${theirs_export[-1]} s; import ${ours_import[-1]} s / 7z x ${theirs_import[-1]} s" >&2
done

report() { # report NAME OURS THEIRS
  local ratio
  ratio=$(python3 -c 'import sys; print("%.2f" % (float(sys.argv[2]) / float(sys.argv[1])))' "$2" "$3")
  local verdict=PASS
  python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) >= float(sys.argv[2]) else 1)' "$ratio" "$kTarget" || verdict=FAIL
  echo "$1: ours $2 s, 7-Zip $3 s, ratio $ratio (target >= $kTarget) $verdict"
}
echo "catalogue: $files files, $mb MiB; $kRounds rounds, medians"
report export "$(median "${ours_export[@]}")" "$(median "${theirs_export[@]}")"
report import "$(median "${ours_import[@]}")" "$(median "${theirs_import[@]}")"
echo "import steps (medians): extraction $(median "${steps_extract[@]}") ms, check $(median "${steps_check[@]}") ms," \
  "swap $(median "${steps_swap[@]}") ms, session start, reopening and exit $(median "${steps_rest[@]}") ms"
