// Identification by the video worker on the ORL clip (tests/support/made_clip.h): people s1-s30
// enrolled from image 1 through the C interface with the installed "method6", two shots of each
// of s1-s40 from images 2-10, the worker file as installed with matching on in single match mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "utils/rassert/error.h"

#include "api/components/export_handle.h"
#include "image/image_builders.h"
#include "recognizer/recognizer.h"
#include "recognizer_conf/recognizer_conf.h"
#include "support/made_clip.h"
#include "support/orl_templates.h"
#include "video_worker/identification_events.h"
#include "video_worker/worker_faults.h"
#include "video_worker/worker_tree.h"
#include "vultex/vultex.h"

namespace {

namespace rc = qel::tools::recognizer_conf;
using export_test::Handle;
using murn::vultex::libkoravideoworker::createVideoWorker;
using murn::vultex::libkoravideoworker::LibkoraVideoWorker;
using vultex_test::MadeClip;
using video_worker_test::IdEvents;

constexpr int kEnrolled = 30;
constexpr std::uint64_t kNotFound = ~std::uint64_t(0);

// Two shots of each person, images among 2-10, person by person.
std::vector<MadeClip::OrlFace> orlShots() {
    std::vector<MadeClip::OrlFace> shots;
    for (int p = 1; p <= 40; ++p) {
        shots.push_back({p, 2 + p % 9});
        shots.push_back({p, 2 + (p + 4) % 9});
    }
    return shots;
}

std::shared_ptr<imaget::ImageT> orlFrameImage(const cv::Mat& bgr) { return imaget::fromMat(bgr.clone(), false, false); }

void checked(void* exception) {
    if (exception) {
        auto* e = static_cast<murn::vultex::apiException*>(static_cast<murn::vultex::apiObject*>(exception));
        const std::string message = e->message;
        VULTEX_FN(apiObject_destructor)(exception);
        FAIL() << message;
    }
}

// People s1-s30 through the C interface: a processing recognizer of the installed "method6",
// image 1 of each person, each threshold the distance at a false-accept rate of 1e-3.
class Enrolment {
public:
    explicit Enrolment(const video_worker_test::WorkerTree& tree) {
        void* e = nullptr;
        service_.reset(VULTEX_FN(VultexService_constructor2)((tree.path() / "conf/vultex").c_str(), nullptr, nullptr, &e));
        checked(e);
        const std::string file = tree.confPath("method6_recognizer.xml");
        recognizer_.reset(VULTEX_FN(VultexService_createRecognizer2)(service_.get(), file.c_str(), 0, nullptr, nullptr,
                                                                     1, 1, 0, &e));
        checked(e);
        double far = 0, frr = 0;
        VULTEX_FN(Recognizer_getROCCurvePointByFAR)(recognizer_.get(), 1e-3, &threshold, &far, &frr, &e);
        checked(e);
        const rc::ModelTree models(VULTEX_BINARY_DIR "/share/vultex/models");
        for (rc::OrlSample& s : rc::orlSamples(models, test_support::orlDirectory(), 1, kEnrolled, 1, 1)) {
            templates.emplace_back(VULTEX_FN(Recognizer_processing)(recognizer_.get(), &s.sample, &e));
            checked(e);
            persons.push_back(static_cast<std::uint64_t>(s.person));
            elements.push_back(static_cast<std::uint64_t>(s.person * 100 + s.image));
        }
    }

    // Persons first to last (1-based) as the worker's database.
    void setDatabase(void* worker, int first, int last) const {
        std::vector<std::uint64_t> e(elements.begin() + first - 1, elements.begin() + last),
            p(persons.begin() + first - 1, persons.begin() + last);
        std::vector<void*> t;
        for (int i = first - 1; i < last; ++i) t.push_back(templates[i].get());
        const std::vector<float> thresholds(t.size(), static_cast<float>(threshold));
        void* exception = nullptr;
        VULTEX_FN(VideoWorker_setDatabase)(worker, 0, static_cast<int32_t>(t.size()), e.data(), p.data(), t.data(),
                                           thresholds.data(), &exception);
        checked(exception);
    }

