/*
 * Builds the table from which the factory makes blocks: a row holds a unit type, a modification,
 * its versions, a model layout and the functions that complete a configuration and make the block.
 * The table is filled once, on first use, and a last pass marks what each unit reads. Row order
 * matters, because the factory takes a unit's first row when no modification is named. For each
 * block the factory runs the row's complete function before the file check and the maker, so both
 * can rely on keys that complete has written.
 */
#include "block_factory/block_registry.h"

#include <mutex>

#include "bridges/liveness/liveness_block.h"
#include "bridges/quality/quality_blocks.h"
#include "data/context/v2/context.h"
#include "block_factory/block_factory.h"
#include "modules/fitter/fake_detector_module.h"
#include "modules/fitter/fitter_module.h"
#include "modules/detection/body_detection_module.h"
#include "modules/detection/blf_detection_module.h"
#include "modules/detection/cascade_detection_module.h"
#include "modules/detection/face_detection_module.h"
#include "modules/detection/object_detection_module.h"
#include "modules/detection/uld_detection_module.h"
#include "modules/estimation/estimation_modules.h"
#include "modules/estimation/eye_openness_module.h"
#include "modules/estimation/face_quality_module.h"
#include "modules/estimation/human_pose_module.h"
#include "liveness/blocks/liveness_pad_pipeline.h"
#include "liveness/blocks/pad_estimation.h"
#include "liveness/blocks/pattern_detection_module.h"
#include "modules/recognition/blocks/face_recognizer_module.h"
#include "modules/recognition/blocks/matcher_module.h"
#include "modules/recognition/blocks/template_index_module.h"
#include "modules/recognition/blocks/verification_module.h"

