#!/usr/bin/env bash
# Installs, with apt-get, whatever of the build and test tools is missing;
# with --bench, also what the benchmarks drive (wrk).
# Run as root on Debian 12. Installs nothing when everything is present.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config python3
  libcurl4-openssl-dev libssl-dev zlib1g-dev nlohmann-json3-dev libmicrohttpd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl time
  # The openssl command: it checks QUORVEL_LIST_KEYS when a build is
  # configured, and the tests make and check signing keys with it.
  openssl
  # The Windows client: cross compiler, zlib for it, GoogleTest sources to
  # build with it, and Wine to run the result.
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest wine wine64
  # Wine's BCrypt does ECDSA (the list's signature) through GnuTLS.
  libgnutls30
  # The console tests' terminal emulator and the release test's reader of
  # the exe's headers and resources, for /usr/bin/python3.
  python3-pyte python3-pefile
  # The stand-in CDN and static host of the tests beyond one machine (it
  # has proxy_cache), and what the server benchmarks compare against.
  nginx-light
  # The fuzz targets: clang with libFuzzer and the sanitizer runtimes, and
  # the symbolizer that puts names on their stack traces.
  clang-14 libclang-rt-14-dev llvm-14
  # The check that the C++ sources are formatted (scripts/check-format.sh):
  # this version exactly, as another formats differently.
  clang-format-14
  # The server's Debian package and its test: dpkg-shlibdeps for its
  # dependencies, lintian to check it, adduser for its postinst, logrotate
  # to read its rotation file.
  dpkg-dev lintian adduser logrotate
  # What operators read the server with: goaccess (the access log) and
  # promtool from prometheus (the metrics page).
  goaccess prometheus
)
if [[ "${1:-}" == --bench ]]; then
  packages+=(wrk)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # Only their programs are wanted: the services these packages start and
  # enable (a web server on port 80, Prometheus on 9090, both open to the
  # network) are stopped and disabled again, when this run installed them.
  if [[ -d /run/systemd/system ]]; then
    for pair in nginx-light:nginx prometheus:prometheus; do
      if [[ " ${missing[*]} " == *" ${pair%%:*} "* ]]; then
        systemctl disable --now --quiet "${pair#*:}" || true
      fi
    done
  fi
fi
