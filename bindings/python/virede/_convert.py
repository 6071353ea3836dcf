"""Argument checks and value conversions of the binding.

Every check runs before anything reaches the library, so a call with a bad
argument sends nothing.  A value of the wrong type raises TypeError, a value
outside the range of its field ValueError.
"""

import datetime as _dt
import operator
import re

# Date-time values of the library: days since 1899-12-30 00:00, local time.
_EPOCH = _dt.datetime(1899, 12, 30)
_MS_PER_DAY = 86400000


def integer(name, value, low, high):
    """An int in low..high (bool is refused: it is no number here)."""
    if isinstance(value, bool):
        raise TypeError("%s must be an int, not bool" % name)
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError("%s must be an int, not %s" % (name, type(value).__name__)) from None
    if not low <= value <= high:
        raise ValueError("%s must be from %d to %d, not %d" % (name, low, high, value))
    return value


def byte(name, value):
    return integer(name, value, 0, 255)


def word(name, value):
    return integer(name, value, 0, 0xFFFF)


def int32(name, value):
    return integer(name, value, -2**31, 2**31 - 1)


def flag(name, value):
    if not isinstance(value, (bool, int)):
        raise TypeError("%s must be a bool, not %s" % (name, type(value).__name__))
    return 1 if value else 0


def raw(name, value, length=None, minimum=None):
    """Bytes from a bytes-like object of exactly `length` (or at least
    `minimum`) bytes."""
    if isinstance(value, str) or not isinstance(value, (bytes, bytearray, memoryview)):
        raise TypeError("%s must be bytes, not %s" % (name, type(value).__name__))
    data = bytes(value)
    if length is not None and len(data) != length:
        raise ValueError("%s must be %d bytes long, not %d" % (name, length, len(data)))
    if minimum is not None and len(data) < minimum:
        raise ValueError("%s must be at least %d bytes long, not %d" % (name, minimum, len(data)))
    return data


def text(name, value, limit=None):
    """A single-byte text for the library: str (each character one byte,
    Latin-1) or bytes; no NUL inside, at most `limit` bytes."""
    if isinstance(value, str):
        try:
            data = value.encode("latin-1")
        except UnicodeEncodeError:
            raise ValueError("%s must hold single-byte (Latin-1) characters only: %r"
                             % (name, value)) from None
    elif isinstance(value, (bytes, bytearray, memoryview)):
        data = bytes(value)
    else:
        raise TypeError("%s must be str or bytes, not %s" % (name, type(value).__name__))
    if b"\0" in data:
        raise ValueError("%s must not contain a NUL character" % name)
    if limit is not None and len(data) > limit:
        raise ValueError("%s must be at most %d bytes long, not %d" % (name, limit, len(data)))
    return data


# The integer texts that the library converts: leading blanks, a sign, then
# decimal digits or hexadecimal digits behind "$" or "0x".
_INTEGER_TEXT = re.compile(r" *([+-]?)(?:\$([0-9A-Fa-f]+)|0[xX]([0-9A-Fa-f]+)|([0-9]+))\Z")


def card_number(value):
    """The card number as the decimal text the library takes, from an int
    or an integer text, 0 to 4294967295 (no silent wrap-around)."""
    if isinstance(value, str):
        m = _INTEGER_TEXT.match(value)
        if not m:
            raise ValueError("card_no %r is not a card number (decimal, or hexadecimal "
                             "behind '$' or '0x')" % value)
        sign, hex1, hex2, dec = m.groups()
        number = int(hex1 or hex2, 16) if (hex1 or hex2) else int(dec)
        if sign == "-":
            number = -number
        if not 0 <= number <= 0xFFFFFFFF:
            raise ValueError("card_no %r is outside 0 to 4294967295" % value)
        return str(number).encode("ascii")
    return str(integer("card_no", value, 0, 0xFFFFFFFF)).encode("ascii")


def card_date(name, value, default):
    """YYMMDD text of a date from 2000-01-01 to 2099-12-31; None gives the
    default text."""
    if value is None:
        return default
    if not isinstance(value, _dt.date):
        raise TypeError("%s must be a datetime.date or None, not %s" % (name, type(value).__name__))
    if not 2000 <= value.year <= 2099:
        raise ValueError("%s must lie in the years 2000 to 2099, not %d" % (name, value.year))
    return ("%02d%02d%02d" % (value.year - 2000, value.month, value.day)).encode("ascii")


def to_date_time_value(name, value):
    """A naive (local) or aware datetime as the library's date-time value;
    an aware one is first taken to local time."""
    if not isinstance(value, _dt.datetime):
        raise TypeError("%s must be a datetime.datetime, not %s" % (name, type(value).__name__))
    if value.tzinfo is not None:
        value = value.astimezone().replace(tzinfo=None)
    delta = value - _EPOCH
    ms = delta.days * _MS_PER_DAY + delta.seconds * 1000 + delta.microseconds / 1000.0
    days, rest = divmod(ms, _MS_PER_DAY)
    # Before 1899-12-30 the whole part counts back while the fraction is
    # still the time of day: -1.25 is 1899-12-29 06:00.
    return days + rest / _MS_PER_DAY if days >= 0 else days - rest / _MS_PER_DAY


def from_date_time_value(value):
    """The library's date-time value as a naive local datetime (to the
    millisecond)."""
    total = round(value * _MS_PER_DAY)
    magnitude = abs(total)
    days = magnitude // _MS_PER_DAY
    if total < 0:
        days = -days
    ms = magnitude % _MS_PER_DAY
    return _EPOCH + _dt.timedelta(days=days, milliseconds=ms)


_RANGE_TEXT = re.compile(r"\s*(\d{1,2}):(\d{2})\s*-\s*(\d{1,2}):(\d{2})\s*\Z")


def _clock_minute(text, hour, minute):
    h, m = int(hour), int(minute)
    if h > 23 or m > 59:
        raise ValueError("time range %r: %s:%s is no time of day" % (text, hour, minute))
    return h * 60 + m


def minute_ranges(ranges):
    """A flat list [start, end, start, end, ...] of minutes of the day from
    (start, end) pairs of minutes (0-1439) or "HH:MM-HH:MM" texts."""
    if isinstance(ranges, (str, bytes)) or not hasattr(ranges, "__iter__"):
        raise TypeError("ranges must be a list of (start, end) pairs or 'HH:MM-HH:MM' texts, "
                        "not %s" % type(ranges).__name__)
    flat = []
    for k, item in enumerate(ranges):
        if isinstance(item, str):
            m = _RANGE_TEXT.match(item)
            if not m:
                raise ValueError("ranges[%d] %r is not a time range like '08:00-09:00'" % (k, item))
            flat.append(_clock_minute(item, m.group(1), m.group(2)))
            flat.append(_clock_minute(item, m.group(3), m.group(4)))
            continue
        if not isinstance(item, (tuple, list)) or len(item) != 2:
            raise TypeError("ranges[%d] must be a (start, end) pair of minutes or an "
                            "'HH:MM-HH:MM' text, not %r" % (k, item))
        flat.append(integer("ranges[%d] start" % k, item[0], 0, 1439))
        flat.append(integer("ranges[%d] end" % k, item[1], 0, 1439))
    if len(flat) // 2 > 2**31 - 1:
        raise ValueError("too many ranges")
    return flat
