// The export session and the sink writer under it, judged by Debian's ffprobe and ffmpeg:
// what they read back is what the page sent.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/rpc_routes.h"
#include "media/export_session.h"
#include "platform/media_engine.h"
#include "support/media_fixtures.h"
#include "support/temp_folder.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Runs a command line (arguments quoted here) and returns its standard output.
std::string RunTool(const std::vector<std::string>& argv) {
  // Each argument is quoted before joining, so a path with spaces or shell characters reaches the
  // tool as one argument rather than being split or run; the trailing space is harmless.
  std::string command;
  for (const auto& a : argv) command += testsupport::ShellQuote(a) + " ";
  return testsupport::CommandOutput(command);
}

json Probe(const std::string& path) {
  // -count_frames makes ffprobe decode every frame and report nb_read_frames, the count the tests
  // compare with the frames sent; -of json makes the output parseable.
  std::string out = RunTool({"ffprobe", "-v", "error", "-count_frames", "-show_streams", "-show_format", "-of", "json", path});
  // Parsing with exceptions off turns empty or broken output, such as from a missing tool or an
  // unreadable file, into a discarded value instead of a throw.
  json j = json::parse(out, nullptr, false);
  // An empty object makes the later value() lookups return their defaults, so a failed probe shows
  // up as failed expectations rather than a crash.
  return j.is_discarded() ? json::object() : j;
}

// Returns the first stream of the given codec_type. The empty object returned when there is none
// is what the tests check with empty() to assert that a file has no audio.
json StreamOf(const json& probe, const std::string& type) {
  for (const auto& s : probe.value("streams", json::array()))
    if (s.value("codec_type", "") == type) return s;
  return json::object();
}

double Rational(const std::string& text) {
  double num = 0, den = 1;
  // ffprobe writes rates as "num/den", e.g. "30/1" gives 30.0; text without a slash or with a zero
  // denominator, such as "0/0", gives 0 so a near-comparison fails instead of dividing by zero.
  if (std::sscanf(text.c_str(), "%lf/%lf", &num, &den) != 2 || den == 0) return 0;
  return num / den;
}

double Number(const json& j, const char* key) {
  // -1 for a missing key never equals a real frame count or duration, so an absent field fails the
  // test.
  if (!j.contains(key)) return -1;
  // ffprobe writes some numbers as JSON strings, e.g. "duration": "2.000000", and others as
  // numbers, so both forms are accepted.
  return j[key].is_string() ? std::stod(j[key].get<std::string>()) : j[key].get<double>();
}

// A frame whose colour is constant over each 2x2 block (the conversion takes chroma from a
// block's top-left pixel) and smooth enough that the encoder keeps it close.
std::vector<uint8_t> TestFrame(int w, int h, int index) {
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
      // Clearing the low bit gives pixels 2k and 2k+1 the same red, e.g. w = 64 and x = 5 gives 4
      // * 255 / 64 = 15. Rows are paired the same way for green, so each 2x2 block is one colour.
      p[0] = static_cast<uint8_t>(((x & ~1) * 255) / w);
      p[1] = static_cast<uint8_t>(((y & ~1) * 255) / h);
      // Blue carries the frame index, so decoded frames can be told apart: index 31 gives 124. It
      // wraps every 64 frames.
      p[2] = static_cast<uint8_t>((index * 4) & 255);
      p[3] = 255;
    }
  }
  return rgba;
}

std::vector<uint8_t> Sine(uint32_t frames, uint32_t channels, uint32_t rate, uint64_t start) {
  // The bytes are interleaved 32-bit floats, 4 bytes per sample per channel, e.g. 700 stereo
  // frames take 5,600 bytes.
  std::vector<uint8_t> bytes(static_cast<size_t>(frames) * channels * 4);
  for (uint32_t i = 0; i < frames; ++i) {
    // The phase is computed from start + i, the frame's place in the whole stream, so consecutive
    // chunks continue the wave without a jump at their borders.
    const float v = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(start + i) / rate));
    // memcpy writes the float's native bytes into the byte buffer, and every channel gets the same
    // value.
    for (uint32_t c = 0; c < channels; ++c) std::memcpy(&bytes[(static_cast<size_t>(i) * channels + c) * 4], &v, 4);
  }
  return bytes;
}

double MeanAbsDiffRgb(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // 1e9 for a size mismatch or empty input, e.g. ffmpeg producing no output, guarantees that the
  // "less than 6" expectations fail.
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.size(); i += 4) {
    // Only R, G and B are compared, so alpha is skipped and n counts three values per pixel.
    for (int c = 0; c < 3; ++c, ++n) sum += std::abs(int(a[i + c]) - int(b[i + c]));
  }
  return sum / static_cast<double>(n);
}

// Files in a folder, temporary ones included.
std::vector<std::string> Listing(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overload yields an empty list for a missing folder instead of throwing, which
  // lets the journal checks list a folder that was never created.
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  return names;
}

// Channels default to 0, which the session treats as no audio; the bitrate is 2 Mb/s for these
// small frames.
ExportOptions Options(const std::string& path, int w = 64, int h = 48, int channels = 0) {
  ExportOptions o;
  o.outputPath = path;
  o.width = w;
  o.height = h;
  o.bitrate = 2000000;
  o.audioChannels = channels;
  return o;
}