    // The distance of two templates of the method.
    double distance(const murn::vultex::apiObject* a, const murn::vultex::apiObject* b) const {
        double d = -1, far = 0, frr = 0;
        void* e = nullptr;
        VULTEX_FN(Recognizer_verifyMatch)(recognizer_.get(), const_cast<murn::vultex::apiObject*>(a),
                                          const_cast<murn::vultex::apiObject*>(b), &d, &far, &frr, &e);
        checked(e);
        return d;
    }

    // A new template of the sample.
    Handle process(const murn::vultex::RawSample& sample) const {
        void* e = nullptr;
        Handle t(VULTEX_FN(Recognizer_processing)(recognizer_.get(), const_cast<murn::vultex::RawSample*>(&sample), &e));
        checked(e);
        return t;
    }

    double threshold = 0;
    std::vector<Handle> templates;
    std::vector<std::uint64_t> persons, elements;

private:
    Handle service_, recognizer_;
};

// Plays the clip on a stream at its recorded rate, then blank frames for three seconds so that
// every track ends, and more until the events of every track have come (the worker may run
// seconds behind the frames' rate). `at_frame` runs before frame k is added.
void play(LibkoraVideoWorker& worker, IdEvents& events, const MadeClip& clip, std::int32_t stream,
          const std::function<void(int)>& at_frame = {}) {
    const cv::Mat blank(clip.height(), clip.width(), CV_8UC3, cv::Scalar(0, 0, 0));
    const int total = clip.frames() + 3 * MadeClip::kFps;
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < total; ++k) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(k * 1000000LL / MadeClip::kFps));
        if (at_frame) at_frame(k);
        worker.addVideoFrame(orlFrameImage(k < clip.frames() ? clip.frame(k) : blank), stream, ~std::uint64_t(0));
    }
    EXPECT_TRUE(events.settle(worker, stream, clip.frames(), blank, MadeClip::kFps))
        << "stream " << stream << "'s events stopped";
}

// Plays the clip as fast as the worker takes it (with need_stable_results no frame is dropped),
// then blank frames until the stream's every track was reported lost.
void playFast(LibkoraVideoWorker& worker, IdEvents& events, const MadeClip& clip, std::int32_t stream) {
    for (int k = 0; k < clip.frames(); ++k) worker.addVideoFrame(orlFrameImage(clip.frame(k)), stream, ~std::uint64_t(0));
    // However long the queued frames take: a loaded machine takes many seconds over them.
    const cv::Mat blank(clip.height(), clip.width(), CV_8UC3, cv::Scalar(0, 0, 0));
    EXPECT_TRUE(events.settle(worker, stream, clip.frames(), blank, MadeClip::kFps))
        << "stream " << stream << "'s events stopped";
}

// Per shot of a stream's clip: the persons its match-found events name (not found: kNotFound).
std::map<int, std::set<std::uint64_t>> namedPerShot(const IdEvents& events, std::int32_t stream) {
    std::map<int, std::set<std::uint64_t>> named;
    for (const auto& m : events.matches) {
        if (m.stream_id != stream) continue;
        named[m.frame_id / MadeClip::kOrlShotFrames].insert(m.person_ids.at(0));
    }
    return named;
}

struct Rates {
    int enrolled_shots = 0, identified = 0, wrong = 0, others = 0, others_named = 0, others_not_found = 0;
};

Rates rates(const std::vector<MadeClip::OrlFace>& shots, const std::map<int, std::set<std::uint64_t>>& named,
            const std::set<int>& left_out = {}) {
    Rates r;
    for (int s = 0; s < static_cast<int>(shots.size()); ++s) {
        if (left_out.count(s)) continue;
        const auto it = named.find(s);
        const std::set<std::uint64_t> persons = it == named.end() ? std::set<std::uint64_t>() : it->second;
        const auto person = static_cast<std::uint64_t>(shots[s].person);
        if (shots[s].person <= kEnrolled) {
            ++r.enrolled_shots;
            r.identified += persons.count(person) > 0;
        } else {
            ++r.others;
        }
        for (const std::uint64_t p : persons) {
            if (p == kNotFound) {
                r.others_not_found += shots[s].person > kEnrolled;
            } else if (p != person && shots[s].person <= kEnrolled) {
                ++r.wrong;
            }
        }
        if (shots[s].person > kEnrolled && std::any_of(persons.begin(), persons.end(), [](auto p) { return p != kNotFound; })) {
            ++r.others_named;
        }
    }
    return r;
}

