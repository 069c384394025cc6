// Where the relay API key lives between runs: the desktop's Secret Service (libsecret), or memory in tests.
// Failures never reach the caller as errors: an unusable store reads as "no key" and refuses writes.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace lv::gui {

// Thread-safe in every implementation: start-up uses it on the main thread, commands on runtime threads.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The stored key; nullopt when there is none or the store cannot be used.
  virtual std::optional<std::string> read_api_key() = 0;

  // Replaces the stored key. False when the store did not take it (a WARN line says why; never the key).
  virtual bool store_api_key(const std::string& key) = 0;

  // Removes the stored key; true also when there was none. False on failure (with a WARN line).
  virtual bool delete_api_key() = 0;
};

// One item in the user's default keyring, see credential.cpp for the schema. Every call is bounded by timeout:
// a store that does not answer in time (a locked keyring waiting for a prompt nobody sees) counts as failed.
// Without a session bus the store is unavailable and no bus or daemon is started.
class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  std::optional<std::string> read_api_key() override;
  bool store_api_key(const std::string& key) override;
  bool delete_api_key() override;

 private:
  std::chrono::milliseconds timeout_;
};

// For tests: a key in memory; refuse_writes(true) makes store and delete fail as a broken keyring would.
class MemoryCredentialStore final : public CredentialStore {
 public:
  explicit MemoryCredentialStore(std::optional<std::string> key = std::nullopt);

  std::optional<std::string> read_api_key() override;
  bool store_api_key(const std::string& key) override;
  bool delete_api_key() override;

  void refuse_writes(bool refuse);
  // Calls of store_api_key and delete_api_key so far, refused ones included.
  int write_attempts() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> key_;
  bool refuse_ = false;
  int write_attempts_ = 0;
};

}  // namespace lv::gui
