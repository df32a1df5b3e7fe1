/*
 * Opens a video from a file path or, for blob sources, from a BlobByteStream fed through the
 * router. One pump thread then reads NV12 frames, paces them against a playback clock, and sends
 * each one to the outlet as a scaled RGBA binary message. The clock is basePosition_ plus the time
 * elapsed since anchor_, times rate_, all under clockMutex_. Play, Pause, Seek and SetRate rewrite
 * it from other threads, and WakePump rouses the pump through pumpMutex_ and pumpCondition_. Each
 * seek bumps seekGeneration_, so a frame read before it is dropped and never sent. Close, also run
 * by the destructor, stops and joins the pump before releasing the reader.
 */
#include "media/player.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/log.h"
#include "media/player_frames.h"
#include "platform/files.h"
#include "platform/memory.h"

namespace media {

namespace {

using Clock = std::chrono::steady_clock;
namespace pm = platform::media;

// Shared by every player in the process; limits the too-small-buffer log to eight lines in all.
std::atomic<int> g_smallBufferLogs{0};

const char* OpenStepText(pm::OpenStep step) {
  switch (step) {
    case pm::OpenStep::NoVideo: return "no video track in file";
    case pm::OpenStep::Decoder: return "cannot decode video (install HEVC/codec pack if needed)";
    case pm::OpenStep::Format: return "cannot read video format";
    case pm::OpenStep::Dimensions: return "invalid video dimensions";
    // OpenStep::Open and any step not listed above get this text.
    default: return "cannot open video (unsupported format or codec)";
  }
}

}  // namespace

NativePlayer::NativePlayer(std::shared_ptr<pm::MediaEngineProvider> engines, RpcOutletPtr outlet,
                           std::shared_ptr<BlobChunkRouter> router, int32_t playerID, NativePlayerOptions options)
    : engines_(std::move(engines)),
      outlet_(std::move(outlet)),
      router_(std::move(router)),
      playerID_(playerID),
      options_(options) {}

// Close is harmless after an earlier Close: the pump is no longer joinable and the reader is
// already null.
NativePlayer::~NativePlayer() { Close(); }

bool NativePlayer::Fail(const std::string& text) {
  // Always returns false, so Create can return Fail(...) in one step; the create row reports
  // lastError_.
  lastError_ = text;
  LogPrintf("[player %d] Create: FAIL %s\n", playerID_, text.c_str());
  return false;
}

bool NativePlayer::Create(const std::string& path, int64_t fileSize, int width, int height, Opened* opened) {
  unsigned long hr = 0;
  // A failure here is only logged; the open below goes ahead either way.
  if (!pm::CreateHardwareDecodeDevice(&hr)) {
    LogPrintf("[hwdecode] D3D11CreateDevice failed hr=0x%08lx (falling back to software)\n", hr);
  }
  lastError_.clear();
  pm::OpenResult result;
  if (path.rfind(kBlobSourcePrefix, 0) == 0) {
    // A blob stream needs a length of at least one byte; file paths never look at fileSize.
    if (fileSize < 1) return Fail("invalid file size for blob source");
    byteStream_ = std::make_shared<BlobByteStream>(outlet_, router_, playerID_, static_cast<uint64_t>(fileSize),
                                                   options_.blob);
    byteStream_->SetOpening(true);
    reader_ = engines_->OpenStream(byteStream_, &result);
    byteStream_->SetOpening(false);
  } else {
    reader_ = engines_->OpenFile(path, &result);
  }
  if (!reader_) {
    // A failed open leaves no byte stream behind, so Close has nothing to abort.
    byteStream_.reset();
    const char* text = OpenStepText(result.failed);
    // A zero code has no platform code to show, so the hex suffix is left out.
    if (result.code == 0) return Fail(platform::WithCause(text, result.cause));
    char formatted[192];
    std::snprintf(formatted, sizeof formatted, "%s (hr=0x%08lx)", text,
                  static_cast<unsigned long>(static_cast<uint32_t>(result.code)));
    return Fail(platform::WithCause(formatted, result.cause));
  }
  const pm::VideoInfo& info = reader_->info();
  reader_->SetOutput(pm::PixelFormat::Nv12);
  nativeWidth_ = info.width;
  nativeHeight_ = info.height;
  // Width rounded up to even: 1919 gives 1920, and 1920 stays 1920.
  stride_ = (info.width + 1) & ~1;
  // A duration of 0 turns off the duration clamp in Seek and the end-of-stream position in Pump.
  duration_ = info.duration > 0 ? static_cast<double>(info.duration) / 1e7 : 0;
  outputWidth_.store(width >= 1 ? width : nativeWidth_);
  outputHeight_.store(height >= 1 ? height : nativeHeight_);
  LogPrintf("[player %d] Create: SUCCESS duration=%.2f size=%dx%d stride=%d\n", playerID_, duration_, nativeWidth_,
            nativeHeight_, stride_);
  if (opened) {
    opened->duration = duration_;
    opened->videoWidth = nativeWidth_;
    opened->videoHeight = nativeHeight_;
  }
  // A pending seek to 0 makes the pump read and send the first frame even while paused, so the
  // page has a picture before Play.
  seekTarget_.store(0);
  seekPending_.store(true);
  {
    std::lock_guard<std::mutex> lock(clockMutex_);
    anchor_ = Clock::now();
  }
  try {
    // The thread uses this, so it must be joined before the player is destroyed, which Close does;
    // a thread that fails to start throws, caught below.
    pump_ = std::thread([this] { Pump(); });
  } catch (const std::exception&) {
    reader_.reset();
    byteStream_.reset();
    return Fail("cannot start the player thread");
  }
  return true;
}

void NativePlayer::WakePump() {
  { std::lock_guard<std::mutex> lock(pumpMutex_); }
  pumpCondition_.notify_all();
}

void NativePlayer::Play() {
  {
    std::lock_guard<std::mutex> lock(clockMutex_);
    // Already playing: the clock runs on, re-anchoring it would jump.
    if (playing_.load()) return;
    anchor_ = Clock::now();
    playing_.store(true);
  }
  WakePump();
}

void NativePlayer::Pause() {
  {
    std::lock_guard<std::mutex> lock(clockMutex_);
    // Folds the elapsed time into basePosition_, so the clock freezes at the moment of the pause.
    if (playing_.load()) basePosition_ = CurrentTimeLocked(Clock::now());
    playing_.store(false);
  }
  WakePump();
}

void NativePlayer::Seek(double t) {
  // Clamped before anything converts it to an integer.
  if (std::isnan(t) || t < 0) t = 0;
  if (t > kMaxSeekSeconds) t = kMaxSeekSeconds;
  // Bumped first, so a frame the pump is reading right now belongs to an older generation and is
  // dropped.
  seekGeneration_.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(clockMutex_);
    if (duration_ > 0 && duration_ < t) t = duration_;
    basePosition_ = t;
    anchor_ = Clock::now();
  }
  // The target is stored before the flag, so a pump that sees the flag also sees this target.
  seekTarget_.store(t);
  seekPending_.store(true);
  WakePump();
}

