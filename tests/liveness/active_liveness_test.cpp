// Active liveness: the configuration file's conversion, the constructor's refusals, the order
// draw, and the per-frame checking on samples of given angles.
#include <gtest/gtest.h>

#include <cmath>

#include <fstream>
#include <set>

#include "../capturer/capturer_tree.h"
#include "api_base/api_object.h"
#include "data/context/v2/context.h"
#include "liveness/active_liveness_estimator.h"
#include "liveness_test_support.h"
#include "support/engine_error.h"

namespace {

using murn::vultex::ActiveLivenessEstimator;
using qel::data::context::v2::Context;
using vultex_test::EngineError;
using vultex_test::errorOf;
using Result = ActiveLivenessEstimator::ActiveLivenessResult;
using namespace murn::vultex;

// The project's configuration files over the build tree's models.
struct ConfTree : capturer_test::CapturerTree {
    // The tree is filled in the constructor, so any ConfTree already holds the installed
    // configuration files by the time a test asks it for a path.
    ConfTree() { copyInstalledConf(); }
};
// The function-local static is built on the first call and shared by the tests in this program.
// Files written into it stay there for later tests, so each test has to pick file names that do
// not overwrite a file another one reads.
const capturer_test::CapturerTree& tree() {
    static const ConfTree t;
    return t;
}

// Writes conf/vultex/<name> of the tree as an XML file storage with the body's keys.
std::string xmlFile(const std::string& name, const std::string& body) {
    const std::string path = tree().confPath(name);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed to a parser. The XML header and root element are added here, which is why
    // bodies hold bare keys.
    std::ofstream(path) << "<?xml version=\"1.0\"?>\n<opencv_storage>\n" << body << "</opencv_storage>\n";
    return path;
}

// Each case writes its own small file, converts it and reads the resulting keys back. Accepted
// files come first, then one override, then the refusals, which are compared by error code and
// message.
TEST(ActiveLivenessConfig, ContextFromIni) {
    // These keys satisfy the converter's required settings, so a body joined with them differs
    // from another only in its check_ keys.
    const std::string common =
        "<max_frames_wait>50</max_frames_wait><check_count>3</check_count>"
        "<eyes_openness_estimator_config>conf/vultex/eyes_openness_v2_estimator.xml</eyes_openness_estimator_config>";
    // Zero overrides with null key and value arrays: the result depends on the file alone.
    const auto convert = [&](const std::string& name, const std::string& body) {
        return ActiveLivenessEstimator::contextFromIni(xmlFile(name, body), 0, nullptr, nullptr);
    };
    // A negative check_ value is a place in the custom order, a positive one merely enables the
    // check. Blink at -1 and left at -2 give {2, 6}, and the checks set to 1 stay out of it.
    // Places 1 and 3 without a 2 leave a 0 between them: {2, 0, 1}. When blink and turn up both
    // claim place 1, turn up (3) is what remains.
    const struct {
        const char* name;
        std::string body;
        std::vector<int> order;  // empty: no custom order
    } orders[] = {
        {"blink then left", "<check_blink>-1</check_blink><check_turn_left>-2</check_turn_left><check_smile>1</check_smile>"
                            "<check_turn_up>1</check_turn_up><check_turn_down>1</check_turn_down>"
                            "<check_turn_right>1</check_turn_right><check_perspective>1</check_perspective>",
         {2, 6}},
        {"a gap", "<check_blink>-1</check_blink><check_smile>-3</check_smile>", {2, 0, 1}},
        {"same place", "<check_blink>-1</check_blink><check_turn_up>-1</check_turn_up>", {3}},
        {"no order", "<check_blink>1</check_blink><check_smile>2</check_smile>", {}},
    };
    for (const auto& c : orders) {
        const Context context = convert(std::string(c.name) + ".xml", c.body + common);
        // Without negative values the key is absent, not false, so code reading the Context has to
        // test for its presence before calling at().
        EXPECT_EQ(context.contains("custom_order"), !c.order.empty()) << c.name;
        if (!c.order.empty()) {
            EXPECT_TRUE(context.at("custom_order").get<bool>()) << c.name;
            EXPECT_EQ(context.at("liveness_order").get<std::vector<int>>(), c.order) << c.name;
        }
        EXPECT_EQ(context.at("max_frames_wait").get<int>(), 50);
        EXPECT_EQ(context.at("liveness_check_count").get<int>(), 3);
        // Blink is -1 in some cases and 1 in the others; both must convert to true, so a place in
        // the order also counts as enabling the check.
        EXPECT_EQ(context.at("check_blink").get<bool>(), true) << c.name;
        // Only the first case names check_perspective. In the others the key is missing from the
        // file, yet it must still exist in the Context with the value false.
        EXPECT_EQ(context.at("check_perspective").get<bool>(), std::string(c.name) == "blink then left");
        EXPECT_EQ(context.at("blinks_threshold").get<double>(), 0.0);  // missing: the constructor's default
    }
    // Overrides win over the file's numbers.
    const char* keys[] = {"max_frames_wait"};
    const double values[] = {7};
    // The count says how many entries of the two parallel arrays are read. Here it is 1, and the
    // file's 50 for max_frames_wait gives way to 7.
    EXPECT_EQ(ActiveLivenessEstimator::contextFromIni(xmlFile("o.xml", common), 1, keys, values)
                  .at("max_frames_wait")
                  .get<int>(),
              7);

    // The order of the checks matters for some rows: the file without max_frames_wait also lacks
    // the eye configuration, and the frame limit is the one reported. Positions are tried just
    // past the end, at 8, and at -2^31, whose negation does not fit a 32-bit int. A check_count of
    // 1001 is refused as well.
    const struct {
        const char* name;
        std::string body;
        std::uint32_t code;
        std::string message;
    } refused[] = {
        {"no check_count", "<max_frames_wait>5</max_frames_wait><eyes_openness_estimator_config>e.xml"
                           "</eyes_openness_estimator_config>",
         0x57b8fdc9,
         "Assertion 'context.at(\"liveness_check_count\").get<int>() > 0' failed ( ), error code: 0x57b8fdc9."},
        {"no max_frames_wait", "<check_count>2</check_count>", 0x2fb5c6cf,
         "Assertion 'config.getInt(\"max_frames_wait\") > 0' failed ( ), error code: 0x2fb5c6cf."},
        {"no eyes config", "<max_frames_wait>5</max_frames_wait><check_count>2</check_count>", 0xf78fc041,
         "Assertion 'config.getString(\"eyes_openness_estimator_config\").size() > 0' failed ( ), error code: "
         "0xf78fc041."},
        {"position 8", "<check_blink>-8</check_blink>" + common, 0x5e0c7b14, ""},
        {"position -2^31", "<check_blink>-2147483648</check_blink>" + common, 0x5e0c7b14, ""},
        {"check_count 1001", "<max_frames_wait>5</max_frames_wait><check_count>1001</check_count>"
                             "<eyes_openness_estimator_config>e.xml</eyes_openness_estimator_config>",
         0x5e0c7b15, ""},
    };
    // The "r" prefix keeps these files apart from those of the accepted cases. Comparing whole
    // EngineError values checks the code and the text together.
    for (const auto& c : refused)
        EXPECT_EQ(errorOf([&] { convert(std::string("r") + c.name + ".xml", c.body); }), (EngineError{c.code, c.message}))
            << c.name;
    EXPECT_EQ(errorOf([] { ActiveLivenessEstimator::contextFromIni("", 0, nullptr, nullptr); }).code, 0xfef281a5u);
    const auto missing = errorOf([] { ActiveLivenessEstimator::contextFromIni("/nonexistent/a.xml", 0, nullptr, nullptr); });
    EXPECT_EQ(missing.code, 0xe6f18572u);
    // Only the start of the system's description is searched for, so the rest of the message may
    // vary without breaking the test.
    EXPECT_NE(missing.message.find("ini file '/nonexistent/a.xml' not opened. System error description: No such file"),
              std::string::npos)
        << missing.message;
    // An empty file, on which the parser crashes, is refused as the factories refuse it.
    const std::string empty = tree().confPath("empty.xml");
    // Creates a file of zero bytes. The braces matter: with parentheses the statement would
    // declare a variable called empty instead of opening the path.
    std::ofstream{empty};
    // The code is the same as for a missing file, so only the text tells the two apart.
    EXPECT_EQ(errorOf([&] { ActiveLivenessEstimator::contextFromIni(empty, 0, nullptr, nullptr); }),
              (EngineError{0xe6f18572, "Assertion 'file_storage.isOpened()' failed (error creating "
                                       "ActiveLivenessEstimator: ini file '" + empty + "' not opened. The file is "
                                       "empty ), error code: 0xe6f18572."}));
}

// A configuration Context over the tree's eye-openness file.
Context config(int max_frames_wait = 100) {
    // No check is selected here, and the constructor refuses such a Context. A caller has to add a
    // check_ key or a custom order before building an estimator from it.
    Context c = Context::createObject();
    c["sdk_path"] = tree().path().string();
    // The path is relative, and sdk_path is set to the tree's root beside it, so the two keys
    // belong together.
    c["eyes_openness_estimator_config"] = std::string("conf/vultex/eyes_openness_v2_estimator.xml");
    c["max_frames_wait"] = max_frames_wait;
    return c;
}

// Takes check numbers directly, in running order, without going through a file's negative places.
// A 0 entry stands for a gap, as the converter produces it.
Context customOrder(std::vector<int> order, int max_frames_wait = 100) {
    Context c = config(max_frames_wait);
    c["custom_order"] = true;
    c["liveness_order"] = std::move(order);
    return c;
}

// Starts from one base configuration and spoils a single thing per case, then checks which checks
// the estimator reports as enabled when it does build.
TEST(ActiveLivenessConfig, ConstructorRefusals) {
    // The change of "no check selected" does nothing because the base configuration already has
    // that fault. The two count cases enable blink first, so that the count is the only thing left
    // to refuse; 0 and 1001 lie on either side of the accepted range.
    const struct {
        const char* name;
        std::function<void(Context&)> change;
        std::uint32_t code;
        std::string message;
    } cases[] = {
        {"no eye configuration", [](Context& c) { c.erase("eyes_openness_estimator_config"); }, 0x864da4cf,
         "Assertion failed, error code: 0x864da4cf."},
        {"custom without order", [](Context& c) { c["custom_order"] = true; }, 0x87d5441c,
         "Assertion failed (), error code: 0x87d5441c."},
        {"no check selected", [](Context&) {}, 0x7529350f,
         "Assertion '!checks_for_using.empty()' failed (No active liveness checks selected (select them in xml "
         "config) ), error code: 0x7529350f."},
        {"empty custom order", [](Context& c) { c["custom_order"] = true, c["liveness_order"] = std::vector<int>(); },
         0x5e0c7b12, ""},
        {"count 0", [](Context& c) { c["check_blink"] = true, c["liveness_check_count"] = 0; }, 0x5e0c7b13, ""},
        {"count 1001", [](Context& c) { c["check_blink"] = true, c["liveness_check_count"] = 1001; }, 0x5e0c7b13, ""},
    };
    for (const auto& c : cases) {
        // A fresh Context per case keeps one change from leaking into the next.
        Context context = config();
        c.change(context);
        EXPECT_EQ(errorOf([&] { ActiveLivenessEstimator estimator(context); }), (EngineError{c.code, c.message}))
            << c.name;
    }
    // The embedded estimator's own failure comes out as its error object.
    Context broken = config();
    // This Context selects no check either, so finding the file name in the error also shows that
    // the eye estimator is built before the selection is examined.
    broken["eyes_openness_estimator_config"] = std::string("conf/vultex/none.xml");
    try {
        ActiveLivenessEstimator estimator(broken);
        // Without this line a constructor that did not throw would let the test pass unnoticed.
        ADD_FAILURE() << "built on a missing eye configuration";
    } catch (const apiException& e) {
        EXPECT_NE(e.message.find("none.xml"), std::string::npos) << e.message;
    }
    // The installed file: a random order of three from blink and the four turns.
    Context installed =
        ActiveLivenessEstimator::contextFromIni(tree().confPath("active_liveness.xml"), 0, nullptr, nullptr);
    EXPECT_FALSE(installed.contains("custom_order"));
    EXPECT_EQ(installed.at("liveness_check_count").get<int>(), 3);
    // The converted file carries no tree location of its own that the test relies on; it is set
    // here before the estimator is built.
    installed["sdk_path"] = tree().path().string();
    const ActiveLivenessEstimator from_file(installed);
    for (const int check : {BLINK, TURN_UP, TURN_DOWN, TURN_RIGHT, TURN_LEFT}) EXPECT_TRUE(from_file.is_check_enabled(check));
    EXPECT_FALSE(from_file.is_check_enabled(SMILE));
    EXPECT_FALSE(from_file.is_check_enabled(PERSPECTIVE));
    // With a custom order the enabled checks are the order's.
    Context custom = customOrder({2, 6});
    // Smile is asked for by its key but is not in the order {2, 6}; the order must win.
    custom["check_smile"] = true;
    const ActiveLivenessEstimator estimator(custom);
    EXPECT_TRUE(estimator.is_check_enabled(BLINK));
    EXPECT_TRUE(estimator.is_check_enabled(TURN_LEFT));
    EXPECT_FALSE(estimator.is_check_enabled(SMILE));
}

// Calls the draw directly with generators of known seed, so a failure can be repeated from the
// seed it prints. The same generator runs through all four draws of a round, which means each
// later draw starts from a state the earlier ones left.
TEST(ActiveLivenessOrder, DrawsOverInjectedSeeds) {
    const std::vector<std::int32_t> three{SMILE, BLINK, TURN_UP}, two{SMILE, BLINK}, one{TURN_LEFT};
    // A set keeps repeats out, so its size counts distinct pairs and can reach at most 3 x 3 = 9.
    std::set<std::pair<int, int>> placed;  // (position, check) seen for three of three
    for (std::uint32_t seed = 0; seed < 10000; ++seed) {
        std::mt19937 generator(seed);
        const auto all = drawCheckOrder(three, 3, generator);
        // Three distinct values in a draw of three mean that no check is left out or doubled.
        ASSERT_EQ(std::set<int>(all.begin(), all.end()).size(), 3u) << seed;
        for (int i = 0; i < 3; ++i) placed.emplace(i, all[i]);
        const auto some = drawCheckOrder(three, 2, generator);
        ASSERT_EQ(some.size(), 2u);
        ASSERT_NE(some[0], some[1]) << seed;
        // Asking for more checks than there are forces repeats. The rule is then that neighbours
        // differ, which with two checks means strict alternation.
        const auto longer = drawCheckOrder(two, 5, generator);
        ASSERT_EQ(longer.size(), 5u);
        for (int i = 1; i < 5; ++i) ASSERT_NE(longer[i], longer[i - 1]) << seed;
        // With a single check the rule about neighbours cannot hold, so the draw must simply
        // repeat it four times instead of searching for another.
        ASSERT_EQ(drawCheckOrder(one, 4, generator), std::vector<std::int32_t>(4, TURN_LEFT));
    }
    EXPECT_EQ(placed.size(), 9u);  // every check in every position
}

RawSample sample(int id, double yaw, double pitch = 0, double roll = 0) {
    // The frame is built once and reused. Every sample has the same pixels and eye positions, so
    // the estimator can tell them apart only by track id and angles.
    static const auto frame = liveness_test::uniformFrame();
    return liveness_test::sampleOf(frame, liveness_test::fdaAroundEyes({290, 200}, {350, 200}), id, yaw, pitch, 0, roll);
}

// The estimator reads its input from the Context and writes the result back into it. A new Context
// per call means that whatever carries over between frames lives in the estimator. An exception
// from process() passes through to the caller.
Result stepSample(ActiveLivenessEstimator& estimator, const RawSample& s, float happy = 0) {
    Context context = Context::createObject();
    context["raw_sample"] = s;
    context["happy"] = happy;
    estimator.process(context);
    return context.at("active_liveness_result").get<Result>();
}

// Packs a result for one comparison. As the tests below use them, verdict 4 is a check in
// progress, 3 waiting for the face to look ahead, 1 a check passed with more to come, 0 the whole
// sequence passed and 2 failed. Progress is compared exactly, so this suits the end values 0 and
// 1, not those in between.
std::tuple<int, int, float> seen(const Result& r) { return {r.verdict, r.check, r.progress}; }

// Counts seed reads around each step to pin down when a draw happens: on the first sample of a
// track, not on the next one, and again when the track id changes.
TEST(ActiveLivenessOrder, ProductionDrawsReadTheSystemRandomSource) {
    Context c = config();
    c["check_smile"] = true;
    c["check_blink"] = true;
    ActiveLivenessEstimator estimator(c);
    // The counter is not reset for the test, so it is read as a baseline. Taking it after
    // construction leaves any reads by the constructor out of the sum.
    const std::uint64_t before = systemRandomSeedsRead();
    stepSample(estimator, sample(1, 0));
    stepSample(estimator, sample(1, 0));
    EXPECT_EQ(systemRandomSeedsRead(), before + 1);  // one draw per sequence
    stepSample(estimator, sample(2, 0));
    EXPECT_EQ(systemRandomSeedsRead(), before + 2);
    // A custom order draws nothing.
    ActiveLivenessEstimator fixed(customOrder({SMILE}));
    stepSample(fixed, sample(1, 0));
    EXPECT_EQ(systemRandomSeedsRead(), before + 2);
}

// Rebuilds the expected order outside the estimator from the same seed and compares the first
// check that the estimator reports.
TEST(ActiveLivenessOrder, TheBlockRunsTheOrderDrawnFromItsSeed) {
    // Selected in value order, whatever the keys' order; two of the three per sequence.
    Context c = config();
    // The keys are set as left, smile, up on purpose. The draw depends on the order of its input,
    // so the match below holds only if the estimator collects the checks by value.
    c["check_turn_left"] = true;
    c["check_smile"] = true;
    c["check_turn_up"] = true;
    c["liveness_check_count"] = 2;
    std::set<int> firsts;
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        ActiveLivenessEstimator estimator(c);
        // Must be set before the first sample, because that sample triggers the draw.
        estimator.setSeedSource([seed] { return seed; });
        std::mt19937 generator(seed);
        const auto expected = drawCheckOrder({SMILE, TURN_UP, TURN_LEFT}, 2, generator);
        EXPECT_EQ(stepSample(estimator, sample(1, 0)).check, expected[0]) << seed;
        firsts.insert(expected[0]);
    }
    // Each of the three checks has to come first for some seed; otherwise a draw stuck on one
    // order could satisfy the loop above.
    EXPECT_EQ(firsts.size(), 3u);
}

