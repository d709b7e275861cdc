/*
 * Runs the start-up steps in a fixed order, calls the given entry and turns its result or any
 * exception into an exit status. The set-up steps sit inside the same try block, so their failures
 * are reported like those of the entry.
 */
#include "ledger_backend/run/entry_program.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "ledger_backend/run/commercial_entry.h"
#include "ledger_backend/run/option_parser.h"
#include "ledger_backend/run/startup.h"
#include "ledger_backend/server/http_server.h"

namespace run {
namespace {

std::string current_exception_kind() {
  std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  // The demangled name is allocated with malloc, hence std::free as the deleter; if demangling
  // fails, the raw type name is used.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? name.get() : type->name();
}

}  // namespace

int run_entry_program(int argc, char** argv, int (*entry)()) {
  try {
    // An interrupt before the serve loop ends the process with status 130; during it, the loop
    // ends and the engine closes with status 0.
    server::install_interrupt_handler();
    commercial_entry::configure_tls_bundle();
    commercial_entry::load_modules();
    // Skips the program name; recorded before the entry runs, which may ask for the process
    // arguments.
    set_process_arguments(std::vector<std::string>(argv + 1, argv + argc));
    // A ParserExit thrown from here is no failed start: --help ends with 0 and a usage error with
    // 2.
    return entry();
  } catch (const ParserExit& exit) {
    return exit.status();
  } catch (const std::exception& error) {
    std::cerr << "启动失败 (" << current_exception_kind() << "): " << error.what() << std::endl;
    return 1;
  } catch (...) {
    std::cerr << "启动失败 (" << current_exception_kind() << ")" << std::endl;
    return 1;
  }
}

}  // namespace run
