/*
 * Reads and changes the application settings, which are stored as text in app_settings, and finds
 * or creates the accounting periods they can refer to. get_settings merges stored text with
 * defaults into typed values, and the rate functions build on it. Updates are checked, stored
 * field by field and read back inside one immediate transaction. The period functions all end in
 * ensure_in_open_transaction and differ in who owns the transaction and whether the caller learns
 * that a row was created.
 */
#include "ledger_backend/db/settings.h"

#include <cmath>
#include <map>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/schema.h"

namespace db {

namespace {

constexpr double FEE_RATE_FALLBACK = 0.025;

// A linear search through the ordered defaults; a key that is not listed gives an empty text.
std::string default_text(const std::string& key) {
  for (const auto& [k, v] : DEFAULT_SETTINGS) {
    if (k == key) return v;
  }
  return {};
}

void store_setting(LedgerConnection& conn, const char* sql, const std::string& text) {
  conn.execute(sql, {text});
}

}  // namespace

// Reads the whole table once and then picks out three keys, so other rows, such as seed versions,
// do not appear in the result.
common::Json get_settings(LedgerConnection& conn) {
  std::map<std::string, std::string> stored;
  conn.for_each_row("SELECT key, value FROM app_settings", {}, [&stored](const Row& row) {
    stored[common::text_form(row[0])] = common::text_form(row[1]);
    return true;
  });
  // The default text replaces only an absent row. A stored text that does not parse goes straight
  // to the numeric fallback of its setting, not to DEFAULT_SETTINGS.
  auto text_of = [&stored](const std::string& key) {
    auto it = stored.find(key);
    return it != stored.end() ? it->second : default_text(key);
  };
  common::Json settings = common::Json::object();
  settings["est_sell_fee_rate"] =
      common::parse_float_text(text_of("est_sell_fee_rate")).value_or(FEE_RATE_FALLBACK);
  auto period = stored.find("default_period");
  // The period is plain text and needs no parsing; without a row it is \"auto\", whatever the
  // defaults list holds.
  settings["default_period"] = period != stored.end() ? period->second : std::string("auto");
  settings["usd_cny_rate"] =
      common::parse_float_text(text_of("usd_cny_rate")).value_or(USD_CNY_FALLBACK_RATE);
  return settings;
}

// Returns the rate as the settings show it, so a stored zero comes back as 0.0. Code that converts
// amounts uses conversion_usd_cny_rate instead.
double stored_usd_cny_rate(LedgerConnection& conn) {
  return common::member_or_null(get_settings(conn), "usd_cny_rate").get<double>();
}

double conversion_usd_cny_rate(LedgerConnection& conn) {
  const double rate = stored_usd_cny_rate(conn);
  // Only an exact zero is replaced; a stored 7.2 is returned unchanged.
  return rate == 0.0 ? USD_CNY_FALLBACK_RATE : rate;
}

common::Json update_settings(LedgerConnection& conn, const common::Json& updates) {
  return with_immediate_transaction(
      conn, [&updates](ImmediateTransaction& scope) { return update_settings_in_scope(scope, updates); });
}

// For callers that already hold an immediate transaction. Fields are checked and stored one after
// the other, so a bad exchange rate throws after a good fee rate was written; the enclosing
// transaction has to undo that. A missing or null field keeps its stored value.
common::Json update_settings_in_scope(ImmediateTransaction& scope, const common::Json& updates) {
  LedgerConnection& conn = scope.connection();
  auto field = [&updates](const char* key) -> const common::Json* {
    // Updates that are not an object count as having no fields, so nothing is written and the
    // current settings are returned.
    if (!updates.is_object()) return nullptr;
    auto it = updates.find(key);
    return it != updates.end() ? &*it : nullptr;
  };

  if (const common::Json* raw = field("est_sell_fee_rate"); raw != nullptr && !raw->is_null()) {
    const char* invalid = "预估卖出手续费率必须是有效有限数值";
    // finite_only keeps out infinities and NaN. NaN in particular would slip through the range
    // test below, since both of its comparisons would be false.
    std::optional<double> rate = common::read_number(*raw, {.finite_only = true});
    if (!rate) throw common::ValueError(invalid);
    // Both ends are allowed: 0 means no fee and 0.5 is the highest accepted rate.
    if (*rate < 0.0 || *rate > 0.5) {
      throw common::ValueError("预估卖出手续费率必须在 0 到 0.5 之间（例如 0.025 代表 2.5%）");
    }
    store_setting(conn,
                  "INSERT INTO app_settings(key, value) VALUES('est_sell_fee_rate', ?) "
                  "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                  common::format_float(*rate));
  }

  if (const common::Json* raw = field("usd_cny_rate"); raw != nullptr && !raw->is_null()) {
    const char* invalid = "USD/CNY 汇率必须是有效有限数值";
    const char* out_of_range = "USD/CNY 汇率必须大于 0 且不超过 100";
    std::optional<double> rate = common::read_number(*raw, {.finite_only = true});
    if (!rate) throw common::ValueError(invalid);
    if (*rate <= 0.0 || *rate > 100.0) throw common::ValueError(out_of_range);
    // The range was tested on the unrounded value, but the four-decimal text is what gets stored.
    // 7.123456 becomes \"7.1235\" and is read back as that, while 0.00004 passes the range test
    // and then rounds to \"0.0000\".
    std::string text = common::format_fixed(*rate, 4);
    // A positive rate that rounds to 0.0000 would be stored as a zero rate and zero every USD
    // conversion; it is as unusable as 0 itself.
    if (text == "0.0000") throw common::ValueError(out_of_range);
    store_setting(conn,
                  "INSERT INTO app_settings(key, value) VALUES('usd_cny_rate', ?) "
                  "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                  text);
  }

  // Unlike the rates, any falsy value is skipped here, not just null, so it cannot clear the
  // stored period.
  if (const common::Json* raw = field("default_period"); raw != nullptr && common::is_truthy(*raw)) {
    std::string name = common::strip(common::text_form(*raw));
    // The period is created before the setting names it, in the same transaction. \"auto\" in any
    // letter case is a mode and not a period, so no row is made for it. A name that strips to
    // nothing is rejected by the period check.
    if (common::to_lower(name) != "auto") ensure_period_in_scope(scope, name, std::nullopt);
    store_setting(conn,
                  "INSERT INTO app_settings(key, value) VALUES('default_period', ?) "
                  "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                  name);
  }

  // Read back through the normal path, so the caller sees the values after formatting and
  // rounding.
  return get_settings(conn);
}

namespace {

constexpr std::string_view FIND_PERIOD_SQL = "SELECT id FROM periods WHERE name = ?";

// Returns the stripped name, which is the form used for both look-up and insert, so surrounding
// spaces cannot make a second period. \"auto\" is refused in any letter case because the
// default_period setting gives it a special meaning.
std::string checked_period_name(const std::string& name) {
  std::string trimmed = common::strip(name);
  if (trimmed.empty()) throw common::ValueError("账期名称不能为空");
  if (common::to_lower(trimmed) == "auto") throw common::ValueError("账期名称不能为 auto");
  return trimmed;
}

// Expects a name already checked and stripped, because the SQL compares it exactly as given.
std::optional<std::int64_t> period_id(LedgerConnection& conn, const std::string& trimmed) {
  if (auto existing = conn.query_one(FIND_PERIOD_SQL, {trimmed})) return (*existing)[0].get<std::int64_t>();
  return std::nullopt;
}

// The period found or created in whatever transaction the connection has open (or the implicit one
// its insert opens); commits nothing.
EnsuredPeriod ensure_in_open_transaction(LedgerConnection& conn, const std::string& name,
                                         std::optional<std::int64_t> sort_order) {
  const std::string trimmed = checked_period_name(name);
  if (const auto existing = period_id(conn, trimmed)) return {*existing, false};
  std::int64_t order = 0;
  // A given order applies only to a new row; a period that already exists returned above with its
  // order unchanged.
  if (sort_order) {
    order = *sort_order;
  } else {
    auto row = conn.query_one("SELECT COALESCE(MAX(sort_order), 0) AS m FROM periods");
    const Value& m = (*row)["m"];
    // New periods go last, with a gap of 10 that leaves room to place others between: a highest
    // order of 30 gives 40, and an empty table gives 10.
    order = (m.is_number() ? m.get<std::int64_t>() : 0) + 10;
  }
  // Another connection may have created the name since the look-up above: then its row is the
  // one wanted, found again under the write lock this insert took.
  conn.execute("INSERT OR IGNORE INTO periods(name, sort_order) VALUES (?, ?)", {trimmed, order});
  // The row id is read only after a real insert, since an ignored one leaves the id of some
  // earlier insert in place.
  if (conn.changes() > 0) return {conn.last_insert_rowid(), true};
  const auto found = period_id(conn, trimmed);
  // OR IGNORE also passes over constraint conflicts other than a taken name, so an ignored insert
  // does not prove that the period exists.
  if (!found) throw common::LedgerError("period missing after its creation was ignored: " + trimmed);
  return {*found, false};
}

}  // namespace

// A bad name throws here before any transaction is opened. The look-up is repeated inside the
// transaction, because the period may have been created between the two.
EnsuredPeriod ensure_period_created(LedgerConnection& conn, const std::string& name,
                                    std::optional<std::int64_t> sort_order) {
  // A period that exists is answered without taking the write lock.
  if (const auto existing = period_id(conn, checked_period_name(name))) return {*existing, false};
  return with_immediate_transaction(conn, [&](ImmediateTransaction& scope) {
    return ensure_period_created_in_scope(scope, name, sort_order);
  });
}

// Runs in the caller's immediate transaction, so the new period is committed or undone together
// with the caller's other writes.
EnsuredPeriod ensure_period_created_in_scope(ImmediateTransaction& scope, const std::string& name,
                                             std::optional<std::int64_t> sort_order) {
  return ensure_in_open_transaction(scope.connection(), name, sort_order);
}

std::int64_t ensure_period(LedgerConnection& conn, const std::string& name, std::optional<std::int64_t> sort_order) {
  return ensure_period_created(conn, name, sort_order).id;
}

std::int64_t ensure_period_in_scope(ImmediateTransaction& scope, const std::string& name,
                                    std::optional<std::int64_t> sort_order) {
  return ensure_period_created_in_scope(scope, name, sort_order).id;
}

// Takes a bare connection instead of a scope and does not commit; a new period lasts only if the
// caller commits.
std::int64_t ensure_period_uncommitted(LedgerConnection& conn, const std::string& name,
                                       std::optional<std::int64_t> sort_order) {
  return ensure_in_open_transaction(conn, name, sort_order).id;
}

}  // namespace db
