// Virede.Native: the library's exports, declared as Windows hosts call
// them: stdcall, ANSI texts, 8-bit arguments as byte, 16-bit ones as
// ushort, host buffers as byte arrays, Boolean results as the int 1 or 0.
//
// These drive the one controller that the library creates when it is
// loaded; Virede.Controller drives independent controllers through the
// handle API instead.
//
// The library is "virede": virede.dll on Windows; on Linux mono maps it to
// libvirede.so.1 through Virede.dll.config (beside Virede.dll), or finds
// libvirede.so on LD_LIBRARY_PATH.
using System;
using System.Runtime.InteropServices;

namespace Virede
{
    /// <summary>The library's exports, as Windows hosts call them (stdcall, ANSI texts); they drive the one controller that the library creates when it is loaded.</summary>
    public static class Native
    {
        /// <summary>The library's name: virede.dll on Windows, libvirede.so.1 on Linux through Virede.dll.config.</summary>
        public const string Library = "virede";

        /// <summary>Link choice of SetConnectMethod.</summary>
        public const byte CmSerial = 0;
        /// <summary>SetConnectMethod: UDP.</summary>
        public const byte CmTcpip = 1;
        /// <summary>SetConnectMethod: keeps the current link.</summary>
        public const byte CmModem = 2;

        /// <summary>Door states written by GetDoorStatus.</summary>
        public const byte DoorClosed = 0;
        /// <summary>GetDoorStatus: open.</summary>
        public const byte DoorOpen = 1;
        /// <summary>GetDoorStatus: forced open or closed.</summary>
        public const byte DoorForced = 2;
        /// <summary>GetDoorStatus: alarm.</summary>
        public const byte DoorAlarm = 3;

        /// <summary>Bytes of a transaction record.</summary>
        public const int TransactionSize = 14;
        /// <summary>Bytes of a host card record (AddSortedCardB, AddUnSortedCardB).</summary>
        public const int CardRecordSize = 20;
        /// <summary>Bytes that DirectReceive may write.</summary>
        public const int RawBufferSize = 255;

        /// <summary>Message boxes: returns the button id (1 for OK).</summary>
        [UnmanagedFunctionPointer(CallingConvention.StdCall, CharSet = CharSet.Ansi)]
        public delegate int MessageBoxHandler(string text, string caption, uint style);

        /// <summary>The wire: direction 0 sent, 1 received; the bytes are valid only during the call.</summary>
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        public delegate void TraceHandler(int direction, IntPtr bytes, int count);

        const CallingConvention Stdcall = CallingConvention.StdCall;

        // --- connection and settings ----------------------------------------

        /// <summary>Shows the About box; gives its button id.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int About();

        /// <summary>Serial port "COM&lt;Number&gt;" (on Linux /dev/ttyS&lt;Number-1&gt;).</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern void SetCOM(int Number);

        /// <summary>Serial port by name or device path.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern void SetCOMName(string Name);

        /// <summary>The active link: CmSerial, CmTcpip (CmModem keeps the current one).</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern void SetConnectMethod(byte Method);

        /// <summary>The controller address of the active link.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern void SetControllerID(byte ID);

        /// <summary>The controller address of the active link.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern byte GetControllerID();

        /// <summary>The UDP destination host.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern void SetHost(string Host);

        /// <summary>The UDP destination port.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern void SetHostPort(ushort Port);

        /// <summary>The UDP reply wait in milliseconds (-2: without limit, the default after loading).</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern void SetReadTimeOut(int Milliseconds);

        /// <summary>Serial link: milliseconds between two reads of a reply.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern void SetRetrySleep(int Milliseconds);

        /// <summary>Serial link: reads of a reply before giving up.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern void SetRetryTime(int Count);

        /// <summary>Opens the active link: 1 when it is open.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int Connect();

        /// <summary>Closes the active link.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern void Disconnect();

        /// <summary>Sends Count bytes of Buffer as they are.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern void DirectSend(byte[] Buffer, int Count);

        /// <summary>Buffer must hold 255 bytes.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int DirectReceive([In, Out] byte[] Buffer);

        /// <summary>Sends the library's message boxes to Handler (null: the default).</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern void SetMessageBoxHandler(MessageBoxHandler Handler);

        /// <summary>Shows every frame sent and every reply read to Handler (null: off).</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern void SetTraceHandler(TraceHandler Handler);

        // --- clock ------------------------------------------------------------

        /// <summary>Sets the clock from the computer's: 1 / 0 / -1.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int SendPCTime();

        // --- cards --------------------------------------------------------------