// Members are destroyed in reverse order, so the session goes before the engine provider and the
// temporary folder; a session left unfinished therefore cleans up while its folder still exists.
class ExportTest : public ::testing::Test {
 protected:
  testsupport::TempFolder dir{"qv-export-"};
  std::shared_ptr<platform::media::MediaEngineProvider> engines =
      std::make_shared<platform::media::MediaEngineProvider>();
  NativeExportSession session{engines};

  bool Frame(int w, int h, int index, double timeUs) {
    // The byte length always comes from the generated frame, so this helper only tests the
    // session's own checks of size and time.
    auto rgba = TestFrame(w, h, index);
    return session.WriteVideoFrame(rgba.data(), rgba.size(), w, h, timeUs);
  }
};

TEST(ExportConversions, Nv12FromRgba) {
  // 2x2 blocks: white, black, pure red, pure blue. Chroma comes from each block's top-left pixel.
  const int w = 4, h = 2;
  // The four pixels of row 1 at x = 2 and 3 are left all zero, i.e. black with alpha 0; only their
  // luma, 16, appears in the output.
  std::vector<uint8_t> rgba(w * h * 4, 0);
  auto set = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = &rgba[(y * w + x) * 4];
    p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
  };
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) set(x, y, 255, 255, 255);
  set(2, 0, 255, 0, 0);
  set(3, 0, 0, 0, 255);  // not top-left: its chroma is not used
  // Luma takes 4 * 2 = 8 bytes and the interleaved UV plane takes one U/V pair per 2x2 block, 2 *
  // 2 = 4 bytes, giving 12 in all. The 0xAA prefill exposes any byte the conversion does not
  // write.
  std::vector<uint8_t> nv12(w * h * 3 / 2, 0xAA);
  ConvertRgbaToNv12(rgba.data(), w, h, nv12.data());
  // Y: white 235, black 16, red ((66*255)>>8)+16 = 81, blue ((25*255)>>8)+16 = 40.
  EXPECT_EQ(std::vector<int>(nv12.begin(), nv12.begin() + 8), (std::vector<int>{235, 235, 81, 40, 235, 235, 16, 16}));
  // UV of the white block 128/128; of the red block: U = (-38*255 >> 8) + 128 = 90 (arithmetic
  // shift rounds down), V = (112*255 >> 8) + 128 = 239.
  EXPECT_EQ(std::vector<int>(nv12.begin() + 8, nv12.end()), (std::vector<int>{128, 128, 90, 239}));

  std::vector<uint8_t> bgra(8);
  const uint8_t two[] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The count is in pixels: bytes 0 and 2 of each pixel swap and alpha stays, e.g. {1,2,3,4}
  // becomes {3,2,1,4}.
  SwapRgbaBgra(two, 2, bgra.data());
  EXPECT_EQ(bgra, (std::vector<uint8_t>{3, 2, 1, 4, 7, 6, 5, 8}));
}

TEST(ExportConversions, PcmAndTimes) {
  const struct {
    float in;
    int16_t out;
  } pcm[] = {{0, 0},          {1.5f, 32767},  {-2.0f, -32767}, {1, 32767},
             {0.5f, 16384},   {-0.5f, -16384}, {std::numeric_limits<float>::quiet_NaN(), 0},
             {std::numeric_limits<float>::infinity(), 32767}, {-std::numeric_limits<float>::infinity(), -32767}};
  // Input is clamped to [-1, 1] and scaled by 32767, so -2 gives -32767 rather than -32768; 0.5
  // gives 16383.5, which rounds to 16384; NaN gives 0.
  for (const auto& c : pcm) EXPECT_EQ(FloatToPcm16(c.in), c.out) << c.in;

  // VideoSampleTime turns microseconds into 100 ns units: 1,000,000 gives 10,000,000, and 33333.4
  // gives 333334. Values of 1e18 and above are refused because times 10 they pass the int64 limit
  // of about 9.22e18; NaN and the infinities are refused too.
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double us;
    bool ok;
    int64_t t;
  } video[] = {{1000000, true, 10000000}, {0, true, 0},   {33333.4, true, 333334},
               {std::nan(""), false, 0},  {inf, false, 0}, {-inf, false, 0},
               {1e18, false, 0},          {-1e18, false, 0}};
  for (const auto& c : video) {
    int64_t t = -1;
    EXPECT_EQ(VideoSampleTime(c.us, t), c.ok) << c.us;
    if (c.ok) {
      EXPECT_EQ(t, c.t) << c.us;
    }
  }

  // From the count alone: chunks of 441 frames at 48 kHz never step back and add up exactly
  // (an integer division of the count by the rate would stay at 0 for the first second).
  EXPECT_EQ(AudioSampleTime(441, 48000), 91875);
  EXPECT_EQ(AudioSampleTime(48000, 48000), 10000000);
  int64_t previous = -1;
  // 2,000 chunks at an odd rate of 44101, where the times are not whole units, must still give
  // strictly increasing times.
  for (int64_t n = 0; n < 441 * 2000; n += 441) {
    const int64_t t = AudioSampleTime(n, 44100 + 1);
    EXPECT_GT(t, previous);
    previous = t;
  }
  // Five days of 96 kHz audio still fits.
  EXPECT_EQ(AudioSampleTime(int64_t{96000} * 432000, 96000), int64_t{432000} * 10000000);
}

