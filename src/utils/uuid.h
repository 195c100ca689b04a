#pragma once
// Random identifiers in the 36-character text form of a version-4 UUID (lower-case hex digits,
// groups of 8-4-4-4-12). One process-wide generator, seeded from the system's random source over
// its whole state once in each process (again in a child made by fork()). Any thread may call;
// calls are serialised by a lock.
#include <string>

namespace qel::utils {

std::string generateUuid();

}  // namespace qel::utils
