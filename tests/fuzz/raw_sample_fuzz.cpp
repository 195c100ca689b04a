// The face sample's saved form (versions 0 to 3), read as the service's sample loading reads a
// caller's stream; a sample that loads is saved again and given its Context form.
#include <vector>

#include "data/context/v2/context.h"
#include "fuzz/fuzz_support.h"
#include "raw_sample/raw_sample.h"
#include "raw_sample/sample_streams.h"
#include "support/template_streams.h"

#include <opencv2/imgcodecs.hpp>

// Seeds: every version without a picture, and version 3 with a small PNG picture.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::vector<std::pair<std::string, std::string>> seeds;
    sample_test::SavedSample saved;
    for (int version = 0; version <= 3; ++version) {
        const std::vector<std::uint8_t> bytes = saved.bytes(version);
        seeds.emplace_back("version" + std::to_string(version), std::string(bytes.begin(), bytes.end()));
    }
    cv::imencode(".png", cv::Mat(16, 24, CV_8UC3, cv::Scalar(10, 20, 30)), saved.image);
    saved.iris = {{6, 90, 95, 0.5, 0.f}, {6, 92, 95, 0.5, 0.f}};
    const std::vector<std::uint8_t> pictured = saved.bytes(3);
    seeds.emplace_back("version3_picture", std::string(pictured.begin(), pictured.end()));
    vultex_fuzz::writeSeedsIfAsked(seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vultex_fuzz::refusalsAllowed([&] {
        test_support::BytesStream in(test_support::Bytes(data, data + size));
        const murn::vultex::RawSample sample = murn::vultex::RawSample::load(in, nullptr, 0, 0, 1);
        test_support::RecordingStream out;
        vultex_fuzz::refusalsAllowed([&] { sample.save(out, 0, true, 0, 0, 1); });
        vultex_fuzz::refusalsAllowed([&] {
            qel::data::context::v2::Context context;
            sample.toContext(context);
        });
    });
    return 0;
}
