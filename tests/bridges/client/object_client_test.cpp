// The client layer over a stand-in library of the 228 names (stub_library.c; a second copy hides
// three of them) and over the build's own library for its list of exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "bridges/client/object_client.h"
#include "bridges/client/stub_control.h"

namespace {

using murn::Ptr;

using test_support::errorOf;
using test_support::kDroppedStub;
using test_support::kPrefix;
using test_support::kStub;
using test_support::loaded;
using test_support::Stub;

// The order is part of the contract: fixed positions are checked at both ends and on each side of
// the change of prefix. Names 0 to 169 start with kPrefix and 170 to 227 do not, which makes 170
// and 58.
TEST(ObjectClientNames, TableHolds228DistinctNamesInOrder) {
    const auto& names = murn::defaultExportNames();
    ASSERT_EQ(names.size(), 228u);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 228u);
    EXPECT_EQ(names[0], kPrefix + "StructStorage_get_int64");
    EXPECT_EQ(names[169], kPrefix + "QEL_convertYUV420_888ToNV21");
    EXPECT_EQ(names[170], "QELFaceAttributesEstimator_createByConfig");
    EXPECT_EQ(names[227], "QELException_deleteException");
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(names[i].rfind(kPrefix, 0) == 0, i < 170) << names[i];
}

// Lists the names of the table that the build's library does not export (none, once every
// function of the object interface and the processing blocks is built).
TEST(ObjectClientNames, BuiltLibraryExportsEveryName) {
    // The ASSERT below is needed before any lookup: with a null handle dlsym on Linux would search
    // the whole process instead of this library. RTLD_LOCAL keeps the library's symbols from
    // serving other libraries loaded later.
    void* library = dlopen(VULTEX_BUILT_LIBRARY, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    std::vector<std::string> missing;
    // Gathers every missing name rather than stopping at the first, so one run shows the whole
    // list.
    for (const std::string& name : murn::defaultExportNames())
        if (!dlsym(library, name.c_str())) missing.push_back(name);
    dlclose(library);
    std::string listed;
    for (const auto& name : missing) listed += name + "\n";
    EXPECT_TRUE(missing.empty()) << missing.size() << " names missing:\n" << listed;
}

TEST(ObjectClientLoading, MissingFileFailsWithLoaderText) {
    const std::string path = "/nonexistent/folder/libvultex.so";
    const murn::Error error = errorOf([&] { murn::VultexService::createService(path, "conf"); });
    EXPECT_EQ(error.code(), murn::kCantOpenLibraryCode);
    const std::string message = error.what();
    // rfind with position 0 tests for a prefix. The text after it comes from the system's loader,
    // so only a fragment of that and the closing quote are checked.
    EXPECT_EQ(message.rfind("Error in murn::VultexService::createService can't open dll file'" + path +
                                "', error code: 0xbd2483c0 dlerror: '",
                            0),
              0u)
        << message;
    EXPECT_NE(message.find("cannot open shared object file"), std::string::npos) << message;
    EXPECT_EQ(message.back(), '\'');
}

// The second stub lacks three names of the table, and the error must give the one that comes
// first. After a failed load the library must be closed again, which loaded() confirms.
TEST(ObjectClientLoading, MissingNamesFailNamingTheFirstAndCloseTheLibrary) {
    const murn::Error error = errorOf([] { murn::VultexService::createService(kDroppedStub, "conf"); });
    EXPECT_EQ(error.code(), murn::kMissingExportCode);
    EXPECT_EQ(std::string(error.what()), "Error in murn::VultexService::createService can't find symbol '" + kPrefix +
                                             "VideoWorker_addDepthFrame' in dll '" + kDroppedStub +
                                             "', error code: 0x5146c155");
    EXPECT_FALSE(loaded(kDroppedStub));
    // A table without the hidden names loads the same file.
    std::vector<std::string> names;
    // Leaves out just the three names that file hides. A caller's own table thus decides what is
    // looked up, and the load goes through.
    for (const auto& name : murn::defaultExportNames())
        if (name != kPrefix + "VideoWorker_addDepthFrame" && name != kPrefix + "RawSample_toContext" &&
            name != "QELContext_getBool")
            names.push_back(name);
    // The service is a temporary and is gone at the end of the statement, so the file is closed
    // again and the last check of this test still holds.
    EXPECT_TRUE(murn::VultexService::createService(kDroppedStub, "conf", names));
    // A table that lacks a name the layer calls is refused naming it.
    names.erase(std::find(names.begin(), names.end(), kPrefix + "RawSample_getRectangle"));
    EXPECT_NE(std::string(errorOf([&] { murn::VultexService::createService(kDroppedStub, "conf", names); }).what())
                  .find("RawSample_getRectangle"),
              std::string::npos);
    EXPECT_FALSE(loaded(kDroppedStub));
}

TEST(ObjectClientLoading, ConfigurationDirectoryIsNormalised) {
    Stub stub;
    // An empty directory becomes "./", and a slash is added only where none ends the text, so
    // "dir/" is not doubled.
    const std::pair<std::string, std::string> cases[] = {{"", "./"}, {"dir", "dir/"}, {"dir/", "dir/"}};
    for (const auto& [given, used] : cases) {
        auto service = murn::VultexService::createService(kStub, given);
        EXPECT_EQ(stub.text("stub_lastConfDir"), used) << given;
        EXPECT_EQ(service->configDirectory(), used);
        EXPECT_EQ(stub.text("stub_lastLibraryPath"), kStub);
    }
}

TEST(ObjectClientLoading, OtherVersionWarnsOnceAndWorks) {
    Stub stub;
    testing::internal::CaptureStderr();
    auto same = murn::VultexService::createService(kStub, "conf");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    stub.fn<void (*)(const char*)>("stub_setVersion")("3.25.0");
    // This capture spans the creation of the service and of a capturer, so the exact text also
    // proves that the second step prints no further warning.
    testing::internal::CaptureStderr();
    auto other = murn::VultexService::createService(kStub, "conf");
    auto capturer = other->createCapturer("c.xml");
    // The versions differ only in a trailing zero, "3.25.00" against "3.25.0", and still count as
    // different. The mismatch is a warning, not an error: the capturer made meanwhile must work.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING: The version in the header does not match the version in the library. Header version: "
              "3.25.00, library version: 3.25.0\n");
    EXPECT_TRUE(capturer);
}