        /// <summary>Value32: 4 bytes, sent from offset 3 down to 0.  Dates: YYMMDD texts, used when UseDates is nonzero.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int AddSortedCardA(ushort ListIndex, string CardNo, byte[] Value32,
                                                byte UseDates, int Value16, string StartDate,
                                                string EndDate, byte AltCode);

        /// <summary>CardRecord: 20 bytes, bytes 19 down to 4 are sent.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int AddSortedCardB(ushort ListIndex, byte[] CardRecord);

        /// <summary>As AddSortedCardA, for the unsorted list.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int AddUnSortedCardA(string CardNo, byte[] Value32, byte UseDates,
                                                  int Value16, string StartDate, string EndDate);

        /// <summary>As AddSortedCardB, for the unsorted list, with a card number of its own.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int AddUnSortedCardB(string CardNo, byte[] CardRecord);

        // --- transaction log ----------------------------------------------------

        /// <summary>Buffer must hold 14 bytes; 1 with a record, -1 otherwise.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int ReadTransaction([In, Out] byte[] Buffer);

        // --- doors ------------------------------------------------------------------

        /// <summary>The door's open time, ValueB * 256 + ValueA seconds: 1 / 0 / -1.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int SetDoorOpenTime(byte Door, byte ValueA, byte ValueB);

        /// <summary>The door's open mode byte: 1 when accepted.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int SetDoorOpenMode(byte Door, byte Mode);

        /// <summary>Forces the door closed: 1 for any 7-byte reply.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int ForceCloseDoorNow(byte Door);

        /// <summary>Forces the door open: 1 for any 7-byte reply.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int ForceOpenDoorNow(byte Door);

        /// <summary>Status is written only when the result is 1.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int GetDoorStatus(byte Door, ref byte Status);

        /// <summary>Opens the door now: 1 for any 7-byte reply.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int OpenDoorNow(byte Door, byte ValueA, byte ValueB);

        /// <summary>Returns the door to normal: 1 for any 7-byte reply.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int ResumeDoorNormalNow(byte Door);

        // --- time zones, tables and access rules ----------------------------------

        /// <summary>The range list as an Automation VARIANT holding an int[] or an object[] of minutes (start, end, start, end, ...), as Windows hosts pass it.  Mono on Linux does not marshal an array in an object as a SAFEARRAY (it arrives as VT_DISPATCH and the library gives 0 with nothing sent); there use the IntPtr form with a VariantArray, or SendTimeZoneMinutes.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int SendTimeZone(byte Zone, int Count,
                                              [MarshalAs(UnmanagedType.Struct)] ref object Ranges);

        /// <summary>The same with a VARIANT built by hand (VariantArray.Pointer).</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int SendTimeZone(byte Zone, int Count, IntPtr Ranges);

        /// <summary>A plain array of 2*Count minute values.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int SendTimeZoneMinutes(byte Zone, int Count, int[] Minutes);

        /// <summary>Table: 11 bytes.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int SendTimeTable(byte TableNo, byte[] Table);

        /// <summary>One holiday entry, the four bytes in this order: 1 / 0 / -1.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int SendHoliday(byte Byte1, byte Byte2, byte Byte3, byte Byte4);

        /// <summary>Table: 16 bytes.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int SendPinDisableTimeTable(byte[] Table);

        /// <summary>The anti-passback setting: 1 / 0 / -1.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int SendAntiPassBack(ushort ApbValue, byte ApbParam1, byte ApbParam2);

        /// <summary>GroupTable: 16 bytes.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int SendGroup(int GroupNo, int GroupBits, byte[] GroupTable);

        /// <summary>Any card granted (Allow nonzero): 1 when accepted.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int SetAllowAnyCard(byte Allow);

        // --- device administration --------------------------------------------------

        /// <summary>Restarts the controller: 1 / 0 / -1.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int ResetController();

        /// <summary>Writes the device ID (at most 8 bytes) of the controller at the current address: 1 / 0 / -1.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int SendSetDeviceID(byte ValueA, byte ValueB, string DeviceID);

        /// <summary>Opens the device-ID window: 1 when accepted.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int BeginSetDeviceID();

        /// <summary>Closes the device-ID window: 1 when accepted.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int EndSetDeviceID();

        /// <summary>Gives the controller with DeviceID the address NewControllerID: 1 / 0 / -1.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int SendSetControllerID(int NewControllerID, string DeviceID);

        /// <summary>Writes at most 16 bytes to the display: 1 / 0 / -1.</summary>
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int SendSetLCDText(string Text);
    }
}
