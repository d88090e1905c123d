/*
 * Builds SQL text with question-mark placeholders and collects the bound values beside it, then
 * hands both to exec_sql or query_rows. Where stores conditions and values in the order they are
 * added, so the nth placeholder belongs to the nth value. The row functions depend on that order
 * when they put their own column values in front of those of the Where.
 */
#include "runtime/sql.hpp"

namespace kav {

std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

Where& Where::add(std::string clause, Json value) {
  clauses_.push_back(std::move(clause));
  params_.push_back(std::move(value));
  return *this;
}

Where& Where::add(std::string clause, Params values) {
  clauses_.push_back(std::move(clause));
  for (auto& v : values) params_.push_back(std::move(v));
  return *this;
}

Where& Where::add_if(std::string clause, const std::optional<std::string>& value) {
  if (value) add(std::move(clause), Json(*value));
  return *this;
}

Where& Where::add_if(std::string clause, const std::optional<int64_t>& value) {
  if (value) add(std::move(clause), Json(*value));
  return *this;
}

Where& Where::add_in(std::string_view column, const Params& values) {
  if (values.empty()) {
    // The constant condition 0 is false for every row. It adds no value, so placeholders and
    // values still agree in number.
    clauses_.push_back("0");
    return *this;
  }
  return add(std::string(column) + " IN (" + placeholders(values.size()) + ")", values);
}

std::string Where::sql() const {
  std::string out;
  // Clauses are joined without parentheses, so one containing OR must bring its own, because AND
  // binds tighter.
  for (const auto& c : clauses_) out += (out.empty() ? " WHERE " : " AND ") + c;
  return out;
}

int insert_row(Db& db, std::string_view table, const ColumnValues& values, std::string_view verb) {
  std::string names;
  Params params;
  for (const auto& [name, value] : values.items()) {
    names += (names.empty() ? "\"" : ", \"") + name + "\"";
    params.push_back(value);
  }
  return exec_sql(db,
                  std::string(verb) + " INTO " + std::string(table) + " (" + names + ") VALUES (" +
                      placeholders(params.size()) + ")",
                  params);
}

int update_rows(Db& db, std::string_view table, const ColumnValues& values, const Where& where) {
  if (values.empty()) return 0;
  std::string sets;
  Params params;
  for (const auto& [name, value] : values.items()) {
    sets += (sets.empty() ? "\"" : ", \"") + name + "\" = ?";
    params.push_back(value);
  }
  // SET stands before WHERE in the text, so its values come first: two columns and one id
  // condition bind as a, b, id. An empty Where adds no text, and the update then reaches every
  // row.
  for (const auto& p : where.params()) params.push_back(p);
  return exec_sql(db, "UPDATE " + std::string(table) + " SET " + sets + where.sql(), params);
}

Json select_rows(Db& db, std::string_view select, const Where& where, std::string_view tail) {
  std::string sql(select);
  sql += where.sql();
  if (!tail.empty()) sql += " " + std::string(tail);
  return query_rows(db, sql, where.params());
}

}  // namespace kav
