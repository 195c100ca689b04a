// The worker's estimator threads: age and gender, and emotions, of its tracked faces.
#include <boost/thread/thread.hpp>

#include "config/config_with_overrides.h"
#include "estimators/estimator_factories.h"
#include "video_worker/libkora_video_worker.h"
#include "video_worker/worker_helpers.h"

namespace murn::vultex::libkoravideoworker {

// An estimator is loaded only when its threads are configured, but both blocks are built in any
// case, one place per stream. This has to come before startEstimatorThreads, whose threads
// dereference the blocks and call the functions set here.
void LibkoraVideoWorker::createEstimators(ConfigWithOverrides& config, const std::string& sdk_path) {
    if (_age_gender_threads_count != 0) {
        const std::string file = sdk_path + "/" + config.getString("age_gender_estimator_config");
        _age_gender_estimator = createAgeGenderEstimator(file.c_str());
        // The function holds a bare pointer: the estimator member has to stay in place for as long
        // as a thread may call it.
        _estimate_age_gender = [estimator = _age_gender_estimator.get()](const RawSample& sample) {
            return estimator->estimateAgeGender(sample);
        };
    }
    if (_emotions_threads_count != 0) {
        const std::string file = sdk_path + "/" + config.getString("emotions_estimator_config");
        _emotions_estimator = createEmotionsEstimator(file.c_str());
        _estimate_emotions = [estimator = _emotions_estimator.get()](const RawSample& sample) {
            return estimator->estimateEmotions(sample);
        };
    }
    _age_gender_block = std::make_unique<EstimatorBlock<AgeGenderFields>>(_streams_count);
    _emotions_block = std::make_unique<EstimatorBlock<EmotionsFields>>(_streams_count);
}

// The stop flags are cleared before the first thread starts; a flag left over from an earlier stop
// would end the new threads at once.
void LibkoraVideoWorker::startEstimatorThreads() {
    _age_gender_threads.stop.store(false, std::memory_order_release);
    for (std::int32_t i = 0; i < _age_gender_threads_count; ++i) {
        _age_gender_threads.threads.emplace_back(
            [this] { estimatorThreadFunc(*_age_gender_block, _estimate_age_gender, _age_gender_threads); });
    }
    _emotions_threads.stop.store(false, std::memory_order_release);
    for (std::int32_t i = 0; i < _emotions_threads_count; ++i) {
        _emotions_threads.threads.emplace_back(
            [this] { estimatorThreadFunc(*_emotions_block, _estimate_emotions, _emotions_threads); });
    }
}

// Runs one cycle after another until told to stop. A cycle that returns false is followed by a 30
// ms pause, one that returns true by the next cycle at once. An exception is queued as an error
// and the thread goes on.
template <class Fields>
void LibkoraVideoWorker::estimatorThreadFunc(EstimatorBlock<Fields>& block,
                                             const typename EstimatorBlock<Fields>::Estimate& estimate,
                                             const Threads& threads) {
    while (!threads.stop.load(std::memory_order_acquire)) {
        try {
            if (!block.cycle(*this, estimate, cv::getTickCount())) {
                boost::this_thread::sleep_for(boost::chrono::milliseconds(30));
            }
        } catch (...) {
            errors().pushCurrent("LibkoraVideoWorker::estimatorThreadFunc", kCode(0x8ff83604), kCode(0x6dbf4322),
                                 kCode(0xad552540));
        }
    }
}

// faces() hands out the stream's own vector, not a copy, so a caller holds this mutex for as long
// as it uses that reference.
boost::mutex& LibkoraVideoWorker::facesMutex(std::int32_t stream_id) { return tracks(stream_id).faces_mutex; }

const std::vector<cv::Ptr<TrackedFace>>& LibkoraVideoWorker::faces(std::int32_t stream_id) {
    return tracks(stream_id).faces;
}

// Reads an atomic flag, so it needs no faces mutex.
bool LibkoraVideoWorker::estimatesEnabled(std::int32_t stream_id, EstimateKind kind) const {
    const StreamTracks& t = *checkedAt(_tracks, stream_id);
    return (kind == EstimateKind::kAgeGender ? t.age_gender_enabled : t.emotions_enabled)
        .load(std::memory_order_acquire);
}

}  // namespace murn::vultex::libkoravideoworker
