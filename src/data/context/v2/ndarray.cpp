#include "data/context/v2/ndarray.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <unordered_map>
#include <stdexcept>
#include <vector>

#include "data/context/v2/context_errors.h"
#include "utils/rassert/error.h"

namespace qel::data {

using context::v2::Context;

namespace {

// Element-type names and OpenCV depth codes ("uint8_t" 0 ... "double" 6).
struct Dtype {
    int depth;
    const char* name;
};
constexpr Dtype kDtypes[] = {{CV_8U, "uint8_t"},   {CV_8S, "int8_t"},  {CV_16U, "uint16_t"}, {CV_16S, "int16_t"},
                             {CV_32S, "int32_t"}, {CV_32F, "float"}, {CV_64F, "double"}};

constexpr std::size_t kMaxDimensions = 32;  // OpenCV's limit

struct BlobDeleter {
    const unsigned char* start;
    std::size_t length;
    bool owned;
    void operator()(unsigned char* data) const {
        if (owned) std::free(data);
    }
};

const char* dtypeOf(int depth) {
    for (const Dtype& dtype : kDtypes) {
        if (dtype.depth == depth) return dtype.name;
    }
    throw std::out_of_range(context::v2::errors::kMapKeyNotFound);
}

// The entry `key` of an NDARRAY form; a form without it fails with `code`, naming the key.
const Context& formEntry(const Context& form, const char* key, std::uint32_t code) {
    QEL_ASSERT_EXPLAINED_NOEXPR(form.isObject() && form.contains(key), code,
                                std::string("bsmToCvMat: the NDARRAY form holds no \"") + key + "\"", "");
    return form.at(key);
}

int depthOf(const std::string& dtype) {
    const Dtype* found = std::find_if(std::begin(kDtypes), std::end(kDtypes),
                                      [&](const Dtype& known) { return dtype == known.name; });
    QEL_ASSERT_EXPLAINED_NOEXPR(found != std::end(kDtypes), 0x2b7e15a4,
                                "bsmToCvMat: the NDARRAY dtype \"" + dtype +
                                    "\" is none of uint8_t, int8_t, uint16_t, int16_t, int32_t, float, double",
                                "");
    return found->depth;
}

// The buffers of allocateBuffer not yet freed, by address, with their lengths. Never destroyed:
// a caller may free a buffer during static destruction.
struct Buffers {
    std::mutex lock;
    std::unordered_map<const unsigned char*, std::size_t> lengths;
};

Buffers& buffers() {
    static Buffers* const table = new Buffers;
    return *table;
}

}  // namespace

unsigned char* allocateBuffer(std::size_t length) {
    auto* data = static_cast<unsigned char*>(std::malloc(length == 0 ? 1 : length));
    if (data == nullptr) throw std::bad_alloc();
    try {
        Buffers& table = buffers();
        const std::lock_guard<std::mutex> guard(table.lock);
        table.lengths[data] = length;
    } catch (...) {
        std::free(data);
        throw;
    }
    return data;
}

bool freeBuffer(void* data) noexcept {
    {
        Buffers& table = buffers();
        const std::lock_guard<std::mutex> guard(table.lock);
        if (table.lengths.erase(static_cast<const unsigned char*>(data)) == 0) return false;
    }
    std::free(data);
    return true;
}

std::optional<std::size_t> bufferLength(const unsigned char* data) {
    Buffers& table = buffers();
    const std::lock_guard<std::mutex> guard(table.lock);
    const auto found = table.lengths.find(data);
    if (found == table.lengths.end()) return std::nullopt;
    return found->second;
}

std::shared_ptr<unsigned char> makeOwnedBlob(std::size_t length) {
    auto* data = static_cast<unsigned char*>(std::malloc(length == 0 ? 1 : length));
    if (data == nullptr) throw std::bad_alloc();
    return std::shared_ptr<unsigned char>(data, BlobDeleter{data, length, true});
}

std::shared_ptr<unsigned char> borrowBlob(unsigned char* data, std::size_t length) {
    return std::shared_ptr<unsigned char>(data, BlobDeleter{data, length, false});
}

std::optional<std::size_t> blobLength(const std::shared_ptr<unsigned char>& blob) {
    const auto* deleter = std::get_deleter<BlobDeleter>(blob);
    if (deleter == nullptr) return std::nullopt;
    // A view made with the aliasing constructor keeps the deleter of the bytes it points into.
    const auto at = reinterpret_cast<std::uintptr_t>(blob.get());
    const auto start = reinterpret_cast<std::uintptr_t>(deleter->start);
    if (at < start || at - start > deleter->length) return 0;
    return deleter->length - (at - start);
}

void cvMatToBsm(Context& context, const cv::Mat& image, bool copy) {
    const bool continuous = image.isContinuous();
    context["format"] = "NDARRAY";
    const std::size_t length = image.total() * image.elemSize();
    if (copy || !continuous) {
        auto blob = makeOwnedBlob(length);
        // A dense header of the same sizes over the new bytes; copyTo packs any layout into it.
        cv::Mat dense(image.dims, image.size.p, image.type(), blob.get());
        image.copyTo(dense);
        context["blob"] = std::move(blob);
    } else {
        context["blob"] = borrowBlob(image.data, length);
    }
    context["dtype"] = dtypeOf(image.depth());
    context.erase("shape");
    Context& shape = context["shape"];
    shape.reserve(static_cast<std::size_t>(image.dims) + 1);
    for (int i = 0; i < image.dims; ++i) shape.push_back(static_cast<long long>(image.size[i]));
    shape.push_back(static_cast<long long>(image.channels()));
}

namespace {

// The element type and dimension sizes of an NDARRAY form, and the bytes they describe.
struct Layout {
    int type;
    std::vector<int> sizes;
    std::size_t length;
};

Layout layoutOf(const Context& context) {
    const int depth = depthOf(formEntry(context, "dtype", 0x2b7e15a2).get<const std::string&>());
    const Context& shape = formEntry(context, "shape", 0x2b7e15a3);
    const std::size_t entries = shape.size();
    QEL_ASSERT_EXPLAINED(entries >= 2 && entries <= kMaxDimensions + 1, 0x2b7e15a0, "bsmToCvMat:",
                         "the NDARRAY shape needs 1 to 32 dimensions followed by the channel count");

    std::vector<int> sizes;
    sizes.reserve(entries);
    for (const Context& entry : shape) {
        const long long size = entry.get<long long>();
        QEL_ASSERT_EXPLAINED(size >= 0 && size <= INT_MAX, 0x5c0f9e73, "bsmToCvMat:",
                             "every NDARRAY shape entry must lie between 0 and 2147483647");
        sizes.push_back(static_cast<int>(size));
    }
    const int channels = sizes.back();
    sizes.pop_back();
    QEL_ASSERT_EXPLAINED(channels >= 1 && channels <= CV_CN_MAX, 0x7d3a41c8, "bsmToCvMat:",
                         "the NDARRAY channel count must lie between 1 and 512");

    const int type = CV_MAKETYPE(depth, channels);
    std::size_t length = CV_ELEM_SIZE(type);
    for (int size : sizes)
        QEL_ASSERT_EXPLAINED(!__builtin_mul_overflow(length, static_cast<std::size_t>(size), &length), 0x0e6b92d4,
                             "bsmToCvMat:", "the NDARRAY shape describes more bytes than memory can hold");
    return {type, std::move(sizes), length};
}

using Blob = std::shared_ptr<unsigned char>;

Blob copyOfBytes(const unsigned char* data, std::size_t length) {
    Blob copy = makeOwnedBlob(length);
    if (length != 0) std::memcpy(copy.get(), data, length);
    return copy;
}

// A blob of bytes of its own with the bytes of `blob`: as many as its maker gave it, else as
// many as the NDARRAY form `form` (when not null) describes.
Blob ownCopy(const Blob& blob, const Context* form) {
    if (!blob) return blob;
    std::optional<std::size_t> length = blobLength(blob);
    if (!length && form) length = layoutOf(*form).length;
    QEL_ASSERT_EXPLAINED_NOEXPR(length.has_value(), 0x2b7e15a7, "copying a Context:",
                                "a byte buffer of unknown length outside an NDARRAY form cannot be copied");
    return copyOfBytes(blob.get(), *length);
}

// Gives `item` bytes of its own when it holds a blob (`form`: the NDARRAY form it is the "blob"
// of, or null) or the address of a buffer of allocateBuffer (other addresses stay); false when it
// holds neither a blob nor a byte address.
bool ownBytes(Context& item, const Context* form) {
    if (item.is<Blob>()) {
        item = ownCopy(item.get<const Blob&>(), form);
        return true;
    }
    if (!item.is<unsigned char*>()) return false;
    const unsigned char* const data = item.get<unsigned char*>();
    if (const std::optional<std::size_t> length = bufferLength(data)) item = copyOfBytes(data, *length);
    return true;
}

bool isForm(const Context& map) { return map.contains("format") && map.contains("shape") && map.contains("dtype"); }

}  // namespace

void ownBlobs(Context& tree) {
    // Each item waits with the NDARRAY form it is the "blob" of, or null.
    std::vector<std::pair<Context*, const Context*>> pending{{&tree, nullptr}};
    while (!pending.empty()) {
        const auto [item, form] = pending.back();
        pending.pop_back();
        if (ownBytes(*item, form)) continue;
        if (item->isObject()) {
            const bool described = isForm(*item);
            for (auto member = item->kvbegin(); member != item->kvend(); ++member)
                pending.emplace_back(&member->second, described && member->first == "blob" ? item : nullptr);
        } else if (item->isArray()) {
            for (Context& element : *item) pending.emplace_back(&element, nullptr);
        }
    }
}

namespace {

// The first byte of an NDARRAY form's "blob" and, when known, how many bytes follow it.
struct BlobBytes {
    unsigned char* data;
    std::optional<std::size_t> length;
};

BlobBytes blobBytes(const Context& blob) {
    if (blob.is<unsigned char*>()) {
        unsigned char* const data = blob.get<unsigned char*>();
        const std::optional<std::size_t> length = bufferLength(data);
        QEL_ASSERT_EXPLAINED_NOEXPR(length.has_value(), 0x2b7e15a8, "bsmToCvMat:",
                                    "the NDARRAY \"blob\" holds an address that is no buffer the library allocated "
                                    "(or one freed since)");
        return {data, length};
    }
    QEL_ASSERT_EXPLAINED_NOEXPR(blob.is<std::shared_ptr<unsigned char>>(), 0x2b7e15a9, "bsmToCvMat:",
                                "the NDARRAY \"blob\" holds no byte buffer");
    const auto& shared = blob.get<const std::shared_ptr<unsigned char>&>();
    return {shared.get(), blobLength(shared)};
}

}  // namespace

cv::Mat bsmToCvMat(const Context& context, bool copy) {
    const BlobBytes blob = blobBytes(formEntry(context, "blob", 0x2b7e15a1));
    const auto [type, sizes, length] = layoutOf(context);
    QEL_ASSERT_EXPLAINED(length == 0 || blob.data != nullptr, 0x93c4d815, "bsmToCvMat:", "the NDARRAY blob is null");
    QEL_ASSERT_EXPLAINED(!blob.length || length <= *blob.length, 0x3f58a6e9, "bsmToCvMat:",
                         "the NDARRAY shape describes more bytes than its blob holds");

    cv::Mat header(static_cast<int>(sizes.size()), sizes.data(), type, blob.data);
    return copy ? header.clone() : header;
}

namespace {

// The first byte of a byte buffer and, when known, its length.
struct HeldBytes {
    const unsigned char* data;
    std::optional<std::size_t> length;
};

// The bytes `item` holds: a blob's, or a buffer's of allocateBuffer; nothing for other items.
std::optional<HeldBytes> heldBytes(const Context& item) {
    if (item.is<Blob>()) {
        const Blob& blob = item.get<const Blob&>();
        return HeldBytes{blob.get(), blobLength(blob)};
    }
    if (!item.is<unsigned char*>()) return std::nullopt;
    const unsigned char* const data = item.get<unsigned char*>();
    const std::optional<std::size_t> length = bufferLength(data);
    if (!length) return std::nullopt;
    return HeldBytes{data, length};
}

bool alike(const HeldBytes& mine, const HeldBytes& theirs) {
    if (mine.data == theirs.data) return true;
    if (!mine.length || theirs.length != mine.length) return false;
    return *mine.length == 0 || std::memcmp(mine.data, theirs.data, *mine.length) == 0;
}

bool holdsBuffer(const Context& item) {
    return item.is<unsigned char*>() && bufferLength(item.get<unsigned char*>()).has_value();
}

}  // namespace

namespace context::v2::detail {

bool sameBytes(const Blob& mine, const Blob& theirs) {
    return alike({mine.get(), blobLength(mine)}, {theirs.get(), blobLength(theirs)});
}

std::optional<bool> compareBuffers(const Context& mine, const Context& theirs) {
    if (!holdsBuffer(mine) && !holdsBuffer(theirs)) return std::nullopt;
    const std::optional<HeldBytes> first = heldBytes(mine);
    const std::optional<HeldBytes> second = heldBytes(theirs);
    return first && second && alike(*first, *second);
}

}  // namespace context::v2::detail

}  // namespace qel::data
