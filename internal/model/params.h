// Parameter records of the platform's device commands, read from a command's parameter value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/json.h"

namespace model {

// One facility system named by a command.
struct SystemReference {
  int64_t SystemType = 0;
  int64_t SystemAddress = 0;
};

// One component of a facility system; ComponentAddress is four address bytes as eight hex digits.
struct ComponentReference {
  int64_t SystemType = 0;
  int64_t SystemAddress = 0;
  std::string ComponentAddress;
};

// Read the state of the listed systems.
struct ReadBFFSystemStateCommand {
  std::vector<SystemReference> Systems;
};

// Read the configuration of the listed systems.
struct ReadBFFSystemConfigCommand {
  std::vector<SystemReference> Systems;
};

// Read the running state (or the analog values) of the listed components.
struct ReadBFFComponentStateCommand {
  std::vector<ComponentReference> Components;
};

// Read the configuration of the listed components.
struct ReadBFFComponentConfigCommand {
  std::vector<ComponentReference> Components;
};

// Read the software version of one system.
struct ReadBFFSoftwareVersionCommand {
  int64_t SystemType = 0;
  int64_t SystemAddress = 0;
};

// Read the clock of one system.
struct ReadBFFSystemTimeCommand {
  int64_t SystemType = 0;
  int64_t SystemAddress = 0;
};

// Read up to Entries operation records of one system from StartTime ("YYYY-MM-DD HH:MM:SS") on.
struct ReadBFFOperationInfoCommand {
  int64_t SystemType = 0;
  int64_t SystemAddress = 0;
  int64_t Entries = 0;
  std::string StartTime;
};

// Read up to Entries operation records of the transmission device from StartTime on.
struct ReadUITDOperationInfoCommand {
  int64_t Entries = 0;
  std::string StartTime;
};

// Start an inspection (on-duty check) that the device must answer within Timeout.
struct InspectWorkCommand {
  int64_t Timeout = 0;
};

constexpr auto JsonFields(const SystemReference*) {
  using base::json::Field;
  return base::json::Record("SystemReference", Field("systemType", &SystemReference::SystemType),
                            Field("systemAddress", &SystemReference::SystemAddress));
}

constexpr auto JsonFields(const ComponentReference*) {
  using base::json::Field;
  return base::json::Record("ComponentReference", Field("systemType", &ComponentReference::SystemType),
                            Field("systemAddress", &ComponentReference::SystemAddress),
                            Field("componentAddress", &ComponentReference::ComponentAddress));
}

constexpr auto JsonFields(const ReadBFFSystemStateCommand*) {
  return base::json::Record("ReadBFFSystemStateCommand",
                            base::json::Field("systems", &ReadBFFSystemStateCommand::Systems));
}

constexpr auto JsonFields(const ReadBFFSystemConfigCommand*) {
  return base::json::Record("ReadBFFSystemConfigCommand",
                            base::json::Field("systems", &ReadBFFSystemConfigCommand::Systems));
}

constexpr auto JsonFields(const ReadBFFComponentStateCommand*) {
  return base::json::Record("ReadBFFComponentStateCommand",
                            base::json::Field("components", &ReadBFFComponentStateCommand::Components));
}

constexpr auto JsonFields(const ReadBFFComponentConfigCommand*) {
  return base::json::Record("ReadBFFComponentConfigCommand",
                            base::json::Field("components", &ReadBFFComponentConfigCommand::Components));
}

constexpr auto JsonFields(const ReadBFFSoftwareVersionCommand*) {
  using base::json::Field;
  return base::json::Record("ReadBFFSoftwareVersionCommand",
                            Field("systemType", &ReadBFFSoftwareVersionCommand::SystemType),
                            Field("systemAddress", &ReadBFFSoftwareVersionCommand::SystemAddress));
}

constexpr auto JsonFields(const ReadBFFSystemTimeCommand*) {
  using base::json::Field;
  return base::json::Record("ReadBFFSystemTimeCommand", Field("systemType", &ReadBFFSystemTimeCommand::SystemType),
                            Field("systemAddress", &ReadBFFSystemTimeCommand::SystemAddress));
}

constexpr auto JsonFields(const ReadBFFOperationInfoCommand*) {
  using base::json::Field;
  return base::json::Record("ReadBFFOperationInfoCommand",
                            Field("systemType", &ReadBFFOperationInfoCommand::SystemType),
                            Field("systemAddress", &ReadBFFOperationInfoCommand::SystemAddress),
                            Field("entries", &ReadBFFOperationInfoCommand::Entries),
                            Field("startTime", &ReadBFFOperationInfoCommand::StartTime));
}

constexpr auto JsonFields(const ReadUITDOperationInfoCommand*) {
  using base::json::Field;
  return base::json::Record("ReadUITDOperationInfoCommand", Field("entries", &ReadUITDOperationInfoCommand::Entries),
                            Field("startTime", &ReadUITDOperationInfoCommand::StartTime));
}

constexpr auto JsonFields(const InspectWorkCommand*) {
  return base::json::Record("InspectWorkCommand", base::json::Field("timeout", &InspectWorkCommand::Timeout));
}

}  // namespace model
