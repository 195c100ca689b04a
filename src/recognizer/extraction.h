#pragma once
// What a recognition method's networks do for its recognizer: loaded once from the method's
// part files (paths under the installation root, in `part0`, `part1`, ... order) with the
// recognizer's runtime settings, then turning one face sample into a new template at a time.
// A method whose networks this build does not hold has no loader: a recognizer created with
// processing then fails naming the method.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/runtime_settings.h"
#include "recognizer/buffered_template.h"
#include "recognizer/method_params.h"
#include "recognizer/template_chunk.h"

namespace murn::vultex {

class RawSample;

// Code of a recognizer created with processing for a method whose networks are not built.
constexpr std::uint32_t kNetworksNotBuiltCode = 0x4d82e6a7;

// One recognizer's extraction. Called by one thread at a time (the processing mark); may keep
// per-recognizer scratch state.
class Extraction {
public:
    virtual ~Extraction() = default;
    // A new template of the method, its rows taken from `allocator`.
    virtual std::unique_ptr<BufferedTemplate> extract(const RawSample& sample, TemplateChunkAllocator& allocator) = 0;
};

using ExtractionLoader = std::function<std::unique_ptr<Extraction>(
    const MethodParams& method, const std::vector<std::string>& parts, const qel::cnn::RuntimeSettings& settings)>;

// The method's loader (at first the build's own, method_loaders.h), or an empty function when
// there is none. Thread-safe.
ExtractionLoader extractionLoader(const MethodParams& method);
// Installs (or, with an empty function, removes) the loader of `method`. Thread-safe.
void setExtractionLoader(const MethodParams& method, ExtractionLoader loader);

}  // namespace murn::vultex