// Smile passes on the rise from the starting score, not on the score itself. From 0.05, a 0.5 is
// still running, while 0.96 is a rise of 0.91, above the 0.9 needed.
TEST(ActiveLiveness, SmileAndTheEndOfASequence) {
    ActiveLivenessEstimator estimator(customOrder({SMILE}));
    EXPECT_EQ(seen(stepSample(estimator, sample(3, 0), 0.05f)), std::make_tuple(4, 1, 0.f));
    EXPECT_EQ(stepSample(estimator, sample(3, 0), 0.5f).verdict, 4);
    EXPECT_EQ(seen(stepSample(estimator, sample(3, 0), 0.96f)), std::make_tuple(0, 1, 1.f));
    // Once the sequence is over the result stays at verdict 0 with progress 1, and check drops to
    // 0. The low score shows that the smile is no longer evaluated.
    EXPECT_EQ(seen(stepSample(estimator, sample(3, 0), 0.f)), std::make_tuple(0, 0, 1.f));
    Context empty = Context::createObject();
    // With no sample in the Context the call throws, and no result key is left behind that could
    // be taken for an answer.
    EXPECT_THROW(estimator.process(empty), std::exception);
    EXPECT_FALSE(empty.contains("active_liveness_result"));
    // A rise equal to the threshold does not pass.
    ActiveLivenessEstimator exact(customOrder({SMILE}));
    stepSample(exact, sample(3, 0), 0.1f);
    // From 0.1 to 1.0 is a rise of 0.9. Progress is already 1 while the verdict stays 4, so a
    // caller must judge by the verdict, not by full progress.
    EXPECT_EQ(seen(stepSample(exact, sample(3, 0), 1.0f)), std::make_tuple(4, 1, 1.f));
    // Another track starts a new sequence, whatever the last one reached.
    EXPECT_EQ(seen(stepSample(estimator, sample(4, 0), 0.05f)), std::make_tuple(4, 1, 0.f));
    // A score that is not finite is an unmeasured frame: it neither lowers the start nor blocks the rise.
    for (const float unmeasured : {-INFINITY, INFINITY, NAN}) {
        ActiveLivenessEstimator smile(customOrder({SMILE}));
        // The first frame is unmeasured, so there is no starting score yet; the 0.05 that follows
        // becomes the start. Taken as a score, minus infinity would make any later rise large
        // enough.
        EXPECT_EQ(seen(stepSample(smile, sample(3, 0), unmeasured)), std::make_tuple(4, 1, 0.f)) << unmeasured;
        EXPECT_EQ(stepSample(smile, sample(3, 0), 0.05f).verdict, 4) << unmeasured;
        EXPECT_EQ(stepSample(smile, sample(3, 0), unmeasured).verdict, 4) << unmeasured;
        EXPECT_EQ(stepSample(smile, sample(3, 0), 0.5f).verdict, 4) << unmeasured;
        EXPECT_EQ(seen(stepSample(smile, sample(3, 0), 0.96f)), std::make_tuple(0, 1, 1.f)) << unmeasured;
    }
}

