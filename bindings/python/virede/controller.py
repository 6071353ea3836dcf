"""The Controller class: one independent controller of the library's handle
API."""

import ctypes
import threading

from . import _convert as cv
from . import _native

__all__ = [
    "Controller", "Transaction", "ControllerClosedError", "ConnectError", "ReplyError",
    "SERIAL", "TCPIP", "MODEM",
    "DOOR_CLOSED", "DOOR_OPEN", "DOOR_FORCED", "DOOR_ALARM",
    "TRACE_SENT", "TRACE_RECEIVED",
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

# The card validity period that the library uses when no dates are given.
_DEFAULT_START = b"000101"
_DEFAULT_END = b"631231"


class ControllerClosedError(ValueError):
    """An operation on a controller after close()."""


class ConnectError(OSError):
    """The active link could not be opened."""


class ReplyError(RuntimeError):
    """The controller answered with something that is no valid value."""


class Transaction:
    """One record of the controller's transaction log.

    ``raw`` holds the 14 bytes exactly as the controller sent them; the
    library itself gives meaning only to ``ack_flag`` (record byte 10: the
    record asked for an acknowledgement, which the library has sent) and
    ``ack_tag`` (bytes 12-13, most significant first, echoed in that
    acknowledgement).
    """

    __slots__ = ("raw",)

    def __init__(self, raw):
        raw = bytes(raw)
        if len(raw) != TRANSACTION_SIZE:
            raise ValueError("a transaction record is %d bytes, not %d" % (TRANSACTION_SIZE, len(raw)))
        self.raw = raw

    @property
    def ack_flag(self):
        return self.raw[10] != 0

    @property
    def ack_tag(self):
        return self.raw[12] << 8 | self.raw[13]

    def __bytes__(self):
        return self.raw

    def __eq__(self, other):
        return isinstance(other, Transaction) and other.raw == self.raw

    def __hash__(self):
        return hash(self.raw)

    def __repr__(self):
        return "Transaction(%s)" % self.raw.hex(" ")


_message_box_handler = None


def set_message_box_handler(handler):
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


def _buffer(data):
    """A ctypes buffer holding data (kept alive by the caller)."""
    return (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(data or b"\0")


class Controller:
    """One controller of the library, independent of every other.

    ``Controller()`` has the defaults of a freshly loaded library: serial
    link on "COM1", address 1, UDP destination 127.0.0.1:1001.  Use
    :meth:`udp` or :meth:`serial` for a ready configuration.  As a context
    manager it connects on entry and disconnects and frees the controller on
    exit.

    Results come back as Python values: the commands with a 1 / 0 / -1
    result (1 accepted, 0 refused, -1 no valid reply) as that int, the
    Boolean ones as bool.  A call with an argument of the wrong type raises
    TypeError, one with a value outside its field ValueError, before
    anything is sent.

    One Controller may be used from several threads; its calls are taken
    one at a time.  Distinct controllers run at the same time.
    """

    def __init__(self):
        self._lib = _native.library()
        handle = self._lib.virede_create()
        if not handle:
            raise MemoryError("virede_create gave no controller")
        self._handle = handle
        self._lock = threading.RLock()
        self._trace = None  # (user handler, ctypes thunk)

    # --- construction ---------------------------------------------------

    @classmethod
    def udp(cls, host, port, timeout_ms=1000, controller_id=1):
        """A controller on the UDP link to host:port, waiting timeout_ms for
        each reply (-2: without limit)."""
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
    def serial(cls, port, controller_id=1, retries=None, retry_sleep_ms=None):
        """A controller on the serial link: port is a device path such as
        "/dev/ttyUSB0" (or "COM3"), or a number n for "COMn" (on Linux
        /dev/ttyS(n-1)).  retries and retry_sleep_ms set the read attempts
        per reply and the pause between them (library defaults 5 and 100)."""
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

    def __enter__(self):
        try:
            if not self.connect():
                raise ConnectError("cannot open the %s link" %
                                   ("UDP" if self.connect_method == TCPIP else "serial"))
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        """Closes the links and frees the controller; later calls raise
        ControllerClosedError.  Closing twice does nothing."""
        with self._lock:
            handle, self._handle = self._handle, None
            if handle:
                self._lib.virede_Disconnect(handle)
                self._lib.virede_destroy(handle)
            self._trace = None

    @property
    def closed(self):
        return self._handle is None

    def __del__(self):
        try:
            if getattr(self, "_handle", None):
                self._lib.virede_destroy(self._handle)
                self._handle = None
        except Exception:  # noqa: BLE001 - interpreter shutdown
            pass

    def __repr__(self):
        if self.closed:
            return "<virede.Controller closed>"
        if self.connect_method == TCPIP:
            where = "udp %s:%d" % (self.host, self.host_port)
        else:
            where = "serial %s" % self.com
        return "<virede.Controller %s id=%d>" % (where, self.controller_id)

    def _call(self, name, *args):
        with self._lock:
            if self._handle is None:
                raise ControllerClosedError("the controller is closed")
            return getattr(self._lib, "virede_" + name)(self._handle, *args)

    def _text_property(self, name):
        with self._lock:
            size = self._call(name, None, 0)
            buf = ctypes.create_string_buffer(size + 1)
            self._call(name, buf, size + 1)
            return buf.value.decode("latin-1")

    # --- settings ---------------------------------------------------------

    @property
    def com(self):
        """The serial port name; set a text (device path or "COMn") or a
        number n for "COMn"."""
        return self._text_property("GetCOM")

    @com.setter
    def com(self, value):
        if isinstance(value, (str, bytes, bytearray)):
            self._call("SetCOMName", cv.text("com", value))
        else:
            self._call("SetCOM", cv.int32("com", value))

    def set_com(self, number):
        """Port name "COM<number>"."""
        self._call("SetCOM", cv.int32("number", number))

    def set_com_name(self, name):
        self._call("SetCOMName", cv.text("name", name))

    @property
    def connect_method(self):
        """The active link: SERIAL (0), TCPIP (1); MODEM (2) keeps the
        current one."""
        return self._call("GetConnectMethod")

    @connect_method.setter
    def connect_method(self, value):
        self._call("SetConnectMethod", cv.integer("connect_method", value, 0, 2))

    @property
    def controller_id(self):
        """The controller address of the active link (each link keeps its
        own)."""
        return self._call("GetControllerID")

    @controller_id.setter
    def controller_id(self, value):
        self._call("SetControllerID", cv.byte("controller_id", value))

    @property
    def host(self):
        return self._text_property("GetHost")

    @host.setter
    def host(self, value):
        self._call("SetHost", cv.text("host", value))

    @property
    def host_port(self):
        return self._call("GetHostPort")

    @host_port.setter
    def host_port(self, value):
        self._call("SetHostPort", cv.word("host_port", value))

    @property
    def read_timeout(self):
        """UDP reply wait in milliseconds; 0 only takes a queued datagram,
        -2 waits without limit."""
        return self._call("GetReadTimeOut")

    @read_timeout.setter
    def read_timeout(self, value):
        self._call("SetReadTimeOut", cv.int32("read_timeout", value))

    @property
    def retry_sleep(self):
        return self._call("GetRetrySleep")

    @retry_sleep.setter
    def retry_sleep(self, value):
        self._call("SetRetrySleep", cv.int32("retry_sleep", value))

    @property
    def retry_time(self):
        return self._call("GetRetryTime")

    @retry_time.setter
    def retry_time(self, value):
        self._call("SetRetryTime", cv.int32("retry_time", value))

    @property
    def version(self):
        return self._text_property("GetVersion")

    def about(self):
        """Shows the component's About box; gives its button id."""
        return self._call("About")

    # --- the link -----------------------------------------------------------

    def connect(self):
        """Opens the active link; True when it is open afterwards."""
        return self._call("Connect") != 0

    def disconnect(self):
        self._call("Disconnect")

    def direct_send(self, data):
        """Sends the bytes as they are, without a frame."""
        data = cv.raw("data", data)
        if not 1 <= len(data) <= 2**31 - 1:
            raise ValueError("data must hold at least one byte")
        buf = _buffer(data)
        self._call("DirectSend", buf, len(data))

    def direct_receive(self):
        """One raw read (one datagram on UDP); b"" when nothing came."""
        buf = (ctypes.c_uint8 * RAW_BUFFER_SIZE)()
        n = self._call("DirectReceive", buf)
        return bytes(buf[:max(0, min(n, RAW_BUFFER_SIZE))])

    def set_trace_handler(self, handler):
        """Calls ``handler(direction, data: bytes)`` for every frame sent
        (TRACE_SENT) and every reply read (TRACE_RECEIVED) of this
        controller, on the calling thread; None turns tracing off."""
        if handler is None:
            with self._lock:
                self._call("SetTraceHandler", _native.TRACE_HANDLER())
                self._trace = None
            return
        if not callable(handler):
            raise TypeError("handler must be callable or None")

        def trace(direction, data, count):
            try:
                handler(direction, ctypes.string_at(data, count) if count > 0 else b"")
            except Exception:  # noqa: BLE001 - nothing may leave a callback
                pass

        thunk = _native.TRACE_HANDLER(trace)
        with self._lock:
            self._call("SetTraceHandler", thunk)
            self._trace = (handler, thunk)

    # --- clock ------------------------------------------------------------

    def send_pc_time(self):
        """Sets the controller's clock from the computer's local clock."""
        return self._call("SendPCTime")

    def get_controller_date_time(self):
        """The controller's clock as a naive local datetime.  A missing reply
        gives 2001-01-01 00:00 (the component's fallback); a clock reply
        that is no real date and time raises ReplyError."""
        value = self._call("GetControllerDateTime")
        if value == _native.NO_DATE_TIME:
            raise ReplyError("the controller's clock reply is no real date and time")
        return cv.from_date_time_value(value)

    def send_set_summer_time(self, first, second):
        return self._call("SendSetSummerTime", cv.to_date_time_value("first", first),
                          cv.to_date_time_value("second", second))

    def send_set_winter_time(self, first, second):
        return self._call("SendSetWinterTime", cv.to_date_time_value("first", first),
                          cv.to_date_time_value("second", second))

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

    def add_sorted_card_a(self, list_index, card_no, value32, value16, start=None, end=None,
                          alt_code=False):
        """Places a card at list_index of the sorted list.  card_no is an int
        or an integer text, 0 to 4294967295; start and end are dates from
        2000 to 2099 (None: 2000-01-01 and 2063-12-31).  Gives 1 for any
        7-byte reply, 0 for a reply of another length, -1 for none."""
        index = cv.word("list_index", list_index)
        alt = cv.flag("alt_code", alt_code)
        number, buf, use, v16, s, e = self._card_a_arguments(card_no, value32, value16, start, end)
        return self._call("AddSortedCardA", index, number, buf, use, v16, s, e, alt)

    def add_sorted_card_b(self, list_index, record):
        """Places a host-built 20-byte record (bytes 4-19 are sent)."""
        index = cv.word("list_index", list_index)
        buf = _buffer(cv.raw("record", record, CARD_RECORD_SIZE))
        return self._call("AddSortedCardB", index, buf)

    def add_unsorted_card_a(self, card_no, value32, value16, start=None, end=None):
        number, buf, use, v16, s, e = self._card_a_arguments(card_no, value32, value16, start, end)
        return self._call("AddUnSortedCardA", number, buf, use, v16, s, e)

    def add_unsorted_card_b(self, card_no, record):
        number = cv.card_number(card_no)
        buf = _buffer(cv.raw("record", record, CARD_RECORD_SIZE))
        return self._call("AddUnSortedCardB", number, buf)

    # --- transaction log ----------------------------------------------------

    def read_transaction(self):
        """The next record of the log (acknowledged by the library when it
        asks for it), or None when none came."""
        buf = (ctypes.c_uint8 * TRANSACTION_SIZE)()
        if self._call("ReadTransaction", buf) != 1:
            return None
        return Transaction(bytes(buf))

    def transactions(self):
        """Yields the records of the log until the controller has none."""
        while True:
            record = self.read_transaction()
            if record is None:
                return
            yield record

    # --- doors ----------------------------------------------------------------

    def set_door_open_time(self, door, value_a, value_b):
        return self._call("SetDoorOpenTime", cv.byte("door", door), cv.byte("value_a", value_a),
                          cv.byte("value_b", value_b))

    def set_door_open_mode(self, door, mode):
        return self._call("SetDoorOpenMode", cv.byte("door", door), cv.byte("mode", mode)) != 0

    def force_close_door_now(self, door):
        return self._call("ForceCloseDoorNow", cv.byte("door", door)) != 0

    def force_open_door_now(self, door):
        return self._call("ForceOpenDoorNow", cv.byte("door", door)) != 0

    def get_door_status(self, door):
        """DOOR_CLOSED, DOOR_OPEN, DOOR_FORCED or DOOR_ALARM; None when no
        valid reply for this door came."""
        status = ctypes.c_uint8(0xFF)
        if not self._call("GetDoorStatus", cv.byte("door", door), ctypes.byref(status)):
            return None
        return status.value

    def open_door_now(self, door, value_a, value_b):
        return self._call("OpenDoorNow", cv.byte("door", door), cv.byte("value_a", value_a),
                          cv.byte("value_b", value_b)) != 0

    def resume_door_normal_now(self, door):
        return self._call("ResumeDoorNormalNow", cv.byte("door", door)) != 0

    # --- time zones, tables, access rules ---------------------------------------

    def send_time_zone(self, zone, ranges):
        """Downloads time zone `zone` from minute ranges: (start, end) pairs
        of minutes of the day (0-1439, both ends' five-minute slots
        included) or "HH:MM-HH:MM" texts.  An empty list sends an empty
        zone."""
        z = cv.byte("zone", zone)
        flat = cv.minute_ranges(ranges)
        minutes = (ctypes.c_int32 * max(len(flat), 1))(*flat)
        return self._call("SendTimeZoneMinutes", z, len(flat) // 2, minutes)

    def send_time_table(self, table_no, table):
        """Sends the 11 bytes of a time table under table_no."""
        no = cv.byte("table_no", table_no)
        buf = _buffer(cv.raw("table", table, 11))
        return self._call("SendTimeTable", no, buf)

    def send_holiday(self, byte1, byte2, byte3, byte4):
        return self._call("SendHoliday", cv.byte("byte1", byte1), cv.byte("byte2", byte2),
                          cv.byte("byte3", byte3), cv.byte("byte4", byte4))

    def send_pin_disable_time_table(self, table):
        """Sends the 16 bytes of the PIN-disable table."""
        buf = _buffer(cv.raw("table", table, 16))
        return self._call("SendPinDisableTimeTable", buf)

    def send_auto_open_door_time_table(self, schedule):
        """Sends the 16-byte automatic door-open schedule."""
        data = cv.raw("schedule", schedule, 16)
        return self._call("SendAutoOpenDoorTimeTable", _buffer(data), len(data)) != 0

    def send_auto_force_close_door_time_table(self, schedule):
        """Sends the 16-byte automatic force-close schedule."""
        data = cv.raw("schedule", schedule, 16)
        return self._call("SendAutoForceCloseDoorTimeTable", _buffer(data), len(data)) != 0

    def send_anti_pass_back(self, value, param1, param2):
        return self._call("SendAntiPassBack", cv.word("value", value), cv.byte("param1", param1),
                          cv.byte("param2", param2))

    def send_group(self, group_no, group_bits, table):
        """Sends group group_no (0-255) with its 16 group bits and 16-byte
        table, in two frames."""
        no = cv.byte("group_no", group_no)
        bits = cv.word("group_bits", group_bits)
        buf = _buffer(cv.raw("table", table, 16))
        return self._call("SendGroup", no, bits, buf)

    def set_allow_any_card(self, allow):
        return self._call("SetAllowAnyCard", cv.flag("allow", allow)) != 0

    # --- device administration --------------------------------------------------

    def reset_controller(self):
        return self._call("ResetController")

    def begin_set_device_id(self):
        return self._call("BeginSetDeviceID") != 0

    def end_set_device_id(self):
        return self._call("EndSetDeviceID") != 0

    def send_set_device_id(self, value_a, value_b, device_id):
        """Writes the device ID (at most 8 bytes, filled with blanks) of the
        controller at the current address; takes 2 seconds."""
        a, b = cv.byte("value_a", value_a), cv.byte("value_b", value_b)
        return self._call("SendSetDeviceID", a, b, cv.text("device_id", device_id, 8))

    def send_set_controller_id(self, new_controller_id, device_id):
        """Gives the controller named by device_id the address
        new_controller_id; takes 2 seconds.  This controller keeps its own
        address: set controller_id afterwards."""
        new_id = cv.byte("new_controller_id", new_controller_id)
        return self._call("SendSetControllerID", new_id, cv.text("device_id", device_id, 8))

    def send_set_lcd_text(self, text):
        """Writes at most 16 bytes to the display (filled with blanks)."""
        return self._call("SendSetLCDText", cv.text("text", text, 16))

    def get_controller_info(self):
        """The seven values of the controller's information block, or None
        when no valid reply came."""
        info = (ctypes.c_uint16 * 7)()
        if not self._call("GetControllerInfo", info):
            return None
        return tuple(info)
