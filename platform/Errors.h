// The library's error classes.  Every failure that the library raises is
// an EVirede carrying a message text; the links and a few exports catch
// exactly this class.
#pragma once

#include <stdexcept>
#include <string>

namespace virede {

class EVirede : public std::runtime_error {
public:
    explicit EVirede(const std::string &Message) : std::runtime_error(Message) {}
};

// A text that is not a number or not a real date and time.
class EConvertError : public EVirede {
public:
    using EVirede::EVirede;
};

// A failure of the serial port support.
class EComPortError : public EVirede {
public:
    using EVirede::EVirede;
};

// A failure of the UDP socket support.
class ESocketError : public EVirede {
public:
    using EVirede::EVirede;
};

// A range list that SendTimeZone cannot read.
class EVariantError : public EVirede {
public:
    using EVirede::EVirede;
};

}  // namespace virede
