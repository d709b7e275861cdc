/*
 * Runs HTTPS exchanges on libcurl's multi interface, in the thread of the caller. Opening
 * configures an easy handle, attaches it to the session's multi handle and drives it until the
 * final headers are in; reading drives it further whenever no buffered bytes are left. The
 * callbacks run inside curl_multi_perform and store headers, body bytes and exceptions in the
 * response, because an exception must not cross libcurl's C frames. Closing only sets a flag and
 * wakes the poll; the driving thread then throws.
 */
#include "ledger_backend/net/stream.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace net {
namespace {

static_assert(CURL_ERROR_SIZE <= 256, "the response's error buffer must hold libcurl's message");

CURLM* as_multi(void* p) { return static_cast<CURLM*>(p); }
CURL* as_easy(void* p) { return static_cast<CURL*>(p); }

std::string trim_header_blanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The value goes through C varargs unconverted, so callers must pass the exact type libcurl reads,
// hence the 1L literals and the casts.
template <typename T>
void set_opt(CURL* easy, CURLoption option, T value) {
  CURLcode rc = curl_easy_setopt(easy, option, value);
  if (rc != CURLE_OK) throw HttpClientError(std::string("curl_easy_setopt: ") + curl_easy_strerror(rc));
}

// Rounds up and never gives 0, which libcurl would take as its own default connect time-out:
// 0.0004 s becomes 1 ms.
long to_millis(double seconds) { return static_cast<long>(std::max(1.0, std::ceil(seconds * 1000.0))); }

// A header field as one libcurl list entry. A field libcurl would otherwise drop ("Name:" means
// "remove") is written with the ";" form that sends an empty value.
std::string header_line(const std::string& name, const std::string& value) {
  // CR or LF would end the field and begin another; a NUL would cut the C string short.
  auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  bool name_ok = !name.empty() && std::none_of(name.begin(), name.end(),
                                               [&](char c) { return bad(c) || c == ':' || c == ' ' || c == '\t'; });
  if (!name_ok || std::any_of(value.begin(), value.end(), bad)) {
    throw HttpClientError("请求头包含非法字符，已拒绝发送");
  }
  return value.empty() ? name + ";" : name + ": " + value;
}

// libcurl copies the text, so a temporary line may be passed.
curl_slist* append(curl_slist* list, const std::string& line) {
  // On failure libcurl leaves `list` as it was; its owner frees it.
  curl_slist* next = curl_slist_append(list, line.c_str());
  if (next == nullptr) throw HttpClientError("curl_slist_append failed");
  return next;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Session

std::shared_ptr<HttpSession> HttpSession::create(TestRoute route) {
  init_https_client();
  // A shared_ptr has to own the session, since open calls shared_from_this.
  return std::shared_ptr<HttpSession>(new HttpSession(std::move(route)));
}

HttpSession::HttpSession(TestRoute route) : route_(std::move(route)) {
  multi_ = curl_multi_init();
  if (multi_ == nullptr) throw HttpClientError("curl_multi_init failed");
}

HttpSession::~HttpSession() {
  if (multi_ != nullptr) curl_multi_cleanup(as_multi(multi_));
}

void HttpSession::close() noexcept {
  // The flag is set before the wake-up, so a poll that returns early finds it in its next stop
  // check.
  closed_.store(true);
  curl_multi_wakeup(as_multi(multi_));
}

// Returns once the final headers are in; the body is left to read_raw. The response owns the
// handle from the start, so a throw at a later step releases it through the destructor.
std::shared_ptr<HttpResponse> HttpSession::open(const std::string& url, const StreamOptions& options) {
  std::shared_ptr<HttpResponse> resp(new HttpResponse(shared_from_this()));
  CURL* easy = as_easy(resp->easy_);
  set_opt(easy, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals, which do not mix with several threads.
  set_opt(easy, CURLOPT_NOSIGNAL, 1L);
  set_opt(easy, CURLOPT_PROTOCOLS_STR, "https");
  set_opt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Nothing from the environment: no proxy variables, no netrc, no CA override.
  set_opt(easy, CURLOPT_PROXY, "");
  set_opt(easy, CURLOPT_NOPROXY, "*");
  set_opt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  // The trusted bundle replaces every other trust source; without the shipped file libcurl keeps
  // its own built-in defaults. A test's CA is used even when missing, so a broken test fails
  // instead of trusting the system store. Verification stays on either way.
  const std::string ca = route_.ca_bundle.empty() ? ca_bundle_path() : route_.ca_bundle;
  std::error_code ec;
  if (!route_.ca_bundle.empty() || std::filesystem::is_regular_file(ca, ec)) {
    set_opt(easy, CURLOPT_CAINFO, ca.c_str());
    set_opt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  set_opt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  set_opt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  set_opt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // The body is wanted as sent: readers do their own content decoding under their own caps.
  set_opt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set_opt(easy, CURLOPT_CONNECTTIMEOUT_MS, to_millis(options.connect_timeout));
  set_opt(easy, CURLOPT_ERRORBUFFER, resp->error_buffer_);
  set_opt(easy, CURLOPT_HEADERFUNCTION, &HttpResponse::on_header);
  set_opt(easy, CURLOPT_HEADERDATA, resp.get());
  set_opt(easy, CURLOPT_WRITEFUNCTION, &HttpResponse::on_body);
  set_opt(easy, CURLOPT_WRITEDATA, resp.get());

  const std::string& method = options.method;
  // A GET with a body takes the last branch below, which sends it as a POST renamed by
  // CURLOPT_CUSTOMREQUEST.
  const bool plain_get = method == "GET" && !options.body;
  if (plain_get) {
    set_opt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD" && !options.body) {
    set_opt(easy, CURLOPT_NOBODY, 1L);
  } else {
    // libcurl does not copy CURLOPT_POSTFIELDS, so the body lives in the response as long as the
    // transfer. The explicit size lets it contain NUL bytes.
    resp->body_ = options.body.value_or(std::string());
    set_opt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(resp->body_.size()));
    set_opt(easy, CURLOPT_POSTFIELDS, resp->body_.c_str());
    if (method != "POST") set_opt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_slist* headers = nullptr;
  // Until the response takes the list over below, nothing else would free it when a field is
  // refused.
  try {
    for (const auto& [name, value] : options.headers.fields()) headers = append(headers, header_line(name, value));
    // libcurl's own additions are switched off unless the caller sent the field itself.
    if (!options.headers.contains("Accept")) headers = append(headers, "Accept:");
    if (!options.headers.contains("Expect")) headers = append(headers, "Expect:");
    if (!plain_get && !options.headers.contains("Content-Type")) headers = append(headers, "Content-Type:");
  } catch (...) {
    curl_slist_free_all(headers);
    throw;
  }
  resp->header_list_ = headers;
  set_opt(easy, CURLOPT_HTTPHEADER, headers);

  curl_slist* connect_to = nullptr;
  for (const auto& entry : route_.connect_to) {
    connect_to = append(connect_to, entry);
    // Stored after each append, so a throw on a later entry still leaves the list to the
    // destructor.
    resp->connect_to_list_ = connect_to;
  }
  if (connect_to != nullptr) set_opt(easy, CURLOPT_CONNECT_TO, connect_to);

  resp->read_timeout_ = options.read_timeout;
  resp->deadline_ = options.deadline;
  resp->cancel_ = options.cancel;
  resp->max_body_bytes_ = options.max_body_bytes;
  resp->hook_ = options.response_hook;
  // The read time-out counts from here until the first header or body byte arrives.
  resp->last_activity_ = monotonic_now();
  CURLMcode mc = curl_multi_add_handle(as_multi(multi_), easy);
  if (mc != CURLM_OK) throw HttpClientError(std::string("curl_multi_add_handle: ") + curl_multi_strerror(mc));
  // Set only after a successful add, because the destructor detaches the handle on this flag.
  resp->attached_ = true;

  while (!resp->headers_done_ && !resp->done_) resp->drive();
  // Checked even when the headers are complete: on_header marks them done before it calls the
  // hook, so an exception from the hook would otherwise be missed here.
  if (resp->callback_error_) std::rethrow_exception(resp->callback_error_);
  // The transfer ended first. A libcurl error is thrown with its own text; an end without an error
  // gets the general message.
  if (!resp->headers_done_) {
    resp->throw_if_failed();
    throw HttpClientError("连接在收到响应头之前结束");
  }
  return resp;
}

// ---------------------------------------------------------------------------------------------
// Response

HttpResponse::HttpResponse(std::shared_ptr<HttpSession> session) : session_(std::move(session)) {
  easy_ = curl_easy_init();
  if (easy_ == nullptr) throw HttpClientError("curl_easy_init failed");
}

// The order matters: the handle leaves the multi handle before its clean-up, and the lists it
// refers to are freed last. The session is still held here, so the multi handle exists.
HttpResponse::~HttpResponse() {
  if (attached_) curl_multi_remove_handle(as_multi(session_->multi_), as_easy(easy_));
  curl_easy_cleanup(as_easy(easy_));
  curl_slist_free_all(static_cast<curl_slist*>(header_list_));
  curl_slist_free_all(static_cast<curl_slist*>(connect_to_list_));
}

void HttpResponse::close() noexcept {
  closed_.store(true);
  curl_multi_wakeup(as_multi(session_->multi_));
}

// libcurl calls this once per header line; a return value other than the line's length aborts the
// transfer.
std::size_t HttpResponse::on_header(char* data, std::size_t size, std::size_t n, void* self) {
  auto* resp = static_cast<HttpResponse*>(self);
  std::string_view line(data, size * n);
  resp->last_activity_ = monotonic_now();
  if (resp->headers_done_) return size * n;  // trailers
  // A status line opens a new block, so fields of an interim answer are dropped: after a 100 and
  // then a 200, only those of the 200 remain.
  if (line.rfind("HTTP/", 0) == 0) {
    resp->headers_ = HttpHeaders();
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(as_easy(resp->easy_), CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return size * n;  // an interim answer; the real one follows
    resp->status_ = static_cast<int>(code);
    resp->headers_done_ = true;
    if (resp->hook_) {
      try {
        resp->hook_(*resp);
      } catch (...) {
        resp->callback_error_ = std::current_exception();
        return 0;  // aborts the transfer before any body byte
      }
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    resp->headers_.add(trim_header_blanks(line.substr(0, colon)), trim_header_blanks(line.substr(colon + 1)));
  }
  return size * n;
}

std::size_t HttpResponse::on_body(char* data, std::size_t size, std::size_t n, void* self) {
  auto* resp = static_cast<HttpResponse*>(self);
  resp->last_activity_ = monotonic_now();
  // Counted before storing: with a cap of 10, pieces of 6 and 5 bytes make 11, and the second is
  // refused. A body of exactly 10 passes.
  resp->body_bytes_ += size * n;
  if (resp->max_body_bytes_ && resp->body_bytes_ > *resp->max_body_bytes_) {
    resp->callback_error_ = std::make_exception_ptr(
        HttpResponseTooLargeError("响应体超过 " + std::to_string(*resp->max_body_bytes_) + " 字节上限"));
    return 0;
  }
  // Once everything is read the buffer starts afresh; otherwise new bytes go behind the unread
  // ones.
  if (resp->pending_pos_ == resp->pending_.size()) {
    resp->pending_.clear();
    resp->pending_pos_ = 0;
  }
  resp->pending_.append(data, size * n);
  return size * n;
}

void HttpResponse::throw_if_failed() {
  // Comes first because libcurl itself reports only that a callback stopped the transfer, not why.
  if (callback_error_) std::rethrow_exception(callback_error_);
  auto rc = static_cast<CURLcode>(result_);
  if (rc == CURLE_OK) return;
  // The buffer holds the more specific text when libcurl filled it.
  std::string detail = error_buffer_[0] != '\0' ? std::string(error_buffer_) : curl_easy_strerror(rc);
  if (rc == CURLE_OPERATION_TIMEDOUT) throw HttpTimeoutError("连接或读取超时: " + detail);
  throw HttpClientError(detail);
}

// One step of the transfer: check for a stop, let libcurl work, and wait for the socket only if
// nothing changed. Callers loop on it until the state they need is reached.
void HttpResponse::drive() {
  auto check_stop = [&] {
    if (closed_.load() || session_->closed()) throw HttpClientError("连接已被关闭");
    if (cancel_ != nullptr && cancel_->is_set()) throw HttpCancelledError("请求已取消");
    if (deadline_ && monotonic_now() >= *deadline_) throw HttpTimeoutError("请求超时（超过本次请求的时限）");
  };
  check_stop();
  const std::size_t pending_before = pending_.size() - pending_pos_;
  const bool headers_before = headers_done_;
  int running = 0;
  CURLMcode mc = curl_multi_perform(as_multi(session_->multi_), &running);
  if (mc != CURLM_OK) throw HttpClientError(std::string("curl_multi_perform: ") + curl_multi_strerror(mc));
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(as_multi(session_->multi_), &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == as_easy(easy_)) {
      done_ = true;
      result_ = static_cast<int>(msg->data.result);
    }
  }
  // Progress returns at once, so the caller sees new headers, bytes or the end without a wait.
  if (done_ || headers_done_ != headers_before || pending_.size() - pending_pos_ != pending_before) return;
  const double now = monotonic_now();
  // Measured from the last header or body byte, not from the start: with a time-out of 20 s, a
  // last byte at 100 and now 115, 5 s are left.
  double wait_left = last_activity_ + read_timeout_ - now;
  if (wait_left <= 0) throw HttpTimeoutError("读取超时（read timeout）");
  if (deadline_) wait_left = std::min(wait_left, *deadline_ - now);
  // Setting a CancelEvent does not wake the poll, so it is looked at every 50 ms; close does wake
  // it. With 5 s left the wait is 50 ms with a cancel signal and 1000 ms without.
  const double longest_wait_ms = cancel_ != nullptr ? 50.0 : 1000.0;
  int wait_ms = static_cast<int>(std::clamp(std::ceil(wait_left * 1000.0), 1.0, longest_wait_ms));
  mc = curl_multi_poll(as_multi(session_->multi_), nullptr, 0, wait_ms, nullptr);
  if (mc != CURLM_OK) throw HttpClientError(std::string("curl_multi_poll: ") + curl_multi_strerror(mc));
  // A close, cancel or deadline that came during the wait ends the exchange before libcurl runs
  // again.
  check_stop();
}

// Hands out at most max_bytes of what is buffered, waiting only when nothing is. max_bytes must be
// above zero, since an empty result means the end of the body.
std::string HttpResponse::read_raw(std::size_t max_bytes) {
  while (pending_pos_ == pending_.size() && !done_) drive();
  if (pending_pos_ < pending_.size()) {
    std::size_t take = std::min(max_bytes, pending_.size() - pending_pos_);
    std::string out = pending_.substr(pending_pos_, take);
    pending_pos_ += take;
    return out;
  }
  // Reached only with the buffer empty and the transfer over, so bytes that arrived before a
  // failure are delivered first and the error follows on a later call.
  throw_if_failed();
  return {};
}

}  // namespace net
