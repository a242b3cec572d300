#!/usr/bin/env bash
# Checks that the code the README shows is the code of the examples that CI builds and runs.
# An example marks a region with "// README: begin NAME" ... "// README: end"; the README puts
# "<!-- example: FILE NAME -->" on the line before a ```cpp block, which must equal that region
# with the marker's indentation removed. Every region is shown exactly once.
set -euo pipefail
readme="$1"; examples="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0

# The regions of every example, one file per region: FILE.NAME.
for src in "$examples"/readme_*.cpp; do
  file="$(basename "$src")"
  awk -v out="$work/region." -v file="$file" '
    /\/\/ README: begin / {
      name = $NF; indent = index($0, "//") - 1; target = out file "." name; printf "" > target; inside = 1; next
    }
    /\/\/ README: end/ { inside = 0; close(target); next }
    inside { line = $0; if (substr(line, 1, indent) ~ /^ *$/) line = substr(line, indent + 1); print line > target }
  ' "$src"
done

# The blocks of the README.
awk -v out="$work/shown." '
  /^<!-- example: .* -->$/ { target = out $3 "." $4; pending = 1; next }
  pending && /^```cpp$/ { pending = 0; inside = 1; printf "" > target; next }
  pending { print "README: the line after <!-- example: " $3 " " $4 " --> is not ```cpp" > "/dev/stderr"; exit 1 }
  inside && /^```$/ { inside = 0; close(target); next }
  inside { print > target }
' "$readme" || status=1

for region in "$work"/region.*; do
  [ -e "$region" ] || continue
  key="${region#"$work"/region.}"
  if [ ! -e "$work/shown.$key" ]; then
    echo "README does not show the region ${key%.*} ${key##*.}"; status=1
  elif ! diff -u "$work/shown.$key" "$region" > "$work/diff"; then
    echo "README differs from ${key%.*} region ${key##*.} (- README, + example):"; cat "$work/diff"; status=1
  fi
done
for shown in "$work"/shown.*; do
  [ -e "$shown" ] || continue
  key="${shown#"$work"/shown.}"
  [ -e "$work/region.$key" ] || { echo "README shows ${key%.*} region ${key##*.}, which no example has"; status=1; }
done
[ "$status" -eq 0 ] && echo "README shows the examples' code"
exit "$status"
