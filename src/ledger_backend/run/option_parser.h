#pragma once
// A small command-line parser for the engine's entry points: long options with a value
// ("--port 0" or "--port=0") or without (flags), the usual -h/--help, unique prefixes of long
// options, generated usage and help. Errors print the usage and a message on standard error.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace run {

// Thrown when parsing ends the program: after the help (status 0) or after a usage error
// (status 2). The text has already been written.
class ParserExit : public std::exception {
 public:
  explicit ParserExit(int status) : status_(status) {}
  int status() const { return status_; }
  const char* what() const noexcept override { return "command line ends the program"; }

 private:
  int status_;
};

using OptionValue = std::variant<std::monostate, std::string, std::int64_t, bool>;

class ParsedOptions {
 public:
  std::map<std::string, OptionValue> values;

  // The text of a value option; the empty text when it holds none.
  std::string text(const std::string& dest) const;
  // The text of a value option, or nullopt when it holds none.
  std::optional<std::string> optional_text(const std::string& dest) const;
  std::int64_t integer(const std::string& dest) const;
  bool flag(const std::string& dest) const;
};

class OptionParser {
 public:
  OptionParser(std::string program, std::string description);

  // A value option; `integer` converts the value as decimal integer text.
  void add_value(const std::string& option, const std::string& dest, OptionValue default_value,
                 const std::string& help, bool integer = false);
  void add_flag(const std::string& option, const std::string& dest, const std::string& help);

  // Parses `args` (without the program name). Throws ParserExit for --help and for errors.
  ParsedOptions parse(const std::vector<std::string>& args) const;

  std::string format_usage() const;
  std::string format_help() const;

 private:
  struct Option {
    std::string option;
    std::string dest;
    bool takes_value;
    bool integer;
    OptionValue default_value;
    std::string help;
  };

  [[noreturn]] void error(const std::string& message) const;
  const Option* find(const std::string& name) const;

  std::string program_;
  std::string description_;
  std::vector<Option> options_;
};

}  // namespace run
