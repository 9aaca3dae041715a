/*
 * Builds one WebRTC audio connection and carries it through offer, candidate gathering, signaling
 * exchange and answer until it is connected. build_conn takes a new generation number, creates a
 * PcImpl as the library's observer, adds one sending and several receiving transceivers, then runs
 * negotiate and wait_state. Library callbacks arrive on the library's own thread and leave their
 * results in atomics, mutex-guarded lists and channels, which the coroutines poll or other tasks
 * receive. The generation travels with state messages and audio frames, so that those of a
 * replaced connection can be told apart.
 */
#include "wj_media/conn.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "api/candidate.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtc_stats_report.h"
#include "api/stats/rtcstats_objects.h"
#include "wj_media/line_feed.hpp"
#include "wj_media/log.hpp"
#include "wj_media/rtc_glue.hpp"
#include "wj_media/rtc_ops.hpp"
#include "wj_media/sdp.hpp"

namespace wj_media {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Reads the ufrag of the first media section only: the scan starts at the first "m=" line and
// stops at the second. A session-level ufrag above the first section is not seen, and the result
// is empty when the section has none; negotiate then accepts candidates of any ufrag.
std::string rtc_ops::first_ufrag(const std::string& sdp) {
  bool in_media = false;
  for (auto line : sdp::split_lines(sdp)) {
    if (line.starts_with("m=")) {
      if (in_media) break;
      in_media = true;
    }
    // The prefix is 12 characters long, so substr(12) is the value alone.
    if (in_media && line.starts_with("a=ice-ufrag:")) return std::string(line.substr(12));
  }
  return {};
}

std::string_view to_string(PcState s) {
  switch (s) {
    case PcState::New:
      return "New";
    case PcState::Connecting:
      return "Connecting";
    case PcState::Connected:
      return "Connected";
    case PcState::Disconnected:
      return "Disconnected";
    case PcState::Failed:
      return "Failed";
    case PcState::Closed:
      return "Closed";
  }
  return "?";
}

namespace {

// A value outside the listed ones counts as Closed, which makes wait_state give up rather than
// wait.
PcState from_lib(webrtc::PeerConnectionInterface::PeerConnectionState s) {
  using S = webrtc::PeerConnectionInterface::PeerConnectionState;
  switch (s) {
    case S::kNew:
      return PcState::New;
    case S::kConnecting:
      return PcState::Connecting;
    case S::kConnected:
      return PcState::Connected;
    case S::kDisconnected:
      return PcState::Disconnected;
    case S::kFailed:
      return PcState::Failed;
    case S::kClosed:
      return PcState::Closed;
  }
  return PcState::Closed;
}

// Candidates of one negotiation. The ufrag tells them apart from a previous negotiation's.
struct Negotiation {
  // Guards candidates only. Where both locks are needed, the connection's neg_m_ is taken first
  // and this one second.
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> candidates;  // text, ufrag
  // Set by the observer once gathering ends and polled by negotiate without a lock.
  std::atomic<bool> complete{false};
};

// In "candidate:1 1 UDP 2122 ..." the third token is "UDP", so the text passes. Text with fewer
// than three tokens gives false: after a last token pos becomes npos, and the next search from
// there finds nothing.
bool udp_candidate(const std::string& text) {
  // The third whitespace-separated token is the transport.
  std::size_t pos = 0;
  std::string_view tok;
  for (int i = 0; i < 3; ++i) {
    pos = text.find_first_not_of(" \t", pos);
    if (pos == std::string::npos) return false;
    auto end = text.find_first_of(" \t", pos);
    tok = std::string_view(text).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end;
  }
  // Setting bit 0x20 folds ASCII capitals to small letters ('U' 0x55 becomes 'u' 0x75), so both
  // spellings match.
  return tok.size() == 3 && (tok[0] | 0x20) == 'u' && (tok[1] | 0x20) == 'd' && (tok[2] | 0x20) == 'p';
}

// Turns one report into a snapshot; dropped unanswered, it reports a failure.
class StatsCallback : public webrtc::RTCStatsCollectorCallback {
 public:
  explicit StatsCallback(std::function<void(std::optional<StatsSnapshot>)> done) : done_(std::move(done)) {}
  ~StatsCallback() override {
    // Covers a request that the library drops without a report, so whoever waits for the snapshot
    // still gets an answer.
    if (done_) done_(std::nullopt);
  }
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    // Taking the callback out first means the destructor finds it empty and does not answer a
    // second time.
    auto done = std::move(done_);
    done_ = nullptr;
    if (!report) {
      done(std::nullopt);
      return;
    }
    StatsSnapshot s;
    for (const auto* in : report->GetStatsOfType<webrtc::RTCInboundRTPStreamStats>()) {
      // Audio streams are summed over the whole connection; a counter the library left undefined
      // adds zero.
      if (!in->kind.is_defined() || *in->kind != "audio") continue;
      s.jitter_delay += in->jitter_buffer_delay.ValueOrDefault(0.0);
      s.jitter_target_delay += in->jitter_buffer_target_delay.ValueOrDefault(0.0);
      s.emitted += in->jitter_buffer_emitted_count.ValueOrDefault(0);
      s.concealed += in->concealed_samples.ValueOrDefault(0);
      s.total_samples += in->total_samples_received.ValueOrDefault(0);
      s.packets_received += in->packets_received.ValueOrDefault(0);
      s.packets_lost += in->packets_lost.ValueOrDefault(0);
      s.bytes_received += in->bytes_received.ValueOrDefault(0);
    }
    for (const auto* out : report->GetStatsOfType<webrtc::RTCOutboundRTPStreamStats>()) {
      if (!out->kind.is_defined() || *out->kind != "audio") continue;
      s.bytes_sent += out->bytes_sent.ValueOrDefault(0);
    }
    // Keeps the largest defined value: 0.04 then 0.12 leaves 0.12. With no defined value the field
    // stays empty, which differs from a measured zero.
    auto keep_max = [](std::optional<double>& to, const webrtc::RTCStatsMember<double>& v) {
      if (v.is_defined()) to = std::max(to.value_or(*v), *v);
    };
    for (const auto* r : report->GetStatsOfType<webrtc::RTCRemoteInboundRtpStreamStats>())
      keep_max(s.remote_rtt, r->round_trip_time);
    for (const auto* p : report->GetStatsOfType<webrtc::RTCIceCandidatePairStats>())
      if (p->nominated.ValueOrDefault(false)) keep_max(s.pair_rtt, p->current_round_trip_time);
    done(s);
  }

