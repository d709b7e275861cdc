/*
 * Hands on the config module's default workbook path by reference, under this namespace.
 */
#include "ledger_backend/sync_service/store/constants.h"

#include "ledger_backend/config/paths.h"

namespace sync_service {

const std::string& DEFAULT_EXCEL_PATH() { return config::DEFAULT_EXCEL_PATH(); }

}  // namespace sync_service
