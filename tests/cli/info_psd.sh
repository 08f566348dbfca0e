#!/usr/bin/env bash
# `varnix info` on Photoshop documents: mode, depth, channels, layer count and names.
set -u
varnix=$1
corpus=${VARNIX_CORPUS:-$3}
if [ ! -f "$corpus/psd/hopper.psd" ]; then
  echo "corpus not found at $corpus (set VARNIX_CORPUS): skipped"
  exit 0
fi
fail() { echo "$1"; exit 1; }
line=$("$varnix" info "$corpus/psd/hopper.psd") || fail "info failed"
[[ $line == *"RGB, 8 bit per channel, 3 channels, 2 layers: Background|Background copy"* ]] || fail "unexpected: $line"
line=$("$varnix" info "$corpus/psd/4x4_16bit_cmyk.psd") || fail "info failed"
[[ $line == *"CMYK, 16 bit per channel"* ]] || fail "unexpected: $line"
echo "varnix info on PSD: ok"
