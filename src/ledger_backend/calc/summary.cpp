/*
 * Folds the list in one in-order pass, hinting at later records while reading the current one.
 */
#include "ledger_backend/calc/summary.h"

#include "ledger_backend/calc/record_fields.h"

namespace calc {

common::Json summarize_records(const std::vector<common::Json>& records) {
  SummaryFieldReader reader;
  SummaryTotals totals;
  const std::size_t n = records.size();
  for (std::size_t i = 0; i < n; ++i) {
    // The table hint leads by four records because the member hint looks through that table.
    if (i + 8 < n) prefetch_object(records[i + 8]);
    if (i + 4 < n) reader.prefetch(records[i + 4]);
    totals.add(reader.read(records[i]));
  }
  return totals.finish().to_json();
}

}  // namespace calc
