/*
 * Drives one libcurl easy transfer and hands its answer to a consumer. create checks the request
 * and configures the handle. curl's header_cb and write_cb feed a HeadParser, follow same-origin
 * redirects by re-pointing the handle, and publish the head and body chunks under mu_. Each
 * publication bumps events_ and posts any parked waiter, which then calls poll_head or poll_body.
 * curl is paused at kPauseAt buffered bytes and resumed via poll_body and take_resume; on_done,
 * on_detached and on_timeout set the final states.
 */
#include "upstream/transfer.hpp"

#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>

#include "upstream/redirect.hpp"
#include "upstream/request_check.hpp"
#include "util/text.hpp"

namespace upstream::detail {

namespace {

constexpr int kMaxRedirects = 10;
constexpr long kIdleLifetimeSecs = 90;
constexpr const char* kProtocols = "http,https";

// scheme://authority in lower case, the key of the idle-connection allowance.
std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const auto end = url.find_first_of("/?#", scheme_end + 3);
  std::string out;
  for (char c : url.substr(0, end)) out += util::ascii_lower(c);
  return out;
}

bool has_header(const Request& req, std::string_view name) {
  for (const Header& h : req.headers) {
    if (util::iequals_ascii(h.name, name)) return true;
  }
  return false;
}

// Methods whose empty body still announces "content-length: 0".
bool sends_empty_body(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

}  // namespace

Transfer::Transfer(boost::asio::io_context& io, std::shared_ptr<EasyCache> easies, std::string body)
    : io_(io), easies_(std::move(easies)), body_(std::move(body)) {}

// The easy handle goes back to the shared cache.
Transfer::~Transfer() { easies_->give(std::move(easy_)); }

util::Result<std::shared_ptr<Transfer>, Error> Transfer::create(boost::asio::io_context& io,
                                                                 std::shared_ptr<EasyCache> easies, Request req,
                                                                 std::string_view proxy, const std::string& no_proxy,
                                                                 std::string_view ca_pem) {
  if (auto why = check_request(req)) return util::Err{Error{ErrorKind::Send, *why}};
  // The body moves into the Transfer before the handle is made, because curl reads it in place.
  std::shared_ptr<Transfer> t(new Transfer(io, easies, std::move(req.body)));
  t->easy_ = easies->take();
  if (!t->easy_) return util::Err{Error{ErrorKind::Send, "curl_easy_init failed"}};
  // origin_ keeps the first URL's origin; follow_redirect changes url_ but not origin_.
  t->origin_ = origin_of(req.url);
  t->url_ = std::move(req.url);
  if (auto why = t->configure(req, proxy, no_proxy, ca_pem)) return util::Err{Error{ErrorKind::Send, *why}};
  return t;
}

std::optional<std::string> Transfer::configure(const Request& req, std::string_view proxy, const std::string& no_proxy,
                                               std::string_view ca_pem) {
  CURL* e = easy_.get();
  CURLcode rc = CURLE_OK;
  // Keeps only the first failing code: later setopt calls still run, and configure reports the
  // first error.
  auto ok = [&rc](CURLcode c) {
    if (rc == CURLE_OK) rc = c;
  };
  ok(curl_easy_setopt(e, CURLOPT_PRIVATE, this));
  ok(curl_easy_setopt(e, CURLOPT_URL, url_.c_str()));
  // curl writes its detailed message here; error_text prefers it over the generic text for the
  // code.
  ok(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_));
  ok(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  ok(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  ok(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, kProtocols));
  // Redirects are followed here (take_redirect), not by curl, which cannot keep them
  // on one origin.
  ok(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
  ok(curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L));
  ok(curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleLifetimeSecs));
  ok(curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  // An explicit (possibly empty) proxy keeps curl from reading the environment itself.
  ok(curl_easy_setopt(e, CURLOPT_PROXY, std::string(proxy).c_str()));
  if (!no_proxy.empty()) ok(curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str()));
  if (!ca_pem.empty()) {
    // CURL_BLOB_COPY makes curl copy the PEM, so the view need not outlive configure.
    curl_blob blob{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
    ok(curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob));
  }
  ok(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::header_cb));
  ok(curl_easy_setopt(e, CURLOPT_HEADERDATA, this));
  ok(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::write_cb));
  ok(curl_easy_setopt(e, CURLOPT_WRITEDATA, this));

  const std::string& m = req.method;
  // POST, PUT and PATCH always count as having a body, so an empty one still goes out with
  // Content-Length: 0.
  const bool with_body = !body_.empty() || sends_empty_body(m);
  if (m == "HEAD" && !with_body) ok(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
  // curl sends no body with CURLOPT_NOBODY, so a HEAD with a body goes as a custom
  // method and its answer ends at the head (see header_cb).
  head_method_ = m == "HEAD";
  ends_at_head_ = head_method_ && with_body;
  if (with_body) {
    // With an explicit size curl does not use strlen, so bodies holding NUL bytes are sent whole.
    ok(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size())));
    ok(curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data()));
  } else if (m != "HEAD") {
    // A request without a body starts from curl's GET, and CUSTOMREQUEST below sets any other
    // verb.
    ok(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
  }
  // native covers the cases where curl's own verb already matches. A GET with a body, for example,
  // is sent as POSTFIELDS with the verb set back to GET.
  const bool native = (m == "POST" && with_body) || (m == "GET" && !with_body) || (m == "HEAD" && !with_body);
  if (!native) ok(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str()));

  bool built = true;
  // built short-circuits after the first failed append, so no further headers are added.
  for (const Header& h : req.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    built = built && header_list_.append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // Headers curl would add by itself that must not travel.
  if (!has_header(req, "content-type")) built = built && header_list_.append("Content-Type:");
  if (!has_header(req, "expect")) built = built && header_list_.append("Expect:");
  if (!built) return "out of memory building headers";
  ok(curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list_.get()));

  if (rc != CURLE_OK) return std::string(curl_easy_strerror(rc));
  return std::nullopt;
}

