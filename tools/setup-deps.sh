#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libcurl4-openssl-dev libsqlite3-dev libre2-dev
  nlohmann-json3-dev libssl-dev libzstd-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ca-certificates
)
if [[ "${PALVO_SETUP_TEST:-0}" == 1 ]]; then
  # Browser test of the dashboard, fuzz targets (clang and its fuzzer and sanitizer
  # runtimes), the official client libraries' test (node, npm).
  packages+=(chromium chromium-driver clang libclang-rt-14-dev python3 curl nodejs npm)
fi
if [[ "${PALVO_SETUP_BENCH:-0}" == 1 ]]; then
  packages+=(wrk nginx-light python3 curl)
fi

missing=()
for p in "${packages[@]}"; do
  # Some builds of nodejs carry npm and conflict with Debian's npm package.
  [[ $p == npm ]] && command -v npm >/dev/null 2>&1 && continue
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [[ ${#missing[@]} -gt 0 ]]; then
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null 2>&1 || { echo "setup: run as root (or with sudo) to install: ${missing[*]}" >&2; exit 1; }
    sudo="sudo"
  fi
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [[ "${PALVO_SETUP_TEST:-0}" == 1 ]]; then
  # The client libraries' test: the versions of its lock file, installed again when the lock changed.
  clients="$(cd "$(dirname "$0")/.." && pwd)/tests/clients"
  stamp="$clients/node_modules/.installed-package-lock.json"
  if ! cmp -s "$clients/package-lock.json" "$stamp"; then
    echo "installing the client libraries in tests/clients"
    if (cd "$clients" && npm ping --loglevel=silent >/dev/null 2>&1); then
      (cd "$clients" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
      cp "$clients/package-lock.json" "$stamp"
    else
      # Without the registry the rest of the tests still run; that one test reports itself skipped.
      rm -rf "$clients/node_modules"
      echo "WARNING: the npm registry cannot be reached; the client libraries' test will be skipped" >&2
    fi
  fi
fi
