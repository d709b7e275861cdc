#pragma once
// The sync service's store: module constants, value helpers and the sync log, the raw platform
// tables, ECO furnaces as ledger records and the linking of workbook records.

#include "ledger_backend/sync_service/store/constants.h"
#include "ledger_backend/sync_service/store/eco_records.h"
#include "ledger_backend/sync_service/store/excel_link.h"
#include "ledger_backend/sync_service/store/helpers.h"
#include "ledger_backend/sync_service/store/raw_tables.h"
#include "ledger_backend/sync_service/store/replace_time.h"
#include "ledger_backend/sync_service/store/values.h"
