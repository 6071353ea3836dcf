"""Loading the shared library and declaring the handle API with ctypes.

The library is looked for, in this order:

1. the path in the environment variable ``VIREDE_LIBRARY`` (when it is set,
   it is the only candidate: a path that does not load is an error rather
   than a reason to take some other copy);
2. a copy beside this package (``libvirede.so``, ``libvirede.so.1`` or
   ``virede.dll`` in the package directory);
3. the loader path: ``ctypes.util.find_library("virede")`` and then the plain
   names ``libvirede.so.1`` and ``libvirede.so`` (``virede.dll`` on Windows),
   which the dynamic loader resolves through ``LD_LIBRARY_PATH``, the cache
   and the system directories.

When nothing loads, :class:`LibraryNotFoundError` lists every candidate with
the reason it failed.
"""

import ctypes
import ctypes.util
import os
import sys
import threading

__all__ = ["LibraryNotFoundError", "library", "library_path", "NO_DATE_TIME", "FALLBACK_DATE_TIME"]

# The value of virede_GetControllerDateTime for a clock reply that is no real
# date and time (and for a NULL handle).
NO_DATE_TIME = -657435.0 - 1.0
# The value it gives when no clock reply came: 2001-01-01 00:00.
FALLBACK_DATE_TIME = 36892.0

_WINDOWS = sys.platform == "win32"


class LibraryNotFoundError(OSError):
    """The shared library could not be found or loaded.

    ``tried`` holds ``(candidate, reason)`` pairs in the order they were
    tried.
    """

    def __init__(self, tried):
        self.tried = list(tried)
        lines = ["cannot load the virede library; tried:"]
        lines += ["  %s: %s" % (what, why) for what, why in self.tried]
        lines.append("set VIREDE_LIBRARY to the path of libvirede.so, copy the library "
                     "into %s, or put it on the loader path" % _PACKAGE_DIR)
        super().__init__("\n".join(lines))


_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))

if _WINDOWS:
    _LOCAL_NAMES = ("virede.dll",)
    _LOADER_NAMES = ("virede.dll",)
    # The library's functions are __stdcall on 32-bit Windows.
    _Loader = ctypes.WinDLL
    _FUNCTYPE = ctypes.WINFUNCTYPE
else:
    _LOCAL_NAMES = ("libvirede.so", "libvirede.so.1")
    _LOADER_NAMES = ("libvirede.so.1", "libvirede.so")
    _Loader = ctypes.CDLL
    _FUNCTYPE = ctypes.CFUNCTYPE

# int32_t (*)(const char *text, const char *caption, uint32_t style)
MESSAGE_BOX_HANDLER = _FUNCTYPE(ctypes.c_int32, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint32)
# void (*)(int32_t direction, const uint8_t *bytes, int32_t count)
TRACE_HANDLER = _FUNCTYPE(None, ctypes.c_int32, ctypes.POINTER(ctypes.c_uint8), ctypes.c_int32)

_H = ctypes.c_void_p
_I32 = ctypes.c_int32
_U8 = ctypes.c_uint8
_U16 = ctypes.c_uint16
_STR = ctypes.c_char_p
_PTR = ctypes.c_void_p

