/*
 * Turns stored or incoming time values into local seconds, and a run's `now` text into a calendar
 * date, with `_parse_ts` deciding what counts as readable.
 */
#include <cstdio>

#include "ledger_backend/db/record_rows.h"
#include "ledger_backend/sync_service/matching/run_state.h"
#include "ledger_backend/sync_service/store/helpers.h"
#include "ledger_backend/sync_service/rules/time.h"

namespace sync_service::matching_detail {

std::optional<LocalSeconds> local_seconds(const common::Json& time_value) {
  const auto parsed = _parse_ts(time_value);
  if (!parsed) return std::nullopt;
  return parsed->naive_seconds();
}

std::optional<LocalSeconds> local_seconds(std::string_view time_text) {
  const auto parsed = _parse_ts(time_text);
  if (!parsed) return std::nullopt;
  return parsed->naive_seconds();
}

// Text is parsed straight from its bytes; other storage types go through their JSON form.
std::optional<LocalSeconds> local_seconds(const db::StoredValue& value) {
  return value.is_text() ? local_seconds(value.bytes) : local_seconds(value.to_json());
}

eco_furnace::EcoLocalDate run_date(std::string_view now) {
  // An unreadable `now` falls back to today's date rather than failing.
  if (const auto parsed = _parse_ts(now)) return {parsed->year, parsed->month, parsed->day};
  return eco_furnace::_eco_local_today();
}

}  // namespace sync_service::matching_detail
