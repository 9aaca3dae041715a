// Sockets for the media hub's answering connections whose traffic can be held back: while a
// participant is stalled, nothing it sends or receives over UDP gets through (consent checks and
// media alike), but its connection stays as it is.
#pragma once

#include <atomic>
#include <memory>

#include "api/packet_socket_factory.h"
#include "p2p/base/basic_packet_socket_factory.h"
#include "rtc_base/async_packet_socket.h"

namespace wj_test {

// Wraps a real socket and forwards calls and signals, checking the shared flag on each packet.
// Packets met during a stall are dropped, not queued, so nothing is replayed when it ends.
class StallSocket final : public rtc::AsyncPacketSocket {
 public:
  // Takes ownership of inner.
  StallSocket(rtc::AsyncPacketSocket* inner, std::shared_ptr<std::atomic<bool>> stalled)
      : inner_(inner), stalled_(std::move(stalled)) {
    // Users of the socket connect to this wrapper's signals, not to the inner socket's, so each of
    // the four has to be passed on.
    inner_->SignalReadPacket.connect(this, &StallSocket::on_read);
    inner_->SignalSentPacket.connect(this, &StallSocket::on_sent);
    inner_->SignalReadyToSend.connect(this, &StallSocket::on_ready);
    inner_->SignalAddressReady.connect(this, &StallSocket::on_address);
  }
  rtc::SocketAddress GetLocalAddress() const override { return inner_->GetLocalAddress(); }
  rtc::SocketAddress GetRemoteAddress() const override { return inner_->GetRemoteAddress(); }
  int Send(const void* pv, size_t cb, const rtc::PacketOptions& options) override {
    // Reporting the full size makes the loss look like a successful send; a negative result would
    // tell the connection that the socket had failed. The inner socket is not called, so it raises
    // no sent-packet signal for this packet.
    if (stalled_->load()) return static_cast<int>(cb);  // lost on the way
    return inner_->Send(pv, cb, options);
  }
  int SendTo(const void* pv, size_t cb, const rtc::SocketAddress& addr,
             const rtc::PacketOptions& options) override {
    // The same pretended success as in Send, for packets with an explicit destination.
    if (stalled_->load()) return static_cast<int>(cb);
    return inner_->SendTo(pv, cb, addr, options);
  }
  int Close() override { return inner_->Close(); }
  State GetState() const override { return inner_->GetState(); }
  int GetOption(rtc::Socket::Option opt, int* value) override { return inner_->GetOption(opt, value); }
  int SetOption(rtc::Socket::Option opt, int value) override { return inner_->SetOption(opt, value); }
  int GetError() const override { return inner_->GetError(); }
  void SetError(int error) override { inner_->SetError(error); }

 private:
  void on_read(rtc::AsyncPacketSocket*, const char* data, size_t size, const rtc::SocketAddress& from,
               const int64_t& time) {
    // The flag is read as the packet arrives, so a change takes effect from the next packet. The
    // wrapper passes itself as the sender because receivers know this socket and not the inner
    // one.
    if (!stalled_->load()) SignalReadPacket(this, data, size, from, time);
  }
  // Not held back by a stall: it reports on packets that the inner socket had already accepted.
  void on_sent(rtc::AsyncPacketSocket*, const rtc::SentPacket& p) { SignalSentPacket(this, p); }
  void on_ready(rtc::AsyncPacketSocket*) { SignalReadyToSend(this); }
  void on_address(rtc::AsyncPacketSocket*, const rtc::SocketAddress& a) { SignalAddressReady(this, a); }

  std::unique_ptr<rtc::AsyncPacketSocket> inner_;
  std::shared_ptr<std::atomic<bool>> stalled_;
};

// Gives all UDP sockets it creates the same flag, so one store stalls or frees them together. TCP
// sockets and DNS resolvers come from the base factory unwrapped.
class StallSocketFactory final : public rtc::PacketSocketFactory {
 public:
  StallSocketFactory(rtc::SocketFactory* sockets, std::shared_ptr<std::atomic<bool>> stalled)
      : base_(sockets), stalled_(std::move(stalled)) {}
  rtc::AsyncPacketSocket* CreateUdpSocket(const rtc::SocketAddress& address, uint16_t min_port,
                                          uint16_t max_port) override {
    auto* s = base_.CreateUdpSocket(address, min_port, max_port);
    // A null result, such as when no port in the range can be bound, is passed on as null instead
    // of being wrapped. Otherwise the caller owns the returned wrapper.
    return s ? new StallSocket(s, stalled_) : nullptr;
  }
  rtc::AsyncListenSocket* CreateServerTcpSocket(const rtc::SocketAddress& local, uint16_t min_port,
                                                uint16_t max_port, int opts) override {
    // Not wrapped, so the flag has no effect here; the hub turns TCP candidates off in its
    // configuration.
    return base_.CreateServerTcpSocket(local, min_port, max_port, opts);
  }
  rtc::AsyncPacketSocket* CreateClientTcpSocket(const rtc::SocketAddress& local,
                                                const rtc::SocketAddress& remote, const rtc::ProxyInfo& proxy,
                                                const std::string& user_agent,
                                                const rtc::PacketSocketTcpOptions& options) override {
    return base_.CreateClientTcpSocket(local, remote, proxy, user_agent, options);
  }
  std::unique_ptr<webrtc::AsyncDnsResolverInterface> CreateAsyncDnsResolver() override {
    return base_.CreateAsyncDnsResolver();
  }

 private:
  rtc::BasicPacketSocketFactory base_;
  // Held by shared_ptr here and in each socket, so the flag outlives the participant record if
  // sockets are still being torn down.
  std::shared_ptr<std::atomic<bool>> stalled_;
};

}  // namespace wj_test
