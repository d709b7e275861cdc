// The engine's executable: prepares the process, then runs the packaged entry (capability token
// mandatory, no banner, no start-up workbook import).
#include <optional>

#include "ledger_backend/run/commercial_entry.h"
#include "ledger_backend/run/entry_program.h"

int main(int argc, char** argv) {
  return run::run_entry_program(argc, argv, [] { return commercial_entry::main(std::nullopt); });
}
