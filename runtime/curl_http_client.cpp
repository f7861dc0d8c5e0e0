#include "runtime/curl_http_client.h"

#include <curl/curl.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "runtime/errors.h"
#include "runtime/future.h"

namespace brem {

namespace {

using Outcome = std::variant<HttpResponse, std::exception_ptr>;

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
  CURLU* parsed = curl_url();
  std::optional<std::string> key;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    key = std::string(host) + ":" + port;
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(parsed);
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

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
    if (resolve) curl_slist_free_all(resolve);
  }
};

Outcome outcomeOf(Transfer& transfer, CURLcode code) {
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    return HttpResponse{static_cast<int>(status), std::move(transfer.body)};
  }
  std::string target = describeTarget(transfer.request.url);
  std::string detail = transfer.errorBuffer[0] ? transfer.errorBuffer : curl_easy_strerror(code);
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

class CurlHttpClient::Worker {
 public:
  explicit Worker(ResolvedAddressBook& addresses) : addresses_(addresses) {
    static std::once_flag globalInit;
    std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { run(); });
  }

  ~Worker() {
    stop_ = true;
    curl_multi_wakeup(multi_);
    thread_.join();
    // Every request still waiting gets an answer, so no caller waits for a transfer that
    // nobody drives any more.
    for (auto& [easy, transfer] : active_) {
      curl_multi_remove_handle(multi_, easy);
      transfer->deliver(shutDownError(*transfer));
    }
    active_.clear();
    for (auto& transfer : incoming_) transfer->deliver(shutDownError(*transfer));
    incoming_.clear();
    curl_multi_cleanup(multi_);
  }

  void submit(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  void start(std::unique_ptr<Transfer> transfer) {
    CURL* easy = curl_easy_init();
    transfer->easy = easy;
    const HttpRequest& request = transfer->request;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer->body);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(request.effectiveTimeout()).count();
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(ms > 0 ? ms : 1));
    }
    if (request.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      if (request.method == "POST" || !request.body.empty()) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.c_str());
      }
    }
    // curl would otherwise add "Expect: 100-continue" to larger bodies and wait for it.
    transfer->headers = curl_slist_append(transfer->headers, "Expect:");
    for (const auto& [name, value] : request.headers) {
      transfer->headers = curl_slist_append(transfer->headers, (name + ": " + value).c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers);
    curl_multi_add_handle(multi_, easy);
    active_.emplace_back(easy, std::move(transfer));
  }

  void finish(CURL* easy, CURLcode code) {
    for (auto it = active_.begin(); it != active_.end(); ++it) {
      if (it->first != easy) continue;
      Transfer& transfer = *it->second;
      curl_multi_remove_handle(multi_, easy);
      if (code == CURLE_OK) {
        remember(transfer);
      } else if (code == CURLE_COULDNT_RESOLVE_HOST && retryAtLastAddress(transfer)) {
        curl_multi_add_handle(multi_, easy);
        return;
      }
      std::unique_ptr<Transfer> done = std::move(it->second);
      active_.erase(it);
      done->deliver(outcomeOf(*done, code));
      return;
    }
  }

  void remember(const Transfer& transfer) {
    char* address = nullptr;
    if (curl_easy_getinfo(transfer.easy, CURLINFO_PRIMARY_IP, &address) != CURLE_OK || address == nullptr ||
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
    transfer.resolve = curl_slist_append(nullptr, entry.c_str());
    curl_easy_setopt(transfer.easy, CURLOPT_CONNECT_TO, transfer.resolve);
    transfer.body.clear();
    transfer.errorBuffer[0] = '\0';
    return true;
  }

  void run() {
    while (!stop_) {
      std::deque<std::unique_ptr<Transfer>> fresh;
      {
        std::lock_guard lock(mutex_);
        fresh.swap(incoming_);
      }
      for (auto& transfer : fresh) start(std::move(transfer));
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  ResolvedAddressBook& addresses_;
  CURLM* multi_ = nullptr;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::deque<std::unique_ptr<Transfer>> incoming_;
  std::vector<std::pair<CURL*, std::unique_ptr<Transfer>>> active_;
  std::thread thread_;
};

CurlHttpClient::CurlHttpClient(EventLoop& loop, ResolvedAddressBook& addresses)
    : loop_(loop), worker_(std::make_unique<Worker>(addresses)) {}

CurlHttpClient::~CurlHttpClient() = default;

Task<HttpResponse> CurlHttpClient::send(HttpRequest request) {
  Completer<HttpResponse> completer(loop_);
  Future<HttpResponse> result = completer.future();
  worker_->submit(std::make_unique<Transfer>(std::move(request), loop_, std::move(completer)));
  co_return co_await result;
}

}  // namespace brem
