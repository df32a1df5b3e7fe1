#include "plugins/native_packs.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/constants.h"
#include "base/json.h"
#include "base/log.h"
#include "base/never_destroyed.h"
#include "base/strings.h"
#include "bridge/rpc_routes.h"
#include "platform/file_range_pipe.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

using nlohmann::json;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

constexpr const char kPackFolderPrefix[] = "qvn-native-pack-";
constexpr const char kRetiredPackPrefix[] = ".qvn-retired-pack-";
constexpr const char kOwnerMarkName[] = "owner";
constexpr const char kOwnerMember[] = "dataFolderHex";
constexpr const char kEarlierOwnerMember[] = "dataFolder";

struct NativePack {
  std::string directory;
  std::string pluginId;
  uint64_t size = 0;
  SteadyTime lastAccess;
  // The pack file, opened by the first read and kept for the pack's life. A read takes its own
  // reference before it lets the mutex go, so a close or purge meanwhile only drops the table's
  // reference: the descriptor is closed after the last read of it, never under one (and its
  // number cannot be reused by another open while a read still uses it).
  std::shared_ptr<const platform::UniqueFd> file;
  platform::UniqueFd ownerMark;  // held until the folder is deleted
};

// A purged pack's folder, renamed aside and waiting for its deletion, still marked as this run's.
struct RetiredFolder {
  std::string folder;
  platform::UniqueFd ownerMark;
};

struct PackTable {
  std::map<std::string, NativePack, std::less<>> packs;  // guarded by NativeDecodeMutex
  // Folders of purged packs, renamed aside under the mutex and deleted without it.
  std::vector<RetiredFolder> retired;  // guarded by NativeDecodeMutex
  uint64_t retiredCount = 0;         // guarded by NativeDecodeMutex
  NativePackClock clock;
};

PackTable& Table() {
  static base::NeverDestroyed<PackTable> table;
  return table.get();
}

SteadyTime Now() {
  const NativePackClock& clock = Table().clock;
  return clock ? clock() : std::chrono::steady_clock::now();
}

bool IsPackId(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An integer member (signed or unsigned JSON integer); false when absent or another type.
bool IntegerMember(const json& payload, const char* key, json& out) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_number_integer()) return false;
  out = *it;
  return true;
}

