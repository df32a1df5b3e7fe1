/*
 * Encodes H.264 video through libx264, with optional AAC audio, into the container that the target
 * file's extension selects, and writes it to a hidden temporary file in the target's folder that
 * is renamed over the target only when Finalize succeeds. CreateFfmpegSink checks the target,
 * creates the temporary file exclusively and connects a muxer to it through custom I/O callbacks
 * on SinkState's descriptor. The writer needs its calls in this order: AddVideoStream,
 * SetVideoInput, optionally AddAudioStream, BeginWriting, any number of sample writes, then
 * Finalize. All encoding state lives in one SinkState, and each failure records an FFmpeg error
 * code for lastError. If the state is destroyed before a successful rename, the temporary file is
 * unlinked.
 */
#include "platform/ffmpeg/ffmpeg_engine.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "base/strings.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/unique_fd.h"

namespace platform::media {

namespace {

// Ticks of 100 ns, which is the video encoder's time base, so callers' video times are used as pts
// unchanged.
constexpr AVRational k100ns{1, 10000000};
// 64 KiB for the muxer's custom I/O buffer; it comes from av_malloc, as avio requires, and
// ~SinkState frees it.
constexpr int kAvioBufferSize = 1 << 16;

// The FFmpeg free functions take a pointer to the pointer, so each deleter passes the address of
// its own copy.
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameCloser {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketCloser {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwrCloser {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
struct SwsCloser {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;
using FramePtr = std::unique_ptr<AVFrame, FrameCloser>;
using PacketPtr = std::unique_ptr<AVPacket, PacketCloser>;

// The libraries' progress chatter stays out of the host's output; their errors still show.
void QuietLibraryLog() {
  // call_once keeps concurrent sink creation from racing on the library's global log level.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

// Hex text of six random bytes; returns empty when the random source fails, which CreateFfmpegSink
// treats as a failure to create.
std::string RandomSuffix() {
  uint8_t bytes[6];
  if (!RandomBytes(bytes, sizeof bytes)) return {};
  return HexLower(bytes, sizeof bytes);
}

}  // namespace

struct SinkState {
  std::string target;
  std::string temp;
  UniqueFd fd;
  // Set only after the rename succeeds; the destructor reads it to decide whether the temporary
  // file is unlinked.
  bool finalized = false;
  // True from BeginWriting until Finalize starts; while true, no stream or input may be
  // configured, and sample writes are accepted only then.
  bool writing = false;
  bool failed = false;  // a write or flush failed: the file can no longer be trusted
  // A negative FFmpeg error code, stored through Fail.
  int lastError = 0;

  const AVOutputFormat* format = nullptr;
  // Owned here; with custom I/O the format context does not free io, so the destructor frees it
  // separately.
  AVFormatContext* mux = nullptr;
  AVIOContext* io = nullptr;

  SinkVideoFormat videoFormat;
  // True once the format has been validated; the encoder itself exists only after SetVideoInput,
  // which is why later steps test video instead.
  bool videoAdded = false;
  SinkVideoInput videoInput = SinkVideoInput::Nv12;
  CodecPtr video;
  AVStream* videoStream = nullptr;
  FramePtr videoFrame;
  std::unique_ptr<SwsContext, SwsCloser> sws;
  // Compared only once anyVideo is true, so the INT64_MIN start never rejects the first frame.
  int64_t lastVideoTime = INT64_MIN;
  bool anyVideo = false;

  SinkAudioFormat audioFormat;
  CodecPtr audio;
  AVStream* audioStream = nullptr;
  FramePtr audioFrame;
  std::unique_ptr<SwrContext, SwrCloser> swr;
  std::vector<int16_t> pendingAudio;  // interleaved samples not yet a whole encoder frame
  int64_t nextAudioPts = 0;           // in samples, of the first pending sample
  // The first audio call's time sets nextAudioPts; later calls' times are ignored and their
  // samples follow on contiguously.
  bool audioPlaced = false;

  // One packet that Drain reuses for both encoders; av_interleaved_write_frame leaves it empty
  // after each write.
  PacketPtr packet{av_packet_alloc()};

  ~SinkState() {
    // Encoders first (they may hold frames), then the muxer and our I/O context.
    video.reset();
    audio.reset();
    // Frees the streams too, but not pb, because the context is flagged for custom I/O.
    if (mux) avformat_free_context(mux);
    if (io) {
      // Frees io->buffer rather than the buffer first given, since avio may have replaced it, and
      // avio_context_free leaves the buffer alone.
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    fd.Reset();
    // An abandoned writer, or one whose writes or Finalize failed, leaves no temporary file
    // behind.
    if (!finalized && !temp.empty()) ::unlink(temp.c_str());
  }

  // Returns false so that callers can write return s.Fail(r); a zero or positive code, such as a
  // short count, is stored as AVERROR_UNKNOWN.
  bool Fail(int err) {
    lastError = err < 0 ? err : AVERROR_UNKNOWN;
    return false;
  }

  // Keeps writing until all size bytes are on the descriptor, retrying after EINTR; returning size
  // tells avio that everything was taken, and a failure comes back as the errno in AVERROR form.
  static int WritePacket(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<SinkState*>(opaque);
    size_t done = 0;
    while (done < static_cast<size_t>(size)) {
      ssize_t n = ::write(self->fd.get(), buf + done, static_cast<size_t>(size) - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return AVERROR(errno);
      }
      done += static_cast<size_t>(n);
    }
    return size;
  }

  // Answers AVSEEK_SIZE from fstat and strips AVSEEK_FORCE so lseek gets a plain whence; this lets
  // a muxer go back and rewrite earlier bytes when it writes the trailer.
  static int64_t Seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<SinkState*>(opaque);
    if (whence & AVSEEK_SIZE) {
      struct stat st;
      if (fstat(self->fd.get(), &st) != 0) return AVERROR(errno);
      return st.st_size;
    }
    whence &= ~AVSEEK_FORCE;
    off_t r = ::lseek(self->fd.get(), offset, whence);
    return r < 0 ? AVERROR(errno) : r;
  }

  // Sends what the encoder has ready to the muxer.
  bool Drain(AVCodecContext* codec, AVStream* stream, int64_t defaultDuration) {
    for (;;) {
      int r = avcodec_receive_packet(codec, packet.get());
      // EAGAIN means the encoder wants more input, and EOF means a flushed encoder is empty; both
      // count as success.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) return Fail(r);
      // A packet without a duration gets the caller's value in the codec's time base: the frame's
      // sample count for audio, the 100-ns duration for video.
      if (packet->duration == 0) packet->duration = defaultDuration;
      // The muxer may change the stream's time base when the header is written, so codec and
      // stream time bases can differ.
      av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      r = av_interleaved_write_frame(mux, packet.get());  // takes the packet's reference
      if (r < 0) return Fail(r);
    }
  }

  // Encodes `frames` pending samples per channel from `offset` (in samples, all channels).
  bool SendAudioFrame(size_t offset, int frames) {
    // Gives the frame a fresh buffer if the encoder still holds a reference to the previous one.
    int r = av_frame_make_writable(audioFrame.get());
    if (r < 0) return Fail(r);
    audioFrame->nb_samples = frames;
    // Interleaved S16 is a single plane; offset counts int16 values across all channels.
    const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(pendingAudio.data() + offset)};
    // The input and output rates are the same, so a full conversion returns exactly frames
    // samples; any other positive count is stored as AVERROR_BUG.
    r = swr_convert(swr.get(), audioFrame->data, frames, in, frames);
    if (r != frames) return Fail(r < 0 ? r : AVERROR_BUG);
    // The audio time base is 1/sampleRate, so pts counts samples: at 48000 Hz with 1024-sample
    // frames, pts goes 0, 1024, 2048 and so on.
    audioFrame->pts = nextAudioPts;
    r = avcodec_send_frame(audio.get(), audioFrame.get());
    if (r < 0) return Fail(r);
    nextAudioPts += frames;
    return Drain(audio.get(), audioStream, frames);
  }

  bool OpenEncoder(AVCodecContext* codec) {
    // Must be set before avcodec_open2 so that containers wanting global headers get the codec's
    // extradata rather than in-band headers.
    if (format->flags & AVFMT_GLOBALHEADER) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int r = avcodec_open2(codec, codec->codec, nullptr);
    return r < 0 ? Fail(r) : true;
  }

  // Call only on an opened encoder so codecpar carries its extradata; the time base is a hint the
  // muxer may replace. Returns null on either failure.
  AVStream* NewStream(AVCodecContext* codec) {
    AVStream* stream = avformat_new_stream(mux, nullptr);
    if (!stream) return nullptr;
    if (avcodec_parameters_from_context(stream->codecpar, codec) < 0) return nullptr;
    stream->time_base = codec->time_base;
    return stream;
  }
};

// The writer the engine hands out: the encoding state behind the facade's interface.
class FfmpegSinkWriter final : public SinkWriter {
 public:
  explicit FfmpegSinkWriter(std::unique_ptr<SinkState> state) : s_(std::move(state)) {}
  bool AddVideoStream(const SinkVideoFormat& format) override;
  bool SetVideoInput(SinkVideoInput input) override;
  bool AddAudioStream(const SinkAudioFormat& format) override;
  bool BeginWriting() override;
  bool WriteVideoSample(const uint8_t* data, size_t length, int64_t time100ns, int64_t duration100ns) override;
  bool WriteAudioSample(const int16_t* pcm, size_t frames, int64_t time100ns) override;
  bool Finalize() override;
  bool hasAudio() const override;
  std::string videoEncoderName() const override;
  int lastError() const override;
  const std::string& temporaryPath() const override;

 private:
  std::unique_ptr<SinkState> s_;
};

// cause is filled only for a directory target, an unknown format or a failed open; every other
// null return leaves it empty.
std::unique_ptr<SinkWriter> CreateFfmpegSink(const std::string& path, std::string* cause,
                                             const BeforeTemporaryFile& beforeCreate) {
  namespace fs = std::filesystem;
  QuietLibraryLog();
  std::string ignored;
  std::string& why = cause ? *cause : ignored;
  why.clear();
  const fs::path target(path);
  const std::string name = target.filename().string();
  // A NUL inside would name another file than the one asked for.
  if (path.find('\0') != std::string::npos) return nullptr;
  // A folder under the target name would only refuse the rename once everything was encoded.
  struct stat st;
  // stat failing, for example because the target does not exist yet, is not an error here.
  if (name.empty() || name == "." || name == ".." || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    why = FileErrorCause(EISDIR);
    return nullptr;
  }
  // Chosen by extension alone: "clip.mp4" selects the mp4 muxer.
  const AVOutputFormat* format = av_guess_format(nullptr, name.c_str(), nullptr);
  // A format without a file of its own (image sequences, devices) is not a single output file.
  if (!format || (format->flags & AVFMT_NOFILE)) {
    why = "no container format for the file's extension";
    return nullptr;
  }

  auto state = std::make_unique<SinkState>();
  state->target = path;
  state->format = format;
  // The temporary file sits in the target's folder because rename cannot move a file across file
  // systems.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // A random name that already exists (EEXIST) is retried with a new suffix up to 8 times; any
  // other error stops creation with its cause.
  for (int attempt = 0; attempt < 8 && !state->fd; ++attempt) {
    const std::string suffix = RandomSuffix();
    if (suffix.empty()) return nullptr;
    // For the target "out/clip.mp4" this gives "out/.clip.mp4.<suffix>.part", a dot-name beside
    // the target.
    const std::string temp = (folder / ("." + name + "." + suffix + ".part")).string();
    // The hook sees each candidate path before it is created and can veto it, which ends creation
    // with null.
    if (beforeCreate && !beforeCreate(temp)) return nullptr;
    // O_EXCL never opens an existing file or follows a symlink at that name; the 0666 mode is
    // narrowed by the umask.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      state->fd.Reset(fd);
      state->temp = temp;
    } else if (errno != EEXIST) {
      why = FileErrorCause(errno);
      return nullptr;
    }
  }
  // Reached after 8 name collisions, with cause still empty.
  if (!state->fd) return nullptr;

  if (avformat_alloc_output_context2(&state->mux, format, nullptr, nullptr) < 0 || !state->mux) return nullptr;
  auto* buffer = static_cast<uint8_t*>(av_malloc(kAvioBufferSize));
  if (!buffer) return nullptr;
  // Write-only (flag 1) with no read callback; the opaque pointer stays valid because moving the
  // unique_ptr does not move the SinkState itself.
  state->io = avio_alloc_context(buffer, kAvioBufferSize, 1, state.get(), nullptr, &SinkState::WritePacket, &SinkState::Seek);
  if (!state->io) {
    av_free(buffer);
    return nullptr;
  }
  state->mux->pb = state->io;
  // Keeps avformat from closing or freeing pb; ~SinkState does that.
  state->mux->flags |= AVFMT_FLAG_CUSTOM_IO;
  return std::make_unique<FfmpegSinkWriter>(std::move(state));
}

// Only validates and records the format; SetVideoInput builds the encoder. Sizes must be even,
// between 2 and 16384, for 4:2:0 chroma.
bool FfmpegSinkWriter::AddVideoStream(const SinkVideoFormat& f) {
  SinkState& s = *s_;
  if (s.videoAdded || s.writing) return false;
  if (f.width < 2 || f.height < 2 || f.width > 16384 || f.height > 16384 || (f.width % 2) || (f.height % 2) ||
      f.bitrate <= 0 || f.frameRateNum <= 0 || f.frameRateDen <= 0) {
    return s.Fail(AVERROR(EINVAL));
  }
  // avformat_query_codec returns 1 for supported, 0 for not and a negative value for unknown, so
  // only a definite no is refused.
  if (avformat_query_codec(s.format, AV_CODEC_ID_H264, FF_COMPLIANCE_NORMAL) == 0) {
    return s.Fail(AVERROR_MUXER_NOT_FOUND);
  }
  if (!avcodec_find_encoder_by_name("libx264")) return s.Fail(AVERROR_ENCODER_NOT_FOUND);
  s.videoFormat = f;
  s.videoAdded = true;
  return true;
}

// May run once, after AddVideoStream and before BeginWriting. NV12 input is accepted only when
// this libx264 lists NV12, and fails with ENOSYS otherwise; BGRA is converted by swscale into
// YUV420P.
bool FfmpegSinkWriter::SetVideoInput(SinkVideoInput input) {
  SinkState& s = *s_;
  if (!s.videoAdded || s.video || s.writing) return false;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) return s.Fail(AVERROR_ENCODER_NOT_FOUND);
  AVPixelFormat encoderFormat = AV_PIX_FMT_NONE;
  if (input == SinkVideoInput::Nv12) {
    for (const AVPixelFormat* p = codec->pix_fmts; p && *p != AV_PIX_FMT_NONE; ++p) {
      if (*p == AV_PIX_FMT_NV12) encoderFormat = AV_PIX_FMT_NV12;
    }
    if (encoderFormat == AV_PIX_FMT_NONE) return s.Fail(AVERROR(ENOSYS));
  } else {
    encoderFormat = AV_PIX_FMT_YUV420P;
  }
  const SinkVideoFormat& f = s.videoFormat;
  CodecPtr c(avcodec_alloc_context3(codec));
  if (!c) return s.Fail(AVERROR(ENOMEM));
  c->width = f.width;
  c->height = f.height;
  c->pix_fmt = encoderFormat;
  // 100-ns ticks, so WriteVideoSample can use its time argument as pts directly.
  c->time_base = k100ns;
  c->framerate = AVRational{f.frameRateNum, f.frameRateDen};
  c->sample_aspect_ratio = AVRational{1, 1};
  c->bit_rate = f.bitrate;
  c->field_order = AV_FIELD_PROGRESSIVE;
  // The page's pixels are converted with BT.601 studio-range coefficients.
  c->color_range = AVCOL_RANGE_MPEG;
  c->colorspace = AVCOL_SPC_SMPTE170M;
  c->color_primaries = AVCOL_PRI_SMPTE170M;
  c->color_trc = AVCOL_TRC_SMPTE170M;
  // Private options are read when the encoder opens, so they must be set before OpenEncoder.
  av_opt_set(c->priv_data, "preset", kSinkX264Preset, 0);
  av_opt_set(c->priv_data, "profile", kSinkX264Profile, 0);
  if (!s.OpenEncoder(c.get())) return false;

  FramePtr frame(av_frame_alloc());
  if (!frame) return s.Fail(AVERROR(ENOMEM));
  frame->format = encoderFormat;
  frame->width = f.width;
  frame->height = f.height;
  // Alignment 0 picks the default; this one frame is reused for every video sample.
  int r = av_frame_get_buffer(frame.get(), 0);
  if (r < 0) return s.Fail(r);
  if (input == SinkVideoInput::Bgra) {
    s.sws.reset(sws_getContext(f.width, f.height, AV_PIX_FMT_BGRA, f.width, f.height, encoderFormat, SWS_BILINEAR,
                               nullptr, nullptr, nullptr));
    if (!s.sws) return s.Fail(AVERROR(ENOMEM));
  }
  // Created only after the encoder is open so its extradata reaches the stream parameters.
  s.videoStream = s.NewStream(c.get());
  if (!s.videoStream) return s.Fail(AVERROR(ENOMEM));
  s.videoStream->avg_frame_rate = c->framerate;
  s.video = std::move(c);
  s.videoFrame = std::move(frame);
  s.videoInput = input;
  return true;
}

// Needs the video encoder and must come before BeginWriting. The AAC encoder takes float planar at
// the caller's rate and layout; swr converts interleaved S16 to it without resampling.
bool FfmpegSinkWriter::AddAudioStream(const SinkAudioFormat& f) {
  SinkState& s = *s_;
  if (!s.video || s.audio || s.writing) return false;
  if (f.channels < 1 || f.channels > 8 || f.sampleRate <= 0 || f.bitrate <= 0) return s.Fail(AVERROR(EINVAL));
  if (avformat_query_codec(s.format, AV_CODEC_ID_AAC, FF_COMPLIANCE_NORMAL) == 0) {
    return s.Fail(AVERROR_MUXER_NOT_FOUND);
  }
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) return s.Fail(AVERROR_ENCODER_NOT_FOUND);
  if (codec->supported_samplerates) {
    bool known = false;
    // The list is zero-terminated, and a rate missing from it is refused with EINVAL.
    for (const int* r = codec->supported_samplerates; *r; ++r) known = known || *r == f.sampleRate;
    if (!known) return s.Fail(AVERROR(EINVAL));
  }
  CodecPtr c(avcodec_alloc_context3(codec));
  if (!c) return s.Fail(AVERROR(ENOMEM));
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->sample_rate = f.sampleRate;
  // The default layout for the count, for example 2 channels gives stereo.
  av_channel_layout_default(&c->ch_layout, f.channels);
  c->bit_rate = f.bitrate;
  c->time_base = AVRational{1, f.sampleRate};
  if (!s.OpenEncoder(c.get())) return false;

  SwrContext* swr = nullptr;
  int r = swr_alloc_set_opts2(&swr, &c->ch_layout, AV_SAMPLE_FMT_FLTP, f.sampleRate, &c->ch_layout,
                              AV_SAMPLE_FMT_S16, f.sampleRate, 0, nullptr);
  // Adopted before r is checked, so a context allocated by a failing call is still freed.
  std::unique_ptr<SwrContext, SwrCloser> swrOwner(swr);
  if (r < 0) return s.Fail(r);
  r = swr_init(swr);
  if (r < 0) return s.Fail(r);

  FramePtr frame(av_frame_alloc());
  if (!frame) return s.Fail(AVERROR(ENOMEM));
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->sample_rate = f.sampleRate;
  // A frame_size of 0 means the encoder takes any size, and then 1024 is used; this becomes the
  // step WriteAudioSample encodes by.
  frame->nb_samples = c->frame_size > 0 ? c->frame_size : 1024;
  r = av_channel_layout_copy(&frame->ch_layout, &c->ch_layout);
  if (r < 0) return s.Fail(r);
  r = av_frame_get_buffer(frame.get(), 0);
  if (r < 0) return s.Fail(r);

  s.audioStream = s.NewStream(c.get());
  if (!s.audioStream) return s.Fail(AVERROR(ENOMEM));
  s.audioFormat = f;
  s.audio = std::move(c);
  s.audioFrame = std::move(frame);
  s.swr = std::move(swrOwner);
  return true;
}

bool FfmpegSinkWriter::BeginWriting() {
  SinkState& s = *s_;
  if (!s.video || s.writing) return false;
  // Writes the header and fixes the set of streams, so audio can no longer be added afterwards.
  int r = avformat_write_header(s.mux, nullptr);
  if (r < 0) return s.Fail(r);
  s.writing = true;
  return true;
}

bool FfmpegSinkWriter::WriteVideoSample(const uint8_t* data, size_t length, int64_t time100ns, int64_t duration100ns) {
  SinkState& s = *s_;
  if (!s.writing || s.failed || !data) return false;
  const size_t w = static_cast<size_t>(s.videoFormat.width);
  const size_t h = static_cast<size_t>(s.videoFormat.height);
  // Rows must be tightly packed: 1920x1080 needs 3,110,400 bytes as NV12 and 8,294,400 as BGRA.
  const size_t need = s.videoInput == SinkVideoInput::Nv12 ? w * h * 3 / 2 : w * h * 4;
  if (length < need) return s.Fail(AVERROR(EINVAL));
  // The encoder and the muxer need increasing times; a repeat or a step back is refused here
  // rather than breaking the file at the trailer.
  if (s.anyVideo && time100ns <= s.lastVideoTime) return s.Fail(AVERROR(EINVAL));
  AVFrame* frame = s.videoFrame.get();
  int r = av_frame_make_writable(frame);
  if (r < 0) return s.Fail(r);
  if (s.videoInput == SinkVideoInput::Nv12) {
    // Copied row by row because the frame's linesize may be wider than the picture.
    for (size_t y = 0; y < h; ++y) std::memcpy(frame->data[0] + y * frame->linesize[0], data + y * w, w);
    const uint8_t* uv = data + w * h;
    // The interleaved UV plane has h/2 rows of w bytes each.
    for (size_t y = 0; y < h / 2; ++y) std::memcpy(frame->data[1] + y * frame->linesize[1], uv + y * w, w);
  } else {
    const uint8_t* src[1] = {data};
    const int srcStride[1] = {static_cast<int>(w * 4)};
    sws_scale(s.sws.get(), src, srcStride, 0, static_cast<int>(h), frame->data, frame->linesize);
  }
  frame->pts = time100ns;
  frame->pkt_duration = duration100ns;
  r = avcodec_send_frame(s.video.get(), frame);
  // A failure in the encoder or the muxer sets failed, after which later writes and Finalize
  // refuse; the length and time checks above leave it clear so the caller can retry.
  if (r < 0) {
    s.failed = true;
    return s.Fail(r);
  }
  // Recorded only after the encoder has taken the frame.
  s.lastVideoTime = time100ns;
  s.anyVideo = true;
  if (!s.Drain(s.video.get(), s.videoStream, duration100ns)) {
    s.failed = true;
    return false;
  }
  return true;
}

// frames counts samples per channel in interleaved pcm; time100ns matters only on the first call.
bool FfmpegSinkWriter::WriteAudioSample(const int16_t* pcm, size_t frames, int64_t time100ns) {
  SinkState& s = *s_;
  if (!s.writing || s.failed || !s.audio || !pcm || frames == 0) return false;
  const size_t channels = static_cast<size_t>(s.audioFormat.channels);
  // Bounded so that the pending buffer never grows past what one call can hold.
  if (frames > (size_t{1} << 26) / channels) return s.Fail(AVERROR(EINVAL));
  if (!s.audioPlaced) {
    // 100-ns units to samples, in 128 bits so no product can wrap.
    __int128 samples = static_cast<__int128>(time100ns) * s.audioFormat.sampleRate / 10000000;
    s.nextAudioPts = static_cast<int64_t>(samples);
    s.audioPlaced = true;
  }
  s.pendingAudio.insert(s.pendingAudio.end(), pcm, pcm + frames * channels);
  const size_t step = static_cast<size_t>(s.audioFrame->nb_samples) * channels;
  size_t offset = 0;
  // With 5000 pending values and a step of 2048 (1024 frames, stereo), two frames are encoded from
  // offsets 0 and 2048, and 904 values stay pending.
  for (; s.pendingAudio.size() - offset >= step; offset += step) {
    if (!s.SendAudioFrame(offset, s.audioFrame->nb_samples)) {
      s.failed = true;
      return false;
    }
  }
  // What is left is less than one encoder frame; it waits for the next call.
  s.pendingAudio.erase(s.pendingAudio.begin(), s.pendingAudio.begin() + static_cast<ptrdiff_t>(offset));
  return true;
}

// Runs only once: writing is cleared before any check, so a failed Finalize cannot be repeated and
// later samples are refused; the temporary file is then unlinked when the writer is destroyed.
bool FfmpegSinkWriter::Finalize() {
  SinkState& s = *s_;
  if (!s.writing || s.finalized) return false;
  s.writing = false;
  if (s.failed) return false;
  if (s.audio) {
    const size_t channels = static_cast<size_t>(s.audioFormat.channels);
    const int left = static_cast<int>(s.pendingAudio.size() / channels);
    if (left > 0) {
      // The last frame may be short only where the encoder says so; else it is padded with silence.
      int frames = left;
      // For example, with 300 frames left and a 1024-sample encoder that cannot take a short last
      // frame, 724 silent frames are appended.
      if (!(s.audio->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME)) {
        frames = s.audioFrame->nb_samples;
        s.pendingAudio.resize(static_cast<size_t>(frames) * channels, 0);
      }
      if (!s.SendAudioFrame(0, frames)) return false;
    }
    // A null frame starts draining, and Drain then empties the encoder until it reports EOF.
    int r = avcodec_send_frame(s.audio.get(), nullptr);
    if (r < 0) return s.Fail(r);
    if (!s.Drain(s.audio.get(), s.audioStream, s.audioFrame->nb_samples)) return false;
  }
  int r = avcodec_send_frame(s.video.get(), nullptr);
  if (r < 0) return s.Fail(r);
  // One frame in 100-ns ticks: 30000/1001 fps gives 333,667, rounded to nearest.
  const int64_t frameDuration =
      av_rescale_q(1, AVRational{s.videoFormat.frameRateDen, s.videoFormat.frameRateNum}, k100ns);
  if (!s.Drain(s.video.get(), s.videoStream, frameDuration)) return false;
  // The trailer may seek back through Seek to rewrite earlier bytes.
  r = av_write_trailer(s.mux);
  if (r < 0) return s.Fail(r);
  // avio_flush returns nothing, so a write failure shows only in io->error.
  avio_flush(s.io);
  if (s.io->error < 0) return s.Fail(s.io->error);
  // The data reaches the disk before the rename makes the file visible under the target name.
  if (::fsync(s.fd.get()) != 0) return s.Fail(AVERROR(errno));
  // Released first so the descriptor is not closed twice; close can still report a delayed write
  // error.
  const int fd = s.fd.Release();
  if (::close(fd) != 0) return s.Fail(AVERROR(errno));
  // Replaces any existing file at the target in one step.
  if (::rename(s.temp.c_str(), s.target.c_str()) != 0) return s.Fail(AVERROR(errno));
  // Set before the folder sync so the destructor never unlinks, even if that sync fails and false
  // is returned with the file already in place.
  s.finalized = true;
  // The rename lives in the folder: until the folder is flushed a power loss may undo it.
  if (const int error = SyncParentFolder(s.target); error != 0) return s.Fail(AVERROR(error));
  return true;
}

bool FfmpegSinkWriter::hasAudio() const { return s_->audio != nullptr; }

std::string FfmpegSinkWriter::videoEncoderName() const {
  // "?" when SetVideoInput never built an encoder.
  return s_->video && s_->video->codec ? s_->video->codec->name : "?";
}

int FfmpegSinkWriter::lastError() const { return s_->lastError; }

// Empty when creation never got as far as making a temporary file.
const std::string& FfmpegSinkWriter::temporaryPath() const { return s_->temp; }

}  // namespace platform::media
