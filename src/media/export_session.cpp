#include "media/export_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "base/constants.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "bridge/rpc_routes.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/media_engine.h"
#include "platform/memory.h"
#include "platform/paths.h"

using nlohmann::json;
namespace pm = platform::media;

namespace {

constexpr int64_t kVideoSampleDuration = 333667;  // 100-ns units
constexpr int64_t kAudioBitrate = 20000 * 8;       // 20,000 bytes per second
constexpr int kMaxFrameSide = 16384;
// No hardware device behind the platform layer: the device step fails and the encoder runs in software.
constexpr unsigned long kNoDeviceHr = 0x887A0004UL;  // DXGI_ERROR_UNSUPPORTED
constexpr int kMaxVideoWriteFailureLogs = 8;
std::atomic<int> g_videoWriteFailureLogs{0};

unsigned long HrOf(int avError) { return static_cast<unsigned long>(static_cast<uint32_t>(avError)); }

// The words for a writer error that is a system error (FFmpeg gives those as -errno); "" else.
std::string CauseOfWriterError(int avError) {
  return avError < 0 && avError > -4096 ? platform::DiskErrorCause(-avError) : "";
}

// ---- The journal of exports in progress ----

constexpr const char kJournalSuffix[] = ".json";
constexpr size_t kJournalIdBytes = 8;  // an entry is named by this many random bytes in hex
constexpr size_t kMaxJournalEntryBytes = 64 * 1024;

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}
std::string NameOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Only what the sink writer names its temporary file for that target: ".<name>.<...>.part" in
// the target's own folder. An entry naming anything else is not acted on.
bool IsTemporaryFileOf(const std::string& part, const std::string& target) {
  if (part.empty() || part[0] != '/' || target.empty() || target[0] != '/') return false;
  if (FolderOf(part) != FolderOf(target) || NameOf(target).empty()) return false;
  const std::string name = NameOf(part);
  return name.rfind("." + NameOf(target) + ".", 0) == 0 && EndsWith(name, ".part") &&
         part.find("/../") == std::string::npos && part.find("/./") == std::string::npos;
}

// Writes the entry durably: the folder (made when missing, and its own name flushed) and the
// entry. Returns 0 or the errno of the step that failed.
int WriteJournalEntry(const std::string& folder, const std::string& entry, const std::string& part,
                      const std::string& target) {
  if (!platform::PathExists(folder)) {
    if (!platform::CreateDirectories(folder, 0700)) return errno != 0 ? errno : EIO;
    if (int error = platform::SyncParentFolder(folder); error != 0) return error;
  }
  const json doc = {{"part", part}, {"target", target}};
  int error = 0;
  if (!platform::WriteFileAtomic(entry, DumpCompact(doc), 0600, true, &error)) return error != 0 ? error : EIO;
  return 0;
}

// A journal entry's name: its id in hex and kJournalSuffix.
bool IsJournalEntryName(const std::string& name) {
  const size_t idLength = 2 * kJournalIdBytes;
  return name.size() == idLength + std::strlen(kJournalSuffix) &&
         IsLowerHex(std::string_view(name).substr(0, idLength), idLength) && EndsWith(name, kJournalSuffix);
}

enum class PartOutcome { kRemoved, kNone, kKept };

