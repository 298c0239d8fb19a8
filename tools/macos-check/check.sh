#!/bin/sh
# Syntax and type check of the macOS native files on Linux: clang with an
# Apple target, ARC and blocks, against the declarations-only shim beside this
# script. Never produces objects (-fsyntax-only), so nothing is linked.
#
# usage: tools/macos-check/check.sh [files...]
#   default files: every .mm and .cpp under agent/platform_darwin/native/
#   ARCHS   targets to check (default "x86_64 arm64")
#   MIN_MACOS  deployment target (default 14.0, the one the app is built for)
#   CLANG   compiler (default clang++-16, else clang++)
# arm64 needs Debian's libc6-dev-arm64-cross and libstdc++-12-dev-arm64-cross.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
MIN=${MIN_MACOS:-14.0}
ARCHS=${ARCHS:-"x86_64 arm64"}
CLANG=${CLANG:-$(command -v clang++-16 || command -v clang++ || echo clang++)}
GCCV=${GCCV:-12}

if [ $# -eq 0 ]; then
  set -- $(find "$ROOT/agent/platform_darwin/native" -type f \( -name '*.mm' -o -name '*.cpp' \) | sort)
fi
[ $# -gt 0 ] || { echo "macos-check: no native files found"; exit 1; }

# Debian's libc and libstdc++ headers stand in for the SDK's C and C++ ones:
#  -U__nonnull    clang predefines it as a nullability keyword on Apple
#                 targets; glibc wants its own macro
#  -D_GNU_SOURCE  libstdc++ expects it (clang sets it only for Linux targets)
# OpenSSL's headers are the project's own dependency; its configuration
# header lives in the x86_64 directory, searched last.
includes() {
  case $1 in
    x86_64)
      echo "-isystem /usr/include/c++/$GCCV -isystem /usr/include/x86_64-linux-gnu/c++/$GCCV" \
           "-isystem /usr/include/x86_64-linux-gnu"
      ;;
    arm64)
      x=/usr/aarch64-linux-gnu/include
      [ -d "$x/c++/$GCCV" ] || {
        echo "macos-check: arm64 needs libc6-dev-arm64-cross libstdc++-$GCCV-dev-arm64-cross" >&2
        return 1
      }
      echo "-isystem $x/c++/$GCCV -isystem $x/c++/$GCCV/aarch64-linux-gnu -isystem $x" \
           "-idirafter /usr/include/x86_64-linux-gnu"
      ;;
    *) echo "macos-check: unknown arch $1" >&2; return 1 ;;
  esac
}

# The project's own warning set, plus what matters most at this boundary:
# calls above the deployment target, nullability, lossy conversions.
WARN="-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
 -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
 -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough
 -Werror -Werror=unguarded-availability -Werror=unguarded-availability-new
 -Wnullable-to-nonnull-conversion -Werror=deprecated-declarations
 -Wfloat-conversion -Wshorten-64-to-32"

rc=0
passed=0
failed=0
for arch in $ARCHS; do
  inc=$(includes "$arch") || { rc=1; failed=$((failed + 1)); continue; }
  for f in "$@"; do
    case $f in
      *.mm) lang="-x objective-c++ -fobjc-arc -fblocks" ;;
      *) lang="-x c++" ;;
    esac
    # shellcheck disable=SC2086
    if $CLANG -target "$arch-apple-macos$MIN" -fsyntax-only -std=c++20 \
        -U__nonnull -D_GNU_SOURCE -nostdinc++ \
        -isystem "$HERE/shim" $inc -I "$ROOT/agent" \
        $WARN ${EXTRA:-} $lang "$f"; then
      echo "ok   $arch ${f#"$ROOT"/}"
      passed=$((passed + 1))
    else
      echo "FAIL $arch ${f#"$ROOT"/} (macOS $MIN)"
      failed=$((failed + 1))
      rc=1
    fi
  done
done
echo "macos-check: $passed passed, $failed failed"
exit $rc
