// Attendance: who was seen in a window of received_at (the time the
// events' from/to filters use), with each person's first and last event
// and their granted and denied counts, as JSON and as a CSV download.
// Right: Read, as the history.
#include <cstdio>
#include <ctime>

#include "gateway/api/ApiInternal.h"
#include "common/CsvText.h"
#include "common/TimeText.h"

namespace virede::gateway::api {

namespace {

constexpr int64_t DayMs = 24 * 3600 * 1000LL;
constexpr int64_t MaxDays = 31;

// Milliseconds since 1970 of a time in the stored form (what the query
// parser makes of from= and to=), or of UtcNow().
int64_t MsOf(const std::string &Stored) {
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, Milli = 0;
    std::sscanf(Stored.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d", &Year, &Month, &Day, &Hour, &Minute,
                &Second, &Milli);
    std::tm T{};
    T.tm_year = Year - 1900;
    T.tm_mon = Month - 1;
    T.tm_mday = Day;
    T.tm_hour = Hour;
    T.tm_min = Minute;
    T.tm_sec = Second;
    return static_cast<int64_t>(timegm(&T)) * 1000 + Milli;
}

std::string TextOf(int64_t Ms) {
    return common::UtcText(std::chrono::system_clock::time_point(std::chrono::milliseconds(Ms)));
}

// The window of the query: to= (default now) and from= (default a day
// before to); false with a 400 given when it is reversed or too long.
bool WindowOf(TCall &Call, TAttendanceFilter &F) {
    F.To = Call.Query.value("to", common::UtcNow());
    F.From = Call.Query.value("from", TextOf(MsOf(F.To) - DayMs));
    const int64_t Span = MsOf(F.To) - MsOf(F.From);
    if (Span < 0) {
        SendError(Call.Response, 400, "bad input",
                  "to (" + F.To + ") is before from (" + F.From + ")");
        return false;
    }
    if (Span > MaxDays * DayMs) {
        SendError(Call.Response, 400, "bad input",
                  "from " + F.From + " to " + F.To + " is longer than " + std::to_string(MaxDays) +
                      " days; ask for a shorter window");
        return false;
    }
    if (Call.Query.contains("person")) F.Person = Call.Query["person"].get<int64_t>();
    F.Controller = Call.Query.value("controller", std::string());
    return true;
}

json SightingJson(const TSighting &S) {
    return {{"at", S.At},
            {"controller", S.Controller},
            {"door", S.Door ? json(S.Door) : json(nullptr)},
            {"event", S.Event}};
}

}  // namespace

void HandleAttendance(TContext &Context, TCall &Call) {
    TAttendanceFilter F;
    if (!WindowOf(Call, F)) return;
    json People = json::array();
    for (const TAttendanceRow &R : Context.Store.Attendance(F))
        People.push_back({{"person", {{"id", R.Person}, {"name", R.Name}}},
                          {"first", SightingJson(R.First)},
                          {"last", SightingJson(R.Last)},
                          {"granted", R.Granted},
                          {"denied", R.Denied}});
    SendJson(Call.Response, 200, {{"from", F.From}, {"to", F.To}, {"people", std::move(People)}});
}

void HandleAttendanceCsv(TContext &Context, TCall &Call) {
    TAttendanceFilter F;
    if (!WindowOf(Call, F)) return;
    std::string Out =
        "person_id,person_name,first_at,first_controller,first_door,last_at,last_controller,"
        "last_door,granted,denied\r\n";
    const auto Sighting = [&Out](const TSighting &S) {
        Out += ',';
        common::AppendCsvField(Out, S.At);
        Out += ',';
        common::AppendCsvField(Out, S.Controller);
        Out += ',';
        if (S.Door) Out += std::to_string(S.Door);
    };
    for (const TAttendanceRow &R : Context.Store.Attendance(F)) {
        Out += std::to_string(R.Person);
        Out += ',';
        common::AppendCsvField(Out, R.Name);
        Sighting(R.First);
        Sighting(R.Last);
        Out += ',' + std::to_string(R.Granted) + ',' + std::to_string(R.Denied) + "\r\n";
    }
    Call.Response.status = 200;
    Call.Response.body = std::move(Out);
    Call.Response.set_header("Content-Type", "text/csv; charset=utf-8");
    Call.Response.set_header("Content-Disposition", "attachment; filename=\"attendance.csv\"");
}

}  // namespace virede::gateway::api
