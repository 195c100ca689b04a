/*
 * Turns the public weight files into the engine's model files. Each model file is built whole in
 * memory under its key, if it has one, and most are then read back through the engine's own
 * loaders before they are written. A failed step throws, leaving the files written before it in
 * place. The functions that need keys complete the key table first. writeModelSet also collects
 * the hashes of the fitter networks it read back and stores them last, in two hash tables.
 */
#include "model_set/model_set.h"

#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>

#include "inference/network/load_network.h"
#include "estimators/face_analyser.h"
#include "model_set/analyser_files.h"
#include "model_set/attribute_files.h"
#include "model_set/blf_file.h"
#include "model_set/darknet_file.h"
#include "model_set/descriptor_file.h"
#include "model_set/descriptor_mean.h"
#include "model_set/emotion_file.h"
#include "model_set/fda_file.h"
#include "model_set/file_bytes.h"
#include "model_set/tfjs_graph.h"
#include "model_set/fitter_files.h"
#include "model_set/key_set.h"
#include "model_set/liveness_files.h"
#include "model_set/tflite_block_files.h"
#include "model_set/uld_file.h"
#include "models/fitter_hashes.h"
#include "models/recognizer_hashes.h"
#include "utils/binaryio/binaryio.h"

namespace qel::tools::model_set {
namespace {

namespace binaryio = utils::binaryio;

// A keyed reader over the bytes of a written file.
class ReadBack {
public:
    // _stream reads through _bytes, so _bytes has to stay declared before it: members are
    // initialised in declaration order, whatever the order written here.
    ReadBack(const std::string& bytes, const std::vector<unsigned char>& key)
        : _bytes(bytes), _stream(_bytes, key.size(), key.data()) {}

    // Shares its position with network(), so fields read here and networks loaded there have to
    // follow the order of the file.
    binaryio::bifstream& stream() { return _stream; }

    // The next network, checked for its sizes.
    cv::Ptr<cnn::Module> network(const cnn::Size& input, const cnn::Size& output) {
        // Loading starts at the current position and leaves the stream behind the network, so
        // repeated calls walk through a file of several networks.
        cv::Ptr<cnn::Module> network = cnn::loadNetwork(_stream, cnn::RuntimeSettings());
        if (network->input_size() != input || network->output_size() != output)
            throw std::runtime_error("a network read back has other sizes than written");
        return network;
    }