TEST(ExportConversions, StartPayload) {
  const struct {
    json payload;
    std::string error;
  } cases[] = {
      {{{"outputPath", "/x/a.mp4"}}, ""},
      {json::object(), "Output path is required"},
      {{{"outputPath", ""}}, "Output path is required"},
      {{{"outputPath", 5}}, "invalid parameter type: outputPath"},
      {{{"outputPath", "/a.mp4"}, {"width", "640"}}, "invalid parameter type: width"},
      {{{"outputPath", "/a.mp4"}, {"bitrate", 1.5}}, "invalid parameter value: bitrate"},
      {{{"outputPath", "/a.mp4"}, {"height", 4294967296.0}}, "invalid parameter value: height"},
      {{{"outputPath", "/a.mp4"}, {"audioChannels", true}}, "invalid parameter type: audioChannels"},
  };
  for (const auto& c : cases) {
    ExportOptions o;
    std::string error;
    // The call returns true exactly when it sets no error. A JSON value of the wrong kind is a
    // type error, e.g. "640" as a string, while a number that is not a whole 32-bit value is a
    // value error, e.g. 1.5 or 4294967296 (2^32).
    EXPECT_EQ(ReadExportOptions(c.payload, o, error), c.error.empty()) << c.payload.dump();
    EXPECT_EQ(error, c.error) << c.payload.dump();
  }
  ExportOptions o;
  std::string error;
  // With only the path given, the defaults apply: 1920x1080 at 8 Mb/s, no audio, and 48 kHz should
  // audio be turned on.
  ASSERT_TRUE(ReadExportOptions({{"outputPath", "/x/a.mp4"}}, o, error));
  EXPECT_EQ(o.width, 1920);
  EXPECT_EQ(o.height, 1080);
  EXPECT_EQ(o.bitrate, 8000000);
  EXPECT_EQ(o.audioChannels, 0);
  EXPECT_EQ(o.audioSampleRate, 48000);
}

TEST_F(ExportTest, VideoAndAudioReadBackByFfprobe) {
  // Frame i is stamped i * 1e6 / 30 microseconds, so 60 frames make 2 s at 30 fps.
  const int w = 320, h = 240, frames = 60;
  const uint32_t rate = 48000, channels = 2;
  const std::string out = dir / "clip.mp4";
  ExportOptions o = Options(out, w, h, channels);
  o.bitrate = 4000000;
  o.audioSampleRate = rate;
  std::string error;
  ASSERT_TRUE(session.Begin(o, error)) << error;
  EXPECT_TRUE(session.audioEnabled());
  // Counted in frames per channel: 60 * (700 + 900) = 96,000 plus a 48,000 tail gives 144,000
  // frames, or 3 s at 48 kHz.
  uint64_t audioSent = 0;
  for (int i = 0; i < frames; ++i) {
    ASSERT_TRUE(Frame(w, h, i, i * 1e6 / 30));
    // Audio in uneven chunks: 1,600 frames per video frame on average.
    for (uint32_t chunk : {700u, 900u}) {
      auto pcm = Sine(chunk, channels, rate, audioSent);
      ASSERT_TRUE(session.WriteAudioFrames(pcm.data(), pcm.size(), chunk, channels));
      audioSent += chunk;
    }
  }
  // And one long message at the end: many encoder frames at once.
  auto tail = Sine(48000, channels, rate, audioSent);
  ASSERT_TRUE(session.WriteAudioFrames(tail.data(), tail.size(), 48000, channels));
  audioSent += 48000;
  EXPECT_EQ(session.audioFramesWritten(), static_cast<int64_t>(audioSent));
  NativeExportResult r = session.Finalize();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.frames, frames);
  EXPECT_EQ(r.outputPath, out);
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  // The size in the result must be the size of the renamed final file on disk.
  EXPECT_EQ(r.fileSize, static_cast<uint64_t>(st.st_size));
  EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"clip.mp4"});  // no temporary file left

  json probe = Probe(out);
  json v = StreamOf(probe, "video"), a = StreamOf(probe, "audio");
  EXPECT_EQ(v.value("codec_name", ""), "h264");
  EXPECT_EQ(v.value("width", 0), w);
  EXPECT_EQ(v.value("height", 0), h);
  // Every frame sent must decode; nb_read_frames exists only because Probe passes -count_frames.
  EXPECT_EQ(Number(v, "nb_read_frames"), frames);
  EXPECT_NEAR(Rational(v.value("avg_frame_rate", "")), 30.0, 0.05);
  // The duration is expected at 60 / 30 = 2 s, give or take one frame.
  EXPECT_NEAR(Number(v, "duration"), frames / 30.0, 1 / 30.0);
  EXPECT_EQ(a.value("codec_name", ""), "aac");
  EXPECT_EQ(a.value("sample_rate", ""), "48000");
  EXPECT_EQ(a.value("channels", 0), 2);
  // The audio duration is expected at 144,000 / 48,000 = 3 s within 50 ms, which leaves room for
  // encoder priming and padding.
  EXPECT_NEAR(Number(a, "duration"), audioSent / 48000.0, 0.05);

  // A frame decoded back matches the one that was sent.
  for (int index : {0, 31}) {
    // In a filter graph a comma separates filters, so the comma inside eq(n,index) is escaped;
    // "\\," in C++ yields "\,". The result is one frame as raw RGBA on standard output, w * h * 4
    // bytes.
    std::string raw = RunTool({"ffmpeg", "-v", "error", "-i", out, "-vf", "select=eq(n\\," + std::to_string(index) + ")",
                           "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgba", "-"});
    std::vector<uint8_t> got(raw.begin(), raw.end());
    // Six levels out of 255 per channel leaves room for H.264 loss and the rounding of the RGB/YUV
    // round trip.
    EXPECT_LT(MeanAbsDiffRgb(got, TestFrame(w, h, index)), 6.0) << "frame " << index;
  }

  // The audio is the sine that was sent: 440 Hz gives 880 zero crossings a second.
  std::string pcm = RunTool({"ffmpeg", "-v", "error", "-i", out, "-map", "0:a", "-ac", "1", "-f", "s16le", "-"});
  // The audio is mono signed 16-bit little-endian, so each sample takes two bytes.
  const size_t samples = pcm.size() / 2;
  ASSERT_GT(samples, rate);
  int crossings = 0;
  int16_t prev = 0;
  for (size_t i = 4800; i < 4800 + rate; ++i) {  // one second, past the encoder's priming
    int16_t s;
    std::memcpy(&s, pcm.data() + i * 2, 2);
    // The i > 4800 guard skips the first comparison, which is against the initial prev of 0 rather
    // than a real sample; each sign change after it counts as one crossing.
    if ((prev < 0) != (s < 0) && i > 4800) ++crossings;
    prev = s;
  }
  // A 440 Hz wave crosses zero twice per cycle, giving 880 crossings in one second; the tolerance
  // of 4 covers the edges of the window.
  EXPECT_NEAR(crossings, 880, 4);
}

