#include "runtime/curl_http_client.h"

#include <sys/select.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "runtime/curl_library.h"
#include "runtime/errors.h"
#include "runtime/future.h"

namespace brem {

namespace {

using Outcome = std::variant<HttpResponse, std::exception_ptr>;

// libcurl's functions; only for code that runs once the worker has loaded the library (a
// transfer started, a pool made), so it never throws here.
const CurlLibrary& curl() { return curlLibrary(); }

// The URL without its query and fragment: good enough to say where a failure happened without
// repeating query parameters into error messages.
std::string describeTarget(const std::string& url) {
  std::size_t cut = url.find_first_of("?#");
  return cut == std::string::npos ? url : url.substr(0, cut);
}

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// "host:port" of the URL, the port filled in from the scheme; nothing for a URL curl cannot parse.
std::optional<std::string> hostAndPortOf(const std::string& url) {
  CURLU* parsed = curl().url();
  std::optional<std::string> key;
  char* host = nullptr;
  char* port = nullptr;
  if (curl().url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl().url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl().url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    key = std::string(host) + ":" + port;
  }
  curl().free(host);
  curl().free(port);
  curl().url_cleanup(parsed);
  return key;
}

struct Transfer {
  Transfer(HttpRequest r, EventLoop& l, Completer<HttpResponse> c)
      : request(std::move(r)), loop(l), completer(std::move(c)), pending(l.expectPost()) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Posts the outcome to the loop; called once, on the worker (or by its destructor).
  void deliver(Outcome outcome) {
    loop.post([completer = std::move(completer), outcome = std::move(outcome)]() mutable {
      if (auto* response = std::get_if<HttpResponse>(&outcome)) {
        completer.complete(std::move(*response));
      } else {
        completer.completeError(std::get<std::exception_ptr>(outcome));
      }
    });
    pending.release();
  }

  HttpRequest request;
  EventLoop& loop;
  Completer<HttpResponse> completer;
  EventLoop::PendingWork pending;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;  // connect-to, set for the one retry at the last known address
  std::string body;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  // Handles exist only for a transfer the worker started, so libcurl is loaded if they do.
  ~Transfer() {
    if (easy) curl().easy_cleanup(easy);
    if (headers) curl().slist_free_all(headers);
    if (resolve) curl().slist_free_all(resolve);
  }
};

Outcome outcomeOf(Transfer& transfer, CURLcode code) {
  if (code == CURLE_OK) {
    long status = 0;
    curl().easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    return HttpResponse{static_cast<int>(status), std::move(transfer.body)};
  }
  std::string target = describeTarget(transfer.request.url);
  std::string detail = transfer.errorBuffer[0] ? transfer.errorBuffer : curl().easy_strerror(code);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return std::make_exception_ptr(TimeoutError(transfer.request.method + " " + target + " timed out: " + detail));
  }
  return std::make_exception_ptr(NetworkError(detail + " (" + transfer.request.method + " " + target + ")"));
}

std::exception_ptr shutDownError(const Transfer& transfer) {
  return std::make_exception_ptr(NetworkError("the HTTP client was shut down before an answer arrived (" +
                                              transfer.request.method + " " + describeTarget(transfer.request.url) + ")"));
}

}  // namespace

ResolvedAddressBook& ResolvedAddressBook::shared() {
  static ResolvedAddressBook book;
  return book;
}

void ResolvedAddressBook::remember(const std::string& hostAndPort, const std::string& address) {
  std::lock_guard lock(mutex_);
  addresses_[hostAndPort] = address;
}

std::optional<std::string> ResolvedAddressBook::lastAddress(const std::string& hostAndPort) const {
  std::lock_guard lock(mutex_);
  auto found = addresses_.find(hostAndPort);
  if (found == addresses_.end()) return std::nullopt;
  return found->second;
}

namespace {

// One connection pool: a multi handle and the transfers it drives. The newest takes every new
// transfer; one left behind by a route change only finishes the transfers it already had.
struct Pool {
  explicit Pool(std::uint64_t routeEpoch) : epoch(routeEpoch), multi(curl().multi_init()) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Closes every connection the pool still keeps.
  ~Pool() { curl().multi_cleanup(multi); }

  std::uint64_t epoch;
  CURLM* multi;
  std::vector<std::pair<CURL*, std::unique_ptr<Transfer>>> active;
};

}  // namespace

class CurlHttpClient::Worker {
 public:
  // The thread, and with it libcurl, starts with the first request (curl_library.h).
  Worker(ResolvedAddressBook& addresses, RouteChanges& routes) : addresses_(addresses), routes_(routes) {}

