// Command frames: the platform's device commands, by name, turned into complete frames for a device.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/json_value.h"
#include "pkg/base/result.h"
#include "pkg/protocol/decoder.h"

namespace service {

// The command names the platform may send, in the order of their data unit types (61 to 68, 81 to 91).
inline constexpr std::array<std::string_view, 16> kCommandNames = {
    "读建筑消防设施系统状态",       "读建筑消防设施系统部件状态",     "读建筑消防设施部件模拟量值",
    "读建筑消防设施操作信息记录",   "读建筑消防设施软件版本",         "读建筑消防设施系统配置情况",
    "读建筑消防设施部件配置情况",   "读建筑消防设施系统时间",         "读用户信息传输装置运行状态",
    "读用户信息传输装置操作信息记录", "读用户信息传输装置软件版本",   "读用户信息传输装置配置情况",
    "读用户信息传输装置系统时间",   "初始化用户信息传输装置",         "同步用户信息传输装置时间",
    "查岗命令",
};

// Builds the frame of the command `name` (compared byte for byte with kCommandNames) from the monitoring
// centre `sourceAddress` to the device `targetAddress` (six bytes each), stamped with clock.Now() in
// local time. `cmd` is the command's parameter value (JSON null when it has none); commands without
// parameters ignore it. Errors (nothing is logged):
//   "不支持的命令: %s"                                   unknown name
//   "命令参数配置不正确, %+v"                             parameter value missing or of the wrong shape;
//                                                        %+v is the value as compact JSON, or <nil>
//   "命令参数配置不正确, 信息对象数目必须在 1-N 之间"        too few or too many systems/components/records
//   "命令参数配置不正确, 无效的开始时间 '%s', %+v"          start time not "YYYY-MM-DD HH:MM:SS"
//   the errors of DecodeComponentAddress, and the frame builder's errors unchanged
//   (e.g. "无效的主版本号 %d, 主版本号必须为 1").
// The clock synchronisation (data unit type 90) carries the send time both in the control unit and as its
// one information object. Pure apart from the clock; safe on any number of threads.
base::Result<protocol::PDU> NewCommandPDU(std::string_view name, uint16_t seq, uint8_t majorVersion,
                                          uint8_t subVersion, std::span<const uint8_t> sourceAddress,
                                          std::span<const uint8_t> targetAddress, const base::json::Value& cmd,
                                          const base::Clock& clock = base::SystemClock());

// The four address bytes of a component written as eight hex digits (either case, white space around
// them ignored). Errors, quoting `text` as received: "无效的部件地址 '%s', 不是个有效的 hex 字符串" and
// "无效的部件地址 '%s', 必须为长度为 4 个 hex 字节的字符串".
base::Result<std::array<uint8_t, 4>> decodeComponentAddress(std::string_view text);

}  // namespace service
