/*
 * Thin adapters that let the sync service share the common and ECO client conversion rules, plus
 * one writer that keeps two copies of the credentials in step.
 */
#include "ledger_backend/sync_service/store/values.h"

#include "ledger_backend/clients/eco_furnace/envelope.h"
#include "ledger_backend/common/values.h"

namespace sync_service {

using common::Json;

std::string _scalar_str(const Json& value) { return common::scalar_text(value); }

Json qr_public_state(const Json& value) { return eco_furnace::_to_qr_state(value); }

void _write_back(Json& secrets, const std::string& section, const config::SecretFields& fields,
                 const SyncContext& ctx) {
  // Memory changes first, so if the save throws, the document already holds the new fields.
  config::set_secret_fields(secrets, section, fields);
  config::save_secret_fields(ctx.secrets_path, section, fields);
}

}  // namespace sync_service
