/*
 * Suggests which furnaces may have consumed a producer's output, at most five per producer. The
 * constructor files every slot by asset id, wear, name group and hash, so that scoring a producer
 * looks only at slots some index returns. Scoring gathers those slots, keeps the best one of each
 * eligible furnace, and fills the places left with weaker suggestions at 0.55 taken in list order.
 * The indexes hold positions in the furnace list, so that list must stay unchanged once they are
 * built.
 */
#include "ledger_backend/sync_service/reconcile/reinvest_targets.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <unordered_set>

#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/sync_service/reconcile/link_undo.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "ledger_backend/sync_service/reuse/reuse.h"
#include "ledger_backend/sync_service/rules/names.h"
#include "ledger_backend/sync_service/store/constants.h"
#include "ledger_backend/sync_service/store/helpers.h"

namespace sync_service::reconcile_detail {

using common::Json;
using db::FurnaceMaterialRow;
using db::FurnaceRecordRow;
using db::StoredValue;

namespace {

// Joins several lambdas into one callable, for a comparison that is called with its arguments in
// either order.
template <typename... Calls>
struct Overloaded : Calls... {
  using Calls::operator()...;
};
template <typename... Calls>
Overloaded(Calls...) -> Overloaded<Calls...>;

// A slot's wear as common::read_number reads the value's JSON form, without making it: the wear
// rules read a slot's wear through it only, and fail for none, 0 or less alike.
double wear_read(const StoredValue& value) {
  switch (value.type) {
    case StoredValue::Type::Integer: return static_cast<double>(value.integer);
    case StoredValue::Type::Real: return value.real;
    case StoredValue::Type::Text: return common::read_number_text(value.bytes).value_or(0.0);
    // Null and the remaining types count as 0, like text that holds no number, and the wear index
    // leaves 0 out.
    default: return 0.0;
  }
}

std::optional<double> positive_wear(const StoredValue& value) {
  const auto number = common::read_number(value.to_json(), {.booleans = false, .finite_only = true});
  // Written as a negated comparison, so that zero, a negative number and NaN are all refused.
  if (!number || !(*number > 0)) return std::nullopt;
  return number;
}

// _parse_ts of a stored value, read as it reads the value's JSON form.
std::optional<LocalDateTime> parse_time(const StoredValue& value) {
  // An empty or zero value has no time; a value that is not text is turned into text before
  // parsing.
  if (!value.truthy()) return std::nullopt;
  if (value.is_text()) return _parse_ts(value.bytes);
  return _parse_ts(std::string_view(db::text_if_set(value)));
}


// A null `slot` suggests the furnace as a whole, with both slot fields null.
Json candidate(const TargetFurnace& target, const TargetSlot* slot, double confidence,
               const std::vector<std::string>& reasons) {
  Json entry = Json::object();
  entry["target_furnace_id"] = target.id;
  entry["recipe_name"] = target.recipe_name.to_json();
  entry["period_name"] = target.period_name.to_json();
  entry["occurred_at"] = target.occurred_at.to_json();
  entry["slot_index"] = slot ? Json(slot->slot_index) : Json(nullptr);
  entry["slot_item_name"] = slot ? slot->names->item_name.to_json() : Json(nullptr);
  entry["confidence"] = confidence;
  Json list = Json::array();
  for (const std::string& reason : reasons) list.push_back(reason);
  entry["match_reasons"] = list;
  return entry;
}

TargetFurnace target_with(std::int64_t id, const StoredValue& recipe_name, const StoredValue& period_name,
                          const StoredValue& occurred_at, const StoredValue& sale_status, const StoredValue& link) {
  TargetFurnace target;
  target.id = id;
  target.recipe_name = db::KeptValue(recipe_name);
  target.period_name = db::KeptValue(period_name);
  target.occurred_at = db::KeptValue(occurred_at);
  target.in_progress = db::text_form(sale_status) == "in_progress";
  target.time = parse_time(occurred_at);
  if (!link.is_null_or_empty_text()) {
    try {
      target.link = _to_int_id(link);
    } catch (const common::ValueError&) {
    }
  }
  return target;
}

}  // namespace

// Holds each name in two readings: `name` and `hash` go to reinvest_score, while the normalized
// forms are what the indexes are filed under.
SlotNames::SlotNames(const StoredValue& item_name, const StoredValue& hash_name)
    : item_name(item_name),
      name(trimmed_text(item_name)),
      hash(blank_zero_text(hash_name)),
      norm_name(sync_service::norm_name(item_name)),
      norm_hash(sync_service::norm_name(hash_name)) {}

TargetSlot::TargetSlot(const FurnaceMaterialRow& row)
    : TargetSlot(row.slot_index, row.paint_wear, row.slot_asset_id,
                 std::make_shared<const SlotNames>(row.item_name, row.hash_name)) {}

// Slots may share one SlotNames, and the index then works out its name forms once. `names` must
// not be null, since the index and the scoring dereference it.
TargetSlot::TargetSlot(const StoredValue& slot_index, const StoredValue& paint_wear, const StoredValue& slot_asset_id,
                       std::shared_ptr<const SlotNames> names)
    : slot_index(int_or_zero(slot_index)),
      wear(wear_read(paint_wear)),
      asset(trimmed_text(slot_asset_id)),
      names(std::move(names)) {}

TargetFurnace target_of(const FurnaceRecordRow& row) {
  return target_with(row.id, row.recipe_name, row.period_name, row.occurred_at, row.sale_status,
                     row.reinvested_to_furnace_id);
}

TargetFurnace target_of(const StoredValue& id, const StoredValue& recipe_name, const StoredValue& period_name,
                        const StoredValue& occurred_at, const StoredValue& sale_status, const StoredValue& link) {
  // Unlike a bad link, an id that is no integer throws here.
  return target_with(_to_int_id(id), recipe_name, period_name, occurred_at, sale_status, link);
}

TargetFurnace target_of(const Json& row) { return target_of(db::furnace_record_of(row)); }

ReinvestTargets::ReinvestTargets(std::vector<TargetFurnace> furnaces) : furnaces_(std::move(furnaces)) {
  // What a slot's names are filed under, worked out once for every slot that shares them.
  struct Filed {
    std::vector<std::size_t> groups;
    std::vector<SlotRef>* by_hash = nullptr;
  };
  // Keyed by the address of the shared names, not their text: two equal but separate SlotNames are
  // worked out twice, with the same outcome.
  std::unordered_map<const SlotNames*, Filed> filed;
  std::int64_t latest = LLONG_MIN;
  for (std::size_t f = 0; f < furnaces_.size(); ++f) {
    const TargetFurnace& target = furnaces_[f];
    // emplace keeps the first position if an id occurs twice.
    position_.emplace(target.id, f);
    if (target.time) {
      latest = std::max(latest, target.time->naive_seconds());
    } else {
      untimed_.push_back(f);
    }
    // A running maximum never falls, so it can be searched by halving even where single times are
    // out of order or absent. Times 10, none, 30, 20 are kept as 10, 10, 30, 30.
    latest_time_so_far_.push_back(latest);
    for (std::size_t s = 0; s < target.slots.size(); ++s) {
      const TargetSlot& slot = target.slots[s];
      const SlotRef ref{static_cast<std::uint32_t>(f), static_cast<std::uint32_t>(s)};
      if (!slot.asset.empty()) by_asset_.push_back(ref);
      // Only finite wears above zero are filed; a NaN would also break the ordering that the sort
      // below and the later range search depend on.
      if (std::isfinite(slot.wear) && slot.wear > 0) by_wear_.emplace_back(slot.wear, ref);
      const auto [it, added] = filed.try_emplace(slot.names.get());
      Filed& names = it->second;
      if (added) {
        if (!slot.names->norm_hash.empty()) names.by_hash = &by_hash_[slot.names->norm_hash];
        for (const std::string& form : _skin_name_forms(slot.names->norm_name)) {
          const std::size_t group = names_.add(form);
          // Group numbers come from names_, so the table grows to hold the highest one seen. One
          // slot can be filed in several groups, one per form of its name.
          if (group >= by_name_group_.size()) by_name_group_.resize(group + 1);
          names.groups.push_back(group);
        }
      }
      if (names.by_hash != nullptr) names.by_hash->push_back(ref);
      for (std::size_t group : names.groups) by_name_group_[group].push_back(ref);
    }
  }
  // equal_range in indexed_slots needs this order by asset id.
  std::stable_sort(by_asset_.begin(), by_asset_.end(),
                   [&](SlotRef a, SlotRef b) { return slot_of(a).asset < slot_of(b).asset; });
  std::sort(by_wear_.begin(), by_wear_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // Runs once all forms are added, before any lookup through related.
  names_.build();
}

// Follows the links from the furnace at `start`. If 7 already feeds 5, then 7 reaches 5, and
// putting 5's output into 7 would close a loop. The visited set ends a loop that does not contain
// `target_id`, and an id outside the list ends the walk with false.
bool ReinvestTargets::chain_reaches(std::size_t start, std::int64_t target_id) const {
  std::unordered_set<std::int64_t> visited;
  std::optional<std::int64_t> current = furnaces_[start].id;
  while (current && visited.insert(*current).second) {
    if (*current == target_id) return true;
    const auto it = position_.find(*current);
    if (it == position_.end()) return false;
    current = furnaces_[it->second].link;
  }
  return false;
}

Json ReinvestTargets::score(const Json& source) const { return score(db::furnace_record_of(source)); }

// Rules out the producer itself, a furnace in progress, one earlier than the producer and one
// whose output leads back to it. Equal times pass, and so does a furnace when either time is
// unknown.
bool ReinvestTargets::eligible(std::size_t f, const Producer& producer) const {
  const TargetFurnace& target = furnaces_[f];
  if (target.id == producer.id || target.in_progress) return false;
  if (producer.time && target.time && *target.time < *producer.time) return false;
  return !chain_reaches(f, producer.id);
}

// Gathers slots that might match by any one trait. Being found here proves nothing yet:
// reinvest_score decides in strongest, and a slot it gives 0 is dropped.
std::vector<ReinvestTargets::SlotRef> ReinvestTargets::indexed_slots(const FurnaceRecordRow& source,
                                                                     const Producer& producer) const {
  std::vector<SlotRef> found;
  const auto add_all = [&](const std::vector<SlotRef>& refs) { found.insert(found.end(), refs.begin(), refs.end()); };
  if (!producer.asset.empty()) {
    const auto [from, to] = std::equal_range(
        by_asset_.begin(), by_asset_.end(), producer.asset,
        Overloaded{[&](SlotRef ref, const std::string& text) { return slot_of(ref).asset < text; },
                   [&](const std::string& text, SlotRef ref) { return text < slot_of(ref).asset; }});
    found.insert(found.end(), from, to);
  }
  if (const auto wear = positive_wear(source.output_wear)) {
    // The range is wider than the tolerance on purpose: for wear w and tolerance t it reaches from
    // w - 2t to w + 2t, and the tiny extra term keeps rounding from losing a slot at the edge.
    const double margin = 2 * REINVEST_WEAR_TOLERANCE + 1e-12;
    auto it = std::lower_bound(by_wear_.begin(), by_wear_.end(), *wear - margin,
                               [](const auto& entry, double value) { return entry.first < value; });
    for (; it != by_wear_.end() && it->first <= *wear + margin; ++it) found.push_back(it->second);
  }
  const auto visit_group = [&](std::size_t group) { add_all(by_name_group_[group]); };
  if (!trimmed(source.output_name_d).empty()) {
    for (const std::string& form : _skin_name_forms(sync_service::norm_name(source.output_name_d))) {
      names_.related(form, visit_group);
    }
  }
  const std::string hash = sync_service::norm_name(source.output_hash_name);
  if (!hash.empty()) {
    // The producer's hash name is looked up among the slot names as well as among the slot hashes.
    names_.related(hash, visit_group);
    if (const auto it = by_hash_.find(hash); it != by_hash_.end()) add_all(it->second);
  }
  // A slot can be found through several indexes. Sorting brings its copies together for unique to
  // remove, and puts each furnace's slots side by side, which strongest relies on.
  std::sort(found.begin(), found.end(),
            [](SlotRef a, SlotRef b) { return a.furnace != b.furnace ? a.furnace < b.furnace : a.slot < b.slot; });
  found.erase(std::unique(found.begin(), found.end(),
                          [](SlotRef a, SlotRef b) { return a.furnace == b.furnace && a.slot == b.slot; }),
              found.end());
  return found;
}

// Takes `found` sorted by furnace and handles one run of equal furnaces at a time, so each furnace
// yields at most one entry.
std::vector<ReinvestTargets::Scored> ReinvestTargets::strongest(const Producer& producer,
                                                                const std::vector<SlotRef>& found) const {
  std::vector<Scored> scored;
  for (std::size_t i = 0; i < found.size();) {
    const std::size_t f = found[i].furnace;
    std::size_t end = i;
    while (end < found.size() && found[end].furnace == f) ++end;
    if (eligible(f, producer)) {
      Scored best{f, 0.0, nullptr, {}, {}};
      for (std::size_t k = i; k < end; ++k) {
        const TargetSlot& slot = furnaces_[f].slots[found[k].slot];
        // The slot score of _reinvest_candidates_for_slot, on the slot's kept members.
        ReinvestScore slot_score = reinvest_score(producer.asset, producer.wear, producer.name,
                                                                producer.hash, slot.asset, slot.wear,
                                                                slot.names->name, slot.names->hash);
        // Strictly greater, so on a tie the slot that stands first in the furnace is kept, and a
        // confidence of 0 never picks a slot.
        if (slot_score.confidence > best.confidence) {
          best.confidence = slot_score.confidence;
          best.slot = &slot;
          best.reasons = std::move(slot_score.reasons);
        }
      }
      if (best.confidence > 0) {
        best.occurred_text = db::text_form(furnaces_[f].occurred_at);
        scored.push_back(std::move(best));
      }
    }
    i = end;
  }
  // Highest confidence first, then the earlier time compared as text, then list position, which
  // makes the order the same on every run.
  std::stable_sort(scored.begin(), scored.end(), [&](const Scored& a, const Scored& b) {
    if (a.confidence != b.confidence) return a.confidence > b.confidence;
    if (a.occurred_text != b.occurred_text) return a.occurred_text < b.occurred_text;
    return a.furnace < b.furnace;
  });
  return scored;
}

// Merges two walks by list position: `timed` over the furnaces from the starting point on, and
// `untimed` over those without a time. With times 10, none, 30 and a producer at 20, the running
// maxima are 10, 10, 30, so `timed` starts at position 2; the untimed furnace at 1 is taken first,
// then the one at 2.
void ReinvestTargets::add_weaker(const Producer& producer, const std::unordered_set<std::size_t>& scored,
                                 Json& result) const {
  // The furnaces list is already in time order, so the walk starts where the times reach the
  // producer's (untimed furnaces pass the time test wherever they stand) and stops at the fifth.
  static const std::vector<std::string> free_slot_reason = {"更新的炉子存在未匹配材料槽位"};
  static const std::vector<std::string> later_reason = {"时间上晚于当前产物，可能二次合成"};
  const auto& source_time = producer.time;
  std::size_t timed = 0;
  if (source_time) {
    const std::int64_t from = source_time->naive_seconds();
    // Every timed furnace before this position is earlier than the producer, because even the
    // maximum up to there is below its time.
    timed = static_cast<std::size_t>(std::lower_bound(latest_time_so_far_.begin(), latest_time_so_far_.end(), from) -
                                     latest_time_so_far_.begin());
  }
  std::size_t untimed = 0;
  while (result.size() < 5) {
    std::size_t f = 0;
    // Without a producer time the walk starts at 0 and passes every furnace itself, so the untimed
    // list is not needed.
    const bool have_untimed = source_time && untimed < untimed_.size();
    if (have_untimed && (timed >= furnaces_.size() || untimed_[untimed] < timed)) {
      f = untimed_[untimed++];
    } else if (timed < furnaces_.size()) {
      f = timed++;
      if (source_time && !furnaces_[f].time) continue;  // reached through the untimed list
    } else {
      break;
    }
    // Furnaces with a scored slot are already in the result; eligible still has to refuse an early
    // one, since times after the starting point may be out of order.
    if (scored.contains(f) || !eligible(f, producer)) continue;
    const TargetFurnace& target = furnaces_[f];
    if (!target.slots.empty()) {
      result.push_back(candidate(target, &target.slots.front(), 0.55, free_slot_reason));
    } else if (target.time && (!source_time || *target.time >= *source_time)) {
      // A furnace without slots has only its time to speak for it, so an untimed one is not
      // suggested. If the producer has no time, having one is enough.
      result.push_back(candidate(target, nullptr, 0.55, later_reason));
    }
  }
}

// Returns an empty list for a producer that is already linked or has no physical identity.
Json ReinvestTargets::score(const FurnaceRecordRow& source) const {
  Json result = Json::array();
  if (!source.reinvested_to_furnace_id.is_null_or_empty_text()) return result;
  if (!_output_has_physical_identity(source)) return result;
  // Asset, name and hash are read with the same helpers as the slots' own, so that reinvest_score
  // compares like with like.
  const Producer producer{.id = source.id,
                          .time = parse_time(source.occurred_at),
                          .asset = trimmed_text(source.result_asset_id),
                          .wear = wear_number(source.output_wear),
                          .name = trimmed_text(source.output_name_d),
                          .hash = blank_zero_text(source.output_hash_name)};
  const std::vector<Scored> scored = strongest(producer, indexed_slots(source, producer));
  std::unordered_set<std::size_t> scored_furnaces;
  for (const Scored& entry : scored) scored_furnaces.insert(entry.furnace);
  for (const Scored& entry : scored) {
    // A sixth scored furnace returns here; with exactly five the loop ends and add_weaker adds
    // nothing, as its own limit is already reached.
    if (result.size() >= 5) return result;
    result.push_back(candidate(furnaces_[entry.furnace], entry.slot, entry.confidence, entry.reasons));
  }
  // The rest are the weaker suggestions at 0.55.
  add_weaker(producer, scored_furnaces, result);
  return result;
}

}  // namespace sync_service::reconcile_detail
