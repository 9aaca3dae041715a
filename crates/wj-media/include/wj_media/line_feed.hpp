#pragma once
// One remote line's frames on their way to the mixer: a sink on the remote track keeps them, and
// jobs on the runtime hand them over. Needs the library's headers (see rtc_glue.hpp).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "wj_media/conn.hpp"
#include "wj_media/rtc_glue.hpp"

namespace wj_media {

class LineFeed final : public TrackTask, public std::enable_shared_from_this<LineFeed> {
 public:
  // Takes one frame; false once nobody takes frames any more.
  using Out = std::function<bool(std::vector<std::int16_t>)>;

  static std::shared_ptr<LineFeed> create(boost::asio::any_io_executor exec, Out out);
  ~LineFeed() override;

  // Puts the feed's sink on a remote track; abort() takes it off.
  void attach(rtc::scoped_refptr<webrtc::AudioTrackInterface> track);
  // Called while the factory still runs (connection close or its destructor): the library's track
  // is let go here, since a drain job still queued on the runtime may keep this feed long after
  // the factory's threads are gone.
  void abort() override;

  // Where the track's frames arrive.
  RemoteAudioSink& sink() { return *sink_; }

 private:
  LineFeed(boost::asio::any_io_executor exec, Out out) : exec_(std::move(exec)), out_(std::move(out)) {}
  void wake();
  void drain();

  boost::asio::any_io_executor exec_;
  Out out_;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> track_;
  std::unique_ptr<RemoteAudioSink> sink_;
  std::atomic<bool> aborted_{false};
  // Wake-ups not yet seen by a drain; the first one after an idle spell posts the drain job.
  std::atomic<std::uint64_t> wakes_{0};
};

}  // namespace wj_media
