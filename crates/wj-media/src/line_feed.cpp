#include "wj_media/line_feed.hpp"

#include <boost/asio/post.hpp>

namespace wj_media {

std::shared_ptr<LineFeed> LineFeed::create(boost::asio::any_io_executor exec, Out out) {
  std::shared_ptr<LineFeed> feed(new LineFeed(std::move(exec), std::move(out)));
  std::weak_ptr<LineFeed> weak = feed;
  feed->sink_ = std::make_unique<RemoteAudioSink>(10, [weak] {
    if (auto self = weak.lock()) self->wake();
  });
  return feed;
}

LineFeed::~LineFeed() {
  abort();
}

void LineFeed::attach(rtc::scoped_refptr<webrtc::AudioTrackInterface> track) {
  track_ = std::move(track);
  track_->AddSink(sink_.get());
}

void LineFeed::abort() {
  if (aborted_.exchange(true)) return;
  sink_->detach_notify();
  if (track_) {
    track_->RemoveSink(sink_.get());
    track_ = nullptr;
  }
}

void LineFeed::wake() {
  if (aborted_) return;
  // One drain at a time: two running at once could hand the mixer this line's frames out of
  // order. A wake-up while a drain runs makes that drain go round again instead.
  if (wakes_.fetch_add(1) == 0) boost::asio::post(exec_, [self = shared_from_this()] { self->drain(); });
}

void LineFeed::drain() {
  auto seen = wakes_.load();
  for (;;) {
    while (!aborted_) {
      auto f = sink_->pop();
      if (!f) break;
      if (!out_(std::move(*f))) {
        // The mixer is gone: no more drains. The sink stays on the track until abort() takes it
        // off; a freed sink must never stay there.
        sink_->detach_notify();
        return;
      }
    }
    // Done only when no wake-up came in meanwhile; otherwise a frame may have arrived after the
    // sink was found empty.
    if (aborted_ || wakes_.compare_exchange_strong(seen, 0)) return;
  }
}

}  // namespace wj_media
