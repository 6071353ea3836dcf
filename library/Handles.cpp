// The handle API: independent controllers beside the library's single
// one, and the component's own operations, defined from the table of
// operations.
//
// A handle is a number, never an address: a destroyed handle is simply
// not found again, even when a new controller is created at the same
// address.  The registry is locked only for the look-up, so distinct
// handles run their exchanges on distinct threads at the same time; each
// call holds a share of its controller, so a handle destroyed during a
// call is freed when that call returns.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "Conversions.h"
#include "HandleNumbers.h"
#include "Lock.h"
#include "Operations.h"

namespace virede::library {

namespace {

class TRegistry {
public:
    virede_handle Create() {
        auto Controller = std::make_shared<TController>();
        platform::TExclusive Lock(FMutex);
        const uintptr_t Id =
            NextHandleNumber(FLastId, [this](uintptr_t N) { return FControllers.count(N) != 0; });
        FControllers.emplace(Id, std::move(Controller));
        return reinterpret_cast<virede_handle>(Id);
    }

    void Destroy(virede_handle Handle) {
        std::shared_ptr<TController> Gone;
        {
            platform::TExclusive Lock(FMutex);
            auto It = FControllers.find(reinterpret_cast<uintptr_t>(Handle));
            if (It == FControllers.end()) return;
            Gone = std::move(It->second);
            FControllers.erase(It);
        }
        // Released outside the lock: closing a serial port may take a while.
    }

    std::shared_ptr<TController> Find(virede_handle Handle) {
        platform::TShared Lock(FMutex);
        auto It = FControllers.find(reinterpret_cast<uintptr_t>(Handle));
        return It == FControllers.end() ? nullptr : It->second;
    }

private:
    platform::TSharedLock FMutex;
    std::unordered_map<uintptr_t, std::shared_ptr<TController>> FControllers;
    uintptr_t FLastId = 0;
};

TRegistry &Registry() {
    // Freed when the library is unloaded, with every controller still in it.
    static TRegistry R;
    return R;
}

// Copies Value into the host's buffer, NUL-terminated and cut short when
// needed; gives the length of the whole value.
int32_t CopyText(const std::string &Value, char *Buffer, int32_t Size) {
    if (Buffer && Size > 0) {
        const size_t N = std::min(Value.size(), static_cast<size_t>(Size - 1));
        std::memcpy(Buffer, Value.data(), N);
        Buffer[N] = '\0';
    }
    return static_cast<int32_t>(Value.size());
}

}  // namespace

namespace op {

double GetControllerDateTime(TController &C) {
    return Guarded(VIREDE_NO_DATE_TIME, [&] { return C.GetControllerDateTime(); });
}

int32_t SendSetSummerTime(TController &C, double First, double Second) {
    return Guarded(-1, [&] { return C.SendSetSummerTime(First, Second); });
}

int32_t SendSetWinterTime(TController &C, double First, double Second) {
    return Guarded(-1, [&] { return C.SendSetWinterTime(First, Second); });
}

int32_t GetControllerInfo(TController &C, uint16_t *Info) {
    if (!Info) return 0;
    return Guarded(0, [&] {
        TControllerInfo Block;
        if (!C.GetControllerInfo(Block)) return 0;
        std::memcpy(Info, Block.Values, sizeof Block.Values);
        return 1;
    });
}

int32_t SendAutoOpenDoorTimeTable(TController &C, const void *Schedule, int32_t Count) {
    if (!Schedule || Count < 0) return 0;
    return Guarded(0, [&] {
        return C.SendAutoOpenDoorTimeTable(
                   {static_cast<const uint8_t *>(Schedule), static_cast<size_t>(Count)})
                   ? 1
                   : 0;
    });
}

int32_t SendAutoForceCloseDoorTimeTable(TController &C, const void *Schedule, int32_t Count) {
    if (!Schedule || Count < 0) return 0;
    return Guarded(0, [&] {
        return C.SendAutoForceCloseDoorTimeTable(
                   {static_cast<const uint8_t *>(Schedule), static_cast<size_t>(Count)})
                   ? 1
                   : 0;
    });
}

int32_t GetCOM(TController &C, char *Buffer, int32_t Size) {
    return CopyText(C.COM(), Buffer, Size);
}

uint8_t GetConnectMethod(TController &C) { return C.ConnectMethod(); }

int32_t GetHost(TController &C, char *Buffer, int32_t Size) {
    return CopyText(C.Host(), Buffer, Size);
}

uint16_t GetHostPort(TController &C) { return C.HostPort(); }

int32_t GetReadTimeOut(TController &C) { return C.ReadTimeOut(); }

int32_t GetRetrySleep(TController &C) { return C.RetrySleep(); }

int32_t GetRetryTime(TController &C) { return C.RetryTime(); }

int32_t GetVersion(TController &C, char *Buffer, int32_t Size) {
    return CopyText(C.Version(), Buffer, Size);
}

}  // namespace op

}  // namespace virede::library

using virede::library::Registry;

extern "C" {

virede_handle VIREDE_API virede_create(void) {
    try {
        return Registry().Create();
    } catch (...) {
        return nullptr;
    }
}

void VIREDE_API virede_destroy(virede_handle Handle) {
    try {
        Registry().Destroy(Handle);
    } catch (...) {}
}

#define VIREDE_DEFINE_HANDLE_FORM(Result, Name, Fail, Parameters, Arguments)         \
    Result VIREDE_API virede_##Name VIREDE_PREPEND(virede_handle Handle,             \
                                                   VIREDE_STRIP Parameters) {        \
        const std::shared_ptr<virede::TController> C = Registry().Find(Handle);      \
        if (!C) return Fail;                                                         \
        return virede::library::op::Name VIREDE_PREPEND(*C, VIREDE_STRIP Arguments); \
    }
VIREDE_SHARED_OPERATIONS(VIREDE_DEFINE_HANDLE_FORM)
VIREDE_HANDLE_OPERATIONS(VIREDE_DEFINE_HANDLE_FORM)
#undef VIREDE_DEFINE_HANDLE_FORM

}  // extern "C"
