#pragma once
// The extraction loaders this build holds, by method: the networks each method loads from
// its part files and how they are joined.
#include "recognizer/extraction.h"

namespace murn::vultex {

// The method's built-in loader, or an empty function when the build holds none.
ExtractionLoader builtInExtractionLoader(const MethodParams& method);

}  // namespace murn::vultex
