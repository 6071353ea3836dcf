"""virede: drive door access controllers through the virede library.

    import virede

    with virede.Controller.udp("127.0.0.1", 1001, timeout_ms=1000) as c:
        c.send_pc_time()                     # raises virede.Error unless accepted
        for record in c.transactions():
            print(record.raw.hex(" "))

Operations raise :class:`NoReply`, :class:`Refused` or :class:`ReplyError`
(all :class:`Error`) instead of giving the library's failure values, which
stay reachable through ``controller.raw``.
Each :class:`Controller` is an independent controller of the library's
handle API; many may be open at once, on distinct threads.  The shared
library is found through ``VIREDE_LIBRARY``, beside this package, or on the
loader path (see :mod:`virede._native`).
"""

from ._native import LibraryNotFoundError, library_path
from .controller import (
    CARD_RECORD_SIZE,
    DEFAULT_TIMEOUT_MS,
    DOOR_ALARM,
    DOOR_CLOSED,
    DOOR_FORCED,
    DOOR_OPEN,
    MODEM,
    SERIAL,
    TCPIP,
    TRACE_RECEIVED,
    TRACE_SENT,
    TRANSACTION_SIZE,
    ConnectError,
    Controller,
    ControllerClosedError,
    Error,
    NoReply,
    RawController,
    Refused,
    ReplyError,
    Transaction,
    set_message_box_handler,
)

__version__ = "1.0.0"

__all__ = [
    "Controller", "RawController", "Transaction", "LibraryNotFoundError",
    "Error", "NoReply", "Refused", "ConnectError", "ReplyError", "ControllerClosedError",
    "library_path", "set_message_box_handler", "DEFAULT_TIMEOUT_MS",
    "SERIAL", "TCPIP", "MODEM", "DOOR_CLOSED", "DOOR_OPEN", "DOOR_FORCED", "DOOR_ALARM",
    "TRACE_SENT", "TRACE_RECEIVED", "TRANSACTION_SIZE", "CARD_RECORD_SIZE",
]
