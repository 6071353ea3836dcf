// Services that record the pauses and message boxes of a link instead of
// pausing or asking a person.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "BasicCom.h"

namespace virede::test {

// Services that record instead of pausing or asking a person.
class TRecordingServices : public TServices {
public:
    struct TBox {
        std::string Text, Caption;
        uint32_t Style;
    };
    void Pause(int32_t Milliseconds) override;
    int32_t MessageBox(const char *Text, const char *Caption, uint32_t Style) override;

    std::vector<int32_t> Pauses;
    std::vector<TBox> Boxes;
    int32_t BoxResult = 1;
    // Pauses for real when set (for end-to-end timing tests).
    bool RealPauses = false;
};

}  // namespace virede::test
