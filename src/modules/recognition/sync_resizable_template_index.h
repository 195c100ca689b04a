#pragma once
// The single-threaded resizable template index: features and small features kept in large
// chunks, one chunk pair per growth step, so stored bytes never move and the pointer tables stay
// valid while the index lives. Removal moves the last template into the gap; freed blocks are
// reused, in the order they were freed, before fresh chunk space. Capacity is address space
// reserved, not memory: a chunk's pages and the pointer tables' entries are taken as templates
// fill them, so an index made for ten million templates costs nothing until it holds them.
//
// Threads: one thread at a time uses it, but for searches beside changes (a caller's handle on it,
// ResizableTemplateIndexWrapper, refuses a second call on its tables as busy). Its changes (add,
// remove, concatenate) hold a gate that it lists as the mutex of its one part (getParts), so a
// search visiting it (LockedIndexParts) and a change never overlap, whoever reaches it: a matcher
// block through a Context's index while another tree's block or a caller adds to it.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <unordered_map>
#include <vector>

#include "modules/recognition/resizable_template_index.h"

namespace qel::data {

// One byte array handed out in blocks; released blocks are handed out again for the same size.
// The array is left uninitialised: the system maps its pages when blocks are first written.
class Chunk {
public:
    explicit Chunk(std::int64_t capacity);
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;

    // A released block of exactly `size` bytes, else fresh space, else null.
    unsigned char* allocate(std::int64_t size);
    // False, and nothing changes, for a block this chunk has not handed out.
    bool release(unsigned char* block);
    std::int64_t capacity() const { return capacity_; }
    std::int64_t used() const { return used_; }

private:
    std::unique_ptr<unsigned char[]> data;
    std::int64_t used_ = 0;
    std::int64_t capacity_;
    std::unordered_multimap<std::int64_t, unsigned char*> freeBlocks;
    std::unordered_map<unsigned char*, std::int64_t> usedBlocks;
};

}  // namespace qel::data

namespace qel::modules {

// Streams one block template form out of stored features: begin label, features, small
// features, end label, without copying the stored bytes first.
class RecreatingTemplateBuffer : public std::streambuf {
public:
    RecreatingTemplateBuffer(const unsigned char* features, const unsigned char* smallFeatures, std::int32_t methodIndex);

protected:
    int_type uflow() override;

private:
    const unsigned char* features;
    const unsigned char* smallFeatures;
    std::int32_t methodIndex;
    std::uint8_t stage = 0;
    unsigned char label[4] = {};
};

class SyncResizableTemplateIndex : public ResizableTemplateIndex {
public:
    // From at least one template (none: 0xa3851f4f); the first fixes the method.
    SyncResizableTemplateIndex(const data::Template* const* templates, const char* const* uuids, std::int64_t count);
    // A name that is none of the eight methods fails with kUnknownBlockMethodCode.
    SyncResizableTemplateIndex(std::int64_t capacity, const std::string& methodName);
    // Copies share the chunks: only one of a copy and its source may be changed afterwards.
    SyncResizableTemplateIndex(const SyncResizableTemplateIndex& other);
    SyncResizableTemplateIndex& operator=(const SyncResizableTemplateIndex& other);
    // Exchanges the whole contents of two indexes of one method in constant time.
    void swap(SyncResizableTemplateIndex& other) noexcept;
    SyncResizableTemplateIndex(const SyncResizableTemplateIndex& first, const ResizableTemplateIndex& second);

    // Checked whole before anything is added (AddBatch): a refused add adds nothing.
    std::int64_t add(const std::vector<data::Template>& templates, const std::vector<std::string>& uuids) override;
    std::int64_t add(const data::Template* const* templates, const char* const* uuids, std::int64_t count) override;
    using ResizableTemplateIndex::add;
    using ResizableTemplateIndex::remove;
    bool remove(const std::unordered_set<std::string>& uuids, std::unordered_set<std::string>* not_found) override;
    std::int64_t size() const override { return count; }
    // Takes every part of `other` but the uuids it has accepted for removal. Another method:
    // 0xf53d94c8; a uuid held by both: 0xf53d94c9. Nothing is copied then.
    void concatenate(const ResizableTemplateIndex& other) override;
    std::string at(std::int64_t position) const override;
    std::unique_ptr<data::Template> at(const char* uuid) const override;
    // A position at or past the size: 0xa3851f6f.
    std::unique_ptr<data::Template> get(std::int64_t position) const override;
    std::int64_t capacity() const override { return slots; }
    std::string getMethodName() const override { return methodName; }
    // One entry for each held position.
    std::vector<unsigned char*> getFeaturePointers() const override { return featurePointers; }
    std::vector<unsigned char*> getSmallFeaturePointers() const override { return smallFeaturePointers; }
    std::int32_t getMethodIndex() const override { return methodIndex; }
    // Itself, with its gate.
    std::vector<IndexPart> getParts() override;
    data::Template getTemplate(std::int64_t position) const override;

    // Chunk pairs made so far (one per growth step).
    std::size_t chunkCount() const { return featureChunks.size(); }
    bool holds(const std::string& uuid) const { return indexByUuid.count(uuid) != 0; }
    // The position of a held uuid, else -1.
    std::int64_t positionOf(const std::string& uuid) const;

private:
    // Room for `newCapacity` templates; a count no address can span throws std::bad_alloc.
    void reserve(std::int64_t newCapacity);
    // Stores a copy of the bytes at the next position, which it returns.
    std::int64_t storeTemplate(const unsigned char* features, const unsigned char* smallFeatures);
    void releaseSlot(std::int64_t position, std::int64_t last);
    // Checks the batch, then adds it whole.
    std::int64_t addChecked(const AddBatch& batch);
    data::Template rebuild(std::int64_t position) const;

    std::unordered_map<std::int64_t, std::string> uuidByIndex;
    std::unordered_map<std::string, std::int64_t> indexByUuid;
    std::unordered_map<std::int64_t, std::size_t> chunkBySlot;
    std::string methodName;
    std::atomic<std::int64_t> count{0};
    std::vector<std::shared_ptr<data::Chunk>> featureChunks;
    std::vector<std::shared_ptr<data::Chunk>> smallFeatureChunks;
    std::vector<unsigned char*> featurePointers;  // reserved for the capacity, filled to the size
    std::vector<unsigned char*> smallFeaturePointers;
    std::deque<std::size_t> chunksWithFreeBlocks;
    std::int64_t slots = 0;
    std::int32_t methodIndex = 0;
    std::int32_t featuresSize = 0;
    std::int32_t smallFeaturesSize = 0;
    // Held by every change; neither copied nor swapped.
    std::mutex writeGate;
};

}  // namespace qel::modules
