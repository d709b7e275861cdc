// The paged list fetches: one page loop shared by the three lists, the page-0 probe, the
// contract-record fallback and the de-duplication key of a page entry.
#include <algorithm>
#include <array>
#include <unordered_set>

#include "ledger_backend/clients/cs_contract/client.h"
#include "ledger_backend/common/unicode.h"

namespace cs_contract {
namespace {

using common::Json;

constexpr std::string_view PURCHASE_ORDERS_PATH = "/api/purchase-orders";
constexpr std::string_view SELL_ORDERS_PATH = "/api/sell-order/list";
constexpr std::string_view CONTRACT_RECORDS_ALL_PATH = "/api/contract_record/all";
constexpr std::string_view CONTRACT_RECORDS_COMPLETED_PATH = "/api/contract_record/completed";
constexpr std::string_view CONTRACT_RECORDS_PENDING_PATH = "/api/contract_record/pending";

// The first key with a usable value wins, so an entry holding both "orderId" and "id" is known by
// its "orderId"; reordering the list changes which entries count as duplicates.
constexpr std::string_view ENTRY_ID_KEYS[] = {"orderId", "order_id", "recordId", "record_id", "id", "OrderId"};
constexpr std::string_view PLATFORM_KEYS[] = {"platform", "platformName", "source", "Platform"};
constexpr std::string_view RECORD_STATUS_KEYS[] = {"status", "Status", "state", "State"};

// Statuses of "/api/contract_record/all" that mean the platform has no such list.
constexpr std::array<int, 4> FALLBACK_STATUSES = {400, 404, 405, 501};

// Aliases are compared with lower-cased text, so a new one must be written in lower case or it
// never matches. Several spellings share a code so that one order named in two ways gets one key.
constexpr std::pair<std::string_view, std::string_view> PLATFORM_KEY_ALIASES[] = {
    {"buff", "BUFF"},    {"网易buff", "BUFF"},   {"youyou", "YOUYOU"},   {"youpin", "YOUYOU"},
    {"悠悠", "YOUYOU"},  {"悠悠有品", "YOUYOU"}, {"csfloat", "CSFLOAT"}, {"eco", "ECO"},
    {"ecosteam", "ECO"}, {"c5", "C5"},           {"c5game", "C5"},
};

// Builds the query with page and size first; an extra parameter of the same name replaces the
// value in place, so no name is sent twice. With size 20, an extra {"size", "50"} gives size=50
// once.
net::QueryParams page_query(std::int64_t page, std::int64_t size, const net::QueryParams& extra) {
  net::QueryParams query = {{"page", std::to_string(page)}, {"size", std::to_string(size)}};
  for (const auto& param : extra) {
    auto same = std::find_if(query.begin(), query.end(), [&](const auto& p) { return p.first == param.first; });
    if (same != query.end()) {
      same->second = param.second;
    } else {
      query.push_back(param);
    }
  }
  return query;
}

// A server that counts pages from 0 answers page 1 with a Spring page whose "number" is 1.
bool page_zero_skipped(const Json& reply) {
  // Three marks must agree: a "number" equal to 1, a "content" list and a "totalElements" member.
  // One alone could belong to another reply format. The number is compared as a double, so 1 and
  // 1.0 both match.
  if (!reply.is_object()) return false;
  auto number = reply.find("number");
  auto content = reply.find("content");
  return number != reply.end() && number->is_number() && number->get<double>() == 1.0 && content != reply.end() &&
         content->is_array() && reply.contains("totalElements");
}

// Adds the page's new entries to `items`; returns how many were new.
std::size_t add_new_entries(const Json& reply, std::vector<Json>& items, std::unordered_set<std::string>& seen_ids,
                            std::size_t* batch_size) {
  std::size_t added = 0;
  std::size_t batch = 0;
  for (const Json& entry : extract_list(reply)) {
    // Anything but an object is neither counted nor kept, which is how the normalizers get their
    // precondition that each entry is an object.
    if (!entry.is_object()) continue;
    // Counted before the duplicate check: a page of 20 objects with 5 already seen gives batch 20
    // and added 15. _paginate needs both numbers, as an empty page and a repeated page are
    // different reasons to stop.
    ++batch;
    std::string key = _entry_key(entry);
    // An entry without an id has an empty key, cannot be matched and is kept as new each time it
    // appears.
    if (!key.empty() && !seen_ids.insert(std::move(key)).second) continue;
    items.push_back(entry);
    ++added;
  }
  if (batch_size != nullptr) *batch_size = batch;
  return added;
}

// Turns the raw entries into rows one to one and in order, so items keeps its length. The raw
// pages are moved rather than copied, which leaves the argument used up. Row must be named by the
// caller, since no parameter reveals it.
template <typename Row, typename Normalize>
PagedFetchResult<Row> normalized(PagedFetchResult<Json>&& raw, Normalize normalize) {
  PagedFetchResult<Row> out;
  out.items.reserve(raw.items.size());
  for (const Json& entry : raw.items) out.items.push_back(normalize(entry));
  out.raw_pages = std::move(raw.raw_pages);
  out.page_count = raw.page_count;
  return out;
}

}  // namespace

// Folds the platform's spelling into one code: "Youpin" becomes "youpin" and then "YOUYOU", while
// an unlisted "Steam" becomes "STEAM". No platform gives "".
std::string _platform_key(const Json& entry) {
  std::string text = common::to_lower(_to_str(_pick(entry, PLATFORM_KEYS)));
  if (text.empty()) return "";
  for (const auto& [alias, code] : PLATFORM_KEY_ALIASES) {
    if (text == alias) return std::string(code);
  }
  return common::to_upper(text);
}

// Joins platform code and id, as in "BUFF|123", so equal ids on two platforms stay two entries.
// Without a platform the key is "|123"; without an id it is "", which add_new_entries reads as not
// comparable.
std::string _entry_key(const Json& entry) {
  std::string id = _to_str(_pick(entry, ENTRY_ID_KEYS));
  if (id.empty()) return "";
  return _platform_key(entry) + "|" + id;
}

// Collects distinct entries page by page until one of the four numbered stop rules applies or the
// page limit is reached. A CsContractError from a numbered page leaves the method, and the pages
// gathered so far go with it; only the page-0 probe may fail quietly.
PagedFetchResult<Json> CsContractClient::_paginate(std::string_view path, std::int64_t max_pages,
                                                   std::int64_t page_size, const net::QueryParams& extra_params) {
  PagedFetchResult<Json> result;
  std::unordered_set<std::string> seen_ids;
  // A limit of zero or less still reads one page.
  const std::int64_t pages = std::max<std::int64_t>(1, max_pages);

  for (std::int64_t page = 1; page <= pages; ++page) {
    const net::QueryParams query = page_query(page, page_size, extra_params);
    Json reply = _request_page(path, query, page);

    // Asked only once, on the first reply, and handled before that reply's entries are added, so
    // the entries of page 0 come first in the result.
    if (page == 1 && page_zero_skipped(reply)) {
      const net::QueryParams probe_query = page_query(0, page_size, extra_params);
      std::optional<Json> probe;
      try {
        probe = _request_page(path, probe_query, 0);
      } catch (const CsContractError&) {
        // The probe is a courtesy: a platform that refuses page 0, or answers it with something
        // that is not JSON, is read from page 1 only.
      }
      if (probe) {
        // The batch size is not wanted here because the probe takes no part in the stop rules.
        // Page 0 is also outside the page limit: with a limit of 3, up to 4 pages can be stored.
        add_new_entries(*probe, result.items, seen_ids, nullptr);
        result.raw_pages.push_back(std::move(*probe));
      }
    }

    std::size_t batch = 0;
    const std::size_t added = add_new_entries(reply, result.items, seen_ids, &batch);
    // The entries and the total must be read before the next statement moves the reply away.
    const std::optional<std::int64_t> total = extract_total(reply);
    result.raw_pages.push_back(std::move(reply));

    if (batch == 0) break;  // 1: empty page
    // Ends the loop when a server answers pages past the end with entries it has already sent.
    if (added == 0) break;  // 2: nothing new
    if (total) {
      // Compared with the distinct entries of all pages so far, page 0 included. With a total of
      // 45 and pages of 20, the sizes 20, 40 and 45 stop the loop after the third page.
      if (static_cast<std::int64_t>(result.items.size()) >= *total) break;  // 3: total reached
      // A known total overrides the short-page rule, so a server that caps pages below the
      // requested size is still read on.
      continue;
    }
    // Without a total, a page of 13 where 20 were asked for is taken as the last.
    if (static_cast<std::int64_t>(batch) < page_size) break;  // 4: short page
  }
  result.page_count = static_cast<std::int64_t>(result.raw_pages.size());
  return result;
}

PagedFetchResult<PurchaseOrderRow> CsContractClient::fetch_purchase_orders(std::int64_t max_pages) {
  return normalized<PurchaseOrderRow>(_paginate(PURCHASE_ORDERS_PATH, max_pages),
                                      [](const Json& e) { return normalize_purchase_order(e); });
}

PagedFetchResult<SellOrderRow> CsContractClient::fetch_sell_orders(std::int64_t max_pages) {
  return normalized<SellOrderRow>(_paginate(SELL_ORDERS_PATH, max_pages),
                                  [](const Json& e) { return normalize_sell_order(e); });
}

// Reads the combined list, or the completed and pending lists when the platform has no combined
// one, then normalizes with each entry's position.
PagedFetchResult<ContractRecordRow> CsContractClient::fetch_contract_records(std::int64_t max_pages) {
  PagedFetchResult<Json> records;
  try {
    records = _paginate(CONTRACT_RECORDS_ALL_PATH, max_pages);
  } catch (const CsContractError& e) {
    const auto& status = e.status();
    // An error without a status, or with one outside the list such as 401 or 500, is passed on
    // unchanged: it does not show that the list is missing.
    if (!status || std::find(FALLBACK_STATUSES.begin(), FALLBACK_STATUSES.end(), *status) == FALLBACK_STATUSES.end()) {
      throw;
    }
    // Both lists are read before anything is merged, and an error from either leaves the method.
    // Each has the full page limit to itself.
    PagedFetchResult<Json> completed = _paginate(CONTRACT_RECORDS_COMPLETED_PATH, max_pages);
    PagedFetchResult<Json> pending = _paginate(CONTRACT_RECORDS_PENDING_PATH, max_pages);

    // Merged by the identity the normalizer gives a record, so a record is kept once (as its
    // completed entry) and no entry that the normalizer could name is lost. Entries without any
    // id cannot be matched across the two lists and are left out.
    records = {};
    // Shared by both merge calls; this is what lets the second list skip records of the first.
    std::unordered_set<std::string> seen;
    auto merge = [&](PagedFetchResult<Json>& list, const char* fallback_status) {
      for (Json& entry : list.items) {
        std::string id = _contract_record_identity(entry);
        if (id.empty() || !seen.insert(std::move(id)).second) continue;
        const Json* status_value = _pick(entry, RECORD_STATUS_KEYS);
        // The normalizer tries "status" first, so the list's own name becomes the row's status:
        // {"id": 7} from the pending list gets "pending". The added member also shows in the row's
        // raw_json, but not in the raw pages, which hold their own copies.
        if (status_value == nullptr || !common::is_truthy(*status_value)) entry["status"] = fallback_status;
        records.items.push_back(std::move(entry));
      }
      for (Json& page : list.raw_pages) records.raw_pages.push_back(std::move(page));
    };
    // The order decides which entry survives: a record present in both lists keeps its completed
    // form.
    merge(completed, "completed");
    merge(pending, "pending");
    records.page_count = static_cast<std::int64_t>(records.raw_pages.size());
  }

  // Done here rather than through normalized, whose callback receives the entry alone, without the
  // position that names a record lacking ids.
  PagedFetchResult<ContractRecordRow> out;
  out.items.reserve(records.items.size());
  for (std::size_t i = 0; i < records.items.size(); ++i) {
    out.items.push_back(normalize_contract_record(records.items[i], static_cast<std::int64_t>(i)));
  }
  out.raw_pages = std::move(records.raw_pages);
  out.page_count = records.page_count;
  return out;
}

}  // namespace cs_contract
