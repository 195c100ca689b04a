/*
 * Checks a file table that maps small integer ids to 32-bit values, from writing through lookup to
 * refusal. Lookups take no path: they use the one last set, which is shared state, so each test
 * writes a file, sets its path and then searches. Damaged tables are put together by hand around
 * the label of a properly written file.
 */
#include "models/fitter_hashes.h"

#include <gtest/gtest.h>

#include "models/table_fixture.h"
#include "support/engine_error.h"

namespace {

using qel::models::findFitterHash;
using qel::models::setFitterHashesPath;
using qel::models::writeFitterHashes;
using vultex_test::EngineError;
using vultex_test::errorOf;

// Clears the shared path before the folder is torn down, so no later test looks up values through
// this one's file.
class FitterHashes : public models_test::TableFolder {
protected:
    void TearDown() override {
        setFitterHashesPath("");
        TableFolder::TearDown();
    }
};

TEST_F(FitterHashes, ValuesAreFoundByFitterId) {
    const std::string path = file("fitter_hashes");
    writeFitterHashes(path, {{1, -123456789}, {2, 987654}});
    setFitterHashesPath(path);
    EXPECT_EQ(findFitterHash(1), -123456789);
    EXPECT_EQ(findFitterHash(2), 987654);
    // Ids that are merely absent, even negative or huge ones, give no value and no error.
    for (int absent : {0, -1, 3, 1 << 30}) EXPECT_EQ(findFitterHash(absent), std::nullopt) << absent;
}

TEST_F(FitterHashes, DamagedFilesAndBadIdsAreRefused) {
    const std::string good_path = file("good");
    writeFitterHashes(good_path, {});
    const std::string label = models_test::readBytes(good_path).substr(0, 4);
    // Adds a matching check value, so a refusal must come from the count or the entries
    // themselves.
    const auto table = [&](std::int32_t count, std::initializer_list<std::int32_t> values) {
        std::string bytes = label;
        models_test::put(bytes, count);
        for (std::int32_t value : values) models_test::put(bytes, value);
        return models_test::withCheckValue(bytes);
    };
    // An entry is an id followed by its value. Ids run from 0 to 15, so 16 is refused and a count
    // of 17 cannot be met without repeats.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"negative id", table(1, {-1, 5})},
        {"id past the last", table(1, {16, 5})},
        {"duplicate id", table(2, {1, 5, 1, 6})},
        {"count past the ids", table(17, {})},
        {"cut entry", table(1, {1})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = file("damaged");
        models_test::writeBytes(path, c.bytes);
        setFitterHashesPath(path);
        const EngineError error = errorOf([] { findFitterHash(1); });
        EXPECT_EQ(error, (EngineError{0x6d0d1f42, ""}));
        EXPECT_NE(error.message.find(path), std::string::npos) << error.message;
    }
    // The highest id is accepted, which fixes the limit from the other side.
    models_test::writeBytes(file("edge"), table(1, {15, 7}));
    setFitterHashesPath(file("edge"));
    EXPECT_EQ(findFitterHash(15), 7);
    // The writer holds to the same limit but reports it with its own code.
    EXPECT_EQ(errorOf([&] { writeFitterHashes(file("bad"), {{16, 1}}); }), (EngineError{0x6d0d1f72, ""}));
}

}  // namespace