namespace murn::vultex::zqu {
namespace {

using qel::data::context::v2::Context;

std::unique_ptr<qel::modules::ProcessingBlock> makeFaceDetection(const Context& config) {
    return std::make_unique<qel::modules::FaceDetectionModule>(config, nullptr);
}

std::unique_ptr<qel::modules::ProcessingBlock> makeBodyDetection(const Context& config) {
    return std::make_unique<qel::modules::BodyDetectionModule>(config, nullptr);
}

std::unique_ptr<qel::modules::ProcessingBlock> makeObjectDetection(const Context& config) {
    return std::make_unique<qel::modules::ObjectDetectionYOLOXLModule>(config, nullptr, nullptr);
}

// "plain" refines its regions with the mesh fitter: "model_version" is the unit's version.
std::unique_ptr<qel::modules::ProcessingBlock> makePlain(const Context& config) {
    // The module is given a mutable local, not the const configuration passed in. The local ends
    // with this call, so a module made here can't depend on a reference to it.
    Context own = config;
    return std::make_unique<qel::modules::FakeDetectorSingleFaceModule>(own);
}

void completeUld(Context& config) {
    // A missing level becomes 1. A given one is read as an int and written back as a long long, so
    // the key is present with one type when the module is made.
    config["precision_level"] = static_cast<long long>(config.getRetypedOrDefault<int>("precision_level", 1));
}

std::unique_ptr<qel::modules::ProcessingBlock> makeUld(const Context& config) {
    return std::make_unique<qel::modules::UldCNNDetectorModule>(config);
}

// Gives modules whose constructor needs only the configuration the signature a row's maker must
// have, so that a row can name makeModule with its module directly.
template <class Module>
std::unique_ptr<qel::modules::ProcessingBlock> makeModule(const Context& config) {
    return std::make_unique<Module>(config);
}

// The pose block's label map beside its model file, unless the caller names one.
void completePose(Context& config) {
    if (config.contains("label_map")) return;
    const std::string model = config.at("model_path").get<std::string>();
    // Keeps everything up to the last slash: ".../heavy/1.enc" gives
    // ".../heavy/label_map_keypoints.txt". For a path without a slash, npos + 1 wraps to 0, the
    // prefix is empty and the bare file name remains. "model_path" is present because the File
    // layout writes it before this runs.
    config["label_map"] = model.substr(0, model.rfind('/') + 1) + "label_map_keypoints.txt";
}

void completeBlfFront(Context& config) {
    // A caller's thresholds are kept, as doubles; only missing ones get 0.5 and 0.3. The
    // "blf_back" row has no such step, so these defaults belong to "blf_front" alone.
    config["confidence_threshold"] = config.getRetypedOrDefault<double>("confidence_threshold", 0.5);
    config["iou_threshold"] = config.getRetypedOrDefault<double>("iou_threshold", 0.3);
}

// The recognition blocks: each unit with the eight methods, version 1; the extractor's three
// parts lie in the version's directory; the verification and matcher blocks read the
// installation's ROC tables.
void addRecognitionRows(std::vector<BlockRow>& rows) {
    // Adds 32 rows, four units for each of eight methods. "1000" comes first and is therefore the
    // method used when a configuration names none.
    for (const char* modification : {"1000", "100", "50", "30", "1000m", "100m", "50m", "30m"}) {
        rows.push_back({"FACE_TEMPLATE_EXTRACTOR", modification, {1}, ModelLayout::Directory, 0, nullptr,
                        makeModule<qel::modules::FaceRecognizerModule>});
        rows.push_back({"VERIFICATION_MODULE", modification, {1}, ModelLayout::None, 0, nullptr,
                        makeModule<qel::modules::VerificationModule>});
        // back() is the row just pushed, so this must stand before the next push_back. It makes
        // the factory write "@sdk_path" into the configuration when the caller gave none.
        rows.back().needs_root = true;
        rows.push_back({"MATCHER_MODULE", modification, {1}, ModelLayout::None, 0, nullptr,
                        makeModule<qel::modules::MatcherModule>});
        rows.back().needs_root = true;
        rows.push_back({"TEMPLATE_INDEX", modification, {1}, ModelLayout::None, 0, nullptr,
                        makeModule<qel::modules::TemplateIndexModule2>});
    }
}

// The liveness blocks. "2d" 1 is the PAD pipeline, its five parts in the version's folder; "2d"
// 2 to 4 and "2d_light" are the presentation-attack block, whose model generation and threshold
// the version chooses; the ensembles read two parts.
void addLivenessRows(std::vector<BlockRow>& rows) {
    // version is the number a caller asks for, and model_version is the one written for the block.
    // The two needn't agree or rise together.
    struct Generation {
        long long version, model_version;
        double threshold;
    };
    // The table's value is only a fallback: a threshold in the configuration wins and is stored as
    // a double.
    const auto threshold = [](Context& config, double fallback) {
        config["confidence_threshold"] = config.getRetypedOrDefault<double>("confidence_threshold", fallback);
    };
    // Per version: the model generation and the threshold's default.
    const auto generation = [threshold](std::vector<Generation> table) {
        // The returned function is kept in a row long after this one has ended, so it holds the
        // table and the helper by value. A version without a line in the table leaves the
        // configuration as it was.
        return [threshold, table](Context& config) {
            const long long version = config.at("version").get<long long>();
            for (const Generation& g : table)
                if (g.version == version) {
                    config["model_version"] = g.model_version;
                    threshold(config, g.threshold);
                }
        };
    };
    const std::string root = "/share/processing_block/liveness_estimator/";
    // The layout is None because it depends on the version: version 1 has a folder of parts and
    // the others one file each. The functions below therefore set the paths and list the files
    // themselves. As the first liveness row, "2d" is also the unit's default.
    BlockRow pad{"LIVENESS_ESTIMATOR", "2d", {1, 2, 3, 4}, ModelLayout::None, 0, nullptr, nullptr};
    // Asking for version 3 writes "model_version" 4 and, unless the caller set one, a threshold of
    // 0.81. Version 1 has no line here, as it doesn't go through this table.
    const auto complete_2d = generation({{2, 1, 0.81}, {3, 4, 0.81}, {4, 5, 0.94}});
    // Under the installation's liveness_estimator folder, version 1 gets the folder "2d/1/" and
    // version 2 the file "2d/2.enc". The trailing slash is needed, since part names are appended
    // directly to the folder path.
    pad.complete = [complete_2d, root](Context& config) {
        const long long version = config.at("version").get<long long>();
        const std::string dir = config.at("@sdk_path").get<std::string>() + root + "2d/" + std::to_string(version);
        if (version == 1) {
            config["models_folder_path"] = dir + "/";
        } else {
            config["model_path"] = dir + ".enc";
            complete_2d(config);
        }
    };
    // Must split the versions the same way as complete does, because each block is made from the
    // path key written for its own branch.
    pad.make = [](const Context& config) -> std::unique_ptr<qel::modules::ProcessingBlock> {
        if (config.at("version").get<long long>() == 1) return std::make_unique<qel::modules::LivenessPadPipeline>(config);
        return std::make_unique<qel::modules::PadEstimationModule>(config);
    };
    // Names the files the factory checks before the block is made: the single model when
    // "model_path" is present, otherwise part1.enc to part5.enc in the models folder.
    pad.own_model_files = [](const Context& config) {
        if (config.contains("model_path")) return std::vector<std::string>{config.at("model_path").get<std::string>()};
        std::vector<std::string> parts;
        for (int part = 1; part <= 5; ++part)
            parts.push_back(config.at("models_folder_path").get<std::string>() + "part" + std::to_string(part) + ".enc");
        return parts;
    };
    // complete reads "@sdk_path" with at(), so the factory has to put it in place first, and this
    // flag makes it do so.
    pad.needs_root = true;
    rows.push_back(pad);
    // Versions and generations run in different orders here: version 1 uses generation 3 with
    // 0.55, version 2 uses generation 2 with 0.43. Changing a version's number means changing its
    // line in the table as well.
    rows.push_back({"LIVENESS_ESTIMATOR", "2d_light", {1, 2, 3, 4}, ModelLayout::File, 0,
                    generation({{1, 3, 0.55}, {2, 2, 0.43}, {3, 4, 0.86}, {4, 5, 0.87}}),
                    makeModule<qel::modules::PadEstimationModule>});
    // The ensembles' Parts layout with a count of 2 makes the factory write and check
    // "model_path_part_1" and "model_path_part_2". Versions 1 and 2 of this row share generation 1
    // and differ in their files and threshold.
    rows.push_back({"LIVENESS_ESTIMATOR", "2d_ensemble", {1, 2}, ModelLayout::Parts, 2,
                    generation({{1, 1, 0.69}, {2, 1, 0.81}}), makeModule<qel::modules::LivenessEnsembleModule>});
    rows.push_back({"LIVENESS_ESTIMATOR", "2d_ensemble_light", {1, 2}, ModelLayout::Parts, 2,
                    generation({{1, 1, 0.77}, {2, 1, 0.65}}), makeModule<qel::modules::LivenessEnsembleModule>});
    rows.push_back({"LIVENESS_ESTIMATOR", "2d_ensemble_heavy", {1}, ModelLayout::Parts, 2, generation({{1, 2, 0.89}}),
                    makeModule<qel::modules::LivenessEnsembleModule>});
}

// What each unit's blocks read: the objects they answer and whether they read "image" (a unit
// missing here stays undeclared). The recognition and pattern blocks refuse their own inputs by
// name.
void declareReads(BlockRow& row) {
    constexpr struct {
        const char* unit_type;
        ObjectsRead reads;
        bool reads_image;
    } kReads[] = {
        {"FACE_DETECTOR", ObjectsRead::Written, true},
        {"HUMAN_BODY_DETECTOR", ObjectsRead::Written, true},
        {"OBJECT_DETECTOR", ObjectsRead::Written, true},
        {"FACE_FITTER", ObjectsRead::Faces, true},
        {"AGE_ESTIMATOR", ObjectsRead::Faces, true},
        {"GENDER_ESTIMATOR", ObjectsRead::Faces, true},
        {"EMOTION_ESTIMATOR", ObjectsRead::Faces, true},
        {"MASK_ESTIMATOR", ObjectsRead::Faces, true},
        {"GLASSES_ESTIMATOR", ObjectsRead::Faces, true},
        {"EYE_OPENNESS_ESTIMATOR", ObjectsRead::Faces, true},
        {"QUALITY_ASSESSMENT_ESTIMATOR", ObjectsRead::Faces, true},
        {"LIVENESS_ESTIMATOR", ObjectsRead::Faces, true},
        {"FACE_TEMPLATE_EXTRACTOR", ObjectsRead::Faces, true},
        {"HUMAN_POSE_ESTIMATOR", ObjectsRead::Bodies, true},
        {"VERIFICATION_MODULE", ObjectsRead::None, false},
        {"MATCHER_MODULE", ObjectsRead::None, false},
        {"TEMPLATE_INDEX", ObjectsRead::None, false},
        {"PATTERN_DETECTOR", ObjectsRead::None, false},
    };
    // Matching is by unit type alone, so all modifications of a unit get the same entry. A block
    // that reads something else than its siblings would need a finer key than this table has.
    for (const auto& entry : kReads)
        if (row.unit_type == entry.unit_type) {
            row.reads = entry.reads;
            row.reads_image = entry.reads_image;
        }
}

// The rows of the build: a row per unit type and modification.
std::vector<BlockRow> builtRows() {
    using qel::data::context::v2::Context;
    // The file on disk is version 1 for each fitter, while "model_version" tells the module which
    // number to use: "fda" version 1 ends with 3. complete runs after the factory has set
    // "model_version" to the row's version, so this value replaces it.
    const auto fitter = [](const char* modification, long long version) {
        BlockRow row{"FACE_FITTER", modification, {1}, ModelLayout::File, 0, nullptr, nullptr};
        row.complete = [version](Context& config) { config["model_version"] = version; };
        row.make = [](const Context& config) { return std::make_unique<qel::modules::FitterModule>(config); };
        return row;
    };
    // The first row of each unit is its default: "ssyv" for FACE_DETECTOR, "mesh" for FACE_FITTER.
    // The extra last value of "cascade" is the configuration key that holds its entries, which the
    // factory completes as FACE_DETECTOR rows of their own.
    std::vector<BlockRow> rows = {
        fitter("mesh", 1),
        fitter("fda", 3),
        fitter("tddfa", 2),
        fitter("tddfa_faster", 2),
        {"FACE_DETECTOR", "ssyv", {1}, ModelLayout::File, 0, nullptr, makeFaceDetection},
        {"FACE_DETECTOR", "ssyv_light", {1}, ModelLayout::File, 0, nullptr, makeFaceDetection},
        {"FACE_DETECTOR", "uld", {1}, ModelLayout::Parts, 3, completeUld, makeUld},
        {"FACE_DETECTOR", "plain", {1}, ModelLayout::File, 0, [](Context& config) { config["model_version"] = 1ll; },
         makePlain},
        {"FACE_DETECTOR", "blf_front", {1}, ModelLayout::File, 0, completeBlfFront,
         makeModule<qel::modules::BLFDetectionModule>},
        {"FACE_DETECTOR", "blf_back", {1}, ModelLayout::File, 0, nullptr, makeModule<qel::modules::BLFDetectionModule>},
        {"FACE_DETECTOR", "cascade", {1}, ModelLayout::None, 0, nullptr,
         makeModule<qel::modules::CascadeDetectionModule>, "face_detectors"},
        {"HUMAN_BODY_DETECTOR", "ssyv", {1}, ModelLayout::File, 0, nullptr, makeBodyDetection},
        {"OBJECT_DETECTOR", "ssyv", {1}, ModelLayout::File, 0, nullptr, makeObjectDetection},
        {"AGE_ESTIMATOR", "light", {1, 2}, ModelLayout::File, 0, nullptr, makeModule<qel::modules::AgeEstimationModule>},
        {"GENDER_ESTIMATOR", "light", {1, 2, 3}, ModelLayout::File, 0, nullptr,
         makeModule<qel::modules::GenderEstimationModule>},
        {"EMOTION_ESTIMATOR", "light", {1}, ModelLayout::File, 0, nullptr,
         makeModule<qel::modules::EmotionsEstimationModule>},
        {"MASK_ESTIMATOR", "light", {1, 2}, ModelLayout::File, 0, nullptr, makeModule<qel::modules::MaskEstimationModule>},
        {"GLASSES_ESTIMATOR", "anyglasses", {1}, ModelLayout::File, 0, nullptr,
         makeModule<qel::modules::GlassesEstimationModule>},
        {"GLASSES_ESTIMATOR", "sunglasses", {1}, ModelLayout::File, 0, nullptr,
         makeModule<qel::modules::GlassesEstimationModule>},
        {"EYE_OPENNESS_ESTIMATOR", "light", {1}, ModelLayout::File, 0, nullptr,
         makeModule<qel::modules::EyeOpenessEstimationModule>},
        {"HUMAN_POSE_ESTIMATOR", "heavy", {1}, ModelLayout::File, 0, completePose,
         makeModule<qel::modules::HpeResnetV1DModule>},
        {"QUALITY_ASSESSMENT_ESTIMATOR", "estimation", {1}, ModelLayout::File, 0, nullptr,
         makeModule<qel::modules::TotalQualityFaceEstimationModule>},
    };
    // These calls append, so units that already have rows keep their defaults, and "2d" is in
    // place before the later liveness row is added.
    addRecognitionRows(rows);
    addLivenessRows(rows);
    // The video pattern detector runs the installed face-mesh fitter.
    BlockRow pattern{"PATTERN_DETECTOR", "default", {1}, ModelLayout::None, 0, nullptr,
                     makeModule<qel::modules::PatternDetectionModule>};
    // The block uses another unit's model, so its path can't come from a layout, which builds
    // paths from the row's own names.
    pattern.complete = [](Context& config) {
        config["model_path"] = config.at("@sdk_path").get<std::string>() + "/share/processing_block/" +
                               "/face_fitter/mesh/1.enc";
    };
    pattern.needs_root = true;
    rows.push_back(pattern);
    // The liveness block over the object interface: its installation root is the Context's own
    // "sdk_path", else its "@sdk_path", else the factory's root.
    rows.push_back({"LIVENESS_ESTIMATOR", "2d_additional_check", {1}, ModelLayout::None, 0,
                    [](Context& config) {
                        // By this point "@sdk_path" already holds the Context's value or the
                        // factory's root, so copying it covers both cases. A caller's "sdk_path"
                        // is left alone.
                        if (!config.contains("sdk_path")) config["sdk_path"] = config.at("@sdk_path");
                    },
                    makeLivenessBridgeBlock});
    rows.back().needs_root = true;
    // The portrait-quality blocks over the object interface: version 1 the quality assessment,
    // version 2 the portrait checks, whose glasses block the factory makes; their installation
    // root as the liveness block's.
    rows.push_back({"QUALITY_ASSESSMENT_ESTIMATOR", "assessment", {1, 2}, ModelLayout::None, 0,
                    [](Context& config) {
                        if (!config.contains("sdk_path")) config["sdk_path"] = config.at("@sdk_path");
                    },
                    [](const Context& config) {
                        // The inner block is made as a full ProcessingBlock, so it gets the same
                        // row lookup, completion, model check and busy flag as a block made
                        // directly.
                        return makeQualityAssessmentBlock(config, [](const Context& block, const std::string& root) {
                            return std::make_unique<ProcessingBlock>(block, root);
                        });
                    }});
    rows.back().needs_root = true;
    // Must follow the last push_back, since it marks only rows already in the list.
    for (BlockRow& row : rows) declareReads(row);
    return rows;
}

struct Registry {
    std::mutex lock;
    std::vector<BlockRow> rows = builtRows();
};

Registry& registry() {
    // A function-local static is initialised once even when several threads arrive together, so
    // the table is built a single time, by the first caller.
    static Registry* const made = new Registry();  // rows outlive static destruction
    return *made;
}

}  // namespace

const std::vector<BlockRow>& blockRows() { return registry().rows; }

// A row with the names of an existing one takes over when that modification is asked for, because
// the factory keeps the last match. The unit's default remains its first row. Rows added here
// don't pass through declareReads, so they must carry their own reads settings.
void addBlockRowForTesting(BlockRow row) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.rows.push_back(std::move(row));
}

}  // namespace murn::vultex::zqu
