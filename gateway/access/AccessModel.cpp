/*
 * Works out which cards a controller must hold and where groups disagree about one card.
 * ComputeList picks the groups naming the controller, walks the enabled people through those
 * groups and their cards, and narrows each combination to one validity period. Combinations for
 * the same card number are merged into one entry or reported as a conflict. FindConflicts repeats
 * this for each controller named by a group and keeps only the conflicts. Nothing is stored
 * between calls, and dates are compared as text, which relies on the zero-padded "YYYY-MM-DD"
 * form.
 */
#include "gateway/access/AccessModel.h"

#include <algorithm>
#include <map>
#include <set>

#include "common/TimeForms.h"

namespace virede::gateway::access {

std::string NextDay(const std::string &Day) {
    auto D = common::ParseDate(Day);
    if (!D) return Day;
    // Carries over month and year ends: "2023-12-31" becomes day 32, then day 1 of month 13, then
    // "2024-01-01".
    if (++D->Day > common::DaysInMonth(D->Year, D->Month)) {
        D->Day = 1;
        if (++D->Month > 12) {
            D->Month = 1;
            ++D->Year;
        }
    }
    const auto Two = [](int32_t N) { return std::string(N < 10 ? "0" : "") + std::to_string(N); };
    // Without four digits, text order would no longer be date order.
    std::string Year = std::to_string(D->Year);
    while (Year.size() < 4) Year.insert(Year.begin(), '0');
    return Year + "-" + Two(D->Month) + "-" + Two(D->Day);
}

namespace {

struct TPeriod {
    TDay From, Until;
};

// The later of two starts and the earlier of two ends (none: open).
void Narrow(TPeriod &P, const TDay &From, const TDay &Until) {
    // An open bound gives way to a set one, and a set one only moves inwards.
    if (From && (!P.From || *From > *P.From)) P.From = From;
    if (Until && (!P.Until || *Until < *P.Until)) P.Until = Until;
}

// Both ends are inclusive, so equal dates leave a valid single day; a period with an open end is
// never empty.
bool Empty(const TPeriod &P) { return P.From && P.Until && *P.From > *P.Until; }

// Whether A and B overlap or B starts the day after A ends (or the other
// way round): their union is then one period.
bool Joinable(const TPeriod &A, const TPeriod &B) {
    const auto Before = [](const TPeriod &X,
                           const TPeriod &Y) {  // X ends before Y starts, with a gap
        // If X ends 2024-01-31, a Y starting 2024-02-01 touches it, while one starting 2024-02-02
        // leaves a gap.
        return X.Until && Y.From && NextDay(*X.Until) < *Y.From;
    };
    return !Before(A, B) && !Before(B, A);
}

std::string Values(const TGroup &G) {
    return "value16=" + std::to_string(G.Value16) + " value32=" + std::to_string(G.Value32);
}

std::string Span(const TPeriod &P) {
    return (P.From ? *P.From : std::string("open")) + ".." +
           (P.Until ? *P.Until : std::string("open"));
}

}  // namespace

TControllerList ComputeList(const TAccessData &Data, const std::string &Controller) {
    // The pointers refer into Data.Groups, so Data must stay unchanged during the call.
    std::map<std::string, const TGroup *> Groups;
    for (const TGroup &G : Data.Groups)
        if (std::find(G.Controllers.begin(), G.Controllers.end(), Controller) !=
            G.Controllers.end())
            Groups[G.Name] = &G;
    struct TFound {
        TEntry Entry;
        TPeriod Period;
        const TGroup *Group = nullptr;
    };
    // Keyed by card number, which gives the entries their ascending order.
    std::map<uint32_t, TFound> Cards;
    TControllerList List;
    // Card and later group already reported, so meeting the same pair again adds no second
    // conflict.
    std::set<std::pair<uint32_t, std::string>> Reported;
    for (const TPerson &P : Data.People) {
        if (!P.Enabled) continue;
        for (const std::string &Name : P.Groups) {
            const auto G = Groups.find(Name);
            if (G == Groups.end()) continue;
            const TGroup &Group = *G->second;
            for (const TCard &C : P.Cards) {
                TPeriod Period;
                Narrow(Period, P.ValidFrom, P.ValidUntil);
                Narrow(Period, C.ValidFrom, C.ValidUntil);
                Narrow(Period, Group.ValidFrom, Group.ValidUntil);
                if (Empty(Period)) continue;
                const auto It = Cards.find(C.Number);
                if (It == Cards.end()) {
                    Cards[C.Number] = {
                        {C.Number, Group.Value16, Group.Value32, Period.From, Period.Until, P.Id},
                        Period,
                        &Group};
                    continue;
                }
                // The card was met before, through another group or another person; the entry
                // keeps the first one's person id.
                TFound &Found = It->second;
                std::string Why;
                if (Found.Group->Value16 != Group.Value16 || Found.Group->Value32 != Group.Value32)
                    Why = "card " + std::to_string(C.Number) + " on controller '" + Controller +
                          "': group '" + Found.Group->Name + "' gives " + Values(*Found.Group) +
                          ", group '" + Group.Name + "' gives " + Values(Group);
                else if (!Joinable(Found.Period, Period))
                    Why = "card " + std::to_string(C.Number) + " on controller '" + Controller +
                          "': group '" + Found.Group->Name + "' gives it " + Span(Found.Period) +
                          ", group '" + Group.Name + "' " + Span(Period) +
                          ": one entry cannot hold two periods with a gap between them";
                if (!Why.empty()) {
                    if (Reported.insert({C.Number, Group.Name}).second)
                        List.Conflicts.push_back(
                            {Controller, C.Number, Found.Group->Name, Group.Name, Why});
                    // The earlier entry stays in the list unchanged, even though a conflict is
                    // reported.
                    continue;
                }
                // The union of two joinable periods.
                if (!Period.From || (Found.Period.From && *Period.From < *Found.Period.From))
                    Found.Period.From = Period.From;
                // An open end wins here, unlike in Narrow: 2024-01-01..2024-01-31 joined with
                // 2024-02-01..open gives 2024-01-01..open.
                if (!Period.Until || (Found.Period.Until && *Period.Until > *Found.Period.Until))
                    Found.Period.Until = Period.Until;
                Found.Entry.ValidFrom = Found.Period.From;
                Found.Entry.ValidUntil = Found.Period.Until;
            }
        }
    }
    for (auto &[Number, Found] : Cards) List.Entries.push_back(Found.Entry);
    return List;
}

std::vector<TConflict> FindConflicts(const TAccessData &Data) {
    // A set, so a controller named by several groups is computed once and the conflicts come in
    // controller name order.
    std::set<std::string> Controllers;
    for (const TGroup &G : Data.Groups)
        Controllers.insert(G.Controllers.begin(), G.Controllers.end());
    std::vector<TConflict> All;
    for (const std::string &C : Controllers) {
        TControllerList List = ComputeList(Data, C);
        All.insert(All.end(), List.Conflicts.begin(), List.Conflicts.end());
    }
    return All;
}

}  // namespace virede::gateway::access