// The pread loop: the whole range or false.
bool ReadRange(int fd, uint64_t offset, uint8_t* out, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Takes a purged pack's folder out of its place at once, with a rename beside it under the
// mutex, and leaves its deletion (a file of up to 2 GiB) to DeleteRetiredNativePacks: a read or
// a touch must not wait for it, nor may the page's answers.
void RetireFolder(PackTable& table, NativePack& pack) {
  const std::string& folder = pack.directory;
  const std::filesystem::path aside = std::filesystem::path(folder).parent_path() /
                                      (kRetiredPackPrefix + std::to_string(getpid()) + "-" +
                                       std::to_string(++table.retiredCount));
  std::error_code ec;
  std::filesystem::rename(folder, aside, ec);
  if (!ec) {
    table.retired.push_back({aside.string(), std::move(pack.ownerMark)});
  } else {
    platform::RemoveTree(folder);  // already gone, or not to be moved: deleted where it is
  }
}

// Who owns a pack folder: this data folder, resolved so that two spellings of it agree; "" when
// there is none. A path is bytes, not always UTF-8 text.
std::string OwnerIdentity() {
  const std::string base = platform::LocalAppDataDir();
  if (base.empty()) return {};
  const std::string folder = platform::JoinPath(base, kProductFolderName);
  char resolved[PATH_MAX];
  return realpath(folder.c_str(), resolved) ? std::string(resolved) : folder;
}

std::string HexOf(const std::string& bytes) {
  return HexLower(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The mark names its owner by the bytes of its path, in hex: a JSON text of the path would
// replace every byte that is not UTF-8, and then match no path at all (or another one's).
std::string OwnerMarkText(const std::string& owner) {
  return DumpCompact(json{{kOwnerMember, HexOf(owner)}, {"pid", getpid()}});
}

// Whether a mark's text names owner. A mark of an earlier run names it as text, which is exact
// for the UTF-8 paths it could name.
bool MarkNames(const std::string& text, const std::string& owner) {
  const json doc = json::parse(text, nullptr, false);
  if (!doc.is_object()) return false;
  if (auto hex = doc.find(kOwnerMember); hex != doc.end()) return hex->is_string() && *hex == HexOf(owner);
  auto named = doc.find(kEarlierOwnerMember);
  return named != doc.end() && named->is_string() && *named == owner;
}

// Whether the folder's owner mark names owner and is held by nobody (its run has ended); false
// when it is held, unreadable or not a mark.
bool UnheldMarkNames(const std::string& folder, const std::string& owner) {
  platform::UniqueFd mark(
      open(platform::JoinPath(folder, kOwnerMarkName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!mark || flock(mark.get(), LOCK_EX | LOCK_NB) != 0) return false;
  char text[2 * PATH_MAX + 64];  // the hex of the longest path, and the pid
  const ssize_t n = pread(mark.get(), text, sizeof text, 0);
  return n > 0 && MarkNames(std::string(text, static_cast<size_t>(n)), owner);
}

constexpr const char* kRangeRejected = "native pack range rejected";

}  // namespace

std::mutex& NativeDecodeMutex() {
  static base::NeverDestroyed<std::mutex> mutex;
  return mutex.get();
}

void SetNativePackClockForTesting(NativePackClock clock) {
  std::lock_guard<std::mutex> lock(NativeDecodeMutex());
  Table().clock = std::move(clock);
}

std::string NativePackFolder(const std::string& packId) {
  return platform::JoinPath(platform::TempDir(), kPackFolderPrefix + packId);
}

platform::UniqueFd ClaimNativePackFolder(const std::string& folder) {
  const std::string path = platform::JoinPath(folder, kOwnerMarkName);
  platform::UniqueFd mark(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!mark) return {};
  // Locked before it says whose it is: a mark with content is never seen unheld while its run lives.
  const std::string text = OwnerMarkText(OwnerIdentity());
  if (flock(mark.get(), LOCK_EX) != 0 || !platform::WriteAll(mark.get(), text.data(), text.size()) ||
      fsync(mark.get()) != 0 || platform::SyncPath(folder) != 0) {
    return {};
  }
  return mark;
}

int SweepEndedNativePackFolders() {
  const std::string self = OwnerIdentity();
  if (self.empty()) return 0;
  const std::string temp = platform::TempDir();
  int removed = 0;
  for (const std::string& name : platform::ListDirectory(temp)) {
    if (name.rfind(kPackFolderPrefix, 0) != 0 && name.rfind(kRetiredPackPrefix, 0) != 0) continue;
    const std::string folder = platform::JoinPath(temp, name);
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
    if (!UnheldMarkNames(folder, self)) continue;
    platform::RemoveTree(folder);
    if (!platform::PathExists(folder)) {
      LogPrintf("[plugin] removed the pack folder of an ended run: %s\n", folder.c_str());
      ++removed;
    }
  }
  return removed;
}

void DeleteRetiredNativePacks(const std::function<void()>& beforeDeleting) {
  std::vector<RetiredFolder> folders;
  {
    std::lock_guard<std::mutex> lock(NativeDecodeMutex());
    folders.swap(Table().retired);
  }
  if (folders.empty()) return;
  if (beforeDeleting) beforeDeleting();
  for (const RetiredFolder& retired : folders) platform::RemoveTree(retired.folder);
}

void PurgeIdleNativePacks() {
  PackTable& table = Table();
  const SteadyTime now = Now();
  for (auto it = table.packs.begin(); it != table.packs.end();) {
    if (now - it->second.lastAccess >= kNativePackIdle) {
      RetireFolder(table, it->second);
      it = table.packs.erase(it);
    } else {
      ++it;
    }
  }
}

bool RegisterNativePack(const std::string& packId, const std::string& folder, const std::string& pluginId,
                        uint64_t size, platform::UniqueFd ownerMark) {
  if (!IsPackId(packId) || size < kMinNativePackBytes || size > kMaxNativePackBytes) return false;
  PurgeIdleNativePacks();
  PackTable& table = Table();
  if (table.packs.size() >= kMaxNativePacks && table.packs.find(packId) == table.packs.end()) return false;
  table.packs[packId] = NativePack{folder, pluginId, size, Now(), nullptr, std::move(ownerMark)};
  return true;
}

namespace {

enum class PackAction { kRead, kTouch, kClose };

// What a pack request answers: an error, {"ok": true}, or a read's range, whose bytes are in the
// frame (and the pipe).
struct PackAnswer {
  const char* error = nullptr;
  bool read = false;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t requestId = 0;
};

PackAnswer Refused(const char* error) { return PackAnswer{error}; }

// A read's reply data, {"length", "offset", "requestId"}, as the compact dump writes it.
std::string ReadReplyJson(const PackAnswer& answer) {
  char text[96];
  const int n = std::snprintf(text, sizeof text, "{\"length\":%llu,\"offset\":%llu,\"requestId\":%u}",
                              static_cast<unsigned long long>(answer.length),
                              static_cast<unsigned long long>(answer.offset), answer.requestId);
  return std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
}

json AnswerJson(const PackAnswer& answer) {
  if (answer.error) return {{"ok", false}, {"error", answer.error}};
  if (answer.read) return {{"offset", answer.offset}, {"length", answer.length}, {"requestId", answer.requestId}};
  return {{"ok", true}};
}

// With a pipe, a read whose range fits it is loaded into the pipe instead of the frame: the frame
// then holds only the 16-byte head, *fromPipe the count of bytes that follow it in the pipe,
// and the range is sent from the pipe without being copied. Larger ranges are read into the
// frame: the page's reader copies what it is sent, and for them the copy into the frame, made
// while the page still copies the previous part, was measured faster than handing it the
// file's pages.
PackAnswer HandlePackAction(const json& payload, PackAction action, std::vector<uint8_t>& frame,
                            platform::FileRangePipe* pipe = nullptr, size_t* fromPipe = nullptr) {
  // The frame is empty unless a read succeeded. The caller may hand the same buffer to every
  // read: it is only resized, and every byte of it is written below, so a 2 MiB read after a
  // 2 MiB read neither allocates nor clears.
  struct EmptyUnlessRead {
    std::vector<uint8_t>& frame;
    bool read = false;
    ~EmptyUnlessRead() {
      if (!read) frame.clear();
    }
  } result{frame};
  auto packIdMember = payload.find("packId");
  const std::string_view packId = packIdMember != payload.end() && packIdMember->is_string()
                                      ? std::string_view(packIdMember->get_ref<const std::string&>())
                                      : std::string_view();

  std::unique_lock<std::mutex> lock(NativeDecodeMutex());
  PurgeIdleNativePacks();
  PackTable& table = Table();
  auto it = table.packs.find(packId);
  if (it == table.packs.end()) return Refused("native pack is closed or expired");
  NativePack& pack = it->second;
  if (action == PackAction::kTouch) {
    pack.lastAccess = Now();
    return {};
  }
  if (action == PackAction::kClose) {
    platform::RemoveTree(pack.directory);
    table.packs.erase(it);
    return {};
  }

  json offsetValue, lengthValue, requestValue;
  if (!IntegerMember(payload, "offset", offsetValue) || !IntegerMember(payload, "length", lengthValue) ||
      !IntegerMember(payload, "requestId", requestValue)) {
    return Refused(kRangeRejected);
  }
  // Negative numbers read as unsigned become huge and fail the range test below; a request id
  // outside 32 bits would be cut to another id, so it is refused rather than truncated.
  const uint64_t offset = offsetValue.get<uint64_t>();
  const uint64_t length = lengthValue.get<uint64_t>();
  const bool requestFits = requestValue.is_number_unsigned() ? requestValue.get<uint64_t>() <= 0xFFFFFFFFull
                                                             : requestValue.get<int64_t>() >= 0 &&
                                                                   requestValue.get<int64_t>() <= 0xFFFFFFFFll;
  const uint32_t requestId = requestFits ? static_cast<uint32_t>(requestValue.get<uint64_t>()) : 0;
  if (requestId == 0 || length > kMaxNativePackRead || offset > pack.size || pack.size - offset < length) {
    return Refused(kRangeRejected);
  }
  if (!pack.file) {
    platform::UniqueFd opened(
        open(platform::JoinPath(pack.directory, "session.pack.bin").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!opened) return Refused("native pack file unavailable");
    pack.file = std::make_shared<const platform::UniqueFd>(std::move(opened));
  }
  const std::shared_ptr<const platform::UniqueFd> file = pack.file;
  // The read itself runs without the mutex, so a 2 MiB read never holds up a decode worker's
  // registration or a touch; the entry is looked up again afterwards for its access time.
  lock.unlock();
  // A range that the pipe cannot take whole, or that the file does not give it, is read into
  // the frame: that read decides between the bytes and the error.
  const bool piped = pipe && fromPipe && pipe->Fits(offset, static_cast<size_t>(length)) &&
                     pipe->Load(file->get(), offset, static_cast<size_t>(length));
  frame.resize(16 + (piped ? 0 : static_cast<size_t>(length)));
  base::WriteLe32(frame.data(), base::FourCc("KNVQ"));
  base::WriteLe32(frame.data() + 4, requestId);
  base::WriteLe32(frame.data() + 8, static_cast<uint32_t>(length));
  base::WriteLe32(frame.data() + 12, 0);
  if (piped) {
    *fromPipe = static_cast<size_t>(length);
  } else if (!ReadRange(file->get(), offset, frame.data() + 16, static_cast<size_t>(length))) {
    return Refused("native pack range read failed");
  }
  result.read = true;
  lock.lock();
  if (auto again = table.packs.find(packId); again != table.packs.end() && again->second.file == file) {
    again->second.lastAccess = Now();
  }
  return PackAnswer{nullptr, true, offset, length, requestId};
}

}  // namespace

json HandleNativePackRequest(const json& payload, std::vector<uint8_t>& frame) {
  auto flag = [&](const char* key) {
    auto it = payload.find(key);
    return it != payload.end() && it->is_boolean() && it->get<bool>();
  };
  const PackAction action = flag("touch") ? PackAction::kTouch : flag("close") ? PackAction::kClose : PackAction::kRead;
  const PackAnswer answer = HandlePackAction(payload, action, frame);
  DeleteRetiredNativePacks();
  return AnswerJson(answer);
}

namespace plugins {

void RegisterNativePackRows(RpcRouteTable& routes) {
  // The row's own type says what it does: a read is only a read, whatever flags the page put
  // beside it, so the payload is read where it lies instead of copied to set or clear them.
  auto row = [](PackAction action) {
    return [action](const RpcRequest& r) {
      // Rows run on the page connection's thread, one at a time: its own buffer and pipe are
      // reused for every range it reads and go with the thread.
      thread_local std::vector<uint8_t> frame;
      thread_local platform::FileRangePipe pipe;
      // What a read loaded into the pipe and did not send whole (no page, a failed socket, a
      // throw) would precede the next range: the pipe is then dropped.
      struct EmptyAfterwards {
        size_t loaded = 0;
        ~EmptyAfterwards() {
          if (loaded > 0) pipe.Reset();
        }
      } fromPipe;
      const bool piping = r.outlet && r.outlet->SendsFromPipe();
      const PackAnswer answer =
          HandlePackAction(r.payload, action, frame, piping ? &pipe : nullptr, &fromPipe.loaded);
      if (answer.error) {
        r.ReplyError(answer.error);
      } else if (!answer.read) {
        r.Reply(AnswerJson(answer));
      } else if (fromPipe.loaded > 0) {
        if (r.ReplyThenBinaryFromPipe(ReadReplyJson(answer), frame.data(), frame.size(), pipe.readFd(),
                                      fromPipe.loaded)) {
          fromPipe.loaded = 0;
        }
      } else {
        // The text reply goes first, in the same send: the page matches the frame to the reply
        // it already has.
        r.ReplyThenBinary(ReadReplyJson(answer), frame.data(), frame.size());
      }
      // The folders the idle purge set aside are deleted once the answer is out; answers that
      // waited for the rest of a burst go out first.
      DeleteRetiredNativePacks([&r] {
        if (r.outlet) r.outlet->PushHeld();
      });
    };
  };
  // A read is at most one bounded pread and a touch a table lookup: the page reads a pack with
  // many requests in flight, and their answers leave together. A close deletes a file of up to
  // 2 GiB, which is not brief.
  routes.RegisterBrief({"readNativePluginPack"}, row(PackAction::kRead));
  routes.RegisterBrief({"touchNativePluginPack"}, row(PackAction::kTouch));
  routes.Register({"closeNativePluginPack"}, row(PackAction::kClose));
}

}  // namespace plugins

void ResetNativePacksForTesting() {
  std::lock_guard<std::mutex> lock(NativeDecodeMutex());
  Table().packs.clear();
  Table().clock = nullptr;
}
