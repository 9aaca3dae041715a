/*
 * Answers WebRTC offers for rooms of participants and passes decoded voice from one participant to
 * the lines of the others. MediaHub::answer builds a Peer or reuses the existing one;
 * Peer::OnTrack ties the incoming voice to the participant's relay track, and Impl::assign puts
 * that relay on a free line of a listener and notes the mid in heard_on. Impl::m guards the rooms
 * and stays locked through a whole answer, waits included, so other calls on the hub queue up
 * behind it. A stall flips a flag shared with the participant's sockets, and a detached thread
 * clears it later, after checking under Alive's lock that the hub still exists.
 */
#include "media_hub.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "p2p/client/basic_port_allocator.h"
#include "rtc_base/network.h"
#include "stall_sockets.hpp"
#include "wj_media/clock.hpp"
#include "wj_media/conn.hpp"
#include "wj_media/rtc_glue.hpp"
#include "wj_media/rtc_ops.hpp"
#include "wj_media/sdp.hpp"

namespace wj_test {
namespace {

using namespace std::chrono_literals;
namespace ops = wj_media::rtc_ops;

// Polls once a millisecond until the outcome is done or the limit passes. A timeout and a reported
// failure both come back as false.
bool wait(const std::shared_ptr<ops::Outcome>& o, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!o->done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  return o->done && o->ok;
}

// mid -> direction attribute of each media section of an SDP text.
std::map<std::string, std::string> directions(const std::string& sdp) {
  // A section is stored when the next "m=" line or the end of the text arrives, because its mid
  // and direction may come in either order. For example, "m=", "a=mid:0", "a=sendonly", "m=",
  // "a=mid:1", "a=recvonly" gives {0: sendonly, 1: recvonly}. Sections without a mid are left out.
  std::map<std::string, std::string> out;
  // SDP takes sendrecv as the direction of a section that names none.
  std::string mid, dir = "sendrecv";
  bool in = false;
  auto flush = [&] {
    if (in && !mid.empty()) out[mid] = dir;
  };
  for (auto l : wj_media::sdp::split_lines(sdp)) {
    if (l.starts_with("m=")) {
      // Stores the section just ended, before its mid and direction are reset for the next one.
      // Before the first "m=" line `in` is false, so nothing is stored then.
      flush();
      in = true;
      mid.clear();
      dir = "sendrecv";
    } else if (l.starts_with("a=mid:")) {
      mid = std::string(l.substr(6));
    } else if (l == "a=sendonly" || l == "a=recvonly" || l == "a=inactive" || l == "a=sendrecv") {
      dir = std::string(l.substr(2));
    }
  }
  // The last section has no "m=" line after it to trigger its flush.
  flush();
  return out;
}

// Hands a participant's decoded voice to the hub's observer.
class ObserveSink final : public webrtc::AudioTrackSinkInterface {
 public:
  ObserveSink(std::string user, std::shared_ptr<MediaHub::RelayObserver> obs)
      : user_(std::move(user)), obs_(std::move(obs)) {}
  void OnData(const void* data, int bits, int, std::size_t channels, std::size_t frames) override {
    // Calling an empty std::function would throw, and the cast below is right only for 16-bit
    // samples.
    if (!*obs_ || bits != 16 || channels == 0) return;
    // The buffer is a member so its storage is reused from frame to frame. The observer's span
    // points into it, so an observer that wants to keep samples must copy them before returning.
    mono_.resize(frames);
    const auto* in = static_cast<const std::int16_t*>(data);
    // Samples are interleaved, so this keeps the first channel: with two channels it reads in[0],
    // in[2], in[4] and so on.
    for (std::size_t i = 0; i < frames; ++i) mono_[i] = in[i * channels];
    (*obs_)(user_, mono_, wj_media::now_ns());
  }

