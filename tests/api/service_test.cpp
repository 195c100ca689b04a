#include "api/service.h"

#include <gtest/gtest.h>

#include "utils/rassert/error.h"

using murn::vultex::VultexService;

TEST(Service, InstallationRootIsThePathAsGivenPlusUpTwo) {
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/vultex/conf/vultex", "/opt/vultex/conf/vultex/../../"},
        {"/opt/vultex/conf/vultex/", "/opt/vultex/conf/vultex//../../"},
        {"", "/../../"},
        {"relative dir", "relative dir/../../"},
    };
    for (const auto& [path, root] : cases) EXPECT_EQ(VultexService(path).installationRoot(), root);
}

TEST(Service, NullPathFails) {
    try {
        VultexService service(nullptr);
        FAIL();
    } catch (const qel::utils::rassert::Error& e) {
        EXPECT_STREQ(e.what(), "Assertion 'conf_dir' failed, error code: 0x4fc4b5b9.");
    }
}
