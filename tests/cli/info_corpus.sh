#!/usr/bin/env bash
# `varnix info` over every corpus file: one line per file (on stdout, or an error line on stderr),
# exit status 0 or 1, never a crash. Skips when the corpus is absent.
set -u
varnix=$1
corpus=${VARNIX_CORPUS:-$3}
if [ ! -f "$corpus/MANIFEST.tsv" ]; then
  echo "corpus not found at $corpus (set VARNIX_CORPUS): skipped"
  exit 0
fi
out=$(mktemp); err=$(mktemp); trap 'rm -f "$out" "$err"' EXIT
mapfile -t files < <(tail -n +2 "$corpus/MANIFEST.tsv" | cut -f1 | sed "s|^|$corpus/|")
"$varnix" info "${files[@]}" >"$out" 2>"$err"
rc=$?
if [ "$rc" -ne 0 ] && [ "$rc" -ne 1 ]; then
  echo "varnix info exited with $rc"; tail -n 5 "$err"; exit 1
fi
lines=$(( $(wc -l <"$out") + $(wc -l <"$err") ))
if [ "$lines" -ne "${#files[@]}" ]; then
  echo "expected ${#files[@]} lines, got $lines"; exit 1
fi
echo "varnix info: ${#files[@]} files, $(wc -l <"$out") read, $(wc -l <"$err") refused, exit $rc"