 private:
  std::function<void(std::optional<StatsSnapshot>)> done_;
};

}  // namespace

// Owns the library's peer connection and is also its observer, so it must outlive that connection.
// The task list and the mids are shared with build_conn, which fills in factory_ and pc_ after
// construction, because the library needs the observer to exist first.
class PcImpl final : public PeerConn, public webrtc::PeerConnectionObserver {
 public:
  PcImpl(asio::any_io_executor exec, MixSender mix, ChanSender<StateMsg> state_tx, std::uint64_t gen,
         std::shared_ptr<TaskList> tasks, std::shared_ptr<std::vector<std::string>> mids,
         std::shared_ptr<std::mutex> mids_m)
      : exec_(std::move(exec)),
        mix_(std::move(mix)),
        state_tx_(std::move(state_tx)),
        gen_(gen),
        tasks_(std::move(tasks)),
        mids_(std::move(mids)),
        mids_m_(std::move(mids_m)) {}
  ~PcImpl() override {
    close();
    // Remote track feeds hold library tracks: end them while the factory still runs.
    std::vector<std::shared_ptr<TrackTask>> list;
    {
      std::lock_guard l(tasks_->m);
      list.swap(tasks_->tasks);
    }
    for (auto& t : list) t->abort();
    list.clear();
    // Released here by hand, while the members that observer calls use are still alive.
    pc_ = nullptr;
  }

