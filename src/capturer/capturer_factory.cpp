/*
 * Reads one configuration file and turns its `capturer_impl_name` text into a concrete capturer.
 * The file object lives only for the length of the call, so each constructor has to take what it
 * needs from `config()` and `root()` before it returns.
 */
#include "capturer/capturer_factory.h"

#include "capturer/cascade_capturer.h"
#include "capturer/fda_tracker_capturer.h"
#include "capturer/fld_capturer.h"
#include "capturer/manual_capturer.h"
#include "config/factory_config.h"

namespace murn::vultex {

std::unique_ptr<Capturer> createCapturer(const char* ini_file, std::int32_t overridden_count,
                                         const char* const* overridden_keys, const double* overridden_values) {
    const FactoryErrors errors{"Capturer", 0x9281c888, 0x6b1ae8c5, 0xe69124c7, "capturer_impl_name",
                               kNullConfigurationPath};
    FactoryConfig file(ini_file, errors, overridden_count, overridden_keys, overridden_values);
    const std::string name = file.config().getString("capturer_impl_name");
    if (name == "fld_capturer") return std::make_unique<FLDCapturer>(file.config(), file.root());
    if (name == "manual_capturer") return std::make_unique<ManualCapturer>(file.config(), file.root());
    if (name == "fda_tracker_capturer") return std::make_unique<FDATrackerCapturer>(file.config(), file.root());
    if (name == "cascade_capturer") return std::make_unique<CascadeCapturer>(file.config(), file.root());
    // Reached when no name matched. The comparison is exact, so a different letter case or an
    // empty text ends here too.
    failWrongImplementation(errors, name);
}

}  // namespace murn::vultex
