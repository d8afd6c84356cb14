/*
 * Takes connections on one listening socket, gives each to a Session, and winds everything down on
 * a signal. Listen has to succeed before Run, which starts accepting on the socket Listen opened,
 * has the first folder prepared and lends the calling thread to the event loop. Sessions are known
 * here only through weak pointers in a map behind a mutex, which Stop and CloseAll walk to reach
 * those still open. Stopping removes the pending waits, so the loop runs out of work and Run can
 * return its exit code.
 */
#include "tools/serve/grouping_service.h"

#include "tools/serve/service_session.h"

namespace orvane::serve {

bool GroupingService::Impl::Authorized(std::string_view header) const {
  constexpr std::string_view scheme = "Bearer ";
  // The scheme includes its space, so a bare "Bearer" (6 characters against 7) fails here, while
  // "bearer abc" passes because case is ignored.
  if (header.size() < scheme.size() ||
      !EqualsIgnoringCase(header.substr(0, scheme.size()), scheme)) {
    return false;
  }
  // Digests of equal length, compared in constant time, tell nothing of
  // the token's length or of how much of it a guess got right.
  const Digest given = DigestOf(Trimmed(header.substr(scheme.size())));
  return memeql_sec(given.data(), tokenDigest.data(), given.size()) != 0;
}

bool GroupingService::Impl::Listen(const std::string& address,
                                   std::string& error) {
  std::string host;
  std::string port;
  // The last colon divides host from port, so the colons inside an IPv6 address stay with the
  // host: "[::1]:8319" gives "[::1]" and "8319", and the brackets then come off for the resolver.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) {
    error = "--listen wants HOST:PORT, as 127.0.0.1:8319";
    return false;
  }
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // The resolver takes a port beyond 65535 modulo 65536, and an empty host
  // for every interface.
  const bool numeric =
      port.size() <= 5 &&
      std::all_of(port.begin(), port.end(),
                  [](char c) { return c >= '0' && c <= '9'; }) &&
      std::stoul(port) <= 65535;
  // An empty port was refused above and one of six digits fails the length test, so std::stoul
  // sees one to five digits and cannot throw. "99999" gets that far and fails the range; "[]:80"
  // is caught here as an empty host.
  if (host.empty() || !numeric) {
    error =
        "--listen wants HOST:PORT, the port a number up to 65535, as "
        "127.0.0.1:8319; not " +
        address;
    return false;
  }
  beast::error_code failure;
  tcp::resolver resolver(ioc);
  const auto endpoints = resolver.resolve(host, port, failure);
  if (failure || endpoints.empty()) {
    error = "cannot listen on " + address + ": " + failure.message();
    return false;
  }
  const tcp::endpoint endpoint = endpoints.begin()->endpoint();
  // Each step runs only if those before it succeeded, so `failure` still holds the first error
  // when it is reported. Address reuse has to be set between open and bind to have effect; it lets
  // a restarted service bind while old connections linger in TIME_WAIT.
  acceptor.open(endpoint.protocol(), failure);
  if (!failure)
    acceptor.set_option(net::socket_base::reuse_address(true), failure);
  if (!failure) acceptor.bind(endpoint, failure);
  if (!failure)
    acceptor.listen(net::socket_base::max_listen_connections, failure);
  if (failure) {
    error = "cannot listen on " + address + ": " + failure.message();
    return false;
  }
  return true;
}

std::string GroupingService::Impl::Address() const {
  beast::error_code failure;
  // Asks the socket rather than repeating the argument of Listen, so a port given as 0 comes back
  // as the one the system chose.
  const tcp::endpoint endpoint = acceptor.local_endpoint(failure);
  if (failure) return "?";
  const std::string host = endpoint.address().to_string();
  return (endpoint.address().is_v6() ? "[" + host + "]" : host) + ":" +
         std::to_string(endpoint.port());
}

void GroupingService::Impl::Remember(const std::shared_ptr<Session>& session) {
  std::lock_guard<std::mutex> lock(sessionsGuard);
  // The map holds a weak pointer, so being listed does not keep a session alive; the raw address
  // is only the key that Forget erases by.
  sessions.emplace(session.get(), session);
}

void GroupingService::Impl::Forget(Session* session) {
  std::lock_guard<std::mutex> lock(sessionsGuard);
  sessions.erase(session);
  // The last session to go ends the grace period early: the cancelled wait completes with an error
  // and CloseAll is skipped. The cancel is posted to `control` because an Asio timer must not be
  // used from several threads at once.
  if (stopping && sessions.empty()) {
    net::post(control, [this] { grace.cancel(); });
  }
}

void GroupingService::Impl::Accept() {
  // Each accepted socket gets a strand of its own, so handlers run through it do not overlap
  // although several threads run the loop.
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code error,
                                                      tcp::socket socket) {
    // Closing the acceptor in Stop completes a pending accept too; returning here ends the chain
    // of accepts.
    if (!acceptor.is_open()) return;
    if (error) {
      // Out of descriptors, most likely: accepting again at once would
      // spin.
      log.Say("cannot accept a connection: " + error.message());
      acceptPause.expires_after(std::chrono::milliseconds(100));
      acceptPause.async_wait([this](beast::error_code waited) {
        if (!waited) Accept();
      });
      return;
    }
    // At the limit the connection is still accepted, to be told 503, rather than left waiting in
    // the system's backlog.
    if (metrics.connections().load() >=
        static_cast<int64_t>(limits.maxConnections)) {
      RefuseConnection(std::move(socket));
    } else {
      auto session = std::make_shared<Session>(std::move(socket), *this);
      net::dispatch(session->executor(), [session] { session->Start(); });
    }
    Accept();
  });
}

