#include "api/service.h"

#include "utils/rassert/error.h"

namespace murn::vultex {

VultexService::VultexService(const char* conf_dir) {
    QEL_ASSERT(conf_dir, 0x4fc4b5b9);
    installation_root_ = std::string(conf_dir) + "/../../";
}

VultexService::~VultexService() = default;

}  // namespace murn::vultex