# name: (result, argument types after the handle)
_HANDLE_FUNCTIONS = {
    "About": (_I32, ()),
    "SetCOM": (None, (_I32,)),
    "SetCOMName": (None, (_STR,)),
    "SetConnectMethod": (None, (_U8,)),
    "SetControllerID": (None, (_U8,)),
    "GetControllerID": (_U8, ()),
    "SetHost": (None, (_STR,)),
    "SetHostPort": (None, (_U16,)),
    "SetReadTimeOut": (None, (_I32,)),
    "SetRetrySleep": (None, (_I32,)),
    "SetRetryTime": (None, (_I32,)),
    "Connect": (_I32, ()),
    "Disconnect": (None, ()),
    "DirectSend": (None, (_PTR, _I32)),
    "DirectReceive": (_I32, (_PTR,)),
    "SetTraceHandler": (None, (TRACE_HANDLER,)),
    "GetCOM": (_I32, (_PTR, _I32)),
    "GetConnectMethod": (_U8, ()),
    "GetHost": (_I32, (_PTR, _I32)),
    "GetHostPort": (_U16, ()),
    "GetReadTimeOut": (_I32, ()),
    "GetRetrySleep": (_I32, ()),
    "GetRetryTime": (_I32, ()),
    "GetVersion": (_I32, (_PTR, _I32)),
    "SendPCTime": (_I32, ()),
    "AddSortedCardA": (_I32, (_U16, _STR, _PTR, _U8, _I32, _STR, _STR, _U8)),
    "AddSortedCardB": (_I32, (_U16, _PTR)),
    "AddUnSortedCardA": (_I32, (_STR, _PTR, _U8, _I32, _STR, _STR)),
    "AddUnSortedCardB": (_I32, (_STR, _PTR)),
    "ReadTransaction": (_I32, (_PTR,)),
    "SetDoorOpenTime": (_I32, (_U8, _U8, _U8)),
    "SetDoorOpenMode": (_I32, (_U8, _U8)),
    "ForceCloseDoorNow": (_I32, (_U8,)),
    "ForceOpenDoorNow": (_I32, (_U8,)),
    "GetDoorStatus": (_I32, (_U8, ctypes.POINTER(_U8))),
    "OpenDoorNow": (_I32, (_U8, _U8, _U8)),
    "ResumeDoorNormalNow": (_I32, (_U8,)),
    "SendTimeZoneMinutes": (_I32, (_U8, _I32, ctypes.POINTER(_I32))),
    "SendTimeTable": (_I32, (_U8, _PTR)),
    "SendHoliday": (_I32, (_U8, _U8, _U8, _U8)),
    "SendPinDisableTimeTable": (_I32, (_PTR,)),
    "SendAntiPassBack": (_I32, (_U16, _U8, _U8)),
    "SendGroup": (_I32, (_I32, _I32, _PTR)),
    "SetAllowAnyCard": (_I32, (_U8,)),
    "ResetController": (_I32, ()),
    "SendSetDeviceID": (_I32, (_U8, _U8, _STR)),
    "BeginSetDeviceID": (_I32, ()),
    "EndSetDeviceID": (_I32, ()),
    "SendSetControllerID": (_I32, (_I32, _STR)),
    "SendSetLCDText": (_I32, (_STR,)),
    "GetControllerDateTime": (ctypes.c_double, ()),
    "SendSetSummerTime": (_I32, (ctypes.c_double, ctypes.c_double)),
    "SendSetWinterTime": (_I32, (ctypes.c_double, ctypes.c_double)),
    "GetControllerInfo": (_I32, (ctypes.POINTER(_U16),)),
    "SendAutoOpenDoorTimeTable": (_I32, (_PTR, _I32)),
    "SendAutoForceCloseDoorTimeTable": (_I32, (_PTR, _I32)),
}


def _declare(lib):
    """Sets the prototypes of the handle API on a loaded library; raises
    AttributeError when the library lacks one of its functions."""
    lib.virede_create.restype = _H
    lib.virede_create.argtypes = ()
    lib.virede_destroy.restype = None
    lib.virede_destroy.argtypes = (_H,)
    for name, (result, args) in _HANDLE_FUNCTIONS.items():
        f = getattr(lib, "virede_" + name)
        f.restype = result
        f.argtypes = (_H,) + args
    lib.SetMessageBoxHandler.restype = None
    lib.SetMessageBoxHandler.argtypes = (MESSAGE_BOX_HANDLER,)


def _candidates():
    """(label, path-or-name, final) in the order of the search."""
    env = os.environ.get("VIREDE_LIBRARY")
    if env:
        yield "VIREDE_LIBRARY=" + env, env, True
        return
    for name in _LOCAL_NAMES:
        path = os.path.join(_PACKAGE_DIR, name)
        yield path, path, False
    found = ctypes.util.find_library("virede")
    if found:
        yield "find_library('virede') -> " + found, found, False
    else:
        yield "find_library('virede')", None, False
    for name in _LOADER_NAMES:
        yield name + " (loader path)", name, False


def _load():
    tried = []
    for label, target, final in _candidates():
        if target is None:
            tried.append((label, "not found"))
            continue
        if os.path.isabs(target) and not os.path.exists(target):
            tried.append((label, "no such file"))
            if final:
                break
            continue
        try:
            lib = _Loader(target)
        except OSError as e:
            tried.append((label, str(e) or "does not load"))
            if final:
                break
            continue
        try:
            _declare(lib)
        except AttributeError as e:
            tried.append((label, "loaded, but it has no handle API (%s)" % e))
            if final:
                break
            continue
        return lib, target
    raise LibraryNotFoundError(tried)


_lock = threading.Lock()
_lib = None
_path = None


def library():
    """The loaded library (loaded on first use)."""
    global _lib, _path
    if _lib is None:
        with _lock:
            if _lib is None:
                _lib, _path = _load()
    return _lib


def library_path():
    """The path or name under which the library was loaded."""
    library()
    return _path
