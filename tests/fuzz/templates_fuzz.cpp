// The template readers: the saved form of any of the 32 methods (byte 0 picks the method and the
// compatibility switch), read as the recognizers and indexes read a caller's stream, the
// processing blocks' template form from a stream and from a Context blob. A template that loads
// is saved again, copied and compared with itself.
#include <algorithm>
#include <istream>
#include <memory>
#include <sstream>
#include <vector>

#include "data/context/v2/ndarray.h"
#include "fuzz/fuzz_support.h"
#include "recognizer/block_template.h"
#include "recognizer/buffered_template.h"
#include "recognizer/method_params.h"
#include "support/template_streams.h"
#include "utils/host_endianness.h"

namespace {

using murn::vultex::MethodParams;
using murn::vultex::TemplateChunkAllocator;

constexpr std::uint8_t kBlockForm = murn::vultex::kMethodCount;  // selector of the block form
constexpr std::uint8_t kBlockBlob = kBlockForm + 1;                // the block form in a blob
constexpr std::uint8_t kCompatibilityBit = 0x80;

TemplateChunkAllocator& allocatorOf(std::size_t row) {
    static std::vector<std::unique_ptr<TemplateChunkAllocator>> allocators(murn::vultex::kMethodCount);
    if (!allocators[row]) allocators[row] = std::make_unique<TemplateChunkAllocator>(murn::vultex::methodTable()[row]);
    return *allocators[row];
}

void readMethodForm(std::size_t row, bool compatibility, const test_support::Bytes& bytes) {
    const MethodParams& method = murn::vultex::methodTable()[row];
    test_support::BytesStream in(bytes);
    qel::utils::HostEndianness endianness;
    const auto loaded = murn::vultex::readTemplate(method, in, allocatorOf(row), compatibility, endianness);
    test_support::RecordingStream out;
    loaded->save(out);
    const auto copy = murn::vultex::copyTemplate(method, loaded.get());
    murn::vultex::templateDistance(method, loaded.get(), copy.get());
}

void readBlockForm(const test_support::Bytes& bytes) {
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    const qel::data::Template loaded(in);
    std::ostringstream out;
    loaded.save(out);
    loaded.getMethodName();
}

// As `ContextTemplate_convert` reads a Context's blob: shared, of known length.
void readBlockBlob(const test_support::Bytes& bytes) {
    auto blob = qel::data::makeOwnedBlob(bytes.size());
    std::copy(bytes.begin(), bytes.end(), blob.get());
    const qel::data::Template loaded(blob, qel::data::blobLength(blob));
    std::ostringstream out;
    loaded.save(out);
    loaded.getMethodName();
}

}  // namespace

// Seeds: a saved template of zeros for every method, and the block form of the first format.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::vector<std::pair<std::string, std::string>> seeds;
    for (std::size_t row = 0; row < murn::vultex::kMethodCount; ++row) {
        const MethodParams& method = murn::vultex::methodTable()[row];
        const std::vector<float> zeros(method.feature_size + method.small_feature_size, 0.0f);
        const murn::vultex::BufferedTemplate made(method, zeros.data(), zeros.data() + method.feature_size,
                                                  allocatorOf(row));
        test_support::RecordingStream out;
        made.save(out);
        const test_support::Bytes form = out.bytes();
        seeds.emplace_back(method.impl_name, std::string(1, static_cast<char>(row)) + std::string(form.begin(), form.end()));
        if (&method == qel::modules::templateMethodIndex().methods[0]) {
            seeds.emplace_back("block_form", std::string(1, static_cast<char>(kBlockForm)) +
                                                 std::string(form.begin(), form.end()));
            seeds.emplace_back("block_blob", std::string(1, static_cast<char>(kBlockBlob)) +
                                                 std::string(form.begin(), form.end()));
        }
    }
    vultex_fuzz::writeSeedsIfAsked(seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t selector = data[0] & ~kCompatibilityBit;
    const bool compatibility = data[0] & kCompatibilityBit;
    const test_support::Bytes bytes(data + 1, data + size);
    vultex_fuzz::refusalsAllowed([&] {
        if (selector < murn::vultex::kMethodCount)
            readMethodForm(selector, compatibility, bytes);
        else if (selector == kBlockForm)
            readBlockForm(bytes);
        else if (selector == kBlockBlob)
            readBlockBlob(bytes);
    });
    return 0;
}
