// The media engine module's entry: the one symbol it exports.

extern "C" {
#include <libavutil/log.h>
}

#include "platform/ffmpeg/ffmpeg_engine.h"
#include "platform/media_engine.h"
#include "platform/module_loader.h"

namespace platform::media {
namespace {

// Implements the engine interface by forwarding each call to the FFmpeg reader and writer
// functions; the constructor silences the library's process-wide log level, which CreateFfmpegSink
// later raises to AV_LOG_ERROR once, so after the first sink is created errors print again.
class FfmpegEngine final : public MediaEngine {
 public:
  // FFmpeg's own log goes quiet before anything is decoded: the host logs what matters.
  FfmpegEngine() { av_log_set_level(AV_LOG_QUIET); }
  std::unique_ptr<SourceReader> OpenFile(const std::string& path, OpenResult* result,
                                         OpenOptions options) const override {
    return OpenFfmpegFile(path, result, options);
  }
  std::unique_ptr<SourceReader> OpenStream(std::shared_ptr<MediaByteStream> stream, OpenResult* result,
                                           OpenOptions options) const override {
    return OpenFfmpegStream(std::move(stream), result, options);
  }
  std::unique_ptr<SinkWriter> CreateSinkForFile(const std::string& path, std::string* cause,
                                                const BeforeTemporaryFile& beforeCreate) const override {
    return CreateFfmpegSink(path, cause, beforeCreate);
  }
  // The version string the linked FFmpeg reports, with a platform tag after it.
  std::string EngineName() const override { return FfmpegEngineName(); }
};

}  // namespace
}  // namespace platform::media

// The exported entry has C linkage and default visibility so the loader can find it by this
// unmangled name; its last field is the factory that builds the engine object through
// CreateModuleObjectOnce.
extern "C" __attribute__((visibility("default"))) const platform::ModuleEntry QvModuleEntry{
    platform::kModuleEntryLayout, platform::media::kMediaEngineInterface, platform::media::kMediaEngineFacility,
    platform::kBuildId, &platform::CreateModuleObjectOnce<platform::media::FfmpegEngine>};
