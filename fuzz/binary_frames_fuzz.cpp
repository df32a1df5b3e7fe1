// The page's binary frames ("BNVQ", "FNVQ", "ANVQ"): every range the switch hands on must lie
// inside the message. A video frame whose pixels are not all there is handed on as it came (the
// export refuses it and counts it as dropped), so its range is checked, not its pixel count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/binary_frames.h"

namespace {
const uint8_t* g_message = nullptr;
size_t g_messageLength = 0;

void CheckInsideMessage(const uint8_t* bytes, size_t length) {
  if (bytes < g_message || length > g_messageLength ||
      static_cast<size_t>(bytes - g_message) > g_messageLength - length) {
    std::abort();
  }
  volatile uint8_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum = sum + bytes[i];  // the sanitizer checks each read
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const BinaryFrameTargets targets{
      [](uint32_t, uint32_t, const uint8_t* bytes, size_t length) { CheckInsideMessage(bytes, length); },
      [](const uint8_t* rgba, size_t length, uint32_t, uint32_t, double) { CheckInsideMessage(rgba, length); },
      [](const uint8_t* samples, size_t length, uint32_t frames, uint32_t channels) {
        if (static_cast<uint64_t>(frames) * channels * 4 > length) std::abort();
        CheckInsideMessage(samples, length);
      }};
  g_message = data;
  g_messageLength = size;
  UiBinaryHandler(targets, data, size);
  return 0;
}
