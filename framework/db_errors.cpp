/*
 * Raises the framework's errors and gives unhandled ones a last stop. DatabaseErrorFmt builds its
 * text with FormatMessage and passes it to DatabaseError, which adds the component's name and
 * throws. HandleApplicationException drops aborts and passes the rest to the installed handler, or
 * to stderr when there is none.
 */
#include "framework/db_errors.h"

#include <cstdio>
#include <mutex>

#include "framework/component.h"

namespace korvel {

void Abort() { throw EAbort(); }

namespace {

std::mutex& HandlerLock() {
  static std::mutex lock;
  return lock;
}

TApplicationExceptionHandler& InstalledHandler() {
  // A local static is built on first use, so a handler can be installed even during static
  // initialization elsewhere.
  static TApplicationExceptionHandler handler;
  return handler;
}

}  // namespace

void SetApplicationExceptionHandler(TApplicationExceptionHandler handler) {
  std::lock_guard<std::mutex> guard(HandlerLock());
  InstalledHandler() = std::move(handler);
}

void HandleApplicationException(std::exception_ptr error) {
  if (!error) return;
  TApplicationExceptionHandler handler;
  {
    std::lock_guard<std::mutex> guard(HandlerLock());
    // Copied under the lock and called after its release, so a handler may install another one
    // without deadlocking.
    handler = InstalledHandler();
  }
  try {
    // Rethrowing is the way to learn the type behind an exception_ptr; here it serves only to pick
    // out EAbort.
    std::rethrow_exception(error);
  } catch (const EAbort&) {
    return;
  } catch (...) {
  }
  if (handler) {
    handler(error);
    return;
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Unknown exception\n");
  }
}

std::string FormatMessage(std::string_view format, std::initializer_list<std::string_view> arguments) {
  std::string out;
  auto next = arguments.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '%' && i + 1 < format.size()) {
      char kind = format[i + 1];
      if (kind == '%') {
        out += '%';
        ++i;
        continue;
      }
      if ((kind == 's' || kind == 'd') && next != arguments.end()) {
        // Inserted text is not scanned again, so a percent sign in an argument is kept as it is.
        out.append(*next);
        ++next;
        ++i;
        continue;
      }
    }
    // Also reached by a placeholder with no argument left: "%s" is then copied one character at a
    // time.
    out += c;
  }
  return out;
}

void DatabaseError(std::string_view message, const TComponent* component) {
  if (component != nullptr && !component->Name().empty()) {
    throw EDatabaseError(component->Name() + ": " + std::string(message));
  }
  throw EDatabaseError(std::string(message));
}

void DatabaseErrorFmt(std::string_view format, std::initializer_list<std::string_view> arguments,
                      const TComponent* component) {
  DatabaseError(FormatMessage(format, arguments), component);
}

}  // namespace korvel
