#pragma once
// A growable, searchable set of block templates of one method, each under a caller's uuid.
// Positions 0 to size - 1 are dense; each position has one uuid and each uuid one position.
// The two pointer tables give the stored features and small features of every held position, read
// in place by searchers. An index lists the parts a searcher visits, with the mutex guarding each,
// and for each part the positions whose templates are removed but still stored there.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "recognizer/block_template.h"

namespace qel::modules {

class ResizableTemplateIndex;
using IndexPart = std::pair<ResizableTemplateIndex*, std::mutex*>;

class ResizableTemplateIndex {
public:
    virtual ~ResizableTemplateIndex();

    // Adds the templates in order under the uuid of the same place; returns the number added. The
    // input is checked whole first (AddBatch): a refused add adds nothing.
    virtual std::int64_t add(const std::vector<data::Template>& templates, const std::vector<std::string>& uuids) = 0;
    virtual std::int64_t add(const data::Template* const* templates, const char* const* uuids, std::int64_t count) = 0;
    // Removes every held uuid of the set; true when all were held. The others go to `not_found`.
    virtual bool remove(const std::unordered_set<std::string>& uuids,
                        std::unordered_set<std::string>* not_found = nullptr) = 0;
    virtual std::int64_t size() const = 0;
    // Appends every template of `other` with its uuid; both must be of one method.
    virtual void concatenate(const ResizableTemplateIndex& other) = 0;
    // The uuid at a position; a position not held: failNoPosition.
    virtual std::string at(std::int64_t position) const = 0;
    // The template under a uuid, rebuilt in the block template form; a uuid not held: failNoUuid.
    virtual std::unique_ptr<data::Template> at(const char* uuid) const = 0;
    virtual std::unique_ptr<data::Template> get(std::int64_t position) const = 0;
    virtual std::int64_t capacity() const = 0;
    virtual std::string getMethodName() const = 0;
    virtual std::vector<unsigned char*> getFeaturePointers() const = 0;
    virtual std::vector<unsigned char*> getSmallFeaturePointers() const = 0;
    virtual std::int32_t getMethodIndex() const = 0;
    // The index whose parts a searcher visits, kept from being handed over to another index or
    // freed while `hold` lives; by default the index itself, nothing held.
    struct Visit {
        ResizableTemplateIndex* index;
        std::shared_ptr<const void> hold;
    };
    virtual Visit visit();
    // The parts a searcher visits, in visiting order; by default the index itself, no mutex.
    virtual std::vector<IndexPart> getParts();
    // The positions of `part`, one of getParts(), whose templates are removed but still stored
    // there, in ascending order; searchers skip them. The caller holds the part's mutex. By
    // default none.
    virtual std::vector<std::int64_t> removedPositions(const ResizableTemplateIndex& part) const;
    virtual data::Template getTemplate(std::int64_t position) const = 0;

    std::int64_t add(const data::Template& one, const std::string& uuid);
    bool remove(const std::string& uuid);

protected:
    ResizableTemplateIndex() = default;
    ResizableTemplateIndex(const ResizableTemplateIndex&) = default;
    ResizableTemplateIndex& operator=(const ResizableTemplateIndex&) { return *this; }
};

// The input of one add, as either add form gives it, checked whole before an index changes, so
// that a refused add adds nothing. Making one fails when the form itself is broken: templates and
// uuids of different counts (0xf53c94c8) or no uuid at a position (0xa3851f8f).
class AddBatch {
public:
    AddBatch(const std::vector<data::Template>& templates, const std::vector<std::string>& uuids);
    AddBatch(const data::Template* const* templates, const char* const* uuids, std::int64_t count);

    // Fails at the first position, in order, with no template (0xa3851f3f), a template of another
    // method than `methodIndex` (0xa3851f5f, both methods named), or a uuid the index holds
    // (`held`; 0xa3851fcf for the vector form, 0xa3851fdf for the arrays) or that the batch gives
    // twice (the same code, both positions named).
    void check(std::int32_t methodIndex, const std::function<bool(const std::string&)>& held) const;
    std::int64_t size() const { return static_cast<std::int64_t>(uuids.size()); }
    // Of a checked batch.
    const data::Template& templateAt(std::int64_t i) const { return *templates[static_cast<std::size_t>(i)]; }
    const std::string& uuidAt(std::int64_t i) const { return uuids[static_cast<std::size_t>(i)]; }

private:
    std::vector<const data::Template*> templates;
    std::vector<std::string> uuids;
    std::uint32_t heldCode;
};

// Refuse a position or uuid that an index does not hold (0xa3851f6f and 0xa3851f9f), naming it.
[[noreturn]] void failNoPosition(std::int64_t position, std::int64_t size);
[[noreturn]] void failNoUuid(const char* uuid);

// The parts of one index, every part's mutex held from construction to destruction, so that a
// background merge cannot move a template from part to part while the parts are visited, and the
// index visited (ResizableTemplateIndex::visit) kept alive as long. The mutexes are taken as
// std::lock takes them: never waiting for one while holding another.
class LockedIndexParts {
public:
    class Iterator {
    public:
        explicit Iterator(std::vector<IndexPart>::const_iterator at_) : at(at_) {}
        ResizableTemplateIndex& operator*() const { return *at->first; }
        Iterator& operator++() {
            ++at;
            return *this;
        }
        bool operator!=(const Iterator& other) const { return at != other.at; }

    private:
        std::vector<IndexPart>::const_iterator at;
    };

    // Mutexes for some parts only fail with 0xc53c9fc7 before anything is locked.
    explicit LockedIndexParts(ResizableTemplateIndex& index);
    ~LockedIndexParts();
    LockedIndexParts(const LockedIndexParts&) = delete;
    LockedIndexParts& operator=(const LockedIndexParts&) = delete;

    // The index the parts belong to, which lists their removed positions.
    const ResizableTemplateIndex& owner() const { return *visited.index; }
    std::size_t size() const { return parts.size(); }
    Iterator begin() const { return Iterator(parts.begin()); }
    Iterator end() const { return Iterator(parts.end()); }

private:
    ResizableTemplateIndex::Visit visited;
    std::vector<IndexPart> parts;
    std::vector<std::mutex*> mutexes;  // one for each part, or none
};

}  // namespace qel::modules