TEST_F(ExportTest, ContainerFollowsTheExtension) {
  const struct {
    const char* name;
    const char* format;
  } cases[] = {{"a.mp4", "mov,mp4,m4a,3gp,3g2,mj2"}, {"b.mkv", "matroska,webm"}, {"c.mov", "mov,mp4,m4a,3gp,3g2,mj2"}};
  for (const auto& c : cases) {
    std::string error;
    // One session is reused: each Begin follows the previous Finalize, so idle-to-started works
    // repeatedly.
    ASSERT_TRUE(session.Begin(Options(dir / c.name, 64, 48, 1), error)) << c.name << error;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(Frame(64, 48, i, i * 33333.0));
    auto pcm = Sine(4800, 1, 48000, 0);
    ASSERT_TRUE(session.WriteAudioFrames(pcm.data(), pcm.size(), 4800, 1));
    ASSERT_TRUE(session.Finalize().ok) << c.name;
    json probe = Probe(dir / c.name);
    EXPECT_EQ(probe["format"].value("format_name", ""), c.format) << c.name;
    EXPECT_EQ(Number(StreamOf(probe, "video"), "nb_read_frames"), 5) << c.name;
    EXPECT_EQ(StreamOf(probe, "audio").value("channels", 0), 1) << c.name;
  }
}

TEST_F(ExportTest, FramesThatDoNotFitAreIgnored) {
  const int w = 64, h = 48;
  std::string error;
  ASSERT_TRUE(session.Begin(Options(dir / "f.mp4", w, h), error)) << error;
  auto good = TestFrame(w, h, 0);
  auto big = TestFrame(w + 2, h, 0);
  // The first frame sets time 0; every later accepted frame needs a finite, in-range time greater
  // than the last accepted one.
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    const uint8_t* data;
    size_t length;
    uint32_t w, h;
    double t;
    bool written;
  } cases[] = {
      {"first", good.data(), good.size(), w, h, 0, true},
      {"one byte short", good.data(), good.size() - 1, w, h, 100000, false},
      {"2^31 x 2^31 over a short message", good.data(), good.size(), 0x80000000u, 0x80000000u, 100000, false},
      {"other size, bytes present", big.data(), big.size(), w + 2, h, 100000, false},
      {"same area, other shape", good.data(), good.size(), w / 2, h * 2, 100000, false},
      {"NaN time", good.data(), good.size(), w, h, nan, false},
      {"infinite time", good.data(), good.size(), w, h, inf, false},
      {"time out of range", good.data(), good.size(), w, h, 1e300, false},
      {"same time again", good.data(), good.size(), w, h, 0, false},
      {"earlier time", good.data(), good.size(), w, h, -5, false},
      {"second", good.data(), good.size(), w, h, 33333, true},
  };
  // A bool adds as 0 or 1, so expected tracks how many frames the session should have counted
  // after each case.
  int64_t expected = 0;
  for (const auto& c : cases) {
    // In the 2^31 x 2^31 case, w * h * 4 is 2^64, which wraps to 0 in 64-bit arithmetic, so the
    // frame must still be refused against the short message.
    EXPECT_EQ(session.WriteVideoFrame(c.data, c.length, c.w, c.h, c.t), c.written) << c.name;
    expected += c.written;
    EXPECT_EQ(session.videoFrames(), expected) << c.name;
  }
  // Audio to a session without audio is ignored.
  auto pcm = Sine(480, 2, 48000, 0);
  // Options() leaves channels at 0, so this session has no audio stream to write to.
  EXPECT_FALSE(session.WriteAudioFrames(pcm.data(), pcm.size(), 480, 2));
  NativeExportResult r = session.Finalize();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.frames, 2);
  // All nine refused cases count as dropped: every case between "first" and "second".
  EXPECT_EQ(r.droppedFrames, 9);
  json probe = Probe(dir / "f.mp4");
  EXPECT_EQ(Number(StreamOf(probe, "video"), "nb_read_frames"), 2);
  EXPECT_TRUE(StreamOf(probe, "audio").empty());
}

