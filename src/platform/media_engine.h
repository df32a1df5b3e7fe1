#pragma once
// The media engine: the FFmpeg side of the media facility (source readers and sink writers),
// built as a module of its own (kMediaEngineModule) so the host does not map the FFmpeg
// libraries at start-up; it is loaded the first time a reader, a writer or the engine's name is
// asked for, and stays loaded for the life of the process.
//
// Threads: any thread may ask for the engine; the first load runs once, under the slot's mutex,
// and every later call returns the same answer (the engine, or the same load error).
// Ownership: the engine object belongs to the module, which is never unloaded. The loader is
// installed by the composition root before the first use; without one the module is looked for
// beside the running executable too (where the build puts it for tests and benchmarks). A
// module of another build is refused before any call, like a missing one: "media engine
// unavailable: <path> is from another build (...)".
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/media_sink.h"
#include "platform/media_source.h"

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

// Loads the engine; null with *error saying why (the file, the loader's words). Installing one
// makes the next use load through it.
using MediaEngineLoader = std::function<const MediaEngine*(std::string* error)>;
void InstallMediaEngineLoader(MediaEngineLoader loader);

// dlopen of a module file, its entry checked and its engine made.
const MediaEngine* LoadMediaEngineModule(const std::string& file, std::string* error);
// The module beside the running executable (the installed layout).
const MediaEngine* LoadMediaEngineBesideExecutable(std::string* error);

// Start-up's check: whether the module file is beside the running executable, without loading
// it (FFmpeg is not mapped before its first use); false with *error naming the file and why.
bool MediaEngineModulePresent(std::string* error);

// The engine, loaded on the first call; null with *error when it cannot be loaded.
const MediaEngine* GetMediaEngine(std::string* error);

}  // namespace platform::media
