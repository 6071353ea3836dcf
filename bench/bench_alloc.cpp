// Heap allocations per command, counted in this process.
//
// Every command of the link runs against a responder that gives it the
// reply it expects (so the path measured is the successful one), first
// once to warm up (the UDP socket opens on demand), then a number of
// times with the allocation counter armed around the call alone.  Three
// forms:
//   component/udp     TController on the UDP link, statically linked, with
//                     services whose Pause does nothing (the fixed pauses
//                     of the transaction, door and administration
//                     commands take no time)
//   component/serial  the same on the serial link, over a pseudo-terminal
//   handle/udp        the handle API of libvirede.so (texts converted
//                     there); its pauses are real, so the commands that
//                     wait seconds run only outside the short mode
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "Bench.h"
#include "Controller.h"
#include "Responders.h"
#include "virede.h"

namespace virede::bench {

namespace {

// Pauses take no time and boxes are answered with OK at once.
class TNoPauseServices : public TServices {
public:
    // Stands in for the real wait, so the component forms can repeat commands with pauses of
    // seconds as often as the others.
    void Pause(int32_t) override {}
    int32_t MessageBox(const char *, const char *, uint32_t) override { return 1; }
};

// Shared by the component benchmarks and handed over by address. It lives at namespace scope and
// so outlasts the controllers that point to it, and it has no state that one run could leave to
// the next.
TNoPauseServices NoPause;

// --- arguments ------------------------------------------------------------------

const uint8_t Value32[4] = {0x01, 0x02, 0x03, 0x04};
const uint8_t CardRecord[20] = {0,    0,    0, 0, 31, 12, 25,   1,    1,    24,
                                0x34, 0x12, 4, 3, 2,  1,  0x78, 0x56, 0x34, 0x12};
const uint8_t Table11[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t Table16[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// The same four values that TRangeLists carries in its other forms, so the time zone rows differ
// in how the list is handed over and not in its content.
const int32_t Minutes[4] = {480, 540, 720, 780};

// The range lists of SendTimeZone as an Automation client builds them: an
// array of I4 held directly, an array of VARIANTs of mixed types (I4, R8,
// a numeric BSTR, I2), and a variant that refers to the latter.
struct TRangeLists {
    // The members below point into this same object: the arrays at their data, the variants at the
    // arrays, one element at Text. A copy would still point into the original, so the object must
    // stay where it was built.
    int32_t I4Data[4] = {480, 540, 720, 780};
    VIREDE_SAFEARRAY I4Array{};
    VIREDE_VARIANT I4Direct{};

    // Laid out as a BSTR: the byte length stands directly in front of the characters, and the
    // pointer handed out is that of the first character. Three UTF-16 units of 2 bytes make 6; the
    // closing zero is not counted.
    struct {
        uint32_t Bytes = 6;
        uint16_t Units[4] = {'7', '2', '0', 0};
    } Text;
    VIREDE_VARIANT Elements[4] = {};
    VIREDE_SAFEARRAY VariantArray{};
    VIREDE_VARIANT VariantDirect{};
    VIREDE_VARIANT Referring{};

    TRangeLists() {
        I4Array.cDims = 1;
        I4Array.cbElements = sizeof(int32_t);
        I4Array.pvData = I4Data;
        // Four elements, with the lower bound 0.
        I4Array.rgsabound[0] = {4, 0};
        // The type names the elements as well as the array, so a reader can take the values
        // straight from pvData without looking at a type for each one.
        I4Direct.vt = VIREDE_VT_ARRAY | VIREDE_VT_I4;
        I4Direct.u.parray = &I4Array;

        Elements[0].vt = VIREDE_VT_I4;
        Elements[0].u.lVal = 480;
        Elements[1].vt = VIREDE_VT_R8;
        Elements[1].u.dblVal = 540.0;
        Elements[2].vt = VIREDE_VT_BSTR;
        // Points at the characters and not at the start of Text; a reader finds the length in the
        // 4 bytes before them.
        Elements[2].u.bstrVal = Text.Units;
        Elements[3].vt = VIREDE_VT_I2;
        Elements[3].u.iVal = 780;
        VariantArray.cDims = 1;
        // Marks the elements as whole VARIANTs, each with a type of its own, so every value has to
        // be converted by itself.
        VariantArray.fFeatures = VIREDE_FADF_VARIANT;
        VariantArray.cbElements = sizeof(VIREDE_VARIANT);
        VariantArray.pvData = Elements;
        VariantArray.rgsabound[0] = {4, 0};
        VariantDirect.vt = VIREDE_VT_ARRAY | VIREDE_VT_VARIANT;
        VariantDirect.u.parray = &VariantArray;
        // Holds no array, just the address of the variant that does, so the reader has one more
        // step to follow before it reaches the elements.
        Referring.vt = VIREDE_VT_VARIANT | VIREDE_VT_BYREF;
        Referring.u.pvarVal = &VariantDirect;
    }
};

const TRangeLists &Ranges() {
    // Built once, on the first call, and given out by reference, which keeps the pointers inside
    // it valid. The warm-up call in Count makes that first call before anything is counted.
    static const TRangeLists R;
    return R;
}

// --- the commands, on the component -----------------------------------------------
//
// Each gives true when the command gave its result for success.

struct TComponentCommand {
    // Ends the benchmark name and is the row key of the summary table. A command must be spelled
    // the same here and in HandleCommands, or its forms land on separate rows.
    const char *Name;
    // A plain function pointer: the lambdas in the table capture nothing and convert to it, so the
    // call itself adds no allocation to the count.
    bool (*Run)(TController &);
};

// Receives the output of both the component and the handle commands. The commands are judged by
// their return values and the contents are not looked at, so sharing one buffer does no harm while
// the benchmarks run one after another.
uint8_t Scratch[256];

// The order here is the order of registration, and so decides the order of the rows in the
// summary.
const TComponentCommand ComponentCommands[] = {
    {"SendPCTime", [](TController &C) { return C.SendPCTime() == 1; }},
    {"GetControllerDateTime",
     [](TController &C) {
         const double V = C.GetControllerDateTime();
         // A finite number is not enough for success: 36892.0 is refused too.
         return std::isfinite(V) && V != 36892.0;
     }},
    {"SendSetSummerTime",
     [](TController &C) { return C.SendSetSummerTime(45383.125, 45593.125) == 1; }},
    {"SendSetWinterTime",
     [](TController &C) { return C.SendSetWinterTime(45593.125, 45747.125) == 1; }},
    {"AddSortedCardA",
     [](TController &C) {
         // Both dates are left empty and the last flag is off; the next entry gives both dates and
         // sets the flag. The two rows count the two ways through the same command separately.
         return C.AddSortedCardA(7, 12345678, Value32, false, 0x1234, {}, {}, false) == 1;
     }},
    {"AddSortedCardA/dates+alt",
     [](TController &C) {
         return C.AddSortedCardA(7, 12345678, Value32, true, 0x1234, "240101", "251231", true) == 1;
     }},
    {"AddSortedCardB", [](TController &C) { return C.AddSortedCardB(8, CardRecord) == 1; }},
    {"AddUnSortedCardA",
     [](TController &C) {
         return C.AddUnSortedCardA(87654321, Value32, true, 7, "240101", "251231") == 1;
     }},
    {"AddUnSortedCardB",
     [](TController &C) { return C.AddUnSortedCardB(87654321, CardRecord) == 1; }},
    {"ReadTransaction+ack", [](TController &C) { return C.ReadTransaction(Scratch) == 1; }},
    {"SetDoorOpenTime", [](TController &C) { return C.SetDoorOpenTime(1, 5, 0) == 1; }},
    {"SetDoorOpenMode", [](TController &C) { return C.SetDoorOpenMode(1, 2); }},
    {"ForceCloseDoorNow", [](TController &C) { return C.ForceCloseDoorNow(1); }},
    {"ForceOpenDoorNow", [](TController &C) { return C.ForceOpenDoorNow(1); }},
    {"GetDoorStatus", [](TController &C) { return C.GetDoorStatus(1, Scratch); }},
    {"OpenDoorNow", [](TController &C) { return C.OpenDoorNow(1, 0, 0); }},
    {"ResumeDoorNormalNow", [](TController &C) { return C.ResumeDoorNormalNow(1); }},
    {"SendTimeZone/I4 array",
     [](TController &C) { return C.SendTimeZone(3, 2, Ranges().I4Direct) == 1; }},
    {"SendTimeZone/VARIANT array",
     [](TController &C) { return C.SendTimeZone(3, 2, Ranges().VariantDirect) == 1; }},
    {"SendTimeZone/by reference",
     [](TController &C) { return C.SendTimeZone(3, 2, Ranges().Referring) == 1; }},
    {"SendTimeZoneMinutes",
     [](TController &C) { return C.SendTimeZoneMinutes(3, 2, Minutes) == 1; }},
    {"SendTimeTable", [](TController &C) { return C.SendTimeTable(2, Table11) == 1; }},
    {"SendHoliday", [](TController &C) { return C.SendHoliday(24, 12, 25, 1) == 1; }},
    {"SendPinDisableTimeTable",
     [](TController &C) { return C.SendPinDisableTimeTable(Table16) == 1; }},
    {"SendAutoOpenDoorTimeTable",
     [](TController &C) { return C.SendAutoOpenDoorTimeTable(Table16); }},
    {"SendAutoForceCloseDoorTimeTable",
     [](TController &C) { return C.SendAutoForceCloseDoorTimeTable(Table16); }},
    {"SendAntiPassBack", [](TController &C) { return C.SendAntiPassBack(0x0102, 3, 4) == 1; }},
    {"SendGroup", [](TController &C) { return C.SendGroup(5, 0xA55A, Table16) == 1; }},
    {"SetAllowAnyCard", [](TController &C) { return C.SetAllowAnyCard(true); }},
    {"ResetController", [](TController &C) { return C.ResetController() == 1; }},
    {"SendSetDeviceID", [](TController &C) { return C.SendSetDeviceID(1, 2, "GATE0001") == 1; }},
    {"BeginSetDeviceID", [](TController &C) { return C.BeginSetDeviceID(); }},
    {"EndSetDeviceID", [](TController &C) { return C.EndSetDeviceID(); }},
    {"SendSetControllerID", [](TController &C) { return C.SendSetControllerID(9, "GATE") == 1; }},
    {"SendSetLCDText", [](TController &C) { return C.SendSetLCDText("Welcome") == 1; }},
    {"GetControllerInfo",
     [](TController &C) {
         TControllerInfo Info;
         return C.GetControllerInfo(Info);
     }},
    {"DirectSend+DirectReceive",
     [](TController &C) {
         C.DirectSend(ResetRequest, sizeof ResetRequest);
         // The code 0x02 of ResetRequest has no case of its own in BuildReply and gets the plain
         // acknowledgement: 6 bytes of frame and one status byte make 7. A request that was not
         // sent shows up here as a missing reply.
         return C.DirectReceive(Scratch) == 7;
     }},
};

// --- the commands, through the handle API -------------------------------------------

struct THandleCommand {
    const char *Name;
    bool (*Run)(virede_handle);
    // In milliseconds. Read only at registration, where it decides how often the command runs and
    // whether the short mode leaves it out; it causes no pause itself. A command that gains a long
    // pause needs its value raised here, or it is repeated as often as the quick ones.
    int PauseMs;  // the fixed pauses the command makes
};

// Output of GetControllerInfo, kept outside the lambda as Scratch is; the values are not looked
// at.
uint16_t InfoValues[7];

// The same commands and names as in ComponentCommands, but card numbers travel as text and lists
// as pointers, so the conversions inside the library are part of what is counted.
const THandleCommand HandleCommands[] = {
    {"SendPCTime", [](virede_handle H) { return virede_SendPCTime(H) == 1; }, 0},
    {"GetControllerDateTime",
     [](virede_handle H) {
         const double V = virede_GetControllerDateTime(H);
         // The handle API has one more value that stands for no reading, so the check excludes it
         // as well.
         return std::isfinite(V) && V != 36892.0 && V != VIREDE_NO_DATE_TIME;
     },
     0},
    {"SendSetSummerTime",
     [](virede_handle H) { return virede_SendSetSummerTime(H, 45383.125, 45593.125) == 1; }, 0},
    {"SendSetWinterTime",
     [](virede_handle H) { return virede_SendSetWinterTime(H, 45593.125, 45747.125) == 1; }, 0},
    {"AddSortedCardA",
     [](virede_handle H) {
         // The card number in decimal and no dates, given as null pointers.
         return virede_AddSortedCardA(H, 7, "12345678", Value32, 0, 0x1234, nullptr, nullptr, 0) ==
                1;
     },
     0},
    {"AddSortedCardA/dates+alt",
     [](virede_handle H) {
         // $BC614E is 12345678 in hexadecimal, the card of the entry above, so this row takes the
         // other spelling of the number through the conversion.
         return virede_AddSortedCardA(H, 7, "$BC614E", Value32, 1, 0x1234, "240101", "251231", 1) ==
                1;
     },
     0},
    {"AddSortedCardB", [](virede_handle H) { return virede_AddSortedCardB(H, 8, CardRecord) == 1; },
     0},
    {"AddUnSortedCardA",
     [](virede_handle H) {
         return virede_AddUnSortedCardA(H, "87654321", Value32, 1, 7, "240101", "251231") == 1;
     },
     0},
    {"AddUnSortedCardB",
     [](virede_handle H) { return virede_AddUnSortedCardB(H, "87654321", CardRecord) == 1; }, 0},
    {"ReadTransaction+ack", [](virede_handle H) { return virede_ReadTransaction(H, Scratch) == 1; },
     50},
    {"SetDoorOpenTime", [](virede_handle H) { return virede_SetDoorOpenTime(H, 1, 5, 0) == 1; }, 0},
    {"SetDoorOpenMode", [](virede_handle H) { return virede_SetDoorOpenMode(H, 1, 2) == 1; }, 0},
    {"ForceCloseDoorNow", [](virede_handle H) { return virede_ForceCloseDoorNow(H, 1) == 1; }, 0},
    {"ForceOpenDoorNow", [](virede_handle H) { return virede_ForceOpenDoorNow(H, 1) == 1; }, 0},
    {"GetDoorStatus", [](virede_handle H) { return virede_GetDoorStatus(H, 1, Scratch) == 1; },
     100},
    {"OpenDoorNow", [](virede_handle H) { return virede_OpenDoorNow(H, 1, 0, 0) == 1; }, 0},
    {"ResumeDoorNormalNow", [](virede_handle H) { return virede_ResumeDoorNormalNow(H, 1) == 1; },
     0},
    {"SendTimeZone/I4 array",
     [](virede_handle H) { return virede_SendTimeZone(H, 3, 2, &Ranges().I4Direct) == 1; }, 0},
    {"SendTimeZone/VARIANT array",
     [](virede_handle H) { return virede_SendTimeZone(H, 3, 2, &Ranges().VariantDirect) == 1; }, 0},
    {"SendTimeZone/by reference",
     [](virede_handle H) { return virede_SendTimeZone(H, 3, 2, &Ranges().Referring) == 1; }, 0},
    {"SendTimeZoneMinutes",
     [](virede_handle H) { return virede_SendTimeZoneMinutes(H, 3, 2, Minutes) == 1; }, 0},
    {"SendTimeTable", [](virede_handle H) { return virede_SendTimeTable(H, 2, Table11) == 1; }, 0},
    {"SendHoliday", [](virede_handle H) { return virede_SendHoliday(H, 24, 12, 25, 1) == 1; }, 0},
    {"SendPinDisableTimeTable",
     [](virede_handle H) { return virede_SendPinDisableTimeTable(H, Table16) == 1; }, 0},
    {"SendAutoOpenDoorTimeTable",
     [](virede_handle H) { return virede_SendAutoOpenDoorTimeTable(H, Table16, 16) == 1; }, 0},
    {"SendAutoForceCloseDoorTimeTable",
     [](virede_handle H) { return virede_SendAutoForceCloseDoorTimeTable(H, Table16, 16) == 1; },
     0},
    {"SendAntiPassBack",
     [](virede_handle H) { return virede_SendAntiPassBack(H, 0x0102, 3, 4) == 1; }, 0},
    {"SendGroup", [](virede_handle H) { return virede_SendGroup(H, 5, 0xA55A, Table16) == 1; }, 0},
    {"SetAllowAnyCard", [](virede_handle H) { return virede_SetAllowAnyCard(H, 1) == 1; }, 0},
    {"ResetController", [](virede_handle H) { return virede_ResetController(H) == 1; }, 0},
    {"SendSetDeviceID",
     [](virede_handle H) { return virede_SendSetDeviceID(H, 1, 2, "GATE0001") == 1; }, 2000},
    {"BeginSetDeviceID", [](virede_handle H) { return virede_BeginSetDeviceID(H) == 1; }, 0},
    {"EndSetDeviceID", [](virede_handle H) { return virede_EndSetDeviceID(H) == 1; }, 0},
    {"SendSetControllerID",
     [](virede_handle H) { return virede_SendSetControllerID(H, 9, "GATE") == 1; }, 2000},
    {"SendSetLCDText", [](virede_handle H) { return virede_SendSetLCDText(H, "Welcome") == 1; }, 0},
    {"GetControllerInfo",
     [](virede_handle H) { return virede_GetControllerInfo(H, InfoValues) == 1; }, 0},
    {"DirectSend+DirectReceive",
     [](virede_handle H) {
         virede_DirectSend(H, ResetRequest, sizeof ResetRequest);
         return virede_DirectReceive(H, Scratch) == 7;
     },
     0},
};

// --- the measurement ------------------------------------------------------------------

template <typename F>
void Count(benchmark::State &State, const std::string &Form, const char *Name, F &&Run) {
    // Returning right after SkipWithError leaves the command out of the allocation table. The
    // reporter in the main program collects the error and turns it into exit status 1.
    if (!Run()) {  // warm-up, and the check that the reply was the expected one
        State.SkipWithError("the command did not succeed");
        return;
    }
    // Summed while the counter is disarmed, so neither this bookkeeping nor that of the framework
    // enters the figure.
    TAllocationCount Total;
    uint64_t Calls = 0;
    bool Succeeded = true;
    for (auto _ : State) {
        bool Ok = false;
        // The result leaves through Ok because CountAllocations returns the counts and drops what
        // its body gives. The counter belongs to this thread, so what the responder thread
        // allocates is not included.
        const TAllocationCount C = CountAllocations([&] { Ok = Run(); });
        Total.Allocations += C.Allocations;
        Total.Frees += C.Frees;
        Total.Bytes += C.Bytes;
        // One failure is remembered to the end of the loop, so a single failed call among 200
        // still rejects the whole run.
        Succeeded = Succeeded && Ok;
        ++Calls;
    }
    // A failed command may have left early, and its count would say nothing about the successful
    // path, so no figure is reported.
    if (!Succeeded) {
        State.SkipWithError("the command did not succeed");
        return;
    }
    // Calls is at least 1, because every registration fixes an iteration count of 1 or more. The
    // fraction is kept: one allocation in 200 calls gives 0.005, which is still above 0 and so
    // still trips the zero-allocation check.
    const double PerCommand = static_cast<double>(Total.Allocations) / static_cast<double>(Calls);
    const double Bytes = static_cast<double>(Total.Bytes) / static_cast<double>(Calls);
    State.counters["allocs_per_cmd"] = PerCommand;
    State.counters["frees_per_cmd"] = static_cast<double>(Total.Frees) / static_cast<double>(Calls);
    State.counters["bytes_per_cmd"] = Bytes;
    ReportAllocations(Form, Name, PerCommand, Bytes);
}

void ComponentUdp(benchmark::State &State, const TComponentCommand *Command) {
    // Declared before the controller and therefore destroyed after it, so the port is served for
    // as long as the controller exists.
    TUdpResponder Responder(TReplies::PerCommand);
    TController C;
    C.SetServices(&NoPause);
    C.SetConnectMethod(cmTCPIP);
    C.SetHostPort(Responder.Port());
    C.SetReadTimeOut(1000);
    Count(State, "component/udp", Command->Name, [&] { return Command->Run(C); });
}

void ComponentSerial(benchmark::State &State, const TComponentCommand *Command) {
    TPtyResponder Responder(TReplies::PerCommand);
    TController C;
    C.SetServices(&NoPause);
    C.SetCOM(Responder.SlavePath());
    C.SetRetrySleep(1);
    // Opened here and not left to the first command, so that a terminal that does not open is
    // reported as such and not as a failed command. On the early return the destructors do the
    // cleaning up.
    if (!C.Connect()) {
        State.SkipWithError("the pseudo-terminal did not open");
        return;
    }
    Count(State, "component/serial", Command->Name, [&] { return Command->Run(C); });
    // Closes the slave side while the responder still runs, before its destructor closes the
    // master.
    C.Disconnect();
}

void HandleUdp(benchmark::State &State, const THandleCommand *Command) {
    TUdpResponder Responder(TReplies::PerCommand);
    // Created before and destroyed after the counted calls, so the cost of the handle itself stays
    // out of the figure. No services are replaced here, which is why the pauses are real.
    virede_handle H = virede_create();
    virede_SetConnectMethod(H, VIREDE_CM_TCPIP);
    virede_SetHostPort(H, Responder.Port());
    virede_SetReadTimeOut(H, 1000);
    Count(State, "handle/udp", Command->Name, [&] { return Command->Run(H); });
    // Reached after a failed command too, since Count reports the failure and returns normally.
    // The handle is gone before the responder stops.
    virede_destroy(H);
}

// The counter itself: it must see an allocation of operator new in this
// program, a malloc inside the C library, and one inside libvirede.so (a
// host name too long for the string's own buffer).  Without this a
// counter that saw nothing would report zeros everywhere.
void BM_Alloc_CounterSelfCheck(benchmark::State &State) {
    virede_handle H = virede_create();
    uint64_t New = 0, Malloc = 0, Library = 0;
    for (auto _ : State) {
        New = CountAllocations([] {
                  // One hundred characters do not fit the string's own buffer, so both the object
                  // and its text come from the heap.
                  auto *P = new std::string(100, 'x');
                  // The compiler may remove a matching new and delete whose result is unused; this
                  // keeps the pair in place, without which the check could read 0.
                  benchmark::DoNotOptimize(P);
                  delete P;
              }).Allocations;
        Malloc = CountAllocations([] {
                     // The malloc call is made inside the C library, so a count here shows that
                     // the replacement also serves callers that this program did not compile.
                     char *P = ::strdup("a text for the C library to copy");
                     benchmark::DoNotOptimize(P);
                     std::free(P);
                 }).Allocations;
        // A first label of 70 characters: longer than DNS allows, so it can
        // never become a query (made before the count starts).
        const std::string Host = std::string(70, 'x') + ".invalid";
        // The text exists already and goes in as a bare pointer, so what is counted here was
        // allocated within the call.
        Library = CountAllocations([&] { virede_SetHost(H, Host.c_str()); }).Allocations;
    }
    virede_destroy(H);
    State.counters["operator_new"] = static_cast<double>(New);
    State.counters["malloc"] = static_cast<double>(Malloc);
    State.counters["in_library"] = static_cast<double>(Library);
    // One source that stays at 0 is enough to fail, because each stands for a different way into
    // the counter. The error makes the program end with status 1, even without the option that
    // demands zero allocations.
    if (New == 0 || Malloc == 0 || Library == 0)
        State.SkipWithError("the allocation counter saw nothing");
}

}  // namespace

void RegisterAllocationBenchmarks(const TBenchOptions &Options) {
    benchmark::RegisterBenchmark("BM_Alloc_CounterSelfCheck", BM_Alloc_CounterSelfCheck)
        ->Iterations(1);
    // A fixed count keeps the framework from choosing its own and calling the function again while
    // it settles.
    const int UdpIterations = Options.Smoke ? 3 : 200;
    // Far fewer than on UDP, since a serial read ends only when the line has been silent for a
    // while, and each call has to wait for that.
    const int SerialIterations = Options.Smoke ? 1 : 5;
    // The loop variable must stay a reference: the address of the table entry is stored with the
    // benchmark and used when it runs, after this function has returned. The address of a copy
    // would be dangling by then.
    for (const TComponentCommand &C : ComponentCommands)
        benchmark::RegisterBenchmark(("BM_Alloc/component/udp/" + std::string(C.Name)).c_str(),
                                     ComponentUdp, &C)
            ->Iterations(UdpIterations)
            ->Unit(benchmark::kMicrosecond);
    for (const TComponentCommand &C : ComponentCommands)
        benchmark::RegisterBenchmark(("BM_Alloc/component/serial/" + std::string(C.Name)).c_str(),
                                     ComponentSerial, &C)
            ->Iterations(SerialIterations)
            ->Unit(benchmark::kMillisecond);
    for (const THandleCommand &C : HandleCommands) {
        // A command that waits seconds runs once, and not in the short mode.
        if (C.PauseMs >= 1000 && Options.Smoke) continue;
        // In the full run a pause of 2000 ms gives 1 iteration, one of 50 or 100 ms gives 5, and
        // none gives 200. In the short mode the first kind was left out above, and the others run
        // 1 and 3 times.
        const int Iterations = C.PauseMs >= 1000 ? 1
                               : C.PauseMs > 0   ? (Options.Smoke ? 1 : 5)
                                                 : UdpIterations;
        benchmark::RegisterBenchmark(("BM_Alloc/handle/udp/" + std::string(C.Name)).c_str(),
                                     HandleUdp, &C)
            ->Iterations(Iterations)
            ->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace virede::bench
