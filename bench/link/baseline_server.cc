// The load benchmarks' baseline: a bare event-loop server that only cuts frames, parses them and answers
// each with a confirmation. No registry, no decoding, no mapping, no logging. Prints "port=<n>" once
// listening and runs until killed. Usage: baseline-server [threads] [gather].
// Each answer is written on its own, as the device-link benchmark's goals were set against; with "gather",
// the answers of one read go in one gathered write, as the driver writes them: the floor of what any centre
// pays for a frame on this machine (the pipeline benchmark's).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <thread>
#include <utility>  // before Asio under C++20
#include <vector>

#include <boost/asio.hpp>

#include "pkg/base/cores.h"
#include "pkg/protocol/decoder.h"
#include "pkg/protocol/encoder.h"
#include "pkg/protocol/framing.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket s, bool gather) : socket_(std::move(s)), strand_(socket_.get_executor()), gather_(gather) {}
  void Start() {
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);  // answers are small: do not hold them back
    Read();
  }

 private:
  void Read() {
    socket_.async_read_some(asio::buffer(buf_ + used_, sizeof(buf_) - used_),
                            asio::bind_executor(strand_, [self = shared_from_this()](auto ec, size_t n) {
                              if (!ec) self->OnRead(n);
                            }));
  }

  void OnRead(size_t n) {
    used_ += n;
    for (;;) {
      auto r = protocol::split(std::span<const uint8_t>(buf_, used_));
      bool got = !r.frame.empty();
      if (got) {
        auto pdu = protocol::Unmarshal(r.frame);
        if (pdu && pdu->CheckPass()) {
          if (auto answer = protocol::BuildAnswer(*pdu, protocol::CommandConfirm)) Queue(answer->Raw);
        }
      }
      std::memmove(buf_, buf_ + r.consume, used_ - r.consume);
      used_ -= r.consume;
      if (!got) break;
    }
    if (gather_ && writing_.empty() && !next_.empty()) WriteNext();
    if (used_ == sizeof(buf_)) return;  // nothing can be cut from a full buffer: drop the connection
    Read();
  }

  void Queue(base::Bytes answer) {
    next_.push_back(std::move(answer));
    if (!gather_ && writing_.empty()) WriteNext();
  }

  // Writes the first answer waiting, or with gather_ every one, in one write; the rest wait for it to end.
  void WriteNext() {
    const size_t n = gather_ ? next_.size() : 1;
    writing_.assign(std::make_move_iterator(next_.begin()), std::make_move_iterator(next_.begin() + n));
    next_.erase(next_.begin(), next_.begin() + n);
    buffers_.clear();
    for (const base::Bytes& b : writing_) buffers_.push_back(asio::buffer(b.data(), b.size()));
    asio::async_write(socket_, buffers_, asio::bind_executor(strand_, [self = shared_from_this()](auto ec, size_t) {
                        self->writing_.clear();
                        if (!ec && !self->next_.empty()) self->WriteNext();
                      }));
  }

  tcp::socket socket_;
  asio::strand<tcp::socket::executor_type> strand_;
  uint8_t buf_[protocol::kReceiveBufferSize];
  size_t used_ = 0;
  const bool gather_;
  std::vector<base::Bytes> writing_;  // the answers of the write under way
  std::deque<base::Bytes> next_;      // answers waiting for it
  std::vector<asio::const_buffer> buffers_;
};

void Accept(tcp::acceptor& acceptor, asio::io_context& io, bool gather) {
  acceptor.async_accept(asio::make_strand(io), [&acceptor, &io, gather](auto ec, tcp::socket s) {
    if (!ec) std::make_shared<Connection>(std::move(s), gather)->Start();
    Accept(acceptor, io, gather);
  });
}

}  // namespace

int main(int argc, char** argv) {
  int threads = argc > 1 ? std::atoi(argv[1]) : 0;
  if (threads <= 0) threads = static_cast<int>(base::UsableCores());
  const bool gather = argc > 2 && std::strcmp(argv[2], "gather") == 0;
  asio::io_context io(threads);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("port=%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  Accept(acceptor, io, gather);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  for (auto& t : pool) t.join();
}
