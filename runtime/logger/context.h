// Log fields carried by a Context: setters that return a derived context and readers that return
// empty text, 0 or an ok status when a field is absent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/status.h"
#include "runtime/logger/field.h"

namespace logger {

using Focus = int64_t;

// An error with a suggestion for the reader and a focus marker; NewErrorContext copies both into
// the context.
struct LogError {
  std::string Suggest;
  logger::Focus Focus = 0;
  base::Status ERR;
};

// Project and module.
base::Context NewPMContext(const base::Context& ctx, std::string_view project, std::string_view module);
// Table, table data (device or record id) and module.
base::Context NewTDMContext(const base::Context& ctx, std::string_view table, std::string_view table_data,
                            std::string_view module);
// With an ok status: `ctx` itself. Otherwise the error's text as the detail field.
base::Context NewErrorContext(const base::Context& ctx, const base::Status& err);
// The error's text as the detail, plus its suggestion and focus.
base::Context NewErrorContext(const base::Context& ctx, const LogError& err);

base::Context NewTableContext(const base::Context& ctx, std::string_view table);
base::Context NewModuleContext(const base::Context& ctx, std::string_view module);
base::Context NewProjectContext(const base::Context& ctx, std::string_view project);
base::Context NewGroupContext(const base::Context& ctx, std::string_view group);
base::Context NewSuggestContext(const base::Context& ctx, std::string_view suggest);
base::Context NewFocusContext(const base::Context& ctx, Focus focus);
base::Context NewTableDataContext(const base::Context& ctx, std::string_view table_data);
base::Context NewDetailContext(const base::Context& ctx, std::string_view detail);

// The service and project readers fall back to the default logger's syslog values.
std::string FromServiceContext(const base::Context& ctx);
std::string FromTableContext(const base::Context& ctx);
std::string FromFlowContext(const base::Context& ctx);
std::string FromModuleContext(const base::Context& ctx);
std::string FromProjectContext(const base::Context& ctx);
std::string FromGroupContext(const base::Context& ctx);
std::string FromSuggestContext(const base::Context& ctx);
Focus FromFocusContext(const base::Context& ctx);
std::string FromTableDataContext(const base::Context& ctx);
std::string FromDetailContext(const base::Context& ctx);
std::string FromTraceIDContext(const base::Context& ctx);
std::string FromUserIDContext(const base::Context& ctx);
std::string FromTagContext(const base::Context& ctx);
base::Status FromStackContext(const base::Context& ctx);

// The fields every line written with `ctx` carries, in their fixed order: trace_id, user_id, tag,
// stack, logType and service, module, projectId, table, group, suggest, focus, tableData, flow,
// detail; each only when not empty (focus: when above 0). Service and project fall back to the
// default logger's syslog.
Fields ContextFields(const base::Context& ctx);

}  // namespace logger
