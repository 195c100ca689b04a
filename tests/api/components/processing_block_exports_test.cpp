// The processing blocks' exports with the face-attributes estimator made from JSON text: the
// construction error in the slot, runs recorded and not reported, copies handed out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

// The pixels depend on `seed` alone: equal seeds give the same image, and another seed gives a
// different one. The image is 200 wide and 240 high, so the 120 by 120 face box centred at (100,
// 110) covers x 40 to 160 and y 50 to 170, inside the image and around both eyes.
RawSample syntheticSample(int seed = 0) {
    cv::Mat image(240, 200, CV_8UC3);
    cv::RNG(std::uint64_t(seed) + 1).fill(image, cv::RNG::UNIFORM, 0, 255);
    bool low = false;
    return RawSample::create(imaget::fromMat(image, false, true),
                             qel::fitter::QelKeyPoints::fromEyes({80, 100}, {120, 100}),
                             cv::RotatedRect({100, 110}, {120, 120}, 0), -1, 0, low, {}, 0, 0, 0, 1, 0);
}

// Each case goes through the same steps: create the block under a deadline, read its construction
// error twice, run it on one sample, read the slot again, destroy it. Calls on a null block come
// last.
TEST(ProcessingBlockExports, FaceAttributesBlockMadeFromJsonText) {
    config_test::TempDir dir;
    const std::string path = dir.write("conf/vultex/fa.yml", "%YAML:1.0\n---\nface_attribute_name: background_uniformity\n");
    const std::string empty = dir.write("conf/vultex/empty.yml", "");
    const std::string loop = dir.write("conf/vultex/loop.yml", "%YAML:1.0\n---\n  Y: 0\n-a--\n");
    const std::string folder = dir.path().string() + "/conf";
    const std::string kWrap = " wrap code: 0xc6733cfc. sdk version: 3.25.0.";
    const auto exceptionOf = [](void* block) { return take(QELProcessingBlock_getException(block)); };
    // Shared by three cases: an empty object, an object with other keys only, and a null text,
    // which is answered as a configuration without the key.
    const std::string kNoConfig =
        "Assertion failed (the face-attribute block's configuration holds no \"config\" ), error code: 0x1a6e0c02." +
        kWrap;
    // A `code` of 0 means the construction must succeed. An empty `message` means the text is not
    // compared, only the code.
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
        // The text and the result slot are shared with the work, and `null_text` is copied into
        // it, so a creation that outlasts the deadline does not touch locals of a test that has
        // already returned.
        const auto text = std::make_shared<std::string>(c.text);
        const auto created = std::make_shared<void*>(nullptr);
        ASSERT_TRUE(vultex_test::returnsWithin(std::chrono::seconds(10), [text, created, null_text = c.null_text] {
            *created = QELFaceAttributesEstimator_createByConfig(null_text ? nullptr : text->c_str());
        })) << c.what << ": never returned";
        void* block = *created;
        // A failed construction still hands out a block; its error is found only through the
        // block's own slot.
        ASSERT_NE(block, nullptr);
        const Reported made = exceptionOf(block);
        EXPECT_EQ(made.raised, c.code != 0) << c.what;
        // The slot reports codes as signed 32-bit numbers, so the table's unsigned value is cast
        // before comparing: 0xc6733cfc reads as -965526276.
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
        // The block is run even when its construction failed. The out-parameter must stay clear in
        // both cases, and the outcome is looked up in the slot afterwards.
        QELProcessingBlock_processContext(block, run.handle(), &exception);
        EXPECT_FALSE(take(exception).raised);  // recorded, not reported
        const Reported ran = exceptionOf(block);
        // On a block that failed to construct, the run's own code replaces the construction error
        // in the slot, whichever error that was.
        if (c.code) EXPECT_EQ(ran.code, static_cast<std::int32_t>(0x3721460c)) << c.what;
        else EXPECT_FALSE(ran.raised) << ran.message;
        QELProcessingBlock_destroyBlock(block);
    }
    void* exception = nullptr;
    const vultex_test::CallerContext run;
    // Without a block there is no slot to record in, so here the error does come back through the
    // out-parameter.
    QELProcessingBlock_processContext(nullptr, run.handle(), &exception);
    EXPECT_TRUE(take(exception).raised);
    EXPECT_EQ(QELProcessingBlock_getException(nullptr), nullptr);
    QELProcessingBlock_destroyBlock(nullptr);
}

