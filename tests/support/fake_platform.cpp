/*
 * Serves a test's canned answers over HTTPS and logs what the client sent. The TLS server hands
 * over each parsed request, from_wire splits its query, answer() logs it and calls the handler
 * registered for its method and path, and to_wire turns the result into reply bytes. Handlers run
 * on the server's connection threads while the test thread adds routes and reads the log, so mu_
 * guards both.
 */
#include "support/fake_platform.h"

#include <memory>

#include "ledger_backend/common/ascii.h"
#include "ledger_backend/net/headers.h"

namespace test_support {
namespace {

// Decodes one name or value of a query: "a%2Fb+c" gives "a/b c". A "%" without two hex digits
// after it is kept as it stands, as in "5%" or "%zz".
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && common::hex_digit_value(text[i + 1]) >= 0 &&
               common::hex_digit_value(text[i + 2]) >= 0) {
      out += static_cast<char>(common::hex_digit_value(text[i + 1]) * 16 + common::hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// "/p?a=1&b" gives path "/p", query "a=1&b" and the params ("a", "1") and ("b", "").
PlatformRequest from_wire(const Request& wire) {
  PlatformRequest req;
  req.method = wire.method;
  std::size_t q = wire.path.find('?');
  req.path = wire.path.substr(0, q);
  if (q != std::string::npos) req.query = wire.path.substr(q + 1);
  std::string_view rest = req.query;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    std::size_t eq = pair.find('=');
    // Decoded only after the split at "&" and "=", so an escaped "%26" or "%3D" stays inside its
    // value instead of dividing it.
    req.params.emplace_back(form_decode(pair.substr(0, eq)),
                            eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  req.headers = wire.header_list;
  req.body = wire.body;
  return req;
}

// http_reply adds Content-Length and "Connection: close", so an answer's own headers carry
// neither.
Reply to_wire(const PlatformAnswer& answer) { return http_reply(answer.status, answer.body, answer.headers); }

}  // namespace

std::optional<std::string> PlatformRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (common::ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> PlatformRequest::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return std::nullopt;
}

common::Json PlatformRequest::json() const { return common::parse_json(body); }

PlatformAnswer PlatformAnswer::json(int status, const common::Json& value) {
  return {status, {"Content-Type: application/json"}, common::dump_json(value)};
}

PlatformAnswer PlatformAnswer::json_text(int status, std::string text) {
  return {status, {"Content-Type: application/json"}, std::move(text)};
}

PlatformAnswer PlatformAnswer::html(int status, std::string html) {
  return {status, {"Content-Type: text/html; charset=utf-8"}, std::move(html)};
}

PlatformAnswer PlatformAnswer::empty(int status) { return {status, {}, ""}; }

PlatformAnswer PlatformAnswer::redirect(int status, std::string location) {
  return {status, {"Location: " + location}, ""};
}

common::Json spring_page(common::Json content, std::int64_t number, std::int64_t size, std::int64_t total_elements) {
  common::Json page = common::Json::object();
  page["content"] = std::move(content);
  page["number"] = number;
  page["size"] = size;
  page["totalElements"] = total_elements;
  return page;
}

// Each fake's CA is named after its first host: a test that trusts the CAs of several fakes in one
// bundle needs distinct issuer names, or the TLS check may pick another fake's CA for a leaf.
FakePlatform::FakePlatform(std::vector<std::string> hosts)
    : pki_(std::make_unique<TestPki>(hosts, "Fake Platform CA " + (hosts.empty() ? std::string() : hosts[0]))) {
  pki_->write_ca_pem(dir_.file("ca.pem"));
  // Started in the body, once all members exist, because a request can reach answer() as soon as
  // the server runs.
  server_ =
      std::make_unique<TlsTestServer>(*pki_, [this](const Request& wire) { return to_wire(answer(from_wire(wire))); });
}

// mu_, routes_ and log_ are declared after server_ and so would be destroyed before it. Resetting
// the server first joins its threads while those members are still alive.
FakePlatform::~FakePlatform() { server_.reset(); }

void FakePlatform::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_[{method, path}] = std::move(handler);
}

void FakePlatform::script(const std::string& method, const std::string& path, std::vector<PlatformAnswer> answers) {
  struct Script {
    std::mutex mu;
    std::vector<PlatformAnswer> answers;
    std::size_t next = 0;
  };
  // Shared, because answer() copies the handler out of the map and the copies must advance one
  // counter.
  auto state = std::make_shared<Script>();
  state->answers = std::move(answers);
  on(method, path, [state](const PlatformRequest&) {
    std::lock_guard<std::mutex> lock(state->mu);
    if (state->answers.empty()) return PlatformAnswer::empty(500);
    // Clamped to the last index: with two answers, successive requests get 0, 1, 1, 1. An empty
    // script has returned above, where size() - 1 would wrap around.
    const PlatformAnswer& a = state->answers[std::min(state->next, state->answers.size() - 1)];
    ++state->next;
    return a;
  });
}

PlatformAnswer FakePlatform::answer(const PlatformRequest& request) {
  // Copied under the lock but called after its release, so a handler that blocks does not hold up
  // other requests, and one may itself call on() or requests().
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Logged before the lookup, so a request answered with 404 is in the log too.
    log_.push_back(request);
    auto it = routes_.find({request.method, request.path});
    if (it != routes_.end()) handler = it->second;
  }
  if (!handler) return PlatformAnswer::json(404, common::Json{{"message", "no route"}});
  return handler(request);
}

std::vector<PlatformRequest> FakePlatform::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

std::vector<PlatformRequest> FakePlatform::requests_to(const std::string& method, const std::string& path) const {
  std::vector<PlatformRequest> out;
  // requests() returns a copy, so moving entries out of it leaves log_ intact.
  for (auto& r : requests()) {
    if (r.method == method && r.path == path) out.push_back(std::move(r));
  }
  return out;
}

net::TestRoute FakePlatform::route() const { return server_->route(dir_.file("ca.pem")); }

std::shared_ptr<net::HttpSender> FakePlatform::sender() const { return std::make_shared<net::HttpClient>(route()); }

}  // namespace test_support
