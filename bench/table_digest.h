#pragma once
// A digest of every row of the tables a pass writes, for comparing what two builds of a pass write
// on the same ledger. Columns stamped with the wall clock (a "now" default, or the pass's own
// wall-clock updated_at) would differ from run to run: stamp_columns() first sets updated_at, which
// no pass reads, to one constant, and print_digests() reads any stamp of the last hours as "now".
//
// Used when the environment sets BENCH_DIGEST: the benchmark then runs its pass once more, prints
// one line per table ("digest <table> <rows> <hex>") and rolls back.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/record_rows.h"

namespace bench_digest {

inline bool enabled() { return std::getenv("BENCH_DIGEST") != nullptr; }

inline constexpr const char* kStamp = "STAMP";

inline std::vector<std::string> stamped_columns(db::LedgerConnection& conn, const std::string& table) {
  std::vector<std::string> columns;
  for (const auto& row : conn.execute("SELECT name, dflt_value FROM pragma_table_info(?)", {table})) {
    const std::string name = row[0].get<std::string>();
    const bool now_default = row[1].is_string() && row[1].get<std::string>().find("now") != std::string::npos;
    if (now_default || name == "updated_at") columns.push_back(name);
  }
  return columns;
}

// Sets updated_at of `tables` to one constant, inside the caller's transaction.
inline void stamp_columns(db::LedgerConnection& conn, const std::vector<std::string>& tables) {
  for (const auto& table : tables) {
    for (const auto& column : stamped_columns(conn, table)) {
      if (column == "updated_at") conn.execute("UPDATE " + table + " SET " + column + " = '" + kStamp + "'");
    }
  }
}

// The local time `back` seconds ago.
inline std::string local_now(std::time_t back = 0) {
  const std::time_t t = std::time(nullptr) - back;
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// FNV-1a over every value with its storage class, rows in rowid order.
inline void print_digests(db::LedgerConnection& conn, const std::vector<std::string>& tables) {
  const std::string pass_start = local_now(6 * 3600);
  for (const auto& table : tables) {
    const auto stamped = stamped_columns(conn, table);
    std::string select;
    for (const auto& row : conn.execute("SELECT name FROM pragma_table_info(?)", {table})) {
      const std::string name = row[0].get<std::string>();
      if (!select.empty()) select += ", ";
      bool is_stamped = false;
      for (const auto& s : stamped) is_stamped = is_stamped || s == name;
      if (is_stamped) {
        select += "CASE WHEN " + name + " = '" + kStamp + "' THEN '" + kStamp + "' WHEN " + name + " >= '" +
                  pass_start + "' THEN 'now' ELSE " + name + " END";
      } else {
        select += name;
      }
    }
    std::uint64_t h = 1469598103934665603ULL;
    const auto mix = [&h](const void* data, std::size_t size) {
      const auto* p = static_cast<const unsigned char*>(data);
      for (std::size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ULL;
    };
    std::int64_t rows = 0;
    db::RecordCursor cursor(conn, "SELECT " + select + " FROM " + table + " ORDER BY rowid");
    while (cursor.next()) {
      ++rows;
      const auto row = cursor.row();
      for (std::size_t i = 0; i < row.size(); ++i) {
        const auto& v = row.at(i);
        const auto type = static_cast<unsigned char>(v.type);
        mix(&type, 1);
        if (v.type == db::StoredValue::Type::Integer) mix(&v.integer, sizeof v.integer);
        if (v.type == db::StoredValue::Type::Real) mix(&v.real, sizeof v.real);
        if (v.is_text() || v.type == db::StoredValue::Type::Blob) {
          const std::uint64_t size = v.bytes.size();
          mix(&size, sizeof size);
          mix(v.bytes.data(), v.bytes.size());
        }
      }
    }
    std::fprintf(stderr, "digest %s %lld %016llx\n", table.c_str(), static_cast<long long>(rows),
                 static_cast<unsigned long long>(h));
  }
}

}  // namespace bench_digest
