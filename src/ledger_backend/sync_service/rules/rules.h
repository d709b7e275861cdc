#pragma once
// The sync service's pure rules: names and wear, time, platform codes. No database; a rule that
// needs the time takes it as an argument.

#include "ledger_backend/sync_service/rules/platform.h"
