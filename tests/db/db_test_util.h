#pragma once
// Helpers shared by the database tests: seed fixtures and whole-database snapshots.

#include <zlib.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"
#include "support/temp_dir.h"

namespace db_test {

inline std::string gzip(const std::string& data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline std::vector<std::string> column_names(db::LedgerConnection& conn, const std::string& table) {
  std::vector<std::string> names;
  for (const auto& row : conn.execute("PRAGMA table_info(" + table + ")")) {
    names.push_back(row["name"].get<std::string>());
  }
  return names;
}

// Every schema object and every row of every table, as text.
inline std::string snapshot(db::LedgerConnection& conn) {
  std::string out;
  std::vector<std::string> tables;
  for (const auto& row : conn.execute(
           "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name")) {
    out += common::dump_json(row.to_object()) + "\n";
    if (row["type"] == "table") tables.push_back(row["name"].get<std::string>());
  }
  for (const auto& table : tables) {
    for (const auto& row : conn.execute("SELECT * FROM " + table + " ORDER BY rowid")) {
      out += table + ": " + common::dump_json(row.to_object()) + "\n";
    }
  }
  return out;
}

inline std::string setting(db::LedgerConnection& conn, const std::string& key) {
  auto row = conn.query_one("SELECT value FROM app_settings WHERE key = ?", {key});
  return row ? (*row)[0].get<std::string>() : std::string("<absent>");
}

}  // namespace db_test
