#!/usr/bin/env bash
# The whole job on one machine: builds the client and quorvel-server into
# build/, lays out a demo under build/demo/, publishes it on 127.0.0.1 at the
# client's built-in port and runs the client there twice (the second run
# finds everything up to date). Running it again starts the demo afresh.
#
#   build/demo/published/    the files the server lists and serves
#   build/demo/retired/      one retired version, listed for removal
#   build/demo/client/       the client's directory; its game/mods folder holds
#                            an outdated file, the retired file and a file of
#                            the player's own (left alone)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target quorvel quorvel-server

host=$(sed -n 's/^QUORVEL_SERVER_HOST:STRING=//p' "$build/CMakeCache.txt")
port=$(sed -n 's/^QUORVEL_SERVER_PORT:STRING=//p' "$build/CMakeCache.txt")
if [[ "$host" != localhost && "$host" != 127.0.0.1 ]]; then
  echo "演示需要连接本机的客户端，但 $build 中的客户端连接的是 $host（QUORVEL_SERVER_HOST）" >&2
  exit 1
fi

demo=$build/demo
rm -rf "$demo"
mkdir -p "$demo/published" "$demo/retired" "$demo/client/game/mods"

# A mod file of about 90 KiB whose contents tell its name and version.
make_mod() {
  local path=$1 label=$2
  { for i in $(seq 1 4000); do printf '%s %05d\n' "$label" "$i"; done; } > "$path"
}
make_mod "$demo/published/example-core.jar"        "example-core 1.1"
make_mod "$demo/published/example-maps-2.0.jar"    "example-maps 2.0"
make_mod "$demo/published/示例模组-1.0.jar"        "示例模组 1.0"
make_mod "$demo/retired/example-extras-0.9.jar"    "example-extras 0.9"

make_mod "$demo/client/game/mods/example-core.jar" "example-core 1.0"   # outdated
cp "$demo/retired/example-extras-0.9.jar" "$demo/client/game/mods/"     # retired
make_mod "$demo/client/game/mods/my-own-mod.jar"   "the player's own"   # left alone

# The client asks through a proxy when the environment names one; the demo
# server is on this machine.
export no_proxy="localhost,127.0.0.1${no_proxy:+,$no_proxy}"
export NO_PROXY="$no_proxy"

server_pid=
stop_server() {
  if [[ -n "$server_pid" ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=
}
trap stop_server EXIT
trap 'stop_server; exit 130' INT
trap 'stop_server; exit 143' TERM

"$build/quorvel-server" --listen "127.0.0.1:$port" --retired "$demo/retired" "$demo/published" \
  >"$demo/server.out" 2>"$demo/server.log" &
server_pid=$!
# Ready once it listens and has published its first list (every file digested).
for _ in $(seq 1 100); do
  grep -q '正在监听' "$demo/server.out" 2>/dev/null && grep -q '已发布列表' "$demo/server.log" 2>/dev/null && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    cat "$demo/server.log" >&2
    echo "quorvel-server 未能启动（端口 $port 是否已被占用？）" >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -q '已发布列表' "$demo/server.log"; then
  echo "quorvel-server 未在 10 秒内就绪" >&2
  exit 1
fi

client=$(cd "$build" && pwd)/quorvel
cat <<EOT
== 演示 ==
服务器：$(cat "$demo/server.out")
已停用：example-extras-0.9.jar
客户端目录：$demo/client
  game/mods 中有：过时的 example-core.jar、已停用的 example-extras-0.9.jar、玩家自己的 my-own-mod.jar
服务器日志：$demo/server.log

== 第一次运行 quorvel ==
EOT
(cd "$demo/client" && "$client") || true

cat <<EOT

== 第二次运行 quorvel（mods 文件夹此时应已是最新） ==
EOT
(cd "$demo/client" && "$client") || true

echo
echo "== mods 文件夹现在的内容 =="
ls -l "$demo/client/game/mods"
