// Finding or making the shared workspace's key: the Secret Service over libsecret,
// or the key file where no Secret Service answers, every lookup under one deadline.
#include "platform/workspace_key.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/random.h"

namespace kelvory::platform {
namespace {

constexpr const char* kKeyFileName = "shared-workspace.key";
constexpr const char* kPurpose = "shared-workspace";
constexpr const char* kSecretsName = "org.freedesktop.secrets";

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
void unref_object(void* p) { g_object_unref(p); }
template <class T>
using GObjectPtr = std::unique_ptr<T, Deleter<void, unref_object>>;
void free_error(GError* e) { g_error_free(e); }
using ErrorPtr = std::unique_ptr<GError, Deleter<GError, free_error>>;

// ---- the time the key lookup may take ----

// Both commands wait for the key on the UI thread. A Secret Service that
// holds its name on the bus but never answers would otherwise hold the
// window for D-Bus's default of 25 s per call, several calls in a row.
constexpr std::chrono::milliseconds kLookupLimit{5000};

// A GCancellable that a watchdog thread cancels once `limit` has passed:
// every D-Bus and libsecret call of one lookup takes it, so the whole lookup
// ends by then, a failure like any other. Cancelling never prompts and
// changes nothing in the keyring. Should no thread be had, the calls keep
// their own time-outs.
class LookupDeadline {
 public:
  explicit LookupDeadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    try {
      watchdog_ = std::thread([this, limit] {
        std::unique_lock lock(mutex_);
        if (!done_.wait_for(lock, limit, [this] { return finished_; })) g_cancellable_cancel(cancellable_);
      });
    } catch (...) {
    }
  }
  LookupDeadline(const LookupDeadline&) = delete;
  LookupDeadline& operator=(const LookupDeadline&) = delete;
  ~LookupDeadline() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_one();
    if (watchdog_.joinable()) watchdog_.join();
    g_object_unref(cancellable_);
  }

  GCancellable* cancellable() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread watchdog_;
};

// ---- where the key lives ----

// True when a Secret Service answers on the session bus: its name has an
// owner or can be activated. No bus at all: false. A bus that does not
// answer these questions: nullopt (a failure, not a reason to use the file).
std::optional<bool> secret_service_present(GCancellable* deadline) {
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, deadline, &raw));
  ErrorPtr error(raw);
  if (!bus) return g_cancellable_is_cancelled(deadline) ? std::nullopt : std::optional<bool>(false);
  auto ask = [&](const char* method, GVariant* args) -> GVariant* {
    GError* call_error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, deadline, &call_error);
    if (call_error) g_error_free(call_error);
    return reply;
  };
  GVariant* owned = ask("NameHasOwner", g_variant_new("(s)", kSecretsName));
  if (!owned) return std::nullopt;
  gboolean has_owner = FALSE;
  g_variant_get(owned, "(b)", &has_owner);
  g_variant_unref(owned);
  if (has_owner) return true;
  GVariant* activatable = ask("ListActivatableNames", nullptr);
  if (!activatable) return std::nullopt;
  bool found = false;
  GVariantIter* names = nullptr;
  g_variant_get(activatable, "(as)", &names);
  const gchar* name = nullptr;
  while (g_variant_iter_loop(names, "&s", &name)) found = found || g_strcmp0(name, kSecretsName) == 0;
  g_variant_iter_free(names);
  g_variant_unref(activatable);
  return found;
}

// ---- the Secret Service ----

struct SchemaFree {
  void operator()(SecretSchema* s) const { secret_schema_unref(s); }
};
struct TableFree {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};

// The default collection, unlocked, or nothing. Never prompts: a locked or
// missing collection is not unlocked or made.
GObjectPtr<SecretCollection> default_collection(GCancellable* deadline) {
  GError* raw = nullptr;
  GObjectPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline, &raw));
  ErrorPtr error(raw);
  if (!service) return nullptr;
  raw = nullptr;
  GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline, &raw));
  error.reset(raw);
  if (!collection || secret_collection_get_locked(collection.get())) return nullptr;
  return collection;
}

