#pragma once
// The process-wide set-up of the HTTPS client, the CA bundle it trusts, and the routing seam
// through which tests reach a loopback server under a real host name.

#include <string>
#include <vector>

namespace net {

// The CA bundle file shipped beside the program: "certs/cacert.pem" in the directory that holds
// the running executable. When the file exists the client trusts it and nothing else (no system
// store, no SSL_CERT_FILE / CURL_CA_BUNDLE override); when it is missing, libcurl's own built-in
// trust settings apply. Peer verification is never switched off.
std::string default_ca_bundle_path();

// Global libcurl set-up. The start-up calls it once on the main thread before any other thread
// exists (curl_global_init must not race with other threads); every session also calls it, so a
// program that never did still works. The first call fixes the CA bundle (`ca_bundle_path`, or
// default_ca_bundle_path() when empty); later calls change nothing.
void init_https_client(const std::string& ca_bundle_path = {});

// The CA bundle fixed by init_https_client.
std::string ca_bundle_path();

// Where a test wants a request's connection to go. Production code never fills one: it passes the
// default, empty value down to the client, and the client then resolves the URL's host normally
// and trusts the shipped bundle. Tests hand a filled value to the code under test through its own
// parameters (a function argument, a constructor option, a sender object), never through a global.
struct TestRoute {
  // libcurl CONNECT_TO entries, "host:443:127.0.0.1:port": the TLS name check still uses `host`.
  std::vector<std::string> connect_to;
  // A CA file that replaces the trusted bundle (the test's own CA, made at run time).
  std::string ca_bundle;

  bool empty() const { return connect_to.empty() && ca_bundle.empty(); }
};

}  // namespace net
