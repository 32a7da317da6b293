#pragma once
// One call on the direct road, from its request to the head of its final answer:
// a connection from the pool or a new one, the request head and body in one write,
// the head read under the call's head deadline, redirects within the origin. A call
// that fails on a reused connection before any byte of the answer came goes once
// more on a new one: the upstream may have closed it just as the request left.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "upstream/direct_url.hpp"
#include "upstream/message.hpp"
#include "util/result.hpp"

namespace upstream::detail {

class DirectPool;
class TlsContext;

// Runs on the pool's executor; `req` has passed check_request.
boost::asio::awaitable<util::Result<Response, Error>> send_direct(std::shared_ptr<DirectPool> pool,
                                                                  std::shared_ptr<TlsContext> tls, Request req,
                                                                  DirectUrl url);

}  // namespace upstream::detail
