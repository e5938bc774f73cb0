// The page scheme's answers from the embedded files, and the digests of the
// scripts the shell injects.
#include "platform/gtk/page_server.h"

#include <glib.h>

namespace kelvory::platform {

// Answers requests for the page scheme from the embedded file table, and turns a script's text
// into the hash form that a content security policy accepts. serve_page_request looks a file up,
// decompresses it and builds the headers; both of its failures leave through text_answer, so an
// error carries the nosniff header as well. No state is kept here between calls.
std::string script_hash_source(std::string_view script) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(script.data()),
                    static_cast<gssize>(script.size()));
  guint8 digest[32];
  // Goes in as the buffer's capacity and comes back as the digest's length: 32 bytes for SHA-256,
  // which become 44 Base64 characters.
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  gchar* base64 = g_base64_encode(digest, length);
  std::string source = "'sha256-" + std::string(base64) + "'";
  g_free(base64);
  return source;
}

namespace {

PageAnswer text_answer(int status, std::string reason, std::string body) {
  PageAnswer answer;
  answer.status = status;
  answer.reason = std::move(reason);
  answer.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                    {std::string(kNoSniff.first), std::string(kNoSniff.second)}};
  answer.body = std::move(body);
  return answer;
}

}  // namespace

PageAnswer serve_page_request(std::span<const EmbeddedFile> files, std::string_view host,
                              std::string_view path, const std::string& csp) {
  // A foreign host is never looked up; it ends as a null file, just like an unknown path, and gets
  // the same 404.
  const EmbeddedFile* file = host == kPageHost ? find_file(files, path) : nullptr;
  if (file == nullptr) return text_answer(404, "Not Found", "Not found");
  auto bytes = decompress(*file);
  if (!bytes) return text_answer(500, "Internal Server Error", bytes.error());

  // The status is left at the struct's default of 200.
  PageAnswer answer;
  answer.reason = "OK";
  std::string_view type = content_type_for(path);
  answer.headers.emplace_back("Content-Type", std::string(type));
  answer.headers.emplace_back(kNoSniff.first, kNoSniff.second);
  if (type.starts_with("text/html")) answer.headers.emplace_back("Content-Security-Policy", csp);
  answer.body = std::move(*bytes);
  return answer;
}

}  // namespace kelvory::platform