// Each case arms one library function to fail once, then checks that the code and text reach the
// caller, that the library's error object is freed, and that no object made on the way is left.
TEST(ObjectClientErrors, ReportedErrorsAreCopiedThenFreed) {
    Stub stub;
    auto service = murn::VultexService::createService(kStub, "conf");
    // Counted while `service` is alive, so the level to return to after each case includes
    // whatever it holds.
    const int live = stub.liveObjects();
    const struct {
        const char* function;
        std::function<void()> call;
    } cases[] = {
        {"createCapturerE", [&] { service->createCapturer("c.xml"); }},
        {"createLiveness2DEstimatorE", [&] { service->createLiveness2DEstimator("l.xml"); }},
        {"capture",
         [&] {
             // The capturer is a temporary, made before the armed function fails; the live count
             // shows that it is freed while the error passes through.
             unsigned char pixel[3] = {};
             murn::RawImage image;
             image.data = pixel;
             service->createCapturer("c.xml")->capture(image);
         }},
        {"constructor3", [&] { murn::VultexService::createService(kStub, "conf"); }},
        {"get_version", [&] { murn::VultexService::createService(kStub, "conf"); }},
    };
    int freed = stub.freedErrors();
    for (const auto& [function, call] : cases) {
        stub.failNext(function, -12345, "library says no");
        const murn::Error error = errorOf(call);
        EXPECT_EQ(error.code(), -12345) << function;
        EXPECT_STREQ(error.what(), "library says no") << function;
        // The expected count rises by one per case, so an error freed twice or not at all shows up
        // at the case that caused it.
        EXPECT_EQ(stub.freedErrors(), ++freed) << function;
        EXPECT_EQ(stub.liveObjects(), live) << function;  // nothing left behind
    }
}

