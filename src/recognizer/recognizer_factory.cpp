/*
 * Creates a recognizer from a configuration file. The file either names a method, whose parameter
 * row is looked up and passed to the new recognizer, or links to another file in the same folder,
 * which is then opened by a recursive call. Overrides and flags pass through a link unchanged.
 */
#include "recognizer/recognizer_factory.h"

#include <string>

#include "config/factory_config.h"
#include "recognizer/cnn_recognizer.h"
#include "recognizer/method_params.h"
#include "utils/never_destroyed.h"
#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

// A call that starts at depth 0 may follow one link. A second link would call with depth 2, and 1
// >= 2 fails.
constexpr std::int32_t max_depth_config_recursion = 1;

const FactoryErrors& recognizerErrors() {
    static const qel::utils::NeverDestroyed<const FactoryErrors> errors(
        {"Recognizer", 0x6aa6b247, 0x2e5d42a1, 0xd3924289, "recognizer_impl_name"});
    return *errors;
}

// The linked file: the linking file's folder and the value's last path element.
std::string linkedPath(const std::string& ini_file, const std::string& value) {
    // Only the last element of the value is kept, so "/conf/a.ini" linking to "x/b.ini" gives
    // "/conf/b.ini".
    const auto slash = value.rfind('/');
    const std::string name = slash == std::string::npos ? value : value.substr(slash + 1);
    // When the path has no slash, npos + 1 wraps to 0, the folder is empty and the name stays
    // relative.
    return ini_file.substr(0, ini_file.rfind('/') + 1) + name;
}

}  // namespace

std::unique_ptr<Recognizer> createRecognizer(const char* ini_file, std::int32_t overridden_count,
                                             const char* const* overridden_keys, const double* overridden_values,
                                             std::uint32_t flags, std::int32_t recursion_num) {
    // Runs before anything else reads the path, on linked files as well.
    checkConfigPath(ini_file, recognizerErrors());
    QEL_ASSERT_EXPLAINED(max_depth_config_recursion >= recursion_num, 0xccb6c76e,
                         "Maximum configs recursion depth reached", "");
    FactoryConfig file(ini_file, recognizerErrors(), overridden_count, overridden_keys, overridden_values);
    const std::string name = file.config().getString("recognizer_impl_name");
    if (name == "method_link") {
        const std::string linked = linkedPath(ini_file, file.config().getString("recognizer_config"));
        return createRecognizer(linked.c_str(), overridden_count, overridden_keys, overridden_values, flags,
                                recursion_num + 1);
    }
    const MethodParams* method = findMethod(name);
    // An unknown name ends here, so the row is not null when it is dereferenced below.
    if (!method) failWrongImplementation(recognizerErrors());
    return std::make_unique<cnnrimpl::CNNRecognizer>(*method, file.config(), file.root(), flags);
}

}  // namespace murn::vultex