// Removes the temporary file an entry names, when it is one the export made. kKept when the file
// may still be there but could not be removed (a disk that is not mounted now, or that fails):
// the entry then stays, so a later start removes the file once it can.
PartOutcome RemovePartOf(const std::string& part, const std::string& target) {
  if (!IsTemporaryFileOf(part, target)) return PartOutcome::kNone;
  struct stat st {};
  int error = 0;
  if (lstat(part.c_str(), &st) != 0) {
    error = errno;
    // Gone, unless its folder is not there either: then nothing tells whether it is.
    struct stat folder {};
    if (error == ENOENT && stat(FolderOf(part).c_str(), &folder) == 0 && S_ISDIR(folder.st_mode)) {
      return PartOutcome::kNone;
    }
  } else if (!S_ISREG(st.st_mode)) {
    return PartOutcome::kNone;  // not the file the export wrote
  } else if (unlink(part.c_str()) == 0) {
    // Flushed before the entry goes: a power loss must not keep the entry's removal and lose the
    // file's, which nothing would then remove.
    if ((error = platform::SyncParentFolder(part)) == 0) {
      LogPrintf("[export] removed the unfinished file of an interrupted export: %s\n", part.c_str());
      return PartOutcome::kRemoved;
    }
  } else {
    error = errno;
  }
  LogPrintf("[export] kept the record of an interrupted export, its unfinished file %s could not be removed: %s\n",
            part.c_str(), error == ENOENT ? "its folder is not there now" : platform::DiskErrorCause(error).c_str());
  return PartOutcome::kKept;
}

}  // namespace

std::string DefaultExportJournalFolder() {
  const std::string base = platform::LocalAppDataDir();
  if (base.empty()) return {};
  return platform::JoinPath(platform::JoinPath(base, kProductFolderName), "exports-in-progress");
}

int SweepInterruptedExports(const std::string& journalFolder) {
  if (journalFolder.empty()) return 0;
  int removed = 0;
  for (const std::string& name : platform::ListDirectory(journalFolder)) {
    // The journal's own names only: an entry, or the temporary file of a torn write of one,
    // which names nothing yet.
    const bool isEntry = IsJournalEntryName(name);
    if (!isEntry && !IsJournalEntryName(platform::AtomicWriteTargetOf(name))) continue;
    const std::string entry = platform::JoinPath(journalFolder, name);
    std::string text;
    PartOutcome outcome = PartOutcome::kNone;
    if (isEntry && platform::ReadFile(entry, &text, kMaxJournalEntryBytes)) {
      const json doc = json::parse(text, nullptr, false);
      const std::string part = doc.is_object() ? doc.value("part", std::string()) : std::string();
      const std::string target = doc.is_object() ? doc.value("target", std::string()) : std::string();
      outcome = RemovePartOf(part, target);
    }
    if (outcome == PartOutcome::kRemoved) ++removed;
    if (outcome != PartOutcome::kKept) unlink(entry.c_str());
  }
  return removed;
}

namespace {

// A whole number in i32 range, or the reply's error text.
bool ReadInt32(const json& payload, const char* key, int32_t& out, std::string& error) {
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return true;
  if (!it->is_number()) {
    error = std::string("invalid parameter type: ") + key;
    return false;
  }
  const double v = it->get<double>();
  if (!std::isfinite(v) || v != std::floor(v) || v < -2147483648.0 || v > 2147483647.0) {
    error = std::string("invalid parameter value: ") + key;
    return false;
  }
  out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

bool ReadExportOptions(const json& payload, ExportOptions& options, std::string& error) {
  options = ExportOptions{};
  if (!payload.is_object() && !payload.is_null()) {
    error = "Output path is required";
    return false;
  }
  const json& p = payload.is_object() ? payload : json::object();
  PayloadReader reader(p);
  options.outputPath = reader.String("outputPath");
  if (!reader.ok()) {
    error = reader.Error();
    return false;
  }
  if (!ReadInt32(p, "width", options.width, error) || !ReadInt32(p, "height", options.height, error) ||
      !ReadInt32(p, "bitrate", options.bitrate, error) || !ReadInt32(p, "audioChannels", options.audioChannels, error) ||
      !ReadInt32(p, "audioSampleRate", options.audioSampleRate, error)) {
    return false;
  }
  if (options.outputPath.empty()) {
    error = "Output path is required";
    return false;
  }
  return true;
}

void ConvertRgbaToNv12(const uint8_t* rgba, int width, int height, uint8_t* nv12) {
  const size_t w = static_cast<size_t>(width);
  const size_t h = static_cast<size_t>(height);
  uint8_t* yPlane = nv12;
  uint8_t* uvPlane = nv12 + w * h;
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* src = rgba + y * w * 4;
    uint8_t* dst = yPlane + y * w;
    for (size_t x = 0; x < w; ++x) {
      const int r = src[x * 4], g = src[x * 4 + 1], b = src[x * 4 + 2];
      dst[x] = static_cast<uint8_t>(((66 * r + 129 * g + 25 * b) >> 8) + 16);
    }
  }
  for (size_t y = 0; y < h; y += 2) {
    const uint8_t* src = rgba + y * w * 4;
    uint8_t* dst = uvPlane + (y / 2) * w;
    for (size_t x = 0; x < w; x += 2) {
      const int r = src[x * 4], g = src[x * 4 + 1], b = src[x * 4 + 2];
      dst[x] = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b) >> 8) + 128);
      dst[x + 1] = static_cast<uint8_t>(((112 * r - 94 * g - 18 * b) >> 8) + 128);
    }
  }
}