// Invalid images are refused by the client layer itself. The buffer starts out wrong in all four
// fields and is put right one at a time, so each step meets the next check: data, width, height,
// then format.
TEST(ObjectClientErrors, ImageChecksComeBeforeTheLibrary) {
    Stub stub;
    auto capturer = murn::VultexService::createService(kStub, "conf")->createCapturer("c.xml");
    unsigned char pixels[12] = {};
    murn::RawImage image;
    EXPECT_EQ(errorOf([&] { capturer->capture(image); }).code(), murn::kNullImageDataCode);
    EXPECT_STREQ(errorOf([&] { capturer->capture(image); }).what(),
                 "Assertion 'data' failed (RawImage with NULL data used), error code: 0x02a169c4.");
    image.data = pixels;
    image.width = 2;
    image.height = 2;
    image.format = 1;
    auto buffer = Ptr<murn::InternalImageBuffer>(new murn::InternalImageBuffer());
    // One byte off the image's own pointer is enough to count as a mismatch.
    buffer->data = pixels + 1;
    buffer->width = 3;
    buffer->height = 3;
    buffer->format = 2;
    int holder = 0;
    // Any address will do for the holder, as the test only compares the pointer that reaches the
    // library.
    buffer->image_holder = &holder;
    image.internal_image_buffer = buffer;
    // Each field in turn: the first that differs is named.
    EXPECT_EQ(errorOf([&] { capturer->capture(image); }).code(), murn::kBufferDataMismatchCode);
    // With the data right, the width is the next field to differ, and so on down to the format.
    buffer->data = pixels;
    EXPECT_EQ(errorOf([&] { capturer->capture(image); }).code(), murn::kBufferWidthMismatchCode);
    buffer->width = 2;
    const murn::Error height = errorOf([&] { capturer->capture(image); });
    EXPECT_EQ(height.code(), murn::kBufferHeightMismatchCode);
    EXPECT_STREQ(height.what(),
                 "Assertion 'height == internal_image_buffer->height' failed (RawImage height does not match "
                 "corresponding InternalImageBuffer), error code: 0x88d7c6fc.");
    buffer->height = 2;
    EXPECT_EQ(errorOf([&] { capturer->capture(image); }).code(), murn::kBufferFormatMismatchCode);
    // None of the refused calls above may have reached the library.
    EXPECT_EQ(stub.captureCalls(), 0);
    // A matching buffer passes its shared image with the flag.
    buffer->format = 1;
    capturer->capture(image);
    EXPECT_EQ(stub.captureCalls(), 1);
    // With a matching buffer the library gets the holder in place of the pixel pointer, and the
    // format carries the flag 0x8000: format 1 arrives as 0x8001.
    EXPECT_EQ(stub.fn<const void* (*)()>("stub_lastData")(), &holder);
    EXPECT_EQ(stub.fn<int32_t (*)()>("stub_lastFormat")(), 1 | 0x8000);
}

