/*
 * Narrows a fetcher's FetchError to a NetFailure and puts every kind of update failure into a
 * one-line Russian message. Both steps visit a variant, so the held alternative picks the text and
 * supplies its values. A NetFailure's text passes through the Network case of UpdateError
 * unchanged. Nothing here keeps state or logs.
 */
#include "wj_updater/errors.hpp"

#include <fmt/format.h>

namespace wj_updater {
namespace {
// Merges several lambdas into one callable: it inherits from each and brings in every operator(),
// so overload resolution picks the lambda by the alternative's type. None of the lambdas here is
// generic, so an alternative without its own lambda fails to compile instead of going unnoticed.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets `Overloaded{...}` take its template arguments from the lambdas, whose types have no name to
// write out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

// The mapping is one to one, so a URL refused before sending stays distinct from a server's answer
// and from a transport fault.
NetFailure NetFailure::from(const FetchError& e) {
  return std::visit(Overloaded{
                        [](const FetchError::NotHttps& x) { return NetFailure{InsecureUrl{x.url}}; },
                        [](const FetchError::Status& x) { return NetFailure{HttpStatus{x.status}}; },
                        [](const FetchError::Network& x) { return NetFailure{Transport{x.text}}; },
                    },
                    e.v);
}

// A status of 503, for instance, reads "сервер ответил 503".
std::string NetFailure::to_string() const {
  return std::visit(Overloaded{
                        [](const InsecureUrl& x) { return fmt::format("разрешён только https: {}", x.url); },
                        [](const HttpStatus& x) { return fmt::format("сервер ответил {}", x.status); },
                        [](const Transport& x) { return fmt::format("сеть: {}", x.text); },
                    },
                    v);
}

// Every alternative needs a lambda here. For example, SizeMismatch with expected 1000 and received
// 900 ends in "ждали 1000, получили 900".
std::string UpdateError::to_string() const {
  using namespace update_error;
  return std::visit(
      Overloaded{
          [](const Network& e) { return e.failure.to_string(); },
          [](const ManifestRejected& e) { return fmt::format("манифест отклонён: {}", e.error.to_string()); },
          [](const ChannelMismatch& e) {
            return fmt::format("манифест для канала {}, а клиент на канале {}", e.manifest.text(),
                               e.client.text());
          },
          [](const NotNewer& e) {
            // The offered version comes first and the running one second; swapping them would
            // still compile and reverse the meaning.
            return fmt::format("версия {} не новее текущей {} — откат версии отклонён",
                               e.manifest.to_string(), e.current.to_string());
          },
          [](const Banned& e) {
            // "Twice" and "a week" are fixed words, not values carried by the error, so a change
            // to the ban rule has to be repeated here.
            return fmt::format("сборка {} дважды не запустилась на этой машине и неделю не ставится",
                               e.version.to_string());
          },
          [](const Replay& e) {
            // The bracketed value is the mark already seen, not the one in the refused manifest.
            return fmt::format("манифест старше уже виденного ({}) — повтор старого манифеста отклонён",
                               e.seen);
          },
          [](const Expired& e) { return fmt::format("срок действия манифеста истёк {}", e.expires_at); },
          [](const BudgetExceeded& e) { return fmt::format("загрузка не уложилась в {} с", e.seconds); },
          [](const Busy&) { return std::string("обновление уже применяет другой процесс"); },
          [](const NoArtifact& e) {
            return fmt::format("в манифесте нет артефакта для платформы {}", e.platform);
          },
          [](const TooLarge& e) {
            return fmt::format("{}: {} байт больше предела {}", e.what, e.size, e.limit);
          },
          [](const SizeMismatch& e) {
            return fmt::format("размер артефакта не совпал с манифестом: ждали {}, получили {}", e.expected,
                               e.received);
          },
          [](const HashMismatch&) { return std::string("SHA-256 артефакта не совпал с манифестом"); },
          [](const TooManyAttempts& e) {
            return fmt::format("загрузка не завершилась за {} запросов", e.requests);
          },
          [](const StartFailed& e) {
            return fmt::format("новая версия не запустилась ({}); возвращена прежняя", e.reason);
          },
          [](const Files& e) { return fmt::format("файлы: {}", e.text); },
      },
      v);
}

}  // namespace wj_updater
