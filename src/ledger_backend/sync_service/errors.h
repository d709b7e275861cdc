#pragma once
// The sync service's own error type.

#include "ledger_backend/common/errors.h"

namespace sync_service {

// A sync that cannot start now because another one is already writing; the sync-run endpoint
// answers it with 409. No fields beyond the message.
class SyncServiceError : public common::LedgerError {
 public:
  using LedgerError::LedgerError;
};

}  // namespace sync_service
