// The face sample's saved form (versions 0 to 3), read as the service's sample loading reads a
// caller's stream; a sample that loads is saved again and given its Context form.
#include <algorithm>
#include <cstring>
#include <vector>

#include "api/streams.h"
#include "data/context/v2/context.h"
#include "fuzz/fuzz_support.h"
#include "raw_sample/raw_sample.h"
#include "raw_sample/sample_streams.h"

#include <opencv2/imgcodecs.hpp>

namespace {

// Delivers the input; a read past its end copies only what is left, as a caller's short stream.
class InputStream : public murn::stl_wraps::WrapIStream {
public:
    InputStream(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    void read(void* buffer, std::uint64_t bytes) override {
        const std::uint64_t n = std::min<std::uint64_t>(bytes, size_ - position_);
        if (n) std::memcpy(buffer, data_ + position_, n);
        position_ += n;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

class Discard : public murn::stl_wraps::WrapOStream {
public:
    void write(const void*, std::uint64_t) override {}
};

}  // namespace

// Seeds: every version without a picture, and version 3 with a small PNG picture.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::vector<std::pair<std::string, std::string>> seeds;
    sample_test::SavedSample saved;
    for (int version = 0; version <= 3; ++version) {
        const std::vector<std::uint8_t> bytes = saved.bytes(version);
        seeds.emplace_back("version" + std::to_string(version), std::string(bytes.begin(), bytes.end()));
    }
    cv::imencode(".png", cv::Mat(16, 24, CV_8UC3, cv::Scalar(10, 20, 30)), saved.image);
    saved.iris = {{6, 90, 95, 0.5}, {6, 92, 95, 0.5}};
    const std::vector<std::uint8_t> pictured = saved.bytes(3);
    seeds.emplace_back("version3_picture", std::string(pictured.begin(), pictured.end()));
    vultex_fuzz::writeSeedsIfAsked(seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vultex_fuzz::refusalsAllowed([&] {
        InputStream in(data, size);
        const murn::vultex::RawSample sample = murn::vultex::RawSample::load(in, nullptr, 0, 0, 1);
        Discard out;
        vultex_fuzz::refusalsAllowed([&] { sample.save(out, 0, true, 0, 0, 1); });
        vultex_fuzz::refusalsAllowed([&] {
            qel::data::context::v2::Context context;
            sample.toContext(context);
        });
    });
    return 0;
}
