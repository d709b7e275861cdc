#pragma once
// ECO furnaces as ledger records: the record an ECO furnace becomes, or the refresh of the record
// already bound to it, under the fields the user locked by hand; and the rules it is made of.
//
// Nothing here begins, commits or rolls back: the inserts, updates and new periods join the
// caller's open transaction (the ECO step commits after its last furnace and rolls everything back
// on an error). Database errors propagate unchanged.

#include <optional>
#include <string>
#include <string_view>

#include "ledger_backend/clients/eco_furnace/furnace_rows.h"
#include "ledger_backend/db/connection.h"
#include <array>

namespace sync_service {

// ECO's standard furnace fee rate, in percent: the rate of a furnace whose open rate is missing
// or unreadable; a furnace charging another rate gets the automatic fee note.
inline constexpr double DEFAULT_ECO_FEE_RATE = 10.0;

// An ECO furnace is complete when its state, trimmed and lower-cased, contains one of these.
inline constexpr std::array<std::string_view, 10> _FURNACE_DONE_MARKERS = {
    "结束", "完成", "已开", "结算", "已结", "finished", "finish", "done", "closed", "complete"};

// True when the furnace never becomes a record: its state is 拼炉失败, 审核失败, 401 or 402, or the
// platform says (boolean false) that the account is not one of its users.
bool _eco_skip_record(const eco_furnace::EcoFurnaceRow& eco);

// True when the furnace reports an output: a name, hash name or asset id, or a positive reference
// or bidding price.
bool _eco_has_output(const eco_furnace::EcoFurnaceRow& eco);

// True when the furnace state, lower-cased, contains one of _FURNACE_DONE_MARKERS.
bool _furnace_is_complete(const eco_furnace::EcoFurnaceRow& eco);

// The note of a furnace that charges another fee than ECO's standard rate: "[Eco实际费率 12.5%]"
// (the rate as printf's %g writes it); "" for a free furnace or the standard rate (within 1e-9).
std::string _auto_note_for_eco(const eco_furnace::EcoFurnaceRow& eco, double fee_rate);

// "settled" when the bound record already has a sale price (`existing_sold` not null); else
// "in_progress" while pooling or replacing; else "pending_sale" with an output; else "settled"
// when finished; else "in_progress".
std::string _derive_sale_status(const eco_furnace::EcoFurnaceRow& eco, const common::Json* existing_sold);

// The workbook cut-off: the last modification time of the workbook at `workbook_path`, as local
// time "%Y-%m-%d %H:%M:%S" (fractions dropped), while the ledger holds workbook records and the
// file exists; nullopt otherwise. An error reading the file's status propagates.
std::optional<std::string> _excel_cutoff_timestamp(db::LedgerConnection& conn, const std::string& workbook_path);

// Creates the ledger record of one ECO furnace (source "eco_sync", period from `period` and the
// furnace's completion time, the period created when absent), or refreshes the record bound to it:
// a workbook record only gets its missing ECO identity and the completion time; an ECO record
// follows the platform except where the user locked a field. A furnace without id or in a skip
// state writes nothing; a finished furnace completed before `excel_cutoff` and not yet recorded is
// left to the workbook. `now` is the clock text of created_at/updated_at.
void _upsert_furnace_record_from_eco(db::LedgerConnection& conn, const eco_furnace::EcoFurnaceRow& eco,
                                     std::string_view period, std::string_view now,
                                     const std::optional<std::string>& excel_cutoff = std::nullopt);

}  // namespace sync_service
