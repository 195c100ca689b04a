#pragma once
// The worker's estimator blocks: threads that estimate age and gender (from a tracked face's
// best sample) or emotions (from its last good sample) in the background and store the results
// in the face, whose tracking events then carry them. A block's threads share one estimator
// and take one face at a time, visiting the streams least recently visited first.
//
// A failed estimate clears the face's in-progress mark and remembers what was tried: the face is
// estimated again only once it has a better best sample (age and gender) or a new good sample
// (emotions); the result from before stays.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "video_worker/tracked_face.h"

namespace murn::vultex::libkoravideoworker {

enum class EstimateKind { kAgeGender, kEmotions };

// Where the blocks find a stream's faces, the mutex that guards them and its switches.
class FaceLists {
public:
    virtual ~FaceLists() = default;
    virtual std::int32_t streamsCount() const = 0;
    virtual boost::mutex& facesMutex(std::int32_t stream_id) = 0;
    // Read under facesMutex(stream_id).
    virtual const std::vector<cv::Ptr<TrackedFace>>& faces(std::int32_t stream_id) = 0;
    virtual bool estimatesEnabled(std::int32_t stream_id, EstimateKind kind) const = 0;
};

// What a block reads and writes of a face; all under the stream's faces mutex.
struct AgeGenderFields {
    using Result = AgeGenderEstimator::AgeGender;
    using Version = float;  // the best quality when the estimate started
    static constexpr EstimateKind kKind = EstimateKind::kAgeGender;
    static bool eligible(const TrackedFace& f) {
        return !f.age_gender_in_progress && f.best_quality_init &&
               (!f.age_gender_tried || f.age_gender_tried_quality < f.best_quality);
    }
    static void take(TrackedFace& f, RawSample& sample, Version& version) {
        f.age_gender_in_progress = true;
        sample = f.best_quality_sample;
        version = f.best_quality;
    }
    static void tried(TrackedFace& f, Version version) {
        f.age_gender_in_progress = false;
        f.age_gender_tried = true;
        f.age_gender_tried_quality = version;
    }
    static void store(TrackedFace& f, const Result& result, Version version, std::int64_t ticks) {
        tried(f, version);
        f.age_gender_set = true;
        f.age_gender_ticks = ticks;
        f.age_gender = result;
        f.age_gender_quality = version;
    }
};

struct EmotionsFields {
    using Result = EmotionsEstimator::Emotions;
    using Version = std::int32_t;  // the good-sample count when the estimate started
    static constexpr EstimateKind kKind = EstimateKind::kEmotions;
    static bool eligible(const TrackedFace& f) {
        return !f.emotions_in_progress && f.last_good_sample_set &&
               (!f.emotions_tried || f.emotions_tried_good_samples_count != f.good_samples_count);
    }
    static void take(TrackedFace& f, RawSample& sample, Version& version) {
        f.emotions_in_progress = true;
        sample = f.last_good_sample;
        version = f.good_samples_count;
    }
    static void tried(TrackedFace& f, Version version) {
        f.emotions_in_progress = false;
        f.emotions_tried = true;
        f.emotions_tried_good_samples_count = version;
    }
    static void store(TrackedFace& f, const Result& result, Version version, std::int64_t ticks) {
        tried(f, version);
        f.emotions_set = true;
        f.emotions_ticks = ticks;
        f.emotions = result;
        f.emotions_good_samples_count = version;
    }
};

template <class Fields>
class EstimatorBlock {
public:
    using Result = typename Fields::Result;
    using Estimate = std::function<Result(const RawSample&)>;

    explicit EstimatorBlock(std::int32_t streams_count)
        : _last_taken_ticks(static_cast<std::size_t>(streams_count > 0 ? streams_count : 0), 0) {}

    // One cycle of a thread at tick count `now`: chooses a face, estimates its sample and stores
    // the result. False when no stream had an eligible face. A failing estimate is rethrown
    // once the face is settled.
    bool cycle(FaceLists& lists, const Estimate& estimate, std::int64_t now) {
        cv::Ptr<TrackedFace> face;
        std::int32_t stream = -1;
        RawSample sample;
        typename Fields::Version version{};
        {
            boost::lock_guard<boost::mutex> lock(_mutex);
            const std::int32_t streams = lists.streamsCount();
            for (std::int32_t visit = 0; visit < streams && !face; ++visit) {
                std::int32_t s = 0;
                for (std::int32_t i = 1; i < streams; ++i) {
                    if (_last_taken_ticks[static_cast<std::size_t>(i)] < _last_taken_ticks[static_cast<std::size_t>(s)]) {
                        s = i;
                    }
                }
                _last_taken_ticks[static_cast<std::size_t>(s)] = now;
                if (!lists.estimatesEnabled(s, Fields::kKind)) continue;
                boost::lock_guard<boost::mutex> faces_lock(lists.facesMutex(s));
                for (const cv::Ptr<TrackedFace>& f : lists.faces(s)) {
                    if (f && Fields::eligible(*f)) {
                        Fields::take(*f, sample, version);
                        face = f;
                        stream = s;
                        break;
                    }
                }
            }
        }
        if (!face) return false;
        Result result{};
        try {
            boost::lock_guard<boost::mutex> lock(_mutex);
            result = estimate(sample);
        } catch (...) {
            boost::lock_guard<boost::mutex> faces_lock(lists.facesMutex(stream));
            Fields::tried(*face, version);
            throw;
        }
        boost::lock_guard<boost::mutex> faces_lock(lists.facesMutex(stream));
        Fields::store(*face, result, version, now);
        return true;
    }

private:
    boost::mutex _mutex;  // the choice of a face and every estimate
    std::vector<std::int64_t> _last_taken_ticks;
};

}  // namespace murn::vultex::libkoravideoworker
