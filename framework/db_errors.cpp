#include "framework/db_errors.h"

#include "framework/component.h"

namespace korvel {

void Abort() { throw EAbort(); }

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
        out.append(*next);
        ++next;
        ++i;
        continue;
      }
    }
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