TEST(ObjectClientObjects, CaptureEstimateAndRectangles) {
    Stub stub;
    auto service = murn::VultexService::createService(kStub, "/root/conf");
    // The keys are given out of alphabetical order on purpose: they must arrive as b_key, a_key,
    // so the layer keeps the caller's order and does not sort.
    auto capturer = service->createCapturer("cap.xml", {{"b_key", 0.0}, {"a_key", 2.5}});
    EXPECT_EQ(stub.text("stub_lastPath"), "/root/conf/cap.xml");
    ASSERT_EQ(stub.fn<int (*)()>("stub_lastOverrideCount")(), 2);
    EXPECT_STREQ(stub.fn<const char* (*)(int)>("stub_lastKey")(0), "b_key");
    EXPECT_STREQ(stub.fn<const char* (*)(int)>("stub_lastKey")(1), "a_key");
    EXPECT_EQ(stub.fn<double (*)(int)>("stub_lastValue")(1), 2.5);
    auto estimator = service->createLiveness2DEstimator("live.xml");
    EXPECT_EQ(stub.text("stub_lastPath"), "/root/conf/live.xml");
    // Without overrides the library must get a count of 0 and null arrays, not pointers to empty
    // ones.
    EXPECT_EQ(stub.fn<int (*)()>("stub_lastOverrideCount")(), 0);
    EXPECT_TRUE(stub.fn<int (*)()>("stub_lastArraysNull")());
    service->createCapturer("plain.xml");
    EXPECT_TRUE(stub.fn<int (*)()>("stub_lastArraysNull")());

    // Four by three pixels of three bytes, 36 in all.
    std::vector<unsigned char> pixels(4 * 3 * 3);
    murn::RawImage image;
    image.data = pixels.data();
    image.width = 4;
    image.height = 3;
    image.format = 2;
    EXPECT_TRUE(capturer->capture(image).empty());
    // An image without a crop is passed with -1 in the crop's first value and the flag at 0.
    EXPECT_EQ(stub.fn<int32_t (*)(int)>("stub_lastCrop")(0), -1);
    EXPECT_EQ(stub.fn<int32_t (*)()>("stub_lastWithCrop")(), 0);
    // Taken with the service, capturer and estimator alive, so only the samples can move the count
    // in the block below.
    const int live = stub.liveObjects();
    stub.fn<void (*)(int)>("stub_setFaces")(3);
    {
        const auto samples = capturer->capture(image);
        ASSERT_EQ(samples.size(), 3u);
        EXPECT_EQ(stub.liveObjects(), live + 3);
        // The stub's rectangles depend on the index, so a sample bound to the wrong face would
        // show. For the last one, i = 2, they are x 20, y 40, width 32 and height 42.
        for (int i = 0; i < 3; ++i) {
            const auto rectangle = samples[static_cast<size_t>(i)]->getRectangle();
            EXPECT_EQ(rectangle.x, 10 * i);
            EXPECT_EQ(rectangle.y, 20 * i);
            EXPECT_EQ(rectangle.width, 30 + i);
            EXPECT_EQ(rectangle.height, 40 + i);
        }
        // The score 0.25 has an exact binary form, so it can be compared with ==.
        stub.fn<void (*)(int32_t, float)>("stub_setVerdict")(6, 0.25f);
        const auto result = estimator->estimateLiveness(*samples[1]);
        EXPECT_EQ(result.verdict, 6);
        EXPECT_EQ(result.score, 0.25f);
    }
    EXPECT_EQ(stub.liveObjects(), live);  // each sample freed once
}

TEST(ObjectClientObjects, LibraryStaysOpenUntilTheLastObject) {
    // Later checks mean something only if the library starts out closed, so no earlier test may
    // leave an object of it alive.
    ASSERT_FALSE(loaded(kStub));
    auto service = murn::VultexService::createService(kStub, "conf");
    auto capturer = service->createCapturer("c.xml");
    auto estimator = service->createLiveness2DEstimator("l.xml");
    // The service goes first, yet the capturer and the estimator each keep the library open. A
    // copied pointer counts as well: dropping `capturer` changes nothing while `copy` remains, and
    // only the last object released closes the file.
    service = {};
    EXPECT_TRUE(loaded(kStub));
    auto copy = capturer;
    capturer = {};
    EXPECT_TRUE(loaded(kStub));
    copy = {};
    EXPECT_TRUE(loaded(kStub));
    estimator = {};
    EXPECT_FALSE(loaded(kStub));
}

// An empty pointer tests false, and using it throws before any member is reached. The arrow and
// the star report under codes of their own, so the error tells which was used.
TEST(ObjectClientObjects, EmptyPointerDereferenceFails) {
    Ptr<murn::Capturer> empty;
    EXPECT_FALSE(empty);
    const murn::Error arrow = errorOf([&] { empty->impl(); });
    EXPECT_EQ(arrow.code(), murn::kNullArrowCode);
    EXPECT_STREQ(arrow.what(), "Error: Ptr::operator-> called with NULL pointer stored, error code: 0xef621abe.");
    const murn::Error star = errorOf([&] { (*empty).impl(); });
    EXPECT_EQ(star.code(), murn::kNullStarCode);
    EXPECT_STREQ(star.what(), "Error: Ptr::operator* called with NULL pointer stored, error code: 0xb3fe4d07.");
}

}  // namespace
