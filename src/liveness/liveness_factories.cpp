/*
 * Creates the depth, IR and 2D liveness estimators from a configuration file. Each public factory
 * gives createByKey its error codes, the key to read and a table of variant names with constructor
 * functions. createByKey opens the file, lets chooseVariant match the key's value to the table,
 * and calls the chosen function with the configuration and the root. Adding a variant takes only a
 * new table entry, given a class constructible from those two arguments.
 */
#include "liveness/liveness_factories.h"

#include <initializer_list>
#include <string>

#include "config/factory_config.h"
#include "liveness/cascade_liveness.h"
#include "liveness/depth_liveness_cnn.h"
#include "liveness/depth_liveness_simple.h"
#include "liveness/ir_liveness_cnn.h"
#include "liveness/liveness_2d_v1.h"
#include "liveness/liveness_2d_v2.h"

namespace murn::vultex {
namespace {

// One table row: the name used in the configuration and a plain function that builds the variant.
// The common signature lets classes with different types stand in one list.
template <class T>
using Variant = std::pair<const char*, std::unique_ptr<T> (*)(const ConfigWithOverrides& config, const std::string& root)>;

// T is the interface returned and V the class built; V must derive from T for the returned pointer
// to convert. Naming both arguments gives a function whose address fits Variant<T>.
template <class T, class V>
std::unique_ptr<T> make(const ConfigWithOverrides& config, const std::string& root) {
    return std::make_unique<V>(config, root);
}

// Borrows the caller's arrays without copying them, so they must stay valid until the factory
// returns.
struct Overrides {
    std::int32_t count;
    const char* const* keys;
    const double* values;
};

// `key` names the implementation in the file; `errors` words the failures.
template <class T>
std::unique_ptr<T> createByKey(const char* ini_file, const Overrides& overrides, const char* key,
                               const FactoryErrors& errors, std::initializer_list<Variant<T>> variants) {
    // The file object is local and ends with this function, so a variant must take what it needs
    // from the configuration and root while it is constructed and keep no reference to them.
    FactoryConfig file(ini_file, errors, overrides.count, overrides.keys, overrides.values);
    return chooseVariant(file.config().getString(key), errors, variants)(file.config(), file.root());
}

}  // namespace

std::unique_ptr<DepthLivenessEstimatorImpl> createDepthLivenessEstimator(const char* ini_file,
                                                                         std::int32_t overridden_count,
                                                                         const char* const* overridden_keys,
                                                                         const double* overridden_values) {
    const FactoryErrors errors{"DepthLivenessEstimator", 0xe2e45994, 0x0b974f35, 0xbac9c89e,
                               "depth_liveness_impl_name"};
    // The interface type is written out because it cannot be deduced from the nested braces of the
    // table.
    return createByKey<DepthLivenessEstimatorImpl>(ini_file, {overridden_count, overridden_keys, overridden_values},
                                                   "depth_liveness_impl_name", errors,
                                                   {{"the_one", make<DepthLivenessEstimatorImpl, DepthLivenessEstimatorSimple>},
                                                    {"cnn", make<DepthLivenessEstimatorImpl, DepthLivenessEstimatorCNN>}});
}

std::unique_ptr<IRLivenessEstimatorImpl> createIRLivenessEstimator(const char* ini_file,
                                                                   std::int32_t overridden_count,
                                                                   const char* const* overridden_keys,
                                                                   const double* overridden_values) {
    // The second code, 0x5c76ed07, is also the second code of createLiveness2DEstimator; the other
    // two are used by this factory alone.
    const FactoryErrors errors{"IRLivenessEstimator", 0xbee0ee40, 0x5c76ed07, 0xe9d5151a, "ir_liveness_impl_name"};
    return createByKey<IRLivenessEstimatorImpl>(ini_file, {overridden_count, overridden_keys, overridden_values},
                                                "ir_liveness_impl_name", errors,
                                                {{"cnn", make<IRLivenessEstimatorImpl, IRLivenessEstimatorCNN>}});
}

std::unique_ptr<Liveness2DEstimatorImpl> createLiveness2DEstimator(const char* ini_file,
                                                                   std::int32_t overridden_count,
                                                                   const char* const* overridden_keys,
                                                                   const double* overridden_values) {
    FactoryErrors errors{"Liveness2DEstimator", 0xb47faae6, 0x5c76ed07, 0x10a0ad8b, "liveness2d_impl_name"};
    // Set after the braces, which fill only the first five members; the other two factories leave
    // this member at its default.
    errors.system_error_description = false;
    return createByKey<Liveness2DEstimatorImpl>(
        ini_file, {overridden_count, overridden_keys, overridden_values}, "liveness_2d_impl_name", errors,
        {{"the_one", make<Liveness2DEstimatorImpl, Liveness2DEstimatorV1>},
         {"the_two", make<Liveness2DEstimatorImpl, Liveness2DEstimatorV2>},
         {"cascade", make<Liveness2DEstimatorImpl, CascadeLivenessEstimator>}});
}

}  // namespace murn::vultex
