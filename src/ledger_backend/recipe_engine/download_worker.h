#pragma once
// Downloading one price-dataset URL on a worker thread under a deadline.
//
// The caller waits for the worker's single result at most until the deadline; when it gives up
// it raises the cancel signal, leaves the open response and session to a detached thread that
// closes them, and fails at once. It never joins the worker and never waits for a close.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ledger_backend/common/json.h"
#include "ledger_backend/net/https_setup.h"
#include "ledger_backend/net/stream.h"
#include "ledger_backend/recipe_engine/bounded_reader.h"

namespace recipe_engine {

inline constexpr std::string_view PRICE_USER_AGENT = "Veska/1.2";

// The response and session a worker has open. Entries are only ever set (session first).
struct DownloadHolder {
  std::shared_ptr<net::HttpSession> session;
  std::shared_ptr<net::HttpResponse> resp;
};

// Downloads `url` and returns its decoded JSON value. `deadline` (a monotonic_now() instant)
// wins over `timeout` seconds. Throws RefreshTimeoutError when the deadline passes or any
// time-out occurs, otherwise the worker's own failure (non-200 status, a cap of the reader, a
// client or JSON error). Returns no later than about 0.01 s after the deadline. `route` is for
// tests (a loopback mirror); production passes none.
common::Json _default_fetch_json(const std::string& url, double timeout,
                                 std::optional<double> deadline = std::nullopt, const net::TestRoute& route = {});

// The response callback: returns for status 200; otherwise closes the response and throws
// PriceRefreshError "元数据接口返回非 200 状态码：<status>".
void _reject_non_200_response_hook(net::HttpResponse& resp);

// Closes the response's transport and then the session; either may be null; never throws; any
// thread, any number of times.
void _force_close_response(net::HttpResponse* resp, net::HttpSession* session) noexcept;

// Starts a detached thread that reads both holder entries under `state_lock` and force-closes
// them; returns at once.
void _spawn_nonblocking_cleanup(std::shared_ptr<std::mutex> state_lock,
                                std::shared_ptr<DownloadHolder> state);

// Waits up to `seconds` until every worker and clean-up thread started here has finished; whether
// they all have. For a program about to exit: a thread still releasing its connection then would
// leave that connection's memory unreleased.
bool _wait_for_background_threads(double seconds);

}  // namespace recipe_engine
