/*
 * Admits a key identifier only when it is on the caller's list, then fetches its key and checks
 * the length; each of these three failures carries the caller's code.
 */
#include "detector/model_file.h"

#include <cmath>
#include <limits>

#include "models/model_keys.h"
#include "utils/rassert/error.h"

namespace qel::detector {

std::string selectModelKey(const std::string& key_id, std::initializer_list<const char*> accepted, std::uint32_t code) {
    bool known = false;
    for (const char* id : accepted) known = known || key_id == id;
    QEL_ASSERT_BARE(known, code);
    const std::optional<std::string> key = models::findModelKey(key_id);
    QEL_ASSERT_BARE(key && key->size() == models::kModelKeyBytes, code);
    return *key;
}

}  // namespace qel::detector