  PcState state() const override { return state_.load(); }
  std::uint64_t generation() const { return gen_; }
  void close() override {
    // The exchange lets Close run once, however many callers there are: Conn::close and the
    // destructor both come here. Before pc_ is set nothing happens and closed_ stays false.
    if (pc_ && !closed_.exchange(true)) pc_->Close();
  }
  std::uint64_t candidates_seen() const override { return seen_.load(); }
  void request_stats(std::function<void(std::optional<StatsSnapshot>)> done) override {
    // A closed connection is answered at once on the caller's thread; otherwise the answer comes
    // through StatsCallback.
    if (!pc_ || closed_) {
      done(std::nullopt);
      return;
    }
    pc_->GetStats(rtc::make_ref_counted<StatsCallback>(std::move(done)).get());
  }
  void restart_ice() override {
    if (pc_ && !closed_) pc_->RestartIce();
  }

  // Observer calls: they only queue, append or spawn, never block.
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState s) override {
    if (s != webrtc::PeerConnectionInterface::kIceGatheringComplete) return;
    // neg_m_ keeps neg_ from being swapped by begin_negotiation while it is marked complete.
    std::lock_guard l(neg_m_);
    if (neg_) neg_->complete = true;
  }
  void OnIceCandidate(const webrtc::IceCandidateInterface* c) override {
    // With max-bundle all media share the transport of the first section, so candidates for other
    // sections are not needed.
    if (c->sdp_mline_index() != 0) return;
    std::string text;
    if (!c->ToString(&text) || !udp_candidate(text)) return;
    std::lock_guard l(neg_m_);
    // Nothing is collected before the first begin_negotiation.
    if (!neg_) return;
    std::lock_guard nl(neg_->m);
    neg_->candidates.emplace_back(std::move(text), c->candidate().username());
    // Counts accepted candidates over all negotiations of this connection; it is not reset by a
    // new one.
    ++seen_;
  }
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState s) override {
    auto st = from_lib(s);
    // Stored before the message is sent, so a receiver that then reads state() sees this state or
    // a later one.
    state_.store(st);
    state_tx_.send({gen_, st});
  }
  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> t) override {
    auto track = t->receiver()->track();
    if (!track || track->kind() != webrtc::MediaStreamTrackInterface::kAudioKind) return;
    auto mid = t->mid();
    if (!mid) return;
    std::optional<std::uint32_t> line;
    {
      std::lock_guard l(*mids_m_);
      auto it = std::find(mids_->begin(), mids_->end(), *mid);
      if (it != mids_->end()) line = static_cast<std::uint32_t>(it - mids_->begin());
    }
    if (!line) return;
    // The cast is valid only because the kind was checked to be audio above.
    auto audio = rtc::scoped_refptr<webrtc::AudioTrackInterface>(
        static_cast<webrtc::AudioTrackInterface*>(track.get()));
    // The callback captures copies of the channel, line and generation, not this object, so a feed
    // does not keep the connection alive or reach back into it.
    auto feed = LineFeed::create(exec_, [mix = mix_, line = *line, gen = gen_](std::vector<std::int16_t> f) {
      return mix.send(MixMsg{MixMsg::Frame{std::move(f), line, gen}});
    });
    feed->attach(std::move(audio));
    std::lock_guard l(tasks_->m);
    tasks_->tasks.push_back(std::move(feed));
  }

  // Replaces the collection that observer calls write to. An earlier negotiation still holding its
  // own pointer keeps its list, but gets no further candidates or completion mark.
  std::shared_ptr<Negotiation> begin_negotiation() {
    auto n = std::make_shared<Negotiation>();
    std::lock_guard l(neg_m_);
    neg_ = n;
    return n;
  }

  // The library's objects need the factory's threads: the connection holds the factory, and
  // releases its own objects first (members go in reverse order).
  std::shared_ptr<PeerConnectionFactory> factory_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
  std::shared_ptr<std::vector<std::string>> mids() const { return mids_; }
  std::shared_ptr<std::mutex> mids_m() const { return mids_m_; }

 private:
  asio::any_io_executor exec_;
  MixSender mix_;
  ChanSender<StateMsg> state_tx_;
  std::uint64_t gen_;
  std::shared_ptr<TaskList> tasks_;
  std::shared_ptr<std::vector<std::string>> mids_;
  std::shared_ptr<std::mutex> mids_m_;
  std::atomic<PcState> state_{PcState::New};
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> seen_{0};
  std::mutex neg_m_;
  std::shared_ptr<Negotiation> neg_;
};

