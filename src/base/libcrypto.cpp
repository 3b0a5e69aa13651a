#include "base/libcrypto.hpp"

namespace korvel::libcrypto {

const Api& api() { return dynamic_library::shared<Api>(); }

}  // namespace korvel::libcrypto
