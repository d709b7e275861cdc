#pragma once
// The column tables of db's typed rows: each row type lists its columns once, as (name, member),
// and its statements, statement readers and map readers are made from that one list. Private to
// db's row readers.

#include <cstddef>
#include <string>
#include <string_view>

#include "ledger_backend/common/values.h"
#include "ledger_backend/db/furnace_rows.h"
#include "ledger_backend/db/statement.h"

namespace db::column_table {

template <typename Row>
struct Column {
  std::string_view name;
  KeptValue Row::*field;
};

// "p.a, p.b, ..." for the columns, each after `prefix`.
template <typename Row, std::size_t N>
std::string column_list(const Column<Row> (&columns)[N], std::string_view prefix) {
  std::string list;
  for (const Column<Row>& column : columns) {
    if (!list.empty()) list += ", ";
    list += prefix;
    list += column.name;
  }
  return list;
}

// Reads the columns from position `first` on.
template <typename Row, std::size_t N>
void read_columns(const PreparedStatement& stmt, int first, Row& row, const Column<Row> (&columns)[N]) {
  for (const Column<Row>& column : columns) row.*(column.field) = KeptValue(stmt.column(first++));
}

// The row read from a map of column -> value: a column the map lacks, or a map that is not an
// object, reads as null; each member as kept_value_of keeps it.
template <typename Row, std::size_t N>
Row row_of(const common::Json& map, const Column<Row> (&columns)[N]) {
  Row row;
  if (!map.is_object()) return row;
  for (const Column<Row>& column : columns) {
    if (const common::Json* value = common::member(map, column.name)) row.*(column.field) = kept_value_of(*value);
  }
  return row;
}

}  // namespace db::column_table