// Closes the connection, then ends its track feeds. A second call finds the connection closed and
// the list empty, so it does no harm.
void Conn::close() {
  if (pc) pc->close();
  std::vector<std::shared_ptr<TrackTask>> list;
  if (tasks) {
    std::lock_guard l(tasks->m);
    // The list is swapped out under the lock and aborted after it is released, so that abort never
    // runs while OnTrack could be waiting for the same mutex.
    list.swap(tasks->tasks);
  }
  for (auto& t : list) t->abort();
}

// The pointer and generation are read under one lock, so they belong to the same connection; the
// shared pointer keeps it alive after the lock is gone.
std::optional<std::pair<std::shared_ptr<PeerConn>, std::uint64_t>> current_pc(Inner& inner) {
  std::lock_guard l(inner.conn_m);
  if (!inner.conn) return std::nullopt;
  return std::make_pair(inner.conn->pc, inner.conn->generation);
}

// Orders mids by number, not by text: "10", "a", "9" becomes "9", "10", "a". One leading plus sign
// is skipped. Text that is empty, not wholly digits or too large for 32 bits gets the largest key
// and goes last; equal keys are ordered by their text. The resulting position is the line number
// used by OnTrack.
void sort_mids(std::vector<std::string>& mids) {
  auto key = [](const std::string& m) {
    std::string_view s = m;
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size())
      v = std::numeric_limits<std::uint32_t>::max();
    return v;
  };
  std::stable_sort(mids.begin(), mids.end(), [&](const std::string& a, const std::string& b) {
    auto ka = key(a), kb = key(b);
    if (ka != kb) return ka < kb;
    return a < b;
  });
}

// Polls every 20 ms. Closed ends the wait early because no other state follows it, while Failed
// and Disconnected are waited through until the limit. The time is checked first, so a limit of
// zero gives false even when the state already matches.
asio::awaitable<bool> wait_state(std::shared_ptr<PeerConn> pc, PcState wanted,
                                 std::chrono::milliseconds limit) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() - start >= limit) co_return false;
    auto s = pc->state();
    if (s == wanted) co_return true;
    if (s == PcState::Closed) co_return false;
    co_await rtc_ops::sleep_for(20ms);
  }
}