// Runs turns through hand-picked angles: a passed pair, a wrong turn, then orders that end only
// through the frame limit.
TEST(ActiveLiveness, TurnsAlignmentAndFrameLimits) {
    // The first aligned sample starts the turn and is evaluated at once.
    ActiveLivenessEstimator left(customOrder({TURN_LEFT, TURN_UP}));
    EXPECT_EQ(seen(stepSample(left, sample(1, 0))), std::make_tuple(4, 6, 0.f));
    // Yaw 20 is half of the way to a target of about 40 degrees. The tolerance is there because
    // progress is computed from the rotation and need not be exactly 0.5.
    const Result half = stepSample(left, sample(1, 20));
    EXPECT_EQ(half.verdict, 4);
    EXPECT_NEAR(half.progress, 0.5f, 0.02f);
    EXPECT_EQ(seen(stepSample(left, sample(1, 41))), std::make_tuple(1, 6, 1.f));
    // The next check is already reported, turn up (3), but it waits while the head is still turned
    // by 30. At yaw 5 the face counts as looking ahead and the check starts.
    EXPECT_EQ(seen(stepSample(left, sample(1, 30))), std::make_tuple(3, 3, 0.f));
    EXPECT_EQ(seen(stepSample(left, sample(1, 5))), std::make_tuple(4, 3, 0.f));
    // Pitch 21 completes the last check, so the verdict is 0 for the sequence and not 1 for the
    // single check.
    EXPECT_EQ(seen(stepSample(left, sample(1, 0, 21))), std::make_tuple(0, 3, 1.f));

    // Unaligned at first: waiting, then started and evaluated on the first aligned sample.
    ActiveLivenessEstimator waiting(customOrder({TURN_RIGHT}));
    EXPECT_EQ(seen(stepSample(waiting, sample(1, 15))), std::make_tuple(3, 5, 0.f));
    EXPECT_EQ(seen(stepSample(waiting, sample(1, 2))), std::make_tuple(4, 5, 0.f));
    // Far the wrong way: failed, and failed with check 0 on every later frame.
    EXPECT_EQ(stepSample(waiting, sample(1, 39)).verdict, 4);  // less than twice the reject angle
    // A right turn needs negative yaw, so positive angles go the wrong way. 39 and 45 lie on
    // either side of 40 degrees, twice the reject angle. The failing frame still names check 5;
    // later ones do not.
    EXPECT_EQ(seen(stepSample(waiting, sample(1, 45))), std::make_tuple(2, 5, 0.f));
    EXPECT_EQ(seen(stepSample(waiting, sample(1, 0))), std::make_tuple(2, 0, 0.f));

    // A gap in the order runs until the frame limit.
    ActiveLivenessEstimator gap(customOrder({0}, 3));
    EXPECT_EQ(seen(stepSample(gap, sample(1, 0))), std::make_tuple(4, 0, 0.f));
    EXPECT_EQ(seen(stepSample(gap, sample(1, 0))), std::make_tuple(4, 0, 0.f));
    // The limit is reached by counting this call too: with a limit of 3, two calls run and the
    // third fails.
    EXPECT_EQ(seen(stepSample(gap, sample(1, 0))), std::make_tuple(2, 0, 0.f));
    ActiveLivenessEstimator one(customOrder({SMILE}, 1));
    // With a limit of 1 the very first frame fails, and check is 0 although smile was next.
    EXPECT_EQ(seen(stepSample(one, sample(1, 0))), std::make_tuple(2, 0, 0.f));
}

