// Event, Log, the command requests and GrpcResult: what the runtime and the driver exchange about
// events, command outcomes and platform requests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/driver/entity/any.h"

namespace entity {

// One platform event.
struct Event {
  std::string Table;
  std::string ID;
  std::string EventID;
  int64_t UnixTime = 0;  // milliseconds since the epoch
  Any Data;
};

// The command log reporting a command's outcome.
struct Log {
  std::string SerialNo;
  std::string Status;  // "Success" or "Failure"
  int64_t UnixTime = 0;
  std::string Desc;
};

inline constexpr std::string_view kLogSuccess = "Success";
inline constexpr std::string_view kLogFailure = "Failure";

// A command request handed to the driver's Run and WriteTag. `Cmd` holds the command's JSON text
// (a member cannot share its record's name; the JSON key is "command").
struct Command {
  std::string Table;
  std::string Id;
  std::string SerialNo;
  std::string Cmd;
};

// The same for BatchRun, for a list of devices.
struct BatchCommand {
  std::string Table;
  std::vector<std::string> Ids;
  std::string SerialNo;
  std::string Cmd;
};

// The reply body of every request on the link.
struct GrpcResult {
  int64_t Code = 0;
  std::string Error;
  Any Result;
};

constexpr auto JsonFields(const Event*) {
  using base::json::Field;
  return base::json::Record("Event", Field("table", &Event::Table), Field("id", &Event::ID),
                            Field("eventId", &Event::EventID), Field("time", &Event::UnixTime),
                            Field("data", &Event::Data));
}

constexpr auto JsonFields(const Log*) {
  using base::json::Field;
  return base::json::Record("Log", Field("serialNo", &Log::SerialNo), Field("status", &Log::Status),
                            Field("time", &Log::UnixTime), Field("desc", &Log::Desc));
}

constexpr auto JsonFields(const Command*) {
  using base::json::Field;
  return base::json::Record("Command", Field("table", &Command::Table), Field("id", &Command::Id),
                            Field("serialNo", &Command::SerialNo), Field("command", &Command::Cmd));
}

constexpr auto JsonFields(const BatchCommand*) {
  using base::json::Field;
  return base::json::Record("BatchCommand", Field("table", &BatchCommand::Table), Field("ids", &BatchCommand::Ids),
                            Field("serialNo", &BatchCommand::SerialNo), Field("command", &BatchCommand::Cmd));
}

constexpr auto JsonFields(const GrpcResult*) {
  using base::json::Field;
  return base::json::Record("GrpcResult", Field("code", &GrpcResult::Code), Field("error", &GrpcResult::Error),
                            Field("result", &GrpcResult::Result));
}

}  // namespace entity