// Runs one offer and answer round on an existing connection. pc_base must be a PcImpl with its
// library connection set. When mids is given it is refilled with the receiving lines; when null,
// the present list stays. Success carries the map from the signaling answer, which may be empty.
asio::awaitable<tl::expected<std::optional<MediaMap>, MediaError>> negotiate(
    std::shared_ptr<Inner> inner, std::shared_ptr<PeerConn> pc_base, bool ice_restart,
    std::shared_ptr<std::vector<std::string>> mids) {
  using R = tl::expected<std::optional<MediaMap>, MediaError>;
  auto web = [](std::string t) { return R(tl::unexpect, MediaError{MediaError::WebRtc{std::move(t)}}); };
  auto* pcw = static_cast<PcImpl*>(pc_base.get());
  // A reference into the object held by pc_base; that parameter lives in the coroutine's frame, so
  // it stays valid across the waits.
  auto& pc = pcw->pc_;
  // Must come before SetLocalDescription, which starts gathering: candidates found earlier would
  // land in the previous collection or be dropped.
  auto neg = pcw->begin_negotiation();

  webrtc::PeerConnectionInterface::RTCOfferAnswerOptions opts;
  opts.ice_restart = ice_restart;
  auto created = std::make_shared<rtc_ops::Outcome>();
  pc->CreateOffer(rtc::make_ref_counted<rtc_ops::CreateObs>(created).get(), opts);
  // The result of the poll is not used; done is read again below to tell a time-out from an error
  // reported by the library.
  co_await rtc_ops::poll_until([&] { return created->done.load(); }, 60s);
  if (!created->done || !created->ok)
    co_return web(created->done ? created->error : "create_offer timed out");
  // The text has to be taken now, since the description is moved into the library below. It holds
  // none of the candidates gathered later; they are inserted before sending.
  std::string offer;
  created->desc->ToString(&offer);

  auto set_local = std::make_shared<rtc_ops::Outcome>();
  pc->SetLocalDescription(std::move(created->desc), rtc::make_ref_counted<rtc_ops::SetLocalObs>(set_local));
  co_await rtc_ops::poll_until([&] { return set_local->done.load(); }, 60s);
  if (!set_local->done || !set_local->ok)
    co_return web(set_local->done ? set_local->error : "set_local_description timed out");

  // Mids are assigned by the local description, so they are read after it, and stored before the
  // remote description is applied, because OnTrack looks them up then.
  if (mids) {
    std::vector<std::string> recv;
    for (const auto& t : pc->GetTransceivers()) {
      auto mid = t->mid();
      if (mid && t->direction() == webrtc::RtpTransceiverDirection::kRecvOnly) recv.push_back(*mid);
    }
    sort_mids(recv);
    std::lock_guard l(*pcw->mids_m());
    *mids = std::move(recv);
  }

  // Closed also ends the poll, so that a connection closed meanwhile does not use up the whole
  // limit. The check of complete below then turns that case into the same time-out error.
  bool gathered = co_await rtc_ops::poll_until(
      [&] { return neg->complete.load() || pcw->state() == PcState::Closed; }, inner->limits.gathering, 5ms);
  if (!gathered || !neg->complete)
    co_return R(tl::unexpect, MediaError{MediaError::Timeout{"сбор кандидатов ICE"}});

  // Only this negotiation's candidates: a late one of an earlier negotiation carries its ufrag.
  auto ufrag = rtc_ops::first_ufrag(offer);
  std::vector<std::string> cands;
  {
    std::lock_guard l(neg->m);
    // An empty ufrag on either side cannot be compared, so the candidate is kept.
    for (const auto& [text, uf] : neg->candidates)
      if (ufrag.empty() || uf.empty() || uf == ufrag) cands.push_back(text);
  }
  auto full = sdp::insert_candidates(offer, cands);

  auto answer = co_await inner->signaling->exchange(std::move(full));
  // An answer that comes back once its connection is no longer the session's newest (a newer one
  // is being built, the session closed, or this negotiation was called off) is never applied.
  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  // Tested before the answer's own error: a connection that has been replaced reports
  // SessionClosed even when the exchange failed.
  if (cancelled != asio::cancellation_type::none || inner->closed || inner->generation != pcw->generation())
    co_return R(tl::unexpect, MediaError{MediaError::SessionClosed{}});
  if (!answer) co_return R(tl::unexpect, MediaError{MediaError::SignalingFailed{answer.error().text}});
  auto patched =
      sdp::patch_answer(answer->sdp, inner->media.opus_bitrate, inner->media.ptime_ms, inner->media.fec);
  webrtc::SdpParseError perr;
  auto desc = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, patched, &perr);
  // The parser's failing line and its description both go into the error, as the answer came from
  // outside.
  if (!desc) co_return web(fmt::format("{} {}", perr.line, perr.description));

  auto set_remote = std::make_shared<rtc_ops::Outcome>();
  pc->SetRemoteDescription(std::move(desc), rtc::make_ref_counted<rtc_ops::SetRemoteObs>(set_remote));
  co_await rtc_ops::poll_until([&] { return set_remote->done.load(); }, 60s);
  if (!set_remote->done) co_return web("set_remote_description cancelled");
  if (!set_remote->ok) co_return web(set_remote->error);
  co_return std::move(answer->map);
}

