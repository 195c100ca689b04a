#pragma once
// A worker tree whose worker file takes infrared data: the infrared estimator's file names the
// installed FDA fitter and the tests' infrared network (the tracker fits the FDA fitter's 21
// landmarks too) (support/ir_test_network.h), written to
// share/vultex/test/ir.bin under a key of its own, which the engine finds in a copy of the
// installed key table that this object points it at while it lives. The landmark agreement
// thresholds are wide: the fitter on a render of a scene need not agree with the colour face.
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "models/model_key_table.h"
#include "models/model_keys.h"
#include "support/ir_test_network.h"
#include "video_worker/worker_tree.h"

namespace video_worker_test {

class InfraredTree : public WorkerTree {
public:
    InfraredTree() {
        namespace fs = std::filesystem;
        std::mt19937 random(0x1e);
        std::string key(qel::models::kModelKeyBytes, '\0');
        for (char& c : key) c = static_cast<char>(random());
        const fs::path test = path() / "share/vultex/test";
        fs::create_directories(test);
        auto keys = qel::models::readModelKeyTable((path() / "share/vultex/models/keys").string());
        bool replaced = false;
        for (auto& entry : keys) {
            if (entry.name == "ir_liveness_model") entry.key = key, replaced = true;
        }
        if (!replaced) keys.push_back({"ir_liveness_model", key});
        qel::models::writeModelKeyTable((test / "keys").string(), keys);
        vultex_test::writeEnciphered((test / "ir.bin").string(), vultex_test::irNetwork(1, 20), key);
        write("ir_test.yml",
              "ir_liveness_impl_name: cnn\nmodel_path: share/vultex/test/ir.bin\n"
              "ir_liveness_impl: ir_liveness_model\nfda_file: share/vultex/models/fitter_fda.bin\n"
              "avg_kps_dist_threshold: 100\nmax_kps_dist_threshold: 100\nclass_threshold: 10\n");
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
