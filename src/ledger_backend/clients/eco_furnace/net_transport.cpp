/*
 * Turns the client's request description into the net module's form, sends it through the injected
 * sender or else a one-off call, and passes on just the status and body of the reply.
 */
#include "ledger_backend/clients/eco_furnace/net_transport.h"

namespace eco_furnace {

net::HttpRequest NetTransport::to_net_request(const EcoHttpRequest& request) {
  net::HttpRequest out;
  out.method = request.method;
  out.url = net::append_query(request.url, request.params);
  for (const auto& [name, value] : request.headers) out.headers.add(name, value);
  if (request.json_body) {
    common::JsonWriteOptions options;
    options.compact = true;
    out.body = common::dump_json(*request.json_body, options);
    // Checked after the caller's headers are copied, so a Content-Type given there is kept.
    if (!out.headers.contains("Content-Type")) out.headers.add("Content-Type", "application/json");
  }
  out.timeout = request.timeout;
  return out;
}

EcoHttpResponse NetTransport::request(const EcoHttpRequest& request) {
  net::HttpRequest outgoing = to_net_request(request);
  net::HttpReply reply = sender_ ? sender_->send(outgoing) : net::send_request(outgoing);
  return EcoHttpResponse{reply.status, std::move(reply.body)};
}

}  // namespace eco_furnace
