"""The Controller class: one independent controller of the library's handle
API, and the exceptions its operations raise."""

from __future__ import annotations

import collections
import ctypes
import datetime as dt
import errno as _errno
import os
import re
import socket
import threading
from typing import Any, Callable, Iterator, List, Optional, Sequence, Tuple, Union

from . import _convert as cv
from . import _native

__all__ = [
    "Controller", "Transaction", "RawController",
    "Error", "NoReply", "Refused", "ConnectError", "ReplyError", "ControllerClosedError",
    "SERIAL", "TCPIP", "MODEM",
    "DOOR_CLOSED", "DOOR_OPEN", "DOOR_FORCED", "DOOR_ALARM",
    "TRACE_SENT", "TRACE_RECEIVED", "DEFAULT_TIMEOUT_MS",
    "set_message_box_handler",
]

# Links of connect_method.
SERIAL = 0
TCPIP = 1
MODEM = 2

# Door states of get_door_status.
DOOR_CLOSED = 0
DOOR_OPEN = 1
DOOR_FORCED = 2
DOOR_ALARM = 3

# Directions given to a trace handler.
TRACE_SENT = 0
TRACE_RECEIVED = 1

TRANSACTION_SIZE = 14
CARD_RECORD_SIZE = 20
RAW_BUFFER_SIZE = 255

#: The UDP reply wait of a Controller made without one, in milliseconds.
DEFAULT_TIMEOUT_MS = 1000

# The card validity period that the library uses when no dates are given.
_DEFAULT_START = b"000101"
_DEFAULT_END = b"631231"

# Records remembered per controller to recognise a repeated delivery.
_SEEN_RECORDS = 4096
# Reads of a damaged record (delivered again by the controller) before
# transactions() gives up.
_DAMAGED_READS = 3

Bytes = Union[bytes, bytearray, memoryview]
Text = Union[str, bytes, bytearray]
CardNumber = Union[int, str, bytes]
DateTime = dt.datetime
MinuteRange = Union[Tuple[int, int], str]


# --- exceptions ------------------------------------------------------------

class Error(Exception):
    """Base of every failure that an operation of a Controller reports."""


class NoReply(Error):
    """No valid reply came within the time-out (the controller is silent,
    unreachable, or its reply was damaged on the way)."""


class Refused(Error):
    """The controller answered, but did not accept the command (or gave a
    reply that the command cannot use).  ``reply`` holds the reply bytes as
    they came, when known."""

    def __init__(self, message: str, reply: bytes = b"") -> None:
        super().__init__(message)
        self.reply = reply


class ReplyError(Error):
    """The controller answered with something that is no valid value (a
    clock that is no real date, a damaged transaction record)."""


class ConnectError(Error, OSError):
    """The link could not be opened.  The message names the port or
    address and the system's reason; ``errno`` is set when it is known."""


class ControllerClosedError(Error, ValueError):
    """An operation on a controller after close()."""


class Transaction:
    """One record of the controller's transaction log.

    ``raw`` holds the 14 bytes exactly as the controller sent them; the
    library itself gives meaning only to ``ack_flag`` (record byte 10: the
    record asked for an acknowledgement, which the library has sent) and
    ``ack_tag`` (bytes 12-13, most significant first, echoed in that
    acknowledgement).
    """

    __slots__ = ("raw",)

    def __init__(self, raw: Bytes) -> None:
        raw = bytes(raw)
        if len(raw) != TRANSACTION_SIZE:
            raise ValueError("a transaction record is %d bytes, not %d" % (TRANSACTION_SIZE, len(raw)))
        self.raw = raw

    @property
    def ack_flag(self) -> bool:
        """True when the record asked for an acknowledgement (byte 10)."""
        return self.raw[10] != 0

    @property
    def ack_tag(self) -> int:
        """The record's tag, 0-65535 (bytes 12-13, most significant first)."""
        return self.raw[12] << 8 | self.raw[13]

    def __bytes__(self) -> bytes:
        return self.raw

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Transaction) and other.raw == self.raw

    def __hash__(self) -> int:
        return hash(self.raw)

    def __repr__(self) -> str:
        return "Transaction(%s)" % self.raw.hex(" ")


_message_box_handler = None


