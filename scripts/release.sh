#!/usr/bin/env bash
# Builds what an administrator hands out for one server, into dist/:
#
#   quorvel-<version>-windows-x64.zip    quorvel.exe (stripped) and 使用说明.txt
#   quorvel-server_<version>_amd64.deb   the publisher's Debian package
#   SHA256SUMS                           over the files above
#
#   scripts/release.sh --host HOST [--port PORT] (--list-key KEY... | --unsigned) [--commit REV]
#
# HOST and PORT (default 25555) are built into the exe; each KEY (one line
# of base64: the DER of a P-256 public key) is a key the exe accepts the
# list's signature from. Without a key the exe accepts any list from anyone
# on the way, so that is built only when asked for by --unsigned, and the
# summary says so. The release is built from a commit (REV, default
# the last one, HEAD) exported to a scratch directory, never from the
# working tree: the same commit and options give the same bytes wherever
# and whenever it is built (the zip's entries carry the commit's time).
# Uncommitted changes are not in it; the script says so.
#
# Environment: DIST_DIR (default dist) is where the results go; WORK_DIR, if
# set, is the scratch directory, kept afterwards (else a temporary one,
# removed); JOBS (default 2) the parallel build jobs.
set -euo pipefail

usage() {
  echo "usage: $0 --host HOST [--port PORT] (--list-key KEY... | --unsigned) [--commit REV]" >&2
  exit 2
}

