#pragma once
// The process start shared by the engine's two programs: build/quenlo (the packaged road, through
// commercial_entry::main) and build/quenlo-local (the hand-started road, run::main with its
// defaults).

namespace run {

// Prepares the process and runs `entry`, whose result becomes the exit status. In this order:
// the interrupt handling (an interrupt before the serve loop ends the process with status 130),
// the shipped HTTPS trust bundle, the modules' load-time values (an invalid QUENLO_PORT fails
// here), the recorded process arguments, then `entry`. A ParserExit gives its status; any other
// failure gives 1 after "启动失败 (<kind>): <message>" on standard error. Main thread, first thing
// in the program's main.
int run_entry_program(int argc, char** argv, int (*entry)());

}  // namespace run
