#pragma once
// A model-key table of the detector tests: fixed keys for every detector key id, written
// once per process to a file of its own and made the table the engine reads.
#include <string>
#include <vector>

namespace detector_test {

// Makes the tests' table the one the lookups read (call in each test's set-up).
void useTestKeyTable();
// The key of `name` in the tests' table.
std::vector<unsigned char> testKey(const std::string& name);

}  // namespace detector_test