  ~Worker() {
    stop_ = true;
    {
      std::lock_guard lock(mutex_);
      if (current_) curl().multi_wakeup(current_->multi);
    }
    if (thread_.joinable()) thread_.join();
    // Every request still waiting gets an answer, so no caller waits for a transfer that
    // nobody drives any more.
    if (current_) retired_.push_back(std::move(current_));
    for (auto& pool : retired_) {
      for (auto& [easy, transfer] : pool->active) {
        curl().multi_remove_handle(pool->multi, easy);
        transfer->deliver(shutDownError(*transfer));
      }
      pool->active.clear();
    }
    for (auto& transfer : incoming_) transfer->deliver(shutDownError(*transfer));
    incoming_.clear();
    retired_.clear();
  }

  void submit(std::unique_ptr<Transfer> transfer) {
    // Under the lock: the worker sets up and replaces the current pool only while holding it.
    std::lock_guard lock(mutex_);
    if (unavailable_) {
      transfer->deliver(unavailable_);
      return;
    }
    incoming_.push_back(std::move(transfer));
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { run(); });
    } else if (current_) {
      curl().multi_wakeup(current_->multi);
    }
  }

 private:
  void start(Pool& pool, std::unique_ptr<Transfer> transfer) {
    const CurlLibrary& library = curl();
    CURL* easy = library.easy_init();
    transfer->easy = easy;
    const HttpRequest& request = transfer->request;
    library.easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    library.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    library.easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer);
    library.easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendBody);
    library.easy_setopt(easy, CURLOPT_WRITEDATA, &transfer->body);
    library.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(request.effectiveTimeout()).count();
      library.easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(ms > 0 ? ms : 1));
    }
    if (request.method == "GET") {
      library.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      if (request.method != "POST") library.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      if (request.method == "POST" || !request.body.empty()) {
        library.easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
        library.easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.c_str());
      }
    }
    // curl would otherwise add "Expect: 100-continue" to larger bodies and wait for it.
    transfer->headers = library.slist_append(transfer->headers, "Expect:");
    for (const auto& [name, value] : request.headers) {
      transfer->headers = library.slist_append(transfer->headers, (name + ": " + value).c_str());
    }
    library.easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers);
    library.multi_add_handle(pool.multi, easy);
    pool.active.emplace_back(easy, std::move(transfer));
  }

  // After a route change new transfers go to a new pool, so none of them can be handed a
  // connection from before; the old pool closes its connections as soon as its own transfers
  // are done (at once when it has none).
  void followRoutes() {
    const std::uint64_t epoch = routes_.epoch();
    if (epoch == current_->epoch) return;
    auto fresh = std::make_unique<Pool>(epoch);
    std::unique_ptr<Pool> previous;
    {
      std::lock_guard lock(mutex_);
      previous = std::exchange(current_, std::move(fresh));
    }
    if (!previous->active.empty()) retired_.push_back(std::move(previous));
  }

  void drive(Pool& pool) {
    int running = 0;
    curl().multi_perform(pool.multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl().multi_info_read(pool.multi, &queued)) {
      if (message->msg == CURLMSG_DONE) finish(pool, message->easy_handle, message->data.result);
    }
  }

  void finish(Pool& pool, CURL* easy, CURLcode code) {
    for (auto it = pool.active.begin(); it != pool.active.end(); ++it) {
      if (it->first != easy) continue;
      Transfer& transfer = *it->second;
      curl().multi_remove_handle(pool.multi, easy);
      if (code == CURLE_OK) {
        remember(transfer);
      } else if (code == CURLE_COULDNT_RESOLVE_HOST && retryAtLastAddress(transfer)) {
        curl().multi_add_handle(pool.multi, easy);
        return;
      }
      std::unique_ptr<Transfer> done = std::move(it->second);
      pool.active.erase(it);
      done->deliver(outcomeOf(*done, code));
      return;
    }
  }

  void remember(const Transfer& transfer) {
    char* address = nullptr;
    if (curl().easy_getinfo(transfer.easy, CURLINFO_PRIMARY_IP, &address) != CURLE_OK || address == nullptr ||
        *address == '\0') {
      return;
    }
    if (auto key = hostAndPortOf(transfer.request.url)) addresses_.remember(*key, address);
  }

  bool retryAtLastAddress(Transfer& transfer) {
    if (transfer.resolve != nullptr) return false;  // tried once already
    std::optional<std::string> key = hostAndPortOf(transfer.request.url);
    if (!key) return false;
    std::optional<std::string> address = addresses_.lastAddress(*key);
    if (!address) return false;
    // Connect-to rather than the resolve list: a resolve entry would stay in the shared DNS
    // cache and pin the name to this address after the block has gone.
    std::string port = key->substr(key->rfind(':') + 1);
    std::string target = address->find(':') != std::string::npos ? "[" + *address + "]" : *address;
    std::string entry = *key + ":" + target + ":" + port;
    transfer.resolve = curl().slist_append(nullptr, entry.c_str());
    curl().easy_setopt(transfer.easy, CURLOPT_CONNECT_TO, transfer.resolve);
    transfer.body.clear();
    transfer.errorBuffer[0] = '\0';
    return true;
  }

  // Sleeps on the current pool until a socket of any pool is ready, a timer of one runs out,
  // or a request comes in.
  void wait() {
    long timeoutMs = 1000;
    std::vector<curl_waitfd> extra;
    for (const auto& pool : retired_) {
      fd_set read;
      fd_set write;
      fd_set error;
      FD_ZERO(&read);
      FD_ZERO(&write);
      FD_ZERO(&error);
      int maxFd = -1;
      curl().multi_fdset(pool->multi, &read, &write, &error, &maxFd);
      for (int fd = 0; fd <= maxFd; ++fd) {
        short events = 0;
        if (FD_ISSET(fd, &read)) events |= CURL_WAIT_POLLIN;
        if (FD_ISSET(fd, &write)) events |= CURL_WAIT_POLLOUT;
        if (FD_ISSET(fd, &error)) events |= CURL_WAIT_POLLPRI;
        if (events != 0) extra.push_back(curl_waitfd{fd, events, 0});
      }
      // No descriptor to wait on (a name lookup, or one beyond what fd_set holds): look again
      // soon, as curl asks.
      if (maxFd == -1) timeoutMs = std::min(timeoutMs, 100L);
      long due = -1;
      curl().multi_timeout(pool->multi, &due);
      if (due >= 0) timeoutMs = std::min(timeoutMs, due);
    }
    curl().multi_poll(current_->multi, extra.empty() ? nullptr : extra.data(), static_cast<unsigned>(extra.size()),
                    static_cast<int>(timeoutMs), nullptr);
  }

  // Loads libcurl on this thread, so neither the caller nor the start of the program waits for
  // it; when it cannot be loaded, every request, waiting or later, fails saying why.
  bool setUp() {
    try {
      curlLibrary();
      std::lock_guard lock(mutex_);
      current_ = std::make_unique<Pool>(routes_.epoch());
      return true;
    } catch (const NetworkError&) {
      std::lock_guard lock(mutex_);
      unavailable_ = std::current_exception();
      for (auto& transfer : incoming_) transfer->deliver(unavailable_);
      incoming_.clear();
      return false;
    }
  }

  void run() {
    if (!setUp()) return;
    while (!stop_) {
      std::deque<std::unique_ptr<Transfer>> fresh;
      {
        std::lock_guard lock(mutex_);
        fresh.swap(incoming_);
      }
      followRoutes();
      for (auto& transfer : fresh) start(*current_, std::move(transfer));
      drive(*current_);
      for (auto& pool : retired_) drive(*pool);
      std::erase_if(retired_, [](const std::unique_ptr<Pool>& pool) { return pool->active.empty(); });
      wait();
    }
  }

  ResolvedAddressBook& addresses_;
  RouteChanges& routes_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::deque<std::unique_ptr<Transfer>> incoming_;
  // Written by the worker only, under the mutex; submit reads them under the mutex. A current
  // pool means libcurl is loaded.
  std::unique_ptr<Pool> current_;
  std::exception_ptr unavailable_;  // why libcurl could not be loaded
  // Pools left behind by route changes that still finish transfers; worker only.
  std::vector<std::unique_ptr<Pool>> retired_;
  std::thread thread_;
};

CurlHttpClient::CurlHttpClient(EventLoop& loop, ResolvedAddressBook& addresses, RouteChanges& routes)
    : loop_(loop), worker_(std::make_unique<Worker>(addresses, routes)) {}

CurlHttpClient::~CurlHttpClient() = default;

Task<HttpResponse> CurlHttpClient::send(HttpRequest request) {
  Completer<HttpResponse> completer(loop_);
  Future<HttpResponse> result = completer.future();
  worker_->submit(std::make_unique<Transfer>(std::move(request), loop_, std::move(completer)));
  co_return co_await result;
}

}  // namespace brem