// Refused point sets throw on each frame, yet the frames still count. The estimator with a limit
// of 3 sees two refusals and then a usable sample.
TEST(ActiveLiveness, PerspectiveNeedsTwentyOnePoints) {
    ActiveLivenessEstimator estimator(customOrder({PERSPECTIVE}, 3));
    static const auto frame = liveness_test::uniformFrame();
    // Only the FDA set's numbers name the points measured: other sets of 21 points or more are refused.
    qel::fitter::QelKeyPoints other_set = liveness_test::fdaAroundEyes({290, 200}, {350, 200});
    // The points themselves stay the same; only the source label differs, so this set must be
    // refused for its label.
    other_set.points_source = qel::fitter::QelKeyPoints::PS_LBF29;
    qel::fitter::QelKeyPoints longer = liveness_test::fdaAroundEyes({290, 200}, {350, 200});
    longer.points.push_back(longer.points.back());
    for (const auto& points : {other_set, longer}) {
        // A new estimator per set keeps these refusals from using up the frames of the one whose
        // counter is tested below.
        ActiveLivenessEstimator fresh(customOrder({PERSPECTIVE}, 3));
        Context refused = Context::createObject();
        refused["raw_sample"] = liveness_test::sampleOf(frame, points, 1);
        EXPECT_EQ(errorOf([&] { fresh.process(refused); }).code, 0x5e0c7b16u) << points.points.size();
    }
    const RawSample eyes = liveness_test::sampleOf(frame, qel::fitter::QelKeyPoints::fromEyes({290, 200}, {350, 200}), 1);
    Context context = Context::createObject();
    context["raw_sample"] = eyes;
    EXPECT_EQ(errorOf([&] { estimator.process(context); }).code, 0x5e0c7b16u);
    EXPECT_FALSE(context.contains("active_liveness_result"));
    // The same Context can be passed again because the first refusal wrote nothing into it.
    EXPECT_EQ(errorOf([&] { estimator.process(context); }).code, 0x5e0c7b16u);
    // The counter grew on both refused frames: the limit comes on the third.
    EXPECT_EQ(seen(stepSample(estimator, sample(1, 0))), std::make_tuple(2, 0, 0.f));
}

