// The setup hook's registrations: the store's two states, then the import session.
#include "main/setup.h"

#include <memory>

#include "microsoft/import_session.h"
#include "store/store_file.h"

namespace kelvory {

std::expected<void, std::string> setup_app_state(StateRegistry& states, const std::filesystem::path& folder) {
  if (auto store = store::set_up_store(states, folder); !store) return store;
  states.manage(std::make_shared<microsoft::ImportSession>());
  return {};
}

}  // namespace kelvory
