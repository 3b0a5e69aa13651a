#include "base/libicu.hpp"

namespace korvel::libicu {

const Api& api() { return dynamic_library::shared<Api>(); }

}  // namespace korvel::libicu
