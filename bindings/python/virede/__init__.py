"""virede: drive door access controllers through the virede library.

    import virede

    with virede.Controller.udp("127.0.0.1", 1001) as c:
        c.send_pc_time()
        for record in c.transactions():
            print(record.raw.hex(" "))

Each :class:`Controller` is an independent controller of the library's
handle API; many may be open at once, on distinct threads.  The shared
library is found through ``VIREDE_LIBRARY``, beside this package, or on the
loader path (see :mod:`virede._native`).
"""

from ._native import LibraryNotFoundError, library_path
from .controller import (
    CARD_RECORD_SIZE,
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
    ReplyError,
    Transaction,
    set_message_box_handler,
)

__version__ = "1.0.0"

__all__ = [
    "Controller", "Transaction", "LibraryNotFoundError", "ControllerClosedError",
    "ConnectError", "ReplyError", "library_path", "set_message_box_handler",
    "SERIAL", "TCPIP", "MODEM", "DOOR_CLOSED", "DOOR_OPEN", "DOOR_FORCED", "DOOR_ALARM",
    "TRACE_SENT", "TRACE_RECEIVED", "TRANSACTION_SIZE", "CARD_RECORD_SIZE",
]