void SwapRgbaBgra(const uint8_t* rgba, size_t pixels, uint8_t* bgra) {
  for (size_t i = 0; i < pixels; ++i) {
    bgra[i * 4] = rgba[i * 4 + 2];
    bgra[i * 4 + 1] = rgba[i * 4 + 1];
    bgra[i * 4 + 2] = rgba[i * 4];
    bgra[i * 4 + 3] = rgba[i * 4 + 3];
  }
}

int16_t FloatToPcm16(float x) {
  if (std::isnan(x)) return 0;
  const float clamped = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
  return static_cast<int16_t>(std::lround(clamped * 32767.0f));
}

bool VideoSampleTime(double timeUs, int64_t& time100ns) {
  if (!std::isfinite(timeUs)) return false;
  const double t = timeUs * 10.0;
  // 2^63 is exactly representable; anything at or past it would not fit a signed 64-bit time.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return false;
  time100ns = static_cast<int64_t>(t);
  return true;
}

int64_t AudioSampleTime(int64_t frames, uint32_t sampleRate) {
  if (sampleRate == 0 || frames <= 0) return 0;
  return static_cast<int64_t>(static_cast<__int128>(frames) * 10000000 / sampleRate);
}

namespace {

// Why the options cannot start an export; "" when they can.
std::string OptionsProblem(const ExportOptions& options) {
  if (options.outputPath.empty()) return "Output path is required";
  // A relative path would land in whatever folder the host was started from.
  if (options.outputPath[0] != '/') return "Output path must be absolute";
  // The NV12 conversion works on whole 2x2 blocks, so the frame size must be even.
  if (options.width < 2 || options.height < 2 || options.width > kMaxFrameSide || options.height > kMaxFrameSide ||
      (options.width % 2) != 0 || (options.height % 2) != 0) {
    return "width and height must be even and between 2 and 16384";
  }
  if (options.audioChannels > 0 && options.audioSampleRate <= 0) {
    return "audioSampleRate must be positive when audioChannels is set";
  }
  return {};
}

// The target in one spelling, without "//", "/./" or "/../" steps: the temporary file is named
// beside it, the journal records both and the sweep checks the one against the other, so all
// of them must spell the folder alike.
std::string OneSpellingOf(const std::string& path) {
  return std::filesystem::path(path).lexically_normal().string();
}

}  // namespace