void NativePlayer::SetRate(double r) {
  std::lock_guard<std::mutex> lock(clockMutex_);
  const Clock::time_point now = Clock::now();
  // Re-anchors before changing rate, so the new rate counts only from now: base 10 with 2 s at
  // rate 1 becomes base 12, then runs at the new rate.
  basePosition_ = CurrentTimeLocked(now);
  anchor_ = now;
  // NaN, zero and negative rates become kMinRate, so the divisor in Pump is never zero.
  rate_.store(std::isnan(r) || r <= kMinRate ? kMinRate : std::min(r, kMaxRate));
}

void NativePlayer::SetOutputSize(int width, int height) {
  if (width > 0) outputWidth_.store(width);
  if (height > 0) outputHeight_.store(height);
}

double NativePlayer::CurrentTimeLocked(Clock::time_point now) const {
  if (!playing_.load()) return basePosition_;
  // The caller holds clockMutex_. Example: base 5, 2 s since the anchor at rate 1.5, gives 8.
  return basePosition_ + std::chrono::duration<double>(now - anchor_).count() * rate_.load();
}

double NativePlayer::CurrentTime() {
  std::lock_guard<std::mutex> lock(clockMutex_);
  return CurrentTimeLocked(Clock::now());
}

void NativePlayer::Close() {
  // Serialises Close calls that overlap, such as a destroy worker and CloseAll.
  std::lock_guard<std::mutex> closing(closeMutex_);
  stop_.store(true);
  playing_.store(false);
  if (byteStream_) byteStream_->Abort();  // a read waiting for the page ends now
  WakePump();
  // The join comes after Abort and the wake-up; otherwise it could wait on a pump blocked in a
  // read or asleep on the condition.
  if (pump_.joinable()) pump_.join();
  const bool opened = reader_ != nullptr;
  reader_.reset();
  byteStream_.reset();
  // The decoder's pictures were allocated by its frame threads, whose heaps the allocator keeps
  // once they are gone.
  if (opened) platform::ReturnFreeMemoryToSystem();
}

void NativePlayer::PumpWait(std::chrono::milliseconds duration, bool wakeOnPauseOrSeek) {
  std::unique_lock<std::mutex> lock(pumpMutex_);
  pumpCondition_.wait_for(lock, duration, [&] {
    // With wakeOnPauseOrSeek false, only stop_ ends the wait early; that form is the error
    // back-off.
    return stop_.load() || (wakeOnPauseOrSeek && (!playing_.load() || seekPending_.load()));
  });
}