// Shots without any template and shots whose templates come from more than one track.
void printTracks(const IdEvents& events, std::int32_t stream, int shots) {
    std::map<int, std::set<std::int32_t>> tracks;
    for (const auto& t : events.templates) {
        if (t.stream_id == stream) tracks[t.frame_id / MadeClip::kOrlShotFrames].insert(t.track_id);
    }
    int none = 0, several = 0;
    for (int s = 0; s < shots; ++s) {
        none += tracks[s].empty();
        several += tracks[s].size() > 1;
    }
    std::map<std::int32_t, std::set<int>> shots_of_track;
    for (const auto& [s, ids] : tracks) {
        for (const std::int32_t id : ids) shots_of_track[id].insert(s);
    }
    int spanning = 0;
    for (const auto& [id, s] : shots_of_track) spanning += s.size() > 1;
    std::printf("stream %d: %d shots without a template, %d with templates of several tracks, %d tracks over several "
                "shots\n",
                stream, none, several, spanning);
}

// The events naming a person other than the shot's.
void printWrong(const IdEvents& events, std::int32_t stream, const std::vector<MadeClip::OrlFace>& shots) {
    for (const auto& m : events.matches) {
        const int s = m.frame_id / MadeClip::kOrlShotFrames;
        if (m.stream_id != stream || s >= static_cast<int>(shots.size())) continue;
        const std::uint64_t p = m.person_ids.at(0);
        if (p != kNotFound && p != static_cast<std::uint64_t>(shots[s].person)) {
            std::printf("stream %d shot %d (s%d/%d.pgm) track %d frame %d named s%llu at %.3f\n", stream, s,
                        shots[s].person, shots[s].image, m.track_id, m.frame_id, static_cast<unsigned long long>(p),
                        m.distances.at(0));
        }
    }
}

// At most three shots of enrolled people in sixty unidentified or naming a wrong person (one at
// most), and three shots in twenty of others naming someone. s31 and s37 look like enrolled people
// even on the stills the enrolment makes: s31/10.pgm lies 0.240 from s6's enrolled image, under
// the threshold of 0.254, s37/3.pgm 0.264 and s37/7.pgm 0.272 from s2's (of the ninety images 2-10
// of s31-s40, five stills fall under it). The clip's templates of a shot spread around its still's
// distance (a standard deviation of 0.007 to 0.012; 0.267 to 0.279 over five identical frames;
// drifts of up to 0.045 over a pan or zoom): s37/3's fall under the threshold on a third to a half
// of its frames, in runs of up to thirteen, s31/10's and s37/7's in runs of three or four. Each
// frame's template comes from its own sample, so three matches in a row are three frames in a
// row, and such runs pass them.
void expectBounds(const Rates& r) {
    EXPECT_GE(r.identified, r.enrolled_shots - r.enrolled_shots / 20);
    EXPECT_LE(r.wrong, 1);
    EXPECT_LE(r.others_named, (3 * r.others + 19) / 20);
}

void print(const char* what, const Rates& r) {
    std::printf("%s: %d of %d shots of enrolled people identified, %d naming a wrong person, %d of %d shots "
                "of others named someone (%d not-found events)\n",
                what, r.identified, r.enrolled_shots, r.wrong, r.others_named, r.others, r.others_not_found);
}

class IdentificationVideo : public ::testing::Test {
protected:
    // The installed face-quality model: each track's best sample is the one it scores highest.
    video_worker_test::WorkerTree tree{true};
    IdEvents events;

    std::unique_ptr<LibkoraVideoWorker> create(std::int32_t streams, std::int32_t processing_threads,
                                               std::vector<const char*> keys = {}, std::vector<double> values = {}) {
        auto a = events.arguments(tree.confPath("video_worker_uld_mesh.xml"), tree.confPath("method6_recognizer.xml"));
        a.streams_count = streams;
        a.processing_threads_count = processing_threads;
        a.matching_threads_count = 1;
        return video_worker_test::attachedWorker(events, a, keys, values);
    }

    void expectNoErrors(LibkoraVideoWorker& worker) {
        for (int i = 0; i < 5; ++i) EXPECT_EQ(video_worker_test::nextFault(worker).message, "no error");
    }
};

