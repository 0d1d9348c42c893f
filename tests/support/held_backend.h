#pragma once
// A backend on 127.0.0.1 that reads each request whole and holds its answer: it
// answers 200 with "{}" after `answer_after`, or never. It notes when each
// request arrived and when its client gave up on it (closed the connection before
// any answer), so a test sees the requests in flight side by side and the time
// limit of each.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace oxel::test {

class HeldBackend {
 public:
  using Time = std::chrono::system_clock::time_point;
  struct Request {
    std::string body;
    Time arrived;
    std::optional<Time> given_up;  // the client closed before any answer
    bool answered = false;
  };

  explicit HeldBackend(std::optional<std::chrono::milliseconds> answer_after = std::nullopt)
      : answer_after_(answer_after), acceptor_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept(), [](std::exception_ptr) {});
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HeldBackend() {
    io_.stop();
    thread_.join();
  }
  HeldBackend(const HeldBackend&) = delete;
  HeldBackend& operator=(const HeldBackend&) = delete;

  // The `server_url` of a client: requests go to its paths.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }

  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits until `condition` holds over the requests, at most `bound`; true when it held.
  bool wait(const std::function<bool(const std::vector<Request>&)>& condition, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return condition(requests_); });
  }
  // Forgets the requests seen so far (those still held keep being held).
  void clear() {
    std::lock_guard lock(mutex_);
    base_ += requests_.size();
    requests_.clear();
  }

 private:
  using Socket = asio::ip::tcp::socket;

  static std::size_t content_length(std::string head) {
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = head.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto socket = std::make_shared<Socket>(co_await acceptor_.async_accept(asio::use_awaitable));
      asio::co_spawn(io_, hold(socket), [](std::exception_ptr) {});
    }
  }

  asio::awaitable<void> hold(std::shared_ptr<Socket> socket) {
    std::error_code ec;
    std::string data;
    const auto head = co_await asio::async_read_until(*socket, asio::dynamic_buffer(data), "\r\n\r\n",
                                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const std::size_t length = content_length(data.substr(0, head));
    if (data.size() < head + length) {
      co_await asio::async_read(*socket, asio::dynamic_buffer(data), asio::transfer_exactly(head + length - data.size()),
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      index = base_ + requests_.size();
      requests_.push_back({data.substr(head, length), std::chrono::system_clock::now(), std::nullopt, false});
      changed_.notify_all();
    }
    if (answer_after_) asio::co_spawn(io_, answer(socket, index), [](std::exception_ptr) {});
    // Nothing more comes from a client: this read ends when it closes.
    char byte;
    co_await socket->async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(mutex_);
    if (Request* r = find(index); r && !r->answered) r->given_up = std::chrono::system_clock::now();
    changed_.notify_all();
  }

  asio::awaitable<void> answer(std::shared_ptr<Socket> socket, std::size_t index) {
    asio::steady_timer timer(io_, *answer_after_);
    co_await timer.async_wait(asio::use_awaitable);
    {
      std::lock_guard lock(mutex_);
      Request* r = find(index);
      if (r && r->given_up) co_return;
      if (r) r->answered = true;
    }
    static const std::string kReply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    std::error_code ec;
    co_await asio::async_write(*socket, asio::buffer(kReply), asio::redirect_error(asio::use_awaitable, ec));
    socket->shutdown(Socket::shutdown_send, ec);
  }

  // Under `mutex_`: the request numbered `index`, unless it was cleared.
  Request* find(std::size_t index) {
    if (index < base_ || index - base_ >= requests_.size()) return nullptr;
    return &requests_[index - base_];
  }

  const std::optional<std::chrono::milliseconds> answer_after_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Request> requests_;
  std::size_t base_ = 0;  // requests cleared before the first one kept
  std::thread thread_;
};

}  // namespace oxel::test
