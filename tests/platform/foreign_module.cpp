// A module as another build would leave it beside the host: a media module (an HTTP one with
// FOREIGN_HTTP) whose entry states what this build's does, except for one thing: its build
// (FOREIGN_OTHER_BUILD), its interface version (FOREIGN_OTHER_INTERFACE) or the entry's layout
// (FOREIGN_OTHER_LAYOUT); FOREIGN_NO_ENTRY leaves the entry out, as in a module made before
// entries existed. It also exports the bare object entries such a module had.
//
// Nothing of it may ever be called: every function of its object, and its create(), end the
// process, the least harm a call into an object of another layout can do.
#include <cstdint>
#include <cstdlib>

#include "platform/http.h"
#include "platform/media_engine.h"
#include "platform/module_loader.h"

namespace {

[[noreturn]] void CalledIntoAnotherBuild() { std::abort(); }

// Any virtual call the host makes on it lands on one of these, whichever slot it uses.
struct ObjectOfAnotherLayout {
  virtual void Slot0() { CalledIntoAnotherBuild(); }
  virtual void Slot1() { CalledIntoAnotherBuild(); }
  virtual void Slot2() { CalledIntoAnotherBuild(); }
  virtual void Slot3() { CalledIntoAnotherBuild(); }
  virtual void Slot4() { CalledIntoAnotherBuild(); }
  virtual void Slot5() { CalledIntoAnotherBuild(); }
  virtual void Slot6() { CalledIntoAnotherBuild(); }
  virtual void Slot7() { CalledIntoAnotherBuild(); }
};

const void* Object() {
  static const ObjectOfAnotherLayout* object = new ObjectOfAnotherLayout();
  return object;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* QvMediaEngine() { return Object(); }
extern "C" __attribute__((visibility("default"))) const void* QvHttpEngine() { return Object(); }

#ifndef FOREIGN_NO_ENTRY
namespace {
const void* Create() { CalledIntoAnotherBuild(); }

#ifdef FOREIGN_HTTP
constexpr const char* kFacility = platform::kHttpEngineFacility;
constexpr uint32_t kInterface = platform::kHttpEngineInterface;
#else
constexpr const char* kFacility = platform::media::kMediaEngineFacility;
constexpr uint32_t kInterface = platform::media::kMediaEngineInterface;
#endif
#ifdef FOREIGN_OTHER_BUILD
constexpr const char* kBuild = "another-build";
#else
constexpr const char* kBuild = platform::kBuildId;
#endif
#ifdef FOREIGN_OTHER_INTERFACE
constexpr uint32_t kStatedInterface = kInterface + 1000;
#else
constexpr uint32_t kStatedInterface = kInterface;
#endif
#ifdef FOREIGN_OTHER_LAYOUT
constexpr uint32_t kLayout = platform::kModuleEntryLayout + 6;
#else
constexpr uint32_t kLayout = platform::kModuleEntryLayout;
#endif
}  // namespace

extern "C" __attribute__((visibility("default"))) const platform::ModuleEntry QvModuleEntry{
    kLayout, kStatedInterface, kFacility, kBuild, &Create};
#endif
