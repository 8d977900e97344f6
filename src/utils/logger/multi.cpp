/*
 * Passes logging calls straight to the fan-out it was built with, and the event manager and
 * default tags to the cloud backend when there is one. It holds no level or record itself, so the
 * answers of GetLevel and IsEnabledFor are the fan-out's. Registration notices go directly to the
 * console stream, past levels and format.
 */
#include "utils/logger/multi.h"

namespace ostrel::logger {

namespace {

void PrintLine(std::FILE* out, std::string_view text) {
  // The flush brings the line out at once even when the stream is a file or pipe, which stdio
  // buffers in full.
  std::fwrite(text.data(), 1, text.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

}  // namespace

MultiLoggerBackend::MultiLoggerBackend(std::shared_ptr<LeveledBackend> backends,
                                       std::shared_ptr<EventManagerBackend> cloudBackend,
                                       std::FILE* console)
    : backends(std::move(backends)), cloudBackend(std::move(cloudBackend)), console_(console) {}

Result<> MultiLoggerBackend::Log(Level level, int depth, const Record& record) {
  // The extra 1 accounts for this forwarding call.
  return backends->Log(level, depth + 1, record);
}

Level MultiLoggerBackend::GetLevel(std::string_view module) const {
  return backends->GetLevel(module);
}

void MultiLoggerBackend::SetLevel(Level level, std::string_view module) {
  backends->SetLevel(level, module);
}

bool MultiLoggerBackend::IsEnabledFor(Level level, std::string_view module) const {
  return backends->IsEnabledFor(level, module);
}

void MultiLoggerBackend::SetEventManager(std::shared_ptr<LogEventSink> eventManager) {
  // Plain lines rather than records: the operator sees the registration even when the log
  // level hides everything but errors.
  PrintLine(console_, "EventManager register");
  if (!cloudBackend) return;
  PrintLine(console_, "EventManager registered");
  cloudBackend->SetEventManager(std::move(eventManager));
}

void MultiLoggerBackend::SetDefaultTags(const utils::Tags& tags) {
  if (cloudBackend) cloudBackend->SetDefaultTags(tags);
}

}  // namespace ostrel::logger
