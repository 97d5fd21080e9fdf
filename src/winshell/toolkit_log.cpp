/*
 * Routes GLib's structured log records into the process log through a writer installed once. The
 * writer picks domain and message out of the field array, lets GLib's own filter decide on
 * dropping, and logs the rest as one line.
 */
#include "winshell/toolkit_log.h"

#include <glib.h>

#include <cstring>
#include <mutex>
#include <string_view>

#include "base/log.h"

namespace lumaq::winshell {
namespace {

std::string_view levelName(GLogLevelFlags level) {
  // The level is a bit set that can also carry flags such as fatal, so bits are tested, gravest
  // first.
  if (level & G_LOG_LEVEL_ERROR) return "error";
  if (level & G_LOG_LEVEL_CRITICAL) return "critical";
  if (level & G_LOG_LEVEL_WARNING) return "warning";
  if (level & G_LOG_LEVEL_MESSAGE) return "message";
  if (level & G_LOG_LEVEL_INFO) return "info";
  return "debug";
}

std::string_view text(const GLogField& f) {
  const auto* s = static_cast<const char*>(f.value);
  if (s == nullptr) return {};
  // A negative length marks a NUL-terminated value; otherwise the length alone bounds it.
  return f.length < 0 ? std::string_view(s) : std::string_view(s, static_cast<size_t>(f.length));
}

GLogWriterOutput toProcessLog(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  std::string_view domain, message;
  for (gsize i = 0; i < count; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = text(fields[i]);
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = text(fields[i]);
  }
  std::string d(domain);
  if (g_log_writer_default_would_drop(level, d.empty() ? nullptr : d.c_str())) return G_LOG_WRITER_HANDLED;
  logf("{} {}: {}", d.empty() ? "glib" : d, levelName(level), message);
  return G_LOG_WRITER_HANDLED;
}

std::once_flag routed;

}  // namespace

void routeToolkitLog() {
  // GLib accepts a writer only once per process.
  std::call_once(routed, [] { g_log_set_writer_func(toProcessLog, nullptr, nullptr); });
}

}  // namespace lumaq::winshell
