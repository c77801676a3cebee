// The load benchmark's baseline: a bare event-loop server that only cuts frames, parses them and answers
// each with a confirmation. No registry, no decoding, no mapping. Prints "port=<n>" once listening and
// runs until killed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <utility>  // before Asio under C++20
#include <vector>

#include <boost/asio.hpp>

#include "pkg/protocol/decoder.h"
#include "pkg/protocol/encoder.h"
#include "pkg/protocol/framing.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(tcp::socket s) : socket_(std::move(s)), strand_(socket_.get_executor()) {}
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
          if (auto answer = protocol::BuildAnswer(*pdu, protocol::CommandConfirm)) Write(answer->Raw);
        }
      }
      std::memmove(buf_, buf_ + r.consume, used_ - r.consume);
      used_ -= r.consume;
      if (!got) break;
    }
    if (used_ == sizeof(buf_)) return;  // nothing can be cut from a full buffer: drop the connection
    Read();
  }

  void Write(base::Bytes frame) {
    out_.push_back(std::move(frame));
    if (out_.size() == 1) WriteNext();
  }

  void WriteNext() {
    asio::async_write(socket_, asio::buffer(out_.front().data(), out_.front().size()),
                      asio::bind_executor(strand_, [self = shared_from_this()](auto ec, size_t) {
                        self->out_.pop_front();
                        if (!ec && !self->out_.empty()) self->WriteNext();
                      }));
  }

  tcp::socket socket_;
  asio::strand<tcp::socket::executor_type> strand_;
  uint8_t buf_[protocol::kReceiveBufferSize];
  size_t used_ = 0;
  std::deque<base::Bytes> out_;
};

void Accept(tcp::acceptor& acceptor, asio::io_context& io) {
  acceptor.async_accept(asio::make_strand(io), [&](auto ec, tcp::socket s) {
    if (!ec) std::make_shared<Connection>(std::move(s))->Start();
    Accept(acceptor, io);
  });
}

}  // namespace

int main(int argc, char** argv) {
  int threads = argc > 1 ? std::atoi(argv[1]) : static_cast<int>(std::thread::hardware_concurrency());
  asio::io_context io(threads);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("port=%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  Accept(acceptor, io);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  for (auto& t : pool) t.join();
}
