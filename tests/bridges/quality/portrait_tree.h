/*
 * Lays out a throwaway directory tree, opens a service and two capturers on it, and turns a photo
 * into a map from quality names to numbers. The files must all be in place before the service and
 * the capturers are made, since these are given paths inside the tree. A test asks for a block
 * once and may grade many pictures with it: each grading detects the face, wraps it with the image
 * in a fresh context, runs the block and reads back what it wrote. Mesh landmarks come by a
 * separate path and never enter the graded context. The tree owns the blocks, while a context
 * belongs to whoever requested it.
 */
#pragma once
// A temporary installation for the portrait-quality blocks: the build's models and block files
// (the glasses block's "anyglasses" file also as "sunglasses"), the project's configuration
// files, quality networks written for the tests (100 grades) and a main file naming the
// installed mask, eye-openness, background and emotion files; the blocks made and run through
// the C functions on the FDA capturer's faces as RawSample_toContext gives them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "capturer/capturer_tree.h"
#include "estimators/quality/quality_test_support.h"
#include "raw_sample/raw_sample.h"
#include "vultex/vultex.h"

namespace portrait_test {

namespace fs = std::filesystem;

// Takes over the exception: it is deleted once its message is read, so the caller must not use the
// pointer again. The failure is not fatal, and the test runs on after it.
inline void expectNoError(void* exception, const std::string& where) {
    EXPECT_EQ(exception, nullptr) << where << ": " << (exception ? QELException_getMessage(exception) : "");
    if (exception) QELException_deleteException(exception);
}

// The installation: the build's models and block files, the glasses file also as "sunglasses".
class PortraitTree {
public:
    PortraitTree() {
        const fs::path root = dir_.path();
        fs::create_directories(root / "share/vultex");
        fs::create_symlink(VULTEX_BINARY_DIR "/share/vultex/models", root / "share/vultex/models");
        const fs::path blocks = VULTEX_BINARY_DIR "/share/processing_block";
        // This makes glasses_estimator a real folder, so the loop below has to skip that name:
        // creating a link over an existing folder throws. A link would also send the sunglasses
        // copy into the build's own files.
        fs::create_directories(root / "share/processing_block/glasses_estimator/sunglasses");
        for (const auto& entry : fs::directory_iterator(blocks))
            if (entry.path().filename() != "glasses_estimator")
                fs::create_symlink(entry.path(), root / "share/processing_block" / entry.path().filename());
        const fs::path any = blocks / "glasses_estimator/anyglasses/1.enc";
        has_glasses_file = fs::exists(any);
        if (has_glasses_file) {
            fs::create_symlink(any.parent_path(), root / "share/processing_block/glasses_estimator/anyglasses");
            fs::copy_file(any, root / "share/processing_block/glasses_estimator/sunglasses/1.enc");
        }
        fs::create_directories(root / "conf");
        // Copied, not linked, because two configuration files are written into this folder below
        // and must not land in the source tree.
        fs::copy(VULTEX_SOURCE_DIR "/conf", root / "conf/vultex", fs::copy_options::recursive);
        // Quality networks: the network's noise score 2, whose part of the noise grade is the
        // cleanest, and no watermark (score -1).
        fs::create_directories(root / "share/quality");
        fs::copy_file(quality_test::writeNetwork("noise", 112, 112, 2.0f), root / "share/quality/noise.bin");
        fs::copy_file(quality_test::writeNetwork("watermark", 90, 68, -1.0f), root / "share/quality/watermark.bin");
        // The portrait checks accept only quality_estimator_iso_v 3 with both qm_fne and qm_ill
        // set, so the one noise network serves for both. The network names must be relative, here
        // to the root of the tree.
        dir_.write("conf/vultex/quality_portrait.xml",
                   "%YAML:1.0\n---\nquality_impl_name: the_iso\nquality_estimator_iso_v: 3\n"
                   "qm_fne: share/quality/noise.bin\nqm_ill: share/quality/noise.bin\n"
                   "qm_destr: share/quality/watermark.bin\nnum_quality_gradations: 100\nnum_threads: 1\n");
        // The angle threshold is subtracted from the head angle: a roll of 30 degrees deviates by
        // 30 - 15 = 15 and fails the rotation flag.
        dir_.write("conf/vultex/portrait_checks.xml",
                   "%YAML:1.0\n---\nquality_config: quality_portrait.xml\nemotion_config: emotions_estimator_v2.xml\n"
                   "face_mask_config: face_mask_estimator_v2.xml\neyes_openness_config: eyes_openness_v2_estimator.xml\n"
                   "background_config: background_uniformity_estimator.xml\nthreshold_blur: 0\n"
                   "threshold_illumination: 0\npitch_offset: 20\nthreshold_angles: 15\nthreshold_eyes_distance: 30\n"
                   "threshold_noise: 0\nneutral_emotion_score: 50\nmask_score: 50\n");
        void* exception = nullptr;
        service_ = VULTEX_FN(VultexService_constructor3)(nullptr, (root.string() + "/conf/vultex/").c_str(), "", "",
                                                         &exception);
        expectNoError(exception, "service");
        capturer_ = murn::vultex::createCapturer((root.string() + "/conf/vultex/common_capturer_uld_fda.xml").c_str(),
                                                 0, nullptr, nullptr);
        mesh_ = murn::vultex::createCapturer((root.string() + "/conf/vultex/common_capturer_uld_mesh.xml").c_str(), 0,
                                             nullptr, nullptr);
    }
    // Blocks go before the service that made them. The members follow in reverse order of
    // declaration, so the capturers are gone before the directory object.
    ~PortraitTree() {
        for (void* block : blocks_) QELProcessingBlock_destroyBlock(block);
        VULTEX_FN(apiObject_destructor)(service_);
    }

