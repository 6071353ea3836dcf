#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "Clock.h"

namespace virede::platform {

namespace {

// What decides the local zone: the TZ text and the zone file it names (or
// /etc/localtime without TZ), by identity and time of change.
struct TZoneSource {
    bool HasTz = false;
    char Tz[256] = {};
    bool TooLong = false;
    bool HasFile = false;
    dev_t Device = 0;
    ino_t Inode = 0;
    timespec Changed{};
    off_t Size = 0;
};

TZoneSource CurrentZoneSource() {
    TZoneSource S;
    const char *Tz = std::getenv("TZ");
    const char *File = "/etc/localtime";
    char Path[512];
    if (Tz) {
        S.HasTz = true;
        const size_t N = std::strlen(Tz);
        S.TooLong = N >= sizeof S.Tz;
        std::memcpy(S.Tz, Tz, S.TooLong ? sizeof S.Tz - 1 : N);
        const char *Name = Tz[0] == ':' ? Tz + 1 : Tz;
        if (Name[0] == '/') {
            File = Name;
        } else {
            const char *Dir = std::getenv("TZDIR");
            std::snprintf(Path, sizeof Path, "%s/%s", Dir && *Dir ? Dir : "/usr/share/zoneinfo",
                          *Name ? Name : "UTC");
            File = Path;
        }
    }
    struct stat St {};
    if (::stat(File, &St) == 0) {
        S.HasFile = true;
        S.Device = St.st_dev;
        S.Inode = St.st_ino;
        S.Changed = St.st_mtim;
        S.Size = St.st_size;
    }
    return S;
}

bool Same(const TZoneSource &A, const TZoneSource &B) {
    return A.HasTz == B.HasTz && !A.TooLong && !B.TooLong && std::strcmp(A.Tz, B.Tz) == 0 &&
           A.HasFile == B.HasFile && A.Device == B.Device && A.Inode == B.Inode &&
           A.Changed.tv_sec == B.Changed.tv_sec && A.Changed.tv_nsec == B.Changed.tv_nsec &&
           A.Size == B.Size;
}

std::mutex ZoneMutex;
bool ZoneRead = false;
TZoneSource LastZone;

// localtime_r reads the zone (TZ, the zone file) only once per process:
// read it again whenever what decides it has changed, so that a
// long-running host follows a change of zone or of its daylight rules.
// tzset itself is called only then, as it allocates on every call.
void FollowZoneChanges() {
    const TZoneSource Now = CurrentZoneSource();
    std::lock_guard Lock(ZoneMutex);
    if (ZoneRead && Same(Now, LastZone)) return;
    tzset();
    LastZone = Now;
    ZoneRead = true;
}

}  // namespace

TLocalTime LocalTime() {
    timespec Now{};
    clock_gettime(CLOCK_REALTIME, &Now);
    time_t Seconds = Now.tv_sec;
    FollowZoneChanges();
    tm Local{};
    localtime_r(&Seconds, &Local);
    TLocalTime T{};
    T.Year = static_cast<uint16_t>(Local.tm_year + 1900);
    T.Month = static_cast<uint8_t>(Local.tm_mon + 1);
    T.Day = static_cast<uint8_t>(Local.tm_mday);
    T.DayOfWeek = static_cast<uint8_t>(Local.tm_wday);
    T.Hour = static_cast<uint8_t>(Local.tm_hour);
    T.Minute = static_cast<uint8_t>(Local.tm_min);
    T.Second = static_cast<uint8_t>(Local.tm_sec > 59 ? 59 : Local.tm_sec);
    T.Millisecond = static_cast<uint16_t>(Now.tv_nsec / 1000000L);
    return T;
}

TLocalSeparators LocalSeparators() { return {'-', ':', '.'}; }

}  // namespace virede::platform