TEST_F(IdentificationVideo, OneStreamIdentifiesEnrolledPeopleAndEventsCarryTheTemplatesOfTheirSamples) {
    const Enrolment enrolment(tree);
    const std::vector<MadeClip::OrlFace> shots = orlShots();
    const MadeClip clip = MadeClip::orl(test_support::orlDirectory(), shots);
    auto worker = create(1, 1, {"single_match_mode"}, {1});
    EXPECT_EQ(worker->getMethodName(), "Method_6");
    enrolment.setDatabase(worker.get(), 1, kEnrolled);
    play(*worker, events, clip, 0);
    worker.reset();
    const Rates r = rates(shots, namedPerShot(events, 0));
    print("one stream", r);
    printTracks(events, 0, static_cast<int>(shots.size()));
    printWrong(events, 0, shots);
    std::printf("threshold %.3f\n", enrolment.threshold);
    expectBounds(r);

    // Every template is the recognizer's template of its event's sample; a lost track carries the
    // template of its best sample; a match event's sample and template are those of a
    // template-created event of its track. A frame gives a track one template at most, and it is
    // matched once: matches in a row are as many frames.
    for (const auto* list : {&events.templates, &events.matches}) {
        std::set<std::pair<std::int32_t, std::int32_t>> frames_of_tracks;
        for (const auto& e : *list) {
            EXPECT_TRUE(frames_of_tracks.insert({e.track_id, e.frame_id}).second)
                << "track " << e.track_id << " frame " << e.frame_id << " twice";
        }
    }
    for (const auto& t : events.templates) {
        const Handle own = enrolment.process(t.rawSample());
        EXPECT_EQ(enrolment.distance(t.templ.get(), static_cast<murn::vultex::apiObject*>(own.get())), 0.0);
    }
    for (const auto& l : events.losts) {
        if (!l.templ) continue;
        const Handle own = enrolment.process(*static_cast<murn::vultex::RawSample*>(l.sample.get()));
        EXPECT_EQ(enrolment.distance(l.templ.get(), static_cast<murn::vultex::apiObject*>(own.get())), 0.0);
    }
    for (const auto& m : events.matches) {
        const bool made = std::any_of(events.templates.begin(), events.templates.end(), [&](const auto& t) {
            return t.track_id == m.track_id && t.frame_id == m.frame_id &&
                   enrolment.distance(t.templ.get(), m.templ.get()) == 0.0;
        });
        EXPECT_TRUE(made) << "match of track " << m.track_id << " at frame " << m.frame_id;
    }
}

// Four streams at once, each a quarter of the shots in another order, two processing threads;
// processing of stream 1 is switched off for shots 5 to 7.
TEST_F(IdentificationVideo, FourStreamsAndProcessingSwitchedOffOnOneForAWhile) {
    const Enrolment enrolment(tree);
    const std::vector<MadeClip::OrlFace> all = orlShots();
    std::vector<std::vector<MadeClip::OrlFace>> shots(4);
    for (std::size_t i = 0; i < all.size(); ++i) shots[i % 4].push_back(all[i]);
    for (int s = 0; s < 4; ++s) std::rotate(shots[s].begin(), shots[s].begin() + 5 * s, shots[s].end());
    auto worker = create(4, 2, {"single_match_mode"}, {1});
    enrolment.setDatabase(worker.get(), 1, kEnrolled);
    const int off = 5 * MadeClip::kOrlShotFrames, on = 8 * MadeClip::kOrlShotFrames;
    std::vector<std::thread> feeders;
    for (int s = 0; s < 4; ++s) {
        feeders.emplace_back([&, s] {
            const MadeClip clip = MadeClip::orl(test_support::orlDirectory(), shots[s]);
            // The switch acts on the frames tracked after it, which may be seconds behind those
            // added: processing goes on again from frame `on` once the frames a second before it
            // are tracked.
            bool switched_on = false;
            play(*worker, events, clip, s, [&](int k) {
                if (s != 1) return;
                if (k == off) worker->toggleProcessing(1, 2);
                if (k >= on && !switched_on && events.lastTrackedFrame(1) >= on - MadeClip::kFps - 1) {
                    worker->toggleProcessing(1, 1);
                    switched_on = true;
                }
            });
            EXPECT_TRUE(s != 1 || switched_on) << "stream 1's tracking never reached frame " << on - MadeClip::kFps - 1;
        });
    }
    for (auto& t : feeders) t.join();
    expectNoErrors(*worker);
    worker.reset();
    Rates total;
    for (int s = 0; s < 4; ++s) {
        EXPECT_GT(events.tracking_events[s], 0u);
        const Rates r = rates(shots[s], namedPerShot(events, s), s == 1 ? std::set<int>{5, 6, 7} : std::set<int>{});
        total.enrolled_shots += r.enrolled_shots;
        total.identified += r.identified;
        total.wrong += r.wrong;
        total.others += r.others;
        total.others_named += r.others_named;
        printWrong(events, s, shots[s]);
    }
    print("four streams", total);
    expectBounds(total);
    // The switch holds for the frames tracked while it is off: those added after it went off, up
    // to the ones not yet tracked when it went on again (a second at most).
    int stream1_later = 0;
    for (const auto* list : {&events.templates, &events.matches}) {
        for (const auto& e : *list) {
            if (e.stream_id != 1) continue;
            EXPECT_FALSE(e.frame_id >= off && e.frame_id < on - MadeClip::kFps) << "frame " << e.frame_id;
            stream1_later += e.frame_id >= on;
        }
    }
    EXPECT_GT(stream1_later, 0);
}

