#!/usr/bin/env bash
# `varnix info` on DICOM files: the technical fields, and personal data only with --tags.
set -u
varnix=$1
corpus=${VARNIX_CORPUS:-$3}
file=$corpus/dicom/MR_small.dcm
if [ ! -f "$file" ]; then
  echo "corpus not found at $corpus (set VARNIX_CORPUS): skipped"
  exit 0
fi
fail() { echo "$1"; exit 1; }
line=$("$varnix" info "$file") || fail "info failed"
for want in "64 x 64" "modality MR" "rows 64, columns 64" "bits stored 16 of 16" "1.2.840.10008.1.2.1" "window 600 / 1600"; do
  [[ $line == *"$want"* ]] || fail "missing \"$want\" in: $line"
done
[[ $line != *CompressedSamples* ]] || fail "the patient's name is shown without --tags: $line"
all=$("$varnix" info --tags "$file") || fail "info --tags failed"
grep -q '(0010,0010) PN \[CompressedSamples^MR1\]' <<<"$all" || fail "--tags does not list the patient's name"
frames=$("$varnix" info "$corpus/dicom/emri_small.dcm") || fail "info failed on a multi-frame file"
[[ $frames == *"10 frames"* ]] || fail "frame count missing: $frames"
echo "varnix info on DICOM: ok"