std::string Transfer::error_text(CURLcode code) const {
  // follow_redirect empties errbuf_ for each hop, so an earlier hop's message is not reported.
  if (errbuf_[0] != '\0') return std::string(errbuf_);
  return curl_easy_strerror(code);
}

void Transfer::ring_locked() {
  // events_ rises even with no waiter parked, so a consumer that polled earlier still sees a newer
  // count and does not park.
  ++events_;
  wake_locked({});
}

void Transfer::store_waiter_locked(WaitHandler h, boost::asio::any_io_executor ex) {
  // The tracked executor keeps the waiter's io_context from running out of work while the handler
  // is parked.
  waiter_work_ = boost::asio::prefer(std::move(ex), boost::asio::execution::outstanding_work.tracked);
  waiter_.emplace(std::move(h));
}

void Transfer::wake_locked(boost::system::error_code ec) {
  if (!waiter_) return;
  // Posted, never run here: the caller holds mu_ and may be inside a curl callback.
  boost::asio::post(std::move(waiter_work_), [h = WaitHandler(std::move(*waiter_)), ec]() mutable { std::move(h)(ec); });
  waiter_.reset();
  waiter_work_ = nullptr;
}

void Transfer::CancelWait::operator()(boost::asio::cancellation_type) const {
  auto t = transfer.lock();
  if (!t) return;
  std::lock_guard lock(t->mu_);
  // wait_id_ changes with each parked wait, so a late cancellation of an earlier wait does not
  // abort a newer one.
  if (t->wait_id_ == id) t->wake_locked(boost::asio::error::operation_aborted);
}

void Transfer::publish_head_locked() {
  // Only the first call publishes; later calls from write_cb and on_done do nothing.
  if (head_state_ != HeadState::Pending) return;
  status_ = parser_.status();
  // A zero status from the parser falls back to the code curl recorded.
  if (status_ == 0) {
    long code = 0;
    curl_easy_getinfo(easy(), CURLINFO_RESPONSE_CODE, &code);
    status_ = static_cast<std::uint16_t>(code);
  }
  // The headers move on to poll_head, which moves them to the consumer, so they are handed over
  // once.
  headers_ = std::move(parser_.headers());
  head_state_ = HeadState::Ready;
  ring_locked();
}