// With not-found events, every shot of s31-s40 that names no one gives a not-found event, its ids
// all ones.
TEST_F(IdentificationVideo, OthersGiveNotFoundEvents) {
    const Enrolment enrolment(tree);
    std::vector<MadeClip::OrlFace> shots;
    for (int p = 31; p <= 40; ++p) shots.push_back({p, 2 + p % 9});
    const MadeClip clip = MadeClip::orl(test_support::orlDirectory(), shots);
    auto worker = create(1, 1, {"single_match_mode", "not_found_match_found_callback", "need_stable_results"},
                         {1, 1, 1});
    enrolment.setDatabase(worker.get(), 1, kEnrolled);
    playFast(*worker, events, clip, 0);
    expectNoErrors(*worker);
    worker.reset();
    const auto named = namedPerShot(events, 0);
    int not_found = 0;
    for (int s = 0; s < static_cast<int>(shots.size()); ++s) {
        const auto it = named.find(s);
        const bool someone = it != named.end() && std::any_of(it->second.begin(), it->second.end(),
                                                               [](std::uint64_t p) { return p != kNotFound; });
        if (someone) continue;
        ASSERT_NE(it, named.end()) << "shot " << s << " gave no event";
        ++not_found;
    }
    for (const auto& m : events.matches) {
        if (m.person_ids[0] == kNotFound) {
            EXPECT_EQ(m.element_ids[0], kNotFound);
        }
    }
    std::printf("not-found events on %d of %zu shots of others\n", not_found, shots.size());
    EXPECT_GE(not_found, 8);
}

TEST_F(IdentificationVideo, FaultsOfOneTaskLoseOnlyThatTask) {
    const Enrolment enrolment(tree);
    std::vector<MadeClip::OrlFace> shots;
    for (int p = 1; p <= 10; ++p) shots.push_back({p, 2 + p % 9});
    const MadeClip clip = MadeClip::orl(test_support::orlDirectory(), shots);
    auto worker = create(1, 1, {"single_match_mode", "need_stable_results"}, {1, 1});
    enrolment.setDatabase(worker.get(), 1, kEnrolled);
    // The first task of the shot-2 track fails in processing, the first search of the shot-5
    // track fails.
    std::atomic<int> processing_failures{0};
    worker->faults_for_tests.processing = [&](const murn::vultex::libkoravideoworker::ProcessingTask& t) {
        if (t.frame_id / MadeClip::kOrlShotFrames == 2 && processing_failures.fetch_add(1) == 0) {
            throw qel::utils::rassert::Error(0x0bad0001, "processing fault");
        }
    };
    // The search of one task fails whenever it is tried.
    std::atomic<std::int32_t> failing_frame{-1};
    worker->faults_for_tests.search = [&](const murn::vultex::libkoravideoworker::MatchingTask& t) {
        std::int32_t none = -1;
        if (t.frame_id / MadeClip::kOrlShotFrames == 5) failing_frame.compare_exchange_strong(none, t.frame_id);
        if (t.frame_id == failing_frame) throw qel::utils::rassert::Error(0x0bad0002, "search fault");
    };
    playFast(*worker, events, clip, 0);
    std::vector<std::int32_t> codes;
    for (;;) {
        try {
            worker->checkExceptions();
            break;
        } catch (const qel::utils::rassert::Error& e) {
            codes.push_back(e.code);
        }
    }
    EXPECT_EQ(codes, (std::vector<std::int32_t>{0x0bad0001, 0x0bad0002}));
    worker.reset();
    // Every tracked face was reported lost (none kept listed by a count never given back), and
    // every shot but the two with a fault named its person.
    EXPECT_TRUE(events.open(0).empty());
    const Rates r = rates(shots, namedPerShot(events, 0), {2, 5});
    print("faults", r);
    EXPECT_GE(r.identified, 7);
    EXPECT_EQ(r.wrong, 0);
}