// Sets up the streams of a new writer: H.264 video from NV12 (or, failing that, from BGRA), and
// AAC audio when asked for and possible (else the export goes on without). False with the
// reply's error text when the video cannot be set up or writing cannot begin.
bool NativeExportSession::SetUpStreams(pm::SinkWriter& writer, const ExportOptions& options, StreamSetup& streams,
                                       std::string& error) {
  pm::SinkVideoFormat video;
  video.width = options.width;
  video.height = options.height;
  video.bitrate = options.bitrate;
  if (!writer.AddVideoStream(video)) {
    error = "AddStream(video/H264) failed -- codec not available?";
    return false;
  }
  streams.nv12 = writer.SetVideoInput(pm::SinkVideoInput::Nv12);
  if (!streams.nv12) {
    LogPrintf("[export] SetInputMediaType(video/NV12) failed hr=0x%08lx -- falling back to RGB32\n",
              HrOf(writer.lastError()));
    if (!writer.SetVideoInput(pm::SinkVideoInput::Bgra)) {
      error = "SetInputMediaType(video/RGB32) failed";
      return false;
    }
  }
  streams.audio = options.audioChannels > 0;
  if (streams.audio) {
    pm::SinkAudioFormat format;
    format.sampleRate = options.audioSampleRate;
    format.channels = options.audioChannels;
    format.bitrate = kAudioBitrate;
    streams.audio = writer.AddAudioStream(format);
    if (!streams.audio) {
      LogPrintf("[export] audio stream setup failed hr=0x%08lx -- exporting without audio\n",
                HrOf(writer.lastError()));
    }
  }
  if (!writer.BeginWriting()) {
    error = "BeginWriting failed";
    return false;
  }
  return true;
}

NativeExportSession::NativeExportSession(std::shared_ptr<pm::MediaEngineProvider> engines, std::string journalFolder)
    : engines_(std::move(engines)), journalFolder_(std::move(journalFolder)) {}

NativeExportSession::~NativeExportSession() {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseWriterLocked();  // the writer goes unfinished: its file is removed
}

void NativeExportSession::CloseWriterLocked() {
  sinkWriter_.reset();
  // The entry goes once the end of its file (removed, or renamed onto the target) is flushed in
  // its folder; unflushed, it stays for the next start's sweep.
  if (!journalEntry_.empty() && (partFolder_.empty() || platform::SyncPath(partFolder_) == 0)) {
    unlink(journalEntry_.c_str());
  }
  journalEntry_.clear();
  partFolder_.clear();
}

bool NativeExportSession::Begin(const ExportOptions& options, std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sinkWriter_) FinalizeLocked();
  if (std::string problem = OptionsProblem(options); !problem.empty()) {
    error = problem;
    return false;
  }
  ExportOptions spelled = options;
  spelled.outputPath = OneSpellingOf(options.outputPath);

  LogPrintf("[export] D3D11CreateDevice failed hr=0x%08lx (encoder will run in software)\n", kNoDeviceHr);
  std::unique_ptr<pm::SinkWriter> writer = OpenRecordedWriterLocked(spelled.outputPath, error);
  StreamSetup streams;
  if (!writer || !SetUpStreams(*writer, spelled, streams, error)) {
    writer.reset();  // an unfinished writer removes its temporary file, and then its entry goes
    CloseWriterLocked();
    return false;
  }
  LogPrintf("[export] video encoder MFT: \"%s\" hardware=%d\n", writer->videoEncoderName().c_str(), 0);
  LogPrintf("[export] video input type: %s\n", streams.nv12 ? "NV12" : "RGB32 (fallback)");
  StartLocked(std::move(writer), spelled, streams);
  return true;
}

