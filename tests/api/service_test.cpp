/*
 * Constructs VultexService on temporary folders and checks which configuration paths it accepts
 * and what it reports for the others. An accepted path shows up in installationRoot, which adds
 * two steps up to the text as given. A refused one throws from the constructor, so no service
 * object exists, and the tests compare the whole message. The folders and files are made before
 * the constructor runs because it looks at the disk, and each test that makes them removes them at
 * its end.
 */
#include "api/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_path.h"
#include "utils/rassert/error.h"

using murn::vultex::VultexService;

TEST(Service, InstallationRootIsThePathAsGivenPlusUpTwo) {
    const std::string folder = test_support::uniqueTempPath("conf");
    std::filesystem::create_directories(folder);
    // An empty file is enough, so the constructor does not need valid content.
    std::ofstream(folder + "/capturer.xml").close();
    const std::pair<std::string, std::string> cases[] = {
        {folder, folder + "/../../"},
        {folder + "/", folder + "//../../"},
        {folder + "/.", folder + "/./../../"},
    };
    // The root is plain text joined to the path, without normalising: a trailing slash stays and
    // gives two slashes in a row.
    for (const auto& [path, root] : cases) EXPECT_EQ(VultexService(path.c_str()).installationRoot(), root);
    std::filesystem::remove_all(folder);
}

TEST(Service, NullPathFails) {
    try {
        VultexService service(nullptr);
        FAIL();
    } catch (const qel::utils::rassert::Error& e) {
        EXPECT_STREQ(e.what(), "Assertion 'conf_dir' failed, error code: 0x4fc4b5b9.");
    }
}

// A path that names no folder, or a folder that holds no configuration file, is refused at once,
// named: otherwise only the first block would fail, naming a model file outside the installation.
TEST(Service, APathThatNamesNoConfigurationFolderIsRefusedByName) {
    const std::string missing = test_support::uniqueTempPath("missing/conf/vultex");
    const std::string file = test_support::uniqueTempPath("file");
    std::ofstream(file).close();
    // An installation whose conf/vultex holds a configuration file; its root and conf/ hold none.
    const std::string root = test_support::uniqueTempPath("installation");
    std::filesystem::create_directories(root + "/conf/vultex");
    std::ofstream(root + "/conf/vultex/capturer.yml").close();
    std::ofstream(root + "/notes.txt").close();
    std::filesystem::create_directories(root + "/conf/folder.xml");
    // Common to all the refusals, which then differ in their reason and in the code that follows.
    // The space before the parenthesis is part of the message.
    const std::string tail = "; the service takes the installation's conf/vultex folder ), error code: ";
    const std::string none = "Assertion failed (the configuration folder holds no configuration file (.xml, .yml): '";
    const std::pair<std::string, std::string> cases[] = {
        {missing, "Assertion failed (the configuration folder cannot be found: '" + missing +
                      "' (No such file or directory)" + tail + "0x4fc4b5ba."},
        {"", "Assertion failed (the configuration folder cannot be found: '' (No such file or directory)" + tail +
                 "0x4fc4b5ba."},
        {file, "Assertion failed (the configuration folder is not a folder: '" + file + "'" + tail + "0x4fc4b5bb."},
        {root, none + root + "'" + tail + "0x4fc4b5bc."},
        {root + "/conf", none + root + "/conf'" + tail + "0x4fc4b5bc."},
    };
    for (const auto& [path, message] : cases) {
        try {
            VultexService service(path.c_str());
            // Records the failure and goes on, so one accepted path does not hide the results of
            // the other cases.
            ADD_FAILURE() << path;
        } catch (const qel::utils::rassert::Error& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    // The same tree is accepted when the path goes down to the folder that holds capturer.yml, so
    // the refusals above come from the level of the path.
    EXPECT_EQ(VultexService((root + "/conf/vultex").c_str()).installationRoot(), root + "/conf/vultex/../../");
    std::filesystem::remove(file);
    std::filesystem::remove_all(root);
}