bool Transfer::take_redirect() {
  // Only the statuses that ask to repeat the request elsewhere; a 300's choices, a
  // 304 or a 305 are the answer.
  const std::uint16_t status = parser_.status();
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return false;
  for (const Header& h : parser_.headers()) {
    if (h.name != "location") continue;
    // curl follows the first Location of a 3xx, when it is not empty.
    if (h.value.empty()) return false;
    auto next = same_origin_redirect(url_, h.value);
    if (!next) return false;  // another origin: the 3xx is the answer
    next_url_ = std::move(*next);
    // Only a 303 switches to GET; 301, 302, 307 and 308 repeat the same method and body.
    next_as_get_ = status == 303;
    return true;
  }
  return false;
}

std::optional<std::string> Transfer::follow_redirect() {
  // Ten redirects are followed; the next one that would be followed fails the transfer.
  if (redirects_ == kMaxRedirects) return "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed";
  ++redirects_;
  url_ = std::move(next_url_);
  next_url_.clear();
  // A fresh parser, so the next answer's head must begin with a status line again.
  parser_ = HeadParser{};
  errbuf_[0] = '\0';
  const CURLcode rc = curl_easy_setopt(easy(), CURLOPT_URL, url_.c_str());
  if (rc != CURLE_OK) return std::string(curl_easy_strerror(rc));
  // exchange clears the flag, so only this hop switches the method.
  if (std::exchange(next_as_get_, false)) return fetch_instead();
  return std::nullopt;
}

std::optional<std::string> Transfer::fetch_instead() {
  CURL* e = easy();
  // Clearing CUSTOMREQUEST drops the caller's verb: a HEAD is set up again with NOBODY, anything
  // else becomes a GET.
  CURLcode rc = curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
  if (rc == CURLE_OK) rc = head_method_ ? curl_easy_setopt(e, CURLOPT_NOBODY, 1L) : curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  if (rc != CURLE_OK) return std::string(curl_easy_strerror(rc));
  HeaderList kept;
  for (const curl_slist* l = header_list_.get(); l != nullptr; l = l->next) {
    const std::string_view line(l->data);
    const std::string_view name = line.substr(0, line.find_first_of(":;"));
    // The name ends at ':' or ';'. An entry with neither is kept, and any Content-Type entry,
    // given or suppressing, is dropped.
    if (name.size() < line.size() && util::iequals_ascii(name, "content-type")) continue;
    if (!kept.append(l->data)) return "out of memory building headers";
  }
  // curl reads the list in place: the old one goes only once the new one is set.
  rc = curl_easy_setopt(e, CURLOPT_HTTPHEADER, kept.get());
  if (rc != CURLE_OK) return std::string(curl_easy_strerror(rc));
  header_list_ = std::move(kept);
  return std::nullopt;
}

// curl calls this for each head line, including those of interim answers and redirects. A
// completed head that is a redirect to follow is swallowed; otherwise it is published.
std::size_t Transfer::header_cb(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  try {
    if (t->parser_.feed({data, len})) {
      if (t->take_redirect()) return len;
      std::lock_guard lock(t->mu_);
      // A HEAD sent with a body has its body end at the head, so poll_body yields the end right
      // away.
      if (t->ends_at_head_) t->body_state_ = BodyState::Ended;
      t->publish_head_locked();
    }
  } catch (...) {
    return 0;  // aborts the transfer; nothing may escape into C
  }
  return len;
}

std::size_t Transfer::write_cb(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // A redirect's body is read to keep its connection, and dropped.
  if (t->redirect_pending()) return len;
  try {
    std::lock_guard lock(t->mu_);
    // Returning 0 makes curl abort with a write error, once the consumer has cancelled or for a
    // HEAD sent with a body.
    if (t->cancelled_ || t->ends_at_head_) return 0;
    // Body bytes before a completed head only come from a server that skipped the blank line.
    t->publish_head_locked();
    // curl delivers a refused write again after unpausing, so no bytes are lost. poll_body asks
    // for the resume once the buffer drains to kResumeAt.
    if (t->buffered_ >= kPauseAt) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->chunks_.emplace_back(data, len);
    t->buffered_ += len;
    t->ring_locked();
  } catch (...) {
    return 0;
  }
  return len;
}

