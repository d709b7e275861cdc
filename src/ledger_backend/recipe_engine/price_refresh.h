#pragma once
// Refreshing the stored reference prices from the first valid dataset mirror, within one budget.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/net/https_setup.h"
#include "ledger_backend/recipe_engine/bounded_reader.h"
#include "ledger_backend/recipe_engine/mirrors.h"

namespace recipe_engine {

// A fetch operation: (URL, seconds) -> the decoded dataset, or throws.
using PriceFetcher = std::function<common::Json(const std::string& url, double timeout_seconds)>;

// Tries the candidate mirrors (`price_urls`, or DEFAULT_PRICE_URLS when absent or empty; every
// entry must pass validate_recipe_meta_url) in order within min(`timeout`, 25 s), shortened by
// `deadline` (a monotonic_now() instant). The first dataset that parses is written in one
// write scope (BEGIN IMMEDIATE) on `conn` with the supplement prices, the recipe titles and the
// three refresh settings; a transaction the caller left open on `conn` is committed first, and
// the connection's busy timeout stays at the remaining budget afterwards.
// Returns the RecipeMetaStatus read after the commit followed by ok, updated_prices,
// supplement_added, titles_updated, source_url and message.
// Throws common::ValueError ("timeout 必须是数字", "timeout 必须大于 0", the URL check's
// messages) before anything is fetched; PriceRefreshError for every mirror failing or the budget
// running out (nothing of the refresh stored); db::DatabaseError and the errors of the title and
// supplement steps unchanged after a rollback. Runs on the caller's thread.
// `timeout` is a number or a numeric text. `fetcher` replaces the HTTPS download (tests); `route`
// sends the real download to a loopback mirror (tests); production passes neither.
common::Json refresh_recipe_meta(db::LedgerConnection& conn,
                                 const std::optional<std::vector<std::string>>& price_urls = std::nullopt,
                                 const common::Json& timeout = 20.0,
                                 std::optional<double> deadline = std::nullopt,
                                 const PriceFetcher& fetcher = nullptr,
                                 const net::TestRoute& route = {});

}  // namespace recipe_engine
