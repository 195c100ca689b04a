#pragma once
// A worker tree whose worker file takes infrared data: the infrared estimator's file names the
// installed FDA fitter and the tests' infrared network (the tracker fits the FDA fitter's 21
// landmarks too) (support/ir_test_network.h), written to
// share/vultex/test/ir.bin under a key of its own, which the engine finds in a copy of the
// installed key table that this object points it at while it lives. The landmark agreement
// thresholds are wide: the fitter on a render of a scene need not agree with the colour face.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "models/model_keys.h"
#include "support/ir_test_network.h"
#include "video_worker/worker_tree.h"

namespace video_worker_test {

class InfraredTree : public WorkerTree {
public:
    InfraredTree() {
        const std::filesystem::path test = path() / "share/vultex/test";
        vultex_test::writeInfraredTestModel(test, (path() / "share/vultex/models/keys").string());
        write("ir_test.yml", vultex_test::kInfraredTestConfiguration);
        std::ifstream installed(confPath("video_worker_uld_mesh.xml"));
        std::stringstream text;
        text << installed.rdbuf();
        std::string worker = text.str();
        // The infrared estimator compares the 21 landmarks of the FDA fitter: the tracker fits them.
        const std::pair<std::string, std::string> replacements[] = {
            {"conf/vultex/ir_liveness_estimator.xml", "conf/vultex/ir_test.yml"},
            {"<fitter_type>mesh</fitter_type>",
             "<fitter_type>fda</fitter_type><fda_file>share/vultex/models/fitter_fda.bin</fda_file>"}};
        for (const auto& [from, to] : replacements) worker.replace(worker.find(from), from.size(), to);
        std::ofstream(confPath("video_worker_ir.xml")) << worker;
        qel::models::setModelKeyTablePath((test / "keys").string());
    }
    ~InfraredTree() { qel::models::setModelKeyTablePath(""); }

    std::string workerFile() const { return confPath("video_worker_ir.xml"); }
};

}  // namespace video_worker_test