host=
port=25555
keys=()
unsigned=0
rev=HEAD
while (($#)); do
  case "$1" in
    --host) (($# >= 2)) || usage; host=$2; shift 2 ;;
    --port) (($# >= 2)) || usage; port=$2; shift 2 ;;
    --list-key) (($# >= 2)) || usage; keys+=("$2"); shift 2 ;;
    --unsigned) unsigned=1; shift ;;
    --commit) (($# >= 2)) || usage; rev=$2; shift 2 ;;
    -h | --help) usage ;;
    *) echo "未知参数：$1" >&2; usage ;;
  esac
done
[[ -n "$host" ]] || usage
if ((${#keys[@]} == 0 && !unsigned)); then
  echo "缺少 --list-key：没有列表公钥的 quorvel.exe 接受任何列表，网络途中的任何人都能让玩家下载他们的文件。" >&2
  echo "请用 --list-key 传入服务器签名密钥的公钥（quorvel-server public-key 密钥文件 打印它）；确实要发布不验证签名的版本时，请给出 --unsigned。" >&2
  exit 2
fi
if ((${#keys[@]} && unsigned)); then
  echo "--unsigned 与 --list-key 不能同时使用" >&2
  exit 2
fi

# The host and port go into a URL, a C string and a resource script: a host
# name, an IPv4 address or a bracketed IPv6 address, nothing else.
if ! [[ "$host" =~ ^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$ || "$host" =~ ^\[[0-9A-Fa-f:.]+\]$ ]]; then
  echo "服务器地址无效：$host（应为主机名或 IP 地址，例如 mods.example.org）" >&2
  exit 2
fi
if ! [[ "$port" =~ ^[0-9]{1,5}$ ]] || ((10#$port < 1 || 10#$port > 65535)); then
  echo "端口无效：$port（应为 1 到 65535）" >&2
  exit 2
fi
port=$((10#$port))

# A P-256 public key's DER (SubjectPublicKeyInfo) is 91 bytes and always
# begins with the same 27: the algorithm, the curve and an uncompressed point.
p256_prefix=3059301306072a8648ce3d020106082a8648ce3d030107034200
fingerprints=()
for key in "${keys[@]}"; do
  if ! [[ "$key" =~ ^[A-Za-z0-9+/]+=*$ ]] ||
    ! der_hex=$(printf '%s' "$key" | base64 -d 2>/dev/null | od -An -v -tx1 | tr -d ' \n') ||
    [[ ${#der_hex} -ne 182 || "$der_hex" != "$p256_prefix"04* ]]; then
    echo "列表公钥无效：$key（应为一行 base64：P-256 公钥的 DER 形式）" >&2
    exit 2
  fi
  fingerprints+=("$(printf '%s' "$key" | base64 -d | sha256sum | cut -d' ' -f1)")
done

cd "$(dirname "$0")/.."
scripts/install-deps.sh

commit=$(git rev-parse --verify --quiet "$rev^{commit}") || { echo "没有这个提交：$rev" >&2; exit 2; }
if [[ -n "$(git status --porcelain --untracked-files=normal)" ]]; then
  echo "注意：工作区有未提交的修改或新文件；发布只取提交 ${commit:0:12}，不包含它们。" >&2
fi
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct "$commit")

dist=$(realpath -m "${DIST_DIR:-dist}")
jobs=${JOBS:-2}
if [[ -n "${WORK_DIR:-}" ]]; then
  # Emptied first, but only when it is missing, empty, or an earlier run's.
  work=$(realpath -m "$WORK_DIR")
  if [[ -e "$work" && ! -d "$work" ]] ||
    [[ -d "$work" && -n "$(ls -A "$work")" && ! -f "$work/.quorvel-release" ]]; then
    echo "WORK_DIR 不是空目录，也不是之前发布留下的：$work" >&2
    exit 2
  fi
  rm -rf "$work"
  mkdir -p "$work"
  touch "$work/.quorvel-release"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-release.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/source"
git archive --format=tar "$commit" | tar -x -C "$work/source"

# The keys as one CMake list.
key_list=$(IFS=';'; echo "${keys[*]}")
common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF
        -DQUORVEL_REPRODUCIBLE=ON -DQUORVEL_SERVER_HOST="$host" -DQUORVEL_SERVER_PORT="$port"
        -DQUORVEL_LIST_KEYS="$key_list")

echo "=== quorvel.exe（提交 ${commit:0:12}）"
# Stripped by the linker, which leaves the PE header's time stamp at 0;
# strip(1) afterwards would write one in (SOURCE_DATE_EPOCH, else the time).
cmake -S "$work/source" -B "$work/windows" "${common[@]}" -DCMAKE_EXE_LINKER_FLAGS_RELEASE=-s \
  -DCMAKE_TOOLCHAIN_FILE="$work/source/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$work/windows" -j"$jobs" --target quorvel
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$work/windows/CMakeCache.txt")
[[ -n "$version" ]] || { echo "无法从 CMake 得知版本号" >&2; exit 1; }

stage=$work/stage
mkdir -p "$stage"
cp "$work/windows/quorvel.exe" "$stage/quorvel.exe"
# The guide as Notepad reads it right: UTF-8 with a byte-order mark, CR LF.
{
  printf '\xEF\xBB\xBF'
  sed -e "s/@VERSION@/$version/g" -e "s/@SERVER@/$host:$port/g" -e 's/$/\r/' \
    "$work/source/packaging/windows/guide.txt"
} >"$stage/使用说明.txt"

mkdir -p "$dist"
rm -f "$dist"/quorvel-*-windows-x64.zip "$dist"/quorvel-server_*.deb "$dist/SHA256SUMS"
zip_name=quorvel-$version-windows-x64.zip
python3 "$work/source/scripts/release_zip.py" "$dist/$zip_name" "$SOURCE_DATE_EPOCH" \
  "$stage/quorvel.exe" "$stage/使用说明.txt"
outputs=("$zip_name")

echo "=== quorvel-server 的 Debian 软件包"
cmake -S "$work/source" -B "$work/native" "${common[@]}" >/dev/null
cmake --build "$work/native" -j"$jobs"
(cd "$work/native" && cpack -G DEB -B "$work/packages" >/dev/null)
shopt -s nullglob
debs=("$work/packages"/*.deb)
shopt -u nullglob
((${#debs[@]} == 1)) || { echo "cpack 应当生成一个 .deb，实际生成了 ${#debs[@]} 个" >&2; exit 1; }
deb=$(basename "${debs[0]}")
cp "${debs[0]}" "$dist/$deb"
outputs+=("$deb")

(cd "$dist" && sha256sum "${outputs[@]}" >SHA256SUMS)

echo "=== 发布完成：版本 $version，提交 $commit"
for file in "${outputs[@]}" SHA256SUMS; do
  echo "  $dist/$file"
done
echo "内置服务器：$host:$port"
if ((${#fingerprints[@]})); then
  echo "内置列表公钥（DER 的 SHA-256 指纹）："
  for fingerprint in "${fingerprints[@]}"; do echo "  $fingerprint"; done
else
  echo "内置列表公钥：无（--unsigned）：这个 quorvel.exe 接受任何列表，不验证签名，网络途中的任何人都能改动玩家的 mods 文件夹"
fi
echo "SHA256SUMS："
sed 's/^/  /' "$dist/SHA256SUMS"
echo "quorvel.exe 的 SHA-256：$(sha256sum "$stage/quorvel.exe" | cut -d' ' -f1)"
# The exe updates the players' older ones once the publisher announces it;
# only a build with list keys can be announced, and only by a publisher
# whose signing key is among them.
clients=/srv/quorvel/clients
if ((${#fingerprints[@]})); then
  echo "让玩家手中的旧版本自行更新到 $version（quorvel-server 公布这个 quorvel.exe）："
  echo "  1. 从 $zip_name 中取出 quorvel.exe，上传到服务器上 $clients/ 中的临时名（如 .quorvel.exe.new；"
  echo "     第一次先建好这个文件夹：install -d $clients），"
  echo "     再移入：mv $clients/.quorvel.exe.new $clients/quorvel.exe"
  echo "  2. 在 /etc/default/quorvel-server 的 OPTIONS 中加上 --client $clients/quorvel.exe"
  echo "     （需要 --signing-key，其公钥须是上面的内置列表公钥之一），然后：systemctl restart quorvel-server"
  echo "     以后再换新版本，只需把新文件移入，无需重启"
  echo "  核对：quorvel-server client-info $clients/quorvel.exe"
else
  echo "这个 quorvel.exe 没有内置列表公钥：它不会自行更新，quorvel-server 也不能用 --client 公布它。"
fi
