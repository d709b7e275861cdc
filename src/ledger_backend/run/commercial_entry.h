#pragma once
// The packaged engine's entry: the HTTPS trust bundle, the mandatory capability token, and the
// hand-over to run::main with the token required and the start-up import switched off.

#include <optional>
#include <string>
#include <vector>

namespace commercial_entry {

// The CA bundle shipped beside the program ("certs/cacert.pem" under the executable's directory).
std::string ca_bundle_path();

// When the shipped CA bundle exists, writes CURL_CA_BUNDLE and SSL_CERT_FILE (its path) and
// SSL_CERT_DIR (its directory) into the environment, each only when absent, and makes it the HTTPS
// client's only trust source. Runs the HTTPS client's global set-up. Main thread, before any other
// thread starts.
void configure_tls_bundle();

// Reads the configuration's load-time values (an invalid QUENLO_PORT throws here) and takes the
// server's defaults, before the command line is looked at.
void load_modules();

// Parses `argv` (the process arguments when nullopt), refuses a token shorter than 32 characters
// with exit status 2, else returns run::main(argv, true, true). Throws run::ParserExit for
// --help (0) and usage errors (2).
int main(const std::optional<std::vector<std::string>>& argv);

}  // namespace commercial_entry
