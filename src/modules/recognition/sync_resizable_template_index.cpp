/*
 * Keeps templates in memory as fixed-size blocks cut from pairs of chunks, one chunk for features
 * and one for small features, with tables that lead from position to blocks and between position
 * and uuid. Adds are checked and given room under the write gate, then storeTemplate copies the
 * bytes in. Removal moves the last position into the hole and queues the freed blocks for reuse.
 * Concatenation copies the other index's templates out first and takes the gate afterwards. Reads
 * by position or uuid take no gate and rebuild a template by streaming its stored bytes between
 * two labels.
 */
#include "modules/recognition/sync_resizable_template_index.h"

#include <cmath>
#include <cstring>
#include <istream>
#include <limits>
#include <new>

#include "utils/rassert/error.h"

namespace qel::data {

Chunk::Chunk(std::int64_t capacity)
    : data(new unsigned char[static_cast<std::size_t>(capacity)]), capacity_(capacity) {}

// Reuses a released block of exactly this size first, then cuts a new one from the unused end;
// null means neither was possible. With capacity 1000 and size 300, blocks start at 0, 300 and
// 600, and a fourth request gets null although 100 bytes remain.
unsigned char* Chunk::allocate(std::int64_t size) {
    unsigned char* block = nullptr;
    auto freed = freeBlocks.find(size);
    if (freed != freeBlocks.end()) {
        block = freed->second;
        freeBlocks.erase(freed);
    } else if (used_ + size <= capacity_) {
        block = data.get() + used_;
        used_ += size;
    } else {
        return nullptr;
    }
    usedBlocks[block] = size;
    return block;
}

// Marks the block as reusable but leaves used_ alone, so used() counts bytes ever cut from the
// chunk, not bytes now held; reserve relies on that. A pointer that is not in use here, or was
// already released, changes nothing and gives false.
bool Chunk::release(unsigned char* block) {
    auto held = usedBlocks.find(block);
    if (held == usedBlocks.end()) {
        return false;
    }
    freeBlocks.emplace(held->second, block);
    usedBlocks.erase(held);
    return true;
}

}  // namespace qel::data

