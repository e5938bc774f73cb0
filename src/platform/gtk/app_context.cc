// The application context: constants of the program plus the page files the
// build embedded. Nothing here reads the disk or the environment.
#include "platform/shell.h"

namespace kelvory::platform {

AppContext build_app_context() {
  AppContext context;
  context.files = embedded_files();
  context.icon_png = embedded_icon_png();
  return context;
}

}  // namespace kelvory::platform
