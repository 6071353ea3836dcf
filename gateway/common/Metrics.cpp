/*
 * Escapes label values and keeps the list of callbacks that write metrics; Add and Remove change
 * the list, Write runs through it, under one mutex.
 */
#include "gateway/common/Metrics.h"

#include <algorithm>
#include <utility>

namespace virede::gateway {

std::string EscapeLabel(const std::string &Value) {
    std::string Out;
    Out.reserve(Value.size());
    for (char C : Value) {
        if (C == '\\')
            Out += "\\\\";
        else if (C == '"')
            Out += "\\\"";
        else if (C == '\n')
            Out += "\\n";
        else
            Out += C;
    }
    return Out;
}

int TMetrics::Add(TPart Part) {
    std::lock_guard Lock(FMutex);
    // Handles start at 1; Remove leaves FNext alone, so they are not reused.
    FParts.emplace_back(++FNext, std::move(Part));
    return FNext;
}

void TMetrics::Remove(int Handle) {
    std::lock_guard Lock(FMutex);
    FParts.erase(std::remove_if(FParts.begin(), FParts.end(),
                                [&](const auto &P) { return P.first == Handle; }),
                 FParts.end());
}

void TMetrics::Write(TMetricsWriter &Out) const {
    std::lock_guard Lock(FMutex);
    // A Part that calls Add or Remove here would deadlock.
    for (const auto &[Handle, Part] : FParts) Part(Out);
}

}  // namespace virede::gateway