TEST_F(IdentificationVideo, SingleMatchReportingAllResultsWithSearchKBeyondTheDatabase) {
    const Enrolment enrolment(tree);
    std::vector<MadeClip::OrlFace> shots;
    for (int p = 1; p <= 6; ++p) shots.push_back({p, 2 + p % 9});
    const MadeClip clip = MadeClip::orl(test_support::orlDirectory(), shots);
    auto worker = create(1, 1, {"single_match_mode", "report_all_search_results", "need_stable_results"}, {1, 1, 1});
    enrolment.setDatabase(worker.get(), 1, kEnrolled);
    worker->setParameter("search_k", 1e12);
    playFast(*worker, events, clip, 0);
    EXPECT_NO_THROW(worker->checkExceptions());
    worker.reset();
    EXPECT_TRUE(events.open(0).empty());
    ASSERT_FALSE(events.matches.empty());
    for (const auto& m : events.matches) {
        // Every element, and the not-found entry first where the nearest is not under its threshold.
        const std::size_t expected = kEnrolled + (m.person_ids[0] == kNotFound ? 1 : 0);
        EXPECT_EQ(m.person_ids.size(), expected);
        EXPECT_TRUE(std::is_sorted(m.distances.begin() + (m.person_ids[0] == kNotFound ? 1 : 0), m.distances.end()));
    }
    const Rates r = rates(shots, namedPerShot(events, 0));
    EXPECT_GE(r.identified, 5);
}

TEST_F(IdentificationVideo, ADatabaseSetMidRunAppliesToLaterFramesAndARefusedOneKeepsIt) {
    const Enrolment enrolment(tree);
    // s1-s30 in the order 1, 16, 2, 17, ...; the database is s1-s15, then s16-s30 from shot 14 on.
    std::vector<MadeClip::OrlFace> shots;
    for (int p = 1; p <= 15; ++p) shots.push_back({p, 2 + p % 9}), shots.push_back({p + 15, 2 + (p + 15) % 9});
    const MadeClip clip = MadeClip::orl(test_support::orlDirectory(), shots);
    auto worker = create(1, 1, {"single_match_mode"}, {1});
    enrolment.setDatabase(worker.get(), 1, 15);
    const int switch_shot = 14;
    std::int32_t switched_at = -1;
    play(*worker, events, clip, 0, [&](int k) {
        if (k != switch_shot * MadeClip::kOrlShotFrames) return;
        enrolment.setDatabase(worker.get(), 16, 30);
        switched_at = k;
        // A refused database (a null template) leaves s16-s30 in place.
        std::vector<std::uint64_t> ids{1};
        void* null_template = nullptr;
        const float threshold = 1;
        void* exception = nullptr;
        VULTEX_FN(VideoWorker_setDatabase)(worker.get(), 0, 1, ids.data(), ids.data(), &null_template, &threshold,
                                           &exception);
        ASSERT_NE(exception, nullptr);
        EXPECT_EQ(static_cast<murn::vultex::apiException*>(static_cast<murn::vultex::apiObject*>(exception))->code,
                  0x4d6b1c22);
        VULTEX_FN(apiObject_destructor)(exception);
    });
    expectNoErrors(*worker);
    worker.reset();
    int later = 0, later_identified = 0;
    const auto named = namedPerShot(events, 0);
    for (const auto& m : events.matches) {
        if (m.frame_id >= switched_at) {
            EXPECT_GT(m.person_ids[0], 15u) << "frame " << m.frame_id;
        }
    }
    for (int s = switch_shot + 1; s < static_cast<int>(shots.size()); ++s) {
        if (shots[s].person <= 15) continue;
        ++later;
        const auto it = named.find(s);
        later_identified += it != named.end() && it->second.count(static_cast<std::uint64_t>(shots[s].person));
    }
    std::printf("after the swap: %d of %d shots of s16-s30 identified\n", later_identified, later);
    EXPECT_GE(later_identified, later - 1);
}

