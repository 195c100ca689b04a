/*
 * Holds one extraction loader per row of the method table, filled with the built-in ones on first
 * use and replaceable at run time. Reading and replacing take the same lock.
 */
#include "recognizer/extraction.h"

#include <array>
#include <mutex>

#include "recognizer/method_loaders.h"
#include "utils/never_destroyed.h"

namespace murn::vultex {
namespace {

// Starts with the build's own loaders.
struct Loaders {
    Loaders() {
        for (std::size_t i = 0; i < kMethodCount; ++i) by_row[i] = builtInExtractionLoader(methodTable()[i]);
    }
    std::mutex lock;
    std::array<ExtractionLoader, kMethodCount> by_row;
};

Loaders& loaders() {
    static const qel::utils::NeverDestroyed<Loaders> instance;
    return *instance;
}

// The row is found by address, so the method must be an element of methodTable() itself and not a
// copy.
std::size_t rowOf(const MethodParams& method) { return static_cast<std::size_t>(&method - methodTable().data()); }

}  // namespace

ExtractionLoader extractionLoader(const MethodParams& method) {
    std::lock_guard<std::mutex> guard(loaders().lock);
    // The copy is made before the guard releases the lock.
    return loaders().by_row.at(rowOf(method));
}

void setExtractionLoader(const MethodParams& method, ExtractionLoader loader) {
    std::lock_guard<std::mutex> guard(loaders().lock);
    loaders().by_row.at(rowOf(method)) = std::move(loader);
}

}  // namespace murn::vultex
