#pragma once
// The page's video export: the page renders frames (RGBA) and audio (float samples) itself and
// streams them as "FNVQ" and "ANVQ" binary messages between "startNativeExport" and
// "finishNativeExport"; the session encodes them into one file (H.264, optional AAC) through the
// platform sink writer. One session per page dispatcher, so one export at a time.
//
// Threads: Begin and Finalize run on the bridge's connection thread, the frame writes on the
// thread that receives the page's binary messages (today the same one, under the server's UI
// dispatch lock). The session still takes its own mutex, so no caller order can race it.
// Ownership: the session owns its writer; destroying a started session drops the export without
// finalising it, and the writer then removes its temporary file. It shares the media engine
// provider its owner hands it, which makes the writers.
//
// Journal: with a journal folder, each export in progress has an entry there naming its
// temporary file, written durably before that file is created and removed once the file is gone
// (renamed onto the target or removed) and that is flushed in its folder. A process killed mid-export leaves the entry, and the
// next start (SweepInterruptedExports, under the instance lock) removes the file it names.
//
// Answers: a finish answers success only when at least one frame went into the video and the
// file, renamed onto the target, has been flushed with its folder; an export with no frame
// leaves no file. Frames refused for their size, length or time are counted ("droppedFrames").
//
// Invariants: every size the page states is checked against the bytes that came with it, and
// frames must have the session's size; audio goes only to a session with audio, in the
// session's channel count; times from the page are finite and in range before they are used.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::media {
class MediaEngineProvider;
class SinkWriter;
}

struct ExportOptions {
  std::string outputPath;
  int32_t width = 1920;
  int32_t height = 1080;
  int32_t bitrate = 8000000;
  int32_t audioChannels = 0;  // 0: no audio
  int32_t audioSampleRate = 48000;
};

struct NativeExportResult {
  bool ok = false;
  std::string error;
  std::string outputPath;
  uint64_t fileSize = 0;
  int64_t frames = 0;
  int64_t droppedFrames = 0;  // frames the page sent that are not in the video
};

// The options of a "startNativeExport" payload; false with the reply's error text when a
// member has the wrong type or is not a whole 32-bit number, or the path is empty.
bool ReadExportOptions(const nlohmann::json& payload, ExportOptions& options, std::string& error);

// RGBA rows (width * 4 bytes each) to NV12 (width * height luma bytes, then interleaved UV rows
// of width bytes); width and height even. Chroma is taken from each 2x2 block's top-left pixel.
void ConvertRgbaToNv12(const uint8_t* rgba, int width, int height, uint8_t* nv12);
// Exchanges the first and third byte of every 4-byte pixel.
void SwapRgbaBgra(const uint8_t* rgba, size_t pixels, uint8_t* bgra);
// clamp(x, -1, 1) * 32767, rounded half away from zero; NaN is silence.
int16_t FloatToPcm16(float x);
// The page's microseconds as 100-ns units; false for a time that is not finite or does not fit.
bool VideoSampleTime(double timeUs, int64_t& time100ns);
// The time of the sample after `frames` samples at rate, in 100-ns units, from the count alone,
// so it never drifts and never steps back.
int64_t AudioSampleTime(int64_t frames, uint32_t sampleRate);

// <data folder>/exports-in-progress, "" when there is no data folder.
std::string DefaultExportJournalFolder();
// Removes the temporary file each journal entry names (only a ".<target name>.<...>.part" file
// beside its target) and the entries; returns how many files it removed. An entry whose file
// could not be removed, or whose folder is not there now, stays for a later start; a name in the
// folder that is not of the journal's own shapes is left alone.
int SweepInterruptedExports(const std::string& journalFolder);

class NativeExportSession {
 public:
  // Writers come from engines; an empty journalFolder keeps no journal.
  explicit NativeExportSession(std::shared_ptr<platform::media::MediaEngineProvider> engines,
                               std::string journalFolder = "");
  ~NativeExportSession();
  NativeExportSession(const NativeExportSession&) = delete;
  NativeExportSession& operator=(const NativeExportSession&) = delete;

  // Opens the writer for options (a started export is finalised first); false with the text.
  // The output path is taken in one spelling, without "//", "/./" or "/../" steps (outputPath).
  bool Begin(const ExportOptions& options, std::string& error);
  // One RGBA frame of `length` bytes stating width x height; false when ignored or not written.
  bool WriteVideoFrame(const uint8_t* rgba, size_t length, uint32_t width, uint32_t height, double timeUs);
  // `frames` interleaved little-endian float32 samples per channel in `length` bytes.
  bool WriteAudioFrames(const uint8_t* samples, size_t length, uint32_t frames, uint32_t channels);
  NativeExportResult Finalize();

  bool started() const;
  // The file the export in progress writes, in the spelling Begin took it in.
  std::string outputPath() const;
  int64_t videoFrames() const;
  int64_t audioFramesWritten() const;
  bool audioEnabled() const;

 private:
  // What a new writer's streams were set up with.
  struct StreamSetup {
    bool nv12 = false;   // video from NV12 (else from BGRA)
    bool audio = false;  // an audio stream as well
  };
  // The steps of Begin: a writer whose temporary file is recorded in the journal first, its
  // streams, and the session's state for the export it starts.
  std::unique_ptr<platform::media::SinkWriter> OpenRecordedWriterLocked(const std::string& target, std::string& error);
  static bool SetUpStreams(platform::media::SinkWriter& writer, const ExportOptions& options, StreamSetup& streams,
                           std::string& error);
  void StartLocked(std::unique_ptr<platform::media::SinkWriter> writer, const ExportOptions& options,
                   const StreamSetup& streams);
  NativeExportResult FinalizeLocked();
  // Drops the writer (its temporary file goes with an unfinished one), then, once that is
  // flushed, the journal entry.
  void CloseWriterLocked();
  void CountDroppedFrameLocked(uint32_t width, uint32_t height, size_t length);

  const std::shared_ptr<platform::media::MediaEngineProvider> engines_;
  mutable std::mutex mutex_;
  std::unique_ptr<platform::media::SinkWriter> sinkWriter_;  // set exactly while an export is started
  bool nv12Input_ = false;
  int64_t videoFrames_ = 0;
  int64_t droppedFrames_ = 0;
  int64_t audioFramesWritten_ = 0;
  uint32_t width_ = 0, height_ = 0;
  uint32_t sampleRate_ = 0, channels_ = 0;  // channels_ 0: the export has no audio
  std::string outputPath_;
  const std::string journalFolder_;
  std::string journalEntry_;  // the entry of the export in progress, "" when none
  std::string partFolder_;    // the folder of the temporary file it names, once it names one
  std::vector<uint8_t> videoBuffer_;
  std::vector<int16_t> audioBuffer_;
};

class RpcRouteTable;

namespace media {
// "startNativeExport" and "finishNativeExport", answered inline on the connection thread.
void RegisterExportRows(RpcRouteTable& routes, std::shared_ptr<NativeExportSession> session);
}  // namespace media
