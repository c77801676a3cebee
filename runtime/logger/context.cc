/*
 * Carries log attributes inside a base::Context and turns them into the fields of a log line. The
 * New... functions return a derived context with one or more attributes set, the From... functions
 * read them back, and ContextFields gathers all that are present into one list. Both sides share
 * the keys below, so a value is found under the same key that stored it. Service and project fall
 * back to the default logger's syslog settings when the context has none.
 */
#include "runtime/logger/context.h"

#include "runtime/logger/logger.h"

namespace logger {

namespace {

const base::ContextKey<std::string> kServiceKey{"service"};
const base::ContextKey<std::string> kTableKey{"table"};
const base::ContextKey<std::string> kFlowKey{"flow"};
const base::ContextKey<std::string> kModuleKey{"module"};
const base::ContextKey<std::string> kProjectKey{"project"};
const base::ContextKey<std::string> kGroupKey{"group"};
const base::ContextKey<std::string> kSuggestKey{"suggest"};
const base::ContextKey<Focus> kFocusKey{"focus"};
const base::ContextKey<std::string> kTableDataKey{"tableData"};
const base::ContextKey<std::string> kDetailKey{"detail"};
const base::ContextKey<std::string> kTraceIDKey{"traceID"};
const base::ContextKey<std::string> kUserIDKey{"userID"};
const base::ContextKey<std::string> kTagKey{"tag"};
const base::ContextKey<base::Status> kStackKey{"stack"};

// Copies the text, so the context does not depend on the caller's buffer. `ctx` itself stays as it
// is: a caller who drops the returned context loses the value.
base::Context With(const base::Context& ctx, const base::ContextKey<std::string>& key, std::string_view v) {
  return ctx.WithValue(key, std::string(v));
}

// An attribute that was never set and one set to empty text look the same to the callers: both
// give an empty string.
std::string Text(const base::Context& ctx, const base::ContextKey<std::string>& key) {
  const std::string* v = ctx.Value(key);
  return v ? *v : std::string();
}

}  // namespace

base::Context NewPMContext(const base::Context& ctx, std::string_view project, std::string_view module) {
  return With(With(ctx, kProjectKey, project), kModuleKey, module);
}

base::Context NewTDMContext(const base::Context& ctx, std::string_view table, std::string_view table_data,
                            std::string_view module) {
  return With(With(With(ctx, kTableKey, table), kTableDataKey, table_data), kModuleKey, module);
}

// An ok status adds nothing, so a detail already in the context stays. The LogError overload
// differs: it sets the detail in either case.
base::Context NewErrorContext(const base::Context& ctx, const base::Status& err) {
  if (err.ok()) return ctx;
  return With(ctx, kDetailKey, err.message());
}

base::Context NewErrorContext(const base::Context& ctx, const LogError& err) {
  // With an ok ERR the detail is set to empty text, which replaces a detail from an outer context
  // and makes ContextFields leave the field out. Focus and suggest below are likewise set whatever
  // their value.
  base::Context c = With(ctx, kDetailKey, err.ERR.ok() ? std::string_view() : std::string_view(err.ERR.message()));
  return c.WithValue(kFocusKey, err.Focus).WithValue(kSuggestKey, err.Suggest);
}

base::Context NewTableContext(const base::Context& ctx, std::string_view v) { return With(ctx, kTableKey, v); }
base::Context NewModuleContext(const base::Context& ctx, std::string_view v) { return With(ctx, kModuleKey, v); }
base::Context NewProjectContext(const base::Context& ctx, std::string_view v) { return With(ctx, kProjectKey, v); }
base::Context NewGroupContext(const base::Context& ctx, std::string_view v) { return With(ctx, kGroupKey, v); }
base::Context NewSuggestContext(const base::Context& ctx, std::string_view v) { return With(ctx, kSuggestKey, v); }
base::Context NewFocusContext(const base::Context& ctx, Focus v) { return ctx.WithValue(kFocusKey, v); }
base::Context NewTableDataContext(const base::Context& ctx, std::string_view v) {
  return With(ctx, kTableDataKey, v);
}
base::Context NewDetailContext(const base::Context& ctx, std::string_view v) { return With(ctx, kDetailKey, v); }

// The fallback is looked up on each call, not stored in the context, so a context made earlier
// follows the default logger's current settings.
std::string FromServiceContext(const base::Context& ctx) {
  std::string v = Text(ctx, kServiceKey);
  return v.empty() ? Default().syslog().ServiceName : v;
}
std::string FromTableContext(const base::Context& ctx) { return Text(ctx, kTableKey); }
std::string FromFlowContext(const base::Context& ctx) { return Text(ctx, kFlowKey); }
std::string FromModuleContext(const base::Context& ctx) { return Text(ctx, kModuleKey); }
std::string FromProjectContext(const base::Context& ctx) {
  std::string v = Text(ctx, kProjectKey);
  return v.empty() ? Default().syslog().ProjectId : v;
}
std::string FromGroupContext(const base::Context& ctx) { return Text(ctx, kGroupKey); }
std::string FromSuggestContext(const base::Context& ctx) { return Text(ctx, kSuggestKey); }
// 0 stands for no focus, whether it was never set or set to 0; ContextFields leaves it out.
Focus FromFocusContext(const base::Context& ctx) {
  const Focus* v = ctx.Value(kFocusKey);
  return v ? *v : 0;
}
std::string FromTableDataContext(const base::Context& ctx) { return Text(ctx, kTableDataKey); }
std::string FromDetailContext(const base::Context& ctx) { return Text(ctx, kDetailKey); }
std::string FromTraceIDContext(const base::Context& ctx) { return Text(ctx, kTraceIDKey); }
std::string FromUserIDContext(const base::Context& ctx) { return Text(ctx, kUserIDKey); }
std::string FromTagContext(const base::Context& ctx) { return Text(ctx, kTagKey); }
// Without a stored status the result is a default one, which ContextFields relies on being ok to
// skip the stack field.
base::Status FromStackContext(const base::Context& ctx) {
  const base::Status* v = ctx.Value(kStackKey);
  return v ? *v : base::Status();
}

// Builds the list in a fixed order, leaving out what is empty. With module "link" in the context,
// and the syslog settings naming service "driver" and project "p1", the result is logType,
// service=driver, module=link, projectId=p1.
Fields ContextFields(const base::Context& ctx) {
  Fields out;
  auto add = [&](std::string_view key, std::string value) {
    if (!value.empty()) out.push_back(LogField{std::string(key), std::move(value)});
  };
  add("trace_id", FromTraceIDContext(ctx));
  add("user_id", FromUserIDContext(ctx));
  add("tag", FromTagContext(ctx));
  if (base::Status st = FromStackContext(ctx); !st.ok()) add("stack", st.message());
  // One copy serves both fallbacks below, so service and project come from the same settings; this
  // is why the keys are read directly here and not through FromServiceContext and
  // FromProjectContext.
  const Syslog syslog = Default().syslog();
  std::string service = Text(ctx, kServiceKey);
  if (service.empty()) service = syslog.ServiceName;
  // logType goes out together with a service name or not at all.
  if (!service.empty()) {
    add("logType", "__syslog__");
    add("service", std::move(service));
  }
  add("module", FromModuleContext(ctx));
  std::string project = Text(ctx, kProjectKey);
  add("projectId", project.empty() ? syslog.ProjectId : std::move(project));
  add("table", FromTableContext(ctx));
  add("group", FromGroupContext(ctx));
  add("suggest", FromSuggestContext(ctx));
  // Added directly because `add` takes text, while focus is kept as a 64-bit number.
  if (Focus f = FromFocusContext(ctx); f > 0) out.push_back(LogField{"focus", int64_t{f}});
  add("tableData", FromTableDataContext(ctx));
  add("flow", FromFlowContext(ctx));
  add("detail", FromDetailContext(ctx));
  return out;
}

}  // namespace logger
