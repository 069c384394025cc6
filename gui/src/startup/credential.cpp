#include "startup/credential.hpp"

#include "log/log.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

namespace lv::gui {

namespace {

constexpr const char* service_name = "orvane-ladderview-gui";
constexpr const char* user_name = "api-key";
constexpr const char* item_label = "Ladderview API key";

// The keyring item: a password item with the attributes
//   service  = "orvane-ladderview-gui"
//   username = "api-key"
// and the label "Ladderview API key"; its secret is the key text. libsecret also records the schema name
// (xdg:schema) on the items it creates, but lookups match the two attributes only
// (SECRET_SCHEMA_DONT_MATCH_NAME), so an item made by hand with
//   secret-tool store --label='Ladderview API key' service orvane-ladderview-gui username api-key
// is found as well.
const SecretSchema* api_key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.orvane.ladderview.ApiKey";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

std::shared_ptr<spdlog::logger> logger() { return lv::log::get("ladderview_gui"); }

// Without DBUS_SESSION_BUS_ADDRESS and without the per-user bus socket, GLib would fall back to autolaunching a
// bus through dbus-launch, leaving a stray daemon behind. Treat that case as "no credential store" instead.
bool session_bus_configured() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime_dir || !*runtime_dir) return false;
  std::string socket = std::string(runtime_dir) + "/bus";
  struct stat st {};
  return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// One asynchronous libsecret call driven to completion on a private main context of the calling thread, so it
// works on the main thread before any GTK loop runs and on runtime threads alike. At the deadline the call is
// cancelled (libsecret then dismisses any prompt); if it still has not finished one more timeout later, it is
// abandoned and its small state deliberately leaked, because its callback may yet run.
class BoundedCall {
 public:
  explicit BoundedCall(std::chrono::milliseconds timeout)
      : state_(new State{g_main_context_new(), g_cancellable_new()}) {
    g_main_context_push_thread_default(state_->context);
    timer_ = g_timeout_source_new(static_cast<guint>(timeout.count()));
    g_source_set_callback(timer_, &BoundedCall::on_deadline, state_, nullptr);
    g_source_attach(timer_, state_->context);
  }

  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  ~BoundedCall() {
    g_source_destroy(timer_);
    g_source_unref(timer_);
    g_main_context_pop_thread_default(state_->context);
    if (state_->result) g_object_unref(state_->result);
    if (state_->abandoned) return;
    g_object_unref(state_->cancellable);
    g_main_context_unref(state_->context);
    delete state_;
  }

  GCancellable* cancellable() const { return state_->cancellable; }
  static void on_ready(GObject*, GAsyncResult* result, gpointer data) {
    static_cast<State*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
  }
  gpointer callback_data() const { return state_; }

  // The finished call's result, or nullptr when it was abandoned.
  GAsyncResult* wait() {
    while (!state_->result && !state_->abandoned) g_main_context_iteration(state_->context, TRUE);
    return state_->result;
  }
  bool timed_out() const { return state_->timed_out; }

 private:
  struct State {
    GMainContext* context;
    GCancellable* cancellable;
    GAsyncResult* result = nullptr;
    bool timed_out = false;
    bool abandoned = false;
  };

  static gboolean on_deadline(gpointer data) {
    auto* state = static_cast<State*>(data);
    if (!state->timed_out) {
      state->timed_out = true;
      g_cancellable_cancel(state->cancellable);
      return G_SOURCE_CONTINUE;
    }
    state->abandoned = true;
    return G_SOURCE_REMOVE;
  }

  State* state_;
  GSource* timer_;
};

// The reason for a failure, for the log.
std::string describe(const GError* error, const BoundedCall& call, std::chrono::milliseconds timeout) {
  if (call.timed_out()) return "no answer within " + std::to_string(timeout.count()) + " ms";
  if (error && error->message) return error->message;
  return "unknown error";
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

std::optional<std::string> SecretServiceStore::read_api_key() {
  if (!session_bus_configured()) {
    logger()->debug("No session bus; the credential store is unavailable");
    return std::nullopt;
  }
  BoundedCall call(timeout_);
  secret_password_lookup(api_key_schema(), call.cancellable(), &BoundedCall::on_ready, call.callback_data(),
                         "service", service_name, "username", user_name, nullptr);
  GAsyncResult* result = call.wait();
  GError* error = nullptr;
  gchar* secret = result ? secret_password_lookup_finish(result, &error) : nullptr;
  std::optional<std::string> key;
  if (secret) {
    key.emplace(secret);
    secret_password_free(secret);  // wipes the copy libsecret held
  } else if (error || !result) {
    logger()->debug("Could not read the API key from the credential store: {}", describe(error, call, timeout_));
  }
  if (error) g_error_free(error);
  return key;
}

bool SecretServiceStore::store_api_key(const std::string& key) {
  if (!session_bus_configured()) {
    logger()->warn("Could not store the API key in the credential store: no session bus");
    return false;
  }
  BoundedCall call(timeout_);
  secret_password_store(api_key_schema(), SECRET_COLLECTION_DEFAULT, item_label, key.c_str(), call.cancellable(),
                        &BoundedCall::on_ready, call.callback_data(), "service", service_name, "username",
                        user_name, nullptr);
  GAsyncResult* result = call.wait();
  GError* error = nullptr;
  bool stored = result && secret_password_store_finish(result, &error);
  if (!stored)
    logger()->warn("Could not store the API key in the credential store: {}", describe(error, call, timeout_));
  if (error) g_error_free(error);
  return stored;
}

bool SecretServiceStore::delete_api_key() {
  if (!session_bus_configured()) {
    logger()->warn("Could not delete the API key from the credential store: no session bus");
    return false;
  }
  BoundedCall call(timeout_);
  secret_password_clear(api_key_schema(), call.cancellable(), &BoundedCall::on_ready, call.callback_data(),
                        "service", service_name, "username", user_name, nullptr);
  GAsyncResult* result = call.wait();
  GError* error = nullptr;
  // FALSE without an error means there was nothing to delete, which is fine.
  if (result) secret_password_clear_finish(result, &error);
  bool deleted = result && !error;
  if (!deleted) {
    logger()->warn("Could not delete the API key from the credential store: {}", describe(error, call, timeout_));
  }
  if (error) g_error_free(error);
  return deleted;
}

MemoryCredentialStore::MemoryCredentialStore(std::optional<std::string> key) : key_(std::move(key)) {}

std::optional<std::string> MemoryCredentialStore::read_api_key() {
  std::lock_guard lock(mutex_);
  return key_;
}

bool MemoryCredentialStore::store_api_key(const std::string& key) {
  std::lock_guard lock(mutex_);
  ++write_attempts_;
  if (refuse_) {
    logger()->warn("Could not store the API key in the credential store: writes refused");
    return false;
  }
  key_ = key;
  return true;
}

bool MemoryCredentialStore::delete_api_key() {
  std::lock_guard lock(mutex_);
  ++write_attempts_;
  if (refuse_) {
    logger()->warn("Could not delete the API key from the credential store: writes refused");
    return false;
  }
  key_.reset();
  return true;
}

void MemoryCredentialStore::refuse_writes(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_ = refuse;
}

int MemoryCredentialStore::write_attempts() const {
  std::lock_guard lock(mutex_);
  return write_attempts_;
}

}  // namespace lv::gui
