// Recipe-metadata routes not built yet: they answer like an unknown route.
#include "ledger_backend/server/request_handler.h"

namespace server {

void LedgerRequestHandler::_handle_recipe_meta_status() {
  throw ApiError(404, "接口不存在: GET /api/recipe-meta/status");
}
void LedgerRequestHandler::_handle_recipe_meta_refresh() {
  throw ApiError(404, "接口不存在: POST /api/recipe-meta/refresh");
}

}  // namespace server
