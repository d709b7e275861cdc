#include "ledger_backend/sync_service/store/constants.h"

#include "ledger_backend/config/paths.h"

namespace sync_service {

const std::string& SECRETS_PATH() { return config::STARTUP_SECRETS_PATH(); }

}  // namespace sync_service
