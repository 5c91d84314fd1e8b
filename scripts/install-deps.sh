#!/usr/bin/env bash
# Installs the Debian packages that building the program and running the
# demo need, when missing; with --test, also those of the tests, the
# sanitizer and fuzz builds, the static checks and the benchmarks. As root it
# runs apt-get; otherwise it prints the command to run.
#   scripts/install-deps.sh [--test]
set -euo pipefail

# The build; dpkg-dev for the package's dependencies, which cpack asks
# dpkg-shlibdeps for; Python for the demo's sample service; man-db for the
# README's `man -l`, which a minimal system lacks.
packages=(g++ cmake make pkg-config libcurl4-openssl-dev libssl-dev libre2-dev
  libutf8proc-dev libmimalloc-dev dpkg-dev python3 man-db)
case "${1:-}" in
  "") ;;
  --test)
    packages+=(libgtest-dev python3-pyte python3-matplotlib clang clang-tidy
      libclang-rt-14-dev openssl ca-certificates mandoc lintian git
      parallel openssh-server openssh-client rsync strace tmux)
    ;;
  *)
    echo "usage: $0 [--test]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "missing packages; run: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
