// The Prometheus text format (version 0.0.4) for /metrics: one writer for
// a family's HELP and TYPE lines and its samples, label values escaped as
// the format asks, and the registry with which each part of the gateway
// adds its figures.
#pragma once

#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace virede::gateway {

// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabel(const std::string &Value);

class TMetricsWriter {
public:
    TMetricsWriter() { FOut.precision(15); }

    // The HELP and TYPE lines ("counter", "gauge") of a family.
    void Family(const std::string &Name, const char *Type, const char *Help) {
        FOut << "# HELP " << Name << ' ' << Help << "\n# TYPE " << Name << ' ' << Type << '\n';
    }
    // "NAME VALUE".
    template <class TValue>
    void Sample(const std::string &Name, TValue Value) {
        FOut << Name << ' ' << Value << '\n';
    }
    // "NAME{LABEL="VALUE"} VALUE", the label value escaped.
    template <class TValue>
    void Sample(const std::string &Name, const char *Label, const std::string &LabelValue,
                TValue Value) {
        FOut << Name << '{' << Label << "=\"" << EscapeLabel(LabelValue) << "\"} " << Value << '\n';
    }
    // A family of one sample without labels.
    template <class TValue>
    void Single(const std::string &Name, const char *Type, const char *Help, TValue Value) {
        Family(Name, Type, Help);
        Sample(Name, Value);
    }

    std::string Text() const { return FOut.str(); }

private:
    std::ostringstream FOut;
};

// The parts whose figures /metrics shows besides the HTTP outlet's own.
// Safe from any thread; a part is called with the registry's lock held, so
// Remove() returns only when no call of it runs.
class TMetrics {
public:
    using TPart = std::function<void(TMetricsWriter &)>;

    // Adds a part, written after those added before it; gives the handle
    // for Remove().
    int Add(TPart Part);
    void Remove(int Handle);
    // Every part's figures, in the order added.
    void Write(TMetricsWriter &Out) const;

private:
    mutable std::mutex FMutex;
    std::vector<std::pair<int, TPart>> FParts;
    int FNext = 0;
};

}  // namespace virede::gateway
