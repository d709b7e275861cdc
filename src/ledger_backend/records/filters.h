#pragma once
// The date selectors shared by the record list, summary, analytics and CSV export: date_from and
// date_to (an inclusive range of days), month (a month by date or by a period named after it) and
// date_month (a calendar month by date only).

#include <optional>
#include <string>
#include <string_view>

#include "ledger_backend/common/json.h"
#include "ledger_backend/records/enrich.h"

namespace records {

using QueryValue = std::optional<std::string>;

// The trimmed day key YYYY-MM-DD of a query value, or the empty text when none was given.
// Throws common::ValueError naming `name` for a malformed value or a day that does not exist.
std::string _parse_day_param(const QueryValue& value, std::string_view name);

// The trimmed month key YYYY-MM (month 01..12), or the empty text. Throws common::ValueError.
std::string _parse_month_param(const QueryValue& value, std::string_view name = "month");

// The four selectors, validated in the order date_from, date_to, month, date_month.
struct DateSelectors {
  std::string start;
  std::string end;
  std::string month_key;
  std::string day_month_key;

  bool empty() const {
    return start.empty() && end.empty() && month_key.empty() && day_month_key.empty();
  }
  // True when the record passes every given selector.
  bool keeps(const common::Json& record) const;
  // The same for a record known by its effective day and its period_name.
  bool keeps_day(const std::string& day, const common::Json& period_name) const;
  // The same with the period_name in its text form when true ("" otherwise), as the month
  // selector compares it.
  bool keeps_day_text(const std::string& day, std::string_view period_text) const;
};

// Validates the raw query values (first failure wins, then the range check).
// Throws common::ValueError.
DateSelectors _parse_date_selectors(const QueryValue& date_from, const QueryValue& date_to,
                                    const QueryValue& month, const QueryValue& date_month);

// The records that pass the selectors, in input order (the input itself when none is given).
RecordList _filter_by_date(RecordList records, const QueryValue& date_from = {},
                           const QueryValue& date_to = {}, const QueryValue& month = {},
                           const QueryValue& date_month = {});

}  // namespace records
