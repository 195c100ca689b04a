#pragma once
// The service: the caller's entry to the object interface. It keeps only the installation
// root (configuration directory + "/../../"), loads nothing and starts no thread; after
// construction it is read only, so any number of threads may use it at once.
#include <string>

#include "api_base/api_object.h"

namespace murn::vultex {

class VultexServiceImpl : public apiObject {};

class VultexService : public VultexServiceImpl {
public:
    // Fails with 0x4fc4b5b9 on a null path, 0x4fc4b5ba on a path that names nothing, 0x4fc4b5bb
    // on one that names no folder and 0x4fc4b5bc on a folder that holds no configuration file
    // (.xml, .yml), each naming the path; the path is not normalised.
    explicit VultexService(const char* conf_dir);
    ~VultexService() override;

    const std::string& installationRoot() const { return installation_root_; }

private:
    std::string installation_root_;
};

// "3.25.00", written with one call of the stream's write.
constexpr const char* kVersionText = "3.25.00";

}  // namespace murn::vultex
