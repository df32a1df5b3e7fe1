#pragma once
// Decoded packs the page reads by range: a table of at most 32 open packs (folder, converter,
// size, last access), range reads answered by a JSON reply and then one "KNVQ" binary frame,
// touches, closes, and the purge of packs idle for 30 minutes.
//
// Threads: the page's requests on the bridge connection thread, registration and purges on
// decode workers. The table is guarded by NativeDecodeMutex, never held while a child process
// runs. A range read holds it only to look the pack up and to stamp its access time: the pack
// file is opened once and shared by reference, and the read (at most 2 MiB) runs unlocked, so a
// close or purge during a read closes the descriptor only when that read has let it go. Frames
// are sent after the mutex is let go, and a purged pack's folder is deleted without it. The
// rows move a range that fits a pipe into the connection thread's own pipe and send it from
// there, so its bytes are never copied into the host.
//
// Owners: a pack folder lies in the temp folder, which other runs and other data folders share,
// and outlives a run that is killed (or that ends with packs open). Each folder therefore holds
// an owner mark, "owner": the data folder of the run that made it (the bytes of its path, which
// need not be UTF-8, in hex) and that run's pid, locked (flock, exclusive) by that run for as
// long as the folder is its. A start sweeps the folders whose mark names its own data folder and
// is held by nobody; a live run's folders, another data folder's, and folders without a mark are
// never touched.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/unique_fd.h"

class RpcRouteTable;

// The one mutex over decodes in flight, early cancels and the native packs.
std::mutex& NativeDecodeMutex();

inline constexpr size_t kMaxNativePacks = 32;
inline constexpr uint64_t kMaxNativePackBytes = 2147483648ull;  // 2 GiB
inline constexpr uint64_t kMinNativePackBytes = 96;
inline constexpr uint64_t kMaxNativePackRead = 2097152;  // 2 MiB
inline constexpr std::chrono::seconds kNativePackIdle{1800};

using NativePackClock = std::function<std::chrono::steady_clock::time_point()>;
// Tests set a clock of their own; empty restores the steady clock.
void SetNativePackClockForTesting(NativePackClock clock);

// The pack file's folder for a pack id: "qvn-native-pack-<id>" in the user's temp folder.
std::string NativePackFolder(const std::string& packId);

// Writes the owner mark into a new pack folder, flushed to the disk, and returns the locked
// descriptor that keeps the folder this run's; invalid when the mark could not be made.
platform::UniqueFd ClaimNativePackFolder(const std::string& folder);
// Start-up, under the instance lock: deletes every pack folder in the temp folder whose owner
// mark names this data folder and is not held, and returns how many it deleted.
int SweepEndedNativePackFolders();

// Enters a decoded pack (caller holds NativeDecodeMutex). Purges idle packs first; false when
// the id is not 32 lowercase hex characters, the size is outside 96 B..2 GiB or the table is
// full after the purge. The entry keeps the folder's owner mark until the folder is deleted.
bool RegisterNativePack(const std::string& packId, const std::string& folder, const std::string& pluginId,
                        uint64_t size, platform::UniqueFd ownerMark = {});

// Drops every pack idle for 30 minutes (caller holds NativeDecodeMutex). Its folder is renamed
// aside at once and deleted by the next DeleteRetiredNativePacks, so the purge itself is brief.
void PurgeIdleNativePacks();
// Deletes the folders purges set aside; the caller does not hold NativeDecodeMutex.
// beforeDeleting runs first when there is any.
void DeleteRetiredNativePacks(const std::function<void()>& beforeDeleting = nullptr);

// One pack request: "packId", with "touch": true or "close": true, or a range read ("offset",
// "length", "requestId"). A reply holding "error" is an error; frame is filled for a read. The
// folders its purge set aside are deleted before it returns.
nlohmann::json HandleNativePackRequest(const nlohmann::json& payload, std::vector<uint8_t>& frame);

namespace plugins {
// "readNativePluginPack", "touchNativePluginPack", "closeNativePluginPack", answered inline.
void RegisterNativePackRows(RpcRouteTable& routes);
}  // namespace plugins

// Empties the table without deleting folders (tests).
void ResetNativePacksForTesting();