TEST(ActiveLivenessChecks, RotationWithoutAPlaneOfTurn) {
    // Started on the target: passed; started on angles that give no plane: failed, no NaN.
    RotationCheck on;
    // The reject angle is in radians, 0.349066 being 20 degrees, while start() and update() take
    // degrees. In start() the first three angles are the starting pose and the last three the
    // target.
    on.reject_angle = 0.349066f;
    on.start(40, 0, 0, 40, 0, 0);
    const CheckStatus passed = on.update(40, 0, 0);
    // This status has its own scale, different from the block's verdict: 2 is passed, 1 running, 0
    // failed.
    EXPECT_EQ(passed.status, 2);
    EXPECT_EQ(passed.progress, 1.f);
    RotationCheck lost;
    lost.reject_angle = 0.349066f;
    lost.start(std::nan(""), 0, 0, 40, 0, 0);
    const CheckStatus failed = lost.update(0, 0, 0);
    EXPECT_EQ(failed.status, 0);
    EXPECT_EQ(failed.progress, 0.f);
    // Wrong way by more than twice the reject angle while still looking ahead: not a failure.
    RotationCheck up;
    // 0.05 radians is about 2.9 degrees, so twice that is about 5.7. Pitch -8 is beyond it but
    // still near enough to straight ahead to keep running; -15 is not.
    up.reject_angle = 0.05f;
    up.start(0, 0, 0, 0, 20, 0);
    EXPECT_EQ(up.update(0, -8, 0).status, 1);
    EXPECT_EQ(up.update(0, -15, 0).status, 0);
}

