#!/usr/bin/env bash
# The video worker's soak run (not in CI): four streams of the made clip at 30 frames a second for
# SECONDS (600 by default) through a Release build's test_video_worker (BUILD_DIR, build/release by
# default, built beforehand): resident memory once every ten seconds and no growth over the run's
# second half beyond half of a frame a second, no queued error, every event in order. CI's Release
# tests run the same for 90 s (VideoWorkerSoakLong).
# Usage: scripts/soak.sh [SECONDS [BUILD_DIR]]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
build=${2:-build/release}
[ -x "$build/test_video_worker" ] || { echo "no $build/test_video_worker: build it first"; exit 2; }
eval "$(bash scripts/fetch_test_data.sh)"
export VULTEX_REQUIRE_TEST_DATA=1
VULTEX_SOAK_SECONDS=$seconds "$build/test_video_worker" --gtest_filter='VideoWorkerSoakLong.*'
