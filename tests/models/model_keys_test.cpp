/*
 * Checks a file table that maps names to keys of a fixed length: lookup, caching, refusal of
 * damaged files, and the writer's own checks. Lookups go through a path kept as shared state, so a
 * test writes a table, sets its path and then searches. The table is read once and kept until the
 * path is set again, which the order of calls in these tests relies on. A last test checks where
 * the models folder is found.
 */
#include "models/model_keys.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "models/model_key_table.h"
#include "models/models_directory.h"
#include "models/table_fixture.h"
#include "support/engine_error.h"

namespace {

using qel::models::findModelKey;
using qel::models::kModelKeyBytes;
using qel::models::ModelKey;
using qel::models::setModelKeyTablePath;
using qel::models::writeModelKeyTable;
using vultex_test::EngineError;
using vultex_test::errorOf;

constexpr std::uint32_t kDamagedTable = 0x6d0d1f42;

// A key whose every byte value appears, zero included.
std::string keyFrom(int seed) {
    std::string key(kModelKeyBytes, '\0');
    // As 37 is odd, the bytes do not repeat within 256 steps, and different seeds give different
    // keys: seed 1 starts 1, 38, 75 and seed 2 starts 2, 39, 76.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>((seed + 37 * i) & 0xff);
    return key;
}

// Clears the shared path before the folder is torn down, so a later test cannot search this test's
// table.
class ModelKeyTable : public models_test::TableFolder {
protected:
    void TearDown() override {
        setModelKeyTablePath("");
        TableFolder::TearDown();
    }
};

TEST_F(ModelKeyTable, KeysAreFoundByNameAndAbsentNamesAreNot) {
    const std::string path = file("keys");
    writeModelKeyTable(path, {{"blf-front", keyFrom(1)}, {"share/rfd/m_106.enc", keyFrom(2)}});
    setModelKeyTablePath(path);
    EXPECT_EQ(findModelKey("blf-front"), keyFrom(1));
    EXPECT_EQ(findModelKey("share/rfd/m_106.enc"), keyFrom(2));
    // A name that is not in the table is an ordinary outcome with no value, and so is the empty
    // name, although a table may not contain one.
    EXPECT_EQ(findModelKey("blf-back"), std::nullopt);
    EXPECT_EQ(findModelKey(""), std::nullopt);
    EXPECT_EQ(qel::models::readModelKeyTable(path).size(), 2u);
}

TEST_F(ModelKeyTable, TableIsReadOnceUntilItsPathIsSetAgain) {
    const std::string path = file("keys");
    writeModelKeyTable(path, {{"fitter-0", keyFrom(1)}});
    setModelKeyTablePath(path);
    ASSERT_EQ(findModelKey("fitter-0"), keyFrom(1));
    // The file now holds another key under the same name, but the lookup must still give the
    // first: a changed file is not noticed by itself.
    writeModelKeyTable(path, {{"fitter-0", keyFrom(9)}});
    EXPECT_EQ(findModelKey("fitter-0"), keyFrom(1));
    // Setting the path drops the table held in memory even when the path is the same as before.
    setModelKeyTablePath(path);
    EXPECT_EQ(findModelKey("fitter-0"), keyFrom(9));
}

TEST_F(ModelKeyTable, UnreadableTablesFailNamingThePathAndNoKey) {
    const std::string good_path = file("good");
    writeModelKeyTable(good_path, {{"uld-part1", keyFrom(3)}});
    const std::string good = models_test::readBytes(good_path);
    const std::string label = good.substr(0, 4);
    // Lays out one entry as the name's length, the name and the key, with no check on any of them,
    // so that entries the writer would refuse can be made.
    const auto entry = [](const std::string& name, const std::string& key) {
        std::string bytes;
        models_test::put(bytes, static_cast<std::int32_t>(name.size()));
        return bytes + name + key;
    };
    const auto header = [&](std::int32_t count) {
        std::string bytes = label;
        models_test::put(bytes, count);
        return bytes;
    };
    // One bit changes while the old check value stays, so the two no longer agree.
    std::string flipped = good;
    flipped[20] ^= 1;
    // Cases that wrap their bytes in withCheckValue carry a matching check value, so it is the
    // structure that gets them refused. The label case first strips the 4-byte label and the
    // 4-byte check value, hence the 8. The last case is 1048577 bytes, one more than 1 << 20, and
    // its separate code shows that size is judged before content.
    const struct {
        const char* what;
        std::string bytes;
        std::uint32_t code;
    } cases[] = {
        {"empty", "", kDamagedTable},
        {"cut in the key", good.substr(0, 40), kDamagedTable},
        {"check value cut", good.substr(0, good.size() - 1), kDamagedTable},
        {"flipped key byte", flipped, kDamagedTable},
        {"bytes after the check value", good + "x", kDamagedTable},
        {"another label", models_test::withCheckValue(std::string(4, 'L') + good.substr(4, good.size() - 8)), kDamagedTable},
        {"negative count", models_test::withCheckValue(header(-1)), kDamagedTable},
        {"more entries than held", models_test::withCheckValue(header(2) + entry("a", keyFrom(3))), kDamagedTable},
        {"name longer than the file", models_test::withCheckValue(header(1) + entry("a", keyFrom(3)).replace(0, 1, "\x7f")), kDamagedTable},
        {"empty name", models_test::withCheckValue(header(1) + entry("", keyFrom(3))), kDamagedTable},
        {"duplicate names", models_test::withCheckValue(header(2) + entry("a", keyFrom(3)) + entry("a", keyFrom(4))), kDamagedTable},
        {"larger than a table", std::string((1 << 20) + 1, '\0'), 0x6d0d1f3b},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = file("damaged");
        models_test::writeBytes(path, c.bytes);
        setModelKeyTablePath(path);
        const EngineError error = errorOf([] { findModelKey("uld-part1"); });
        EXPECT_EQ(error, (EngineError{c.code, ""}));
        EXPECT_NE(error.message.find(path), std::string::npos) << error.message;
        // The message must name the file but never show key material. Eight bytes from inside the
        // key are searched for, so a partial copy would be found too.
        EXPECT_EQ(error.message.find(keyFrom(3).substr(1, 8)), std::string::npos);
    }
    const std::string missing = file("missing");
    setModelKeyTablePath(missing);
    const EngineError error = errorOf([] { findModelKey("uld-part1"); });
    // A file that does not exist has a code of its own, so it can be told from a damaged one.
    EXPECT_EQ(error, (EngineError{0x6d0d1f3a, ""}));
    EXPECT_NE(error.message.find(missing), std::string::npos) << error.message;
}

TEST_F(ModelKeyTable, WriterRefusesEntriesTheReaderWouldRefuse) {
    // The limits are tried one step outside: a name of 257 characters, and a key one byte short
    // because its first byte is cut off.
    const struct {
        const char* what;
        std::vector<ModelKey> keys;
        std::uint32_t code;
    } cases[] = {
        {"empty name", {{"", keyFrom(1)}}, 0x6d0d1f64},
        {"over-long name", {{std::string(257, 'n'), keyFrom(1)}}, 0x6d0d1f64},
        {"duplicate names", {{"a", keyFrom(1)}, {"a", keyFrom(2)}}, 0x6d0d1f65},
        {"short key", {{"a", keyFrom(1).substr(1)}}, 0x6d0d1f66},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = file("keys");
        EXPECT_EQ(errorOf([&] { writeModelKeyTable(path, c.keys); }), (EngineError{c.code, ""}));
        // A refusal must leave no file behind. The cases share one path, so a file left by one
        // would also fail those after it.
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    // A name of 256 characters is the longest allowed, and it must survive both writing and
    // reading.
    writeModelKeyTable(file("longest"), {{std::string(256, 'n'), keyFrom(1)}});
    setModelKeyTablePath(file("longest"));
    EXPECT_EQ(findModelKey(std::string(256, 'n')), keyFrom(1));
}

// Both paths are made canonical before comparing, so links or dots in them do not matter; the weak
// form also works if the end of the path does not exist.
TEST(ModelsDirectory, IsTheShareFolderBesideTheBinaryHoldingTheEngine) {
    // Test programs sit in the build tree's root, as the build tree's library does.
    EXPECT_EQ(std::filesystem::weakly_canonical(qel::models::modelsDirectory()),
              std::filesystem::weakly_canonical(std::filesystem::path(VULTEX_BINARY_DIR) / "share/vultex/models"));
}

}  // namespace
