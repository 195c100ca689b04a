#pragma once
// The engine's model set, made from the public weights: the key table ("keys", created or
// completed), the BLF files, the ULD files, the CNN fitter's mesh and FDA files (fda_file.h), the iris fitter's
// file, the fitters' expected check values ("fitter_hashes"), the recognition parts' expected
// check values ("recognizer_hashes"), the age and gender analysers
// and the second-generation age model. Every file is read back
// through the engine's keyed stream and network reader before it replaces the old one; the
// same weights and key table give the same bytes.
#include <string>
#include <vector>

namespace qel::tools::model_set {

// `weights_dir` holds mediapipe/, ultraface/ and openvino/ of the public weights. Returns the names of
// the files written into `out_dir` (keys excluded). Keys are never printed or put into an
// error text.
// The recognizers whose part 0 is the FDA fitter's file (the key-point crop and landmark-aligned
// methods): "recognizer_hashes" holds that file's check value as their part 0.
const std::vector<std::string>& fdaFitterRecognizers();

std::vector<std::string> writeModelSet(const std::string& weights_dir, const std::string& out_dir);

// The processing blocks' model files under `blocks_dir` (the installation's
// share/processing_block/), enciphered with the keys of the table at `keys` (completed when
// names are missing): the ULD face detector's parts, face_detector/uld/1/part1.enc to part3.enc,
// the face detection block's face_detector/ssyv/1.enc and face_detector/ssyv_light/1.enc, and the
// body and object detection blocks' human_body_detector/ssyv/1.enc and object_detector/ssyv/1.enc
// (the darknet networks of yolo-fastest/, darknet_file.h), and the age and gender blocks'
// age_estimator/light/1..2.enc and gender_estimator/light/1..3.enc, and the
// face fitter block's face_fitter/mesh/1.enc (the mesh file's network, key "face_fitter_v1"; also
// written as face_detector/plain/1.enc) and face_fitter/fda/1.enc (the FDA file's, "face_fitter_v3"),
// and the glasses block's glasses_estimator/anyglasses/1.enc (tflite_block_files.h).
// With `descriptor_dir` (the public face descriptor's package) also the template extractor's
// face_template_extractor/1000/1/part1.enc to part3.enc (descriptor_file.h: the backbone, key
// "template_backbone_v0"; the features head, the descriptor minus its mean spread over 512
// values with its distances kept, "template_head_v0"; the small-features head, the same
// projected onto 64 fixed orthonormal directions, "template_head_v1"; descriptor_mean.h).
// Returns the names written, relative to `blocks_dir`.
std::vector<std::string> writeBlockFiles(const std::string& weights_dir, const std::string& keys,
                                         const std::string& blocks_dir, const std::string& descriptor_dir = "");

// The human pose block's files under `blocks_dir` from @mediapipe/pose's pose_landmark_heavy.tflite
// (tflite_block_files.h): human_pose_estimator/heavy/1.enc (key "human_pose_v1") and the label
// map label_map_keypoints.txt beside it. Returns the names written.
std::vector<std::string> writePoseBlockFiles(const std::string& pose_tflite, const std::string& keys,
                                             const std::string& blocks_dir);

// The emotion block's file emotion_estimator/light/1.enc under `blocks_dir` from the tfjs emotion
// graph in `emotion_dir`, keyed from the table at `keys`. Returns the name written.
std::vector<std::string> writeEmotionBlockFile(const std::string& emotion_dir, const std::string& keys,
                                               const std::string& blocks_dir);

// The emotion analyser (emotion_analyser.bin) and its ONNX reference copy
// (emotion_analyser_reference.onnx, for tests) from the tfjs emotion graph in `emotion_dir`
// (emotion.json, emotion.bin). Returns the names written.
std::vector<std::string> writeEmotionFiles(const std::string& emotion_dir, const std::string& out_dir);

}  // namespace qel::tools::model_set
