// The darknet converter: the public body and object networks give, on the square-letterboxed
// group photo, the rows OpenCV's dnn decodes from the same darknet files (matched by cell and
// anchor), and texts or weights it does not convert are refused.
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <iostream>

#include "inference/network/load_network.h"
#include "model_set/darknet_file.h"
#include "model_set/uld_file.h"
#include "onnx_runtime/runtime_library.h"
#include "tools/model_set/model_set_test_support.h"

namespace darknet_file_test {

using namespace model_set_test;
using qel::tools::model_set::YoloRows;

// The photo in RGB padded to a square with (127, 0, 0) and resized to side x side, as floats.
cv::Mat squareLetterboxed(const cv::Mat& bgr, int side) {
    // The border is added after the conversion to RGB, so its 127 lands in the red channel.
    cv::Mat rgb, square, resized;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    // The bottom and right borders take what the halved top and left leave over, so an odd
    // difference still gives a square: 640 x 427 gets 106 rows above and 107 below.
    const int a = std::max(rgb.cols, rgb.rows), top = (a - rgb.rows) / 2, left = (a - rgb.cols) / 2;
    cv::copyMakeBorder(rgb, square, top, a - rgb.rows - top, left, a - rgb.cols - left, cv::BORDER_CONSTANT,
                       cv::Scalar(127, 0, 0));
    cv::resize(square, resized, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
    // No scale is given, so the floats stay in 0 to 255. Callers divide by 255 where a network
    // wants 0 to 1.
    resized.convertTo(resized, CV_32FC3);
    return resized;
}

// The converted network's rows on `image` (values as the network takes them), through the engine.
std::vector<float> convertedRows(const std::string& graph, const qel::tools::model_set::DarknetShape& shape,
                                 const cv::Mat& image) {
    // Any key serves here, as long as the part is written and read back with the same one.
    const std::vector<unsigned char> key = {1, 2, 3, 4, 5, 6, 7, 8};
    const qel::tools::model_set::UldPart sizes{"t", "t", shape.width, shape.height, shape.rows,
                                               nullptr, nullptr, nullptr, nullptr};
    std::istringstream bytes(qel::tools::model_set::uldBlockPartBytes(graph, sizes, key));
    qel::utils::binaryio::bifstream stream(bytes, key.size(), key.data());
    const cv::Ptr<qel::cnn::Module> network = qel::cnn::loadNetwork(stream, {});
    // The blob turns interleaved pixels into three planes, the layout of the {3, rows, cols}
    // tensor. Its defaults neither scale nor swap channels, so the RGB order is kept.
    const cv::Mat planar = cv::dnn::blobFromImage(image);
    qel::cnn::Tensor tensor;
    tensor.resize({3, std::uint64_t(image.rows), std::uint64_t(image.cols)});
    std::copy(planar.ptr<float>(), planar.ptr<float>() + tensor.size().total(), tensor.data());
    return run(*network, tensor);
}

// Whether the engine's ONNX runtime runs `graph` on its kernels (not on OpenCV's dnn), as its
// verbose log of the session's creation says.
bool runsOnTheKernels(const std::string& graph) { return ort_test::GraphSession(graph).onKernels(); }

TEST(ModelSetDarknet, RowsEqualOpenCvDnnOnTheDarknetFiles) {
    const cv::Mat photo = cv::imread(photoPath("group_photo.jpg"));
    ASSERT_FALSE(photo.empty());
    for (const auto& [name, rows] : {std::pair("yolo-fastest-1.1_body", YoloRows::kBody),
                                     std::pair("yolo-fastest-1.1", YoloRows::kObjects)}) {
        SCOPED_TRACE(name);
        const std::string path = weightsDir() + "/yolo-fastest/" + name;
        const std::string cfg = fileText(path + ".cfg"), weights_text = fileText(path + ".weights");
        const qel::tools::model_set::DarknetShape shape = qel::tools::model_set::darknetShape(cfg);
        ASSERT_EQ(shape.width, 320);
        ASSERT_EQ(shape.height, 320);
        // With three anchors a cell, 1500 rows are 500 cells, shared by the two output heads.
        ASSERT_EQ(shape.rows, 1500);
        const cv::Mat image = squareLetterboxed(photo, 320);
        const std::string graph = qel::tools::model_set::darknetOnnxModel(
            cfg, std::vector<char>(weights_text.begin(), weights_text.end()), rows);
        EXPECT_TRUE(runsOnTheKernels(graph));
        // The body graph takes values in 0 to 1 and the object graph 0 to 255, while the reference
        // below gets 0 to 1 for both.
        const std::vector<float> ours = convertedRows(graph, shape, rows == YoloRows::kBody ? image / 255.0f : image);
        ASSERT_EQ(ours.size(), 1500u * 6);

        cv::dnn::Net reference = cv::dnn::readNetFromDarknet(path + ".cfg", path + ".weights");
        reference.setInput(cv::dnn::blobFromImage(image / 255.0f));
        std::vector<cv::Mat> heads;
        reference.forward(heads, reference.getUnconnectedOutLayersNames());
        ASSERT_EQ(heads.size(), 2u);
        // `first_row` is where the current head's rows begin in our output, so the heads must come
        // in the same order on both sides.
        std::size_t first_row = 0, reported = 0;
        double worst_box = 0, worst_score = 0;
        for (const cv::Mat& head : heads) {
            // dnn: row (cell * anchors + anchor), values centre and size as fractions of the input,
            // objectness, then objectness times each class probability (0 below its threshold).
            const int anchors = 3, cells = head.rows / anchors, classes = head.cols - 5;
            for (int cell = 0; cell < cells; ++cell)
                for (int a = 0; a < anchors; ++a) {
                    const float* theirs = head.ptr<float>(cell * anchors + a);
                    // Our rows run through all cells of one anchor before the next anchor, while
                    // dnn keeps a cell's anchors together. With 100 cells, cell 7 and anchor 2 are
                    // dnn's row 23 and our row 207 of that head.
                    const float* row = &ours[(first_row + std::size_t(a * cells + cell)) * 6];
                    const float cx = theirs[0] * 320, cy = theirs[1] * 320, w = theirs[2] * 320, h = theirs[3] * 320;
                    const float box[4] = {cx, cy, w, h};
                    const float corners[4] = {cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2};
                    // Body rows hold centre and size, object rows the two corners. Boxes are
                    // compared for every row, including those whose score dnn sets to zero.
                    for (int k = 0; k < 4; ++k)
                        worst_box = std::max(worst_box, double(std::abs(row[k] - (rows == YoloRows::kBody ? box[k] : corners[k]))));
                    const float* best = std::max_element(theirs + 5, theirs + 5 + classes);
                    // When dnn has zeroed all class scores there is no number left to compare, so
                    // such a row counts only for its box.
                    if (*best <= 0) continue;
                    ++reported;
                    worst_score = std::max(worst_score, double(std::abs(row[4] - *best)));
                    if (rows == YoloRows::kBody) {
                        EXPECT_NEAR(row[5], theirs[4], 1e-4) << "objectness, cell " << cell;
                    } else {
                        // Column 5 of an object row is a class index. Looking up dnn's score at
                        // that index, instead of comparing indices, lets two classes with nearly
                        // equal scores pass in either order.
                        EXPECT_NEAR(theirs[5 + int(row[5])], *best, 1e-4) << "class, cell " << cell;
                    }
                }
            first_row += std::size_t(head.rows);
        }
        // The heads together must cover all the rows, or part of our output would go unchecked.
        EXPECT_EQ(first_row, 1500u);
        // If dnn reported nothing, the score checks above would pass without having compared
        // anything.
        EXPECT_GT(reported, 0u);
        EXPECT_LE(worst_box, 0.5) << "pixels";
        EXPECT_LE(worst_score, 1e-4);
        std::cout << name << ": " << reported << " rows reported by dnn, worst box " << worst_box
                  << " px, worst score " << worst_score << "\n";
    }
}

// Each case changes one thing in a pair of files that converts, so the expected message can be
// tied to that change.
TEST(ModelSetDarknet, TextsAndWeightsItDoesNotConvertAreRefused) {
    const std::string path = weightsDir() + "/yolo-fastest/yolo-fastest-1.1_body";
    const std::string cfg = fileText(path + ".cfg"), weights_text = fileText(path + ".weights");
    const std::vector<char> weights(weights_text.begin(), weights_text.end());
    struct Case {
        const char* name;
        std::string cfg;
        std::vector<char> weights;
        const char* says;
    };
    // `replace` throws when `find` returns npos, so a cfg that no longer contains one of these
    // texts fails the test instead of going in unchanged. Only the first occurrence is altered,
    // and the lengths 9, 16 and 15 are those of the searched texts.
    std::string other_layer = cfg, sigmoid = cfg, scaled = cfg;
    other_layer.replace(other_layer.find("[dropout]"), 9, "[local]");
    sigmoid.replace(sigmoid.find("activation=leaky"), 16, "activation=mish");
    scaled.replace(scaled.find("scale_x_y = 1.0"), 15, "scale_x_y = 1.1");
    const std::vector<Case> cases = {
        {"another layer", other_layer, weights, "[local] is not converted"},
        {"another activation", sigmoid, weights, "activation mish"},
        {"scaled centres", scaled, weights, "scales its centres"},
        {"weights cut short", cfg, std::vector<char>(weights.begin(), weights.end() - 4), "shorter than the network"},
        {"weights too long", cfg, [&] { auto w = weights; w.resize(w.size() + 8); return w; }(), "8 bytes more"},
        {"no net", "[convolutional]\nfilters=1\n", weights, "does not begin with [net]"},
        {"a stray line", "[net]\nwidth=32\nheight\n", weights, "line 3"},
    };
    for (const Case& c : cases) {
        try {
            // The returned graph is dropped, as only the exception matters. Reaching the next line
            // means that the input was accepted.
            qel::tools::model_set::darknetOnnxModel(c.cfg, c.weights, YoloRows::kBody);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

}  // namespace darknet_file_test