void NativePlayer::Pump() {
  pm::VideoFrame frame;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(pumpMutex_);
      // Sleeps while paused with no seek pending.
      pumpCondition_.wait(lock, [&] { return stop_.load() || playing_.load() || seekPending_.load(); });
    }
    if (stop_.load()) break;
    // The exchange clears the flag, so several seeks made before the pump wakes are served once,
    // at the latest target.
    const bool seeked = seekPending_.exchange(false);
    if (seeked) reader_->Seek(static_cast<int64_t>(seekTarget_.load() * 1e7));
    // Neither playing nor seeking: an early wake-up, so go back to sleep.
    if (!playing_.load() && !seeked) continue;
    // Taken before the read; a Seek or Close during ReadFrame makes the check below discard the
    // frame.
    const uint64_t generation = seekGeneration_.load();
    const pm::ReadResult result = reader_->ReadFrame(frame);
    if (seekGeneration_.load() != generation || stop_.load()) continue;
    if (result == pm::ReadResult::Error) {
      // A read error is retried after 50 ms, and only Close cuts that wait short.
      PumpWait(std::chrono::milliseconds(50), false);
      continue;
    }
    if (result == pm::ReadResult::EndOfStream) {
      std::lock_guard<std::mutex> lock(clockMutex_);
      // At the end, the position is pinned to the duration (or the current clock if there is none)
      // and playback stops, so the pump sleeps until a seek or Play.
      basePosition_ = duration_ > 0 ? duration_ : CurrentTimeLocked(Clock::now());
      playing_.store(false);
      continue;
    }
    const double ts = static_cast<double>(frame.time) / 1e7;
    if (playing_.load()) {
      const double ahead = ts - CurrentTime();
      if (ahead > 0.001) {
        // Frame time minus clock, scaled by rate and capped at 500 ms: a frame at 10.5 s with the
        // clock at 10.0 s and rate 2 waits 250 ms.
        const double ms = std::min(ahead / std::max(rate_.load(), kMinRate) * 1000.0, 500.0);
        const auto wait = std::chrono::milliseconds(static_cast<int64_t>(ms));
        if (wait.count() > 0) PumpWait(wait, true);
      }
    }
    // Checked again after the wait: a seek, stop or pause during it drops the frame, but a frame
    // read for a seek while paused is still sent.
    if (seekGeneration_.load() != generation || stop_.load() || (!playing_.load() && !seeked)) continue;
    SendFrame(frame, ts, static_cast<uint32_t>(generation));
  }
  reader_.reset();  // the byte stream is released by Close, which may be aborting it right now
}

void NativePlayer::SendFrame(const pm::VideoFrame& frame, double time, uint32_t generation) {
  Nv12Picture picture;
  picture.data = frame.data.data();
  picture.size = frame.data.size();
  picture.width = frame.width;
  picture.height = frame.height;
  picture.stride = frame.stride;
  // The chroma plane starts right after height rows of luma.
  picture.uvRowOffset = frame.height;
  if (!Nv12PictureFits(picture)) {
    if (g_smallBufferLogs.fetch_add(1) < 8) {
      const size_t expected = static_cast<size_t>(frame.stride) * frame.height * 3 / 2;
      LogPrintf("[player %d] frame buffer too small: curLen=%lu expected>=%zu (stride=%u %dx%d)\n", playerID_,
                static_cast<unsigned long>(frame.data.size()), expected, static_cast<unsigned>(frame.stride),
                frame.width, frame.height);
    }
    // A buffer too small for stride, height and chroma is dropped, not converted.
    return;
  }
  const ImageSize size = OutputImageSize(frame.width, frame.height, outputWidth_.load(), outputHeight_.load());
  if (size.width < 1 || size.height < 1) return;
  // message_ is reused for every frame; only the pump thread calls SendFrame.
  uint8_t* pixels = PrepareRnvqFrame(message_, playerID_, size.width, size.height, time, generation);
  if (!ConvertNv12ToRgbaScaled(picture, pixels, size.width, size.height)) return;
  if (!firstFrameLogged_) {
    firstFrameLogged_ = true;
    LogPrintf("[player %d] first frame sent: native=%dx%d stride=%u uvRowOffset=%u output=%dx%d hw=%d\n", playerID_,
              frame.width, frame.height, static_cast<unsigned>(frame.stride), static_cast<unsigned>(frame.height),
              size.width, size.height, 0);
  }
  if (outlet_) outlet_->SendBinary(message_.data(), message_.size());  // a failed send is dropped
}

}  // namespace media
