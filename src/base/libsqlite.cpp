#include "base/libsqlite.hpp"

namespace korvel::libsqlite {

const Api& api() { return dynamic_library::shared<Api>(); }

}  // namespace korvel::libsqlite
