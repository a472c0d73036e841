#!/usr/bin/env bash
# Installs every Debian package the suite needs to build, test and run its demo.
# Idempotent: packages already present are skipped, apt is only called when something is missing.
set -euo pipefail

PKGS=(
  # toolchain
  build-essential cmake ninja-build pkg-config git clang clang-14 libclang-rt-14-dev libfuzzer-14-dev
  clang-format
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # core: crypto, JSON, netlink, firewall, packet queue
  libssl-dev libcjson-dev libmnl-dev libnftables-dev nftables libnetfilter-queue-dev libsystemd-dev libxxhash-dev
  # proxy service
  libuv1-dev node-llhttp libhttp-parser-dev
  # desktop client
  qt6-base-dev qt6-base-dev-tools qt6-charts-dev libqt6opengl6-dev qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools
  libgl-dev libjsoncpp-dev libcurl4-openssl-dev libiperf-dev libsecret-1-dev libglib2.0-dev libglib2.0-bin
  fonts-noto-cjk xvfb xauth
  # lab services
  libcpp-httplib-dev
  # lab update files: a signing key pair and test packages made at build time
  openssl dpkg
  # end-to-end tests, demo and benchmarks
  iproute2 iputils-ping iperf3 curl tinyproxy procps psmisc python3 pkexec linux-perf
  dnsmasq-base bind9-dnsutils jq
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "install-deps: all packages present"
fi