 private:
  std::string user_;
  std::shared_ptr<MediaHub::RelayObserver> obs_;
  std::vector<std::int16_t> mono_;
};

// One answering connection together with what hangs on it. It is the connection's observer by raw
// pointer, so it must stay at one address and outlive pc.
struct Peer : webrtc::PeerConnectionObserver {
  std::string user;
  std::shared_ptr<MediaHub::RelayObserver> observer;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  std::shared_ptr<wj_media::LocalAudioTrack> relay_to;  // this participant's voice goes here
  std::string voice_mid;                                // the client's sending mid
  // Set from a WebRTC callback and polled by the thread that is answering, hence atomic.
  std::atomic<bool> gathered{false};
  std::mutex m;
  // sinks[i] is attached to tracks[i] and observers[i] to observed[i]. The destructor detaches by
  // index, so each pair of vectors must grow together.
  std::vector<std::unique_ptr<wj_media::RelaySink>> sinks;
  std::vector<rtc::scoped_refptr<webrtc::AudioTrackInterface>> tracks;
  std::vector<std::unique_ptr<ObserveSink>> observers;
  std::vector<rtc::scoped_refptr<webrtc::AudioTrackInterface>> observed;

  std::unique_ptr<rtc::BasicNetworkManager> nm;  // used by the connection's allocator
  rtc::Thread* net = nullptr;

  // The order matters: close the connection, detach the sinks while tracks and sinks both still
  // exist, release the connection with its allocator, and only then destroy the network manager
  // that allocator uses.
  ~Peer() override {
    if (pc) pc->Close();
    {
      std::lock_guard l(m);
      for (std::size_t i = 0; i < tracks.size(); ++i) tracks[i]->RemoveSink(sinks[i].get());
      for (std::size_t i = 0; i < observed.size(); ++i) observed[i]->RemoveSink(observers[i].get());
    }
    pc = nullptr;
    // The manager was created on the network thread, so it is destroyed there too.
    if (nm) net->BlockingCall([this] { nm.reset(); });
  }
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState s) override {
    if (s == webrtc::PeerConnectionInterface::kIceGatheringComplete) gathered = true;
  }
  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> t) override {
    auto track = t->receiver()->track();
    if (!track || track->kind() != webrtc::MediaStreamTrackInterface::kAudioKind) return;
    // Ignores audio on lines other than the client's sending one. The comparison needs voice_mid
    // to be set before the remote description is applied.
    if (t->mid() != voice_mid) return;
    rtc::scoped_refptr<webrtc::AudioTrackInterface> audio(
        static_cast<webrtc::AudioTrackInterface*>(track.get()));
    // The track gets two separate sinks: this one feeds the relay track that others hear, the
    // second one feeds the observer.
    auto sink = std::make_unique<wj_media::RelaySink>(relay_to);
    audio->AddSink(sink.get());
    auto seen = std::make_unique<ObserveSink>(user, observer);
    audio->AddSink(seen.get());
    std::lock_guard l(m);
    sinks.push_back(std::move(sink));
    tracks.push_back(audio);
    observers.push_back(std::move(seen));
    observed.push_back(std::move(audio));
  }
};

// The session id of an SDP's "o=" line: a peer connection keeps it across renegotiations.
std::string session_id(const std::string& sdp) {
  for (auto l : wj_media::sdp::split_lines(sdp)) {
    if (!l.starts_with("o=")) continue;
    auto a = l.find(' ');
    if (a == std::string_view::npos) return {};
    auto b = l.find(' ', a + 1);
    return std::string(l.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1));
  }
  return {};
}

struct Participant {
  // Shared with the sockets and the stall timers. It belongs to the participant, not the
  // connection, so a stall still running also covers a connection that replaces the old one.
  std::shared_ptr<std::atomic<bool>> stalled = std::make_shared<std::atomic<bool>>(false);
  // Raised by each stall() call, so that a timer can tell whether a later call has overtaken it.
  std::uint64_t stall_round = 0;
  std::string session;  // the offering connection's SDP session id
  // Kept when the peer is replaced, so listeners' senders that already carry this track need no
  // change.
  std::shared_ptr<wj_media::LocalAudioTrack> relay;
  std::unique_ptr<Peer> peer;
  std::vector<std::string> line_mids;           // the client's receiving mids, in line order
  std::map<std::string, std::string> heard_on;  // speaker -> mid
};

}  // namespace

// Tells a detached stall timer whether Impl still exists. It is shared separately because a mutex
// inside Impl could not be locked once Impl is gone. lock() and unlock() let std::lock_guard take
// the object itself.
struct Alive {
  std::mutex m;
  bool alive = true;
  void lock() { m.lock(); }
  void unlock() { m.unlock(); }
};

