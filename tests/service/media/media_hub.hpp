// wj_test::MediaHub: the test service's real media answering. One answering peer connection per
// participant, each participant's voice relayed to the others' receiving lines, and for every
// listener the mid on which each other participant is heard. Loopback only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace wj_test {

class MediaHub {
 public:
  static tl::expected<std::shared_ptr<MediaHub>, std::string> create();
  ~MediaHub();

  // Answers a complete offer of `user` in `room` (with every candidate); blocks until the answer
  // carries all of its own candidates. A new offer from a new connection of the user replaces
  // their previous one; an offer from the same connection (an ICE restart) is answered on it.
  tl::expected<std::string, std::string> answer(const std::string& room, const std::string& user,
                                                const std::string& offer);
  // The mid on which `listener` hears `speaker`.
  std::optional<std::string> mid_for(const std::string& room, const std::string& listener,
                                     const std::string& speaker) const;
  void leave(const std::string& room, const std::string& user);
  bool knows(const std::string& room, const std::string& user) const;
  // Holds back every UDP packet of the user's answering connection, both ways, for `length`;
  // the connection itself stays. A later stall replaces an earlier one; a length of 0 ends it.
  void stall(const std::string& room, const std::string& user, std::chrono::milliseconds length);
  // Sees every decoded 10 ms frame of every participant's voice as the hub relays it (user,
  // 16-bit samples, when it was taken out of the hub's jitter buffer on the engine's clock).
  using RelayObserver = std::function<void(const std::string& user, std::span<const std::int16_t> samples,
                                           std::uint64_t time_ns)>;
  void observe(RelayObserver observer);
  // Offers answered on an existing connection so far.
  std::uint64_t renegotiations() const;

  struct Impl;

 private:
  explicit MediaHub(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace wj_test