    void requireEnd() {
        // An unknown count is an empty optional, which also differs from 0 and so throws.
        if (_stream.remainingBytes() != 0u) throw std::runtime_error("bytes are left after the last network");
    }

private:
    std::istringstream _bytes;
    binaryio::bifstream _stream;
};

// The text becomes the whole exception message, so it has to name the field by itself.
void requireReadBack(bool condition, const char* what) {
    if (!condition) throw std::runtime_error(what);
}

// Reads a BLF file field by field in its stored order and compares each with the options it was
// built from. Any change to the order or the fields written by blfFileBytes needs the same change
// here, or every later field is read from the wrong place.
void checkBlf(const std::string& bytes, const std::vector<unsigned char>& key, const BlfOptions& options) {
    ReadBack file(bytes, key);
    binaryio::bifstream& s = file.stream();
    requireReadBack(binaryio::loadIntBin(s) == kBlfStartLabel, "BLF start label");
    // A braced list is evaluated from left to right, so the minimum scale is read before the
    // maximum. As arguments of one function call the two reads would have no fixed order.
    const float header[] = {binaryio::loadFloatBin(s), binaryio::loadFloatBin(s)};
    requireReadBack(header[0] == options.min_scale && header[1] == options.max_scale, "BLF scales");
    // The && fixes the order of the two reads, height before width. If the height differs the
    // width is not read, which does no harm because the check throws.
    requireReadBack(binaryio::loadIntBin(s) == options.input_height && binaryio::loadIntBin(s) == options.input_width,
            "BLF input size");
    requireReadBack(binaryio::loadFloatBin(s) == options.anchor_offset_x && binaryio::loadFloatBin(s) == options.anchor_offset_y,
            "BLF anchor offsets");
    for (const std::int32_t stride : options.strides) requireReadBack(binaryio::loadIntBin(s) == stride, "BLF strides");
    requireReadBack(binaryio::loadFloatBin(s) == options.interpolated_scale_aspect_ratio, "BLF interpolated scale");
    requireReadBack(binaryio::loadIntBin(s) == options.reduce_boxes_in_lowest_layer, "BLF lowest layer flag");
    requireReadBack(binaryio::loadFloatBin(s) == options.aspect_ratio, "BLF aspect ratio");
    requireReadBack(binaryio::loadIntBin(s) == options.fixed_anchor_size, "BLF fixed size flag");
    requireReadBack(binaryio::loadIntBin(s) == options.scores_first, "BLF scores-first flag");
    requireReadBack(binaryio::loadIntBin(s) == kBlfAnchorLabel, "BLF anchor label");
    // The anchors are computed again from the options, so count, order and values are held against
    // the generator. Comparison is exact, without a tolerance.
    const std::vector<Anchor> anchors = blfAnchors(options);
    requireReadBack(binaryio::loadIntBin(s) == static_cast<std::int32_t>(anchors.size()), "BLF anchor count");
    for (const Anchor& anchor : anchors) {
        Anchor read{};
        binaryio::loadFloatArrayBin(read.data(), 4, s);
        requireReadBack(read == anchor, "BLF anchors");
    }
    requireReadBack(binaryio::loadIntBin(s) == kBlfEndLabel, "BLF end label");
    const auto side = [](std::int32_t v) { return static_cast<std::uint64_t>(v); };
    // The network's output length follows from the anchor count through blfOutputValues, so a
    // graph that does not fit the anchors fails here. The loaded network itself is not kept.
    file.network({3, side(options.input_height), side(options.input_width)},
                 {side(blfOutputValues(anchors.size())), 1, 1});
    file.requireEnd();
}

// A BLF block file: the frame, a TFLite network of the options' input, the anchors.
void checkBlfBlock(const std::string& bytes, const std::vector<unsigned char>& key, const BlfOptions& options) {
    ReadBack file(bytes, key);
    binaryio::bifstream& s = file.stream();
    // The label is above 0x7fffffff, so it is cast to the signed type that loadIntBin gives.
    requireReadBack(binaryio::loadIntBin(s) == static_cast<std::int32_t>(0x8034dbe2), "BLF block frame label");
    const std::int32_t size = binaryio::loadIntBin(s);
    // Taken after the size field and before the network, so that the difference below counts the
    // network's bytes alone.
    const std::uint64_t before = s.remainingBytes().value_or(0);
    const std::vector<Anchor> anchors = blfAnchors(options);
    const auto side = [](std::int32_t v) { return static_cast<std::uint64_t>(v); };
    file.network({3, side(options.input_height), side(options.input_width)},
                 {side(blfOutputValues(anchors.size())), 1, 1});
    // The stored size has to equal the bytes the loader really consumed; otherwise a reader that
    // skips by the size would miss the anchors.
    requireReadBack(before - s.remainingBytes().value_or(0) == std::uint64_t(size), "BLF block network size");
    requireReadBack(binaryio::loadIntBin(s) == static_cast<std::int32_t>(anchors.size()), "BLF block anchor count");
    for (const Anchor& anchor : anchors) {
        Anchor read{};
        binaryio::loadFloatArrayBin(read.data(), 4, s);
        // The block file holds an anchor's last two numbers swapped: (0.5, 0.5, 0.1, 0.2) is
        // stored as (0.5, 0.5, 0.2, 0.1).
        requireReadBack(read == Anchor{anchor[0], anchor[1], anchor[3], anchor[2]}, "BLF block anchors");
    }
    file.requireEnd();
}

// The number of networks depends on the kind of file: the model set's part files hold two, the
// block files one. A wrong number fails either in loading or in requireEnd.
void checkUld(const std::string& bytes, const std::vector<unsigned char>& key, const UldPart& part, int networks) {
    ReadBack file(bytes, key);
    // Sizes run channels, height, width, so a 320 x 240 part gives {3, 240, 320}. The output has
    // six values for each prior.
    const cnn::Size input{3, std::uint64_t(part.height), std::uint64_t(part.width)};
    const cnn::Size output{6, std::uint64_t(part.priors), 1};
    for (int n = 0; n < networks; ++n) file.network(input, output);
    file.requireEnd();
}

// Checks a file that holds exactly one network. The returned hash matters only to the fitters in
// writeModelSet; other callers use the function for its checks and drop the result.
std::int32_t checkFitter(const std::string& bytes, const std::vector<unsigned char>& key, const cnn::Size& input,
                         const cnn::Size& output) {
    ReadBack file(bytes, key);
    const std::int32_t hash = file.network(input, output)->hash();
    file.requireEnd();
    return hash;
}

// A face analyser file: read whole by the engine's analyser loader.
void checkAnalyser(const std::string& bytes) {
    // Analyser files are built without a key, so a plain stream is enough here.
    std::istringstream file(bytes);
    qel::analysis::FaceAnalyser_CNN().load(file);
    requireReadBack(file.peek() == std::char_traits<char>::eof(), "bytes are left after an analyser file");
}

}  // namespace

// These names become rows of the recognizer hash table, each paired with part 0 and the FDA
// network's hash. A recognizer added here is thus tied to the FDA file written in the same run.
const std::vector<std::string>& fdaFitterRecognizers() {
    static const std::vector<std::string> names{
        "method6v7",     "method7v7",      "method8v7",
        "method9v30",    "method9v300",    "method9v1000",  "method9v30mask", "method9v300mask", "method9v1000mask",
        "method10v30",   "method10v100",   "method10v1000", "method11v1000",  "method12v30",     "method12v50",
        "method12v100",  "method12v1000",  "method12v30m",  "method12v50m",   "method12v100m",   "method12v1000m"};
    return names;
}

// Writes the files straight into out_dir and returns their names relative to it, in the order
// written. The hash tables come last, so a run that throws earlier leaves the previous tables, if
// there were any, beside newer model files.
std::vector<std::string> writeModelSet(const std::string& weights_dir, const std::string& out_dir) {
    std::filesystem::create_directories(out_dir);
    const std::string keys = out_dir + "/keys";
    // Has to come before the first modelKey call, which throws when the table or the name is
    // missing.
    ensureModelKeys(keys);
    const std::string mediapipe = weights_dir + "/mediapipe/", ultraface = weights_dir + "/ultraface/";
    std::vector<std::string> written;
    const auto write = [&](const std::string& name, const std::string& bytes) {
        writeFileBytes(out_dir + "/" + name, bytes);
        written.push_back(name);
    };

    // The side's name is part of three others: "front" leads to the key "blf-front", the source
    // face_detection_front.tflite and the output blf_front.bin.
    const std::pair<const char*, BlfOptions> blf[] = {{"front", blfFrontOptions()}, {"back", blfBackOptions()}};
    for (const auto& [side, options] : blf) {
        const auto key = modelKey(keys, std::string("blf-") + side);
        const std::string bytes =
            blfFileBytes(readFileBytes(mediapipe + "face_detection_" + side + ".tflite"), options, key);
        // Checked before it is written, so a file that does not read back never replaces a good
        // one.
        checkBlf(bytes, key, options);
        write(std::string("blf_") + side + ".bin", bytes);
    }

    std::map<std::string, std::string> graphs;  // edited graph per (file, size)
    for (const UldPart& part : uldParts()) {
        const auto graph = [&](const char* model, const char* regressions) {
            // The cache key holds only file name and width, such as "model@320". Parts that share
            // both also share the graph edited first, so they have to agree on height, prior count
            // and regression output.
            std::string& edited = graphs[std::string(model) + "@" + std::to_string(part.width)];
            // An empty string marks an entry that operator[] has just created, so each graph is
            // read and edited once per run.
            if (edited.empty())
                edited = uldNetworkModel(readFileBytes(ultraface + model), regressions, part.width, part.height,
                                         part.priors);
            return edited;
        };
        const auto key = modelKey(keys, part.key_name);
        const std::string bytes =
            uldFileBytes(graph(part.first_model, part.first_regressions), graph(part.second_model, part.second_regressions),
                         part, key);
        checkUld(bytes, key, part, 2);
        write(part.name, bytes);
    }

    std::map<int, std::int32_t> hashes;
    const auto mesh_key = modelKey(keys, "fitter-1");
    const std::string mesh = meshFileBytes(readFileBytes(mediapipe + "face_landmark.tflite"), mesh_key);
    // The hash is taken from the network as loaded from the finished bytes, which is the form a
    // reader of the file gets.
    hashes[kMeshFitterId] = checkFitter(mesh, mesh_key, {3, 192, 192}, {1405, 1, 1});
    write("fitter_mesh.bin", mesh);
    const auto iris_key = modelKey(keys, "fitter-2");
    const std::string iris = irisFileBytes(readFileBytes(mediapipe + "iris_landmark.tflite"), iris_key);
    hashes[kIrisFitterId] = checkFitter(iris, iris_key, {3, 64, 64}, {228, 1, 1});
    write("fitter_iris.bin", iris);
    const auto fda_key = modelKey(keys, "fitter-0");
    // Starts from the same face_landmark.tflite as the mesh file, but the network made from it
    // takes one 96 x 96 plane and gives 70 values.
    const std::string fda = fdaFileBytes(readFileBytes(mediapipe + "face_landmark.tflite"), fda_key);
    hashes[kFdaFitterId] = checkFitter(fda, fda_key, {1, 96, 96}, {70, 1, 1});
    write("fitter_fda.bin", fda);

    const std::vector<char> age_gender = readFileBytes(weights_dir + "/openvino/age-gender-recognition-retail-0013.onnx");
    // One source graph serves three files: ageGenderGraph picks the branch. The two analyser files
    // take no key, while the age_model_second file does.
    const std::string age = ageAnalyserFileBytes(ageGenderGraph(age_gender, AgeGenderGraph::kAge));
    checkAnalyser(age);
    write("age_analyser.bin", age);
    const std::string gender = genderAnalyserFileBytes(ageGenderGraph(age_gender, AgeGenderGraph::kGender));
    checkAnalyser(gender);
    write("gender_analyser.bin", gender);
    const auto age_key = modelKey(keys, "age_model_second");
    const std::string age_second =
        ageModelSecondFileBytes(ageGenderGraph(age_gender, AgeGenderGraph::kAgeSecond), age_key);
    // Called for its size and end checks only; this hash is not stored.
    checkFitter(age_second, age_key, {3, 112, 112}, {1, 1, 1});
    write("age_model_second.bin", age_second);

    const std::string openvino = weights_dir + "/openvino/";
    const auto mask_key = modelKey(keys, "masked_face");
    const std::string mask = onnxNetworkFileBytes(
        maskNetworkModel(readFileBytes(ultraface + "RFB-640-masked_face-v2.onnx")), {3, 112, 112}, {1, 1, 1}, mask_key);
    checkFitter(mask, mask_key, {3, 112, 112}, {1, 1, 1});
    write("face_mask.bin", mask);
    const auto eyes_key = modelKey(keys, "eyes_openness_v2");
    const std::string eyes = onnxNetworkFileBytes(
        eyesNetworkModel(readFileBytes(openvino + "open-closed-eye-0001.onnx")), {1, 64, 64}, {1, 1, 1}, eyes_key);
    checkFitter(eyes, eyes_key, {1, 64, 64}, {1, 1, 1});
    write("eyes_openness_v2.bin", eyes);

    const std::string minifasnet = weights_dir + "/minifasnet/";
    const auto liveness_key = modelKey(keys, "liveness_2d_v2");
    // The two networks are told apart by position alone: 2.7 first, 4.0 second. Both have the same
    // sizes, so the read-back below would not notice a swap.
    const std::string liveness = liveness2DFileBytes(
        liveness2DNetworkModel(readFileBytes(minifasnet + "2.7_80x80_MiniFASNetV2.onnx")),
        liveness2DNetworkModel(readFileBytes(minifasnet + "4_0_0_80x80_MiniFASNetV1SE.onnx")), liveness_key);
    {
        ReadBack file(liveness, liveness_key);
        file.network({3, 80, 80}, {3, 1, 1});
        file.network({3, 80, 80}, {3, 1, 1});
        file.requireEnd();
    }
    write("liveness_2d_v2.bin", liveness);

    // Needs all three fitter checks above, since each of them fills one entry.
    models::writeFitterHashes(out_dir + "/fitter_hashes", hashes);
    written.push_back("fitter_hashes");
    // The recognition parts' check values: part 0 of the recognizers that read the FDA file (no
    // recognition network is made).
    models::RecognizerHashes recognizer_hashes;
    // Relies on the FDA entry being set already: operator[] on a missing id would insert a hash of
    // 0 without any error.
    for (const std::string& name : fdaFitterRecognizers()) recognizer_hashes[{name, 0}] = hashes[kFdaFitterId];
    models::writeRecognizerHashes(out_dir + "/recognizer_hashes", recognizer_hashes);
    written.push_back("recognizer_hashes");
    return written;
}

// Here `keys` is the path of the table itself, not a folder, and the returned names are relative
// to blocks_dir. Some files share a key, others have their own, and each key name has to be in
// modelKeyNames(). An empty descriptor_dir leaves out the face template parts.
std::vector<std::string> writeBlockFiles(const std::string& weights_dir, const std::string& keys,
                                         const std::string& blocks_dir, const std::string& descriptor_dir) {
    ensureModelKeys(keys);
    std::vector<std::string> written;
    const auto uld_key = modelKey(keys, "uld_detection_v1");
    const std::string uld_dir = "face_detector/uld/1/";
    std::filesystem::create_directories(blocks_dir + "/" + uld_dir);
    for (std::size_t n = 0; n < uldParts().size(); ++n) {
        const UldPart& part = uldParts()[n];
        // Only the part's first model is used, because a block part holds one network; the check
        // below therefore asks for one.
        const std::string graph = uldNetworkModel(readFileBytes(weights_dir + "/ultraface/" + part.first_model),
                                                  part.first_regressions, part.width, part.height, part.priors);
        const std::string bytes = uldBlockPartBytes(graph, part, uld_key);
        checkUld(bytes, uld_key, part, 1);
        // Files are numbered from 1 in the order of uldParts(): index 0 becomes part1.enc.
        // Reordering that list would change which network each name holds.
        const std::string name = uld_dir + "part" + std::to_string(n + 1) + ".enc";
        writeFileBytes(blocks_dir + "/" + name, bytes);
        written.push_back(name);
    }
    const auto blf_key = modelKey(keys, "blf_detection_v1");
    const std::pair<const char*, BlfOptions> blf[] = {{"front", blfFrontOptions()}, {"back", blfBackOptions()}};
    for (const auto& [side, options] : blf) {
        // The graph goes through reverseFirstConvolutionChannels first, which the model set's BLF
        // files do not. The frame and the anchor layout differ too, so these bytes need
        // checkBlfBlock and not checkBlf.
        const std::string bytes = blfBlockFileBytes(
            reverseFirstConvolutionChannels(readFileBytes(weights_dir + "/mediapipe/face_detection_" + side + ".tflite")),
            options, blf_key);
        checkBlfBlock(bytes, blf_key, options);
        const std::string name = std::string("face_detector/blf_") + side + "/1.enc";
        // Each name has its own folder, so the parent is created per file; an existing folder is
        // no error.
        std::filesystem::create_directories(std::filesystem::path(blocks_dir + "/" + name).parent_path());
        writeFileBytes(blocks_dir + "/" + name, bytes);
        written.push_back(name);
    }
    const auto face_key = modelKey(keys, "face_detection_v1");
    // UldPart serves as a plain record here. The second model stays null because these files hold
    // one network, and the key name is not read in the loop: face_key covers both files.
    const UldPart ssyv[] = {
        {"face_detector/ssyv/1.enc", "face_detection_v1", 640, 480, 17640, "version-RFB-640.onnx", "460", nullptr, nullptr},
        {"face_detector/ssyv_light/1.enc", "face_detection_v1", 320, 240, 4420,
         "version-RFB-320_without_postprocessing.onnx", "boxes", nullptr, nullptr},
    };
    for (const UldPart& file : ssyv) {
        const std::string graph = ssyvNetworkModel(readFileBytes(weights_dir + "/ultraface/" + file.first_model),
                                                   file.first_regressions, file.width, file.height);
        const std::string bytes = uldBlockPartBytes(graph, file, face_key);
        checkUld(bytes, face_key, file, 1);
        std::filesystem::create_directories(std::filesystem::path(blocks_dir + "/" + file.name).parent_path());
        writeFileBytes(blocks_dir + "/" + file.name, bytes);
        written.push_back(file.name);
    }
    // The body and object detection blocks' files from the public darknet networks.
    const struct {
        const char* name;
        const char* key_name;
        const char* network;
        // Passed to darknetOnnxModel to choose the output rows: the body file and the object file
        // differ in this as well as in their network.
        YoloRows rows;
    } yolo[] = {
        {"human_body_detector/ssyv/1.enc", "body_detection_v1", "yolo-fastest-1.1_body", YoloRows::kBody},
        {"object_detector/ssyv/1.enc", "object_detection_v1", "yolo-fastest-1.1", YoloRows::kObjects},
    };
    for (const auto& file : yolo) {
        const std::string path = weights_dir + "/yolo-fastest/" + file.network;
        const std::vector<char> cfg = readFileBytes(path + ".cfg");
        // The same text feeds both the graph and the shape, so the sizes checked below come from
        // the configuration the graph was built from.
        const std::string cfg_text(cfg.begin(), cfg.end());
        const std::string graph = darknetOnnxModel(cfg_text, readFileBytes(path + ".weights"), file.rows);
        const DarknetShape shape = darknetShape(cfg_text);
        // Only carries the sizes into uldBlockPartBytes and checkUld. The graph is already built,
        // so the model and regression names are null and must not be read.
        const UldPart sizes{file.name, file.key_name, shape.width, shape.height, shape.rows,
                            nullptr, nullptr, nullptr, nullptr};
        const auto key = modelKey(keys, file.key_name);
        const std::string bytes = uldBlockPartBytes(graph, sizes, key);
        checkUld(bytes, key, sizes, 1);
        std::filesystem::create_directories(std::filesystem::path(blocks_dir + "/" + file.name).parent_path());
        writeFileBytes(blocks_dir + "/" + file.name, bytes);
        written.push_back(file.name);
    }
    // Age 1 and 2, gender 1 to 3: the age-gender graph's branch, each file under its own key.
    const std::vector<char> age_gender = readFileBytes(weights_dir + "/openvino/age-gender-recognition-retail-0013.onnx");
    const struct {
        const char* unit;
        const char* key;
        AgeGenderGraph graph;
        int versions;
    } estimators[] = {{"age_estimator", "age_estimation_v", AgeGenderGraph::kAgeBlock, 2},
                      {"gender_estimator", "gender_estimation_v", AgeGenderGraph::kGenderBlock, 3}};
    for (const auto& estimator : estimators) {
        // Built once per estimator, so the versions hold the same network and differ only in their
        // key.
        const std::string graph = ageGenderGraph(age_gender, estimator.graph);
        const std::string dir = std::string(estimator.unit) + "/light/";
        std::filesystem::create_directories(blocks_dir + "/" + dir);
        for (int v = 1; v <= estimator.versions; ++v) {
            // The version number completes the key name: "age_estimation_v" and 2 give
            // "age_estimation_v2". Raising a version count therefore needs a new name in
            // modelKeyNames(), or this call throws.
            const auto key = modelKey(keys, estimator.key + std::to_string(v));
            const std::string bytes = estimationBlockFileBytes(graph, kAgeGenderSide, key);
            ReadBack file(bytes, key);
            file.network({3, kAgeGenderSide, kAgeGenderSide}, {1, 1, 1});
            file.requireEnd();
            const std::string name = dir + std::to_string(v) + ".enc";
            writeFileBytes(blocks_dir + "/" + name, bytes);
            written.push_back(name);
        }
    }
    // The medical-mask block's versions 1 and 2 and the eye-openness block's version 1: the
    // face-attribute graphs for the blocks' inputs.
    const struct {
        const char* name;
        const char* key;
        // Empty means that the entry uses the first entry's graph.
        std::string graph;
        // The eye block declares {64, 64, 1}, with the single channel last, whereas
        // eyes_openness_v2.bin declares {1, 64, 64}.
        std::vector<std::int32_t> input;
    } attributes[] = {
        {"mask_estimator/light/1.enc", "mask_estimation_v1",
         maskBlockNetworkModel(readFileBytes(weights_dir + "/ultraface/RFB-640-masked_face-v2.onnx")), {3, 112, 112}},
        {"mask_estimator/light/2.enc", "mask_estimation_v2", "", {3, 112, 112}},
        {"eye_openness_estimator/light/1.enc", "eye_openness_estimation_v1",
         eyesBlockNetworkModel(readFileBytes(weights_dir + "/openvino/open-closed-eye-0001.onnx")), {64, 64, 1}},
    };
    for (const auto& file : attributes) {
        // Mask version 2 takes this path and gets version 1's network under its own key. The first
        // entry must therefore always be the mask graph and never be empty.
        const std::string& graph = file.graph.empty() ? attributes[0].graph : file.graph;
        const auto key = modelKey(keys, file.key);
        const std::string bytes = onnxNetworkFileBytes(graph, file.input, {1, 1, 1}, key);
        // The explicit casts are needed because a braced list does not allow narrowing from signed
        // to unsigned.
        const cnn::Size input{std::uint64_t(file.input[0]), std::uint64_t(file.input[1]), std::uint64_t(file.input[2])};
        checkFitter(bytes, key, input, {1, 1, 1});
        std::filesystem::create_directories(std::filesystem::path(blocks_dir + "/" + file.name).parent_path());
        writeFileBytes(blocks_dir + "/" + file.name, bytes);
        written.push_back(file.name);
    }
    // The face fitter blocks read the CNN fitter's networks: the session hands the mesh network
    // the block's planar crop interleaved, and the FDA crop has one plane. "plain" refines its
    // regions with the mesh fitter and reads the mesh file under the same key.
    const std::vector<char> mesh_tflite = readFileBytes(weights_dir + "/mediapipe/face_landmark.tflite");
    const auto mesh_key = modelKey(keys, "face_fitter_v1");
    // The network is built as for fitter_mesh.bin, but enciphered under the block's own key, so
    // the two files are not interchangeable.
    const std::string mesh = meshFileBytes(mesh_tflite, mesh_key);
    checkFitter(mesh, mesh_key, {3, 192, 192}, {1405, 1, 1});
    const auto fda_key = modelKey(keys, "face_fitter_v3");
    const std::string fda = fdaFileBytes(mesh_tflite, fda_key);
    checkFitter(fda, fda_key, {1, 96, 96}, {70, 1, 1});
    // Pointers let two names share the mesh bytes without a copy; both strings have to outlive the
    // loop.
    const std::pair<const char*, const std::string*> fitters[] = {
        {"face_fitter/mesh/1.enc", &mesh}, {"face_detector/plain/1.enc", &mesh}, {"face_fitter/fda/1.enc", &fda}};
    for (const auto& [name, bytes] : fitters) {
        std::filesystem::create_directories(std::filesystem::path(blocks_dir + "/" + name).parent_path());
        writeFileBytes(blocks_dir + "/" + name, *bytes);
        written.push_back(name);
    }
    // The glasses block: the public glasses network between its eye-band front and its score.
    const std::string glasses_name = "glasses_estimator/anyglasses/1.enc";
    // The network's bytes and the key are joined in one call, and a missing source or key throws
    // before the folder is created.
    const std::string glasses = glassesBlockFileBytes(readFileBytes(weights_dir + "/glasses/fp16_model.tflite"),
                                                      modelKey(keys, "glasses_estimation_v1"));
    std::filesystem::create_directories(blocks_dir + "/glasses_estimator/anyglasses");
    writeFileBytes(blocks_dir + "/" + glasses_name, glasses);
    written.push_back(glasses_name);
    // Without a descriptor folder this part is skipped silently, and the returned list is simply
    // shorter.
    if (!descriptor_dir.empty()) {
        const std::string model = descriptor_dir + "/model/face_recognition_model";
        const std::vector<char> manifest = readFileBytes(model + "-weights_manifest.json");
        // The manifest describes the layout of the binary file, so the two have to come from the
        // same package. The weights are read once and shared by all three parts.
        const DescriptorWeights weights =
            readDescriptorWeights({manifest.begin(), manifest.end()}, readFileBytes(model + ".bin"));
        const std::vector<double> mean(std::begin(kDescriptorMean), std::end(kDescriptorMean));
        const struct {
            const char* name;
            const char* key;
            std::string graph;
            // The backbone's output {256, 1, 1} has to equal the input of both heads. The heads
            // are alternatives on the same features: one gives 512 values, the other 64.
            std::vector<std::int32_t> input, output;
        } parts[] = {
            {"part1.enc", "template_backbone_v0", templateBackboneOnnx(weights), {3, 150, 150}, {256, 1, 1}},
            {"part2.enc", "template_head_v0", templateFeaturesHeadOnnx(weights, mean), {256, 1, 1}, {512, 1, 1}},
            {"part3.enc", "template_head_v1", templateSmallFeaturesHeadOnnx(weights, mean), {256, 1, 1}, {64, 1, 1}},
        };
        const std::string dir = "face_template_extractor/1000/1/";
        std::filesystem::create_directories(blocks_dir + "/" + dir);
        for (const auto& part : parts) {
            const auto key = modelKey(keys, part.key);
            const std::string bytes = onnxNetworkFileBytes(part.graph, part.input, part.output, key);
            // Expects exactly three numbers; a shorter list would be indexed past its end.
            const auto size = [](const std::vector<std::int32_t>& s) {
                return cnn::Size{std::uint64_t(s[0]), std::uint64_t(s[1]), std::uint64_t(s[2])};
            };
            checkFitter(bytes, key, size(part.input), size(part.output));
            writeFileBytes(blocks_dir + "/" + dir + part.name, bytes);
            written.push_back(dir + part.name);
        }
    }
    return written;
}

// Writes the network under its key and, beside it, the keypoint label map, which is JSON text
// stored without a key despite its .txt name.
std::vector<std::string> writePoseBlockFiles(const std::string& pose_tflite, const std::string& keys,
                                             const std::string& blocks_dir) {
    ensureModelKeys(keys);
    const std::string bytes = poseBlockFileBytes(readFileBytes(pose_tflite), modelKey(keys, "human_pose_v1"));
    const std::string dir = "human_pose_estimator/heavy/";
    std::filesystem::create_directories(blocks_dir + "/" + dir);
    writeFileBytes(blocks_dir + "/" + dir + "1.enc", bytes);
    writeFileBytes(blocks_dir + "/" + dir + "label_map_keypoints.txt", poseLabelMapJson());
    return {dir + "1.enc", dir + "label_map_keypoints.txt"};
}

// Builds the block's network from the tfjs graph with emotionBlockOnnx, a different conversion
// from the emotionOnnx used for the analyser file. The block takes {3, 64, 64} and gives seven
// values.
std::vector<std::string> writeEmotionBlockFile(const std::string& emotion_dir, const std::string& keys,
                                               const std::string& blocks_dir) {
    ensureModelKeys(keys);
    const std::vector<char> json = readFileBytes(emotion_dir + "/emotion.json");
    // The JSON describes the graph and the .bin file holds its weights, so both have to come from
    // the same export.
    const TfjsGraph graph = readTfjsGraph({json.begin(), json.end()}, readFileBytes(emotion_dir + "/emotion.bin"));
    const auto key = modelKey(keys, "emotion_estimation_v1");
    const std::string bytes = onnxNetworkFileBytes(emotionBlockOnnx(graph), {3, 64, 64}, {7, 1, 1}, key);
    checkFitter(bytes, key, {3, 64, 64}, {7, 1, 1});
    const std::string name = "emotion_estimator/light/1.enc";
    std::filesystem::create_directories(blocks_dir + "/emotion_estimator/light");
    writeFileBytes(blocks_dir + "/" + name, bytes);
    return {name};
}

// Needs no key table, but does not create out_dir either: the folder has to exist, as it does
// after writeModelSet.
std::vector<std::string> writeEmotionFiles(const std::string& emotion_dir, const std::string& out_dir) {
    const std::vector<char> json = readFileBytes(emotion_dir + "/emotion.json");
    const TfjsGraph graph = readTfjsGraph({json.begin(), json.end()}, readFileBytes(emotion_dir + "/emotion.bin"));
    const std::string onnx = emotionOnnx(graph);
    const std::string analyser = emotionAnalyserFileBytes(onnx);
    {
        std::istringstream file(analyser);
        // The emotion file has its own loader class, so checkAnalyser, which uses
        // FaceAnalyser_CNN, cannot stand in here.
        qel::analysis::FaceEmotionAnalyser_CNN().load(file);
        requireReadBack(file.peek() == std::char_traits<char>::eof(), "bytes are left after the emotion analyser file");
    }
    writeFileBytes(out_dir + "/emotion_analyser.bin", analyser);
    // The reference file is the very graph packed into the analyser file, saved as plain ONNX so
    // that other ONNX tools can open it.
    writeFileBytes(out_dir + "/emotion_analyser_reference.onnx", onnx);
    return {"emotion_analyser.bin", "emotion_analyser_reference.onnx"};
}

}  // namespace qel::tools::model_set
