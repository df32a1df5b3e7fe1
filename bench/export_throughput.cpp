// Export throughput: 600 frames of 1920x1080 RGBA with stereo audio through the export session,
// beside the ffmpeg command line encoding the same raw frames (rawvideo rgba from a pipe, libx264
// with the same preset, profile and bitrate, aac) in the same run. Prints frames per second.
//
//   qv_bench_export_throughput [frames]
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "media/export_session.h"
#include "platform/media_engine.h"

namespace {

// The bitrate is in bits per second and goes both to the session and to ffmpeg's -b:v, so both
// encoders aim at the same rate.
constexpr int kWidth = 1920, kHeight = 1080, kRate = 48000, kChannels = 2, kBitrate = 8000000;
// At 30 frames per second, 48000 / 30 gives 1600 audio sample frames per video frame, so the audio
// length always matches the video length.
constexpr int kAudioPerFrame = kRate / 30;
// The frame index is taken modulo this count, so frame 9 reuses pattern 1.
constexpr int kPatterns = 8;

using Clock = std::chrono::steady_clock;

// A scratch folder under $TMPDIR, removed at the end.
class Scratch {
 public:
  // mkdtemp fills in the XXXXXX in place; if it fails, path_ stays empty and the destructor
  // removes nothing.
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-bench-export-XXXXXX";
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A few distinct frames (a moving gradient with blocks), cycled, so generating them costs nothing in the timing.
std::vector<std::vector<uint8_t>> MakeFrames() {
  // Each pattern is 1920 * 1080 * 4 = 8,294,400 bytes, so all eight patterns hold about 66 MB for
  // the whole run.
  std::vector<std::vector<uint8_t>> frames(kPatterns);
  for (int f = 0; f < kPatterns; ++f) {
    auto& rgba = frames[f];
    rgba.resize(static_cast<size_t>(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        uint8_t* p = &rgba[(static_cast<size_t>(y) * kWidth + x) * 4];
        // Each pattern shifts 24 pixels. The divisor 1920 + 8 * 24 = 2112 keeps red in range: the
        // largest xs is 1919 + 7 * 24 = 2087, and 2087 * 255 / 2112 = 251.
        const int xs = x + f * 24;
        p[0] = static_cast<uint8_t>(xs * 255 / (kWidth + kPatterns * 24));
        p[1] = static_cast<uint8_t>(y * 255 / kHeight);
        // Blue alternates between 200 and 40 in 64-pixel blocks, a checkerboard that moves with
        // xs.
        p[2] = static_cast<uint8_t>(((xs / 64) ^ (y / 64)) & 1 ? 200 : 40);
        p[3] = 255;
      }
    }
  }
  return frames;
}

std::vector<float> MakeAudio(int frames) {
  // Samples are interleaved left and right, so there are frames * 1600 * 2 floats.
  std::vector<float> pcm(static_cast<size_t>(frames) * kAudioPerFrame * kChannels);
  for (size_t i = 0; i < pcm.size() / kChannels; ++i) {
    // This is a 440 Hz sine at 0.4 amplitude, with the right channel the negated left.
    const float v = 0.4f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / kRate));
    pcm[i * 2] = v;
    pcm[i * 2 + 1] = -v;
  }
  return pcm;
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double RunSession(const std::string& path, int frames, const std::vector<std::vector<uint8_t>>& video,
                  const std::vector<float>& audio) {
  NativeExportSession session(std::make_shared<platform::media::MediaEngineProvider>());
  ExportOptions options;
  options.outputPath = path;
  options.width = kWidth;
  options.height = kHeight;
  options.bitrate = kBitrate;
  options.audioChannels = kChannels;
  options.audioSampleRate = kRate;
  // Timing starts before Begin and stops after Finalize, so setup and flushing count against the
  // rate.
  const auto t0 = Clock::now();
  std::string error;
  if (!session.Begin(options, error)) {
    std::fprintf(stderr, "Begin failed: %s\n", error.c_str());
    return -1;
  }
  // Each step takes 1600 * 2 * 4 = 12,800 bytes. Offset i * audioBytes needs the audio buffer to
  // cover every frame, which MakeAudio(frames) provides.
  const size_t audioBytes = static_cast<size_t>(kAudioPerFrame) * kChannels * 4;
  for (int i = 0; i < frames; ++i) {
    const auto& rgba = video[i % kPatterns];
    // Timestamps advance by 1e6 / 30 ≈ 33,333.3 per frame and reach 1,000,000 at frame 30.
    session.WriteVideoFrame(rgba.data(), rgba.size(), kWidth, kHeight, i * 1e6 / 30);
    session.WriteAudioFrames(reinterpret_cast<const uint8_t*>(audio.data()) + i * audioBytes, audioBytes,
                             kAudioPerFrame, kChannels);
  }
  NativeExportResult r = session.Finalize();
  const auto t1 = Clock::now();
  // A finished export with fewer frames than were written also counts as a failure. A return of -1
  // tells main the run failed.
  if (!r.ok || r.frames != frames) {
    std::fprintf(stderr, "export failed: %s (%lld frames)\n", r.error.c_str(), static_cast<long long>(r.frames));
    return -1;
  }
  return frames / Seconds(t0, t1);
}

double RunFfmpeg(const Scratch& dir, int frames, const std::vector<std::vector<uint8_t>>& video,
                 const std::vector<float>& audio) {
  const std::string audioPath = dir / "audio.f32";
  // The audio is written to a file before timing starts, so only the encoding is measured.
  if (FILE* f = std::fopen(audioPath.c_str(), "wb")) {
    std::fwrite(audio.data(), sizeof(float), audio.size(), f);
    std::fclose(f);
  }
  // Video comes from stdin ("-i -") as raw RGBA at 30 fps, and audio comes from the file as f32le.
  // Preset and profile come from the same constants the session's sink uses.
  const std::string command =
      "ffmpeg -v error -y -f rawvideo -pix_fmt rgba -s " + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
      " -r 30 -i - -f f32le -ar " + std::to_string(kRate) + " -ac " + std::to_string(kChannels) + " -i '" + audioPath +
      "' -c:v libx264 -pix_fmt yuv420p -preset " + platform::media::kSinkX264Preset + " -profile:v " +
      platform::media::kSinkX264Profile + " -b:v " + std::to_string(kBitrate) + " -c:a aac -b:a 160000 '" +
      (dir / "cli.mp4") + "'";
  const auto t0 = Clock::now();
  FILE* pipe = popen(command.c_str(), "w");
  if (!pipe) return -1;
  for (int i = 0; i < frames; ++i) {
    const auto& rgba = video[i % kPatterns];
    // A short write stops feeding frames, and pclose then reports ffmpeg's exit status.
    if (std::fwrite(rgba.data(), 1, rgba.size(), pipe) != rgba.size()) break;
  }
  // pclose waits for ffmpeg to exit, so the time includes its last encoding and muxing.
  const int status = pclose(pipe);
  const auto t1 = Clock::now();
  if (status != 0) {
    std::fprintf(stderr, "ffmpeg failed (status %d)\n", status);
    return -1;
  }
  return frames / Seconds(t0, t1);
}

}  // namespace

int main(int argc, char** argv) {
  // A missing argument gives 600 frames. A zero, negative or non-numeric argument becomes 1
  // through std::max.
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 600;
  Scratch dir;
  const auto video = MakeFrames();
  const auto audio = MakeAudio(frames);
  std::printf("export %d frames %dx%d RGBA + stereo %d Hz audio; libx264 preset %s, profile %s, %d bit/s; aac\n",
              frames, kWidth, kHeight, kRate, platform::media::kSinkX264Preset, platform::media::kSinkX264Profile,
              kBitrate);
  // ffmpeg runs first, then the session, one after the other, so the two never compete for the
  // CPU.
  const double cli = RunFfmpeg(dir, frames, video, audio);
  const double ours = RunSession(dir / "session.mp4", frames, video, audio);
  std::printf("ffmpeg command line (rawvideo rgba from a pipe): %8.1f frames/s\n", cli);
  std::printf("export session:                                  %8.1f frames/s\n", ours);
  if (cli > 0 && ours > 0) std::printf("ratio: %.2fx (goal >= 0.9x)\n", ours / cli);
  // The exit code is 1 when either run returned -1. The ratio above is printed only when both runs
  // succeeded.
  return cli > 0 && ours > 0 ? 0 : 1;
}