TEST_F(ExportTest, AudioInAnotherLayoutIsIgnored) {
  std::string error;
  ExportOptions o = Options(dir / "a.mp4", 64, 48, 2);
  ASSERT_TRUE(session.Begin(o, error)) << error;
  auto mono = Sine(480, 1, 48000, 0);
  auto stereo = Sine(480, 2, 48000, 0);
  // The channel count must match the configured 2, the frame count must be non-zero, and the byte
  // length must be exactly frames * channels * 4, i.e. 480 * 2 * 4 = 3,840; 3,836 is refused.
  EXPECT_FALSE(session.WriteAudioFrames(mono.data(), mono.size(), 480, 1));
  EXPECT_FALSE(session.WriteAudioFrames(stereo.data(), stereo.size(), 0, 2));
  EXPECT_FALSE(session.WriteAudioFrames(stereo.data(), stereo.size() - 4, 480, 2));  // one sample short
  EXPECT_EQ(session.audioFramesWritten(), 0);
  EXPECT_TRUE(session.WriteAudioFrames(stereo.data(), stereo.size(), 480, 2));
  EXPECT_EQ(session.audioFramesWritten(), 480);
  // One video frame is needed, since finishing without any picture is an error.
  ASSERT_TRUE(Frame(64, 48, 0, 0));
  EXPECT_TRUE(session.Finalize().ok);
}

TEST_F(ExportTest, BeginRefusals) {
  fs::create_directory(dir / "sub");
  fs::create_directory(dir / "sub.mp4");
  // "file" is a regular file, used later as a path component that is not a folder.
  std::ofstream(dir / "file") << "x";
  const struct {
    const char* name;
    ExportOptions options;
    std::string error;
  } cases[] = {
      {"missing folder", Options(dir / "no/such/folder/x.mp4"), "MFCreateSinkWriterFromURL failed: no such file or folder"},
      {"unknown extension", Options(dir / "x.qvunknown"),
       "MFCreateSinkWriterFromURL failed: no container format for the file's extension"},
      {"no extension", Options(dir / "x"), "MFCreateSinkWriterFromURL failed: no container format for the file's extension"},
      {"a folder", Options(dir / "sub/"), "MFCreateSinkWriterFromURL failed: is a folder"},
      {"a folder under a video's name", Options(dir / "sub.mp4"), "MFCreateSinkWriterFromURL failed: is a folder"},
      {"a file as a folder", Options(dir / "file/x.mp4"),
       "MFCreateSinkWriterFromURL failed: a part of the path is not a folder"},
      {"not a file protocol", Options("http://127.0.0.1:9/x.mp4"), "Output path must be absolute"},
      // It would land in whatever folder the host was started from.
      {"a relative path", Options("relative.mp4"), "Output path must be absolute"},
      {"NUL inside the path", Options(dir / std::string("x.mp4\0.txt", 11)), "MFCreateSinkWriterFromURL failed"},
      {"container without H.264", Options(dir / "x.wav"), "AddStream(video/H264) failed -- codec not available?"},
      {"odd width", Options(dir / "x.mp4", 63, 48), "width and height must be even and between 2 and 16384"},
      {"odd height", Options(dir / "x.mp4", 64, 47), "width and height must be even and between 2 and 16384"},
      {"zero size", Options(dir / "x.mp4", 0, 0), "width and height must be even and between 2 and 16384"},
      {"audio at rate 0", [&] {
         // Lambdas build the variant options in place, keeping each case on one table row.
         ExportOptions o = Options(dir / "x.mp4", 64, 48, 2);
         o.audioSampleRate = 0;
         return o;
       }(), "audioSampleRate must be positive when audioChannels is set"},
      {"zero bitrate", [&] {
         ExportOptions o = Options(dir / "x.mp4");
         o.bitrate = 0;
         return o;
       }(), "AddStream(video/H264) failed -- codec not available?"},
  };
  // After every refusal the session must stay idle and the folders must be exactly as created: no
  // target, temporary file or stray entry was left.
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(session.Begin(c.options, error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_FALSE(session.started()) << c.name;
    auto names = Listing(dir.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"file", "sub", "sub.mp4"})) << c.name;
    EXPECT_EQ(Listing(dir / "sub"), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(Listing(dir / "sub.mp4"), std::vector<std::string>{}) << c.name;
  }
  // An audio setup the encoder cannot take only turns audio off.
  ExportOptions odd = Options(dir / "y.mp4", 64, 48, 2);
  // 12345 Hz is a rate the encoder is expected to refuse; Begin still succeeds and writes video
  // only.
  odd.audioSampleRate = 12345;
  std::string error;
  ASSERT_TRUE(session.Begin(odd, error)) << error;
  EXPECT_FALSE(session.audioEnabled());
  ASSERT_TRUE(Frame(64, 48, 0, 0));
  EXPECT_TRUE(session.Finalize().ok);
  EXPECT_TRUE(StreamOf(Probe(dir / "y.mp4"), "audio").empty());
}

