#pragma once
// Whole-file reads and writes of the model-set tool. Files are replaced by rename.
#include <string>
#include <vector>

namespace qel::tools::model_set {

std::vector<char> readFileBytes(const std::string& path);
void writeFileBytes(const std::string& path, const std::string& bytes);

}  // namespace qel::tools::model_set