std::unique_ptr<pm::SinkWriter> NativeExportSession::OpenRecordedWriterLocked(const std::string& target,
                                                                             std::string& error) {
  // The temporary file is recorded before it exists, so a kill at any point leaves nothing
  // that the next start does not find.
  pm::BeforeTemporaryFile record;
  std::string journalCause;
  if (!journalFolder_.empty()) {
    uint8_t id[kJournalIdBytes];
    if (!platform::RandomBytes(id, sizeof id)) {
      error = "MFCreateSinkWriterFromURL failed: no random source";
      return nullptr;
    }
    journalEntry_ = platform::JoinPath(journalFolder_, HexLower(id, sizeof id) + kJournalSuffix);
    record = [this, &journalCause, &target](const std::string& part) {
      partFolder_ = FolderOf(part);
      const int failed = WriteJournalEntry(journalFolder_, journalEntry_, part, target);
      if (failed != 0) {
        journalCause = "the export in progress could not be recorded: " + platform::DiskErrorCause(failed);
      }
      return failed == 0;
    };
  }
  std::string cause;
  std::unique_ptr<pm::SinkWriter> writer = engines_->CreateSinkForFile(target, &cause, record);
  if (!writer) {
    error = platform::WithCause("MFCreateSinkWriterFromURL failed", journalCause.empty() ? cause : journalCause);
  }
  return writer;
}

void NativeExportSession::StartLocked(std::unique_ptr<pm::SinkWriter> writer, const ExportOptions& options,
                                      const StreamSetup& streams) {
  const size_t w = static_cast<size_t>(options.width), h = static_cast<size_t>(options.height);
  videoBuffer_.assign(streams.nv12 ? w * h * 3 / 2 : w * h * 4, 0);
  sinkWriter_ = std::move(writer);
  nv12Input_ = streams.nv12;
  width_ = static_cast<uint32_t>(options.width);
  height_ = static_cast<uint32_t>(options.height);
  outputPath_ = options.outputPath;
  sampleRate_ = streams.audio ? static_cast<uint32_t>(options.audioSampleRate) : 0;
  channels_ = streams.audio ? static_cast<uint32_t>(options.audioChannels) : 0;
  videoFrames_ = 0;
  droppedFrames_ = 0;
  audioFramesWritten_ = 0;
}

void NativeExportSession::CountDroppedFrameLocked(uint32_t width, uint32_t height, size_t length) {
  // The first of an export says what was wrong; the finish reports how many there were.
  if (droppedFrames_++ == 0) {
    LogPrintf("[export] video frame dropped: %ux%u in %zu bytes (the export is %ux%u)\n", width, height, length,
              width_, height_);
  }
}

bool NativeExportSession::WriteVideoFrame(const uint8_t* rgba, size_t length, uint32_t width, uint32_t height,
                                          double timeUs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!sinkWriter_) return false;
  // The pixels the frame claims must be in the message (64-bit product, no wrap), and the
  // frame must be the session's size: the conversion reads exactly that many.
  int64_t time100ns = 0;
  if (!rgba || width != width_ || height != height_ || static_cast<uint64_t>(width) * height > length / 4 ||
      !VideoSampleTime(timeUs, time100ns)) {
    CountDroppedFrameLocked(width, height, length);
    return false;
  }
  if (nv12Input_) {
    ConvertRgbaToNv12(rgba, static_cast<int>(width), static_cast<int>(height), videoBuffer_.data());
  } else {
    SwapRgbaBgra(rgba, static_cast<size_t>(width) * height, videoBuffer_.data());
  }
  if (!sinkWriter_->WriteVideoSample(videoBuffer_.data(), videoBuffer_.size(), time100ns, kVideoSampleDuration)) {
    if (g_videoWriteFailureLogs.fetch_add(1) < kMaxVideoWriteFailureLogs) {
      LogPrintf("[export] WriteSample(video) failed hr=0x%08lx (frame %lld)\n", HrOf(sinkWriter_->lastError()),
                static_cast<long long>(videoFrames_));
    }
    ++droppedFrames_;
    return false;
  }
  ++videoFrames_;
  return true;
}

