/*
 * Connects the media facility's callers to the FFmpeg engine module. The Load functions pass the
 * shared loader this module's file, facility and interface version. MediaEngineProvider forwards
 * each reader, writer and name request to the engine that its LazyModule yields. When the engine
 * cannot be loaded, each forwarding call answers null or text starting "media engine unavailable:
 * " followed by the loader's words. The file also holds MemoryByteStream's read, a presence check
 * that only stats the module file, and this platform's answers for the hardware decode device and
 * facility start-up.
 */
#include "platform/media_engine.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "platform/module_loader.h"

namespace platform::media {
namespace {

// These are the three values a module's entry must match, and LoadModuleObject receives them
// together with the file path.
constexpr ModuleSpec kSpec{kMediaEngineModule, kMediaEngineFacility, kMediaEngineInterface};
constexpr const char* kUnavailable = "media engine unavailable: ";

}  // namespace

const MediaEngine* LoadMediaEngineModule(const std::string& file, std::string* error) {
  return static_cast<const MediaEngine*>(LoadModuleObject(file, kSpec, error));
}

const MediaEngine* LoadMediaEngineBesideExecutable(std::string* error) {
  return LoadMediaEngineModule(ModuleBesideExecutable(kMediaEngineModule), error);
}

// stat follows symbolic links, so a link to a regular file also counts as present; the module is
// not mapped.
bool MediaEngineModulePresent(std::string* error) {
  const std::string path = ModuleBesideExecutable(kMediaEngineModule);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (error) *error = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    if (error) *error = path + ": not a file";
    return false;
  }
  return true;
}

MediaEngineProvider::MediaEngineProvider(MediaEngineLoader loader) : module_(kMediaEngineModule, std::move(loader)) {}

const MediaEngine* MediaEngineProvider::Get(std::string* error) { return module_.Get(error); }

// Copies min(want, remaining) bytes and advances: with 10 bytes, position 8 and want 5, it copies
// 2, position becomes 10, and every later read returns 0. The min is taken in 64 bits so a large
// remainder is not truncated before it is compared.
uint32_t MemoryByteStream::Read(uint8_t* destination, uint32_t want) {
  if (!destination || position_ >= bytes_.size()) return 0;
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(want, bytes_.size() - position_));
  std::memcpy(destination, bytes_.data() + position_, n);
  position_ += n;
  return n;
}

std::unique_ptr<SourceReader> MediaEngineProvider::OpenFile(const std::string& path, OpenResult* result,
                                                            OpenOptions options) {
  std::string error;
  if (const MediaEngine* engine = Get(&error)) return engine->OpenFile(path, result, options);
  // When the engine is missing, the result reports OpenStep::Open with code 0 and the unavailable
  // text in both text fields.
  if (result) *result = {OpenStep::Open, 0, kUnavailable + error, kUnavailable + error};
  return nullptr;
}

std::unique_ptr<SourceReader> MediaEngineProvider::OpenStream(std::shared_ptr<MediaByteStream> stream,
                                                              OpenResult* result, OpenOptions options) {
  std::string error;
  if (const MediaEngine* engine = Get(&error)) return engine->OpenStream(std::move(stream), result, options);
  if (result) *result = {OpenStep::Open, 0, kUnavailable + error, kUnavailable + error};
  return nullptr;
}

std::unique_ptr<SinkWriter> MediaEngineProvider::CreateSinkForFile(const std::string& path, std::string* cause,
                                                                   const BeforeTemporaryFile& beforeCreate) {
  std::string error;
  if (const MediaEngine* engine = Get(&error)) return engine->CreateSinkForFile(path, cause, beforeCreate);
  // cause is optional here, so without it the caller gets only the null writer.
  if (cause) *cause = kUnavailable + error;
  return nullptr;
}

std::string MediaEngineProvider::EngineName() {
  std::string error;
  const MediaEngine* engine = Get(&error);
  return engine ? engine->EngineName() : kUnavailable + error;
}

bool CreateHardwareDecodeDevice(unsigned long* failureCode) {
  if (failureCode) *failureCode = 0x80004001UL;  // not implemented: there is no decode device here
  return false;
}

// The engine quiets FFmpeg's log itself when it loads, before its first reader or writer.
void StartMediaFacility() {}

}  // namespace platform::media