namespace qel::modules {

// Keeps the pointers without copying the bytes, so the stored blocks must stay in place while the
// buffer is read.
RecreatingTemplateBuffer::RecreatingTemplateBuffer(const unsigned char* features_, const unsigned char* smallFeatures_,
                                                   std::int32_t methodIndex_)
    : features(features_), smallFeatures(smallFeatures_), methodIndex(methodIndex_) {}

// Called by the stream when the current segment is used up; it lays the next one out as the get
// area. The order is begin label, features, small features, end label. After the end label the
// stage wraps to 0 and the sequence starts again, so this never reports end of file and the reader
// must know how much to take.
RecreatingTemplateBuffer::int_type RecreatingTemplateBuffer::uflow() {
    const TemplateMethodIndex& table = templateMethodIndex();
    char* begin = nullptr;
    std::size_t length = 0;
    switch (stage) {
        case 0:
        case 3: {
            const std::uint32_t value = stage == 0 ? table.beginLabels[methodIndex] : table.endLabels[methodIndex];
            std::memcpy(label, &value, sizeof label);
            begin = reinterpret_cast<char*>(label);
            length = sizeof label;
            break;
        }
        case 1:
            begin = reinterpret_cast<char*>(const_cast<unsigned char*>(features));
            // The table counts elements, two to a byte, so half the count is the length in bytes.
            length = static_cast<std::size_t>(table.featureElements[methodIndex] / 2);
            break;
        default:
            begin = reinterpret_cast<char*>(const_cast<unsigned char*>(smallFeatures));
            length = static_cast<std::size_t>(table.smallFeatureElements[methodIndex] / 2);
            break;
    }
    stage = static_cast<std::uint8_t>((stage + 1) % 4);
    // The get area is only read: the stream buffer never writes back through it.
    setg(begin, begin + 1, begin + length);
    // uflow has to return the first character and step past it, which is why the get area starts
    // at begin + 1. to_int_type keeps a byte of 0xFF from looking like end of file.
    return traits_type::to_int_type(*begin);
}

SyncResizableTemplateIndex::SyncResizableTemplateIndex(const data::Template* const* templates, const char* const* uuids,
                                                       std::int64_t count_) {
    if (count_ < 1 || templates == nullptr || templates[0] == nullptr || templates[0]->getData() == nullptr) {
        utils::rassert::failWithText("a template index is built from at least one template", 0xa3851f4f);
    }
    const data::Template& first = *templates[0];
    methodIndex = first.getMethodIndex();
    featuresSize = first.getFeaturesSize();
    smallFeaturesSize = first.getSmallFeaturesSize();
    methodName = first.getMethodName();
    // The sizes must be set before this call, since reserve divides by featuresSize. The method
    // comes from the first template alone; add then refuses any other template of a different
    // method.
    reserve(count_);
    add(templates, uuids, count_);
}

SyncResizableTemplateIndex::SyncResizableTemplateIndex(std::int64_t capacity_, const std::string& name) {
    const TemplateMethodIndex& table = templateMethodIndex();
    methodIndex = table.rowOfName(name);
    featuresSize = table.featureElements[methodIndex] / 2;
    smallFeaturesSize = table.smallFeatureElements[methodIndex] / 2;
    methodName = table.names[methodIndex];
    // Even a capacity of 0 makes one chunk pair with no room, so storeTemplate finds a last pair
    // to index. A negative capacity counts as 0.
    reserve(capacity_ < 0 ? 0 : capacity_);
}

SyncResizableTemplateIndex::SyncResizableTemplateIndex(const SyncResizableTemplateIndex& other)
    : ResizableTemplateIndex(other) {
    *this = other;
}

// The chunks are held by shared pointers, so the copy refers to the same stored bytes and its
// pointer tables stay valid even after the other index is gone. The write gate is neither copied
// nor taken: nothing may change either index meanwhile.
SyncResizableTemplateIndex& SyncResizableTemplateIndex::operator=(const SyncResizableTemplateIndex& other) {
    if (this != &other) {
        uuidByIndex = other.uuidByIndex;
        indexByUuid = other.indexByUuid;
        chunkBySlot = other.chunkBySlot;
        methodName = other.methodName;
        count = other.count.load();
        featureChunks = other.featureChunks;
        smallFeatureChunks = other.smallFeatureChunks;
        featurePointers = other.featurePointers;
        smallFeaturePointers = other.smallFeaturePointers;
        chunksWithFreeBlocks = other.chunksWithFreeBlocks;
        slots = other.slots;
        methodIndex = other.methodIndex;
        featuresSize = other.featuresSize;
        smallFeaturesSize = other.smallFeaturesSize;
    }
    return *this;
}

void SyncResizableTemplateIndex::swap(SyncResizableTemplateIndex& other) noexcept {
    uuidByIndex.swap(other.uuidByIndex);
    indexByUuid.swap(other.indexByUuid);
    chunkBySlot.swap(other.chunkBySlot);
    methodName.swap(other.methodName);
    // exchange puts this count into the other index and returns the old one: with 3 here and 5
    // there, the other gets 3 and this gets 5. The pair of steps is not atomic as a whole.
    count = other.count.exchange(count.load());
    featureChunks.swap(other.featureChunks);
    smallFeatureChunks.swap(other.smallFeatureChunks);
    featurePointers.swap(other.featurePointers);
    smallFeaturePointers.swap(other.smallFeaturePointers);
    chunksWithFreeBlocks.swap(other.chunksWithFreeBlocks);
    std::swap(slots, other.slots);
    std::swap(methodIndex, other.methodIndex);
    std::swap(featuresSize, other.featuresSize);
    std::swap(smallFeaturesSize, other.smallFeaturesSize);
}

SyncResizableTemplateIndex::SyncResizableTemplateIndex(const SyncResizableTemplateIndex& first,
                                                       const ResizableTemplateIndex& second)
    : SyncResizableTemplateIndex(first) {
    concatenate(second);
}

void SyncResizableTemplateIndex::reserve(std::int64_t newCapacity) {
    // Fresh space is taken from the last chunk pair only: the room left in the current one is made
    // again in the new one, so that the free positions are as many as the capacity says.
    const std::int64_t leftInLast =
        featureChunks.empty() ? 0 : (featureChunks.back()->capacity() - featureChunks.back()->used()) / featuresSize;
    // With 4 slots in one chunk and 3 used, reserve(6) makes room for 6 - 4 + 1 = 3 templates, and
    // 3 held plus 3 free match the new capacity. Released blocks need no term here: they are still
    // among the slots and remain reachable through chunksWithFreeBlocks.
    const std::int64_t fresh = newCapacity - slots + leftInLast;
    // A count whose bytes no address can span is refused before anything changes.
    if (fresh > std::numeric_limits<std::int64_t>::max() / (featuresSize + smallFeaturesSize + 1)) {
        throw std::bad_alloc();
    }
    // Both buffers are allocated before either chunk list changes, so running out of memory here
    // leaves the index as it was.
    auto features = std::make_shared<data::Chunk>(fresh * featuresSize);
    auto smallFeatures = std::make_shared<data::Chunk>(fresh * smallFeaturesSize);
    featurePointers.reserve(static_cast<std::size_t>(newCapacity));
    smallFeaturePointers.reserve(static_cast<std::size_t>(newCapacity));
    featureChunks.push_back(std::move(features));
    smallFeatureChunks.push_back(std::move(smallFeatures));
    slots = newCapacity;
}

// Copies one template to the next position at the end. The caller must hold the gate, have made
// room, and afterwards enter the uuid in both maps and raise count.
std::int64_t SyncResizableTemplateIndex::storeTemplate(const unsigned char* features,
                                                       const unsigned char* smallFeatures) {
    std::size_t pair = featureChunks.size() - 1;
    if (!chunksWithFreeBlocks.empty()) {
        // Each queue entry stands for one released block in both chunks of the pair, so a pair may
        // be queued several times and one entry is used up per store.
        pair = chunksWithFreeBlocks.front();
        chunksWithFreeBlocks.pop_front();
    }
    unsigned char* featureBlock = featureChunks[pair]->allocate(featuresSize);
    unsigned char* smallBlock = smallFeatureChunks[pair]->allocate(smallFeaturesSize);
    QEL_ASSERT(featureBlock != nullptr && smallBlock != nullptr, 0xa3851f7f);
    std::memcpy(featureBlock, features, static_cast<std::size_t>(featuresSize));
    std::memcpy(smallBlock, smallFeatures, static_cast<std::size_t>(smallFeaturesSize));
    const auto position = static_cast<std::int64_t>(featurePointers.size());
    featurePointers.push_back(featureBlock);
    smallFeaturePointers.push_back(smallBlock);
    chunkBySlot[position] = pair;
    return position;
}

// Only pointers move, never template bytes: removing position 1 of 4 makes position 1 point at the
// blocks position 3 had. `last` must be the highest position, because pop_back drops exactly that
// entry.
void SyncResizableTemplateIndex::releaseSlot(std::int64_t position, std::int64_t last) {
    unsigned char* featureBlock = featurePointers[position];
    unsigned char* smallBlock = smallFeaturePointers[position];
    // The hole's own blocks and pair are read before the entries are overwritten; otherwise the
    // blocks of the moved template would be released.
    const std::size_t pair = chunkBySlot.at(position);
    featurePointers[position] = featurePointers[last];
    smallFeaturePointers[position] = smallFeaturePointers[last];
    chunkBySlot[position] = chunkBySlot.at(last);
    chunkBySlot.erase(last);
    featurePointers.pop_back();
    smallFeaturePointers.pop_back();
    featureChunks[pair]->release(featureBlock);
    smallFeatureChunks[pair]->release(smallBlock);
    chunksWithFreeBlocks.push_back(pair);
}

std::int64_t SyncResizableTemplateIndex::addChecked(const AddBatch& batch) {
    const std::lock_guard<std::mutex> gate(writeGate);
    // Checked under the gate, so a uuid found free here cannot be added by another thread before
    // the batch is stored.
    batch.check(methodIndex, [this](const std::string& uuid) { return holds(uuid); });
    // Room for the whole batch first, grown by half at a time as one add after another would grow it.
    std::int64_t target = capacity();
    while (target - size() < batch.size()) {
        // Rounding up makes even a capacity of 1 grow. With 4 held of 4 and a batch of 3, the
        // target goes from 4 to 6, where only 2 are free, and then to 9.
        target = target == 0 ? 1 : static_cast<std::int64_t>(std::ceil(static_cast<double>(target) * 1.5));
    }
    // Without this test, an add that already fits would push an empty chunk pair and strand the
    // room left in the current one.
    if (target != capacity()) reserve(target);
    for (std::int64_t i = 0; i < batch.size(); ++i) {
        const data::Template& one = batch.templateAt(i);
        const std::int64_t position = storeTemplate(one.getFeatures(), one.getSmallFeatures());
        uuidByIndex[position] = batch.uuidAt(i);
        indexByUuid[batch.uuidAt(i)] = position;
        ++count;
    }
    return batch.size();
}

// The batch is built before addChecked takes the gate, so input of a broken form fails without
// waiting for searches or other changes.
std::int64_t SyncResizableTemplateIndex::add(const std::vector<data::Template>& templates,
                                             const std::vector<std::string>& uuids) {
    return addChecked(AddBatch(templates, uuids));
}

std::int64_t SyncResizableTemplateIndex::add(const data::Template* const* templates, const char* const* uuids,
                                             std::int64_t n) {
    return addChecked(AddBatch(templates, uuids, n));
}

// Uuids that are not held do not stop the others from being removed; they are added to not_found,
// which is not cleared first. An empty set gives true. Each removal can move the last template to
// another position, so positions remembered from before are no longer reliable.
bool SyncResizableTemplateIndex::remove(const std::unordered_set<std::string>& uuids,
                                        std::unordered_set<std::string>* not_found) {
    const std::lock_guard<std::mutex> gate(writeGate);
    bool result = true;
    for (const std::string& u : uuids) {
        auto held = indexByUuid.find(u);
        if (held == indexByUuid.end()) {
            result = false;
            if (not_found != nullptr) {
                not_found->insert(u);
            }
            continue;
        }
        const std::int64_t p = held->second;
        const std::int64_t last = static_cast<std::int64_t>(indexByUuid.size()) - 1;
        const std::string v = uuidByIndex.at(last);
        releaseSlot(p, last);
        uuidByIndex[p] = v;
        // This must come before the erase of u. When the removed template is the last one, v
        // equals u, and the opposite order would put the removed uuid back. With a, b, c at 0, 1,
        // 2, removing a leaves c at 0 and b at 1.
        indexByUuid[v] = p;
        indexByUuid.erase(u);
        uuidByIndex.erase(last);
        --count;
    }
    return result;
}

void SyncResizableTemplateIndex::concatenate(const ResizableTemplateIndex& other) {
    if (other.getMethodIndex() != methodIndex) {
        utils::rassert::failExplained("sameVersion", "can't concat two ResizableTemplateIndex with different templates",
                                      "", 0xf53d94c8);
    }
    // The other's parts stay locked while its templates are copied out, so that a background merge
    // cannot move or free a template between them meanwhile; removed templates still stored there
    // are left out. This index's gate is taken only afterwards: no thread holds the two at once.
    auto& source = const_cast<ResizableTemplateIndex&>(other);
    std::vector<std::string> uuids;
    std::vector<unsigned char> features;
    std::vector<unsigned char> smallFeatures;
    {
        const LockedIndexParts parts(source);
        for (const ResizableTemplateIndex& part : parts) {
            const std::vector<unsigned char*> partFeatures = part.getFeaturePointers();
            const std::vector<unsigned char*> partSmallFeatures = part.getSmallFeaturePointers();
            const std::vector<std::int64_t> removed = source.removedPositions(part);
            auto nextRemoved = removed.begin();
            for (std::int64_t i = 0; i < part.size(); ++i) {
                // One cursor is enough because the removed positions ascend: with 1 and 3 removed
                // from a part of 5, positions 0, 2 and 4 are copied.
                if (nextRemoved != removed.end() && *nextRemoved == i) {
                    ++nextRemoved;
                    continue;
                }
                uuids.push_back(part.at(i));
                const unsigned char* feature = partFeatures[static_cast<std::size_t>(i)];
                const unsigned char* smallFeature = partSmallFeatures[static_cast<std::size_t>(i)];
                features.insert(features.end(), feature, feature + featuresSize);
                smallFeatures.insert(smallFeatures.end(), smallFeature, smallFeature + smallFeaturesSize);
            }
        }
    }
    const std::lock_guard<std::mutex> gate(writeGate);
    // All uuids are compared before anything is stored, so one clash refuses the whole
    // concatenation. It has to happen under this gate, as this index may have changed while the
    // other was being copied.
    for (const std::string& uuid : uuids) {
        if (indexByUuid.count(uuid) != 0) utils::rassert::failWithText("both indexes hold the UUID: " + uuid, 0xf53d94c9);
    }
    const auto n = static_cast<std::int64_t>(uuids.size());
    // Grows to exactly what is needed, unlike addChecked: 8 held of 10 plus 5 more gives a
    // capacity of 13.
    if (capacity() < size() + n) {
        reserve(size() + n);
    }
    for (std::size_t i = 0; i < uuids.size(); ++i) {
        const std::int64_t position = storeTemplate(&features[i * static_cast<std::size_t>(featuresSize)],
                                                    &smallFeatures[i * static_cast<std::size_t>(smallFeaturesSize)]);
        uuidByIndex[position] = uuids[i];
        indexByUuid[uuids[i]] = position;
        ++count;
    }
}

// The write gate doubles as the part's mutex, so adds and removals wait while a searcher holds the
// parts. It is not recursive: a thread holding the parts must not change this index.
std::vector<IndexPart> SyncResizableTemplateIndex::getParts() { return {IndexPart{this, &writeGate}}; }

// Gives -1 for a uuid that is not held.
std::int64_t SyncResizableTemplateIndex::positionOf(const std::string& uuid) const {
    auto found = indexByUuid.find(uuid);
    return found == indexByUuid.end() ? -1 : found->second;
}

std::string SyncResizableTemplateIndex::at(std::int64_t position) const {
    auto found = uuidByIndex.find(position);
    if (found == uuidByIndex.end()) {
        failNoPosition(position, size());
    }
    return found->second;
}

std::unique_ptr<data::Template> SyncResizableTemplateIndex::at(const char* uuid) const {
    // A null uuid is treated as not held, since a std::string cannot be made from a null pointer.
    auto found = uuid == nullptr ? indexByUuid.end() : indexByUuid.find(uuid);
    if (found == indexByUuid.end()) {
        failNoUuid(uuid);
    }
    return std::make_unique<data::Template>(rebuild(found->second));
}

std::unique_ptr<data::Template> SyncResizableTemplateIndex::get(std::int64_t position) const {
    return std::make_unique<data::Template>(rebuild(position));
}

data::Template SyncResizableTemplateIndex::getTemplate(std::int64_t position) const { return rebuild(position); }

// The range is checked first because the pointer tables are indexed unchecked. The buffer is
// declared before the stream so that it outlives it.
data::Template SyncResizableTemplateIndex::rebuild(std::int64_t position) const {
    if (position < 0 || position >= size()) failNoPosition(position, size());
    RecreatingTemplateBuffer buffer(featurePointers[position], smallFeaturePointers[position], methodIndex);
    std::istream stream(&buffer);
    return data::Template(stream);
}

}  // namespace qel::modules