// Finds (or, when there is none and `make` allows it, stores) the key in the
// Secret Service. False on any failure.
bool secret_service_key(const std::string& app_id, const std::function<bool()>& make, GCancellable* deadline,
                        WorkspaceKey& key) {
  std::unique_ptr<SecretSchema, SchemaFree> schema(
      secret_schema_new(app_id.c_str(), SECRET_SCHEMA_NONE, "purpose", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr));
  std::unique_ptr<GHashTable, TableFree> attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>("purpose"), const_cast<char*>(kPurpose));

  GObjectPtr<SecretCollection> collection = default_collection(deadline);
  if (!collection) return false;
  GError* raw = nullptr;
  GList* items = secret_collection_search_sync(collection.get(), schema.get(), attributes.get(),
                                               static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                               deadline, &raw);
  ErrorPtr error(raw);
  if (error) {
    g_list_free_full(items, g_object_unref);
    return false;
  }
  // The oldest item counts, should a race between two first saves have made two.
  SecretItem* chosen = nullptr;
  for (GList* it = items; it; it = it->next) {
    auto* item = static_cast<SecretItem*>(it->data);
    if (!chosen || secret_item_get_created(item) < secret_item_get_created(chosen)) chosen = item;
  }
  bool ok = false;
  if (chosen) {
    SecretValue* value = secret_item_get_locked(chosen) ? nullptr : secret_item_get_secret(chosen);
    if (value) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      if (length == kWorkspaceKeyBytes) {
        std::copy(bytes, bytes + kWorkspaceKeyBytes, key.bytes.begin());
        ok = true;
      }
      secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    return ok;
  }
  g_list_free_full(items, g_object_unref);
  if (!make || !make()) return false;

  random_bytes(key.bytes);
  SecretValue* value =
      secret_value_new(reinterpret_cast<const gchar*>(key.bytes.data()), kWorkspaceKeyBytes, "application/octet-stream");
  raw = nullptr;
  std::string label = "Kelvory shared workspace key";
  GObjectPtr<SecretItem> created(secret_item_create_sync(collection.get(), schema.get(), attributes.get(),
                                                         label.c_str(), value, SECRET_ITEM_CREATE_NONE, deadline, &raw));
  error.reset(raw);
  secret_value_unref(value);
  return created != nullptr;
}

// ---- the key file ----

// The key folder, made with mode 0700 when missing. It must be a real
// folder of this user (no link).
bool prepare_key_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return false;
  return true;
}

enum class ReadKey { Found, Missing, Failed };

ReadKey read_key_file(const std::filesystem::path& file, WorkspaceKey& key) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ReadKey::Missing : ReadKey::Failed;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
            info.st_size == static_cast<off_t>(kWorkspaceKeyBytes);
  size_t got = 0;
  while (ok && got < kWorkspaceKeyBytes) {
    ssize_t n = ::read(fd, key.bytes.data() + got, kWorkspaceKeyBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else got += static_cast<size_t>(n);
  }
  ::close(fd);
  return ok ? ReadKey::Found : ReadKey::Failed;
}

// Writes a new key to a temporary file of its own and links it to the key
// file's name, which fails when a key file exists: one is never replaced.
// Then reads back whichever key holds the name.
bool make_key_file(const std::filesystem::path& folder, const std::filesystem::path& file, WorkspaceKey& key) {
  std::filesystem::path temporary = folder / (".key" + random_letters_digits(6));
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  WorkspaceKey fresh;
  random_bytes(fresh.bytes);
  size_t put = 0;
  bool ok = true;
  while (ok && put < kWorkspaceKeyBytes) {
    ssize_t n = ::write(fd, fresh.bytes.data() + put, kWorkspaceKeyBytes - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else put += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  bool linked = ok && ::link(temporary.c_str(), file.c_str()) == 0;
  int link_errno = errno;
  ::unlink(temporary.c_str());
  if (!linked && !(ok && link_errno == EEXIST)) return false;
  if (linked) {
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  return read_key_file(file, key) == ReadKey::Found;
}

bool key_file_key(const std::filesystem::path& folder, const std::function<bool()>& make, WorkspaceKey& key) {
  if (folder.empty()) return false;
  std::filesystem::path file = folder / kKeyFileName;
  if (!make) return read_key_file(file, key) == ReadKey::Found;
  if (!prepare_key_folder(folder)) return false;
  switch (read_key_file(file, key)) {
    case ReadKey::Found: return true;
    case ReadKey::Failed: return false;
    case ReadKey::Missing: return make() && make_key_file(folder, file, key);
  }
  return false;
}

}  // namespace

WorkspaceKey::~WorkspaceKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

std::optional<KeyStore> key_for_protecting(const WorkspaceKeys& keys, const std::function<bool()>& may_make_key,
                                           WorkspaceKey& key) {
  LookupDeadline deadline(kLookupLimit);
  std::optional<bool> present = secret_service_present(deadline.cancellable());
  if (!present) return std::nullopt;
  std::function<bool()> make = may_make_key ? may_make_key : [] { return false; };
  if (*present) {
    if (!secret_service_key(keys.app_id, make, deadline.cancellable(), key)) return std::nullopt;
    return KeyStore::SecretService;
  }
  if (!key_file_key(keys.key_folder, make, key)) return std::nullopt;
  return KeyStore::KeyFile;
}

bool key_for_unprotecting(KeyStore store, const WorkspaceKeys& keys, WorkspaceKey& key) {
  if (store == KeyStore::KeyFile) return key_file_key(keys.key_folder, {}, key);
  LookupDeadline deadline(kLookupLimit);
  return secret_service_key(keys.app_id, {}, deadline.cancellable(), key);
}

}  // namespace kelvory::platform
