/*
 * Loads a whole file into memory in binary mode and passes writes on to the models library,
 * throwing with the path when a read fails.
 */
#include "model_set/file_bytes.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "models/table_file.h"

namespace qel::tools::model_set {

std::vector<char> readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open '" + path + "'");
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // An empty file opens and reads without error, giving an empty vector.
    if (in.bad()) throw std::runtime_error("cannot read '" + path + "'");
    return bytes;
}

void writeFileBytes(const std::string& path, const std::string& bytes) { models::writeFileByRename(path, bytes); }

}  // namespace qel::tools::model_set
