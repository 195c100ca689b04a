// The mesh and iris files of the build tree's set: their networks give the public models'
// values (the iris one behind its (211, 15) header), and their check values are pinned, so a
// drift of the network reader shows here and in the fitters' expected values.
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "inference/network/load_network.h"
#include "inference/server/processing_server.h"
#include "models/fitter_hashes.h"
#include "tools/model_set/model_set_test_support.h"

namespace {

using namespace model_set_test;

// Checks the set's network files against a second source of the same numbers, with one table row
// per file. The first test loads each fitter file under its key and compares its output with the
// public .tflite network run on the same resized portrait. The second sends one crop through a
// block's inference server and through the matching fitter file's network, so the fitter files
// serve as its reference. Both tests need the build tree's files and keys as well as the shared
// photo.
struct FitterCase {
    const char* file;
    const char* key;
    // Selects the entry that findFitterHash looks up, and id 2 also selects the iris layout of the
    // expected values.
    int fitter_id;
    const char* tflite;
    int side;
    std::size_t values;
    std::int32_t check_value;
};

const FitterCase kFitterCases[] = {
    {"fitter_mesh.bin", "fitter-1", 1, "face_landmark.tflite", 192, 1405, 0x632b7fe8},
    {"fitter_iris.bin", "fitter-2", 2, "iris_landmark.tflite", 64, 228, 0x6b2520b2},
};

TEST(ModelSetFitters, NetworksGiveThePublicModelsValuesAndPinnedCheckValues) {
    const cv::Mat photo = cv::imread(photoPath("portrait.jpg"));
    ASSERT_FALSE(photo.empty());
    for (const FitterCase& c : kFitterCases) {
        SCOPED_TRACE(c.file);
        KeyedFile file(c.file, c.key);
        const cv::Ptr<qel::cnn::Module> network = qel::cnn::loadNetwork(file.stream, {});
        // Loading has to consume the file to its end, so surplus data after the network fails
        // here.
        EXPECT_EQ(file.stream.remainingBytes(), 0u);
        EXPECT_EQ(network->hash(), c.check_value);
        // The engine's own table has to hold the value that the file's network reports, so a
        // changed network needs both places updated.
        EXPECT_EQ(qel::models::findFitterHash(c.fitter_id), c.check_value);
        ASSERT_EQ(network->output_size(), (qel::cnn::Size{c.values, 1, 1}));

        cv::Mat input;
        cv::resize(photo, input, {c.side, c.side}, 0, 0, cv::INTER_AREA);
        cv::cvtColor(input, input, cv::COLOR_BGR2RGB);
        input.convertTo(input, CV_32FC3, 1 / 255.0);
        const std::vector<float> values = run(*network, tensorOf(input));
        std::vector<float> expected = directRun(c.tflite, input);
        // The public outputs joined are 213 + 15 = 228 values. Erasing indices 211 and 212 leaves
        // 226, and the two header values in front bring it back to 228, the count in the table.
        if (c.fitter_id == 2) {  // (211, 15), contour values 0 to 210, the iris values
            expected.erase(expected.begin() + 211, expected.begin() + 213);
            expected.insert(expected.begin(), {211, 15});
        }
        // Exact equality, without a tolerance: both sides have to compute identical floats.
        EXPECT_EQ(values, expected);
    }
}

// The face fitter blocks' files read through a block's inference server, fed planar values, give
// the CNN fitter's files' values for the same crop fed interleaved to their networks.
TEST(ModelSetFitters, BlockFilesGiveTheFitterFilesValues) {
    const cv::Mat photo = cv::imread(photoPath("portrait.jpg"));
    ASSERT_FALSE(photo.empty());
    struct BlockCase {
        const char* block_file;
        const char* block_key;
        const char* fitter_file;
        const char* fitter_key;
        int channels, side;
        std::size_t values;
    };
    const BlockCase cases[] = {
        {"face_fitter/mesh/1.enc", "face_fitter_v1", "fitter_mesh.bin", "fitter-1", 3, 192, 1405},
        {"face_detector/plain/1.enc", "face_fitter_v1", "fitter_mesh.bin", "fitter-1", 3, 192, 1405},
        {"face_fitter/fda/1.enc", "face_fitter_v3", "fitter_fda.bin", "fitter-0", 1, 96, 70},
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.block_file);
        const std::vector<unsigned char> key = keyOf(c.block_key);
        // The key travels in the config itself, with its length beside it, and no key provider is
        // passed to the server.
        qel::data::context::v2::Context config;
        config["model_path"] = std::string(VULTEX_BINARY_DIR) + "/share/processing_block/" + c.block_file;
        config["key_len"] = static_cast<long long>(key.size());
        config["key_data"] = std::string(key.begin(), key.end());
        qel::inference::ProcessingServer server(config, nullptr, nullptr, false, nullptr);
        ASSERT_EQ(server.getInputShapes().at(0), (std::vector<long long>{1, c.channels, c.side, c.side}));

        cv::Mat crop;
        // The fixed 230 x 260 face region is squeezed to a square. The distortion does not matter,
        // as both networks get the same pixels.
        cv::resize(photo(cv::Rect(230, 80, 230, 260)), crop, {c.side, c.side}, 0, 0, cv::INTER_AREA);
        cv::cvtColor(crop, crop, c.channels == 3 ? cv::COLOR_BGR2RGB : cv::COLOR_BGR2GRAY);
        crop.convertTo(crop, CV_32F, 1 / 255.0);
        std::vector<cv::Mat> planes;
        cv::split(crop, planes);
        // One whole plane after another: at side 192 a plane has 36864 values, so channel c of
        // pixel (y, x) lands at c * 36864 + y * 192 + x.
        std::vector<float> planar;
        for (const cv::Mat& plane : planes) planar.insert(planar.end(), plane.ptr<float>(), plane.ptr<float>() + plane.total());
        const qel::inference::ByteBuffer output = server.inferSession()->infer({planar.data()});
        // Points into the output buffer, which therefore has to outlive the comparison below.
        const auto* block_values = reinterpret_cast<const float*>(output.get());

        KeyedFile file(c.fitter_file, c.fitter_key);
        const cv::Ptr<qel::cnn::Module> network = qel::cnn::loadNetwork(file.stream, {});
        qel::cnn::Tensor input;
        // The size names channels first although the values copied in stay interleaved. tensorOf
        // is fixed at three channels, so the gray case needs this general form.
        input.resize({std::uint64_t(c.channels), std::uint64_t(c.side), std::uint64_t(c.side)});
        std::copy(crop.ptr<float>(), crop.ptr<float>() + input.size().total(), input.data());
        const std::vector<float> expected = run(*network, input);
        ASSERT_EQ(expected.size(), c.values);
        double largest = 0;
        // The error is absolute near zero and relative for large values: a difference of 0.0005
        // counts as 0.000005 at an expected 99 and passes, but as 0.0005 at an expected 0 and
        // fails.
        for (std::size_t i = 0; i < c.values; ++i)
            largest = std::max(largest, double(std::abs(block_values[i] - expected[i])) / (1 + std::abs(expected[i])));
        EXPECT_LT(largest, 1e-5);
    }
}

}  // namespace