bool NativeExportSession::WriteAudioFrames(const uint8_t* samples, size_t length, uint32_t frames,
                                           uint32_t channels) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!sinkWriter_ || channels_ == 0 || frames == 0 || !samples) return false;
  // Only the layout the stream was opened with; anything else would be mixed into the wrong channels.
  if (channels != channels_) return false;
  const uint64_t count = static_cast<uint64_t>(frames) * channels;
  if (count > length / 4) return false;
  audioBuffer_.resize(static_cast<size_t>(count));
  for (size_t i = 0; i < count; ++i) {
    float x;
    std::memcpy(&x, samples + i * 4, sizeof x);
    audioBuffer_[i] = FloatToPcm16(x);
  }
  const int64_t time100ns = AudioSampleTime(audioFramesWritten_, sampleRate_);
  if (!sinkWriter_->WriteAudioSample(audioBuffer_.data(), frames, time100ns)) return false;
  audioFramesWritten_ += frames;
  return true;
}

NativeExportResult NativeExportSession::Finalize() {
  NativeExportResult result;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    result = FinalizeLocked();
  }
  // The encoder's threads are gone; the allocator would keep what they and the frames used.
  platform::ReturnFreeMemoryToSystem();
  return result;
}

NativeExportResult NativeExportSession::FinalizeLocked() {
  NativeExportResult result;
  if (!sinkWriter_) {
    result.error = "export session not started";
    return result;
  }
  result.droppedFrames = droppedFrames_;
  const std::string dropped = std::to_string(droppedFrames_) + " video frames dropped (not " +
                              std::to_string(width_) + "x" + std::to_string(height_) +
                              ", incomplete, untimed or not written)";
  if (droppedFrames_ > 0) LogPrintf("[export] %s\n", dropped.c_str());
  // A file without a single picture is no video: nothing is put under the target name.
  const bool empty = videoFrames_ == 0;
  const bool ok = !empty && sinkWriter_->Finalize();
  const int writerError = ok || empty ? 0 : sinkWriter_->lastError();
  if (!ok && !empty) LogPrintf("[export] Finalize failed hr=0x%08lx\n", HrOf(writerError));
  CloseWriterLocked();  // an unfinished writer removes its temporary file
  videoBuffer_.clear();
  videoBuffer_.shrink_to_fit();
  audioBuffer_.clear();
  audioBuffer_.shrink_to_fit();
  if (empty) {
    result.error = "no video frames were written" + (droppedFrames_ > 0 ? ": " + dropped : std::string());
    LogPrintf("[export] %s\n", result.error.c_str());
    return result;
  }
  if (!ok) {
    result.error = platform::WithCause("Finalize failed", CauseOfWriterError(writerError));
    return result;
  }
  result.ok = true;
  result.outputPath = outputPath_;
  result.frames = videoFrames_;
  struct stat st;
  if (::stat(outputPath_.c_str(), &st) == 0) result.fileSize = static_cast<uint64_t>(st.st_size);
  return result;
}

bool NativeExportSession::started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sinkWriter_ != nullptr;
}
std::string NativeExportSession::outputPath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outputPath_;
}
int64_t NativeExportSession::videoFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return videoFrames_;
}
int64_t NativeExportSession::audioFramesWritten() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return audioFramesWritten_;
}
bool NativeExportSession::audioEnabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return channels_ != 0;
}

namespace media {

void RegisterExportRows(RpcRouteTable& routes, std::shared_ptr<NativeExportSession> session) {
  routes.Register({"startNativeExport"}, [session](const RpcRequest& r) {
    ExportOptions options;
    std::string error;
    if (!ReadExportOptions(r.payload, options, error)) return r.ReplyError(error);
    if (!session->Begin(options, error)) return r.ReplyError(error);
    r.Reply({{"status", "started"}, {"outputPath", session->outputPath()}});
  });
  routes.Register({"finishNativeExport"}, [session](const RpcRequest& r) {
    NativeExportResult result = session->Finalize();
    if (!result.ok) return r.ReplyError(result.error);
    r.Reply({{"success", true}, {"outputPath", result.outputPath}, {"fileSize", result.fileSize},
             {"frames", result.frames}, {"droppedFrames", result.droppedFrames}});
  });
}

}  // namespace media
