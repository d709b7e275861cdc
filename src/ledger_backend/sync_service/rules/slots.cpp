#include "ledger_backend/sync_service/rules/slots.h"

namespace sync_service {

std::string furnace_marker(long long furnace_id) {
  return std::string(FURNACE_MARKER_PREFIX) + std::to_string(furnace_id);
}

std::string raw_eco_marker(std::string_view raw_furnace_id) {
  return std::string(RAWECO_MARKER_PREFIX) + std::string(raw_furnace_id);
}

std::string reinvest_marker(long long consumer_id) {
  return std::string(REINVEST_MARKER_PREFIX) + std::to_string(consumer_id);
}

std::optional<std::string> marker_id(std::string_view marker) {
  const auto hash = marker.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  return std::string(marker.substr(hash + 1));
}

}  // namespace sync_service