struct MediaHub::Impl {
  std::shared_ptr<wj_media::PeerConnectionFactory> factory;
  std::shared_ptr<Alive> alive = std::make_shared<Alive>();
  // Set before any participant connects (Peer objects keep this pointer).
  std::shared_ptr<MediaHub::RelayObserver> observer = std::make_shared<MediaHub::RelayObserver>();
  mutable std::mutex m;
  std::map<std::string, std::map<std::string, Participant>> rooms;

  // Puts `speaker` on the lowest free line of `listener`; nothing when every line is taken.
  void assign(Participant& listener, const std::string& speaker, const Participant& sp) {
    // Repeating an assignment changes nothing, so a returning speaker keeps the line it had. A
    // listener can be without a peer when its last offer failed.
    if (listener.heard_on.count(speaker) || !listener.peer) return;
    for (const auto& mid : listener.line_mids) {
      bool used = std::any_of(listener.heard_on.begin(), listener.heard_on.end(),
                              [&](auto& e) { return e.second == mid; });
      if (used) continue;
      for (auto& t : listener.peer->pc->GetTransceivers()) {
        if (t->mid() == mid) {
          // Swapping the sender's track needs no new offer, because the line was already
          // negotiated as sending.
          t->sender()->SetTrack(sp.relay->impl().track.get());
          listener.heard_on[speaker] = mid;
          return;
        }
      }
    }
  }
  // A new offer on the participant's existing connection; lines and relays stay as they are.
  tl::expected<std::string, std::string> renegotiate(
      Participant& me, std::unique_ptr<webrtc::SessionDescriptionInterface> desc) {
    // The caller holds Impl::m. A failure at any step returns an error but leaves the peer in
    // place.
    auto& pc = me.peer->pc;
    auto srd = std::make_shared<ops::Outcome>();
    pc->SetRemoteDescription(std::move(desc), rtc::make_ref_counted<ops::SetRemoteObs>(srd));
    if (!wait(srd, 10s)) return tl::unexpected("set remote: " + srd->error);
    auto created = std::make_shared<ops::Outcome>();
    pc->CreateAnswer(rtc::make_ref_counted<ops::CreateObs>(created).get(),
                     webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
    if (!wait(created, 10s)) return tl::unexpected("create answer: " + created->error);
    // Still true from the previous gathering. It must be cleared before SetLocalDescription starts
    // the new one; otherwise the wait would end at once, or a quick completion would be wiped out.
    me.peer->gathered = false;
    auto sld = std::make_shared<ops::Outcome>();
    pc->SetLocalDescription(std::move(created->desc), rtc::make_ref_counted<ops::SetLocalObs>(sld));
    if (!wait(sld, 10s)) return tl::unexpected("set local: " + sld->error);
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!me.peer->gathered && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
    if (!me.peer->gathered) return tl::unexpected(std::string("gathering did not complete"));
    std::string text;
    pc->local_description()->ToString(&text);
    ++renegotiations;
    return text;
  }
  std::uint64_t renegotiations = 0;

  // Silences the line but leaves it negotiated, so a later assign() can give the same mid to
  // another speaker.
  void unassign(Participant& listener, const std::string& speaker) {
    auto it = listener.heard_on.find(speaker);
    if (it == listener.heard_on.end()) return;
    if (listener.peer)
      for (auto& t : listener.peer->pc->GetTransceivers())
        if (t->mid() == it->second) t->sender()->SetTrack(nullptr);
    listener.heard_on.erase(it);
  }
};

MediaHub::MediaHub(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MediaHub::~MediaHub() {
  {
    // After this block a stall timer either has finished with Impl or will see alive == false and
    // leave. The lock is released before Impl::m is taken, so the two are not nested here.
    std::lock_guard a(*impl_->alive);
    impl_->alive->alive = false;
  }
  std::lock_guard l(impl_->m);
  // Peers are destroyed while the factory, whose network thread their destructors call, is still
  // there.
  impl_->rooms.clear();
}

tl::expected<std::shared_ptr<MediaHub>, std::string> MediaHub::create() {
  auto f = wj_media::PeerConnectionFactory::create_with_field_trials(
      wj_media::MediaConfig{}.factory_field_trials());
  if (!f) return tl::unexpected(f.error().message);
  (*f)->audio_device().set_adm_recording_enabled(false);
  (*f)->audio_device().set_adm_playout_enabled(false);
  (*f)->use_loopback_only();
  auto impl = std::make_unique<Impl>();
  impl->factory = std::move(*f);
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<MediaHub>(new MediaHub(std::move(impl)));
}

tl::expected<std::string, std::string> MediaHub::answer(const std::string& room, const std::string& user,
                                                        const std::string& offer) {
  webrtc::SdpParseError perr;
  // Parsed before the lock and before any room is touched, so an unreadable offer creates no room
  // or participant.
  auto desc = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, offer, &perr);
  if (!desc) return tl::unexpected("offer: " + perr.line + " " + perr.description);
  auto dirs = directions(offer);

  // Held through up to four waits of 10 s each. The Peer callbacks that those waits depend on must
  // therefore not take Impl::m; OnTrack uses Peer::m instead.
  std::lock_guard l(impl_->m);
  auto& parts = impl_->rooms[room];
  auto& me = parts[user];
  const auto sid = session_id(offer);
  // The same connection offering again (an ICE restart): answer on its existing connection.
  if (me.peer && !sid.empty() && sid == me.session) return impl_->renegotiate(me, std::move(desc));
  if (!me.relay) {
    auto t = impl_->factory->create_audio_track("relay-" + user);
    if (!t) return tl::unexpected(t.error().message);
    me.relay = *t;
  }
  // The old connection goes first, and heard_on is emptied with it because its mids named lines of
  // that connection.
  me.peer.reset();
  me.heard_on.clear();
  auto peer = std::make_unique<Peer>();
  peer->relay_to = me.relay;
  peer->user = user;
  peer->observer = impl_->observer;
  me.line_mids.clear();
  // Directions are the client's view: its sendonly line carries its voice to the hub, its recvonly
  // lines are where it can hear others. {0: sendonly, 1: recvonly, 2: recvonly} gives voice_mid 0
  // and line_mids 1, 2.
  for (const auto& [mid, dir] : dirs) {
    if (dir == "sendonly") peer->voice_mid = mid;
    if (dir == "recvonly") me.line_mids.push_back(mid);
  }
  // The map yields mids in text order, where "10" comes before "2". assign() takes the first free
  // entry, so the order set here decides which line is filled next.
  wj_media::sort_mids(me.line_mids);

  webrtc::PeerConnectionInterface::RTCConfiguration cfg;
  cfg.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  cfg.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  // Gathering has to come to an end, since the answer is returned only after the complete state is
  // reported.
  cfg.continual_gathering_policy = webrtc::PeerConnectionInterface::GATHER_ONCE;
  // UDP only: the stall holds back UDP, and clients offer nothing else.
  cfg.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;
  // Our own port allocator, so that this participant's sockets can be stalled.
  auto* net = impl_->factory->impl().rt.network.get();
  peer->net = net;
  std::unique_ptr<cricket::PortAllocator> allocator;
  // The manager and the allocator belong to the network thread. The manager is kept in the Peer
  // because the allocator holds only a plain pointer to it.
  net->BlockingCall([&] {
    peer->nm = std::make_unique<rtc::BasicNetworkManager>(net->socketserver());
    allocator = std::make_unique<cricket::BasicPortAllocator>(
        peer->nm.get(), std::make_unique<StallSocketFactory>(net->socketserver(), me.stalled));
  });
  auto pc = impl_->factory->impl().create_peer_connection_with_jitter_buffer(cfg, peer.get(), 20, true, 0,
                                                                             std::move(allocator));
  if (!pc.ok()) return tl::unexpected(std::string(pc.error().message()));
  peer->pc = pc.MoveValue();

  auto srd = std::make_shared<ops::Outcome>();
  peer->pc->SetRemoteDescription(std::move(desc), rtc::make_ref_counted<ops::SetRemoteObs>(srd));
  if (!wait(srd, 10s)) return tl::unexpected("set remote: " + srd->error);
  // Transceivers created by a remote offer start as receive-only. Without this change the answer
  // would mark the client's receiving lines inactive and no relay could be sent on them.
  for (auto& t : peer->pc->GetTransceivers()) {
    if (t->mid() && std::find(me.line_mids.begin(), me.line_mids.end(), *t->mid()) != me.line_mids.end())
      t->SetDirectionWithError(webrtc::RtpTransceiverDirection::kSendOnly);
  }
  auto created = std::make_shared<ops::Outcome>();
  peer->pc->CreateAnswer(rtc::make_ref_counted<ops::CreateObs>(created).get(),
                         webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  if (!wait(created, 10s)) return tl::unexpected("create answer: " + created->error);
  auto sld = std::make_shared<ops::Outcome>();
  peer->pc->SetLocalDescription(std::move(created->desc), rtc::make_ref_counted<ops::SetLocalObs>(sld));
  if (!wait(sld, 10s)) return tl::unexpected("set local: " + sld->error);
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!peer->gathered && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  if (!peer->gathered) return tl::unexpected(std::string("gathering did not complete"));
  std::string text;
  peer->pc->local_description()->ToString(&text);
  // Stored only once the answer is complete. An earlier return destroys the local Peer and leaves
  // the participant without one, so its next offer builds a new connection.
  me.peer = std::move(peer);
  me.session = sid;

  // The new participant hears everyone, and everyone hears the new participant.
  for (auto& [uid, p] : parts) {
    if (uid == user) continue;
    impl_->assign(me, uid, p);
    impl_->assign(p, user, me);
  }
  return text;
}

std::optional<std::string> MediaHub::mid_for(const std::string& room, const std::string& listener,
                                             const std::string& speaker) const {
  // Uses find throughout, so asking about an unknown room or listener does not create it. A
  // speaker who got no line also gives nullopt.
  std::lock_guard l(impl_->m);
  auto r = impl_->rooms.find(room);
  if (r == impl_->rooms.end()) return std::nullopt;
  auto p = r->second.find(listener);
  if (p == r->second.end()) return std::nullopt;
  auto it = p->second.heard_on.find(speaker);
  if (it == p->second.heard_on.end()) return std::nullopt;
  return it->second;
}

void MediaHub::stall(const std::string& room, const std::string& user, std::chrono::milliseconds length) {
  std::shared_ptr<std::atomic<bool>> flag;
  std::uint64_t round;
  {
    std::lock_guard l(impl_->m);
    auto r = impl_->rooms.find(room);
    if (r == impl_->rooms.end()) return;
    auto p = r->second.find(user);
    if (p == r->second.end()) return;
    flag = p->second.stalled;
    // Raised even when the call ends a stall, so timers started earlier no longer count.
    round = ++p->second.stall_round;
  }
  if (length <= std::chrono::milliseconds(0)) {
    flag->store(false);
    return;
  }
  flag->store(true);
  // Only the latest stall of a participant ends it.
  std::thread([impl = impl_.get(), flag, round, length, room, user, keep = impl_->alive] {
    std::this_thread::sleep_for(length);
    // Holding this lock keeps the hub's destructor from getting past its first step while impl is
    // in use. It is taken before Impl::m.
    std::lock_guard l(*keep);
    if (!keep->alive) return;
    std::lock_guard g(impl->m);
    auto r = impl->rooms.find(room);
    if (r != impl->rooms.end()) {
      auto p = r->second.find(user);
      // A 500 ms stall at 0 is round 1 and a 1000 ms stall at 200 is round 2: the first timer
      // wakes at 500, sees 2 and leaves, and the second clears the flag at 1200.
      if (p != r->second.end() && p->second.stall_round != round) return;
    }
    flag->store(false);
  }).detach();
}

void MediaHub::observe(RelayObserver observer) {
  // The function is assigned into the shared object, because peers and sinks hold that pointer.
  // ObserveSink::OnData reads it without this lock, so set it before anyone connects.
  std::lock_guard l(impl_->m);
  *impl_->observer = std::move(observer);
}

std::uint64_t MediaHub::renegotiations() const {
  std::lock_guard l(impl_->m);
  return impl_->renegotiations;
}

bool MediaHub::knows(const std::string& room, const std::string& user) const {
  std::lock_guard l(impl_->m);
  auto r = impl_->rooms.find(room);
  return r != impl_->rooms.end() && r->second.count(user);
}

void MediaHub::leave(const std::string& room, const std::string& user) {
  std::lock_guard l(impl_->m);
  auto r = impl_->rooms.find(room);
  if (r == impl_->rooms.end()) return;
  // Listeners drop the speaker's relay from their senders before the participant that holds it is
  // erased.
  for (auto& [uid, p] : r->second)
    if (uid != user) impl_->unassign(p, user);
  r->second.erase(user);
  if (r->second.empty()) impl_->rooms.erase(r);
}

}  // namespace wj_test
