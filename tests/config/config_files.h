#pragma once
// Configuration files written into a fresh temporary directory for one test.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace config_test {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vultex-config-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make " + pattern);
        path_ = pattern;
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Writes `text` to `name` (sub-folders made as needed) and returns the full path.
    std::string write(const std::string& name, const std::string& text) const {
        const auto file = path_ / name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
        return file.string();
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// One key per entry, in the XML and in the YAML form of the file storage.
struct Entry {
    std::string key;
    std::string xml;   // element content
    std::string yaml;  // value after "key: "
};

inline std::string xmlDocument(const std::vector<Entry>& entries) {
    std::string text = "<?xml version=\"1.0\"?>\n<opencv_storage>\n";
    for (const auto& e : entries) text += "<" + e.key + ">" + e.xml + "</" + e.key + ">\n";
    return text + "</opencv_storage>\n";
}

inline std::string yamlDocument(const std::vector<Entry>& entries) {
    std::string text = "%YAML:1.0\n---\n";
    for (const auto& e : entries) text += e.key + ": " + e.yaml + "\n";
    return text;
}

}  // namespace config_test
