#!/usr/bin/env bash
# scripts/screenshots.sh DIR: builds the program and the demo tool, writes a demo installation
# into a temporary folder, starts the real program on it under a virtual display, and lets it
# save one PNG per page and per dialog into DIR. Nothing reaches the network.
#
# BUILD_DIR (default build/) is the build tree used; JOBS (default 2) the parallel build jobs;
# SCREENSHOT_TIMEOUT (default 120) the seconds the program may take.
#
# GUIDE_IMAGES=docs/images refreshes the pictures of the user guide (docs/使用说明.md): after the
# screenshots are taken, the ones the guide shows are copied there under their guide names, at
# most 1400 px wide (ImageMagick's convert). The demo installation lies in a new folder under
# TMPDIR, and that path shows in the account and task tables of the pictures.
set -euo pipefail

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "用法：scripts/screenshots.sh 截图文件夹" >&2
  exit 2
fi
mkdir -p -- "$1"
OUT_DIR=$(cd -- "$1" && pwd)
GUIDE_DIR=
if [ -n "${GUIDE_IMAGES:-}" ]; then
  command -v convert >/dev/null || {
    echo "截图失败：更新说明书图片需要 ImageMagick（convert）。" >&2
    exit 1
  }
  mkdir -p -- "$GUIDE_IMAGES"
  GUIDE_DIR=$(cd -- "$GUIDE_IMAGES" && pwd)
fi

cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
PROGRAM_NAME=澄岚小红书短视频矩阵系统

fail() {
  echo "截图失败：$*" >&2
  exit 1
}

if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" ||
    fail "无法配置构建目录 $BUILD_DIR。"
fi
cmake --build "$BUILD_DIR" --target chenglan_matrix chenglan-demo-installation -j "${JOBS:-2}" ||
  fail "程序或演示数据工具构建失败。"

BIN="$BUILD_DIR/bin"
for f in "$BIN/$PROGRAM_NAME" "$BIN/chenglan-demo-installation" "$BIN/.chenglan-dev-build"; do
  [ -e "$f" ] || fail "构建结果中缺少 $f。"
done

DEMO=$(mktemp -d -t chenglan-demo.XXXXXX)
trap 'rm -rf -- "$DEMO"' EXIT

# The program with its marker (so start-up rewrites no executable) and the shipped assets only:
# runtime files a developer run left in the build tree stay out of the demo.
cp -- "$BIN/$PROGRAM_NAME" "$BIN/.chenglan-dev-build" "$DEMO/"
mkdir -p "$DEMO/assets"
for shipped in assets/*; do
  cp -- "$BIN/assets/$(basename -- "$shipped")" "$DEMO/assets/"
done

# Secrets, caches and settings of the demo stay inside it; the operator's own are never read.
mkdir -p "$DEMO/xdg/config" "$DEMO/xdg/cache" "$DEMO/xdg/data" "$DEMO/xdg/runtime"
chmod 700 "$DEMO/xdg/runtime"
export XDG_CONFIG_HOME="$DEMO/xdg/config" XDG_CACHE_HOME="$DEMO/xdg/cache"
export XDG_DATA_HOME="$DEMO/xdg/data" XDG_RUNTIME_DIR="$DEMO/xdg/runtime"
export LC_ALL=C.UTF-8

"$BIN/chenglan-demo-installation" "$DEMO" || fail "演示数据写入失败。"

# Every address the program could reach is pointed at a closed port on this machine; the demo's
# update configuration never checks, and the tour starts no browser.
unreachable=http://127.0.0.1:9
export CHENGLAN_XHS_HOME_ORIGIN=$unreachable CHENGLAN_XHS_CREATOR_ORIGIN=$unreachable
export CHENGLAN_IP_ECHO_URL=$unreachable CHENGLAN_IP_ECHO_V4_URL=$unreachable
export CHENGLAN_IP_GEO_URL="$unreachable/{ip}" CHENGLAN_CLOUD_BASE_URL=$unreachable
export no_proxy='*' NO_PROXY='*'
export CHENGLAN_SCREENSHOT_DIR="$OUT_DIR" QT_QPA_PLATFORM=xcb

limit=${SCREENSHOT_TIMEOUT:-120}
touch "$DEMO/.started"
command=(timeout --kill-after=10 "$limit" "$DEMO/$PROGRAM_NAME")
status=0
if command -v xvfb-run >/dev/null; then
  xvfb-run -a -s "-screen 0 1920x1080x24" "${command[@]}" || status=$?
elif [ -n "${DISPLAY:-}" ]; then
  echo "没有 xvfb-run，使用当前显示 $DISPLAY。" >&2
  "${command[@]}" || status=$?
else
  fail "没有可用的显示：请安装 xvfb（bash scripts/setup-deps.sh）。"
fi
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  fail "程序在 $limit 秒内没有完成截图。"
elif [ "$status" -ne 0 ]; then
  fail "程序截图未完成（退出码 $status）。"
fi

mapfile -t images < <(find "$OUT_DIR" -maxdepth 1 -name '*.png' -newer "$DEMO/.started" | sort)
[ ${#images[@]} -gt 0 ] || fail "程序正常退出，但没有写出任何图片。"
echo "已写出 ${#images[@]} 张截图："
printf '  %s\n' "${images[@]}"

[ -n "$GUIDE_DIR" ] || exit 0
# Guide picture, then the screenshot it shows; two screenshots are set side by side.
guide_pictures=(
  "guide-dashboard.png dashboard.png"
  "guide-accounts.png accounts.png"
  "guide-add-account.png dialog-添加小红书账号.png dialog-添加小红书账号-等待登录.png"
  "guide-proxy-manager.png dialog-代理IP管理.png"
  "guide-wizard-3.png dialog-新建发布任务-3选择素材.png"
  "guide-wizard-4.png dialog-新建发布任务-4发布设置-发布规则.png"
  "guide-tasks.png tasks.png"
  "guide-task-pool.png dialog-任务池.png"
  "guide-records.png records.png"
  "guide-settings.png settings.png"
)
# At most 1400 px wide in 256 colours, which keeps a page under 300 KB; no time stamps, so that
# an unchanged picture stays the same file.
finish=(-resize '1400x>' +dither -colors 256 -strip -define png:exclude-chunks=date,time)
for entry in "${guide_pictures[@]}"; do
  read -r target first second <<<"$entry"
  for source in "$first" ${second:+"$second"}; do
    [ -f "$OUT_DIR/$source" ] || fail "说明书需要的截图 $source 没有生成。"
  done
  if [ -n "${second:-}" ]; then
    convert "$OUT_DIR/$first" \( "$OUT_DIR/$second" -background '#eeeeee' -gravity west \
      -splice 24x0 \) -background '#eeeeee' -gravity north +append "${finish[@]}" \
      "$GUIDE_DIR/$target" || fail "无法写出说明书图片 $target。"
  else
    convert "$OUT_DIR/$first" "${finish[@]}" "$GUIDE_DIR/$target" ||
      fail "无法写出说明书图片 $target。"
  fi
done
echo "已更新 ${#guide_pictures[@]} 张说明书图片：$GUIDE_DIR"