TEST_F(ExportTest, Lifecycle) {
  // Finalize on an idle session reports the state rather than failing silently.
  EXPECT_EQ(session.Finalize().error, "export session not started");
  std::string error;
  // A second Begin finishes the first file before opening the next.
  ASSERT_TRUE(session.Begin(Options(dir / "one.mp4"), error)) << error;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Frame(64, 48, i, i * 33333.0));
  // The second Begin finishes one.mp4, which can be probed at once, and resets the frame count to
  // 0.
  ASSERT_TRUE(session.Begin(Options(dir / "two.mkv"), error)) << error;
  EXPECT_EQ(Number(StreamOf(Probe(dir / "one.mp4"), "video"), "nb_read_frames"), 3);
  EXPECT_EQ(session.videoFrames(), 0);
  ASSERT_TRUE(Frame(64, 48, 0, 0));
  NativeExportResult r = session.Finalize();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.frames, 1);
  // A successful Finalize returns the session to idle, so a second one reports "not started".
  EXPECT_EQ(session.Finalize().error, "export session not started");
  // Frames while idle are ignored.
  EXPECT_FALSE(Frame(64, 48, 0, 0));

  // Finishing over a folder that took the name meanwhile fails, and nothing else is left behind
  // (a folder there at the start is refused by Begin).
  ASSERT_TRUE(session.Begin(Options(dir / "taken.mp4"), error)) << error;
  ASSERT_TRUE(Frame(64, 48, 0, 0));
  // A folder appears at the target name after Begin, so the final rename must fail. The folder
  // stays, and the end listing shows no temporary file left.
  fs::create_directory(dir / "taken.mp4");
  EXPECT_EQ(session.Finalize().error, "Finalize failed: is a folder");
  EXPECT_TRUE(fs::is_directory(dir / "taken.mp4"));

  // An export dropped unfinished (the dispatcher going away) leaves no file at all.
  {
    // This session is destroyed mid-export at the closing brace; the final listing shows neither
    // dropped.mp4 nor its temporary file.
    NativeExportSession dropped(engines);
    ASSERT_TRUE(dropped.Begin(Options(dir / "dropped.mp4"), error)) << error;
    auto rgba = TestFrame(64, 48, 0);
    ASSERT_TRUE(dropped.WriteVideoFrame(rgba.data(), rgba.size(), 64, 48, 0));
  }
  auto names = Listing(dir.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one.mp4", "taken.mp4", "two.mkv"}));
}

// A finish with no picture in the video is an error and puts nothing under the target name,
// whether nothing came or only frames the export had to drop.
TEST_F(ExportTest, ExportsWithoutVideoAreErrors) {
  std::string error;
  ASSERT_TRUE(session.Begin(Options(dir / "none.mp4"), error)) << error;
  // No frame at all gives an error result.
  NativeExportResult r = session.Finalize();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "no video frames were written");

  ASSERT_TRUE(session.Begin(Options(dir / "wrong.mp4"), error)) << error;
  // A 66x48 frame does not match the 64x48 session, and the next frame is one byte short; both are
  // counted as dropped and named in the error text.
  EXPECT_FALSE(Frame(66, 48, 0, 0));
  auto rgba = TestFrame(64, 48, 0);
  EXPECT_FALSE(session.WriteVideoFrame(rgba.data(), rgba.size() - 1, 64, 48, 0));
  r = session.Finalize();
  EXPECT_EQ(r.error,
            "no video frames were written: 2 video frames dropped (not 64x48, incomplete, untimed or not written)");
  EXPECT_EQ(r.droppedFrames, 2);
  // Neither failed export left a target or a temporary file behind.
  EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{});
}

