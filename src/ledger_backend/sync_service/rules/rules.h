#pragma once
// The sync service's pure rules: skin names, time stamps, platform codes. No database; a rule that
// needs the date takes it as an argument.

#include "ledger_backend/sync_service/rules/names.h"
#include "ledger_backend/sync_service/rules/platform.h"
#include "ledger_backend/sync_service/rules/time.h"