// Gives a connected Conn or an error. On failures before the Conn exists, dropping the last
// pointer to the PcImpl closes the connection through its destructor; later failures call
// conn.close() themselves.
asio::awaitable<tl::expected<Conn, MediaError>> build_conn(std::shared_ptr<Inner> inner) {
  using R = tl::expected<Conn, MediaError>;
  auto web = [](std::string t) { return R(tl::unexpect, MediaError{MediaError::WebRtc{std::move(t)}}); };
  // fetch_add returns the old value, so the new generation is one more: from 4 it becomes 5. From
  // here on a negotiation still running for generation 4 will refuse its answer.
  const auto gen = inner->generation.fetch_add(1) + 1;
  // Queued before the connection exists, so it goes ahead of any frame carrying this generation.
  inner->mix_tx.send(MixMsg{MixMsg::Reset{gen}});

  auto tasks = std::make_shared<TaskList>();
  auto mids = std::make_shared<std::vector<std::string>>();
  auto pc = std::make_shared<PcImpl>(inner->exec, inner->mix_tx, inner->state_tx, gen, tasks, mids,
                                     std::make_shared<std::mutex>());
  webrtc::PeerConnectionInterface::RTCConfiguration cfg;
  cfg.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  cfg.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  // negotiate waits for gathering to complete, and gathering once is what brings that state about.
  cfg.continual_gathering_policy = webrtc::PeerConnectionInterface::GATHER_ONCE;
  cfg.type = webrtc::PeerConnectionInterface::kAll;
  auto made = inner->factory->impl().create_peer_connection_with_jitter_buffer(
      cfg, pc.get(), inner->media.jitter_max_packets, inner->media.fast_accelerate, 0);
  if (!made.ok()) co_return web(made.error().message());
  pc->factory_ = inner->factory;
  pc->pc_ = made.MoveValue();

  webrtc::RtpTransceiverInit send;
  send.direction = webrtc::RtpTransceiverDirection::kSendOnly;
  if (!inner->label.empty()) send.stream_ids = {inner->label};
  // Added first, so the sending track takes media section 0, the one whose candidates
  // OnIceCandidate keeps.
  auto st = pc->pc_->AddTransceiver(inner->track->impl().track, send);
  if (!st.ok()) co_return web(st.error().message());
  // One receiving transceiver per line; their count limits how many remote tracks can get a line
  // number.
  for (std::uint32_t i = 0; i < inner->media.lines; ++i) {
    webrtc::RtpTransceiverInit recv;
    recv.direction = webrtc::RtpTransceiverDirection::kRecvOnly;
    auto rt = pc->pc_->AddTransceiver(cricket::MEDIA_TYPE_AUDIO, recv);
    if (!rt.ok()) co_return web(rt.error().message());
  }

  Conn conn{pc, tasks, gen};
  auto map = co_await negotiate(inner, pc, false, mids);
  if (!map) {
    conn.close();
    co_return R(tl::unexpect, std::move(map.error()));
  }
  std::vector<std::string> lines;
  {
    // Copied under the lock that OnTrack also takes, so the call below works on its own list with
    // no lock held.
    std::lock_guard l(*pc->mids_m());
    lines = *mids;
  }
  if (inner->lines) inner->lines->apply_conn_lines(std::move(lines), *map);

  // An accepted answer does not yet mean that media can flow, so the connection is handed out only
  // once it is Connected.
  if (co_await wait_state(pc, PcState::Connected, inner->limits.connected)) co_return conn;
  conn.close();
  co_return R(tl::unexpect, MediaError{MediaError::Timeout{"соединение не дошло до Connected"}});
}

}  // namespace wj_media
