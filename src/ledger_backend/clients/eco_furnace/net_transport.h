#pragma once
// The ECO client's exchanges over the engine's HTTPS client: the JSON body and the query are
// written here, the rest (TLS, CA bundle, no redirects, no proxy, time-out, response cap) is the
// net module's.

#include <memory>

#include "ledger_backend/clients/eco_furnace/client.h"
#include "ledger_backend/net/request.h"

namespace eco_furnace {

class NetTransport : public EcoTransport {
 public:
  // `sender` null: each exchange on a fresh net::HttpClient without a test route.
  explicit NetTransport(std::shared_ptr<net::HttpSender> sender = nullptr) : sender_(std::move(sender)) {}

  // The request as net sends it: the query appended to the URL, the headers in their order, the
  // body as compact UTF-8 JSON with Content-Type application/json unless a Content-Type is given.
  static net::HttpRequest to_net_request(const EcoHttpRequest& request);

  // One exchange; the errors of the net module (time-out, TLS, refused, too large) propagate.
  EcoHttpResponse request(const EcoHttpRequest& request) override;

 private:
  std::shared_ptr<net::HttpSender> sender_;
};

}  // namespace eco_furnace
