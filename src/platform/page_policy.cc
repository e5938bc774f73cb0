// The page's content-security policy and content types.
#include "platform/page_policy.h"

namespace kelvory::platform {

// Builds the texts the page is served under: a policy string that joins fixed directives with the
// caller's script hashes, and a content type looked up by file extension. Both depend on their
// arguments and the header's constants alone.
std::string content_security_policy(std::span<const std::string> script_hash_sources) {
  std::string script_src = "script-src 'self'";
  for (const std::string& source : script_hash_sources) script_src += " " + source;
  std::string policy;
  policy += "default-src 'self'; ";
  policy += script_src + "; ";
  policy += "style-src 'self'; ";
  policy += "img-src 'self' data:; ";
  policy += "connect-src ipc: " + std::string(kIpcOrigin) + "; ";
  policy += "object-src 'none'; ";
  policy += "base-uri 'none'; ";
  policy += "form-action 'none'";
  return policy;
}

std::string_view content_type_for(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // The dot must follow the last slash: "a.b/file" has no extension, while "lib/app.min.js" gives
  // ".js". The match is case-sensitive, so ".JS" falls through to the default.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = path.substr(dot);
    for (const auto& [known, type] : kContentTypes) {
      if (ext == known) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace kelvory::platform
