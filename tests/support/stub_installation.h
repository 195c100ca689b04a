#pragma once
// A block of the factory over an installation tree the test writes: model files of networks the
// test chooses, enciphered under one key the block's configuration gives. The stand-in for a
// model the build's installation lacks.
#include <cctype>
#include <filesystem>
#include <string>

#include "data/context/v2/context.h"
#include "support/block_models.h"
#include "support/temp_path.h"

namespace test_support {

inline const std::string kStubModelKey(32, '\x3c');

struct StubInstallation {
    std::string root = uniqueTempPath("stub_install");
    qel::data::context::v2::Context config;

    // The configuration of `unit`, `modification` and `version` with the key.
    StubInstallation(const std::string& unit, const std::string& modification, long long version) {
        config["unit_type"] = unit;
        config["modification"] = modification;
        config["version"] = version;
        config["key_len"] = static_cast<long long>(kStubModelKey.size());
        config["key_data"] = kStubModelKey;
    }

    // Writes the plain network bytes `network`, enciphered, at `file` under the unit's folder
    // "share/processing_block/<unit_dir>/" (the unit type in lower case when empty).
    void write(const std::string& file, const std::string& network, std::string unit_dir = "") const {
        if (unit_dir.empty())
            for (const char c : config.at("unit_type").get<std::string>())
                unit_dir.push_back(char(std::tolower(static_cast<unsigned char>(c))));
        const std::filesystem::path path = root + "/share/processing_block/" + unit_dir + "/" + file;
        std::filesystem::create_directories(path.parent_path());
        writeModelFile(enciphered(network, kStubModelKey), path.string());
    }
};

}  // namespace test_support
