#pragma once
// The sync service's pure rules: skin names, time stamps, platform codes. No database; a rule that
// needs the date takes it as an argument.

#include "ledger_backend/sync_service/rules/names.h"
#include "ledger_backend/sync_service/rules/platform.h"
#include "ledger_backend/sync_service/rules/time.h"
#include "ledger_backend/sync_service/rules/cost.h"
#include "ledger_backend/sync_service/rules/currency.h"
#include "ledger_backend/sync_service/rules/notes.h"
#include "ledger_backend/sync_service/rules/price.h"
#include "ledger_backend/sync_service/rules/raw_json.h"
#include "ledger_backend/sync_service/rules/consumed.h"
#include "ledger_backend/sync_service/rules/slots.h"
#include "ledger_backend/sync_service/rules/status.h"
#include "ledger_backend/sync_service/rules/wear.h"
