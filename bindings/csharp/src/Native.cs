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
    public static class Native
    {
        public const string Library = "virede";

        // Link choice of SetConnectMethod.
        public const byte CmSerial = 0;
        public const byte CmTcpip = 1;
        public const byte CmModem = 2;

        // Door states written by GetDoorStatus.
        public const byte DoorClosed = 0;
        public const byte DoorOpen = 1;
        public const byte DoorForced = 2;
        public const byte DoorAlarm = 3;

        public const int TransactionSize = 14;
        public const int CardRecordSize = 20;
        public const int RawBufferSize = 255;

        // Message boxes: returns the button id (1 for OK).
        [UnmanagedFunctionPointer(CallingConvention.StdCall, CharSet = CharSet.Ansi)]
        public delegate int MessageBoxHandler(string text, string caption, uint style);

        // The wire: direction 0 sent, 1 received; the bytes are valid only
        // during the call.
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        public delegate void TraceHandler(int direction, IntPtr bytes, int count);

        const CallingConvention Stdcall = CallingConvention.StdCall;

        // --- connection and settings ----------------------------------------

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int About();

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern void SetCOM(int Number);

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern void SetCOMName(string Name);

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern void SetConnectMethod(byte Method);

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern void SetControllerID(byte ID);

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern byte GetControllerID();

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern void SetHost(string Host);

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern void SetHostPort(ushort Port);

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern void SetReadTimeOut(int Milliseconds);

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern void SetRetrySleep(int Milliseconds);

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern void SetRetryTime(int Count);

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int Connect();

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern void Disconnect();

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern void DirectSend(byte[] Buffer, int Count);

        // Buffer must hold 255 bytes.
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int DirectReceive([In, Out] byte[] Buffer);

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern void SetMessageBoxHandler(MessageBoxHandler Handler);

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern void SetTraceHandler(TraceHandler Handler);

        // --- clock ------------------------------------------------------------

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int SendPCTime();

        // --- cards --------------------------------------------------------------

        // Value32: 4 bytes, sent from offset 3 down to 0.  Dates: YYMMDD
        // texts, used when UseDates is nonzero.
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int AddSortedCardA(ushort ListIndex, string CardNo, byte[] Value32,
                                                byte UseDates, int Value16, string StartDate,
                                                string EndDate, byte AltCode);

        // CardRecord: 20 bytes, bytes 19 down to 4 are sent.
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int AddSortedCardB(ushort ListIndex, byte[] CardRecord);

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int AddUnSortedCardA(string CardNo, byte[] Value32, byte UseDates,
                                                  int Value16, string StartDate, string EndDate);

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int AddUnSortedCardB(string CardNo, byte[] CardRecord);

        // --- transaction log ----------------------------------------------------

        // Buffer must hold 14 bytes; 1 with a record, -1 otherwise.
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int ReadTransaction([In, Out] byte[] Buffer);

        // --- doors ------------------------------------------------------------------

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int SetDoorOpenTime(byte Door, byte ValueA, byte ValueB);

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int SetDoorOpenMode(byte Door, byte Mode);

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int ForceCloseDoorNow(byte Door);

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int ForceOpenDoorNow(byte Door);

        // Status is written only when the result is 1.
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int GetDoorStatus(byte Door, ref byte Status);

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int OpenDoorNow(byte Door, byte ValueA, byte ValueB);

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int ResumeDoorNormalNow(byte Door);

        // --- time zones, tables and access rules ----------------------------------

        // The range list as an Automation VARIANT holding an int[] or an
        // object[] of minutes (start, end, start, end, ...), as Windows hosts
        // pass it.  Mono on Linux does not marshal an array in an object as
        // a SAFEARRAY (it arrives as VT_DISPATCH and the library gives 0
        // with nothing sent); there use the IntPtr form with a
        // VariantArray, or SendTimeZoneMinutes.
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int SendTimeZone(byte Zone, int Count,
                                              [MarshalAs(UnmanagedType.Struct)] ref object Ranges);

        // The same with a VARIANT built by hand (VariantArray.Pointer).
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int SendTimeZone(byte Zone, int Count, IntPtr Ranges);

        // A plain array of 2*Count minute values.
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int SendTimeZoneMinutes(byte Zone, int Count, int[] Minutes);

        // Table: 11 bytes.
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int SendTimeTable(byte TableNo, byte[] Table);

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int SendHoliday(byte Byte1, byte Byte2, byte Byte3, byte Byte4);

        // Table: 16 bytes.
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int SendPinDisableTimeTable(byte[] Table);

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int SendAntiPassBack(ushort ApbValue, byte ApbParam1, byte ApbParam2);

        // GroupTable: 16 bytes.
        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int SendGroup(int GroupNo, int GroupBits, byte[] GroupTable);

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int SetAllowAnyCard(byte Allow);

        // --- device administration --------------------------------------------------

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int ResetController();

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int SendSetDeviceID(byte ValueA, byte ValueB, string DeviceID);

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int BeginSetDeviceID();

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int EndSetDeviceID();

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int SendSetControllerID(int NewControllerID, string DeviceID);

        [DllImport(Library, CallingConvention = Stdcall, CharSet = CharSet.Ansi)]
        public static extern int SendSetLCDText(string Text);
    }
}
