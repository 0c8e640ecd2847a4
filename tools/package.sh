#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages into build/: korvane (the service), korvane-desktop
# (the operator window), korvane-encoder-sim, and their -dbgsym packages (.ddeb).
# Installs what is missing (tools/setup.sh), configures and builds the Release
# preset, then packs it with CPack. Install the service with:
# apt install ./build/korvane_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh
cmake --preset default
cmake --build --preset default
(cd build && cpack -G DEB)
ls -1 build/korvane*.deb build/korvane*.ddeb
