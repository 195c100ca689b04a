// The callback records as the caller reads them by field number.
#include "video_worker/callback_records.h"

#include <gtest/gtest.h>

#include "image/image_builders.h"
#include "keypoints/qel_keypoints.h"
#include "support/engine_error.h"
#include "video_worker/worker_samples.h"

namespace {

using namespace murn::vultex;

using video_worker_test::sampleWithId;

// Packs three kinds of record: one without samples, one with two samples whose emotion counts
// differ, and ones with a negative id, which pack() must refuse.
TEST(CallbackRecords, TrackingFieldsByNumber) {
    TrackingCallbackData none(3, 7, {});
    EXPECT_EQ(none.storage.get_int64(0), 3);
    EXPECT_EQ(none.storage.get_int64(1), 7);
    EXPECT_EQ(none.storage.get_int64(2), 0);
    // Without samples the array fields must read as zero too, so a caller sees null pointers.
    for (std::int32_t f = 3; f <= 40; ++f) EXPECT_EQ(none.storage.get_int64(f), 0) << f;

    std::vector<TrackingCallbackSampleData> events(2);
    events[0].sample = sampleWithId(5);
    events[0].weak = true;
    events[0].quality = -2.5f;
    // Counts of 2 and 3 give the samples unequal shares of the one confidence array: the first
    // takes indices 0 and 1, the second 2 to 4.
    events[0].emotions.count = 2;
    events[1].sample = sampleWithId(9);
    events[1].good_angles = 0;
    events[1].emotions.count = 3;
    for (int j = 0; j < 3; ++j) events[1].emotions.confidence[j] = 0.25f * static_cast<float>(j + 1);
    // The largest 32-bit frame id must come through the 64-bit field unchanged.
    TrackingCallbackData two(0, 2147483647, events);
    EXPECT_EQ(two.storage.get_int64(1), 2147483647);
    EXPECT_EQ(two.storage.get_int64(2), 2);
    auto** samples = static_cast<RawSample**>(two.storage.get_pointer(3));
    EXPECT_EQ(samples[0]->id(), 5);
    EXPECT_EQ(samples[1]->id(), 9);
    // The caller gets copies of its own to delete, so the pointers must not lead into the record's
    // own samples.
    EXPECT_NE(samples[0], &two.samples[0]);
    EXPECT_EQ(static_cast<const std::int32_t*>(two.storage.get_pointer(4))[0], 1);
    EXPECT_EQ(static_cast<const float*>(two.storage.get_pointer(5))[0], -2.5f);
    EXPECT_EQ(static_cast<const std::int32_t*>(two.storage.get_pointer(22))[1], 0);
    EXPECT_EQ(static_cast<const std::int32_t*>(two.storage.get_pointer(24))[0], 3);  // no depth data
    EXPECT_EQ(static_cast<const std::int32_t*>(two.storage.get_pointer(39))[0], 5);  // no active liveness
    EXPECT_EQ(static_cast<const std::int32_t*>(two.storage.get_pointer(33))[1], 3);
    EXPECT_EQ(two.emotion_confidences.size(), 5u);
    // Index 4 is the second sample's third confidence: 2 places for the first sample plus offset
    // 2, with the value 0.25 * 3.
    EXPECT_EQ(static_cast<const float*>(two.storage.get_pointer(34))[4], 0.75f);
    // No callback took the copies over here, so the test has to release them itself.
    two.releaseCopies();

    // Only one id is negative at a time, which ties each error code to its own field: the first to
    // the stream, the second to the frame.
    TrackingCallbackData negative;
    negative.stream_id = -1;
    negative.frame_id = 0;
    EXPECT_EQ(vultex_test::errorOf([&] { negative.pack(); }).code, 0xfbd88c6bu);
    negative.stream_id = 0;
    negative.frame_id = -1;
    EXPECT_EQ(vultex_test::errorOf([&] { negative.pack(); }), (vultex_test::EngineError{0xfbd88c6c, "Assertion failed, error code: 0xfbd88c6c."}));
}

TEST(CallbackRecords, LostFieldsAreSignExtendedAndASampleOnlyWhenThereIsOne) {
    TrackingCallbackLostSampleData data;
    data.track_id = 12;
    data.first_frame_id = 4;
    data.best_quality = -1e9f;
    // Throws if called, so building either record below also proves that no template copy is
    // attempted when there is none.
    const TemplateCopier no_template = [](const Template&) -> Template* { throw std::logic_error("no template"); };
    TrackingLostCallbackData without(-2, data, no_template);
    // Widening without the sign would turn stream -2 into 4294967294.
    EXPECT_EQ(without.storage.get_int64(0), -2);
    EXPECT_EQ(without.storage.get_pointer(3), nullptr);
    EXPECT_EQ(without.storage.get_pointer(7), nullptr);
    EXPECT_EQ(without.storage.get_int64(14), 4);
    EXPECT_EQ(without.storage.get_int64(15), -1);
    EXPECT_EQ(without.storage.get_int64(17), -1);
    EXPECT_EQ(without.storage.get_double(16), static_cast<double>(-1e9f));
    EXPECT_EQ(without.storage.get_int64(20), 12);
    EXPECT_EQ(without.storage.get_int64(26), -1);
    EXPECT_EQ(without.storage.get_int64(27), 0);
    // The same data with a sample added: field 3, null before, must now point to a copy with the
    // sample's id.
    data.best_quality_sample = sampleWithId(12);
    TrackingLostCallbackData with(1, data, no_template);
    auto* sample = static_cast<RawSample*>(with.storage.get_pointer(3));
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->id(), 12);
    with.releaseCopies();
}

}  // namespace