    // The block of a version, made through the service.
    void* block(long long version) {
        void* exception = nullptr;
        void* config = QELContext_create(&exception);
        QELContext_putStr(QELContext_getOrInsertByKey(config, "unit_type", &exception), "QUALITY_ASSESSMENT_ESTIMATOR",
                          &exception);
        QELContext_putStr(QELContext_getOrInsertByKey(config, "modification", &exception), "assessment", &exception);
        QELContext_putLong(QELContext_getOrInsertByKey(config, "version", &exception), version, &exception);
        // Both versions read the same main file, so the version number alone decides which block
        // is made.
        QELContext_putStr(QELContext_getOrInsertByKey(config, "config_name", &exception), "portrait_checks.xml",
                          &exception);
        void* made = VULTEX_FN(VultexService_ProcessingBlock_createProcessingBlock)(service_, config, &exception);
        expectNoError(exception, "block " + std::to_string(version));
        QELContext_destroy(config);
        // The tree keeps the handle for its destructor; callers must not destroy it themselves.
        blocks_.push_back(made);
        return made;
    }

    // A new Context with the RGB image and the largest face of the FDA capturer on a BGR image
    // (null when there is none), freed with QELContext_destroy.
    void* portraitContext(const cv::Mat& bgr) {
        capturer_test::Samples samples;
        // Pointer, width and height are passed without a row step, so the matrix must be
        // continuous, not a view cut from a wider one.
        capturer_->capture(murn::vultex::RawImageArgs{bgr.data, bgr.cols, bgr.rows, 2, false, 0, 0, -1, -1}, &samples,
                           capturer_test::collectSamples);
        if (samples.empty()) return nullptr;
        // The comparison is strict, so the first of equally large faces wins: areas 400, 900 and
        // 900 select index 1.
        std::size_t largest = 0;
        for (std::size_t i = 1; i < samples.size(); ++i)
            if (samples[i]->rrect().size.area() > samples[largest]->rrect().size.area()) largest = i;
        void* exception = nullptr;
        void* context = QELContext_create(&exception);
        void* image = QELContext_createFromFrame(bgr.data, bgr.cols, bgr.rows, 2, &exception);
        QELContext_copy(image, QELContext_getOrInsertByKey(context, "image", &exception), &exception);
        QELContext_destroy(image);
        void* object = VULTEX_FN(RawSample_toContext)(samples[largest].get(), &exception);
        // The only object pushed, which is why the grade is later read at index 0.
        QELContext_pushBack(QELContext_getOrInsertByKey(context, "objects", &exception), object, &exception);
        QELContext_destroy(object);
        expectNoError(exception, "context");
        return context;
    }

    // The "quality" of the largest face after a run of `block` (empty when there is no face).
    std::map<std::string, double> grade(void* block, const cv::Mat& bgr) {
        void* context = portraitContext(bgr);
        // EXPECT, since ASSERT needs a function returning void; the empty map lets the caller stop
        // the test.
        EXPECT_NE(context, nullptr);
        if (!context) return {};
        void* exception = nullptr;
        QELProcessingBlock_processContext(block, context, &exception);
        expectNoError(exception, "run");
        std::map<std::string, double> values;
        // These handles point into the context and are not freed separately, so everything must be
        // read before the context is destroyed.
        void* quality = QELContext_getByKey(QELContext_getByIndex(QELContext_getByKey(context, "objects", &exception), 0,
                                                                  &exception),
                                            "quality", &exception);
        std::uint64_t count = 0;
        char** keys = QELContext_getKeys(quality, &count, &exception);
        for (std::uint64_t i = 0; i < count; ++i) {
            void* value = QELContext_getByKey(quality, keys[i], &exception);
            // Flags become 1 or 0 and whole numbers become doubles, so one map holds them all;
            // what is neither is read as a double. A true is_red_eyes compares equal to 1.
            values[keys[i]] = QELContext_isBool(value, &exception)   ? QELContext_getBool(value, &exception)
                              : QELContext_isLong(value, &exception) ? double(QELContext_getLong(value, &exception))
                                                                     : QELContext_getDouble(value, &exception);
        }
        // Freed only after the loop, when the map holds its own copies of the names. The cast is
        // there because the function takes a char*.
        qelFreeStr(reinterpret_cast<char*>(keys));
        expectNoError(exception, "quality");
        QELContext_destroy(context);
        return values;
    }

    // Gives the first face found, not the largest, so it suits photos of one person. The caller
    // owns the sample; null means no face.
    std::unique_ptr<murn::vultex::RawSample> meshFace(const cv::Mat& bgr) {
        capturer_test::Samples samples;
        mesh_->capture(murn::vultex::RawImageArgs{bgr.data, bgr.cols, bgr.rows, 2, false, 0, 0, -1, -1}, &samples,
                       capturer_test::collectSamples);
        return samples.empty() ? nullptr : std::move(samples.front());
    }

    // Set by the constructor; a test must look at it before expecting any glasses verdict.
    bool has_glasses_file = false;

private:
    // Declared first so that it is destroyed last, after everything opened on its files.
    config_test::TempDir dir_;
    void* service_ = nullptr;
    std::unique_ptr<murn::vultex::Capturer> capturer_, mesh_;
    std::vector<void*> blocks_;
};

}  // namespace portrait_test