def set_message_box_handler(handler: Optional[Callable[[str, str, int], Optional[int]]]) -> None:
    """Sends every message box of the library (process-wide) to
    ``handler(text: str, caption: str, style: int) -> int``, which returns
    the button id (1 for OK).  None restores the default (on Linux a line
    "caption: text" on standard error).  The handler runs on the thread of
    the call that shows the box; an exception in it counts as OK."""
    global _message_box_handler
    lib = _native.library()
    if handler is None:
        lib.SetMessageBoxHandler(_native.MESSAGE_BOX_HANDLER())
        _message_box_handler = None
        return
    if not callable(handler):
        raise TypeError("handler must be callable or None")

    def box(text, caption, style):
        try:
            result = handler((text or b"").decode("latin-1"), (caption or b"").decode("latin-1"), style)
            return int(result) if result is not None else 1
        except Exception:  # noqa: BLE001 - nothing may leave a callback
            return 1

    thunk = _native.MESSAGE_BOX_HANDLER(box)
    lib.SetMessageBoxHandler(thunk)
    _message_box_handler = thunk  # kept alive while the library may call it


def _buffer(data: bytes):
    """A ctypes buffer holding data (kept alive by the caller)."""
    return (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(data or b"\0")


def _serial_device(port: str) -> str:
    """The device the library opens for a port name ("COM3" is /dev/ttyS2)."""
    m = re.fullmatch(r"(?i)com(\d+)", port)
    if m and int(m.group(1)) >= 1:
        return "/dev/ttyS%d" % (int(m.group(1)) - 1)
    return port


def _serial_reason(device: str) -> Tuple[Optional[int], str]:
    """Why a serial device does not open, as the system says it."""
    try:
        fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as e:
        return e.errno, e.strerror or str(e)
    os.close(fd)
    return _errno.EBUSY, "it opens here, but not for the library (in use, or not a serial port)"


def _udp_reason(host: str, port: int) -> Tuple[Optional[int], str]:
    """Why a UDP link to host:port does not open, as the system says it."""
    try:
        infos = socket.getaddrinfo(host, port, socket.AF_INET, socket.SOCK_DGRAM)
    except socket.gaierror as e:
        return None, "cannot resolve %r: %s" % (host, e.strerror or e)
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.connect(infos[0][4])
    except OSError as e:
        return e.errno, e.strerror or str(e)
    return None, "the library could not open it"


class _Outcome(threading.local):
    """What the current call on this thread saw arrive (from the trace)."""

    def __init__(self) -> None:
        self.received = b""
        self.raw = False


class Controller:
    """One controller of the library, independent of every other.

    ``Controller()`` has the defaults of a freshly loaded library (serial
    link on "COM1", address 1, UDP destination 127.0.0.1:1001), except the
    UDP reply wait: DEFAULT_TIMEOUT_MS (1000 ms) instead of waiting without
    end.  Use :meth:`udp` or :meth:`serial` for a ready configuration.  As a
    context manager it connects on entry (raising ConnectError) and
    disconnects and frees the controller on exit.

    Operations raise instead of giving failure values: :class:`NoReply`
    when no valid reply came, :class:`Refused` when the controller answered
    without accepting (for the commands where the library counts any
    acknowledgement as accepted, the acknowledgement's status byte is
    read), :class:`ReplyError` for a reply that is no valid value; all
    three are :class:`Error`.  Commands give None when accepted, queries
    their value.  The library's own results (1 / 0 / -1, True / False,
    None) stay reachable through :attr:`raw`: ``c.raw.send_pc_time()``.

    A call with an argument of the wrong type raises TypeError, one with a
    value outside its field ValueError, before anything is sent.

    One Controller may be used from several threads; its calls are taken
    one at a time.  Distinct controllers run at the same time.
    """

    def __init__(self) -> None:
        self._lib = _native.library()
        handle = self._lib.virede_create()
        if not handle:
            raise MemoryError("virede_create gave no controller")
        self._handle = handle
        self._lock = threading.RLock()
        self._outcome = _Outcome()
        self._user_trace: Optional[Callable[[int, bytes], None]] = None
        self._seen: "collections.OrderedDict[bytes, None]" = collections.OrderedDict()
        # The binding watches every reply (to tell silence from refusal)
        # and passes frames on to the user's trace handler, if any.
        import weakref
        me = weakref.ref(self)

        def trace(direction, data, count):
            try:
                owner = me()
                if owner is None:
                    return
                chunk = ctypes.string_at(data, count) if count > 0 else b""
                if direction == TRACE_RECEIVED and chunk:
                    # One exchange's replies; raw reads in between are
                    # kept only as far as they could matter.
                    owner._outcome.received = (owner._outcome.received + chunk)[-1024:]
                user = owner._user_trace
                if user is not None:
                    user(direction, chunk)
            except Exception:  # noqa: BLE001 - nothing may leave a callback
                pass

        self._trace_thunk = _native.TRACE_HANDLER(trace)
        self._lib.virede_SetTraceHandler(handle, self._trace_thunk)
        self._lib.virede_SetReadTimeOut(handle, DEFAULT_TIMEOUT_MS)

    # --- construction ---------------------------------------------------

    @classmethod
    def udp(cls, host: str, port: int, timeout_ms: int = DEFAULT_TIMEOUT_MS,
            controller_id: int = 1) -> "Controller":
        """A controller on the UDP link to host:port (0-65535), waiting
        timeout_ms milliseconds (0 to 2147483647) for each reply, at
        address controller_id (0-255)."""
        if not isinstance(timeout_ms, bool) and isinstance(timeout_ms, int) and timeout_ms < 0:
            raise ValueError("timeout_ms must be 0 or more, not %d (set read_timeout = -2 "
                             "explicitly to wait without end)" % timeout_ms)
        c = cls()
        try:
            c.connect_method = TCPIP
            c.host = host
            c.host_port = port
            c.read_timeout = timeout_ms
            c.controller_id = controller_id
        except BaseException:
            c.close()
            raise
        return c

    @classmethod
    def serial(cls, port: Union[str, int], controller_id: int = 1, retries: Optional[int] = None,
               retry_sleep_ms: Optional[int] = None) -> "Controller":
        """A controller on the serial link (19200 baud, 8N1): port is a
        device path such as "/dev/ttyUSB0" (or "COM3"), or a number n for
        "COMn" (on Linux /dev/ttyS(n-1)).  retries and retry_sleep_ms set
        the read attempts per reply and the pause between them in
        milliseconds (library defaults 5 and 100, so a reply is waited for
        about half a second)."""
        c = cls()
        try:
            c.connect_method = SERIAL
            c.com = port
            c.controller_id = controller_id
            if retries is not None:
                c.retry_time = retries
            if retry_sleep_ms is not None:
                c.retry_sleep = retry_sleep_ms
        except BaseException:
            c.close()
            raise
        return c

    def __enter__(self) -> "Controller":
        try:
            self.connect()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc: Any) -> bool:
        self.close()
        return False

    def close(self) -> None:
        """Closes the links and frees the controller; later calls raise
        ControllerClosedError.  Closing twice does nothing."""
        with self._lock:
            handle, self._handle = self._handle, None
            if handle:
                self._lib.virede_Disconnect(handle)
                self._lib.virede_destroy(handle)
            self._user_trace = None

    @property
    def closed(self) -> bool:
        """True after close()."""
        return self._handle is None

    @property
    def raw(self) -> "RawController":
        """The same operations with the library's own results instead of
        exceptions: 1 / 0 / -1 for the commands with such a result, True /
        False for the Boolean ones, None where a query got no valid reply,
        and transactions() ending quietly on silence."""
        return RawController(self)

    def __del__(self) -> None:
        try:
            if getattr(self, "_handle", None):
                self._lib.virede_destroy(self._handle)
                self._handle = None
        except Exception:  # noqa: BLE001 - interpreter shutdown
            pass

    def __repr__(self) -> str:
        if self.closed:
            return "<virede.Controller closed>"
        return "<virede.Controller %s>" % self._where()

    def _where(self) -> str:
        if self.connect_method == TCPIP:
            where = "udp %s:%d" % (self.host, self.host_port)
        else:
            where = "serial %s" % self.com
        return "%s id=%d" % (where, self.controller_id)

    def _call(self, name: str, *args: Any) -> Any:
        with self._lock:
            if self._handle is None:
                raise ControllerClosedError("the controller is closed")
            return getattr(self._lib, "virede_" + name)(self._handle, *args)

    def _op(self, name: str, *args: Any) -> Any:
        """An exchange with the controller: what arrives is watched."""
        with self._lock:
            self._outcome.received = b""
            return self._call(name, *args)

    # --- results --------------------------------------------------------

    def _is_raw(self) -> bool:
        return self._outcome.raw

    def _fail(self, operation: str) -> None:
        """Raises Refused when a reply came during the call, else NoReply."""
        got = self._outcome.received
        if got:
            raise Refused("%s: the controller at %s did not accept it (reply %s)"
                          % (operation, self._where(), got.hex(" ")), got)
        if self.connect_method == TCPIP:
            wait = "%d ms" % self.read_timeout
        else:
            wait = "%d reads %d ms apart" % (self.retry_time, self.retry_sleep)
        raise NoReply("%s: no valid reply from %s within %s" % (operation, self._where(), wait))

    def _refused_ack(self) -> bool:
        """A refusal among the acknowledgements that came: 7-byte replies
        whose status byte (5) is not 0."""
        got = self._outcome.received
        if not got or len(got) % 7:
            return False
        return any(got[k + 5] != 0 for k in range(0, len(got), 7))

    def _status(self, operation: str, value: int) -> Optional[int]:
        """A 1 / 0 / -1 result."""
        if self._is_raw():
            return value
        if value == 1:
            return None
        if value == 0:
            got = self._outcome.received
            raise Refused("%s: the controller at %s refused it (reply %s)"
                          % (operation, self._where(), got.hex(" ") or "?"), got)
        self._fail(operation)
        return None

    def _length(self, operation: str, value: int) -> Optional[int]:
        """A result where the library counts any acknowledgement as
        accepted: its status byte decides."""
        if self._is_raw():
            return value
        if value == 1 and self._refused_ack():
            self._fail(operation)
        return self._status(operation, value)

    def _flag(self, operation: str, ok: bool, length: bool = False) -> Optional[bool]:
        """A Boolean result (a length flag with length=True)."""
        if self._is_raw():
            return ok
        if ok and not (length and self._refused_ack()):
            return None
        self._fail(operation)
        return None

    # --- settings ---------------------------------------------------------

    def _text_property(self, name: str) -> str:
        with self._lock:
            size = self._call(name, None, 0)
            buf = ctypes.create_string_buffer(size + 1)
            self._call(name, buf, size + 1)
            return buf.value.decode("latin-1")

    @property
    def com(self) -> str:
        """The serial port name; set a text (device path or "COMn") or a
        number n for "COMn"."""
        return self._text_property("GetCOM")

    @com.setter
    def com(self, value: Union[str, bytes, int]) -> None:
        if isinstance(value, (str, bytes, bytearray)):
            self._call("SetCOMName", cv.text("com", value))
        else:
            self._call("SetCOM", cv.int32("com", value))

    def set_com(self, number: int) -> None:
        """Port name "COM<number>" (on Linux /dev/ttyS<number-1>)."""
        self._call("SetCOM", cv.int32("number", number))

    def set_com_name(self, name: Text) -> None:
        """Port name as given: a device path such as "/dev/ttyUSB0"."""
        self._call("SetCOMName", cv.text("name", name))

    @property
    def connect_method(self) -> int:
        """The active link: SERIAL (0), TCPIP (1); MODEM (2) keeps the
        current one."""
        return self._call("GetConnectMethod")

    @connect_method.setter
    def connect_method(self, value: int) -> None:
        self._call("SetConnectMethod", cv.integer("connect_method", value, 0, 2))

    @property
    def controller_id(self) -> int:
        """The controller address of the active link, 0-255 (each link
        keeps its own)."""
        return self._call("GetControllerID")

    @controller_id.setter
    def controller_id(self, value: int) -> None:
        self._call("SetControllerID", cv.byte("controller_id", value))

    @property
    def host(self) -> str:
        """The UDP destination's host name or IPv4 address."""
        return self._text_property("GetHost")

    @host.setter
    def host(self, value: Text) -> None:
        self._call("SetHost", cv.text("host", value))

    @property
    def host_port(self) -> int:
        """The UDP destination port, 0-65535."""
        return self._call("GetHostPort")

    @host_port.setter
    def host_port(self, value: int) -> None:
        self._call("SetHostPort", cv.word("host_port", value))

    @property
    def read_timeout(self) -> int:
        """UDP reply wait in milliseconds (default DEFAULT_TIMEOUT_MS); 0
        only takes a queued datagram, -2 waits without limit."""
        return self._call("GetReadTimeOut")

    @read_timeout.setter
    def read_timeout(self, value: int) -> None:
        self._call("SetReadTimeOut", cv.int32("read_timeout", value))

    @property
    def retry_sleep(self) -> int:
        """Serial link: milliseconds between two reads of a reply."""
        return self._call("GetRetrySleep")

    @retry_sleep.setter
    def retry_sleep(self, value: int) -> None:
        self._call("SetRetrySleep", cv.int32("retry_sleep", value))

    @property
    def retry_time(self) -> int:
        """Serial link: reads of a reply before giving up."""
        return self._call("GetRetryTime")

    @retry_time.setter
    def retry_time(self, value: int) -> None:
        self._call("SetRetryTime", cv.int32("retry_time", value))

    @property
    def version(self) -> str:
        """The component's version text ("1.0")."""
        return self._text_property("GetVersion")

    def about(self) -> int:
        """Shows the component's About box; gives its button id."""
        return self._call("About")

    # --- the link -----------------------------------------------------------

    def connect(self) -> Optional[bool]:
        """Opens the active link.  Raises ConnectError naming the port (or
        address) and the system's reason when it does not open; raw: True
        when it is open afterwards."""
        ok = self._call("Connect") != 0
        if self._is_raw() or ok:
            return ok if self._is_raw() else None
        if self.connect_method == TCPIP:
            where = "UDP %s:%d" % (self.host, self.host_port)
            code, reason = _udp_reason(self.host, self.host_port)
        else:
            device = _serial_device(self.com)
            where = "serial port %s" % (self.com if device == self.com else "%s (%s)" % (self.com, device))
            code, reason = _serial_reason(device)
        message = "cannot open %s: %s" % (where, reason)
        if code is not None:
            raise ConnectError(code, message)
        raise ConnectError(message)

    def disconnect(self) -> None:
        """Closes the active link (the next operation opens it again)."""
        self._call("Disconnect")

    def direct_send(self, data: Bytes) -> None:
        """Sends the bytes as they are, without a frame."""
        data = cv.raw("data", data)
        if not 1 <= len(data) <= 2**31 - 1:
            raise ValueError("data must hold at least one byte")
        buf = _buffer(data)
        self._call("DirectSend", buf, len(data))

    def direct_receive(self) -> bytes:
        """One raw read (one datagram on UDP, up to 255 bytes); b"" when
        nothing came within the time-out."""
        buf = (ctypes.c_uint8 * RAW_BUFFER_SIZE)()
        n = self._call("DirectReceive", buf)
        return bytes(buf[:max(0, min(n, RAW_BUFFER_SIZE))])

    def set_trace_handler(self, handler: Optional[Callable[[int, bytes], None]]) -> None:
        """Calls ``handler(direction, data: bytes)`` for every frame sent
        (TRACE_SENT) and every reply read (TRACE_RECEIVED) of this
        controller, on the calling thread; None turns tracing off.  An
        exception in the handler is dropped."""
        if handler is not None and not callable(handler):
            raise TypeError("handler must be callable or None")
        with self._lock:
            if self._handle is None:
                raise ControllerClosedError("the controller is closed")
            self._user_trace = handler

    # --- clock ------------------------------------------------------------

    def send_pc_time(self) -> Optional[int]:
        """Sets the controller's clock from the computer's local clock."""
        return self._status("send_pc_time", self._op("SendPCTime"))

    def get_controller_date_time(self) -> Optional[dt.datetime]:
        """The controller's clock as a naive local datetime (to the second).
        Raises ReplyError for a clock reply that is no real date and time;
        raw: 2001-01-01 00:00 when no clock reply came."""
        value = self._op("GetControllerDateTime")
        if value == _native.NO_DATE_TIME:
            raise ReplyError("the controller's clock reply is no real date and time")
        if not self._is_raw() and value == _native.FALLBACK_DATE_TIME:
            got = self._outcome.received
            clock = len(got) >= 12 and got[-12] == 0x33 and got[-10] == 0x43 and got[-9] == 7
            if not clock:
                self._fail("get_controller_date_time")
        return cv.from_date_time_value(value)

    def send_set_summer_time(self, first: DateTime, second: DateTime) -> Optional[int]:
        """Sends the summer-time change: first and second are naive local
        datetimes (the minute counts; an aware one is taken to local
        time)."""
        return self._status("send_set_summer_time",
                            self._op("SendSetSummerTime", cv.to_date_time_value("first", first),
                                     cv.to_date_time_value("second", second)))

    def send_set_winter_time(self, first: DateTime, second: DateTime) -> Optional[int]:
        """Sends the winter-time change, as send_set_summer_time."""
        return self._status("send_set_winter_time",
                            self._op("SendSetWinterTime", cv.to_date_time_value("first", first),
                                     cv.to_date_time_value("second", second)))

    # --- cards --------------------------------------------------------------

    @staticmethod
    def _card_a_arguments(card_no, value32, value16, start, end):
        number = cv.card_number(card_no)
        v32 = cv.integer("value32", value32, 0, 0xFFFFFFFF)
        v16 = cv.word("value16", value16)
        use_dates = start is not None or end is not None
        start_text = cv.card_date("start", start, _DEFAULT_START)
        end_text = cv.card_date("end", end, _DEFAULT_END)
        # Value32 travels from its byte at offset 3 down to 0: a
        # little-endian int goes most significant byte first.
        buf = _buffer(v32.to_bytes(4, "little"))
        return number, buf, 1 if use_dates else 0, v16, start_text, end_text

    def add_sorted_card_a(self, list_index: int, card_no: CardNumber, value32: int, value16: int,
                          start: Optional[dt.date] = None, end: Optional[dt.date] = None,
                          alt_code: bool = False) -> Optional[int]:
        """Places a card at list_index (0-65535) of the sorted list.  card_no
        is an int or an integer text ("1234", "0x4D2", "$4D2"), 0 to
        4294967295; value32 is 0 to 4294967295 and value16 0 to 65535; start
        and end are dates from 2000 to 2099, valid from start to end
        inclusive (None: 2000-01-01 and 2063-12-31); alt_code sends command
        0x34 instead of 0x24.  Refused when the acknowledgement's status is
        not 0 (raw: 1 for any 7-byte reply, 0 for another length, -1 for
        none)."""
        index = cv.word("list_index", list_index)
        alt = cv.flag("alt_code", alt_code)
        number, buf, use, v16, s, e = self._card_a_arguments(card_no, value32, value16, start, end)
        return self._length("add_sorted_card_a",
                            self._op("AddSortedCardA", index, number, buf, use, v16, s, e, alt))

    def add_sorted_card_b(self, list_index: int, record: Bytes) -> Optional[int]:
        """Places a host-built 20-byte record at list_index (0-65535) of the
        sorted list (bytes 19 down to 4 are sent)."""
        index = cv.word("list_index", list_index)
        buf = _buffer(cv.raw("record", record, CARD_RECORD_SIZE))
        return self._length("add_sorted_card_b", self._op("AddSortedCardB", index, buf))

    def add_unsorted_card_a(self, card_no: CardNumber, value32: int, value16: int,
                            start: Optional[dt.date] = None,
                            end: Optional[dt.date] = None) -> Optional[int]:
        """Appends a card to the unsorted list; the arguments as for
        add_sorted_card_a."""
        number, buf, use, v16, s, e = self._card_a_arguments(card_no, value32, value16, start, end)
        return self._length("add_unsorted_card_a", self._op("AddUnSortedCardA", number, buf, use, v16, s, e))

    def add_unsorted_card_b(self, card_no: CardNumber, record: Bytes) -> Optional[int]:
        """Appends a host-built 20-byte record with card number card_no (0
        to 4294967295) to the unsorted list."""
        number = cv.card_number(card_no)
        buf = _buffer(cv.raw("record", record, CARD_RECORD_SIZE))
        return self._length("add_unsorted_card_b", self._op("AddUnSortedCardB", number, buf))

    # --- transaction log ----------------------------------------------------

    def read_transaction(self) -> Optional[Transaction]:
        """The head record of the log, acknowledged by the library when it
        asks for it; None when the controller says the log is empty.
        Raises NoReply on silence and ReplyError for a damaged record (the
        controller delivers it again); raw: None for all three."""
        buf = (ctypes.c_uint8 * TRANSACTION_SIZE)()
        if self._op("ReadTransaction", buf) == 1:
            return Transaction(bytes(buf))
        if self._is_raw():
            return None
        got = self._outcome.received
        if len(got) == 7 and got[0] == 0x33 and got[2] == 0x22 and got[5] == 0:
            return None  # the empty log's acknowledgement
        if not got or len(got) == 7:
            self._fail("read_transaction")
        raise ReplyError("read_transaction: a damaged or unexpected reply from %s: %s"
                         % (self._where(), got.hex(" ")))

    def transactions(self) -> Iterator[Transaction]:
        """Yields the records of the log until the controller says it is
        empty.  A record delivered again (same tag, same bytes: its
        acknowledgement was lost) is yielded once.  Raises NoReply when the
        controller falls silent, and ReplyError after 3 damaged reads of
        the same record in a row."""
        damaged = 0
        while True:
            try:
                record = self.read_transaction()
            except ReplyError:
                damaged += 1
                if damaged >= _DAMAGED_READS:
                    raise
                continue
            damaged = 0
            if record is None:
                return
            with self._lock:
                if record.raw in self._seen:
                    self._seen.move_to_end(record.raw)
                    continue
                self._seen[record.raw] = None
                if len(self._seen) > _SEEN_RECORDS:
                    self._seen.popitem(last=False)
            yield record

    def _raw_transactions(self) -> Iterator[Transaction]:
        while True:
            buf = (ctypes.c_uint8 * TRANSACTION_SIZE)()
            if self._op("ReadTransaction", buf) != 1:
                return
            yield Transaction(bytes(buf))

    # --- doors ----------------------------------------------------------------

    def set_door_open_time(self, door: int, value_a: int, value_b: int) -> Optional[int]:
        """Sets how long door (1-255) opens: value_b * 256 + value_a seconds
        (value_a and value_b 0-255; (5, 0) is 5 s)."""
        return self._status("set_door_open_time",
                            self._op("SetDoorOpenTime", cv.byte("door", door), cv.byte("value_a", value_a),
                                     cv.byte("value_b", value_b)))

    def set_door_open_mode(self, door: int, mode: int) -> Optional[bool]:
        """Sets the open mode byte (0-255) of door (1-255)."""
        return self._flag("set_door_open_mode",
                          self._op("SetDoorOpenMode", cv.byte("door", door), cv.byte("mode", mode)) != 0)

    def force_close_door_now(self, door: int) -> Optional[bool]:
        """Keeps door (1-255) closed until resume_door_normal_now."""
        return self._flag("force_close_door_now", self._op("ForceCloseDoorNow", cv.byte("door", door)) != 0, True)

    def force_open_door_now(self, door: int) -> Optional[bool]:
        """Keeps door (1-255) open until resume_door_normal_now."""
        return self._flag("force_open_door_now", self._op("ForceOpenDoorNow", cv.byte("door", door)) != 0, True)

    def get_door_status(self, door: int) -> Optional[int]:
        """The state of door (1-255): DOOR_CLOSED, DOOR_OPEN, DOOR_FORCED or
        DOOR_ALARM.  Refused when the controller answers for no such door;
        raw: None when no valid reply for this door came."""
        status = ctypes.c_uint8(0xFF)
        if self._op("GetDoorStatus", cv.byte("door", door), ctypes.byref(status)):
            return status.value
        if not self._is_raw():
            self._fail("get_door_status(%d)" % door)
        return None

    def open_door_now(self, door: int, value_a: int, value_b: int) -> Optional[bool]:
        """Opens door (1-255) now for its open time; value_a and value_b
        (0-255) travel with the command."""
        return self._flag("open_door_now",
                          self._op("OpenDoorNow", cv.byte("door", door), cv.byte("value_a", value_a),
                                   cv.byte("value_b", value_b)) != 0, True)

    def resume_door_normal_now(self, door: int) -> Optional[bool]:
        """Ends a forced mode, an alarm or an opening of door (1-255)."""
        return self._flag("resume_door_normal_now",
                          self._op("ResumeDoorNormalNow", cv.byte("door", door)) != 0, True)

    # --- time zones, tables, access rules ---------------------------------------

    def send_time_zone(self, zone: int, ranges: Sequence[MinuteRange]) -> Optional[int]:
        """Downloads time zone zone (0-255) from minute ranges: (start, end)
        pairs of minutes of the day (0-1439, both ends' five-minute slots
        included) or "HH:MM-HH:MM" texts.  An empty list sends an empty
        zone.  The download stops at the first chunk refused."""
        z = cv.byte("zone", zone)
        flat = cv.minute_ranges(ranges)
        minutes = (ctypes.c_int32 * max(len(flat), 1))(*flat)
        return self._status("send_time_zone", self._op("SendTimeZoneMinutes", z, len(flat) // 2, minutes))

    def send_time_table(self, table_no: int, table: Bytes) -> Optional[int]:
        """Sends the 11 bytes of a time table under table_no (0-255)."""
        no = cv.byte("table_no", table_no)
        buf = _buffer(cv.raw("table", table, 11))
        return self._status("send_time_table", self._op("SendTimeTable", no, buf))

    def send_holiday(self, byte1: int, byte2: int, byte3: int, byte4: int) -> Optional[int]:
        """Sends one holiday entry: the four bytes (0-255 each) in this
        order."""
        return self._status("send_holiday",
                            self._op("SendHoliday", cv.byte("byte1", byte1), cv.byte("byte2", byte2),
                                     cv.byte("byte3", byte3), cv.byte("byte4", byte4)))

    def send_pin_disable_time_table(self, table: Bytes) -> Optional[int]:
        """Sends the 16 bytes of the PIN-disable table."""
        buf = _buffer(cv.raw("table", table, 16))
        return self._status("send_pin_disable_time_table", self._op("SendPinDisableTimeTable", buf))

    def send_auto_open_door_time_table(self, schedule: Bytes) -> Optional[bool]:
        """Sends the 16-byte automatic door-open schedule."""
        data = cv.raw("schedule", schedule, 16)
        return self._flag("send_auto_open_door_time_table",
                          self._op("SendAutoOpenDoorTimeTable", _buffer(data), len(data)) != 0)

    def send_auto_force_close_door_time_table(self, schedule: Bytes) -> Optional[bool]:
        """Sends the 16-byte automatic force-close schedule."""
        data = cv.raw("schedule", schedule, 16)
        return self._flag("send_auto_force_close_door_time_table",
                          self._op("SendAutoForceCloseDoorTimeTable", _buffer(data), len(data)) != 0)

    def send_anti_pass_back(self, value: int, param1: int, param2: int) -> Optional[int]:
        """Sends the anti-passback setting: value 0-65535, param1 and param2
        0-255."""
        return self._status("send_anti_pass_back",
                            self._op("SendAntiPassBack", cv.word("value", value), cv.byte("param1", param1),
                                     cv.byte("param2", param2)))

    def send_group(self, group_no: int, group_bits: int, table: Bytes) -> Optional[int]:
        """Sends group group_no (0-255) with its 16 group bits (0-65535) and
        16-byte table, in two frames; Refused when either half is."""
        no = cv.byte("group_no", group_no)
        bits = cv.word("group_bits", group_bits)
        buf = _buffer(cv.raw("table", table, 16))
        return self._length("send_group", self._op("SendGroup", no, bits, buf))

    def set_allow_any_card(self, allow: bool) -> Optional[bool]:
        """True: the controller grants every card."""
        return self._flag("set_allow_any_card", self._op("SetAllowAnyCard", cv.flag("allow", allow)) != 0)

    # --- device administration --------------------------------------------------

    def reset_controller(self) -> Optional[int]:
        """Restarts the controller (doors back to normal; cards, tables, log
        and clock kept)."""
        return self._status("reset_controller", self._op("ResetController"))

    def begin_set_device_id(self) -> Optional[bool]:
        """Opens the device-ID window (before send_set_device_id)."""
        return self._flag("begin_set_device_id", self._op("BeginSetDeviceID") != 0)

    def end_set_device_id(self) -> Optional[bool]:
        """Closes the device-ID window."""
        return self._flag("end_set_device_id", self._op("EndSetDeviceID") != 0)

    def send_set_device_id(self, value_a: int, value_b: int, device_id: Text) -> Optional[int]:
        """Writes the device ID (at most 8 bytes, filled with blanks) of the
        controller at the current address, with value_a and value_b
        (0-255); takes 2 seconds."""
        a, b = cv.byte("value_a", value_a), cv.byte("value_b", value_b)
        return self._status("send_set_device_id", self._op("SendSetDeviceID", a, b, cv.text("device_id", device_id, 8)))

    def send_set_controller_id(self, new_controller_id: int, device_id: Text) -> Optional[int]:
        """Gives the controller named by device_id (at most 8 bytes) the
        address new_controller_id (0-255); takes 2 seconds.  This
        Controller keeps its own address: set controller_id afterwards."""
        new_id = cv.byte("new_controller_id", new_controller_id)
        return self._status("send_set_controller_id",
                            self._op("SendSetControllerID", new_id, cv.text("device_id", device_id, 8)))

    def send_set_lcd_text(self, text: Text) -> Optional[int]:
        """Writes at most 16 bytes (Latin-1) to the display, filled with
        blanks."""
        return self._status("send_set_lcd_text", self._op("SendSetLCDText", cv.text("text", text, 16)))

    def get_controller_info(self) -> Optional[Tuple[int, ...]]:
        """The seven 16-bit values of the controller's information block, in
        the library's TControllerInfo order; raw: None when no valid reply
        came."""
        info = (ctypes.c_uint16 * 7)()
        if self._op("GetControllerInfo", info):
            return tuple(info)
        if not self._is_raw():
            self._fail("get_controller_info")
        return None


class RawController:
    """A view of a Controller whose operations give the library's own
    results (``controller.raw``): 1 / 0 / -1, True / False, None for a
    query without a valid reply, transactions() ending on silence.
    Settings read and write through to the controller."""

    __slots__ = ("_owner",)

    def __init__(self, owner: Controller) -> None:
        object.__setattr__(self, "_owner", owner)

    def __getattr__(self, name: str) -> Any:
        owner = self._owner
        if name == "transactions":
            return owner._raw_transactions
        attr = getattr(owner, name)
        if not callable(attr):
            return attr

        def call(*args: Any, **kwargs: Any) -> Any:
            state = owner._outcome
            previous, state.raw = state.raw, True
            try:
                return attr(*args, **kwargs)
            finally:
                state.raw = previous

        return call

    def __setattr__(self, name: str, value: Any) -> None:
        setattr(self._owner, name, value)

    def __repr__(self) -> str:
        return "<raw view of %r>" % (self._owner,)
