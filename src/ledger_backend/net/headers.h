#pragma once
// An ordered list of HTTP header fields with ASCII case-insensitive lookup by name.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

  // Appends a field; an earlier field of the same name stays where it is.
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces the value of the first field named `name` and drops the later ones, or appends.
  void set(std::string_view name, std::string value);

  // The values of every field named `name`, joined with ", "; nullopt when there is none.
  std::optional<std::string> get(std::string_view name) const;
  bool contains(std::string_view name) const;

  // The fields in their order, names as given.
  const std::vector<Field>& fields() const { return fields_; }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace net
