// The processing blocks' exports with the face-attributes estimator made from JSON text: the
// construction error in the slot, runs recorded and not reported, copies handed out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "api_base/api_object.h"
#include "config/config_files.h"
#include "data/context/v2/context.h"
#include "image/image_builders.h"
#include "raw_sample/raw_sample.h"
#include "support/deadline.h"
#include "support/caller_context.h"
#include "support/reported_error.h"
#include "vultex/vultex.h"

namespace {

using namespace murn::vultex;
using qel::data::context::v2::Context;

using vultex_test::Reported;
using vultex_test::take;

RawSample syntheticSample() {
    cv::Mat image(240, 200, CV_8UC3);
    cv::randu(image, 0, 255);
    bool low = false;
    return RawSample::create(imaget::fromMat(image, false, true),
                             qel::fitter::QelKeyPoints::fromEyes({80, 100}, {120, 100}),
                             cv::RotatedRect({100, 110}, {120, 120}, 0), -1, 0, low, {}, 0, 0, 0, 1, 0);
}

TEST(ProcessingBlockExports, FaceAttributesBlockMadeFromJsonText) {
    config_test::TempDir dir;
    const std::string path = dir.write("conf/vultex/fa.yml", "%YAML:1.0\n---\nface_attribute_name: background_uniformity\n");
    const std::string empty = dir.write("conf/vultex/empty.yml", "");
    const std::string loop = dir.write("conf/vultex/loop.yml", "%YAML:1.0\n---\n  Y: 0\n-a--\n");
    const std::string folder = dir.path().string() + "/conf";
    const std::string kWrap = " wrap code: 0xc6733cfc. sdk version: 3.25.0.";
    const auto exceptionOf = [](void* block) { return take(QELProcessingBlock_getException(block)); };
    const std::string kNoConfig =
        "Assertion failed (the face-attribute block's configuration holds no \"config\" ), error code: 0x1a6e0c02." +
        kWrap;
    struct Case {
        const char* what;
        std::string text;
        bool null_text;
        std::uint32_t code;
        std::string message;
    };
    const Case cases[] = {
        {"good", "{\"config\": \"" + path + "\"}", false, 0, ""},
        {"no config", "{}", false, 0x1a6e0c02, kNoConfig},
        {"other keys", "{\"other\": 1}", false, 0x1a6e0c02, kNoConfig},
        {"null", "", true, 0x1a6e0c02, kNoConfig},
        {"malformed", "{\"config\": ", false, 0xc6733cfc, ""},
        {"missing file", "{\"config\": \"/nonexistent/conf/fa.yml\"}", false, 0x0ac1ae8b, ""},
        // Read as the factories read their files: refused before the parser, which crashes on an
        // empty file and never returns on the layout, and a folder is "not opened".
        {"empty file", "{\"config\": \"" + empty + "\"}", false, 0x0ac1ae8b,
         "Assertion 'file_storage.isOpened()' failed (error creating FaceAttributesEstimator: ini file '" + empty +
             "' not opened. The file is empty ), error code: 0x0ac1ae8b." + kWrap},
        {"endless layout", "{\"config\": \"" + loop + "\"}", false, 0x0ac1ae8b, ""},
        {"folder", "{\"config\": \"" + folder + "\"}", false, 0x0ac1ae8b,
         "Assertion 'file_storage.isOpened()' failed (error creating FaceAttributesEstimator: ini file '" + folder +
             "' not opened. System error description: Is a directory ), error code: 0x0ac1ae8b." + kWrap},
    };
    const RawSample sample = syntheticSample();
    for (const Case& c : cases) {
        const auto text = std::make_shared<std::string>(c.text);
        const auto created = std::make_shared<void*>(nullptr);
        ASSERT_TRUE(vultex_test::returnsWithin(std::chrono::seconds(10), [text, created, null_text = c.null_text] {
            *created = QELFaceAttributesEstimator_createByConfig(null_text ? nullptr : text->c_str());
        })) << c.what << ": never returned";
        void* block = *created;
        ASSERT_NE(block, nullptr);
        const Reported made = exceptionOf(block);
        EXPECT_EQ(made.raised, c.code != 0) << c.what;
        if (c.code) {
            EXPECT_EQ(made.code, static_cast<std::int32_t>(c.code)) << c.what << made.message;
        }
        if (!c.message.empty()) {
            EXPECT_EQ(made.message, c.message) << c.what;
        }
        EXPECT_EQ(exceptionOf(block).raised, made.raised);  // a copy each time, the slot keeps it

        const vultex_test::CallerContext run;
        (*run)["raw_sample"] = sample;
        void* exception = nullptr;
        QELProcessingBlock_processContext(block, run.handle(), &exception);
        EXPECT_FALSE(take(exception).raised);  // recorded, not reported
        const Reported ran = exceptionOf(block);
        if (c.code) EXPECT_EQ(ran.code, static_cast<std::int32_t>(0x3721460c)) << c.what;
        else EXPECT_FALSE(ran.raised) << ran.message;
        QELProcessingBlock_destroyBlock(block);
    }
    void* exception = nullptr;
    const vultex_test::CallerContext run;
    QELProcessingBlock_processContext(nullptr, run.handle(), &exception);
    EXPECT_TRUE(take(exception).raised);
    EXPECT_EQ(QELProcessingBlock_getException(nullptr), nullptr);
    QELProcessingBlock_destroyBlock(nullptr);
}

}  // namespace
