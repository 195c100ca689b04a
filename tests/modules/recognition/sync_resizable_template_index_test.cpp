/*
 * Exercises a growable store of templates that can be reached by position or by uuid. Small
 * helpers build templates with a known fill byte, so each test can tell from the bytes which
 * template ended up where. The tests follow an index through growth, refused and batched adds,
 * removal, reuse of freed blocks and concatenation. The last one visits an index made of several
 * parts and checks from a second thread how their mutexes are taken.
 */
#include "modules/recognition/sync_resizable_template_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "modules/recognition/template_forms.h"
#include "support/engine_error.h"

namespace {

using qel::data::Template;
using qel::modules::LockedIndexParts;
using qel::modules::SyncResizableTemplateIndex;
using vultex_test::EngineError;
using vultex_test::errorOf;

Template makeTemplate(const std::string& method, unsigned char fill) { return vultex_test::makeBlockTemplate(method, fill); }

// Copies the whole form, labels at both ends included, so comparing two forms also compares their
// methods' labels.
std::vector<unsigned char> formOf(const Template& t) {
    return std::vector<unsigned char>(t.getData(), t.getData() + t.size());
}

// Template i is filled with i + 1, so "a", "b", "c" hold 1, 2, 3 and position and content can be
// told apart.
SyncResizableTemplateIndex indexOf(const std::vector<std::string>& uuids, const std::string& method = "1000_1") {
    std::vector<Template> templates;
    std::vector<const Template*> pointers;
    std::vector<const char*> names;
    for (std::size_t i = 0; i < uuids.size(); ++i) templates.push_back(makeTemplate(method, static_cast<unsigned char>(i + 1)));
    // Addresses are taken in a second loop because push_back may reallocate templates and leave
    // earlier pointers dangling.
    for (std::size_t i = 0; i < uuids.size(); ++i) {
        pointers.push_back(&templates[i]);
        names.push_back(uuids[i].c_str());
    }
    return SyncResizableTemplateIndex(pointers.data(), names.data(), static_cast<std::int64_t>(uuids.size()));
}

// Each growth adds half the capacity, rounded up, and happens only when no room is left: 3 becomes
// 5 at "d", 5 becomes 8 at "f" and 8 becomes 12 at "i".
TEST(SyncResizableTemplateIndex, GrowsByHalfWithStoredBytesInPlace) {
    SyncResizableTemplateIndex index = indexOf({"a", "b", "c"});
    EXPECT_EQ(index.capacity(), 3);
    EXPECT_EQ(index.size(), 3);
    unsigned char* first = index.getFeaturePointers()[0];
    const struct {
        const char* uuid;
        std::int64_t capacity;
    } steps[] = {{"d", 5}, {"e", 5}, {"f", 8}, {"g", 8}, {"h", 8}, {"i", 12}};
    for (const auto& step : steps) {
        index.add(makeTemplate("1000_1", 9), step.uuid);
        EXPECT_EQ(index.capacity(), step.capacity) << step.uuid;
    }
    // Growth may replace the array of pointers but not the bytes they lead to, so a feature
    // pointer taken earlier stays valid. The byte it leads to is the fill, which shows that it
    // points past the leading label.
    EXPECT_EQ(index.getFeaturePointers()[0], first);
    EXPECT_EQ(first[0], 1);
    EXPECT_EQ(formOf(index.getTemplate(0)), formOf(makeTemplate("1000_1", 1)));

    // Half of nothing is nothing, so an index of capacity 0 has to grow to what the add needs,
    // here 1.
    SyncResizableTemplateIndex empty(0, "30_1");
    EXPECT_EQ(empty.add(makeTemplate("30_1", 2), "x"), 1);
    EXPECT_EQ(empty.capacity(), 1);
}

// A name must match in full: "1000" is refused although "1000_1" begins with it. The capacity
// asked for is room only, so size stays 0.
TEST(SyncResizableTemplateIndex, MethodByName) {
    const struct {
        std::string name;
        std::int32_t index;
        std::string reported;
    } cases[] = {{"50_1", 2, "50_1"}, {"1000_1", 0, "1000_1"}, {"30m_1", 7, "30m_1"}};
    for (const auto& c : cases) {
        SyncResizableTemplateIndex index(10, c.name);
        EXPECT_EQ(index.capacity(), 10) << c.name;
        EXPECT_EQ(index.size(), 0) << c.name;
        EXPECT_EQ(index.getMethodIndex(), c.index) << c.name;
        EXPECT_EQ(index.getMethodName(), c.reported) << c.name;
    }
    // Any other name is refused (it made a "1000_1" index).
    for (const char* name : {"abc", "1000", ""}) {
        EXPECT_EQ(errorOf([&] { SyncResizableTemplateIndex index(10, name); }).code,
                  qel::modules::kUnknownBlockMethodCode)
            << name;
    }
}

// The second field of statm is the resident set in pages. With 4096-byte pages, 2560 of them make
// 10 MB. If the file cannot be read, both fields stay 0 and so does the result.
double residentMegabytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// Capacity is address space: an index made for ten million templates (2.9 GB of bytes and 160 MB
// of pointers) maps none of them until templates fill them, and a count no address can span is
// refused before anything is taken.
TEST(SyncResizableTemplateIndex, CapacityIsReservedNotTaken) {
    const double before = residentMegabytes();
    SyncResizableTemplateIndex index(10000000, "1000_1");
    // The margin of 16 MB absorbs unrelated allocations, yet is far below the 160 MB the pointers
    // alone would take if they were touched.
    EXPECT_LT(residentMegabytes() - before, 16.0);
    EXPECT_EQ(index.capacity(), 10000000);
    for (int i = 0; i < 3; ++i) index.add(makeTemplate("1000_1", static_cast<unsigned char>(i)), std::to_string(i));
    EXPECT_EQ(formOf(index.getTemplate(2)), formOf(makeTemplate("1000_1", 2)));
    // At 16 bytes of pointers per template, 2^60 templates need 2^64 bytes, which wraps to 0 in a
    // 64-bit size. The count therefore has to be checked before the product is trusted.
    EXPECT_THROW(SyncResizableTemplateIndex(std::int64_t{1} << 60, "1000_1"), std::bad_alloc);
}

// Every refusal names the position or uuid at fault; the table of refusals that leave the index as
// it was is RefusedAddsChangeNothing (blocks/refused_adds_test.cpp).
TEST(SyncResizableTemplateIndex, RefusedAdds) {
    SyncResizableTemplateIndex index = indexOf({"x"});
    const Template t = makeTemplate("1000_1", 4);
    EXPECT_EQ(errorOf([&] { index.add(std::vector<Template>{t, t}, std::vector<std::string>{"p"}); }),
              (EngineError{0xf53c94c8, "Assertion 'validSize' failed (each template must have uuid ), error code: 0xf53c94c8."}));
    EXPECT_EQ(errorOf([&] { index.add(std::vector<Template>{t, t, t}, std::vector<std::string>{"a", "b", "a"}); }),
              (EngineError{0xa3851fcf,
                           "Assertion failed (the UUID a is given twice, at positions 0 and 2), error code: 0xa3851fcf."}));
    // "b" is new and only "x" is held, yet the batch fails as a whole; the final size check shows
    // that "b" was not kept.
    EXPECT_EQ(errorOf([&] { index.add(std::vector<Template>{t, t}, std::vector<std::string>{"b", "x"}); }),
              (EngineError{0xa3851fcf, "Assertion failed (TemplateIndex already has a UUID: x), error code: 0xa3851fcf."}));
    const Template* twice[] = {&t};
    const char* held[] = {"x"};
    EXPECT_EQ(errorOf([&] { index.add(twice, held, 1); }), (EngineError{0xa3851fdf, ""}));
    const Template* none[] = {&t, nullptr};
    const char* fresh[] = {"q", "r"};
    EXPECT_EQ(errorOf([&] { index.add(none, fresh, 2); }),
              (EngineError{0xa3851f3f, "Assertion failed (empty template at 1 index), error code: 0xa3851f3f."}));
    const char* unnamed[] = {"q", nullptr};
    // Position 1 lacks both its template and its uuid here. The uuid is the one reported, so it is
    // checked first.
    EXPECT_EQ(errorOf([&] { index.add(none, unnamed, 2); }),
              (EngineError{0xa3851f8f, "Assertion failed (no uuid at position 1), error code: 0xa3851f8f."}));
    // A shorter form of another method is refused before anything is copied from it, both methods
    // named as the caller names them.
    EXPECT_EQ(errorOf([&] { index.add(makeTemplate("100_1", 4), "q"); }),
              (EngineError{0xa3851f5f, "Assertion failed (template of method 100_1 at position 0 given to an index "
                                       "of method 1000_1), error code: 0xa3851f5f."}));
    // "q" led two refused batches and was refused once alone, so finding it here would mean that
    // part of a failed add had stayed.
    EXPECT_EQ(index.size(), 1);
    EXPECT_FALSE(index.holds("q"));
    // This constructor is given no method name, so an empty list leaves it no template to take one
    // from.
    EXPECT_EQ(errorOf([] { SyncResizableTemplateIndex(nullptr, nullptr, 0); }), (EngineError{0xa3851f4f, ""}));
    // With one template stored, 1 is the first position past the end, 7 is well past it and -1
    // must not wrap into a large valid-looking index.
    for (std::int64_t position : {std::int64_t{1}, std::int64_t{7}, std::int64_t{-1}}) {
        EXPECT_EQ(errorOf([&] { index.get(position); }), (EngineError{0xa3851f6f, ""})) << position;
        EXPECT_EQ(errorOf([&] { index.getTemplate(position); }), (EngineError{0xa3851f6f, ""})) << position;
    }
}

// A batch takes room for all its templates at once, as many as one add after another would take,
// the room left before it included: every template gets a position with the bytes it came with.
TEST(SyncResizableTemplateIndex, ABatchGrowsAsItsTemplatesOneByOne) {
    SyncResizableTemplateIndex index(5, "1000_1");
    for (int i = 0; i < 3; ++i) index.add(makeTemplate("1000_1", 1), "a" + std::to_string(i));
    std::vector<Template> templates;
    std::vector<std::string> uuids;
    for (int i = 0; i < 4; ++i) {
        templates.push_back(makeTemplate("1000_1", static_cast<unsigned char>(10 + i)));
        uuids.push_back("b" + std::to_string(i));
    }
    // Three stored and four new make seven. Two fill the room left and the others need a single
    // growth from 5 to 8.
    EXPECT_EQ(index.add(templates, uuids), 4);
    EXPECT_EQ(index.capacity(), 8);  // 5, then 8 for the seventh
    // Removal brings the count from 7 to 6, so "c" is the seventh again and fits without growth.
    // It reuses the bytes of "b1", whose fill is 11.
    index.remove(std::string("b1"));
    EXPECT_EQ(index.add(std::vector<Template>{templates[1]}, std::vector<std::string>{"c"}), 1);
    EXPECT_EQ(index.capacity(), 8);  // the freed position took it
    // Seven and three make ten, which passes 8 and grows the index by half to 12.
    for (int i = 0; i < 3; ++i) index.add(makeTemplate("1000_1", 20), "d" + std::to_string(i));
    EXPECT_EQ(index.capacity(), 12);
    // The removal moved "b3" into the place of "b1", so positions no longer follow the order of
    // adding. The expected fill is worked out from the uuid instead: "b3" gives 10 + 3 = 13.
    for (std::int64_t i = 0; i < index.size(); ++i) {
        const std::string uuid = index.at(i);
        const unsigned char fill = uuid[0] == 'a' ? 1 : uuid[0] == 'b' ? static_cast<unsigned char>(10 + (uuid[1] - '0'))
                                   : uuid == "c" ? 11 : 20;
        EXPECT_EQ(formOf(index.getTemplate(i)), formOf(makeTemplate("1000_1", fill))) << uuid;
    }
}

TEST(SyncResizableTemplateIndex, RemovalMovesTheLastIntoTheGap) {
    SyncResizableTemplateIndex index = indexOf({"a", "b", "c"});
    const std::vector<unsigned char> third = formOf(index.getTemplate(2));
    EXPECT_TRUE(index.remove(std::string("a")));
    EXPECT_EQ(index.size(), 2);
    // The explicit type selects the lookup by position; a bare 0 would also convert to a null
    // character pointer.
    EXPECT_EQ(index.at(std::int64_t{0}), "c");
    EXPECT_EQ(formOf(index.getTemplate(0)), third);
    EXPECT_EQ(formOf(*index.at("c")), third);
    // Position 2 was valid before the removal. The bound follows the current size, not the
    // capacity or an earlier size.
    EXPECT_EQ(errorOf([&] { index.at(std::int64_t{2}); }),
              (EngineError{0xa3851f6f, "Assertion failed (no template at position 2 of 2), error code: 0xa3851f6f."}));
    EXPECT_EQ(errorOf([&] { index.at("a"); }),
              (EngineError{0xa3851f9f, "Assertion failed (no template under the UUID a), error code: 0xa3851f9f."}));

    std::unordered_set<std::string> not_found;
    // False means that at least one uuid was missing, not that nothing happened: "b" is removed
    // all the same and only "zz" is reported.
    EXPECT_FALSE(index.remove({"b", "zz"}, &not_found));
    EXPECT_EQ(not_found, (std::unordered_set<std::string>{"zz"}));
    EXPECT_EQ(index.size(), 1);
    EXPECT_FALSE(index.remove(std::string("zz")));
    EXPECT_EQ(index.size(), 1);
}

TEST(SyncResizableTemplateIndex, FreedBlocksAreReused) {
    SyncResizableTemplateIndex index = indexOf({"a", "b", "c", "d"});
    const std::size_t chunks = index.chunkCount();
    unsigned char* freed = index.getFeaturePointers()[1];
    index.remove(std::string("b"));
    index.add(makeTemplate("1000_1", 7), "n");
    // Removing "b" moves "d" from position 3 to 1, so the new template goes to position 3 and
    // takes the block "b" gave up.
    EXPECT_EQ(index.getFeaturePointers()[3], freed);
    for (int cycle = 0; cycle < 10000; ++cycle) {
        // Every cycle starts with four templates, so cycle % 4 is a valid position. The uuid is
        // kept as a string of its own because the removal still needs it.
        const std::string gone = index.at(cycle % 4);
        ASSERT_TRUE(index.remove(gone));
        index.add(makeTemplate("1000_1", static_cast<unsigned char>(cycle)), "u" + std::to_string(cycle));
    }
    // Ten thousand replacements leave both figures as they were; a block lost in any cycle would
    // in time force another chunk.
    EXPECT_EQ(index.chunkCount(), chunks);
    EXPECT_EQ(index.capacity(), 4);
    EXPECT_EQ(index.size(), 4);
}

TEST(SyncResizableTemplateIndex, ConcatenationAndHandedOutTemplates) {
    SyncResizableTemplateIndex index = indexOf({"a", "b"});
    SyncResizableTemplateIndex other = indexOf({"c", "d", "e"});
    SyncResizableTemplateIndex foreign = indexOf({"f"}, "100_1");
    EXPECT_EQ(errorOf([&] { index.concatenate(foreign); }),
              (EngineError{0xf53d94c8,
                           "Assertion 'sameVersion' failed (can't concat two ResizableTemplateIndex with different "
                           "templates ), error code: 0xf53d94c8."}));
    // "x" is new to the index but "b" is in both, and one shared uuid is enough to refuse the
    // whole concatenation. Joining an index to itself shares every uuid.
    SyncResizableTemplateIndex sharing = indexOf({"x", "b"});
    EXPECT_EQ(errorOf([&] { index.concatenate(sharing); }), (EngineError{0xf53d94c9, ""}));
    EXPECT_EQ(errorOf([&] { index.concatenate(index); }), (EngineError{0xf53d94c9, ""}));
    EXPECT_EQ(index.size(), 2);
    // The capacity is checked as well as the size: a refused concatenation must not even grow the
    // index.
    EXPECT_EQ(index.capacity(), 2);

    index.concatenate(other);
    EXPECT_EQ(index.size(), 5);
    // The source is still read after the concatenation, so its templates must stay in place.
    // Lookup by uuid avoids assuming the positions they were given.
    for (std::int64_t i = 0; i < 3; ++i) {
        const std::unique_ptr<Template> moved = index.at(other.at(i).c_str());
        EXPECT_EQ(formOf(*moved), formOf(other.getTemplate(i)));
        EXPECT_EQ(moved->getMethodName(), "1000_1");
    }
    const SyncResizableTemplateIndex fifty = indexOf({"k"}, "50_1");
    const std::unique_ptr<Template> got = fifty.get(0);
    EXPECT_EQ(formOf(*got), formOf(makeTemplate("50_1", 1)));
    EXPECT_EQ(got->getMethodName(), "50_1");
    // The length covers the whole form: 280 bytes of features and small features plus a 4-byte
    // label at each end.
    EXPECT_EQ(got->size(), 288);
}

// Three parts, each under its own mutex.
class PartedIndex : public SyncResizableTemplateIndex {
public:
    // The base holds no templates of its own; the visit reaches those in parts through getParts.
    PartedIndex() : SyncResizableTemplateIndex(0, "1000_1") {}
    std::vector<qel::modules::IndexPart> getParts() override {
        return {{&parts[0], &mutexes[0]}, {&parts[1], &mutexes[1]}, {&parts[2], mutex_of_last}};
    }
    SyncResizableTemplateIndex parts[3] = {indexOf({"a"}), indexOf({"b", "c"}), indexOf({"d"})};
    std::mutex mutexes[3];
    // Kept apart from the array so that a test can set it to null and give the last part no mutex.
    std::mutex* mutex_of_last = &mutexes[2];
};

TEST(SyncResizableTemplateIndex, LockedPartsHoldEveryLockForTheWholeVisit) {
    SyncResizableTemplateIndex plain = indexOf({"a"});
    // An index that is not divided is visited as a single part, which is the index itself.
    LockedIndexParts one(plain);
    EXPECT_EQ(one.size(), 1u);
    int visited = 0;
    for (auto& part : one) {
        EXPECT_EQ(&part, &plain);
        ++visited;
    }
    EXPECT_EQ(visited, 1);
    EXPECT_TRUE(plain.removedPositions(plain).empty());

    const auto lockedMutexes = [](PartedIndex& index) {
        std::vector<int> locked;
        for (int m = 0; m < 3; ++m) {
            if (!index.mutexes[m].try_lock()) {
                locked.push_back(m);
            } else {
                index.mutexes[m].unlock();
            }
        }
        return locked;
    };
    PartedIndex parted;
    std::vector<std::int64_t> sizes;
    // The temporary lives until the loop ends, so the locks last through every pass and are gone
    // by the check that follows.
    for (auto& part : LockedIndexParts(parted)) {
        sizes.push_back(part.size());
        EXPECT_EQ(lockedMutexes(parted), (std::vector<int>{0, 1, 2}));
    }
    EXPECT_EQ(sizes, (std::vector<std::int64_t>{1, 2, 1}));
    EXPECT_TRUE(lockedMutexes(parted).empty());

    // A part held elsewhere is waited for with no other part locked meanwhile.
    std::unique_lock<std::mutex> held(parted.mutexes[1]);
    std::atomic<bool> locked{false};
    std::thread visitor([&] {
        LockedIndexParts all(parted);
        locked = true;
    });
    // The visitor may hold another part for a moment before it finds part 1 busy, never longer.
    const auto freeAtSomeLook = [](std::mutex& mutex) {
        for (int look = 0; look < 100; ++look) {
            if (mutex.try_lock()) {
                mutex.unlock();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    };
    // Gives the visitor time to reach the busy part. If it is slower than that, locked is still
    // false, so a loaded machine cannot fail the next check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(locked);
    for (int m : {0, 2}) EXPECT_TRUE(freeAtSomeLook(parted.mutexes[m])) << m;
    // The release has to come before the join, since the visitor cannot finish while part 1 is
    // held.
    held.unlock();
    visitor.join();
    EXPECT_TRUE(locked);

    parted.mutex_of_last = nullptr;
    // The braces matter: with parentheses the statement would declare a new variable named parted.
    EXPECT_EQ(errorOf([&] { LockedIndexParts{parted}; }),
              (EngineError{0xc53c9fc7, "Assertion 'internalError' failed, error code: 0xc53c9fc7."}));
    // The first two parts have usable mutexes, so this shows that the failure leaves neither of
    // them locked.
    EXPECT_TRUE(lockedMutexes(parted).empty());
}

}  // namespace
