#!/bin/sh
# Fails when a Mach-O executable loads a library from outside the system.
# A Mac that runs Velastro has only /usr/lib and /System; anything else that
# `otool -L` lists (a Homebrew path, /usr/local, an @rpath or
# @executable_path entry) stops the app at launch with "Library not loaded".
# Runs after the app is linked, and from tools/macos-check/check.sh on
# recorded otool output.
#
# usage: check-linkage.sh EXECUTABLE
#   OTOOL  the otool to run (default: otool)
set -eu
[ $# -eq 1 ] || { echo "usage: $0 EXECUTABLE" >&2; exit 2; }
exe=$1
listing=$("${OTOOL:-otool}" -L "$exe") || { echo "check-linkage: otool -L $exe failed" >&2; exit 1; }

# otool prints a header line per file (one per architecture of a universal
# binary) and, indented, one line per library: PATH (compatibility ...).
# Libraries print once each, with a count of what was allowed.
echo "$listing" | awk -v exe="$exe" '
  /^[ \t]/ {
    line = $0
    sub(/^[ \t]+/, "", line)
    sub(/ \(compatibility version.*$/, "", line)
    if (line ~ /^\/usr\/lib\// || line ~ /^\/System\//) { allowed++; next }
    if (!(line in seen)) { seen[line] = 1; print "check-linkage: " exe " loads " line " from outside the system" }
    bad++
  }
  END {
    if (allowed + bad == 0) { print "check-linkage: otool listed no libraries for " exe; exit 1 }
    if (bad > 0) {
      print "check-linkage: link these statically (see cmake/StaticDependencies.cmake)"
      exit 1
    }
    print "check-linkage: " exe ": " allowed " system libraries, nothing else"
  }' >&2
