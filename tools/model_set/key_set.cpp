/*
 * Creates, completes and reads the table of per-model keys. ensureModelKeys has to run before
 * modelKey, which throws both for a name without an entry and never adds one itself. Matching is
 * by exact name, so the list of names decides which entries exist.
 */
#include "model_set/key_set.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "models/model_key_table.h"
#include "models/model_keys.h"

namespace qel::tools::model_set {
namespace {

// The key is raw bytes and may contain zeros, so its length has to come from size(), not from a
// terminator.
std::string randomKey() {
    std::string key(models::kModelKeyBytes, '\0');
    for (std::size_t filled = 0; filled < key.size();) {
        const ssize_t got = ::getrandom(key.data() + filled, key.size() - filled, 0);
        // A signal may interrupt the call before it gives a byte; the same range is then asked for
        // again. A short result only advances filled, and the loop fetches the rest.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw std::runtime_error("the system's random source failed");
        filled += static_cast<std::size_t>(got);
    }
    return key;
}

}  // namespace

// A name added here gets its key on the next ensureModelKeys run. A renamed one gets a fresh key
// while the entry under the old name stays in the table.
const std::vector<std::string>& modelKeyNames() {
    static const std::vector<std::string> names = {
        "refa-a",
        "blf-front", "blf-back",
        "uld-part1", "uld-part2", "uld-part3",
        "l-0014", "l-0018", "share/rfd/m_106.enc",
        "fitter-0", "fitter-1", "fitter-2",
        "age_model_second",
        "masked_face", "eyes_openness_v2",
        "liveness_2d_v2",
        "ir_liveness_model",
        "uld_detection_v1", "face_detection_v1", "blf_detection_v1",
        "body_detection_v1", "object_detection_v1",
        "age_estimation_v1", "age_estimation_v2",
        "gender_estimation_v1", "gender_estimation_v2", "gender_estimation_v3",
        "mask_estimation_v1", "mask_estimation_v2", "eye_openness_estimation_v1", "emotion_estimation_v1",
        "face_fitter_v1", "face_fitter_v3",
        "glasses_estimation_v1", "human_pose_v1",
        "template_backbone_v0", "template_head_v0", "template_head_v1",
    };
    return names;
}

void ensureModelKeys(const std::string& path) {
    std::vector<models::ModelKey> keys;
    if (std::filesystem::exists(path)) keys = models::readModelKeyTable(path);
    const std::size_t stored = keys.size();
    for (const std::string& name : modelKeyNames()) {
        const bool present = std::any_of(keys.begin(), keys.end(), [&](const models::ModelKey& k) { return k.name == name; });
        if (!present) keys.push_back({name, randomKey()});
    }
    // Entries are only ever appended, so comparing the counts is enough to see a change. A
    // complete table is not rewritten.
    if (keys.size() != stored) models::writeModelKeyTable(path, keys);
}

std::vector<unsigned char> modelKey(const std::string& path, const std::string& name) {
    for (const models::ModelKey& entry : models::readModelKeyTable(path)) {
        // With duplicate names the first entry wins.
        if (entry.name == name) return {entry.key.begin(), entry.key.end()};
    }
    throw std::runtime_error("the key table " + path + " has no key named '" + name + "'");
}

}  // namespace qel::tools::model_set
