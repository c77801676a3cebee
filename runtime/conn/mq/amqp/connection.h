// Connection: one AMQP 0-9-1 connection over rabbitmq-c with its one channel in confirm mode, and the
// thread of its own that makes every library call on it.
//
// A publish queues its ticket on the connection and returns; the connection's thread encodes everything
// queued (frames.h) and writes it in one send, reads what the broker sent, matches each answer (ack,
// nack, the return of an unroutable message at least once, the end of the channel or connection) to its
// publish by delivery tag and answers it after releasing the lock. It fails what is unanswered at its
// deadline and serves heartbeats. rabbitmq-c's connection is not thread-safe: every library call is made
// under the connection's lock, which only the connection's thread takes while it runs (and Close); the
// wait for incoming bytes (a poll on a duplicate of the socket) happens outside it.
//
// A connection that breaks, or whose thread ends for any reason but a stop, stays broken: it fails every
// publish still waiting on it and every later one with the reason, and its owner makes a new one.
#pragma once

#include <chrono>
#include <memory>

#include "pkg/base/status.h"
#include "runtime/conn/mq/amqp/ticket.h"
#include "runtime/conn/mq/settings.h"
#include "runtime/conn/mq/transport.h"

namespace mq::amqp {

class Connection {
 public:
  // Every publish given to the connection ends within `timeout`; at least once messages are persistent and
  // mandatory. Nothing is connected before Open.
  Connection(const RabbitMQConfig& config, std::chrono::milliseconds timeout, bool atLeastOnce);
  // Ends the connection's thread, then releases the library's connection and the socket.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects, logs in, opens the channel in confirm mode and starts the connection's thread, all within
  // `deadline`. Errors: "dial tcp HOST:PORT: REASON", the broker's refusal ("Exception (403) Reason:
  // \"...\""), the timeout, or "AMQP 连接已关闭" when Abort came first; never the password. Called once.
  base::Status Open(Clock::time_point deadline);

  // Makes an Open under way on another thread give up at once. Any thread, any time.
  void Abort();

  // Queues the publish for the connection's thread, waking it when it waits for bytes. A connection whose
  // thread has ended answers at once with the reason it ended. Any thread; never blocks on the broker.
  void Submit(std::shared_ptr<Ticket> t);

  // The connection broke (or its thread ended): it takes no more publishes that could succeed.
  bool broken() const;

  // Shuts the socket down when a send of the connection's thread has been stuck past its deadline: the
  // send fails, and with it every publish waiting on the connection. Any thread.
  void BreakStuckSend();

  // Closes the connection and ends its thread, by `deadline`: publishes still waiting get the answers the
  // broker sends before it closes, else fail with "AMQP 连接已关闭"; a failed close handshake is logged
  // ("rabbitmq close error: %s") to `log`. A send stuck at the deadline is broken off. Called at most
  // once, never from the connection's thread.
  void Close(Clock::time_point deadline, const LogSink& log);

 private:
  struct Io;
  std::unique_ptr<Io> io_;
};

}  // namespace mq::amqp
