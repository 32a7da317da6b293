// palvo-proxy: the entry point. Answers the version query, installs JSON logging,
// loads the configuration, builds the server and runs it until a shutdown signal.

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "config/config.hpp"
#include "config/url.hpp"
#include "logging/filter.hpp"
#include "logging/log.hpp"
#include "platform/allocator.hpp"
#include "platform/resource_limits.hpp"
#include "runtime/runtime.hpp"
#include "server/server.hpp"
#include "server/signals.hpp"
#include "util/env.hpp"

namespace {

constexpr const char* kLogFilterVariable = "PALVO_LOG";

// Every argument is checked, argv[0] included, and the first exact match of "--version" or "-V"
// wins wherever it appears, so the version is printed even alongside other arguments.
bool wants_version(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) return true;
  }
  return false;
}

// An unset PALVO_LOG is parsed as an empty spec. Parts the parser refuses are collected in
// `rejected` and printed to stderr only after the filter is installed.
void install_logging() {
  std::vector<std::string> rejected;
  auto spec = util::env_var(kLogFilterVariable);
  logging::install(logging::Filter::parse(spec.value_or(""), rejected));
  for (const auto& line : rejected) std::fprintf(stderr, "%s\n", line.c_str());
}

// Every failure reported through here exits with status 1. A runtime that cannot be built uses 101
// instead.
int fail(const std::string& debug) {
  std::fprintf(stderr, "Error: %s\n", debug.c_str());
  return 1;
}

int run() {
  // Without it a flood of idle connections locks out new ones; a failure leaves the
  // limit as it was, which still works.
  (void)platform::raise_open_file_limit();
  // The optional lets the runtime be built inside the try block and still live for the rest of
  // run. hardware_concurrency may report 0, and max turns that into one thread.
  std::optional<runtime::Runtime> rt;
  try {
    rt.emplace(std::max(1u, std::thread::hardware_concurrency()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }
  install_logging();
  config::Config config = config::Config::load();
  std::string profile = util::env_var("PALVO_PROFILE").value_or("");
  // The upstream URL goes through url_for_log before it is logged, and the fallback URL is logged
  // only as present or absent.
  logging::info("palvo_proxy", "starting quorvanel proxy",
                {{"service", "palvo-proxy"},
                 {"listen", config.listen_addr},
                 {"metrics", config.metrics_addr},
                 {"upstream", config::url_for_log(config.upstream_url)},
                 {"fallback_configured", config.fallback_url.has_value()},
                 {"profile", profile},
                 {"cache_strategy", cache::semantic::name(config.cache_key_strategy)},
                 {"cache_window", config.cache_window_size},
                 {"redaction", config.enable_redaction},
                 {"compression", config.enable_compression}});

  // The config is moved into the server and must not be used after this line.
  auto built = server::Server::create(std::move(config), *rt);
  if (!built) return fail(built.error().debug);

  // Both the coroutine and its completion handler write `failure` by reference, and both run on
  // the runtime's io context while rt->run() blocks.
  std::optional<server::StartError> failure;
  auto serve = [&]() -> boost::asio::awaitable<void> {
    auto result = co_await built->run();
    if (!result) failure = std::move(result.error());
  };
  // A non-null exception pointer means the coroutine threw; a failure already returned by run() is
  // kept over the generic one. Either way the runtime is stopped so that rt->run() returns.
  boost::asio::co_spawn(rt->io(), serve(), [&](std::exception_ptr ep) {
    if (ep && !failure) failure = server::StartError{"the server stopped unexpectedly"};
    rt->stop();
  });
  rt->run();
  rt->stop();
  server::ignore_shutdown_signals();
  // A returned error or an exception gives status 1, and a clean stop gives 0.
  if (failure) return fail(failure->debug);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The version check comes before allocator tuning and the runtime, so answering it reads no
  // configuration.
  if (wants_version(argc, argv)) {
    std::fputs("palvo-proxy 0.1.0\n", stdout);
    return 0;
  }
  platform::tune_allocator(argv);
  return run();
}
