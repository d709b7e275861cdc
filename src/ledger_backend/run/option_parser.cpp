/*
 * Turns a list of command-line arguments into values held by name as text, integer or flag.
 * Options are registered first, and their order is also that of the usage and help texts. Parsing
 * starts from the defaults and overwrites them as arguments match. Help and usage errors print
 * their text and leave by throwing ParserExit, with 0 and 2.
 */
#include "ledger_backend/run/option_parser.h"

#include <iostream>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/unicode.h"

namespace run {
namespace {

std::string metavar_of(const std::string& dest) { return common::to_upper(dest); }

// A value that looks like an option (and not like a negative number) cannot be an option's value.
bool looks_like_option(const std::string& arg) {
  // A lone "-" is accepted as a value.
  if (arg.size() < 2 || arg[0] != '-') return false;
  // "-5" reads as a number and may be a value; "-x" does not and may not.
  return !common::parse_float_text(arg).has_value();
}

}  // namespace

std::string ParsedOptions::text(const std::string& dest) const {
  return optional_text(dest).value_or("");
}

std::optional<std::string> ParsedOptions::optional_text(const std::string& dest) const {
  auto it = values.find(dest);
  if (it == values.end()) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  // An integer is given in decimal, so 80 comes back as "80"; a flag gives no text at all.
  if (const auto* i = std::get_if<std::int64_t>(&it->second)) return std::to_string(*i);
  return std::nullopt;
}

std::int64_t ParsedOptions::integer(const std::string& dest) const {
  auto it = values.find(dest);
  if (it != values.end()) {
    if (const auto* i = std::get_if<std::int64_t>(&it->second)) return *i;
  }
  // Asking for an integer that was never registered as one is a programming mistake, so it throws
  // instead of giving a default.
  throw std::logic_error("option " + dest + " holds no integer");
}

bool ParsedOptions::flag(const std::string& dest) const {
  auto it = values.find(dest);
  if (it == values.end()) return false;
  const auto* b = std::get_if<bool>(&it->second);
  return b != nullptr && *b;
}

OptionParser::OptionParser(std::string program, std::string description)
    : program_(std::move(program)), description_(std::move(description)) {}

void OptionParser::add_value(const std::string& option, const std::string& dest,
                             OptionValue default_value, const std::string& help, bool integer) {
  options_.push_back({option, dest, true, integer, std::move(default_value), help});
}

void OptionParser::add_flag(const std::string& option, const std::string& dest,
                            const std::string& help) {
  options_.push_back({option, dest, false, false, false, help});
}

std::string OptionParser::format_usage() const {
  std::string usage = "usage: " + program_ + " [-h]";
  for (const Option& o : options_) {
    usage += " [" + o.option + (o.takes_value ? " " + metavar_of(o.dest) : "") + "]";
  }
  return usage + "\n";
}

std::string OptionParser::format_help() const {
  std::string help = format_usage() + "\n" + description_ + "\n\noptions:\n";
  help += "  -h, --help            show this help message and exit\n";
  for (const Option& o : options_) {
    std::string name = o.option + (o.takes_value ? " " + metavar_of(o.dest) : "");
    help += "  " + name + "\n                        " + o.help + "\n";
  }
  return help;
}

// Does not return: the callers go on to use values, such as a parsed number, that exist only when
// no error was raised.
void OptionParser::error(const std::string& message) const {
  std::cerr << format_usage() << program_ << ": error: " << message << std::endl;
  throw ParserExit(2);
}

const OptionParser::Option* OptionParser::find(const std::string& name) const {
  for (const Option& o : options_) {
    // An exact name wins before prefixes are tried. With --port and --port-file registered,
    // "--port" finds the first, while "--port-" can only mean the second.
    if (o.option == name) return &o;
  }
  std::vector<const Option*> candidates;
  for (const Option& o : options_) {
    if (o.option.starts_with(name)) candidates.push_back(&o);
  }
  // With the same two options, "--po" fits both and ends in a usage error that lists them.
  if (candidates.size() > 1) {
    std::string names;
    for (const Option* o : candidates) names += (names.empty() ? "" : ", ") + o->option;
    error("ambiguous option: " + name + " could match " + names);
  }
  return candidates.empty() ? nullptr : candidates.front();
}

ParsedOptions OptionParser::parse(const std::vector<std::string>& args) const {
  ParsedOptions parsed;
  // Every registered dest gets an entry, so the lookups find one even when the option was not
  // given.
  for (const Option& o : options_) parsed.values[o.dest] = o.default_value;
  std::vector<std::string> unrecognized;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Acts as soon as it is reached: a bad value before it is reported first, while unrecognized
    // arguments before it are not reported.
    if (arg == "-h" || arg == "--help") {
      std::cout << format_help() << std::flush;
      throw ParserExit(0);
    }
    if (arg == "--") {
      // There are no positional arguments, so whatever follows "--" is refused; a closing "--"
      // with nothing after it passes.
      unrecognized.insert(unrecognized.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (!arg.starts_with("--") || arg.size() == 2) {
      unrecognized.push_back(arg);
      continue;
    }
    std::size_t eq = arg.find('=');
    // "--port=80" has its "=" at 6, giving the name "--port" and the value "80". Without "=", eq
    // is npos and the whole argument is the name.
    std::string name = arg.substr(0, eq);
    const Option* option = find(name);
    if (option == nullptr) {
      unrecognized.push_back(arg);
      continue;
    }
    if (!option->takes_value) {
      if (eq != std::string::npos) error("argument " + option->option + ": ignored explicit argument '" + arg.substr(eq + 1) + "'");
      parsed.values[option->dest] = true;
      continue;
    }
    std::string value;
    if (eq != std::string::npos) {
      // Taken as it stands, so the "=" form can pass an empty value or one that starts with a
      // dash.
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
      // Advances the loop as well, so the value is not read again as an argument of its own.
      value = args[++i];
    } else {
      error("argument " + option->option + ": expected one argument");
    }
    if (option->integer) {
      std::optional<std::int64_t> number = common::parse_int_text(value);
      if (!number) error("argument " + option->option + ": invalid int value: '" + value + "'");
      // A repeated option overwrites the earlier value, so the last one counts.
      parsed.values[option->dest] = *number;
    } else {
      parsed.values[option->dest] = value;
    }
  }
  // Checked after the loop, so one message names them all and a later --help still gets its turn.
  if (!unrecognized.empty()) {
    std::string joined;
    for (const auto& a : unrecognized) joined += (joined.empty() ? "" : " ") + a;
    error("unrecognized arguments: " + joined);
  }
  return parsed;
}

}  // namespace run