// The journal names the temporary file from before it exists until it is gone; the sweep of a
// journal that a killed run left removes that file, and nothing an entry names otherwise.
TEST_F(ExportTest, JournalOfExportsInProgress) {
  const std::string journal = dir / "journal";
  const std::string out = dir / "j.mp4";
  std::string error;
  std::string entryText;
  {
    // A session given a journal folder writes one entry per export in progress; the entry is a
    // JSON object with "part", the temporary path, and "target".
    NativeExportSession recorded(engines, journal);
    ASSERT_TRUE(recorded.Begin(Options(out), error)) << error;
    const std::vector<std::string> entries = Listing(journal);
    ASSERT_EQ(entries.size(), 1u);
    // Reading with >> stops at the first whitespace, so this relies on the entry file containing
    // none.
    std::ifstream(fs::path(journal) / entries[0]) >> entryText;
    const json entry = json::parse(entryText);
    const std::string part = entry.value("part", "");
    EXPECT_EQ(entry.value("target", ""), out);
    EXPECT_TRUE(fs::exists(part)) << part;
    auto rgba = TestFrame(64, 48, 0);
    ASSERT_TRUE(recorded.WriteVideoFrame(rgba.data(), rgba.size(), 64, 48, 0));
    ASSERT_TRUE(recorded.Finalize().ok);
    // A finished export removes its entry as well as its temporary file.
    EXPECT_EQ(Listing(journal), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(part));
  }
  const json entry = json::parse(entryText);
  const std::string part = entry.value("part", "");
  // The helper writes an entry the way a killed run would leave it, without any session.
  auto leave = [&](const std::string& name, const json& value) {
    std::ofstream(fs::path(journal) / name) << value.dump();
  };
  const struct {
    const char* name;
    json entry;
    bool removed;
  } cases[] = {
      {"the temporary file of a killed export", entry, true},
      {"its target", {{"part", out}, {"target", out}}, false},
      {"a .part of another target", {{"part", dir / ".k.mp4.0123.part"}, {"target", out}}, false},
      {"a .part in another folder", {{"part", dir / "sub/.j.mp4.0123.part"}, {"target", out}}, false},
      {"a relative path", {{"part", ".j.mp4.0123.part"}, {"target", "j.mp4"}}, false},
  };
  fs::create_directory(dir / "sub");
  // Names that are not the journal's own shapes are not its to remove.
  const std::vector<std::string> foreign = {"0123456789abcdef.json.txt", "entry.json", "notes.tmp-0123456789ab"};
  for (const std::string& name : foreign) leave(name, entry);
  for (const auto& c : cases) {
    const std::string named = c.entry.value("part", "");
    // An absolute part is used as it stands; a relative one is still created under dir so that a
    // wrong resolution by the sweep would find a file there to delete.
    const std::string onDisk = named[0] == '/' ? named : dir / named;
    std::ofstream(onDisk) << "x";
    leave("0123456789abcdef.json", c.entry);
    // A torn write names nothing.
    leave("0123456789abcdef.json.tmp-0123456789ab", {{"part", named}, {"target", out}});
    // The sweep returns how many temporary files it removed. Only the entry whose part is the one
    // a session would make for its target counts: a part that is the target itself, that belongs
    // to another target, that sits in another folder or that is relative is left alone.
    EXPECT_EQ(SweepInterruptedExports(journal), c.removed ? 1 : 0) << c.name;
    EXPECT_EQ(fs::exists(onDisk), !c.removed) << c.name;
    // A target named by an entry is never removed.
    EXPECT_TRUE(fs::exists(out)) << c.name;
    std::vector<std::string> left = Listing(journal);
    std::sort(left.begin(), left.end());
    // Both the entry and the torn ".tmp-" write are cleared from the journal, while the foreign
    // names stay.
    EXPECT_EQ(left, foreign) << c.name;
  }
}

// A target spelled with "//", "/./" or "/../" steps is taken in one spelling: the reply, the
// journal entry and the temporary file beside it all name the same folder, so the sweep of an
// export killed in progress finds that file.
TEST_F(ExportTest, AnOutputPathIsTakenInOneSpelling) {
  const std::string journal = dir / "journal";
  fs::create_directory(dir / "out");
  const std::string plain = dir / "out/k.mp4";
  // Each spelling names dir/out/k.mp4 through doubled slashes, "." steps or a ".." step.
  for (const std::string& spelling : {dir / "out//k.mp4", dir.str() + "//out/k.mp4", dir / "out/./k.mp4",
                                      dir / "./out/k.mp4", dir / "out/../out/k.mp4"}) {
    SCOPED_TRACE(spelling);
    std::string error, entryText;
    {
      NativeExportSession recorded(engines, journal);
      ASSERT_TRUE(recorded.Begin(Options(spelling), error)) << error;
      // The session reports the path in its plain spelling.
      EXPECT_EQ(recorded.outputPath(), plain);
      const std::vector<std::string> entries = Listing(journal);
      ASSERT_EQ(entries.size(), 1u);
      std::ifstream(fs::path(journal) / entries[0]) >> entryText;
    }  // dropped unfinished: the file and the entry go
    // What a kill would have left: the entry and the file it names.
    const json entry = json::parse(entryText);
    EXPECT_EQ(entry.value("target", ""), plain);
    const std::string part = entry.value("part", "");
    // The temporary file sits beside the plain target, so the sweep's check of the folder matches.
    EXPECT_EQ(fs::path(part).parent_path(), fs::path(dir / "out"));
    std::ofstream(part) << "x";
    std::ofstream(fs::path(journal) / "fedcba9876543210.json") << entryText;
    // The sweep finds the restored entry's file through the plain spelling and removes it.
    EXPECT_EQ(SweepInterruptedExports(journal), 1);
    EXPECT_FALSE(fs::exists(part));
  }
}