// The paths of the leaves below `context` that no getter of the C interface reads.
void unreadThroughC(void* context, const std::string& path, std::vector<std::string>& unread) {
    // Each level of the recursion has its own `e`, checked at the end, so a failing getter is
    // reported with the path of the node it was called on.
    void* e = nullptr;
    if (QELContext_isObject(context, &e)) {
        std::uint64_t count = 0;
        char** keys = QELContext_getKeys(context, &count, &e);
        for (std::uint64_t i = 0; i < count; ++i)
            unreadThroughC(QELContext_getByKey(context, keys[i], &e), path + "/" + keys[i], unread);
        // Freed only after the loop, as the recursion still reads `keys[i]`; one call releases the
        // whole list.
        qelFreeStr(reinterpret_cast<char*>(keys));
    } else if (QELContext_isArray(context, &e)) {
        for (std::uint64_t i = 0, n = QELContext_getLength(context, &e); i < n; ++i)
            unreadThroughC(QELContext_getByIndex(context, std::int64_t(i), &e), path + "/" + std::to_string(i), unread);
    } else {
        using Is = int32_t (*)(void*, void**);
        // A leaf counts as read once one type query answers exactly 1; the remaining queries are
        // then skipped. An empty value passes through `QELContext_isNone`.
        bool read = false;
        for (const Is is : {QELContext_isNone, QELContext_isBool, QELContext_isLong, QELContext_isDouble,
                            QELContext_isString, QELContext_isDataPtr, QELContext_isContextTemplate,
                            QELContext_isDynamicTemplateIndex})
            read = read || is(context, &e) == 1;
        if (!read) unread.push_back(path);
    }
    EXPECT_EQ(e, nullptr) << path;
}

// The face-attributes block of createByConfig keeps the blocks' contract: a refused run writes
// nothing, every value a run writes reads through the C getters, and a run on a Context an
// earlier run left answers as on a fresh Context.
TEST(ProcessingBlockExports, FaceAttributesBlockKeepsTheBlocksContract) {
    config_test::TempDir dir;
    const std::string path = dir.write("conf/vultex/fa.yml", "%YAML:1.0\n---\nface_attribute_name: background_uniformity\n");
    void* block = QELFaceAttributesEstimator_createByConfig(("{\"config\": \"" + path + "\"}").c_str());
    void* e = nullptr;
    // Two ways to be refused: the sample is absent, or its key holds text instead of a sample.
    for (const char* given : {R"({"mine": 1})", R"({"raw_sample": "text"})"}) {
        const vultex_test::CallerContext refused(Context::fromJsonString(given));
        QELProcessingBlock_processContext(block, refused.handle(), &e);
        EXPECT_TRUE(take(QELProcessingBlock_getException(block)).raised) << given;
        // Compared with a second parse of the same text, so an output or error entry added by the
        // refused run would show as a difference.
        EXPECT_TRUE((*refused).compare(Context::fromJsonString(given))) << given;
    }
    const vultex_test::CallerContext reused, fresh;
    (*reused)["raw_sample"] = syntheticSample();
    QELProcessingBlock_processContext(block, reused.handle(), &e);
    // The same block has just refused two runs, so this also shows that a good run leaves no
    // earlier error in the slot.
    ASSERT_FALSE(take(QELProcessingBlock_getException(block)).raised);
    std::vector<std::string> unread;
    // Each key doubles as the root of the reported path, so an unreadable leaf is listed under the
    // output it belongs to.
    for (const char* key : {"task_name", "background_uniform_verdict", "background_uniform_score"})
        unreadThroughC(QELContext_getByKey(reused.handle(), key, &e), key, unread);
    EXPECT_EQ(unread, std::vector<std::string>());
    (*reused)["raw_sample"] = (*fresh)["raw_sample"] = syntheticSample(7);
    // `reused` still holds the outputs of the first sample while `fresh` holds nothing but the new
    // one. A value left over from the first run would make the two differ below.
    QELProcessingBlock_processContext(block, reused.handle(), &e);
    QELProcessingBlock_processContext(block, fresh.handle(), &e);
    ASSERT_EQ(e, nullptr);
    (*reused).erase("raw_sample");  // a sample leaf equals no other
    (*fresh).erase("raw_sample");
    EXPECT_TRUE((*reused).compare(*fresh));
    QELProcessingBlock_destroyBlock(block);
}

}  // namespace
