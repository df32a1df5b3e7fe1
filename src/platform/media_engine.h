#pragma once
// The media engine: the FFmpeg side of the media facility (source readers and sink writers),
// built as a module of its own (kMediaEngineModule) so the host does not map the FFmpeg
// libraries at start-up. Its users (players, media tools, exports) are handed a
// MediaEngineProvider, which loads the engine the first time a reader, a writer or the engine's
// name is asked for; the engine stays loaded for the life of the process.
//
// Threads: any thread may ask a provider; its first load runs once, under its mutex, and every
// later call returns the same answer (the engine, or the same load error).
// Ownership: the composition root makes the host's one provider, loading the module beside the
// executable, and shares it with the users; a test makes its own with a loader of its choosing.
// The engine object belongs to the module, which is never unloaded, so readers and writers may
// outlive the provider. A module of another build is refused before any call, like a missing
// one: "media engine unavailable: <path> is from another build (...)".
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/media_sink.h"
#include "platform/media_source.h"
#include "platform/module_loader.h"

namespace platform::media {

class MediaEngine {
 public:
  virtual ~MediaEngine() = default;
  virtual std::unique_ptr<SourceReader> OpenFile(const std::string& path, OpenResult* result,
                                                 OpenOptions options) const = 0;
  virtual std::unique_ptr<SourceReader> OpenStream(std::shared_ptr<MediaByteStream> stream, OpenResult* result,
                                                   OpenOptions options) const = 0;
  virtual std::unique_ptr<SinkWriter> CreateSinkForFile(const std::string& path, std::string* cause,
                                                        const BeforeTemporaryFile& beforeCreate) const = 0;
  virtual std::string EngineName() const = 0;
};

// The module's file, facility name and interface version (platform/module_loader.h). Raise the
// version with any change to MediaEngine or to what it hands out and takes (media_source.h,
// media_sink.h): a module built against another version is refused before it is called.
inline constexpr const char* kMediaEngineModule = "libqv_media_ffmpeg.so";
inline constexpr const char* kMediaEngineFacility = "media";
inline constexpr uint32_t kMediaEngineInterface = 2;

// Loads the engine; null with *error saying why (the file, the loader's words).
using MediaEngineLoader = std::function<const MediaEngine*(std::string* error)>;

// dlopen of a module file, its entry checked and its engine made.
const MediaEngine* LoadMediaEngineModule(const std::string& file, std::string* error);
// The module beside the running executable (the installed layout, and where the build puts it
// for the tests and benchmarks).
const MediaEngine* LoadMediaEngineBesideExecutable(std::string* error);

// Start-up's check: whether the module file is beside the running executable, without loading
// it (FFmpeg is not mapped before its first use); false with *error naming the file and why.
bool MediaEngineModulePresent(std::string* error);

// The engine for its users, loaded through the loader on the first call that needs it. Each
// call below fails with "media engine unavailable: <the loader's words>" when it cannot be
// loaded.
class MediaEngineProvider {
 public:
  explicit MediaEngineProvider(MediaEngineLoader loader = LoadMediaEngineBesideExecutable);

  // Opens the path (a local file) or the stream and selects the first video stream (the first
  // audio stream for StreamKind::Audio), with a software decoder. Null with *result saying why
  // on failure (OpenStep::Open, with the unavailable text as the cause, without the engine).
  std::unique_ptr<SourceReader> OpenFile(const std::string& path, OpenResult* result, OpenOptions options = {});
  std::unique_ptr<SourceReader> OpenStream(std::shared_ptr<MediaByteStream> stream, OpenResult* result,
                                           OpenOptions options = {});
  // A writer of path (media_sink.h); null when the target is a folder, its folder cannot take a
  // new file, no container writes that extension or the engine cannot be loaded. *cause then
  // says which in words, when it is one the user can fix or the engine's absence (else "").
  // beforeCreate, when given, runs before the temporary file is created (its refusal's words go
  // to *cause from the callback itself).
  std::unique_ptr<SinkWriter> CreateSinkForFile(const std::string& path, std::string* cause = nullptr,
                                                const BeforeTemporaryFile& beforeCreate = nullptr);
  // The decoding engine's name and version, as the page is told it.
  std::string EngineName();

 private:
  // The engine; null with *error when it cannot be loaded.
  const MediaEngine* Get(std::string* error);

  LazyModule<MediaEngine> module_;
};

}  // namespace platform::media