// Feeds eye scores straight into the counter. A blink is counted on a closing, and the first
// closing only sets the minimum, so two blinks need three closings.
TEST(ActiveLivenessChecks, BlinkCounter) {
    BlinkCounter counter;
    // update() before start() is an error, not an empty count.
    EXPECT_EQ(errorOf([&] { counter.update(1, 1); }),
              (EngineError{0xaa702d21, "Assertion failed, error code: 0xaa702d21."}));
    counter.start(0.3f, 2);
    const float means[] = {1, 0, 1, 0, 1, 0};  // the first closing sets the minimum
    // Traced against the means: the 0 at index 1 sets the minimum, the one at index 3 is blink 1
    // and the one at index 5 blink 2, where the status turns to passed. Reopening adds nothing.
    const int blinks[] = {0, 0, 0, 1, 1, 2};
    for (int i = 0; i < 6; ++i) {
        const CheckStatus s = counter.update(means[i], means[i]);
        EXPECT_EQ(counter.blinks, blinks[i]) << i;
        EXPECT_EQ(s.status, i == 5 ? 2 : 1) << i;
    }
    // A slow opening or closing passes through the middle band over several frames: one
    // transition, never a blink of its own.
    const struct {
        const char* name;
        std::vector<float> means;
        int blinks;
    } transitions[] = {
        {"slow opening", {1, 0, 0.45f, 0.55f, 1}, 0},
        {"slow opening, then a closing", {1, 0, 0.45f, 0.55f, 1, 0}, 1},
        {"slow closing", {1, 0, 1, 0.6f, 0.4f, 0}, 1},
        {"slow closing, reopened", {1, 0, 1, 0.6f, 0.4f, 0, 0.2f, 1}, 1},
        {"slow both ways", {1, 0.5f, 0, 0.45f, 0.55f, 1, 0.65f, 0.5f, 0.1f, 0.5f, 1, 0.6f}, 2},
    };
    for (const auto& t : transitions) {
        BlinkCounter c;
        // Five blinks are more than any of these rows holds, so the counter does not reach its
        // goal before the row ends. In the last row the final step from 1 to 0.6, a fall of 0.4
        // against the 0.3 threshold, already gives the second blink.
        c.start(0.3f, 5);
        for (const float m : t.means) c.update(m, m);
        EXPECT_EQ(c.blinks, t.blinks) << t.name;
    }
    for (const float score : {-1.f, -INFINITY, INFINITY, NAN}) {
        BlinkCounter unmeasured;
        unmeasured.start(0.3f, 2);
        // One bad eye is enough to make the frame unmeasured, even with 0.9 for the other. 150
        // such frames still leave the check running and the frame counter at 0.
        for (int i = 0; i < 150; ++i) EXPECT_EQ(unmeasured.update(score, 0.9f).status, 1) << score;
        EXPECT_EQ(unmeasured.frames, 0) << score;
        // The unmeasured frames leave no trace: closed then open again is no blink yet.
        for (const float m : {1.f, 0.f, 1.f}) unmeasured.update(m, m);
        EXPECT_EQ(unmeasured.blinks, 0) << score;
    }
    BlinkCounter never;
    never.start(0.3f, -1);
    int frames = 0;
    while (never.update(1, 1).status == 1) ++frames;
    // Only updates that returned 1 are counted, so the 101st open frame is the first to end the
    // check.
    EXPECT_EQ(frames, 100);
}

}  // namespace
