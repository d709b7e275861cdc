#pragma once
// The writes of the records API: a new record, an update of one, a new period; and the record as
// the API shows it after a write. Each takes a connection the caller opened and closes.

#include <cstdint>
#include <optional>
#include <string>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"

namespace records {

// A request body of a record write with its occurred_at already normalised (null when the body
// has none).
struct RecordWrite {
  common::Json body;
  common::Json occurred_at;
};

// Checks the body's occurred_at (_parse_occurred_at). Throws common::ValueError.
RecordWrite _record_write(common::Json body);

// Inserts a record: the defaults, the editable fields of the body, the resolved period (created
// when new), the sale status given or derived, and the lock list of the fields set. Commits and
// returns the new id. Throws common::ValueError for a refused field.
std::int64_t _create_record(db::LedgerConnection& conn, RecordWrite write);

// Merges the body into record `record_id` and writes it back, in one write transaction with any
// new period; an unsold record gives up its platform sell order. False (nothing written) when
// there is no such record. Throws common::ValueError for a refused field.
bool _update_record(db::LedgerConnection& conn, std::int64_t record_id, RecordWrite write);

// The stored record `record_id` as an EnrichedRecord; none when there is no such record.
std::optional<common::Json> _enriched_record(db::LedgerConnection& conn, std::int64_t record_id);

// The name of a new period from the body's name: trimmed, neither empty nor auto (any case).
// Throws common::ValueError.
std::string _new_period_name(const common::Json& body);

// A period as the API shows it: {id, name, sort_order, created}; `created` tells whether this
// call created it.
struct PeriodAnswer {
  common::Json period;
  bool created = false;
};

// The period called `name`, created when the ledger has none (a concurrent request that wins
// the insert counts as having found it).
PeriodAnswer _create_period(db::LedgerConnection& conn, const std::string& name);

// The number of stored records.
std::int64_t _record_count(db::LedgerConnection& conn);

}  // namespace records
