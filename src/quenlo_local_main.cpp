// The engine started by hand: prepares the process, then runs the start-up with its defaults (a
// capability token optional, the console banner, and the one-time read-only workbook import into
// an empty ledger).
#include <optional>

#include "ledger_backend/run/entry_program.h"
#include "ledger_backend/run/startup.h"

int main(int argc, char** argv) {
  return run::run_entry_program(argc, argv, [] { return run::main(std::nullopt); });
}
