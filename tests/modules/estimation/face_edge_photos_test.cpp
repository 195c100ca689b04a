// The installed face blocks on faces cut by the picture's edge: each photo's faces are found
// and fitted once on the whole photo ("uld" at precision level 3, "mesh"), then carried into cuts
// of the photo as a detector and fitter give them there (boxes kept within the picture, key
// points wherever they fall). Every verdict on a cut equals the whole photo's within the
// block's tolerance, or is absent; a refused run fails the test. Every face block of the
// registry is among those cut through, or named with why not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "block_factory/block_registry.h"
#include "data/context/v2/ndarray.h"
#include "modules/estimation/installed_blocks.h"
#include "support/fetched_data.h"

namespace face_edge_photos_test {

using estimation_test::installedBlock;
using qel::data::context::v2::Context;

struct FaceBlock {
    const char* unit;
    const char* modification;
    long long version;
    std::vector<const char*> keys;
};

const std::vector<FaceBlock>& faceBlocks() {
    static const std::vector<FaceBlock>* const blocks = new std::vector<FaceBlock>{
        {"AGE_ESTIMATOR", "light", 1, {"age"}},
        {"AGE_ESTIMATOR", "light", 2, {"age"}},
        {"GENDER_ESTIMATOR", "light", 1, {"gender"}},
        {"GENDER_ESTIMATOR", "light", 2, {"gender"}},
        {"GENDER_ESTIMATOR", "light", 3, {"gender"}},
        {"EMOTION_ESTIMATOR", "light", 1, {"emotions"}},
        {"MASK_ESTIMATOR", "light", 1, {"has_medical_mask"}},
        {"MASK_ESTIMATOR", "light", 2, {"has_medical_mask"}},
        {"GLASSES_ESTIMATOR", "anyglasses", 1, {"glasses"}},
        {"EYE_OPENNESS_ESTIMATOR", "light", 1, {"is_left_eye_open", "is_right_eye_open"}},
    };
    return *blocks;
}

// The index of the leading emotion of an "emotions" list.
std::size_t leadingEmotion(const Context& emotions) {
    std::size_t top = 0;
    for (std::size_t k = 1; k < emotions.size(); ++k)
        if (emotions.at(std::int64_t(k)).at("confidence").get<double>() >
            emotions.at(std::int64_t(top)).at("confidence").get<double>())
            top = k;
    return top;
}

// Every "proj" under `node` moved from the whole photo's fractions into the cut's.
void moveProjections(Context& node, const cv::Size& whole, const cv::Rect& cut) {
    if (node.isObject()) {
        for (auto item = node.kvbegin(); item != node.kvend(); ++item) {
            if (item.key() == "proj") {
                Context& proj = item->second;
                proj[0] = (proj[0].get<double>() * whole.width - cut.x) / cut.width;
                proj[1] = (proj[1].get<double>() * whole.height - cut.y) / cut.height;
            } else {
                moveProjections(item->second, whole, cut);
            }
        }
    } else if (node.isArray()) {
        for (Context& item : node) moveProjections(item, whole, cut);
    }
}

double clampedUnit(double v) { return std::clamp(v, 0.0, 1.0); }

// The whole photo's faces as a detector and fitter give them on `cut`: those whose box meets it,
// boxes held within the cut, every other key as on the whole photo (moved). Indexes of the whole
// photo's faces in `kept`.
Context facesOnCut(const Context& whole, const cv::Mat& photo, const cv::Rect& cut, std::vector<std::size_t>& kept) {
    Context ctx;
    cv::Mat rgb;
    cv::cvtColor(photo(cut), rgb, cv::COLOR_BGR2RGB);
    qel::data::cvMatToBsm(ctx["image"], rgb, true);
    ctx["objects"] = Context::createArray();
    kept.clear();
    const cv::Size size = photo.size();
    for (std::size_t i = 0; i < whole.at("objects").size(); ++i) {
        Context face = whole.at("objects").at(std::int64_t(i));
        const Context& box = face.at("bbox");
        const double x1 = (box[0].get<double>() * size.width - cut.x) / cut.width;
        const double y1 = (box[1].get<double>() * size.height - cut.y) / cut.height;
        const double x2 = (box[2].get<double>() * size.width - cut.x) / cut.width;
        const double y2 = (box[3].get<double>() * size.height - cut.y) / cut.height;
        if (x2 <= 0 || y2 <= 0 || x1 >= 1 || y1 >= 1) continue;
        face["bbox"] = Context::createArray(
            {Context(clampedUnit(x1)), Context(clampedUnit(y1)), Context(clampedUnit(x2)), Context(clampedUnit(y2))});
        face.erase("roi_bbox");
        moveProjections(face["keypoints"], size, cut);
        ctx["objects"].push_back(std::move(face));
        kept.push_back(i);
    }
    return ctx;
}

cv::Point2d pointOf(const Context& face, const char* name, const cv::Size& size) {
    const Context& proj = face.at("keypoints").at(name).at("proj");
    return {proj[0].get<double>() * size.width, proj[1].get<double>() * size.height};
}

enum class Edge { Left, Right, Top, Bottom, TopLeft };
const char* edgeName(Edge e) {
    switch (e) {
        case Edge::Left: return "left";
        case Edge::Right: return "right";
        case Edge::Top: return "top";
        case Edge::Bottom: return "bottom";
        case Edge::TopLeft: return "top-left";
    }
    return "";
}

// The cut of `size` whose `edge` lies `k` eye distances outside the face's nearest eye (its
// mouth for the bottom edge): k > 0 leaves the eye inside.
cv::Rect cutAt(const Context& face, const cv::Size& size, Edge edge, double k) {
    const cv::Point2d left = pointOf(face, "left_eye", size), right = pointOf(face, "right_eye", size);
    const cv::Point2d mouth = pointOf(face, "mouth", size);
    const double d = cv::norm(left - right);
    int x0 = 0, y0 = 0, x1 = size.width, y1 = size.height;
    const auto at = [](double v) { return int(std::lround(v)); };
    if (edge == Edge::Left || edge == Edge::TopLeft) x0 = at(std::min(left.x, right.x) - k * d);
    if (edge == Edge::Top || edge == Edge::TopLeft) y0 = at(std::min(left.y, right.y) - k * d);
    if (edge == Edge::Right) x1 = at(std::max(left.x, right.x) + k * d);
    if (edge == Edge::Bottom) y1 = at(mouth.y + k * d);
    x0 = std::clamp(x0, 0, size.width - 8);
    y0 = std::clamp(y0, 0, size.height - 8);
    x1 = std::clamp(x1, x0 + 8, size.width);
    y1 = std::clamp(y1, y0 + 8, size.height);
    return {x0, y0, x1 - x0, y1 - y0};
}

// The installed blocks of faceBlocks(), made once.
std::vector<std::unique_ptr<murn::vultex::zqu::ProcessingBlock>>& madeBlocks() {
    static std::vector<std::unique_ptr<murn::vultex::zqu::ProcessingBlock>>* const made = [] {
        auto* blocks = new std::vector<std::unique_ptr<murn::vultex::zqu::ProcessingBlock>>;
        for (const FaceBlock& b : faceBlocks())
            blocks->emplace_back(new murn::vultex::zqu::ProcessingBlock(installedBlock(b.unit, b.modification, b.version)));
        return blocks;
    }();
    return *made;
}

// Each block's run on its own copy of `ctx` (a refused run: None).
std::vector<Context> runBlocks(const Context& ctx) {
    std::vector<Context> runs;
    for (const auto& block : madeBlocks()) {
        Context run = ctx;
        try {
            block->process(run);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            run = Context();
        }
        runs.push_back(std::move(run));
    }
    return runs;
}

// Whether `cut` (a block's verdict on a cut) equals `whole` (on the whole photo) within the
// block's tolerance: ages within kAgeYears, every other verdict the same ("value", the gender,
// the leading emotion).
constexpr long long kAgeYears = 5;
bool sameVerdict(const Context& whole, const Context& cut) {
    if (whole.is<long long>()) return std::llabs(whole.get<long long>() - cut.get<long long>()) <= kAgeYears;
    if (whole.is<std::string>()) return whole.get<std::string>() == cut.get<std::string>();
    if (whole.isArray()) return leadingEmotion(whole) == leadingEmotion(cut);
    return whole.at("value").get<bool>() == cut.at("value").get<bool>();
}

struct Photo {
    const char* name;
    cv::Mat image;
    std::vector<std::size_t> targets;  // the faces cut through (all of them with VULTEX_EDGE_FIGURES)
};

std::vector<Photo> photos(const char* demo) {
    return {{"portrait.jpg", detector_test::photo("portrait.jpg"), {0}},
            {"sample5.jpg", cv::imread(std::string(demo) + "/sample5.jpg", cv::IMREAD_COLOR), {0, 3}},
            {"group_photo.jpg", detector_test::photo("group_photo.jpg"), {1, 5}}};
}

// Counts of one block's verdicts on the faces of the cuts.
struct Tally {
    int judged = 0, departed = 0, absent = 0;
};

// Each photo's faces cut by each edge and the top-left corner `ks` eye distances outside the
// target's nearest eye (mouth, for the bottom edge), every face on every cut held against the
// whole photo's verdicts. A departure fails the test when `expect` is set.
std::vector<Tally> cutThroughFaces(const char* demo, const std::vector<double>& ks, bool every_face, bool expect) {
    std::vector<Tally> tallies(faceBlocks().size());
    for (const Photo& p : photos(demo)) {
        SCOPED_TRACE(p.name);
        EXPECT_FALSE(p.image.empty());
        if (p.image.empty()) continue;
        const Context fitted = estimation_test::fittedFaces(p.image);
        const std::vector<Context> whole = runBlocks(fitted);
        const Context& faces = fitted.at("objects");
        std::vector<std::size_t> targets = p.targets;
        if (every_face) {
            targets.clear();
            for (std::size_t i = 0; i < faces.size(); ++i) targets.push_back(i);
        }
        for (const std::size_t target : targets)
            for (const Edge edge : {Edge::Left, Edge::Right, Edge::Top, Edge::Bottom, Edge::TopLeft})
                for (const double k : ks) {
                    SCOPED_TRACE(std::string("face ") + std::to_string(target) + ", " + edgeName(edge) + " edge " +
                                 std::to_string(k) + " eye distances outside its eye");
                    const cv::Rect cut = cutAt(faces.at(std::int64_t(target)), p.image.size(), edge, k);
                    std::vector<std::size_t> kept;
                    const std::vector<Context> runs = runBlocks(facesOnCut(fitted, p.image, cut, kept));
                    for (std::size_t b = 0; b < faceBlocks().size(); ++b) {
                        if (runs[b].isNone()) continue;  // the refusal failed the test
                        for (std::size_t j = 0; j < kept.size(); ++j)
                            for (const char* key : faceBlocks()[b].keys) {
                                const Context& now = runs[b].at("objects").at(std::int64_t(j));
                                if (!now.contains(key)) {
                                    ++tallies[b].absent;
                                    continue;
                                }
                                ++tallies[b].judged;
                                const Context& was = whole[b].at("objects").at(std::int64_t(kept[j])).at(key);
                                if (sameVerdict(was, now.at(key))) continue;
                                ++tallies[b].departed;
                                std::ostringstream what;
                                what << faceBlocks()[b].unit << " " << faceBlocks()[b].version << " " << key
                                     << " of face " << kept[j] << ": " << Context::toJsonString(now.at(key))
                                     << ", the whole photo's " << Context::toJsonString(was);
                                if (expect) ADD_FAILURE() << what.str();
                                else std::printf("departed: %s, face %zu cut at the %s edge %.2f: %s\n", p.name, target,
                                                 edgeName(edge), k, what.str().c_str());
                            }
                    }
                }
    }
    return tallies;
}

TEST(FaceEdgePhotos, EveryVerdictOnAFaceAtTheEdgeIsTheWholePhotosOrAbsent) {
    VULTEX_FETCHED_DATA(demo, "VULTEX_GROUP_PHOTOS");
    const std::vector<Tally> tallies = cutThroughFaces(demo, {-0.15, 0.2, 0.45, 0.8}, false, true);
    // Most faces of the cuts lie inside them: a block that withheld every verdict would pass above.
    for (std::size_t b = 0; b < faceBlocks().size(); ++b)
        EXPECT_GT(tallies[b].judged, tallies[b].absent) << faceBlocks()[b].unit << " " << faceBlocks()[b].version;
}

// Every unit type of the block registry is cut through here (each version of each modification
// whose model ships) or named below with why not: a face block added later fails until it is
// cut through or its place is stated.
TEST(FaceEdgeBlocks, EveryFaceBlockOfTheRegistryIsCutThrough) {
    const std::map<std::string, const char*> not_cut = {
        {"FACE_DETECTOR", "finds faces"},
        {"HUMAN_BODY_DETECTOR", "finds bodies"},
        {"OBJECT_DETECTOR", "finds objects"},
        {"FACE_FITTER", "fits key points"},
        {"HUMAN_POSE_ESTIMATOR", "judges bodies"},
        {"FACE_TEMPLATE_EXTRACTOR", "makes templates, no verdict"},
        {"VERIFICATION_MODULE", "compares templates"},
        {"MATCHER_MODULE", "compares templates"},
        {"TEMPLATE_INDEX", "holds templates"},
        {"QUALITY_ASSESSMENT_ESTIMATOR", "its models are the caller's"},
        {"LIVENESS_ESTIMATOR", "judges the whole picture or finds the faces itself; most models are the caller's"},
        {"PATTERN_DETECTOR", "judges a video's frames"},
    };
    const std::set<std::pair<std::string, std::string>> callers_model = {{"GLASSES_ESTIMATOR", "sunglasses"}};
    for (const murn::vultex::zqu::BlockRow& row : murn::vultex::zqu::blockRows()) {
        if (row.unit_type == "TEST_UNIT" || not_cut.count(row.unit_type) ||
            callers_model.count({row.unit_type, row.modification}))
            continue;
        for (const long long version : row.versions) {
            const bool cut = std::any_of(faceBlocks().begin(), faceBlocks().end(), [&](const FaceBlock& b) {
                return row.unit_type == b.unit && row.modification == b.modification && version == b.version;
            });
            EXPECT_TRUE(cut) << row.unit_type << " " << row.modification << " " << version;
        }
    }
}

// The closing figures (VULTEX_EDGE_FIGURES=1): every face of each photo cut at distances the
// test above does not use; per block, the verdicts given, those departing and those withheld.
TEST(FaceEdgePhotos, FiguresOnOtherCuts) {
    VULTEX_FETCHED_DATA(demo, "VULTEX_GROUP_PHOTOS");
    const char* figures = std::getenv("VULTEX_EDGE_FIGURES");
    if (!figures || std::string(figures) != "1") GTEST_SKIP() << "set VULTEX_EDGE_FIGURES=1 for the figures";
    const std::vector<Tally> tallies =
        cutThroughFaces(demo, {-0.3, -0.05, 0.05, 0.1, 0.3, 0.35, 0.55, 0.65, 1.0, 1.5}, true, false);
    for (std::size_t b = 0; b < faceBlocks().size(); ++b)
        std::printf("%s %s %lld: judged %d, departed %d, withheld %d\n", faceBlocks()[b].unit,
                    faceBlocks()[b].modification, faceBlocks()[b].version, tallies[b].judged, tallies[b].departed,
                    tallies[b].absent);
}

}  // namespace face_edge_photos_test
