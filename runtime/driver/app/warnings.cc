// Warnings and warning recoveries, published to the message broker.
#include "pkg/base/json.h"
#include "pkg/base/timefmt.h"
#include "runtime/driver/app/app.h"
#include "runtime/driver/config.h"

namespace driver {

base::Status RuntimeApp::WriteWarning(const base::Context& ctx, const entity::Warn& warn) {
  // The table is resolved before the device id is checked, so a warning with neither id fails with
  // the lookup's message, not with the empty-device one.
  base::Result<std::string> found = tableOf(warn.TableId, warn.TableDataId);
  if (!found) return found.error();
  const std::string& table = *found;
  if (warn.TableDataId.empty()) return base::Errorf("设备id为空");
  // Still possible after tableOf succeeds: a device configured under a blank table id yields that
  // blank.
  if (table.empty()) return base::Errorf("表id为空");

  // The table id travels in Table only; TableData carries the device with its TableID blank. A
  // warning without a time is stamped with the clock's.
  entity::WarnSend send{
      .ID = warn.ID,
      .Table = entity::Table{table},
      .TableData = entity::TableData{.TableID = "", .ID = warn.TableDataId, .Data = std::nullopt},
      .Level = warn.Level,
      .Ruleid = warn.Ruleid,
      .Fields = warn.Fields,
      .WarningType = warn.WarningType,
      .Processed = warn.Processed,
      .Time = base::FormatRFC3339(warn.Time ? *warn.Time : options_.clock->Now()),
      .Alert = warn.Alert,
      .Status = warn.Status,
      .Handle = warn.Handle,
      .Desc = warn.Desc,
  };
  base::Result<std::string> payload = base::json::Marshal(send);
  if (!payload) return payload.error();
  const std::string parts[] = {"warningStorage", Cfg.Project, table, warn.TableDataId};
  return publish(ctx, parts, *payload);
}

// Needs the table from the caller: unlike WriteWarning it looks nothing up in the configuration.
// It returns only once the transport has reported the outcome, since publish waits for it.
base::Status RuntimeApp::WriteWarningRecovery(const base::Context& ctx, const std::string& table, const std::string& id,
                                              const entity::WarnRecovery& recovery) {
  if (table.empty()) return base::Errorf("表id为空");
  if (id.empty()) return base::Errorf("设备id为空");
  if (recovery.ID.empty()) return base::Errorf("报警id为空");
  entity::WarnRecoverySend send{
      .ID = recovery.ID,
      .Data = entity::WarnRecoveryDataSend{
          .Time = base::FormatRFC3339(recovery.Data.Time ? *recovery.Data.Time : options_.clock->Now()),
          .Fields = recovery.Data.Fields,
      },
  };
  base::Result<std::string> payload = base::json::Marshal(send);
  if (!payload) return payload.error();
  const std::string parts[] = {"warningUpdate", Cfg.Project, table, id};
  return publish(ctx, parts, *payload);
}

}  // namespace driver
