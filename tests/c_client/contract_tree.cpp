// Writes the contract suite's installation: a copy of the installed library in lib/, links to
// every other installed file, and an infrared liveness estimator's configuration
// (conf/vultex/ir_test.yml) over the tests' infrared network (no infrared network ships),
// enciphered under a key of its own that the tree's key table (share/vultex/models/keys, the
// installed table with that key added) holds. The library is copied, not linked: it finds its
// models beside the file it was loaded from, its links resolved.
// Usage: contract_tree INSTALLED_PREFIX TREE
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "support/ir_test_network.h"

namespace fs = std::filesystem;

namespace {

// Links every entry of `from` into `to` but those named in `made`, which the caller makes.
void linkEntries(const fs::path& from, const fs::path& to, const std::set<std::string>& made) {
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from))
        if (!made.count(entry.path().filename().string())) fs::create_symlink(entry.path(), to / entry.path().filename());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s INSTALLED_PREFIX TREE\n", argv[0]);
        return 2;
    }
    try {
        const fs::path installed = fs::absolute(argv[1]), tree = argv[2];
        fs::remove_all(tree);
        linkEntries(installed, tree, {"lib", "conf", "share"});
        linkEntries(installed / "lib", tree / "lib", {"libvultex.so"});
        fs::copy_file(installed / "lib/libvultex.so", tree / "lib/libvultex.so");
        linkEntries(installed / "conf", tree / "conf", {"vultex"});
        linkEntries(installed / "conf/vultex", tree / "conf/vultex", {});
        std::ofstream(tree / "conf/vultex/ir_test.yml") << "%YAML:1.0\n---\n" << vultex_test::kInfraredTestConfiguration;
        linkEntries(installed / "share", tree / "share", {"vultex"});
        linkEntries(installed / "share/vultex", tree / "share/vultex", {"models", "test"});
        linkEntries(installed / "share/vultex/models", tree / "share/vultex/models", {"keys"});
        vultex_test::writeInfraredTestModel(tree / "share/vultex/test",
                                            (installed / "share/vultex/models/keys").string());
        fs::copy_file(tree / "share/vultex/test/keys", tree / "share/vultex/models/keys");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "contract_tree: %s\n", e.what());
        return 1;
    }
}