// The response is static because the write goes on after this method returns, and the handler's
// copy of `refused` keeps the stream alive until then. The expiry bounds the write for a client
// that does not read.
void GroupingService::Impl::RefuseConnection(tcp::socket socket) {
  static const std::string kBody =
      ErrorBody("the service has as many connections as it takes; try again");
  static const std::string kFull =
      "HTTP/1.1 503 Service Unavailable\r\nServer: orvane\r\nRetry-After: " +
      std::string(kRetryAfter) +
      "\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(kBody.size()) + "\r\nConnection: close\r\n\r\n" + kBody;
  metrics.ConnectionRefused();
  auto refused = std::make_shared<beast::tcp_stream>(std::move(socket));
  refused->expires_after(kDrainTime);
  net::async_write(
      *refused, net::buffer(kFull), [refused](beast::error_code, std::size_t) {
        beast::error_code ignored;
        refused->socket().shutdown(tcp::socket::shutdown_send, ignored);
        refused->socket().close(ignored);
      });
}

void GroupingService::Impl::WatchSignals() {
  signals.async_wait([this](beast::error_code error, int signal) {
    if (error) return;
    // A wait delivers one signal, so SIGHUP has to arm the next at the end of this handler,
    // whereas a stop leaves none armed.
    if (signal != SIGHUP) return Stop();
    // Until a first folder is being served the slot is empty, and the folder given to Run is
    // prepared instead.
    const std::shared_ptr<const PreparedReference> serving = slot.Current();
    const std::string folder = serving ? serving->folder : servedFolder;
    log.Say("SIGHUP: preparing " + folder + " again");
    Load(folder, false, [](bool, const std::vector<std::string>&) {});
    WatchSignals();
  });
}

void GroupingService::Impl::Stop() {
  // The exchange lets only the first call through, whether it comes from a signal or from a first
  // folder that failed.
  if (stopping.exchange(true)) return;
  log.Say("stopping: no new connections; answering the requests under way");
  beast::error_code ignored;
  acceptor.close(ignored);
  acceptPause.cancel();
  signals.cancel();
  // Declared outside the locked block, so that a session whose last reference ends up here is
  // released after the mutex is free.
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard<std::mutex> lock(sessionsGuard);
    for (const auto& [key, session] : sessions) {
      if (auto held = session.lock()) open.push_back(std::move(held));
    }
  }
  if (open.empty()) return;
  for (const std::shared_ptr<Session>& session : open) {
    net::post(session->executor(), [session] { session->Shutdown(); });
  }
  grace.expires_after(limits.shutdownGrace);
  // An error means that Forget cancelled the timer because no session was left.
  grace.async_wait([this](beast::error_code error) {
    if (!error) CloseAll();
  });
}

void GroupingService::Impl::CloseAll() {
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard<std::mutex> lock(sessionsGuard);
    for (const auto& [key, session] : sessions) {
      if (auto held = session.lock()) open.push_back(std::move(held));
    }
  }
  log.Say("closing " + std::to_string(open.size()) +
          " connections still under way after the grace period");
  for (const std::shared_ptr<Session>& session : open) {
    // Posted to the session's own executor, as Shutdown is, so that it does not run on this thread
    // in the middle of the session's handlers.
    net::post(session->executor(), [session] { session->ForceClose(); });
  }
}

void GroupingService::Impl::RunLoop() {
  for (;;) {
    try {
      // An exception from a handler leaves run() without stopping the context, so it can be called
      // again with no restart. A normal return means that no work is left, and this thread is
      // done.
      ioc.run();
      return;
    } catch (const std::exception& failure) {
      // One request's failure (out of memory) ends its connection only.
      log.Say(std::string("a connection failed: ") + failure.what());
    }
  }
}

int GroupingService::Impl::Run(unsigned threadCount,
                               const std::string& folder) {
  threads = std::max(1u, threadCount);
  servedFolder = folder;
  signals.add(SIGTERM);
  signals.add(SIGINT);
  signals.add(SIGHUP);
  // A client that closes early must not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  // Nothing runs yet: the handler waits until a thread enters RunLoop.
  net::dispatch(control, [this] {
    WatchSignals();
    Accept();
  });
  log.Say("listening on " + Address() + " with " + std::to_string(threads) +
          " threads; preparing " + folder);
  Load(folder, true, [this](bool ready, const std::vector<std::string>&) {
    if (ready) return;
    net::post(control, [this] {
      exitCode = 1;
      Stop();
    });
  });
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread is the first of the `threads`; with one thread the pool
  // stays empty.
  for (unsigned i = 1; i < threads; ++i)
    pool.emplace_back([this] { RunLoop(); });
  RunLoop();
  for (std::thread& thread : pool) thread.join();
  // Joined after the loop has ended, so a preparation still under way at a stop is waited for.
  preparer.join();
  if (exitCode == 0) log.Say("stopped");
  return exitCode;
}

GroupingService::GroupingService(ReferenceSlot& slot, ServiceMetrics& metrics,
                                 RequestLog& log, const ServiceLimits& limits,
                                 std::string token)
    : impl(std::make_unique<Impl>(slot, metrics, log, limits,
                                  std::move(token))) {}

// Defined here, where Impl is a complete type, as the unique_ptr needs to delete it.
GroupingService::~GroupingService() = default;

bool GroupingService::Listen(const std::string& address, std::string& error) {
  return impl->Listen(address, error);
}

std::string GroupingService::Address() const { return impl->Address(); }

int GroupingService::Run(unsigned threads, const std::string& folder) {
  return impl->Run(threads, folder);
}

}  // namespace orvane::serve
