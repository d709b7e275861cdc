#pragma once
// The per-connection set-up: creates what is missing, migrates older layouts in place, stores the
// default settings and merges the seed data.
//
// Every step tests before it acts, under reads only; SQLite's write lock is taken only by a step
// that has something to write. On an up-to-date database a call therefore writes nothing and never
// waits behind another connection's write transaction.

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ledger_backend/db/connection.h"
// The kept connection, init_db's counterpart for a connection kept between uses; here for the
// callers that open connections either way.
#include "ledger_backend/db/kept_connection.h"

namespace db {

// Opens a connection through get_connection and brings the database to the current schema, with
// the default settings and the seeds. Calls config::ensure_data_dir() first when `db_path` names
// DB_PATH() (compared component by component). Returns the connection with no transaction open;
// the caller closes it. Catches nothing: on any error the connection is closed without a commit
// and the error propagates (DatabaseError, filesystem or seed-file errors). Any thread.
LedgerConnection init_db(const std::string& db_path = DB_PATH(), double timeout = 30.0);

// Everything init_db does once the connection is open (the kept connection runs it again when
// something that could make it act has changed). Same errors as init_db.
void _set_up(LedgerConnection& conn);

// One addition to the layout of an older ledger: the column or index it adds, how the set-up and
// the kept connection's fast check tell that it is there, and the statements that add it (run in
// order; an empty text is skipped). The one list of them is _SCHEMA_ADDITIONS: the set-up adds
// every missing column first and then every missing index, each kind in list order. An index that
// names columns lists them in `columns`, and the set-up creates it only once every one of them
// exists: an older ledger whose table lacks one still upgrades, without that index.
struct SchemaAddition {
  enum class Check {
    Column,  // `name` is a column of `table`
    Index,   // sqlite_master holds an index called `name`
  };
  Check check;
  std::string_view table;
  std::string_view name;
  std::array<std::string_view, 2> sql;
  std::array<std::string_view, 3> columns{};  // of `table`, for an index; empty texts are skipped
};
extern const std::span<const SchemaAddition> _SCHEMA_ADDITIONS;

// The condition of the partial index idx_furnace_mat_open: the slots that are free or hold a
// reused output. A query that states it as one of its AND terms, word for word, reads those slots
// through the index.
inline constexpr std::string_view OPEN_SLOT_CONDITION =
    "(match_status IN ('unmatched', 'reinvested') OR match_source IN ('contract_snapshot', "
    "'raw_eco_output_reuse'))";

// True when sqlite_master holds an index named `name`.
bool _index_present(LedgerConnection& conn, const std::string& name);

// Adds the missing columns of skin_collections2, skin_price and recipe_titles. The additions join
// the connection's open transaction (one is opened when some column is missing and none is open).
void _migrate_recipe_meta_columns(LedgerConnection& conn);

// Rebuilds skin_price onto the key (en_name, wear) when it has another one: commits an open
// transaction, then copies in its own BEGIN IMMEDIATE transaction; for each key a positive price
// wins, then the greatest updated_at. Rolls back and re-throws on error. Does nothing (and touches
// no transaction) when the key is already right or the table is absent.
void _migrate_skin_price_pk(LedgerConnection& conn);

// Whether a raw order table carries the key (platform, order_id); a missing table, or one without
// stored statement, counts as present.
bool _platform_pk_present(LedgerConnection& conn, const std::string& name);

// Rebuilds the raw order tables that lack the composite key, together in one BEGIN IMMEDIATE
// transaction (an open transaction is committed first). Every row, every current column and every
// matched_furnace_id survive. Rolls back and re-throws on error; touches no transaction when
// nothing needs a rebuild.
void _migrate_order_tables_to_platform_pk(LedgerConnection& conn);

// Rebuilds one raw order table in the caller's transaction; never commits.
void _rebuild_order_table(LedgerConnection& conn, const std::string& name);

// Whether two path texts name the same path lexically: repeated separators, "." components and a
// trailing separator do not count; links and ".." are not resolved.
bool _same_path(const std::string& a, const std::string& b);

}  // namespace db