// A person shown, cut away from for two seconds and shown again keeps one short-time identity;
// six seconds after the last sight the person is outdated. With matching, and with the legacy
// form without matching (a template of each lost track's best sample).
TEST_F(IdentificationVideo, ShortTimeIdentificationKnowsAPersonBackWithinItsTime) {
    for (const bool legacy : {false, true}) {
        IdEvents local;
        auto a = local.arguments(tree.confPath("video_worker_uld_mesh.xml"), tree.confPath("method6_recognizer.xml"));
        a.processing_threads_count = 1;
        a.matching_threads_count = legacy ? 0 : 1;
        a.short_time_identification_enabled = true;
        a.short_time_identification_outdate_time_seconds = 5;
        {
            const Enrolment enrolment(tree);
            a.short_time_identification_distance_threshold = static_cast<float>(enrolment.threshold);
        }
        std::vector<const char*> keys{"use_legacy_sti"};
        std::vector<double> values{legacy ? 1.0 : 0.0};
        a.overridden_count = 1;
        a.overridden_keys = keys.data();
        a.overridden_values = values.data();
        auto worker = createVideoWorker(a);
        local.attach(*worker);
        const MadeClip clip = MadeClip::orl(test_support::orlDirectory(), {{1, 2}, {2, 3}, {1, 4}});
        // The clip, then seven seconds of blank frames (play adds three), and more while the person
        // of the first shot is not outdated (a minute at most): the time counts from the last sight
        // the worker tracked, and a loaded machine runs it seconds behind the frames.
        const cv::Mat blank(clip.height(), clip.width(), CV_8UC3, cv::Scalar(0, 0, 0));
        play(*worker, local, clip, 0);
        const auto first_shot_outdated = [&] {
            std::lock_guard<std::mutex> lock(local.mutex);
            for (const auto& l : local.losts) {
                if (l.best_quality_frame_id < 0 || l.best_quality_frame_id / MadeClip::kOrlShotFrames != 0) continue;
                for (const auto& [stream, person] : local.outdated_persons) {
                    if (person == l.sti_person_id) return true;
                }
            }
            return false;
        };
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < 4 * MadeClip::kFps || (k < 64 * MadeClip::kFps && !first_shot_outdated()); ++k) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(k * 1000000LL / MadeClip::kFps));
            worker->addVideoFrame(orlFrameImage(blank), 0, ~std::uint64_t(0));
        }
        expectNoErrors(*worker);
        worker.reset();
        std::map<int, std::set<std::int32_t>> persons_of_shot;
        for (const auto& l : local.losts) {
            EXPECT_TRUE(l.sti_person_id_set) << "track " << l.track_id;
            if (l.best_quality_frame_id >= 0) persons_of_shot[l.best_quality_frame_id / MadeClip::kOrlShotFrames].insert(l.sti_person_id);
        }
        ASSERT_EQ(persons_of_shot[0].size(), 1u) << "legacy " << legacy;
        EXPECT_EQ(persons_of_shot[2], persons_of_shot[0]) << "legacy " << legacy;
        EXPECT_EQ(persons_of_shot[1].count(*persons_of_shot[0].begin()), 0u) << "legacy " << legacy;
        std::set<std::int32_t> outdated;
        for (const auto& [stream, person] : local.outdated_persons) outdated.insert(person);
        EXPECT_EQ(outdated.count(*persons_of_shot[0].begin()), 1u) << "legacy " << legacy;
    }
}

}  // namespace

