// The destructors of the processing-block objects called from several threads at once on one
// object: one call frees it, the others leave it alone.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "api/components/context_template.h"
#include "modules/recognition/handed_out_indexes.h"
#include "modules/recognition/sync_resizable_template_index.h"
#include "modules/recognition/template_forms.h"
#include "support/all_at_once.h"
#include "vultex/vultex.h"

namespace {

using namespace murn::vultex;

std::atomic<int> destroyed{0};

struct CountedError : apiException {
    CountedError() : apiException(1, "counted") {}
    ~CountedError() override { destroyed.fetch_add(1); }
};

struct CountedTemplate : ContextTemplate {
    CountedTemplate() : ContextTemplate(vultex_test::makeBlockTemplate("1000_1", 7)) {}
    ~CountedTemplate() override { destroyed.fetch_add(1); }
};

struct CountedIndex : qel::modules::SyncResizableTemplateIndex {
    CountedIndex() : SyncResizableTemplateIndex(1, "1000_1") {}
    ~CountedIndex() override { destroyed.fetch_add(1); }
};

constexpr int kRounds = 100;

// Each round makes an object, calls `release` on it from eight threads at once, then `check` on
// its address.
template <class Make, class Release, class Check>
void releaseFromEightThreads(Make make, Release release, Check check) {
    test_support::ThreadsAtOnce team(8);
    for (int round = 0; round < kRounds; ++round) {
        void* object = make();
        team.run([&] { release(object); });
        check(object);
    }
}

void nothingToCheck(void*) {}

}  // namespace

TEST(BlockObjectReleaseThreaded, ErrorObjectsAndContextTemplatesAreFreedOnce) {
    const int before = destroyed.load();
    releaseFromEightThreads([] { return toHandle(new CountedError); }, QELException_deleteException, nothingToCheck);
    EXPECT_EQ(destroyed.load(), before + kRounds);
    releaseFromEightThreads([] { return toHandle(new CountedTemplate); }, VULTEX_FN(ContextTemplate_destructor),
                            nothingToCheck);
    EXPECT_EQ(destroyed.load(), before + 2 * kRounds);
}

TEST(BlockObjectReleaseThreaded, DynamicTemplateIndexesAreFreedOnce) {
    const int before = destroyed.load();
    releaseFromEightThreads([] { return handOutIndex(std::make_unique<CountedIndex>()); },
                            VULTEX_FN(DynamicTemplateIndex_destructor), nothingToCheck);
    EXPECT_EQ(destroyed.load(), before + kRounds);
}
