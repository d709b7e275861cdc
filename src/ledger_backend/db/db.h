#pragma once
// The ledger database module: connection, schema, set-up, settings, periods and seeds.

#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/db/schema.h"
#include "ledger_backend/db/seed.h"
#include "ledger_backend/db/settings.h"
