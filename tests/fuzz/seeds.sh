#!/usr/bin/env bash
# Seed corpus of one fuzz target: seeds.sh TARGET FUZZ_BIN_DIR OUT_DIR
# Seeds come from public data already on the machine (Debian's ONNX node tests), from bytes
# written here, or from the target itself (VULTEX_FUZZ_WRITE_SEEDS).
set -euo pipefail
target=$1 bin=$2 out=$3
mkdir -p "$out"

case $target in
  onnx_session)  # the node tests' models under 4 KB
    find /usr/share/libonnx-testdata/data/node -name model.onnx -size -4k | while read -r m; do
      cp "$m" "$out/$(basename "$(dirname "$m")").onnx"
    done ;;
  yuv_nv21)  # width, height, stride (int16), size change, then bytes
    printf '\x04\x00\x02\x00\x06\x00\x00abcdefghijklmnop' > "$out/stride6"
    printf '\x04\x00\x04\x00\x14\x00\x00abcdefgh' > "$out/wide_gap"
    printf '\x10\x00\x08\x00\x10\x00\x05xyz' > "$out/wrong_size" ;;
  config_text)
    VULTEX_FUZZ_WRITE_SEEDS=$out "$bin/fuzz_$target" >/dev/null ;;
  *) echo "no seed recipe for $target" >&2; exit 1 ;;
esac
