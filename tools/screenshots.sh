#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Renders the screenshots in docs/ offscreen: the main window (main-window.png), the
# door lock settings dialog (option-form.png) and the door lock test dialog
# (doorlock-test-form.png) and the card records dialog with sample records
# (card-records-form.png). The main window's rows are requests handled for real on
# the encoder simulator. Needs no display; the Chinese captions use Debian's
# fonts-noto-cjk, which tools/setup.sh installs.
#
#   tools/screenshots.sh [BUILD_FOLDER]     (default: build/, configured when missing)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}

"$root/tools/setup.sh"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" --target korvane-screenshot encoder-sim -j2
# A 1600x1000 screen, so that no window is fitted smaller than its own size.
QT_QPA_PLATFORM="offscreen:configfile=$root/tools/screenshot-screen.json" "$build/bin/korvane-screenshot" "$root/docs"
