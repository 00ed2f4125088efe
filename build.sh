#!/usr/bin/env bash
# Builds the engine and then the desktop panel that carries it (the panel's build depends on the
# engine target, so one build does both in the right order): build/bin/zepra-tunlet and
# build/bin/zepra-tunlet-gui.
set -euo pipefail
cd "$(dirname "$0")"
preset=${1:-default}
cmake --preset "$preset"
cmake --build build --target zepra-tunlet -j"${JOBS:-2}"
cmake --build build -j"${JOBS:-2}"
