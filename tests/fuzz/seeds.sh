#!/usr/bin/env bash
# Seed corpus of one fuzz target: seeds.sh TARGET FUZZ_BIN_DIR OUT_DIR
# Seeds come from public data already on the machine (Debian's ONNX node tests, the shared
# weights and photos) or are written by the target itself (VULTEX_FUZZ_WRITE_SEEDS).
set -euo pipefail
target=$1 bin=$2 out=$3
shared=${VULTEX_SHARED_DIR:-$(cd "$(dirname "$0")/../../.." && pwd)/shared}
mkdir -p "$out"

case $target in
  onnx_session)  # the node tests' models under 4 KB, named by their test (one process for ~900 copies)
    find /usr/share/libonnx-testdata/data/node -name model.onnx -size -4k |
      OUT=$out perl -MFile::Copy -ne 'chomp; m{([^/]+)/model\.onnx$} and copy($_, "$ENV{OUT}/$1.onnx") || die "$_: $!"' ;;
  tflite_model)
    cp "$shared"/models/mediapipe/face_detection_front.tflite "$shared"/models/mediapipe/face_detection_back.tflite "$out"/ ;;
  exif)  # the photos' first 64 KB hold their headers
    for p in "$shared"/data/photos/*.jpg; do head -c 65536 "$p" > "$out/$(basename "$p")"; done ;;
  image_decode)
    cp "$shared"/data/photos/*.jpg "$out"/ ;;
  context_json)
    printf '%s' '{"objects": [{"id": 1, "bbox": [0.1, 0.2, 0.3, 0.4], "class": "face"}], "n": null}' > "$out/objects"
    printf '%s' '[1, -2.5e300, "text", true, false, null, {}, [], {"a": {"b": [[]]}}]' > "$out/values"
    printf '%s' '"\u00e9\ud83d\ude00"' > "$out/text" ;;
  binary_readers)  # byte 0: keyed/unseekable bits; bytes 1-8: the reads; then the file
    printf '\x00\x00\x01\x03\x04\x05\x06\x02\x00\x07\x00\x00\x00\x00\x00\x80\x3f\x03\x00\x00\x00abc' > "$out/plain"
    printf '\x03\x04\x05\x06\x00\x00\x00\x00\x00\x02\x00\x00\x00\x03\x00\x00\x00\x05\x00\x00\x00' > "$out/keyed_pipe" ;;
  yuv_nv21)  # width, height, stride (int16), size change, then bytes
    printf '\x04\x00\x02\x00\x06\x00\x00abcdefghijklmnop' > "$out/stride6"
    printf '\x04\x00\x04\x00\x14\x00\x00abcdefgh' > "$out/wide_gap"
    printf '\x10\x00\x08\x00\x10\x00\x05xyz' > "$out/wrong_size" ;;
  raw_sample|network_file|ndarray|config_text|templates|camera_parameters|model_container)
    VULTEX_FUZZ_WRITE_SEEDS=$out "$bin/fuzz_$target" >/dev/null ;;
  *) echo "no seed recipe for $target" >&2; exit 1 ;;
esac