TEST_F(ExportTest, WhileWritingOnlyATemporaryNameExists) {
  platform::media::SinkVideoFormat f;
  f.width = 64, f.height = 48, f.bitrate = 1000000;
  // Using the writer directly requires this order: create it for the file, add the stream, choose
  // the input format, begin writing, and only then write samples.
  auto writer = engines->CreateSinkForFile(dir / "t.mp4");
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->AddVideoStream(f));
  // The fallback input: BGRA, converted by the writer.
  ASSERT_TRUE(writer->SetVideoInput(platform::media::SinkVideoInput::Bgra));
  ASSERT_TRUE(writer->BeginWriting());
  auto rgba = TestFrame(64, 48, 3);
  std::vector<uint8_t> bgra(rgba.size());
  SwapRgbaBgra(rgba.data(), 64 * 48, bgra.data());
  // A buffer one byte short of 64 * 48 * 4 is refused.
  EXPECT_FALSE(writer->WriteVideoSample(bgra.data(), bgra.size() - 1, 0, 333667));
  ASSERT_TRUE(writer->WriteVideoSample(bgra.data(), bgra.size(), 0, 333667));
  // While writing, the target name does not exist; data goes to a temporary file in the same
  // folder.
  EXPECT_FALSE(fs::exists(dir / "t.mp4"));
  const fs::path temp = writer->temporaryPath();
  EXPECT_EQ(temp.parent_path(), dir.path());
  EXPECT_TRUE(fs::exists(temp));
  // Finalize moves the temporary file to the target, so only the target remains.
  ASSERT_TRUE(writer->Finalize());
  EXPECT_FALSE(fs::exists(temp));
  std::string raw = RunTool({"ffmpeg", "-v", "error", "-i", dir / "t.mp4", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                         "rgba", "-"});
  EXPECT_LT(MeanAbsDiffRgb(std::vector<uint8_t>(raw.begin(), raw.end()), rgba), 6.0);
}

// The two rows over a route table, as the dispatcher calls them.
TEST_F(ExportTest, Rows) {
  RpcRouteTable routes;
  auto shared = std::make_shared<NativeExportSession>(engines);
  // The rows are registered by message type in the table and share one session with the direct
  // calls below.
  media::RegisterExportRows(routes, shared);
  std::vector<std::string> sent;
  // Each reply text sent through the outlet is collected, so a call can return what the row
  // answered.
  auto outlet = std::make_shared<RpcOutlet>(RpcOutlet::Target{
      [&](const std::string& t) {
        sent.push_back(t);
        return true;
      },
      nullptr, [] { return uint64_t{1}; }});
  // Looks up the row by type, runs it with request id 7, then parses the last reply and clears the
  // list; with no reply the parse gives a discarded value.
  auto call = [&](const std::string& type, const json& payload) {
    const json id = 7;
    routes.Find(type)->operator()(RpcRequest{id, type, payload, outlet});
    std::string last = sent.empty() ? "" : sent.back();
    sent.clear();
    return json::parse(last, nullptr, false);
  };
  EXPECT_EQ(call("finishNativeExport", json::object())["error"], "export session not started");
  EXPECT_EQ(call("startNativeExport", {{"outputPath", ""}})["error"], "Output path is required");
  EXPECT_EQ(call("startNativeExport", {{"outputPath", dir / "x.mp4"}, {"width", "1"}})["error"],
            "invalid parameter type: width");
  EXPECT_EQ(call("startNativeExport", {{"outputPath", dir / "no/x.mp4"}})["error"],
            "MFCreateSinkWriterFromURL failed: no such file or folder");

  // Only the path: 1920x1080 without audio.
  const std::string out = dir / "full.mp4";
  // The reply echoes the id and the path actually used.
  EXPECT_EQ(call("startNativeExport", {{"outputPath", out}}),
            (json{{"id", 7}, {"data", {{"status", "started"}, {"outputPath", out}}}}));
  auto rgba = TestFrame(1920, 1080, 0);
  // This frame goes straight to the shared session between the two rows; the finish row then
  // reports it.
  ASSERT_TRUE(shared->WriteVideoFrame(rgba.data(), rgba.size(), 1920, 1080, 0));
  json done = call("finishNativeExport", json::object());
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  // The reply carries the real size on disk along with the written and dropped frame counts.
  EXPECT_EQ(done, (json{{"id", 7},
                        {"data",
                         {{"success", true},
                          {"outputPath", out},
                          {"fileSize", st.st_size},
                          {"frames", 1},
                          {"droppedFrames", 0}}}}));
  json probe = Probe(out);
  EXPECT_EQ(StreamOf(probe, "video").value("width", 0), 1920);
  EXPECT_EQ(StreamOf(probe, "video").value("height", 0), 1080);
  EXPECT_TRUE(StreamOf(probe, "audio").empty());
}

}  // namespace
