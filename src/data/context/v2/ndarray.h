#pragma once
// The NDARRAY form of an image or dense array inside a Context: a map with "format" ("NDARRAY"),
// "blob" (std::shared_ptr<unsigned char> to dense rows, channels interleaved, or a buffer of
// allocateBuffer), "dtype" (element type name) and "shape" (array of long long: dimension sizes
// outermost first, then channels). Blobs made here carry their byte length in their deleter, the
// buffers theirs in a table; readers check the shape against it.
//
// Thread-safety: the table of buffers takes a lock of its own.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core/mat.hpp>

#include "data/context/v2/context.h"

namespace qel::data {

// A blob of `length` bytes allocated with malloc and freed with free.
std::shared_ptr<unsigned char> makeOwnedBlob(std::size_t length);
// A blob over someone else's `length` bytes; it frees nothing.
std::shared_ptr<unsigned char> borrowBlob(unsigned char* data, std::size_t length);
// The bytes from the blob's pointer to the end of the bytes made or borrowed by one of the two
// above (0 when a view of them points outside), or nothing for foreign blobs.
std::optional<std::size_t> blobLength(const std::shared_ptr<unsigned char>& blob);

// Byte buffers the library hands to a caller to fill (a raw address in a Context, the C interface's
// allocDataPtr): allocated with malloc, their length kept until freeBuffer frees them, so that an
// NDARRAY form whose "blob" holds one reads as any other. freeBuffer frees such a buffer and
// returns true; any other address (null, one freed before, one it never handed out) is left alone
// and gives false. bufferLength is nothing for an address no such buffer starts at.
unsigned char* allocateBuffer(std::size_t length);
bool freeBuffer(void* data) noexcept;
std::optional<std::size_t> bufferLength(const unsigned char* data);

// Gives every blob in `tree` (its root included) bytes of its own, a copy of those it held: as
// many as the blob's maker gave it, else (for a "blob" of an NDARRAY form) as many as the form
// describes; a blob of neither kind is refused with the engine's error. The address of a buffer of
// allocateBuffer becomes a blob of its own with a copy of the buffer's bytes; other addresses stay.
// Any depth is walked without recursion.
void ownBlobs(context::v2::Context& tree);
// Writes `image` into `context` (None or a map; other entries stay). The blob borrows the
// matrix's pixels unless `copy` is set or the matrix is not continuous.
void cvMatToBsm(context::v2::Context& context, const cv::Mat& image, bool copy);
// Reads the NDARRAY form; its "blob" is a blob or a buffer of allocateBuffer. Without `copy` the
// result is a header over the blob's bytes that does not hold the blob. A malformed form raises
// the engine's error before any byte is read.
cv::Mat bsmToCvMat(const context::v2::Context& context, bool copy);

}  // namespace qel::data
