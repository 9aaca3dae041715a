/*
 * Keeps one session token, either in the desktop keyring through libsecret or in process memory
 * behind a mutex. A keyring operation first opens a connection and builds the service/account
 * attributes that identify the item, then makes a blocking libsecret call and turns a GError into
 * an error string. Loading separates "nothing stored", an empty optional, from a failure, which is
 * an error.
 */
#include "wj_core/store.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <utility>

namespace wj_core::store {
namespace {

// Static because libsecret receives a pointer to it. The null name ends the attribute list, and
// DONT_MATCH_NAME makes lookups go by the attributes alone, ignoring the schema name.
const SecretSchema* schema() {
  static const SecretSchema s = {"org.tavrin.SessionToken",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, {}}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

// Accepts null, so a call that failed without setting an error still yields readable text.
std::string text_of(const GError* e) {
  return e && e->message ? e->message : "неизвестная ошибка связки ключей";
}

// The keyring's handle on the item: a connection to the Secret Service, made afresh for every
// operation so that a keyring started after the client is still found.
struct Entry {
  std::unique_ptr<SecretService, ObjectUnref> service;
  GHashTable* attrs;
  // Dropping the last reference also frees the duplicated keys and values. The table must be set
  // before an Entry is destroyed, which is why entry() fills it right after creating the object.
  ~Entry() { g_hash_table_unref(attrs); }
};

tl::expected<std::unique_ptr<Entry>, std::string> entry(const std::string& service,
                                                        const std::string& account) {
  // GLib requires the error pointer to be null before the call.
  GError* raw = nullptr;
  SecretService* svc =
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  ErrorPtr err(raw);
  if (!svc) return tl::make_unexpected(text_of(err.get()));
  auto e = std::make_unique<Entry>();
  e->service.reset(svc);
  // Both keys and values are released with g_free, so even the literal keys below have to be
  // g_strdup copies.
  e->attrs = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(e->attrs, g_strdup("service"), g_strdup(service.c_str()));
  g_hash_table_insert(e->attrs, g_strdup("account"), g_strdup(account.c_str()));
  return e;
}

}  // namespace

tl::expected<std::optional<Secret>, std::string> KeyringStore::load() const {
  auto e = entry(service, account);
  if (!e) return tl::make_unexpected(e.error());
  GError* raw = nullptr;
  SecretValue* value = secret_service_lookup_sync((*e)->service.get(), schema(), (*e)->attrs, nullptr, &raw);
  ErrorPtr err(raw);
  // A null value is returned both for a failure and for a missing item, so the error has to be
  // checked first.
  if (err) return tl::make_unexpected(text_of(err.get()));
  if (!value) return std::optional<Secret>{};
  gsize len = 0;
  const gchar* bytes = secret_value_get(value, &len);
  // Copied by length while the value is still held: the bytes belong to it and are gone after the
  // unref below.
  Secret token(std::string(bytes, len));
  secret_value_unref(value);
  return std::optional<Secret>(std::move(token));
}

tl::expected<void, std::string> KeyringStore::save(const Secret& token) const {
  auto e = entry(service, account);
  if (!e) return tl::make_unexpected(e.error());
  const std::string& text = token.expose();
  // libsecret copies the text, so the value does not depend on the caller's token. The explicit
  // length avoids relying on a terminating zero.
  SecretValue* value = secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
  const std::string label = service + " " + account;
  GError* raw = nullptr;
  // storing with the same attributes replaces the item's password
  const gboolean ok =
      secret_service_store_sync((*e)->service.get(), schema(), (*e)->attrs, SECRET_COLLECTION_DEFAULT,
                                label.c_str(), value, nullptr, &raw);
  // Our reference is dropped before the result is examined, so success and failure both release
  // it.
  secret_value_unref(value);
  ErrorPtr err(raw);
  if (!ok) return tl::make_unexpected(text_of(err.get()));
  return {};
}

tl::expected<void, std::string> KeyringStore::clear() const {
  auto e = entry(service, account);
  if (!e) return tl::make_unexpected(e.error());
  GError* raw = nullptr;
  // FALSE without an error: there was nothing to delete
  secret_service_clear_sync((*e)->service.get(), schema(), (*e)->attrs, nullptr, &raw);
  ErrorPtr err(raw);
  if (err) return tl::make_unexpected(text_of(err.get()));
  return {};
}

tl::expected<std::optional<Secret>, std::string> MemoryStore::load() const {
  std::lock_guard lock(m_);
  return token_;
}

tl::expected<void, std::string> MemoryStore::save(const Secret& token) const {
  Secret copy = token;  // copied outside the lock
  // Declared outside the locked block so that the previous token is destroyed after the mutex is
  // released.
  std::optional<Secret> old;
  {
    std::lock_guard lock(m_);
    old = std::exchange(token_, std::move(copy));
  }
  return {};
}

tl::expected<void, std::string> MemoryStore::clear() const {
  // As in save, the old token outlives the lock; clearing an empty store succeeds too.
  std::optional<Secret> old;
  {
    std::lock_guard lock(m_);
    old = std::exchange(token_, std::nullopt);
  }
  return {};
}

}  // namespace wj_core::store
