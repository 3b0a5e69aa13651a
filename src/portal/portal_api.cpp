#include "portal/portal_api.hpp"

#include <utility>

#include "core/paths/paths.hpp"

namespace korvel::portal_api {

PortalState make_state(const platform::UserFolders& folders, const Clock& clock) {
  PortalState state;
  state.data_folder = paths::korvel_dir(folders.home.value_or(fs::path(".")));
  state.global_index_path = paths::global_index_path_or_current(folders);
  state.folders = folders;
  state.clock = &clock;
  return state;
}

Reply json_reply(std::string body) {
  return {.status = 200, .content_type = std::string(kJsonType), .body = std::move(body)};
}

Reply text_reply(unsigned status, std::string body) {
  return {.status = status, .content_type = std::string(kTextType), .body = std::move(body)};
}

Reply empty_reply(unsigned status) { return {.status = status, .content_type = {}, .body = {}}; }

}  // namespace korvel::portal_api
