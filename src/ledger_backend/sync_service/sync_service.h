#pragma once
// The sync service: the platform side of the engine. Include this header, or the one of the
// concern you need.

#include "ledger_backend/sync_service/context.h"
#include "ledger_backend/sync_service/errors.h"
#include "ledger_backend/sync_service/matching/matching.h"
#include "ledger_backend/sync_service/platform_clients.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "ledger_backend/sync_service/reuse/reuse.h"
#include "ledger_backend/sync_service/runs/runs.h"
#include "ledger_backend/sync_service/settings/connection_tests.h"
#include "ledger_backend/sync_service/rules/rules.h"
#include "ledger_backend/sync_service/settings/qr_login.h"
#include "ledger_backend/sync_service/store/store.h"
