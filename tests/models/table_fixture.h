/*
 * Gives each test that uses the fixture its own temporary folder, removed with its contents
 * afterwards, and offers helpers that build a byte string, add its check value and move bytes to
 * and from disk.
 */
#pragma once
// A scratch folder for table files, and raw table bytes for damaged-file cases.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "utils/binaryio/binaryio.h"

namespace models_test {

class TableFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "vultex-models-XXXXXX").string();
        // mkdtemp overwrites the X characters in place, so the folder name is known only after
        // this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        _folder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(_folder); }

    std::string file(const std::string& name) const { return (_folder / name).string(); }

private:
    std::filesystem::path _folder;
};

template <typename T>
void put(std::string& bytes, T value) {
    bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// `body` (label, count, entries) followed by its check value.
inline std::string withCheckValue(std::string body) {
    // The check value is worked out before put() appends, so it does not cover itself.
    put(body, qel::utils::binaryio::blockCheckValue(reinterpret_cast<const unsigned char*>(body.data()), body.size()));
    return body;
}

inline std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes can be read back at
    // once.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace models_test
