// Clock commands: set the controller's clock from the computer's, read it
// back, and give the controller its summer-time and winter-time settings.
#include "BasicCom.h"
#include "Clock.h"
#include "Conversions.h"

namespace virede {

// The computer's local clock, to the second (the milliseconds are dropped),
// with the Sunday-based day of week.  Status result.
int32_t TBasicCom::SendPCTime() {
    EncodePCTime(platform::LocalTime(), BeginFrame(ccSendPCTime, 7));
    return StatusResult(Exchange());
}

// The controller answers with a 12-byte frame carrying year - 2000, month,
// day, hour, minute and second in bytes 5 to 10.  Any other reply gives
// 2001-01-01 00:00:00.000; a 12-byte reply that is no real date and time
// raises EConvertError.
TDateTime TBasicCom::GetControllerDateTime() {
    BeginFrame(ccGetControllerDateTime, 0);
    if (Exchange() != 12) return NoControllerDateTime;
    const uint8_t *R = FRecvBuf;
    return ComposeDateTime(R[5] + 2000, R[6], R[7], R[8], R[9], R[10], 0);
}

int32_t TBasicCom::SendSetSummerTime(TDateTime First, TDateTime Second) {
    return SendSeasonTime(1, First, Second);
}

int32_t TBasicCom::SendSetWinterTime(TDateTime First, TDateTime Second) {
    return SendSeasonTime(0, First, Second);
}

// One frame for both seasons.  The first date-time goes as year - 2000,
// month, day, hour, minute; the second as the low 8 bits of the full year,
// month, day, ISO day of week, hour, minute.  Seconds are not sent and no
// field is checked.  Status result.
int32_t TBasicCom::SendSeasonTime(uint8_t Summer, TDateTime First, TDateTime Second) {
    const TDateTimeFields A = SplitDateTime(First);
    const TDateTimeFields B = SplitDateTime(Second);
    uint8_t *P = BeginFrame(ccSendSetSeasonTime, 12);
    P[0] = Summer;
    P[1] = static_cast<uint8_t>(A.Year - 2000);
    P[2] = A.Month;
    P[3] = A.Day;
    P[4] = A.Hour;
    P[5] = A.Minute;
    P[6] = static_cast<uint8_t>(B.Year);
    P[7] = B.Month;
    P[8] = B.Day;
    P[9] = IsoDayOfWeek(B.DayOfWeek);
    P[10] = B.Hour;
    P[11] = B.Minute;
    return StatusResult(Exchange());
}

}  // namespace virede