// Success publishes the head if it is still pending and ends an open body. A failure fails a
// pending head, or else breaks an open body.
void Transfer::on_done(CURLcode code) {
  std::lock_guard lock(mu_);
  if (code == CURLE_OK) {
    publish_head_locked();
    if (body_state_ == BodyState::Open) body_state_ = BodyState::Ended;
  } else if (head_state_ == HeadState::Pending) {
    head_state_ = HeadState::Failed;
    error_ = Error{ErrorKind::Send, error_text(code)};
  } else if (body_state_ == BodyState::Open) {
    body_state_ = BodyState::Broken;
    body_error_ = error_text(code);
  }
  ring_locked();
}

void Transfer::on_detached(std::string_view reason) {
  std::lock_guard lock(mu_);
  if (head_state_ == HeadState::Pending) {
    head_state_ = HeadState::Failed;
    error_ = Error{ErrorKind::Send, std::string(reason)};
  } else if (body_state_ == BodyState::Open) {
    body_state_ = BodyState::Broken;
    body_error_ = std::string(reason);
  }
  ring_locked();
}

void Transfer::on_timeout() {
  std::lock_guard lock(mu_);
  // Only a pending head times out; a slow body is not cut here.
  if (head_state_ != HeadState::Pending) return;
  head_state_ = HeadState::Failed;
  error_ = Error{ErrorKind::Timeout, "no response head within the time limit"};
  ring_locked();
}

bool Transfer::head_pending() {
  std::lock_guard lock(mu_);
  return head_state_ == HeadState::Pending;
}

// With 40 KiB still buffered this returns false and clears the request; the next poll_body that
// drains to 32 KiB asks again.
bool Transfer::take_resume() {
  std::lock_guard lock(mu_);
  resume_posted_ = false;
  if (!paused_ || buffered_ > kResumeAt) return false;
  paused_ = false;
  return true;
}

// The handler and its work guard leave mu_ and are destroyed after the lock is released.
// waiters_closed_ makes later async_wait_event calls complete at once instead of parking.
void Transfer::drop_waiter() {
  std::optional<WaitHandler> parked;
  boost::asio::any_io_executor work;
  {
    std::lock_guard lock(mu_);
    waiters_closed_ = true;
    if (waiter_) parked.emplace(std::move(*waiter_));
    waiter_.reset();
    work = std::move(waiter_work_);
    waiter_work_ = nullptr;
  }
  // Destroying the handler destroys the parked coroutine, which may call back in.
}

// The headers are moved out, so only the first poll that sees Ready gets them. seen lets a Pending
// caller wait for the next event.
Transfer::HeadPoll Transfer::poll_head() {
  std::lock_guard lock(mu_);
  HeadPoll out;
  out.state = head_state_;
  out.seen = events_;
  if (head_state_ == HeadState::Ready) {
    out.status = status_;
    out.headers = std::move(headers_);
  } else if (head_state_ == HeadState::Failed) {
    out.error = error_;
  }
  return out;
}

Transfer::BodyPoll Transfer::poll_body() {
  std::lock_guard lock(mu_);
  BodyPoll out;
  out.seen = events_;
  // Queued chunks come before the end or the error, so a body that ended or broke still hands out
  // everything buffered.
  if (!chunks_.empty()) {
    std::string chunk = std::move(chunks_.front());
    chunks_.pop_front();
    buffered_ -= chunk.size();
    // Resume is asked for once per pause, until take_resume clears resume_posted_. With 64 KiB
    // buffered, taking a 16 KiB chunk leaves 48 KiB and asks nothing; a second one leaves 32 KiB
    // and sets resume.
    if (paused_ && !resume_posted_ && buffered_ <= kResumeAt) {
      resume_posted_ = true;
      out.resume = true;
    }
    out.item = runtime::StreamItem::chunk(std::move(chunk));
    return out;
  }
  if (body_state_ == BodyState::Ended) {
    out.item = runtime::StreamItem::end();
  } else if (body_state_ == BodyState::Broken) {
    out.item = runtime::StreamItem::error("connection reset", body_error_);
  }
  // With nothing queued and the body still open, item stays empty and the caller waits on seen.
  return out;
}

void Transfer::cancel() {
  std::lock_guard lock(mu_);
  // write_cb reads this flag and refuses curl's next write, which aborts the transfer.
  cancelled_ = true;
}

}  // namespace upstream::detail
